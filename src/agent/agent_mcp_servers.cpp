#include "agent/agent.h"
#include "agent/services/mcp_registration.h"
#include "agent/services/mcp_result.h"

namespace quelt::agent {

namespace {
const char kNoMCPServers[] = "no MCP servers configured";
}

Error Agent::RegisterMCPServer(const std::string& name, const config::MCPServerConfig& config) {
  if (!mcpMgr_) return NewError(kNoMCPServers);
  return registerMCPServer(*registry_, *mcpMgr_, name, config, false);
}

Error Agent::RegisterSystemMCPServer(const std::string& name,
                                     const config::MCPServerConfig& config) {
  if (!mcpMgr_) return NewError(kNoMCPServers);
  return registerMCPServer(*registry_, *mcpMgr_, name, config, true);
}

Error Agent::SetMCPServerEnabled(const std::string& name, bool enabled) {
  if (!mcpMgr_) return NewError(kNoMCPServers);
  return toggleMCPServer(*registry_, *mcpMgr_, name, enabled);
}

Error Agent::UnregisterMCPServer(const std::string& name) {
  if (!mcpMgr_) return Error();
  return unregisterMCPServer(*registry_, *mcpMgr_, name);
}

}  // namespace quelt::agent
