/*
 * Decides from a request's method and path, and a few settings, whether the route is allowed and,
 * separately, whether it needs a web session. Route families are lists of rules read by anyRule,
 * or by idRule where the id is checked too; both rely on methodIn and fits. cloudRouteAllowed asks
 * the families in numbered steps and the first step that answers wins, so their order is part of
 * the rule. A path under /api/ that no step takes is refused. cloudBusinessRouteAllowed is a
 * second entry, for families that depend on a feature setting, which cloudRouteAllowed does not
 * ask.
 */
#include "frontend/appserver/allowlist.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "base/url.h"

namespace quelt::appserver {
namespace {

struct Rule {
  std::string_view methods;  // comma-separated
  std::string_view pattern;  // exact without braces; segment by segment with "{name}"
};

// Compares whole entries, so "GET" matches "GET,PUT" but "ET" does not, which a plain substring
// search would accept. In "GET,PUT" the comma at 3 moves start to 4, and the last entry runs to
// the end. The match is case-sensitive and blanks are not trimmed: "GET, PUT" would never match
// PUT.
bool methodIn(std::string_view method, std::string_view methods) {
  size_t start = 0;
  while (start <= methods.size()) {
    size_t comma = methods.find(',', start);
    std::string_view m = methods.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (m == method) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Splits at slashes after dropping those at both ends; an inner double slash yields an empty
// segment: "/a//b/" gives "a", "", "b". The result is never empty: "" and "/" give one empty
// segment. The views point into path, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = path.find('/', start);
    out.push_back(
        path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Whether path fits pattern; the wildcard segments go to *ids.
bool fits(std::string_view path, std::string_view pattern,
          std::vector<std::string_view>* ids = nullptr) {
  // Without braces the comparison is exact, so a trailing slash matters: "/api/skills/" does not
  // fit "/api/skills". With braces segments drops it, and "/api/sessions/s1/" fits
  // "/api/sessions/{sessionId}" with the id "s1". In the exact case *ids is left untouched.
  if (pattern.find('{') == std::string_view::npos) return path == pattern;
  std::vector<std::string_view> p = segments(path), q = segments(pattern);
  // A wildcard stands for exactly one segment, never for several or none.
  if (p.size() != q.size()) return false;
  std::vector<std::string_view> caps;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i].starts_with("{")) {
      caps.push_back(p[i]);
    } else if (p[i] != q[i]) {
      return false;
    }
  }
  // Written only on a full match, so a failed attempt leaves the caller's list as it was.
  if (ids) *ids = std::move(caps);
  return true;
}

// The first rule that fits method and path; with non_empty, a rule whose wildcard segment is
// empty (after trimming blanks when trim_ids) does not fit.
bool anyRule(std::initializer_list<Rule> rules, std::string_view method, std::string_view path,
             bool non_empty = false, bool trim_ids = false) {
  // The list grants whatever any rule takes, so the order of rules does not matter and a narrow
  // rule cannot take back what a wider one grants: a literal name fits a wildcard too, as GET
  // "/api/literature/papers/export" fits "/api/literature/papers/{paperId}".
  for (const Rule& r : rules) {
    if (!methodIn(method, r.methods)) continue;
    // Fresh for each rule: an exact pattern adds nothing, and with no ids the non_empty check
    // passes.
    std::vector<std::string_view> ids;
    if (!fits(path, r.pattern, &ids)) continue;
    bool ok = true;
    if (non_empty) {
      // An empty id comes from a double slash: "/api/background/tasks//stop" splits into api,
      // background, tasks, "" and stop, and so fits "/api/background/tasks/{id}/stop".
      for (std::string_view id : ids) {
        if ((trim_ids ? TrimSpace(id) : id).empty()) ok = false;
      }
    }
    if (ok) return true;
  }
  return false;
}

// Lengths are in bytes and both ends are included. The ranges are plain ASCII and take no account
// of the locale, so each byte of an accented letter in UTF-8 fails.
bool matchesChars(std::string_view id, size_t min, size_t max, bool allow_dot = false) {
  if (id.size() < min || id.size() > max) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || (allow_dot && c == '.');
    if (!ok) return false;
  }
  return true;
}

// A route with one id segment that must pass valid.
bool idRule(std::string_view method, std::string_view path, std::string_view methods,
            std::string_view pattern, bool (*valid)(std::string_view)) {
  // Only the first id is checked, so the pattern should hold one wildcard. The empty test comes
  // before front(), since an exact pattern leaves ids empty.
  std::vector<std::string_view> ids;
  return methodIn(method, methods) && fits(path, pattern, &ids) && !ids.empty() &&
         valid(ids.front());
}

bool noSlash(std::string_view id) { return id.find('/') == std::string_view::npos; }

}  // namespace

// --- Id patterns ---------------------------------------------------------------------------------

bool validWorkflowID(std::string_view id) {
  // The first character must be a letter or digit: "a-1" passes, "-a1" and "_a1" do not. The empty
  // test guards front().
  return !id.empty() && id.front() != '_' && id.front() != '-' && matchesChars(id, 1, 128);
}
bool validFeedbackID(std::string_view id) { return matchesChars(id, 1, 160); }
bool validTerminalID(std::string_view id) { return matchesChars(id, 1, 80); }
bool validCloudRelayDeviceID(std::string_view id) {
  // Ids with "ssh:" belong to the SSH host routes of sandboxSSHRouteAllowed, so no id counts as
  // both kinds.
  if (id.empty() || id.size() > 256 || id.starts_with("ssh:")) return false;
  for (char c : id) {
    // A list of refused characters, not of permitted ones, so other bytes such as ':' or non-ASCII
    // pass. Without '.' there is no ".." and without '%' no escaped slash. NUL needs its own test
    // because a view made from a string literal ends before it.
    if (std::string_view("/\\.%?#\r\n\t ").find(c) != std::string_view::npos || c == '\0') {
      return false;
    }
  }
  return true;
}

// --- Neighbouring families -----------------------------------------------------------------------

bool cloudWorkflowRoute(std::string_view method, std::string_view path) {
  // An id that validWorkflowID refuses, as in PUT "/api/workflows/-x", fits no other rule here, so
  // the answer is false.
  return anyRule({{"GET", "/api/workflows"},
                  {"GET", "/api/workflow-templates"},
                  {"GET", "/api/workflow-templates/updates"},
                  {"GET,PUT", "/api/sessions/{sessionId}/workflow"}},
                 method, path) ||
         idRule(method, path, "PUT,DELETE", "/api/workflows/{id}", validWorkflowID);
}

bool writeOrderRoute(std::string_view method, std::string_view path) {
  // Used twice: cloudRouteAllowed lets s.writeOrders alone decide for these routes, and
  // cloudRouteRequiresWebSession exempts them from the web session. A rule added here changes
  // both.
  return anyRule({{"POST", "/api/internal/write-orders"},
                  {"GET", "/api/internal/write-orders/{orderId}"},
                  {"GET", "/api/internal/write-orders/{orderId}/files"},
                  {"GET", "/api/internal/write-orders/{orderId}/file"},
                  {"POST", "/api/internal/write-orders/{orderId}/cancel"}},
                 method, path);
}

bool accountMemoryRoute(std::string_view method, std::string_view path) {
  return anyRule({{"GET,PATCH,DELETE", "/api/account/memory"}, {"GET", "/api/memory/entries"}},
                 method, path) ||
         idRule(method, path, "DELETE", "/api/memory/entries/{id}", noSlash);
}

bool accountCapabilitiesRoute(std::string_view method, std::string_view path) {
  return anyRule({{"GET,PATCH", "/api/account/capabilities"}}, method, path) ||
         idRule(method, path, "GET,PUT", "/api/account/capabilities/skills/{id}", noSlash);
}

bool cloudRemoteSettingsRoute(std::string_view method, std::string_view path) {
  return anyRule({{"GET", "/api/cloud/remote/devices"}}, method, path) ||
         idRule(method, path, "POST", "/api/cloud/remote/devices/{deviceId}/revoke",
                validCloudRelayDeviceID);
}

bool cloudRemoteP2PRoute(std::string_view method, std::string_view path) {
  return idRule(method, path, "GET", "/api/cloud/remote/devices/{deviceId}/p2p",
                validCloudRelayDeviceID);
}

bool cloudRemoteRelayRoute(std::string_view method, std::string_view path) {
  // The counterpart for "ssh:" ids is in sandboxSSHRouteAllowed, under /api/remote/devices instead
  // of /api/cloud/remote/devices; validCloudRelayDeviceID refuses those ids here.
  return idRule(method, path, "POST", "/api/cloud/remote/devices/{deviceId}/proxy",
                validCloudRelayDeviceID) ||
         idRule(method, path, "POST", "/api/cloud/remote/devices/{deviceId}/stream",
                validCloudRelayDeviceID);
}

bool sandboxSSHRouteAllowed(std::string_view method, std::string_view path) {
  // Applied to the whole path before any rule, so a backslash or "..", even inside a name as in
  // "a..b", refuses the route.
  if (path.find('\\') != std::string_view::npos || path.find("..") != std::string_view::npos) {
    return false;
  }
  // The path must parse as a path alone: one that brings its own scheme or host is refused.
  Result<url::URL> u = url::ParseRequestURI(path);
  if (!u.ok() || !u->Scheme.empty() || !u->Host.empty()) return false;
  if (anyRule({{"GET", "/api/remote/devices"},
               {"GET", "/api/remote/ssh/config-hosts"},
               {"POST", "/api/remote/ssh/hosts"}},
              method, path)) {
    return true;
  }
  auto ssh = [](std::string_view id) { return id.starts_with("ssh:"); };
  // Kept apart from anyRule because each of these also needs its device id to begin with "ssh:".
  static constexpr Rule kHostRules[] = {
      {"PATCH,DELETE", "/api/remote/ssh/hosts/{deviceId}"},
      {"POST", "/api/remote/ssh/hosts/{deviceId}/upgrade"},
      {"POST", "/api/remote/ssh/hosts/{deviceId}/agent-profile/switch"},
      {"GET", "/api/remote/ssh/hosts/{deviceId}/agent-profile/switch/{operationId}"},
      {"POST", "/api/remote/devices/{deviceId}/proxy"},
      {"POST", "/api/remote/devices/{deviceId}/stream"},
      {"GET", "/api/remote/devices/{deviceId}/file"},
  };
  for (const Rule& r : kHostRules) {
    std::vector<std::string_view> ids;
    // Each pattern above holds a wildcard, so ids has a first entry, the device id:
    // "/api/remote/ssh/hosts/ssh:box/upgrade" passes, "/api/remote/ssh/hosts/box/upgrade" does
    // not. The operation id of the switch route is not looked at.
    if (methodIn(method, r.methods) && fits(path, r.pattern, &ids) && ssh(ids.front())) {
      return true;
    }
  }
  return false;
}

bool cloudFeedbackRoute(std::string_view method, std::string_view path) {
  return anyRule({{"POST", "/api/feedback"},
                  {"GET", "/api/feedback/inbox"},
                  {"POST", "/api/feedback/inbox/sync"}},
                 method, path) ||
         idRule(method, path, "GET", "/api/feedback/status/{feedbackId}", validFeedbackID) ||
         idRule(method, path, "POST", "/api/feedback/inbox/{feedbackId}/read", validFeedbackID);
}

bool cloudTerminalRouteAllowed(std::string_view method, std::string_view path) {
  std::vector<std::string_view> ids;
  // Two ids, so idRule would check the wrong one: ids[0] is the session and ids[1] the terminal.
  // The && keeps ids[1] from being read before fits has filled both.
  return methodIn(method, "GET,DELETE") &&
         fits(path, "/api/sessions/{sessionID}/terminals/{terminalID}", &ids) &&
         validTerminalID(ids[1]);
}

// --- Families of the main list -------------------------------------------------------------------

bool cloudSessionsRouteAllowed(std::string_view method, std::string_view path) {
  // The terminals of a session are not here; cloudTerminalRouteAllowed takes them because their id
  // is checked.
  return anyRule({{"GET", "/api/sessions"},
                  {"GET", "/api/sessions/catalog-version"},
                  {"DELETE", "/api/sessions/{sessionId}"},
                  {"PUT", "/api/sessions/{sessionId}/pin"},
                  {"POST", "/api/sessions/{sessionId}/fork"},
                  {"POST", "/api/sessions/{sessionId}/feedback"},
                  {"GET,PATCH,DELETE", "/api/sessions/{sessionId}/goal"},
                  {"GET,POST", "/api/sessions/{sessionId}/sync"},
                  {"GET", "/api/sessions/{sessionId}/search"},
                  {"GET", "/api/sessions/{sessionId}/messages"},
                  {"GET", "/api/sessions/{sessionId}/executors"},
                  {"GET", "/api/sessions/{sessionId}/subagents"},
                  {"GET", "/api/sessions/{sessionId}/message-routes"},
                  {"GET,PATCH", "/api/sessions/{sessionId}/metadata"}},
                 method, path);
}

bool cloudProjectsRouteAllowed(std::string_view method, std::string_view path) {
  // HEAD is not implied by GET, so the routes that must answer both name both.
  return anyRule({{"GET,POST", "/api/projects"},
                  {"PATCH,DELETE", "/api/projects/{projectId}"},
                  {"POST", "/api/projects/{projectId}/sessions"},
                  {"POST", "/api/projects/{projectId}/agents/init"},
                  {"GET,HEAD", "/api/projects/{projectId}/files"},
                  {"GET,HEAD", "/api/projects/{projectId}/file"},
                  {"GET,HEAD", "/api/projects/{projectId}/download"},
                  {"GET,HEAD", "/api/projects/{projectId}/preview"}},
                 method, path);
}

bool cloudBackgroundRouteAllowed(std::string_view method, std::string_view path) {
  // Both flags are set: an id that is empty or only blanks is refused, as in
  // "/api/background/tasks//stop".
  return anyRule({{"GET", "/api/background/tasks"},
                  {"GET", "/api/background/events"},
                  {"GET", "/api/background/tasks/{id}"},
                  {"GET", "/api/background/tasks/{id}/stream"},
                  {"POST", "/api/background/tasks/{id}/stop"},
                  {"POST", "/api/background/tasks/{id}/renew"},
                  {"POST", "/api/background/tasks/{id}/stdin"}},
                 method, path, true, true);
}

bool cloudSkillMarketV4CatalogRouteAllowed(std::string_view method, std::string_view path) {
  // GET only; the changes under v4 are in cloudPluginLifecycleRouteAllowed.
  if (method != "GET") return false;
  if (anyRule({{"GET", "/api/skill-market/v4/mcps"},
               {"GET", "/api/skill-market/v4/skills"},
               {"GET", "/api/skill-market/v4/domains"},
               {"GET", "/api/skill-market/v4/plugins"},
               {"GET", "/api/skill-market/v4/marketplaces"},
               {"GET", "/api/skill-market/v4/domains/{domainId}"},
               {"GET", "/api/skill-market/v4/plugins/{pluginId}"},
               {"GET", "/api/skill-market/v4/marketplaces/{marketplaceId}"}},
              method, path)) {
    return true;
  }
  std::vector<std::string_view> ids;
  // "migration" and "local-config" have the shape of an id but are refused as one: GET
  // "/api/skill-market/v4/mcps/local-config" leaves this loop unmatched, and the longer patterns
  // below cannot fit it, so the answer is false.
  for (std::string_view p :
       {"/api/skill-market/v4/mcps/{mcpId}", "/api/skill-market/v4/skills/{skillId}"}) {
    if (fits(path, p, &ids) && ids[0] != "migration" && ids[0] != "local-config") return true;
  }
  // Here the id is followed by another segment, so a double slash can make it empty and non_empty
  // is needed. In the patterns above the id comes last, and segments drops trailing slashes, so an
  // empty one never reaches them.
  return anyRule(
      {{"GET", "/api/skill-market/v4/plugins/{pluginId}/package"},
       {"GET", "/api/skill-market/v4/skills/{skillId}/package"},
       {"GET", "/api/skill-market/v4/mcps/{mcpId}/package"},
       {"GET", "/api/skill-market/v4/marketplaces/{marketplaceId}/plugin-display-prompts"}},
      method, path, true);
}

bool cloudSkillsRouteAllowed(const AllowListSettings& s, std::string_view method,
                             std::string_view path) {
  // v4 paths are settled here, whatever the answer, so the rules below need not exclude them.
  // Installing or removing through v4 is decided by cloudPluginLifecycleRouteAllowed.
  if (path.starts_with("/api/skill-market/v4/")) {
    return cloudSkillMarketV4CatalogRouteAllowed(method, path);
  }
  if (anyRule({{"GET", "/api/skills"},
               {"GET", "/api/skill-market/client-config"},
               {"GET", "/api/skill-market/meta"},
               {"GET", "/api/skill-market/skills"},
               {"GET", "/api/skill-market/status"},
               {"GET", "/api/skill-market/domains"},
               {"GET", "/api/skill-market/updates"},
               {"GET", "/api/skill-market/installed"},
               {"GET", "/api/skill-market/collections"},
               {"GET", "/api/skill-market/domains/{domainId}"},
               {"GET", "/api/skill-market/installed/{skillId}/content"},
               {"GET", "/api/skill-market/skills/{skillId}"}},
              method, path)) {
    return true;
  }
  // The reads above are open whatever the settings; deleting, installing and toggling also need
  // PluginLifecycle. DELETE "/api/skill-market/skills/x" is false without it, while GET on the
  // same path is true.
  return s.features.PluginLifecycle &&
         anyRule({{"DELETE", "/api/skill-market/skills/{skillId}"},
                  {"POST", "/api/skill-market/skills/{skillId}/install"},
                  {"POST", "/api/skill-market/skills/{skillId}/toggle"}},
                 method, path);
}

// --- Feature sets --------------------------------------------------------------------------------

bool cloudLiteratureRouteAllowed(std::string_view method, std::string_view path) {
  // non_empty refuses a missing id in the middle, such as "/api/literature/papers//assets".
  return anyRule({{"POST", "/api/literature/parsing/probe"},
                  {"POST", "/api/literature/parsing/textin/verify"},
                  {"PUT", "/api/literature/parsing/textin"},
                  {"GET,PATCH", "/api/literature/parsing/settings"},
                  {"POST,DELETE", "/api/literature/parsing/textin/enable"},
                  {"DELETE", "/api/literature/parsing/textin/credential"},
                  {"POST", "/api/literature/import/zotero"},
                  {"POST", "/api/literature/import/zotero/oauth/start"},
                  {"DELETE", "/api/literature/import/zotero/oauth"},
                  {"GET,POST", "/api/literature/import/zotero/collections"},
                  {"GET", "/api/literature/import/zotero/oauth/status"},
                  {"GET", "/api/literature/import/zotero/oauth/callback"},
                  {"GET", "/api/literature/papers"},
                  {"GET", "/api/literature/bootstrap"},
                  {"GET", "/api/literature/sync/status"},
                  {"POST", "/api/literature/sync"},
                  {"POST", "/api/literature/collections"},
                  {"POST", "/api/literature/import/preview"},
                  {"POST", "/api/literature/import/commit"},
                  {"POST", "/api/literature/papers/export"},
                  {"POST", "/api/literature/papers/upsert"},
                  {"POST", "/api/literature/assets/attach"},
                  {"POST", "/api/literature/assets/upload"},
                  {"POST", "/api/literature/duplicates/check"},
                  {"POST", "/api/literature/papers/batch/tags"},
                  {"POST", "/api/literature/papers/batch/delete"},
                  {"POST", "/api/literature/papers/batch/remove-from-collection"},
                  {"POST", "/api/literature/translate-selection"},
                  {"GET,DELETE", "/api/literature/papers/{paperId}"},
                  {"GET", "/api/literature/papers/{paperId}/assets"},
                  {"POST,PATCH", "/api/literature/papers/{paperId}/collection"},
                  {"PATCH", "/api/literature/papers/{paperId}/reading-status"},
                  {"DELETE", "/api/literature/assets/{assetId}"},
                  {"DELETE", "/api/literature/collections/{collectionId}"},
                  {"GET,HEAD", "/api/literature/assets/{assetId}/file"},
                  {"GET", "/api/literature/assets/{assetId}/text"},
                  {"GET", "/api/literature/assets/{assetId}/text-preview"},
                  {"POST", "/api/literature/assets/{assetId}/extract"},
                  {"PATCH", "/api/literature/assets/{assetId}/primary"},
                  {"GET,POST", "/api/literature/projects/{projectId}/papers"}},
                 method, path, true);
}

bool cloudSchedulesRouteAllowed(std::string_view method, std::string_view path) {
  // An empty id is refused, as in "/api/schedules//run".
  return anyRule({{"GET,POST", "/api/schedules"},
                  {"PATCH,DELETE", "/api/schedules/{scheduleId}"},
                  {"POST", "/api/schedules/{scheduleId}/archive"},
                  {"POST", "/api/schedules/{scheduleId}/run"}},
                 method, path, true);
}

bool cloudPluginLifecycleRouteAllowed(std::string_view method, std::string_view path) {
  // Reached through cloudBusinessRouteAllowed, since cloudSkillsRouteAllowed sends v4 paths to the
  // GET catalog. The component toggle exists in two forms, within a plugin and on its own; they
  // differ in the number of segments, so neither pattern fits the other's path.
  return anyRule(
      {{"GET", "/api/skill-market/v4/operations"},
       {"GET", "/api/skill-market/v4/installed"},
       {"GET", "/api/skill-market/v4/operations/{operationId}"},
       {"POST", "/api/skill-market/v4/operations/{operationId}/cancel"},
       {"POST", "/api/skill-market/v4/plugins/updates/check"},
       {"POST", "/api/skill-market/v4/components/updates/check"},
       {"POST", "/api/skill-market/v4/plugins/{pluginId}/install"},
       {"POST", "/api/skill-market/v4/plugins/{pluginId}/update"},
       {"POST", "/api/skill-market/v4/plugins/{pluginId}/toggle"},
       {"DELETE", "/api/skill-market/v4/plugins/{pluginId}"},
       {"POST", "/api/skill-market/v4/plugins/{pluginId}/components/{componentId}/toggle"},
       {"POST", "/api/skill-market/v4/components/{componentId}/toggle"},
       {"DELETE", "/api/skill-market/v4/components/{componentId}"},
       {"POST", "/api/skill-market/v4/skills/{skillId}/install"},
       {"POST", "/api/skill-market/v4/skills/{skillId}/update"},
       {"POST", "/api/skill-market/v4/mcps/{mcpId}/install"},
       {"POST", "/api/skill-market/v4/mcps/{mcpId}/update"}},
      method, path);
}

bool cloudBusinessRouteAllowed(const AllowListSettings& s, std::string_view method,
                               std::string_view path) {
  // A family whose feature is off is not asked, so its paths give false. cloudRouteAllowed does
  // not call this: GET "/api/schedules" is false there even with Schedules on, so a caller that
  // wants the features must ask both.
  return (s.features.Literature && cloudLiteratureRouteAllowed(method, path)) ||
         (s.features.Schedules && cloudSchedulesRouteAllowed(method, path)) ||
         (s.features.PluginLifecycle && cloudPluginLifecycleRouteAllowed(method, path));
}

// --- The main list -------------------------------------------------------------------------------

bool cloudRouteAllowed(const AllowListSettings& s, std::string_view method, std::string_view path) {
  // 1.
  if (path == "/api/events/ticket") return method == "POST";
  // These paths are settled at once for every method: POST to "/api/events/channel" returns false
  // here and no later step is tried.
  if (path == "/api/events/channel") return method == "GET";
  if (path == "/api/executors/heartbeat") return method == "POST";
  // 2.
  if (cloudWorkflowRoute(method, path) ||
      anyRule({{"GET,PATCH", "/api/cloud/settings/sandbox-policy"},
               {"GET", "/api/cloud/settings/storage"},
               {"GET,DELETE", "/api/cloud/settings/storage/files"},
               {"GET,POST", "/api/account/literature/changes"}},
              method, path) ||
      accountMemoryRoute(method, path)) {
    // Steps like this one only grant; when nothing fits, the next step is asked. A step that
    // returns a comparison or a setting is final.
    return true;
  }
  // 3.
  if (writeOrderRoute(method, path)) return s.writeOrders;
  // 4.
  if (anyRule({{"GET,POST", "/api/account/ssh/hosts"},
               {"GET", "/api/cloud/ssh/status"},
               {"GET,PATCH", "/api/account/settings"},
               {"GET,POST", "/api/cloud/ssh/catalog"},
               {"POST,DELETE", "/api/desktop/provider"},
               {"GET", "/api/desktop/provider/key"},
               {"POST,DELETE", "/api/connectors/browser/enable"},
               {"POST", "/api/connectors/browser/probe"},
               {"GET,PATCH", "/api/desktop/runtime"},
               {"POST", "/api/desktop/runtime/ensure"},
               {"POST", "/api/desktop/runtime/probe"},
               {"GET,POST,PATCH,DELETE", "/api/cloud/settings/mcp"},
               {"POST", "/api/cloud/settings/mcp/probe"}},
              method, path) ||
      cloudRemoteSettingsRoute(method, path) || cloudRemoteP2PRoute(method, path) ||
      cloudRemoteRelayRoute(method, path) || accountCapabilitiesRoute(method, path) ||
      sandboxSSHRouteAllowed(method, path)) {
    return true;
  }
  // 5.
  if (anyRule({{"GET", "/api/connectors"},
               {"POST", "/api/connectors/feishu"},
               {"POST", "/api/connectors/dingtalk"},
               {"DELETE", "/api/connectors/wechat"},
               {"DELETE", "/api/connectors/feishu"},
               {"DELETE", "/api/connectors/dingtalk"},
               {"POST", "/api/connectors/wechat/reconnect"},
               {"POST", "/api/connectors/feishu/reconnect"},
               {"POST", "/api/connectors/dingtalk/reconnect"},
               {"POST", "/api/connectors/wechat/qrlogin"},
               {"GET", "/api/connectors/wechat/qrstatus"}},
              method, path) ||
      cloudFeedbackRoute(method, path)) {
    return true;
  }
  // 6.
  for (std::string_view p :
       {"/api/skill-market/config", "/api/skill-market/v4/skills/import-local",
        "/api/skill-market/v4/skills/legacy-cleanup", "/api/skill-market/v4/skills/migration",
        "/api/skill-market/v4/skills/migrate-legacy"}) {
    // Must come before step 9, where GET "/api/skill-market/v4/skills/import-local" would fit the
    // catalog pattern with "import-local" as the skill id. The refusal holds for every method.
    if (path == p) return false;
  }
  // 7.
  for (std::string_view p : {"/api/backend", "/health", "/api/health", "/ready", "/api/ready",
                             "/api/deployment/status"}) {
    // GET alone, and final. Without this step "/health" and "/ready" would reach step 12, which
    // lets any method through outside /api/, while "/api/health" would be refused there.
    if (path == p) return method == "GET";
  }
  // 8.
  if (anyRule({{"GET,POST,DELETE", "/api/voice/asr/session"},
               {"POST", "/api/web/auth/halvikai"},
               {"POST", "/api/web/auth/request"},
               {"POST", "/api/web/logout"},
               {"POST", "/api/web/account"},
               {"GET", "/api/web/me"},
               {"GET", "/api/web/cloud-computer-usage"},
               {"GET,PUT", "/api/web/plugin-library"},
               {"GET", "/api/model-catalog"},
               {"GET", "/api/halvikai/model-options"},
               {"GET", "/api/remote/devices"},
               {"POST", "/api/model-selection/resolve"},
               {"POST", "/api/chat"},
               {"GET,PUT", "/api/desktop/agents"},
               {"GET,PATCH", "/api/desktop/settings"},
               {"GET", "/api/desktop/agent-profile"},
               {"POST", "/api/desktop/agent-profile/switch"},
               {"POST", "/api/desktop/agent-profile/ensure"},
               {"POST", "/api/account/agent-profile/executor"},
               {"GET", "/api/search"},
               {"GET", "/api/chat/runs"},
               {"GET", "/api/chat/events"},
               {"GET", "/api/chat/snapshot"},
               {"GET", "/api/workspace/files"},
               {"GET", "/api/collaboration-modes"},
               {"GET", "/api/session/logs/download"},
               {"POST", "/api/chat/steer"},
               {"POST", "/api/chat/interrupt"},
               {"POST", "/api/chat/permission"},
               {"POST", "/api/chat/ask-user/response"},
               {"POST", "/api/tool-approval"},
               {"POST", "/api/tool-approval/batch"},
               {"POST", "/api/new"},
               {"PUT,DELETE", "/api/workspace/file"},
               {"GET,HEAD", "/api/workspace/download"},
               {"GET,POST", "/api/workspace/artifacts"},
               {"GET,POST", "/api/workspace/checkpoint"}},
              method, path)) {
    return true;
  }
  // 9.
  if (cloudTerminalRouteAllowed(method, path) || cloudSessionsRouteAllowed(method, path) ||
      cloudProjectsRouteAllowed(method, path) || cloudSkillsRouteAllowed(s, method, path) ||
      cloudBackgroundRouteAllowed(method, path)) {
    return true;
  }
  // 10, 11.
  if (path.starts_with("/api/workspace/artifacts/") && methodIn(method, "GET,DELETE")) return true;
  // A prefix covers any depth, as in "/api/browser-screenshots/a/b.png", which patterns with a
  // fixed number of segments cannot.
  if ((path.starts_with("/api/browser-screenshots/") || path.starts_with("/workspace/")) &&
      methodIn(method, "GET,HEAD")) {
    return true;
  }
  // 12. The pages of the web console.
  return !path.starts_with("/api/");
}

// A separate question from cloudRouteAllowed: true does not mean that the route is allowed.
// Exceptions come first, since the last line would claim those under /api/. Pages outside /api/
// and /workspace/ need no session.
bool cloudRouteRequiresWebSession(std::string_view method, std::string_view path) {
  // Exempt for GET only; another method on this path reaches the last line and needs a session.
  if (method == "GET" && path == "/api/literature/import/zotero/oauth/callback") return false;
  // The method counts here too: PUT "/api/internal/write-orders" fits no rule of the family and so
  // needs a session.
  if (writeOrderRoute(method, path)) return false;
  for (std::string_view p :
       {"/ready", "/health", "/api/ready", "/api/health", "/api/web/me", "/api/backend",
        "/api/web/logout", "/api/web/auth/request", "/api/web/auth/halvikai",
        "/api/deployment/status", "/api/voice/asr/session"}) {
    // Compared exactly and for every method: "/api/web/me" is exempt, "/api/web/account" is not.
    if (path == p) return false;
  }
  return path.starts_with("/api/") || path.starts_with("/workspace/");
}

}  // namespace quelt::appserver
