// The orderly stop of the server and the admission of operations that outlive their request.
#include <chrono>

#include "agent/agent.h"
#include "base/log.h"
#include "frontend/appserver/event_delivery.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {

void Server::Shutdown(const Context& ctx) {
  // 1-3. No new long-lived work from here on. The session feedback worker is idle in this build.
  stopped_.store(true);
  closed_.store(true);
  // The approval recovery's waiters and timers end here; a continuation already handed to the
  // agent ends with its run.
  recoveryCancel_();
  // 4. Event delivery: every open channel ends.
  deliveryManager()->cancel();
  // 5. Whether the start-up steps ran decides only whether the Computer Use helper is stopped
  //    (19), and no helper runs in this build.
  // 7. The controller's tasks (watchdogs, the final step's workers). The controller is held by
  //    value, so a close that outlives the budget keeps what it uses.
  if (startup_) {
    if (Error err = startup_.CloseContext(ctx)) {
      log::Warn("web shutdown worker budget expired; runtime retained", "error", err);
      return;
    }
  }
  // The desktop schedule loop ends with the controller's context; without a controller it was
  // started under one that never ends, so it is ended here.
  if (scheduler_) scheduler_->Stop();
  // 8. Admitted operations: cancelled, then waited for.
  if (Error err = operations_->Close(ctx)) {
    log::Warn("operation shutdown budget expired; runtime retained", "error", err);
    return;
  }
  // 9. Web mode: the agent takes no new turn and stops the running ones; a run waiting for its
  //    user is left for the instance that takes the session over.
  if (WebMode() && agent_) {
    if (Result<agent::RestartDrainResult> drained = agent_->PrepareForShutdown(ctx);
        !drained.ok()) {
      log::Warn("web agent shutdown drain did not complete", "error", drained.err());
      return;
    }
  }
  // 10. No tenant schedulers run in this build.
  // 11. The browser runtime.
  if (Error err = shutdownCloudInAppBrowser(ctx)) {
    log::Warn("sandbox shutdown incomplete; saved binding retained", "error", err);
    return;
  }
  // 12. The journal recorder of chat runs; every follower's stream ends.
  chatRuns_->stopChatRunJournalRecorder();
  // 13.
  closed_.store(true);
  // 14-18. No skill market preparation, catalogue cache, literature store, SSH host manager or
  //        chat connector runs in this build.
  // 19. Without a desktop store and Computer Use manager no helper was started.
}

Server::AcceptedOperation Server::acceptOperation(net::ResponseWriter& w, const Context& request) {
  Context service = startup_ ? startup_.Context() : Background();
  Result<operation::Admitted> admitted =
      operations_->Begin(request, service, std::chrono::seconds(360));
  if (!admitted.ok()) {
    writeJSON(
        w, 503,
        json::Value{{"code", "operation_not_accepted"}, {"error", "操作尚未接收，请刷新后重试"}});
    return AcceptedOperation{};
  }
  return AcceptedOperation{admitted->ctx, admitted->done, true};
}

}  // namespace quelt::appserver
