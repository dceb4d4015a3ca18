/*
 * Runs GoalRuns against the fixture's session store, with a fake clock and plain vectors that
 * record announced goals and kicks. A case usually writes a goal with SetMeta, feeds settled turns
 * or arms the session, and then reads the goal back from the store. The goal lives in the store
 * while the counters live in each GoalRuns, so a second GoalRuns over the same store stands for
 * another agent instance. The last tests need no store: they check the turn observation and the
 * texts built from a goal.
 */
#include "agent/goal/goal_continuation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/testing/session_store_test_fixture.h"
#include "base/clock.h"

namespace quelt::agent {
namespace {

// SetUp makes runs_ with automatic continuation on and the web mode off; a case that needs other
// flags calls NewRuns. Instances made within one test write to the same emitted_ and kicks_, which
// are not cleared between steps, so size checks cover everything since the test began.
class GoalRunsTest : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    runs_ = NewRuns(true, false);
  }
  std::unique_ptr<GoalRuns> NewRuns(bool auto_continue, bool web) {
    GoalRuntimeStore store;
    store.Metadata = [this](std::string_view sid) -> std::optional<session::SessionMetadata> {
      return Open(sid)->Metadata();
    };
    // The change goes through patchGoalUsage into the stored metadata, so the tests see what was
    // really saved rather than what was passed in.
    store.Update = [this](std::string_view sid, const GoalUpdateFn& fn) {
      return patchGoalUsage(ctx_, *Open(sid), clock_, fn);
    };
    store.Emit = [this](std::string_view, const session::GoalMetadata& g) {
      emitted_.push_back(g);
    };
    // Both callbacks append directly, so a test can check emitted_ right after the call without
    // waiting for a task.
    store.EmitLater = store.Emit;
    store.Kick = [this](std::string_view sid) { kicks_.push_back(std::string(sid)); };
    return std::make_unique<GoalRuns>(std::move(store), auto_continue, web, clock_);
  }
  // Overwrites the goal and the collaboration mode together: a call without a mode also takes the
  // session out of plan mode.
  void SetMeta(std::string_view sid, std::optional<session::GoalMetadata> goal,
               std::string mode = "") {
    session::MetadataResult r =
        Open(sid)->UpdateMetadata(ctx_, "", [&](session::SessionMetadata* m) -> Error {
          m->Goal = goal;
          m->CollaborationMode = mode;
          return Error();
        });
    ASSERT_FALSE(r.Err) << r.Err.Message();
  }
  // Needs a session that has a goal, since the optional is dereferenced unchecked.
  session::GoalMetadata Goal(std::string_view sid) { return *Open(sid)->Metadata().Goal; }
  static session::GoalMetadata Active(std::string id = "g1") {
    return {.GoalID = std::move(id), .Objective = "obj", .Status = "active"};
  }
  // With the default activity of 0, a continuation turn built here counts as idle.
  GoalTurnOutcome Turn(GoalTrigger trigger, std::string end = "completed", std::string code = "",
                       int64_t activity = 0) {
    return {.sessionID = "s1",
            .trigger = trigger,
            .endReason = std::move(end),
            .failureCode = std::move(code),
            .activity = activity};
  }

  // Starts well above zero, so a FinishedAt taken from it can be told from the unset value 0.
  FakeClock clock_{Time::UnixMilli(1'700'000'000'000)};
  std::unique_ptr<GoalRuns> runs_;
  std::vector<session::GoalMetadata> emitted_;
  std::vector<std::string> kicks_;
};

// Maps each way a user turn can end to the goal's next state. The first two rows differ only in
// the interrupted flag, which turns a user's pause into a system one. Rows that stay active expect
// an empty origin and reason because Active() sets neither.
TEST_F(GoalRunsTest, EndReasonTable) {
  struct Case {
    std::string end, code;
    bool interrupted;
    std::string status, origin, reason;
  } cases[] = {
      {"cancelled", "", false, "paused", "user", "user_interrupt"},
      {"cancelled", "", true, "paused", "system", "process_exit"},
      {"awaiting_recovery", "", false, "active", "", ""},
      {"error", "context_changed", false, "active", "", ""},
      {"error", "insufficient_quota", false, "usage_limited", "system", "quota"},
      {"error", "quota_exceeded", false, "usage_limited", "system", "quota"},
      {"error", "stream_incomplete", false, "blocked", "system", "turn_error"},
      {"error", "empty_model_response", false, "active", "", ""},
      {"completed", "", false, "active", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end + "/" + c.code);
    // Puts back an active goal, because the row before may have stopped it and a stopped goal
    // would not be settled again.
    SetMeta("s1", Active());
    GoalTurnOutcome o = Turn(goalTriggerUser, c.end, c.code);
    o.processInterrupted = c.interrupted;
    runs_->settleGoalTurn(o);
    session::GoalMetadata g = Goal("s1");
    EXPECT_EQ(g.Status, c.status);
    EXPECT_EQ(g.Origin, c.origin);
    EXPECT_EQ(g.StopReason, c.reason);
    if (c.status == "blocked" || c.status == "usage_limited") {
      EXPECT_GT(g.FinishedAt, 0);
    }
  }
}

// The idle count goes 1, 2 over the first two continuations, back to 0 on the user turn, then 1,
// stays 1 over the other-trigger turn, and reaches 2. The last continuation makes it 3 and blocks
// the goal, although that turn reports an activity of 5.
TEST_F(GoalRunsTest, ThirdIdleContinuationBlocksWithNoProgress) {
  SetMeta("s1", Active());
  runs_->settleGoalTurn(Turn(goalTriggerUser));
  runs_->settleGoalTurn(Turn(goalTriggerContinuation));
  runs_->settleGoalTurn(Turn(goalTriggerContinuation));
  // A user turn and an idle wake turn between them: the user turn resets, the wake does nothing.
  runs_->settleGoalTurn(Turn(goalTriggerUser));
  runs_->settleGoalTurn(Turn(goalTriggerContinuation));
  runs_->settleGoalTurn(Turn(goalTriggerOther));
  runs_->settleGoalTurn(Turn(goalTriggerContinuation));
  EXPECT_EQ(Goal("s1").Status, "active");
  EXPECT_EQ(runs_->countersForTest("s1")->idleAutoTurns, 2);
  // An empty model response counts as an idle end.
  runs_->settleGoalTurn(Turn(goalTriggerContinuation, "error", "empty_model_response", 5));
  EXPECT_EQ(Goal("s1").Status, "blocked");
  EXPECT_EQ(Goal("s1").StopReason, "no_progress");
  // Eight turns were settled but only the one that stopped the goal is announced.
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].StopReason, "no_progress");
}

// The failed-exec count goes 1, 2, then 0 when a tool succeeds. The turn without tools leaves it
// at 0; had it counted as a failure, the second failure after it would already have blocked the
// goal. Two more failures make 2, and the third blocks.
TEST_F(GoalRunsTest, ThreeFailedExecTurnsBlockUnlessAToolSucceeds) {
  SetMeta("s1", Active());
  GoalTurnOutcome failed = Turn(goalTriggerUser);
  failed.execFailed = true;
  GoalTurnOutcome ok = Turn(goalTriggerOther);
  ok.toolSucceeded = true;
  runs_->settleGoalTurn(failed);
  runs_->settleGoalTurn(failed);
  runs_->settleGoalTurn(ok);
  runs_->settleGoalTurn(Turn(goalTriggerUser));  // no tools: unchanged
  runs_->settleGoalTurn(failed);
  runs_->settleGoalTurn(failed);
  EXPECT_EQ(Goal("s1").Status, "active");
  runs_->settleGoalTurn(failed);
  EXPECT_EQ(Goal("s1").StopReason, "exec_failed");
}

TEST_F(GoalRunsTest, GoalChangedByTheModelIsLeftAndCountersCleared) {
  SetMeta("s1", Active());
  runs_->settleGoalTurn(Turn(goalTriggerUser));
  runs_->settleGoalTurn(Turn(goalTriggerContinuation));
  session::GoalMetadata done = Active();
  done.Status = "completed";
  SetMeta("s1", done);
  // A cancelled turn would pause an active goal. Here the goal is already completed, so the record
  // stays as it is, nothing is announced, and the idle count of 1 drops to 0.
  runs_->settleGoalTurn(Turn(goalTriggerUser, "cancelled"));
  EXPECT_EQ(Goal("s1").Status, "completed");
  EXPECT_EQ(runs_->countersForTest("s1")->idleAutoTurns, 0);
  EXPECT_TRUE(emitted_.empty());
}

// Shows one accepted operation first, then changes one condition at a time, so that each refusal
// can be put down to that condition.
TEST_F(GoalRunsTest, ContinuationOperationRefusals) {
  SetMeta("s1", Active());
  EXPECT_FALSE(runs_->goalContinuationOp("s1"));  // never armed
  runs_->armGoalContinuation("s1");
  std::optional<protocol::OpUserTurn> op = runs_->goalContinuationOp("s1");
  ASSERT_TRUE(op);
  EXPECT_TRUE(op->ID.starts_with("goal_"));
  EXPECT_EQ(op->Channel, "background");
  EXPECT_EQ(op->PeerKind, "system");
  EXPECT_EQ(op->Params.at("goal_continuation").bytes, "true");
  EXPECT_TRUE(
      op->Text.starts_with("[目标自动继续 · 系统自动触发，非用户消息]\n\nContinue working"));

  SetMeta("s1", Active(), "plan");
  EXPECT_FALSE(runs_->goalContinuationOp("s1"));
  // One id for each scheduled form, the prefix and the infix. Both sessions are armed with an
  // active goal, so only the id can cause the refusal.
  for (std::string sid : {"schedule_x_1", "web__schedule_y"}) {
    SetMeta(sid, Active());
    runs_->armGoalContinuation(sid);
    EXPECT_FALSE(runs_->goalContinuationOp(sid)) << sid;
  }
  session::GoalMetadata paused = Active();
  paused.Status = "paused";
  SetMeta("s1", paused);
  EXPECT_FALSE(runs_->goalContinuationOp("s1"));

  std::unique_ptr<GoalRuns> off = NewRuns(false, false);
  // Also clears the plan mode and the paused goal set above, which leaves the switched-off
  // continuation as the reason for the refusal.
  SetMeta("s1", Active());
  off->armGoalContinuation("s1");
  EXPECT_FALSE(off->goalContinuationOp("s1"));
}

TEST_F(GoalRunsTest, WebGoalsNeedATenantAndAdoptionFollowsTheArm) {
  std::unique_ptr<GoalRuns> web = NewRuns(true, true);
  SetMeta("s1", Active());
  web->armGoalContinuation("s1");
  // In web mode the arming is also written to the goal record, where an instance with empty
  // counters can find it.
  EXPECT_TRUE(Goal("s1").ContinueArmed);
  EXPECT_FALSE(web->goalContinuationOp("s1"));  // no tenant recorded

  // Starts with no counters of its own, so the stored flag is all it has to go by when it adopts
  // the goal.
  std::unique_ptr<GoalRuns> other = NewRuns(true, true);
  EXPECT_TRUE(other->ContinueAdoptedGoal("s1", false));
  // The list is shared by both instances, so this is the only kick from the arming and the
  // adoption together.
  EXPECT_EQ(kicks_, std::vector<std::string>{"s1"});
  // After an interrupted run the goal is paused instead, and the stored flag is cleared so that a
  // later adoption does not continue it.
  EXPECT_FALSE(other->ContinueAdoptedGoal("s1", true));
  EXPECT_EQ(Goal("s1").Status, "paused");
  EXPECT_EQ(Goal("s1").StopReason, "restart");
  EXPECT_FALSE(Goal("s1").ContinueArmed);
  EXPECT_FALSE(runs_->ContinueAdoptedGoal("s1", false));  // not the web runtime
}

TEST_F(GoalRunsTest, RestartPauseAndRefusedBlock) {
  SetMeta("s1", Active());
  // With automatic continuation off, a restart leaves the goal active and announces nothing.
  NewRuns(false, false)->pauseGoalAfterRestartLocked("s1");
  EXPECT_EQ(Goal("s1").Status, "active");
  runs_->pauseGoalAfterRestartLocked("s1");
  EXPECT_EQ(Goal("s1").StopReason, "restart");
  // A paused goal can still be resumed, so it gets no finish time.
  EXPECT_EQ(Goal("s1").FinishedAt, 0);
  SetMeta("s1", Active());
  runs_->blockRefusedGoal("s1");
  EXPECT_EQ(Goal("s1").Status, "blocked");
  EXPECT_EQ(Goal("s1").StopReason, "turn_error");
  // One event for the pause and one for the block; the first goes out through EmitLater, which
  // records into the same vector.
  EXPECT_EQ(emitted_.size(), 2u);
}

// Activity is 2 for the two tool calls with blank text, 0 for the finalizing response and 1 for
// the plain text, 3 in all.
TEST(GoalObservationTest, ActivityAndToolOutcomes) {
  Context ctx = withGoalTurnObservation(Background(), std::make_shared<GoalTurnObservation>());
  noteGoalActivity(ctx, 2, "  ", false);
  noteGoalActivity(ctx, 0, "text", true);
  noteGoalActivity(ctx, 0, "text", false);
  EXPECT_EQ(goalTurnObservationFromContext(ctx)->count(), 3);
  // A denial and a cancellation are not failures of the command, and a failing read_file is not an
  // exec, so neither flag is set.
  noteGoalToolOutcome(ctx, "exec", NewError("user denied: no"));
  noteGoalToolOutcome(ctx, "exec", Wrap(Canceled, "stopped"));
  noteGoalToolOutcome(ctx, "read_file", NewError("boom"));
  EXPECT_EQ(goalTurnObservationFromContext(ctx)->execution(), std::make_pair(false, false));
  noteGoalToolOutcome(ctx, "exec", NewError("exit status 1"));
  noteGoalToolOutcome(ctx, "read_file", Error());
  // The flags are independent and stay set: the later success does not erase the exec failure.
  EXPECT_EQ(goalTurnObservationFromContext(ctx)->execution(), std::make_pair(true, true));
  noteGoalActivity(Background(), 3, "x", false);  // no observation: nothing happens
}

// A budget of 0 means no limit. When usage passes the budget, 1200 of 1000, the remainder is shown
// as 0 and not as -200.
TEST(GoalContinuationTextTest, BudgetLines) {
  std::string text = goalContinuationText({.Status = "active"});
  EXPECT_NE(text.find("- Token budget: none\n- Tokens remaining: unlimited"), std::string::npos);
  text = goalContinuationText({.Status = "active", .TokenBudget = 1000, .TokensUsed = 1200});
  EXPECT_NE(text.find("- Tokens used: 1200\n- Token budget: 1000\n- Tokens remaining: 0"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("or the budget is nearly used."));
}

// The objective is escaped before it goes between the tags, so "a&b" appears as "a&amp;b". A blank
// objective gives no reminder even while the goal is active.
TEST(GoalReminderTest, ActiveGoalsOnly) {
  session::GoalMetadata g{
      .Objective = "a&b", .Status = "active", .TokenBudget = 9, .ReplacedObjective = true};
  const std::string text = goalReminder(g);
  EXPECT_TRUE(text.starts_with("[ACTIVE GOAL]\nThis session has a persistent goal."));
  EXPECT_NE(text.find("a&amp;b\n</untrusted_objective>\nThe user replaced an earlier goal"),
            std::string::npos);
  EXPECT_NE(text.find("Token budget: 9\n\nTreat this goal"), std::string::npos);
  g.Objective = " ";
  EXPECT_EQ(goalReminder(g), "");
  g.Objective = "x";
  g.Status = "paused";
  EXPECT_EQ(goalReminder(g), "");
}

}  // namespace
}  // namespace quelt::agent
