// Committing the user's decisions into a waiting run and changing a run's permission mode: both
// are checked under the run lock against the journal, so only the session's current live run
// takes them.
#include "agent/run/run_lifecycle.h"
#include "agent/run/run_session_id.h"
#include "base/format.h"
#include "base/strings.h"
#include "protocol/turn_events.h"
#include "tools/context_values.h"

namespace quelt::agent {

void RunLifecycle::SetRunInteractionCommitter(InteractionCommitter committer,
                                              CancellationCommitter cancellation,
                                              SubagentApprovalFinalizer finalizer) {
  // The callbacks are called with this lock held, so a replacement waits for a running commit to
  // end and cannot change the callback under it.
  MutexLock lock(control_.inFlightMu());
  interactionCommitter_ = std::move(committer);
  cancellationCommitter_ = std::move(cancellation);
  if (finalizer) subagentApprovalFinalizer_ = std::move(finalizer);
}

Error RunLifecycle::finishSubagentApprovals(const std::string& sid,
                                            const std::shared_ptr<inFlightTurn>& turn,
                                            const std::vector<std::string>& batches) {
  if (!turn || batches.empty()) return Error();
  CancelFunc cancel;
  Error err;
  {
    MutexLock lock(control_.inFlightMu());
    control_.assertInFlightHeld();
    if (!subagentApprovalFinalizer_) return Error();
    err = subagentApprovalFinalizer_(sid, turn->runID, batches);
    // The owner is compared again because the session may have passed to another run. In that case
    // the error is still returned, but the newer run is not blocked by it.
    if (err && control_.ownerLocked(sid) == turn) {
      turn->blockedErr = Errorf("finish sub-agent interactions: %w", err);
      turn->endReason = "awaiting_recovery";
      cancel = turn->cancel;
    }
  }
  // Called after the lock is released, so whatever the cancellation sets off can take inFlightMu
  // without a deadlock. It is empty unless the failure was recorded on the owner.
  if (cancel) cancel();
  return err;
}

Result<protocol::RunInteractionResult> RunLifecycle::commitRunInteraction(
    const protocol::OpCommitRunInteraction& received) {
  protocol::OpCommitRunInteraction op = received;
  // The caller's value is dropped; the flag is set again further down when the run has completed
  // or failed.
  op.ReplayOnly = false;
  QUELT_ASSIGN_OR_RETURN(op.SessionID, canonicalRunSessionID(op.SessionID));
  op.RunID = std::string(TrimSpace(op.RunID));
  if (op.RunID.empty()) return NewError(std::string(kRunIDRequired));

  MutexLock lock(control_.inFlightMu());
  control_.assertInFlightHeld();
  auto [owner, err] = loadRecoveredLocked(op.SessionID, op.RunID);
  if (err) return err;
  QUELT_RETURN_IF_ERROR(owner->confirmDurability());
  const RunRecords& runs = *owner->ledger.Runs;
  auto it = runs.find(op.RunID);
  if (it == runs.end()) return ErrRunNotFound;
  const protocol::RunState& run = it->second;
  const Error unavailable = NewError("run interaction store is unavailable");
  // Tested before the replay branch, so a completed run with cleanup still pending is refused and
  // not replayed. "stopping" is named because isLiveRunState alone does not exclude it.
  if (run.State == kStateStopping || run.State == kStateCancelled || run.CleanupPending) {
    return ErrRunEnded;
  }
  // The run ended while the user was answering. The committer is asked for a replay, without the
  // checks for the current run and for a blocking error, so an older run can be answered too.
  if (run.State == kStateCompleted || run.State == kStateFailed) {
    if (!interactionCommitter_) return unavailable;
    op.ReplayOnly = true;
    QUELT_ASSIGN_OR_RETURN(protocol::RunInteractionResult replay, interactionCommitter_(op));
    // Set here as well, so the caller sees a replay even when the committer leaves the field
    // unset.
    replay.ReplayOnly = true;
    return replay;
  }
  if (!isLiveRunState(run.State)) return ErrRunEnded;
  // A waiting run that is no longer current counts as ended: with r2 current, a decision for r1 is
  // refused although r1 is stored as "awaiting_approval".
  if (op.RunID != owner->ledger.CurrentRunID) return ErrRunEnded;
  if (owner->blockedErr) return owner->blockedErr;
  if (!interactionCommitter_) return unavailable;
  // Runs under the lock, so the state checked above cannot change before the decision is
  // committed.
  return interactionCommitter_(op);
}

void RunLifecycle::dispatchRunInteraction(const protocol::OpCommitRunInteraction& op) {
  Result<protocol::RunInteractionResult> result = commitRunInteraction(op);
  if (!result.ok()) return emitRunControlError(op.ID, result.err());
  auto event = std::make_shared<protocol::EventRunInteraction>();
  event->ID = op.ID;
  event->Result = *result;
  emit(std::move(event));
}

Result<protocol::RunState> RunLifecycle::UpdateRunPermission(const Context& ctx,
                                                             std::string_view session_id,
                                                             std::string_view raw_run_id,
                                                             std::string_view mode) {
  Result<std::string> sid = canonicalRunSessionID(session_id);
  const std::string run_id(TrimSpace(raw_run_id));
  // A malformed session id and a blank run id both read as an unknown run, unlike
  // commitRunInteraction, which reports a missing run id as such.
  if (!sid.ok() || run_id.empty()) return ErrRunNotFound;
  if (!tools::IsValidPermissionMode(mode)) {
    return NewError("invalid permission mode");
  }
  protocol::RunState view;
  {
    MutexLock lock(control_.inFlightMu());
    control_.assertInFlightHeld();
    // Checked once the lock is held, so a caller whose context ended during the wait changes
    // nothing.
    if (Error err = ctx.Err()) return err;
    auto [owner, err] = loadRecoveredLocked(*sid, run_id);
    if (err) return err;
    const RunRecords& runs = *owner->ledger.Runs;
    auto it = runs.find(run_id);
    if (it == runs.end() || run_id != owner->ledger.CurrentRunID) return ErrRunNotFound;
    if (owner->ledger.CloudTurns.contains(run_id)) {
      return NewError("cloud run control must be forwarded to its original executor");
    }
    if (!isLiveRunState(it->second.State) || it->second.State == kStateStopping) {
      return ErrRunEnded;
    }
    QUELT_RETURN_IF_ERROR(owner->confirmDurability());
    // Asking for the mode already in force writes nothing, but the state is still announced below.
    if (it->second.PermissionMode != mode) {
      protocol::RunState run = it->second;
      run.PermissionMode = std::string(mode);
      QUELT_RETURN_IF_ERROR(owner->commitRun(false, "", run));
    }
    // Read from the owner again after the commit, because the iterator was taken from the records
    // as they stood before it.
    view = ownerRunState(*owner, run_id).first;
  }
  // Sent after the lock is released. There is no operation id here, so the run id serves as the
  // event's id.
  emitRunState(run_id, view);
  return view;
}

}  // namespace quelt::agent
