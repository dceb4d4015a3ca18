/*
 * Parses, formats, compares and classifies IPv4 and IPv6 addresses, masks, CIDR blocks and
 * host:port text. An address holds 4 or 16 bytes, and dotted text is parsed into the 16-byte
 * mapped form, so methods go through To4 or HasV4Prefix to treat both forms of an IPv4 address
 * alike. ParseCIDR builds on ParseAddr, CIDRMask and IP::Mask, and yields the kind of network that
 * IPNet::Contains and IPNet::String work on. Bad input gives an empty value, nullopt or an error
 * result.
 */
#include "base/ip.h"

#include <algorithm>
#include <cstring>

#include "base/base64.h"

namespace quelt {

namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool HasV4Prefix(std::span<const uint8_t> b) {
  return b.size() == IP::kIPv6Len && std::memcmp(b.data(), kV4InV6Prefix, 12) == 0;
}

struct ParsedAddr {
  std::array<uint8_t, 16> bytes{};
  bool is4 = false;  // written as dotted IPv4 (not as an IPv6 form that maps one)
};

// Dotted decimal: exactly four fields of 0-255, no empty fields, no leading zeros (an octal
// reading would name another host).
bool ParseIPv4Fields(std::string_view s, uint8_t* fields) {
  int val = 0;
  int digits = 0;
  int pos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && val == 0) return false;
      val = val * 10 + (c - '0');
      ++digits;
      // Testing after each digit keeps val at 2559 at most, so long digit runs cannot overflow it.
      if (val > 255) return false;
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos < 3) return false;
  fields[3] = static_cast<uint8_t>(val);
  return true;
}

// RFC 4291 text: groups of 1-4 hex digits, one "::" standing for at least one zero group, and
// optionally a dotted IPv4 tail in the last 32 bits. A zone ("%eth0") is refused.
bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>* out) {
  if (s.find('%') != std::string_view::npos) return false;
  std::array<uint8_t, 16> ip{};
  // Byte index in ip where "::" stood, or -1 while none has been seen.
  int ellipsis = -1;
  // A leading "::" is taken off here because the loop expects a hex digit at the start of each
  // group.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      *out = ip;
      return true;
    }
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int d = hex::DigitValue(s[off]);
      if (d < 0) break;
      if (off > 3) return false;
      acc = acc << 4 | uint32_t(d);
    }
    if (off == 0) return false;
    // The digits just scanned were the first decimal field, so s is passed on whole and read again
    // as decimal. Without "::" the tail has to follow exactly six groups, i == 12.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!ParseIPv4Fields(s, ip.data() + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A group may be followed by a colon but the text may not end on a single one: "1:" fails
    // here, while "1::" passes and is handled below.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // Moves the groups after "::" to the end, from the back so that overlapping bytes are not
    // overwritten before they are read. For "1::2", ellipsis is 2, i is 4 and n is 12: bytes 2-3
    // go to 14-15, then bytes 2-13 are zeroed.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return false;
  }
  *out = ip;
  return true;
}

// The first '.' or ':' decides the family.
std::optional<ParsedAddr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      ParsedAddr a;
      std::memcpy(a.bytes.data(), kV4InV6Prefix, 12);
      if (!ParseIPv4Fields(s, a.bytes.data() + 12)) return std::nullopt;
      a.is4 = true;
      return a;
    }
    if (c == ':') {
      ParsedAddr a;
      if (!ParseIPv6(s, &a.bytes)) return std::nullopt;
      return a;
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

std::string FormatIPv4(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

// RFC 5952: lower-case hex without leading zeros, the first longest run of two or more zero
// groups written as "::".
std::string FormatIPv6(std::span<const uint8_t> b) {
  auto group = [&](int g) { return unsigned(b[2 * g]) << 8 | b[2 * g + 1]; };
  int zero_start = -1;
  int zero_end = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    if (j - i >= 2 && j - i > zero_end - zero_start) {
      zero_start = i;
      zero_end = j;
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // i jumps to the group after the run, which is then written without a colon of its own: groups
    // 1,0,0,0,0,0,0,2 give "1", "::", "2".
    if (i == zero_start) {
      out += "::";
      i = zero_end;
      if (i >= 8) break;
    } else if (i > 0) {
      out += ':';
    }
    unsigned v = group(i);
    for (int shift = 12; shift >= 0; shift -= 4) {
      // Skips leading zeros but not inner ones, since v >> shift is nonzero once a higher digit
      // was printed; shift 0 is exempt so that a zero group prints 0.
      if (shift > 0 && (v >> shift) == 0) continue;
      out += kDigits[v >> shift & 0xF];
    }
  }
  return out;
}

// A mask's length in bits when it is ones then zeros, else -1.
int SimpleMaskLength(std::span<const uint8_t> mask) {
  int n = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    uint8_t v = mask[i];
    if (v == 0xff) {
      n += 8;
      continue;
    }
    // Counts the leading ones of the first byte that is not 0xff. 0xf0 gives 4 and leaves 0; 0xf4
    // leaves 0x40, a one after a zero, and so -1.
    while (v & 0x80) {
      ++n;
      v = static_cast<uint8_t>(v << 1);
    }
    if (v != 0) return -1;
    for (++i; i < mask.size(); ++i) {
      if (mask[i] != 0) return -1;
    }
    break;
  }
  return n;
}

// The network number and mask of n brought to the same length; false when they cannot be.
bool NetworkNumberAndMask(const IPNet& n, IP* ip, std::span<const uint8_t>* mask) {
  if (auto v4 = n.ip.To4()) {
    *ip = *v4;
  } else {
    *ip = n.ip;
    if (ip->size() != IP::kIPv6Len) return false;
  }
  *mask = n.mask.bytes();
  switch (mask->size()) {
    case IP::kIPv4Len:
      return ip->size() == IP::kIPv4Len;
    case IP::kIPv6Len:
      if (ip->size() == IP::kIPv4Len) *mask = mask->subspan(12);
      return true;
    default:
      return false;
  }
}

}  // namespace

IP IP::FromBytes(std::span<const uint8_t> bytes) {
  IP ip;
  if (bytes.size() != kIPv4Len && bytes.size() != kIPv6Len) return ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.len_ = static_cast<uint8_t>(bytes.size());
  return ip;
}

// The result has 16 bytes, not 4; code that needs the short form calls To4.
IP IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  return IP::FromBytes(bytes);
}

std::optional<IP> ParseIP(std::string_view s) {
  auto parsed = ParseAddr(s);
  if (!parsed) return std::nullopt;
  return IP::FromBytes(parsed->bytes);
}

std::optional<IP> IP::To4() const {
  if (len_ == kIPv4Len) return *this;
  if (HasV4Prefix(bytes())) return FromBytes(bytes().subspan(12));
  return std::nullopt;
}

std::optional<IP> IP::To16() const {
  if (len_ == kIPv4Len) return IPv4(bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (len_ == kIPv6Len) return *this;
  return std::nullopt;
}

// A 4-byte address equals its mapped 16-byte form; any other difference in length makes the two
// unequal.
bool IP::Equal(const IP& other) const {
  auto a = bytes();
  auto b = other.bytes();
  if (a.size() == b.size()) return std::equal(a.begin(), a.end(), b.begin());
  if (a.size() == kIPv4Len && HasV4Prefix(b)) return std::equal(a.begin(), a.end(), &b[12]);
  if (b.size() == kIPv4Len && HasV4Prefix(a)) return std::equal(b.begin(), b.end(), &a[12]);
  return false;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  if (auto v4 = To4()) return FormatIPv4(v4->bytes());
  return FormatIPv6(bytes());
}

bool IP::IsUnspecified() const {
  return Equal(IPv4(0, 0, 0, 0)) || Equal(IP::FromBytes(std::array<uint8_t, 16>{}));
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return v4->bytes_[0] == 127;
  static const IP kLoopback6 = *ParseIP("::1");
  return Equal(kLoopback6);
}

bool IP::IsPrivate() const {
  if (auto v4 = To4()) {
    const auto& b = v4->bytes_;
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return len_ == kIPv6Len && (bytes_[0] & 0xfe) == 0xfc;
}

bool IP::IsMulticast() const {
  if (auto v4 = To4()) return (v4->bytes_[0] & 0xf0) == 0xe0;
  return len_ == kIPv6Len && bytes_[0] == 0xff;
}

bool IP::IsInterfaceLocalMulticast() const {
  // The low four bits are the scope; the upper four are flags and are ignored. Mapped IPv4
  // addresses start with 0 and so give false.
  return len_ == kIPv6Len && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x01;
}

bool IP::IsLinkLocalMulticast() const {
  if (auto v4 = To4()) return v4->bytes_[0] == 224 && v4->bytes_[1] == 0 && v4->bytes_[2] == 0;
  return len_ == kIPv6Len && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

bool IP::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return v4->bytes_[0] == 169 && v4->bytes_[1] == 254;
  return len_ == kIPv6Len && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IP::IsGlobalUnicast() const {
  return (len_ == kIPv4Len || len_ == kIPv6Len) && !Equal(IPv4(255, 255, 255, 255)) &&
         !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

IP IP::Mask(const IPMask& mask) const {
  auto m = mask.bytes();
  auto ip = bytes();
  // Brings address and mask to one length. A 16-byte mask fits a 4-byte address when its first
  // twelve bytes are all ff, and a 4-byte mask cuts a mapped address down, so that result has 4
  // bytes. Pairs that still differ give an empty IP.
  if (m.size() == kIPv6Len && ip.size() == kIPv4Len &&
      std::all_of(m.begin(), m.begin() + 12, [](uint8_t v) { return v == 0xff; })) {
    m = m.subspan(12);
  }
  if (m.size() == kIPv4Len && HasV4Prefix(ip)) ip = ip.subspan(12);
  if (ip.empty() || ip.size() != m.size()) return IP();
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < ip.size(); ++i) out[i] = ip[i] & m[i];
  return FromBytes(std::span<const uint8_t>(out.data(), ip.size()));
}

IPMask IPMask::FromBytes(std::span<const uint8_t> bytes) {
  IPMask m;
  if (bytes.size() != IP::kIPv4Len && bytes.size() != IP::kIPv6Len) return m;
  std::copy(bytes.begin(), bytes.end(), m.bytes_.begin());
  m.len_ = static_cast<uint8_t>(bytes.size());
  return m;
}

std::pair<int, int> IPMask::Size() const {
  int ones = SimpleMaskLength(bytes());
  // A mask with holes gives {0, 0}, which differs from a real zero-length mask, {0, 32} or {0,
  // 128}.
  if (ones < 0) return {0, 0};
  return {ones, int(len_) * 8};
}

std::string IPMask::String() const {
  if (len_ == 0) return "<nil>";
  return hex::EncodeToString(std::string_view(reinterpret_cast<const char*>(bytes_.data()), len_));
}

IPMask CIDRMask(int ones, int bits) {
  if ((bits != 32 && bits != 128) || ones < 0 || ones > bits) return IPMask();
  std::array<uint8_t, 16> m{};
  for (int i = 0; i < bits / 8; ++i) {
    // For ones = 20 the bytes get n = 8, 8, 4, 0, and the low byte of 0xff00 >> n is ff, ff, f0,
    // 00.
    int n = std::clamp(ones - 8 * i, 0, 8);
    m[i] = static_cast<uint8_t>(0xff00 >> n);
  }
  return IPMask::FromBytes(std::span<const uint8_t>(m.data(), size_t(bits / 8)));
}

bool IPNet::Contains(const IP& addr) const {
  IP nn;
  std::span<const uint8_t> m;
  if (!NetworkNumberAndMask(*this, &nn, &m)) return false;
  // An IPv4 network is in short form by now, so the address is shortened too; different families
  // then differ in size and do not match.
  IP x = addr.To4().value_or(addr);
  auto a = x.bytes();
  auto n = nn.bytes();
  if (a.size() != n.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((n[i] & m[i]) != (a[i] & m[i])) return false;
  }
  return true;
}

std::string IPNet::String() const {
  IP nn;
  std::span<const uint8_t> m;
  if (!NetworkNumberAndMask(*this, &nn, &m)) return "<nil>";
  int len = SimpleMaskLength(m);
  if (len < 0) return nn.String() + "/" + IPMask::FromBytes(m).String();
  return nn.String() + "/" + std::to_string(len);
}

Result<ParsedCIDR> ParseCIDR(std::string_view s) {
  auto invalid = [&] { return NewError("invalid CIDR address: " + std::string(s)); };
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) return invalid();
  std::string_view prefix = s.substr(slash + 1);
  int bits = addr->is4 ? 32 : 128;
  if (prefix.empty()) return invalid();
  int ones = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return invalid();
    ones = ones * 10 + (c - '0');
    if (ones > bits) return invalid();
  }
  ParsedCIDR out;
  out.ip = IP::FromBytes(addr->bytes);
  out.net.mask = CIDRMask(ones, bits);
  out.net.ip = out.ip.Mask(out.net.mask);
  return out;
}

std::string AddrError::Message() const {
  if (addr_.empty()) return err_;
  return "address " + addr_ + ": " + err_;
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](const char* why) { return MakeError<AddrError>(why, std::string(hostport)); };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hostport[0] == '[') {
    // The first ']' must sit just before the last ':'.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    // Start the stray-bracket searches below after the pair just matched. For [::1]:80, end is 4,
    // host is ::1, and the searches start at 1 and 5.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // Without brackets, ::1:80 could be split in more than one place, so it is refused.
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is not checked: "host:" gives an empty one, and names pass as well.
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]:");
  } else {
    out.append(host).append(":");
  }
  out.append(port);
  return out;
}

}  // namespace quelt
