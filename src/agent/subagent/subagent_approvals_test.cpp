/*
 * Runs a sub-agent inside an admitted run against a scripted model server and checks what becomes
 * of an approval still waiting when it ends. SetUp joins the run, the tool registry and the
 * runner, and installs a finaliser callback that logs each call in finalized and returns
 * finalizerAnswer. That answer is read when the callback runs, so a test picks success or failure
 * by setting it before RunWithApproval.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/run/run_execution.h"
#include "agent/subagent/subagent_runner.h"
#include "agent/testing/run_lifecycle_test_fixture.h"
#include "base/file.h"
#include "base/path.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"
#include "tools/context_values.h"
#include "tools/file_read_guard.h"
#include "tools/subagent_outcome.h"

namespace quelt::agent {
namespace {

using testutil::OpenAIStream;

// A sub-agent of a real admitted run whose tool call waits for the user's approval: when it ends,
// the hosting server's finaliser is told which batches to finish.
class SubAgentApprovalsTest : public testing::RunLifecycleTest {
 protected:
  void SetUp() override {
    RunLifecycleTest::SetUp();
    Build();
    // The callback counts cancellations of the parent run, which tells the two outcomes apart: 0
    // after a clean finish, 1 after a finaliser failure.
    owner = Admit("s1", "r1", [this] { cancelled++; });
    ASSERT_TRUE(owner);
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    char buf[PATH_MAX];
    // Resolves symbolic links first, so the registry gets real paths even when the temporary home
    // lies behind a link.
    ASSERT_NE(::realpath(home_->Path().c_str(), buf), nullptr);
    const std::string ws = filepath::Join(buf, "ws");
    ASSERT_FALSE(MkdirAll(ws, 0755));
    registry_ = tools::NewRegistry(
        filepath::Join(buf, "sys"), ws,
        {tools::WithoutHostPersistence(),
         tools::WithFileReadGuard(std::make_shared<tools::fileReadGuard>("off"))});
    // Every command but a read-only one waits for the user.
    registry_->SetMode("confirm");
    SubAgentRunnerOptions o;
    o.registry = registry_;
    o.definitions = [] { return builtinAgentDefs(); };
    runner_ = std::make_shared<SubAgentRunner>(std::move(o));
    runner_->ConfigureProvider(provider::NewOpenAI("k", fake_->BaseURL(), nullptr), "m");
    lifecycle->SetRunInteractionCommitter(
        nullptr, nullptr,
        [this](const std::string& sid, const std::string& run_id,
               const std::vector<std::string>& batches) {
          finalized.push_back(sid + "/" + run_id + " " + std::to_string(batches.size()));
          for (const std::string& b : batches) EXPECT_TRUE(b.starts_with("approval_batch_")) << b;
          return finalizerAnswer;
        });
  }

  tools::SubAgentRunResult RunWithApproval() {
    // Replies are used in the order queued: first a tool call that must wait, since touch is not
    // read-only, then the text that ends the sub-agent with the approval unanswered.
    fake_->Enqueue(OpenAIStream()
                       .ToolCall(0, "c1", "exec", R"({"command":"touch made.txt"})")
                       .Finish("tool_calls")
                       .Done());
    fake_->Enqueue(OpenAIStream().Content("could not touch it").Finish("stop").Done());
    // Ties the sub-agent to the admitted run, which is how the finaliser comes to be told s1 and
    // r1.
    Context ctx =
        tools::WithSessionID(contextWithRunExecution(Background(), *lifecycle, "s1", owner), "s1");
    return runner_->Run(ctx, "explore", "make a file");
  }

  std::shared_ptr<inFlightTurn> owner;
  std::atomic<int> cancelled{0};
  std::vector<std::string> finalized;
  Error finalizerAnswer;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<SubAgentRunner> runner_;
};

TEST_F(SubAgentApprovalsTest, TheBatchesItLeftAreFinishedWhenItEnds) {
  tools::SubAgentRunResult r = RunWithApproval();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.text, "could not touch it");
  // One call for session s1 and run r1 with one batch, left by the single exec call.
  EXPECT_EQ(finalized, (std::vector<std::string>{"s1/r1 1"}));
  EXPECT_EQ(cancelled.load(), 0);
}

TEST_F(SubAgentApprovalsTest, AFinaliserFailureFailsTheSubAgentAndHandsTheRunToRecovery) {
  finalizerAnswer = NewError("approval store unavailable");
  tools::SubAgentRunResult r = RunWithApproval();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("sub-agent explore failed: approval store unavailable"))
      << r.err.Message();
  // What it found before it ended goes back to the parent with the failure.
  EXPECT_TRUE(Is(r.err, tools::ErrSubagentPartial));
  EXPECT_NE(r.text.find("approval store unavailable"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("could not touch it"), std::string::npos) << r.text;
  EXPECT_EQ(cancelled.load(), 1);
  // The run is left with a reason for recovery, and its stored error has a different prefix from
  // the one the parent agent receives.
  WithOwner(owner, [](inFlightTurn& o) {
    EXPECT_EQ(o.endReason, "awaiting_recovery");
    ASSERT_TRUE(o.blockedErr);
    EXPECT_EQ(o.blockedErr.Message(), "finish sub-agent interactions: approval store unavailable");
  });
}

}  // namespace
}  // namespace quelt::agent
