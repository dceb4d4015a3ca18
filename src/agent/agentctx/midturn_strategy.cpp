/*
 * Brings a history that has reached a token threshold down in two stages: old tool results are
 * pruned first, and older messages are compressed only if that was not enough. The flag compacted_
 * ends the work after one attempt, so later calls return their input.
 */
#include "agent/agentctx/midturn_strategy.h"

#include "agent/agentctx/history_compaction.h"
#include "agent/agentctx/strategy_text.h"
#include "agent/agentctx/token_estimate.h"
#include "base/log.h"

namespace quelt::agentctx {

std::unique_ptr<MidTurnStrategy> NewMidTurnStrategy(const StrategyDeps& deps) {
  return std::make_unique<MidTurnStrategy>(deps);
}

Result<std::vector<provider::Message>> MidTurnStrategy::OnIterationEnd(
    const Context& ctx, const std::vector<provider::Message>& messages, int64_t iteration) {
  if (compacted_) return messages;
  const int64_t tokens = EstimateTokensForProvider(messages, deps_.Provider.get());
  // This early return leaves compacted_ unset, so a list that grows later can still trigger.
  // Reaching the threshold exactly counts as over it, here and after pruning.
  if (tokens < threshold_) return messages;
  log::Info("midturn compaction triggered", "iteration", iteration, "tokens", tokens, "threshold",
            threshold_);
  deps_.Log(std::string(kStrategyLogSection), "midturn compaction triggered");
  std::vector<provider::Message> pruned = pruneOldToolResults(messages);
  if (EstimateTokensForProvider(pruned, deps_.Provider.get()) >= threshold_) {
    Result<std::vector<provider::Message>> compressed =
        compressOlderMessages(ctx, pruned, deps_.Provider, deps_.Model);
    if (compressed.ok()) {
      compacted_ = true;
      log::Info("midturn compaction done", "before_tokens", tokens, "after_tokens",
                EstimateTokensForProvider(*compressed, deps_.Provider.get()));
      return compressed;
    }
    log::Warn("midturn compression failed, using pruned", "error", compressed.err());
  }
  // Reached when pruning was enough or compression failed. Either way the attempt is used up, and
  // the caller gets the pruned list instead of an error.
  compacted_ = true;
  return pruned;
}

}  // namespace quelt::agentctx
