// GET /api/skills, GET /api/mcp/servers and POST /api/mcp/servers/{name}/toggle: what the agent
// can use, and switching one MCP server on or off in whichever place owns it (the installed MCP
// index or the agent's own configuration).
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/strings.h"
#include "desktop/installed.h"
#include "frontend/appserver/mcp_routes.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "frontend/appserver/skills_web_list.h"
#include "protocol/settings_events.h"
#include "protocol/settings_ops.h"

namespace quelt::appserver {

namespace {

// Waits until the skill market's preparation has mounted the installed skills. This build has
// no skill market, so nothing is ever pending and the wait ends at once.
void awaitSkillMounts(const Context&) {}

// Account MCP components waiting for credentials. Without account sync there are none.
std::vector<protocol::MCPServer> accountMCPsMissingCredentials() { return {}; }

// A record encoded into the document model; null when it cannot be encoded.
template <class T>
json::Value toValue(const T& record) {
  // Goes through text: the record is marshalled and the result parsed again. Parsing with
  // exceptions off gives a discarded value on bad text instead of throwing.
  Result<std::string> text = json::Marshal(record);
  if (!text.ok()) return nullptr;
  return json::Value::parse(*text, nullptr, false);
}

// The list shape of one server: tools is always a list, the last four are left out when empty.
json::Value mcpServerValue(const protocol::MCPServer& s) {
  // tools starts as an explicit empty array, so a server without tools is listed with [] and not
  // with null.
  json::Value v = {
      {"name", s.Name}, {"type", s.Type}, {"enabled", s.Enabled}, {"tools", json::Value::array()}};
  for (const std::string& tool : s.Tools) v["tools"].push_back(tool);
  if (!s.Health.empty()) v["health"] = s.Health;
  if (!s.Error.empty()) v["error"] = s.Error;
  if (!s.ProtocolVersion.empty()) v["protocol_version"] = s.ProtocolVersion;
  // Capabilities holds raw JSON bytes, so they are parsed before being embedded; otherwise the
  // client would get a string. Bytes that do not parse, or that parse to null, leave the key out.
  if (!s.Capabilities.empty()) {
    json::Value caps = json::Value::parse(s.Capabilities.bytes, nullptr, false);
    if (!caps.is_discarded() && !caps.is_null()) v["capabilities"] = std::move(caps);
  }
  return v;
}

// The body sent with 409 when a toggle names the connector's server; the code lets a client tell
// this refusal from other errors.
json::Value connectorOwnedBody() {
  return {{"error", "remote_browser is managed by the Browser connector settings"},
          {"code", "connector_owned_mcp"}};
}

}  // namespace

// Joins the agent's list with the installed records by server name and returns it sorted. For
// example, an agent list of b (enabled) with the records b (disabled) and a (enabled) gives a
// (enabled), b (disabled).
std::vector<protocol::MCPServer> mergeInstalledMCPProtocolServers(
    std::vector<protocol::MCPServer> servers, const std::vector<desktop::InstalledMCP>& installed) {
  // Maps a name to its position. Positions stay right when push_back below moves the vector's
  // storage, which pointers to the elements would not.
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < servers.size(); ++i) index[servers[i].Name] = i;
  for (const desktop::InstalledMCP& record : installed) {
    std::string key(TrimSpace(record.ServerName));
    // A record whose server name is blank after trimming cannot be matched or shown, so it is
    // skipped.
    if (key.empty()) continue;
    auto it = index.find(key);
    if (it != index.end()) {
      protocol::MCPServer& listed = servers[it->second];
      // A record can only switch a listed server off. An enabled record leaves the agent's value
      // alone, so a server the agent reports as disabled stays disabled.
      if (!record.Enabled) listed.Enabled = false;
      if (listed.Type.empty()) listed.Type = record.Server.Type;
      continue;
    }
    protocol::MCPServer added;
    added.Name = key;
    added.Type = record.Server.Type;
    added.Enabled = record.Enabled;
    servers.push_back(std::move(added));
    // Indexed at once, so a second record with the same name is merged into this entry and not
    // listed twice.
    index[key] = servers.size() - 1;
  }
  // Sorting comes last because it makes the positions in index stale. Being stable, it keeps
  // entries with equal names in the order they arrived.
  std::stable_sort(
      servers.begin(), servers.end(),
      [](const protocol::MCPServer& a, const protocol::MCPServer& b) { return a.Name < b.Name; });
  return servers;
}

// Works on its own copy, taken by value, so the caller's record keeps its values. Header and
// environment values are masked unless they start with "$": "$TOKEN" stays readable, while "abc"
// becomes asterisks. Keys are left as they are, so a reader still sees which entries exist.
desktop::InstalledMCP redactInstalledMCPSecrets(desktop::InstalledMCP record) {
  auto hide = [](std::map<std::string, std::string>& values) {
    for (auto& entry : values) {
      if (!entry.second.starts_with("$")) entry.second = "********";
    }
  };
  hide(record.Server.Headers);
  hide(record.Server.Env);
  return record;
}

// Looks up a route's handler by name and returns a null handler for a name not in the table. A new
// handler of this group has to be added to the table to be found here.
net::Handler Server::mcpHandler(std::string_view handler) {
  using Method = void (Server::*)(net::ResponseWriter&, net::Request&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleSkillsList", &Server::handleSkillsList}, {"handleMCPList", &Server::handleMCPList},
      {"handleMCPToggle", &Server::handleMCPToggle},   {"handleMCPAdd", &Server::handleMCPAdd},
      {"handleMCPRemove", &Server::handleMCPRemove},
  };
  Method m = nullptr;
  for (const auto& entry : kHandlers) {
    if (entry.first == handler) m = entry.second;
  }
  if (!m) return nullptr;
  // The handler holds only a weak reference, so a registered route does not keep the server alive.
  // Once the server is gone, a request does nothing here. The server must already be owned by a
  // shared_ptr when this runs; before that, weak_from_this gives an empty pointer and the handler
  // would never act.
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak, m](net::ResponseWriter& w, net::Request& r) {
    if (auto self = weak.lock()) ((*self).*m)(w, r);
  };
}

void Server::handleSkillsList(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // A web tenant's skills come from the cloud source, so this branch returns before the agent is
  // asked. The callback lends the free function this server's way of writing errors.
  if (WebMode()) {
    writeWebSkillsList(w, r, services_.CloudSkills.get(),
                       [&](int status, const Error& err) { writeRequestError(w, status, err); });
    return;
  }
  awaitSkillMounts(r.Context());
  auto op = std::make_unique<protocol::OpListSkills>();
  op->ID = nextOpID("skills");
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writeRequestError(w, 500, answer.err());
  json::Value skills = json::Value::array();
  // The cast gives null for any other event type, and the list then stays an empty array.
  if (auto* e = dynamic_cast<const protocol::EventSkillsListUpdate*>(answer->get())) {
    for (const protocol::SkillInfo& skill : e->Skills) skills.push_back(toValue(skill));
  }
  writeJSON(w, 200, json::Value{{"skills", std::move(skills)}});
}

// Starts from the agent's list, lays the installed records over it when there is a desktop store,
// and drops the connector's server before replying.
void Server::handleMCPList(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  auto op = std::make_unique<protocol::OpListMCPServers>();
  op->ID = nextOpID("mcplist");
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writeRequestError(w, 500, answer.err());
  std::vector<protocol::MCPServer> servers;
  if (auto* e = dynamic_cast<const protocol::EventMCPServersUpdate*>(answer->get())) {
    servers = e->Servers;
  }
  if (desktopStore_) {
    // A record list that cannot be read leaves the agent's list as it is.
    if (auto installed = desktop::ListInstalledMCPs(*desktopStore_); installed.ok()) {
      servers = mergeInstalledMCPProtocolServers(std::move(servers), *installed);
    }
  }
  json::Value out = json::Value::array();
  for (const protocol::MCPServer& s : servers) {
    // Filtered after the merge, so the connector's server stays hidden whether the agent or an
    // installed record named it.
    if (s.Name != kConnectorOwnedMCP) out.push_back(mcpServerValue(s));
  }
  for (const protocol::MCPServer& s : accountMCPsMissingCredentials()) {
    out.push_back(mcpServerValue(s));
  }
  writeJSON(w, 200, json::Value{{"servers", std::move(out)}});
}

// Finds the owner of the named server and switches it there: an installed record is tried first,
// and the agent is asked only when no usable record exists.
void Server::handleMCPToggle(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::string name(r.PathValue("name"));
  if (name.empty()) return writeJSON(w, 400, json::Value{{"error", "name is required"}});
  // Refused before the body is read and before either owner is asked, so the connector's server
  // cannot be switched through this route.
  if (name == kConnectorOwnedMCP) return writeJSON(w, 409, connectorOwnedBody());
  Result<std::string> body = r.ReadAll(r.Context());
  json::Value doc;
  // Unmarshal returns an Error, so the negation means success. A body of null is accepted like an
  // empty object; arrays, strings and numbers are not.
  bool decoded = body.ok() && !json::Unmarshal(*body, &doc) && (doc.is_object() || doc.is_null());
  bool enabled = false;
  // A missing or null "enabled" counts as false, so {} switches the server off. Another type, as
  // in {"enabled": 1}, is answered with 400. The contains check comes first because operator[] on
  // a non-const object would insert the key.
  if (decoded && doc.is_object() && doc.contains("enabled")) {
    const json::Value& value = doc["enabled"];
    if (value.is_boolean()) {
      enabled = value.get<bool>();
    } else if (!value.is_null()) {
      decoded = false;
    }
  }
  if (!decoded) return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});

  if (desktopStore_) {
    Result<desktop::InstalledMCP> record = desktop::GetInstalledMCP(*desktopStore_, name);
    // A failed lookup or a blank server name falls through to the agent. Otherwise the record owns
    // the server and both outcomes return here, so the agent is not sent a toggle as well. The
    // update is keyed by the record's slug, not by the name in the path.
    if (record.ok() && !TrimSpace(record->ServerName).empty()) {
      Result<desktop::InstalledMCP> updated = setInstalledMCPEnabled(record->Slug, enabled);
      if (!updated.ok()) return writeRequestError(w, 500, updated.err());
      // The reply shows the record without its stored secrets; the index keeps them.
      return writeJSON(w, 200,
                       json::Value{{"ok", true},
                                   {"enabled", enabled},
                                   {"installed", toValue(redactInstalledMCPSecrets(*updated))}});
    }
  }

  auto op = std::make_unique<protocol::OpToggleMCPServer>();
  op->ID = nextOpID("mcptoggle");
  op->Name = name;
  op->Enabled = enabled;
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) return writeRequestError(w, 500, answer.err());
  // The agent can refuse with an error event inside a successful answer, so this is checked apart
  // from answer.ok(). The code "mcp_unavailable" becomes 404 and other codes 400.
  if (auto* e = dynamic_cast<const protocol::EventError*>(answer->get())) {
    return writeJSON(w, e->Code == "mcp_unavailable" ? 404 : 400,
                     json::Value{{"error", e->Message}});
  }
  writeJSON(w, 200, json::Value{{"ok", true}, {"enabled", enabled}});
}

}  // namespace quelt::appserver
