/*
 * Decides before a model call whether the request is too large and, if so, shrinks its history in
 * steps. The reducer measures the request, rules out cases where the fixed parts alone are too
 * big, and hands the rest to compactContextForBudget. That tries the manager's hook, then a
 * summary, then trimming long messages, then dropping older ones, and stops as soon as the list
 * fits. Failures that must end the turn are left in the LoopConfig as preflightErr or
 * persistenceErr, with an unchanged Reduction returned, so a caller has to look at those fields as
 * well as the result.
 */
#include "agent/loop/context_preflight.h"

#include <algorithm>
#include <utility>

#include "agent/agentctx/history_compaction.h"
#include "agent/logs/chat_log.h"
#include "agent/loop/context_usage.h"
#include "agent/loop/emergency_trim.h"
#include "agent/loop/provider_failure.h"
#include "agent/loop/request_assembly.h"
#include "agent/loop/system_reminder.h"
#include "agent/loop/tool_call_repair.h"
#include "base/format.h"
#include "base/log.h"
#include "localization/localization.h"
#include "net/http_client.h"
#include "provider/api_error.h"

namespace quelt::agent {

using agentctx::Budget;
using agentctx::PreflightHook;
using agentctx::Reduction;
using agentctx::RequestBudget;
using provider::Message;

namespace {

// Applies when neither a context window nor an auto-compact limit is configured.
constexpr int64_t kDefaultPreflightThreshold = 80000;
constexpr int64_t kEmergencyTrimBytes = 10000;
constexpr int kEmergencyTailMessages = 16;

// A missing manager counts as vanilla, and the reducer leaves the history alone for both.
bool managerIsVanilla(const LoopConfig& cfg) {
  return !cfg.ContextManager || cfg.ContextManager->Name() == agentctx::kVanillaStrategyName;
}

// Applies the transcript repair to a list that is about to replace the current one.
std::vector<Message> repaired(std::vector<Message> messages) {
  return normalizeToolCallTranscript(std::move(messages)).first;
}

}  // namespace

std::string promptOverflowError::Message() const {
  return Sprintf(
      "request without history needs about %d tokens (system prompt, instructions, tool "
      "schemas, output reserve), more than the %d-token context window",
      fixedTokens, window);
}

std::string fixedPromptBudgetError::localizedMessage(std::string_view language) const {
  const std::string format = localization::Translate(
      language,
      "系统和工具说明约占 %d token，已超过当前压缩目标 %d token。请减少启用的技能或 MCP "
      "工具后继续；本轮没有发送请求，也没有截断对话历史。");
  // Filled by position: a translated format must keep both %d, with the fixed size before the
  // threshold.
  return Sprintf(format, fixed, threshold);
}

int64_t contextPreflightThreshold(int64_t window, int64_t max_tokens, int64_t auto_compact) {
  int64_t base = 0;
  if (window > 0) {
    base = window * 85 / 100;
    const int64_t cut = window - max_tokens - window / 20;
    // The cut leaves room for the output and a twentieth of the window. It replaces the 85% only
    // when smaller, and not below half the window: with a 200000 window, 32000 output tokens give
    // 158000, while 120000 would give 70000 and are held at 100000.
    if (cut < base) base = std::max(cut, window / 2);
  }
  // With a known window the configured limit can lower the threshold but not raise it; without one
  // it is used as it stands.
  if (auto_compact > 0) return base == 0 ? auto_compact : std::min(base, auto_compact);
  return window > 0 ? base : kDefaultPreflightThreshold;
}

int64_t contextPreflightThreshold(const LoopConfig& cfg) {
  return contextPreflightThreshold(effectiveContextWindow(cfg), cfg.MaxTokens, cfg.AutoCompact);
}

// With an empty list this yields the fixed part of a request, which the overflow and budget checks
// below rely on.
RequestBudget estimateLoopRequestBudget(const LoopConfig& cfg, const std::vector<Message>& messages,
                                        const std::vector<provider::Tool>& tools) {
  // What the request puts around the history (system prompt, instructions, plan-mode text) is
  // assembled for real; the history is estimated where it lies, as the provider will receive it,
  // so a long history is never copied for an estimate.
  RequestBudget budget = agentctx::EstimateRequestBudget(
      buildMessagesForCall(cfg, {}), tools, cfg.MaxTokens, effectiveContextWindow(cfg));
  if (!messages.empty()) {
    budget.MessageTokens += agentctx::EstimateTokensForProvider(messages, cfg.Provider.get());
  }
  return budget;
}

Error fixedRequestOverflow(const LoopConfig& cfg, const std::vector<provider::Tool>& tools) {
  const int64_t window = effectiveContextWindow(cfg);
  if (window <= 0) return Error();
  const RequestBudget fixed = estimateLoopRequestBudget(cfg, {}, tools);
  // The output reserve counts here but the safety margin does not, and a need equal to the window
  // still passes. With an unknown window there is nothing to compare against, so no error is
  // returned.
  const int64_t need = fixed.MessageTokens + fixed.ToolSchemaTokens + fixed.OutputReserve;
  if (window < need) return MakeError<promptOverflowError>(need, window);
  return Error();
}

Error validateFixedPromptBudget(const LoopConfig& cfg, const std::vector<provider::Tool>& tools,
                                int64_t threshold) {
  // Checked first because a request that overflows the window without history cannot be helped by
  // another threshold. The second check is about the compaction target alone and is skipped when
  // threshold is not positive.
  if (Error err = fixedRequestOverflow(cfg, tools); err) return err;
  const RequestBudget fixed = estimateLoopRequestBudget(cfg, {}, tools);
  if (threshold > 0 && fixed.InputTokens() >= threshold) {
    return MakeError<fixedPromptBudgetError>(fixed.InputTokens(), threshold);
  }
  return Error();
}

// The returned function holds cfg by reference and writes errors into it, so cfg must outlive it.
// Tools and usage are its own copies and stay as they were when it was made.
agentctx::PreflightReducer loopPreflightReducer(LoopConfig& cfg, std::vector<provider::Tool> tools,
                                                tokenUsageState usage) {
  return [&cfg, tools = std::move(tools), usage](
             const Context& ctx, const std::vector<Message>& messages, int64_t iteration,
             const Budget& budget, bool force, const PreflightHook& hook,
             bool request_budget_valid) -> Reduction {
    // An error already recorded stops further reductions until it is cleared elsewhere.
    if (cfg.persistenceErr || cfg.preflightErr || managerIsVanilla(cfg)) return Reduction{};
    // Reuses the caller's measurement when it is marked valid, which saves estimating a long
    // history again.
    const RequestBudget request =
        request_budget_valid ? budget.Request : estimateLoopRequestBudget(cfg, messages, tools);
    if (!force && !request.Exceeds(budget.Threshold)) return Reduction{};
    if (Error err = fixedRequestOverflow(cfg, tools); err) {
      log::Warn("context preflight stopped: request does not fit without history", "agent",
                cfg.AgentName, "error", err);
      chatLog(cfg.logWorkspace(), "CONTEXT_PREFLIGHT",
              Sprintf("%v; keeping history unchanged and ending the turn.", err));
      cfg.preflightErr = err;
      return Reduction{};
    }
    chatLog(cfg.logWorkspace(), "REQUEST_BUDGET",
            Sprintf("Request input estimate=%d (messages=%d, tools=%d), output_reserve=%d, "
                    "margin=%d; reducing before LLM call.",
                    request.InputTokens(), request.MessageTokens, request.ToolSchemaTokens,
                    request.OutputReserve, request.SafetyMargin));
    // Compaction cannot shrink tool schemas, so their share comes off the target: a threshold of
    // 20000 with 3000 tokens of schemas leaves 17000 for messages. The later estimates pass no
    // tools for the same reason.
    const int64_t message_threshold = budget.Threshold - request.ToolSchemaTokens;
    const int64_t fixed_messages = estimateLoopRequestBudget(cfg, {}, {}).MessageTokens;
    if (fixed_messages < message_threshold) {
      return compactContextForBudget(ctx, cfg, messages, iteration, usage, message_threshold, force,
                                     hook);
    }
    // The fixed parts fill the target by themselves, so even an empty history would not get under
    // it. The history is left whole and the turn gets an error.
    cfg.preflightErr = MakeError<fixedPromptBudgetError>(request.ToolSchemaTokens + fixed_messages,
                                                         budget.Threshold);
    return Reduction{};
  };
}

// Message_threshold must already exclude the tool schemas. Each step works on the result of the
// one before and runs only while the list is still over.
Reduction compactContextForBudget(const Context& ctx, LoopConfig& cfg,
                                  const std::vector<Message>& messages, int64_t iteration,
                                  const tokenUsageState& usage, int64_t message_threshold,
                                  bool force, const PreflightHook& hook) {
  auto estimate = [&cfg](const std::vector<Message>& list) {
    return estimateLoopRequestBudget(cfg, list, {}).MessageTokens;
  };
  const int64_t entry = estimate(messages);
  // Forced, a list is over budget until it has shrunk at all: the provider already refused it.
  auto over = [&](const std::vector<Message>& list) {
    const int64_t tokens = estimate(list);
    // When forced with an entry size of 15000 and a threshold of 17000, the list counts as over at
    // 15000 and as fitting at 14999.
    return tokens >= message_threshold || (force && tokens >= entry);
  };
  log::Warn("context preflight over budget", "agent", cfg.AgentName, "tokens", entry, "threshold",
            message_threshold);
  chatLog(cfg.logWorkspace(), "CONTEXT_PREFLIGHT",
          Sprintf("Estimated request tokens=%d exceed threshold=%d; compacting before LLM call.",
                  entry, message_threshold));
  if (!cfg.IsSubAgent) {
    // Done before any reduction, so a failure to emit the usage ends the work with the history
    // untouched.
    if (Error err = emitContextUsage(ctx, cfg, messages, usage); err) {
      cfg.persistenceErr = err;
      return Reduction{};
    }
    emitContextCompaction(ctx, cfg.ResponseLanguage);
  }

  Reduction out;
  // Points at the caller's list until a step replaces it, then at out.Messages, so the history is
  // not copied just to be measured.
  const std::vector<Message>* current = &messages;
  auto take = [&](std::vector<Message> next) {
    out.Messages = std::move(next);
    out.Changed = true;
    current = &out.Messages;
  };

  // A failing hook is logged and the later steps go on with the list as it was. A successful one
  // counts as a change even if it returns an equal list.
  if (hook) {
    Result<std::vector<Message>> hooked = hook(ctx, messages, iteration);
    if (!hooked.ok()) {
      log::Warn("context preflight manager hook failed", "agent", cfg.AgentName, "error",
                hooked.err());
    } else {
      take(repaired(std::move(hooked).value()));
    }
  }
  if (!over(*current)) return out;

  // Once compactions are thrashing, the summary is skipped and the emergency cuts do the work.
  if (cfg.Provider && !cfg.compactionThrashing) {
    int64_t history_threshold = compactionHistoryThreshold(cfg, *current, message_threshold);
    if (force) {
      const int64_t tokens = agentctx::EstimateTokensForProvider(*current, cfg.Provider.get());
      // A forced list may lie below the normal threshold, so the limit handed on is lowered to the
      // history's own size, with 1 as the minimum.
      history_threshold = std::min(history_threshold, std::max<int64_t>(tokens, 1));
    }
    Result<agentctx::CompactResult> compacted = agentctx::CompactMessagesWithThresholdContext(
        ctx, *current, cfg.Workspace, cfg.Provider, cfg.Model, history_threshold);
    // An error here is only logged and lets the emergency cuts follow; a SummaryErr that blocks
    // truncation ends the turn instead.
    if (!compacted.ok()) {
      log::Warn("context preflight compact failed", "agent", cfg.AgentName, "error",
                compacted.err());
    } else if (compacted->SummaryErr &&
               summaryFailureBlocksTruncation(ctx, compacted->SummaryErr)) {
      // Cutting history would not bring the summary back; end the turn with the history as it
      // was, the hook's work included, so a later turn can still summarise it.
      log::Warn("context preflight stopped: summary unavailable", "agent", cfg.AgentName, "error",
                compacted->SummaryErr);
      chatLog(cfg.logWorkspace(), "CONTEXT_PREFLIGHT",
              Sprintf("Summary request failed (%v); keeping history unchanged and ending the turn.",
                      compacted->SummaryErr));
      cfg.preflightErr = compacted->SummaryErr;
      return Reduction{};
    } else if (compacted->Pruned) {
      take(repaired(std::move(compacted->Messages)));
    }
  }
  if (!over(*current)) return out;

  if (auto [trimmed, changed] = trimLargeMessageContent(*current, kEmergencyTrimBytes); changed) {
    chatLog(cfg.logWorkspace(), "CONTEXT_PREFLIGHT",
            "Emergency-trimmed large message content before LLM call.");
    take(std::move(trimmed));
  }
  if (!over(*current)) return out;

  // The last resort. Its result is returned without being measured again.
  std::vector<Message> truncated =
      emergencyTruncateHistory(*current, kEmergencyTailMessages, loopSyntheticReminder);
  take(repaired(std::move(truncated)));
  chatLog(cfg.logWorkspace(), "CONTEXT_PREFLIGHT",
          "Emergency-truncated older history before LLM call.");
  return out;
}

int64_t compactionHistoryThreshold(const LoopConfig& cfg, const std::vector<Message>& messages,
                                   int64_t message_threshold) {
  const int64_t loop_estimate = estimateLoopRequestBudget(cfg, messages, {}).MessageTokens;
  const int64_t history = agentctx::EstimateTokensForProvider(messages, cfg.Provider.get());
  // What the loop adds around the history, such as the system prompt. With estimates of 12000 for
  // the whole and 9000 for the history, the overhead is 3000, so a message threshold of 17000
  // leaves 14000 for the history. Both results are floored because separate estimates need not add
  // up exactly.
  const int64_t overhead = std::max<int64_t>(loop_estimate - history, 0);
  return std::max<int64_t>(message_threshold - overhead, 1);
}

// True means the turn should end with the history kept: cancellation, account or model errors, and
// network or transient failures say nothing about the history itself. False lets the caller go on
// to the emergency cuts. Without an error it is false even if the context was cancelled.
bool summaryFailureBlocksTruncation(const Context& ctx, const Error& err) {
  if (!err) return false;
  if (ctx.Err() || Is(err, Canceled) || Is(err, DeadlineExceeded)) return true;
  if (provider::IsAuthError(err) || provider::IsQuotaError(err) ||
      provider::IsPermissionError(err) || provider::IsModelNotFound(err)) {
    return true;
  }
  if (As<net::HTTPError>(err) != nullptr || provider::IsUnreachable(err)) return true;
  return isTransientLLMError(err);
}

}  // namespace quelt::agent
