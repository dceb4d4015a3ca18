/*
 * Checks goal charging against a session from the store fixture, and the stop and reminder texts
 * against plain goal values. The fixture connects a GoalAccountant to that session through
 * patchGoalUsage and collects what it emits, while a fake clock makes each elapsed time exact.
 * Tests store a goal, build the accountant, advance the clock and charge, then read the goal back
 * from the session. The order matters, since the accountant starts counting at the moment it is
 * built.
 */
#include "agent/goal/goal_accounting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/testing/session_store_test_fixture.h"
#include "base/clock.h"

namespace quelt::agent {
namespace {

using namespace std::chrono_literals;

// The cases are, in order: plain prompt tokens; the total used because both parts are 0 (500 -
// 200); more cached tokens than used ones, which gives 0; and a cached count found in the prompt
// details (120 - 20).
TEST(GoalChargeTokensTest, WorkedExamples) {
  struct Case {
    provider::Usage usage;
    int64_t want;
  } cases[] = {
      {{.PromptTokens = 600, .CompletionTokens = 0}, 600},
      {{.PromptTokens = 0, .CompletionTokens = 0, .TotalTokens = 500, .CacheTokens = 200}, 300},
      {{.PromptTokens = 100, .CompletionTokens = 20, .CacheTokens = 500}, 0},
      {{.PromptTokens = 100,
        .CompletionTokens = 20,
        .PromptTokensDetails = provider::PromptTokenDetails{.CachedTokens = 20}},
       100},
  };
  for (const Case& c : cases) EXPECT_EQ(goalChargeTokens(c.usage), c.want);
}

// Holds the session, the clock and the emitted goals that the callbacks of NewAccountant refer to
// through this, so an accountant must not outlive its fixture.
class GoalAccountantTest : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    // The base goes first, since it prepares the store that Open uses.
    SessionStoreTest::SetUp();
    session_ = Open("sess1");
    ASSERT_TRUE(session_);
  }
  // Replaces the whole goal without going through patchGoalUsage, so fields not given start from
  // their defaults and no time is stamped.
  void SetGoal(session::GoalMetadata goal) {
    session::MetadataResult r =
        session_->UpdateMetadata(ctx_, "", [&](session::SessionMetadata* m) -> Error {
          m->Goal = goal;
          return Error();
        });
    ASSERT_FALSE(r.Err) << r.Err.Message();
  }
  // Needs a stored goal: the optional is dereferenced without a check.
  session::GoalMetadata Goal() { return *session_->Metadata().Goal; }
  // Charged time starts at the fake clock's present time, so a test advances the clock after this
  // call to create elapsed time.
  std::unique_ptr<GoalAccountant> NewAccountant() {
    GoalAccountantStore store;
    store.Current = [this] { return session_->Metadata().Goal; };
    store.Patch = [this](const GoalUpdateFn& fn) {
      return patchGoalUsage(ctx_, *session_, clock_, fn);
    };
    store.Emit = [this](const Context&, const session::GoalMetadata& g) { emitted_.push_back(g); };
    return std::make_unique<GoalAccountant>("sess1", std::move(store), clock_);
  }

  FakeClock clock_{Time::UnixMilli(1'700'000'000'000)};
  std::shared_ptr<session::Session> session_;
  std::vector<session::GoalMetadata> emitted_;
};

TEST_F(GoalAccountantTest, ReachingTheBudgetLimitsTheGoal) {
  SetGoal({.GoalID = "g1",
           .Objective = "o",
           .Status = "active",
           .TokenBudget = 1000,
           .TokensUsed = 990});
  auto acc = NewAccountant();
  // The charge is 15 + 5 = 20 tokens, which takes 990 to 1010 and past the budget of 1000.
  acc->record(ctx_, "g1", {.PromptTokens = 15, .CompletionTokens = 5, .CacheTokens = 0});
  session::GoalMetadata g = Goal();
  EXPECT_EQ(g.Status, "budget_limited");
  EXPECT_EQ(g.Origin, "system");
  EXPECT_EQ(g.StopReason, "budget");
  EXPECT_EQ(g.TokensUsed, 1010);
  EXPECT_EQ(g.PromptTokens, 15);
  EXPECT_EQ(g.CompletionTokens, 5);
  EXPECT_EQ(g.FinishedAt, clock_.Now().UnixMilli());
  EXPECT_EQ(g.UpdatedAt, clock_.Now().UnixMilli());
  ASSERT_EQ(emitted_.size(), 1u);
  // A limited goal is still charged.
  acc->record(ctx_, "g1", {.PromptTokens = 200});
  // The 200 prompt tokens are added in full: 1010 + 200.
  EXPECT_EQ(Goal().TokensUsed, 1210);
  EXPECT_EQ(Goal().FinishedAt, g.FinishedAt);
}

TEST_F(GoalAccountantTest, TimeIsCarriedInWholeSeconds) {
  SetGoal({.GoalID = "g1", .Objective = "o", .Status = "active"});
  auto acc = NewAccountant();
  clock_.Advance(600ms);
  // 0.6 s is less than a whole second, so nothing is added and all of it is carried.
  acc->record(ctx_, "g1", {.PromptTokens = 1});
  EXPECT_EQ(Goal().TimeUsedSeconds, 0);
  clock_.Advance(1200ms);
  // 0.6 s carried plus 1.2 s gives 1.8 s: one second is added and 0.8 s is carried.
  acc->record(ctx_, "g1", {.PromptTokens = 1});
  EXPECT_EQ(Goal().TimeUsedSeconds, 1);
  // 0.2 s stayed carried: 0.8 s more make the next second.
  clock_.Advance(800ms);
  // 0.8 s carried plus 0.8 s gives 1.6 s, which adds the second second and leaves 0.6 s.
  acc->flush(ctx_);
  EXPECT_EQ(Goal().TimeUsedSeconds, 2);
  // One token from each record; flush adds time but no tokens.
  EXPECT_EQ(Goal().TokensUsed, 2);
}

TEST_F(GoalAccountantTest, GoalCreatedLaterIsChargedFromItsCreation) {
  // Built 10 s before the goal exists, so counting from the accountant's start would give 12 s
  // instead of 2.
  auto acc = NewAccountant();
  clock_.Advance(10s);
  SetGoal({.GoalID = "g1",
           .Objective = "o",
           .Status = "active",
           .CreatedAt = clock_.Now().UnixMilli()});
  clock_.Advance(2s);
  acc->record(ctx_, "g1", {.PromptTokens = 1});
  EXPECT_EQ(Goal().TimeUsedSeconds, 2);
}

TEST_F(GoalAccountantTest, NotChargedGoalsAreSkippedQuietly) {
  SetGoal({.GoalID = "g2", .Objective = "o", .Status = "active"});
  auto acc = NewAccountant();
  acc->record(ctx_, "g1", {.PromptTokens = 100});  // replaced by a new goal
  EXPECT_EQ(Goal().TokensUsed, 0);
  // The id now matches, so the status alone makes the next record refuse.
  SetGoal({.GoalID = "g1", .Objective = "o", .Status = "paused"});
  clock_.Advance(3s);
  acc->record(ctx_, "g1", {.PromptTokens = 100});  // paused: no tokens
  EXPECT_EQ(Goal().TokensUsed, 0);
  EXPECT_TRUE(emitted_.empty());
  // The final flush still charges a paused goal's time, counted from the context's start.
  acc->flush(ctx_);
  // The refused records did not move the time mark, so the whole 3 s are still due, and the last
  // of them left "g1" as the goal for flush to charge.
  EXPECT_EQ(Goal().TimeUsedSeconds, 3);
  EXPECT_EQ(Goal().TokensUsed, 0);
}

TEST(GoalFinalizeReasonTest, BudgetAndPause) {
  session::GoalMetadata g{.GoalID = "g", .Status = "active", .TokenBudget = 1000};
  // The threshold is 1000 + 1000 / 5 = 1200, so 1199 is the last silent value.
  g.TokensUsed = 1199;
  EXPECT_EQ(goalBudgetFinalizeReason(g), "");
  g.TokensUsed = 1200;
  EXPECT_EQ(goalBudgetFinalizeReason(g),
            "[GOAL BUDGET LIMIT] The session goal has used 1200 tokens, well past its token budget "
            "of 1000. Stop working on it now: do not call tools. Summarize the useful progress, "
            "the remaining work or blockers, and a clear next step for the user.");
  g.Status = "paused";
  EXPECT_EQ(goalBudgetFinalizeReason(g), "");
  EXPECT_EQ(goalPausedFinalizeReason(g, ""), "");
  // An id other than the goal's own is enough, since only an empty one suppresses the text.
  EXPECT_TRUE(goalPausedFinalizeReason(g, "other").starts_with("[GOAL PAUSED] The user paused"));
  EXPECT_EQ(goalPausedFinalizeReason(std::nullopt, "g"), "");
}

TEST(GoalCallIDsTest, PursuedKeepsItsValue) {
  GoalCallIDs ids;
  goalIDsBeforeCall(session::GoalMetadata{.GoalID = "g", .Status = "active"}, ids);
  EXPECT_EQ(ids.charged, "g");
  // Pausing clears the charged id, while the pursued one survives for the pause text.
  goalIDsBeforeCall(session::GoalMetadata{.GoalID = "g", .Status = "paused"}, ids);
  EXPECT_EQ(ids.charged, "");
  EXPECT_EQ(ids.pursued, "g");
}

TEST(GoalObjectiveTest, EscapesAndOmitsLongObjectives) {
  std::string out;
  writeGoalObjective(out, "  a<b>&c  ");
  EXPECT_EQ(out, "<untrusted_objective>\na&lt;b&gt;&amp;c\n</untrusted_objective>\n");
  out.clear();
  // Exactly 2000 bytes is the longest objective still written out.
  writeGoalObjective(out, std::string(2000, 'x'));
  EXPECT_TRUE(out.starts_with("<untrusted_objective>\n"));
  out.clear();
  // The surrounding spaces are trimmed before counting, so the reported size is 2001 and not 2003.
  writeGoalObjective(out, " " + std::string(2001, 'x') + " ");
  EXPECT_EQ(out,
            "<untrusted_objective omitted=\"true\" bytes=\"2001\" />\nThe objective is too long "
            "to repeat here. Call get_goal to read it in full before relying on it.\n");
}

TEST(GoalBudgetLimitReminderTest, OnlyForLimitedGoalsWithObjective) {
  session::GoalMetadata g{.Objective = "ship <it>", .Status = "budget_limited", .TokenBudget = 5};
  const std::string text = goalBudgetLimitReminder(g);
  EXPECT_TRUE(
      text.starts_with("[GOAL BUDGET LIMIT]\nThe session goal has reached its token "
                       "budget."));
  // Pins the order of the parts: the escaped objective, the budget line, then the instructions.
  EXPECT_NE(text.find("<untrusted_objective>\nship &lt;it&gt;\n</untrusted_objective>\nToken "
                      "budget: 5\n\nThe runtime marked"),
            std::string::npos);
  // An objective of blanks alone counts as none.
  g.Objective = "  ";
  EXPECT_EQ(goalBudgetLimitReminder(g), "");
  g.Objective = "x";
  g.Status = "active";
  EXPECT_EQ(goalBudgetLimitReminder(g), "");
}

}  // namespace
}  // namespace quelt::agent
