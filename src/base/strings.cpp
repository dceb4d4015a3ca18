/*
 * Works on UTF-8 text held in string views: trimming, lowercasing, comparing, replacing, splitting
 * and HTML escaping. Trimming and splitting return views into the caller's bytes, so that storage
 * must outlive the result; the other text results are new strings. Whitespace trimming and full
 * lowercasing decode runes, while the rest goes byte by byte.
 */
#include "base/strings.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace quelt {
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeLastRune(s, s.size());
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Lowercases rune by rune. The byte length can change: U+023A takes two bytes, its lowercase
// U+2C65 three, so the reserve is only a first guess.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : s[i]);
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s, i);
    const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune));
    utf8::AppendRune(out, static_cast<char32_t>(lower));
    i += d.size;
  }
  return out;
}

namespace {

char AsciiLowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLowerByte(c);
  return out;
}

// Bytes from 0x80 up must match exactly, so accented letters differing in case compare unequal.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLowerByte(a[i]) != AsciiLowerByte(b[i])) return false;
  }
  return true;
}

std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view new_text) {
  std::string out(s);
  // An empty pattern matches at every position, so the loop below would never end.
  if (old_text.empty()) return out;
  // The search resumes after the inserted text, so replacing "a" with "aa" turns "aba" into
  // "aabaa" without matching its own output.
  for (size_t pos = out.find(old_text); pos != std::string::npos;
       pos = out.find(old_text, pos + new_text.size())) {
    out.replace(pos, old_text.size(), new_text);
  }
  return out;
}

// A string of slashes alone, such as "/", becomes empty.
std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the rest. So "a\n" gives "a" and "", empty
    // text gives one empty line, and a '\r' stays.
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace quelt
