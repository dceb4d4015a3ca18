// Checking JSON text whole before anything reads it, and the byte-level rewrites (compact,
// indent) that only need the token structure.
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/json_bytes.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace quelt::json {
namespace internal {
namespace {

// Containers nest at most this deep. This is a deliberate difference from Go's encoding/json,
// whose limit is 10,000: the decoder and the encoder recurse once per level, and at 10,000 levels
// a thread's stack (smaller ones, sanitizer builds) can run out, so the lower limit guards
// against stack exhaustion. Documents the system reads need far less.
constexpr size_t kMaxNesting = 1000;

// Only these four bytes count as white space, so a vertical tab or form feed between tokens is a
// syntax error.
bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The byte as the syntax error texts show it: 'x', or an escape for what is not printable.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte is taken as a code point and encoded as UTF-8, so a stray 0xE9 shows as the letter
  // U+00E9 instead of putting a broken sequence in the message.
  utf8::AppendRune(rune, c);
  std::string q = Quote(rune);
  // Quote's own outer quotes are cut off and replaced by single ones.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// One pass over the input with the tokenizer's own error texts and offsets.
class Scanner {
 public:
  Scanner(std::string_view data, const DecodeOptions& options)
      : data_(data), p_(0), options_(options) {}

  Error Run();

 private:
  enum Container : char { kArray, kObject };

  // Reads the byte at p_, so a caller must first know that p_ is inside the input. The offset
  // counts the offending byte too: a bad first byte is reported at 1.
  Error Invalid(const char* context) const {
    return MakeError<SyntaxError>(
        "invalid character " + QuoteChar(static_cast<unsigned char>(data_[p_])) + " " + context,
        static_cast<int64_t>(p_ + 1));
  }
  // The offset is the whole input length, wherever p_ stands.
  Error Eof() const {
    return MakeError<SyntaxError>("unexpected end of JSON input",
                                  static_cast<int64_t>(data_.size()));
  }
  Error DocumentError(const Error& sentinel) const {
    return MakeError<SyntaxError>(sentinel.Message(), static_cast<int64_t>(p_ + 1), sentinel);
  }
  void SkipSpace() {
    while (p_ < data_.size() && IsSpace(data_[p_])) ++p_;
  }
  bool AtEnd() const { return p_ >= data_.size(); }
  Error String();
  Error Number();
  Error Literal(const char* word, const char* context_prefix);
  // Checks that the key just read (data_[start, p_)) is new in the innermost object.
  Error CheckKey(size_t start);

  std::string_view data_;
  size_t p_;
  // Held by reference, so the options must outlive the scanner; Validate builds and runs it in one
  // expression.
  const DecodeOptions& options_;
  // The open containers, innermost last. Its size is the current nesting depth.
  std::vector<Container> stack_;
  // Keys seen per open object, for the document rules.
  std::vector<std::unordered_set<std::string>> keys_;
};

Error Scanner::String() {
  ++p_;  // opening quote
  const size_t n = data_.size();
  const auto* base = reinterpret_cast<const unsigned char*>(data_.data());
  while (true) {
    p_ = static_cast<size_t>(SkipStringBytes(base + p_, base + n) - base);
    if (p_ >= n) return Eof();
    char c = data_[p_];
    if (c == '"') {
      ++p_;
      return {};
    }
    // Whatever the skip stopped at other than a quote or a backslash may not stand raw in a
    // string.
    if (c != '\\') return Invalid("in string literal");
    ++p_;
    if (p_ >= n) return Eof();
    c = data_[p_];
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          // Tested for each digit, so input cut off inside the escape is reported as an unexpected
          // end, while a wrong byte is named.
          if (p_ >= n) return Eof();
          if (!IsHex(data_[p_])) return Invalid("in \\u hexadecimal character escape");
        }
        break;
      default:
        return Invalid("in string escape code");
    }
  }
}

// Run calls this only on a minus sign or a digit, so the first read is in range. It stops at the
// first byte that cannot continue the number and leaves that byte for Run to judge.
Error Scanner::Number() {
  const size_t n = data_.size();
  if (data_[p_] == '-') {
    ++p_;
    if (p_ >= n) return Eof();
    if (!IsDigit(data_[p_])) return Invalid("in numeric literal");
  }
  if (data_[p_] == '0') {
    // A leading zero ends the integer part. For 01 the scan stops before the 1, which Run then
    // rejects as a stray byte after the value.
    ++p_;
  } else {
    while (p_ < n && IsDigit(data_[p_])) ++p_;
  }
  if (p_ < n && data_[p_] == '.') {
    ++p_;
    if (p_ >= n) return Eof();
    if (!IsDigit(data_[p_])) return Invalid("after decimal point in numeric literal");
    while (p_ < n && IsDigit(data_[p_])) ++p_;
  }
  if (p_ < n && (data_[p_] == 'e' || data_[p_] == 'E')) {
    ++p_;
    if (p_ < n && (data_[p_] == '+' || data_[p_] == '-')) ++p_;
    if (p_ >= n) return Eof();
    if (!IsDigit(data_[p_])) return Invalid("in exponent of numeric literal");
    while (p_ < n && IsDigit(data_[p_])) ++p_;
  }
  return {};
}

Error Scanner::Literal(const char* word, const char* context_prefix) {
  ++p_;  // the first letter was checked by the caller
  for (const char* w = word + 1; *w; ++w, ++p_) {
    if (p_ >= data_.size()) return Eof();
    if (data_[p_] != *w) {
      // For input trux this gives: invalid character 'x' in literal true (expecting 'e').
      std::string context = std::string(context_prefix) + " (expecting '" + *w + "')";
      return Invalid(context.c_str());
    }
  }
  return {};
}

Error Scanner::CheckKey(size_t start) {
  std::string key;
  // start is at the opening quote and p_ just past the closing one, hence the 2: for a key ab at
  // start 0, p_ is 4 and the slice is the 2 bytes from 1.
  std::string_view raw = data_.substr(start + 1, p_ - start - 2);
  if (raw.find('\\') == std::string_view::npos && utf8::Valid(raw)) {
    key.assign(raw);
  } else {
    Unquote(raw, &key);
  }
  if (!keys_.back().insert(std::move(key)).second) {
    // Moves back so that the error offset points at the repeated key's opening quote, not past its
    // end.
    p_ = start;
    return DocumentError(ErrDuplicateKey);
  }
  return {};
}

// A state machine on three labels, with stack_ in place of recursion, so nesting costs no call
// stack here. It returns the first error met, or an empty Error once one complete value and
// nothing but white space has been read.
Error Scanner::Run() {
  // Setting the depth limit also turns on the duplicate key check and the separate error for
  // trailing data.
  const bool document = options_.document_depth_limit.has_value();
  const size_t depth_limit = document ? static_cast<size_t>(*options_.document_depth_limit) : 0;
  // Expecting a value.
value:
  SkipSpace();
  if (AtEnd()) return Eof();
  // Depth is measured where a value starts, so an empty container adds no level: with a limit of
  // 1, [[]] passes and [[1]] fails.
  if (document && stack_.size() > depth_limit) return DocumentError(ErrNestingLimit);
  switch (data_[p_]) {
    case '{':
    case '[': {
      bool object = data_[p_] == '{';
      stack_.push_back(object ? kObject : kArray);
      // Tested after the push and before p_ moves, so 1000 open containers pass and the error
      // names the bracket that opens the next one.
      if (stack_.size() > kMaxNesting) return Invalid("exceeded max depth");
      // Arrays get no key set, so keys_ is popped only when an object closes; otherwise back()
      // would no longer be the innermost object's set.
      if (object && document) keys_.emplace_back();
      ++p_;
      SkipSpace();
      if (AtEnd()) return Eof();
      // The only place where a closing bracket may directly follow the opening one. After a comma
      // control goes to key or value instead, which is how [1,] and {"a":1,} are rejected.
      if (data_[p_] == (object ? '}' : ']')) {
        ++p_;
        stack_.pop_back();
        if (object && document) keys_.pop_back();
        goto after_value;
      }
      if (object) goto key;
      goto value;
    }
    case '"':
      if (Error err = String()) return err;
      goto after_value;
    case 't':
      if (Error err = Literal("true", "in literal true")) return err;
      goto after_value;
    case 'f':
      if (Error err = Literal("false", "in literal false")) return err;
      goto after_value;
    case 'n':
      if (Error err = Literal("null", "in literal null")) return err;
      goto after_value;
    default:
      if (data_[p_] == '-' || IsDigit(data_[p_])) {
        if (Error err = Number()) return err;
        goto after_value;
      }
      return Invalid("looking for beginning of value");
  }
key:
  SkipSpace();
  if (AtEnd()) return Eof();
  if (data_[p_] != '"') return Invalid("looking for beginning of object key string");
  {
    size_t start = p_;
    if (Error err = String()) return err;
    if (document) {
      if (Error err = CheckKey(start)) return err;
    }
  }
  SkipSpace();
  if (AtEnd()) return Eof();
  if (data_[p_] != ':') return Invalid("after object key");
  ++p_;
  goto value;
after_value:
  if (stack_.empty()) {
    SkipSpace();
    if (AtEnd()) return {};
    if (document) return DocumentError(ErrTrailingData);
    return Invalid("after top-level value");
  }
  SkipSpace();
  if (AtEnd()) return Eof();
  if (stack_.back() == kObject) {
    if (data_[p_] == ',') {
      ++p_;
      goto key;
    }
    if (data_[p_] == '}') {
      ++p_;
      stack_.pop_back();
      if (document) keys_.pop_back();
      // The closed container is itself a finished value of its parent, or the top-level value if
      // the stack is now empty.
      goto after_value;
    }
    return Invalid("after object key:value pair");
  }
  if (data_[p_] == ',') {
    ++p_;
    goto value;
  }
  if (data_[p_] == ']') {
    ++p_;
    stack_.pop_back();
    goto after_value;
  }
  return Invalid("after array element");
}

// The prefix follows each newline, so the first line of the output gets none.
void AppendNewline(std::string* out, std::string_view prefix, std::string_view indent, int depth) {
  out->push_back('\n');
  out->append(prefix);
  for (int i = 0; i < depth; ++i) out->append(indent);
}

}  // namespace

Error Validate(std::string_view data, const DecodeOptions& options) {
  return Scanner(data, options).Run();
}

bool IsValidNumber(std::string_view s) {
  // One value that starts and ends like a number can only be a number.
  return !s.empty() && (s[0] == '-' || IsDigit(s[0])) && IsDigit(s.back()) &&
         !Validate(s, DecodeOptions{});
}

// Appends data to out without the white space between tokens. The data must already have passed
// Validate, since only strings are tracked here. Unchanged bytes are copied in runs: run marks
// where the pending one starts, and it is flushed only when something is dropped or replaced.
void CompactValid(std::string* out, std::string_view data, bool escape_html) {
  out->reserve(out->size() + data.size());
  const size_t n = data.size();
  size_t run = 0;  // start of the bytes not yet copied
  bool in_string = false;
  for (size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped byte so that \" does not end the string. Both bytes stay in the
        // pending run.
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (escape_html) {
        const char* esc = nullptr;
        size_t len = 1;
        if (c == '<') {
          esc = "\\u003c";
        } else if (c == '>') {
          esc = "\\u003e";
        } else if (c == '&') {
          esc = "\\u0026";
        } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < n &&
                   static_cast<unsigned char>(data[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(data[i + 2]) & ~1) == 0xA8) {
          // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; masking the lowest bit matches
          // both.
          esc = static_cast<unsigned char>(data[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          len = 3;
        }
        if (esc) {
          out->append(data.substr(run, i - run));
          out->append(esc, 6);
          // Skips the rest of the replaced sequence: with len 3 at i = 10, i becomes 12 and the
          // next run starts at 13.
          i += len - 1;
          run = i + 1;
        }
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (IsSpace(c)) {
      out->append(data.substr(run, i - run));
      run = i + 1;
    }
  }
  out->append(data.substr(run));
}

// Expects valid text already free of white space between tokens, because other bytes are copied as
// they come and the search for a closing quote has no bounds check.
void IndentCompact(std::string* out, std::string_view compact, std::string_view prefix,
                   std::string_view indent) {
  out->reserve(out->size() + compact.size() * 2);
  bool need_indent = false;
  int depth = 0;
  const size_t n = compact.size();
  for (size_t i = 0; i < n; ++i) {
    char c = compact[i];
    // The first element of a container pays for the line break its opening bracket put off.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      AppendNewline(out, prefix, indent, depth);
    }
    switch (c) {
      case '"': {
        // Copy the whole string.
        size_t j = i + 1;
        while (compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        out->append(compact.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        // Delayed so that empty containers stay {} and [].
        need_indent = true;
        out->push_back(c);
        break;
      case ',':
        out->push_back(c);
        AppendNewline(out, prefix, indent, depth);
        break;
      case ':':
        out->append(": ", 2);
        break;
      case '}':
      case ']':
        // Still set means nothing came since the opening bracket, so depth was never raised and
        // must not be lowered.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          AppendNewline(out, prefix, indent, depth);
        }
        out->push_back(c);
        break;
      default:
        out->push_back(c);
    }
  }
}

}  // namespace internal

bool Valid(std::string_view data) { return !internal::Validate(data, DecodeOptions{}); }

// Returns the index just past the value that starts at pos, or npos when pos is past the end or a
// string or container is not closed. pos must be on the value's first byte, not on white space
// before it. Brackets are only counted, not matched by kind, so this finds the extent of a value
// and does not validate it.
size_t ValueEnd(std::string_view data, size_t pos) {
  if (pos >= data.size()) return std::string_view::npos;
  const char first = data[pos];
  // Numbers and literals have no closing mark: they run to the next delimiter or to the end of the
  // data.
  if (first != '{' && first != '[' && first != '"') {
    size_t end = pos;
    while (end < data.size() &&
           std::string_view(" \t\n\r{}[],:\"").find(data[end]) == std::string_view::npos) {
      ++end;
    }
    return end;
  }
  int depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < data.size(); ++i) {
    const char c = data[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is the value itself; deeper, it is a key or an element.
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

Result<std::string> Compact(std::string_view data, bool escape_html) {
  if (Error err = internal::Validate(data, DecodeOptions{})) return err;
  std::string out;
  internal::CompactValid(&out, data, escape_html);
  return out;
}

Result<std::string> Indent(std::string_view data, std::string_view prefix,
                           std::string_view indent) {
  if (Error err = internal::Validate(data, DecodeOptions{})) return err;
  std::string compact;
  // Existing layout is removed first so that it cannot mix with the new line breaks. HTML escaping
  // is off, so strings keep their bytes.
  internal::CompactValid(&compact, data, false);
  std::string out;
  internal::IndentCompact(&out, compact, prefix, indent);
  // White space before the value is dropped, but what follows it is kept as it is, as Go's
  // Indent does. A value never ends in white space, so the trailing run is all after it.
  const size_t value_end = data.find_last_not_of(" \t\r\n");
  // Validated data holds at least one byte that is not white space, so value_end is a real index
  // here.
  out.append(data.substr(value_end + 1));
  return out;
}

}  // namespace quelt::json
