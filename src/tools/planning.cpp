/*
 * Carries the plan-mode flag in the context and applies the mode's rules to tools and questions.
 * WithPlanning stores the flag and IsPlanning reads it back from that context or one derived from
 * it. One function decides whether a tool may be offered, another rewrites the definitions of
 * spawn_agent and ask_user, and a third checks the questions that are really asked, since a schema
 * shown to a model does not by itself enforce anything.
 */
#include "tools/planning.h"

#include "base/format.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// The flag of plan mode (a key of its own type: no other writer can reach it).
struct planningKey {
  char tag = 0;
};
// The address of this object is the key, so its value is never read.
const planningKey kPlanningKey;

constexpr std::string_view kPlanningSpawnAgentDescription =
    "Delegate read-only exploration or planning. Child agents inherit Plan mode and cannot "
    "implement or run scientific workflows.";
// Compact JSON with sorted keys; planning_test.cpp compares the exact bytes with a re-encoded
// copy, so an edit must keep that form.
constexpr std::string_view kPlanningSpawnAgentParameters =
    R"({"properties":{"agent_type":{"enum":["explore","plan"],"type":"string"},)"
    R"("task":{"description":"A specific exploration or planning question.","type":"string"}},)"
    R"("required":["agent_type","task"],"type":"object"})";

constexpr std::string_view kPlanningAskUserDescription =
    "Ask one to three short planning questions about unresolved user intent or material "
    "decisions. Supply two or three mutually exclusive choices per question, recommended choice "
    "first. The UI always adds a free-text Other answer. Wait for an actual answer. Do not use "
    "this tool for implementation approval; write the final <proposed_plan> block in your reply "
    "text instead (it is not a tool).";
// The limits here, 1 to 3 questions and 2 or 3 options, are the ones validatePlanningQuestions
// enforces and must change together with it.
constexpr std::string_view kPlanningAskUserParameters =
    R"({"properties":{"questions":{"items":{"properties":{)"
    R"("header":{"description":"Short label, at most 12 characters.","type":"string"},)"
    R"("options":{"items":{"properties":{)"
    R"("description":{"description":"One sentence explaining the effect or tradeoff.","type":"string"},)"
    R"("label":{"description":"Concise choice; mark the first as recommended.","type":"string"}},)"
    R"("required":["label","description"],"type":"object"},"maxItems":3,"minItems":2,"type":"array"},)"
    R"("question":{"description":"One self-contained short question.","type":"string"}},)"
    R"("required":["question","options"],"type":"object"},"maxItems":3,"minItems":1,"type":"array"}},)"
    R"("required":["questions"],"type":"object"})";

}  // namespace

Context WithPlanning(const Context& ctx) { return WithValue(ctx, &kPlanningKey, true); }

// A context without the flag gives a null pointer, which counts as not planning.
bool IsPlanning(const Context& ctx) {
  const bool* v = ctx.ValueAs<bool>(&kPlanningKey);
  return v && *v;
}

bool Registry::PlanningToolAvailable(std::string_view name) const {
  // Tools that record progress or goals belong to execution, read-only as they are.
  for (std::string_view never :
       {"task_write", "tasks", "update_plan", "create_goal", "update_goal"}) {
    // Comes before the lookup because these names are refused even when registered as read-only.
    if (name == never) return false;
  }
  std::shared_ptr<const registeredTool> entry = toolSnapshot(name);
  // A name that is not registered is not offered, whatever it is.
  if (!entry) return false;
  // exec stays offered: the read-only constraint judges each of its calls.
  return entry->options.ReadOnly || name == "exec" || name == "publish_workflow_draft";
}

provider::Tool PlanningToolDefinition(const provider::Tool& tool) {
  // Starting from a copy keeps the name, provider options and deferral stamps; only the
  // description and parameters are replaced.
  provider::Tool out = tool;
  if (tool.Function.Name == "spawn_agent") {
    out.Function.Description = kPlanningSpawnAgentDescription;
    out.Function.Parameters = json::RawMessage(std::string(kPlanningSpawnAgentParameters));
  } else if (tool.Function.Name == "ask_user") {
    out.Function.Description = kPlanningAskUserDescription;
    out.Function.Parameters = json::RawMessage(std::string(kPlanningAskUserParameters));
  }
  return out;
}

Error validatePlanningQuestions(std::vector<protocol::AskUserQuestion>& questions) {
  if (questions.empty() || questions.size() > 3) {
    return NewError("Plan mode requires one to three short questions");
  }
  for (size_t i = 0; i < questions.size(); ++i) {
    protocol::AskUserQuestion& q = questions[i];
    // Multiple selection would break "mutually exclusive", and a question with an option source is
    // refused even if it lists enough options itself.
    if (q.Options.size() < 2 || q.Options.size() > 3 || q.MultiSelect || !q.OptionSource.empty()) {
      // Questions are numbered from 1 in the message, so index 0 is "Plan question 1".
      return Errorf("Plan question %d requires two or three mutually exclusive options", i + 1);
    }
    // Overrides even an explicit false, in line with the description's promise of an Other answer.
    q.AllowOther = true;
  }
  return {};
}

}  // namespace quelt::tools
