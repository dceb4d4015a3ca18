/*
 * Turns a strategy name into a strategy object and passes the shared dependencies on to it. The
 * vanilla strategy is built without them, since it hands back the messages it was given.
 */
#include "agent/agentctx/context_strategy.h"

#include "agent/agentctx/claude_code_strategy.h"
#include "agent/agentctx/hermes_strategy.h"
#include "agent/agentctx/memagent_strategy.h"
#include "agent/agentctx/midturn_strategy.h"
#include "base/log.h"

namespace quelt::agentctx {

void StrategyDeps::Log(const std::string& section, const std::string& content) const {
  // Calling an empty std::function throws, so this test lets strategies log unconditionally.
  if (LogFunc) LogFunc(LogDir, section, content);
}

std::unique_ptr<ContextStrategy> NewContextStrategy(std::string_view name,
                                                    const StrategyDeps& deps) {
  if (name == kHermesStrategyName) return NewHermesStrategy(deps);
  if (name == kMidTurnStrategyName) return NewMidTurnStrategy(deps);
  // Matching the empty name here keeps an unset strategy from reaching the warning below.
  if (name.empty() || name == kVanillaStrategyName) return std::make_unique<VanillaStrategy>();
  if (name == kMemAgentStrategyName) return NewMemAgentStrategy(deps);
  if (name == kClaudeCodeStrategyName) return NewClaudeCodeStrategy(deps);
  if (name == kMemAgentCCStrategyName) return NewMemAgentCCStrategy(deps);
  log::Warn("unknown context strategy, falling back to vanilla", "name", name);
  return std::make_unique<VanillaStrategy>();
}

}  // namespace quelt::agentctx
