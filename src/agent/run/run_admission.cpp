/*
 * Decides whether a run may start in a session, and turns a yes into a committed ledger record
 * plus a fresh owner object. An admission cleans the session id, warms the session cache, then
 * takes inFlightMu and passes through refusals, recovery, duplicate detection and capacity before
 * it commits and installs the owner. A run admitted without publishing keeps a zero start time;
 * until publishRunActivity stamps it, transferUnstartedRun may still move the run to another
 * session. Owners are compared by pointer, so a caller whose owner has been replaced is turned
 * away.
 */
#include "agent/run/run_admission.h"

#include "agent/run/run_session_id.h"
#include "agentprofile/profile.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/strconv.h"
#include "fileops/fileops.h"

namespace quelt::agent {

std::string newRunID() {
  Result<std::string> hex = ReadRandomHex(16);
  if (hex.ok()) return "run_" + *hex;
  return "run_" + std::to_string(Time::Now().UnixNano());
}

RunAdmission::RunAdmission(RunControl& control, RunAdmissionHooks hooks)
    : control_(control), hooks_(std::move(hooks)) {}

// Takes the lock admission runs under, so a guard never changes halfway through a decision. The
// guard itself is called with that lock held.
void RunAdmission::SetRunAdmissionGuard(AdmissionGuard guard) {
  MutexLock lock(control_.inFlightMu());
  admissionGuard_ = std::move(guard);
}

void RunAdmission::SetRunResidualChecker(ResidualChecker checker) {
  MutexLock lock(control_.inFlightMu());
  residualChecker_ = std::move(checker);
}

// A failure is dropped here because this is only preparation; the checks made under the lock read
// the session again and report their own errors.
void RunAdmission::warmRunSession(const std::string& sid) {
  session::Manager* sessions = control_.sessions();
  if (sessions == nullptr) return;
  Result<std::shared_ptr<session::Session>> s = sessions->GetExisting(Background(), "web", sid);
  if (s.ok()) (*s)->Metadata();
}

// Only a successful answer is cached, so a failed ExecutorID is tried again for the next run.
// Caching also keeps the last fallback stable, since newRunID would give a different id on each
// call.
Result<protocol::RunExecutor> RunAdmission::runExecutorLocked() {
  if (executor_.has_value()) return *executor_;
  if (hooks_.WebRuntime) {
    executor_ = protocol::RunExecutor{"cloud", "cloud"};
  } else if (session::Manager* sessions = control_.sessions(); sessions != nullptr) {
    QUELT_ASSIGN_OR_RETURN(std::string id, sessions->ExecutorID());
    executor_ = protocol::RunExecutor{"local", std::move(id)};
  } else {
    executor_ = protocol::RunExecutor{"local", "local:" + newRunID()};
  }
  return *executor_;
}

// The ledger already holds the run when this is called, so a failure is logged and does not undo
// the admission. The key is derived from the run id, so a repeat for the same run uses the same
// key.
void RunAdmission::recordActivity(const std::string& sid, const protocol::RunState& run,
                                  std::string_view failure_message) {
  if (control_.sessions() == nullptr || !hooks_.RecordSessionActivity) return;
  if (Error err = hooks_.RecordSessionActivity(sid, "run:" + run.RunID, run.StartedAt, run.RunID)) {
    log::Error(failure_message, "session", sid, "run", run.RunID, "error", err.Message());
  }
}

// The result may be empty when there is no session manager, so callers test it before calling.
std::function<void()> RunAdmission::holdSession(const std::string& sid) {
  session::Manager* sessions = control_.sessions();
  if (sessions == nullptr) return nullptr;
  return sessions->Acquire(Background(), "web", sid).second;
}

// The flag tells whether the run may proceed; the function gives the slot back. The function can
// be empty on success, because without a limiter nothing is reserved and capacity is recounted
// from the owners each time.
std::pair<std::function<void()>, bool> RunAdmission::takeSlotLocked(const std::string& sid) {
  control_.assertInFlightHeld();
  if (!hooks_.Limiter) {
    if (hooks_.MaxConcurrentRuns <= 0) return {nullptr, true};
    // An owner still counts while tools or background stopping continue after its turn. With a
    // limit of 2, one executing owner and one with toolWork of 1 make busy 2, and the next run is
    // refused.
    int busy = 0;
    for (const auto& [id, owner] : control_.ownersLocked()) {
      if (owner->executing || owner->toolWork > 0 || owner->backgroundStopping) ++busy;
    }
    return {nullptr, busy < hooks_.MaxConcurrentRuns};
  }
  // An exempt session still takes a slot, but through the call that is not tied to the session.
  const bool exempt = hooks_.TenantLimitExempt && hooks_.TenantLimitExempt(sid) >= 1;
  return exempt ? hooks_.Limiter.TryAcquire() : hooks_.Limiter.TryAcquireForSession(sid);
}

RunAdmissionResult RunAdmission::admitRun(std::string_view raw_sid, std::string run_id,
                                          CancelFunc cancel, bool resume,
                                          std::optional<uint64_t> wake_generation) {
  return admitRunWithActivity(raw_sid, std::move(run_id), std::move(cancel), resume, true,
                              wake_generation);
}

RunAdmissionResult RunAdmission::admitRunWithActivity(std::string_view raw_sid, std::string run_id,
                                                      CancelFunc cancel, bool resume,
                                                      bool publish_activity,
                                                      std::optional<uint64_t> wake_generation) {
  Result<std::string> sid = canonicalRunSessionID(raw_sid);
  if (!sid.ok()) return {.err = sid.err()};
  if (run_id.empty()) run_id = newRunID();
  warmRunSession(*sid);
  MutexLock lock(control_.inFlightMu());
  return admitLocked(*sid, run_id, std::move(cancel), resume, publish_activity, wake_generation);
}

// Checks that need no ledger come first, then the owner is loaded and recovered, and only then are
// its records trusted for the decision. The slot is taken last before the commit, so the many
// refusals above it have nothing to give back.
RunAdmissionResult RunAdmission::admitLocked(const std::string& sid, const std::string& run_id,
                                             CancelFunc cancel, bool resume, bool publish_activity,
                                             std::optional<uint64_t> wake_generation) {
  control_.assertInFlightHeld();
  session::Manager* sessions = control_.sessions();
  const Context ctx = Background();
  // Resuming is let through, so a run that already exists is not held up by a pending profile
  // sync.
  if (!resume && hooks_.AccountProfileSyncPending && hooks_.AccountProfileSyncPending()) {
    return {.err = newMaintenanceError("agent_profile_sync_pending")};
  }
  if (hooks_.BioIdleCleanup && hooks_.BioIdleCleanup(sid)) return {.err = ErrSessionBusy};
  if (hooks_.SessionDeleted && hooks_.SessionDeleted(sid)) return {.err = ErrRunEnded};
  if (hooks_.PersonalContent && sessions != nullptr) {
    Result<std::shared_ptr<session::Session>> s = sessions->GetExisting(ctx, "web", sid);
    if (!s.ok()) return {.err = s.err()};
    session::MetadataResult md = (*s)->ReadMetadata(ctx);
    if (md.Err) return {.err = md.Err};
    if (md.Metadata.Archived) return {.err = ErrSessionArchived};
  }
  // A wake is valid only for the generation it was issued for: one carrying 4 when the session is
  // now at 5 ends here, as does one for a session with no generation.
  if (wake_generation.has_value()) {
    std::optional<uint64_t> current =
        hooks_.BackgroundWakeGeneration ? hooks_.BackgroundWakeGeneration(sid) : std::nullopt;
    if (!current.has_value() || *current != *wake_generation) return {.err = ErrRunEnded};
  }
  if (hooks_.DrainingForRestart) {
    if (Error err = hooks_.DrainingForRestart()) return {.err = err};
  }
  if (hooks_.MaintenanceAdmission) {
    if (Error err = hooks_.MaintenanceAdmission()) return {.err = err};
  }
  auto [owner, load_err] = control_.runOwnerLocked(sid);
  if (load_err) return {.err = load_err};
  if (Error err = control_.recoverRunLocked(sid, *owner, resume ? run_id : "")) {
    return {.err = err};
  }
  if (Error err = owner->confirmDurability()) return {.err = err};
  if (owner->blockedErr) return {.err = owner->blockedErr};
  if (sessions != nullptr && !hooks_.WebRuntime) {
    // A conversation's first turn is admitted before anything of it is stored: a conversation
    // with no folder yet has no metadata that could refuse the turn.
    Result<std::shared_ptr<session::Session>> s = sessions->GetExisting(ctx, "web", sid);
    if (!s.ok() && !fileops::FileMissing(s.err())) return {.err = s.err()};
    session::MetadataResult md;
    if (s.ok()) md = (*s)->ReadMetadata(ctx);
    if (md.Err) return {.err = md.Err};
    const std::string profile = hooks_.ProfileName ? hooks_.ProfileName() : "";
    // A session with no recorded profile accepts whichever profile is running.
    if (!md.Metadata.AgentProfile.empty() && md.Metadata.AgentProfile != profile) {
      return {.err = newMaintenanceError("session_agent_profile_mismatch")};
    }
    if (md.Metadata.Archived) return {.err = ErrSessionArchived};
    if (hooks_.BindExecutionTarget) {
      if (Error err = hooks_.BindExecutionTarget(sid)) return {.err = err};
    }
  }
  if (hooks_.SettleRunSteer) hooks_.SettleRunSteer(sid, *owner);

  // Taken after the steer hook, which receives the owner by mutable reference. Past commitRun the
  // record is looked up again through the owner instead of through this reference or its iterator.
  const RunRecords& runs = *owner->ledger.Runs;
  auto known_it = runs.find(run_id);
  const bool known = known_it != runs.end();
  // The guard sees the stored record of a known run, and otherwise a provisional one. The
  // provisional start time is for the guard alone and is not carried into the committed run.
  if (admissionGuard_) {
    protocol::RunState probe;
    if (known) {
      probe = known_it->second;
    } else {
      probe.SessionID = sid;
      probe.RunID = run_id;
      probe.StartedAt = control_.clock().Now().UnixMilli();
    }
    if (Error err = admissionGuard_(probe)) return {.err = err};
  }
  // Repeating a run id without resume is answered as a duplicate with the current projection and
  // no error, so a retried request starts nothing twice. The activity record is written again in
  // case the earlier attempt failed.
  if (known) {
    recordActivity(sid, known_it->second, "repair run activity projection failed");
    if (!resume) return {.duplicate = true, .run = ownerRunState(*owner, run_id).first};
    const std::string& state = known_it->second.State;
    if (!isLiveRunState(state) || state == kStateStopping) {
      return {.run = known_it->second, .err = ErrRunEnded};
    }
  }
  if (hooks_.PersonalContent && owner->toolWork > 0) return {.err = ErrSessionBusy};
  // One live run per session. If r1 is waiting and its owner is not executing, resuming r1 passes,
  // while starting r2 or resuming an r1 that still executes is busy.
  if (auto current = runs.find(owner->ledger.CurrentRunID);
      current != runs.end() && isLiveRunState(current->second.State)) {
    const bool resuming_it = resume && current->first == run_id && !owner->executing;
    if (!resuming_it) return {.err = ErrSessionBusy};
  }
  // An unknown run can be resumed only when the ledger is empty, recovery has not been checked and
  // no resolver is installed; any of these failing means the id is really not found.
  if (resume && !known) {
    const bool resolver = hooks_.RecoveryResolverInstalled && hooks_.RecoveryResolverInstalled();
    if (resolver || owner->ledger.RecoveryChecked || !runs.empty()) return {.err = ErrRunNotFound};
  }
  // Not a structured binding: clang lets no lambda capture one.
  auto slot = takeSlotLocked(sid);
  auto release_slot = std::move(slot.first);
  if (!slot.second) return {.err = ErrRunCapacity};
  // From here until the new owner takes over release_slot, each failing return must call this, or
  // the slot would stay occupied.
  auto give_back = [&release_slot] {
    if (release_slot) release_slot();
  };

  protocol::RunState run;
  if (known) {
    run = known_it->second;
  } else {
    Result<protocol::RunExecutor> executor = runExecutorLocked();
    if (!executor.ok()) {
      give_back();
      return {.err = executor.err()};
    }
    run.Executor = *executor;
    run.SessionID = sid;
    run.RunID = run_id;
    // Left at zero, the start time marks a run whose input is not yet accepted. Both
    // publishRunActivity and transferUnstartedRun depend on that mark.
    if (publish_activity) run.StartedAt = control_.clock().Now().UnixMilli();
  }
  // A resumed run keeps its executor and start time; only the state and the old reason are reset.
  run.State = kStateActive;
  run.Reason.clear();
  // The commit comes before the owner is installed, so a failed write leaves the session with its
  // previous owner.
  if (Error err = owner->commitRun(true, "", run)) {
    // A new run refused because the cloud profile is busy is still recorded, as failed, so its id
    // has an outcome on file. The caller gets the busy error unless this second commit fails too.
    if (hooks_.WebRuntime && !known && Is(err, agentprofile::ErrCloudProfileBusy)) {
      protocol::RunState failed = run;
      failed.State = kStateFailed;
      failed.Reason = "cloud_profile_busy";
      if (Error second = owner->commitRun(true, "", failed)) err = second;
    }
    give_back();
    return {.run = run, .err = err};
  }
  recordActivity(sid, owner->ledger.Runs->at(run_id), "persist run activity projection failed");

  // A fresh object and not a reset of the old one, so that pointers held from an earlier run no
  // longer match the installed owner. The ledger is copied after the commit and therefore includes
  // this run.
  auto next = std::make_shared<inFlightTurn>();
  next->clock = owner->clock;
  next->cancel = std::move(cancel);
  next->runID = run_id;
  next->executing = true;
  next->releaseExecution = std::move(release_slot);
  next->ledger = owner->ledger;
  next->path = owner->path;
  next->persist = owner->persist;
  next->releaseSession = owner->releaseSession;
  // A hold carried over from the previous owner is enough; a new one is taken only when there was
  // none.
  if (!next->releaseSession) next->releaseSession = holdSession(sid);
  control_.installOwnerLocked(sid, next);
  return {.owner = next, .run = ownerRunState(*next, run_id).first};
}

Result<protocol::RunState> RunAdmission::publishRunActivity(
    std::string_view raw_sid, const std::shared_ptr<inFlightTurn>& owner) {
  const std::string sid(raw_sid);
  warmRunSession(sid);
  MutexLock lock(control_.inFlightMu());
  // Pointer identity, not the run id, decides who may publish, so an owner replaced by a later
  // admission cannot touch the record.
  if (control_.ownerLocked(sid) != owner) return ErrRunEnded;
  auto it = owner->ledger.Runs->find(owner->runID);
  if (it == owner->ledger.Runs->end()) return ErrRunEnded;
  // The first publication fixes the start time; a repeat skips the commit and returns the same
  // time. The web runtime does not stamp it here and insists that it is already set.
  if (it->second.StartedAt == 0) {
    if (hooks_.WebRuntime) return NewError("run input has not been durably accepted");
    protocol::RunState run = it->second;
    run.StartedAt = control_.clock().Now().UnixMilli();
    QUELT_RETURN_IF_ERROR(owner->commitRun(false, "", run));
  }
  recordActivity(sid, owner->ledger.Runs->at(owner->runID),
                 "persist accepted run activity projection failed");
  return ownerRunState(*owner, owner->runID).first;
}

Result<std::shared_ptr<inFlightTurn>> RunAdmission::transferUnstartedRun(
    std::string_view source_id, std::string_view target_id,
    const std::shared_ptr<inFlightTurn>& owner) {
  const std::string source(source_id);
  const std::string target(target_id);
  session::Manager* sessions = control_.sessions();
  MutexLock lock(control_.inFlightMu());
  if (control_.ownerLocked(source) != owner || source == target ||
      (hooks_.SessionDeleted && hooks_.SessionDeleted(target))) {
    return ErrRunEnded;
  }
  if (hooks_.PersonalContent && sessions != nullptr) {
    QUELT_ASSIGN_OR_RETURN(std::shared_ptr<session::Session> s,
                           sessions->GetExisting(Background(), "web", target));
    session::MetadataResult md = s->ReadMetadata(Background());
    if (md.Err) return md.Err;
    if (md.Metadata.Archived) return ErrSessionArchived;
  }
  auto it = owner->ledger.Runs->find(owner->runID);
  // Unstarted means active, with a zero start time, no tool work and an unfinished root. Once
  // publishRunActivity has stamped the time, the run can no longer move.
  if (it == owner->ledger.Runs->end() || it->second.State != kStateActive ||
      it->second.StartedAt != 0 || owner->toolWork > 0 || owner->rootFinished) {
    return ErrRunEnded;
  }
  protocol::RunState run = it->second;
  auto [target_owner, load_err] = control_.runOwnerLocked(target);
  if (load_err) return load_err;
  if (target_owner->blockedErr) return target_owner->blockedErr;
  // The target must have no run history at all, finished runs included.
  if (!target_owner->ledger.Runs->empty()) return ErrSessionBusy;

  // The source record is closed before the target's is written, so the run is not live in both
  // sessions at once. The untouched copy in run keeps its id and active state, and only its
  // session changes.
  protocol::RunState forked = run;
  forked.State = kStateCompleted;
  forked.Reason = "forked";
  QUELT_RETURN_IF_ERROR(owner->commitRun(false, "", forked));
  run.SessionID = target;
  QUELT_RETURN_IF_ERROR(target_owner->commitRun(true, "", run));

  auto next = std::make_shared<inFlightTurn>();
  next->clock = owner->clock;
  next->cancel = owner->cancel;
  next->runID = run.RunID;
  next->executing = true;
  // The slot moves with the run instead of being taken again, so the transfer uses no extra
  // capacity and cannot be refused for lack of it.
  next->releaseExecution = std::move(owner->releaseExecution);
  next->ledger = target_owner->ledger;
  next->path = target_owner->path;
  next->persist = target_owner->persist;
  // The field is cleared before the function runs, so the source's hold cannot be released a
  // second time through the old owner. The target gets a hold of its own.
  if (owner->releaseSession) std::exchange(owner->releaseSession, nullptr)();
  next->releaseSession = holdSession(target);
  // Without this the old owner would still count as busy in takeSlotLocked, and one run would fill
  // two places.
  owner->executing = false;
  owner->rootFinished = true;
  owner->releaseExecution = nullptr;
  control_.installOwnerLocked(target, next);
  return next;
}

Error RunAdmission::checkLocalResidualLocked(const std::string& sid, const inFlightTurn& owner) {
  const RunRecords& runs = *owner.ledger.Runs;
  auto current = runs.find(owner.ledger.CurrentRunID);
  // Tested before the busy conditions, so a session that needs cleanup reports that even while
  // something in it is still working.
  if (owner.blockedErr || (current != runs.end() && current->second.CleanupPending)) {
    return ErrRunCleanupPending;
  }
  if (owner.executing || owner.toolWork > 0 || owner.backgroundStopping) return ErrSessionBusy;
  if (hooks_.HasSessionBackgroundWork && hooks_.HasSessionBackgroundWork(sid)) {
    return ErrSessionBusy;
  }
  // An installed checker has the final word; the record-based test below is used only without one.
  if (residualChecker_) {
    auto [residual, err] = residualChecker_(sid, owner.ledger.CurrentRunID);
    if (err) return err;
    return residual ? ErrSessionBusy : Error();
  }
  if (current == runs.end()) return {};
  // A wait can be recorded in either field, so both are compared: a run in another state whose
  // reason is awaiting approval still makes the session busy.
  for (const std::string& s : {current->second.State, current->second.Reason}) {
    if (s == kStateAwaitingApproval || s == kStateAwaitingAskUser) return ErrSessionBusy;
  }
  return {};
}

}  // namespace quelt::agent
