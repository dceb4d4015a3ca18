// The catalogue's own JSON tree: numbers stay in the exact text the gateway sent, object members
// keep their document order, and the strict document rules (nesting limit, no repeated key,
// nothing after the value) hold for every read. The schema validator and the rule checks work on
// it, so no number is ever rounded through a double on the way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quelt::modelcatalog {

struct Node {
  // One member of an object: its name (first) and value (second). Not a std::pair, which would
  // need Node complete before Node is.
  struct Member;
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // A number's JSON text, or a string's decoded value.
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
  // Where the value stood in the bytes it was read from: [begin, end).
  size_t begin = 0;
  size_t end = 0;

  bool IsObject() const { return kind == Kind::kObject; }
  bool IsArray() const { return kind == Kind::kArray; }
  bool IsString() const { return kind == Kind::kString; }
  bool IsNumber() const { return kind == Kind::kNumber; }
  bool IsBool() const { return kind == Kind::kBool; }
  // The member named key of an object; null when absent or not an object.
  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  // Writes the tree as compact JSON; numbers as their kept text.
  void AppendJSON(std::string* out) const;
  std::string JSON() const;
};

struct Node::Member {
  Member() = default;
  Member(std::string name, Node value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;
  Node second;
};

// A JSON number as an exact decimal: digits (no leading or trailing zeros; empty for zero)
// times ten to exp.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exp = 0;

  bool IsZero() const { return digits.empty(); }
  bool IsInteger() const { return IsZero() || exp >= 0; }
  long double ToLongDouble() const;
};
// Reads valid JSON number text.
Decimal ParseDecimal(std::string_view text);
// -1, 0 or 1.
int CompareDecimal(const Decimal& a, const Decimal& b);

// Reads exactly one JSON value under the strict document rules at nesting limit `limit`.
Result<Node> decodeJSONDepth(std::string_view data, int limit);

// JSON equality as JSON Schema defines it: numbers by value, objects without regard to order.
bool JSONEqual(const Node& a, const Node& b);

// A number's text as a signed 64-bit integer, when its exact value is a whole number in range.
Result<int64_t> ParseInteger(std::string_view number_text);

}  // namespace quelt::modelcatalog
