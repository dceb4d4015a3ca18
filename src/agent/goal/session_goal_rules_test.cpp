/*
 * Pins the rules for changing a session goal by running changes through both of their steps: a
 * change function builds the next record from the current one, then the finishing step settles
 * status, budget, id and times. Status words are checked on their own. Rejections are matched by
 * their exact message, so rewording one fails these tests.
 */
#include "agent/goal/session_goal_rules.h"

#include <gtest/gtest.h>

namespace quelt::agent {
namespace {

// Finishes a change at time 1000 unless told otherwise and offers the fixed id "new-id", so a test
// can tell a kept id from a newly issued one. A failed finish is recorded without stopping the
// test and yields an empty record.
session::GoalMetadata Finish(session::GoalMetadata g, int64_t now = 1000) {
  Result<session::GoalMetadata> r = finishGoalChange(std::move(g), now, [] { return "new-id"; });
  EXPECT_TRUE(r.ok()) << r.err().Message();
  return r.ok() ? *r : session::GoalMetadata{};
}

TEST(SessionGoalRules, StatusTable) {
  // Case and surrounding blanks do not matter, and empty text counts as active.
  EXPECT_EQ(*normalizeSessionGoalStatus("  In_Progress "), "active");
  EXPECT_EQ(*normalizeSessionGoalStatus("DONE"), "completed");
  EXPECT_EQ(*normalizeSessionGoalStatus(""), "active");
  EXPECT_EQ(normalizeSessionGoalStatus("finished").err().Message(), "invalid goal status");
}

TEST(SessionGoalRules, UserChanges) {
  session::GoalMetadata active{
      .GoalID = "g1", .Objective = "ship", .Status = "active", .TokensUsed = 6000, .CreatedAt = 5};
  // The 6000 tokens already used exceed the new limit of 5000, so a change of budget alone ends
  // the goal at once, under its old id.
  protocol::OpUpdateSessionGoal budget;
  budget.TokenBudget = 5000;
  auto limited = Finish(**userGoalChange(budget, active));
  EXPECT_EQ(limited.Status, "budget_limited");
  EXPECT_EQ(limited.Origin, "system");
  EXPECT_EQ(limited.StopReason, "budget");
  EXPECT_EQ(limited.FinishedAt, 1000);
  EXPECT_EQ(limited.GoalID, "g1");

  session::GoalMetadata paused{.GoalID = "g1",
                               .Objective = "ship",
                               .Status = "paused",
                               .StopReason = "user",
                               .TokensUsed = 10};
  // A new objective over a paused goal keeps the pause and its reason, but takes a new id and
  // counts tokens from 0 again.
  protocol::OpUpdateSessionGoal renamed;
  renamed.Objective = "ship faster";
  auto replaced = Finish(**userGoalChange(renamed, paused));
  EXPECT_EQ(replaced.Status, "paused");
  EXPECT_EQ(replaced.StopReason, "user");
  EXPECT_EQ(replaced.GoalID, "new-id");
  EXPECT_EQ(replaced.TokensUsed, 0);
  EXPECT_TRUE(replaced.ReplacedObjective);

  // Over a completed goal the same change starts an active goal and is not marked as a
  // replacement.
  session::GoalMetadata done{.GoalID = "g1", .Objective = "ship", .Status = "completed"};
  auto fresh = Finish(**userGoalChange(renamed, done));
  EXPECT_EQ(fresh.Status, "active");
  EXPECT_FALSE(fresh.ReplacedObjective);

  protocol::OpUpdateSessionGoal resume;
  resume.Status = "active";
  auto resumed = Finish(**userGoalChange(resume, paused));
  EXPECT_EQ(resumed.StopReason, "");
  EXPECT_EQ(resumed.FinishedAt, 0);

  // A change with no fields and no current goal passes the first step; the missing objective is
  // found in the second.
  protocol::OpUpdateSessionGoal nothing;
  auto none = userGoalChange(nothing, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(finishGoalChange(**none, 1, [] { return "x"; }).err().Message(),
            "goal objective is required");
}

TEST(SessionGoalRules, ToolChanges) {
  // Creation is refused while a goal is active and accepted once it is completed.
  session::GoalMetadata active{.GoalID = "g1", .Objective = "ship", .Status = "active"};
  tools::GoalUpdate create{.Objective = "other", .Status = "active", .CreateOnly = true};
  EXPECT_EQ(toolGoalChange(create, active).err().Message(),
            "this session already has an unfinished goal (status \"active\"); only the user can "
            "replace it");
  session::GoalMetadata done = active;
  done.Status = "completed";
  auto again = Finish(**toolGoalChange(create, done));
  EXPECT_EQ(again.GoalID, "new-id");
  EXPECT_EQ(again.Origin, "model");
  session::GoalMetadata limited = active;
  limited.Status = "budget_limited";
  EXPECT_EQ(toolGoalChange({.Status = "paused"}, limited).err().Message(),
            "the goal has reached its token budget; the budget limit takes precedence over "
            "pausing");
  // Every change of a completed goal moves its finish time.
  done.FinishedAt = 1;
  EXPECT_EQ(Finish(**toolGoalChange({.Status = "completed"}, done), 77).FinishedAt, 77);
}

}  // namespace
}  // namespace quelt::agent
