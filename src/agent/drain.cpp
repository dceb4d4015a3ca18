// Draining the agent before a restart, a shutdown or a deployment hand-over: no new turns, the
// running ones stopped (or, for a deployment, waited for), and a signal once nothing runs.
#include <algorithm>

#include "agent/agent.h"
#include "base/format.h"

namespace quelt::agent {

namespace {

// Applied to a run's state and, for a paused run, to its reason, since a pause can cover a
// question still open to the user.
bool awaitsUser(std::string_view s) {
  return s == kStateAwaitingApproval || s == kStateAwaitingAskUser;
}

bool ownerIdle(const inFlightTurn& owner) {
  return !owner.executing && owner.toolWork == 0 && !owner.loadErr && !owner.blockedErr &&
         !owner.durabilityPending && !owner.backgroundStopping;
}

}  // namespace

// True for a run that may outlive the drain because it just waits for the user: it is neither
// stopped nor waited for. A run paused with reason kStateAwaitingApproval counts like one in that
// state.
bool Agent::preserveDrainedInteractionLocked(const inFlightTurn& owner,
                                             const protocol::RunState& run) const {
  if (!drainPreserveInteractions_ || !ownerIdle(owner) || run.CleanupPending) return false;
  return awaitsUser(run.State) || (run.State == kStatePaused && awaitsUser(run.Reason));
}

void Agent::resetRestartDrainLocked() {
  draining_ = false;
  drainDone_.reset();
  drainDoneClosed_ = false;
  drainInterruptedTurn_ = 0;
  drainSessionIDs_.clear();
  drainPreserveInteractions_ = false;
  drainWaitMaintenance_ = false;
}

// Closes the signal once nothing holds the drain open. Calling it again is harmless, as
// drainDoneClosed_ lets the close happen once per drain. An owner with a load or blocking error
// keeps the drain open.
void Agent::maybeFinishRestartDrainLocked() {
  runControl_->assertInFlightHeld();
  if (!draining_ || !drainDone_ || drainDoneClosed_) return;
  // Set for deployments, which also wait for maintenance work to reach zero.
  if (drainWaitMaintenance_ && maintenance_->maintenanceWorkLocked() > 0) return;
  for (const auto& [sid, owner] : runControl_->ownersLocked()) {
    if (owner->executing || owner->toolWork > 0 || owner->loadErr || owner->blockedErr ||
        owner->durabilityPending) {
      return;
    }
    for (const auto& [id, run] : *owner->ledger.Runs) {
      if (preserveDrainedInteractionLocked(*owner, run)) continue;
      if (isLiveRunState(run.State) || run.CleanupPending) return;
    }
  }
  drainDoneClosed_ = true;
  drainDone_->Close();
}

Result<RestartDrainResult> Agent::prepareForDrain(const Context& ctx, std::string_view reason,
                                                  bool restore) {
  // Held until return, the wait included, so preparations run one after another. A later call that
  // finds draining_ still set reuses the first call's list and flags.
  MutexLock drain(restartDrainMu_);
  std::shared_ptr<LegacyHistoryImporter> legacy;
  {
    MutexLock lock(inFlightMu_);
    runControl_->assertInFlightHeld();
    legacy = legacyHistory_;
  }
  // Called on a copy taken under inFlightMu_, so the importer stays alive and is paused without
  // that lock held.
  if (legacy) legacy->Pause();

  struct stop {
    std::string sessionID;
    std::string runID;
  };
  std::vector<stop> stops;
  RestartDrainResult result;
  std::shared_ptr<Chan<char>> done;
  {
    MutexLock lock(inFlightMu_);
    runControl_->assertInFlightHeld();
    if (!draining_) {
      draining_ = true;
      drainWaitMaintenance_ = reason == "deployment";
      drainPreserveInteractions_ =
          (reason == "shutdown" || reason == "deployment") && runtimeProfile_ == kRuntimeProfileWeb;
      drainDone_ = std::make_shared<Chan<char>>(1);
      drainDoneClosed_ = false;
      auto fail = [&](std::string_view format, const Error& err) QUELT_NO_THREAD_SAFETY_ANALYSIS {
        // A restart that fails here lifts the drain again; shutdown and deployment leave the agent
        // draining.
        if (restore) resetRestartDrainLocked();
        return Errorf(format, err);
      };
      // Loaded before the scan, so that runs known only from storage are considered too.
      if (Error err = runControl_->loadPersistedRunOwnersLocked()) {
        return fail("discover restart runs: %w", err);
      }
      std::vector<std::string> listed;
      for (const auto& [sid, owner] : runControl_->ownersLocked()) {
        if (owner->loadErr) return fail("load restart run: %w", owner->loadErr);
        auto current = owner->ledger.Runs->find(owner->ledger.CurrentRunID);
        const bool has_current = current != owner->ledger.Runs->end();
        if (has_current && preserveDrainedInteractionLocked(*owner, current->second)) continue;
        if (owner->executing || owner->toolWork > 0 || owner->blockedErr ||
            (has_current && isLiveRunState(current->second.State))) {
          listed.push_back(sid);
        }
      }
      std::sort(listed.begin(), listed.end());
      drainSessionIDs_ = std::move(listed);
      drainInterruptedTurn_ = static_cast<int>(drainSessionIDs_.size());
    }
    result.SessionIDs = drainSessionIDs_;
    // A deployment still lists the sessions but stops none of them, hence 0.
    result.InterruptedTurns = reason == "deployment" ? 0 : drainInterruptedTurn_;
    if (reason != "deployment") {
      for (const std::string& sid : drainSessionIDs_) {
        std::shared_ptr<inFlightTurn> owner = runControl_->ownerLocked(sid);
        if (!owner) continue;  // evicted since it was listed: no run to stop
        auto current = owner->ledger.Runs->find(owner->ledger.CurrentRunID);
        if (current != owner->ledger.Runs->end() &&
            preserveDrainedInteractionLocked(*owner, current->second)) {
          continue;
        }
        owner->drainStopped = true;
        // The run id is copied under the lock because the interrupts below are sent after it is
        // released.
        stops.push_back({sid, owner->ledger.CurrentRunID});
      }
    }
    done = drainDone_;
  }

  // Each run is stopped by name; a run that has already ended since it was listed answers with
  // its state and is left alone.
  for (stop& s : stops) {
    protocol::OpInterrupt op;
    op.SessionID = s.sessionID;
    op.RunID = s.runID;
    op.Source = "restart_drain";
    runLifecycle_->interruptExactRun(op).second.IgnoreError();
  }
  {
    MutexLock lock(inFlightMu_);
    runControl_->assertInFlightHeld();
    // With nothing to stop, or with everything already over, no later event may come to end the
    // drain, so it is checked once here.
    maybeFinishRestartDrainLocked();
  }
  done->Recv(ctx);
  MutexLock lock(inFlightMu_);
  runControl_->assertInFlightHeld();
  // A drain that completed counts as success even if ctx ended at the same time. Otherwise ctx's
  // error is returned, and the reset happens only for a restart whose drain is still the current
  // one.
  if (ctx.Err() && !drainDoneClosed_) {
    if (restore && draining_ && drainDone_ == done) resetRestartDrainLocked();
    return ctx.Err();
  }
  return result;
}

Result<RestartDrainResult> Agent::PrepareForRestart(const Context& ctx) {
  return prepareForDrain(ctx, "local_profile_restart", true);
}
Result<RestartDrainResult> Agent::PrepareForShutdown(const Context& ctx) {
  return prepareForDrain(ctx, "shutdown", false);
}
Result<RestartDrainResult> Agent::PrepareForDeployment(const Context& ctx) {
  return prepareForDrain(ctx, "deployment", false);
}

void Agent::CancelRestartPreparation() {
  // Taken first, in the same order as prepareForDrain; a cancel therefore waits for a running
  // preparation to return and does not cut it short.
  MutexLock drain(restartDrainMu_);
  MutexLock lock(inFlightMu_);
  runControl_->assertInFlightHeld();
  resetRestartDrainLocked();
}

}  // namespace quelt::agent
