// The digest strategy ("hermes"): after every iteration the bulky results of older tool calls
// become one-line digests of what the call did; when the conversation is still over 80000 tokens,
// everything but the last 20 messages is summarised into one summary message, folded into the
// previous summary. Two summaries in a row that free less than 10 % end summarising for the turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agentctx/context_strategy.h"

namespace quelt::agentctx {

inline constexpr std::string_view kHermesStrategyName = "hermes";

class HermesStrategy final : public ContextStrategy {
 public:
  explicit HermesStrategy(StrategyDeps deps) : deps_(std::move(deps)) {}

  std::string Name() const override { return std::string(kHermesStrategyName); }
  Result<std::vector<provider::Message>> OnIterationEnd(
      const Context& ctx, const std::vector<provider::Message>& messages,
      int64_t iteration) override;

  // Results longer than 200 bytes before the last tailSize messages, as digests.
  std::vector<provider::Message> digestOldToolResults(
      const std::vector<provider::Message>& messages) const;
  // Everything but the tail (and a leading system message) as one summary message.
  Result<std::vector<provider::Message>> iterativeSummarize(
      const Context& ctx, const std::vector<provider::Message>& messages);

  const std::string& prevSummary() const { return prevSummary_; }
  int64_t ineffectiveCount() const { return ineffectiveCount_; }

 private:
  StrategyDeps deps_;
  const int64_t threshold_ = 80000;
  const int64_t tailSize_ = 20;
  std::string prevSummary_;
  int64_t ineffectiveCount_ = 0;
};

std::unique_ptr<HermesStrategy> NewHermesStrategy(const StrategyDeps& deps);

// The digest line of one tool result.
std::string digestToolResult(std::string_view name, std::string_view arguments,
                             std::string_view content);

}  // namespace quelt::agentctx
