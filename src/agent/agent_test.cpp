/*
 * Builds agents on a temporary home with fake host services and checks how configuration and
 * runtime profile shape them, and how they close and shut down. The fakes do no real work: they
 * write to one shared ServiceLog, and the tests read its counters to learn what was made, started
 * or stopped. Build installs the fakes, while cfg comes from the fixture and is changed before
 * building. The later tests depend on order: closing ends subscriptions and requests, and shutdown
 * waits for the start-up controller's tasks before it stops servers and watchers.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/testing/agent_test_home.h"
#include "base/file.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

// Counts what the agent does with its host services.
struct ServiceLog {
  // Counts add up over all the agents a test builds, since nothing resets them. The specs are kept
  // whole, so a test can check both how many managers were asked for and with what.
  std::atomic<int> bundles{0}, skills{0}, watchedSkills{0}, watcherStops{0}, mcpCloses{0},
      notebookCloses{0}, catalogStarts{0}, catalogCloses{0}, pauses{0};
  std::vector<MCPManagerSpec> mcpSpecs;
};

// Holds a plain pointer to the log, as the other fakes do, so the log must outlive every agent
// that uses them.
struct FakeMCP : MCPManager {
  explicit FakeMCP(ServiceLog* l) : log(l) {}
  void Close() override { log->mcpCloses++; }
  std::vector<MCPServerStatus> ListServers() override { return {}; }
  ServiceLog* log;
};
// Remembers registered directories in order and reports each as a skill whose slug is the
// directory path. Nothing is read from disk, so paths such as "/skills/a" need not exist.
struct FakeSkills : SkillsService {
  explicit FakeSkills(ServiceLog* l) : log(l) {}
  Error RegisterSkillFromDir(std::string_view dir) override {
    registered.push_back(std::string(dir));
    return Error();
  }
  // The given name is ignored: the skill is recorded under its directory, as with plain
  // registration.
  Error RegisterSkillFromDirAs(std::string_view dir, std::string_view) override {
    return RegisterSkillFromDir(dir);
  }
  // Removes everything whatever directory is given, and returns how many entries there were. A
  // test that needs real prefix matching cannot use this fake.
  int UnregisterSkillsUnderDir(std::string_view) override {
    const int n = static_cast<int>(registered.size());
    registered.clear();
    return n;
  }
  std::vector<Skill> SkillsSnapshot() const override {
    std::vector<Skill> out;
    for (const auto& dir : registered) out.push_back(Skill{.Slug = dir});
    return out;
  }
  std::vector<Skill> ReloadSkills() override { return SkillsSnapshot(); }
  void SetReloadHook(std::function<void()>) override {}
  void StopWatching() override { log->watcherStops++; }
  ServiceLog* log;
  std::vector<std::string> registered;
};
struct FakeNotebook : NotebookService {
  explicit FakeNotebook(ServiceLog* l) : log(l) {}
  void Close() override { log->notebookCloses++; }
  ServiceLog* log;
};
// Counts each call, repeated ones included, so the log shows how often the agent called and not
// merely whether it did.
struct FakeCatalog : ModelCatalog {
  explicit FakeCatalog(ServiceLog* l) : log(l) {}
  void Start() override { log->catalogStarts++; }
  void Close() override { log->catalogCloses++; }
  ServiceLog* log;
};
struct FakeLegacy : LegacyHistoryImporter {
  explicit FakeLegacy(ServiceLog* l) : log(l) {}
  void Pause() override { log->pauses++; }
  ServiceLog* log;
};

// Each factory captures the log pointer and makes a new fake per call. The returned services can
// be copied freely, but the log has to stay alive as long as they do.
HostServices FakeServices(ServiceLog* log) {
  HostServices s;
  s.EnsureRuntimeBundle = [log](const config::RuntimeConfig&) {
    log->bundles++;
    // A null bundle with no error counts as success, so the agent is built without real tools on
    // disk.
    return std::pair<std::shared_ptr<tools::RuntimeBundle>, Error>(nullptr, Error());
  };
  s.NewSkills = [log](const std::string&, bool watch, const startup::Controller&) {
    log->skills++;
    // The factory is called with and without watching; the separate count lets a test tell the two
    // apart.
    if (watch) log->watchedSkills++;
    return std::make_shared<FakeSkills>(log);
  };
  s.NewMCPManager = [log](const MCPManagerSpec& spec) {
    log->mcpSpecs.push_back(spec);
    return std::make_shared<FakeMCP>(log);
  };
  s.NewNotebook = [log](const startup::Controller&) { return std::make_shared<FakeNotebook>(log); };
  return s;
}

class AgentTest : public testing::AgentHomeTest {
 protected:
  // Overwrites any Services in the given options with the fakes. It reads cfg at the time of the
  // call, so changes to cfg must come first.
  std::shared_ptr<Agent> Build(Options options = {}, config::MemoryConfig memory = {},
                               config::MCPServerMap servers = {}) {
    options.Services = FakeServices(&log);
    return NewAgentWithOptions(cfg, nullptr, memory, servers, std::move(options));
  }

  // A fixture member, so it outlives the agents that the tests hold in local variables.
  ServiceLog log;
};

// Each case changes a fresh configuration, builds an agent and checks one resulting default. A
// zero often means "use the default": 0 tokens gives 4096 and persisting every 0 turns gives 5.
// For the tool time-out a zero stays zero.
TEST_F(AgentTest, TurnDefaultsFromConfiguration) {
  struct Case {
    std::string name;
    std::function<void(config::AgentConfig&, config::MemoryConfig&)> set;
    std::function<void(const Agent&)> check;
  };
  const std::vector<Case> cases = {
      {"max tokens 0", [](auto& c, auto&) { c.MaxTokens = 0; },
       [](const Agent& a) { EXPECT_EQ(a.turnDefaults().maxTokens, 4096); }},
      {"max tokens 8192", [](auto& c, auto&) { c.MaxTokens = 8192; },
       [](const Agent& a) { EXPECT_EQ(a.turnDefaults().maxTokens, 8192); }},
      {"iterations general", [](auto& c, auto&) { c.MaxToolIterations = 0; },
       [](const Agent& a) { EXPECT_EQ(a.maxToolIterations(), 1200); }},
      {"iterations bioinformatics",
       [](auto& c, auto&) {
         // The profile chooses the default only when no limit is set: 0 gives 12000 here against
         // 1200 for the general profile. An explicit 40 wins under both.
         c.Profile = "bioinformatics";
         c.MaxToolIterations = 0;
       },
       [](const Agent& a) { EXPECT_EQ(a.maxToolIterations(), 12000); }},
      {"iterations 40 general", [](auto& c, auto&) { c.MaxToolIterations = 40; },
       [](const Agent& a) {
         EXPECT_EQ(a.maxToolIterations(), 40);
         // An explicit limit is also passed on as the profile override, so both values have to
         // agree.
         EXPECT_EQ(a.turnDefaults().profileMaxOverride, 40);
       }},
      {"iterations 40 bioinformatics",
       [](auto& c, auto&) {
         c.Profile = "bioinformatics";
         c.MaxToolIterations = 40;
       },
       [](const Agent& a) { EXPECT_EQ(a.maxToolIterations(), 40); }},
      {"no tool time-out", [](auto& c, auto&) { c.ToolTimeoutMs = 0; },
       [](const Agent& a) { EXPECT_EQ(a.turnDefaults().toolTimeout.count(), 0); }},
      {"tool time-out 30 s", [](auto& c, auto&) { c.ToolTimeoutMs = 30000; },
       [](const Agent& a) { EXPECT_EQ(a.turnDefaults().toolTimeout, std::chrono::seconds(30)); }},
      {"every 0 turns", [](auto&, auto& m) { m.AutoPersist.EveryNTurns = 0; },
       [](const Agent& a) { EXPECT_EQ(a.memoryConfig().AutoPersist.EveryNTurns, 5); }},
      {"every 3 turns", [](auto&, auto& m) { m.AutoPersist.EveryNTurns = 3; },
       [](const Agent& a) { EXPECT_EQ(a.memoryConfig().AutoPersist.EveryNTurns, 3); }},
      {"context strategy",
       [](auto& c, auto&) {
         // With no context manager named, the name is taken from ContextStrategy; the empty value
         // is set so that nothing hides the fallback.
         c.ContextManager = "";
         c.ContextStrategy = "legacy";
       },
       [](const Agent& a) { EXPECT_EQ(a.turnDefaults().contextManagerName, "legacy"); }},
  };
  const config::AgentConfig base = cfg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the saved configuration, so the profile or limit of one case does not leak
    // into the next.
    cfg = base;
    config::MemoryConfig memory;
    c.set(cfg, memory);
    auto agent = Build({}, memory);
    c.check(*agent);
  }
}

// Memory and a server are both configured here, so their absence shows that the web profile left
// them out. Skills are still made once, but without a watcher.
TEST_F(AgentTest, WebProfileStartsNoHostService) {
  Options options;
  options.RuntimeProfile = "web";
  options.MaxConcurrentRuns = 4;
  options.MaxConcurrentRunsPerUser = 1;
  config::MemoryConfig memory;
  memory.Enabled = true;
  config::MCPServerMap servers{{"files", config::MCPServerConfig{}}};
  auto agent = Build(std::move(options), memory, servers);

  EXPECT_EQ(agent->RuntimeProfile(), "web");
  EXPECT_FALSE(agent->MemoryEnabled());
  EXPECT_EQ(log.bundles.load(), 0);
  EXPECT_EQ(log.skills.load(), 1);
  EXPECT_EQ(log.watchedSkills.load(), 0);
  EXPECT_EQ(agent->mcpManager(), nullptr);
  EXPECT_EQ(agent->bioService(), nullptr);
  auto limiter = agent->ExecutionLimiter();
  ASSERT_TRUE(static_cast<bool>(limiter));
  // Each user may hold one of the four slots. The first user's second attempt fails with three
  // slots still free, and the second user then succeeds, so the refusal comes from the limit per
  // user.
  auto [release1, ok1] = limiter.TryAcquireForUser("u1");
  EXPECT_TRUE(ok1);
  EXPECT_FALSE(limiter.TryAcquireForUser("u1").second) << "the per-tenant limit applies";
  auto [release2, ok2] = limiter.TryAcquireForUser("u2");
  EXPECT_TRUE(ok2);
  release1();
  release2();
}

// The client profile is the one used when the options name none. It prepares the bundle, watches
// skills and keeps memory on, but sets no execution limiter.
TEST_F(AgentTest, ClientProfileHostServicesAndMCPManager) {
  config::MemoryConfig memory;
  memory.Enabled = true;
  {
    // The inner scope ends the first agent before the second opens the same home. The first made
    // no manager, so the single spec checked later belongs to the second.
    auto agent = Build({}, memory);
    EXPECT_TRUE(agent->MemoryEnabled());
    EXPECT_EQ(log.bundles.load(), 1);
    EXPECT_EQ(log.watchedSkills.load(), 1);
    EXPECT_NE(agent->bioService(), nullptr);
    EXPECT_FALSE(static_cast<bool>(agent->ExecutionLimiter()));
    // No servers and no controller: nothing to connect, no manager.
    EXPECT_EQ(agent->mcpManager(), nullptr);
  }
  Options deferred;
  // With a start-up controller the manager is made even for an empty server list, and its spec is
  // marked as prepared.
  deferred.Startup = startup::New();
  auto agent = Build(std::move(deferred));
  ASSERT_NE(agent->mcpManager(), nullptr);
  ASSERT_EQ(log.mcpSpecs.size(), 1u);
  EXPECT_TRUE(log.mcpSpecs[0].Prepared);
  EXPECT_TRUE(log.mcpSpecs[0].Servers.empty());
  agent->Shutdown();
}

// Always names the directory it was given, so a test can see whether the agent followed it.
struct FakeRecovery : DesktopRecovery {
  explicit FakeRecovery(std::string dir) : dir(std::move(dir)) {}
  std::string ActiveStoreDir() const override { return dir; }
  std::string dir;
};

// Both profiles get the same recovery object. The client keeps its sessions in the recovered
// directory, while web ignores it and stays with "sessions" under the home.
TEST_F(AgentTest, DesktopRecoveryChoosesTheStoreOutsideWeb) {
  for (const char* profile : {"client", "web"}) {
    SCOPED_TRACE(profile);
    Options options;
    options.RuntimeProfile = profile;
    options.DesktopRecovery = std::make_shared<FakeRecovery>(home->Join("recovered"));
    auto agent = Build(std::move(options));
    EXPECT_EQ(agent->sessions().DataDir(),
              std::string(profile) == "web" ? home->Join("sessions") : home->Join("recovered"));
  }
}

// Only find_tools depends on the deferral setting; ask_user and task_write must be registered
// either way.
TEST_F(AgentTest, ToolDeferralRegistersFindTools) {
  for (bool deferral : {false, true}) {
    cfg.ToolDeferral = deferral;
    auto agent = Build();
    EXPECT_EQ(agent->ToolsRegistry()->HasRegisteredTool("find_tools"), deferral);
    EXPECT_EQ(agent->ToolsRegistry()->ToolDeferralEnabled(), deferral);
    EXPECT_TRUE(agent->ToolsRegistry()->HasRegisteredTool("ask_user"));
    EXPECT_TRUE(agent->ToolsRegistry()->HasRegisteredTool("task_write"));
  }
}

TEST_F(AgentTest, SkillsGoThroughTheLoaderWhenThereIsOne) {
  auto with_loader = Build();
  // An Error is true when something failed, so EXPECT_FALSE means that the registration succeeded.
  EXPECT_FALSE(with_loader->RegisterSkillFromDir("/skills/a"));
  ASSERT_EQ(with_loader->SkillsSnapshot().size(), 1u);
  EXPECT_EQ(with_loader->UnregisterSkillsUnderDir("/skills"), 1);

  // Built without the helper, since that would install the fake loader. Registering then gives an
  // error, while removing, listing and reloading quietly do nothing.
  auto without = NewAgentWithOptions(cfg, nullptr, {}, {}, {});
  EXPECT_EQ(without->RegisterSkillFromDir("/skills/a").Message(),
            "skills loader is not configured");
  EXPECT_EQ(without->RegisterSkillFromDirAs("/skills/a", "a").Message(),
            "skills loader is not configured");
  EXPECT_EQ(without->UnregisterSkillsUnderDir("/skills"), 0);
  EXPECT_TRUE(without->SkillsSnapshot().empty());
  without->ReloadLocalSkills();
}

// The request itself succeeds and the refusal arrives as an error event, so callers must look at
// the answer's type as well as its status. The event carries the operation's ID and names its
// kind.
TEST_F(AgentTest, UnhandledKindIsAnsweredUnimplemented) {
  auto agent = Build();
  auto op = std::make_unique<protocol::OpApproveExec>();
  op->ID = "a1";
  auto answer = agent->Request(Background(), std::move(op));
  ASSERT_TRUE(answer.ok()) << answer.err().Message();
  auto* err = dynamic_cast<const protocol::EventError*>(answer->get());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->ID, "a1");
  EXPECT_EQ(err->Code, "unimplemented");
  EXPECT_EQ(err->Message, "op \"approve_exec\" is not handled by the agent dispatcher yet");
}

// Closing twice must succeed both times, with the importer paused and the notebook closed only
// once.
TEST_F(AgentTest, CloseOnceThenEverythingEndsAtOnce) {
  Options options;
  options.Catalog = std::make_shared<FakeCatalog>(&log);
  auto agent = Build(std::move(options));
  agent->SetLegacyHistoryImporter(std::make_shared<FakeLegacy>(&log));
  EXPECT_EQ(log.catalogStarts.load(), 1);
  // Both subscriptions are opened before the close, so that the test can see them end.
  auto [events, cancel] = agent->Subscribe();
  auto loss_aware = agent->SubscribeLossAware();

  EXPECT_FALSE(agent->Close());
  EXPECT_FALSE(agent->Close());
  EXPECT_EQ(log.catalogCloses.load(), 2) << "the catalogue stops on every call";
  EXPECT_EQ(log.pauses.load(), 1);
  EXPECT_EQ(log.notebookCloses.load(), 1);
  EXPECT_EQ(log.mcpCloses.load(), 0) << "servers stop at shutdown, not at close";

  // The plain subscription merely ends, whereas the loss-aware one also gives the reason.
  EXPECT_FALSE(events.Recv(Background()).has_value());
  EXPECT_FALSE(loss_aware->Events().Recv(Background()).has_value());
  EXPECT_TRUE(Is(loss_aware->Err(), ErrAgentClosed));
  auto op = std::make_unique<protocol::OpListSessions>();
  op->ID = "late";
  EXPECT_TRUE(Is(agent->Request(Background(), std::move(op)).err(), ErrAgentClosed));
  // Subscribing after the close still returns an object; its error is set at once, so callers have
  // to check it.
  EXPECT_TRUE(Is(agent->SubscribeLossAware()->Err(), ErrAgentClosed));
}

// A shutdown that cannot wait for the running task must leave servers and watchers running, and a
// later call must be able to finish the job.
TEST_F(AgentTest, ShutdownStopsWhenTheControllersTasksOutliveTheContext) {
  Options options;
  options.Startup = startup::New();
  config::MCPServerMap servers{{"files", config::MCPServerConfig{}}};
  // Keeps a handle on the controller, because the options are moved into the agent on the next
  // line.
  auto controller = options.Startup;
  auto agent = Build(std::move(options), {}, servers);
  ASSERT_FALSE(controller.Release([] { return Error(); }));
  std::promise<void> release;
  // Shared, because the task captures it by copy and a plain future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  TaskGroup owner;
  // The task must be under way: one that has not started yet is skipped at close.
  std::promise<void> running;
  controller.Go(
      controller.Context(),
      [&running, released](const Context&) {
        running.set_value();
        released.wait();
      },
      owner);
  running.get_future().wait();

  // This context is cancelled before use, so the shutdown gives up while the task is still
  // blocked. The zero counts show that it stopped before reaching the services.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(agent->ShutdownContext(ended), Canceled));
  EXPECT_EQ(log.mcpCloses.load(), 0);
  EXPECT_EQ(log.watcherStops.load(), 0);

  // Lets the task end, so the second shutdown can wait it out and then stop each service once.
  release.set_value();
  EXPECT_FALSE(agent->ShutdownContext(Background()));
  EXPECT_EQ(log.mcpCloses.load(), 1);
  EXPECT_EQ(log.watcherStops.load(), 1);
  EXPECT_EQ(log.notebookCloses.load(), 1);
  // The task refers to a local promise, so it must be finished before this function's variables go
  // away.
  owner.Wait();
}

// Checks both sides of the release: the old file survives building the agent and disappears only
// after the controller is released.
TEST_F(AgentTest, ReleasedControllerStartsTheToolOutputSweeper) {
  // A spilled output nine days old, past any retention.
  const std::string old_output = home->Join("tool-outputs/session_x/gone.log");
  ASSERT_FALSE(MkdirAll(home->Join("tool-outputs/session_x"), 0700));
  ASSERT_FALSE(WriteFile(old_output, "x", 0600));
  // Nine days are 9 * 24 * 3600 = 777600 seconds. Access and modification times are both set back,
  // so the file looks old by either.
  const timeval old_time{Time::Now().Unix() - 9 * 24 * 3600, 0};
  const timeval times[2] = {old_time, old_time};
  ASSERT_EQ(::utimes(old_output.c_str(), times), 0);

  Options options;
  options.Startup = startup::New();
  auto controller = options.Startup;
  auto agent = Build(std::move(options));
  EXPECT_TRUE(Lstat(old_output).ok()) << "nothing is swept before the server listens";
  // The release lets the sweeper start in the background, so the removal is waited for; the wait
  // ends only when the file is gone.
  ASSERT_FALSE(controller.Release([] { return Error(); }));
  while (Lstat(old_output).ok()) std::this_thread::yield();
  // The sweeper waits for its next round; dropping the agent stops it.
  agent.reset();
}

}  // namespace
}  // namespace quelt::agent
