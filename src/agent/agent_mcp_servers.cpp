/*
 * Creates the agent's MCP manager on first need and registers, toggles and removes servers through
 * it. Registration goes through ensureMCPManager, which may build the manager; toggling and
 * removal use only one that already exists. The manager pointer is guarded by mcpMgrMu_, and
 * callers work on a shared copy after the lock is released. Tools reach registration through a
 * registrar that holds the agent weakly.
 */
#include "agent/agent.h"
#include "agent/services/mcp_registration.h"
#include "agent/services/mcp_result.h"
#include "base/strings.h"
#include "tools/install_mcp.h"

namespace quelt::agent {

namespace {
const char kNoMCPServers[] = "no MCP servers configured";
}

std::shared_ptr<MCPManager> Agent::mcpManager() const {
  MutexLock lock(mcpMgrMu_);
  return mcpMgr_;
}

quelt::Result<std::shared_ptr<MCPManager>> Agent::ensureMCPManager() {
  MutexLock lock(mcpMgrMu_);
  // The lock is held from this test to the assignment, so two callers cannot each build a manager.
  if (mcpMgr_) return mcpMgr_;
  if (mcpClosed_) return NewError("MCP manager is closed");
  if (!mcpFactory_) return NewError(kNoMCPServers);
  // An empty manager connects nothing, so making it under the lock starts no process.
  MCPManagerSpec spec;
  spec.Env = mcpEnvFunc_;
  mcpMgr_ = mcpFactory_(spec);
  if (!mcpMgr_) return NewError(kNoMCPServers);
  // Done before the manager is handed out, so no server is registered before the token provider is
  // in place.
  giveMCPBearerTokenProvider(*mcpMgr_);
  return mcpMgr_;
}

void Agent::giveMCPBearerTokenProvider(MCPManager& manager) {
  std::shared_ptr<mcp::Manager> servers = manager.Servers();
  if (!servers) return;
  // Read afresh at every use: the account may sign in or out while the agent runs. The agent
  // outlives its manager.
  servers->SetSystemBearerTokenProvider(
      [this] { return providerState_->halvikAIAuthSnapshot().Token; });
}

Error Agent::RegisterMCPServer(const std::string& name, const config::MCPServerConfig& config) {
  if (TrimSpace(name).empty()) return NewError("MCP server name is required");
  Result<std::shared_ptr<MCPManager>> manager = ensureMCPManager();
  if (!manager.ok()) return manager.err();
  return registerMCPServer(*registry_, **manager, name, config, false);
}

// Differs from RegisterMCPServer only in the last flag, which marks the server as a system one.
Error Agent::RegisterSystemMCPServer(const std::string& name,
                                     const config::MCPServerConfig& config) {
  if (TrimSpace(name).empty()) return NewError("MCP server name is required");
  Result<std::shared_ptr<MCPManager>> manager = ensureMCPManager();
  if (!manager.ok()) return manager.err();
  return registerMCPServer(*registry_, **manager, name, config, true);
}

Error Agent::SetMCPServerEnabled(const std::string& name, bool enabled) {
  std::shared_ptr<MCPManager> manager = mcpManager();
  if (!manager) return NewError(kNoMCPServers);
  return toggleMCPServer(*registry_, *manager, name, enabled);
}

Error Agent::UnregisterMCPServer(const std::string& name) {
  std::shared_ptr<MCPManager> manager = mcpManager();
  // With no manager there is nothing registered, so removal succeeds, while enabling or disabling
  // reports an error.
  if (!manager) return Error();
  return unregisterMCPServer(*registry_, *manager, name);
}

namespace {

// install_mcp connects through the agent; a call after the agent is gone connects nothing.
class agentMCPRegistrar final : public tools::MCPRegistrar {
 public:
  explicit agentMCPRegistrar(std::weak_ptr<Agent> agent) : agent_(std::move(agent)) {}
  Error RegisterMCPServer(const std::string& name, const config::MCPServerConfig& config) override {
    // The locked pointer keeps the agent alive until the registration returns.
    std::shared_ptr<Agent> agent = agent_.lock();
    if (!agent) return NewError("MCP manager is closed");
    return agent->RegisterMCPServer(name, config);
  }

 private:
  // Weak, so that the registrar does not keep the agent alive.
  std::weak_ptr<Agent> agent_;
};

}  // namespace

std::shared_ptr<tools::MCPRegistrar> newAgentMCPRegistrar(std::weak_ptr<Agent> agent) {
  return std::make_shared<agentMCPRegistrar>(std::move(agent));
}

}  // namespace quelt::agent
