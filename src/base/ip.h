// IP addresses, networks and host:port strings, with the semantics and texts of the address
// handling the system was designed around.
//
// Classification treats an IPv4-mapped IPv6 address (::ffff:a.b.c.d) exactly as the IPv4
// address it carries: ::ffff:127.0.0.1 is loopback, ::ffff:10.0.0.1 is private. Guards that
// refuse internal destinations depend on this, since a mapped form reaches the same host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quelt {

class IPMask;

// An IPv4 or IPv6 address as 4 or 16 bytes; the default value is the empty address, printed
// "<nil>". Parsed IPv4 addresses are held in their 16-byte mapped form; To4() gives the 4 bytes.
class IP {
 public:
  static constexpr size_t kIPv4Len = 4;
  static constexpr size_t kIPv6Len = 16;

  IP() = default;
  // An address from 4 or 16 raw bytes; any other length gives the empty address.
  static IP FromBytes(std::span<const uint8_t> bytes);

  // 0, 4 or 16.
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), len_}; }

  // The 4-byte form of an IPv4 address (plain or mapped); nullopt for any other address.
  std::optional<IP> To4() const;
  // The 16-byte form (IPv4 addresses become ::ffff:a.b.c.d); nullopt for the empty address.
  std::optional<IP> To16() const;

  // Same address: a 4-byte address equals its 16-byte mapped form.
  bool Equal(const IP& other) const;
  friend bool operator==(const IP& a, const IP& b) { return a.Equal(b); }

  // "1.2.3.4" for IPv4 and mapped addresses, "2001:db8::1" (RFC 5952) for IPv6, "<nil>" when
  // empty.
  std::string String() const;

  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7.
  bool IsPrivate() const;
  // 224.0.0.0/4 or ff00::/8.
  bool IsMulticast() const;
  // ff01::/16 (with any flags nibble).
  bool IsInterfaceLocalMulticast() const;
  // 224.0.0.0/24 or ff02::/16 (with any flags nibble).
  bool IsLinkLocalMulticast() const;
  // 169.254.0.0/16 or fe80::/10.
  bool IsLinkLocalUnicast() const;
  // Any address that is none of: limited broadcast, unspecified, loopback, multicast,
  // link-local unicast. Private addresses are global unicast.
  bool IsGlobalUnicast() const;

  // The address with mask applied; empty when their lengths cannot be matched.
  IP Mask(const IPMask& mask) const;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// a.b.c.d in its 16-byte form.
IP IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// Parses dotted-decimal IPv4 ("192.0.2.1"; no leading zeros) or IPv6 ("2001:db8::68",
// "::ffff:192.0.2.1"); nullopt for anything else, including zoned addresses ("fe80::1%eth0").
std::optional<IP> ParseIP(std::string_view s);

// A network mask as 4 or 16 bytes.
class IPMask {
 public:
  IPMask() = default;
  static IPMask FromBytes(std::span<const uint8_t> bytes);
  size_t size() const { return len_; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), len_}; }
  // Leading one bits and total bits; {0, 0} when the mask is not canonical (ones then zeros).
  std::pair<int, int> Size() const;
  // Lower-case hex of the mask bytes ("ffffff00").
  std::string String() const;

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
};

// A mask of `ones` leading one bits out of `bits` (32 or 128); empty when out of range.
IPMask CIDRMask(int ones, int bits);

// An IP network: the network number and its mask.
struct IPNet {
  IP ip;
  IPMask mask;
  // True when addr lies in the network; IPv4 and mapped forms match either way round.
  bool Contains(const IP& addr) const;
  // "192.168.0.0/16", "2001:db8::/32".
  std::string String() const;
};

struct ParsedCIDR {
  IP ip;      // the address as written (16-byte form)
  IPNet net;  // the network it implies (4-byte network number for IPv4)
};

// Parses "192.0.2.1/24" or "2001:db8::1/64"; "invalid CIDR address: <s>" otherwise.
Result<ParsedCIDR> ParseCIDR(std::string_view s);

// An address that failed to split, e.g. "address example.com: missing port in address".
class AddrError final : public ErrorBase {
 public:
  AddrError(std::string err, std::string addr) : err_(std::move(err)), addr_(std::move(addr)) {}
  const std::string& err() const { return err_; }
  const std::string& addr() const { return addr_; }
  std::string Message() const override;

 private:
  std::string err_, addr_;
};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" (the port may be empty or a service name; the host
// keeps no brackets). Fails with an AddrError: "missing port in address", "too many colons in
// address", "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", or "[host]:port" when host contains a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quelt
