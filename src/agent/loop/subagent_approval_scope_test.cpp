/*
 * Drives finishSubagentApprovalScope with a run admitted through the lifecycle fixture and a
 * finaliser that records its arguments. The context carries both the run and the scope of batches,
 * and the tests vary each of them. The outcome is read from the returned error, the cancel count
 * and the state of the in-flight turn.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent/loop/loop_approval_batch.h"
#include "agent/run/run_execution.h"
#include "agent/testing/run_lifecycle_test_fixture.h"

namespace quelt::agent {
namespace {

// What a sub-agent left waiting for the user, finished through the hosting server's finaliser
// over a real admitted run.
class SubagentApprovalScopeTest : public testing::RunLifecycleTest {
 protected:
  // The order matters: the fixture and Build come before Admit, and run_ctx needs the admitted
  // owner. The cancel callback only counts, so a test can tell whether the run was stopped.
  void SetUp() override {
    RunLifecycleTest::SetUp();
    Build();
    owner = Admit("s1", "r1", [this] { cancelled++; });
    ASSERT_TRUE(owner);
    run_ctx = contextWithRunExecution(Background(), *lifecycle, "s1", owner);
  }
  // A context of the run whose sub-agent opened these batches.
  Context Scoped(const std::vector<std::string>& batches) {
    // Each call makes a fresh scope, so batches never carry over from one context to the next.
    auto scope = std::make_shared<subagentApprovalScope>();
    for (const std::string& b : batches) scope->add(b);
    return contextWithSubagentApprovalScope(run_ctx, scope);
  }
  void InstallFinalizer(Error answer) {
    // Only the third callback is installed, the one that receives the session, the run and the
    // batch ids.
    lifecycle->SetRunInteractionCommitter(
        nullptr, nullptr,
        [this, answer](const std::string& sid, const std::string& run_id,
                       const std::vector<std::string>& batches) {
          // Run and batches go into one flat list, so a single comparison checks the ids, their
          // order and the number of calls.
          calls.push_back(sid + "/" + run_id);
          for (const std::string& b : batches) calls.push_back(b);
          return answer;
        });
  }

  std::shared_ptr<inFlightTurn> owner;
  Context run_ctx;
  std::atomic<int> cancelled{0};
  std::vector<std::string> calls;
};

TEST_F(SubagentApprovalScopeTest, NothingToFinish) {
  // The finaliser would answer with an error, so a success below also shows that it was not
  // reached.
  InstallFinalizer(NewError("not called"));
  auto scope = std::make_shared<subagentApprovalScope>();
  scope->add("b1");
  const Context cases[] = {
      run_ctx,                                                // no scope
      Scoped({}),                                             // a scope without batches
      contextWithSubagentApprovalScope(Background(), scope),  // batches, no run
  };
  for (const Context& ctx : cases) EXPECT_FALSE(finishSubagentApprovalScope(ctx));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(cancelled.load(), 0);
}

TEST_F(SubagentApprovalScopeTest, WithoutAFinaliserTheScopeIsLeftAlone) {
  EXPECT_FALSE(finishSubagentApprovalScope(Scoped({"b1"})));
  EXPECT_EQ(cancelled.load(), 0);
}

TEST_F(SubagentApprovalScopeTest, TheFinaliserGetsTheRunAndItsBatches) {
  InstallFinalizer(Error());
  EXPECT_FALSE(finishSubagentApprovalScope(Scoped({"b1", "b2"})));
  EXPECT_EQ(calls, (std::vector<std::string>{"s1/r1", "b1", "b2"}));
  EXPECT_EQ(cancelled.load(), 0);
  // Success leaves the turn open: no blocking error and no end reason are set.
  WithOwner(owner, [](inFlightTurn& o) {
    EXPECT_FALSE(o.blockedErr);
    EXPECT_EQ(o.endReason, "");
  });
}

TEST_F(SubagentApprovalScopeTest, AFailureLeavesTheRunAwaitingRecovery) {
  InstallFinalizer(NewError("disk gone"));
  Error err = finishSubagentApprovalScope(Scoped({"b1"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk gone");
  // A failed finaliser cancels the run exactly once.
  EXPECT_EQ(cancelled.load(), 1);
  WithOwner(owner, [](inFlightTurn& o) {
    ASSERT_TRUE(o.blockedErr);
    // The caller gets the plain error, while the turn keeps it with a prefix naming the step that
    // failed.
    EXPECT_EQ(o.blockedErr.Message(), "finish sub-agent interactions: disk gone");
    EXPECT_EQ(o.endReason, "awaiting_recovery");
  });
}

}  // namespace
}  // namespace quelt::agent
