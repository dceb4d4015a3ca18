#include "frontend/appserver/middleware.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "frontend/appserver/allowlist.h"
#include "frontend/appserver/origin.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {
namespace {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// The releases a request's steps took, run last first on every way out.
class Releases {
 public:
  Releases() = default;
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;
  ~Releases() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// The trimmed origin host and the request's own host, for rules 6 and 7 of the origin check.
std::string requestHost(const net::Request& r) {
  std::string_view host = TrimSpace(r.Host());
  if (host.empty()) host = TrimSpace(r.URL().Host);
  return std::string(host);
}

// The host without its port, or the whole host when it has none.
std::string hostnameOf(std::string_view host) {
  Result<HostPort> hp = SplitHostPort(host);
  if (hp.ok()) return hp->host;
  return std::string(host);
}

bool loopbackName(std::string_view hostname) {
  if (AsciiEqualFold(hostname, "localhost")) return true;
  std::optional<IP> ip = ParseIP(hostname);
  return ip && ip->IsLoopback();
}

}  // namespace

std::string bearerToken(std::string_view header) {
  std::string_view h = TrimSpace(header);
  if (h.size() > 6 && h.size() >= 7 && AsciiEqualFold(h.substr(0, 7), "Bearer ")) {
    return std::string(TrimSpace(h.substr(7)));
  }
  return "";
}

int64_t requestBodyLimit(const net::Request& r) {
  const std::string& m = r.Method();
  const std::string& p = r.Path();
  if (m == "PUT" && (p == "/api/workspace/file" || p == "/api/cloud-computer/file" ||
                     p == "/api/cloud-computer/workspace/file")) {
    return 64LL << 20;
  }
  if (m == "POST" && p == "/api/literature/assets/upload") return 129LL << 20;
  if (m == "POST" && p == "/api/cloud-computer/literature") {
    Result<url::URL> inner = url::ParseRequestURI(r.Query().Get("path"));
    if (inner.ok() && inner->Scheme.empty() && inner->Host.empty() &&
        inner->Path == "/api/literature/assets/upload") {
      return 129LL << 20;
    }
  }
  if (m == "POST" && p == "/rollout/attachment") return 36LL << 20;
  return kDefaultBodyLimit;
}

bool limitRequestBody(net::ResponseWriter& w, net::Request& r) {
  if (r.ContentLength() == 0) return true;
  int64_t limit = requestBodyLimit(r);
  if (limit < 0) limit = 0;
  if (r.ContentLength() > limit) {
    writeJSON(w, 413,
              json::Value{{"error", "request body too large"}, {"code", "request_too_large"}});
    return false;
  }
  r.SetBodyLimit(limit);
  return true;
}

void appendVaryHeader(net::Header& h, std::string_view value) {
  for (const std::string& line : h.Values("Vary")) {
    for (std::string_view entry : Split(line, ",")) {
      if (AsciiEqualFold(TrimSpace(entry), TrimSpace(value))) return;
    }
  }
  h.Add("Vary", std::string(value));
}

bool chatUsesJSONAck(const net::Request& r) {
  return AsciiEqualFold(r.Header().Get("X-Quelt-Chat-Ack"), "json") &&
         !AsciiEqualFold(r.Header().Get("X-Quelt-Remote-Control"), "true");
}

namespace {

// GET /api/sessions/{sessionID}/terminals/{terminalID} with a valid terminal id.
bool cloudTerminalRouteAllowed(const net::Request& r) {
  if (r.Method() != "GET") return false;
  std::vector<std::string_view> parts = Split(r.Path(), "/");
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "api" || parts[2] != "sessions" ||
      parts[3].empty() || parts[4] != "terminals") {
    return false;
  }
  std::string_view id = parts[5];
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool isWebEventStreamRequest(const net::Request& r) {
  if (r.Method() == "POST" && r.Path() == "/api/chat" && !chatUsesJSONAck(r)) return true;
  if (cloudTerminalRouteAllowed(r)) return true;
  if (AsciiLower(r.Header().Get("Accept")).find("text/event-stream") != std::string::npos) {
    return true;
  }
  if (r.Method() != "GET") return false;
  if (r.Path() == "/api/chat/events" || r.Path() == "/api/background/events") return true;
  std::vector<std::string_view> parts = Split(trimSlashes(r.Path()), "/");
  return parts.size() == 5 && parts[0] == "api" && parts[1] == "background" &&
         parts[2] == "tasks" && !parts[3].empty() && parts[4] == "stream";
}

bool isWebCatalogStreamRequest(const net::Request& r) {
  if (r.Method() != "GET" || r.Path() != "/api/chat/events") return false;
  const std::vector<std::string>& values = r.Query().GetAll("catalog_only");
  return !values.empty() && values.front() == "1";
}

std::string remoteTurnPermissionMode(const net::Request& r, std::string_view requested) {
  if (!AsciiEqualFold(r.Header().Get("X-Quelt-Remote-Control"), "true")) return "";
  if (requested == "full" || requested == "confirm" || requested == "readonly") {
    return std::string(requested);
  }
  return "";
}

bool isHTTPSRequest(const net::Request& r) {
  return AsciiEqualFold(TrimSpace(r.Header().Get("X-Forwarded-Proto")), "https");
}

bool localRequestHost(std::string_view host) {
  if (host.empty()) return true;
  // An optional port: ":" and decimal digits, possibly none.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    bool digits = true;
    for (char c : host.substr(colon + 1)) digits = digits && c >= '0' && c <= '9';
    // A colon inside an unbracketed IPv6 literal is not a port separator: such a host is
    // refused below either way, so cutting it here changes nothing.
    if (digits) host = host.substr(0, colon);
  }
  if (AsciiEqualFold(host, "localhost") || AsciiEqualFold(host, "localhost.")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.find('%') != std::string_view::npos || inner.find(':') == std::string_view::npos) {
      return false;
    }
    std::optional<IP> ip = ParseIP(inner);
    return ip && ip->IsLoopback();
  }
  // A dotted-decimal IPv4 literal only: four dot-separated groups of digits.
  std::vector<std::string_view> groups = Split(host, ".");
  if (groups.size() != 4) return false;
  for (std::string_view g : groups) {
    if (g.empty()) return false;
    for (char c : g) {
      if (c < '0' || c > '9') return false;
    }
  }
  std::optional<IP> ip = ParseIP(host);
  return ip && ip->IsLoopback();
}

bool localListener(std::string_view network, std::string_view addr) {
  if (network == "unix") return true;
  if (network != "tcp") return false;
  Result<HostPort> hp = SplitHostPort(addr);
  if (!hp.ok()) return false;
  std::optional<IP> ip = ParseIP(hp->host);
  return ip && ip->IsLoopback();
}

// --- The chain ---------------------------------------------------------------------------------

// The chain of one server: the steps of every request, in order.
class Middleware {
 public:
  Middleware(std::shared_ptr<Server> s, net::Handler next, bool control)
      : s_(std::move(s)), next_(std::move(next)), control_(control) {}

  void operator()(net::ResponseWriter& w0, net::Request& r) const {
    Server& s = *s_;
    net::ResponseWriter* w = &w0;
    // The wrapping writers outlive the releases, which still reach them.
    std::unique_ptr<net::ResponseWriter> stall, tracked;
    Releases releases;

    // A server without a token trusts whoever reaches it, so it answers only for a local host:
    // a page whose name was rebound to the loopback address cannot drive it.
    if (tokenlessServerMode() && !localRequestHost(r.Host())) {
      net::WriteError(*w, "host not allowed", 403);
      return;
    }

    if (s.WebMode()) {
      // Deployment admission: a handing-over instance takes no new mutating work.
      if (s.rollout_ && r.Method() != "GET" && r.Method() != "HEAD" && r.Method() != "OPTIONS") {
        Result<std::function<void()>> work = s.rollout_->BeginDeploymentWork();
        if (!work.ok()) {
          if (Is(work.err(), errDeploymentDraining)) {
            w->Header().Set("Retry-After", "5");
            writeJSON(*w, 503,
                      json::Value{{"code", "deployment_draining"},
                                  {"error", "服务正在交接，请稍后重试"}});
            return;
          }
          log::Warn("deployment work admission failed", "error", work.err());
        } else if (*work) {
          releases.Add(std::move(*work));
        }
      }
      // Request id: every web error reply names the request it answers.
      w->Header().Set(std::string(kRequestIDHeader), nextOpID("request"));
    }

    // Stall watchdog: read requests that have not begun to answer.
    if (RequestStallWatchdog* dog = s.StallWatchdog()) {
      RequestStallWatchdog::Tracked t = dog->track(*w, r);
      if (t.writer) {
        stall = std::move(t.writer);
        w = stall.get();
        releases.Add(std::move(t.done));
      }
    }

    // Stream drain: web mode only; elsewhere a shutdown lets streams end with their requests.
    if (s.WebMode()) {
      StreamDrain::Tracked t = s.streamDrain().track(*w, r);
      releases.Add(std::move(t.release));
      if (t.writer) {
        tracked = std::move(t.writer);
        w = tracked.get();
      }
    }

    // CORS.
    bool allowed = applyCORS(*w, r);
    if (r.Method() == "OPTIONS") {
      if (allowed) {
        w->WriteHeader(204);
      } else {
        writeOriginRejection(*w);
      }
      return;
    }
    if (!allowed) {
      writeOriginRejection(*w);
      return;
    }

    // Body limit.
    if (!limitRequestBody(*w, r)) return;

    // Standby: a single web instance that does not execute serves only health and the console.
    if (s.WebMode() && !s.rollout_ && !s.ExecutionActive() && !standbyRequestAllowed(r)) {
      w->Header().Set("Retry-After", "5");
      writeJSON(*w, 503,
                json::Value{{"code", "deployment_standby"},
                            {"error", "deployment slot is standby"},
                            {"retryable", true}});
      return;
    }

    // Web allow-list.
    if (s.WebMode() && !webRouteAllowed(r)) {
      writeJSON(*w, 404,
                json::Value{{"code", "capability_disabled"},
                            {"error", "endpoint is disabled in cloud mode"}});
      return;
    }

    // Web login session.
    if (s.WebMode() && cloudRouteRequiresWebSession(r.Method(), r.Path()) &&
        !s.requireCloudWebSession(*w, r)) {
      return;
    }

    // API token.
    if (requiresAPIAuth(r) && !authorizeAPIRequest(r)) {
      writeJSON(*w, 401, json::Value{{"error", "unauthorized"}});
      return;
    }

    // Start-up gate.
    if (!s.startup_.IsOpen() && r.Path() != "/api/ssh/verification") {
      writeJSON(*w, 503, json::Value{{"error", "REMOTE_MAINTENANCE"}});
      return;
    }

    // Web event stream admission.
    if (s.WebMode() && isWebEventStreamRequest(r)) {
      std::optional<std::function<void()>> slot = s.acquireWebEventStream(*w, r);
      if (!slot) return;
      releases.Add(std::move(*slot));
    }

    // Desktop maintenance lease: changes of skills, MCP servers and the runtime wait for no
    // profile switch.
    if (s.DesktopMode() && s.sshRuntimeInstanceID_.empty() && r.Method() != "GET" &&
        r.Method() != "HEAD") {
      const std::string& p = r.Path();
      if (p.starts_with("/api/skill-market/") || p.starts_with("/api/mcp") ||
          p.starts_with("/api/skills") || p.starts_with("/api/desktop/runtime")) {
        Result<std::function<void()>> lease = s.acquireMaintenanceWorkLease(r.Context(), {"http"});
        if (!lease.ok()) {
          writeJSON(*w, 409,
                    json::Value{{"code", "agent_profile_switch_pending"},
                                {"error", lease.err().Message()}});
          return;
        }
        releases.Add(std::move(*lease));
      }
    }

    // Web mode: the deployment runtime serves the request here or at the instance owning it;
    // a single instance serves everything itself.
    if (s.WebMode()) {
      if (s.rollout_) {
        s.rollout_->WithRolloutRoute(*w, r, next_);
      } else {
        next_(*w, r);
      }
      return;
    }

    // The local mirror, cloud-computer forwarding and the literature account of the desktop
    // reach nothing in this build: no mirror, no cloud computer, nobody signed in.
    next_(*w, r);
  }

 private:
  bool tokenlessServerMode() const {
    return !s_->WebMode() && !s_->DesktopMode() && s_->apiToken_.empty();
  }

  void writeOriginRejection(net::ResponseWriter& w) const {
    if (s_->WebMode()) {
      writeJSON(w, 403, json::Value{{"code", "origin_not_allowed"}, {"error", "请求来源不被允许"}});
      return;
    }
    net::WriteError(w, "origin not allowed", 403);
  }

  bool applyCORS(net::ResponseWriter& w, const net::Request& r) const {
    setCORSHeaders(w);
    std::string origin(TrimSpace(r.Header().Get("Origin")));
    if (origin.empty()) return true;
    if (!isAllowedOrigin(*s_, r, origin)) return false;
    w.Header().Set("Access-Control-Allow-Origin", origin);
    w.Header().Set("Access-Control-Allow-Credentials", "true");
    appendVaryHeader(w.Header(), "Origin");
    return true;
  }

  bool webRouteAllowed(const net::Request& r) const {
    AllowListSettings settings{s_->webFeatures_, false};
    return cloudRouteAllowed(settings, r.Method(), r.Path()) ||
           cloudBusinessRouteAllowed(settings, r.Method(), r.Path());
  }

  bool requiresAPIAuth(const net::Request& r) const {
    const std::string& p = r.Path();
    if (r.Method() == "GET" && p == "/api/backend") return false;
    if (r.Method() == "GET" && p == "/api/events/channel" && s_->personalOwner_.empty()) {
      return false;
    }
    if (!s_->personalOwner_.empty()) return true;
    if (s_->apiToken_.empty()) return false;
    if (s_->WebMode() && webRouteAllowed(r)) return false;  // the login session instead
    if (r.Method() == "GET" && p == "/api/literature/import/zotero/oauth/callback") return false;
    return p.starts_with("/api/") || p.starts_with("/workspace/");
  }

  bool authorizeAPIRequest(const net::Request& r) const {
    std::string token = bearerToken(r.Header().Get("Authorization"));
    if (token.empty()) token = std::string(TrimSpace(r.Header().Get("X-Quelt-API-Token")));
    if (token.empty()) token = std::string(TrimSpace(r.Query().Get("quelt_api_token")));
    if (token.empty()) token = std::string(TrimSpace(r.Query().Get("api_token")));
    return !token.empty() && ConstantTimeEqual(token, s_->apiToken_);
  }

  std::shared_ptr<Server> s_;
  net::Handler next_;
  [[maybe_unused]] bool control_;  // skips the personal-access step, which no runtime has yet
};

bool isAllowedOrigin(const Server& s, const net::Request& r, std::string_view origin) {
  if (configuredFrontendOrigin(s.AllowedFrontendOrigins(), origin)) return true;
  if (origin == "null") return s.DesktopMode();
  Result<url::URL> u = url::Parse(origin);
  if (!u.ok() || u->Scheme.empty()) return false;
  std::string scheme = AsciiLower(u->Scheme);
  if (scheme == "file") return s.DesktopMode();
  if (scheme != "http" && scheme != "https") return false;
  std::string host = requestHost(r);
  if (!host.empty() && AsciiEqualFold(host, u->Host) &&
      scheme == (isHTTPSRequest(r) ? "https" : "http")) {
    return true;
  }
  std::string origin_host(TrimSpace(u->Hostname()));
  if (loopbackName(origin_host)) {
    if (!s.WebMode()) return true;
    return loopbackName(hostnameOf(host));
  }
  return false;
}

net::Handler Server::Handler(net::Handler next) {
  return Middleware(shared_from_this(), std::move(next), false);
}

net::Handler Server::ControlHandler(net::Handler verification) {
  auto mux = std::make_shared<net::ServeMux>();
  mux->Handle("GET /health",
              [](net::ResponseWriter& w, net::Request&) {
                writeJSON(w, 200, json::Value{{"status", "ok"}});
              })
      .IgnoreError();
  // The SSH maintenance and agent-profile handlers come with the SSH hosts.
  for (std::string_view pattern : {"POST /api/ssh/maintenance", "GET /api/ssh/agent-profile"}) {
    std::string p(pattern);
    mux->Handle(p, [p](net::ResponseWriter& w, net::Request&) { writeNotAvailable(w, p); })
        .IgnoreError();
  }
  if (verification) {
    mux->Handle("GET /api/ssh/verification", verification).IgnoreError();
    mux->Handle("POST /api/ssh/verification", verification).IgnoreError();
  }
  net::Handler chain = Middleware(
      shared_from_this(), [mux](net::ResponseWriter& w, net::Request& r) { mux->ServeHTTP(w, r); },
      true);
  return chain;
}

}  // namespace quelt::appserver
