/*
 * Runs the client against a real MCP peer and against scripted local servers that answer POSTs to
 * `/mcp`. The scripted tests connect, call a tool and check either the rendered text or the exact
 * error. They cover the size limit of both reply forms, token renewal, login errors, redirects
 * between origins and header expansion. An `Error` is true when it holds a failure, so
 * `ASSERT_FALSE(client->Connect())` demands success.
 */
#include "mcp/http_client.h"

#include <gtest/gtest.h>

#include "mcp/peers_for_test.h"
#include "mcp/render.h"

namespace quelt::mcp {
namespace {

using testutil::RecordedRequest;
using testutil::ResponseScript;

TEST(HTTPEverythingTest, CallsOverStreamableHTTP) {
  ASSERT_TRUE(testing::PeersInstalled()) << "run scripts/setup.sh to install tests/peers";
  testing::EverythingHTTP peer;
  ASSERT_TRUE(peer.Ready());
  auto client = newHTTPClient(peer.URL(), {}, nullptr);
  Error err = client->Connect();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(client->ConnectionInfo().ProtocolVersion, kLatestProtocolVersion);
  auto tools = client->ListTools();
  ASSERT_TRUE(tools.ok()) << tools.err().Message();
  EXPECT_FALSE(tools.value().empty());
  auto r = client->CallTool(Background(), "get-sum", R"({"a":2,"b":3})");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(RenderForModel(r.value()), "The sum of 2 and 3 is 5.");
  EXPECT_FALSE(client->Close());
}

// Builds a successful tool result with a single text item. The id is echoed from the request,
// since the client skips responses whose id differs.
std::string CallReply(const nlohmann::json& id, std::string text) {
  nlohmann::json out = {{"jsonrpc", "2.0"},
                        {"id", id},
                        {"result", {{"content", {{{"type", "text"}, {"text", text}}}}}}};
  return out.dump();
}

TEST(HTTPClientFaultTest, OversizedPlainReplyFails) {
  auto server = testutil::NewHTTPTestServer();
  ASSERT_TRUE(server.ok());
  // Tests both sides of the boundary: 4194304 bytes must pass and 4194305 must fail. The padding
  // is valid JSON white space, so the failure can come only from the byte count.
  for (int64_t extra : {0, 1}) {
    server.value()->HandleFunc("POST", "/mcp", [extra](const RecordedRequest& req) {
      return testing::FakeMCPReply(req, [extra](const nlohmann::json& id) {
        std::string body = CallReply(id, "");
        // Pad the JSON with white space to exactly the limit (plus extra).
        body.append(static_cast<size_t>(kMaxHTTPResponseBytes + extra) - body.size(), ' ');
        ResponseScript s(200);
        s.SetHeader("Content-Type", "application/json");
        s.Body(body);
        return s;
      });
    });
    auto client = newHTTPClient(server.value()->URL() + "/mcp", {}, nullptr);
    ASSERT_FALSE(client->Connect());
    auto r = client->CallTool(Background(), "t", "");
    if (extra == 0) {
      EXPECT_TRUE(r.ok()) << r.err().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().Message(), "MCP HTTP response exceeds 4194304 bytes");
      // An oversized reply has to count as a failure of the transport, not as an error the server
      // returned.
      EXPECT_TRUE(IsTransportFailure(r.err()));
    }
  }
}

TEST(HTTPClientFaultTest, OversizedEventFailsAndStreamsOtherwiseWork) {
  auto server = testutil::NewHTTPTestServer();
  ASSERT_TRUE(server.ok());
  // Atomic because the handler may read it on a server thread while the test sets it.
  std::atomic<bool> big{false};
  server.value()->HandleFunc("POST", "/mcp", [&big](const RecordedRequest& req) {
    return testing::FakeMCPReply(req, [&big](const nlohmann::json& id) {
      ResponseScript s(200);
      // A notification first, then the answer (or an oversized one).
      s.Event("message", R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
      // The text alone fills the limit, so the JSON around it takes the event's data past it.
      std::string text = big ? std::string(kMaxHTTPResponseBytes, 'x') : "ok";
      s.Event("message", CallReply(id, text));
      return s;
    });
  });
  auto client = newHTTPClient(server.value()->URL() + "/mcp", {}, nullptr);
  ASSERT_FALSE(client->Connect());
  auto r = client->CallTool(Background(), "t", "");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  // Getting "ok" also shows that the notification before it was passed over and the stream read
  // on.
  EXPECT_EQ(RenderForModel(r.value()), "ok");
  big = true;
  r = client->CallTool(Background(), "t", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "MCP HTTP response exceeds 4194304 bytes");
}

TEST(HTTPClientAuthTest, RenewsTokenOnceAfter401) {
  auto server = testutil::NewHTTPTestServer();
  ASSERT_TRUE(server.ok());
  server.value()->HandleFunc("POST", "/mcp", [](const RecordedRequest& req) {
    // Only the renewed token, trimmed of the spaces the token function puts around it, gets past
    // this check.
    if (req.header.Get("Authorization") != "Bearer fresh") return ResponseScript(401);
    return testing::FakeMCPReply(req, [](const nlohmann::json& id) {
      ResponseScript s(200);
      s.SetHeader("Content-Type", "application/json");
      s.Body(CallReply(id, "authorised"));
      return s;
    });
  });
  std::atomic<int> asked{0};
  // The first token is stale; every later ask gives the renewed one.
  auto client = newHTTPClient(server.value()->URL() + "/mcp", {},
                              [&asked] { return std::string(asked++ == 0 ? "stale" : " fresh "); });
  // The first request asks three times: "stale" is sent and refused, " fresh " shows that the
  // token has changed, and the third ask supplies the one for the retry.
  ASSERT_FALSE(client->Connect());
  auto r = client->CallTool(Background(), "t", "");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(RenderForModel(r.value()), "authorised");

  // The same token again: no retry, the login has expired.
  auto same = newHTTPClient(server.value()->URL() + "/mcp", {}, [] { return "stale"; });
  // Asking again returns the token already sent, so the 401 stands and becomes the expired error.
  Error err = same->Connect();
  EXPECT_TRUE(Is(err, ErrLoginExpired)) << err.Message();
  // No token at all for the official origin: the login is required.
  auto none = newHTTPClient(server.value()->URL() + "/mcp", {}, [] { return ""; });
  // The request goes out without `Authorization`, and the server's 401 then turns into the
  // required error.
  err = none->Connect();
  EXPECT_TRUE(Is(err, ErrLoginRequired)) << err.Message();
  EXPECT_TRUE(IsLoginError(err));
}

TEST(HTTPClientAuthTest, TokenNeverFollowsARedirectToAnotherOrigin) {
  auto target = testutil::NewHTTPTestServer();
  auto origin = testutil::NewHTTPTestServer();
  ASSERT_TRUE(target.ok() && origin.ok());
  target.value()->HandleFunc("POST", "/mcp", [](const RecordedRequest& req) {
    return testing::FakeMCPReply(req, [](const nlohmann::json& id) {
      ResponseScript s(200);
      s.SetHeader("Content-Type", "application/json");
      s.Body(CallReply(id, "moved"));
      return s;
    });
  });
  // 307 keeps the POST and its body, which the target needs to answer the JSON-RPC message.
  ResponseScript redirect(307);
  redirect.SetHeader("Location", target.value()->URL() + "/mcp");
  origin.value()->Handle("POST", "/mcp", redirect);

  auto client = newHTTPClient(origin.value()->URL() + "/mcp", {{"X-Extra", "$QUELT_NO_SUCH_VAR"}},
                              [] { return "secret"; });
  ASSERT_FALSE(client->Connect());
  auto r = client->CallTool(Background(), "t", "");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(RenderForModel(r.value()), "moved");
  for (const RecordedRequest& req : origin.value()->Requests()) {
    EXPECT_EQ(req.header.Get("Authorization"), "Bearer secret");
  }
  // Without this check the loop below would pass even if no request had reached the target.
  ASSERT_FALSE(target.value()->Requests().empty());
  for (const RecordedRequest& req : target.value()->Requests()) {
    // The configured header follows the redirect while the token does not, because `authorize`
    // runs again for the new URL.
    EXPECT_FALSE(req.header.Has("Authorization"));
    EXPECT_TRUE(req.header.Has("X-Extra"));
    EXPECT_EQ(req.header.Get("X-Extra"), "");
  }

  // An official connector refuses the redirect outright.
  auto official = NewAuthenticatedHTTPClient(origin.value()->URL() + "/mcp", [] { return "s"; });
  Error err = official->Connect();
  ASSERT_TRUE(err);
  // Searches within the message, so context added around the refusal while connecting does not
  // matter.
  EXPECT_NE(err.Message().find("official connector redirect is not allowed"), std::string::npos)
      << err.Message();
}

TEST(HTTPClientTest, ExpandHeaders) {
  setenv("QUELT_MCP_HDR", "v1", 1);
  // Three cases: a set variable, a `$` with no name after it, which gives an empty value, and a
  // `$` that is not in first place, which stays literal.
  auto h = expandHeaders({{"A", "$QUELT_MCP_HDR"}, {"B", "$"}, {"C", "x$QUELT_MCP_HDR"}});
  EXPECT_EQ(h["A"], "v1");
  EXPECT_EQ(h["B"], "");
  EXPECT_EQ(h["C"], "x$QUELT_MCP_HDR");
  // Keeps the variable from reaching other tests in the same process.
  unsetenv("QUELT_MCP_HDR");
}

}  // namespace
}  // namespace quelt::mcp
