// Base64 (RFC 4648) and hexadecimal encodings, with the error texts the system's formats were
// written against ("illegal base64 data at input byte 4", "encoding/hex: odd length hex string").
//
// Bytes travel as std::string / std::string_view: any byte value is allowed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt::base64 {

// The padding character of an encoding that writes none.
inline constexpr int kNoPadding = -1;

// One base64 alphabet with or without '=' padding. The four standard encodings below cover every
// use; an Encoding is an immutable constant, safe to share between threads.
class Encoding {
 public:
  // `alphabet` must hold 64 distinct characters; `pad` is a character or kNoPadding.
  constexpr Encoding(std::string_view alphabet, int pad) : pad_(pad) {
    for (size_t i = 0; i < 64; ++i) encode_[i] = alphabet[i];
    decode_.fill(0xFF);
    for (size_t i = 0; i < 64; ++i) decode_[static_cast<unsigned char>(alphabet[i])] = uint8_t(i);
  }

  std::string EncodeToString(std::string_view src) const;
  // Decodes `s`. Carriage returns and line feeds are skipped wherever they appear; any other byte
  // outside the alphabet, missing or misplaced padding, or trailing data fails with a
  // CorruptInputError naming the offset of the offending byte.
  Result<std::string> DecodeString(std::string_view s) const;

  // Length of the encoding of n bytes.
  size_t EncodedLen(size_t n) const;
  // Largest number of bytes an encoding of n characters decodes to.
  size_t DecodedLen(size_t n) const;

 private:
  // Decodes the group of up to four characters starting at *si, appends its bytes to *dst and
  // advances *si past it.
  Error DecodeQuantum(std::string_view src, size_t* si, std::string* dst) const;

  std::array<char, 64> encode_{};
  std::array<uint8_t, 256> decode_{};
  int pad_;
};

inline constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The standard alphabet with padding ("YWI=").
inline constexpr Encoding StdEncoding(kStdAlphabet, '=');
// The URL- and file-name-safe alphabet with padding ("-_" for "+/").
inline constexpr Encoding URLEncoding(kURLAlphabet, '=');
// The standard alphabet without padding ("YWI").
inline constexpr Encoding RawStdEncoding(kStdAlphabet, kNoPadding);
// The URL-safe alphabet without padding, as JWTs and PKCE use it.
inline constexpr Encoding RawURLEncoding(kURLAlphabet, kNoPadding);

// "illegal base64 data at input byte N": the input is malformed at byte offset N.
class CorruptInputError final : public ErrorBase {
 public:
  explicit CorruptInputError(int64_t offset) : offset_(offset) {}
  int64_t offset() const { return offset_; }
  std::string Message() const override;

 private:
  int64_t offset_;
};

}  // namespace quelt::base64

namespace quelt::hex {

// Lower-case hexadecimal, two digits per byte.
std::string EncodeToString(std::string_view src);
// Decodes upper- or lower-case hexadecimal. A byte that is not a hex digit fails with
// InvalidByteError ("encoding/hex: invalid byte: U+0067 'g'"); an odd length with ErrLength.
Result<std::string> DecodeString(std::string_view s);

// The value of one hex digit (either case), or -1 for any other character.
inline constexpr int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline const Error ErrLength = NewError("encoding/hex: odd length hex string");

class InvalidByteError final : public ErrorBase {
 public:
  explicit InvalidByteError(unsigned char byte) : byte_(byte) {}
  unsigned char byte() const { return byte_; }
  std::string Message() const override;

 private:
  unsigned char byte_;
};

}  // namespace quelt::hex
