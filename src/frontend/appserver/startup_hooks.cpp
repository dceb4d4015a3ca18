// The start-up work the server registers with the controller, and what runs of it.
//
// The recoveries and starters run in registration order once the program entry releases the
// controller (at once, during construction, without one). The work of later subsystems
// (approval recovery, the journal recorder, connectors, the skill market, integrations) runs
// here over their nothing-installed forms: nothing to recover, nothing saved, nothing enabled.
#include "base/log.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {

void Server::goTask(const Context& ctx, std::function<void(const Context&)> run) {
  if (startup_) {
    startup_.Go(ctx, std::move(run), *tasks_);
    return;
  }
  tasks_->Go([run = std::move(run), ctx] { run(ctx); });
}

void Server::registerStartupWork() {
  // 1. Saved chat connectors: none is saved in this build.
  if (!WebMode()) {
    startup_.Start([this](const Context&) { noteStep("start:chat connectors"); });
  }
  // The "appserver state" recovery: the permission mode and the approval callbacks, the
  // tombstones of notebook-cell approvals, and the approval batches a transcript shows waiting
  // without their records.
  startup_
      .Recover("appserver state",
               [this] {
                 noteStep("recover:appserver state");
                 applyPermissionMode();
                 if (Error err = interactions_->tombstoneDurableBioCellApprovals(sessionsDir_)) {
                   if (startup_) return err;
                   log::Warn("failed to tombstone Bio approvals", "error", err);
                 }
                 rehydrateOrphanedApprovalBatches();
                 return Error();
               })
      .IgnoreError();
  // 4, 5. The watchdogs, as tasks of the controller.
  if (startup_) {
    startup_.Start([this](const Context& ctx) {
      noteStep("start:stall watchdog");
      RequestStallWatchdog* dog = stallWatchdog_.get();
      goTask(ctx, [dog](const Context& task_ctx) { dog->run(task_ctx); });
    });
    startup_.Start([this](const Context& ctx) {
      noteStep("start:memory watchdog");
      const Clock* clock = clock_;
      goTask(ctx, [clock](const Context& task_ctx) {
        MemoryWatchdog(readMemorySample, logHeapReport).run(task_ctx, *clock);
      });
    });
  }
  // 6. Activation.
  startup_.Start([this](const Context&) {
    activated_.store(true);
    noteStep("start:activation");
  });
  // 7. The journal recorder of chat runs, when this instance executes them.
  if (ExecutionActive()) {
    startup_.Start([this](const Context&) {
      noteStep("start:journal recorder");
      chatRuns_->startChatRunJournalRecorder(agent_);
    });
  }
  // 8. The final start-up step.
  startup_.Start([this](const Context& ctx) { runFinalStartupStep(ctx); });
  // In every mode the browser behind the browser connector is the local one outside web mode.
  configureBrowserRuntime();
}

void Server::runFinalStartupStep(const Context& ctx) {
  noteStep("start:final");
  // 1. Approval recovery: decided batches continue once the desktop has published its ready
  //    file; those that cannot start yet are tried again every 15 seconds.
  if (startup_) {
    goTask(ctx, [this](const Context& task_ctx) {
      // Shutdown and destruction end the wait as well as the controller's context.
      auto [recovery_ctx, cancel] = WithCancel(task_ctx);
      AfterDoneHandle stop = recoveryCtx_.AfterDone(cancel);
      if (waitForApprovalRecoveryReady(recovery_ctx)) {
        recoverReadyApprovalBatches();
        retryStartupApprovalRecovery(recovery_ctx);
      }
      cancel();
    });
  } else {
    recoverReadyApprovalBatches();
  }
  // 2-3. The feedback worker and the workflow sync stay idle.
  // 4. The desktop schedule runner, in desktop mode only (server mode builds it, never starts it).
  if (DesktopMode() && scheduler_) scheduler_->Start(ctx);
  // 5-6. The skill market preparation finds nothing to prepare, and the integrations (browser
  //      connector, Computer Use MCP registration) nothing enabled.
  if (ctx.Done()) return;
  reconcileSkillMarketRuntime();
}

}  // namespace quelt::appserver
