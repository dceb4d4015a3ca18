/*
 * Cuts text, formats fractions, asks for summaries and runs microcompaction for strategies.
 * strategySummary hands its request to chatSummary, which brings the retries; strategyMicrocompact
 * measures the messages before and after ccMicrocompact and reports a saving to both the program
 * log and the chat log.
 */
#include "agent/agentctx/strategy_text.h"

#include "agent/agentctx/microcompact.h"
#include "agent/agentctx/summary_request.h"
#include "agent/agentctx/token_estimate.h"
#include "base/format.h"
#include "base/log.h"
#include "textutil/truncate.h"

namespace quelt::agentctx {

std::string cutWithEllipsis(std::string_view text, int64_t max) {
  if (static_cast<int64_t>(text.size()) <= max) return std::string(text);
  // The dots come on top of max, so a cut text can reach max + 3 bytes.
  return textutil::PrefixBytes(text, max) + "...";
}

std::string reductionPercent(double fraction) { return Sprintf("%.1f%%", fraction * 100); }

Result<provider::Response> strategySummary(const Context& ctx, const StrategyDeps& deps,
                                           std::vector<provider::Message> request) {
  // Checked here because the next line dereferences the pointer.
  if (!deps.Provider) return NewError("no model provider for the summary");
  return chatSummary(ctx, *deps.Provider, request, deps.Model);
}

std::vector<provider::Message> strategyMicrocompact(const std::vector<provider::Message>& messages,
                                                    const StrategyDeps& deps,
                                                    std::string_view log_name, int64_t iteration,
                                                    int64_t* tokens) {
  const int64_t before = EstimateTokensForProvider(messages, deps.Provider.get());
  std::vector<provider::Message> micro = ccMicrocompact(messages);
  const int64_t after = EstimateTokensForProvider(micro, deps.Provider.get());
  // Without a saving nothing is logged, yet the new list and its estimate are still returned.
  if (after < before) {
    log::Info(std::string(log_name) + " microcompact", "iteration", iteration, "before", before,
              "after", after, "freed", before - after);
    deps.Log(std::string(kStrategyLogSection),
             Sprintf("microcompact: %d → %d tokens (freed %d)", before, after, before - after));
  }
  *tokens = after;
  return micro;
}

}  // namespace quelt::agentctx
