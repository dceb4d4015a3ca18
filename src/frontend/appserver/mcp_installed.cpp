// The installed MCP index as the app server writes it: the recorder behind the agent's
// install_mcp tool and the MCP add route, and the one routine that switches an installed
// server on or off in the agent and the index together.
#include <string>
#include <utility>

#include "agent/agent.h"
#include "base/strings.h"
#include "desktop/installed.h"
#include "frontend/appserver/mcp_routes.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {

// Derives slugs, builds index entries and keeps the agent and the installed index in step. A
// recorded server gets its own slug if that passes the character check, else one made from its
// server name, and is stored as unofficial, enabled and active. Recording writes the index alone
// and does not register anything with the agent, so a caller that wants a live server registers it
// first, as the add route does. Switching a server on or off looks the record up, changes the
// agent and then writes the index.
std::string localMCPSlug(std::string_view server_name) {
  std::string mapped;
  for (char c : AsciiLower(TrimSpace(server_name))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      mapped += c;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
               c == '-' || c == '.') {
      mapped += '_';
    }
  }
  size_t first = mapped.find_first_not_of('_');
  if (first == std::string::npos) return "";
  size_t last = mapped.find_last_not_of('_');
  return "local-" + mapped.substr(first, last - first + 1);
}

std::string safeInstalledSlug(std::string_view slug) {
  std::string out = AsciiLower(TrimSpace(slug));
  // Single dots are allowed by the loop below, so a double dot needs this test of its own:
  // "fs.server" passes, "a..b" gives an empty string.
  if (out.empty() || out.find("..") != std::string::npos) return "";
  for (char c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return "";
  }
  return out;
}

Error Server::recordInstalledMCPFromTool(const Context&, const tools::InstallMCPRecord& record) {
  if (!desktopStore_) return NewError("desktop store is not configured");
  std::string server_name(TrimSpace(record.ServerName));
  if (server_name.empty()) return NewError("mcp server name is required");
  std::string slug = safeInstalledSlug(record.Slug);
  // For example, slug "../escape" with server name "My Tool" is refused above and becomes
  // "local-my_tool" here.
  if (slug.empty()) slug = localMCPSlug(server_name);
  if (slug.empty()) return NewError("could not derive a safe mcp slug");
  desktop::InstalledMCP entry;
  entry.Slug = slug;
  std::string name(TrimSpace(record.Name));
  entry.Name = name.empty() ? server_name : std::string(record.Name);
  entry.Official = false;
  entry.Source = std::string(TrimSpace(record.Source));
  if (entry.Source.empty()) entry.Source = "install_mcp";
  entry.SourceURL = std::string(TrimSpace(record.SourceURL));
  entry.ServerName = server_name;
  entry.Server = record.Server;
  entry.SecurityStatus = "local";
  entry.RuntimeStatus = "active";
  entry.Enabled = true;
  Result<desktop::InstalledMCP> stored = desktop::RecordInstalledMCP(*desktopStore_, entry);
  return stored.ok() ? Error() : stored.err();
}

Result<desktop::InstalledMCP> Server::setInstalledMCPEnabled(std::string_view key, bool enabled) {
  if (!desktopStore_) return NewError("desktop store is not configured");
  Result<desktop::InstalledMCP> record = desktop::GetInstalledMCP(*desktopStore_, key);
  if (!record.ok()) return record.err();
  std::string server_name(TrimSpace(record->ServerName));
  if (server_name.empty()) return Errorf("installed mcp %s is missing server_name", key);
  // The agent changes first, so a server that cannot connect stays disabled in the index.
  if (enabled) {
    // Switching on registers the server again from the stored configuration; the Official flag
    // picks which of the two registration calls is used.
    Error err = record->Official ? agent_->RegisterSystemMCPServer(server_name, record->Server)
                                 : agent_->RegisterMCPServer(server_name, record->Server);
    if (err) return err;
  } else if (Error err = agent_->SetMCPServerEnabled(server_name, false);
             !isIgnorableMCPDisableError(err)) {
    return err;
  }
  return desktop::SetInstalledMCPEnabled(*desktopStore_, record->Slug, enabled);
}

}  // namespace quelt::appserver
