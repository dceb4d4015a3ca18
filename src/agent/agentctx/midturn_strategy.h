// The mid-turn strategy: the first time in a turn that the conversation reaches its threshold, old
// tool results are pruned and, when that is not enough, everything before the last 20 messages is
// summarised. It acts at most once per turn.
#pragma once

#include <cstdint>

#include "agent/agentctx/context_strategy.h"

namespace quelt::agentctx {

inline constexpr std::string_view kMidTurnStrategyName = "midturn";

class MidTurnStrategy final : public ContextStrategy {
 public:
  explicit MidTurnStrategy(StrategyDeps deps) : deps_(std::move(deps)) {}

  std::string Name() const override { return std::string(kMidTurnStrategyName); }
  Result<std::vector<provider::Message>> OnIterationEnd(
      const Context& ctx, const std::vector<provider::Message>& messages,
      int64_t iteration) override;

  bool compacted() const { return compacted_; }

 private:
  StrategyDeps deps_;
  int64_t threshold_ = 80000;
  bool compacted_ = false;
};

std::unique_ptr<MidTurnStrategy> NewMidTurnStrategy(const StrategyDeps& deps);

}  // namespace quelt::agentctx
