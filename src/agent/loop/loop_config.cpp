/*
 * Gives the turn loop its shared steps: choosing a context manager and building its view,
 * appending messages, and judging replies and errors. Token counts recorded from one reply become
 * the usage figure of a later view, set beside the compaction trigger as its threshold. The
 * functions hold no state of their own and work on the configuration, token counts and history
 * passed in.
 */
#include "agent/loop/loop_config.h"

#include <algorithm>

#include "agent/loop/compaction_trigger.h"
#include "base/log.h"
#include "base/strings.h"
#include "provider/api_error.h"
#include "tools/context_values.h"
#include "tools/now.h"

namespace quelt::agent {

std::string LoopConfig::logWorkspace() const {
  // A session kept in a tenant control store has no folder of its own to log into; the
  // agent core passes such runs an empty Workspace, so no chat log is written for them.
  return Workspace;
}

void tokenUsageState::Record(const std::optional<provider::Usage>& usage) {
  // Returning early keeps the counts of an earlier reply, so a caller that wants none must clear
  // the state first.
  if (!usage) return;
  totalTokens = usage->TotalTokens;
  promptTokens = usage->PromptTokens;
  completionTokens = usage->CompletionTokens;
  cacheTokens = provider::CachedTokens(usage);
}

std::shared_ptr<agentctx::ContextManager> loopContextManager(const LoopConfig& cfg) {
  if (cfg.ContextManager) return cfg.ContextManager;
  return std::make_shared<agentctx::LegacyContextManager>(nullptr);
}

agentctx::View contextView(const LoopConfig& cfg, const std::vector<provider::Message>& messages,
                           int64_t iteration, const tokenUsageState& state,
                           const agentctx::RequestBudget& budget, bool force) {
  agentctx::Budget b;
  b.Request = budget;
  b.Threshold = compactionTrigger(cfg);
  // The prompt count is preferred; the total stands in when the prompt count is zero.
  b.Used = state.promptTokens > 0 ? state.promptTokens : state.totalTokens;
  return agentctx::View{
      messages, b, cfg.Model, iteration, cfg.IsSubAgent, force, cfg.compactionThrashing};
}

Error loopAppend(const Context& ctx, session::Session* session,
                 std::vector<provider::Message>& history, provider::Message msg) {
  // Runs before the save so that the stored copy carries the target too. ExecutorID is overwritten
  // along with the target, while a run id the message already has is kept.
  if (msg.ExecutionTarget.empty()) {
    // A message made by the loop belongs to the executor of the turn it continues.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->ExecutionTarget.empty()) continue;
      msg.ExecutionTarget = it->ExecutionTarget;
      msg.ExecutorID = it->ExecutorID;
      if (msg.ActivityRunID.empty()) msg.ActivityRunID = it->ActivityRunID;
      break;
    }
  }
  Error err;
  // Append must come before push_back, which moves msg away.
  if (session) err = session->Append(ctx, msg);
  history.push_back(std::move(msg));
  return err;
}

int64_t effectiveContextWindow(const LoopConfig* cfg) {
  if (!cfg) return 0;
  return effectiveContextWindow(*cfg);
}

int64_t effectiveContextWindow(const LoopConfig& cfg) {
  if (cfg.SSHExecutionCapabilities) return cfg.SSHExecutionCapabilities->ContextWindow;
  return cfg.ContextWindow > 0 ? cfg.ContextWindow : 0;
}

bool isContextLengthError(const Error& err) {
  if (!err) return false;
  const auto* api = As<provider::APIError>(err);
  return api && api->ContextLengthExceeded;
}

bool shouldRetryOutputLimit(const provider::Response* reply, int64_t max_tokens) {
  if (!reply) return false;
  // With tool calls, only an Anthropic Messages reply can go on to the checks below, and not when
  // it finished as "tool_use" without unsupported content.
  if (!reply->ToolCalls.empty()) {
    if (reply->RawProtocol != provider::kProtocolAnthropicMessages) return false;
    if (reply->FinishReason == "tool_use" && !reply->Extras.contains("unsupported_content")) {
      return false;
    }
  }
  if (reply->Truncated()) return true;
  if (!TrimSpace(reply->Content).empty() || max_tokens <= 0 || !reply->Usage ||
      TrimSpace(reply->Thinking).empty()) {
    return false;
  }
  // The larger bound wins: a limit of 4096 gives max(4014, 4094) = 4094, a limit of 50 gives
  // max(49, 48) = 49. A limit of 1 gives 0, raised to 1 below.
  int64_t threshold = std::max(max_tokens * 98 / 100, max_tokens - 2);
  if (threshold <= 0) threshold = 1;
  return reply->Usage->CompletionTokens >= threshold;
}

TimeReminderConfig timeReminderForTurn(const Context& ctx) {
  TimeReminderConfig cfg;
  cfg.Enabled = true;
  if (!tools::SandboxWorkspaceFromContext(ctx)) return cfg;
  const std::string zone = tools::CloudTimeZone();
  Result<Location> loc = LoadLocation(zone);
  if (loc.ok()) {
    cfg.location = *loc;
    return cfg;
  }
  // A zone that fails to load costs only the local time: the reminder stays enabled.
  log::Warn("invalid cloud timezone; current-time reminder uses UTC", "timezone", zone, "error",
            loc.err());
  cfg.location = Location::UTC();
  return cfg;
}

}  // namespace quelt::agent
