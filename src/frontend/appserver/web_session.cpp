// The web user's login session and the tenant preparation of a web-mode chat turn.
#include <typeinfo>

#include "base/log.h"
#include "base/strings.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "frontend/appserver/web_stores.h"

namespace quelt::appserver {
namespace {

constexpr std::string_view kSessionUnavailable = "暂时无法确认登录状态，请稍后重试";

std::string causeTypeOf(const Error& err) {
  if (!err) return "";
  const ErrorBase& base = *err.get();
  return typeid(base).name();
}

// The profile conflicts a tenant store reports by their code.
bool agentProfileConflict(std::string_view text) {
  for (std::string_view code :
       {"cloud_profile_busy", "session_agent_profile_mismatch", "agent_profile_busy",
        "agent_profile_switch_pending", "agent_profile_conflict"}) {
    if (text == code) return true;
  }
  return false;
}

}  // namespace

void writeCloudFailure(net::ResponseWriter& w, int status, std::string_view code,
                       std::string_view message, const Error& err) {
  const std::string request_id = w.Header().Get(std::string(kRequestIDHeader));
  log::Warn("web request failed", "request_id", request_id, "code", code, "status", status,
            "cause_type", causeTypeOf(err), "error", err);
  writeJSON(w, status,
            json::Value{{"code", std::string(code)},
                        {"error", std::string(message)},
                        {"request_id", request_id}});
}

void Server::setWebStores(std::shared_ptr<cloudAuthStore> store,
                          std::shared_ptr<deploymentRuntime> rollout) {
  webStore_ = std::move(store);
  rollout_ = std::move(rollout);
  if (webStore_) setEventWebSessionStore(webStore_);
}

std::optional<webLogin> Server::requireCloudWebSession(net::ResponseWriter& w,
                                                       const net::Request& r) {
  if (!WebMode()) return std::nullopt;
  if (!webStore_) {
    writeCloudFailure(w, 503, "session_unavailable", kSessionUnavailable,
                      NewError("cloud auth store is not configured"));
    return std::nullopt;
  }
  const std::string token = requestCookie(r, webSessionCookieName_);
  if (token.empty()) {
    writeJSON(w, 401, json::Value{{"error", "please login first"}});
    return std::nullopt;
  }
  Result<std::optional<webLogin>> found =
      webStore_->FindWebSession(r.Context(), hashCloudSessionToken(token));
  if (!found.ok()) {
    writeCloudFailure(w, 503, "session_unavailable", kSessionUnavailable, found.err());
    return std::nullopt;
  }
  if (!*found || (*found)->UserID.empty()) {
    // The browser keeps sending a cookie the store no longer knows; have it dropped.
    w.Header().Add("Set-Cookie", webSessionCookieName_ + "=; Path=/; Max-Age=0; HttpOnly");
    writeJSON(w, 401, json::Value{{"error", "please login first"}});
    return std::nullopt;
  }
  return **found;
}

std::optional<Server::webChatTenant> Server::prepareWebChatTenant(
    net::ResponseWriter& w, net::Request& r, const protocol::ChatRequest& req) {
  // 1. The web login. The tenant's own model account is read by the tenant's provider runtime,
  // which the agent of this build does not have: the request's context stays the turn's.
  std::optional<webLogin> login = requireCloudWebSession(w, r);
  if (!login) return std::nullopt;
  // 2-3. No write orders and no cloud billing are installed: nothing holds the turn back.
  // 4. A paper chosen under another account.
  if (req.LiteratureContext) {
    const std::string account(TrimSpace(req.LiteratureContext->AccountID));
    const std::string user(TrimSpace(req.LiteratureContext->Username));
    if ((!account.empty() && account != login->UserID) ||
        (!user.empty() && user != login->Username)) {
      writeJSON(w, 403, json::Value{{"error", "文献账号已变化，请重新选择文献"}});
      return std::nullopt;
    }
  }
  // 5.
  if (!req.AgentProfile.empty() && req.AgentProfile != "general" &&
      req.AgentProfile != "bioinformatics") {
    writeJSON(w, 400, json::Value{{"code", "invalid_agent_profile"}, {"error", "无效的任务模式"}});
    return std::nullopt;
  }
  // 6. The tenant's conversation record.
  Result<cloudSessionRecord> record =
      webStore_->KeepsSessionProfiles()
          ? webStore_->EnsureCloudSessionProfile(r.Context(), login->UserID, req.SessionID,
                                                 req.AgentProfile)
          : webStore_->EnsureSession(r.Context(), login->UserID, req.SessionID);
  if (!record.ok()) {
    const std::string text = record.err().Message();
    if (agentProfileConflict(text)) {
      writeJSON(w, 409, json::Value{{"code", text}, {"error", text}});
    } else {
      writeCloudFailure(w, 503, "agent_profile_unavailable", "任务模式暂不可用，请稍后重试",
                        record.err());
    }
    return std::nullopt;
  }
  // 7. The tenant's catalogue followers learn that its conversations changed.
  chatRuns_->accountCatalog().changed(login->UserID);
  // 8.
  Result<std::string> mode = webStore_->GetUserPermissionMode(r.Context(), login->UserID);
  if (!mode.ok()) {
    writeRequestError(w, 500, mode.err());
    return std::nullopt;
  }
  // 9-10. The tenant-scoped session of the agent. Its stored history is restored by the tenant
  // history service, which is not part of this build: a new agent session starts empty.
  webChatTenant tenant;
  tenant.Login = *login;
  tenant.AgentSessionID = cloudAgentSessionID(login->UserID, req.SessionID);
  tenant.PermissionMode = *mode;
  return tenant;
}

}  // namespace quelt::appserver
