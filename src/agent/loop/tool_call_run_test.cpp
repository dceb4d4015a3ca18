/*
 * Checks how tool calls depend on the state of the run that owns them. SetUp admits r1 under s1,
 * binds the owner to ctx and registers a counting tool, so both tests reach the run through ctx.
 * One test calls the tool before and after the run is finished; the other sets a flag on the owner
 * and then varies one input at a time.
 */
#include "agent/loop/tool_call_run.h"

#include <gtest/gtest.h>

#include "agent/loop/loop_config.h"
#include "agent/run/run_execution.h"
#include "agent/testing/run_lifecycle_test_fixture.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::agent {
namespace {

// Tool calls of a real admitted run: the work they take from run control and what an interrupted
// question means.
class ToolCallRunTest : public testing::RunLifecycleTest {
 protected:
  void SetUp() override {
    RunLifecycleTest::SetUp();
    Build();
    owner = Admit("s1", "r1");
    ASSERT_TRUE(owner);
    ctx = contextWithRunExecution(Background(), *lifecycle, "s1", owner);
    cfg.Registry = tools::testing::NewTestRegistry();
    cfg.Registry->Register("counted", "counts", tools::testing::Schema(), counted.Fn("ran"));
  }

  std::shared_ptr<inFlightTurn> owner;
  Context ctx;
  LoopConfig cfg;
  tools::testing::CountingTool counted;
};

TEST_F(ToolCallRunTest, ToolWorkIsAdmittedOnlyWhileTheRunLives) {
  provider::ToolCall call{"c1", "function", {"counted", "{}"}};
  toolCallResult ran = executeToolCall(ctx, cfg, call);
  EXPECT_EQ(ran.result, "ran");
  EXPECT_FALSE(ran.err);
  WithOwner(owner,
            [](inFlightTurn& o) { EXPECT_EQ(o.toolWork, 0) << "released when it returned"; });

  // Once the run is finished, the same call must come back as an error with the canceled text. The
  // counter staying at 1 shows that the tool function was not entered again.
  lifecycle->finishRun("s1", owner);
  toolCallResult refused = executeToolCall(ctx, cfg, call);
  EXPECT_EQ(refused.result, "[tool counted canceled]");
  EXPECT_TRUE(refused.err);
  EXPECT_EQ(counted.Calls(), 1);
}

TEST_F(ToolCallRunTest, QuestionOutlivesAnExitingProcessOnly) {
  toolCallResult question{.toolCallID = "q1", .toolName = "ask_user", .err = Canceled};
  EXPECT_FALSE(questionOutlivesProcess(ctx, cfg, question));
  // The same question gives false before this flag is set and true after. The flag stays set
  // below, so each later false comes from the one input that was changed.
  WithOwner(owner, [](inFlightTurn& o) { o.processInterrupted = true; });
  EXPECT_TRUE(questionOutlivesProcess(ctx, cfg, question));

  toolCallResult wrapped = question;
  // The %w verb keeps Canceled in the error chain, so a wrapped cancellation must count like a
  // bare one.
  wrapped.err = Errorf("ask: %w", Canceled);
  EXPECT_TRUE(questionOutlivesProcess(ctx, cfg, wrapped));
  toolCallResult other = question;
  other.toolName = "exec";
  EXPECT_FALSE(questionOutlivesProcess(ctx, cfg, other));
  toolCallResult expired = question;
  expired.err = DeadlineExceeded;
  EXPECT_FALSE(questionOutlivesProcess(ctx, cfg, expired));
  LoopConfig sub;
  sub.IsSubAgent = true;
  EXPECT_FALSE(questionOutlivesProcess(ctx, sub, question));
  EXPECT_FALSE(questionOutlivesProcess(Background(), cfg, question));
}

}  // namespace
}  // namespace quelt::agent
