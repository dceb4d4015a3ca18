/*
 * Changes the set of MCP servers and the tool registry together, under the program manager's
 * registration lock. Both functions need a ProgramMCPManager, since that type holds the lock. The
 * lock stays held while a server is added, so a concurrent enable switch waits for it.
 */
#include "agent/services/mcp_registration.h"

#include <mutex>

#include "agent/services/mcp_result.h"
#include "base/strings.h"

namespace quelt::agent {

Error registerMCPServer(tools::Registry& registry, MCPManager& manager, const std::string& name,
                        config::MCPServerConfig config, bool system) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return NewError("MCP server name is required");
  std::shared_ptr<mcp::Manager> servers = manager.Servers();
  auto* program = dynamic_cast<ProgramMCPManager*>(&manager);
  if (!servers || !program) return ErrMCPToggleUnsupported;
  config.SystemProvided = system;
  std::lock_guard<std::mutex> lock(program->registration_mu_);
  // The old tools must be read before the server is replaced, but are unregistered only once that
  // succeeded. Unregistering comes before registering because a tool name present in both lists
  // would otherwise be removed again.
  std::vector<mcp::ToolDef> before = servers->ToolDefsForServer(trimmed);
  if (!servers->RestoreProfileServer(trimmed, config)) {
    if (Error err = servers->AddServer(trimmed, config)) return err;
  }
  for (const mcp::ToolDef& tool : before) registry.Unregister(tool.Name);
  for (const mcp::ToolDef& tool : servers->ToolDefsForServer(trimmed)) {
    registerMCPTool(registry, servers, tool);
  }
  return Error();
}

Error unregisterMCPServer(tools::Registry& registry, MCPManager& manager, const std::string& name) {
  std::shared_ptr<mcp::Manager> servers = manager.Servers();
  auto* program = dynamic_cast<ProgramMCPManager*>(&manager);
  if (!servers || !program) return ErrMCPToggleUnsupported;
  std::lock_guard<std::mutex> lock(program->registration_mu_);
  // The names come from the manager, so they are read before the server is removed from it.
  for (const mcp::ToolDef& tool : servers->ToolDefsForServer(name)) registry.Unregister(tool.Name);
  // Removing a server the manager does not know changes nothing.
  (void)servers->RemoveServer(name);
  return Error();
}

}  // namespace quelt::agent
