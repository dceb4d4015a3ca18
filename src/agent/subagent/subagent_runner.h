// The sub-agent runner behind spawn_agent: one per agent, shared by all sessions. Run starts a
// separate turn loop for a typed sub-agent (its own system prompt, a subset of the tools, its own
// iteration and time limits) in the task of the tool call that asked for it, so several
// sub-agents of one batch run at once. Sub-agents may spawn sub-agents down to depth 3. A
// successful run returns the sub-agent's answer; a failed one returns a failure text with the
// partial findings its loop gathered, together with the error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/provider_state.h"
#include "agent/subagent/subagent_states.h"
#include "agent/subagent/subagent_types.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "provider/provider.h"
#include "tools/registry.h"
#include "tools/spawn_agent.h"

namespace quelt::agent {

inline constexpr int64_t kMaxSubAgentDepth = 3;

struct SubAgentRunnerOptions {
  // The agent's registry; held weakly, since the registry holds spawn_agent and so the runner.
  std::weak_ptr<tools::Registry> registry;
  int64_t maxTokens = 0;  // below 1: 4096
  double temperature = 0;
  std::chrono::milliseconds toolTimeout{0};
  // Wins over a type's own time-out when above 0.
  std::chrono::milliseconds defaultTimeout{0};
  int64_t contextWindow = 0;
  int64_t autoCompact = 0;
  // The provider and model of a sub-agent whose context carries no active provider (the agent's
  // execution snapshot, bound to its catalogue model when there is one). Unset: the defaults.
  std::function<Result<providerRuntimeSnapshot>(const Context&)> independentRuntime;
  // Admits such a sub-agent as one unit of maintenance work that carries its cancel function;
  // the returned release is called when the sub-agent ends. Unset: nothing to admit.
  std::function<Result<std::function<void()>>(CancelFunc cancel)> independentAdmission;
  // Where the type definitions are read from, on every lookup.
  std::function<AgentDefMap()> definitions;
  const Clock* clock = nullptr;  // the real clock when null
};

class SubAgentRunner final : public tools::SubAgentExecutor,
                             public SubAgentProviderTarget,
                             public std::enable_shared_from_this<SubAgentRunner> {
 public:
  explicit SubAgentRunner(SubAgentRunnerOptions options);

  std::vector<tools::AgentInfo> ListAgents() override;
  tools::SubAgentRunResult Run(const Context& ctx, std::string_view agent_type,
                               std::string_view task) override;

  void ConfigureProvider(std::shared_ptr<provider::Provider> p, std::string model) override
      QUELT_EXCLUDES(mu_);
  void ClearProvider() override QUELT_EXCLUDES(mu_);
  std::pair<std::shared_ptr<provider::Provider>, std::string> providerRuntime() const
      QUELT_EXCLUDES(mu_);

  // The run states of a session's sub-agents, oldest first.
  std::vector<protocol::SubagentState> listStates(std::string_view session_id) const {
    return states_.listStates(session_id);
  }
  // The time limit of a type: the runner's default when set, else the type's, else 600 s.
  std::chrono::milliseconds timeoutFor(const AgentDef& def) const;

 private:
  const SubAgentRunnerOptions opts_;
  const Clock& clock_;
  SubAgentStates states_;
  mutable Mutex mu_;
  std::shared_ptr<provider::Provider> provider_ QUELT_GUARDED_BY(mu_);
  std::string model_ QUELT_GUARDED_BY(mu_);
};

// The nesting depth of ctx (0 at the top level), and ctx one level deeper.
int64_t subAgentDepth(const Context& ctx);
Context withSubAgentDepth(const Context& ctx, int64_t depth);

}  // namespace quelt::agent
