/*
 * Runs a Manager against real node child processes, a loopback HTTP server and a fake clock, to
 * pin down which failures replace a client and which only mark it degraded. The fixture gives its
 * child a pid file, so the number of recorded pids tells how many processes were started, while
 * PidOf and HealthOf show which one serves now and in what state. Other tests follow a client
 * through parking, restoring and reaping, check the registration rules, and let a prepared manager
 * connect on a background thread with its retries driven by the fake clock.
 */
#include "mcp/manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "mcp/naming.h"
#include "mcp/peers_for_test.h"
#include "mcp/render.h"
#include "testutil/temp_home.h"

namespace quelt::mcp {
namespace {

// The script is node's sole argument. Restoring a parked server depends on an equal configuration,
// so tests call this again with the same values to get a match.
ServerConfig StdioConfig(const std::string& script, std::map<std::string, std::string> env = {}) {
  ServerConfig c;
  c.Type = "stdio";
  c.Command = "node";
  c.Args = {script};
  c.Env = std::move(env);
  return c;
}

// Reads up to the first token that is not a number. A file that cannot be opened gives an empty
// list, so check the size before indexing when a start is not certain.
std::vector<int> ReadPids(const std::string& path) {
  std::vector<int> pids;
  std::ifstream in(path);
  int pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

// Signal 0 delivers nothing and only checks that the process exists. An exited child that has not
// been waited for still exists, so false here means it was reaped as well.
bool Alive(int pid) { return kill(pid, 0) == 0; }

// Takes a fresh listing on each call, so it can be polled. A name that is not listed gives
// "(absent)", which matches no expected health and shows up readably in a failure.
std::string HealthOf(Manager& m, const std::string& name) {
  for (const ServerStatus& s : m.ListServers()) {
    if (s.Name == name) return s.Health;
  }
  return "(absent)";
}

// The cast gives null both for a missing client and for one that is not a StdioClient, and either
// case becomes 0. Assert that a pid is not 0 before using it as a baseline.
int PidOf(Manager& m, const std::string& name) {
  auto client = std::dynamic_pointer_cast<StdioClient>(m.ClientForTesting(name));
  return client ? client->Pid() : 0;
}

// Each test starts with one healthy child whose pid is already recorded, so the expected pid
// counts include that first start: a count of 1 means nothing was started since.
class FaultServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::PeersInstalled()) << "run scripts/setup.sh to install tests/peers";
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(home.value());
    pid_file_ = home_->Join("pids");
    manager_ = NewManagerWithEnv(
        {{"faults", StdioConfig(testing::FakeScript("faults.mjs"), {{"PID_FILE", pid_file_}})}},
        nullptr);
    ASSERT_EQ(HealthOf(*manager_, "faults"), "healthy");
  }
  void TearDown() override {
    // This is the second Close for a test that closed the manager itself, so Close has to tolerate
    // being repeated.
    manager_->Close();
    // Every child the manager started is gone once it closed.
    for (int pid : ReadPids(pid_file_)) EXPECT_FALSE(Alive(pid)) << pid;
  }
  // Declared first and so destroyed last, after the manager whose child uses a file under this
  // directory.
  std::unique_ptr<testutil::TempHome> home_;
  std::string pid_file_;
  std::shared_ptr<Manager> manager_;
};

// The cases share one manager and run in order, each starting from the healthy server that the
// previous one left behind. A failed call returns its error even when the server was restarted; it
// is not silently repeated.
TEST_F(FaultServerTest, RestartsOnlyAfterTransportFailures) {
  const std::string ok = prefixToolName("faults", "ok");
  struct Case {
    std::string tool;
    std::string want_error;  // a substring
    bool restarted;
  };
  std::vector<Case> cases = {
      {"rpc_error", "bad arguments", false},
      {"exit", "", true},
      {"huge_line", "MCP stdio message exceeds 67108864 bytes", true},
  };
  for (const Case& c : cases) {
    int before = PidOf(*manager_, "faults");
    ASSERT_NE(before, 0);
    auto r = manager_->CallToolTyped(Background(), prefixToolName("faults", c.tool), "{}");
    ASSERT_FALSE(r.ok()) << c.tool;
    EXPECT_NE(r.err().Message().find(c.want_error), std::string::npos) << r.err().Message();
    // Read straight after the failed call, so the replacement must already be in place when the
    // error is returned.
    int after = PidOf(*manager_, "faults");
    if (c.restarted) {
      EXPECT_NE(after, before) << c.tool;
      EXPECT_EQ(HealthOf(*manager_, "faults"), "healthy") << c.tool;
    } else {
      EXPECT_EQ(after, before) << c.tool;
      // An error answered by the server proves that the transport works: the child stays, and
      // health remains degraded until a call succeeds, as the good call below shows.
      EXPECT_EQ(HealthOf(*manager_, "faults"), "degraded") << c.tool;
    }
    auto good = manager_->CallToolTyped(Background(), ok, "{}");
    ASSERT_TRUE(good.ok()) << good.err().Message();
    // The reply carries the pid of the process that answered, which ties the call to the client
    // PidOf reported.
    EXPECT_EQ(RenderForModel(good.value()), Sprintf("ok from %d", after));
    EXPECT_EQ(HealthOf(*manager_, "faults"), "healthy");
  }
  // One start in SetUp plus one restart each for "exit" and "huge_line"; "rpc_error" and the good
  // calls add none.
  EXPECT_EQ(ReadPids(pid_file_).size(), 3u);
}

TEST_F(FaultServerTest, CallerCancellationDoesNotRestart) {
  int before = PidOf(*manager_, "faults");
  std::pair<Context, CancelFunc> cancellable = WithCancel(Background());
  const Context& ctx = cancellable.first;
  CancelFunc cancel = cancellable.second;
  // The delay gives the call time to be in flight, so that a running call is cancelled and not one
  // that has yet to begin.
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto r = manager_->CallToolTyped(ctx, prefixToolName("faults", "slow"), "{}");
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), Canceled)) << r.err().Message();
  EXPECT_EQ(PidOf(*manager_, "faults"), before);
  EXPECT_EQ(HealthOf(*manager_, "faults"), "degraded");
  // A deadline that passes unanswered is a transport failure: the server is restarted.
  auto [dctx, dcancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  r = manager_->CallToolTyped(dctx, prefixToolName("faults", "slow"), "{}");
  dcancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), DeadlineExceeded)) << r.err().Message();
  // The cancellation left the pid unchanged, so the first baseline still names the child that the
  // deadline has to replace.
  EXPECT_NE(PidOf(*manager_, "faults"), before);
}

TEST_F(FaultServerTest, EnvelopeAndAnnotations) {
  // The space in the arguments matters: the digest below covers the bytes as given, so a manager
  // that parsed and rewrote them as "{}" would fail.
  auto r = manager_->CallToolTyped(Background(), prefixToolName("faults", "ok"), R"({ })");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value().Envelope);
  const ResultEnvelope& env = *r.value().Envelope;
  EXPECT_EQ(env.ServerName, "faults");
  EXPECT_EQ(env.ToolName, "ok");
  EXPECT_EQ(env.ArgumentsDigest, Sha256Hex("{ }"));
  EXPECT_EQ(env.ProtocolVersion, kLatestProtocolVersion);
  // resultDigest leaves the envelope out, so recomputing it on the finished result gives the value
  // stored inside that envelope.
  EXPECT_EQ(env.ResultDigest, resultDigest(r.value()));
  EXPECT_GT(env.CalledAt, 0);
  // Starts false, so a missing "peek" tool fails the test just as a missing hint does.
  bool peek_read_only = false;
  for (const ToolDef& t : manager_->ToolDefs()) {
    if (t.Name == prefixToolName("faults", "peek")) peek_read_only = t.Annotations.ReadOnlyHint;
  }
  EXPECT_TRUE(peek_read_only);
  // The hint is passed on in ToolDefs even though this server's annotations are not trusted, so
  // code that acts on a hint has to ask both questions.
  EXPECT_FALSE(manager_->TrustsAnnotationsForTool(prefixToolName("faults", "peek")));
  EXPECT_FALSE(manager_->TrustsAnnotationsForTool("mcp_nobody_x"));

  auto [text, err] = manager_->CallTool(Background(), "mcp_nobody_x", "{}");
  EXPECT_EQ(err.Message(), "unknown MCP tool: mcp_nobody_x");
  EXPECT_EQ(text, "");
}

TEST_F(FaultServerTest, ClosedManagerRefusesAndStartsNothing) {
  manager_->Close();
  // On an open manager this tool causes a restart, so the single pid at the end shows that a
  // closed one starts no process.
  auto r = manager_->CallToolTyped(Background(), prefixToolName("faults", "exit"), "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "MCP manager is closed");
  EXPECT_EQ(manager_->ParkServer("faults").Message(), "MCP manager is closed");
  EXPECT_EQ(ReadPids(pid_file_).size(), 1u);
}

TEST_F(FaultServerTest, ParkAndRestore) {
  // Has to equal the configuration used in SetUp, environment included, or the first restore would
  // be refused.
  ServerConfig config = StdioConfig(testing::FakeScript("faults.mjs"), {{"PID_FILE", pid_file_}});
  auto client = manager_->ClientForTesting("faults");
  // ParkServer returns an Error, which tests true when it holds a failure, so ASSERT_FALSE means
  // that parking succeeded.
  ASSERT_FALSE(manager_->ParkServer("faults"));
  EXPECT_FALSE(manager_->HasServer("faults"));
  EXPECT_FALSE(manager_->HasTools());
  EXPECT_FALSE(manager_->ParkServer("faults"));  // no longer registered: nothing to do
  EXPECT_TRUE(manager_->RestoreProfileServer("faults", config));
  // The same client object comes back, not an equal new one; the single recorded pid below
  // confirms that the child kept running while parked.
  EXPECT_EQ(manager_->ClientForTesting("faults"), client);
  EXPECT_TRUE(manager_->CallToolTyped(Background(), prefixToolName("faults", "ok"), "{}").ok());
  EXPECT_EQ(ReadPids(pid_file_).size(), 1u);

  // A different configuration is not restored: the parked child is closed.
  ASSERT_FALSE(manager_->ParkServer("faults"));
  ServerConfig other = config;
  // One differing field is enough to refuse the parked client, although command, arguments and
  // environment still match.
  other.TrustAnnotations = true;
  EXPECT_FALSE(manager_->RestoreProfileServer("faults", other));
  EXPECT_FALSE(Alive(ReadPids(pid_file_)[0]));
  // The refused restore used up the parked entry, so even the matching configuration finds nothing
  // now.
  EXPECT_FALSE(manager_->RestoreProfileServer("faults", config));
}

TEST(ManagerParkingTest, ReapedAfterIdleTimeAndDegradedNotRestored) {
  ASSERT_TRUE(testing::PeersInstalled());
  // Declared before the manager that gets a pointer to it, so it is destroyed after that manager
  // reference is released.
  FakeClock clock;
  auto m = NewManagerWithEnv({{"f", StdioConfig(testing::FakeScript("faults.mjs"))}}, nullptr);
  m->SetClockForTesting(&clock);
  ServerConfig config = StdioConfig(testing::FakeScript("faults.mjs"));
  // Taken before parking, while the name still leads to the client.
  int pid = PidOf(*m, "f");
  ASSERT_FALSE(m->ParkServer("f"));
  clock.Advance(kParkedIdleTime);
  // The idle time passes at once on the fake clock, but the child ends in real time, so this polls
  // for up to 500 x 10 ms = 5 s and stops as soon as it is gone.
  for (int i = 0; i < 500 && Alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(m->RestoreProfileServer("f", config));

  ASSERT_FALSE(m->AddServer("f", config));
  // Leaves the server degraded with its child still running, so the refusal below comes from its
  // health and not from its configuration.
  EXPECT_FALSE(m->CallToolTyped(Background(), prefixToolName("f", "rpc_error"), "{}").ok());
  ASSERT_FALSE(m->ParkServer("f"));
  EXPECT_FALSE(m->RestoreProfileServer("f", config));
  m->Close();
}

TEST(ManagerTest, StubbornChildIsKilledAndReportedUnresponsive) {
  ASSERT_TRUE(testing::PeersInstalled());
  StdioClient::SetTerminateDurationForTesting(std::chrono::milliseconds(300));
  auto client = NewStdioClientWithEnv("node", {testing::FakeScript("stubborn.mjs")}, {}, nullptr);
  ASSERT_FALSE(client->Connect());
  int pid = client->Pid();
  // The error tells how the child ended, not that it is still there: it outlasted the 300 ms
  // allowed and was then killed, as the next check shows.
  Error err = client->Close();
  EXPECT_EQ(err.Message(), "unresponsive subprocess");
  EXPECT_FALSE(Alive(pid));
  // The duration is set through a static function and not per client, so 300 ms would otherwise
  // carry over to later tests in this process.
  StdioClient::SetTerminateDurationForTesting(std::chrono::seconds(3));
}

TEST(ManagerTest, RegistrationRules) {
  auto m = NewManagerWithEnv({}, nullptr);
  EXPECT_EQ(m->AddServer("  ", ServerConfig{}).Message(), "MCP server name is required");
  ServerConfig bad;
  bad.Type = "carrier-pigeon";
  EXPECT_EQ(m->AddServer("x", bad).Message(), "unknown server type: carrier-pigeon");
  // A failed AddServer leaves no entry, whereas AddServerBestEffort below returns the same error
  // but keeps the server listed with it.
  EXPECT_FALSE(m->HasServer("x"));
  // The blanks around the name are trimmed before it is stored, since the lookups below use
  // "docs".
  EXPECT_EQ(m->AddServerBestEffort(" docs ", bad).Message(), "unknown server type: carrier-pigeon");
  EXPECT_TRUE(m->HasServer("docs"));
  auto rows = m->ListServers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Enabled);
  EXPECT_EQ(rows[0].Health, "disconnected");
  EXPECT_EQ(rows[0].Error, "unknown server type: carrier-pigeon");
  EXPECT_FALSE(m->EnableServer("docs"));  // enabled without a client: nothing happens
  ASSERT_FALSE(m->DisableServer("docs"));
  // Disabling also clears the stored connection error.
  EXPECT_EQ(m->ListServers()[0].Error, "");
  EXPECT_FALSE(m->ListServers()[0].Enabled);
  EXPECT_EQ(m->EnableServer("nope").Message(), "unknown MCP server: nope");
  EXPECT_EQ(m->DisableServer("nope").Message(), "unknown MCP server: nope");
  // Removing an unknown name succeeds quietly, unlike enabling or disabling one.
  EXPECT_FALSE(m->RemoveServer("nope"));
  EXPECT_FALSE(m->RemoveServer("docs"));
  EXPECT_TRUE(m->ListServers().empty());
}

TEST(ManagerTest, FailedHTTPCallDegradesWithoutRestart) {
  auto server = testutil::NewHTTPTestServer();
  ASSERT_TRUE(server.ok());
  std::atomic<bool> fail{true};
  server.value()->HandleFunc("POST", "/mcp", [&fail](const testutil::RecordedRequest& req) {
    // FakeMCPReply answers the handshake and the tool listing itself, so the manager connects
    // normally although fail is already true; only the tool call gets the 500.
    return testing::FakeMCPReply(req, [&fail](const nlohmann::json& id) {
      if (fail) return testutil::ResponseScript(500);
      nlohmann::json out = {
          {"jsonrpc", "2.0"}, {"id", id}, {"result", {{"content", nlohmann::json::array()}}}};
      testutil::ResponseScript s(200);
      s.SetHeader("Content-Type", "application/json");
      s.Body(out.dump());
      return s;
    });
  });
  ServerConfig c;
  c.Type = "http";
  c.URL = server.value()->URL() + "/mcp";
  auto m = NewManagerWithEnv({{"remote", c}}, nullptr);
  auto client = m->ClientForTesting("remote");
  ASSERT_TRUE(client);
  EXPECT_FALSE(m->CallToolTyped(Background(), "mcp_remote_t", "").ok());
  EXPECT_EQ(HealthOf(*m, "remote"), "degraded");
  // The client object is unchanged, so the later success comes from the same connection object and
  // not from a replacement.
  EXPECT_EQ(m->ClientForTesting("remote"), client);
  fail = false;
  EXPECT_TRUE(m->CallToolTyped(Background(), "mcp_remote_t", "").ok());
  EXPECT_EQ(HealthOf(*m, "remote"), "healthy");
  m->Close();
}

TEST(ManagerPreparedTest, ConnectsInBackgroundAndRetriesOnTheClock) {
  ASSERT_TRUE(testing::PeersInstalled());
  FakeClock clock;
  ServerConfig broken;
  broken.Type = "stdio";
  broken.Command = "/nonexistent/mcp-server";
  std::pair<Context, CancelFunc> cancellable = WithCancel(Background());
  Context ctx = cancellable.first;
  CancelFunc cancel = cancellable.second;
  auto m = NewPreparedManager(
      {{"good", StdioConfig(testing::FakeScript("faults.mjs"))}, {"broken", broken}}, nullptr, ctx);
  m->SetClockForTesting(&clock);
  // Preparing a manager only registers its servers; nothing connects until ConnectPrepared runs.
  EXPECT_EQ(HealthOf(*m, "good"), "disconnected");
  EXPECT_FALSE(m->HasTools());
  std::atomic<int> attempts{0};
  // Installed before the connector thread starts, so every attempt goes through it. It counts
  // attempts for the broken server alone and still builds real clients for both.
  m->SetClientFactoryForTesting(
      [&attempts](const ServerConfig& config) -> Result<std::shared_ptr<ContextClient>> {
        if (config.Command == "/nonexistent/mcp-server") ++attempts;
        return std::shared_ptr<ContextClient>(
            NewStdioClientWithEnv(config.Command, config.Args, config.Env, nullptr));
      });
  std::mutex reg_mu;
  std::vector<std::string> registered;
  // The callback below appends to registered without locking, and relies on ConnectPrepared to
  // hold reg_mu through these two functions.
  RegistrationLock lock{[&reg_mu] { reg_mu.lock(); }, [&reg_mu] { reg_mu.unlock(); }};
  std::thread connector([&] {
    m->ConnectPrepared(ctx, lock,
                       [&registered](bool, const ToolDef& t) { registered.push_back(t.Name); });
  });
  // The failing server waits for its retry step on the clock; the good one is up.
  ASSERT_FALSE(clock.BlockUntilWaiters(1, Background()));
  // The good server is a real process that starts in real time, so this waits up to 1000 x 10 ms =
  // 10 s without moving the fake clock.
  for (int i = 0; i < 1000 && HealthOf(*m, "good") != "healthy"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(HealthOf(*m, "good"), "healthy");
  EXPECT_EQ(attempts.load(), 1);
  clock.Advance(preparedRetryInterval);
  // A new waiter means that the second attempt has failed and the next pause has begun, so the
  // count can be read without a race.
  ASSERT_FALSE(clock.BlockUntilWaiters(1, Background()));
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_NE(m->ListServers().size(), 0u);
  // The broken server can never connect, so cancelling the context is what ends the retries and
  // lets join return.
  cancel();
  connector.join();
  {
    std::lock_guard<std::mutex> g(reg_mu);
    EXPECT_NE(std::find(registered.begin(), registered.end(), prefixToolName("good", "ok")),
              registered.end());
  }
  m->Close();
}

}  // namespace
}  // namespace quelt::mcp
