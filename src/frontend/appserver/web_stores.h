// The stores and runtime a web-mode server works over: the tenant store (login sessions, session
// records, user settings) and the rolling-deployment runtime (work admission, standby, routing to
// the instance that owns a session). The program builds neither yet, so a web-mode server is only
// ever constructed over test doubles of these interfaces; outside web mode nothing here is read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "frontend/appserver/event_delivery.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "net/router.h"

namespace quelt::appserver {

// A signed-in web user, as the login session names it.
struct webLogin {
  std::string UserID;
  std::string Username;
};

// A tenant's conversation record.
struct cloudSessionRecord {
  std::string ID;  // the public session id
  std::string UserID;
  std::string AgentProfile;
};

// The tenant store as the app server uses it. It also serves the event channel's login lookup.
class cloudAuthStore : public eventWebSessionStore {
 public:
  // The login of a session token's hash; none for an unknown or expired session, an error when
  // the store cannot answer.
  virtual Result<std::optional<webLogin>> FindWebSession(const Context& ctx,
                                                         std::string_view token_hash) = 0;
  // The user's conversation record, created when missing.
  virtual Result<cloudSessionRecord> EnsureSession(const Context& ctx, std::string_view user_id,
                                                   std::string_view session_id) = 0;
  // The user's conversation record; none when the user has no such conversation.
  virtual Result<std::optional<cloudSessionRecord>> GetSession(const Context& ctx,
                                                               std::string_view user_id,
                                                               std::string_view session_id) = 0;
  // Whether the store keeps an agent profile per conversation (EnsureCloudSessionProfile).
  virtual bool KeepsSessionProfiles() const { return false; }
  // The record created or checked against its agent profile; only when KeepsSessionProfiles.
  virtual Result<cloudSessionRecord> EnsureCloudSessionProfile(const Context& ctx,
                                                               std::string_view user_id,
                                                               std::string_view session_id,
                                                               std::string_view agent_profile);
  // Whether the conversation history that the run's turn produced is saved in the store; an
  // error when it is not, or cannot be told.
  virtual Error ConfirmSessionHistory(const Context& ctx, std::string_view user_id,
                                      std::string_view session_id, std::string_view op_id) = 0;
  // The user's stored permission mode for turns.
  virtual Result<std::string> GetUserPermissionMode(const Context& ctx,
                                                    std::string_view user_id) = 0;

  // The event channel's view of FindWebSession.
  Result<webSessionRecord> GetWebSessionByTokenHash(std::string_view hash) final;
};

// The refusal of BeginDeploymentWork while this instance hands its work over.
inline const Error& errDeploymentDraining = *new Error(NewError("deployment is draining"));

// The rolling-deployment runtime of a web instance.
class deploymentRuntime {
 public:
  virtual ~deploymentRuntime() = default;
  // A front instance that forwards work instead of executing it.
  virtual bool Gateway() const = 0;
  // Admits one mutating request; the release ends it. errDeploymentDraining while draining.
  virtual Result<std::function<void()>> BeginDeploymentWork() = 0;
  // Serves the request here through next, or forwards it to the instance that owns it.
  virtual void WithRolloutRoute(net::ResponseWriter& w, net::Request& r,
                                const net::Handler& next) = 0;
};

// The requests a standby instance still serves: GET or HEAD of the readiness and health paths,
// and of every path outside /api/ and /workspace/.
bool standbyRequestAllowed(const net::Request& r);

// The tenant-scoped agent session id of a public session id: "u_", the first 16 hex digits of
// the SHA-256 of the trimmed user id, "__", the trimmed public id (or "web-ui" when blank).
std::string cloudAgentSessionID(std::string_view user_id, std::string_view public_session_id);

// A failure of a tenant service: logged as "web request failed", answered {code, error: message,
// request_id}.
void writeCloudFailure(net::ResponseWriter& w, int status, std::string_view code,
                       std::string_view message, const Error& err);

// The first non-empty value of the cookie called name.
std::string requestCookie(const net::Request& r, std::string_view name);

}  // namespace quelt::appserver
