/*
 * Adapts an agent to the TurnLoop interface: a run copies the caller's configuration, fills an
 * unset provider or registry from the agent, and hands the copy to the namespace's own runLoop.
 */
#include "agent/agent_turn_loop.h"

#include "agent/agent.h"
#include "agent/loop/loop.h"
#include "agent/model/provider_state.h"

namespace quelt::agent {
namespace {

class AgentTurnLoop final : public TurnLoop {
 public:
  explicit AgentTurnLoop(const Agent& agent) : agent_(agent) {}

  std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                      const LoopConfig& cfg) override {
    LoopConfig run = cfg;
    if (!run.Provider)
      run.Provider = agent_.providerState().providerRuntimeForContext(ctx).provider;
    if (!run.Registry) run.Registry = agent_.ToolsRegistry();
    // The qualified name is needed because a plain runLoop here would find this method instead.
    return ::quelt::agent::runLoop(ctx, std::move(run));
  }

 private:
  const Agent& agent_;
};

}  // namespace

std::shared_ptr<TurnLoop> newAgentTurnLoop(const Agent& agent) {
  return std::make_shared<AgentTurnLoop>(agent);
}

}  // namespace quelt::agent
