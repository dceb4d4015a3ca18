/*
 * Turns JSON text into a tree of nodes, writes such a tree back as text, and compares or converts
 * its numbers without rounding. decodeJSONDepth runs a recursive-descent reader whose methods
 * share one cursor, p_: those for objects, arrays, strings, numbers and literals start with p_ on
 * the first byte and, on success, leave it just past the last. The first error ends the read, and
 * the partly filled tree is dropped. Number text is checked during the read but becomes a Decimal
 * only when JSONEqual or ParseInteger needs its value.
 */
#include "modelcatalog/json_tree.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <unordered_set>

#include "base/json.h"

namespace quelt::modelcatalog {

namespace {

// Reads one JSON value and checks it in the same pass: the grammar, the nesting limit, repeated
// keys and trailing data. One pass over the document instead of a check followed by a build is
// what keeps a 4 MiB catalogue cheap.
class TreeReader {
 public:
  // Keeps pointers into data, so the bytes must outlive the reader; the nodes it fills own their
  // strings. p_ is not reset, so a reader serves one document.
  TreeReader(std::string_view data, int limit)
      : begin_(data.data()),
        p_(data.data()),
        end_(data.data() + data.size()),
        limit_(limit) {}

  // Value stops at the end of the root value, so only whitespace may follow: "1 2" fails here with
  // p_ on the 2, reported as offset 3.
  Error Document(Node* root) {
    if (Error err = Value(root, 0)) return err;
    Space();
    if (p_ != end_) return Fail("trailing JSON data", json::ErrTrailingData);
    return {};
  }

 private:
  // The root has depth 0 and each enclosing array or object adds one; scalars are checked too.
  // With limit 1, [1] and [[]] pass, but [[1]] fails at the 1, whose depth is 2. The check comes
  // before the descent, so the limit also bounds the recursion. n must be a fresh node, as null
  // and false rely on the default kind and boolean.
  Error Value(Node* n, int depth) {
    Space();
    if (p_ == end_) return Eof();
    if (depth > limit_) return Fail("JSON nesting limit", json::ErrNestingLimit);
    // Taken after Space, so the range leaves out the whitespace before the value: in [1, 22] the
    // second item gets begin 4 and end 6.
    n->begin = static_cast<size_t>(p_ - begin_);
    Error err;
    switch (*p_) {
      case '{':
        err = Object(n, depth);
        break;
      case '[':
        err = Array(n, depth);
        break;
      case '"':
        n->kind = Node::Kind::kString;
        err = String(&n->text);
        break;
      case 't':
        n->kind = Node::Kind::kBool;
        n->boolean = true;
        err = Literal("true");
        break;
      case 'f':
        n->kind = Node::Kind::kBool;
        err = Literal("false");
        break;
      case 'n':
        err = Literal("null");
        break;
      // Number also reports the bytes that can start no value, such as the closing bracket in
      // [1,].
      default:
        n->kind = Node::Kind::kNumber;
        err = Number(&n->text);
        break;
    }
    n->end = static_cast<size_t>(p_ - begin_);
    return err;
  }

  // Alternates key, colon and value until the closing brace. A comma leads back to the key check,
  // so {"a":1,} is refused at the brace.
  Error Object(Node* n, int depth) {
    n->kind = Node::Kind::kObject;
    ++p_;
    Space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return {};
    }
    for (;;) {
      Space();
      if (p_ == end_) return Eof();
      if (*p_ != '"') return Invalid("looking for beginning of object key string");
      // Members are read straight into the object, the key into its place: most objects are
      // small, and room for a few is made at once. Small objects are checked for repeated keys
      // as they grow; large ones once, when they close.
      auto& members = n->members;
      if (members.empty()) members.reserve(kFirstMembers);
      Node::Member& member = members.emplace_back();
      if (Error err = String(&member.first)) return err;
      Space();
      if (p_ == end_) return Eof();
      if (*p_ != ':') return Invalid("after object key");
      ++p_;
      // Compares the new key with the ones before it, at most 15. This runs before the value is
      // read, so a repeated key in a small object is reported without parsing its value. From the
      // 17th member on, the check waits for the set below.
      if (members.size() <= kLinearKeys) {
        for (size_t i = 0; i + 1 < members.size(); ++i) {
          if (members[i].first == member.first) {
            return Fail("duplicate object key", json::ErrDuplicateKey);
          }
        }
      }
      // Deeper values go into their own nodes, so this element stays where it is.
      if (Error err = Value(&member.second, depth + 1)) return err;
      Space();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return Invalid("after object key:value pair");
      ++p_;
      break;
    }
    // The views in the set point into the member names, which works because members no longer
    // grows here.
    if (n->members.size() > kLinearKeys) {
      std::unordered_set<std::string_view> keys;
      keys.reserve(n->members.size());
      for (const auto& m : n->members) {
        if (!keys.insert(m.first).second)
          return Fail("duplicate object key", json::ErrDuplicateKey);
      }
    }
    return {};
  }

  // The empty array must be caught before the loop, since the loop adds an item before reading it
  // and Value would refuse the bracket.
  Error Array(Node* n, int depth) {
    n->kind = Node::Kind::kArray;
    ++p_;
    Space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return {};
    }
    for (;;) {
      n->items.emplace_back();
      if (Error err = Value(&n->items.back(), depth + 1)) return err;
      Space();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return Invalid("after array element");
      ++p_;
      return {};
    }
  }

  // Finds the closing quote and checks the form of the escapes before anything is decoded, so
  // Unquote receives only complete ones. Text with neither a backslash nor a byte from 0x80 up is
  // copied as it stands.
  Error String(std::string* out) {
    const char* start = ++p_;
    bool plain = true;
    for (;;) {
      if (p_ == end_) return Eof();
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) plain = false;
      if (c == '\\') {
        plain = false;
        // Steps onto the escaped character; the ++p_ at the end of the loop then passes it, so an
        // escaped quote does not end the string.
        if (++p_ == end_) return Eof();
        char e = *p_;
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (++p_ == end_) return Eof();
            if (!std::isxdigit(static_cast<unsigned char>(*p_))) {
              return Invalid("in \\u hexadecimal character escape");
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Invalid("in string escape code");
        }
      }
      ++p_;
    }
    std::string_view raw(start, p_ - start);
    ++p_;
    if (plain) {
      out->assign(raw);
    } else {
      json::internal::Unquote(raw, out);
    }
    return {};
  }

  // Checks the JSON number grammar and keeps the text unchanged. After a leading 0 no further
  // integer digit is taken: 01 is read as 0, and the caller then fails on the 1.
  Error Number(std::string* out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return Eof();
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    } else {
      // p_ has moved only if there was a minus sign, so -x is reported as a bad number and x as a
      // missing value.
      return p_ == start ? Invalid("looking for beginning of value")
                         : Invalid("in numeric literal");
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return Eof();
      if (!std::isdigit(static_cast<unsigned char>(*p_)))
        return Invalid("after decimal point in numeric literal");
      while (p_ != end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Eof();
      if (!std::isdigit(static_cast<unsigned char>(*p_)))
        return Invalid("in exponent of numeric literal");
      while (p_ != end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    }
    out->assign(start, p_);
    return {};
  }

  // Does not look at the byte after the word; in nullx the x is left for the caller to refuse.
  Error Literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return Eof();
      if (*p_ != c) return Invalid("in literal " + std::string(word) + " (expecting '" + c + "')");
      ++p_;
    }
    return {};
  }

  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Offsets count from 1: an error at the first byte gives 1, and one at the end of the data gives
  // its size plus 1. Nesting, trailing data and repeated keys pass a sentinel; the other errors
  // leave it empty.
  Error Fail(std::string message, const Error& sentinel = {}) {
    return Error(
        std::make_shared<json::SyntaxError>(std::move(message), p_ - begin_ + 1, sentinel));
  }
  // Reads *p_ for the message, so callers must rule out the end of the data first.
  Error Invalid(std::string_view context) {
    return Fail("invalid character '" + std::string(1, *p_) + "' " + std::string(context));
  }
  Error Eof() { return Fail("unexpected end of JSON input"); }

  // Up to this size the pairwise check costs at most 120 comparisons for a whole object.
  static constexpr size_t kLinearKeys = 16;
  static constexpr size_t kFirstMembers = 4;
  const char* begin_;
  const char* p_;
  const char* end_;
  int limit_;
};

void AppendQuoted(std::string* out, std::string_view s) {
  Result<std::string> q = json::Marshal(std::string(s));
  if (q.ok()) out->append(*q);
}

}  // namespace

// Searches in document order and returns the first match. The pointer leads into members and is no
// longer valid once that vector reallocates.
const Node* Node::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Node* Node::Find(std::string_view key) {
  return const_cast<Node*>(static_cast<const Node*>(this)->Find(key));
}

// Strings and keys hold decoded text and must be escaped again through AppendQuoted; a number's
// text already is JSON.
void Node::AppendJSON(std::string* out) const {
  switch (kind) {
    case Kind::kNull:
      out->append("null");
      return;
    case Kind::kBool:
      out->append(boolean ? "true" : "false");
      return;
    case Kind::kNumber:
      out->append(text);
      return;
    case Kind::kString:
      AppendQuoted(out, text);
      return;
    case Kind::kArray:
      out->push_back('[');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out->push_back(',');
        items[i].AppendJSON(out);
      }
      out->push_back(']');
      return;
    case Kind::kObject:
      out->push_back('{');
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out->push_back(',');
        AppendQuoted(out, members[i].first);
        out->push_back(':');
        members[i].second.AppendJSON(out);
      }
      out->push_back('}');
      return;
  }
}

std::string Node::JSON() const {
  std::string out;
  AppendJSON(&out);
  return out;
}

Result<Node> decodeJSONDepth(std::string_view data, int limit) {
  Node root;
  if (Error err = TreeReader(data, limit).Document(&root)) return err;
  return root;
}

// Gathers the digits without the point, counts those after it, then strips zeros at both ends and
// corrects exp. 120.50 gives 12050 with two fraction digits; dropping the last zero leaves 1205
// and exp -1. Equal values thus end in equal fields, which CompareDecimal builds on.
Decimal ParseDecimal(std::string_view text) {
  Decimal d;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string digits;
  int64_t frac = 0;
  bool in_frac = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      in_frac = true;
    } else if (c == 'e' || c == 'E') {
      break;
    } else {
      digits.push_back(c);
      if (in_frac) ++frac;
    }
  }
  // The limit is tested before each step, so exp stays below 10^13 and the later corrections by
  // digit counts stay far from overflow.
  int64_t exp = 0;
  if (i < text.size()) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Exponents beyond this only matter as "huge"; saturate rather than overflow.
      if (exp < 1'000'000'000'000LL) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // Zero has a single form: -0 and 0.0e5 both end with no digits, no sign and exp 0.
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    d.negative = false;
    return d;
  }
  digits.erase(0, lead);
  exp -= frac;
  size_t last = digits.find_last_not_of('0');
  exp += static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
  d.digits = std::move(digits);
  d.exp = exp;
  return d;
}

// The text built here has no decimal point, so the locale's choice of point does not matter to
// strtold. The result is rounded to long double.
long double Decimal::ToLongDouble() const {
  if (IsZero()) return 0;
  std::string s = (negative ? "-" : "") + digits + "e" + std::to_string(exp);
  return std::strtold(s.c_str(), nullptr);
}

int CompareDecimal(const Decimal& a, const Decimal& b) {
  if (a.IsZero() && b.IsZero()) return 0;
  int sa = a.IsZero() ? 0 : (a.negative ? -1 : 1);
  int sb = b.IsZero() ? 0 : (b.negative ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  // Same sign, both non-zero: compare magnitudes, then flip for negatives.
  int64_t ma = static_cast<int64_t>(a.digits.size()) + a.exp;
  int64_t mb = static_cast<int64_t>(b.digits.size()) + b.exp;
  int mag = 0;
  if (ma != mb) {
    mag = ma < mb ? -1 : 1;
  } else {
    int c = a.digits.compare(b.digits);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sa * mag;
}

// Equal member counts plus a match for each key of a prove two objects equal only because keys do
// not repeat, as the reader ensures. 1.0 and 10e-1 are equal, but 1 and the string "1" differ in
// kind.
bool JSONEqual(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Node::Kind::kNull:
      return true;
    case Node::Kind::kBool:
      return a.boolean == b.boolean;
    case Node::Kind::kNumber:
      return CompareDecimal(ParseDecimal(a.text), ParseDecimal(b.text)) == 0;
    case Node::Kind::kString:
      return a.text == b.text;
    case Node::Kind::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!JSONEqual(a.items[i], b.items[i])) return false;
      }
      return true;
    case Node::Kind::kObject:
      if (a.members.size() != b.members.size()) return false;
      for (const auto& [k, v] : a.members) {
        const Node* other = b.Find(k);
        if (other == nullptr || !JSONEqual(v, *other)) return false;
      }
      return true;
  }
  return false;
}

// Works on exact digits, so 1.5e1 gives 15 while 1.5, whose exp is -1, is refused. Malformed text
// gets the same error as a value out of range.
Result<int64_t> ParseInteger(std::string_view number_text) {
  static const Error kOutside = NewError("integer outside int64");
  if (!json::internal::IsValidNumber(number_text)) return kOutside;
  Decimal d = ParseDecimal(number_text);
  if (d.IsZero()) return int64_t{0};
  // The largest int64 has 19 digits. Refusing longer values first bounds the multiply loop and
  // keeps v below 10^19, well inside 128 bits.
  if (!d.IsInteger() || static_cast<int64_t>(d.digits.size()) + d.exp > 19) return kOutside;
  unsigned __int128 v = 0;
  for (char c : d.digits) v = v * 10 + static_cast<unsigned>(c - '0');
  for (int64_t i = 0; i < d.exp; ++i) v *= 10;
  const unsigned __int128 max = static_cast<unsigned __int128>(INT64_MAX);
  // The negative side reaches one further, to -2^63. The sign is applied in 128 bits because 2^63
  // does not fit int64.
  if (d.negative) {
    if (v > max + 1) return kOutside;
    return static_cast<int64_t>(-static_cast<__int128>(v));
  }
  if (v > max) return kOutside;
  return static_cast<int64_t>(v);
}

}  // namespace quelt::modelcatalog
