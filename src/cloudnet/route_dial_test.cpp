#include "cloudnet/route_dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "base/task.h"
#include "cloudnet/network_error.h"
#include "cloudnet/settings.h"
#include "testutil/network_fakes.h"
#include "testutil/temp_home.h"

namespace quelt::cloudnet {
namespace {

using testutil::ConnectProxy;

// A TCP server on 127.0.0.1 that speaks first ("banner\n") and then echoes.
class BannerServer {
 public:
  BannerServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    tasks_.Go([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conn_.store(c);
      send(c, "banner\n", 7, MSG_NOSIGNAL);
      char buf[256];
      ssize_t n;
      while ((n = recv(c, buf, sizeof buf, 0)) > 0)
        send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    });
  }
  ~BannerServer() {
    shutdown(fd_, SHUT_RDWR);
    int c = conn_.load();
    if (c >= 0) shutdown(c, SHUT_RDWR);
    tasks_.Wait();
    if (c >= 0) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<int> conn_{-1};
  TaskGroup tasks_;
};

TCPDialer LoopbackDialer() {
  return [](const Context& ctx, std::string_view host, uint16_t port) {
    return dialTCP(ctx, std::string(host), port, nullptr, std::chrono::seconds(2));
  };
}

std::string ReadN(Conn& c, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    Result<size_t> r = c.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    if (!r.ok()) break;
    out.append(buf, *r);
  }
  return out;
}

TEST(ProxyConnectionTest, ConnectTunnelsKeepTheBytesThatCameWithTheAnswer) {
  for (ConnectProxy::Mode mode : {ConnectProxy::Mode::kTunnel, ConnectProxy::Mode::kTunnelEarly}) {
    BannerServer banner;
    auto proxy = ConnectProxy::New(mode);
    ASSERT_TRUE(proxy.ok());
    (*proxy)->Map("gw.test:443", banner.port());
    std::string url = "http://user:secret@127.0.0.1:" + std::to_string((*proxy)->Port());
    Result<std::unique_ptr<Conn>> conn =
        proxyConnection(Background(), LoopbackDialer(), url, "gw.test:443", "");
    ASSERT_TRUE(conn.ok()) << conn.err().Message();
    EXPECT_EQ(ReadN(**conn, 7), "banner\n");
    ASSERT_FALSE((*conn)->Write("ping"));
    EXPECT_EQ(ReadN(**conn, 4), "ping");
    std::vector<std::string> heads = (*proxy)->Requests();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0],
              "CONNECT gw.test:443 HTTP/1.1\r\nHost: gw.test:443\r\n"
              "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
  }
}

TEST(ProxyConnectionTest, Refusals) {
  struct Case {
    ConnectProxy::Mode mode;
    std::string want;
  } cases[] = {
      {ConnectProxy::Mode::kReject407, "proxy tunnel rejected"},
      {ConnectProxy::Mode::kGarbage, "proxy tunnel response invalid"},
      {ConnectProxy::Mode::kTunnel, "proxy tunnel rejected"},  // unmapped target: 502
      {ConnectProxy::Mode::kNever, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    auto proxy = ConnectProxy::New(c.mode);
    ASSERT_TRUE(proxy.ok());
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
    Result<std::unique_ptr<Conn>> conn =
        proxyConnection(ctx, LoopbackDialer(),
                        "http://127.0.0.1:" + std::to_string((*proxy)->Port()), "gw.test:443", "");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.err().Message(), c.want);
  }
  Result<std::unique_ptr<Conn>> conn =
      proxyConnection(Background(), LoopbackDialer(), "ftp://127.0.0.1:21", "gw.test:443", "");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.err().Message(), "unsupported proxy protocol");
}

TEST(ProxyConnectionTest, Socks5WithUserAndPassword) {
  BannerServer banner;
  auto proxy = testutil::Socks5Proxy::New("alice", "pa:ss");
  ASSERT_TRUE(proxy.ok());
  (*proxy)->Map("gw.test:443", banner.port());
  std::string base = "127.0.0.1:" + std::to_string((*proxy)->Port());
  Result<std::unique_ptr<Conn>> conn = proxyConnection(
      Background(), LoopbackDialer(), "socks5://alice:pa%3Ass@" + base, "gw.test:443", "");
  ASSERT_TRUE(conn.ok()) << conn.err().Message();
  EXPECT_EQ(ReadN(**conn, 7), "banner\n");
  EXPECT_EQ((*proxy)->Targets(), std::vector<std::string>{"gw.test:443"});

  conn = proxyConnection(Background(), LoopbackDialer(), "socks5://alice:wrong@" + base,
                         "gw.test:443", "");
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.err().Message().find("authentication failed"), std::string::npos);
}

class RouteDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testutil::TestCA::New({"gw.test", "doh1.test", "doh2.test"});
    ASSERT_TRUE(ca.ok());
    ca_ = *ca;
    auto server = testutil::NewHTTPSTestServer(*ca_);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    NetworkSettings s = ReadNetworkSettings([](std::string_view) { return std::nullopt; });
    s.gateway_host = "gw.test";
    s.ca_file = ca_->CAFile();
    InitSettings(s);
    clearDNSCache();
  }
  TLSSettings TLS() const {
    TLSSettings t;
    t.server_name = "gw.test";
    t.ca_file = ca_->CAFile();
    return t;
  }
  std::shared_ptr<testutil::TestCA> ca_;
  testutil::HTTPSTestServer server_;
};

TEST_F(RouteDialTest, ProxyRoutesEndInATLSConnectionToTheOfficialHost) {
  auto proxy = ConnectProxy::New();
  ASSERT_TRUE(proxy.ok());
  (*proxy)->Map("gw.test:443", server_.Port());
  // The same proxy behind TLS: an "HTTPS" entry, TLS inside TLS.
  auto tls_proxy = testutil::TLSFront::New(*ca_, (*proxy)->Port());
  ASSERT_TRUE(tls_proxy.ok());
  struct Case {
    std::string list;
  } cases[] = {
      {"PROXY 127.0.0.1:" + std::to_string((*proxy)->Port())},
      {"HTTPS 127.0.0.1:" + std::to_string((*tls_proxy)->Port())},
  };
  int handshakes = 0;
  for (const Case& c : cases) {
    std::vector<Route> routes = parseProxyRoutes(c.list);
    ASSERT_EQ(routes.size(), 1u);
    Result<std::unique_ptr<Conn>> conn = dialRoute(Background(), "gw.test:443", routes[0], TLS());
    ASSERT_TRUE(conn.ok()) << c.list << ": " << conn.err().Message();
    EXPECT_EQ((*conn)->ALPN(), "http/1.1");
    // The connection carries HTTP to the server behind the front.
    server_.http->Handle("GET", "/ping", testutil::ResponseScript(204));
    ASSERT_FALSE((*conn)->Write("GET /ping HTTP/1.1\r\nHost: gw.test\r\n\r\n"));
    EXPECT_EQ(ReadN(**conn, 12), "HTTP/1.1 204");
    EXPECT_EQ(server_.tls->Handshakes(), ++handshakes);
  }
  EXPECT_EQ((*tls_proxy)->Handshakes(), 1);
}

TEST_F(RouteDialTest, AnUntrustedCertificateIsACertificateFailure) {
  auto proxy = ConnectProxy::New();
  ASSERT_TRUE(proxy.ok());
  (*proxy)->Map("gw.test:443", server_.Port());
  Route r = parseProxyRoutes("PROXY 127.0.0.1:" + std::to_string((*proxy)->Port()))[0];
  TLSSettings tls = TLS();
  tls.ca_file.clear();  // the system's roots do not know the test authority
  Result<std::unique_ptr<Conn>> conn = dialRoute(Background(), "gw.test:443", r, tls);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(Classify(conn.err()), "TLS_CERTIFICATE_ERROR") << conn.err().Message();
}

TEST(InterfaceControlTest, SocketsAreBoundToTheInterfaceByName) {
  auto server = testutil::NewHTTPTestServer();
  ASSERT_TRUE(server.ok());
  Interface lo{static_cast<int>(if_nametoindex("lo")), "lo", IFF_UP | IFF_LOOPBACK, {}, true};
  int seen_fd = -1;
  SocketControl control = [&](int fd, int family) {
    seen_fd = fd;
    return interfaceControl(lo)(fd, family);
  };
  Result<std::unique_ptr<Conn>> conn =
      dialTCP(Background(), "127.0.0.1", (*server)->Port(), control, std::chrono::seconds(2));
  ASSERT_TRUE(conn.ok()) << conn.err().Message();
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(getsockopt(seen_fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");

  Interface missing{99, "quelt-none0", IFF_UP, {}, true};
  conn = dialTCP(Background(), "127.0.0.1", (*server)->Port(), interfaceControl(missing),
                 std::chrono::seconds(2));
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.err().Message().find("bind to interface quelt-none0"), std::string::npos);
}

TEST(PhysicalInterfacesTest, AdaptersWithADeviceEntryOnly) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string root = (*home)->Path();
  for (const char* name : {"eth0", "wlan0", "br0", "tun0", "veth1", "eth1", "eth2"}) {
    ASSERT_EQ(mkdir((root + "/" + name).c_str(), 0755), 0);
  }
  for (const char* name : {"eth0", "wlan0", "eth1", "eth2"}) {
    ASSERT_EQ(mkdir((root + "/" + name + "/device").c_str(), 0755), 0);
  }
  std::vector<Interface> ifaces = {
      {1, "lo", IFF_UP | IFF_LOOPBACK, {"127.0.0.1/8"}, true},
      {2, "eth0", IFF_UP, {"192.0.2.10/24", "fe80::1/64"}, true},
      {3, "br0", IFF_UP, {"10.1.0.1/16"}, true},
      {4, "tun0", IFF_UP, {"10.8.0.2/24"}, true},
      {5, "veth1", IFF_UP, {"172.17.0.1/16"}, true},
      {6, "wlan0", IFF_UP, {"2001:db8::5/64"}, true},
      {7, "eth1", IFF_UP, {"fe80::2/64"}, true},  // only link-local
      {8, "eth2", 0, {"192.0.2.11/24"}, true},    // down
  };
  std::vector<Interface> got = physicalInterfacesOf(ifaces, root);
  std::vector<std::string> names;
  for (const Interface& i : got) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "wlan0"}));
  Interface loopback_named{9, "myLoopback0", IFF_UP, {"192.0.2.12/24"}, true};
  EXPECT_FALSE(eligibleInterface(loopback_named));
  Interface unreadable{10, "eth3", IFF_UP, {"192.0.2.13/24"}, false};
  EXPECT_FALSE(eligibleInterface(unreadable));
}

TEST(DNSMessageTest, QueryAndAnswers) {
  Result<std::string> q = packDNSQuery("GW.test", 1);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, std::string("\0\0\x01\0\0\x01\0\0\0\0\0\0\x02gw\x04test\0\0\x01\0\x01", 25));
  EXPECT_FALSE(packDNSQuery(std::string(300, 'a'), 1).ok());
}

class EncryptedDNSTest : public RouteDialTest {
 protected:
  void SetUp() override {
    RouteDialTest::SetUp();
    for (int i = 0; i < 2; ++i) {
      auto s = testutil::NewHTTPSTestServer(*ca_);
      ASSERT_TRUE(s.ok());
      resolvers_[i] = std::move(*s);
      zones_[i] = std::make_shared<testutil::DNSZone>();
      queries_[i] = std::make_shared<std::atomic<int>>(0);
      testutil::ServeDNS(*resolvers_[i].http, zones_[i], queries_[i]);
    }
    NetworkSettings s = Settings();
    s.resolvers[0] = Resolver{"doh1.test", "127.0.0.1", resolvers_[0].Port()};
    s.resolvers[1] = Resolver{"doh2.test", "127.0.0.1", resolvers_[1].Port()};
    InitSettings(s);
  }
  Interface Lo() const {
    return Interface{static_cast<int>(if_nametoindex("lo")), "lo", IFF_UP, {"127.0.0.1/8"}, true};
  }
  testutil::HTTPSTestServer resolvers_[2];
  std::shared_ptr<testutil::DNSZone> zones_[2];
  std::shared_ptr<std::atomic<int>> queries_[2];
};

std::vector<std::string> Texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const IP& ip : ips) out.push_back(ip.String());
  return out;
}

TEST_F(EncryptedDNSTest, TheFirstResolverAnswersAndIsCachedWithinSixtySeconds) {
  zones_[0]->answers["gw.test.:1"] = {
      {5, "edge.gw.test.", 30}, {1, "8.8.4.4", 600}, {1, "10.0.0.5", 600}};
  zones_[0]->answers["gw.test.:28"] = {{28, "::ffff:127.0.0.1", 600}};
  zones_[1]->answers["gw.test.:1"] = {{1, "9.9.9.9", 600}};
  Result<std::vector<IP>> ips = resolvePhysical(Background(), "gw.test", Lo());
  ASSERT_TRUE(ips.ok()) << ips.err().Message();
  EXPECT_EQ(Texts(*ips), std::vector<std::string>{"8.8.4.4"});
  EXPECT_EQ(queries_[0]->load(), 2);  // A and AAAA
  EXPECT_EQ(queries_[1]->load(), 0);  // never asked
  ips = resolvePhysical(Background(), "gw.test", Lo());
  ASSERT_TRUE(ips.ok());
  EXPECT_EQ(queries_[0]->load(), 2);  // from the cache
  EXPECT_FALSE(resolvePhysical(Background(), "other.test", Lo()).ok());
  EXPECT_EQ(resolvePhysical(Background(), "other.test", Lo()).err().Message(),
            "untrusted DNS target");
}

TEST_F(EncryptedDNSTest, AnEmptyFirstAnswerWaitsForTheSecondResolver) {
  zones_[1]->answers["gw.test.:28"] = {{28, "2606:4700::1111", 0}};
  auto start = std::chrono::steady_clock::now();
  Result<std::vector<IP>> ips = resolvePhysical(Background(), "gw.test", Lo());
  ASSERT_TRUE(ips.ok()) << ips.err().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(Texts(*ips), std::vector<std::string>{"2606:4700::1111"});
  // TTL 0: used, not cached.
  ASSERT_TRUE(resolvePhysical(Background(), "gw.test", Lo()).ok());
  EXPECT_EQ(queries_[1]->load(), 4);
}

TEST_F(EncryptedDNSTest, UnusableAnswersCountAsEmpty) {
  struct Case {
    const char* name;
    std::function<void(testutil::DNSZone&)> spoil;
  } cases[] = {
      {"mismatched question", [](testutil::DNSZone& z) { z.mismatched_question = true; }},
      {"oversized body", [](testutil::DNSZone& z) { z.oversized = true; }},
      {"status 500", [](testutil::DNSZone& z) { z.status = 500; }},
  };
  for (const Case& c : cases) {
    clearDNSCache();
    for (auto& z : zones_) {
      *z = testutil::DNSZone{};
      z->answers["gw.test.:1"] = {{1, "8.8.8.8", 60}};
      c.spoil(*z);
    }
    Result<std::vector<IP>> ips = resolvePhysical(Background(), "gw.test", Lo());
    ASSERT_FALSE(ips.ok()) << c.name;
    EXPECT_EQ(ips.err().Message(), "lookup gw.test: encrypted DNS unavailable") << c.name;
    EXPECT_EQ(Classify(ips.err()), "DNS_ERROR");
  }
}

TEST_F(EncryptedDNSTest, AnInterfaceRouteRefusesAddressesThatAreNotPublic) {
  // Encrypted DNS keeps public addresses only, so its private answers leave nothing.
  zones_[0]->answers["gw.test.:1"] = {{1, "10.0.0.5", 60}, {1, "192.168.1.9", 60}};
  Route r;
  r.name = "interface-1-doh";
  r.iface = Lo();
  r.encrypted_dns = true;
  Result<std::unique_ptr<Conn>> conn = dialRoute(Background(), "gw.test:443", r, TLS());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.err().Message(), "lookup gw.test: encrypted DNS unavailable");
  // The system resolver's loopback answers for an official name are refused before any connect.
  NetworkSettings s = Settings();
  s.account_test_host = "localhost";
  InitSettings(s);
  r.name = "interface-1";
  r.encrypted_dns = false;
  conn = dialRoute(Background(), "localhost:443", r, TLS());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.err().Message(), "lookup localhost: no reachable public address");
  EXPECT_EQ(server_.tls->Handshakes(), 0);
}

}  // namespace
}  // namespace quelt::cloudnet
