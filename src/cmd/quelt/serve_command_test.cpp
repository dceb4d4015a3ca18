// The runner's own steps: the environment of socket activation and of the standard-input stop,
// the ready file and the listener rule of a server without a token.
#include "cmd/quelt/serve_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

// Calls the serve runner's helpers directly in the test process and judges them by what they
// return and what they leave behind: environment variables, a ready file, listeners, a thread
// dump. An Error converts to true when it holds a failure, so EXPECT_FALSE around a call asks for
// success. Environment variables belong to the whole process, so each one is set just before the
// call that reads it. Files go into a fresh temporary home and listeners ask for port 0, so the
// tests share no fixed path or port.
TEST(ServeStepsTest, EnvironmentOfSocketActivationAndStdinStop) {
  setenv("LISTEN_PID", "1", 1);  // another process
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_FDNAMES", "x", 1);
  Result<std::unique_ptr<net::Listener>> none = inheritedListener();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    EXPECT_EQ(getenv(name), nullptr) << name;
  }
  // With LISTEN_PID naming this process the count is examined: "3" is an error, not "no listener",
  // and the variables are still cleared.
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", "3", 1);
  Result<std::unique_ptr<net::Listener>> three = inheritedListener();
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.err().Message(),
            "socket activation must pass exactly one listening socket, got LISTEN_FDS=\"3\"");
  EXPECT_EQ(getenv("LISTEN_PID"), nullptr);

  // Only the exact text "1" counts, so "true" is refused and stays in the environment.
  setenv("QUELT_SHUTDOWN_ON_STDIN_EOF", "true", 1);
  EXPECT_FALSE(takeShutdownOnStdinEOF());
  EXPECT_NE(getenv("QUELT_SHUTDOWN_ON_STDIN_EOF"), nullptr);
  setenv("QUELT_SHUTDOWN_ON_STDIN_EOF", "1", 1);
  EXPECT_TRUE(takeShutdownOnStdinEOF());
  EXPECT_EQ(getenv("QUELT_SHUTDOWN_ON_STDIN_EOF"), nullptr);

  // A pipe plays standard input: the context stays live while the write end is open, and closing
  // that end gives the reader its end of file. Wait has no time-out, so a context that never ends
  // shows up as a hang.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Context ctx = cancelWhenClosed(Background(), fds[0]);
  EXPECT_FALSE(ctx.Done());
  close(fds[1]);
  ctx.Wait();
  close(fds[0]);
}

TEST(ServeStepsTest, ReadyFileWithLifecycleKeys) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  std::string path = (*home)->Join("a/b/ready.json");
  ReadyRecord r{.addr = "127.0.0.1:5",
                .mode = "desktop",
                .token = "",
                .control_addrs = {"127.0.0.1:6", "127.0.0.1:7"},
                .runtime_instance_id = "rt-1",
                .home = "/h",
                .version = "1.0"};
  // Neither a nor a/b exists yet, so this call also has to create the folders.
  ASSERT_FALSE(writeReadyFile(path, r));
  json::Value v = json::Value::parse(*ReadFile(path));
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The empty token leaves no "token" key at all, while the runtime instance id brings in the
  // lifecycle keys.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"addr", "control_addr", "lifecycle_schema", "mode", "pid",
                                      "quelt_home", "runtime_instance_id", "url", "version"}));
  // Of the two control addresses only the first is written.
  EXPECT_EQ(v["control_addr"], "127.0.0.1:6");
  EXPECT_EQ(v["lifecycle_schema"], 1);
  // Written again over the old one, nothing left beside it.
  ASSERT_FALSE(writeReadyFile(path, r));
  // One entry means that the rename replaced the old record and that no temporary file stayed
  // behind.
  EXPECT_EQ(ReadDir((*home)->Join("a/b"))->size(), 1u);

  Result<std::string> token = generateServerAuthToken();
  ASSERT_TRUE(token.ok());
  EXPECT_THAT(*token, ::testing::MatchesRegex("[0-9a-f]{64}"));
}

TEST(ServeStepsTest, TokenlessListenerRule) {
  auto loopback = net::ListenTCP("127.0.0.1:0");
  auto every = net::ListenTCP("0.0.0.0:0");
  ASSERT_TRUE(loopback.ok() && every.ok());
  // Three ways to pass: a loopback address, a token, or desktop mode, which passes even on every
  // address. Only the fourth call, with another mode, no token and an open address, is refused.
  EXPECT_FALSE(checkTokenlessListener("server", "", **loopback));
  EXPECT_FALSE(checkTokenlessListener("server", "t", **every));
  EXPECT_FALSE(checkTokenlessListener("desktop", "", **every));
  Error refused = checkTokenlessListener("other", "", **every);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "listening on " + (*every)->Addr() +
                                   " without an API token: set QUELT_API_TOKEN, or listen on "
                                   "a loopback address");
}

// The control listener over a real loopback connection: on 127.0.0.1 with a port of its own,
// behind the main chain (the token), serving health and no verification unless given one.
TEST(ServeStepsTest, ControlServerOnLoopback) {
  appserver::ServerOptions opts;
  opts.APIToken = "tok";
  // An Env that finds nothing keeps the variables of the test process out of the server's options.
  opts.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  Result<std::shared_ptr<appserver::Server>> server = appserver::NewServer(nullptr, "", "", {opts});
  ASSERT_TRUE(server.ok());
  Result<ControlServer> control = startControlServer(**server);
  ASSERT_TRUE(control.ok()) << control.err().Message();
  EXPECT_TRUE(control->addr.starts_with("127.0.0.1:")) << control->addr;
  EXPECT_NE(control->addr, "127.0.0.1:0");
  auto curl = [&](std::vector<std::string> args) {
    // The body goes to standard output and the status follows after a space, so one string checks
    // both.
    std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", " %{http_code}"};
    for (auto& a : args) argv.push_back(a);
    Command cmd(argv);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    Result<std::string> out = cmd.Output(ctx);
    cancel();
    return out.ok() ? *out : out.err().Message();
  };
  const std::string base = "http://" + control->addr;
  EXPECT_EQ(curl({"-H", "X-Quelt-API-Token: tok", base + "/health"}), "{\"status\":\"ok\"}\n 200");
  EXPECT_EQ(curl({base + "/api/ssh/agent-profile"}), "{\"error\":\"unauthorized\"}\n 401");
  // The token is sent here so that a 401 cannot hide the 404 of the absent verification handler.
  EXPECT_THAT(curl({"-H", "X-Quelt-API-Token: tok", base + "/api/ssh/verification"}),
              ::testing::EndsWith(" 404"));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  EXPECT_FALSE(control->http->Shutdown(ctx));
  cancel();
}

TEST(ServeStepsTest, StallDumpFramesTheThreadListing) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  std::string path = (*home)->Join("dump.txt");
  std::FILE* out = std::fopen(path.c_str(), "w");
  // A delay of 0 fires at once but not within this call, so the loop below polls up to 200 times,
  // 10 ms apart, for the closing line.
  std::function<void()> stop = dumpStacksIfStartupStalls(std::chrono::nanoseconds(0), out);
  std::string text;
  for (int i = 0; i < 200 && text.find("end of quelt") == std::string::npos; ++i) {
    // The dump may still sit in the stdio buffer of out, where reading the file by its path would
    // not see it.
    std::fflush(out);
    text = ReadFile(path).value_or("");
    usleep(10000);
  }
  // Stopped before fclose, so the timer is not left armed with a closed FILE.
  stop();
  std::fclose(out);
  EXPECT_THAT(text, ::testing::StartsWith("quelt startup not ready after 0s"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nthread "));
  EXPECT_THAT(text, ::testing::EndsWith("end of quelt startup threads\n"));
  EXPECT_FALSE(static_cast<bool>(runtimeStartupController(config::Config(), false)));
}

}  // namespace
}  // namespace quelt::cmdquelt
