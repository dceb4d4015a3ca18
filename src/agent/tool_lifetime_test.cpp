// Tool tasks belong to the process, not to their agent: a tool that ignored its cancellation can
// end after its agent is gone. Its release and whatever it reaches through its context (its live
// output, its execution slot) then find the agent gone instead of freed memory; the sanitizer
// build reports any use after free.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/testing/agent_test_home.h"
#include "agent/testing/stuck_tool.h"
#include "session/sqlite_store.h"
#include "tools/context_values.h"
#include "tools/execution_limiter.h"
#include "tools/test_tools.h"

namespace quelt::agent {
namespace {

class ToolLifetimeTest : public testing::AgentHomeTest {
 protected:
  void TearDown() override { session::CloseDatabase(home->Join("sessions")).IgnoreError(); }

  // A turn whose one call gives up on the stuck tool at its time-out; the agent then closes and
  // goes away while the tool still runs.
  void TurnThenDropTheAgent(const testing::StuckTool& stuck,
                            std::function<void(const Context&)> after) {
    cfg.ToolTimeoutMs = 50;
    Options options;
    options.Loop = std::make_shared<testing::OneToolCallLoop>("stuck");
    std::shared_ptr<Agent> agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
    auto [events, unsubscribe] = agent->Subscribe();
    agent->ToolsRegistry()->Register("stuck", "", tools::testing::Schema(),
                                     stuck.Fn(std::move(after)));
    auto turn = std::make_unique<protocol::OpUserTurn>();
    turn->ID = "run_late";
    turn->Text = "wait for it";
    turn->PermissionMode = "full";
    ASSERT_FALSE(agent->Submit(Background(), std::move(turn)));
    testing::CollectEvents(events, "run_late", [](const protocol::Event& e) {
      return dynamic_cast<const protocol::EventTurnComplete*>(&e) != nullptr;
    });
    EXPECT_FALSE(agent->Close());
    unsubscribe();
  }
};

TEST_F(ToolLifetimeTest, AReleaseAfterItsAgentIsGoneChangesNothing) {
  testing::StuckTool stuck;
  TurnThenDropTheAgent(stuck, nullptr);
  stuck.Release();
  waitForToolCallTasks();
}

TEST_F(ToolLifetimeTest, WhatAToolReachesAfterItsAgentIsGoneFindsItGone) {
  testing::StuckTool stuck;
  std::atomic<bool> reached{false};
  bool slot = true;
  TurnThenDropTheAgent(stuck, [&](const Context& ctx) {
    tools::EmitToolOutput(ctx, "late output");
    slot = tools::HasExecutionSlot(ctx);
    reached = true;
  });
  stuck.Release();
  waitForToolCallTasks();
  EXPECT_TRUE(reached.load());
  EXPECT_FALSE(slot) << "the run the tool belonged to is gone with its agent";
}

}  // namespace
}  // namespace quelt::agent
