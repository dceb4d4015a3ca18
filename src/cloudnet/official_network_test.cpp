#include "cloudnet/official_network.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "cloudnet/network_error.h"
#include "cloudnet/settings.h"
#include "testutil/network_fakes.h"

namespace quelt::cloudnet {
namespace {

using std::chrono::milliseconds;

// Records the log lines of the process while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::Default().SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
  }
  ~LogCapture() { log::Default().SetOutput(2); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class OfficialNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testutil::TestCA::New({"gw.test"});
    ASSERT_TRUE(ca.ok());
    ca_ = *ca;
    auto server = testutil::NewHTTPSTestServer(*ca_);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    auto proxy = testutil::ConnectProxy::New();
    ASSERT_TRUE(proxy.ok());
    proxy_ = std::move(*proxy);
    proxy_->Map("gw.test:443", server_.Port());
    auto hole = testutil::Blackhole::New();
    ASSERT_TRUE(hole.ok());
    hole_ = std::move(*hole);
    NetworkSettings s = ReadNetworkSettings([](std::string_view) { return std::nullopt; });
    s.gateway_host = "gw.test";
    s.ca_file = ca_->CAFile();
    InitSettings(s);
  }
  std::shared_ptr<Manager> NewManager() {
    Manager::Options o;
    o.interfaces = [] { return std::vector<Interface>{}; };
    o.environment_proxy = [](std::string_view) { return Result<std::string>(std::string()); };
    o.all_interfaces = [] { return std::vector<Interface>{}; };
    return std::make_shared<Manager>(o);
  }
  std::string Proxy() const { return "PROXY 127.0.0.1:" + std::to_string(proxy_->Port()); }
  std::string Hole() const { return "PROXY 127.0.0.1:" + std::to_string(hole_->Port()); }

  Result<std::string> Get(net::HTTPTransport& t, const std::string& url,
                          milliseconds timeout = milliseconds(0)) {
    net::HTTPRequest req;
    req.url = url;
    req.timeout = timeout;
    Result<std::unique_ptr<net::HTTPResponse>> resp = t.RoundTrip(Background(), req);
    if (!resp.ok()) return resp.err();
    return (*resp)->ReadAll(Background());
  }

  std::shared_ptr<testutil::TestCA> ca_;
  testutil::HTTPSTestServer server_;
  std::unique_ptr<testutil::ConnectProxy> proxy_;
  std::unique_ptr<testutil::Blackhole> hole_;
};

TEST_F(OfficialNetworkTest, TheRaceWinsARouteAndTheRequestConnectsThroughIt) {
  LogCapture logs;
  server_.http->Handle("GET", "/v1/me", testutil::ResponseScript(200).Body("hello"));
  auto m = NewManager();
  ASSERT_FALSE(m->Configure("system", {{"gw.test", Hole() + "; " + Proxy()}}));

  auto start = std::chrono::steady_clock::now();
  Result<std::string> body = Get(*m, "https://gw.test/v1/me");
  ASSERT_TRUE(body.ok()) << body.err().Message();
  EXPECT_EQ(*body, "hello");
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(350));
  EXPECT_EQ(m->preferredRoute("gw.test"), "system-1");
  EXPECT_NE(
      logs.Text().find(R"(msg="official cloud connection selected" host=gw.test route=system-1)"),
      std::string::npos)
      << logs.Text();
  // The race's handshake and the request's.
  EXPECT_EQ(server_.tls->Handshakes(), 2);
  EXPECT_EQ(hole_->Connections(), 1);

  // A pooled connection: no race, no handshake.
  ASSERT_TRUE(Get(*m, "https://gw.test/v1/me").ok());
  EXPECT_EQ(server_.tls->Handshakes(), 2);

  // A new connection within two minutes starts on the preferred route: the blackhole is not
  // tried, since the preferred route wins within its head start.
  server_.http->Handle("GET", "/v1/close",
                       testutil::ResponseScript(200).Body("bye").CloseConnection());
  ASSERT_TRUE(Get(*m, "https://gw.test/v1/close").ok());
  ASSERT_TRUE(Get(*m, "https://gw.test/v1/me").ok());
  EXPECT_EQ(server_.tls->Handshakes(), 4);
  EXPECT_EQ(hole_->Connections(), 1);
  EXPECT_EQ(m->preferredRoute("gw.test"), "system-1");

  // A failed request drops the preference.
  testutil::Gate never;
  server_.http->Handle("GET", "/v1/hang", testutil::ResponseScript(200).WaitFor(never).Body("x"));
  Result<std::string> failed = Get(*m, "https://gw.test/v1/hang", milliseconds(200));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(Classify(failed.err()), "NETWORK_TIMEOUT");
  EXPECT_FALSE(m->preferredRoute("gw.test"));
  EXPECT_NE(logs.Text().find(
                R"(msg="official cloud connection failed" host=gw.test code=NETWORK_TIMEOUT)"),
            std::string::npos);

  // So does a changed route list.
  ASSERT_TRUE(Get(*m, "https://gw.test/v1/me").ok());
  EXPECT_EQ(m->preferredRoute("gw.test"), "system-1");
  ASSERT_FALSE(m->Configure("system", {{"gw.test", Proxy()}}));
  EXPECT_FALSE(m->preferredRoute("gw.test"));
}

TEST_F(OfficialNetworkTest, FailuresComeBackClassified) {
  auto m = NewManager();
  Result<std::string> r = Get(*m, "https://other.test/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "untrusted cloud endpoint");

  auto refusing = testutil::ConnectProxy::New(testutil::ConnectProxy::Mode::kReject407);
  ASSERT_TRUE(refusing.ok());
  ASSERT_FALSE(m->Configure(
      "system", {{"gw.test", "PROXY 127.0.0.1:" + std::to_string((*refusing)->Port())}}));
  r = Get(*m, "https://gw.test/v1/me");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Classify(r.err()), "NETWORK_UNAVAILABLE");
  EXPECT_TRUE(IsEstablishmentFailure(r.err()));
  EXPECT_NE(r.err().Message().find("云服务连接失败"), std::string::npos);
  EXPECT_EQ(server_.tls->Handshakes(), 0);
}

TEST_F(OfficialNetworkTest, TheSOCKS5RouteCarriesTheRequest) {
  server_.http->Handle("GET", "/v1/me", testutil::ResponseScript(200).Body("socks"));
  auto socks = testutil::Socks5Proxy::New("u", "p w");
  ASSERT_TRUE(socks.ok());
  (*socks)->Map("gw.test:443", server_.Port());
  Manager::Options o;
  o.interfaces = [] { return std::vector<Interface>{}; };
  std::string env_proxy = "socks5://u:p%20w@127.0.0.1:" + std::to_string((*socks)->Port());
  o.environment_proxy = [env_proxy](std::string_view) { return Result<std::string>(env_proxy); };
  o.all_interfaces = [] { return std::vector<Interface>{}; };
  auto m = std::make_shared<Manager>(o);
  ASSERT_FALSE(m->Configure("system", {}));
  Result<std::string> body = Get(*m, "https://gw.test/v1/me");
  ASSERT_TRUE(body.ok()) << body.err().Message();
  EXPECT_EQ(*body, "socks");
  EXPECT_EQ(m->preferredRoute("gw.test"), "system");
  // The race's tunnel and the request's, both asked for by name.
  EXPECT_EQ((*socks)->Targets(), (std::vector<std::string>{"gw.test:443", "gw.test:443"}));
}

TEST_F(OfficialNetworkTest, DesktopTransportOutsideDesktopModeIsTheTransportItself) {
  auto next = std::make_shared<net::ClientTransport>(net::NewHTTPClient());
  if (Getenv("QUELT_MODE") != "desktop") {
    EXPECT_EQ(DesktopTransport(next).get(), next.get());
  }
  // The scoped form sends only official URLs to the manager.
  auto plain = testutil::NewHTTPTestServer();
  ASSERT_TRUE(plain.ok());
  (*plain)->Handle("GET", "/x", testutil::ResponseScript(200).Body("plain"));
  scopedTransport scoped(NewManager(), next);
  Result<std::string> body = Get(scoped, (*plain)->URL() + "/x");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "plain");
}

}  // namespace
}  // namespace quelt::cloudnet
