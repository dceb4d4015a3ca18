/*
 * Lets a host decide whether a web session can be evicted, reserved as idle or stopped. The checks
 * read the owner's flags and its ledger under the in-flight lock shared with run control, and
 * eviction and reservation act before that lock is released, so the answer cannot go stale in
 * between. Stopping for balance instead copies the current run under the lock and interrupts it
 * afterwards.
 */
#include "agent/run/web_session_control.h"

#include "agent/run/run_session_id.h"
#include "fileops/fileops.h"

namespace quelt::agent {

namespace {

// Looks only at the flags in memory; WithIdleSession judges the ledger's runs itself, because
// there a waiting run may count as idle.
bool ownFlagsBusy(const inFlightTurn& owner) {
  return owner.executing || owner.toolWork > 0 || owner.backgroundStopping ||
         owner.backgroundStopRunning || owner.blockedErr || owner.durabilityPending;
}

// Stricter than the flag test: a load error or a single live run, even one waiting for the user,
// blocks eviction.
bool quiesceBusy(const inFlightTurn& owner) {
  if (owner.executing || owner.toolWork > 0 || owner.backgroundStopping ||
      owner.durabilityPending || owner.loadErr || owner.blockedErr) {
    return true;
  }
  for (const auto& [id, run] : *owner.ledger.Runs) {
    if (isLiveRunState(run.State) || run.CleanupPending) return true;
  }
  return false;
}

}  // namespace

WebSessionControl::WebSessionControl(RunLifecycle& lifecycle, WebSessionHooks hooks)
    : lifecycle_(lifecycle), control_(lifecycle.control()), hooks_(std::move(hooks)) {}

void WebSessionControl::SetOwnershipGuard(std::function<Error(const std::string&)> guard) {
  MutexLock lock(control_.inFlightMu());
  control_.setSessionOwnershipGuardLocked(std::move(guard));
}

void WebSessionControl::SetGoalContinuationGate(std::function<bool(const std::string&)> gate) {
  goalGate_ = std::move(gate);
}

// Without a gate, goals may continue here.
bool WebSessionControl::goalContinuationHere(const std::string& sid) const {
  return !goalGate_ || goalGate_(sid);
}

void WebSessionControl::SetIdleWhileAwaitingUser(bool enabled) {
  MutexLock lock(control_.inFlightMu());
  idleWhileAwaitingUser_ = enabled;
}

Error WebSessionControl::QuiesceWebSession(std::string_view session_id) {
  if (!hooks_.WebRuntime) return NewError("Web session required");
  const std::string sid(session_id);
  QUELT_RETURN_IF_ERROR(evictIdleWebSession(sid));
  // Reached only after eviction succeeded, so a busy session keeps its goal run.
  if (hooks_.ForgetGoalRun) hooks_.ForgetGoalRun(sid);
  return {};
}

Error WebSessionControl::evictIdleWebSession(const std::string& sid) {
  MutexLock lock(control_.inFlightMu());
  control_.assertInFlightHeld();
  if (std::shared_ptr<inFlightTurn> owner = control_.ownerLocked(sid)) {
    if (quiesceBusy(*owner)) return ErrSessionBusy;
    // The callback is cleared before it is called, so it cannot run a second time.
    if (owner->releaseSession) std::exchange(owner->releaseSession, nullptr)();
  }
  // Done even when no owner is in memory.
  if (hooks_.ForgetSession) hooks_.ForgetSession(sid);
  control_.evictOwnerLocked(sid);
  return {};
}

bool WebSessionControl::SandboxRunActive(std::string_view session_id) {
  MutexLock lock(control_.inFlightMu());
  control_.assertInFlightHeld();
  std::shared_ptr<inFlightTurn> owner = control_.ownerLocked(std::string(session_id));
  return owner && (owner->executing || owner->toolWork > 0);
}

// Calls reserve at most once and with the lock held, so it must not take that lock again. An
// invalid id, an unreadable journal or an empty callback gives false.
bool WebSessionControl::WithIdleSession(std::string_view session_id, Time before,
                                        const std::function<void()>& reserve) {
  Result<std::string> sid = canonicalRunSessionID(session_id);
  if (!sid.ok() || !reserve) return false;
  MutexLock lock(control_.inFlightMu());
  control_.assertInFlightHeld();
  if (hooks_.SessionDeleted && hooks_.SessionDeleted(*sid)) {
    std::optional<Time> done =
        hooks_.DeletionCompletedAt ? hooks_.DeletionCompletedAt(*sid) : std::nullopt;
    // A deleted session counts as idle only once its deletion has completed, and not later than
    // the given time; its ledger is not consulted.
    if (!done || before < *done) return false;
    if (std::shared_ptr<inFlightTurn> owner = control_.ownerLocked(*sid);
        owner && ownFlagsBusy(*owner)) {
      return false;
    }
    reserve();
    return true;
  }
  auto [owner, err] = control_.readRunOwnerLocked(*sid);
  if (err || !owner || ownFlagsBusy(*owner)) return false;
  const int64_t cutoff = before.UnixMilli();
  for (const auto& [id, run] : *owner->ledger.Runs) {
    // Only a paused run with a waiting reason is excused; one whose state is itself
    // awaiting_approval still counts as live.
    const bool waiting =
        idleWhileAwaitingUser_ && run.State == kStatePaused &&
        (run.Reason == kStateAwaitingApproval || run.Reason == kStateAwaitingAskUser);
    // Even a finished run blocks when it changed after the cutoff: with a cutoff of 5000 ms, an
    // update at 5000 passes and one at 5001 does not.
    if ((isLiveRunState(run.State) && !waiting) || run.CleanupPending || run.UpdatedAt > cutoff) {
      return false;
    }
  }
  reserve();
  return true;
}

Error WebSessionControl::StopSandboxRunForBalance(std::string_view session_id) {
  const std::string sid(session_id);
  protocol::RunState current;
  {
    MutexLock lock(control_.inFlightMu());
    control_.assertInFlightHeld();
    if (hooks_.SessionDeleted && hooks_.SessionDeleted(sid)) return {};
    auto [owner, err] = control_.readRunOwnerLocked(sid);
    // A missing journal means there is nothing to stop, so it is a success.
    if (err) return fileops::FileMissing(err) ? Error() : err;
    auto it = owner->ledger.Runs->find(owner->ledger.CurrentRunID);
    if (it == owner->ledger.Runs->end()) return {};
    current = it->second;
  }
  // An ended run whose cleanup is still pending is interrupted too.
  if (!isLiveRunState(current.State) && !current.CleanupPending) return {};
  protocol::OpInterrupt op;
  op.SessionID = sid;
  // Naming the run copied above keeps the request from applying to whichever run is current by
  // then.
  op.RunID = current.RunID;
  op.Source = "cloud_computer_billing";
  op.Reason = "cloud_computer_insufficient";
  return lifecycle_.interruptExactRun(op).second;
}

}  // namespace quelt::agent
