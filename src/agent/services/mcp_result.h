// The agent's seam to the MCP server manager: the manager the program hands the agent (over
// src/mcp), the registration of a server's tools in the tool registry under their model-facing
// names, and the projection of an MCP result into what a tool returns to the turn loop.
//
// Every MCP tool is registered in the "host" module as a deferred tool (the model reaches it
// through find_tools when deferral is on); it counts as read-only only when its server trusts
// tool annotations and the tool declares readOnlyHint.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/services/host_services.h"
#include "base/task.h"
#include "mcp/manager.h"
#include "startup/controller.h"
#include "tools/registry.h"
#include "tools/typed_result.h"

namespace quelt::agent {

// The MCP manager of the real program.
class ProgramMCPManager final : public MCPManager,
                                public std::enable_shared_from_this<ProgramMCPManager> {
 public:
  explicit ProgramMCPManager(std::shared_ptr<mcp::Manager> manager)
      : manager_(std::move(manager)) {}
  ~ProgramMCPManager() override;
  void Close() override;
  std::vector<MCPServerStatus> ListServers() override;
  std::shared_ptr<mcp::Manager> Servers() const override { return manager_; }

  // Connects a prepared manager's servers once the controller releases, registering each
  // server's tools in registry as it comes up; the connection ends with the controller or Close.
  void ConnectPreparedThrough(const startup::Controller& controller,
                              std::weak_ptr<tools::Registry> registry);

 private:
  std::shared_ptr<mcp::Manager> manager_;
  Mutex mu_;
  CancelFunc cancel_connect_ QUELT_GUARDED_BY(mu_);
  bool closed_ QUELT_GUARDED_BY(mu_) = false;
  std::mutex registration_mu_;

  friend Error toggleMCPServer(tools::Registry&, MCPManager&, const std::string&, bool);
  friend Error registerMCPServer(tools::Registry&, MCPManager&, const std::string&,
                                 config::MCPServerConfig, bool);
  friend Error unregisterMCPServer(tools::Registry&, MCPManager&, const std::string&);
  TaskGroup tasks_;
};

// The program's factory: a prepared manager (bound to the context the MCPManagerSpec carries) or
// one whose servers connected before it returns.
std::shared_ptr<MCPManager> NewProgramMCPManager(const MCPManagerSpec& spec);

// Text for the model, content parts (images as data URLs) and the error flag of a result.
tools::Result projectMCPToolResult(const mcp::CallToolResult& result);

// Registers one MCP tool whose trust of annotations the caller knows.
void registerMCPToolWithTrust(tools::Registry& registry, std::shared_ptr<mcp::Manager> manager,
                              bool trust, const mcp::ToolDef& tool);
// Registers one MCP tool, asking the manager whether its server trusts annotations.
void registerMCPTool(tools::Registry& registry, std::shared_ptr<mcp::Manager> manager,
                     const mcp::ToolDef& tool);

// Switches a server on (connecting it and registering its tools) or off (removing its tools,
// then disconnecting it). Registry changes of one manager never interleave. A manager that
// only reports (no Servers()) gives ErrMCPToggleUnsupported.
inline const Error& ErrMCPToggleUnsupported =
    *new Error(NewError("MCP servers cannot be switched here"));
Error toggleMCPServer(tools::Registry& registry, MCPManager& manager, const std::string& name,
                      bool enabled);

// Registers the tools of every connected server of the agent's manager and, for a prepared one,
// starts its connection through the controller.
void installMCPTools(const std::shared_ptr<tools::Registry>& registry,
                     const std::shared_ptr<MCPManager>& manager,
                     const startup::Controller& controller);

}  // namespace quelt::agent
