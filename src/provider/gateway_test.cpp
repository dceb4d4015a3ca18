/*
 * Checks how gateway requests are built and how a failed dial is reported. The requests go through
 * a real client to a loopback server, and the assertions read what the server recorded, so paths,
 * headers and body are checked as received.
 */
#include "provider/gateway.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"
#include "provider/gateway_dial_error.h"
#include "testutil/http_test_server.h"

namespace quelt::provider {
namespace {

TEST(GatewayTest, APIBaseOfAnOrigin) {
  EXPECT_EQ(GatewayAPIBase("https://gateway.test"), "https://gateway.test/v1");
  // All trailing slashes go before "/v1" is added, so no "//v1" can arise.
  EXPECT_EQ(GatewayAPIBase("https://gateway.test//"), "https://gateway.test/v1");
}

// The requests reach a loopback gateway as the gateway expects them.
TEST(GatewayTest, CatalogueAndChatRequestsAsSent) {
  auto server = testutil::NewHTTPTestServer();
  ASSERT_TRUE(server.ok()) << server.err().Message();
  (*server)->Handle("GET", "/v1/quelt/models", testutil::ResponseScript(200).Body("{}"));
  (*server)->Handle("POST", "/v1/chat/completions", testutil::ResponseScript(200).Body("{}"));
  net::ClientOptions opts;
  // Keeps the loopback requests away from any configured proxy.
  opts.proxy.mode = net::ProxyOptions::Mode::kNone;
  auto client = net::NewHTTPClient(opts);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));

  // The added slash makes both builders cope with an origin that ends in one.
  const std::string origin = (*server)->URL() + "/";
  // Sent one after the other, so the catalogue request is recorded first.
  for (net::HTTPRequest req :
       {GatewayCatalogRequest(origin),
        GatewayChatRequest(GatewayAPIBase(origin), "acct-token", R"({"model":"m"})")}) {
    auto resp = client->Do(ctx, std::move(req));
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    EXPECT_EQ((*resp)->status, 200);
  }
  auto got = (*server)->Requests();
  // Guards the indexing below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/v1/quelt/models");
  EXPECT_EQ(got[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].path, "/v1/chat/completions");
  EXPECT_EQ(got[1].header.Get("Authorization"), "Bearer acct-token");
  EXPECT_EQ(got[1].body, R"({"model":"m"})");
  cancel();
}

TEST(GatewayTest, DialFailureShowsAndWrapsItsCause) {
  Error last = NewError("dial tcp 127.0.0.1:443: connect: connection refused");
  Error e = Wrap(MakeError<cloudGatewayDialError>(last), "call model");
  EXPECT_EQ(e.Message(), "call model: dial tcp 127.0.0.1:443: connect: connection refused");
  // The cause must be found through both layers, the dial error and the wrapping text.
  EXPECT_TRUE(Is(e, last));
  EXPECT_NE(As<cloudGatewayDialError>(e), nullptr);
}

}  // namespace
}  // namespace quelt::provider
