#include "agent/agentctx/context_strategy.h"

#include "base/log.h"

namespace quelt::agentctx {

void StrategyDeps::Log(const std::string& section, const std::string& content) const {
  if (LogFunc) LogFunc(LogDir, section, content);
}

std::unique_ptr<ContextStrategy> NewContextStrategy(std::string_view name,
                                                    const StrategyDeps& deps) {
  (void)deps;
  if (name.empty() || name == kVanillaStrategyName) return std::make_unique<VanillaStrategy>();
  log::Warn("unknown context strategy, falling back to vanilla", "name", name);
  return std::make_unique<VanillaStrategy>();
}

}  // namespace quelt::agentctx
