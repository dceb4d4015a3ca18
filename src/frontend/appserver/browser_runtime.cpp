/*
 * Sets up and closes the server's browser adapter and reconciles the skill market, with each step
 * doing nothing when its dependency is absent.
 */
#include "frontend/appserver/browser_runtime.h"

#include "base/log.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {

void Server::configureBrowserRuntime() {
  if (!agent_) return;
  browserRuntime_ = std::make_shared<LocalBrowserRuntimeAdapter>();
  browserRuntime_->Configure(agent_.get());
}

Error Server::shutdownCloudInAppBrowser(const Context& ctx) {
  // No periodic sandbox job runs outside web mode; only the adapter is closed.
  if (!browserRuntime_) return Error();
  return browserRuntime_->Close(ctx);
}

void Server::reconcileSkillMarketRuntime() {
  if (!services_.SkillMarket) return;
  Result<std::function<void()>> lease = acquireMaintenanceWorkLease(Background());
  if (!lease.ok()) return;
  if (Error err = services_.SkillMarket->ReconcileRuntime(Background())) {
    // A failure is logged without returning, so the lease is still released by the call below.
    log::Warn("failed to reconcile Skill Market v4 runtime", "error", err);
  }
  (*lease)();
}

}  // namespace quelt::appserver
