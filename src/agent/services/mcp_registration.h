// Servers added to and removed from the agent's MCP manager while the program runs, with their
// tools kept in step in the tool registry. Registry changes take the same update lock as the
// enable switch and the prepared connection, so they never interleave.
#pragma once

#include <string>

#include "agent/services/host_services.h"
#include "base/error.h"
#include "config/config.h"
#include "tools/registry.h"

namespace quelt::agent {

// Takes back a parked server of that name when its configuration is identical, else adds (or
// replaces) the server, which connects it and lists its tools; then the server's tools replace
// its earlier ones in registry. system marks a server the program provides itself. After an
// error the server's earlier tools stay registered. A manager that only reports gives
// ErrMCPToggleUnsupported.
Error registerMCPServer(tools::Registry& registry, MCPManager& manager, const std::string& name,
                        config::MCPServerConfig config, bool system);
// Removes the server's tools from registry and the server from the manager (closing its client).
// An unknown name is no failure.
Error unregisterMCPServer(tools::Registry& registry, MCPManager& manager, const std::string& name);

}  // namespace quelt::agent
