/*
 * Runs the three goal tools through a real registry against an in-memory goal runtime and compares
 * the text the model would see. Each call goes from the fixture's Run through the registry to a
 * handler, then to the fake controller, whose shared state the test sets up beforehand and
 * inspects afterwards. Most expected texts are exact, so key order, indentation and omitted fields
 * are pinned as well. The cases also cover registration, a missing controller and the permission
 * modes.
 */
#include "tools/goal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::NewTestRegistry;

// A goal runtime stand-in: keeps one goal, records every update, and refuses what it is told to.
struct FakeGoalRuntime {
  // Held through a shared_ptr, so the controllers, their copies inside contexts and the test all
  // look at the same goal and records.
  struct State {
    // Taken by the controller's functions; the tests read and set the fields directly between
    // calls.
    std::mutex mu;
    std::optional<GoalSnapshot> goal;
    // Includes updates that were then refused through setErr, so an empty list proves that Set was
    // not called at all.
    std::vector<GoalUpdate> updates;
    int gets = 0;
    Error getErr;
    Error setErr;
  };
  std::shared_ptr<State> s = std::make_shared<State>();

  GoalController Controller() const {
    // The lambdas capture a copy of the shared_ptr and not this, so a controller stays usable even
    // after the FakeGoalRuntime that made it is gone.
    return GoalController{
        .Get = [s = s](const Context&) -> quelt::Result<std::optional<GoalSnapshot>> {
          std::lock_guard lock(s->mu);
          ++s->gets;
          if (s->getErr) return s->getErr;
          return s->goal;
        },
        .Set = [s = s](const Context&,
                       const GoalUpdate& u) -> quelt::Result<std::optional<GoalSnapshot>> {
          std::lock_guard lock(s->mu);
          s->updates.push_back(u);
          if (s->setErr) return s->setErr;
          // A missing goal starts from a blank one for "session_1". CreateOnly is recorded but not
          // enforced, so a second create would edit the existing goal; tests reset the goal or set
          // setErr where that matters.
          GoalSnapshot g = s->goal.value_or(GoalSnapshot{.SessionID = "session_1"});
          // Follows the GoalUpdate rules: an empty text or an unset flag leaves the current value
          // in place.
          if (!u.Objective.empty()) g.Objective = u.Objective;
          if (!u.Status.empty()) g.Status = u.Status;
          if (u.HasTokenBudget) g.TokenBudget = u.TokenBudget;
          s->goal = g;
          return s->goal;
        },
    };
  }
  Context Ctx() const { return WithGoalController(Background(), Controller()); }
};

// GoogleTest builds a new fixture for each test, so the registry, goal, records and injected
// errors do not carry over.
struct GoalToolsTest : ::testing::Test {
  std::shared_ptr<Registry> r = NewTestRegistry();
  FakeGoalRuntime runtime;
  void SetUp() override { RegisterGoals(*r); }
  TextResult Run(std::string_view name, std::string_view args) {
    return r->Execute(runtime.Ctx(), name, args);
  }
};

TEST_F(GoalToolsTest, Registration) {
  struct Want {
    const char* name;
    bool read_only;
  } wants[] = {{"create_goal", false}, {"get_goal", true}, {"update_goal", true}};
  for (const Want& w : wants) {
    auto entry = r->toolSnapshot(w.name);
    // ASSERT stops the test here, because the lines below dereference entry.
    ASSERT_TRUE(entry) << w.name;
    EXPECT_EQ(entry->options.module.name, "agent");
    EXPECT_TRUE(entry->options.Deferred);
    EXPECT_EQ(entry->options.DeferralGroup, "goals");
    EXPECT_EQ(entry->options.ReadOnly, w.read_only) << w.name;
    EXPECT_FALSE(entry->options.AutoApprove);
  }
  // Hidden until the group is activated; naming one activates all three.
  r->SetToolDeferralEnabled(true);
  EXPECT_TRUE(r->Definitions().empty());
  ToolNameSet active;
  // Asking for get_goal alone returns the whole group, which works only while the three tools
  // share one group name.
  EXPECT_EQ(r->ExpandDeferredActivations(&active, {"get_goal"}),
            (std::vector<std::string>{"create_goal", "get_goal", "update_goal"}));

  auto update = r->toolSnapshot("update_goal");
  // An exact comparison: a changed key, enum order or spacing in the schema fails it.
  EXPECT_EQ(update->def.Function.Parameters.bytes,
            R"({"properties":{"status":{"enum":["completed","complete","blocked","paused"],)"
            R"("type":"string"}},"required":["status"],"type":"object"})");
  // Five line breaks make six lines, which catches a "\n" lost between the joined string literals.
  EXPECT_EQ(std::count(update->def.Function.Description.begin(),
                       update->def.Function.Description.end(), '\n'),
            5);
  EXPECT_TRUE(update->def.Function.Description.starts_with(
      "Update the current session goal status.\nUse status=\"completed\" only when"));
  EXPECT_EQ(r->toolSnapshot("create_goal")->def.Function.Parameters.bytes,
            R"({"properties":{"objective":{"description":"Concrete objective for the goal.",)"
            R"("type":"string"},"token_budget":{"description":"Positive token budget for the )"
            R"(goal. Omit unless the user explicitly requested a token budget.","type":)"
            R"("integer"}},"required":["objective"],"type":"object"})");
}

// One argument text serves all three tools, since a missing controller is reported before any
// arguments are decoded.
TEST_F(GoalToolsTest, WithoutAGoalRuntime) {
  for (const char* name : {"create_goal", "get_goal", "update_goal"}) {
    TextResult got = r->Execute(Background(), name, R"({"objective":"x","status":"paused"})");
    EXPECT_EQ(got.text, "[tool_error]\ngoal mode is not available for this session") << name;
  }
  // A controller missing a function is not stored.
  GoalController half = runtime.Controller();
  // With Set gone, WithGoalController hands back the background context, so the lookup finds
  // nothing even though Get still works.
  half.Set = nullptr;
  EXPECT_FALSE(GoalControllerFromContext(WithGoalController(Background(), half)).second);
  EXPECT_TRUE(GoalControllerFromContext(runtime.Ctx()).second);
}

TEST_F(GoalToolsTest, CreateGoal) {
  struct Case {
    const char* args;
    // Null means only the "invalid args: " prefix is checked, as the rest of the text comes from
    // the decoder.
    const char* error;
  } refused[] = {
      {R"({"objective":"Ship it","token_budget":0})", "token_budget must be positive"},
      {R"({"objective":"Ship it","token_budget":-5})", "token_budget must be positive"},
      {R"({"objective":"   "})", "objective is required"},
      {R"({"objective":7})", nullptr},
  };
  for (const Case& c : refused) {
    TextResult got = Run("create_goal", c.args);
    EXPECT_TRUE(got.err) << c.args;
    if (c.error) {
      EXPECT_EQ(got.text, std::string("[tool_error]\n") + c.error);
    } else {
      EXPECT_TRUE(got.text.starts_with("[tool_error]\ninvalid args: ")) << got.text;
    }
  }
  // None of the four refused calls got as far as the controller.
  EXPECT_TRUE(runtime.s->updates.empty());

  TextResult got = Run("create_goal", R"({"objective":"  Ship it  "})");
  ASSERT_FALSE(got.err) << got.text;
  ASSERT_EQ(runtime.s->updates.size(), 1u);
  const GoalUpdate& u = runtime.s->updates[0];
  EXPECT_EQ(u.Objective, "Ship it");
  EXPECT_EQ(u.Status, "active");
  EXPECT_FALSE(u.HasTokenBudget);
  EXPECT_TRUE(u.CreateOnly);
  // Only kOmitEmpty fields vanish when empty: tokens_used and time_used_seconds appear as 0, while
  // the budget, the remaining tokens and the timestamps are left out.
  EXPECT_EQ(
      got.text,
      "{\n  \"goal\": {\n    \"session_id\": \"session_1\",\n    \"objective\": \"Ship it\",\n"
      "    \"status\": \"active\",\n    \"tokens_used\": 0,\n    \"time_used_seconds\": 0\n"
      "  }\n}");

  // Clears the first goal so that the next call starts from a blank one again.
  runtime.s->goal.reset();
  got = Run("create_goal", R"({"objective":"Ship <it>","token_budget":5000})");
  ASSERT_FALSE(got.err) << got.text;
  EXPECT_TRUE(runtime.s->updates.back().HasTokenBudget);
  EXPECT_EQ(runtime.s->updates.back().TokenBudget, 5000);
  EXPECT_NE(got.text.find("\"objective\": \"Ship \\u003cit\\u003e\""), std::string::npos);
  // Nothing is used yet, so the remaining tokens are 5000 - 0 = 5000, written right after
  // tokens_used.
  EXPECT_NE(got.text.find("\"token_budget\": 5000,\n    \"tokens_used\": 0,\n"
                          "    \"remaining_tokens\": 5000,"),
            std::string::npos)
      << got.text;

  // The runtime's refusal reaches the model in its own words.
  runtime.s->setErr = NewError(
      "this session already has an unfinished goal (\"active\"); only the user can replace it");
  EXPECT_EQ(Run("create_goal", R"({"objective":"Another"})").text,
            "[tool_error]\nthis session already has an unfinished goal (\"active\"); only the "
            "user can replace it");
}

TEST_F(GoalToolsTest, GetGoal) {
  EXPECT_EQ(Run("get_goal", "{}").text, "{\n  \"goal\": null\n}");
  // SessionID is left empty, so session_id is missing from the expected text. The budget is
  // overspent on purpose: 1000 - 1200 is raised to 0.
  runtime.s->goal = GoalSnapshot{.Objective = "o",
                                 .Status = "budget_limited",
                                 .TokenBudget = 1000,
                                 .TokensUsed = 1200,
                                 .TimeUsedSeconds = 42,
                                 .CreatedAt = 1,
                                 .UpdatedAt = 2,
                                 .FinishedAt = 3};
  // remaining_tokens shows 0 despite kOmitEmpty, because the optional holds a value; only an unset
  // one is dropped.
  EXPECT_EQ(Run("get_goal", "{}").text,
            "{\n  \"goal\": {\n    \"objective\": \"o\",\n    \"status\": \"budget_limited\",\n"
            "    \"token_budget\": 1000,\n    \"tokens_used\": 1200,\n"
            "    \"remaining_tokens\": 0,\n    \"time_used_seconds\": 42,\n"
            "    \"created_at\": 1,\n    \"updated_at\": 2,\n    \"finished_at\": 3\n  }\n}");
  EXPECT_FALSE(runtime.s->goal->RemainingTokens);  // the caller's snapshot is left unchanged
  runtime.s->getErr = NewError("read metadata: disk gone");
  EXPECT_EQ(Run("get_goal", "{}").text, "[tool_error]\nread metadata: disk gone");
}

TEST_F(GoalToolsTest, UpdateGoal) {
  // The status is checked before the goal is read.
  EXPECT_EQ(Run("update_goal", R"({"status":"active"})").text,
            "[tool_error]\nstatus must be completed, complete, blocked, or paused");
  // A count of 0 proves that the bad status was refused before the controller's Get.
  EXPECT_EQ(runtime.s->gets, 0);
  EXPECT_EQ(Run("update_goal", R"({"status":"paused"})").text,
            "[tool_error]\nno goal is set for this session");
  // The "paused" call did reach Get, found no goal and returned without calling Set, which in this
  // fake would have created one.
  EXPECT_TRUE(runtime.s->updates.empty());

  runtime.s->goal = GoalSnapshot{.Objective = "o", .Status = "active"};
  // The leading space and capital letter check that the status is trimmed and lowercased before it
  // is compared and sent on.
  TextResult got = Run("update_goal", R"({"status":" Blocked"})");
  ASSERT_FALSE(got.err) << got.text;
  ASSERT_EQ(runtime.s->updates.size(), 1u);
  EXPECT_EQ(runtime.s->updates[0].Status, "blocked");
  // This and the next two checks show that a status change carries nothing else, so the objective
  // and budget cannot be altered through this tool.
  EXPECT_EQ(runtime.s->updates[0].Objective, "");
  EXPECT_FALSE(runtime.s->updates[0].HasTokenBudget);
  EXPECT_FALSE(runtime.s->updates[0].CreateOnly);
  EXPECT_NE(got.text.find("\"status\": \"blocked\""), std::string::npos);

  // Completing a goal without a budget gives the plain snapshot.
  got = Run("update_goal", R"({"status":"Complete "})");
  // "Complete " is trimmed, lowercased and mapped to the one spelling that the controller
  // receives.
  EXPECT_EQ(runtime.s->updates.back().Status, "completed");
  EXPECT_TRUE(got.text.starts_with("{\n  \"goal\": {")) << got.text;

  // With a budget: the report comes first, then the goal with its remaining tokens.
  runtime.s->goal = GoalSnapshot{.Objective = "o",
                                 .Status = "active",
                                 .TokenBudget = 1000,
                                 .TokensUsed = 1200,
                                 .TimeUsedSeconds = 90};
  got = Run("update_goal", R"({"status":"completed"})");
  ASSERT_FALSE(got.err) << got.text;
  // Usage is reported as 1200 of 1000 without a cap, while remaining_tokens in the same reply
  // stops at 0.
  EXPECT_EQ(got.text,
            "{\n  \"completion_budget_report\": \"Goal achieved. Report final budget usage to the "
            "user: tokens used: 1200 of 1000; time used: 90 seconds.\",\n  \"goal\": {\n"
            "    \"objective\": \"o\",\n    \"status\": \"completed\",\n"
            "    \"token_budget\": 1000,\n    \"tokens_used\": 1200,\n"
            "    \"remaining_tokens\": 0,\n    \"time_used_seconds\": 90\n  }\n}");

  // Get still succeeds here, so the error can only come from Set, and it must reach the model word
  // for word.
  runtime.s->setErr = NewError(
      "the goal has reached its token budget; the budget limit takes precedence over pausing");
  EXPECT_EQ(Run("update_goal", R"({"status":"paused"})").text,
            "[tool_error]\nthe goal has reached its token budget; the budget limit takes "
            "precedence over pausing");
}

TEST_F(GoalToolsTest, PermissionModes) {
  int approvals = 0;
  // Denies every request and counts it, so a call that succeeds below cannot have needed approval.
  r->SetApprovalFn([&approvals](const Context&, std::string_view, std::string_view) {
    ++approvals;
    return false;
  });
  // update_goal needs an existing goal, or its success below would turn into the "no goal is set"
  // error.
  runtime.s->goal = GoalSnapshot{.Objective = "o", .Status = "active"};
  for (const char* mode : {"confirm", "readonly"}) {
    SCOPED_TRACE(mode);
    const Context ctx = WithPermissionMode(runtime.Ctx(), mode);
    // The counter runs across both modes, so each round compares only its own increase.
    const int before = approvals;
    EXPECT_TRUE(r->Execute(ctx, "create_goal", R"({"objective":"x"})").err);
    // create_goal fails in both modes, but by different routes: "confirm" asks once and is denied,
    // "readonly" refuses without asking.
    EXPECT_EQ(approvals - before, std::string_view(mode) == "confirm" ? 1 : 0);
    EXPECT_FALSE(r->Execute(ctx, "get_goal", "{}").err);
    EXPECT_FALSE(r->Execute(ctx, "update_goal", R"({"status":"paused"})").err);
  }
  // One request from "confirm" and none from "readonly"; the read-only tools added nothing.
  EXPECT_EQ(approvals, 1);
  // Only the update_goal calls reached the runtime's Set.
  for (const GoalUpdate& u : runtime.s->updates) EXPECT_EQ(u.Status, "paused");
}

}  // namespace
}  // namespace quelt::tools
