/*
 * Pins down plan mode from four sides: the flag in the context, the choice of tools to offer, the
 * rewritten tool definitions and the rules for questions. Descriptions, schemas and error messages
 * are compared in full, so a change of wording in planning.cpp needs the same change here. The
 * tool definitions are built from a sample with every field filled in, so that a field lost on the
 * way shows up as a difference.
 */
#include "tools/planning.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::CountingTool;
using testing::NewTestRegistry;
using testing::Schema;

// A key unrelated to planning, used to put another value on top of the flag.
struct testKey {
  char tag = 0;
};
const testKey kTestKey;

TEST(PlanningTest, FlagReachesDerivedContexts) {
  EXPECT_FALSE(IsPlanning(Background()));
  Context planning = WithPlanning(Background());
  EXPECT_TRUE(IsPlanning(planning));
  // Two layers are added, a value under another key and a cancellable child, and the flag must be
  // visible through both.
  auto [child, cancel] = WithCancel(WithValue(planning, &kTestKey, 1));
  EXPECT_TRUE(IsPlanning(child));
  cancel();
}

TEST(PlanningTest, ToolsOfferedInPlanMode) {
  auto r = NewTestRegistry();
  // One tool body serves for all registrations, since only names and options matter here and
  // nothing is run.
  CountingTool t;
  r->RegisterReadOnly("read_file", "", Schema(), t.Fn());
  r->RegisterReadOnly("exec", "", Schema(), t.Fn());
  r->Register("write_file", "", Schema(), t.Fn());
  r->RegisterReadOnly("task_write", "", Schema(), t.Fn());
  r->RegisterReadOnly("update_goal", "", Schema(), t.Fn());
  r->RegisterReadOnly("create_goal", "", Schema(), t.Fn());
  r->Register("publish_workflow_draft", "", Schema(), t.Fn());
  // Approval without asking is not the same as being read-only, so this registration leaves
  // spawn_agent out of the offer.
  r->RegisterAutoApprovedDeferred("spawn_agent", "", Schema(), t.Fn(), "agents");
  // exec is registered as read-only here, so its row would pass even without the special rule for
  // its name. publish_workflow_draft is not, so its row does test the exception. The task and goal
  // tools are read-only and still refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"read_file", true},
      {"exec", true},
      {"write_file", false},
      {"task_write", false},
      {"update_goal", false},
      {"create_goal", false},
      {"publish_workflow_draft", true},
      {"spawn_agent", false},
      {"not_registered", false},
  };
  for (const auto& [name, offered] : cases) {
    EXPECT_EQ(r->PlanningToolAvailable(name), offered) << name;
  }
}

// Fills the fields with values that are easy to recognise, such as 5 and 7 for the two stamps, so
// that comparing whole tools notices any that was reset.
provider::Tool SampleTool(std::string name) {
  provider::Tool tool;
  tool.Type = "function";
  tool.Function.Name = std::move(name);
  tool.Function.Description = "original";
  tool.Function.Parameters = json::RawMessage(R"({"type":"object","additionalProperties":false})");
  tool.Anthropic = provider::AnthropicToolOptions{};
  tool.Deferred = true;
  tool.UsedSeq = 5;
  tool.ActivatedSeq = 7;
  return tool;
}

// The parameters as a document, checking that the text is compact JSON with sorted keys.
json::Value ParametersOf(const provider::Tool& tool) {
  json::Value doc;
  // Unmarshal returns an error that tests as true on failure, hence EXPECT_FALSE.
  EXPECT_FALSE(json::Unmarshal(tool.Function.Parameters.bytes, &doc));
  quelt::Result<std::string> again = json::Marshal(doc);
  EXPECT_TRUE(again.ok());
  if (again.ok()) {
    // Encoding the parsed document again must give the same bytes, which fails if the text has
    // extra blanks or keys out of order.
    EXPECT_EQ(*again, tool.Function.Parameters.bytes);
  }
  // The sample's own schema contains this word, so its absence shows that the schema was replaced
  // and not merged.
  EXPECT_EQ(tool.Function.Parameters.bytes.find("additionalProperties"), std::string::npos);
  return doc;
}

TEST(PlanningTest, OtherToolsAreShownUnchanged) {
  const provider::Tool read_file = SampleTool("read_file");
  // Whole tools are compared, so the sample's description and schema must come through too.
  EXPECT_EQ(PlanningToolDefinition(read_file), read_file);
}

TEST(PlanningTest, SpawnAgentOnlyExploresOrPlans) {
  const provider::Tool original = SampleTool("spawn_agent");
  const provider::Tool shown = PlanningToolDefinition(original);
  // Putting the original description and parameters back into a copy leaves equality to prove that
  // nothing else changed.
  provider::Tool rest = shown;
  rest.Function.Description = original.Function.Description;
  rest.Function.Parameters = original.Function.Parameters;
  EXPECT_EQ(rest, original);  // name, type, options and deferral stamps kept
  EXPECT_EQ(shown.Function.Description,
            "Delegate read-only exploration or planning. Child agents inherit Plan mode and "
            "cannot implement or run scientific workflows.");
  const json::Value doc = ParametersOf(shown);
  // Parsed documents are compared, so the layout and key order of this text do not matter.
  EXPECT_EQ(doc, json::Value::parse(R"({
    "type": "object",
    "required": ["agent_type", "task"],
    "properties": {
      "agent_type": {"type": "string", "enum": ["explore", "plan"]},
      "task": {"type": "string", "description": "A specific exploration or planning question."}
    }})"));
}

TEST(PlanningTest, AskUserAsksShortMultipleChoiceQuestions) {
  const provider::Tool original = SampleTool("ask_user");
  const provider::Tool shown = PlanningToolDefinition(original);
  EXPECT_EQ(shown.Function.Name, "ask_user");
  EXPECT_EQ(shown.UsedSeq, 5);
  EXPECT_EQ(shown.Function.Description,
            "Ask one to three short planning questions about unresolved user intent or material "
            "decisions. Supply two or three mutually exclusive choices per question, recommended "
            "choice first. The UI always adds a free-text Other answer. Wait for an actual "
            "answer. Do not use this tool for implementation approval; write the final "
            "<proposed_plan> block in your reply text instead (it is not a tool).");
  const json::Value doc = ParametersOf(shown);
  // Checks the nested limits as well: 1 to 3 questions, each with 2 or 3 options.
  EXPECT_EQ(doc, json::Value::parse(R"({
    "type": "object",
    "required": ["questions"],
    "properties": {
      "questions": {
        "type": "array", "minItems": 1, "maxItems": 3,
        "items": {
          "type": "object",
          "required": ["question", "options"],
          "properties": {
            "question": {"type": "string", "description": "One self-contained short question."},
            "header": {"type": "string", "description": "Short label, at most 12 characters."},
            "options": {
              "type": "array", "minItems": 2, "maxItems": 3,
              "items": {
                "type": "object",
                "required": ["label", "description"],
                "properties": {
                  "label": {"type": "string",
                            "description": "Concise choice; mark the first as recommended."},
                  "description": {"type": "string",
                                  "description": "One sentence explaining the effect or tradeoff."}
                }}}}}}}})"));
}

// Builds a question that is plain apart from its number of options, so 2 or 3 gives a valid one
// and any other number an invalid one.
protocol::AskUserQuestion Question(size_t options) {
  protocol::AskUserQuestion q;
  q.Question = "Which?";
  for (size_t i = 0; i < options; ++i) q.Options.push_back({.Label = "choice"});
  return q;
}

TEST(PlanningTest, PlanningQuestionRules) {
  std::vector<protocol::AskUserQuestion> none;
  EXPECT_EQ(validatePlanningQuestions(none).Message(),
            "Plan mode requires one to three short questions");
  // Each of the four is valid by itself, so only their number can cause the error.
  std::vector<protocol::AskUserQuestion> four(4, Question(2));
  EXPECT_EQ(validatePlanningQuestions(four).Message(),
            "Plan mode requires one to three short questions");

  protocol::AskUserQuestion multi = Question(2);
  multi.MultiSelect = true;
  protocol::AskUserQuestion sourced = Question(3);
  // Three options would be accepted, so the refusal can come only from the option source.
  sourced.OptionSource = "ppt_templates";
  // The first two miss the allowed 2 to 3 options by one on either side; the others have a valid
  // count and fail for their own reason.
  for (const protocol::AskUserQuestion& bad : {Question(1), Question(4), multi, sourced}) {
    std::vector<protocol::AskUserQuestion> qs{bad};
    EXPECT_EQ(validatePlanningQuestions(qs).Message(),
              "Plan question 1 requires two or three mutually exclusive options");
  }

  // The first question fails: the second is not examined (nor changed).
  std::vector<protocol::AskUserQuestion> first_bad{Question(4), Question(9)};
  // Both questions are invalid, and the message names the first, so checking stops there.
  EXPECT_EQ(validatePlanningQuestions(first_bad).Message(),
            "Plan question 1 requires two or three mutually exclusive options");
  EXPECT_FALSE(first_bad[1].AllowOther);
  // Questions before the failing one are already changed.
  std::vector<protocol::AskUserQuestion> second_bad{Question(2), Question(1)};
  EXPECT_EQ(validatePlanningQuestions(second_bad).Message(),
            "Plan question 2 requires two or three mutually exclusive options");
  // The list is not restored on failure: question 1 passed and keeps its change although the call
  // returned an error.
  EXPECT_EQ(second_bad[0].AllowOther, std::optional<bool>(true));
  EXPECT_FALSE(second_bad[1].AllowOther);
}

TEST(PlanningTest, ValidQuestionsAllowAFreeAnswer) {
  std::vector<protocol::AskUserQuestion> qs{Question(2), Question(3), Question(2)};
  // An explicit false must be overruled, not just a missing value filled in.
  qs[0].AllowOther = false;
  // An error that tests as false means the questions were accepted.
  EXPECT_FALSE(validatePlanningQuestions(qs));
  for (const protocol::AskUserQuestion& q : qs) {
    EXPECT_EQ(q.AllowOther, std::optional<bool>(true));
  }
}

}  // namespace
}  // namespace quelt::tools
