/*
 * Tracks work in progress and decides when a runtime instance may be taken out of service. Leases
 * and run owners feed an observation, which yields the blockers and a digest of the work, and the
 * maintenance op moves one current operation from held or draining to fenced, or from held to
 * expired or aborted. A draining begin must quote the digest of an earlier observation, so a
 * caller asks for the state first. Its stop work runs in a separate task, and the later fence
 * checks that everything has really ended. The maintenance op is refused until
 * SetMaintenanceCoordinator has run.
 */
#include "agent/run/maintenance_control.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "protocol/settings_events.h"
#include "protocol/turn_events.h"
#include "tools/background_tasks.h"

namespace quelt::agent {

namespace {

// What the work snapshot digests; the key names are part of the token's meaning.
struct ownerSnapshot {
  std::string Session;
  uint64_t Revision = 0;
  bool Executing = false;
  int64_t ToolWork = 0;
  bool Unknown = false;
};
QUELT_JSON_RECORD(ownerSnapshot, (Session, "Session"), (Revision, "Revision"),
                  (Executing, "Executing"), (ToolWork, "ToolWork"), (Unknown, "Unknown"));

// Revision carries workRevision_, so work that came and went between two observations still
// changes the digest even though the counts match.
struct workDigest {
  std::string Instance;
  uint64_t Revision = 0;
  // Always set: the record writes [] for no owners or blockers, never null.
  std::optional<std::vector<ownerSnapshot>> Owners;
  std::optional<std::vector<protocol::MaintenanceBlocker>> Blockers;
  std::string Registry;
};
QUELT_JSON_RECORD(workDigest, (Instance, "Instance"), (Revision, "Revision"), (Owners, "Owners"),
                  (Blockers, "Blockers"), (Registry, "Registry"));

Error refusal(std::string_view code) { return newMaintenanceError(std::string(code)); }

bool isHex(std::string_view s, bool lower_only) {
  return std::all_of(s.begin(), s.end(), [lower_only](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
           (!lower_only && c >= 'A' && c <= 'F');
  });
}

bool isLiveRun(const protocol::RunState& run) { return isLiveRunState(run.State); }

// The owner's current run, when the journal names one it holds.
const protocol::RunState* currentRun(const inFlightTurn& owner) {
  auto it = owner.ledger.Runs->find(owner.ledger.CurrentRunID);
  return it == owner.ledger.Runs->end() ? nullptr : &it->second;
}

// True when the owner is held up only by cleanup of its current run that can be tried again: its
// journal loaded, no durability is pending and the run is not listed in CloudTurns. unknownOwner
// uses this to keep such a blocked owner from counting as unknown.
bool retryableRunCleanup(const inFlightTurn& owner) {
  if (owner.loadErr || owner.durabilityPending) return false;
  const protocol::RunState* run = currentRun(owner);
  if (run == nullptr || owner.ledger.CloudTurns.contains(run->RunID)) return false;
  return owner.blockedErr || run->CleanupPending;
}

bool unknownOwner(const inFlightTurn& owner) {
  return owner.loadErr || owner.durabilityPending ||
         (owner.blockedErr && !retryableRunCleanup(owner));
}

// Live runs and runs whose cleanup is pending.
int64_t heldRuns(const inFlightTurn& owner) {
  int64_t n = 0;
  // The || adds one per run, so a live run whose cleanup is also pending counts once.
  for (const auto& [id, run] : *owner.ledger.Runs) n += isLiveRun(run) || run.CleanupPending;
  return n;
}

}  // namespace

MaintenanceCoordinator::MaintenanceCoordinator(RunLifecycle& lifecycle, MaintenanceHooks hooks)
    : lifecycle_(lifecycle),
      control_(lifecycle.control()),
      hooks_(std::move(hooks)),
      expiryGuard_(std::make_shared<ExpiryGuard>()) {
  MutexLock lock(expiryGuard_->mu);
  expiryGuard_->self = this;
}

MaintenanceCoordinator::~MaintenanceCoordinator() {
  {
    // Taking the guard's lock waits for an expiry callback already under way; later callbacks find
    // self null and return.
    MutexLock lock(expiryGuard_->mu);
    expiryGuard_->self = nullptr;
  }
  // Drain tasks use this object and its members, so they must end before those go away.
  drainTasks_.Wait();
}

// ---- host hooks ----

Error MaintenanceCoordinator::SetMaintenanceCoordinator(const std::string& instance_id,
                                                        MaintenanceFence fence) {
  if (TrimSpace(instance_id).empty() || !fence) return refusal("MAINTENANCE_UNAVAILABLE");
  MutexLock lock(control_.inFlightMu());
  // The first installation stands; a second one is refused even with the same id.
  if (maintenance_) return refusal("MAINTENANCE_CONFLICT");
  maintenance_.emplace();
  maintenance_->instanceID = instance_id;
  maintenance_->fence = std::move(fence);
  return {};
}

Error MaintenanceCoordinator::SetMaintenanceDrainCoordinator(
    std::function<void()> stop_shell_work) {
  MutexLock lock(control_.inFlightMu());
  // Needs the control installed first and no current operation, because a drain copies the stop
  // function when it is started.
  if (!maintenance_ || !stop_shell_work || !maintenance_->current.empty()) {
    return refusal("MAINTENANCE_UNAVAILABLE");
  }
  maintenance_->stopShellWork = std::move(stop_shell_work);
  return {};
}

// ---- admission and leases ----

MaintenanceCoordinator::maintenanceOperation* MaintenanceCoordinator::currentLocked() {
  if (!maintenance_ || maintenance_->current.empty()) return nullptr;
  // Entries are not erased from operations, so a non-empty current names an existing one. Map
  // nodes do not move, so the pointer survives later insertions.
  return &maintenance_->operations.at(maintenance_->current);
}

void MaintenanceCoordinator::maintenanceExpiredLocked() {
  maintenanceOperation* op = currentLocked();
  // Only a held operation can expire; a fenced or draining one keeps the instance until the
  // process ends. The limit itself counts as expired: with ExpiresAt 30000 the operation is held
  // at 29999 and gone at 30000.
  if (op == nullptr || op->state != "held") return;
  if (hooks_.clock->Now().UnixMilli() < op->permit.ExpiresAt) return;
  op->state = "expired";
  maintenance_->current.clear();
  if (hooks_.Wake) hooks_.Wake();
}

Error MaintenanceCoordinator::maintenanceAdmissionLocked() {
  if (hooks_.Closed && hooks_.Closed()) return refusal("MAINTENANCE_UNAVAILABLE");
  if (hooks_.StartupPending && hooks_.StartupPending()) return refusal("REMOTE_MAINTENANCE");
  if (hooks_.DrainWaitsForMaintenance && hooks_.DrainWaitsForMaintenance()) {
    return refusal("DEPLOYMENT_DRAINING");
  }
  if (hooks_.ProfileSwitching && hooks_.ProfileSwitching()) {
    return refusal("agent_profile_switch_pending");
  }
  // Applied before the check below, so an operation past its time does not go on refusing work
  // until the timer fires.
  maintenanceExpiredLocked();
  if (currentLocked() != nullptr) return refusal("REMOTE_MAINTENANCE");
  return {};
}

// Counts one unit of work from admission until the returned function first runs. The key is the
// freshly raised workRevision_, unique because that counter only grows, and it finds the cancel
// function again at release. The returned function uses this object, so it must not outlive the
// coordinator.
Result<std::function<void()>> MaintenanceCoordinator::acquireMaintenanceWorkLease(
    CancelFunc cancel, bool legacy_history) {
  uint64_t key = 0;
  {
    MutexLock lock(control_.inFlightMu());
    QUELT_RETURN_IF_ERROR(maintenanceAdmissionLocked());
    ++maintenanceWork_;
    if (legacy_history) ++legacyHistoryWork_;
    key = ++workRevision_;
    if (cancel) workerCancels_[key] = std::move(cancel);
  }
  // Copies of the returned function share this flag, so a second call, even through another copy,
  // does not lower the count again.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return std::function<void()>([this, key, legacy_history, released] {
    if (!released->exchange(true)) releaseLease(key, legacy_history);
  });
}

void MaintenanceCoordinator::releaseLease(uint64_t key, bool legacy_history) {
  MutexLock lock(control_.inFlightMu());
  --maintenanceWork_;
  if (legacy_history) --legacyHistoryWork_;
  workerCancels_.erase(key);
  ++workRevision_;
  // Comes after the counts are lowered, since this release may be the one that brings the work to
  // zero.
  if (hooks_.MaybeFinishRestartDrain) hooks_.MaybeFinishRestartDrain();
}

MaintenanceWork MaintenanceCoordinator::acquireMaintenanceWork() {
  Result<std::function<void()>> lease = acquireMaintenanceWorkLease(nullptr, false);
  if (!lease.ok()) {
    const auto* m = As<maintenanceError>(lease.err());
    return {.refusal = m != nullptr ? m->code : std::string("MAINTENANCE_UNAVAILABLE")};
  }
  return {.release = std::move(*lease)};
}

// Copies the functions under the lock and calls them without it: a cancelled worker may release
// its lease at once, which takes the same lock and erases from workerCancels_.
void MaintenanceCoordinator::cancelMaintenanceWorkers() {
  std::vector<CancelFunc> cancels;
  {
    MutexLock lock(control_.inFlightMu());
    for (const auto& [key, cancel] : workerCancels_) cancels.push_back(cancel);
  }
  for (CancelFunc& cancel : cancels) cancel();
}

// ---- observation ----

MaintenanceCoordinator::Observation MaintenanceCoordinator::maintenanceObservationLocked() {
  control_.assertInFlightHeld();
  // A failed load does not end the observation. The caller still gets blockers and a digest beside
  // the error.
  bool unavailable = static_cast<bool>(control_.loadPersistedRunOwnersLocked());
  std::map<std::string, int64_t> counts;
  std::vector<ownerSnapshot> owners;
  for (const auto& [sid, owner] : control_.ownersLocked()) {
    if (retryableRunCleanup(*owner)) ++counts["run_cleanup"];
    const bool unknown = unknownOwner(*owner);
    // An owner at revision 0 with nothing going on is left out, so its mere presence in the map
    // does not alter the digest.
    if (owner->ledger.Revision != 0 || owner->executing || owner->toolWork != 0 || unknown) {
      owners.push_back({sid, owner->ledger.Revision, owner->executing, owner->toolWork, unknown});
    }
    const int64_t runs = heldRuns(*owner);
    // An executing owner without held runs counts as one run; otherwise the held runs alone count.
    // Executing with 0 held gives 1, executing with 2 held gives 2.
    counts["run"] += runs == 0 && owner->executing ? 1 : runs;
    counts["tool"] += owner->toolWork;
    unavailable |= unknown;
  }
  // The owner map is ordered by session id already; sorting keeps the digest's order explicit.
  std::sort(owners.begin(), owners.end(),
            [](const ownerSnapshot& a, const ownerSnapshot& b) { return a.Session < b.Session; });
  // HTTP leases are included in maintenanceWork_, so each active one with a kind moves from
  // "worker" to its own count. With 3 units, of which one is an http and one a terminal lease, the
  // result is http 1, terminal 1, worker 1. A lease without a kind stays under worker.
  int64_t worker = maintenanceWork_;
  for (const auto& [id, held] : httpLeases_) {
    auto kind = leaseKinds_.find(id);
    if (!held || kind == leaseKinds_.end() || kind->second.empty()) continue;
    ++counts[kind->second];
    --worker;
  }
  counts["worker"] = worker;
  std::string registry = "idle";
  if (hooks_.ObserveRegistry) {
    auto [seen, err] = hooks_.ObserveRegistry();
    if (seen.Recovered) ++counts["recovered_work"];
    if (err) {
      unavailable = true;
      registry = "unknown";
    } else {
      registry = seen.Busy ? "busy" : "idle";
    }
  }
  if (unavailable) ++counts["unknown"];
  Observation out;
  // The map yields kinds in name order, which keeps the digest stable, and zero counts created by
  // the additions above are dropped.
  for (const auto& [kind, count] : counts) {
    if (count > 0) out.blockers.push_back({kind, count});
  }
  workDigest digest{maintenance_ ? maintenance_->instanceID : "", workRevision_, std::move(owners),
                    out.blockers, registry};
  Result<std::string> encoded = json::Marshal(digest);
  // An empty snapshot marks a failed encoding. It can match no draining begin, which accepts only
  // 64 characters.
  out.snapshot = encoded.ok() ? Sha256Hex(*encoded) : std::string();
  if (unavailable || counts["recovered_work"] > 0) out.err = refusal("MAINTENANCE_UNAVAILABLE");
  return out;
}

// Stops at the first obstacle, unlike the observation. Work that may still end gives REMOTE_BUSY;
// state that cannot be read gives MAINTENANCE_UNAVAILABLE. The count is a parameter so that
// "begin" can first leave out the legacy-history leases.
Error MaintenanceCoordinator::maintenanceIdleWithWorkLocked(int64_t work) {
  control_.assertInFlightHeld();
  if (work != 0) return refusal("REMOTE_BUSY");
  if (control_.loadPersistedRunOwnersLocked()) return refusal("MAINTENANCE_UNAVAILABLE");
  for (const auto& [sid, owner] : control_.ownersLocked()) {
    if (unknownOwner(*owner)) return refusal("MAINTENANCE_UNAVAILABLE");
    if (retryableRunCleanup(*owner) || owner->executing || owner->toolWork > 0 ||
        heldRuns(*owner) > 0) {
      return refusal("REMOTE_BUSY");
    }
  }
  if (hooks_.ObserveRegistry) {
    auto [seen, err] = hooks_.ObserveRegistry();
    if (err) {
      return refusal(Is(err, tools::ErrManagedWorkBusy) ? "REMOTE_BUSY"
                                                        : "MAINTENANCE_UNAVAILABLE");
    }
    if (seen.Busy) return refusal("REMOTE_BUSY");
  }
  return {};
}

protocol::MaintenanceState MaintenanceCoordinator::maintenanceStateLocked() {
  // The observation's error is not passed on, but its cause still shows as an "unknown" or
  // "recovered_work" blocker.
  Observation seen = maintenanceObservationLocked();
  protocol::MaintenanceState state;
  state.InstanceID = maintenance_ ? maintenance_->instanceID : "";
  state.State = "idle";
  state.WorkSnapshot = std::move(seen.snapshot);
  state.Blockers = std::move(seen.blockers);
  if (const maintenanceOperation* op = currentLocked()) {
    state.State = op->state;
    state.OperationID = op->permit.OperationID;
    state.TargetVersion = op->permit.TargetVersion;
    state.CandidateSHA256 = op->permit.CandidateSHA256;
    state.ExpiresAt = op->permit.ExpiresAt;
    state.DrainError = op->drainError;
  }
  return state;
}

std::shared_ptr<protocol::EventMaintenance> MaintenanceCoordinator::answerLocked(
    const maintenanceOperation* with_permit) {
  auto event = std::make_shared<protocol::EventMaintenance>();
  event->State = maintenanceStateLocked();
  // The permit holds the lease id that fence and abort must quote, so "get" and "abort" answers go
  // out without it.
  if (with_permit != nullptr) event->Permit = with_permit->permit;
  return event;
}

// ---- the maintenance op ----

void MaintenanceCoordinator::armExpiryLocked() {
  std::weak_ptr<ExpiryGuard> weak = expiryGuard_;
  expiryTimer_ = hooks_.clock->AfterFunc(kMaintenanceLeaseTTL, [weak] {
    std::shared_ptr<ExpiryGuard> guard = weak.lock();
    if (!guard) return;
    // Held for the whole callback, so the destructor cannot finish in the middle of it. The order
    // is this lock, then inFlightMu; code holding inFlightMu must not take the guard's lock.
    MutexLock lock(guard->mu);
    if (guard->self == nullptr) return;
    MutexLock in_flight(guard->self->control_.inFlightMu());
    guard->self->maintenanceExpiredLocked();
  });
}

// Stores a new held operation and makes it current. With the clock at 1000000 ms and a lease of 30
// s, ExpiresAt is 1030000. If no random lease id can be read, nothing is stored. A draining begin
// overwrites state and expiry before the lock is dropped.
Result<MaintenanceCoordinator::maintenanceOperation*> MaintenanceCoordinator::createOperationLocked(
    const protocol::OpMaintenance& op) {
  Result<std::string> lease = ReadRandomHex(32);
  if (!lease.ok()) return refusal("MAINTENANCE_UNAVAILABLE");
  maintenanceOperation created;
  created.permit = {maintenance_->instanceID, op.OperationID,     *lease,
                    op.TargetVersion,         op.CandidateSHA256, 0};
  created.permit.ExpiresAt =
      hooks_.clock->Now().UnixMilli() +
      std::chrono::duration_cast<std::chrono::milliseconds>(kMaintenanceLeaseTTL).count();
  created.state = "held";
  maintenance_->current = op.OperationID;
  maintenanceOperation& stored = maintenance_->operations[op.OperationID] = std::move(created);
  return &stored;
}

Result<std::shared_ptr<protocol::EventMaintenance>> MaintenanceCoordinator::applyMaintenance(
    const protocol::OpMaintenance& op) {
  std::function<void()> start_drain;
  // The lambda bounds the lock's life. start_drain may be filled in even when the answer is a
  // refusal, as when a fence restarts a failed drain.
  Result<std::shared_ptr<protocol::EventMaintenance>> answer = [&] {
    MutexLock lock(control_.inFlightMu());
    return applyMaintenanceLocked(op, start_drain);
  }();
  // The drain stops work that takes the lock itself.
  if (start_drain) start_drain();
  return answer;
}

Result<std::shared_ptr<protocol::EventMaintenance>> MaintenanceCoordinator::applyMaintenanceLocked(
    const protocol::OpMaintenance& op, std::function<void()>& start_drain) {
  {
    control_.assertInFlightHeld();
    if (!maintenance_) return refusal("MAINTENANCE_UNAVAILABLE");
    // Checked before "get" as well, so an op meant for another instance learns nothing about this
    // one.
    if (op.InstanceID != maintenance_->instanceID) return refusal("RUNTIME_IDENTITY_CHANGED");
    maintenanceExpiredLocked();
    if (op.Action == "get") return answerLocked(nullptr);
    if (op.OperationID.empty() || TrimSpace(op.OperationID) != op.OperationID ||
        op.OperationID.size() > 256) {
      return refusal("INVALID_MAINTENANCE_REQUEST");
    }
    auto previous_it = maintenance_->operations.find(op.OperationID);
    maintenanceOperation* previous =
        previous_it == maintenance_->operations.end() ? nullptr : &previous_it->second;
    // Copies the id, the stops and the stop function while the lock is held, so the task does not
    // read maintenance_ until it locks at its end.
    auto drain_starter = [this](const maintenanceOperation& target) {
      return [this, id = target.permit.OperationID, stops = target.stops,
              stop = maintenance_->stopShellWork] {
        drainTasks_.Go([this, id, stops, stop] { drainMaintenanceWork(id, stops, stop); });
      };
    };

    if (op.Action == "fence" || op.Action == "abort") {
      if (previous == nullptr || op.LeaseID != previous->permit.LeaseID) {
        return refusal("MAINTENANCE_CONFLICT");
      }
      if (previous->state == "expired" || previous->state == "aborted") {
        // Repeating an abort succeeds, so a caller that lost the first answer can send it again.
        if (op.Action == "abort" && previous->state == "aborted") return answerLocked(nullptr);
        return refusal("MAINTENANCE_LEASE_EXPIRED");
      }
      if (maintenance_->current != op.OperationID) return refusal("MAINTENANCE_CONFLICT");
      if (op.Action == "fence") {
        if (Error busy = maintenanceIdleWithWorkLocked(maintenanceWork_)) {
          // The fence is refused while work remains. If the last drain ended with an error and
          // none is running, the refused fence also starts it again with the same stops, so a
          // caller retries a drain by repeating the fence.
          if (previous->state == "draining" && !previous->drainError.empty() &&
              !previous->drainRunning) {
            previous->drainRunning = true;
            start_drain = drain_starter(*previous);
          }
          return busy;
        }
        // Set before the hook runs and kept if the hook fails. The outcome is then unknown, so the
        // operation can neither expire nor be aborted, but the same fence can be sent again.
        previous->state = "fenced";
        if (maintenance_->fence(previous->permit)) return refusal("MAINTENANCE_FENCE_UNKNOWN");
        return answerLocked(previous);
      }
      // Neither state can be taken back: the hook may have been called, or work may already have
      // been told to stop.
      if (previous->state == "fenced" || previous->state == "draining") {
        return refusal("MAINTENANCE_CONFLICT");
      }
      previous->state = "aborted";
      maintenance_->current.clear();
      if (hooks_.Wake) hooks_.Wake();
      return answerLocked(nullptr);
    }
    if (op.Action != "begin" && op.Action != "begin_draining") {
      return refusal("INVALID_MAINTENANCE_REQUEST");
    }
    if (op.CandidateSHA256.size() != 64 || !isHex(op.CandidateSHA256, true) ||
        TrimSpace(op.TargetVersion).empty() || op.TargetVersion.size() > 128) {
      return refusal("INVALID_MAINTENANCE_REQUEST");
    }
    if (previous != nullptr) {
      // Only begin_draining stores a snapshot, so a non-empty one tells which action created the
      // operation. A repeated begin must match in action and values; it then gets the existing
      // permit instead of a second operation.
      const bool draining_op = !previous->expectedSnapshot.empty();
      if (op.TargetVersion != previous->permit.TargetVersion ||
          op.CandidateSHA256 != previous->permit.CandidateSHA256 ||
          op.ExpectedWorkSnapshot != previous->expectedSnapshot ||
          (op.Action == "begin_draining") != draining_op) {
        return refusal("MAINTENANCE_CONFLICT");
      }
      if (previous->state == "expired" || previous->state == "aborted") {
        return refusal("MAINTENANCE_LEASE_EXPIRED");
      }
      return answerLocked(currentLocked());
    }
    if (currentLocked() != nullptr) return refusal("REMOTE_MAINTENANCE");

    if (op.Action == "begin") {
      if (!op.ExpectedWorkSnapshot.empty()) return refusal("INVALID_MAINTENANCE_REQUEST");
      // The first check ignores legacy-history work, so the import is paused only when nothing
      // else is in the way. With one unit, a legacy lease, it sees 0 and passes. The second check
      // counts it again, so this begin is refused with REMOTE_BUSY if the lease is still out, and
      // a later one can succeed.
      QUELT_RETURN_IF_ERROR(maintenanceIdleWithWorkLocked(maintenanceWork_ - legacyHistoryWork_));
      if (hooks_.PauseLegacyHistory) hooks_.PauseLegacyHistory();
      QUELT_RETURN_IF_ERROR(maintenanceIdleWithWorkLocked(maintenanceWork_));
      QUELT_ASSIGN_OR_RETURN(maintenanceOperation * created, createOperationLocked(op));
      armExpiryLocked();
      return answerLocked(created);
    }
    if (!maintenance_->stopShellWork || op.ExpectedWorkSnapshot.size() != 64) {
      return refusal("INVALID_MAINTENANCE_REQUEST");
    }
    Observation seen = maintenanceObservationLocked();
    if (seen.err) return seen.err;
    // The caller agrees to stop exactly the work it has seen. A lease taken or released since then
    // raises workRevision_ and so changes the digest.
    if (seen.snapshot != op.ExpectedWorkSnapshot) return refusal("MAINTENANCE_WORK_CHANGED");
    std::vector<protocol::OpInterrupt> stops;
    // Collected under the same lock as the comparison above, so the stops name runs covered by the
    // matched snapshot. Runs that only need their cleanup retried are included.
    for (const auto& [sid, owner] : control_.ownersLocked()) {
      const protocol::RunState* run = currentRun(*owner);
      if ((run != nullptr && isLiveRun(*run)) || retryableRunCleanup(*owner)) {
        protocol::OpInterrupt stop;
        stop.SessionID = sid;
        stop.RunID = owner->ledger.CurrentRunID;
        stop.Reason = "server_upgrade";
        stops.push_back(std::move(stop));
      }
    }
    QUELT_ASSIGN_OR_RETURN(maintenanceOperation * created, createOperationLocked(op));
    created->state = "draining";
    created->expectedSnapshot = op.ExpectedWorkSnapshot;
    // A draining operation has no time limit: no timer is armed, and expiry passes over any state
    // but held.
    created->permit.ExpiresAt = 0;
    created->stops = std::move(stops);
    created->drainRunning = true;
    start_drain = drain_starter(*created);
    return answerLocked(created);
  }
}

// Tries each step even when an earlier one failed and folds the failures into one error, which
// allows a later fence to start the drain again. A clean pass does not prove the instance idle;
// the fence checks that.
void MaintenanceCoordinator::drainMaintenanceWork(std::string operation_id,
                                                  std::vector<protocol::OpInterrupt> stops,
                                                  std::function<void()> stop_shell_work) {
  if (stop_shell_work) stop_shell_work();
  cancelMaintenanceWorkers();
  bool failed = false;
  for (const protocol::OpInterrupt& stop : stops) {
    failed |= static_cast<bool>(lifecycle_.interruptExactRun(stop).second);
  }
  if (hooks_.RequestRegistryDrain) failed |= static_cast<bool>(hooks_.RequestRegistryDrain());
  MutexLock lock(control_.inFlightMu());
  // Both fields change under one lock, so a fence sees either a running drain or its final
  // outcome.
  maintenanceOperation& op = maintenance_->operations.at(operation_id);
  op.drainRunning = false;
  op.drainError = failed ? "MAINTENANCE_STOP_UNCONFIRMED" : "";
}

// ---- HTTP work leases ----

Result<std::shared_ptr<protocol::EventWorkLease>> MaintenanceCoordinator::applyWorkLease(
    const protocol::OpWorkLease& op) {
  const size_t n = op.LeaseID.size();
  // The id needs an even number of hex digits, from 32 to 128, in either case. It is used as
  // written, so the same digits in another case are another lease.
  if (n % 2 != 0 || n < 32 || n > 128 || !isHex(op.LeaseID, false) ||
      (op.Action != "acquire" && op.Action != "release") ||
      (!op.Kind.empty() && op.Kind != "http" && op.Kind != "terminal")) {
    return refusal("INVALID_MAINTENANCE_REQUEST");
  }
  auto answer = std::make_shared<protocol::EventWorkLease>();
  answer->LeaseID = op.LeaseID;
  MutexLock lock(control_.inFlightMu());
  control_.assertInFlightHeld();
  // An id is active when its entry is true, spent when false, and unseen when there is none.
  // Acquiring an active id again with the same kind succeeds without being counted twice.
  auto seen = httpLeases_.find(op.LeaseID);
  if (op.Action == "acquire") {
    if (seen != httpLeases_.end() && seen->second) {
      if (leaseKinds_[op.LeaseID] != op.Kind) return refusal("MAINTENANCE_CONFLICT");
      return answer;
    }
    if (seen != httpLeases_.end()) return refusal("WORK_LEASE_RELEASED");
    if (Error err = maintenanceAdmissionLocked()) {
      // The refused id is recorded as spent, so a late repeat of this acquire cannot start work
      // once admission opens again. The caller needs a new id.
      httpLeases_[op.LeaseID] = false;
      return err;
    }
    httpLeases_[op.LeaseID] = true;
    leaseKinds_[op.LeaseID] = op.Kind;
    ++maintenanceWork_;
    ++workRevision_;
    return answer;
  }
  // Only an active lease lowers the count, so releasing twice does no harm.
  if (seen != httpLeases_.end() && seen->second) {
    --maintenanceWork_;
    ++workRevision_;
  }
  // Written even for an unseen id, so an acquire that arrives after its own release is refused.
  httpLeases_[op.LeaseID] = false;
  if (hooks_.MaybeFinishRestartDrain) hooks_.MaybeFinishRestartDrain();
  answer->Released = true;
  return answer;
}

// ---- answers ----

void MaintenanceCoordinator::emitMaintenanceError(const std::string& id, const Error& err) {
  const auto* m = As<maintenanceError>(err);
  // Any other kind of error is reported under the general code, and its own text stays out of the
  // event.
  const std::string code = m != nullptr ? m->code : "MAINTENANCE_UNAVAILABLE";
  auto event = std::make_shared<protocol::EventError>();
  event->ID = id;
  event->Code = code;
  event->Message = code;
  if (hooks_.Emit) hooks_.Emit(std::move(event));
}

// Copies the op's id onto the answer, which applyMaintenance leaves unset, so the sender can pair
// the two. A drain may already be running when the answer goes out.
void MaintenanceCoordinator::dispatchMaintenance(const protocol::OpMaintenance& op) {
  Result<std::shared_ptr<protocol::EventMaintenance>> answer = applyMaintenance(op);
  if (!answer.ok()) return emitMaintenanceError(op.ID, answer.err());
  (*answer)->ID = op.ID;
  if (hooks_.Emit) hooks_.Emit(std::move(*answer));
}

void MaintenanceCoordinator::dispatchWorkLease(const protocol::OpWorkLease& op) {
  Result<std::shared_ptr<protocol::EventWorkLease>> answer = applyWorkLease(op);
  if (!answer.ok()) return emitMaintenanceError(op.ID, answer.err());
  (*answer)->ID = op.ID;
  if (hooks_.Emit) hooks_.Emit(std::move(*answer));
}

}  // namespace quelt::agent
