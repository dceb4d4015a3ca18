// Work that outlives a run's root task: tool calls still running and the stop of the session's
// background tasks. Each is counted on the run's owner, and whichever ends last finishes the run.
// The tools' entry point is acquireRunWork (run_work.h).
#include <atomic>

#include "agent/run/run_lifecycle.h"
#include "base/log.h"

namespace quelt::agent {

// Counts one unit of tool work on the owner and returns the function that gives it back. The
// checks and the increment share one lock, so no unit is added to an owner already seen as
// replaced, finished or stopping.
Result<std::function<void()>> RunLifecycle::acquireRunWorkFor(
    const Context& ctx, const std::string& sid, const std::shared_ptr<inFlightTurn>& owner) {
  uint64_t epoch = 0;
  {
    MutexLock lock(control_.inFlightMu());
    control_.assertInFlightHeld();
    if (Error err = ctx.Err()) return err;
    if (hooks_.MaintenanceAdmission) {
      if (Error err = hooks_.MaintenanceAdmission()) return err;
    }
    if (control_.ownerLocked(sid) != owner || owner->rootFinished) return Canceled;
    auto it = owner->ledger.Runs->find(owner->runID);
    if (it == owner->ledger.Runs->end() || !isLiveRunState(it->second.State) ||
        it->second.State == kStateStopping) {
      return Canceled;
    }
    ++owner->toolWork;
    // Remembered so that a late release can be told apart. If abandonToolWork clears a count of 2
    // and moves the epoch from 0 to 1, a release carrying 0 is ignored instead of taking the count
    // to -1.
    epoch = owner->toolWorkEpoch;
    if (hooks_.MaintenanceWorkChanged) hooks_.MaintenanceWorkChanged();
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The tool's task may end after the agent is gone: it comes back through the reference.
  return std::function<void()>([ref = ref_, sid, owner, released, epoch] {
    // Copies of the function share this flag, so only the first call gives the unit back.
    if (released->exchange(true)) return;
    ref->Do([&](RunLifecycle& lifecycle) { lifecycle.releaseRunWork(sid, owner, epoch); });
  });
}

void RunLifecycle::releaseRunWork(const std::string& sid,
                                  const std::shared_ptr<inFlightTurn>& owner, uint64_t epoch) {
  bool finish = false;
  {
    MutexLock lock(control_.inFlightMu());
    control_.assertInFlightHeld();
    // The unit was already given back when the process gave up on it.
    if (owner->toolWorkEpoch != epoch) return;
    --owner->toolWork;
    if (hooks_.MaintenanceWorkChanged) hooks_.MaintenanceWorkChanged();
    // Decided under the lock, but finishRun is called after it is released.
    finish = control_.ownerLocked(sid) == owner && owner->rootFinished && owner->toolWork == 0;
  }
  if (!finish) return;
  finishRun(sid, owner);
  if (hooks_.TurnDone) hooks_.TurnDone(sid);
}

void RunLifecycle::abandonToolWork(const std::string& sid,
                                   const std::shared_ptr<inFlightTurn>& owner) {
  {
    MutexLock lock(control_.inFlightMu());
    control_.assertInFlightHeld();
    // A running background stop finishes the run itself, so it is left to do so.
    if (control_.ownerLocked(sid) != owner || !owner->rootFinished || owner->toolWork == 0 ||
        owner->backgroundStopRunning) {
      return;
    }
    log::Warn("tool work outlives the process; releasing it", "session", sid, "run", owner->runID,
              "tool_work", owner->toolWork);
    owner->toolWork = 0;
    ++owner->toolWorkEpoch;
    if (hooks_.MaintenanceWorkChanged) hooks_.MaintenanceWorkChanged();
  }
  finishRun(sid, owner);
  if (hooks_.TurnDone) hooks_.TurnDone(sid);
}

// Expects the in-flight lock to be held. It marks the owner and returns the function that starts
// the wait, or null when there is nothing to start.
std::function<void()> RunLifecycle::beginRunBackgroundStopLocked(
    const std::string& sid, const std::shared_ptr<inFlightTurn>& owner) {
  if (!hooks_.BeginSessionBackgroundStop || owner->backgroundStopRunning) return nullptr;
  // A stop kept from an earlier, failed attempt is waited on again instead of beginning another.
  if (!owner->backgroundStop) owner->backgroundStop = hooks_.BeginSessionBackgroundStop(sid);
  if (!owner->backgroundStop) return nullptr;
  // With nothing executing, no root task will end later to finish the run. This must be read
  // before executing is set below.
  if (!owner->executing) owner->rootFinished = true;
  owner->backgroundStopping = true;
  owner->backgroundStopRunning = true;
  owner->executing = true;
  std::shared_ptr<RunBackgroundStop> stop = owner->backgroundStop;
  return [this, sid, owner, stop] {
    stopTasks_.Go([this, sid, owner, stop] {
      finishBackgroundStop(sid, owner, stop->StopAndWait(Background()));
    });
  };
}

void RunLifecycle::finishBackgroundStop(const std::string& sid,
                                        const std::shared_ptr<inFlightTurn>& owner,
                                        Error stop_err) {
  bool root_finished = false;
  {
    MutexLock lock(control_.inFlightMu());
    control_.assertInFlightHeld();
    if (control_.ownerLocked(sid) != owner) return;
    owner->backgroundStopRunning = false;
    if (stop_err) {
      // backgroundStopping stays set after a failure, and blockedErr carries the reason.
      owner->blockedErr = Errorf("%w: background work: %v", ErrRunCleanupPending, stop_err);
    } else {
      owner->backgroundStopping = false;
    }
    root_finished = owner->rootFinished;
  }
  // While the root task still runs, finishing is left to its own end.
  if (!root_finished) return;
  finishRun(sid, owner);
  if (hooks_.TurnDone) hooks_.TurnDone(sid);
}

}  // namespace quelt::agent
