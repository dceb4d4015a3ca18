/*
 * Wraps RE2 behind an interface that follows Go's regexp rules for error texts, repeated matching,
 * replacement templates and splitting. A pattern is compiled once into an RE2 object plus a table
 * of group names, and the methods shown only read them afterwards. Searches that need positions go
 * through `Exec`, which turns RE2's groups into byte offsets into the subject text. `AllMatches`
 * and `ReplaceAll` call it repeatedly, each with its own way of stepping past empty matches, and
 * the public find, replace and split methods shape what those loops deliver.
 */
#include "base/regexp.h"

#include <re2/re2.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace quelt {

namespace {

// RE2's error codes with the texts Go's regexp/syntax gives them.
std::string_view ErrorCodeText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "regexp/syntax: internal error";
  }
}

// The pattern from its first invalid byte on, which a UTF-8 error names.
std::string InvalidUTF8Tail(std::string_view pattern) {
  // An invalid byte decodes as the error rune with size 1. A genuine U+FFFD in the pattern takes
  // three bytes, so testing the size as well keeps it from being reported.
  for (size_t i = 0; i < pattern.size();) {
    utf8::Decoded d = utf8::DecodeRune(pattern, i);
    if (d.rune == utf8::kRuneError && d.size == 1) return std::string(pattern.substr(i));
    i += d.size;
  }
  return "";
}

// A group reference at the start of str (the "$" already taken off): "name" or "{name}".
struct GroupRef {
  std::string_view name;
  int num = -1;  // the group number when name is one (no leading zero)
  // Where the caller resumes: just after the name, or after the closing brace.
  std::string_view rest;
};

// The name is the longest run of letters, digits and underscores, so "1x" is the name "1x" and not
// group 1 followed by "x"; "{1}x" gives group 1 with rest "x". The views in the result point into
// str.
std::optional<GroupRef> ExtractRef(std::string_view str) {
  if (str.empty()) return std::nullopt;
  bool brace = false;
  if (str[0] == '{') {
    brace = true;
    str.remove_prefix(1);
  }
  size_t i = 0;
  while (i < str.size()) {
    utf8::Decoded d = utf8::DecodeRune(str, i);
    if (!utf8::IsLetterOrDigit(d.rune) && d.rune != '_') break;
    i += d.size;
  }
  if (i == 0) return std::nullopt;
  GroupRef ref;
  ref.name = str.substr(0, i);
  if (brace) {
    // The brace must close right after the name. Otherwise nothing is consumed and the caller
    // keeps the "$" as text.
    if (i >= str.size() || str[i] != '}') return std::nullopt;
    ++i;
  }
  int num = 0;
  for (char c : ref.name) {
    // The bound is tested before the multiplication, so at most nine digits are accepted and num
    // cannot overflow an int. A tenth digit finds num at 100000000 or more and turns the reference
    // into a name.
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  // "0" alone is the whole match, but "01" is looked up as a name.
  if (ref.name[0] == '0' && ref.name.size() > 1) num = -1;
  ref.num = num;
  ref.rest = str.substr(i);
  return ref;
}

bool IsSpecial(char c) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  return kSpecial.find(c) != std::string_view::npos;
}

}  // namespace

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  RE2::Options options;
  // Failures are reported through the returned Result, so RE2 must not also write them to its log.
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    std::string arg = re->error_arg();
    // The tail is worked out here only when RE2 names no offending text for bad UTF-8.
    if (re->error_code() == RE2::ErrorBadUTF8 && arg.empty()) arg = InvalidUTF8Tail(pattern);
    return NewError("error parsing regexp: " + std::string(ErrorCodeText(re->error_code())) +
                    ": `" + arg + "`");
  }
  // Indexed by group number, with slot 0 for the whole match. RE2 lists only named groups, so the
  // others keep an empty string: `(a)(?P<x>b)` gives "", "", "x".
  auto names = std::make_shared<std::vector<std::string>>(
      static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
  for (const auto& [index, name] : re->CapturingGroupNames()) {
    (*names)[static_cast<size_t>(index)] = name;
  }
  Regexp r;
  r.re_ = std::move(re);
  r.names_ = std::move(names);
  r.pattern_ = std::string(pattern);
  return r;
}

// For patterns known to be valid: a bad one prints the error to stderr and aborts the process.
Regexp Regexp::MustCompile(std::string_view pattern) {
  Result<Regexp> r = Compile(pattern);
  if (!r.ok()) {
    std::string msg =
        "regexp: Compile(`" + std::string(pattern) + "`): " + r.err().Message() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::abort();
  }
  return std::move(r).value();
}

std::string Regexp::QuoteMeta(std::string_view s) {
  std::string out;
  // Enough for the worst case, in which every byte gets a backslash.
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (IsSpecial(c)) out += '\\';
    out += c;
  }
  return out;
}

const std::string& Regexp::String() const { return pattern_; }

int Regexp::NumSubexp() const { return static_cast<int>(names_->size()) - 1; }

const std::vector<std::string>& Regexp::SubexpNames() const { return *names_; }

int Regexp::SubexpIndex(std::string_view name) const {
  // Unnamed groups are stored as empty strings, so an empty name would otherwise find the first of
  // them.
  if (name.empty()) return -1;
  for (size_t i = 1; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Returns ncap begin/end pairs, or an empty vector when nothing matches, so ncap must be at least
// 1 for the two to differ. The search starts at pos, but RE2 sees the whole text: `^` and `\b`
// take account of what precedes pos, and offsets count from the start of s. `(a)(c)?b` on "xaby"
// with ncap 3 gives 1,3, 1,2, -1,-1.
std::vector<int> Regexp::Exec(std::string_view s, size_t pos, int ncap) const {
  // A null data pointer would make every group look unmatched.
  re2::StringPiece text(s.data() ? s.data() : "", s.size());
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ncap));
  if (!re_->Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), ncap)) return {};
  std::vector<int> m(static_cast<size_t>(2 * ncap), -1);
  for (int i = 0; i < ncap; ++i) {
    const re2::StringPiece& g = groups[static_cast<size_t>(i)];
    // A null pointer means the group took no part in the match and keeps -1,-1. A group that
    // matched empty text has a pointer and gets two equal offsets.
    if (g.data() == nullptr) continue;
    m[2 * i] = static_cast<int>(g.data() - text.data());
    m[2 * i + 1] = m[2 * i] + static_cast<int>(g.size());
  }
  return m;
}

bool Regexp::MatchString(std::string_view s) const {
  re2::StringPiece text(s.data() ? s.data() : "", s.size());
  // Asking for no groups lets RE2 answer without locating the match.
  return re_->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

// An empty match and no match both give ""; `FindStringIndex` tells them apart.
std::string Regexp::FindString(std::string_view s) const {
  std::vector<int> m = Exec(s, 0, 1);
  if (m.empty()) return "";
  return std::string(s.substr(m[0], m[1] - m[0]));
}

std::vector<int> Regexp::FindStringIndex(std::string_view s) const { return Exec(s, 0, 1); }

namespace {

// Keeps a group that took no part (nullopt) distinct from one that matched the empty string.
std::vector<std::optional<std::string>> Groups(std::string_view s, const std::vector<int>& m) {
  std::vector<std::optional<std::string>> out(m.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    if (m[2 * i] >= 0) out[i] = std::string(s.substr(m[2 * i], m[2 * i + 1] - m[2 * i]));
  }
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> Regexp::FindStringSubmatch(std::string_view s) const {
  std::vector<int> m = Exec(s, 0, NumSubexp() + 1);
  if (m.empty()) return {};
  return Groups(s, m);
}

std::vector<int> Regexp::FindStringSubmatchIndex(std::string_view s) const {
  return Exec(s, 0, NumSubexp() + 1);
}

// Go's rule for repeated matching: after each match the search goes on at its end, or one
// character further when it was empty; an empty match right where the previous match ended is
// not reported.
void Regexp::AllMatches(std::string_view s, int n, int ncap,
                        const std::function<void(const std::vector<int>&)>& deliver) const {
  if (n < 0) n = INT_MAX;
  const size_t end = s.size();
  // -1 equals no offset, so an empty match at the very start is still reported.
  int prev_end = -1;
  int found = 0;
  size_t pos = 0;
  // pos may equal end, since an empty match can lie at the end of the text.
  while (found < n && pos <= end) {
    std::vector<int> m = Exec(s, pos, ncap);
    if (m.empty()) break;
    bool accept = true;
    // A match ending at pos must be empty, as it cannot begin earlier. `a*` on "baaac" reports 0,0
    // then 1,4; the empty match at 4 touches the previous one and is dropped, and 5,5 is reported
    // last.
    if (static_cast<size_t>(m[1]) == pos) {
      if (m[0] == prev_end) accept = false;
      size_t width = utf8::DecodeRune(s, pos).size;
      // The width is 0 only at the end of the text, where pos is pushed past end to stop the loop.
      pos = width > 0 ? pos + width : end + 1;
    } else {
      pos = static_cast<size_t>(m[1]);
    }
    prev_end = m[1];
    if (accept) {
      deliver(m);
      ++found;
    }
  }
}

std::vector<std::string> Regexp::FindAllString(std::string_view s, int n) const {
  std::vector<std::string> out;
  AllMatches(s, n, 1,
             [&](const std::vector<int>& m) { out.emplace_back(s.substr(m[0], m[1] - m[0])); });
  return out;
}

std::vector<std::vector<int>> Regexp::FindAllStringIndex(std::string_view s, int n) const {
  std::vector<std::vector<int>> out;
  AllMatches(s, n, 1, [&](const std::vector<int>& m) { out.push_back(m); });
  return out;
}

std::vector<std::vector<std::optional<std::string>>> Regexp::FindAllStringSubmatch(
    std::string_view s, int n) const {
  std::vector<std::vector<std::optional<std::string>>> out;
  AllMatches(s, n, NumSubexp() + 1,
             [&](const std::vector<int>& m) { out.push_back(Groups(s, m)); });
  return out;
}

std::vector<std::vector<int>> Regexp::FindAllStringSubmatchIndex(std::string_view s, int n) const {
  std::vector<std::vector<int>> out;
  AllMatches(s, n, NumSubexp() + 1, [&](const std::vector<int>& m) { out.push_back(m); });
  return out;
}

// Go's replacement loop. It differs from AllMatches: an empty match right after a match is
// skipped only when it is not at the start of the text, and the search always moves on by at
// least one character from where it started.
std::string Regexp::ReplaceAll(
    std::string_view src, int ncap,
    const std::function<void(std::string&, const std::vector<int>&)>& repl) const {
  std::string buf;
  size_t last_match_end = 0;
  size_t search_pos = 0;
  while (search_pos <= src.size()) {
    std::vector<int> a = Exec(src, search_pos, ncap);
    if (a.empty()) break;
    const auto start = static_cast<size_t>(a[0]);
    const auto stop = static_cast<size_t>(a[1]);
    // The text between matches is copied even when the replacement is then skipped, so nothing of
    // src is lost.
    buf.append(src.substr(last_match_end, start - last_match_end));
    // `a*` replaced by "x" in "baaac" gives "xbxcx": the empty match at 4, right after "aaa", adds
    // nothing.
    if (stop > last_match_end || start == 0) repl(buf, a);
    last_match_end = stop;
    size_t width = utf8::DecodeRune(src, search_pos).size;
    // Moving by a whole character keeps the next search from starting inside a multi-byte one. A
    // match reaching further than that moves the search to its end.
    if (search_pos + width > stop) {
      search_pos += width;
    } else if (search_pos + 1 > stop) {
      // Only at the end of the text, where the width is 0.
      ++search_pos;
    } else {
      search_pos = stop;
    }
  }
  buf.append(src.substr(last_match_end));
  return buf;
}

std::string Regexp::ExpandString(std::string_view tmpl, std::string_view src,
                                 const std::vector<int>& match) const {
  std::string dst;
  auto append_group = [&](size_t i) {
    // A number beyond the groups in match, or a group that took no part, expands to nothing.
    if (2 * i + 1 < match.size() && match[2 * i] >= 0) {
      dst.append(src.substr(match[2 * i], match[2 * i + 1] - match[2 * i]));
      return true;
    }
    return false;
  };
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    dst.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    std::optional<GroupRef> ref = ExtractRef(tmpl);
    if (!ref) {
      // Not a reference: the "$" stays as text.
      dst += '$';
      // tmpl has lost only the "$", so what follows is scanned again as ordinary text.
      continue;
    }
    tmpl = ref->rest;
    if (ref->num >= 0) {
      append_group(static_cast<size_t>(ref->num));
      continue;
    }
    for (size_t i = 0; i < names_->size(); ++i) {
      // When the named group took no part, the search goes on to a later group of the same name.
      if ((*names_)[i] == ref->name && append_group(i)) break;
    }
  }
  dst.append(tmpl);
  return dst;
}

std::string Regexp::ReplaceAllString(std::string_view src, std::string_view repl) const {
  // Without a "$" the template refers to no group, so asking RE2 for the whole match alone is
  // enough.
  int ncap = repl.find('$') != std::string_view::npos ? NumSubexp() + 1 : 1;
  return ReplaceAll(src, ncap, [&](std::string& buf, const std::vector<int>& m) {
    buf += ExpandString(repl, src, m);
  });
}

// A "$" in repl is copied as it is, since the template expansion is bypassed.
std::string Regexp::ReplaceAllLiteralString(std::string_view src, std::string_view repl) const {
  return ReplaceAll(src, 1, [&](std::string& buf, const std::vector<int>&) { buf.append(repl); });
}

std::string Regexp::ReplaceAllStringFunc(
    std::string_view src, const std::function<std::string(std::string_view)>& fn) const {
  return ReplaceAll(src, 1, [&](std::string& buf, const std::vector<int>& m) {
    buf += fn(src.substr(m[0], m[1] - m[0]));
  });
}

// A negative n means no limit, and a positive n gives at most n pieces with the last holding the
// unsplit rest: "a,b,c" split at `,` with n = 2 gives "a" and "b,c".
std::vector<std::string> Regexp::Split(std::string_view s, int n) const {
  if (n == 0) return {};
  if (!pattern_.empty() && s.empty()) return {""};
  std::vector<std::vector<int>> matches = FindAllStringIndex(s, n);
  std::vector<std::string> out;
  size_t beg = 0;
  size_t end = 0;
  for (const std::vector<int>& m : matches) {
    if (n > 0 && out.size() == static_cast<size_t>(n - 1)) break;
    end = static_cast<size_t>(m[0]);
    // An empty match at offset 0 separates nothing, so it must not yield a leading empty piece. A
    // non-empty separator there does yield one.
    if (m[1] != 0) out.emplace_back(s.substr(beg, end - beg));
    beg = static_cast<size_t>(m[1]);
  }
  // end is where the last separator used began. It equals the size only for an empty match at the
  // end of the text, which has already closed the last piece: the empty pattern splits "abc" into
  // "a", "b", "c". With "a," and `,` end is 1, so a trailing "" is added.
  if (end != s.size()) out.emplace_back(s.substr(beg));
  return out;
}

}  // namespace quelt
