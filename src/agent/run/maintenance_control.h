// The agent's side of taking a runtime instance out of service: the maintenance control an
// upgrade controller drives through the "maintenance" op (get, begin, begin_draining, fence,
// abort), the one admission check every start of new work passes, the count of work in
// progress (internal leases and the host's "work_lease" leases), the observation of that work as
// blockers and a digest, the idle check and the drain.
//
// The Agent holds one MaintenanceCoordinator beside its run control and installs it as its
// maintenance gate. Everything is guarded by the Agent's inFlightMu (run control's lock);
// functions ending in Locked expect it held. The fence hook is called with the lock held; the
// shell-work stop, worker cancels, interrupts and the registry drain run in the drain task
// without it. Nothing here is stored: a restart begins idle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/events/events.h"
#include "agent/run/run_lifecycle.h"
#include "agent/services/maintenance_gate.h"
#include "base/clock.h"
#include "base/task.h"
#include "protocol/settings_events.h"
#include "protocol/settings_ops.h"
#include "protocol/workspace_records.h"
#include "tools/session_background.h"

namespace quelt::agent {

// How long a "begin" holds the instance unless it is fenced or aborted first.
inline constexpr std::chrono::seconds kMaintenanceLeaseTTL{30};

using MaintenanceFence = std::function<Error(const protocol::MaintenancePermit&)>;

// What maintenance asks of the rest of the agent. Hooks marked "held" are called with inFlightMu
// held; an empty hook is a service that is not there.
struct MaintenanceHooks {
  std::function<bool()> Closed;
  // The start-up controller exists and is not open yet.
  std::function<bool()> StartupPending;
  // held: a restart or deployment drain waits for maintenance work.
  std::function<bool()> DrainWaitsForMaintenance;
  // held: an agent-profile switch is in progress.
  std::function<bool()> ProfileSwitching;
  // held: cancels the legacy-history import (which then releases its lease).
  std::function<void()> PauseLegacyHistory;
  // The tool registry's background work; empty without a registry.
  std::function<std::pair<tools::MaintenanceWorkObservation, Error>()> ObserveRegistry;
  std::function<Error()> RequestRegistryDrain;
  // held: lets a restart drain waiting for the last work finish.
  std::function<void()> MaybeFinishRestartDrain;
  // Signals the background wake watcher without waiting.
  std::function<void()> Wake;
  std::function<void(MutableEventPtr)> Emit;
  const Clock* clock = &RealClock();
};

class MaintenanceCoordinator final : public MaintenanceGate {
 public:
  MaintenanceCoordinator(RunLifecycle& lifecycle, MaintenanceHooks hooks);
  ~MaintenanceCoordinator() override;
  MaintenanceCoordinator(const MaintenanceCoordinator&) = delete;
  MaintenanceCoordinator& operator=(const MaintenanceCoordinator&) = delete;

  // ---- host hooks, installed once ----
  Error SetMaintenanceCoordinator(const std::string& instance_id, MaintenanceFence fence);
  Error SetMaintenanceDrainCoordinator(std::function<void()> stop_shell_work);

  // The runtime instance id of the installed maintenance control; none without one (held).
  std::optional<std::string> runtimeInstanceIDLocked() const {
    if (!maintenance_) return std::nullopt;
    return maintenance_->instanceID;
  }

  // ---- admission and leases ----
  // Whether new work may start now (held).
  Error maintenanceAdmissionLocked();
  // One unit of work maintenance waits for; the release acts once.
  Result<std::function<void()>> acquireMaintenanceWorkLease(CancelFunc cancel, bool legacy_history);
  // The gate's form: a lease without cancel function, or the refusal's code.
  MaintenanceWork acquireMaintenanceWork() override;
  void cancelMaintenanceWorkers();
  // Raised at every admission and release of run work (held).
  void noteRunWorkLocked() { ++workRevision_; }
  // Work in progress that a deployment drain waits for (held).
  int64_t maintenanceWorkLocked() const { return maintenanceWork_; }

  // ---- the protocol ops ----
  Result<std::shared_ptr<protocol::EventMaintenance>> applyMaintenance(
      const protocol::OpMaintenance& op);
  Result<std::shared_ptr<protocol::EventWorkLease>> applyWorkLease(const protocol::OpWorkLease& op);
  void dispatchMaintenance(const protocol::OpMaintenance& op);
  void dispatchWorkLease(const protocol::OpWorkLease& op);
  void emitMaintenanceError(const std::string& id, const Error& err);

  // ---- observation ----
  struct Observation {
    std::string snapshot;
    std::vector<protocol::MaintenanceBlocker> blockers;
    Error err;
  };
  Observation maintenanceObservationLocked();
  Error maintenanceIdleWithWorkLocked(int64_t work);
  protocol::MaintenanceState maintenanceStateLocked();

 private:
  struct maintenanceOperation {
    protocol::MaintenancePermit permit;
    std::string state;
    std::string expectedSnapshot;
    std::string drainError;
    std::vector<protocol::OpInterrupt> stops;
    bool drainRunning = false;
  };
  struct maintenanceControl {
    std::string instanceID;
    std::string current;  // operation id; empty: idle
    std::map<std::string, maintenanceOperation> operations;
    MaintenanceFence fence;
    std::function<void()> stopShellWork;
  };

  Result<std::shared_ptr<protocol::EventMaintenance>> applyMaintenanceLocked(
      const protocol::OpMaintenance& op, std::function<void()>& start_drain);
  void maintenanceExpiredLocked();
  maintenanceOperation* currentLocked();
  Result<maintenanceOperation*> createOperationLocked(const protocol::OpMaintenance& op);
  void armExpiryLocked();
  void drainMaintenanceWork(std::string operation_id, std::vector<protocol::OpInterrupt> stops,
                            std::function<void()> stop_shell_work);
  void releaseLease(uint64_t key, bool legacy_history);
  std::shared_ptr<protocol::EventMaintenance> answerLocked(const maintenanceOperation* with_permit);

  RunLifecycle& lifecycle_;
  RunControl& control_;
  const MaintenanceHooks hooks_;
  // Guarded by inFlightMu.
  std::optional<maintenanceControl> maintenance_;
  int64_t maintenanceWork_ = 0;
  int64_t legacyHistoryWork_ = 0;
  std::map<uint64_t, CancelFunc> workerCancels_;
  std::map<std::string, bool> httpLeases_;
  std::map<std::string, std::string> leaseKinds_;
  uint64_t workRevision_ = 0;
  // The expiry of the latest "begin"; an earlier one's operation is no longer current.
  std::unique_ptr<Timer> expiryTimer_;
  // Lets an expiry timer that fires while the coordinator goes away find it gone.
  struct ExpiryGuard {
    Mutex mu;
    MaintenanceCoordinator* self QUELT_GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<ExpiryGuard> expiryGuard_;
  // Last: joined first.
  TaskGroup drainTasks_;
};

}  // namespace quelt::agent
