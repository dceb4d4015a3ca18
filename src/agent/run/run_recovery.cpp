// Reconciling a journal read back after the process ended: the current run that no task of this
// process executes either keeps waiting for the user, takes the state the hosting server still
// holds for it, stays while residual interaction work remains, or fails as interrupted. Legacy
// sessions without runs get the pending run the server describes, once.
#include "agent/run/run_lifecycle.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"

namespace quelt::agent {

namespace {

// A paused run can also wait for the user, but it says so in its reason, which the caller tests
// separately.
bool awaitsUser(std::string_view state) {
  return state == kStateAwaitingApproval || state == kStateAwaitingAskUser;
}

}  // namespace

void RunLifecycle::SetRunRecoveryResolver(RecoveryResolver resolver) {
  MutexLock lock(control_.inFlightMu());
  recoveryResolver_ = std::move(resolver);
}

bool RunLifecycle::recoveryResolverInstalledLocked() const {
  return static_cast<bool>(recoveryResolver_);
}

// Works in two stages: restart reconciliation, then the legacy query, which needs an empty ledger.
// An error in the first leaves restartPending set, so the next call repeats it.
Error RunLifecycle::recoverRunLocked(const std::string& sid, inFlightTurn& owner,
                                     const std::string& requested_run) {
  if (owner.restartPending) {
    QUELT_RETURN_IF_ERROR(reconcileInterruptedRunLocked(sid, owner));
    owner.restartPending = false;
    // Looked up only after reconciliation, which may have committed a new state. A run already
    // stored as interrupted also reaches the hook, so a retry after an error still pauses the
    // goal.
    const RunRecords& runs = *owner.ledger.Runs;
    auto current = runs.find(owner.ledger.CurrentRunID);
    if (current != runs.end() && current->second.State == kStateFailed &&
        current->second.Reason == "process_interrupted" && hooks_.PauseGoalAfterRestart) {
      hooks_.PauseGoalAfterRestart(sid);
    }
  }
  if (owner.ledger.RecoveryChecked || !owner.ledger.CurrentRunID.empty() ||
      !owner.ledger.Runs->empty() || !recoveryResolver_) {
    return {};
  }
  // A legacy session: the hosting server may hold a pending interaction for it.
  QUELT_RETURN_IF_ERROR(owner.confirmDurability());
  Result<protocol::RunState> pending = recoveryResolver_(sid, requested_run);
  // A requested id the server does not know falls back to an empty one: a request for "wanted"
  // asks for "wanted", then for "".
  if (!pending.ok() && Is(pending.err(), ErrRunNotFound) && !requested_run.empty()) {
    pending = recoveryResolver_(sid, "");
  }
  // Other failures return before RecoveryChecked is set, so the next call asks again.
  if (!pending.ok() && !Is(pending.err(), ErrRunNotFound)) return pending.err();
  if (pending.ok()) {
    protocol::RunState run = *pending;
    if (run.SessionID != sid || TrimSpace(run.RunID).empty()) {
      return NewError("legacy run resolver returned invalid ownership");
    }
    if (!isLiveRunState(run.State)) {
      return Errorf("legacy run resolver returned non-pending state %q", run.State);
    }
    // No task here executes the run, so active is stored as paused.
    if (run.State == kStateActive) run.State = kStatePaused;
    run.ExecutionActive = false;
    QUELT_RETURN_IF_ERROR(owner.commitRun(true, "", run));
    owner.runID = run.RunID;
    return {};
  }
  // The server knows no run: remember that it was asked.
  if (!owner.path.empty() && hooks_.EnsureSessionFolder) {
    Result<FileInfo> dir = Stat(filepath::Dir(owner.path));
    if (!dir.ok() && !fileops::FileMissing(dir.err())) return dir.err();
    if (!dir.ok()) QUELT_RETURN_IF_ERROR(hooks_.EnsureSessionFolder(sid));
  }
  // Working on a copy keeps the ledger unchanged when the write definitely fails. When the outcome
  // is unknown the copy is adopted, with durabilityPending marking it unconfirmed, and the error
  // is still returned.
  runControlRecord checked = cloneRunControlRecord(owner.ledger);
  checked.RecoveryChecked = true;
  Error err = owner.writeRecord(checked);
  if (err && !isRunCommitUnknown(err)) return err;
  owner.ledger = std::move(checked);
  if (err) owner.durabilityPending = true;
  return err;
}

Error RunLifecycle::reconcileInterruptedRunLocked(const std::string& sid, inFlightTurn& owner) {
  const RunRecords& runs = *owner.ledger.Runs;
  auto it = runs.find(owner.ledger.CurrentRunID);
  if (it == runs.end()) return {};
  const protocol::RunState& current = it->second;
  // Cloud turns, stopping or ended runs, those with cleanup pending and those executing here are
  // not treated as interrupted.
  if (owner.ledger.CloudTurns.contains(current.RunID) || !isLiveRunState(current.State) ||
      current.State == kStateStopping || current.CleanupPending || owner.executing) {
    return {};
  }
  QUELT_RETURN_IF_ERROR(owner.confirmDurability());
  protocol::RunState run = owner.ledger.Runs->at(owner.ledger.CurrentRunID);
  if (!recoveryResolver_) {
    if (awaitsUser(run.State) || run.Reason.starts_with("awaiting_")) return {};
  } else {
    Result<protocol::RunState> held = recoveryResolver_(sid, run.RunID);
    if (held.ok()) {
      if (held->RunID != run.RunID || held->SessionID != sid || !isLiveRunState(held->State)) {
        return NewError("invalid interrupted run recovery identity");
      }
      // Only state and reason come from the server; the other fields stay as journaled.
      run.State = held->State;
      run.Reason = held->Reason;
      return owner.commitRun(false, "", run);
    }
    // Only a definite not-found lets the run go on towards failure; a resolver that merely failed
    // must not end it.
    if (!Is(held.err(), ErrRunNotFound)) return held.err();
  }
  if (const auto& residual = admission_.residualCheckerLocked()) {
    auto [remains, err] = residual(sid, run.RunID);
    if (err) return err;
    if (remains) return {};
  }
  run.State = kStateFailed;
  run.Reason = "process_interrupted";
  return owner.commitRun(false, "", run);
}

}  // namespace quelt::agent
