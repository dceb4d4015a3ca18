// The memory-agent strategies: every third iteration of a turn, everything but a recent window of
// 20 messages is folded into a running agent memory that the model writes and rewrites, kept as
// one "[Agent Memory]" message after the system prompt. The memagent_ccMicrocompact form also
// clears old bulky tool data after every iteration first.
#pragma once

#include <cstdint>
#include <string>

#include "agent/agentctx/context_strategy.h"

namespace quelt::agentctx {

inline constexpr std::string_view kMemAgentStrategyName = "memagent";
inline constexpr std::string_view kMemAgentCCStrategyName = "memagent_ccMicrocompact";
inline constexpr std::string_view kAgentMemoryMarker = "[Agent Memory]";

// The fold both strategies share; the memory lives as long as the strategy (one turn).
class MemAgentFold {
 public:
  MemAgentFold(StrategyDeps deps, bool cc) : deps_(std::move(deps)), cc_(cc) {}

  const std::string& memory() const { return memory_; }

 protected:
  // Whether iteration ends a fold period for a list of size messages.
  bool due(int64_t iteration, size_t size) const;
  std::vector<provider::Message> fold(const Context& ctx,
                                      const std::vector<provider::Message>& messages,
                                      int64_t beforeTokens);

  StrategyDeps deps_;
  const bool cc_;
  const int64_t compressEvery_ = 3;
  const int64_t windowSize_ = 20;
  std::string memory_;
};

class MemAgentStrategy final : public ContextStrategy, public MemAgentFold {
 public:
  explicit MemAgentStrategy(StrategyDeps deps) : MemAgentFold(std::move(deps), false) {}
  std::string Name() const override { return std::string(kMemAgentStrategyName); }
  Result<std::vector<provider::Message>> OnIterationEnd(
      const Context& ctx, const std::vector<provider::Message>& messages,
      int64_t iteration) override;
};

class MemAgentCCStrategy final : public ContextStrategy, public MemAgentFold {
 public:
  explicit MemAgentCCStrategy(StrategyDeps deps) : MemAgentFold(std::move(deps), true) {}
  std::string Name() const override { return std::string(kMemAgentCCStrategyName); }
  Result<std::vector<provider::Message>> OnIterationEnd(
      const Context& ctx, const std::vector<provider::Message>& messages,
      int64_t iteration) override;
};

std::unique_ptr<MemAgentStrategy> NewMemAgentStrategy(const StrategyDeps& deps);
std::unique_ptr<MemAgentCCStrategy> NewMemAgentCCStrategy(const StrategyDeps& deps);

}  // namespace quelt::agentctx
