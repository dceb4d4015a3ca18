// The claude-code-legacy strategy: after every iteration old bulky tool output is cleared
// (microcompaction); when the conversation is still within 15000 tokens of the context window,
// everything but the last 16 messages is summarised into one message that also lists the files
// the summarised part wrote and read. Each summary folds into the previous one, and three failed
// or ineffective summaries in a row end summarising for the turn. The claude-code context manager
// calls autoCompact directly with its own threshold and failure count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/agentctx/context_strategy.h"

namespace quelt::agentctx {

inline constexpr std::string_view kClaudeCodeStrategyName = "claude-code-legacy";
inline constexpr std::string_view kClaudeCodeSummaryMarker =
    "[Conversation Summary — earlier context compacted]";

class ClaudeCodeStrategy final : public ContextStrategy {
 public:
  explicit ClaudeCodeStrategy(StrategyDeps deps);

  std::string Name() const override { return std::string(kClaudeCodeStrategyName); }
  Result<std::vector<provider::Message>> OnIterationEnd(
      const Context& ctx, const std::vector<provider::Message>& messages,
      int64_t iteration) override;

  // Everything but the last 16 messages (and a leading system message) as one summary message,
  // repaired so every call has a result; the input when there is too little to summarise.
  Result<std::vector<provider::Message>> autoCompact(
      const Context& ctx, const std::vector<provider::Message>& messages);

  const StrategyDeps& deps() const { return deps_; }
  int64_t contextWindow() const { return contextWindow_; }
  const std::string& prevSummary() const { return prevSummary_; }
  int64_t consecutiveFailures() const { return consecutiveFailures_; }

 private:
  StrategyDeps deps_;
  int64_t contextWindow_;
  std::string prevSummary_;
  int64_t consecutiveFailures_ = 0;
};

std::unique_ptr<ClaudeCodeStrategy> NewClaudeCodeStrategy(const StrategyDeps& deps);

// The files the older part wrote and read that the tail does not touch; "" when none.
std::string extractContextRecovery(const std::vector<provider::Message>& older,
                                   const std::vector<provider::Message>& tail);
// The "path" string of a call's JSON arguments; "" otherwise.
std::string extractPathArg(std::string_view arguments);

}  // namespace quelt::agentctx
