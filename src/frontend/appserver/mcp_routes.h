// The plain functions behind the skill and MCP server routes: merging the installed MCP index
// into the agent's server list, normalising a server added by hand, and the slug of a server
// recorded locally.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "desktop/installed.h"
#include "protocol/workspace_records.h"

namespace quelt::appserver {

// The MCP server of the browser connector, which its own settings manage.
inline constexpr std::string_view kConnectorOwnedMCP = "remote_browser";

// The agent's servers with the installed records merged in: a disabled record switches its
// server off (an enabled one never switches a server on) and gives a server without a type its
// type; a record the agent does not know is added with no tools. Sorted by name, stable.
std::vector<protocol::MCPServer> mergeInstalledMCPProtocolServers(
    std::vector<protocol::MCPServer> servers, const std::vector<desktop::InstalledMCP>& installed);

// An installed record as a reply shows it: every header and environment value hidden, except a
// "$NAME" reference to a variable, which is no secret.
desktop::InstalledMCP redactInstalledMCPSecrets(desktop::InstalledMCP record);

// The body of POST /api/mcp/servers.
struct mcpAddRequest {
  std::string Name;
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  bool TrustAnnotations = false;
};
QUELT_JSON_RECORD(mcpAddRequest, (Name, "name"), (Type, "type"), (Command, "command"),
                  (Args, "args"), (Env, "env"), (URL, "url"), (Headers, "headers"),
                  (TrustAnnotations, "trustAnnotations"));

struct normalizedMCPAdd {
  std::string Name;
  config::MCPServerConfig Config;
};
Result<normalizedMCPAdd> normalizeMCPAddRequest(const mcpAddRequest& req);
// Values trimmed, blanks dropped, order kept; nothing left gives an empty list.
std::vector<std::string> compactMCPList(const std::vector<std::string>& values);
// Keys and values trimmed, entries with a blank key or value dropped.
std::map<std::string, std::string> compactMCPMap(const std::map<std::string, std::string>& values);
// No error, or the agent does not know the server or has none: the server counts as off.
bool isIgnorableMCPDisableError(const Error& err);

// "local-" and the name lower-cased, letters, digits and underscores kept, blanks, dashes and
// dots as underscores, every other character dropped, underscores trimmed at both ends; empty
// when nothing is left.
std::string localMCPSlug(std::string_view server_name);
// The slug trimmed and lower-cased when it holds only a-z, 0-9, ".", "_" and "-" and no "..";
// else empty.
std::string safeInstalledSlug(std::string_view slug);

}  // namespace quelt::appserver
