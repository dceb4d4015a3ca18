/*
 * Works out which tools the model may call on the next request, and rebuilds the activated names
 * from earlier messages. Activation and offering are separate steps: names first go into the
 * active set, then definitions are fetched for that set, and last a filter drops those that the
 * workflow scope, finalize mode, the hidden set or plan mode rule out. A name can therefore stay
 * active while its tool is not offered. The active set belongs to the caller and is changed in
 * place.
 */
#include "agent/loop/loop_tool_definitions.h"

#include <set>
#include <string>

#include "agent/loop/loop_config.h"
#include "agent/loop/notebook_loop.h"
#include "agent/loop/skill_tool_activation.h"
#include "agent/loop/tool_call_repair.h"
#include "base/json.h"
#include "base/strings.h"
#include "tools/planning.h"
#include "tools/registry.h"

namespace quelt::agent {

namespace {

struct findToolsResult {
  std::vector<std::string> activated;
};
QUELT_JSON_RECORD(findToolsResult, (activated, "activated"));

// The goal status of the session, "" without a session or a goal.
std::string sessionGoalStatus(const LoopConfig& cfg) {
  if (!cfg.Session) return "";
  session::SessionMetadata meta = cfg.Session->Metadata();
  return meta.Goal ? meta.Goal->Status : "";
}

}  // namespace

void restoreConversationToolActivations(const LoopConfig* cfg,
                                        const std::vector<provider::Message>& messages,
                                        tools::ToolNameSet* active) {
  if (cfg == nullptr || !cfg->Registry || active == nullptr) return;
  const tools::Registry& registry = *cfg->Registry;
  if (!registry.ToolDeferralEnabled()) return;
  for (const provider::Message& m : messages) {
    if (m.Role == "assistant") {
      std::vector<std::string> called;
      for (const provider::ToolCall& call : m.ToolCalls) called.push_back(call.Function.Name);
      if (!called.empty()) registry.ExpandDeferredActivations(active, called);
      // An assistant message ends here, so its text is not searched for skill texts.
      continue;
    }
    if (std::string skill = skillTextInHistory(m); !skill.empty()) {
      activateToolsNamedIn(cfg, active, skill);
      continue;
    }
    if (m.Role == "user" && m.Content.find("<quelt-literature-context>") != std::string::npos) {
      registry.ExpandDeferredActivations(active, {"literature_get_paper"});
      continue;
    }
    if (m.Role == "tool" && m.Name == "find_tools" && !toolMessageFailed(m)) {
      findToolsResult found;
      // Unmarshal's result is true on failure: content that does not parse is skipped and the scan
      // goes on with the next message.
      if (json::Unmarshal(m.Content, &found)) continue;
      if (!found.activated.empty()) registry.ExpandDeferredActivations(active, found.activated);
    }
  }
}

bool finalizeKeepsGoalUpdate(const LoopConfig& cfg) {
  // The marker has to open the reason: "[GOAL BUDGET] wrap up" fails here, and so does an empty
  // reason.
  if (!cfg.finalizeReason.starts_with("[NO NEW PROGRESS]")) return false;
  if (!cfg.Session || !cfg.Registry) return false;
  return sessionGoalStatus(cfg) == "active";
}

std::vector<provider::Tool> loopToolDefinitions(const Context& ctx, const LoopConfig& cfg,
                                                tools::ToolNameSet& active) {
  const bool finalizing = !cfg.finalizeReason.empty();
  // Returns before the activations below, so a finalize request without the goal tool leaves
  // active untouched.
  if (finalizing && !finalizeKeepsGoalUpdate(cfg)) return {};
  if (cfg.Registry) {
    if (cfg.workflowTools && !cfg.workflowTools->empty()) {
      cfg.Registry->ExpandDeferredActivations(
          &active, std::vector<std::string>(cfg.workflowTools->begin(), cfg.workflowTools->end()));
    }
    if (cfg.Session) {
      const std::string status = sessionGoalStatus(cfg);
      // The activation has to come before the definitions are fetched, or update_goal would be
      // missing from this request.
      if (status == "active" || status == "budget_limited") {
        cfg.Registry->ExpandDeferredActivations(&active, {"update_goal"});
      }
    }
  }

  std::vector<provider::Tool> defs;
  if (cfg.ToolDefinitions) {
    std::set<std::string> names;
    for (const auto& [name, on] : active) {
      // An entry mapped to false counts as not active, so its name is not passed on.
      if (on) names.insert(name);
    }
    defs = cfg.ToolDefinitions(names);
  } else if (cfg.Registry) {
    defs = cfg.Registry->DefinitionsForActiveExcept(&active, nullptr);
  }
  // Appended before the filter below, so plan mode, finalize mode and a workflow scope can still
  // drop it.
  if (bioLoopEnabled(ctx, &cfg)) defs.push_back(finalizeResponseTool());
  if (!cfg.Registry) return defs;

  const tools::ToolNameSet hidden = cfg.Registry->HiddenTools(ctx);
  std::vector<provider::Tool> offered;
  for (const provider::Tool& def : defs) {
    const std::string& name = def.Function.Name;
    // A scope that is set but empty activates nothing above and lets no definition through here;
    // an unset scope does not filter.
    if (cfg.workflowTools && !cfg.workflowTools->contains(name)) continue;
    if (finalizing && name != "update_goal") continue;
    if (tools::IsMember(&hidden, name)) continue;
    if (cfg.PlanMode) {
      if (!cfg.Registry->PlanningToolAvailable(name)) continue;
      offered.push_back(tools::PlanningToolDefinition(def));
      continue;
    }
    offered.push_back(def);
  }
  return offered;
}

provider::Tool finalizeResponseTool() {
  provider::Tool tool;
  tool.Type = "function";
  tool.Function.Name = "finalize_response";
  tool.Function.Description =
      "Submit the evidence-backed final result for a Bio turn that did not use a scientific "
      "runtime Cell. This must be the only tool call in the response.";
  // The adjacent raw strings join into one JSON text. A call needs a summary and one to four
  // completed actions; artifacts, limitations and metrics are optional.
  tool.Function.Parameters = json::RawMessage(
      R"({"properties":{"artifacts":{"items":{"properties":{"artifact_id":{"type":"string"},)"
      R"("path":{"type":"string"},"version_id":{"type":"string"}},"type":"object"},)"
      R"("type":"array"},"completed_actions":{"items":{"type":"string"},"maxItems":4,)"
      R"("minItems":1,"type":"array"},"limitations":{"items":{"type":"string"},)"
      R"("type":"array"},"metrics":{"additionalProperties":true,"type":"object"},)"
      R"("summary":{"type":"string"}},"required":["summary","completed_actions"],)"
      R"("type":"object"})");
  return tool;
}

}  // namespace quelt::agent
