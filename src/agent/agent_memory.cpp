// The agent's hooks on its local long-term memory handle.
#include "agent/agent.h"
#include "agent/turn/memory_handle.h"

namespace quelt::agent {

void Agent::SetMemoryAccountResolver(std::function<std::string()> resolve) {
  if (auto* local = dynamic_cast<Memory*>(memory_.get()))
    local->SetAccountResolver(std::move(resolve));
}

}  // namespace quelt::agent
