/*
 * Trims Unicode white space and lower-cases ASCII letters, both without reference to any locale.
 */
#include "provider/text.h"

#include "base/utf8.h"

namespace quelt::provider::internal {
namespace {

bool IsSpaceRune(char32_t c) {
  switch (c) {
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
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// Works on whole code points from each end. A malformed sequence ends the trim there and stays in
// the result. The view returned points into the caller's bytes, so it is valid only as long as
// they are.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    if (d.rune == utf8::kRuneError || !IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeLastRune(s, s.size());
    if (d.rune == utf8::kRuneError || !IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// The bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quelt::provider::internal
