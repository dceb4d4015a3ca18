/*
 * Builds, formats and parses 16-byte UUIDs. Both generators fill the bytes from their own source,
 * random data or a SHA-1 digest, and pass them through Stamp, which overwrites six bits. String
 * and ParseUUID share kPairOffsets, so the digit positions they write and read agree; prefixed and
 * braced input is first trimmed to the 36-character form.
 */
#include "base/uuid.h"

#include <cstring>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"

namespace quelt {

namespace {

// Offsets of the 16 byte pairs in the 36-character form.
constexpr size_t kPairOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// The caller must have checked that at + 1 lies inside s. On failure *out keeps its old value.
bool ParsePair(std::string_view s, size_t at, uint8_t* out) {
  int hi = hex::DigitValue(s[at]);
  int lo = hex::DigitValue(s[at + 1]);
  if (hi < 0 || lo < 0) return false;
  *out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}

// Sets the version nibble and the RFC 4122 variant bits (10xx).
UUID Stamp(UUID::Bytes b, int version) {
  // With version 4, a byte 0xAB becomes 0x4B; in byte 8, 0xFF becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return UUID(b);
}

const Error kBadFormat = NewError("invalid UUID format");

}  // namespace

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Starting from all dashes leaves those at 8, 13, 18 and 23 in place, as no pair covers them.
  std::string out(36, '-');
  for (size_t i = 0; i < 16; ++i) {
    out[kPairOffsets[i]] = kDigits[bytes_[i] >> 4];
    out[kPairOffsets[i] + 1] = kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

UUID NewUUIDv4() {
  std::string random = RandomBytes(16);
  UUID::Bytes b;
  std::memcpy(b.data(), random.data(), b.size());
  return Stamp(b, 4);
}

UUID NewUUIDv5(const UUID& name_space, std::string_view name) {
  Hasher h(HashAlgorithm::kSha1);
  h.Write(std::string_view(reinterpret_cast<const char*>(name_space.bytes().data()), 16));
  h.Write(name);
  std::string sum = h.Sum();
  UUID::Bytes b;
  std::memcpy(b.data(), sum.data(), b.size());
  return Stamp(b, 5);
}

Result<UUID> ParseUUID(std::string_view s) {
  UUID::Bytes b{};
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!AsciiEqualFold(s.substr(0, 9), "urn:uuid:")) {
        return Errorf("invalid urn prefix: %q", s.substr(0, 9));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return kBadFormat;
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        if (!ParsePair(s, 2 * i, &b[i])) return kBadFormat;
      }
      return UUID(b);
    default:
      return Errorf("invalid UUID length: %d", s.size());
  }
  // The pair offsets skip these positions, so a wrong separator would otherwise go unnoticed.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return kBadFormat;
  for (size_t i = 0; i < 16; ++i) {
    if (!ParsePair(s, kPairOffsets[i], &b[i])) return kBadFormat;
  }
  return UUID(b);
}

}  // namespace quelt
