// How a run ends: finishRun when its root task (or its last work) returns, the exact interrupt
// of one named run, the run-state answer and the error events of run control.
#include <chrono>

#include "agent/run/run_lifecycle.h"
#include "agent/run/run_session_id.h"
#include "agentprofile/profile.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "protocol/turn_events.h"
#include "session/errors.h"

namespace quelt::agent {

namespace {

constexpr std::chrono::seconds kSlowRunStateQuery{1};

// Paused and stopping are not terminal, so finishRun keeps the session claimed for a run in either
// state.
bool isTerminalRunState(std::string_view state) {
  return state == kStateCompleted || state == kStateFailed || state == kStateCancelled;
}

// Reasons that an earlier step set and that cancelling or waiting for tool work keeps.
bool keptStopReason(std::string_view reason) {
  return reason == "recovery_configuration_unavailable" || reason == "server_upgrade" ||
         reason == "approval_timeout";
}

int64_t millisSince(std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The state a run whose root task returned reaches when nothing blocks it.
void chooseEndState(const inFlightTurn& owner, protocol::RunState& run) {
  // Cancellation is tested first, so a cancelled run stays cancelled even if its turn also failed
  // or was waiting. A run stopping with tool_execution_pending was parked by finishRun itself, so
  // there the owner's end reason decides; if the run had been cancelled, that reason still says
  // so.
  if ((run.State == kStateStopping && run.Reason != "tool_execution_pending") ||
      owner.endReason == "cancelled") {
    run.State = kStateCancelled;
    // Set by interruptExactRun for a billing stop, this code wins even over the reasons that are
    // otherwise kept. Other reasons, such as the text given with the interrupt, become user_stop.
    if (owner.failureCode == "cloud_computer_insufficient") {
      run.Reason = "cloud_computer_insufficient";
    } else if (!keptStopReason(run.Reason)) {
      run.Reason = "user_stop";
    }
  } else if (owner.endReason.size() > 8 && owner.endReason.starts_with("awaiting_")) {
    run.State = kStatePaused;
    run.Reason = owner.endReason;
  } else if (owner.endReason == "error") {
    run.State = kStateFailed;
    run.Reason = owner.failureCode.empty() ? "turn_failed" : owner.failureCode;
  } else {
    run.State = kStateCompleted;
  }
}

}  // namespace

// The first match wins, and an error wrapped with %w keeps the code of the error inside it. An
// error that matches nothing, such as a failed disk write, gets the persist code.
std::string runControlErrorCode(const Error& err, bool personal_content) {
  if (Is(err, agentprofile::ErrCloudProfileBusy)) return "cloud_profile_busy";
  if (Is(err, errRecoveryConfiguration)) return "recovery_configuration_unavailable";
  if (Is(err, ErrAgentDraining)) return "agent_draining";
  if (const auto* m = As<maintenanceError>(err)) return m->code;
  if (Is(err, ErrSessionBusy)) return "SESSION_BUSY";
  if (Is(err, ErrRunCapacity)) return "RUN_CAPACITY_REACHED";
  if (Is(err, ErrSessionArchived)) return "session_archived";
  if (personal_content && fileops::FileMissing(err)) return "session_not_found";
  if (Is(err, ErrRunEnded) || Is(err, session::ErrSessionDeleted)) return "RUN_ENDED";
  if (Is(err, ErrRunNotFound)) return "RUN_NOT_FOUND";
  if (Is(err, ErrRunCleanupPending)) return "RUN_CLEANUP_PENDING";
  // This case is told by the start of its text, so rewording the message would change the code
  // that is reported.
  if (err.Message().starts_with("RUN_ID_REQUIRED")) return "RUN_ID_REQUIRED";
  if (isRunCommitUnknown(err)) return "RUN_CONTROL_COMMIT_UNKNOWN";
  return "RUN_CONTROL_PERSIST_FAILED";
}

RunLifecycle::RunLifecycle(RunControl& control, RunAdmission& admission, RunLifecycleHooks hooks)
    : control_(control), admission_(admission), hooks_(std::move(hooks)) {
  MutexLock lock(ref_->mu_);
  ref_->self_ = this;
}

// Revoking comes first, so that tasks outliving the agent find no lifecycle; then the stop tasks
// are waited for while the members still exist.
RunLifecycle::~RunLifecycle() {
  revoke();
  stopTasks_.Wait();
}

void RunLifecycle::revoke() {
  MutexLock lock(ref_->mu_);
  ref_->self_ = nullptr;
}

void RunLifecycle::emit(MutableEventPtr event) {
  if (hooks_.Emit) hooks_.Emit(std::move(event));
}

void RunLifecycle::emitRunState(const std::string& id, protocol::RunState run,
                                std::string disposition) {
  auto event = std::make_shared<protocol::EventRunState>();
  event->ID = id;
  event->Run = std::move(run);
  event->Disposition = std::move(disposition);
  emit(std::move(event));
}

void RunLifecycle::emitRunControlError(const std::string& id, const Error& err) {
  if (!hooks_.Emit) {
    log::Error("run control failed", "run", id, "error", err.Message());
    return;
  }
  emit(newErrorEvent(id, runControlErrorCode(err, hooks_.PersonalContent), err.Message()));
}

// inFlightMu must be held. On failure the owner is null, so callers must look at the error first.
RunControl::OwnerResult RunLifecycle::loadRecoveredLocked(const std::string& sid,
                                                          const std::string& requested_run) {
  control_.assertInFlightHeld();
  auto [owner, err] = control_.runOwnerLocked(sid);
  if (err) return {nullptr, err};
  if ((err = recoverRunLocked(sid, *owner, requested_run))) return {nullptr, err};
  return {owner, Error()};
}

// ---- finishing ----

void RunLifecycle::finishRun(const std::string& sid, const std::shared_ptr<inFlightTurn>& owner) {
  // Both callbacks are moved out of the owner under the lock, so a later call cannot run them
  // again, and are called after the lock is dropped.
  std::function<void()> release_slot;
  std::function<void()> release_session;
  Error reconcile_err;
  Error commit_err;
  bool history_failed = false;
  std::optional<protocol::RunState> view;
  std::string run_id;
  {
    MutexLock lock(control_.inFlightMu());
    control_.assertInFlightHeld();
    if (!owner || control_.ownerLocked(sid) != owner) return;
    run_id = owner->runID;
    owner->rootFinished = true;
    // Tool work or a background stop that outlives the root task keeps the execution slot; it is
    // given back here only when there is neither.
    owner->executing = owner->toolWork >= 1 || owner->backgroundStopRunning;
    if (!owner->executing) release_slot = std::exchange(owner->releaseExecution, nullptr);
    const RunRecords& runs = *owner->ledger.Runs;
    auto it = runs.find(run_id);
    if (it != runs.end()) {
      protocol::RunState run = it->second;
      // A block or unfinished cleanup outranks the outcome of the turn: the run stays in stopping,
      // and a later interrupt can settle it. An interrupted process is reconciled only if the run
      // is not already being stopped.
      if (owner->blockedErr) {
        run.State = kStateStopping;
        run.Reason = "run_control_persist_failed";
      } else if (run.CleanupPending) {
        run.State = kStateStopping;
        run.Reason = "cleanup_pending";
      } else if (!owner->processInterrupted || run.State == kStateStopping) {
        chooseEndState(*owner, run);
      } else if ((reconcile_err = reconcileInterruptedRunLocked(sid, *owner))) {
        owner->blockedErr = reconcile_err;
      } else {
        // The copy was taken before reconciliation, so the record is read afresh from the ledger.
        run = owner->ledger.Runs->at(run_id);
      }
      if (!reconcile_err) {
        // Checked after the outcome is chosen, since only a completed run is turned into a failure
        // by lost messages; a cancelled or paused one keeps its state.
        if (hooks_.WebRuntime && run.State == kStateCompleted && hooks_.SessionHistoryError &&
            hooks_.SessionHistoryError(sid)) {
          run.State = kStateFailed;
          run.Reason = "message_persistence_failed";
          history_failed = true;
        }
        // The chosen outcome is set aside while work is open. For example, a completed turn with
        // one tool running is stored as stopping with tool_execution_pending; when the last work
        // returns, finishRun runs again and chooses completed from the unchanged end reason.
        if ((owner->toolWork > 0 || owner->backgroundStopRunning) && !run.CleanupPending &&
            !owner->blockedErr) {
          run.State = kStateStopping;
          if (!keptStopReason(run.Reason)) run.Reason = "tool_execution_pending";
        }
        const bool terminal = isTerminalRunState(run.State);
        // If the commit fails, the session is not released here and the intended terminal state is
        // kept in terminalCommitPending, so the session is not given up on the strength of an end
        // that was not confirmed as stored.
        if ((commit_err = owner->commitRun(false, "", run))) {
          owner->blockedErr = Errorf("finish run: %w", commit_err);
          if (terminal && !run.CleanupPending) owner->terminalCommitPending = run;
          log::Error("persist run terminal state failed", "session", sid, "run", run_id, "error",
                     commit_err.Message());
        } else {
          owner->terminalCommitPending.reset();
          if (terminal) {
            if (owner->backgroundStop) owner->backgroundStop->Release();
            if (!owner->executing) release_session = std::exchange(owner->releaseSession, nullptr);
          }
        }
      }
    }
    if (!reconcile_err) {
      if (hooks_.SettleRunSteer) hooks_.SettleRunSteer(sid, *owner);
      auto [projection, exists] = ownerRunState(*owner, run_id);
      if (exists) view = std::move(projection);
    }
    if (hooks_.MaybeFinishRestartDrain) hooks_.MaybeFinishRestartDrain();
  }
  if (release_slot) release_slot();
  if (release_session) release_session();
  if (reconcile_err) {
    // After a failed reconciliation no end state was chosen, so the error is reported without a
    // run state. After a failed commit, below, the error goes out first and the owner's view of
    // the run follows.
    emitRunControlError(run_id, reconcile_err);
    return;
  }
  if (history_failed) {
    emit(newErrorEvent(run_id, "session_history_save_failed", "消息未能保存，请重试本轮请求"));
  }
  if (commit_err) emitRunControlError(run_id, commit_err);
  if (view) emitRunState(run_id, std::move(*view));
}

// ---- exact interrupt ----

std::pair<protocol::RunState, Error> RunLifecycle::interruptExactRun(
    const protocol::OpInterrupt& op) {
  Result<std::string> canonical = canonicalRunSessionID(op.SessionID);
  if (!canonical.ok()) return {{}, canonical.err()};
  const std::string sid = *canonical;
  const std::string run_id(TrimSpace(op.RunID));
  if (run_id.empty()) return {{}, NewError(std::string(kRunIDRequired))};

  std::function<void()> start_stop;
  std::pair<protocol::RunState, Error> answer;
  {
    MutexLock lock(control_.inFlightMu());
    control_.assertInFlightHeld();
    auto [owner, err] = loadRecoveredLocked(sid, run_id);
    if (err) return {{}, err};
    const RunRecords& runs = *owner->ledger.Runs;
    auto it = runs.find(run_id);
    if (it == runs.end()) return {{}, ErrRunNotFound};
    if (owner->ledger.CloudTurns.contains(run_id)) {
      return {{}, NewError("cloud run control must be forwarded to its original executor")};
    }
    if ((err = owner->confirmDurability())) return {{}, err};
    protocol::RunState run = it->second;

    // An ended run can still owe its cleanup. Interrupting it again retries that, clears the flag
    // and, for the current run, lifts the block; owed cleanup cannot be settled while the run
    // executes or when there is no committer.
    if (!isLiveRunState(run.State)) {
      const bool executing = owner->runID == run_id && owner->executing;
      if (run.CleanupPending && (executing || !cancellationCommitter_)) {
        return {{}, ErrRunCleanupPending};
      }
      if (cancellationCommitter_ && !executing) {
        if (Error cleanup = cancellationCommitter_(sid, run_id)) {
          return {{}, Errorf("%w: %v", ErrRunCleanupPending, cleanup)};
        }
      }
      if (run.CleanupPending) {
        run.CleanupPending = false;
        if ((err = owner->commitRun(false, "", run))) return {{}, err};
        run = owner->ledger.Runs->at(run_id);
      }
      if (run_id == owner->ledger.CurrentRunID) {
        if (!owner->executing && owner->backgroundStop) owner->backgroundStop->Release();
        owner->blockedErr = Error();
        owner->terminalCommitPending.reset();
      }
      return {run, Error()};
    }

    if (run_id != owner->ledger.CurrentRunID) return {{}, ErrRunNotFound};
    if (op.Source == "local_residual_recovery") {
      if ((err = admission_.checkLocalResidualLocked(sid, *owner))) return {{}, err};
    }
    // A repeated interrupt of a run already being cancelled gets the present state, with no second
    // commit or cancel. A blocked run or one owing cleanup goes on, so repeating the interrupt
    // works as a retry.
    if (run.State == kStateStopping && owner->endReason == "cancelled" && owner->executing &&
        !owner->blockedErr && !run.CleanupPending) {
      return {ownerRunState(*owner, run_id).first, Error()};
    }
    run.State = kStateStopping;
    run.Reason = std::string(TrimSpace(op.Reason));
    // Marking cleanup as owed in the same commit that stops the run leaves a record of it if the
    // process ends before the committer has succeeded.
    run.CleanupPending = run.CleanupPending || static_cast<bool>(cancellationCommitter_);
    Error step_err = owner->commitRun(false, "", run);
    // A commit of unknown outcome may have been stored, so the run is cancelled as if it had
    // succeeded. A definite failure does not cancel the run and only returns the error.
    if (!step_err || isRunCommitUnknown(step_err)) {
      owner->endReason = "cancelled";
      if (op.Source == "cloud_computer_billing") owner->failureCode = "cloud_computer_insufficient";
      owner->terminalCommitPending.reset();
      log::Info("run interrupt accepted", "session", sid, "run", run_id, "source", op.Source,
                "reason", op.Reason);
      start_stop = beginRunBackgroundStopLocked(sid, owner);
      // Called with inFlightMu held, so the callback must not call finishRun or anything else that
      // takes the lock.
      if (owner->cancel) owner->cancel();
    }
    if (!step_err) {
      owner->blockedErr = Error();
      run = owner->ledger.Runs->at(run_id);
      if (run.CleanupPending) {
        if (!cancellationCommitter_) {
          step_err = ErrRunCleanupPending;
        } else if (Error cleanup = cancellationCommitter_(sid, run_id)) {
          step_err = Errorf("%w: %v", ErrRunCleanupPending, cleanup);
        }
        if (!step_err) {
          run.CleanupPending = false;
          // While the run executes it stays in stopping, and finishRun picks its end state later.
          // With nothing executing, the cancelled state is written here in the same commit that
          // clears the flag.
          if (!owner->executing) run.State = kStateCancelled;
          step_err = owner->commitRun(false, "", run);
        }
        if (step_err) owner->blockedErr = step_err;
      }
    }
    answer = {ownerRunState(*owner, run_id).first, step_err};
    if (hooks_.SettleRunSteer) hooks_.SettleRunSteer(sid, *owner);
    if (hooks_.MaybeFinishRestartDrain) hooks_.MaybeFinishRestartDrain();
  }
  if (start_stop) start_stop();
  return answer;
}

void RunLifecycle::dispatchInterrupt(const protocol::OpInterrupt& op) {
  auto [run, err] = interruptExactRun(op);
  if (err) return emitRunControlError(op.ID, err);
  emitRunState(op.ID, std::move(run));
}

// ---- run-state query ----

void RunLifecycle::dispatchRunState(const Context& ctx, const protocol::OpGetRunState& op) {
  Result<std::string> sid = canonicalRunSessionID(op.SessionID);
  if (!sid.ok()) return emitRunControlError(op.ID, sid.err());
  const std::string requested(TrimSpace(op.RunID));
  using steady = std::chrono::steady_clock;
  const steady::time_point start = steady::now();
  steady::time_point locked, loaded, recovered;
  protocol::RunState view;
  Error err;
  {
    MutexLock lock(control_.inFlightMu());
    control_.assertInFlightHeld();
    locked = steady::now();
    // The caller may have given up while the lock was awaited; then no answer is sent at all.
    if (ctx.Err()) return;
    // The two steps of loadRecoveredLocked are done separately here so that each can be timed.
    auto [owner, load_err] = control_.runOwnerLocked(*sid);
    loaded = steady::now();
    recovered = loaded;
    err = load_err;
    if (!err) {
      err = recoverRunLocked(*sid, *owner, requested);
      recovered = steady::now();
    }
    if (!err) err = owner->confirmDurability();
    if (!err) {
      const std::string run_id = requested.empty() ? owner->ledger.CurrentRunID : requested;
      auto [projection, exists] = ownerRunState(*owner, run_id);
      if (exists) {
        view = std::move(projection);
      } else {
        err = ErrRunNotFound;
      }
    }
  }
  const steady::time_point end = steady::now();
  if (end - start >= kSlowRunStateQuery) {
    // With the lock taken after 300 ms, the owner loaded after 900 and recovery done after 1100,
    // the log gives 300, 600 and 200.
    const int64_t wait = millisSince(start, locked);
    log::Warn("slow run-state query", "session", *sid, "elapsed_ms", millisSince(start, end),
              "lock_wait_ms", wait, "owner_load_ms", millisSince(start, loaded) - wait,
              "recovery_ms", millisSince(loaded, recovered), "error",
              err ? err.Message() : std::string());
  }
  if (err) return emitRunControlError(op.ID, err);
  emitRunState(op.ID, std::move(view));
}

}  // namespace quelt::agent
