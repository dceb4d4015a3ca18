/*
 * Lets a caller follow the automatic runs that finished background work starts in a session, and
 * lets idle-session cleanup keep new runs out. Tracking opens a per-session list of wake ids that
 * recordTrackedWake and forgetTrackedWake fill and trim under bgWakeTrackMu_; the state call joins
 * that list with the registry's pending tasks and an answer asked from the watcher. The cleanup
 * hold is separate: it is taken and released under inFlightMu_.
 */
#include "agent/events/background_continuations.h"

#include <algorithm>
#include <memory>

#include "agent/agent.h"
#include "agent/run/run_control_journal.h"
#include "agent/run/run_session_id.h"

namespace quelt::agent {

// Trackers of a session share one entry: try_emplace keeps a list that already exists, and
// whichever release runs first erases it for the others too. The release captures this, so the
// agent must outlive it.
std::function<void()> Agent::TrackBackgroundContinuations(std::string_view session_id) {
  const std::string sid(session_id);
  {
    MutexLock lock(bgWakeTrackMu_);
    bgWakeTracked_.try_emplace(sid);
  }
  return [this, sid] {
    MutexLock lock(bgWakeTrackMu_);
    bgWakeTracked_.erase(sid);
  };
}

void Agent::recordTrackedWake(const std::string& sid, const std::string& op_id) {
  MutexLock lock(bgWakeTrackMu_);
  auto it = bgWakeTracked_.find(sid);
  // An untracked session gets no entry, so wakes from before tracking are not listed later.
  if (it != bgWakeTracked_.end()) it->second.push_back(op_id);
}

void Agent::forgetTrackedWake(const std::string& sid, const std::string& op_id) {
  MutexLock lock(bgWakeTrackMu_);
  auto it = bgWakeTracked_.find(sid);
  if (it == bgWakeTracked_.end()) return;
  std::erase(it->second, op_id);
}

Result<agent::BackgroundContinuationState> Agent::BackgroundContinuationState(
    const Context& ctx, std::string_view session_id) {
  agent::BackgroundContinuationState state;
  const std::string sid(session_id);
  state.TasksRunning = registry_ && registry_->SessionBackgroundTasksPending(sid);

  if (bgWakeWatcherActive_.load()) {
    // A select among ready cases picks any of them, so a caller that has already given up must
    // be told so before the query is offered.
    if (Error err = ctx.Err()) return err;
    // The one-slot reply lets the watcher answer without waiting, even when this caller has
    // already left.
    bgWakeQuery query{sid, Chan<bool>(1)};
    Error refused;
    const int sent =
        Select(ctx, OnSend(bgWakeQueryCh_, query, [] {}),
               OnRecv(wakeClosed_, [&](std::optional<char>) { refused = ErrAgentClosed; }));
    if (sent < 0) return ctx.Err();
    if (refused) return refused;
    // The query waits in the watcher's queue: a watcher that ends first never answers it, so its
    // end counts as "nothing queued".
    bool queued = false;
    const int answered =
        Select(ctx, OnRecv(query.reply, [&](std::optional<bool> v) { queued = v.value_or(false); }),
               OnRecv(bgWakeWatcherDone_, [](std::optional<char>) {}));
    if (answered < 0) return ctx.Err();
    if (answered == 1) {
      // When the reply and the watcher's end are both ready, Select may report the end; the answer
      // already sent is still in the slot and is taken here.
      if (auto late = query.reply.TryRecv()) queued = *late;
    }
    state.WakeQueued = queued;
  }

  MutexLock lock(bgWakeTrackMu_);
  if (auto it = bgWakeTracked_.find(sid); it != bgWakeTracked_.end()) {
    state.WakeRunIDs = it->second;
  }
  return state;
}

std::pair<std::function<void()>, bool> Agent::acquireBioIdleCleanup(std::string_view session_id) {
  Result<std::string> canonical = canonicalRunSessionID(session_id);
  if (!canonical.ok()) return {nullptr, false};
  const std::string sid = *canonical;

  MutexLock lock(inFlightMu_);
  runControl_->assertInFlightHeld();
  if (deletingSessions_.contains(sid) || bioIdleCleanup_.contains(sid) || draining_) {
    return {nullptr, false};
  }
  if (bus_ && bus_->IsClosed()) return {nullptr, false};

  auto [owner, err] = runControl_->runOwnerLocked(sid);
  if (err || !owner || owner->loadErr || owner->durabilityPending || owner->restartPending) {
    return {nullptr, false};
  }
  // Idle for content work: no live current run, no background stop, no local residue.
  if (owner->backgroundStopRunning) return {nullptr, false};
  if (auto current = owner->ledger.Runs->find(owner->ledger.CurrentRunID);
      current != owner->ledger.Runs->end() && isLiveRunState(current->second.State)) {
    return {nullptr, false};
  }
  if (runAdmission_->checkLocalResidualLocked(sid, *owner)) return {nullptr, false};
  // The current run was checked above; an older run can still be live or owe cleanup, and either
  // refuses the hold.
  for (const auto& [id, run] : *owner->ledger.Runs) {
    if (isLiveRunState(run.State) || run.CleanupPending) return {nullptr, false};
  }

  bioIdleCleanup_[sid] = true;
  // Copies of the release share this flag, so a second call cannot erase a hold that a later
  // caller has taken since.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return {[this, sid, released] {
            if (released->exchange(true)) return;
            MutexLock relock(inFlightMu_);
            runControl_->assertInFlightHeld();
            bioIdleCleanup_.erase(sid);
            maybeFinishRestartDrainLocked();
          },
          true};
}

}  // namespace quelt::agent
