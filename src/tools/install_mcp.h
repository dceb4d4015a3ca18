// install_mcp: the model installs or updates an MCP server from an explicit configuration. The
// server is connected at once through a registrar (so its tools join the running conversation),
// then the install is handed to the registry's recorder, which keeps it across restarts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "config/config.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

// Connects (or reconnects) a named server now; on success the server's current tools replace
// whatever it offered before under that name. The error's text can be shown to the model.
class MCPRegistrar {
 public:
  virtual ~MCPRegistrar() = default;
  virtual Error RegisterMCPServer(const std::string& name,
                                  const config::MCPServerConfig& config) = 0;
};

// The tool's arguments as the model sends them.
struct installMCPParams {
  std::string Name;
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
};
QUELT_JSON_RECORD(installMCPParams, (Name, "name"), (Type, "type"), (Command, "command"),
                  (Args, "args"), (Env, "env"), (URL, "url"), (Headers, "headers"));

// Registers install_mcp (host-only, deferred in the group "install", never auto-approved);
// nothing without a registrar.
void RegisterInstallMCP(Registry& registry, std::shared_ptr<MCPRegistrar> registrar);

ToolFunc installMCPHandler(std::shared_ptr<MCPRegistrar> registrar,
                           std::weak_ptr<const Registry> registry);

// The trimmed name and the configuration the server is connected with, or the reason the
// arguments cannot describe a server.
struct normalizedInstallMCP {
  std::string Name;
  config::MCPServerConfig Config;
  Error Err;
};
normalizedInstallMCP normalizeInstallMCPParams(const installMCPParams& params);

// The trimmed, non-empty strings in their order.
std::vector<std::string> compactStringSlice(const std::vector<std::string>& values);
// Trimmed keys to trimmed values, pairs with an empty side dropped. An empty map stands for "no
// map": the configuration leaves it out.
std::map<std::string, std::string> compactStringMap(
    const std::map<std::string, std::string>& values);
// The install-index slug of a server name: "local-" and the name's safe characters.
std::string installedMCPSlug(std::string_view name);
// Where the server comes from: its URL for HTTP, else its command.
std::string installMCPSourceURL(const config::MCPServerConfig& config);

}  // namespace quelt::tools
