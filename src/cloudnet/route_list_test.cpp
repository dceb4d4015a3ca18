/*
 * Exercises route selection for the official cloud hosts: which URLs count as official, how a
 * system proxy list turns into routes, which addresses are public, and which candidates a Manager
 * offers in order. The fixture loads fixed host names into the process-wide settings before a test
 * body runs, since the expected results depend on them. Managers are built from lambdas that stand
 * in for the machine's interfaces and proxy environment, so results don't vary with the host. The
 * final test reads a separate NetworkSettings value and leaves the shared one alone.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include "base/ip.h"
#include "cloudnet/official_network.h"
#include "cloudnet/route_dial.h"
#include "cloudnet/settings.h"

namespace quelt::cloudnet {
namespace {

class RouteListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup answers nullopt for every name, so variables set on the developer's machine can't
    // leak into the expectations. The web host and the account test host keep their built-in
    // values; the two set below are the ones the cases use.
    NetworkSettings s = ReadNetworkSettings([](std::string_view) { return std::nullopt; });
    s.gateway_host = "gw.example";
    s.account_host = "account.example";
    InitSettings(s);
  }
};

TEST_F(RouteListTest, OfficialURLs) {
  struct Case {
    const char* url;
    bool official;
  } cases[] = {
      {"https://gw.example/v1/models", true}, {"https://GW.example:443/v1", true},
      {"https://gw.example:8443/v1", false},  {"http://gw.example/v1", false},
      {"https://user@gw.example/", false},    {"https://@gw.example/", false},
      {"https://user:pw@gw.example/", false}, {"https://other.example/", false},
      {"https://account.example", true},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OfficialURL(c.url), c.official) << c.url;
}

// Route names count accepted entries, not positions in the text: in the second case three entries
// are dropped and the fourth becomes "system-0". A direct route has an empty proxy, and a repeated
// DIRECT adds nothing. Entries with credentials, a path, a query, an empty host or trailing words
// are skipped without spoiling the rest of the list.
TEST_F(RouteListTest, ParseProxyRoutes) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> routes;  // name, proxy
  } cases[] = {
      {"PROXY 10.0.0.1:8080; DIRECT", {{"system-0", "http://10.0.0.1:8080"}, {"system-1", ""}}},
      {"HTTP 10.0.0.1; proxy 10.0.0.2:80; SOCKS 10.0.0.3:1080; HTTPS p.example:443",
       {{"system-0", "https://p.example:443"}}},
      {"SOCKS5 a:1;SOCKS5 b:2; DIRECT ;DIRECT",
       {{"system-0", "socks5://a:1"}, {"system-1", "socks5://b:2"}, {"system-2", ""}}},
      {"PROXY u:p@h:1; PROXY h:1/path; PROXY h:1?q; PROXY :80; DIRECT extra", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<Route> got = parseProxyRoutes(c.text);
    // This has to be an ASSERT: the loop below indexes the expected routes by the size of the
    // parsed list, and a longer list would read past their end.
    ASSERT_EQ(got.size(), c.routes.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.routes[i].first) << c.text;
      EXPECT_EQ(got[i].proxy, c.routes[i].second) << c.text;
    }
  }
}

TEST_F(RouteListTest, PublicAddress) {
  struct Case {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},          {"2606:4700::1111", true}, {"10.0.0.5", false},
      {"192.168.1.9", false},     {"127.0.0.1", false},      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},   {"169.254.1.1", false},    {"100.64.0.1", false},
      {"198.18.0.1", false},      {"203.0.113.5", false},    {"240.0.0.1", false},
      {"255.255.255.255", false}, {"2001:db8::1", false},    {"fe80::1", false},
      {"fd00::1", false},         {"0.1.2.3", false},        {"224.0.0.1", false},
      {"192.0.0.8", false},       {"2002::1", true},
  };
  // The parse result is dereferenced unchecked, so an address added to the table must be one
  // ParseIP accepts.
  for (const Case& c : cases) EXPECT_EQ(publicAddress(*ParseIP(c.ip)), c.is_public) << c.ip;
  EXPECT_FALSE(publicAddress(IP()));
}

Interface Iface(int index, std::string name, std::vector<std::string> addrs,
                unsigned flags = IFF_UP) {
  Interface i;
  i.index = index;
  i.name = std::move(name);
  i.flags = flags;
  i.addrs = std::move(addrs);
  return i;
}

// Keeps the order of the routes, so comparing the result also checks their priority.
std::vector<std::string> Names(const std::vector<Route>& routes) {
  std::vector<std::string> out;
  for (const Route& r : routes) out.push_back(r.name);
  return out;
}

// In auto mode the system route comes first, then a plain and a "-doh" route per interface, named
// by interface index rather than by name. When the system route goes through a proxy, "default"
// follows it. A per-host route list replaces "system" with its numbered entries.
TEST_F(RouteListTest, CandidateLists) {
  std::vector<Interface> two = {Iface(4, "en0", {"192.0.2.10/24"}),
                                Iface(5, "en1", {"198.51.100.7/24"})};
  std::vector<Interface> three = two;
  three.push_back(Iface(6, "en2", {"203.0.113.9/24"}));
  struct Case {
    const char* name;
    const char* mode;
    // Holding a Result lets a case supply a failed proxy lookup as well as a proxy URL or the
    // empty string, which means direct.
    Result<std::string> env_proxy;
    std::vector<Interface> ifaces;
    std::map<std::string, std::string> proxies;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"auto, direct system",
                   "auto",
                   std::string(""),
                   two,
                   {},
                   {"system", "interface-4", "interface-4-doh", "interface-5", "interface-5-doh"}});
  cases.push_back({"auto, environment proxy",
                   "auto",
                   std::string("http://127.0.0.1:3128"),
                   {},
                   {},
                   {"system", "default"}});
  // Three interfaces would give 1 + 3 * 2 = 7 routes; the limit of six drops the last one,
  // "interface-6-doh".
  cases.push_back({"auto, cut at six",
                   "auto",
                   std::string(""),
                   three,
                   {},
                   {"system", "interface-4", "interface-4-doh", "interface-5", "interface-5-doh",
                    "interface-6"}});
  // In system mode a proxy that can't be used leaves no candidates, rather than falling back to
  // the interfaces supplied here.
  cases.push_back(
      {"system, unusable proxy", "system", Result<std::string>(NewError("bad")), two, {}, {}});
  cases.push_back({"system, route list",
                   "system",
                   std::string(""),
                   two,
                   {{"gw.example", "PROXY 127.0.0.1:1; SOCKS5 127.0.0.1:2"}},
                   {"system-0", "system-1"}});
  cases.push_back({"auto, route list of proxies",
                   "auto",
                   std::string(""),
                   {},
                   {{"gw.example", "PROXY 127.0.0.1:1"}},
                   {"system-0", "default"}});
  for (const Case& c : cases) {
    Manager::Options o;
    // The lambdas below capture these copies by value, so the Manager's callbacks don't refer to
    // the case table.
    std::vector<Interface> ifaces = c.ifaces;
    Result<std::string> env_proxy = c.env_proxy;
    o.interfaces = [ifaces] { return ifaces; };
    o.environment_proxy = [env_proxy](std::string_view) { return env_proxy; };
    o.all_interfaces = [] { return std::vector<Interface>{}; };
    auto m = std::make_shared<Manager>(o);
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that Configure succeeded.
    ASSERT_FALSE(m->Configure(c.mode, c.proxies)) << c.name;
    EXPECT_EQ(Names(m->candidates("gw.example").first), c.want) << c.name;
  }
}

// The generation moves when the configuration changes, not when Configure is called: a refused
// call and a repeated identical one both leave it as it was.
TEST_F(RouteListTest, ConfigureValidatesAndKeepsGenerations) {
  Manager::Options o;
  o.interfaces = [] { return std::vector<Interface>{}; };
  o.environment_proxy = [](std::string_view) { return Result<std::string>(std::string()); };
  o.all_interfaces = [] { return std::vector<Interface>{}; };
  auto m = std::make_shared<Manager>(o);
  EXPECT_EQ(m->Mode(), "auto");
  // Mode names are matched exactly, so "System" is refused just like an unknown word.
  EXPECT_EQ(m->Configure("manual", {}).Message(), "invalid network mode");
  EXPECT_EQ(m->Configure("System", {}).Message(), "invalid network mode");
  EXPECT_EQ(m->Configure("system", {{"other.example", "DIRECT"}}).Message(),
            "invalid official proxy configuration");
  // The host key must be in the settings' lower-case form; "GW.example" is refused although it
  // differs from the gateway in case alone.
  EXPECT_EQ(m->Configure("system", {{"GW.example", "DIRECT"}}).Message(),
            "invalid official proxy configuration");
  // One byte over the limit. The same value with 4096 bytes is accepted below, so the bound is
  // inclusive.
  EXPECT_EQ(m->Configure("system", {{"gw.example", std::string(4097, ' ')}}).Message(),
            "invalid official proxy configuration");
  EXPECT_EQ(m->generation(), 0u);
  EXPECT_EQ(m->Mode(), "auto");
  ASSERT_FALSE(m->Configure("system", {{"gw.example", std::string(4096, ' ')}}));
  EXPECT_EQ(m->generation(), 1u);
  ASSERT_FALSE(m->Configure("system", {{"gw.example", std::string(4096, ' ')}}));
  EXPECT_EQ(m->generation(), 1u);
  ASSERT_FALSE(m->Configure("system", {{"gw.example", "DIRECT"}}));
  EXPECT_EQ(m->generation(), 2u);
  EXPECT_EQ(m->Mode(), "system");
}

// Unlike Configure, Manager::New tolerates bad environment values. An unknown mode gives "auto",
// and routes that are not JSON or name a foreign host are dropped, while a valid mode beside them
// still takes effect.
TEST_F(RouteListTest, EnvironmentSettingsOfTheManager) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string mode;
    std::vector<std::string> routes;
  } cases[] = {
      {{{"QUELT_OFFICIAL_NETWORK_MODE", "system"}}, "system", {"system"}},
      {{{"QUELT_OFFICIAL_NETWORK_MODE", "System"}}, "auto", {"system"}},
      {{{"QUELT_OFFICIAL_NETWORK_MODE", "system"},
        {"QUELT_OFFICIAL_PROXY_ROUTES", R"({"gw.example": "PROXY 127.0.0.1:9"})"}},
       "system",
       {"system-0"}},
      {{{"QUELT_OFFICIAL_NETWORK_MODE", "system"},
        {"QUELT_OFFICIAL_PROXY_ROUTES", R"({"elsewhere.example": "PROXY 127.0.0.1:9"})"}},
       "system",
       {"system"}},
      {{{"QUELT_OFFICIAL_PROXY_ROUTES", "not json"}}, "auto", {"system"}},
  };
  for (const Case& c : cases) {
    Manager::Options o;
    o.interfaces = [] { return std::vector<Interface>{}; };
    o.environment_proxy = [](std::string_view) { return Result<std::string>(std::string()); };
    o.all_interfaces = [] { return std::vector<Interface>{}; };
    auto env = c.env;
    auto m = Manager::New(o, [env](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(m->Mode(), c.mode);
    EXPECT_EQ(Names(m->candidates("gw.example").first), c.routes);
  }
}

// Covers normalization and fallback together: "GW.Test." loses its capitals and its final dot, and
// "broken" has no comma, so the second resolver keeps its default.
TEST_F(RouteListTest, NetworkSettingsFromTheEnvironment) {
  std::map<std::string, std::string> env = {
      {"QUELT_OFFICIAL_GATEWAY_HOST", "GW.Test."},
      {"QUELT_OFFICIAL_DOH1", "doh.test,127.0.0.1:8443"},
      {"QUELT_OFFICIAL_DOH2", "broken"},
      {"QUELT_OFFICIAL_CA_FILE", "/tmp/ca.pem"},
  };
  NetworkSettings s = ReadNetworkSettings([&](std::string_view k) -> std::optional<std::string> {
    auto it = env.find(std::string(k));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(s.gateway_host, "gw.test");
  EXPECT_EQ(s.resolvers[0].name, "doh.test");
  EXPECT_EQ(s.resolvers[0].ip, "127.0.0.1");
  EXPECT_EQ(s.resolvers[0].port, 8443);
  EXPECT_EQ(s.resolvers[1].port, 443);
  // The default's name is checked for presence alone, so changing the built-in resolver doesn't
  // break this test.
  EXPECT_FALSE(s.resolvers[1].name.empty());
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
  EXPECT_FALSE(s.web_host.empty());
}

}  // namespace
}  // namespace quelt::cloudnet
