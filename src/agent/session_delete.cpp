// Deletion of conversations and the agent's memory of deleted ones, and the admission of content
// work on a conversation in personal-content mode. A deletion marks the id first, so that turn
// admission and metadata edits refuse it from then on; a failed deletion takes the mark back.
#include <thread>

#include "agent/agent.h"
#include "agent/run/run_control_journal.h"
#include "agent/run/run_session_id.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "filebinding/filebinding.h"
#include "fileops/fileops.h"
#include "protocol/turn_events.h"
#include "session/errors.h"
#include "session/ids.h"
#include "session/sqlite_store.h"

namespace quelt::agent {
namespace {

inline const Error ErrSessionNotArchived = NewError("session must be archived before deletion");

// A state outside these five counts as idle for the content checks.
bool busyState(std::string_view state) {
  return state == kStateActive || state == kStatePaused || state == kStateAwaitingApproval ||
         state == kStateAwaitingAskUser || state == kStateStopping;
}

// Looks at work in progress, not at the recorded run state. The fields change under inFlightMu_,
// so the caller holds that lock.
bool ownerBusy(const inFlightTurn& owner) {
  return owner.executing || owner.toolWork > 0 || owner.backgroundStopping ||
         owner.backgroundStopRunning;
}

}  // namespace

// A full disk is the one failure with a code of its own; for other errors the result is empty.
std::string deleteRefusalCode(const Error& err) {
  if (Is(err, session::ErrDiskFull)) return "disk_full";
  return "";
}

// True while a deletion is running and also after it has succeeded, because success leaves the id
// in the set.
bool Agent::isSessionDeleted(std::string_view session_id) {
  MutexLock lock(inFlightMu_);
  return deletedSessions_.contains(session_id);
}

void Agent::markSessionDeletionComplete(const std::string& session_id) {
  MutexLock lock(inFlightMu_);
  completedSessionDeletes_[session_id] = Time::Now();
}

// Both marks go under one lock, so no reader holding it sees an id that is deleting but not
// deleted.
void Agent::unmarkSessionDeleted(const std::string& session_id) {
  MutexLock lock(inFlightMu_);
  deletedSessions_.erase(session_id);
  deletingSessions_.erase(session_id);
}

// Needs inFlightMu_ held. A busy recorded state or a running background stop refuses at once;
// otherwise the admission's check for local leftovers decides.
Error Agent::checkSessionContentOwnerIdleLocked(const std::string& session_id,
                                                const inFlightTurn& owner) {
  auto [run, found] = ownerRunState(owner, owner.ledger.CurrentRunID);
  if ((found && busyState(run.State)) || owner.backgroundStopRunning) return ErrSessionBusy;
  return runAdmission_->checkLocalResidualLocked(session_id, owner);
}

Error Agent::checkSessionContentIdleLocked(const std::string& session_id) {
  auto [owner, err] = runControl_->runOwnerLocked(session_id);
  // An owner that cannot be loaded is an error, not an idle session; only a session with no owner
  // at all passes without further checks.
  if (err) return err;
  if (!owner) return Error();
  return checkSessionContentOwnerIdleLocked(session_id, *owner);
}

// Admits one piece of content work and returns the function that ends it. The checks and the count
// happen under one hold of inFlightMu_, so a deletion cannot mark the session between them. The
// caller must call the returned function, or toolWork stays raised and a deletion waiting on this
// owner times out.
Result<std::function<void()>> Agent::acquirePersonalContentWork(std::string_view raw_id) {
  Result<std::string> sid = canonicalRunSessionID(raw_id);
  if (!sid.ok()) return sid.err();
  runAdmission_->warmRunSession(*sid);
  std::shared_ptr<inFlightTurn> owner;
  {
    MutexLock lock(inFlightMu_);
    if (deletedSessions_.contains(*sid)) return ErrRunEnded;
    Result<std::shared_ptr<session::Session>> s = sessions_->GetExisting(Background(), "web", *sid);
    if (!s.ok()) return s.err();
    session::MetadataResult md = (*s)->ReadMetadata(Background());
    if (md.Err) return md.Err;
    if (md.Metadata.Archived) return ErrSessionArchived;
    auto [loaded, err] = runControl_->runOwnerLocked(*sid);
    if (err) return err;
    owner = loaded;
    // Without an owner there is nothing to count, and the returned function then does nothing.
    if (owner) owner->toolWork += 1;
  }
  // The flag is shared because a std::function can be copied: whichever copy is called first
  // releases, and later calls have no effect, so the count drops once.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([this, owner, released, id = *sid] {
    if (released->exchange(true) || !owner) return;
    bool finish = false;
    {
      MutexLock lock(inFlightMu_);
      owner->toolWork -= 1;
      // The last worker out finishes a run whose root has already ended. With toolWork at 2, the
      // first release leaves 1 and does nothing more; the second reaches 0 and finishes. Comparing
      // owners keeps a late release from finishing a newer run that has taken over the session.
      finish = runControl_->ownerLocked(id) == owner && owner->rootFinished && owner->executing &&
               owner->toolWork == 0 && !owner->runID.empty();
    }
    if (finish) {
      runLifecycle_->finishRun(id, owner);
      turnDoneCh_.TrySend(turnDoneSignal{id, false, false});
    }
  });
}

// Deletes in a fixed order: mark the id, ask the remote side, stop the current run, wait until its
// owner is quiet, then remove the stored data. The mark comes first so that no new turn can start
// while the old one is being stopped.
Error Agent::deleteSessionWithRemoval(const Context& ctx, std::string_view raw_id,
                                      const RemovalFunc& local, const RemovalFunc& remote) {
  Result<std::string> canonical = canonicalRunSessionID(raw_id);
  if (!canonical.ok()) return canonical.err();
  const std::string sid = *canonical;
  // The binding guard is held until the id is marked, and is let go on both branches below before
  // any slow work starts.
  std::function<void()> release_binding = filebinding::Mutation();
  MutexLock delete_lock(sessionDeleteMu_);
  std::string run_id;
  bool cloud_turn = false;
  Error owner_err;
  std::shared_ptr<inFlightTurn> owner;
  {
    MutexLock lock(inFlightMu_);
    // An id that is already marked reports success without removing anything again.
    if (deletedSessions_.contains(sid)) {
      lock.Unlock();
      release_binding();
      return Error();
    }
    deletedSessions_.insert(sid);
    deletingSessions_[sid] = true;
    release_binding();
    auto [loaded, err] = runControl_->runOwnerLocked(sid);
    owner = loaded;
    owner_err = err;
    if (owner) {
      // Run id and cloud flag are copied while the lock is held, since the steps below run without
      // it.
      run_id = owner->ledger.CurrentRunID;
      cloud_turn = owner->ledger.CloudTurns.contains(run_id);
    }
  }
  bool ok = false;
  // Each early return from here on takes the marks back, so a conversation whose deletion failed
  // can be used again.
  ScopeExit rollback{[&] {
    if (!ok) unmarkSessionDeleted(sid);
  }};
  if (owner_err) return owner_err;
  // The remote side is asked before anything local is stopped or removed; if it refuses, the
  // rollback undoes the marks and the run goes on.
  if (remote) {
    if (Error err = remote()) return err;
  }
  // A cloud turn is left alone when a remote removal was given. A local run is interrupted in
  // either case, and so is a cloud turn when there is no remote removal.
  if (!run_id.empty() && !(cloud_turn && remote)) {
    protocol::OpInterrupt interrupt;
    interrupt.SessionID = sid;
    interrupt.RunID = run_id;
    interrupt.Reason = "session_deleted";
    auto [state, err] = interruptExactRun(interrupt);
    // A run that already ended leaves nothing to stop; deleting a finished conversation is the
    // common case.
    if (err && !Is(err, ErrRunEnded)) return err;
    if (!err) {
      // Followers of the run learn why it stops.
      auto stopping = std::make_shared<protocol::EventRunState>();
      stopping->ID = run_id;
      stopping->Run = std::move(state);
      answer(std::move(stopping));
    }
  }
  if (owner) {
    // The wait ends after 30 seconds or with the caller's context, whichever comes first.
    auto [wait_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
    ScopeExit stop{[&cancel] { cancel(); }};
    while (true) {
      {
        // The lock covers just the check and is free during the sleep; the workers need it to
        // lower their counts.
        MutexLock lock(inFlightMu_);
        if (!ownerBusy(*owner)) break;
      }
      // Tested after the busy check, so an owner that became quiet right at the deadline still
      // lets the deletion go on.
      if (wait_ctx.Err()) return Errorf("session is still stopping: %w", wait_ctx.Err());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A given local removal replaces the store's own deletion, so the store is only told to forget
  // the session. Otherwise the store deletes it, and a session it does not have counts as removed.
  if (local) {
    if (Error err = local()) return err;
    sessions_->ForgetDeletedSession(sid);
  } else if (Error err = sessions_->DeleteWebSession(ctx, sid); err && !Is(err, ErrNotExist)) {
    return err;
  }
  // Tool outputs go after the stored session, so a failed removal leaves them in place.
  registry_->RemoveSessionToolOutputs(sid);
  markSessionDeletionComplete(sid);
  ok = true;
  return Error();
}

// Unlike deleteSessionWithRemoval, this never interrupts a run: the conversation must be archived
// and idle, or the call is refused. A second caller for the same id waits for the first and
// returns its recorded error.
Error Agent::deletePersonalSession(const Context& ctx, std::string_view raw_id) {
  Result<std::string> canonical = canonicalRunSessionID(raw_id);
  if (!canonical.ok()) return canonical.err();
  const std::string sid = *canonical;
  MaintenanceWork work = takeMaintenanceWork();
  // The release is registered only after this check, so refused work is not released.
  if (!work.refusal.empty()) return NewError(work.refusal);
  ScopeExit release_work{[&work] { work.release(); }};
  runAdmission_->warmRunSession(sid);

  // The binding guard is taken before sessionDeleteMu_, in the same order as in
  // deleteSessionWithRemoval; mixed orders could deadlock.
  std::function<void()> release_binding = filebinding::Mutation();
  sessionDeleteMu_.Lock();
  bool locks_held = true;
  // May run twice, once by hand and once at scope exit; the flag makes the second call do nothing.
  auto release_locks = [&] {
    if (!locks_held) return;
    locks_held = false;
    sessionDeleteMu_.Unlock();
    release_binding();
  };
  ScopeExit unlock{release_locks};

  std::shared_ptr<personalDelete> record;
  {
    MutexLock lock(inFlightMu_);
    if (deletedSessions_.contains(sid)) {
      auto running = personalDeletes_.find(sid);
      // A marked id without a record belongs to a deletion that is not running here any more, so
      // there is nothing to wait for.
      if (running == personalDeletes_.end()) return Error();
      std::shared_ptr<personalDelete> other = running->second;
      // The running deletion needs inFlightMu_ to record its outcome, so waiting with that lock
      // held would deadlock.
      lock.Unlock();
      release_locks();
      auto done = other->done;
      std::optional<char> got = done->Recv(ctx);
      // Closing the channel also yields no value, so the context tells a finished deletion from a
      // caller that gave up.
      if (!got && ctx.Err()) return ctx.Err();
      MutexLock relock(inFlightMu_);
      return other->err;
    }
    Result<std::shared_ptr<session::Session>> s = sessions_->GetExisting(Background(), "web", sid);
    bool archived = false;
    bool file_only = false;
    if (s.ok()) {
      session::MetadataResult md = (*s)->ReadMetadata(Background());
      if (md.Err) return md.Err;
      archived = md.Metadata.Archived;
    } else if (Is(s.err(), ErrNotExist)) {
      // The store may lack a session whose metadata file is still on disk. That file then supplies
      // the archived flag; if it is missing too, there is nothing to delete.
      Result<std::string> dir = session::SessionDir(sessions_->DataDir(), sid);
      if (!dir.ok()) return dir.err();
      Result<std::string> stored = session::ReadRecord(ctx, filepath::Join(*dir, "metadata.json"));
      if (!stored.ok()) {
        if (fileops::FileMissing(stored.err())) return Error();
        return stored.err();
      }
      session::SessionMetadata md;
      if (Error err = json::Unmarshal(*stored, &md)) return err;
      archived = md.Archived;
      file_only = true;
    } else {
      return s.err();
    }
    if (!archived) return ErrSessionNotArchived;
    Error idle;
    if (file_only) {
      auto [owner, err] = runControl_->readRunOwnerLocked(sid);
      idle = err ? err : (owner ? checkSessionContentOwnerIdleLocked(sid, *owner) : Error());
    } else {
      idle = checkSessionContentIdleLocked(sid);
    }
    if (idle) return idle;
    // The idle check and the marks share one hold of the lock, so no turn can slip in between.
    // Once the marks stand, the removal itself can run without the outer locks.
    deletedSessions_.insert(sid);
    deletingSessions_[sid] = true;
    record = std::make_shared<personalDelete>();
    personalDeletes_[sid] = record;
  }
  Error result;
  ScopeExit finish{[&] {
    {
      MutexLock lock(inFlightMu_);
      personalDeletes_.erase(sid);
      if (result) {
        deletedSessions_.erase(sid);
        deletingSessions_.erase(sid);
      }
      record->err = result;
    }
    // Closed after the error is stored and the lock is free, so a woken waiter finds the outcome
    // in place and can take the lock to read it.
    record->done->Close();
  }};
  // No legacy history import is pending in this build, so there is nothing to settle here.
  release_locks();
  // The notebook runtime of this build keeps no kernels per conversation, so none are closed.
  result = sessions_->DeleteWebSession(ctx, sid);
  if (result) return result;
  registry_->RemoveSessionToolOutputs(sid);
  markSessionDeletionComplete(sid);
  return Error();
}

Error Agent::DeleteStoredSession(const Context& ctx, std::string_view session_id,
                                 const RemovalFunc& removal) {
  if (!removal) return NewError("session deletion store is required");
  // No notebook kernels per conversation run in this build: none to close first.
  return deleteSessionWithRemoval(ctx, session_id, removal, nullptr);
}

// Passes no local removal, so once the remote side has agreed the store deletes its own copy.
Error Agent::DeleteCloudReplica(const Context& ctx, std::string_view session_id,
                                const RemovalFunc& remote) {
  if (!remote) return NewError("cloud deletion authority is required");
  return deleteSessionWithRemoval(ctx, session_id, nullptr, remote);
}

}  // namespace quelt::agent
