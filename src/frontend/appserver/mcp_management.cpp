// MCP servers added by hand (a local command or an HTTP endpoint) and removed again. The agent
// owns the live connections; the installed MCP index is the only lasting record of a server
// added here (neither mcp.json nor the user configuration is written).
#include <string>
#include <utility>

#include "agent/agent.h"
#include "base/regexp.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "desktop/installed.h"
#include "frontend/appserver/mcp_routes.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {

namespace {

// Checks a hand-written server definition, reduces it to the fields of one transport, and carries
// it through the agent and the index. Adding normalises the request, registers the server with the
// agent and then records it through the recorder shared with the install tool. Removing needs an
// index record first, then unregisters the server from the agent and deletes the record last. Both
// handlers turn away the connector's own server before they touch either place, and each failure
// is answered with its own status, so no later step runs after one.
bool validMCPAddName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

json::Value connectorOwnedBody() {
  return {{"error", "remote_browser is managed by the Browser connector settings"},
          {"code", "connector_owned_mcp"}};
}

}  // namespace

std::vector<std::string> compactMCPList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Keys that become equal after trimming collapse into one, and the later in the input map's order
// wins: with " K" and "K" the value of "K" stays, with "K" and "K " that of "K ".
std::map<std::string, std::string> compactMCPMap(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& entry : values) {
    std::string_view key = TrimSpace(entry.first);
    std::string_view value = TrimSpace(entry.second);
    if (key.empty() || value.empty()) continue;
    out[std::string(key)] = std::string(value);
  }
  return out;
}

// The match is on message text, so these two phrases must stay the same as the agent's wording;
// otherwise switching off a server the agent does not have would fail in setInstalledMCPEnabled.
bool isIgnorableMCPDisableError(const Error& err) {
  if (!err) return true;
  const std::string& text = err.Message();
  return text.find("unknown MCP server") != std::string::npos ||
         text.find("no MCP servers configured") != std::string::npos;
}

Result<normalizedMCPAdd> normalizeMCPAddRequest(const mcpAddRequest& req) {
  normalizedMCPAdd out;
  out.Name = std::string(TrimSpace(req.Name));
  if (out.Name.empty()) return NewError("name is required");
  if (!validMCPAddName(out.Name)) {
    return NewError("MCP server name must contain only letters, numbers, dot, dash, or underscore");
  }
  config::MCPServerConfig& cfg = out.Config;
  cfg.Type = AsciiLower(TrimSpace(req.Type));
  cfg.Command = std::string(TrimSpace(req.Command));
  cfg.URL = std::string(TrimSpace(req.URL));
  cfg.Args = compactMCPList(req.Args);
  cfg.Env = compactMCPMap(req.Env);
  cfg.Headers = compactMCPMap(req.Headers);
  cfg.TrustAnnotations = req.TrustAnnotations;
  // Without a type, a URL decides: a request with both a URL and a command becomes "http", and its
  // command is cleared below.
  if (cfg.Type.empty()) cfg.Type = cfg.URL.empty() ? "stdio" : "http";
  if (cfg.Type == "http") {
    if (cfg.URL.empty()) return NewError("url is required for HTTP MCP servers");
    Result<url::URL> parsed = url::Parse(cfg.URL);
    if (!parsed.ok() || parsed->Scheme.empty() || parsed->Host.empty()) {
      return Errorf("invalid MCP server URL: %s", cfg.URL);
    }
    std::string scheme = AsciiLower(parsed->Scheme);
    if (scheme != "http" && scheme != "https") {
      return NewError("MCP HTTP URL must use http or https");
    }
    // Fields of the other transport are dropped, not refused, so the agent and the index get a
    // configuration with a single meaning.
    cfg.Command.clear();
    cfg.Args.clear();
    cfg.Env.clear();
  } else if (cfg.Type == "stdio") {
    if (cfg.Command.empty()) return NewError("command is required for stdio MCP servers");
    cfg.URL.clear();
    cfg.Headers.clear();
  } else {
    return Errorf("unsupported MCP server type %q", cfg.Type);
  }
  return out;
}

void Server::handleMCPAdd(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> body = r.ReadAll(r.Context());
  mcpAddRequest req;
  // The body is first parsed as a plain value, so that its kind can be tested before the typed
  // decode fills req.
  json::Value probe;
  // One JSON object: an empty body, another kind of value or a member of the wrong type is
  // refused.
  if (!body.ok() || json::Unmarshal(*body, &probe) || !probe.is_object() ||
      json::Unmarshal(*body, &req)) {
    return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  }
  Result<normalizedMCPAdd> normalized = normalizeMCPAddRequest(req);
  if (!normalized.ok()) {
    return writeJSON(w, 400, json::Value{{"error", normalized.err().Message()}});
  }
  const std::string& name = normalized->Name;
  if (name == kConnectorOwnedMCP) return writeJSON(w, 409, connectorOwnedBody());
  if (Error err = agent_->RegisterMCPServer(name, normalized->Config)) {
    return writeJSON(w, 400, json::Value{{"error", err.Message()}});
  }
  std::string slug = localMCPSlug(name);
  // The prefix is taken off and put back below, so the record's slug has it exactly once. A valid
  // name such as "--" maps to no slug at all; the record then carries a bare "local-", which
  // safeInstalledSlug accepts.
  if (slug.starts_with("local-")) slug.erase(0, 6);
  tools::InstallMCPRecord record;
  record.Slug = "local-" + slug;
  record.Name = name;
  record.ServerName = name;
  record.Server = normalized->Config;
  record.Source = "settings";
  record.SourceURL =
      normalized->Config.Type == "http" ? normalized->Config.URL : normalized->Config.Command;
  // The server stays registered with the agent when it cannot be recorded.
  if (Error err = recordInstalledMCPFromTool(r.Context(), record)) {
    return writeJSON(w, 500, json::Value{{"error", err.Message()}});
  }
  writeJSON(w, 200, json::Value{{"ok", true}, {"server", name}});
}

void Server::handleMCPRemove(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::string name(TrimSpace(r.PathValue("name")));
  if (name.empty()) return writeJSON(w, 400, json::Value{{"error", "name is required"}});
  if (name == kConnectorOwnedMCP) return writeJSON(w, 409, connectorOwnedBody());
  std::optional<desktop::InstalledMCP> record;
  if (desktopStore_) {
    // A failed lookup is not reported by itself: it leaves record empty, as a missing store does,
    // and ends in the 409 below. Past that check desktopStore_ is therefore known to be set.
    if (auto got = desktop::GetInstalledMCP(*desktopStore_, name); got.ok()) record = *got;
  }
  if (!record || record->ServerName.empty()) {
    return writeJSON(w, 409,
                     json::Value{{"error",
                                  "this MCP server is not managed by the installed MCP index; "
                                  "remove it from mcp.json or environment config"},
                                 {"code", "not_installed_mcp"}});
  }
  // The agent goes first: if it refuses, the index record is still there and the removal can be
  // tried again.
  if (Error err = agent_->UnregisterMCPServer(record->ServerName)) {
    return writeJSON(w, 500, json::Value{{"error", err.Message()}});
  }
  if (Error err = desktop::RemoveInstalledMCP(*desktopStore_, record->Slug)) {
    return writeJSON(w, 500, json::Value{{"error", err.Message()}});
  }
  writeJSON(w, 200, json::Value{{"ok", true}});
}

}  // namespace quelt::appserver
