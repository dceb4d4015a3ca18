// The server's hook on the agent's skill reloads: once started, each reload brings the skill
// market's runtime in line again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/agent.h"
#include "frontend/appserver/browser_runtime.h"
#include "frontend/appserver/server.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

// A skills service whose reload runs the hook it was given, as the real loader's does.
class HookedSkills final : public agent::SkillsService {
 public:
  Error RegisterSkillFromDir(std::string_view) override { return Error(); }
  Error RegisterSkillFromDirAs(std::string_view, std::string_view) override { return Error(); }
  int UnregisterSkillsUnderDir(std::string_view) override { return 0; }
  std::vector<agent::Skill> SkillsSnapshot() const override { return {}; }
  std::vector<agent::Skill> ReloadSkills() override {
    // The hook is copied under the lock and called after the lock is released. std::mutex is not
    // recursive, so a hook that called SetReloadHook while the lock was still held would deadlock.
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook();
    return {};
  }
  void SetReloadHook(std::function<void()> hook) override {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  void StopWatching() override {}

 private:
  std::mutex mu_;
  std::function<void()> hook_;
};

// Stands in for the skill market and only counts the calls. The count is atomic, so it stays exact
// if a reload arrives on another thread.
class CountingMarket final : public SkillMarketLifecycle {
 public:
  Error ReconcileRuntime(const Context&) override {
    reconciled++;
    return Error();
  }
  std::atomic<int> reconciled{0};
};

TEST(SkillReloadHookTest, ReloadsReconcileTheMarketOnceStarted) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  config::AgentConfig cfg;
  cfg.Home = (*home)->Path();
  cfg.Workspace = (*home)->Join("ws");
  auto skills = std::make_shared<HookedSkills>();
  agent::Options agent_options;
  // The factory hands out the test's own object, so calling ReloadSkills on it below reaches the
  // same hook slot that the agent's skills service exposes.
  agent_options.Services.NewSkills = [skills](const std::string&, bool,
                                              const startup::Controller&) { return skills; };
  std::shared_ptr<agent::Agent> agent =
      agent::NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(agent_options));

  auto market = std::make_shared<CountingMarket>();
  startup::Controller controller = startup::New();
  ServerOptions opts;
  opts.Mode = "desktop";
  // Every variable looked up through this function reads as unset, so the environment of the
  // machine running the test does not reach the server this way.
  opts.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  opts.Startup = controller;
  opts.Services.SkillMarket = market;
  Result<std::shared_ptr<Server>> server = NewServer(agent, cfg.Workspace, "", {opts});
  ASSERT_TRUE(server.ok()) << server.err().Message();

  skills->ReloadSkills();
  EXPECT_EQ(market->reconciled.load(), 0) << "nothing is reconciled before the server starts";
  // Release runs the registered start-up steps, and the last of them reconciles the market, which
  // takes the count from 0 to 1. An Error converts to true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(controller.Release([] { return Error(); }));
  const int after_start = market->reconciled.load();
  EXPECT_EQ(after_start, 1) << "the final start-up step reconciles once";
  skills->ReloadSkills();
  // Measured against the count after the start, so exactly one more call must come from this
  // reload: 1 becomes 2.
  EXPECT_EQ(market->reconciled.load(), after_start + 1);
  controller.Close();
  agent->Shutdown();
  agent->Close().IgnoreError();
}

}  // namespace
}  // namespace quelt::appserver
