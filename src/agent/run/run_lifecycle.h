// The life of a run after admission: how it ends (finishRun), how one named run is stopped
// (interruptExactRun), what clients are told about it (run-state answers and error codes), how
// a journal read back after a restart is reconciled, how the user's decisions and a new
// permission mode are committed into a waiting run, and how tool work and the stop of a
// session's background tasks keep a run executing until they end.
//
// The Agent holds one RunLifecycle beside its RunControl and RunAdmission and answers the
// protocol operations through it. Locking is RunControl's: everything that reads or writes an
// owner or a journal runs under the Agent's inFlightMu; functions ending in Locked expect it
// held. Events are sent, the background-stop task is started and execution slots and session
// holds are given back only after the lock is released. The host's hooks (recovery resolver,
// interaction and cancellation committers) are called with the lock held and must not call back
// into run control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events/events.h"
#include "agent/run/run_admission.h"
#include "agent/run/run_control.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "protocol/conversation_ops.h"
#include "protocol/run_records.h"

namespace quelt::agent {

// The refusal of a run control operation that names no run.
inline constexpr std::string_view kRunIDRequired = "RUN_ID_REQUIRED: explicit run_id is required";

// The machine code under which a run-control failure reaches clients; personal_content tells
// whether a missing session counts as "session_not_found".
std::string runControlErrorCode(const Error& err, bool personal_content);

// The stop of a session's background tasks begun for a stopped run (the tool registry's
// session background stop behind a small interface, so run control can be tested without one).
class RunBackgroundStop {
 public:
  virtual ~RunBackgroundStop() = default;
  // Waits until the session's background tasks have stopped; the error says why they could not.
  virtual Error StopAndWait(const Context& ctx) = 0;
  // Closes a completed stop; false while it is not complete or no longer the session's stop.
  virtual bool Release() = 0;
};

class RunLifecycle;

// The way back to a RunLifecycle for work that may outlive it: tool tasks belong to the process,
// not to the agent, so a tool's release, event or permission question may come after its agent
// is gone. The lifecycle clears the reference under its lock before it goes away (revoke); a
// caller that finds it set keeps that lock while it uses the lifecycle. Lock order: this lock
// before inFlightMu; nothing that holds it calls back into a context's run hooks.
class RunLifecycleRef {
 public:
  // fn(lifecycle) while the lifecycle lives, else gone.
  template <class R, class Fn>
  R With(R gone, Fn&& fn) {
    MutexLock lock(mu_);
    if (self_ == nullptr) return gone;
    return fn(*self_);
  }
  // fn(lifecycle) while the lifecycle lives; nothing otherwise.
  template <class Fn>
  void Do(Fn&& fn) {
    MutexLock lock(mu_);
    if (self_ != nullptr) fn(*self_);
  }

 private:
  friend class RunLifecycle;
  Mutex mu_;
  RunLifecycle* self_ QUELT_GUARDED_BY(mu_) = nullptr;
};

// What the run life cycle asks of the rest of the agent. Hooks marked "held" are called with
// inFlightMu held; an empty hook is a service that is not installed.
struct RunLifecycleHooks {
  bool PersonalContent = false;
  bool WebRuntime = false;
  // Sends an agent-wide event; empty: the agent delivers no events (failures are logged).
  std::function<void(MutableEventPtr)> Emit;
  // held: lets a restart drain waiting for the last run finish.
  std::function<void()> MaybeFinishRestartDrain;
  // held: settles the steer receipts of the owner's run.
  std::function<void(const std::string& sid, inFlightTurn& owner)> SettleRunSteer;
  // held: pauses the session's goal after its run was found interrupted by a restart.
  std::function<void(const std::string& sid)> PauseGoalAfterRestart;
  // held: the maintenance gate for new tool work; its refusal.
  std::function<Error()> MaintenanceAdmission;
  // held: raised at every admission and release of run work.
  std::function<void()> MaintenanceWorkChanged;
  // held, hosted runtime: the error that keeps the session's messages from being durable.
  std::function<Error(const std::string& sid)> SessionHistoryError;
  // held: makes a legacy session's folder exist (loads or creates the session and commits its
  // metadata once); without it nothing is created.
  std::function<Error(const std::string& sid)> EnsureSessionFolder;
  // held: begins the stop of the session's background tasks; none without a tool registry.
  std::function<std::shared_ptr<RunBackgroundStop>(const std::string& sid)>
      BeginSessionBackgroundStop;
  // Posts a turn-done signal for the session without waiting.
  std::function<void(const std::string& sid)> TurnDone;
};

class RunLifecycle {
 public:
  RunLifecycle(RunControl& control, RunAdmission& admission, RunLifecycleHooks hooks);
  // Revokes the reference and joins the background-stop tasks.
  ~RunLifecycle();
  RunLifecycle(const RunLifecycle&) = delete;
  RunLifecycle& operator=(const RunLifecycle&) = delete;

  // ---- hooks of the hosting server, each stored under inFlightMu ----
  using RecoveryResolver =
      std::function<Result<protocol::RunState>(const std::string& sid, const std::string& run_id)>;
  using InteractionCommitter = std::function<Result<protocol::RunInteractionResult>(
      const protocol::OpCommitRunInteraction& op)>;
  using CancellationCommitter =
      std::function<Error(const std::string& sid, const std::string& run_id)>;
  using SubagentApprovalFinalizer = std::function<Error(
      const std::string& sid, const std::string& run_id, const std::vector<std::string>& batches)>;
  void SetRunRecoveryResolver(RecoveryResolver resolver);
  bool recoveryResolverInstalledLocked() const;
  // Stores both committers (either may be empty); a finalizer is stored only when given.
  void SetRunInteractionCommitter(InteractionCommitter committer,
                                  CancellationCommitter cancellation,
                                  SubagentApprovalFinalizer finalizer = nullptr);
  // Finishes the approvals and questions that a sub-agent of the owner's run left open in the
  // given batches, through the hosting server's finaliser (called with inFlightMu held). Without
  // a finaliser nothing is to be done. When it fails while the owner is still the session's, the
  // run is left blocked and awaiting recovery, and cancelled, so that recovery takes it over.
  Error finishSubagentApprovals(const std::string& sid, const std::shared_ptr<inFlightTurn>& turn,
                                const std::vector<std::string>& batches);

  // ---- finish, interrupt, run state ----
  // Decides and commits the state the run reaches now that its root task (or its last tool work,
  // or its background stop) ended, and announces it. A stale owner does nothing.
  void finishRun(const std::string& sid, const std::shared_ptr<inFlightTurn>& owner);
  // Stops exactly the named run; its state after the decision.
  std::pair<protocol::RunState, Error> interruptExactRun(const protocol::OpInterrupt& op);
  // Answers "get_run_state" with one event under the operation id (nothing when ctx has ended).
  void dispatchRunState(const Context& ctx, const protocol::OpGetRunState& op);
  // Answers "interrupt": the run's state, or the refusal, under the operation id.
  void dispatchInterrupt(const protocol::OpInterrupt& op);
  void emitRunControlError(const std::string& id, const Error& err);

  // ---- recovery after a restart (held) ----
  Error recoverRunLocked(const std::string& sid, inFlightTurn& owner,
                         const std::string& requested_run);
  Error reconcileInterruptedRunLocked(const std::string& sid, inFlightTurn& owner);

  // ---- interactions and permission ----
  Result<protocol::RunInteractionResult> commitRunInteraction(
      const protocol::OpCommitRunInteraction& op);
  void dispatchRunInteraction(const protocol::OpCommitRunInteraction& op);
  Result<protocol::RunState> UpdateRunPermission(const Context& ctx, std::string_view session_id,
                                                 std::string_view run_id, std::string_view mode);

  // ---- run work ----
  // Counts one unit of tool work against the owner's run; the release (first call counts)
  // finishes the run when it was the last work of a run whose root task returned.
  Result<std::function<void()>> acquireRunWorkFor(const Context& ctx, const std::string& sid,
                                                  const std::shared_ptr<inFlightTurn>& owner);
  // The process is going away while the owner's run, its root task returned, still executes only
  // because of tool work that ignored its cancellation: that work ends with the process. Gives
  // back every outstanding unit at once (their own releases, arriving later, do nothing) and
  // finishes the run as the last release would. Nothing while the root task runs, a background
  // stop runs or no tool work is counted.
  void abandonToolWork(const std::string& sid, const std::shared_ptr<inFlightTurn>& owner);
  // Begins stopping the session's background tasks for the owner's run; the returned function
  // (none when nothing was begun) starts the waiting task and is called after the lock is freed.
  std::function<void()> beginRunBackgroundStopLocked(const std::string& sid,
                                                     const std::shared_ptr<inFlightTurn>& owner);

  // The reference that work outliving the lifecycle holds (tool releases, run contexts).
  const std::shared_ptr<RunLifecycleRef>& ref() const { return ref_; }
  // Clears the reference, waiting for the callers that use it; from then on they find the
  // lifecycle gone. Called by the owner before the members the hooks reach go away.
  void revoke();

  RunControl& control() const { return control_; }
  RunAdmission& admission() const { return admission_; }
  const RunLifecycleHooks& hooks() const { return hooks_; }

 private:
  void emit(MutableEventPtr event);
  void emitRunState(const std::string& id, protocol::RunState run, std::string disposition = "");
  // The owner and its recovered, durable journal for an operation naming requested_run.
  RunControl::OwnerResult loadRecoveredLocked(const std::string& sid,
                                              const std::string& requested_run);
  // The release of one unit of tool work admitted at epoch.
  void releaseRunWork(const std::string& sid, const std::shared_ptr<inFlightTurn>& owner,
                      uint64_t epoch);
  // The commit of the background stop's end, after its task waited.
  void finishBackgroundStop(const std::string& sid, const std::shared_ptr<inFlightTurn>& owner,
                            Error stop_err);

  RunControl& control_;
  RunAdmission& admission_;
  const RunLifecycleHooks hooks_;
  // Guarded by inFlightMu.
  RecoveryResolver recoveryResolver_;
  InteractionCommitter interactionCommitter_;
  CancellationCommitter cancellationCommitter_;
  SubagentApprovalFinalizer subagentApprovalFinalizer_;
  const std::shared_ptr<RunLifecycleRef> ref_ = std::make_shared<RunLifecycleRef>();
  // Last: joined first.
  TaskGroup stopTasks_;
};

}  // namespace quelt::agent
