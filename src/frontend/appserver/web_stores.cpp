/*
 * Store-independent helpers of web mode: fallbacks for the auth store, the request filter of a
 * standby instance, the tenant-scoped session id and the cookie lookup. The login check reads its
 * token through the cookie lookup, and the run routes turn a public session id into the agent's
 * through the id builder.
 */
#include "frontend/appserver/web_stores.h"

#include "base/crypto.h"
#include "base/strings.h"

namespace quelt::appserver {

// Fallback for stores without profiles; prepareWebChatTenant asks KeepsSessionProfiles first and
// otherwise calls EnsureSession.
Result<cloudSessionRecord> cloudAuthStore::EnsureCloudSessionProfile(const Context&,
                                                                     std::string_view,
                                                                     std::string_view,
                                                                     std::string_view) {
  return NewError("cloud session profiles are not kept by this store");
}

Result<webSessionRecord> cloudAuthStore::GetWebSessionByTokenHash(std::string_view hash) {
  Result<std::optional<webLogin>> found = FindWebSession(Background(), hash);
  if (!found.ok()) return found.err();
  if (!*found) return NewError("web session not found");
  return webSessionRecord{(*found)->UserID};
}

bool standbyRequestAllowed(const net::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return false;
  const std::string& p = r.Path();
  if (p == "/ready" || p == "/health" || p == "/api/ready" || p == "/api/health" ||
      p == "/api/deployment/status") {
    return true;
  }
  // Other pages pass, so GET /index.html is allowed while GET /api/runs is refused.
  return !p.starts_with("/api/") && !p.starts_with("/workspace/");
}

// Must build the same prefix as cloudAgentSessionPrefix, or the user's runs stop being visible. A
// blank session id ends in "__web-ui".
std::string cloudAgentSessionID(std::string_view user_id, std::string_view public_session_id) {
  std::string_view session = TrimSpace(public_session_id);
  return "u_" + Sha256Hex(TrimSpace(user_id)).substr(0, 16) + "__" +
         std::string(session.empty() ? std::string_view("web-ui") : session);
}

std::string requestCookie(const net::Request& r, std::string_view name) {
  for (const std::string& line : r.Header().Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // An empty value does not end the search; a later cookie of the same name may still supply
      // one.
      if (!value.empty()) return std::string(value);
    }
  }
  return "";
}

}  // namespace quelt::appserver
