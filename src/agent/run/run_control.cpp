/*
 * Keeps one in-memory owner per session, holding that session's ledger of runs, and persists each
 * ledger change as a whole record. A lookup passes the session checks, then returns the installed
 * owner or reads the journal from disk; startup discovery does this for each session directory,
 * then runs recovery and confirms durability. Commits change the shared ledger first and write it
 * second, so a failed write must either be undone or remembered as uncertain. Run state for
 * display is computed from the ledger on a copy. Methods ending in Locked take no lock themselves,
 * so callers must already hold the mutex given to the constructor.
 */
#include "agent/run/run_control.h"

#include <limits>

#include "agent/run/run_session_id.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "fileops/fileops.h"
#include "session/sqlite_store.h"

namespace quelt::agent {
namespace {

// How long a cloud executor's last observation keeps its run shown as executing.
constexpr int64_t kCloudActiveWindowMs = 45000;

}  // namespace

// ---- the run owner ----

Error inFlightTurn::writeRecord(const runControlRecord& record) {
  // An owner without a path has nowhere to persist, so the write counts as a success and the
  // ledger lives in memory only.
  if (path.empty()) return {};
  QUELT_ASSIGN_OR_RETURN(std::string data, encodeRunControlRecord(record));
  return persist ? persist(path, data) : writeRunControlAtomic(path, data);
}

// Rewrites the current ledger when an earlier write's outcome is uncertain or the journal was just
// loaded, and does nothing otherwise.
Error inFlightTurn::confirmDurability() {
  if (!durabilityPending) return {};
  if (Error err = writeRecord(ledger)) {
    // Even a plain failure is reported as commit-unknown here, because it says nothing about
    // whether the earlier write reached storage. The pending flag stays set, so the next call
    // tries again.
    return isRunCommitUnknown(err) ? err : newRunCommitUnknownError(err);
  }
  durabilityPending = false;
  return {};
}

// Stores one run, and optionally its configuration and the current-run pointer, under the next
// ledger revision. With the ledger at revision 7, success leaves 8 in memory and on disk, a plain
// failure returns memory to 7, and an unknown outcome keeps 8 and marks it pending, so the next
// commit rewrites 8 before it attempts 9.
Error inFlightTurn::commitRun(bool make_current, std::string_view configuration,
                              protocol::RunState run) {
  const RunRecords& runs = *ledger.Runs;
  if (auto it = runs.find(run.RunID); it != runs.end()) {
    const protocol::RunState& stored = it->second;
    // A context head or executor may be filled in once while still unset; after that each commit
    // must carry the same value, so omitting it is also rejected.
    if (!stored.ContextHead.empty() && run.ContextHead != stored.ContextHead) {
      return NewError("run context head is immutable");
    }
    if (stored.Executor.has_value() && run.Executor != stored.Executor) {
      return NewError("run executor is immutable");
    }
  }
  // Must come before any change to the ledger: it writes the ledger as it stands, and an error
  // here returns with nothing to roll back.
  QUELT_RETURN_IF_ERROR(confirmDurability());
  if (ledger.Revision == std::numeric_limits<uint64_t>::max()) {
    return NewError("run control revision exhausted");
  }
  // The ledger is changed in place and put back exactly on a plain failure: copying every run
  // of a long session on each commit would cost more than the write itself.
  const uint64_t previous_revision = ledger.Revision;
  const std::string previous_current = ledger.CurrentRunID;
  // Copied because run is moved into the map below, while the rollback still needs the key.
  const std::string run_id = run.RunID;
  RunRecords& stored_runs = *ledger.Runs;
  std::optional<protocol::RunState> previous_run;
  if (auto it = stored_runs.find(run_id); it != stored_runs.end()) {
    // Moving out leaves the stored entry hollow until it is overwritten below, so no early return
    // may be added in between.
    previous_run = std::move(it->second);
  }
  std::optional<std::string> previous_configuration;
  if (!configuration.empty()) {
    if (auto it = ledger.Configurations.find(run_id); it != ledger.Configurations.end()) {
      previous_configuration = std::move(it->second);
    }
  }
  const uint64_t revision = previous_revision + 1;
  run.Revision = revision;
  run.UpdatedAt = clock->Now().UnixMilli();
  // Activity is not persisted as true; ownerRunState works it out at read time.
  run.ExecutionActive = false;
  stored_runs[run_id] = std::move(run);
  if (!configuration.empty()) ledger.Configurations[run_id] = std::string(configuration);
  ledger.Revision = revision;
  if (make_current) ledger.CurrentRunID = run_id;
  Error err = writeRecord(ledger);
  if (!err) return {};
  if (isRunCommitUnknown(err)) {
    // The new record may already be on disk, so memory keeps it; rolling back could reuse a
    // revision number that storage already holds.
    durabilityPending = true;
    return err;
  }
  if (previous_run) {
    stored_runs[run_id] = std::move(*previous_run);
  } else {
    // The run was new, so its entry is removed rather than left behind empty.
    stored_runs.erase(run_id);
  }
  if (!configuration.empty()) {
    if (previous_configuration) {
      ledger.Configurations[run_id] = std::move(*previous_configuration);
    } else {
      ledger.Configurations.erase(run_id);
    }
  }
  ledger.Revision = previous_revision;
  ledger.CurrentRunID = previous_current;
  return err;
}

// Builds the state to show for a run without touching the ledger; the bool is false when the run
// is not recorded.
std::pair<protocol::RunState, bool> ownerRunState(const inFlightTurn& owner,
                                                  std::string_view run_id) {
  const RunRecords& runs = *owner.ledger.Runs;
  auto it = runs.find(std::string(run_id));
  if (it == runs.end()) return {protocol::RunState{}, false};
  protocol::RunState view = it->second;
  if (auto turn = owner.ledger.CloudTurns.find(view.RunID); turn != owner.ledger.CloudTurns.end()) {
    const int64_t since = owner.clock->Now().UnixMilli() - turn->second.ObservedAt;
    // The window is exclusive: a remote turn last observed at 100000 ms shows as executing at
    // 144999 but not at 145000. Cloud turns return here, so the local adjustments below do not
    // apply to them.
    view.ExecutionActive = turn->second.RemoteActive && since < kCloudActiveWindowMs;
    return {std::move(view), true};
  }
  if (owner.blockedErr && view.RunID == owner.ledger.CurrentRunID) {
    view.State = kStateStopping;
    view.Reason = "terminal_persist_failed";
  }
  view.ExecutionActive = owner.executing && view.RunID == owner.runID;
  // A live state with no local execution behind it would mislead, so it is shown as paused, unless
  // its state or reason says it is waiting for an approval or a user answer. Stopping is left as
  // it is.
  if (isLiveRunState(view.State) && !view.ExecutionActive && view.State != kStateStopping) {
    if (view.State == kStateAwaitingApproval || view.Reason == kStateAwaitingApproval) {
      view.State = kStateAwaitingApproval;
    } else if (view.State == kStateAwaitingAskUser || view.Reason == kStateAwaitingAskUser) {
      view.State = kStateAwaitingAskUser;
    } else {
      view.State = kStatePaused;
    }
  }
  return {std::move(view), true};
}

// ---- the owners of every session ----

RunControl::RunControl(Mutex& in_flight_mu, RunControlOptions options)
    : inFlightMu_(in_flight_mu), options_(std::move(options)) {}

void RunControl::setSessionOwnershipGuardLocked(std::function<Error(const std::string&)> guard) {
  ownershipGuard_ = std::move(guard);
}

void RunControl::setSessionDeletedLocked(std::function<bool(const std::string&)> deleted) {
  sessionDeleted_ = std::move(deleted);
}

void RunControl::setRunRecoveryLocked(RunRecovery recover) { recoverRun_ = std::move(recover); }

Error RunControl::recoverRunLocked(const std::string& sid, inFlightTurn& owner,
                                   const std::string& requested_run) {
  return recoverRun_ ? recoverRun_(sid, owner, requested_run) : Error();
}

std::shared_ptr<inFlightTurn> RunControl::freshOwner() const {
  auto owner = std::make_shared<inFlightTurn>();
  owner->clock = options_.clock;
  return owner;
}

std::shared_ptr<inFlightTurn> RunControl::ownerLocked(const std::string& sid) const {
  auto it = inFlight_.find(sid);
  return it == inFlight_.end() ? nullptr : it->second;
}

void RunControl::installOwnerLocked(const std::string& sid, std::shared_ptr<inFlightTurn> owner) {
  inFlight_[sid] = std::move(owner);
}

// Also drops the remembered read failure, so the next lookup reads the journal without waiting out
// the retry delay.
void RunControl::evictOwnerLocked(const std::string& sid) {
  inFlight_.erase(sid);
  journalReadFailures_.erase(sid);
}

// These checks run on every lookup, even when an owner is already installed, so a session that has
// since been deleted or lost its directory is refused.
RunControl::OwnerResult RunControl::runOwnerLocked(const std::string& sid) {
  if (ownershipGuard_) {
    if (Error err = ownershipGuard_(sid)) return {nullptr, err};
  }
  if (options_.PersonalContent && options_.Sessions != nullptr) {
    if (sessionDeleted_ && sessionDeleted_(sid)) return {nullptr, ErrRunEnded};
    Result<std::string> dir = options_.Sessions->SessionPath(sid);
    if (!dir.ok()) return {nullptr, dir.err()};
    if (Error err = Stat(*dir).err()) return {nullptr, err};
  }
  return readRunOwnerLocked(sid);
}

// Uninstalls the owner and records when reading may be tried again; the caller still gets an owner
// carrying the error.
RunControl::OwnerResult RunControl::failRead(const std::string& sid,
                                             std::shared_ptr<inFlightTurn> owner, Error err) {
  inFlight_.erase(sid);
  journalReadFailures_[sid] = {err, options_.clock->Now().Add(journalRetryDelay)};
  owner->loadErr = err;
  return {std::move(owner), err};
}

RunControl::OwnerResult RunControl::readRunOwnerLocked(const std::string& sid) {
  if (auto it = inFlight_.find(sid); it != inFlight_.end()) {
    return {it->second, it->second->loadErr};
  }
  std::shared_ptr<inFlightTurn> owner = freshOwner();
  if (auto it = journalReadFailures_.find(sid); it != journalReadFailures_.end()) {
    // Until retryAt, lookups get the remembered error on a fresh owner that is not installed,
    // sparing the disk a repeated failing read.
    if (options_.clock->Now() < it->second.retryAt) {
      owner->loadErr = it->second.err;
      return {owner, it->second.err};
    }
  }
  inFlight_[sid] = owner;
  session::Manager* sessions = options_.Sessions;
  if (sessions == nullptr) return {owner, Error()};
  Result<std::string> dir = sessions->SessionPath(sid);
  if (!dir.ok()) {
    owner->loadErr = dir.err();
    return {owner, dir.err()};
  }
  owner->path = filepath::Join(*dir, kRunControlFile);
  Result<std::string> data = session::ReadRecord(Background(), owner->path);
  if (!data.ok() && fileops::FileMissing(data.err())) {
    // A missing journal means a session without runs only if storage itself is healthy; otherwise
    // an outage would pass for an empty ledger.
    Error storage = sessions->StorageErr();
    if (!storage) {
      journalReadFailures_.erase(sid);
      return {owner, Error()};
    }
    return failRead(sid, owner, storage);
  }
  if (!data.ok()) return failRead(sid, owner, data.err());
  journalReadFailures_.erase(sid);
  if (Error err = decodeRunControlRecord(*data, sid, &owner->ledger)) {
    // A damaged journal is embargoed like an unreadable one rather than kept as broken for the
    // life of the process: once repaired it is picked up at the next lookup after the delay.
    owner->ledger = runControlRecord{};
    return failRead(sid, owner, err);
  }
  owner->runID = owner->ledger.CurrentRunID;
  owner->restartPending = true;
  // A journal read from local storage is rewritten once before it is trusted for a commit.
  owner->durabilityPending = true;
  return {owner, Error()};
}

// Stops at the first failing session and returns its error, leaving later directories unvisited.
Error RunControl::loadPersistedRunOwnersLocked() {
  session::Manager* sessions = options_.Sessions;
  if (options_.HomePath.empty() || sessions == nullptr) return {};
  Result<std::vector<DirEntry>> entries = ReadDir(sessions->DataDir());
  // No data directory yet means there are no sessions to load, which is not an error.
  if (!entries.ok()) return fileops::FileMissing(entries.err()) ? Error() : entries.err();
  for (const DirEntry& entry : *entries) {
    // Tested before the name filter, so even a symlink whose name starts with a dot ends
    // discovery.
    if (entry.IsSymlink()) return NewError("session lifecycle discovery encountered a symlink");
    if (!entry.IsDir() || entry.name.starts_with(".")) continue;
    QUELT_ASSIGN_OR_RETURN(std::string sid, canonicalRunSessionID(entry.name));
    auto [owner, err] = runOwnerLocked(sid);
    if (err) return Error(std::make_shared<runDiscoveryError>(sid, "", err));
    err = recoverRunLocked(sid, *owner, "");
    // Runs after recovery, so the rewrite includes whatever recovery changed in the ledger; if
    // recovery already cleared the pending flag, nothing is written.
    if (!err) err = owner->confirmDurability();
    if (err) return Error(std::make_shared<runDiscoveryError>(sid, owner->runID, err));
  }
  return {};
}

}  // namespace quelt::agent
