// `quelt serve` and a real browser: Chromium (Debian's, driven by npm playwright-core) sends a
// preflighted cross-origin fetch with the token header from two pages whose names resolve to the
// loopback address, one of an allowed front-end origin and one not; the preflight is read
// through the browser's own devtools session, since the page cannot see a refused one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/gtest/source_paths.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(ServeBrowserE2ETest, PreflightFromAnAllowedAndAnotherOrigin) {
  const std::string peers = testutil::SourceDir() + "/tests/peers";
  ASSERT_TRUE(ReadFile(peers + "/node_modules/playwright-core/package.json").ok())
      << "run scripts/setup.sh to install tests/peers";
  ASSERT_TRUE(Stat("/usr/bin/chromium").ok()) << "run scripts/setup.sh to install chromium";
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  std::unique_ptr<testutil::TempHome> root = std::move(home).value();
  ASSERT_FALSE(MkdirAll(root->Join("home"), 0755));
  auto fake = testutil::NewFakeOpenAI();
  ASSERT_TRUE(fake.ok());
  const std::string page_port = std::to_string(FreePort());
  const std::string allowed = "http://allowed.test:" + page_port;
  const std::string other = "http://other.test:" + page_port;
  const std::string ready = root->Join("ready.json");

  Command server(Strings{QUELT_BINARY, "serve"});
  server.SetEnv({"QUELT_HOME=" + root->Join("home"), "HOME=" + root->Path(),
                 "PATH=/usr/local/bin:/usr/bin:/bin", "QUELT_LANGUAGE=en-US", "QUELT_API_KEY=K",
                 "QUELT_API_BASE=" + (*fake)->BaseURL(),
                 "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                 "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json", "QUELT_PORT=0",
                 "QUELT_READY_FILE=" + ready, "QUELT_API_TOKEN=tok",
                 "QUELT_ALLOWED_FRONTEND_ORIGINS=" + allowed});
  server.SetDir(root->Path());
  server.SetStdin(Stdio::Null());
  server.SetStderr(Stdio::Capture());
  ASSERT_FALSE(server.Start());
  std::string base;
  for (int i = 0; i < 1200 && base.empty() && !server.Status(); ++i) {
    if (Result<std::string> text = ReadFile(ready); text.ok()) {
      base = json::Value::parse(*text, nullptr, false)["url"];
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_FALSE(base.empty()) << server.CapturedStderr();

  Command browser(Strings{"node", peers + "/fakes/cors_preflight.mjs", base, "tok", "allowed.test",
                          "other.test"});
  browser.SetEnv(
      {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + root->Path(), "PAGE_PORT=" + page_port});
  browser.SetStderr(Stdio::Capture());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
  Result<std::string> out = browser.Output(ctx);
  cancel();
  ASSERT_TRUE(out.ok()) << out.err().Message() << browser.CapturedStderr();
  json::Value got = json::Value::parse(*out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << *out;

  // The configured origin: 204 with both lists, its origin echoed and Vary once; the request
  // itself then passes the chain.
  const json::Value& ok = got[allowed];
  EXPECT_EQ(ok["preflight"]["status"], 204) << ok.dump();
  const json::Value& h = ok["preflight"]["headers"];
  EXPECT_EQ(h["Access-Control-Allow-Origin"], allowed);
  EXPECT_EQ(h["Vary"], "Origin");
  EXPECT_THAT(h["Access-Control-Allow-Headers"].get<std::string>(), HasSubstr("X-Quelt-API-Token"));
  EXPECT_THAT(h["Access-Control-Allow-Methods"].get<std::string>(), HasSubstr("OPTIONS"));
  EXPECT_EQ(ok["fetch"]["status"], 200) << ok.dump();
  EXPECT_EQ(json::Value::parse(ok["fetch"]["body"].get<std::string>(), nullptr, false)["status"],
            "ok");

  // Another origin: the preflight is refused and the page's fetch fails.
  const json::Value& refused = got[other];
  EXPECT_EQ(refused["preflight"]["status"], 403) << refused.dump();
  EXPECT_EQ(refused["preflight"]["body"], "origin not allowed\n") << refused.dump();
  EXPECT_FALSE(refused["preflight"]["headers"].contains("Access-Control-Allow-Origin"));
  EXPECT_TRUE(refused["fetch"].contains("error")) << refused.dump();

  ASSERT_FALSE(server.Signal(SIGTERM));
  auto [stop, stop_cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  server.Wait(stop).IgnoreError();
  stop_cancel();
  ASSERT_TRUE(server.Status());
  EXPECT_EQ(server.Status()->code, 0) << server.CapturedStderr();
}

// The event channel and a terminal from pages of real origins: the configured origin's page
// receives "hello", a second allowed origin presenting that page's ticket is refused, the
// terminal page runs a command, and a page of an origin nobody allowed is refused before the
// upgrade.
TEST(ServeBrowserE2ETest, EventChannelAndTerminalFromPages) {
  const std::string peers = testutil::SourceDir() + "/tests/peers";
  ASSERT_TRUE(ReadFile(peers + "/node_modules/playwright-core/package.json").ok())
      << "run scripts/setup.sh to install tests/peers";
  ASSERT_TRUE(Stat("/usr/bin/chromium").ok()) << "run scripts/setup.sh to install chromium";
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  std::unique_ptr<testutil::TempHome> root = std::move(home).value();
  ASSERT_FALSE(MkdirAll(root->Join("home"), 0755));
  ASSERT_FALSE(MkdirAll(root->Join("cwd"), 0755));
  auto fake = testutil::NewFakeOpenAI();
  ASSERT_TRUE(fake.ok());
  const std::string page_port = std::to_string(FreePort());
  const std::string ready = root->Join("ready.json");
  Command server(Strings{QUELT_BINARY, "serve"});
  server.SetEnv({"QUELT_HOME=" + root->Join("home"), "HOME=" + root->Path(), "SHELL=/bin/bash",
                 "PATH=/usr/local/bin:/usr/bin:/bin", "QUELT_LANGUAGE=en-US", "QUELT_API_KEY=K",
                 "QUELT_API_BASE=" + (*fake)->BaseURL(),
                 "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                 "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json", "QUELT_PORT=0",
                 "QUELT_READY_FILE=" + ready, "QUELT_API_TOKEN=tok",
                 "QUELT_ALLOWED_FRONTEND_ORIGINS=http://first.test:" + page_port +
                     ",http://second.test:" + page_port});
  server.SetDir(root->Path());
  server.SetStdin(Stdio::Null());
  server.SetStderr(Stdio::Capture());
  ASSERT_FALSE(server.Start());
  std::string base;
  for (int i = 0; i < 1200 && base.empty() && !server.Status(); ++i) {
    if (Result<std::string> text = ReadFile(ready); text.ok()) {
      base = json::Value::parse(*text, nullptr, false)["url"];
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_FALSE(base.empty()) << server.CapturedStderr();

  Command browser(Strings{"node", peers + "/clients/events_browser.mjs", base, "tok",
                          root->Join("cwd"), "first.test", "second.test", "refused.test"});
  browser.SetEnv(
      {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + root->Path(), "PAGE_PORT=" + page_port});
  browser.SetStderr(Stdio::Capture());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
  Result<std::string> out = browser.Output(ctx);
  cancel();
  ASSERT_TRUE(out.ok()) << out.err().Message() << browser.CapturedStderr();
  json::Value got = json::Value::parse(*out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << *out;

  EXPECT_EQ(got["tickets"], 2) << *out;
  EXPECT_EQ(got["hello"]["type"], "hello") << *out;
  EXPECT_EQ(got["hello"]["protocol"], 1);
  EXPECT_EQ(got["second"]["code"], 1008) << *out;
  EXPECT_EQ(got["second"]["reason"], "invalid ticket");
  EXPECT_EQ(got["terminal"]["ready"], R"({"type":"terminal_ready"})") << *out;
  EXPECT_THAT(got["terminal"]["lines"].get<std::vector<std::string>>(), ::testing::Contains("hi"))
      << *out;
  // The browser's own record of the refused upgrade: its status (a page sees only a failed
  // connection). The devtools session gives no body for a WebSocket handshake, so the same
  // upgrade is asked again with curl for it.
  EXPECT_EQ(got["refused"]["error"],
            "Error during WebSocket handshake: Unexpected response code: 403")
      << *out;
  const std::string refused_origin = "http://refused.test:" + page_port;
  Command curl(
      Strings{"curl", "-s", "-w", "\n%{http_code}", "-H", "Origin: " + refused_origin, "-H",
              "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
              "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", base + "/api/events/channel"});
  auto [curl_ctx, curl_cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  Result<std::string> answer = curl.Output(curl_ctx);
  curl_cancel();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "origin not allowed\n\n403");

  ASSERT_FALSE(server.Signal(SIGTERM));
  auto [stop, stop_cancel] = WithTimeout(Background(), std::chrono::minutes(1));
  server.Wait(stop).IgnoreError();
  stop_cancel();
  ASSERT_TRUE(server.Status());
  EXPECT_EQ(server.Status()->code, 0) << server.CapturedStderr();
}

}  // namespace
}  // namespace quelt::cmdquelt
