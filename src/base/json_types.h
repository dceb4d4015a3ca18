// The vocabulary of JSON in the system: raw members, numbers kept as text, the document model,
// the typed decode errors and the encode and decode options. Include "base/json.h", which pulls
// this in together with the record declarations and the codecs.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace quelt::json {

// Any JSON value. Objects keep their keys sorted by bytes, which is also the order the encoder
// writes them in. Decoded numbers become int64 when the text is an integer in range, else uint64
// when in that range, else double; a number's exact spelling ("1e1", "2.50") is kept only by
// `Number` and `RawMessage` members. Only the forward declaration is included here; code that
// builds or inspects Values, or declares a record with a Value member, includes
// <nlohmann/json.hpp> itself.
using Value = nlohmann::json;

// JSON bytes kept as they are: decoding stores the member's bytes exactly as they appeared in the
// input, encoding writes them compacted (and HTML-escaped when the encoder escapes HTML). Empty
// bytes are the unset value and are written as null.
struct RawMessage {
  std::string bytes;

  RawMessage() = default;
  explicit RawMessage(std::string b) : bytes(std::move(b)) {}
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

// A JSON number kept as its text, so that it is written back exactly as it was read. The empty
// text is the unset value and is written as 0.
struct Number {
  std::string text;

  Number() = default;
  explicit Number(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  const std::string& String() const { return text; }
  // The number as an integer; fails for fractions, exponents and values out of range.
  Result<int64_t> Int64() const;
  // The number as the nearest double; fails when it is out of range.
  Result<double> Float64() const;
  friend bool operator==(const Number&, const Number&) = default;
};

// Malformed JSON. `offset` counts the bytes read when the problem was seen (the offending byte
// included), or the input length when it ended too early. The document rules' failures ("JSON
// nesting limit", "duplicate object key", "trailing JSON data") are syntax errors too, and also
// match their sentinels below through `Is`.
class SyntaxError final : public ErrorBase {
 public:
  SyntaxError(std::string message, int64_t offset, Error sentinel = {})
      : message_(std::move(message)), offset_(offset), sentinel_(std::move(sentinel)) {}
  int64_t offset() const { return offset_; }
  std::string Message() const override { return message_; }
  bool Matches(const Error& target) const override { return sentinel_ && target == sentinel_; }

 private:
  std::string message_;
  int64_t offset_;
  Error sentinel_;
};

// A JSON value that does not fit the member it was meant for ("json: cannot unmarshal string into
// Go struct field Decode.count of type int64"). The member keeps its previous value and decoding
// goes on; the first such error is returned at the end.
class UnmarshalTypeError final : public ErrorBase {
 public:
  UnmarshalTypeError(std::string value, std::string type, int64_t offset, std::string record,
                     std::string field)
      : value_(std::move(value)),
        type_(std::move(type)),
        offset_(offset),
        record_(std::move(record)),
        field_(std::move(field)) {}
  // What the input held: "string", "number", "number 1.5", "bool", "array", "object".
  const std::string& value() const { return value_; }
  // The member's type as the message names it ("int64", "[]string", "Inner").
  const std::string& type() const { return type_; }
  // Bytes read when the mismatch was found.
  int64_t offset() const { return offset_; }
  // The innermost record and the dotted path of JSON names to the member; empty at top level.
  const std::string& record() const { return record_; }
  const std::string& field() const { return field_; }
  std::string Message() const override;

 private:
  std::string value_, type_;
  int64_t offset_;
  std::string record_, field_;
};

// A key that no field of a record names, under `DecodeOptions::disallow_unknown_fields`:
// `json: unknown field "extra"`. Decoding goes on; the first such error is returned at the end.
class UnknownFieldError final : public ErrorBase {
 public:
  UnknownFieldError(std::string field, int64_t offset)
      : field_(std::move(field)), offset_(offset) {}
  const std::string& field() const { return field_; }
  int64_t offset() const { return offset_; }
  std::string Message() const override;

 private:
  std::string field_;
  int64_t offset_;
};

// The document rules' failures (see DecodeOptions::document_depth_limit).
inline const Error ErrNestingLimit = NewError("JSON nesting limit");
inline const Error ErrDuplicateKey = NewError("duplicate object key");
inline const Error ErrTrailingData = NewError("trailing JSON data");

struct EncodeOptions {
  // "<", ">" and "&" inside strings as \u003c, \u003e and \u0026. U+2028 and U+2029 are always
  // escaped in strings the encoder writes itself.
  bool escape_html = true;
  // The indented form when either is non-empty: each element on its own line starting with
  // `prefix` and one `indent` per level, "key": value with one space, empty [] and {} kept.
  std::string_view prefix;
  std::string_view indent;
};

struct DecodeOptions {
  // Strict records: a key that no field names fails the decode with UnknownFieldError.
  bool disallow_unknown_fields = false;
  // The strict document rules when set: a value deeper than the limit (the top-level value is at
  // depth 0, a member or element one deeper than its container) fails with "JSON nesting limit",
  // a key repeated within one object with "duplicate object key" at any depth, and anything but
  // white space after the value with "trailing JSON data". Without it, containers nest at most
  // 1000 deep ("exceeded max depth") and trailing data is a plain syntax error.
  std::optional<int> document_depth_limit;
};

// True when `data` is exactly one JSON value, white space around it allowed.
bool Valid(std::string_view data);

// One past the last byte of the JSON value that starts at data[pos], found without judging the
// value (a malformed one is left for a decoder to report): strings and containers end at their
// matching close, stepping over strings so that brackets inside them do not count; any other
// value ends at white space or a structural character. npos when a string or container is still
// open at the end of data.
size_t ValueEnd(std::string_view data, size_t pos = 0);
// `data` without white space outside strings; with `escape_html`, "<", ">", "&", U+2028 and
// U+2029 escaped as \u003c, \u003e, \u0026, \u2028 and \u2029. Fails with a SyntaxError.
Result<std::string> Compact(std::string_view data, bool escape_html);
// `data` in the indented form of EncodeOptions. Fails with a SyntaxError.
Result<std::string> Indent(std::string_view data, std::string_view prefix, std::string_view indent);

}  // namespace quelt::json
