// UTF-8 decoding with the system's rule for bad input: each byte that does not start a valid
// sequence reads as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed; 1 for an invalid byte, 0 only at the end of s
};

// Decodes the character starting at s[pos]. Overlong forms, surrogates and values above
// U+10FFFF are invalid.
Decoded DecodeRune(std::string_view s, size_t pos = 0);
// Decodes the character that ends at s[end-1].
Decoded DecodeLastRune(std::string_view s, size_t end);
// True when s is entirely valid UTF-8.
bool Valid(std::string_view s);
// Number of characters, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// Appends the encoding of r (U+FFFD for surrogates and values out of range).
void AppendRune(std::string& out, char32_t r);
// s with every invalid byte replaced by U+FFFD.
std::string ToValid(std::string_view s);
// True when s[pos] begins a character (is not a continuation byte).
inline bool RuneStart(unsigned char b) { return (b & 0xC0) != 0x80; }
// A letter or a decimal digit of any script (Unicode categories L and Nd).
bool IsLetterOrDigit(char32_t r);

}  // namespace quelt::utf8
