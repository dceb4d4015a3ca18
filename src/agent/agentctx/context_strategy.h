// Context strategies: the older, simpler form of context-window policy.
//
// A strategy is a named object that may rewrite the conversation when a turn starts and after
// every iteration of the turn loop. A legacy context manager (context_manager.h) holds exactly one
// and calls its two hooks; the strategy's OnIterationEnd also serves that manager as the hook the
// loop's preflight reducer runs first when a request is over budget.
//
// A strategy belongs to one context manager, which lives for one run of the turn loop, and is
// called only from that run's task, one hook at a time; its state needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace quelt::agentctx {

// The inputs every strategy shares, copied into each.
struct StrategyDeps {
  // Picks the protocol of token estimates and sends summary requests; may be absent.
  std::shared_ptr<provider::Provider> Provider;
  std::string Model;          // the model of summary requests
  int64_t ContextWindow = 0;  // tokens; 0 or less when none is configured
  std::string HomePath;
  // The folder whose chat log receives the strategies' notes.
  std::string LogDir;
  // (log folder, section, content); may be absent.
  std::function<void(const std::string&, const std::string&, const std::string&)> LogFunc;

  // Hands the note to LogFunc with LogDir; nothing without a LogFunc.
  void Log(const std::string& section, const std::string& content) const;
};

// Hooks never change the list they are given: a strategy that changes anything returns a new list.
class ContextStrategy {
 public:
  virtual ~ContextStrategy() = default;
  virtual std::string Name() const = 0;
  // After the loop iteration iteration (zero-based) ended.
  virtual Result<std::vector<provider::Message>> OnIterationEnd(
      const Context& ctx, const std::vector<provider::Message>& messages, int64_t iteration) = 0;
  // No strategy changes the conversation when a turn starts, unless it says otherwise.
  virtual Result<std::vector<provider::Message>> OnTurnStart(
      const Context& /*ctx*/, const std::vector<provider::Message>& messages) {
    return messages;
  }
};

inline constexpr std::string_view kVanillaStrategyName = "vanilla";

// Leaves every conversation as it is.
class VanillaStrategy : public ContextStrategy {
 public:
  std::string Name() const override { return std::string(kVanillaStrategyName); }
  Result<std::vector<provider::Message>> OnIterationEnd(
      const Context&, const std::vector<provider::Message>& messages, int64_t) override {
    return messages;
  }
};

// The strategy of that name (compared exactly); the empty name is the vanilla strategy, and an
// unknown name falls back to it after a warning. Never fails.
std::unique_ptr<ContextStrategy> NewContextStrategy(std::string_view name,
                                                    const StrategyDeps& deps);

}  // namespace quelt::agentctx
