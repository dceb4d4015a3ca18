// Context preflight: before every model request the loop estimates the request and lets the run's
// context manager prepare the history, handing it the preflight reducer made here. The reducer
// brings a request under its budget when it reaches the compaction trigger (or always, when the
// loop forces it after a too-long rejection): first the manager's own hook, then a summary
// compaction, then the emergency cuts. It stops the turn without sending anything when even the
// request without history cannot fit, and when a summary failed for a reason that cutting history
// would not cure.
//
// Everything runs on the loop's task; nothing here locks. The reducer's only lasting effects are
// on the loop configuration: preflightErr (end the turn before the request) and persistenceErr
// (end it as a storage failure). Either switches off every later reducer call of the run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agentctx/context_manager.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/loop/loop_config.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"

namespace quelt::agent {

// The request without any history does not fit the window at all.
class promptOverflowError final : public ErrorBase {
 public:
  promptOverflowError(int64_t fixed_tokens, int64_t window)
      : fixedTokens(fixed_tokens), window(window) {}
  std::string Message() const override;

  const int64_t fixedTokens;
  const int64_t window;
};

// System prompt, instructions and tool schemas alone reach the compaction target.
class fixedPromptBudgetError final : public ErrorBase {
 public:
  fixedPromptBudgetError(int64_t fixed, int64_t threshold) : fixed(fixed), threshold(threshold) {}
  // The localised message in "zh-CN".
  std::string Message() const override { return localizedMessage("zh-CN"); }
  std::string localizedMessage(std::string_view language) const;

  const int64_t fixed;
  const int64_t threshold;
};

// The preflight threshold: the window less the output reserve and a twentieth, held between half
// and 85 % of the window, capped by AutoCompact; AutoCompact alone without a window; 80000 with
// neither.
int64_t contextPreflightThreshold(const LoopConfig& cfg);
int64_t contextPreflightThreshold(int64_t window, int64_t max_tokens, int64_t auto_compact);

// The request the loop would send for messages and tools. The history is estimated where it lies
// (as the provider will receive it), next to the fixed part of the request; nothing copies it.
agentctx::RequestBudget estimateLoopRequestBudget(const LoopConfig& cfg,
                                                  const std::vector<provider::Message>& messages,
                                                  const std::vector<provider::Tool>& tools);

// A promptOverflowError when the request without history plus its output reserve exceeds the
// window; none without a window.
Error fixedRequestOverflow(const LoopConfig& cfg, const std::vector<provider::Tool>& tools);
// fixedRequestOverflow's error, else a fixedPromptBudgetError when the request without history
// reaches a positive threshold.
Error validateFixedPromptBudget(const LoopConfig& cfg, const std::vector<provider::Tool>& tools,
                                int64_t threshold);

// The reducer handed to the context manager's BeforeRequest. It captures cfg by reference (the
// loop's own configuration, which outlives the call), a copy of the request's tools and of the
// usage state of the moment.
agentctx::PreflightReducer loopPreflightReducer(LoopConfig& cfg, std::vector<provider::Tool> tools,
                                                tokenUsageState usage);

// The escalation of an over-budget request: hook, summary compaction, large-content trim,
// truncation of older history; each step only while the list is still over budget.
agentctx::Reduction compactContextForBudget(const Context& ctx, LoopConfig& cfg,
                                            const std::vector<provider::Message>& messages,
                                            int64_t iteration, const tokenUsageState& usage,
                                            int64_t message_threshold, bool force,
                                            const agentctx::PreflightHook& hook);

// A whole-request threshold turned into one for the history alone (at least 1).
int64_t compactionHistoryThreshold(const LoopConfig& cfg,
                                   const std::vector<provider::Message>& messages,
                                   int64_t message_threshold);

// A summary failure that cutting history would not cure: cancellation or deadline, credentials,
// quota, permission, an unknown model, the network or a transient provider failure.
bool summaryFailureBlocksTruncation(const Context& ctx, const Error& err);

}  // namespace quelt::agent
