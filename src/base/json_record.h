// Record declarations: a plain struct plus one field table from which the generic encoder and
// decoder work. See "base/json.h" for how records are written and read.
//
//   struct Inner {
//     int64_t A = 0;
//     std::string B;
//     std::string cache;  // in-process only
//   };
//   QUELT_JSON_RECORD(Inner,
//       (A, "a", kOmitEmpty),
//       (B, "b"),
//       (cache, kInProcessOnly));
//
// Each entry is (member, "json name", options...). The options are
//   kOmitEmpty      leave the member out when it is empty: false, 0, "", an empty list or map, an
//                   unset optional or pointer, an empty RawMessage or Number, a null Value. Nested
//                   records and text-marshalled values (times) are never left out. A std::optional
//                   of a list, byte list or map stands for a slice or map whose unset (nil) and
//                   empty forms differ, and is left out when unset or empty, as a slice or map is
//                   by emptiness, whether nil or not.
//   kPointer        with kOmitEmpty, on a std::optional of a list, byte list or map: it stands for
//                   a pointer to one (a patch member where an empty list means "clear"), and is
//                   left out only when unset; an engaged empty one is written as [] or {}.
//   kInProcessOnly  never encoded nor decoded (the member's type need not be encodable); such an
//                   entry has no JSON name.
//   kEmbed          a member that is itself a record has its fields written and read as if they
//                   were the outer record's own, at this position; such an entry has no JSON
//                   name: (Header, kEmbed).
// The JSON name "-" is an ordinary name. Two fields of one record (embedded ones included) may not
// share a JSON name; that is a compile error.
//
// The declaration goes at namespace scope in the record's own namespace, after the struct (it is
// found by argument-dependent lookup). QUELT_JSON_RECORD_EXTENDS(Type, Base, entries...) declares
// a record whose base class `Base` (itself a record) contributes its fields first, as an embedded
// member would. For class templates and records nested in classes, QUELT_JSON_FIELDS(Type,
// entries...) inside the struct body declares the same table as a hidden friend.
//
// The name `Type` is the record name decode errors show ("Go struct field Inner.a").
//
// A record that several files encode or decode has its codec compiled once: QUELT_JSON_EXTERN(Type)
// after the declaration in the header, and QUELT_JSON_INSTANTIATE(Type) in one .cpp file of the
// package that owns the record, both in the record's namespace. Other files then call that one
// compiled codec instead of instantiating the generic encoder and decoder for the record again.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace quelt::json {

// The field options, also reachable unqualified inside the record macros.
namespace field_options {
struct OmitEmptyOption {};
struct PointerOption {};
struct InProcessOnlyOption {};
struct EmbedOption {};
inline constexpr OmitEmptyOption kOmitEmpty{};
inline constexpr PointerOption kPointer{};
inline constexpr InProcessOnlyOption kInProcessOnly{};
inline constexpr EmbedOption kEmbed{};
}  // namespace field_options
using namespace field_options;  // NOLINT: the options are part of this namespace's vocabulary

class Writer;
class Reader;

// Names a type for argument-dependent lookup of its record declaration.
template <class T>
struct TypeTag {
  using type = T;
};

namespace internal {

template <class>
inline constexpr bool kAlwaysFalse = false;

enum : unsigned { kOptOmitEmpty = 1, kOptSkip = 2, kOptEmbed = 4, kOptPointer = 8 };

template <class O>
constexpr unsigned OptionBit() {
  if constexpr (std::is_same_v<O, OmitEmptyOption>) {
    return kOptOmitEmpty;
  } else if constexpr (std::is_same_v<O, PointerOption>) {
    return kOptPointer;
  } else if constexpr (std::is_same_v<O, InProcessOnlyOption>) {
    return kOptSkip;
  } else if constexpr (std::is_same_v<O, EmbedOption>) {
    return kOptEmbed;
  } else {
    static_assert(
        kAlwaysFalse<O>,
        "quelt::json: a field option must be kOmitEmpty, kPointer, kInProcessOnly or kEmbed");
    return 0;
  }
}

// True when the name can be written between quotes as it is, whatever the escaping rules.
constexpr bool IsPlainName(std::string_view name) {
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// A data member of Self with its JSON name and options.
template <class Self, class M, unsigned Opts>
struct MemberField {
  using Record = Self;
  using Member = M;
  static constexpr bool kOmitEmpty = (Opts & kOptOmitEmpty) != 0;
  static constexpr bool kPointer = (Opts & kOptPointer) != 0;
  static constexpr bool kSkip = (Opts & kOptSkip) != 0;
  static constexpr bool kEmbed = (Opts & kOptEmbed) != 0;

  M Self::*member;
  std::string_view name;
  bool plain_name;

  const M& Get(const Self& s) const { return s.*member; }
  M& Get(Self& s) const { return s.*member; }
};

// A base class of Self whose fields are embedded.
template <class Self, class Base>
struct BaseField {
  using Record = Self;
  using Member = Base;
  static constexpr bool kOmitEmpty = false;
  static constexpr bool kPointer = false;
  static constexpr bool kSkip = false;
  static constexpr bool kEmbed = true;
  std::string_view name;

  const Base& Get(const Self& s) const { return static_cast<const Base&>(s); }
  Base& Get(Self& s) const { return static_cast<Base&>(s); }
};

template <class Self, class... Fields>
struct RecordDecl {
  using Record = Self;
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class Self, class... Fields>
constexpr RecordDecl<Self, Fields...> MakeRecord(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

template <class Self, class M, class C, class... Opts>
constexpr auto MakeField(M C::*member, std::string_view name, Opts...) {
  static_assert(std::is_base_of_v<C, Self>, "quelt::json: the field is not a member of the record");
  constexpr unsigned opts = (OptionBit<Opts>() | ... | 0u);
  static_assert((opts & (kOptSkip | kOptEmbed)) == 0,
                "quelt::json: in-process-only and embedded fields take no JSON name");
  static_assert((opts & kOptPointer) == 0 || (opts & kOptOmitEmpty) != 0,
                "quelt::json: kPointer only changes what kOmitEmpty leaves out; use both");
  return MemberField<Self, M, opts>{static_cast<M Self::*>(member), name, IsPlainName(name)};
}

template <class Self, class M, class C>
constexpr auto MakeField(M C::*member, InProcessOnlyOption) {
  return MemberField<Self, M, kOptSkip>{static_cast<M Self::*>(member), {}, true};
}

template <class Self, class M, class C>
constexpr auto MakeField(M C::*member, EmbedOption) {
  return MemberField<Self, M, kOptEmbed>{static_cast<M Self::*>(member), {}, true};
}

template <class Self, class M, class C>
constexpr auto MakeField(M C::*) {
  static_assert(kAlwaysFalse<M>,
                "quelt::json: a field entry is (member, \"json name\", options...), "
                "(member, kInProcessOnly) or (member, kEmbed)");
  return 0;
}

template <class Self, class Base>
constexpr auto MakeBase() {
  static_assert(std::is_base_of_v<Base, Self>, "quelt::json: not a base class of the record");
  return BaseField<Self, Base>{};
}

// The declaration of T: found by argument-dependent lookup, or a compile error when absent.
template <class T>
concept HasRecordDecl = requires {
  QueltJsonRecordOf(TypeTag<T>{});
};

// What a record macro declares: the record's name, and a generic lambda that builds the field
// table. The table is a tuple of one descriptor per field, costly to instantiate, so it is only
// built where a record is encoded, decoded or inspected, not in every file that merely includes
// the record's header.
template <class Body>
struct LazyRecordDecl {
  std::string_view name;
  Body body;
};

template <class Body>
constexpr LazyRecordDecl<Body> MakeLazyRecord(std::string_view name, Body body) {
  return {name, body};
}

template <class T>
inline constexpr auto kRecordOf = QueltJsonRecordOf(TypeTag<T>{}).body(TypeTag<T>{});

// The record's name, without building its field table.
template <class T>
inline constexpr std::string_view kRecordNameOf = QueltJsonRecordOf(TypeTag<T>{}).name;

template <class T>
using FieldsOf = std::remove_cvref_t<decltype(kRecordOf<T>.fields)>;

template <class T>
inline constexpr size_t kFieldCount = std::tuple_size_v<FieldsOf<T>>;

// Number of JSON names of T once embedded fields are flattened.
template <class T>
constexpr size_t FlatNameCount();

template <class T, size_t I>
constexpr size_t FlatNameCountOf() {
  using F = std::tuple_element_t<I, FieldsOf<T>>;
  if constexpr (F::kSkip) {
    return 0;
  } else if constexpr (F::kEmbed) {
    static_assert(HasRecordDecl<typename F::Member>,
                  "quelt::json: kEmbed and base records need a record declaration");
    return FlatNameCount<typename F::Member>();
  } else {
    return 1;
  }
}

template <class T>
constexpr size_t FlatNameCount() {
  return []<size_t... I>(std::index_sequence<I...>) {
    return (FlatNameCountOf<T, I>() + ... + size_t{0});
  }
  (std::make_index_sequence<kFieldCount<T>>{});
}

template <class T>
constexpr void CollectNames(std::string_view* out, size_t& n) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using F = std::tuple_element_t<I, FieldsOf<T>>;
          if constexpr (F::kSkip) {
          } else if constexpr (F::kEmbed) {
            CollectNames<typename F::Member>(out, n);
          } else {
            out[n++] = std::get<I>(kRecordOf<T>.fields).name;
          }
        }(),
        ...);
  }
  (std::make_index_sequence<kFieldCount<T>>{});
}

// True when every JSON name of T is non-empty and appears once.
template <class T>
constexpr bool NamesAreValid() {
  constexpr size_t kCount = FlatNameCount<T>();
  if constexpr (kCount == 0) {
    return true;
  } else {
    std::string_view names[kCount];
    size_t n = 0;
    CollectNames<T>(names, n);
    for (size_t i = 0; i < n; ++i) {
      if (names[i].empty()) return false;
      for (size_t j = i + 1; j < n; ++j) {
        if (names[i] == names[j]) return false;
      }
    }
    return true;
  }
}

template <class T>
constexpr bool CheckRecord() {
  static_assert(NamesAreValid<T>(),
                "quelt::json: every field of a record needs a JSON name of its own (a name is "
                "empty or used twice, embedded fields included)");
  return true;
}

template <class T>
constexpr auto CollectedNames() {
  std::array<std::string_view, FlatNameCount<T>()> names{};
  size_t n = 0;
  CollectNames<T>(names.data(), n);
  return names;
}

template <class T>
inline constexpr auto kFieldNames = CollectedNames<T>();

}  // namespace internal

// The JSON names of record T in the order the encoder writes them, embedded records flattened.
template <class T>
constexpr std::span<const std::string_view> FieldNames() {
  static_assert(internal::CheckRecord<T>());
  return internal::kFieldNames<T>;
}

// The one of `names` (a record's FieldNames) that an object key selects, by the decoder's rule:
// the name equal to the key, else the first name that matches it without regard to case (ASCII
// letters; the Kelvin sign and the long s in a key match k and s). nullopt for a key that selects
// none, which a lenient decode ignores.
std::optional<size_t> MatchKey(std::span<const std::string_view> names, std::string_view key);

}  // namespace quelt::json

#define QUELT_JSON_INTERNAL_PARENS ()
#define QUELT_JSON_INTERNAL_EXPAND(...)                    \
  QUELT_JSON_INTERNAL_EXPAND3(QUELT_JSON_INTERNAL_EXPAND3( \
      QUELT_JSON_INTERNAL_EXPAND3(QUELT_JSON_INTERNAL_EXPAND3(__VA_ARGS__))))
#define QUELT_JSON_INTERNAL_EXPAND3(...)                   \
  QUELT_JSON_INTERNAL_EXPAND2(QUELT_JSON_INTERNAL_EXPAND2( \
      QUELT_JSON_INTERNAL_EXPAND2(QUELT_JSON_INTERNAL_EXPAND2(__VA_ARGS__))))
#define QUELT_JSON_INTERNAL_EXPAND2(...)                   \
  QUELT_JSON_INTERNAL_EXPAND1(QUELT_JSON_INTERNAL_EXPAND1( \
      QUELT_JSON_INTERNAL_EXPAND1(QUELT_JSON_INTERNAL_EXPAND1(__VA_ARGS__))))
#define QUELT_JSON_INTERNAL_EXPAND1(...) __VA_ARGS__
// Applies macro to each argument (up to 256 of them).
#define QUELT_JSON_INTERNAL_FOR_EACH(macro, ...) \
  __VA_OPT__(QUELT_JSON_INTERNAL_EXPAND(QUELT_JSON_INTERNAL_FOR_EACH_HELPER(macro, __VA_ARGS__)))
#define QUELT_JSON_INTERNAL_FOR_EACH_HELPER(macro, a1, ...) \
  macro(a1) __VA_OPT__(                                     \
      QUELT_JSON_INTERNAL_FOR_EACH_AGAIN QUELT_JSON_INTERNAL_PARENS(macro, __VA_ARGS__))
#define QUELT_JSON_INTERNAL_FOR_EACH_AGAIN() QUELT_JSON_INTERNAL_FOR_EACH_HELPER

#define QUELT_JSON_INTERNAL_FIELD(entry) , QUELT_JSON_INTERNAL_FIELD_I entry
#define QUELT_JSON_INTERNAL_FIELD_I(member, ...)                                          \
  ::quelt::json::internal::MakeField<QueltJsonSelf>(&QueltJsonSelf::member __VA_OPT__(, ) \
                                                        __VA_ARGS__)

#define QUELT_JSON_INTERNAL_BASE(Base) , ::quelt::json::internal::MakeBase<QueltJsonSelf, Base>()

#define QUELT_JSON_INTERNAL_BODY(Type, prefix, ...)                                           \
  {                                                                                           \
    return ::quelt::json::internal::MakeLazyRecord(#Type, [](auto quelt_json_tag) {           \
      using QueltJsonSelf = typename decltype(quelt_json_tag)::type;                          \
      using namespace ::quelt::json::field_options;                                           \
      return ::quelt::json::internal::MakeRecord<QueltJsonSelf>(                              \
          #Type prefix QUELT_JSON_INTERNAL_FOR_EACH(QUELT_JSON_INTERNAL_FIELD, __VA_ARGS__)); \
    });                                                                                       \
  }

// Declares the field table of record Type: QUELT_JSON_RECORD(Type, (member, "name", opts...)...).
#define QUELT_JSON_RECORD(Type, ...)                                              \
  [[maybe_unused]] constexpr auto QueltJsonRecordOf(::quelt::json::TypeTag<Type>) \
      QUELT_JSON_INTERNAL_BODY(Type, , __VA_ARGS__) static_assert(true, "")

// Same, for a record whose base class Base (a record) contributes its fields first.
#define QUELT_JSON_RECORD_EXTENDS(Type, Base, ...)                                               \
  [[maybe_unused]] constexpr auto QueltJsonRecordOf(::quelt::json::TypeTag<Type>)                \
      QUELT_JSON_INTERNAL_BODY(Type, QUELT_JSON_INTERNAL_BASE(Base), __VA_ARGS__) static_assert( \
          true, "")

// Same, written inside the struct body (class templates, records nested in classes).
#define QUELT_JSON_FIELDS(Type, ...)                                    \
  friend constexpr auto QueltJsonRecordOf(::quelt::json::TypeTag<Type>) \
      QUELT_JSON_INTERNAL_BODY(Type, , __VA_ARGS__) static_assert(true, "")

// Declares that the codec of record Type is compiled once, by QUELT_JSON_INSTANTIATE(Type).
#define QUELT_JSON_EXTERN(Type)                                                      \
  void QueltJsonEncodeRecord(::quelt::json::TypeTag<Type>, ::quelt::json::Writer& w, \
                             const Type& v);                                         \
  void QueltJsonDecodeRecord(::quelt::json::TypeTag<Type>, ::quelt::json::Reader& r, Type& v)

// Compiles the codec of record Type; in one .cpp file, which includes "base/json.h".
#define QUELT_JSON_INSTANTIATE(Type)                                                            \
  void QueltJsonEncodeRecord(::quelt::json::TypeTag<Type>, ::quelt::json::Writer& w,            \
                             const Type& v) {                                                   \
    ::quelt::json::internal::EncodeRecordBody(w, v);                                            \
  }                                                                                             \
  void QueltJsonDecodeRecord(::quelt::json::TypeTag<Type>, ::quelt::json::Reader& r, Type& v) { \
    ::quelt::json::internal::DecodeRecordBody(r, v);                                            \
  }                                                                                             \
  static_assert(true, "")
