/*
 * Walks UTF-8 text one character at a time and turns code points back into bytes. DecodeRune is
 * the base: Valid, RuneCount, ToValid and DecodeLastRune take their widths from it, so they agree
 * on what counts as one bad byte. Its width is zero only at or past the end, so a loop guarded by
 * i < s.size() moves forward on each pass.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace quelt::utf8 {

Decoded DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. C3 A9 gives 3 <<
  // 6 | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {char32_t((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return {kRuneError, 1};
    unsigned char b1 = p[1];
    // After E0, a second byte below A0 would encode a value under 0x800, which fits in two bytes.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (b1 < lo || b1 > hi || !cont(2)) return {kRuneError, 1};
    return {char32_t((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return {kRuneError, 1};
    unsigned char b1 = p[1];
    // F0 needs at least 90 here to reach 0x10000; F4 stops at 8F because F4 90 80 80 would be
    // 0x110000, above kMaxRune.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {char32_t((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

Decoded DecodeLastRune(std::string_view s, size_t end) {
  if (end == 0 || end > s.size()) return {kRuneError, 0};
  size_t start = end - 1;
  // A character is at most 4 bytes: look back for its first byte.
  size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && !RuneStart(static_cast<unsigned char>(s[start]))) --start;
  // The text is cut at end so that a sequence running past it is not decoded whole.
  Decoded d = DecodeRune(s.substr(0, end), start);
  // The character found must finish exactly at end. For "A" followed by 0x80 and end 2, the search
  // lands on "A", whose width 1 does not reach 2, so the last byte is reported as invalid.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s, i);
    // The width tells a bad byte from a genuine U+FFFD, which is stored as EF BF BD and decodes
    // with width 3.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += DecodeRune(s, i).size;
  return count;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

std::string ToValid(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  // Each bad byte grows from one byte to three, so 8 spare bytes cover four replacements before
  // the string has to grow.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

bool IsLetterOrDigit(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace quelt::utf8
