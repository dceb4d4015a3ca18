// JSON for the whole system: records declared once with a field table, one generic encoder and
// one generic decoder, the document model (`Value`, which is nlohmann::json) and the canonical
// form that digests are taken over.
//
// Declaring a record (see "base/json_record.h" for every option):
//
//   struct Decode {
//     std::string ID;
//     int64_t Count = 0;
//     std::vector<std::string> Tags;
//     std::optional<std::vector<std::string>> Labels;
//   };
//   QUELT_JSON_RECORD(Decode, (ID, "id"), (Count, "count", kOmitEmpty), (Tags, "tags"),
//                     (Labels, "labels"));
//
// Member types: bool; every integer type (int64 and uint64 exact); float (written with float32's
// shortest digits) and double; enums (as their number); std::string; std::chrono::nanoseconds (a
// number of nanoseconds); std::optional<T>, std::unique_ptr<T> and std::shared_ptr<T> (null when
// unset); std::vector<T> (std::vector<uint8_t> as a standard Base64 string); std::map<K, T> and
// std::unordered_map<K, T> with string, integer, enum or text-marshalled keys (written in the byte
// order of the keys' texts, so "10" before "9"); nested records; RawMessage; Number; Value; and any
// type with `std::string MarshalText() const` and `quelt::Error UnmarshalText(std::string_view)`,
// written as a JSON string (times). A member named like its type is declared with the type
// elaborated: `struct Usage Usage;`.
//
// Custom codecs: free functions in the type's own namespace, found by argument-dependent lookup,
// take precedence over everything else:
//   void EncodeJSON(json::Writer& w, const T& v);   // writes exactly one value (w.String, w.Write)
//   void DecodeJSON(json::Reader& r, T& v);         // reads or skips exactly one value
//   bool IsEmptyJSON(const T& v);                   // optional: what kOmitEmpty leaves out
// and an optional `static constexpr std::string_view kJSONTypeName` names T in error texts.
// A decoder checks r.Peek(), reads with r.Read(x) / r.StringValue / r.NumberText / r.BoolValue
// or r.ForEachMember / r.ForEachElement, reports a value of the wrong kind with r.Mismatch (the
// decode goes on) and a value it refuses with r.Fail(err) (the decode stops with err).
//
// Unset versus empty: a std::vector or std::map that is empty is the unset list or object and is
// written as null. Where unset and empty differ, use std::optional<std::vector<T>> (or of a map):
// unset writes null, an engaged empty one writes [] (or {}), and decoding [] gives the engaged
// empty one. Under kOmitEmpty both are left out, unless the member is marked kPointer: then it is
// a pointer to a list (an empty list in a patch clears), left out only when unset.
//
// Encoding: records in declaration order, maps and Value objects by key bytes, no white space;
// "<", ">", "&" escaped as \u003c \u003e \u0026 unless EncodeOptions::escape_html is off; U+2028
// and U+2029 always escaped; control characters as \n \r \t or \u00XX; each byte of invalid UTF-8
// as \ufffd; floats in the shortest form that reads back the same (exponent form below 1e-6 and
// from 1e21 on: 1e-7, 0.000001, 1e+21); NaN and infinities fail ("json: unsupported value: NaN").
//
// Decoding, lenient by default: keys no field names are ignored; a key picks the field whose name
// equals it, else the first field whose name matches it without regard to ASCII case; a later
// duplicate overwrites an earlier one; null leaves a member as it was, except lists, maps,
// optionals, pointers and Values, which it resets (and a RawMessage, which keeps "null"). A value
// of the wrong type leaves its member unchanged and decoding goes on; the first UnmarshalTypeError
// is returned at the end. Syntax errors are found before anything is applied, so a malformed input
// leaves the target untouched. Invalid UTF-8 in strings reads as U+FFFD, as do lone surrogate
// escapes; escaped surrogate pairs join. Lists decode into the elements already there, then grow
// or shrink; map values are decoded fresh and stored over existing keys; records and engaged
// optionals are decoded into (fields absent from the input keep their values).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "base/json_record.h"
#include "base/json_types.h"
#include "base/result.h"

namespace quelt::json {

namespace internal {
// Checks data whole under the options; the failure is a SyntaxError.
Error Validate(std::string_view data, const DecodeOptions& options);
bool IsValidNumber(std::string_view s);
// Appends valid JSON without white space outside strings.
void CompactValid(std::string* out, std::string_view data, bool escape_html);
// Appends compact JSON in the indented form.
void IndentCompact(std::string* out, std::string_view compact, std::string_view prefix,
                   std::string_view indent);
// Decodes the text between the quotes of a valid JSON string.
void Unquote(std::string_view raw, std::string* out);

// The type-independent parts of Unmarshal and Marshal take the value as a pointer and a function
// that reads or writes it, so each type adds only that small function, not a copy of these.
template <class T>
void ReadErased(Reader& r, void* v) {
  r.Read(*static_cast<T*>(v));
}
template <class T>
void WriteErased(Writer& w, const void* v) {
  EncodeAny(w, *static_cast<const T*>(v));
}

// Checks the input whole, then reads it into *v. The check also bounds nesting at 1,000 levels
// where Go allows 10,000: a deliberate exception that guards the recursive reader against stack
// exhaustion (see kMaxNesting).
struct DecodeRun {
  static Error RunErased(std::string_view data, void* v, void (*read)(Reader& r, void* v),
                         const DecodeOptions& options);
  template <class T>
  static Error Run(std::string_view data, T* v, const DecodeOptions& options) {
    return RunErased(data, v, &ReadErased<T>, options);
  }
};

// Appends what `write` writes of v under the options; nothing on failure.
Error AppendErased(std::string* out, const void* v, void (*write)(Writer& w, const void* v),
                   const EncodeOptions& options, bool short_escapes);

template <class T>
Error Append(std::string* out, const T& v, const EncodeOptions& options, bool short_escapes) {
  return AppendErased(out, &v, &WriteErased<T>, options, short_escapes);
}
}  // namespace internal

// ---- Walking a record's fields ----
//
// For code that handles records generically (a writer with its own member order, a rewrite that
// keeps members it does not know): the field table as the encoder and decoder see it.

// A record whose JSON form is its field table: declared with QUELT_JSON_RECORD (or its
// variants), without a custom encoder or a text form.
template <class T>
concept Record =
    internal::HasRecordDecl<T> && !internal::HasEncodeHook<T> && !internal::TextMarshaler<T>;

namespace internal {
// How the owner of a flattened field is reached from the outer record Root: Root itself, or a
// record embedded in it (one step per embedding).
template <class Root>
struct RootPath {
  using Owner = Root;
  static const Root& Get(const Root& r) { return r; }
  static Root& Get(Root& r) { return r; }
};
template <class Root, class Parent, size_t I>
struct EmbedPath {
  using Outer = typename Parent::Owner;
  using Owner = typename std::tuple_element_t<I, FieldsOf<Outer>>::Member;
  static const Owner& Get(const Root& r) {
    return std::get<I>(kRecordOf<Outer>.fields).Get(Parent::Get(r));
  }
  static Owner& Get(Root& r) { return std::get<I>(kRecordOf<Outer>.fields).Get(Parent::Get(r)); }
};
}  // namespace internal

// One JSON member of record Root, embedded records flattened, as VisitFields hands it out: an
// empty value whose type carries the member's name, type and accessors.
template <class Root, class Path, size_t I>
struct Field {
 private:
  using Owner = typename Path::Owner;
  static constexpr const auto& kDecl = std::get<I>(internal::kRecordOf<Owner>.fields);
  using Decl = std::remove_cvref_t<decltype(kDecl)>;

 public:
  using Member = typename Decl::Member;
  static constexpr std::string_view kName = kDecl.name;

  static const Member& Get(const Root& r) { return kDecl.Get(Path::Get(r)); }
  static Member& Get(Root& r) { return kDecl.Get(Path::Get(r)); }
  // True when the encoder leaves the member out of r's JSON (its kOmitEmpty rule).
  static bool Omitted(const Root& r) { return internal::Omits<Decl>(Get(r)); }
  // Writes "name":value, as the encoder writes the member inside r's object.
  static void Write(Writer& w, const Root& r) {
    w.Key(kDecl.name, kDecl.plain_name);
    w.Write(Get(r));
  }
};

namespace internal {
template <class Root, class Path, class Visitor>
void VisitFlat(Visitor& visit) {
  using Owner = typename Path::Owner;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using F = std::tuple_element_t<I, FieldsOf<Owner>>;
          if constexpr (F::kSkip) {
          } else if constexpr (F::kEmbed) {
            VisitFlat<Root, EmbedPath<Root, Path, I>>(visit);
          } else {
            visit(Field<Root, Path, I>{});
          }
        }(),
        ...);
  }
  (std::make_index_sequence<kFieldCount<Owner>>{});
}
}  // namespace internal

// Calls visit(field) for each JSON member of record T, in the order the encoder writes them (the
// order of FieldNames<T>()); `field` is a Field<T, ...>:
//   json::VisitFields<T>([&](auto field) { using F = decltype(field); ... F::kName ... });
template <Record T, class Visitor>
void VisitFields(Visitor&& visit) {
  static_assert(internal::CheckRecord<T>());
  internal::VisitFlat<T, internal::RootPath<T>>(visit);
}

// v as JSON: compact and HTML-escaped unless the options say otherwise.
template <class T>
Result<std::string> Marshal(const T& v, const EncodeOptions& options = {}) {
  std::string out;
  if (Error err = internal::Append(&out, v, options, false)) return err;
  return out;
}

// v in the indented form, without a final line feed.
template <class T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  return Marshal(v, EncodeOptions{.prefix = prefix, .indent = indent});
}

// v as a stream encoder writes it, for files and JSON lines: Marshal followed by a line feed.
template <class T>
Result<std::string> MarshalLine(const T& v, const EncodeOptions& options = {}) {
  std::string out;
  if (Error err = internal::Append(&out, v, options, false)) return err;
  out.push_back('\n');
  return out;
}

// Appends v's JSON to *out (buffer reuse on hot paths); nothing is appended on failure.
template <class T>
Error AppendJSON(std::string* out, const T& v, const EncodeOptions& options = {}) {
  return internal::Append(out, v, options, false);
}

// The canonical JSON of v, the one encoding every digest and identity is taken over: compact,
// records in declaration order, object keys of maps and Values in byte order, "<", ">", "&",
// U+2028 and U+2029 escaped, backspace and form feed as \b and \f, other control characters as
// \u00XX, invalid UTF-8 as \ufffd.
template <class T>
Result<std::string> Canonical(const T& v) {
  std::string out;
  if (Error err = internal::Append(&out, v, EncodeOptions{}, true)) return err;
  return out;
}

// The identity of a replicated record: SHA-256 of its canonical JSON, in lower-case hex.
template <class T>
Result<std::string> CanonicalDigest(const T& v) {
  Result<std::string> canonical = Canonical(v);
  if (!canonical.ok()) return canonical.err();
  return Sha256Hex(*canonical);
}

// Decodes data into *v by the rules above. With options.disallow_unknown_fields a key no field
// names fails the decode (the rest is still applied); with options.document_depth_limit the strict
// document rules apply as well.
template <class T>
Error Unmarshal(std::string_view data, T* v, const DecodeOptions& options = {}) {
  return internal::DecodeRun::Run(data, v, options);
}

// Reads exactly one JSON value under the strict document rules (DecodeOptions::
// document_depth_limit): depth at most `depth_limit`, no repeated key in any object, nothing but
// white space after the value.
Result<Value> DecodeDocument(std::string_view data, int depth_limit);

}  // namespace quelt::json
