/*
 * Converts bytes to and from base64 and hexadecimal text, with errors that say what was wrong with
 * the input. Base64 decoding runs group by group: DecodeString calls DecodeQuantum, which moves
 * the read position and appends up to three bytes, until the input is used up. Hex works on pairs
 * of digits and needs no state between them. On an error, both decoders return the error without
 * the bytes decoded so far.
 */
#include "base/base64.h"

#include <cstdio>

#include "base/strconv.h"
#include "base/utf8.h"

namespace quelt::base64 {

namespace {

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

Error Corrupt(size_t offset) { return MakeError<CorruptInputError>(static_cast<int64_t>(offset)); }

}  // namespace

std::string CorruptInputError::Message() const {
  return "illegal base64 data at input byte " + std::to_string(offset_);
}

size_t Encoding::EncodedLen(size_t n) const {
  // The remainder is rounded up to whole characters: one byte gives (8 + 5) / 6 = 2, two give (16
  // + 5) / 6 = 3.
  if (pad_ == kNoPadding) return n / 3 * 4 + (n % 3 * 8 + 5) / 6;
  return (n + 2) / 3 * 4;
}

// An upper bound used to reserve space; newlines and padding in the input make the real result
// shorter.
size_t Encoding::DecodedLen(size_t n) const {
  if (pad_ == kNoPadding) return n / 4 * 3 + n % 4 * 6 / 8;
  return n / 4 * 3;
}

std::string Encoding::EncodeToString(std::string_view src) const {
  std::string out;
  out.reserve(EncodedLen(src.size()));
  const auto* p = reinterpret_cast<const unsigned char*>(src.data());
  size_t n = src.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += encode_[v >> 18 & 0x3F];
    out += encode_[v >> 12 & 0x3F];
    out += encode_[v >> 6 & 0x3F];
    out += encode_[v & 0x3F];
  }
  size_t rem = n - i;
  if (rem == 0) return out;
  // Missing bytes count as zero bits: one leftover byte yields two characters, two yield three,
  // and padding fills the group to four where the encoding has it.
  uint32_t v = uint32_t(p[i]) << 16;
  if (rem == 2) v |= uint32_t(p[i + 1]) << 8;
  out += encode_[v >> 18 & 0x3F];
  out += encode_[v >> 12 & 0x3F];
  if (rem == 2) {
    out += encode_[v >> 6 & 0x3F];
    if (pad_ != kNoPadding) out += char(pad_);
  } else if (pad_ != kNoPadding) {
    out += char(pad_);
    out += char(pad_);
  }
  return out;
}

// Offsets in errors follow the reference decoder exactly, since callers compare texts: a bad
// character reports its own offset, a group cut short reports where the group began, missing
// padding reports the end of the input.
Error Encoding::DecodeQuantum(std::string_view src, size_t* si_io, std::string* dst) const {
  size_t si = *si_io;
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  Error trailing;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) {
        *si_io = si;
        return Error();
      }
      // A single character holds 6 bits, too few for a byte, so it is an error even without
      // padding.
      if (j == 1 || pad_ != kNoPadding) return Corrupt(si - size_t(j));
      dlen = size_t(j);
      break;
    }
    char in = src[si++];
    uint8_t out = decode_[static_cast<unsigned char>(in)];
    if (out != 0xFF) {
      dbuf[j] = out;
      continue;
    }
    if (IsNewline(in)) {
      // Cancels the loop's increment, so a newline takes no place in the group.
      --j;
      continue;
    }
    if (pad_ == kNoPadding || in != char(pad_)) return Corrupt(si - 1);
    // Padding: only after two or three characters of a group, and it ends the input.
    if (j < 2) return Corrupt(si - 1);
    if (j == 2) {
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return Corrupt(src.size());
      if (src[si] != char(pad_)) return Corrupt(si - 1);
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    // The error is kept rather than returned at once, so the group's own bytes are still appended
    // first.
    if (si < src.size()) trailing = Corrupt(si);
    dlen = size_t(j);
    break;
  }
  uint32_t val =
      uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | dbuf[3];
  const char bytes[3] = {char(val >> 16), char(val >> 8), char(val)};
  // dlen characters carry dlen - 1 bytes, and dlen is at least 2 here. In the standard alphabet
  // "TWE=" gives 19, 22 and 4, so val is 0x4D6100 and the two bytes "Ma" are appended.
  dst->append(bytes, dlen - 1);
  *si_io = si;
  return trailing;
}

Result<std::string> Encoding::DecodeString(std::string_view s) const {
  std::string out;
  out.reserve(DecodedLen(s.size()));
  size_t si = 0;
  while (si < s.size()) {
    if (Error err = DecodeQuantum(s, &si, &out)) return err;
  }
  return out;
}

}  // namespace quelt::base64

namespace quelt::hex {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

Error InvalidByte(unsigned char c) { return MakeError<InvalidByteError>(c); }

}  // namespace

std::string EncodeToString(std::string_view src) {
  std::string out(src.size() * 2, '\0');
  for (size_t i = 0; i < src.size(); ++i) {
    auto b = static_cast<unsigned char>(src[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

Result<std::string> DecodeString(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  // j stands on the second digit of each pair, so after the loop s[j - 1] is the unpaired digit of
  // an odd-length input.
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    auto p = static_cast<unsigned char>(s[j - 1]);
    auto q = static_cast<unsigned char>(s[j]);
    int a = DigitValue(char(p));
    int b = DigitValue(char(q));
    if (a < 0) return InvalidByte(p);
    if (b < 0) return InvalidByte(q);
    out += char(a << 4 | b);
  }
  if (s.size() % 2 == 1) {
    // A bad digit before the missing one is the earlier fault.
    auto last = static_cast<unsigned char>(s[j - 1]);
    if (DigitValue(char(last)) < 0) return InvalidByte(last);
    return ErrLength;
  }
  return out;
}

// "U+0067 'g'": the byte read as a Latin-1 code point, shown with the character when printable.
std::string InvalidByteError::Message() const {
  // "U+00FF" and its terminator need 7 bytes, and a byte value cannot need more than four hex
  // digits.
  char code[8];
  std::snprintf(code, sizeof(code), "U+%04X", byte_);
  std::string msg = std::string("encoding/hex: invalid byte: ") + code;
  if (IsPrint(byte_)) {
    msg += " '";
    // A byte from 0x80 up takes two bytes in UTF-8; adding it raw would make the message invalid
    // text.
    utf8::AppendRune(msg, byte_);
    msg += "'";
  }
  return msg;
}

}  // namespace quelt::hex
