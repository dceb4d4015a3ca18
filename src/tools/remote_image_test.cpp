#include "tools/remote_image.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/ip.h"
#include "base/task.h"
#include "testutil/http_test_server.h"

namespace quelt::tools {
namespace {

using std::chrono::seconds;

// A 1 x 1 PNG.
const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    69);

constexpr std::string_view kRequestFailed =
    "image request failed; check the reference URL and connectivity";

std::unique_ptr<testutil::HTTPTestServer> StartServer() {
  Result<std::unique_ptr<testutil::HTTPTestServer>> server = testutil::NewHTTPTestServer();
  EXPECT_TRUE(server.ok());
  return server.ok() ? std::move(*server) : nullptr;
}

std::string Message(const Result<RemoteImage>& r) { return r.ok() ? "ok" : r.err().Message(); }

TEST(RemoteImageTest, RefusesSourcesThatAreNoPlainHTTPURL) {
  auto server = StartServer();
  const std::string port = std::to_string(server->Port());
  const std::vector<std::string> sources = {
      "",
      "ftp://127.0.0.1:" + port + "/a.png",
      "file:///tmp/a.png",
      "http:relative",
      "https:///a.png",
      "https://:" + port + "/a.png",
      "https://user:secret@127.0.0.1:" + port + "/a.png",
      "https://user@127.0.0.1:" + port + "/a.png",
      "http://127.0.0.1:" + port + "/%zz",
      "/tmp/a.png",
  };
  for (const std::string& source : sources) {
    EXPECT_EQ(Message(readRemoteImageWith(Background(), source, {})),
              "image source must be an HTTP(S) URL without embedded credentials")
        << source;
  }
  EXPECT_EQ(server->Connections(), 0);
}

TEST(RemoteImageTest, FetchesTheImageTheBytesDescribe) {
  auto server = StartServer();
  // The content type is not looked at.
  server->Handle("GET", "/a.png",
                 testutil::ResponseScript(200).SetHeader("Content-Type", "text/html").Body(kPNG));
  const std::string gif = "GIF89a\x01\x00\x01\x00";
  server->Handle("GET", "/pic", testutil::ResponseScript(200).Body(gif));
  const std::string jpeg = "\xFF\xD8\xFF\xE0 jpeg";
  server->Handle("GET", "/a%20b.png", testutil::ResponseScript(200).Body(kPNG));
  server->Handle("GET", "/photo", testutil::ResponseScript(203).Body(jpeg));

  const std::string url = server->URL() + "/a.png";
  Result<RemoteImage> image = readRemoteImageWith(Background(), url, {});
  ASSERT_TRUE(image.ok()) << image.err().Message();
  EXPECT_EQ(image->Source, url);
  EXPECT_EQ(image->Data, kPNG);
  EXPECT_EQ(image->MediaType, "image/png");
  EXPECT_EQ(image->Part.Type, "image_url");
  ASSERT_TRUE(image->Part.ImageURL.has_value());
  EXPECT_EQ(image->Part.ImageURL->URL,
            "data:image/png;base64," + base64::StdEncoding.EncodeToString(kPNG));
  EXPECT_EQ(image->Part.ImageURL->Detail, "high");

  std::vector<testutil::RecordedRequest> requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, "");

  // The scheme is compared in lower case; any 2xx status is an answer.
  Result<RemoteImage> other = readRemoteImageWith(
      Background(), "HTTP://127.0.0.1:" + std::to_string(server->Port()) + "/pic", {});
  ASSERT_TRUE(other.ok()) << other.err().Message();
  EXPECT_EQ(other->MediaType, "image/gif");
  Result<RemoteImage> photo = readRemoteImageWith(Background(), server->URL() + "/photo", {});
  ASSERT_TRUE(photo.ok()) << photo.err().Message();
  EXPECT_EQ(photo->MediaType, "image/jpeg");

  // A space in the path goes out escaped.
  Result<RemoteImage> spaced = readRemoteImageWith(Background(), server->URL() + "/a b.png", {});
  ASSERT_TRUE(spaced.ok()) << spaced.err().Message();
  EXPECT_EQ(spaced->Source, server->URL() + "/a b.png");
  EXPECT_EQ(server->Requests().back().target, "/a%20b.png");
}

TEST(RemoteImageTest, FollowsRedirects) {
  auto server = StartServer();
  server->Handle("GET", "/old", testutil::ResponseScript(302).SetHeader("Location", "/new"));
  server->Handle("GET", "/new", testutil::ResponseScript(200).Body(kPNG));
  Result<RemoteImage> image = readRemoteImageWith(Background(), server->URL() + "/old", {});
  ASSERT_TRUE(image.ok()) << image.err().Message();
  EXPECT_EQ(image->Data, kPNG);
}

TEST(RemoteImageTest, Failures) {
  auto server = StartServer();
  server->Handle("GET", "/missing", testutil::ResponseScript(404).Body(kPNG));
  server->Handle("GET", "/broken", testutil::ResponseScript(500));
  server->Handle("GET", "/page", testutil::ResponseScript(200).Body("<html><body>no</body>"));
  server->Handle(
      "GET", "/webp",
      testutil::ResponseScript(200).Body(std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)));
  server->Handle("GET", "/empty", testutil::ResponseScript(200));
  server->Handle("GET", "/cut",
                 testutil::ResponseScript(200).ContentLength(1000).Body(kPNG).DropAfter(20));

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/missing", "image request returned HTTP 404"},
      {"/broken", "image request returned HTTP 500"},
      {"/page", "cannot decode image: image: unknown format"},
      {"/webp", "cannot decode image: image: unknown format"},
      {"/empty", "cannot decode image: image: unknown format"},
      {"/cut", "cannot read image response"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(readRemoteImageWith(Background(), server->URL() + c.path, {})), c.error)
        << c.path;
  }

  // Nobody listens any more.
  const std::string gone = server->URL() + "/missing";
  server->Stop();
  Result<RemoteImage> refused = readRemoteImageWith(Background(), gone, {});
  EXPECT_EQ(Message(refused), kRequestFailed);
  EXPECT_TRUE(net::HTTPErrorKindOf(refused.err()).has_value()) << "the cause stays inspectable";
}

TEST(RemoteImageTest, SizeLimit) {
  auto server = StartServer();
  std::string largest = kPNG;
  largest.resize(size_t(kMaxRemoteImageBytes), 'x');
  server->Handle("GET", "/largest", testutil::ResponseScript(200).Body(largest));
  std::string over = largest + std::string(4 << 20, 'y');
  server->Handle("GET", "/over", testutil::ResponseScript(200).Body(over));

  Result<RemoteImage> image = readRemoteImageWith(Background(), server->URL() + "/largest", {});
  ASSERT_TRUE(image.ok()) << image.err().Message();
  EXPECT_EQ(image->Data.size(), size_t(kMaxRemoteImageBytes));
  EXPECT_EQ(Message(readRemoteImageWith(Background(), server->URL() + "/over", {})),
            "image exceeds the 16 MiB input limit");
}

TEST(RemoteImageTest, AnEndedContextGivesItsOwnError) {
  auto server = StartServer();
  server->Handle("GET", "/silent", testutil::ResponseScript(200).Hang());
  server->Handle("GET", "/slow",
                 testutil::ResponseScript(200).ContentLength(1000).Body(kPNG).Hang());

  for (const std::string path : {"/silent", "/slow"}) {
    auto [ctx, cancel] = WithCancel(Background());
    Result<RemoteImage> got = NewError("not run");
    {
      TaskGroup tasks;
      tasks.Go([&, ctx = ctx] { got = readRemoteImageWith(ctx, server->URL() + path, {}); });
      auto [wait_ctx, wait_cancel] = WithTimeout(Background(), seconds(60));
      EXPECT_FALSE(server->WaitForRequests(wait_ctx, server->Requests().size() + 1));
      wait_cancel();
      cancel();
    }
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_TRUE(Is(got.err(), Canceled)) << path << ": " << got.err().Message();
  }
}

// ---- Web mode ----

provider::HostResolver Resolver(std::vector<std::string> ips) {
  return [ips = std::move(ips)](const Context&, std::string_view) -> Result<std::vector<IP>> {
    std::vector<IP> out;
    for (const std::string& s : ips) out.push_back(*ParseIP(s));
    return out;
  };
}

TEST(RemoteImageWebTest, LocalModesDialAnywhere) {
  const net::ClientOptions options = RemoteImageClientOptions({});
  EXPECT_EQ(options.timeout, std::chrono::nanoseconds(kRemoteImageTimeout));
  EXPECT_EQ(options.proxy.mode, net::ProxyOptions::Mode::kEnvironment);
  EXPECT_FALSE(options.open_socket);
}

// Every address about to be dialled passes the guard with the network's resolver: the address
// itself and every address its host resolves to must be public.
TEST(RemoteImageWebTest, EveryDialledAddressMustBePublic) {
  struct Case {
    std::string dialled;
    std::vector<std::string> resolved;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"93.184.216.34", {"93.184.216.34"}, true},
      {"2606:2800:220:1:248:1893:25c8:1946",
       {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"},
       true},
      // The host resolves to a non-public address as well.
      {"93.184.216.34", {"93.184.216.34", "127.0.0.1"}, false},
      {"93.184.216.34", {"10.1.2.3"}, false},
      {"93.184.216.34", {"192.168.0.7"}, false},
      {"93.184.216.34", {"169.254.169.254"}, false},
      {"93.184.216.34", {"fe80::1"}, false},
      {"93.184.216.34", {"0.0.0.0"}, false},
      {"93.184.216.34", {"::"}, false},
      {"93.184.216.34", {}, false},
      // The dialled address itself, whatever the resolver says.
      {"127.0.0.1", {"93.184.216.34"}, false},
      {"::1", {"93.184.216.34"}, false},
      {"10.0.0.1", {"93.184.216.34"}, false},
      {"172.16.5.4", {"93.184.216.34"}, false},
      {"169.254.169.254", {"93.184.216.34"}, false},
      {"fe80::1", {"93.184.216.34"}, false},
      {"0.0.0.0", {"93.184.216.34"}, false},
      {"::ffff:127.0.0.1", {"93.184.216.34"}, false},
  };
  for (const Case& c : cases) {
    RemoteImageNetwork network;
    network.public_only = true;
    network.resolve = Resolver(c.resolved);
    const net::ClientOptions options = RemoteImageClientOptions(network);
    EXPECT_EQ(options.proxy.mode, net::ProxyOptions::Mode::kNone);
    EXPECT_EQ(options.timeout, std::chrono::nanoseconds(kRemoteImageTimeout));
    ASSERT_TRUE(options.open_socket);
    net::DialAddress addr;
    addr.host = "images.example.com";
    addr.ip = c.dialled;
    addr.port = 443;
    addr.ipv6 = c.dialled.find(':') != std::string::npos;
    const net::DialDecision decision = options.open_socket(Background(), addr);
    EXPECT_EQ(!decision.refuse, c.allowed) << c.dialled << " " << c.resolved.size();
  }
}

// Against a real server on this machine: web mode never opens a connection to it, however the
// URL names it, while the local modes fetch from it.
TEST(RemoteImageWebTest, RefusesThisMachineAndPrivateNetworks) {
  auto server = StartServer();
  server->Handle("GET", "/a.png", testutil::ResponseScript(200).Body(kPNG));
  const std::string port = std::to_string(server->Port());

  RemoteImageNetwork web;
  web.public_only = true;
  // The resolver claims a public address; the address actually dialled is what counts.
  web.resolve = Resolver({"93.184.216.34"});
  web.client.pinned.push_back({"images.example.com", server->Port(), {"127.0.0.1"}});

  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + port + "/a.png",
      "http://[::ffff:127.0.0.1]:" + port + "/a.png",
      "http://0.0.0.0:" + port + "/a.png",
      "http://localhost:" + port + "/a.png",
      "http://images.example.com:" + port + "/a.png",
      // Refused before any socket exists, so nothing leaves this machine.
      "http://10.0.0.1/a.png",
      "http://192.168.1.1/a.png",
      "http://169.254.169.254/latest/meta-data",
      "http://[fe80::1]/a.png",
  };
  for (const std::string& url : urls) {
    Result<RemoteImage> got = readRemoteImageWith(Background(), url, web);
    EXPECT_EQ(Message(got), kRequestFailed) << url;
    if (!got.ok()) {
      EXPECT_EQ(net::HTTPErrorKindOf(got.err()), net::HTTPErrorKind::kDialRefused) << url;
    }
  }
  EXPECT_EQ(server->Connections(), 0);

  RemoteImageNetwork local;
  local.client = web.client;
  local.client.proxy.mode = net::ProxyOptions::Mode::kNone;
  for (const std::string& url : {urls[0], urls[2], urls[4]}) {
    EXPECT_EQ(Message(readRemoteImageWith(Background(), url, local)), "ok") << url;
  }
}

TEST(RemoteImageWebTest, TheProcessNetworkDecides) {
  auto server = StartServer();
  server->Handle("GET", "/a.png", testutil::ResponseScript(200).Body(kPNG));
  const std::string url = server->URL() + "/a.png";

  EXPECT_EQ(Message(readRemoteImage(Background(), url)), "ok");
  RemoteImageNetwork web;
  web.public_only = true;
  SetRemoteImageNetwork(web);
  EXPECT_EQ(Message(readRemoteImage(Background(), url)), kRequestFailed);
  SetRemoteImageNetwork({});
  EXPECT_EQ(Message(readRemoteImage(Background(), url)), "ok");
  EXPECT_EQ(server->Requests().size(), 2u);
}

}  // namespace
}  // namespace quelt::tools
