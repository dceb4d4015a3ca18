/*
 * Pins down the contract of the address and host:port functions by running tables of inputs
 * against the exact texts, flags and errors they must give. Addresses enter either as text or as
 * raw bytes, because the two routes yield different lengths for the same IPv4 address, and the
 * tests check that length does not change the outcome. The network tests build on that: a network
 * parsed from IPv4 text has a 4-byte number, while the addresses tested against it are mostly 16
 * bytes long. The tests share no state, so they can run in any order.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt {
namespace {

// A refused input is reported here with its text, and the empty address is returned so the test
// carries on. The check is EXPECT rather than ASSERT because ASSERT returns without a value, which
// a function returning IP cannot do.
IP MustParse(std::string_view s) {
  std::optional<IP> ip = ParseIP(s);
  EXPECT_TRUE(ip.has_value()) << s;
  return ip.value_or(IP());
}

// Takes a vector so the tables can write bytes as a braced list. A length other than 4 or 16 gives
// the empty address, which the three-byte row of the formatting table relies on.
IP Bytes(std::vector<uint8_t> b) { return IP::FromBytes(b); }

TEST(IPTest, ParseAndFormat) {
  struct Case {
    std::string input, want;  // want "" means the input is refused
  } cases[] = {
      {"127.0.1.2", "127.0.1.2"},
      {"::ffff:127.1.2.3", "127.1.2.3"},
      {"::ffff:7f01:0203", "127.1.2.3"},
      {"0:0:0:0:0000:ffff:127.1.2.3", "127.1.2.3"},
      {"0:0:0:0::ffff:127.1.2.3", "127.1.2.3"},
      {"2001:4860:0:2001::68", "2001:4860:0:2001::68"},
      {"2001:4860:0000:2001:0000:0000:0000:0068", "2001:4860:0:2001::68"},
      {"2001:DB8::1", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible, not mapped: stays IPv6
      {"fe80::1:2:3:4:5:6", "fe80:0:1:2:3:4:5:6"},
      {"0:0:0:0:000000:ffff:127.1.2.3", ""},
      {"-0.0.0.0", ""},
      {"0.-1.0.0", ""},
      {"127.0.0.256", ""},
      {"127.001.002.003", ""},  // leading zeros would read as octal elsewhere
      {"::ffff:127.001.002.003", ""},
      {"0123.0.0.1", ""},
      {"1.2..4", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"abc", ""},
      {"123:", ""},
      {"", ""},
      {"fe80::1%lo0", ""},  // zones are refused
      {"a1:a2:a3:a4::b1:b2:b3:b4", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {"12345::1", ""},
      {"1:2:3:4:5:6:1.2.3.4:5", ""},
      {"1.2.3.4:80", ""},
  };
  for (const Case& c : cases) {
    std::optional<IP> ip = ParseIP(c.input);
    // The streamed message is evaluated only when the expectation fails, that is when ip holds a
    // value, so a correctly refused input does not dereference an empty optional.
    if (c.want.empty()) {
      EXPECT_FALSE(ip.has_value()) << c.input << " parsed as " << ip->String();
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.input;
    // Dotted IPv4 input must come back in the 16-byte mapped form too, so the length cannot be
    // used to tell which family was parsed.
    EXPECT_EQ(ip->size(), 16u) << c.input;
    EXPECT_EQ(ip->String(), c.want) << c.input;
  }
}

// The longest run of zero groups is the one written as "::". In 2001:0:0:0:1:0:0:1 the run of
// three beats the run of two, giving 2001::1:0:0:1. A lone zero group stays "0", as in
// 2001:db8:0:1:0:1:0:1.
TEST(IPTest, StringFormsOfRawBytes) {
  struct Case {
    IP ip;
    std::string want;
  } cases[] = {
      {Bytes({192, 0, 2, 1}), "192.0.2.1"},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}), "0.0.0.0"},
      {Bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 1, 0x23, 0, 0x12, 0, 1}), "2001:db8::123:12:1"},
      {Bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}), "2001:db8:0:1:0:1:0:1"},
      {Bytes({0x20, 1, 0xd, 0xb8, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}), "2001:db8:1:0:1:0:1:0"},
      {Bytes({0x20, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), "2001::1:0:0:1"},
      {Bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}), "2001:db8:0:0:1::"},
      // Two runs of equal length: the first one is shortened.
      {Bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {IP(), "<nil>"},
      {Bytes({1, 2, 3}), "<nil>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ip.String(), c.want);
}

TEST(IPTest, FourAndSixteenByteForms) {
  IP four = Bytes({10, 1, 2, 3});
  IP mapped = MustParse("10.1.2.3");
  EXPECT_EQ(four.size(), 4u);
  EXPECT_EQ(mapped.size(), 16u);
  EXPECT_TRUE(four.Equal(mapped));
  // EXPECT_EQ goes through operator== and so through Equal, which ignores the difference between 4
  // and 16 bytes. That is why the sizes are checked separately.
  EXPECT_EQ(mapped, IPv4(10, 1, 2, 3));
  ASSERT_TRUE(mapped.To4().has_value());
  EXPECT_EQ(mapped.To4()->size(), 4u);
  EXPECT_EQ(four.To16()->size(), 16u);
  EXPECT_FALSE(MustParse("2001:db8::1").To4().has_value());
  // The mapped form needs ff ff in bytes 10 and 11. Here they are zero, so the address has no
  // 4-byte form even though it was written with dots.
  EXPECT_FALSE(MustParse("::1.2.3.4").To4().has_value());
  EXPECT_FALSE(MustParse("2001:db8::1").Equal(MustParse("2001:db8::2")));
  EXPECT_FALSE(IP().To16().has_value());
}

// The classification every guard against internal destinations depends on: each address in
// its plain and IPv4-mapped forms must agree.
TEST(IPTest, Classification) {
  constexpr unsigned kUnspecified = 1 << 0, kLoopback = 1 << 1, kPrivate = 1 << 2,
                     kMulticast = 1 << 3, kIfaceMulti = 1 << 4, kLinkMulti = 1 << 5,
                     kLinkUni = 1 << 6, kGlobal = 1 << 7;
  struct Case {
    std::string address;
    unsigned want;
  } cases[] = {
      {"0.0.0.0", kUnspecified},
      {"::", kUnspecified},
      {"::ffff:0.0.0.0", kUnspecified},
      {"127.0.0.1", kLoopback},
      {"127.255.0.9", kLoopback},
      {"::1", kLoopback},
      {"::ffff:127.0.0.1", kLoopback},
      {"::ffff:7f00:1", kLoopback},
      {"10.0.0.1", kPrivate | kGlobal},
      {"::ffff:10.0.0.1", kPrivate | kGlobal},
      {"172.16.0.1", kPrivate | kGlobal},
      {"172.31.255.255", kPrivate | kGlobal},
      {"::ffff:172.20.1.1", kPrivate | kGlobal},
      {"172.32.0.1", kGlobal},
      {"172.15.255.255", kGlobal},
      {"192.168.1.1", kPrivate | kGlobal},
      {"::ffff:192.168.1.1", kPrivate | kGlobal},
      {"192.169.0.1", kGlobal},
      {"fc00::1", kPrivate | kGlobal},
      {"fd12:3456::1", kPrivate | kGlobal},
      {"fe00::1", kGlobal},
      {"169.254.169.254", kLinkUni},
      {"::ffff:169.254.169.254", kLinkUni},
      {"fe80::1", kLinkUni},
      {"febf::1", kLinkUni},
      {"fec0::1", kGlobal},
      {"224.0.0.1", kMulticast | kLinkMulti},
      {"::ffff:224.0.0.251", kMulticast | kLinkMulti},
      {"224.0.1.1", kMulticast},
      {"239.255.255.250", kMulticast},
      {"ff02::1", kMulticast | kLinkMulti},
      {"ff12::1", kMulticast | kLinkMulti},
      {"ff01::1", kMulticast | kIfaceMulti},
      {"ff05::2", kMulticast},
      {"255.255.255.255", 0},
      {"::ffff:255.255.255.255", 0},
      {"8.8.8.8", kGlobal},
      {"::ffff:8.8.8.8", kGlobal},
      {"100.64.0.1", kGlobal},
      {"2001:4860:4860::8888", kGlobal},
      {"::1.2.3.4", kGlobal},  // IPv4-compatible is not mapped
  };
  for (const Case& c : cases) {
    IP ip = MustParse(c.address);
    unsigned got = (ip.IsUnspecified() ? kUnspecified : 0) | (ip.IsLoopback() ? kLoopback : 0) |
                   (ip.IsPrivate() ? kPrivate : 0) | (ip.IsMulticast() ? kMulticast : 0) |
                   (ip.IsInterfaceLocalMulticast() ? kIfaceMulti : 0) |
                   (ip.IsLinkLocalMulticast() ? kLinkMulti : 0) |
                   (ip.IsLinkLocalUnicast() ? kLinkUni : 0) | (ip.IsGlobalUnicast() ? kGlobal : 0);
    EXPECT_EQ(got, c.want) << c.address;
    // A 4-byte value classifies like its 16-byte form.
    if (auto four = ip.To4()) {
      // Reached only for plain or mapped IPv4 rows, since To4 gives nullopt for the others.
      EXPECT_EQ(four->IsLoopback(), ip.IsLoopback()) << c.address;
      EXPECT_EQ(four->IsPrivate(), ip.IsPrivate()) << c.address;
      EXPECT_EQ(four->IsGlobalUnicast(), ip.IsGlobalUnicast()) << c.address;
    }
  }
  IP nil;
  // Global unicast is defined by exclusion, and the empty address belongs to none of the excluded
  // classes, so it has to be ruled out explicitly.
  EXPECT_FALSE(nil.IsGlobalUnicast());
  EXPECT_FALSE(nil.IsLoopback());
  EXPECT_FALSE(nil.IsPrivate());
}

TEST(CIDRTest, ParseAndContains) {
  // The ip column keeps the host bits and the net column has them cleared: abcd:2345::/24 keeps
  // the bytes ab cd 23 and becomes abcd:2300::. A prefix length with a leading zero is read as
  // decimal, so /010 means 10, not 8.
  struct Case {
    std::string cidr, ip, net;
  } cases[] = {
      {"135.104.0.0/32", "135.104.0.0", "135.104.0.0/32"},
      {"0.0.0.0/24", "0.0.0.0", "0.0.0.0/24"},
      {"135.104.0.1/24", "135.104.0.1", "135.104.0.0/24"},
      {"10.1.2.3/8", "10.1.2.3", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0/0"},
      {"::1/128", "::1", "::1/128"},
      {"abcd:2345::/127", "abcd:2345::", "abcd:2345::/127"},
      {"abcd:2345::/65", "abcd:2345::", "abcd:2345::/65"},
      {"abcd:2345::/24", "abcd:2345::", "abcd:2300::/24"},
      {"2001:DB8::1/48", "2001:db8::1", "2001:db8::/48"},
      {"fc00::/7", "fc00::", "fc00::/7"},
      {"10.0.0.0/010", "10.0.0.0", "10.0.0.0/10"},
  };
  for (const Case& c : cases) {
    Result<ParsedCIDR> r = ParseCIDR(c.cidr);
    // ASSERT ends the test here because the lines below read the value, which a failed result does
    // not have.
    ASSERT_TRUE(r.ok()) << c.cidr << ": " << r.err().Message();
    EXPECT_EQ(r->ip.String(), c.ip) << c.cidr;
    EXPECT_EQ(r->net.String(), c.net) << c.cidr;
    EXPECT_TRUE(r->net.Contains(r->ip)) << c.cidr;
  }

  Result<ParsedCIDR> shared = ParseCIDR("100.64.0.0/10");
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->net.ip.size(), 4u);
  // A /10 fixes the top two bits of the second byte: 127 & 192 is 64, which matches, while 128 &
  // 192 is 128, which does not.
  EXPECT_TRUE(shared->net.Contains(MustParse("100.127.255.255")));
  EXPECT_TRUE(shared->net.Contains(MustParse("::ffff:100.100.0.1")));  // mapped form too
  EXPECT_TRUE(shared->net.Contains(Bytes({100, 64, 0, 0})));
  EXPECT_FALSE(shared->net.Contains(MustParse("100.128.0.0")));
  EXPECT_FALSE(shared->net.Contains(MustParse("2001:db8::1")));

  Result<ParsedCIDR> doc6 = ParseCIDR("2001:db8::/32");
  ASSERT_TRUE(doc6.ok());
  EXPECT_TRUE(doc6->net.Contains(MustParse("2001:db8:ffff::1")));
  EXPECT_FALSE(doc6->net.Contains(MustParse("2001:db9::1")));
  EXPECT_FALSE(doc6->net.Contains(MustParse("10.0.0.1")));
}

TEST(CIDRTest, Errors) {
  // A sign is refused even where the number would be in range, as in "/-0", and so is a dotted
  // mask in place of a prefix length.
  for (std::string bad : {"192.168.1.1/255.255.255.0", "192.168.1.1/35", "2001:db8::1/-1",
                          "2001:db8::1/129", "-0.0.0.0/32", "0.0.0.0/-0", "127.000.000.001/32",
                          "1.2.3.4", "1.2.3.4/", "fe80::1%lo0/64", ""}) {
    Result<ParsedCIDR> r = ParseCIDR(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.err().Message(), "invalid CIDR address: " + bad);
  }
}

TEST(CIDRTest, MasksAndNetStrings) {
  EXPECT_EQ(CIDRMask(24, 32).String(), "ffffff00");
  EXPECT_EQ(CIDRMask(55, 128).Size(), std::make_pair(55, 128));
  EXPECT_EQ(CIDRMask(33, 32).size(), 0u);
  EXPECT_EQ(CIDRMask(8, 64).size(), 0u);
  IPMask odd = IPMask::FromBytes(std::vector<uint8_t>{255, 0, 255, 0});
  EXPECT_EQ(odd.Size(), std::make_pair(0, 0));
  // A mask that is not ones followed by zeros has no prefix length, so the network prints it in
  // hex.
  EXPECT_EQ((IPNet{IPv4(192, 168, 1, 0), odd}).String(), "192.168.1.0/ff00ff00");
  EXPECT_EQ((IPNet{MustParse("2001:db8::"), CIDRMask(55, 128)}).String(), "2001:db8::/55");
  // Non-contiguous masks still match bit by bit.
  IPNet sparse{IPv4(192, 168, 0, 0), IPMask::FromBytes(std::vector<uint8_t>{0, 0, 255, 252})};
  // The zero mask bytes ignore 192.168 altogether. In the last byte 3 & 252 is 0 and matches,
  // while 4 & 252 is 4 and does not.
  EXPECT_TRUE(sparse.Contains(MustParse("192.168.0.3")));
  EXPECT_FALSE(sparse.Contains(MustParse("192.168.0.4")));
  EXPECT_EQ(MustParse("10.1.2.3").Mask(CIDRMask(16, 32)).String(), "10.1.0.0");
  // A 4-byte mask on a mapped address gives a 4-byte result; on a true IPv6 address the lengths
  // cannot be matched and the result is empty.
  EXPECT_EQ(MustParse("10.1.2.3").Mask(CIDRMask(16, 32)).size(), 4u);
  EXPECT_TRUE(MustParse("2001:db8::1").Mask(CIDRMask(16, 32)).empty());
}

// The host is not parsed as an address, so names and zones pass through unchanged, and both ":80"
// and "[]:80" give an empty host.
TEST(HostPortTest, Split) {
  struct Case {
    std::string input, host, port;
  } cases[] = {
      {"localhost:http", "localhost", "http"},
      {"localhost:80", "localhost", "80"},
      {"localhost%lo0:http", "localhost%lo0", "http"},
      {"127.0.0.1:http", "127.0.0.1", "http"},
      {"[::1]:http", "::1", "http"},
      {"[::1%lo0]:80", "::1%lo0", "80"},
      {":80", "", "80"},
      {"[]:80", "", "80"},
      {"[::1]:", "::1", ""},
      {"localhost:", "localhost", ""},
      {":", "", ""},
  };
  for (const Case& c : cases) {
    Result<HostPort> r = SplitHostPort(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.err().Message();
    EXPECT_EQ(r->host, c.host) << c.input;
    EXPECT_EQ(r->port, c.port) << c.input;
  }
}

// When an input has several faults, the order of the checks decides which is reported:
// "[foo]:[bar]:baz" fails on its colons, but "[foo]:[bar]baz" on the stray bracket.
TEST(HostPortTest, SplitErrors) {
  struct Case {
    std::string input, why;
  } cases[] = {
      {"golang.org", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[fe80::1%lo0]", "missing port in address"},
      {"::1", "too many colons in address"},
      {"fe80::1%lo0:80", "too many colons in address"},
      {"[foo:bar]", "missing port in address"},
      {"[foo:bar]baz", "missing port in address"},
      {"[foo]bar:baz", "missing port in address"},
      {"[foo]:[bar]:baz", "too many colons in address"},
      {"[foo]:[bar]baz", "unexpected '[' in address"},
      {"foo[bar]:baz", "unexpected '[' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
      {"[::1:80", "missing ']' in address"},
  };
  for (const Case& c : cases) {
    Result<HostPort> r = SplitHostPort(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.err().Message(), "address " + c.input + ": " + c.why);
    // The reason must also be reachable through the typed error, so that callers need not search
    // the message text.
    const auto* typed = As<AddrError>(r.err());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->err(), c.why);
  }
}

TEST(HostPortTest, JoinRoundTrips) {
  EXPECT_EQ(JoinHostPort("localhost", "80"), "localhost:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "http"), "[fe80::1%lo0]:http");
  EXPECT_EQ(JoinHostPort("", "0"), ":0");
  // Joining adds brackets around 2001:db8::1 because of its colons and splitting removes them, so
  // the host comes back as it went in.
  for (auto [host, port] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1", "8080"}, {"2001:db8::1", "443"}, {"", "22"}}) {
    Result<HostPort> r = SplitHostPort(JoinHostPort(host, port));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->host, host);
    EXPECT_EQ(r->port, port);
  }
}

}  // namespace
}  // namespace quelt
