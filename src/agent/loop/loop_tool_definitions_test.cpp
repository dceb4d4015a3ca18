/*
 * Checks which tools are offered to the model under deferral, goals, finalize mode, plan mode,
 * notebook mode and a workflow scope. The fixture pairs a real registry with a stored session; a
 * test changes the config or replays a made-up history, then compares the definitions it gets
 * back. Activations pile up in one shared set during a test, so the order of calls matters and a
 * later call sees what an earlier one activated. A separate table test covers the identifier
 * matching that skill texts rely on.
 */
#include "agent/loop/loop_tool_definitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/loop/loop_config.h"
#include "agent/loop/skill_tool_activation.h"
#include "agent/services/host_services.h"
#include "agent/testing/session_store_test_fixture.h"
#include "tools/ask_user.h"
#include "tools/context_values.h"
#include "tools/goal.h"
#include "tools/planning.h"
#include "tools/registry.h"
#include "tools/tasks.h"

namespace quelt::agent {
namespace {

// Keeps the order of defs, so that tests can compare the order of the offer as well as its
// content.
std::vector<std::string> Names(const std::vector<provider::Tool>& defs) {
  std::vector<std::string> out;
  for (const provider::Tool& d : defs) out.push_back(d.Function.Name);
  return out;
}

bool Has(const std::vector<provider::Tool>& defs, std::string_view name) {
  return std::any_of(defs.begin(), defs.end(),
                     [&](const provider::Tool& d) { return d.Function.Name == name; });
}

provider::Message Assistant(std::string tool) {
  provider::Message m;
  m.Role = "assistant";
  m.ToolCalls.push_back({"c1", "function", {std::move(tool), "{}"}});
  return m;
}

// The failed flag matters to the restore: the same content activates tools when it is false and
// nothing when it is true.
provider::Message ToolResult(std::string name, std::string content, bool failed = false) {
  provider::Message m;
  m.Role = "tool";
  m.Name = std::move(name);
  m.ToolCallID = "c1";
  m.Content = std::move(content);
  m.ToolResultError = failed;
  return m;
}

// The tests only need a callback to be installed, since they read definitions and run no tool; the
// empty map is a valid but unused answer.
Result<std::map<std::string, std::string>> AnswerNothing(
    const Context&, const std::vector<protocol::AskUserQuestion>&) {
  return std::map<std::string, std::string>{};
}

// Reports the loop as enabled for whatever argument it gets, which is enough to make
// finalize_response appear once it is set as BioRuntime.
class NotebookOn final : public NotebookService {
 public:
  void Close() override {}
  bool LoopEnabled(std::string_view) const override { return true; }
};

// The real registry with its built-in and conversation-control tools, deferral on, and a stored
// session.
class LoopToolDefinitionsTest : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    // The base part runs first because the registry below is built from paths under home_.
    SessionStoreTest::SetUp();
    cfg_.Registry =
        tools::NewRegistry(home_->Path(), home_->Join("ws"), {tools::WithoutHostPersistence()});
    // The conversation-control tools, as the agent registers them.
    tools::RegisterTasks(*cfg_.Registry);
    tools::RegisterGoals(*cfg_.Registry);
    tools::RegisterAskUser(*cfg_.Registry);
    // Deferral has to be on for the restore to do anything; with it off the restore returns at
    // once.
    cfg_.Registry->SetToolDeferralEnabled(true);
    cfg_.Session = Open("s1");
    // A fatal failure in SetUp keeps the test body from running, so tests can use the session
    // without checking it.
    ASSERT_TRUE(cfg_.Session);
  }
  void SetGoal(std::string status) {
    session::MetadataResult r =
        cfg_.Session->UpdateMetadata(ctx_, "", [&](session::SessionMetadata* md) {
          md->Goal = session::GoalMetadata{.GoalID = "g1", .Objective = "ship", .Status = status};
          return Error();
        });
    // This ends only SetGoal on failure; the calling test is marked as failed but runs on.
    ASSERT_FALSE(r.Err) << r.Err.Message();
  }
  // Each call computes the offer afresh from the current cfg_, while active_ keeps what earlier
  // calls added.
  std::vector<provider::Tool> Defs() { return loopToolDefinitions(ctx_, cfg_, active_); }

  LoopConfig cfg_;
  tools::ToolNameSet active_;
};

TEST_F(LoopToolDefinitionsTest, RestoredActivationsOfferDeferredToolsAgain) {
  // Shows that both tools start out deferred; otherwise their presence after the restore would
  // prove nothing.
  ASSERT_FALSE(Has(Defs(), "get_context_remaining"));
  ASSERT_FALSE(Has(Defs(), "list_schedules"));
  // One message for each outcome: a tool activated by being called, one activated by a successful
  // result, then a failed result and an unparsable one that add nothing.
  std::vector<provider::Message> history = {
      Assistant("get_context_remaining"),
      ToolResult("find_tools", R"({"activated":["list_schedules"]})"),
      ToolResult("find_tools", R"({"activated":["create_goal"]})", /*failed=*/true),
      ToolResult("find_tools", "not json"),
  };
  restoreConversationToolActivations(&cfg_, history, &active_);
  std::vector<provider::Tool> defs = Defs();
  EXPECT_TRUE(Has(defs, "get_context_remaining"));
  EXPECT_TRUE(Has(defs, "list_schedules"));
  EXPECT_FALSE(Has(defs, "create_goal"));
  // Sorted by name, as the registry gives them.
  std::vector<std::string> names = Names(defs);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(LoopToolDefinitionsTest, SkillTextsActivateToolsNamedAsWholeIdentifiers) {
  provider::Message reminder;
  reminder.Role = "user";
  reminder.Content =
      "<system-reminder>\n<skill name=\"plan\">Check list_schedules first.</skill>"
      "\n</system-reminder>";
  // Both names in the first text contain get_context_remaining only as part of a longer
  // identifier, and the second text belongs to a failed result, so just the reminder activates a
  // tool.
  restoreConversationToolActivations(
      &cfg_,
      {ToolResult("load_skill", "Use get_context_remaining_v2 or xget_context_remaining."),
       ToolResult("load_skill", "call create_goal.", /*failed=*/true), reminder},
      &active_);
  std::vector<provider::Tool> defs = Defs();
  EXPECT_TRUE(Has(defs, "list_schedules"));
  EXPECT_FALSE(Has(defs, "get_context_remaining"));
  EXPECT_FALSE(Has(defs, "create_goal"));
  // Backticks and a full stop do not belong to an identifier, so here the name stands alone and
  // matches. The call adds to the set left by the first restore.
  restoreConversationToolActivations(
      &cfg_, {ToolResult("load_skill", "then call `get_context_remaining`.")}, &active_);
  EXPECT_TRUE(Has(Defs(), "get_context_remaining"));
}

TEST(ContainsIdentifierTest, Boundaries) {
  struct Case {
    std::string text, name;
    bool want;
  };
  // Letters and underscores next to the name spoil a match on either side. In the fifth row the
  // first hit is rejected for its leading x, and the search has to go on to find the second.
  const std::vector<Case> cases = {
      {"use list_schedules.", "list_schedules", true},
      {"list_schedules", "list_schedules", true},
      {"`list_schedules`", "list_schedules", true},
      {"list_schedulesX and list_schedules_2", "list_schedules", false},
      {"xlist_schedules then list_schedules now", "list_schedules", true},
      {"my_list_schedules", "list_schedules", false},
      {"", "list_schedules", false},
  };
  for (const Case& c : cases) EXPECT_EQ(containsIdentifier(c.text, c.name), c.want) << c.text;
}

TEST_F(LoopToolDefinitionsTest, DeferralOffOffersEveryToolAndRestoresNothing) {
  cfg_.Registry->SetToolDeferralEnabled(false);
  restoreConversationToolActivations(&cfg_, {Assistant("get_context_remaining")}, &active_);
  // Checked before Defs runs, because Defs may add activations of its own.
  EXPECT_TRUE(active_.empty());
  std::vector<provider::Tool> defs = Defs();
  EXPECT_TRUE(Has(defs, "get_context_remaining"));
  EXPECT_TRUE(Has(defs, "list_schedules"));
}

TEST_F(LoopToolDefinitionsTest, GoalAndFinalizeMode) {
  // The expected offer: several tools including update_goal, update_goal alone, or nothing.
  enum Want { kManyWithGoalTool, kOnlyGoalTool, kNone };
  struct Case {
    const char* name;
    std::string goal;  // "" for none
    std::string finalize;
    Want want;
  };
  const std::vector<Case> cases = {
      {"budget-limited goal offers update_goal", "budget_limited", "", kManyWithGoalTool},
      {"stagnation with an active goal", "active", "[NO NEW PROGRESS] stop", kOnlyGoalTool},
      {"stagnation with a budget-limited goal", "budget_limited", "[NO NEW PROGRESS] stop", kNone},
      {"goal budget reason", "active", "[GOAL BUDGET] wrap up", kNone},
      {"stagnation without a goal", "", "[NO NEW PROGRESS] stop", kNone},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A new session for each row keeps the goal of the row before from leaking in, which the row
    // without a goal depends on.
    cfg_.Session = Open("goal-" + std::to_string(i));
    if (!c.goal.empty()) SetGoal(c.goal);
    cfg_.finalizeReason = c.finalize;
    // The first row leaves update_goal active; clearing the set makes the second row prove that
    // Defs activates it again while finalizing.
    active_.clear();
    std::vector<provider::Tool> defs = Defs();
    switch (c.want) {
      case kManyWithGoalTool:
        EXPECT_TRUE(Has(defs, "update_goal")) << c.name;
        EXPECT_GT(defs.size(), 1u) << c.name;
        break;
      case kOnlyGoalTool:
        EXPECT_EQ(Names(defs), std::vector<std::string>{"update_goal"}) << c.name;
        break;
      case kNone:
        EXPECT_TRUE(defs.empty()) << c.name;
        break;
    }
    // Also false for the first row: the goal tool is offered there by a normal request, with no
    // finalize reason set.
    EXPECT_EQ(finalizeKeepsGoalUpdate(cfg_), c.want == kOnlyGoalTool) << c.name;
  }
}

TEST_F(LoopToolDefinitionsTest, PlanModeOffersPlanningFormsOnly) {
  // With an active goal update_goal is offered normally, so its absence below is the work of plan
  // mode.
  SetGoal("active");
  cfg_.Registry->SetAskUserFn(AnswerNothing);
  std::vector<provider::Tool> normal = Defs();
  ASSERT_TRUE(Has(normal, "task_write"));
  ASSERT_TRUE(Has(normal, "update_goal"));
  cfg_.PlanMode = true;
  std::vector<provider::Tool> plan = Defs();
  ASSERT_FALSE(plan.empty());
  EXPECT_FALSE(Has(plan, "task_write"));
  EXPECT_FALSE(Has(plan, "update_goal"));
  EXPECT_FALSE(Has(plan, "write_file"));
  for (const provider::Tool& def : plan) {
    auto original = std::find_if(normal.begin(), normal.end(), [&](const provider::Tool& d) {
      return d.Function.Name == def.Function.Name;
    });
    // Has to be fatal, since original is dereferenced below and must not be the end iterator.
    ASSERT_NE(original, normal.end()) << def.Function.Name;
    EXPECT_TRUE(cfg_.Registry->PlanningToolAvailable(def.Function.Name)) << def.Function.Name;
    EXPECT_EQ(def, tools::PlanningToolDefinition(*original)) << def.Function.Name;
  }
  EXPECT_TRUE(Has(plan, "ask_user"));
  // The planning form of ask_user must differ from the normal one; without this, the comparison
  // above would also pass if planning left every definition unchanged.
  EXPECT_NE(*std::find_if(plan.begin(), plan.end(),
                          [](const provider::Tool& d) { return d.Function.Name == "ask_user"; }),
            *std::find_if(normal.begin(), normal.end(),
                          [](const provider::Tool& d) { return d.Function.Name == "ask_user"; }));
}

TEST_F(LoopToolDefinitionsTest, AskUserNeedsItsCallback) {
  EXPECT_FALSE(Has(Defs(), "ask_user"));
  cfg_.Registry->SetAskUserFn(AnswerNothing);
  EXPECT_TRUE(Has(Defs(), "ask_user"));
}

TEST_F(LoopToolDefinitionsTest, NotebookModeEndsWithFinalizeResponse) {
  cfg_.BioRuntime = std::make_shared<NotebookOn>();
  std::vector<provider::Tool> defs = Defs();
  ASSERT_FALSE(defs.empty());
  EXPECT_EQ(defs.back(), finalizeResponseTool());
  // Looks for the required list as literal text, so reordering or spacing it in the schema would
  // fail here.
  EXPECT_NE(
      defs.back().Function.Parameters.bytes.find(R"("required":["summary","completed_actions"])"),
      std::string::npos);
  // Not in plan mode, and not in finalize mode.
  cfg_.PlanMode = true;
  EXPECT_FALSE(Has(Defs(), "finalize_response"));
  cfg_.PlanMode = false;
  cfg_.finalizeReason = "[NO NEW PROGRESS] stop";
  // The goal keeps the finalize request from being empty, so this shows finalize_response being
  // filtered out by name and not by the early return.
  SetGoal("active");
  EXPECT_EQ(Names(Defs()), std::vector<std::string>{"update_goal"});
}

TEST_F(LoopToolDefinitionsTest, WorkflowScopeLimitsAndActivates) {
  // A deferred tool, a plain one and a name without a definition: the scope only narrows what the
  // registry gives, so the last yields nothing.
  cfg_.workflowTools = std::set<std::string>{"read_file", "list_schedules", "not_registered"};
  EXPECT_EQ(Names(Defs()), (std::vector<std::string>{"list_schedules", "read_file"}));
  EXPECT_TRUE(tools::IsMember(&active_, "list_schedules"));
}

TEST_F(LoopToolDefinitionsTest, InstalledDefinitionsSeeTheActiveSet) {
  std::set<std::string> seen;
  // Stands in for the registry as the source of definitions. It records the names it receives,
  // then turns them back into a set the registry accepts.
  cfg_.ToolDefinitions = [&](const std::set<std::string>& active) {
    seen = active;
    tools::ToolNameSet names;
    for (const std::string& name : active) names[name] = true;
    return cfg_.Registry->DefinitionsForActiveExcept(&names, nullptr);
  };
  SetGoal("active");
  std::vector<provider::Tool> defs = Defs();
  // Proves the order inside loopToolDefinitions: the goal activation is already in the set when
  // the callback gets it.
  EXPECT_TRUE(seen.contains("update_goal"));
  EXPECT_TRUE(Has(defs, "update_goal"));
}

}  // namespace
}  // namespace quelt::agent
