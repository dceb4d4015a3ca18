/*
 * Tests the proxy choice in its two halves, with no use of the process environment. Reading is
 * tested through Vars, a map that stands in for the variables, and compares all four settings.
 * Choosing is tested on ProxyEnvironment values filled in by hand, which go through URL parsing,
 * the no_proxy rules and normalization in one ProxyFor call. NormalizeProxy also has a test of its
 * own for the accepted forms and the error text.
 */
#include "net/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace quelt::net {
namespace {

// The lambda owns the map, so the returned lookup can outlive the argument. Names compare exactly,
// which keeps HTTP_PROXY and http_proxy apart on every platform.
EnvLookup Vars(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyEnvironmentTest, ReadsUpperCaseBeforeLowerCase) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    // Filled in declaration order: http, https, all, no. A value in the wrong place would still
    // compile, as the four members are all strings.
    ProxyEnvironment want;
  } cases[] = {
      {"nothing set", {}, {}},
      {"upper case",
       {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}, {"ALL_PROXY", "a:3"}, {"NO_PROXY", "n"}},
       {"h:1", "s:2", "a:3", "n"}},
      {"lower case",
       {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"all_proxy", "a:3"}, {"no_proxy", "n"}},
       {"h:1", "s:2", "a:3", "n"}},
      {"upper case wins",
       {{"HTTP_PROXY", "H:1"},
        {"http_proxy", "h:1"},
        {"HTTPS_PROXY", "S:2"},
        {"https_proxy", "s:2"},
        {"ALL_PROXY", "A:3"},
        {"all_proxy", "a:3"},
        {"NO_PROXY", "N"},
        {"no_proxy", "n"}},
       {"H:1", "S:2", "A:3", "N"}},
      {"blank upper case counts as unset",
       {{"HTTPS_PROXY", "  \t"}, {"https_proxy", "s:2"}, {"NO_PROXY", ""}, {"no_proxy", "n"}},
       {"", "s:2", "", "n"}},
      {"values are trimmed",
       {{"HTTP_PROXY", " h:1\r\n"}, {"NO_PROXY", " a, b "}},
       {"h:1", "", "", "a, b"}},
      {"HTTP_PROXY is not trusted under CGI",
       {{"HTTP_PROXY", "H:1"}, {"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "S:2"}},
       {"", "S:2", "", ""}},
      {"http_proxy is trusted under CGI",
       {{"HTTP_PROXY", "H:1"}, {"http_proxy", "h:1"}, {"REQUEST_METHOD", "POST"}},
       {"h:1", "", "", ""}},
      {"a blank REQUEST_METHOD is no CGI",
       {{"HTTP_PROXY", "H:1"}, {"REQUEST_METHOD", " "}},
       {"H:1", "", "", ""}},
  };
  for (const Case& tc : cases) {
    // Names the failing case, since the expectations below print only the values.
    SCOPED_TRACE(tc.name);
    ProxyEnvironment got = ReadProxyEnvironment(Vars(tc.vars));
    EXPECT_EQ(got.http_proxy, tc.want.http_proxy);
    EXPECT_EQ(got.https_proxy, tc.want.https_proxy);
    EXPECT_EQ(got.all_proxy, tc.want.all_proxy);
    EXPECT_EQ(got.no_proxy, tc.want.no_proxy);
  }
}

// One set of settings serves all cases, so a new no_proxy entry can change the result of the
// others. Each URL expects the https proxy, the http proxy or "" for a direct connection.
TEST(ProxyEnvironmentTest, ProxyForARequest) {
  ProxyEnvironment env;
  env.https_proxy = "secure.proxy:3128";
  env.http_proxy = "socks5h://user:pw@socks.proxy:1080";
  // Covers each entry form, with blanks around some entries to show that they are trimmed one by
  // one. The /120 prefix leaves 8 bits free: 2001:db8::7 is inside, while 2001:db8::1:7 differs in
  // a higher group and is outside.
  env.no_proxy =
      "internal.example, .corp.example,*.wild.example,10.0.0.0/8, 192.0.2.1,host:8080,"
      "[2001:db8::1]:443,2001:db8::/120,203.0.113.5:8443";
  const char* https = "http://secure.proxy:3128";
  const char* http = "socks5h://user:pw@socks.proxy:1080";
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://api.example.com/v1", https},
      {"http://api.example.com/v1", http},
      {"HTTPS://API.example.com/", https},
      {"ftp://api.example.com/", ""},  // no setting for the scheme and no ALL_PROXY
      // Names match themselves and their subdomains; ".name" and "*.name" subdomains only.
      {"https://internal.example/", ""},
      {"https://a.internal.example/", ""},
      {"https://notinternal.example/", https},
      {"https://corp.example/", https},
      {"https://x.corp.example/", ""},
      {"https://wild.example/", https},
      {"https://x.wild.example/", ""},
      // Addresses and CIDR prefixes.
      {"https://10.1.2.3/", ""},
      {"https://11.1.2.3/", https},
      {"https://192.0.2.1:8443/", ""},
      {"https://192.0.2.2/", https},
      {"https://[2001:db8::7]/", ""},
      {"https://[2001:db8::1:7]/", https},
      // A port limits an entry to that port; the scheme's default counts when none is named.
      {"http://host:8080/", ""},
      {"http://host:8081/", http},
      {"https://[2001:db8::1]/", ""},
      {"http://203.0.113.5:8443/", ""},
      {"http://203.0.113.5/", http},
      // Loopback is always direct.
      {"https://localhost/", ""},
      {"http://127.0.0.1:9/", ""},
      {"http://127.1.2.3/", ""},
      {"http://[::1]:9/", ""},
  };
  for (const Case& tc : cases) {
    Result<std::string> got = env.ProxyFor(tc.url);
    // ASSERT stops the test here, as reading the value of a failed result below would make no
    // sense.
    ASSERT_TRUE(got.ok()) << tc.url << ": " << got.err().Message();
    EXPECT_EQ(*got, tc.want) << tc.url;
  }
}

TEST(ProxyEnvironmentTest, AllProxyAndWildcard) {
  ProxyEnvironment all;
  // The proxy's own loopback address does not matter; the loopback rule looks at the host of the
  // request.
  all.all_proxy = "socks5://127.0.0.1:1080";
  EXPECT_EQ(*all.ProxyFor("https://api.example.com/"), "socks5://127.0.0.1:1080");
  EXPECT_EQ(*all.ProxyFor("http://api.example.com/"), "socks5://127.0.0.1:1080");
  // A setting for the scheme wins over all_proxy, which still applies to https.
  all.http_proxy = "h.proxy:80";
  EXPECT_EQ(*all.ProxyFor("http://api.example.com/"), "http://h.proxy:80");
  // "*" sends every host direct, even though all_proxy is still set.
  all.no_proxy = "*";
  EXPECT_EQ(*all.ProxyFor("https://api.example.com/"), "");
}

TEST(ProxyEnvironmentTest, UnusableSettingsFail) {
  // Two of these parse as URLs but name a scheme outside the accepted list.
  for (const char* setting : {"ftp://proxy:21", "%zz", "socks6://p:1"}) {
    SCOPED_TRACE(setting);
    ProxyEnvironment env;
    env.https_proxy = setting;
    EXPECT_FALSE(env.ProxyFor("https://api.example.com/").ok());
    // A setting that does not apply is not looked at.
    EXPECT_EQ(*env.ProxyFor("http://api.example.com/"), "");
  }
  // No proxy is set here, so the failure comes from the request URL with its unclosed bracket,
  // which is parsed before any setting is considered.
  EXPECT_FALSE(ProxyEnvironment{}.ProxyFor("http://[::1").ok());
}

TEST(ProxyEnvironmentTest, NormalizeProxy) {
  // Shows what changes and what does not: blanks go and a missing scheme is added, while user,
  // password and the case of the scheme stay.
  const std::pair<const char*, const char*> cases[] = {
      {"proxy:3128", "http://proxy:3128"},
      {" proxy:3128 ", "http://proxy:3128"},
      {"https://proxy:443", "https://proxy:443"},
      {"socks4a://p:1", "socks4a://p:1"},
      {"SOCKS5H://user:pw@p:1", "SOCKS5H://user:pw@p:1"},
      {"[::1]:3128", "http://[::1]:3128"},
  };
  for (const auto& [setting, want] : cases) {
    Result<std::string> got = NormalizeProxy(setting);
    ASSERT_TRUE(got.ok()) << setting << ": " << got.err().Message();
    EXPECT_EQ(*got, want);
  }
  Result<std::string> bad = NormalizeProxy("ftp://proxy:21");
  // Has to come before err() is read, so that a wrongly accepted setting ends the test here.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "invalid proxy address \"ftp://proxy:21\": unsupported proxy");
}

}  // namespace
}  // namespace quelt::net
