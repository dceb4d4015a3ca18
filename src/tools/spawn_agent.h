// spawn_agent: the model hands a small, bounded assignment to a specialist sub-agent and gets its
// summary back as the tool result.
//
// The sub-agents themselves (their types, tool sets, nesting limit and time-outs) belong to the
// agent's sub-agent runner, which this package sees only as a SubAgentExecutor: the runner lives
// above this package and installs itself by registering the tool with its executor. The types it
// lists become the tool's enum and the list in its description. A registry given no executor has
// no spawn_agent tool.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

// One sub-agent type as the model is told of it.
struct AgentInfo {
  std::string Name;
  // One line for the model.
  std::string Description;

  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

// What a sub-agent's run gives: its final text and how it failed. With an error matching
// ErrSubagentPartial the text holds partial findings.
struct SubAgentRunResult {
  std::string text;
  Error err;
};

// The agent's sub-agent runner as spawn_agent uses it. Run is called concurrently by the calls of
// one batch; the runner keeps their sub-agents apart.
class SubAgentExecutor {
 public:
  virtual ~SubAgentExecutor() = default;
  // Every sub-agent type, in any order.
  virtual std::vector<AgentInfo> ListAgents() = 0;
  // Runs a sub-agent of that type on the task under ctx. An unknown type is the runner's error.
  virtual SubAgentRunResult Run(const Context& ctx, std::string_view agent_type,
                                std::string_view task) = 0;
};

// Registers spawn_agent in the core module "agent", read-only and deferred in the group
// "subagent", with the executor's types sorted by name. Without an executor it registers nothing.
void RegisterSpawnAgent(Registry& registry, std::shared_ptr<SubAgentExecutor> executor);

// The tool's description for these types, listed in the given order.
std::string buildSpawnAgentPrompt(const std::vector<AgentInfo>& agents);

// The handler over one executor.
ToolFunc spawnAgentHandler(std::shared_ptr<SubAgentExecutor> executor);

}  // namespace quelt::tools
