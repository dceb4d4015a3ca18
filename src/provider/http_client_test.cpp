/*
 * Tests the public-address guard, the planning and retrying of provider clients, the fallback to a
 * last known address, and the bounded reading of error bodies. The guard is tested from the inside
 * out: tables of bases and addresses, then dial decisions fed by a fake resolver, then round trips
 * through a client. The client tests build a ProviderClientPlan from a fake environment and hand
 * it to newProviderHTTPClientWithPlan, so the machine's own variables do not choose the plan. The
 * gateway host and the default logger are shared beyond one test, so scoped helpers change them
 * and act again on destruction.
 */
#include "provider/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "cloudnet/official_network.h"
#include "provider/api_error.h"
#include "provider/gateway_dial_error.h"
#include "testutil/http_test_server.h"
#include "testutil/map_env.h"

namespace quelt::provider {
namespace {

using std::chrono::seconds;

// Member initialisers run before the constructor body, so old_ receives the earlier host before
// SetGatewayHost replaces it. Declare it ahead of any plan or client that should see the new host.
class ScopedGatewayHost {
 public:
  explicit ScopedGatewayHost(std::string_view host) : old_(GatewayHost()) { SetGatewayHost(host); }
  ~ScopedGatewayHost() { SetGatewayHost(old_); }

 private:
  std::string old_;
};

// Collects the records of the default logger for one test.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds this, so the object must stay in place while it is the logger's output.
    log::Default().SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
  }
  // The destructor body runs before the members are destroyed, so the callback is replaced while
  // mu_ and text_ still exist.
  ~LogCapture() { log::Default().SetOutput(2); }
  // Returns a copy made under the lock, so a test can search it while further records arrive.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

std::unique_ptr<testutil::HTTPTestServer> StartServer() {
  auto server = testutil::NewHTTPTestServer();
  // A fatal ASSERT_TRUE cannot be used in a function that returns a value, hence the EXPECT form.
  // The caller owns the returned server, which lives as long as the test keeps the pointer.
  EXPECT_TRUE(server.ok()) << server.err().Message();
  return std::move(*server);
}

// The kind and the curl code are given separately and should describe the same failure: 7 is
// libcurl's refused connection, 6 an unresolved host and 28 a time-out. The cause is left empty.
Error DialError(net::HTTPErrorKind kind, std::string detail, int curl_code) {
  return MakeError<net::HTTPError>(kind, "POST", "https://gw.test/v1/chat/completions",
                                   std::move(detail), Error(), curl_code);
}

// ---- The guard ----

TEST(PublicGuardTest, ValidatesBases) {
  const std::string not_https(kPublicAPIBaseNotHTTPS);
  const std::string not_public(kPublicAPIBaseNotPublic);
  struct Case {
    std::string base;
    std::string want;  // "" when accepted
  };
  const Case cases[] = {
      {"https://api.example.com/v1", ""},
      {"https://8.8.8.8/v1", ""},
      {"HTTPS://api.example.com", ""},
      {"https://[2606:4700::1111]/v1", ""},
      {"https://127.0.0.1/v1", not_public},
      {"https://[::1]:8443/v1", not_public},
      {"https://10.1.2.3/v1", not_public},
      {"https://169.254.1.1/v1", not_public},
      {"https://100.64.0.1/v1", not_public},
      {"https://[64:ff9b::808:808]/v1", not_public},
      {"https://[::ffff:127.0.0.1]/v1", not_public},
      {"https://[fe80::1%25eth0]/v1", not_public},
      {"https://printer.local/v1", not_public},
      {"https://printer.local./v1", not_public},
      {"https://LOCALHOST/v1", not_public},
      {"https://app.localhost/v1", not_public},
      {"http://api.example.com/v1", not_https},
      {"https://api.example.com/v1#frag", not_https},
      {"https://user@api.example.com/v1", not_https},
      {"https://user:pw@api.example.com/v1", not_https},
      {"https:///v1", not_https},
      {"api.example.com", not_https},
  };
  for (const Case& c : cases) {
    Error err = ValidatePublicAPIBase(c.base);
    // An empty Error converts to false, so an accepted base compares equal to the empty string.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.base;
  }
}

TEST(PublicGuardTest, PublicAddresses) {
  struct Case {
    std::string ip;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"127.0.0.1", false},
      {"::1", false},
      {"10.0.0.1", false},
      {"172.16.5.4", false},
      {"192.168.1.1", false},
      {"fd00::1", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"100.64.0.1", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.51.100.1", false},
      {"203.0.113.1", false},
      {"240.0.0.1", false},
      {"2001::1", false},
      {"2001:db8::1", false},
      {"2002::1", false},
      {"64:ff9b::1", false},
      {"::ffff:10.0.0.1", false},
  };
  for (const Case& c : cases) {
    std::optional<IP> ip = ParseIP(c.ip);
    // Ends the test on a row that does not parse, so the next line dereferences only a present
    // value.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(publicProviderAddress(*ip), c.is_public) << c.ip;
  }
}

// Answers each lookup with the same list, whatever the host. The closure owns the list but only
// borrows calls, so the counter must outlive the resolver. The entries must be valid IP literals,
// because the result of ParseIP is dereferenced unchecked.
HostResolver FixedResolver(std::vector<std::string> ips, std::atomic<int>* calls = nullptr) {
  return
      [ips = std::move(ips), calls](const Context&, std::string_view) -> Result<std::vector<IP>> {
        if (calls) ++*calls;
        std::vector<IP> out;
        for (const std::string& s : ips) out.push_back(*ParseIP(s));
        return out;
      };
}

TEST(PublicGuardTest, DialDecisions) {
  // The dialled address is public here, so the outcomes that use pub depend on the resolver alone.
  net::DialAddress pub{.host = "api.example.com", .ip = "8.8.8.8", .port = 443};
  // Reduces a decision to its refusal text; an empty string means the dial may go ahead.
  auto message = [](const net::DialDecision& d) { return d.refuse ? d.refuse.Message() : ""; };

  EXPECT_EQ(message(guardedDial(Background(), pub, FixedResolver({"8.8.8.8", "2606:4700::1"}))),
            "");
  // One private address among the host's addresses refuses every one of them.
  EXPECT_EQ(message(guardedDial(Background(), pub, FixedResolver({"8.8.8.8", "10.0.0.5"}))),
            "provider address is not public");
  // A lookup that succeeds with no addresses is treated like a failed one. In both cases the guard
  // gives its own message, and the resolver's "lookup failed" text does not appear.
  EXPECT_EQ(message(guardedDial(Background(), pub, FixedResolver({}))), "provider DNS unavailable");
  HostResolver failing = [](const Context&, std::string_view) -> Result<std::vector<IP>> {
    return NewError("lookup failed");
  };
  EXPECT_EQ(message(guardedDial(Background(), pub, failing)), "provider DNS unavailable");

  // The dialled address itself is judged before any lookup.
  std::atomic<int> calls = 0;
  net::DialAddress loop{.host = "api.example.com", .ip = "127.0.0.1", .port = 443};
  EXPECT_EQ(message(guardedDial(Background(), loop, FixedResolver({"8.8.8.8"}, &calls))),
            "provider address is not public");
  // The count is what proves the order: with a lookup first, the resolver's public answer would
  // still have led to the same refusal message.
  EXPECT_EQ(calls.load(), 0);
  // Text that is not an IP address gets its own message, distinct from the one for a non-public
  // address.
  net::DialAddress bad{.host = "api.example.com", .ip = "not-an-ip", .port = 443};
  EXPECT_EQ(message(guardedDial(Background(), bad, FixedResolver({"8.8.8.8"}))),
            "invalid provider address");
}

// A host name that passed validation but leads to this machine is refused before any
// connection is opened.
TEST(PublicGuardTest, ClientRefusesLoopbackBeforeDialling) {
  auto server = StartServer();
  server->Handle("*", "*", testutil::ResponseScript(200).Body("{}"));
  net::ClientOptions options;
  // Ties the name to loopback at the test server's port, so a dial that got through would reach
  // this server and be counted.
  options.pinned.push_back({"model.example.com", server->Port(), {"127.0.0.1"}});
  // The resolver claims a public address; the address actually dialled is what counts.
  auto client = publicProviderHTTPClientWith(FixedResolver({"8.8.8.8"}), options);
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));

  net::HTTPRequest req;
  req.method = "POST";
  req.url = "https://model.example.com:" + std::to_string(server->Port()) + "/v1/messages";
  auto resp = client->RoundTrip(ctx, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(net::HTTPErrorKindOf(resp.err()), net::HTTPErrorKind::kDialRefused);
  EXPECT_NE(resp.err().Message().find("provider address is not public"), std::string::npos);
  // An error alone could also come from a later step such as the TLS handshake; zero connections
  // shows that the refusal came first.
  EXPECT_EQ(server->Connections(), 0);

  // Private, link-local and special-purpose addresses are refused the same way; the hook
  // refuses before a socket exists, so nothing leaves the machine.
  for (std::string ip : {"10.0.0.1", "169.254.169.254", "100.64.0.1", "fe80::1", "fd00::1"}) {
    net::ClientOptions pinned;
    pinned.pinned.push_back({"model.example.com", 443, {ip}});
    auto guarded = publicProviderHTTPClientWith(FixedResolver({"8.8.8.8"}), pinned);
    // The URL leaves the port out, which for https means 443, the port given in the pin.
    req.url = "https://model.example.com/v1/messages";
    auto r = guarded->RoundTrip(ctx, req);
    ASSERT_FALSE(r.ok()) << ip;
    EXPECT_EQ(net::HTTPErrorKindOf(r.err()), net::HTTPErrorKind::kDialRefused) << ip;
  }
  cancel();
}

// Stands at the end of the transport chain and answers with the error "sent", so that text in a
// result means the request got past the guard. The counter is a plain int, for use from one
// thread.
class CountingTransport final : public HTTPTransport {
 public:
  Result<std::unique_ptr<net::HTTPResponse>> RoundTrip(const Context&, net::HTTPRequest) override {
    ++calls;
    return NewError("sent");
  }
  int calls = 0;
};

TEST(PublicGuardTest, TransportChecksEveryRequestURL) {
  // The test keeps its own shared pointer, so it can read the counter after handing the transport
  // over.
  auto base = std::make_shared<CountingTransport>();
  publicProviderTransport transport(base);
  net::HTTPRequest req;
  for (std::string url :
       {"http://api.example.com/v1", "https://10.0.0.1/v1", "https://api.example.com/v1#x"}) {
    // Only the URL changes between requests. The three fail for different reasons: the scheme, a
    // private address and a fragment.
    req.url = url;
    auto r = transport.RoundTrip(Background(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err().Message(), "sent") << url;
  }
  EXPECT_EQ(base->calls, 0);
  req.url = "https://api.example.com/v1/chat/completions";
  EXPECT_EQ(transport.RoundTrip(Background(), req).err().Message(), "sent");
  // Exactly one call in total: the three refused URLs added none and the accepted one was passed
  // on once.
  EXPECT_EQ(base->calls, 1);
}

// ---- The provider client ----

TEST(ProviderHTTPClientTest, HostnameOfBase) {
  // Surrounding spaces, the port, upper case and the trailing dot all disappear, so differently
  // written bases give one comparable name.
  EXPECT_EQ(providerAPIHostname(" https://API.Example.com.:8443/v1 "), "api.example.com");
  EXPECT_EQ(providerAPIHostname("https://[2001:db8::1]:443/v1"), "2001:db8::1");
  // %zz is not a valid percent escape; a base that cannot be parsed gives an empty name instead of
  // an error.
  EXPECT_EQ(providerAPIHostname("%zz"), "");
}

TEST(ProviderHTTPClientTest, GatewayGoesDirectOutsideTheDesktop) {
  ScopedGatewayHost gw("gateway.example.com");
  // The proxy is set so that the two hosts differ visibly: the gateway must ignore it, while
  // another provider keeps the environment's proxies.
  auto env = testutil::MapEnv(
      {{"QUELT_MODE", "server"}, {"HTTPS_PROXY", "http://proxy.example.com:3128"}});
  LogCapture logs;
  // The second spelling differs in case and a trailing dot, and must still count as the gateway
  // host.
  for (std::string base : {"https://gateway.example.com/v1", "https://GATEWAY.example.com./v1"}) {
    ProviderClientPlan plan = providerClientPlan(base, env);
    EXPECT_TRUE(plan.direct) << base;
    EXPECT_EQ(plan.options.proxy.mode, net::ProxyOptions::Mode::kNone) << base;
    EXPECT_FALSE(plan.gateway_retry) << base;
    EXPECT_FALSE(plan.desktop);
    // Records that a proxy variable is present even though the direct plan does not use it; the
    // log line checked below reports the same fact.
    EXPECT_TRUE(plan.proxy_env);
  }
  ProviderClientPlan other = providerClientPlan("https://api.other.com/v1", env);
  EXPECT_FALSE(other.direct);
  EXPECT_EQ(other.options.proxy.mode, net::ProxyOptions::Mode::kEnvironment);

  // Building the client is enough to write the log line, so no request is sent. The capture has to
  // be in place before this point.
  auto client = newProviderHTTPClientWithPlan(
      "https://gateway.example.com/v1", providerClientPlan("https://gateway.example.com/v1", env));
  EXPECT_NE(logs.Text().find("provider API direct connection enabled"), std::string::npos);
  EXPECT_NE(logs.Text().find("host=gateway.example.com"), std::string::npos);
  EXPECT_NE(logs.Text().find("proxy_env_detected=true"), std::string::npos);
}

TEST(ProviderHTTPClientTest, ModesDecideRetryAndDesktopWrapper) {
  ScopedGatewayHost gw("gateway.example.com");
  const std::string gateway = "https://gateway.example.com/v1";
  ProviderClientPlan plan = providerClientPlan(gateway, testutil::MapEnv({{"QUELT_MODE", "web"}}));
  EXPECT_TRUE(plan.direct);
  EXPECT_TRUE(plan.gateway_retry);
  // Web and cloud modes both retry the gateway dial, whereas the server mode tested above goes
  // direct without a retry.
  EXPECT_TRUE(
      providerClientPlan(gateway, testutil::MapEnv({{"QUELT_MODE", "cloud"}})).gateway_retry);
  // The desktop keeps the environment's proxies in its own transport; the official network
  // decides the routes of official URLs.
  plan = providerClientPlan(gateway, testutil::MapEnv({{"QUELT_MODE", "desktop"}}));
  EXPECT_FALSE(plan.direct);
  EXPECT_TRUE(plan.desktop);
  EXPECT_EQ(plan.options.proxy.mode, net::ProxyOptions::Mode::kEnvironment);
  // The separate predicate must agree with plan.direct. With no mode set at all, the gateway still
  // requires a direct connection, so the desktop is the exception that has to be named.
  EXPECT_FALSE(
      providerAPIRequiresDirectConnection(gateway, testutil::MapEnv({{"QUELT_MODE", "desktop"}})));
  EXPECT_TRUE(providerAPIRequiresDirectConnection(gateway, testutil::MapEnv({})));
  // The desktop's client is carried by the official network; the others are not.
  auto desktop_client = newProviderHTTPClientWithPlan(gateway, plan);
  // The cast gives null for any other dynamic type, so the wrapper can be checked without sending
  // a request.
  EXPECT_NE(dynamic_cast<cloudnet::scopedTransport*>(desktop_client.get()), nullptr);
  auto web_client = newProviderHTTPClientWithPlan(
      gateway, providerClientPlan(gateway, testutil::MapEnv({{"QUELT_MODE", "web"}})));
  EXPECT_EQ(dynamic_cast<cloudnet::scopedTransport*>(web_client.get()), nullptr);
}

TEST(ProviderHTTPClientTest, ExplicitProxyEnvironment) {
  EXPECT_FALSE(explicitProxyEnvironmentConfigured(testutil::MapEnv({})));
  // A value of blanks counts as unset, and NO_PROXY does not count because it lists exceptions
  // instead of naming a proxy.
  EXPECT_FALSE(explicitProxyEnvironmentConfigured(
      testutil::MapEnv({{"https_proxy", "   "}, {"NO_PROXY", "*"}})));
  // The blank https_proxy stays in place to show that it does not stop a later variable from being
  // found.
  EXPECT_TRUE(explicitProxyEnvironmentConfigured(
      testutil::MapEnv({{"https_proxy", "   "}, {"all_proxy", "socks5://127.0.0.1:1080"}})));
}

TEST(ProviderHTTPClientTest, GatewayDialRetry) {
  ScopedGatewayHost gw("gw.test");
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));

  // Refused twice: a gateway dial error, which the provider core counts as unreachable.
  int attempts = 0;
  // Counts its calls through a reference to attempts, which is therefore set back to 0 before each
  // further case.
  auto refused = [&](const Context&) -> Result<std::unique_ptr<net::HTTPResponse>> {
    ++attempts;
    return DialError(net::HTTPErrorKind::kConnectionRefused, "connection refused", 7);
  };
  // The host is compared without regard to case: "GW.test:443" matches the configured "gw.test".
  auto r = retryCloudGatewayDial(ctx, "GW.test:443", refused);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(attempts, 2);
  EXPECT_NE(As<cloudGatewayDialError>(r.err()), nullptr);
  EXPECT_TRUE(IsUnreachable(r.err()));

  // A name lookup failure is not retried.
  attempts = 0;
  auto dns = [&](const Context&) -> Result<std::unique_ptr<net::HTTPResponse>> {
    ++attempts;
    return DialError(net::HTTPErrorKind::kDNS, "Could not resolve host", 6);
  };
  r = retryCloudGatewayDial(ctx, "gw.test:443", dns);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(As<cloudGatewayDialError>(r.err()), nullptr);

  // Another address: one attempt, error unchanged.
  attempts = 0;
  // Uses the same refusing dial as the first case, so the port alone explains one attempt instead
  // of two.
  r = retryCloudGatewayDial(ctx, "gw.test:8443", refused);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(As<cloudGatewayDialError>(r.err()), nullptr);

  // A time-out of the first dial and a working second one give the connection.
  auto server = StartServer();
  server->Handle("GET", "/ok", testutil::ResponseScript(200).Body("fine"));
  // Without this mode a proxy set on the machine could take the request meant for the local
  // server.
  auto client = net::NewHTTPClient({.proxy = {.mode = net::ProxyOptions::Mode::kNone}});
  attempts = 0;
  auto flaky = [&](const Context& c) -> Result<std::unique_ptr<net::HTTPResponse>> {
    // The increment happens before the comparison: call 1 returns a made-up time-out without
    // waiting, and call 2 goes on to the real request.
    if (++attempts == 1) return DialError(net::HTTPErrorKind::kTimeout, "Connection timed out", 28);
    net::HTTPRequest req;
    // The closure picks its own target, so no machine named gw.test is needed.
    req.url = server->URL() + "/ok";
    return client->Do(c, req);
  };
  r = retryCloudGatewayDial(ctx, "gw.test:443", flaky);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ((*r)->status, 200);
  cancel();
}

// In web mode a real refused gateway dial ends, after its second attempt, in the gateway dial
// error.
TEST(ProviderHTTPClientTest, WebModeRefusedGatewayDial) {
  // Making loopback the gateway lets the real dial and its retry run without leaving the machine.
  ScopedGatewayHost gw("127.0.0.1");
  const std::string base = "https://127.0.0.1/v1";
  auto client = newProviderHTTPClientWithPlan(
      base, providerClientPlan(base, testutil::MapEnv({{"QUELT_MODE", "web"}})));
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  net::HTTPRequest req;
  req.method = "POST";
  req.url = "https://127.0.0.1/v1/chat/completions";
  auto r = client->RoundTrip(ctx, req);
  // The case needs port 443 to be closed. A response or a TLS error means that something accepted
  // the connection, so there is no refused dial to examine.
  if (r.ok() || net::HTTPErrorKindOf(r.err()) == net::HTTPErrorKind::kTLS ||
      net::HTTPErrorKindOf(r.err()) == net::HTTPErrorKind::kTLSCertificate) {
    GTEST_SKIP() << "a server listens on 127.0.0.1:443";
  }
  EXPECT_NE(As<cloudGatewayDialError>(r.err()), nullptr) << r.err().Message();
  EXPECT_TRUE(IsUnreachable(r.err()));
  cancel();
}

TEST(ProviderHTTPClientTest, RemembersAndFallsBackToLastAddress) {
  // The server mode's plan, without the proxies the machine may have set.
  auto plan_for = [](const std::string& base) {
    ProviderClientPlan plan =
        providerClientPlan(base, testutil::MapEnv({{"QUELT_MODE", "server"}}));
    plan.options.proxy.mode = net::ProxyOptions::Mode::kNone;
    return plan;
  };
  auto server = StartServer();
  server->Handle("GET", "/ok", testutil::ResponseScript(200).Body("fine"));
  auto dns = StartServer();  // a DNS-over-HTTPS service that never answers usefully
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  const std::string port = std::to_string(server->Port());

  // A successful connection to a name records its address.
  const std::string local_base = "http://localhost:" + port + "/v1";
  auto client = newProviderHTTPClientWithPlan(local_base, plan_for(local_base));
  net::HTTPRequest req;
  req.url = "http://localhost:" + port + "/ok";
  auto r = client->RoundTrip(ctx, req);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(lastDialedAddress("localhost:" + port), "127.0.0.1:" + port);

  // A name that no longer resolves is reached at its last address, with a warning.
  recordLastDialedAddress("models.example.com:" + port, "127.0.0.1:" + port);
  ProviderClientPlan plan = plan_for("http://models.example.com/v1");
  // Sends the name lookup to the second local server, so the failure does not depend on the
  // machine's real DNS.
  plan.options.doh_url = dns->URL() + "/dns-query";
  auto fallback_client = newProviderHTTPClientWithPlan("http://models.example.com/v1", plan);
  LogCapture logs;
  req.url = "http://models.example.com:" + port + "/ok";
  r = fallback_client->RoundTrip(ctx, req);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ((*r)->status, 200);
  EXPECT_NE(logs.Text().find("provider host lookup failed; connected to its last address"),
            std::string::npos);

  // Without a recorded address the lookup error stands.
  req.url = "http://unknown.example.com:" + port + "/ok";
  r = fallback_client->RoundTrip(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(net::HTTPErrorKindOf(r.err()), net::HTTPErrorKind::kDNS);
  cancel();
}

TEST(ReadErrorBodyTest, BoundsAndRedacts) {
  auto server = StartServer();
  const std::string key = "sk-live-abcdefghijklmnop";
  // Holds two secrets: the key, which is passed to ReadErrorBody by value, and a bearer token it
  // is not told about and must recognise by its form. Both sit at the front, ahead of the padding.
  std::string body =
      R"({"error":{"message":"bad key )" + key + R"( sent as Bearer tok123456 to us"}})";
  // Adds 102400 spaces to carry the body past kMaxErrorBodyBytes.
  body += std::string(100 * 1024, ' ');
  server->Handle("POST", "/v1/chat/completions", testutil::ResponseScript(401).Body(body));
  auto client = net::NewHTTPClient({.proxy = {.mode = net::ProxyOptions::Mode::kNone}});
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  net::HTTPRequest req;
  req.method = "POST";
  req.url = server->URL() + "/v1/chat/completions";
  auto resp = client->Do(ctx, req);
  // A 401 still counts as a successful exchange here; the status is part of the response, not a
  // transport error.
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  ErrorBody got = ReadErrorBody(ctx, **resp, {key});
  // Stopping at the limit is not reported as a read error, though the rest of the body was left
  // out.
  EXPECT_FALSE(got.read_err);
  // The limit is checked on raw, while the redaction checks below look at text.
  EXPECT_EQ(got.raw.size(), kMaxErrorBodyBytes);
  EXPECT_EQ(got.text.find(key), std::string::npos);
  EXPECT_EQ(got.text.find("tok123456"), std::string::npos);
  EXPECT_NE(got.text.find("Bearer <redacted>"), std::string::npos);
  cancel();
}

}  // namespace
}  // namespace quelt::provider
