/*
 * Turns command output into valid UTF-8 text while holding back a character cut at the end of a
 * chunk. Decode appends to pending_ and lets completeUTF8Prefix measure what can be emitted; while
 * the encoding is unknown, that result also picks the mode for the rest of the stream. For a
 * single buffer with a limit, decodeExecOutputPrefix uses a short-lived decoder.
 */
#include "tools/exec_output_decoder.h"

#include <algorithm>

#include "base/utf8.h"
#include "textutil/encoding.h"

namespace quelt::tools {
namespace {

// Every run of bytes that is not valid UTF-8 becomes one U+FFFD.
std::string withReplacement(std::string_view bytes) {
  return textutil::DecodeAs(bytes, textutil::UTF8, /*partial=*/false);
}

// The length of the character a lead byte announces; 1 for a byte that cannot lead one.
size_t announcedLength(unsigned char b) {
  // 0xC0, 0xC1 and bytes above 0xF4 never occur in valid UTF-8, so they count as 1, like stray
  // continuation bytes.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// Whether b may follow the lead byte as the second byte of a character.
bool secondByteAllowed(unsigned char lead, unsigned char b) {
  // The narrower ranges rule out overlong forms (0xE0, 0xF0), surrogates (0xED) and values above
  // U+10FFFF (0xF4).
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

bool hasNonASCII(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

utf8PrefixResult completeUTF8Prefix(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const utf8::Decoded d = utf8::DecodeRune(bytes, pos);
    // A genuine U+FFFD in the input also decodes to kRuneError, but with size 3, so the size
    // separates it from a bad byte.
    if (d.rune != utf8::kRuneError || d.size > 1) {
      pos += d.size;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    const size_t left = bytes.size() - pos;
    // All announced bytes are present and decoding still failed, so further input cannot repair
    // it.
    if (left >= announcedLength(lead)) return {pos, true};
    if (left >= 2 && !secondByteAllowed(lead, static_cast<unsigned char>(bytes[pos + 1]))) {
      return {pos, true};
    }
    // Only a four-byte lead gets here with three bytes left.
    if (left == 3 && (static_cast<unsigned char>(bytes[pos + 2]) & 0xC0) != 0x80) {
      return {pos, true};
    }
    return {pos, false};
  }
  return {bytes.size(), false};
}

std::string execOutputStreamDecoder::Decode(std::string_view bytes, bool final) {
  pending_.append(bytes);
  if (pending_.empty()) return std::string();
  switch (encoding_) {
    case execOutputEncodingUTF8:
      return decodeUTF8(final);
    case execOutputEncodingLegacy:
      return decodeLegacy(final);
    case execOutputEncodingUnknown:
      break;
  }
  const utf8PrefixResult prefix = completeUTF8Prefix(pending_);
  if (prefix.invalid) {
    encoding_ = execOutputEncodingLegacy;
    return decodeLegacy(final);
  }
  std::string out = pending_.substr(0, prefix.n);
  // ASCII fits both modes, so it leaves the choice open.
  if (hasNonASCII(out)) encoding_ = execOutputEncodingUTF8;
  pending_.erase(0, prefix.n);
  if (final && !pending_.empty()) {
    out += withReplacement(pending_);
    pending_.clear();
  }
  return out;
}

std::string execOutputStreamDecoder::decodeUTF8(bool final) {
  const utf8PrefixResult prefix = completeUTF8Prefix(pending_);
  if (prefix.invalid) {
    // Everything is emitted, including a cut character at the end, and the mode stays UTF-8.
    std::string out = withReplacement(pending_);
    pending_.clear();
    return out;
  }
  std::string out = pending_.substr(0, prefix.n);
  pending_.erase(0, prefix.n);
  if (final && !pending_.empty()) {
    out += withReplacement(pending_);
    pending_.clear();
  }
  return out;
}

std::string execOutputStreamDecoder::decodeLegacy(bool) {
  std::string out = withReplacement(pending_);
  pending_.clear();
  return out;
}

std::string decodeExecOutputPrefix(std::string_view bytes, int64_t maximum) {
  if (maximum <= 0) return std::string();
  if (bytes.size() > static_cast<uint64_t>(maximum)) {
    execOutputStreamDecoder decoder;
    // Without final, a character cut at the limit stays pending and vanishes with the decoder.
    return decoder.Decode(bytes.substr(0, static_cast<size_t>(maximum)), /*final=*/false);
  }
  return withReplacement(bytes);
}

}  // namespace quelt::tools
