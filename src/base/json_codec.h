// The generic encoder and decoder behind "base/json.h": `Writer` appends JSON to a string,
// `Reader` walks input that has already been checked whole, and one template per direction maps
// each supported C++ type onto JSON. Custom codecs use the public parts of Writer and Reader.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json_record.h"
#include "base/json_types.h"
#include "base/result.h"

namespace quelt::json {

class Writer;
class Reader;

namespace internal {
void EncodeValue(Writer& w, const Value& v);
void DecodeValue(Reader& r, Value& v);
// Byte lists are standard Base64 strings.
void EncodeBytes(Writer& w, const std::vector<uint8_t>& v);
void DecodeBytes(Reader& r, std::vector<uint8_t>& v);
bool ValueIsNull(const Value& v);
struct RecordTable;
struct DecodeRun;
}  // namespace internal

// Appends JSON text to a string. Failures (a NaN, an invalid RawMessage) are kept, the first one
// wins, and the caller discards the output.
class Writer {
 public:
  struct Options {
    bool escape_html = true;
    // \b and \f for backspace and form feed instead of \u0008 and \u000c (the canonical form).
    bool short_escapes = false;
  };
  Writer(std::string* out, Options options) : out_(out), options_(options) {}

  void Null() { out_->append("null", 4); }
  void Bool(bool b) { b ? out_->append("true", 4) : out_->append("false", 5); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest text that reads back to the same value; NaN and infinities fail.
  void Float64(double v);
  void Float32(float v);
  // A quoted string; invalid UTF-8 is written as \ufffd.
  void String(std::string_view s);
  // JSON text written compacted; fails when it is not one valid JSON value.
  void RawJSON(std::string_view json);
  // A number's text written as it is; fails when it is not a valid JSON number ("" writes 0).
  void NumberText(std::string_view text);
  // Any supported value.
  template <class T>
  void Write(const T& v);
  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  const Error& err() const { return err_; }

  // Used by the record encoder.
  std::string& out() { return *out_; }
  void Key(std::string_view name, bool plain) {
    if (plain && name.size() <= 60) {
      // One append: the key is written for every field of every record.
      char buf[64];
      buf[0] = '"';
      name.copy(buf + 1, name.size());
      buf[name.size() + 1] = '"';
      buf[name.size() + 2] = ':';
      out_->append(buf, name.size() + 3);
    } else if (plain) {
      out_->push_back('"');
      out_->append(name);
      out_->append("\":", 2);
    } else {
      String(name);
      out_->push_back(':');
    }
  }

 private:
  std::string* out_;
  Options options_;
  Error err_;
};

// What the next value of the input is.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Reads JSON input that has been checked whole, so that it never meets a syntax error. Values that
// do not fit their target are skipped and the first such mismatch is kept (`saved`); a custom
// codec or a text unmarshaller may end the decode with `Fail`.
class Reader {
 public:
  using TypeNameFn = std::string (*)();

  Kind Peek() {
    SkipSpace();
    switch (*p_) {
      case 'n':
        return Kind::kNull;
      case 't':
      case 'f':
        return Kind::kBool;
      case '"':
        return Kind::kString;
      case '[':
        return Kind::kArray;
      case '{':
        return Kind::kObject;
      default:
        return Kind::kNumber;
    }
  }
  // Consumes a null when one is next.
  bool ReadNull() {
    if (Peek() != Kind::kNull) return false;
    p_ += 4;
    return true;
  }
  // Reads the next value into v with the rules of v's type.
  template <class T>
  void Read(T& v);
  // Preconditions: Peek() gives the matching kind.
  bool BoolValue();
  std::string_view NumberText();
  void StringValue(std::string* out);
  // Skips the next value.
  void Skip();
  // Skips the next value and returns its bytes.
  std::string_view RawValue();
  // Records that the next value does not fit a member of the named type, and skips it.
  void Mismatch(TypeNameFn type_name);
  // Same, for a member of type T, named as the decoder names member types.
  template <class T>
  void Mismatch();
  // Records that the number `text` just read does not fit the named type ("number 1.5").
  void NumberMismatch(std::string_view text, TypeNameFn type_name);
  // Records that a map key does not read as the key type.
  void KeyMismatch(std::string_view key, TypeNameFn type_name);
  // Records a failure that does not stop the decode; the first one is returned at the end.
  void SaveError(Error err) {
    if (!saved_) saved_ = std::move(err);
  }
  // Ends the decode with err; the rest of the input is not applied.
  void Fail(Error err) {
    if (!fatal_) fatal_ = std::move(err);
  }
  bool failed() const { return static_cast<bool>(fatal_); }
  int64_t offset() const { return p_ - begin_; }
  const DecodeOptions& options() const { return options_; }

  // Calls on_member(key) for each member of the object that is next, with the reader placed on
  // the member's value, which on_member must read or skip. The key is valid until on_member reads.
  template <class F>
  void ForEachMember(F&& on_member);
  // Calls on_element() for each element of the array that is next; it must read or skip it.
  template <class F>
  void ForEachElement(F&& on_element);

  // Used by the record decoder.
  void DecodeRecord(const internal::RecordTable& table, void* obj);

 private:
  friend struct internal::DecodeRun;
  // Only Unmarshal builds readers, over input it has checked whole.
  Reader(std::string_view data, const DecodeOptions& options)
      : begin_(data.data()), p_(data.data()), end_(data.data() + data.size()), options_(options) {}
  // The result of the decode: a failure, else the first mismatch, else success.
  Error Result() const { return fatal_ ? fatal_ : saved_; }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Reads the string at p_; returns a view of p_'s input or of scratch_.
  std::string_view KeyValue();
  // Reads the string at p_ and returns the text between its quotes; *verbatim when that text
  // reads as itself (no escapes, valid UTF-8).
  std::string_view StringText(bool* verbatim);
  // Steps into the container that is next; false when it is empty (and stepped over whole).
  bool Enter(char close) {
    SkipSpace();
    ++p_;
    SkipSpace();
    if (*p_ != close) return true;
    ++p_;
    return false;
  }
  // Steps over the ',' after a member or element (true) or the closing bracket (false). Anything
  // else means a custom codec left its value unread, which ends the decode.
  bool AfterElement(char close) {
    SkipSpace();
    char c = p_ < end_ ? *p_ : '\0';
    if (c == ',' || c == close) ++p_;
    if (c == ',') return true;
    if (c != close) Fail(NewError("json: a custom decoder did not read its whole value"));
    return false;
  }
  Error TypeError(std::string value, std::string type, int64_t offset) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  const DecodeOptions& options_;
  Error saved_;
  Error fatal_;
  // Context of type errors: the innermost record's name and the JSON names leading to a member.
  std::string_view record_;
  std::vector<std::string_view> fields_;
  std::string scratch_;
};

namespace internal {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPointer : std::false_type {};
template <class T>
struct IsPointer<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

// MarshalText may return the text, or a Result<std::string> when it can fail.
template <class T>
concept TextMarshaler = requires(const T& v) {
  { v.MarshalText() } -> std::convertible_to<std::string>;
}
|| requires(const T& v) {
  { v.MarshalText() } -> std::same_as<Result<std::string>>;
};
template <class T>
concept TextUnmarshaler = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<Error>;
};

// Custom codecs: free functions found by argument-dependent lookup in the type's namespace.
void EncodeJSON() = delete;
void DecodeJSON() = delete;
void IsEmptyJSON() = delete;
template <class T>
concept HasEncodeHook = requires(Writer& w, const T& v) {
  EncodeJSON(w, v);
};
template <class T>
concept HasDecodeHook = requires(Reader& r, T& v) {
  DecodeJSON(r, v);
};
template <class T>
concept HasEmptyHook = requires(const T& v) {
  { IsEmptyJSON(v) } -> std::same_as<bool>;
};

// A record whose codec is compiled once, in its package (QUELT_JSON_EXTERN in the header,
// QUELT_JSON_INSTANTIATE in one .cpp file): every other file calls these two functions instead of
// instantiating the generic code again. The tag keeps a record derived from such a record from
// being written by its base's codec.
void QueltJsonEncodeRecord() = delete;
void QueltJsonDecodeRecord() = delete;
template <class T>
concept HasExternCodec = requires(Writer& w, Reader& r, const T& cv, T& v) {
  QueltJsonEncodeRecord(TypeTag<T>{}, w, cv);
  QueltJsonDecodeRecord(TypeTag<T>{}, r, v);
};

template <class T>
concept PlainInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
    !std::is_same_v<T, wchar_t>;

template <class T>
std::string TypeName();

template <class T>
std::string IntegerTypeName() {
  return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
}

template <class T>
std::string TypeName() {
  if constexpr (requires { T::kJSONTypeName; }) {
    return std::string(T::kJSONTypeName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return IntegerTypeName<std::underlying_type_t<T>>();
  } else if constexpr (PlainInteger<T>) {
    return IntegerTypeName<T>();
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<T, Number>) {
    return "json.Number";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return "time.Duration";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsPointer<T>::value) {
    return "*" + TypeName<typename T::element_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (HasRecordDecl<T>) {
    return std::string(kRecordNameOf<T>);
  } else {
    return "value";
  }
}

template <class T>
void Unsupported() {
  static_assert(kAlwaysFalse<T>,
                "quelt::json: this type has no JSON form. Supported: bool, integers, floats, "
                "enums (as numbers), std::string, std::optional, std::unique_ptr, "
                "std::shared_ptr, std::vector (of uint8_t: Base64), std::map, "
                "std::unordered_map, std::chrono::nanoseconds, RawMessage, "
                "Number, Value, records declared with QUELT_JSON_RECORD in the record's "
                "namespace, types with MarshalText()/UnmarshalText(), and types with "
                "EncodeJSON(json::Writer&, const T&) / DecodeJSON(json::Reader&, T&) found by "
                "argument-dependent lookup. char is not supported.");
}

// ---- Emptiness (kOmitEmpty) ----

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasEmptyHook<T>) {
    return IsEmptyJSON(v);
  } else if constexpr (HasEncodeHook<T> || TextMarshaler<T> || HasRecordDecl<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_enum_v<T> || PlainInteger<T> || std::is_floating_point_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, Value>) {
    return ValueIsNull(v);
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsPointer<T>::value) {
    return v == nullptr;
  } else {
    return v.empty();
  }
}

// True when kOmitEmpty leaves the member m of field F out. A std::optional of a list or map
// stands for a slice or map whose nil and empty forms differ, and an empty one is left out
// whether nil or not; with kPointer it stands for a pointer to one, left out only when unset.
template <class F, class M>
bool Omits(const M& m) {
  if constexpr (!F::kOmitEmpty) {
    return false;
  } else if constexpr (IsOptional<M>::value) {
    using E = typename M::value_type;
    constexpr bool kContainer = IsVector<E>::value || IsMap<E>::value;
    static_assert(kContainer || !F::kPointer,
                  "quelt::json: kPointer is for a std::optional of a list or map; any other "
                  "optional is left out only when unset already");
    if constexpr (kContainer && !F::kPointer) {
      return !m.has_value() || m->empty();
    } else {
      return !m.has_value();
    }
  } else {
    static_assert(!F::kPointer, "quelt::json: kPointer is for a std::optional of a list or map");
    return IsEmpty(m);
  }
}

// ---- Encoding ----

template <class T>
void EncodeAny(Writer& w, const T& v);

template <class T>
void EncodeFields(Writer& w, const T& v, bool& first);

template <class T, size_t I>
void EncodeField(Writer& w, const T& v, bool& first) {
  constexpr const auto& f = std::get<I>(kRecordOf<T>.fields);
  using F = std::remove_cvref_t<decltype(f)>;
  if constexpr (F::kSkip) {
    return;
  } else if constexpr (F::kEmbed) {
    EncodeFields(w, f.Get(v), first);
  } else {
    const auto& m = f.Get(v);
    if (Omits<F>(m)) return;
    if (!first) w.out().push_back(',');
    first = false;
    w.Key(f.name, f.plain_name);
    EncodeAny(w, m);
  }
}

template <class T>
void EncodeFields(Writer& w, const T& v, bool& first) {
  [&]<size_t... I>(std::index_sequence<I...>) { (EncodeField<T, I>(w, v, first), ...); }
  (std::make_index_sequence<kFieldCount<T>>{});
}

// The text of a text-marshalled value; a failure is kept by the writer.
template <class T>
std::string MarshalledText(Writer& w, const T& v) {
  if constexpr (std::is_same_v<decltype(v.MarshalText()), Result<std::string>>) {
    Result<std::string> text = v.MarshalText();
    if (!text.ok()) {
      w.Fail(Errorf("json: error calling MarshalText for type %s: %w", TypeName<T>(), text.err()));
      return {};
    }
    return std::move(text).value();
  } else {
    return v.MarshalText();
  }
}

// The text of a map key.
template <class K>
void AppendKeyText(Writer& w, std::string& out, const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    out.append(k);
  } else if constexpr (TextMarshaler<K>) {
    out.append(MarshalledText(w, k));
  } else if constexpr (std::is_enum_v<K>) {
    AppendKeyText(w, out, static_cast<std::underlying_type_t<K>>(k));
  } else if constexpr (PlainInteger<K>) {
    out.append(std::to_string(k));
  } else {
    static_assert(kAlwaysFalse<K>,
                  "quelt::json: map keys must be strings, integers, enums or text-marshalled");
  }
}

template <class M>
void EncodeMap(Writer& w, const M& m) {
  using K = typename M::key_type;
  std::string& out = w.out();
  out.push_back('{');
  constexpr bool kByteOrdered = [] {
    if constexpr (requires { typename M::key_compare; }) {
      return std::is_same_v<K, std::string> &&
             (std::is_same_v<typename M::key_compare, std::less<std::string>> ||
              std::is_same_v<typename M::key_compare, std::less<>>);
    } else {
      return false;
    }
  }();
  if constexpr (kByteOrdered) {
    // Already in byte order.
    bool first = true;
    for (const auto& [k, val] : m) {
      if (!first) out.push_back(',');
      first = false;
      w.String(k);
      out.push_back(':');
      EncodeAny(w, val);
    }
  } else {
    std::vector<std::pair<std::string, const typename M::mapped_type*>> entries;
    entries.reserve(m.size());
    for (const auto& [k, val] : m) {
      std::string text;
      AppendKeyText(w, text, k);
      entries.emplace_back(std::move(text), &val);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    bool first = true;
    for (const auto& [k, val] : entries) {
      if (!first) out.push_back(',');
      first = false;
      w.String(k);
      out.push_back(':');
      EncodeAny(w, *val);
    }
  }
  out.push_back('}');
}

template <class V>
void EncodeList(Writer& w, const V& v) {
  if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
    EncodeBytes(w, v);
  } else {
    std::string& out = w.out();
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      EncodeAny(w, static_cast<const typename V::value_type&>(e));
    }
    out.push_back(']');
  }
}

// A record as a JSON object, from its field table.
template <class T>
void EncodeRecordBody(Writer& w, const T& v) {
  static_assert(CheckRecord<T>());
  std::string& out = w.out();
  out.push_back('{');
  bool first = true;
  EncodeFields(w, v, first);
  out.push_back('}');
}

template <class T>
void EncodeAny(Writer& w, const T& v) {
  if constexpr (HasEncodeHook<T>) {
    EncodeJSON(w, v);
  } else if constexpr (TextMarshaler<T>) {
    w.String(MarshalledText(w, v));
  } else if constexpr (HasRecordDecl<T>) {
    if constexpr (HasExternCodec<T>) {
      QueltJsonEncodeRecord(TypeTag<T>{}, w, v);
    } else {
      EncodeRecordBody(w, v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    EncodeAny(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (PlainInteger<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (PlainInteger<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.empty()) {
      w.Null();
    } else {
      w.RawJSON(v.bytes);
    }
  } else if constexpr (std::is_same_v<T, Number>) {
    w.NumberText(v.text);
  } else if constexpr (std::is_same_v<T, Value>) {
    EncodeValue(w, v);
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    using E = std::remove_cvref_t<decltype(*v)>;
    if (!v) {
      w.Null();
    } else if constexpr (IsVector<E>::value) {
      EncodeList(w, *v);  // an engaged empty list is [], not null
    } else if constexpr (IsMap<E>::value) {
      EncodeMap(w, *v);
    } else {
      EncodeAny(w, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      w.Null();
    } else {
      EncodeList(w, v);
    }
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) {
      w.Null();
    } else {
      EncodeMap(w, v);
    }
  } else {
    Unsupported<T>();
  }
}

// ---- Decoding ----

template <class T>
void DecodeAny(Reader& r, T& v);

void DecodeNumber(Reader& r, Number& v);

// One decodable field of a record once embedded records are flattened: its JSON name, how to reach
// the member's owner from the outer record (one step per embedding), and how to read it.
struct FieldEntry {
  static constexpr int kMaxEmbedDepth = 4;
  std::string_view name;
  void (*decode)(void* owner, Reader& r) = nullptr;
  void* (*steps[kMaxEmbedDepth])(void*) = {};
  int step_count = 0;
};

struct RecordTable {
  std::string_view name;
  std::vector<FieldEntry> fields;
  // fields[i].name, for MatchKey.
  std::span<const std::string_view> names;
};

template <class T, size_t I>
void DecodeMember(void* owner, Reader& r) {
  constexpr const auto& f = std::get<I>(kRecordOf<T>.fields);
  DecodeAny(r, f.Get(*static_cast<T*>(owner)));
}

template <class T, size_t I>
void* EmbeddedOwner(void* owner) {
  constexpr const auto& f = std::get<I>(kRecordOf<T>.fields);
  return &f.Get(*static_cast<T*>(owner));
}

template <class T, int Depth>
void AppendEntries(std::vector<FieldEntry>& out, const FieldEntry& prefix);

// Adds one decodable field. Out of line, so each field of each record costs a call, not a copy of
// the vector's growth code.
void AddFieldEntry(std::vector<FieldEntry>& out, const FieldEntry& prefix, std::string_view name,
                   void (*decode)(void* owner, Reader& r));

template <class T, int Depth, size_t I>
void AppendEntry(std::vector<FieldEntry>& out, const FieldEntry& prefix) {
  constexpr const auto& f = std::get<I>(kRecordOf<T>.fields);
  using F = std::remove_cvref_t<decltype(f)>;
  if constexpr (F::kSkip) {
    return;
  } else if constexpr (F::kEmbed) {
    static_assert(Depth + 1 < FieldEntry::kMaxEmbedDepth,
                  "quelt::json: records are embedded too deeply");
    FieldEntry next = prefix;
    next.steps[next.step_count++] = &EmbeddedOwner<T, I>;
    AppendEntries<typename F::Member, Depth + 1>(out, next);
  } else {
    AddFieldEntry(out, prefix, f.name, &DecodeMember<T, I>);
  }
}

template <class T, int Depth>
void AppendEntries(std::vector<FieldEntry>& out, const FieldEntry& prefix) {
  [&]<size_t... I>(std::index_sequence<I...>) { (AppendEntry<T, Depth, I>(out, prefix), ...); }
  (std::make_index_sequence<kFieldCount<T>>{});
}

template <class T>
const RecordTable& TableOf() {
  static_assert(CheckRecord<T>());
  static const RecordTable table = [] {
    RecordTable t;
    t.name = kRecordOf<T>.name;
    AppendEntries<T, 0>(t.fields, FieldEntry{});
    t.names = FieldNames<T>();
    return t;
  }();
  return table;
}

// A record read from the object the reader is placed on, by its field table.
template <class T>
void DecodeRecordBody(Reader& r, T& v) {
  r.DecodeRecord(TableOf<T>(), &v);
}

// True when a value of kind `want` is next. Otherwise a null is consumed (leaving the member as it
// was) or any other value recorded as a mismatch for T and skipped.
template <class T>
bool Expect(Reader& r, Kind want) {
  Kind k = r.Peek();
  if (k == want) return true;
  if (k == Kind::kNull) {
    r.ReadNull();
  } else {
    r.Mismatch(&TypeName<T>);
  }
  return false;
}

template <class I>
void DecodeInteger(Reader& r, I& v) {
  if (!Expect<I>(r, Kind::kNumber)) return;
  std::string_view text = r.NumberText();
  I out{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    r.NumberMismatch(text, &TypeName<I>);
    return;
  }
  v = out;
}

// Parses a float the way the decoder reads numbers into float members; false when out of range.
bool ParseFloat64(std::string_view text, double* out);
bool ParseFloat32(std::string_view text, float* out);

template <class F>
void DecodeFloat(Reader& r, F& v) {
  if (!Expect<F>(r, Kind::kNumber)) return;
  std::string_view text = r.NumberText();
  bool ok;
  if constexpr (std::is_same_v<F, float>) {
    float out;
    ok = ParseFloat32(text, &out);
    if (ok) v = out;
  } else {
    double out;
    ok = ParseFloat64(text, &out);
    if (ok) v = static_cast<F>(out);
  }
  if (!ok) r.NumberMismatch(text, &TypeName<F>);
}

// Reads the key text of a map member into k; false (with the mismatch recorded) when it does not
// fit the key type, or when a text key failed (the reader has then failed).
template <class K>
bool ParseMapKey(Reader& r, std::string_view key, K& k);

template <class M>
void DecodeMap(Reader& r, M& m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  r.ForEachMember([&](std::string_view key) {
    K k{};
    bool ok = ParseMapKey(r, key, k);
    if (r.failed()) return;
    V elem{};
    DecodeAny(r, elem);
    if (ok) m.insert_or_assign(std::move(k), std::move(elem));
  });
}

template <class V>
void DecodeVector(Reader& r, V& v) {
  using E = typename V::value_type;
  size_t i = 0;
  r.ForEachElement([&] {
    if (i >= v.size()) v.emplace_back();
    if constexpr (std::is_same_v<E, bool>) {
      bool b = v[i];
      DecodeAny(r, b);
      v[i] = b;
    } else {
      DecodeAny(r, v[i]);
    }
    ++i;
  });
  if (!r.failed() && i < v.size()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
}

template <class T>
void DecodeAny(Reader& r, T& v) {
  if constexpr (HasDecodeHook<T>) {
    DecodeJSON(r, v);
  } else if constexpr (TextUnmarshaler<T>) {
    if (Expect<T>(r, Kind::kString)) {
      std::string s;
      r.StringValue(&s);
      if (Error err = v.UnmarshalText(s)) r.Fail(std::move(err));
    }
  } else if constexpr (HasRecordDecl<T>) {
    if (Expect<T>(r, Kind::kObject)) {
      if constexpr (HasExternCodec<T>) {
        QueltJsonDecodeRecord(TypeTag<T>{}, r, v);
      } else {
        DecodeRecordBody(r, v);
      }
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (Expect<T>(r, Kind::kBool)) v = r.BoolValue();
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> n = static_cast<std::underlying_type_t<T>>(v);
    DecodeInteger(r, n);
    v = static_cast<T>(n);
  } else if constexpr (PlainInteger<T>) {
    DecodeInteger(r, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    DecodeFloat(r, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (Expect<T>(r, Kind::kString)) r.StringValue(&v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    int64_t n = v.count();
    DecodeInteger(r, n);
    v = std::chrono::nanoseconds(n);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    v.bytes.assign(r.RawValue());
  } else if constexpr (std::is_same_v<T, Number>) {
    DecodeNumber(r, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    DecodeValue(r, v);
  } else if constexpr (IsOptional<T>::value) {
    if (r.ReadNull()) {
      v.reset();
      return;
    }
    // Assigned rather than emplace()d: clang 14 refuses emplace() for a record holding a map of
    // itself (ProviderConfig).
    if (!v) v = typename T::value_type();
    DecodeAny(r, *v);
  } else if constexpr (IsPointer<T>::value) {
    if (r.ReadNull()) {
      v.reset();
      return;
    }
    if (!v) {
      using E = typename T::element_type;
      if constexpr (std::is_same_v<T, std::shared_ptr<E>>) {
        v = std::make_shared<E>();
      } else {
        v = std::make_unique<E>();
      }
    }
    DecodeAny(r, *v);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (r.ReadNull()) {
      v.clear();
    } else if (Expect<T>(r, Kind::kString)) {
      DecodeBytes(r, v);
    }
  } else if constexpr (IsVector<T>::value) {
    if (r.ReadNull()) {
      v.clear();
    } else if (Expect<T>(r, Kind::kArray)) {
      DecodeVector(r, v);
    }
  } else if constexpr (IsMap<T>::value) {
    if (r.ReadNull()) {
      v.clear();
    } else if (Expect<T>(r, Kind::kObject)) {
      DecodeMap(r, v);
    }
  } else {
    Unsupported<T>();
  }
}

template <class K>
bool ParseMapKey(Reader& r, std::string_view key, K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    k.assign(key);
    return true;
  } else if constexpr (TextUnmarshaler<K>) {
    if (Error err = k.UnmarshalText(key)) {
      r.Fail(std::move(err));
      return false;
    }
    return true;
  } else if constexpr (std::is_enum_v<K>) {
    std::underlying_type_t<K> n{};
    if (!ParseMapKey(r, key, n)) return false;
    k = static_cast<K>(n);
    return true;
  } else if constexpr (PlainInteger<K>) {
    auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), k);
    if (ec != std::errc() || ptr != key.data() + key.size() || key.empty() || key[0] == '+') {
      r.KeyMismatch(key, &TypeName<K>);
      return false;
    }
    return true;
  } else {
    static_assert(kAlwaysFalse<K>,
                  "quelt::json: map keys must be strings, integers, enums or text-unmarshalled");
    return false;
  }
}

}  // namespace internal

template <class T>
void Writer::Write(const T& v) {
  internal::EncodeAny(*this, v);
}

template <class T>
void Reader::Read(T& v) {
  internal::DecodeAny(*this, v);
}

template <class T>
void Reader::Mismatch() {
  Mismatch(&internal::TypeName<T>);
}

template <class F>
void Reader::ForEachMember(F&& on_member) {
  if (!Enter('}')) return;
  while (true) {
    std::string_view key = KeyValue();
    SkipSpace();
    ++p_;  // ':'
    on_member(key);
    if (fatal_ || !AfterElement('}')) return;
  }
}

template <class F>
void Reader::ForEachElement(F&& on_element) {
  if (!Enter(']')) return;
  while (true) {
    on_element();
    if (fatal_ || !AfterElement(']')) return;
  }
}

}  // namespace quelt::json
