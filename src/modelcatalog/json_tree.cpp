#include "modelcatalog/json_tree.h"

#include <cmath>
#include <cstdlib>

#include "base/json.h"

namespace quelt::modelcatalog {

namespace {

// Reads input that json::internal::Validate has already accepted, so it only has to build.
class TreeReader {
 public:
  explicit TreeReader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  void Value(Node* n) {
    Space();
    switch (*p_) {
      case '{':
        n->kind = Node::Kind::kObject;
        ++p_;
        Space();
        if (*p_ == '}') {
          ++p_;
          return;
        }
        for (;;) {
          Space();
          std::string key = String();
          Space();
          ++p_;  // ':'
          n->members.emplace_back(std::move(key), Node{});
          Value(&n->members.back().second);
          Space();
          if (*p_++ == '}') return;
        }
      case '[':
        n->kind = Node::Kind::kArray;
        ++p_;
        Space();
        if (*p_ == ']') {
          ++p_;
          return;
        }
        for (;;) {
          n->items.emplace_back();
          Value(&n->items.back());
          Space();
          if (*p_++ == ']') return;
        }
      case '"':
        n->kind = Node::Kind::kString;
        n->text = String();
        return;
      case 't':
        n->kind = Node::Kind::kBool;
        n->boolean = true;
        p_ += 4;
        return;
      case 'f':
        n->kind = Node::Kind::kBool;
        p_ += 5;
        return;
      case 'n':
        p_ += 4;
        return;
      default: {
        const char* start = p_;
        while (p_ < end_ && (std::isdigit(static_cast<unsigned char>(*p_)) || *p_ == '-' ||
                             *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
          ++p_;
        }
        n->kind = Node::Kind::kNumber;
        n->text.assign(start, p_);
        return;
      }
    }
  }

 private:
  void Space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  std::string String() {
    const char* start = ++p_;
    bool escaped = false;
    while (*p_ != '"') {
      if (*p_ == '\\') {
        escaped = true;
        ++p_;
      }
      ++p_;
    }
    std::string_view raw(start, p_ - start);
    ++p_;
    std::string out;
    if (!escaped) {
      out.assign(raw);
    } else {
      json::internal::Unquote(raw, &out);
    }
    return out;
  }

  const char* p_;
  const char* end_;
};

void AppendQuoted(std::string* out, std::string_view s) {
  Result<std::string> q = json::Marshal(std::string(s));
  if (q.ok()) out->append(*q);
}

}  // namespace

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
  if (Error err =
          json::internal::Validate(data, json::DecodeOptions{.document_depth_limit = limit})) {
    return err;
  }
  Node root;
  TreeReader(data).Value(&root);
  return root;
}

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

Result<int64_t> ParseInteger(std::string_view number_text) {
  static const Error kOutside = NewError("integer outside int64");
  if (!json::internal::IsValidNumber(number_text)) return kOutside;
  Decimal d = ParseDecimal(number_text);
  if (d.IsZero()) return int64_t{0};
  if (!d.IsInteger() || static_cast<int64_t>(d.digits.size()) + d.exp > 19) return kOutside;
  unsigned __int128 v = 0;
  for (char c : d.digits) v = v * 10 + static_cast<unsigned>(c - '0');
  for (int64_t i = 0; i < d.exp; ++i) v *= 10;
  const unsigned __int128 max = static_cast<unsigned __int128>(INT64_MAX);
  if (d.negative) {
    if (v > max + 1) return kOutside;
    return static_cast<int64_t>(-static_cast<__int128>(v));
  }
  if (v > max) return kOutside;
  return static_cast<int64_t>(v);
}

}  // namespace quelt::modelcatalog
