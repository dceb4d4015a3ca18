// The maintenance work lease: the app server's side of the agent's maintenance coordinator.
#include <chrono>
#include <memory>
#include <mutex>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/log.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "protocol/settings_events.h"
#include "protocol/settings_ops.h"
#include "protocol/turn_events.h"

namespace quelt::appserver {
namespace {

// Sends the agent an acquire op under a freshly drawn random id and returns a closure that sends
// the matching release op. The id ties the two together, as both answers are checked against it.
// If acquiring fails once the request has been made, the same closure runs at once, because the
// agent may have granted the lease even though its answer was lost or unusable.
constexpr std::string_view kMaintenanceUnavailable = "MAINTENANCE_UNAVAILABLE";
constexpr auto kLeaseBudget = std::chrono::seconds(5);

std::unique_ptr<protocol::OpWorkLease> leaseOp(std::string prefix, std::string action,
                                               std::string lease_id, std::string kind) {
  auto op = std::make_unique<protocol::OpWorkLease>();
  op->ID = nextOpID(prefix);
  op->Action = std::move(action);
  op->LeaseID = std::move(lease_id);
  op->Kind = std::move(kind);
  return op;
}

}  // namespace

Result<std::function<void()>> Server::acquireMaintenanceWorkLease(const Context& ctx,
                                                                  std::vector<std::string> kinds) {
  auto nothing = std::function<void()>([] {});
  // When all three conditions fail no lease is requested; the caller still gets a callable, so it
  // can run the result without testing for this case.
  if (sshRuntimeInstanceID_.empty() && !sshMaintenanceEnabled_.load() && !DesktopMode()) {
    return nothing;
  }
  if (!agent_) return NewError(std::string(kMaintenanceUnavailable));
  Result<std::string> id = ReadRandomHex(24);
  if (!id.ok()) return NewError(std::string(kMaintenanceUnavailable));
  // Just the first kind reaches the agent: {"a", "b"} sends "a", and an empty list sends an empty
  // kind.
  std::string kind = kinds.empty() ? std::string() : kinds.front();
  std::string lease_id = *id;
  // The release runs once, whoever calls it; it holds the agent so that a late release still
  // reaches it.
  auto once = std::make_shared<std::once_flag>();
  std::shared_ptr<agent::Agent> agent = agent_;
  std::function<void()> release = [once, agent, lease_id] {
    std::call_once(*once, [&] {
      // Built on Background() rather than the caller's ctx, so a request that is already cancelled
      // can still give its lease back.
      auto [rctx, cancel] = WithTimeout(Background(), kLeaseBudget);
      Result<agent::EventPtr> answer =
          agent->Request(rctx, leaseOp("worker-release", "release", lease_id, ""));
      cancel();
      auto lease = answer.ok() ? std::dynamic_pointer_cast<const protocol::EventWorkLease>(*answer)
                               : nullptr;
      if (!lease || !lease->Released || lease->LeaseID != lease_id) {
        log::Warn("managed worker lease release requires reconciliation", "transport_error",
                  answer.ok() ? Error() : answer.err());
      }
    });
  };

  auto [actx, cancel] = WithTimeout(ctx, kLeaseBudget);
  Result<agent::EventPtr> answer =
      agent->Request(actx, leaseOp("worker-acquire", "acquire", lease_id, kind));
  cancel();
  if (!answer.ok()) {
    release();
    return NewError(std::string(kMaintenanceUnavailable));
  }
  if (auto refused = std::dynamic_pointer_cast<const protocol::EventError>(*answer)) {
    release();
    return NewError(refused->Code);
  }
  auto lease = std::dynamic_pointer_cast<const protocol::EventWorkLease>(*answer);
  // The ctx test catches a lease granted after the caller has gone; it is released instead of
  // being handed to nobody.
  if (!lease || lease->Released || lease->LeaseID != lease_id || ctx.Done()) {
    release();
    return NewError(std::string(kMaintenanceUnavailable));
  }
  return release;
}

}  // namespace quelt::appserver
