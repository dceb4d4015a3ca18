// UUIDs (RFC 4122): random (version 4) and name-based SHA-1 (version 5), in the canonical
// 36-character lower-case text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt {

// A 16-byte UUID value. The default value is the nil UUID (all zeros).
class UUID {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr UUID() = default;
  constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }
  // "6ba7b810-9dad-11d1-80b4-00c04fd430c8".
  std::string String() const;
  // The version number from the high nibble of byte 6 (4 for random, 5 for SHA-1 names).
  int Version() const { return bytes_[6] >> 4; }
  bool IsNil() const { return *this == UUID(); }

  friend constexpr bool operator==(const UUID&, const UUID&) = default;
  friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

// The standard name spaces of RFC 4122, appendix C.
inline constexpr UUID kNameSpaceDNS(UUID::Bytes{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
inline constexpr UUID kNameSpaceURL(UUID::Bytes{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
inline constexpr UUID kNameSpaceOID(UUID::Bytes{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                                0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
inline constexpr UUID kNameSpaceX500(UUID::Bytes{0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1,
                                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});

// A random UUID (version 4) from the cryptographic random source.
UUID NewUUIDv4();
// The name-based UUID (version 5) of `name` in `name_space`: the first 16 bytes of
// SHA-1(name_space bytes + name) with the version and variant bits set. Deterministic.
UUID NewUUIDv5(const UUID& name_space, std::string_view name);

// Parses the canonical form in either case, and also "{...}", "urn:uuid:..." and 32 bare hex
// digits. Errors: "invalid UUID length: 7", "invalid urn prefix: \"urn:uuix:\"",
// "invalid UUID format".
Result<UUID> ParseUUID(std::string_view s);

}  // namespace quelt
