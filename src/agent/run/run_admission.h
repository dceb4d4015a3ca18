// Run admission: decides under inFlightMu whether a run may start in a session and, if so,
// commits it as the session's current run and installs a fresh run owner for it. Also the run
// ids, the executor identity stamped on new runs, the publication of a run's acceptance and the
// residual-work check before a session is reused.
//
// The Agent holds one RunAdmission beside its RunControl and supplies what admission asks of
// the rest of the agent through RunAdmissionHooks; every hook is called with inFlightMu held and
// must not call back into run control. A hook left empty is a service that is not installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/run/run_control.h"
#include "base/context.h"
#include "protocol/run_records.h"
#include "tools/execution_limiter.h"

namespace quelt::agent {

// "run_" and 32 lower-case hexadecimal digits from the cryptographic random source; "run_" and
// the Unix time in nanoseconds if that source fails.
std::string newRunID();

struct RunAdmissionHooks {
  bool PersonalContent = false;
  bool WebRuntime = false;  // the hosted ("web") runtime profile
  int MaxConcurrentRuns = 0;
  tools::ExecutionLimiter Limiter;  // the absent limiter: capacity by MaxConcurrentRuns
  std::function<std::string()> ProfileName;
  std::function<bool()> AccountProfileSyncPending;
  std::function<bool(const std::string& sid)> BioIdleCleanup;
  std::function<bool(const std::string& sid)> SessionDeleted;
  // The tool registry's current background-wake generation of the session; none without a
  // registry.
  std::function<std::optional<uint64_t>(const std::string& sid)> BackgroundWakeGeneration;
  // The refusal while the agent drains for a restart; none otherwise.
  std::function<Error()> DrainingForRestart;
  std::function<Error()> MaintenanceAdmission;
  std::function<void(const std::string& sid, inFlightTurn& owner)> SettleRunSteer;
  std::function<Error(const std::string& sid)> BindExecutionTarget;
  std::function<Error(const std::string& sid, const std::string& key, int64_t started_at,
                      const std::string& run_id)>
      RecordSessionActivity;
  std::function<bool()> RecoveryResolverInstalled;
  std::function<int(const std::string& sid)> TenantLimitExempt;
  std::function<bool(const std::string& sid)> HasSessionBackgroundWork;
};

// The outcome of an admission: the new owner (none for a duplicate or a refusal), whether the
// run was already known, the run's record or projection, and the refusal.
struct RunAdmissionResult {
  std::shared_ptr<inFlightTurn> owner;
  bool duplicate = false;
  protocol::RunState run;
  Error err;
};

class RunAdmission {
 public:
  RunAdmission(RunControl& control, RunAdmissionHooks hooks);

  using AdmissionGuard = std::function<Error(const protocol::RunState& run)>;
  using ResidualChecker =
      std::function<std::pair<bool, Error>(const std::string& sid, const std::string& run_id)>;
  void SetRunAdmissionGuard(AdmissionGuard guard);
  void SetRunResidualChecker(ResidualChecker checker);

  RunAdmissionResult admitRunWithActivity(std::string_view raw_sid, std::string run_id,
                                          CancelFunc cancel, bool resume, bool publish_activity,
                                          std::optional<uint64_t> wake_generation);
  RunAdmissionResult admitRun(std::string_view raw_sid, std::string run_id, CancelFunc cancel,
                              bool resume, std::optional<uint64_t> wake_generation = std::nullopt);
  // Records that the turn's input was stored: the projection to announce as "admitted".
  Result<protocol::RunState> publishRunActivity(std::string_view sid,
                                                const std::shared_ptr<inFlightTurn>& owner);
  // Moves a run that has not started any work to another session (a fork of the turn's
  // session): completed as "forked" in the source, current in the target.
  Result<std::shared_ptr<inFlightTurn>> transferUnstartedRun(
      std::string_view source, std::string_view target, const std::shared_ptr<inFlightTurn>& owner);
  // Loads an existing session's metadata into the session cache before the lock is taken.
  void warmRunSession(const std::string& sid);

  // The target and id written into new runs; computed once.
  Result<protocol::RunExecutor> runExecutorLocked();
  Error checkLocalResidualLocked(const std::string& sid, const inFlightTurn& owner);
  // The installed residual checker (inFlightMu held); empty when none.
  const ResidualChecker& residualCheckerLocked() const { return residualChecker_; }

 private:
  RunAdmissionResult admitLocked(const std::string& sid, const std::string& run_id,
                                 CancelFunc cancel, bool resume, bool publish_activity,
                                 std::optional<uint64_t> wake_generation);
  // The execution slot for a new run; none when capacity is reached.
  std::pair<std::function<void()>, bool> takeSlotLocked(const std::string& sid);
  void recordActivity(const std::string& sid, const protocol::RunState& run,
                      std::string_view failure_message);
  // A hold on the cached session, for the run's life.
  std::function<void()> holdSession(const std::string& sid);

  RunControl& control_;
  const RunAdmissionHooks hooks_;
  AdmissionGuard admissionGuard_;                  // guarded by inFlightMu
  ResidualChecker residualChecker_;                // guarded by inFlightMu
  std::optional<protocol::RunExecutor> executor_;  // guarded by inFlightMu
};

}  // namespace quelt::agent
