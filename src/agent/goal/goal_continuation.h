// Goal continuation and settlement: whether a session's active goal keeps going on its own.
//
// After each turn of a session with an active goal the turn is settled: an interrupt pauses the
// goal, a turn error blocks it (or limits it on exhausted quota), three settled turns with a
// failed exec and no successful tool block it, and three continuation turns without activity
// block it. Once the session is idle the wake watcher asks for a continuation operation, a
// system-triggered user turn that tells the model to go on, and submits it.
//
// The per-session counters live in memory only (GoalRuns): after a restart nothing continues
// until a user turn or an arming marks the session again. The goal record itself is the session
// metadata's, read and written through GoalRuntimeStore.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/goal/goal_accounting.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "protocol/conversation_ops.h"
#include "session/metadata.h"

namespace quelt::agent {

// What one turn did for its goal; a request-context value created for every user turn. The turn
// loop and the tool tasks of a batch write it, so every field is read and written under mu_.
class GoalTurnObservation {
 public:
  void addActivity(int64_t n) QUELT_EXCLUDES(mu_);
  void noteTool(bool succeeded, bool exec_failed) QUELT_EXCLUDES(mu_);
  int64_t count() const QUELT_EXCLUDES(mu_);
  std::pair<bool, bool> execution() const QUELT_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  int64_t activity_ QUELT_GUARDED_BY(mu_) = 0;
  bool toolSucceeded_ QUELT_GUARDED_BY(mu_) = false;
  bool execFailed_ QUELT_GUARDED_BY(mu_) = false;
};

Context withGoalTurnObservation(const Context& ctx, std::shared_ptr<GoalTurnObservation> obs);
std::shared_ptr<GoalTurnObservation> goalTurnObservationFromContext(const Context& ctx);

// The turn loop's notes: after each model response, and for each tool result (err empty when
// the tool succeeded). Nothing happens without an observation in ctx.
void noteGoalActivity(const Context& ctx, int64_t tool_calls, std::string_view text,
                      bool finalizing);
void noteGoalToolOutcome(const Context& ctx, std::string_view tool, const Error& err);
// A cancelled or timed-out context anywhere in the chain, or a denial by the user or the policy.
bool isDeniedOrStoppedToolError(const Error& err);

enum GoalTrigger { goalTriggerUser = 0, goalTriggerContinuation = 1, goalTriggerOther = 2 };

struct GoalTurnOutcome {
  std::string sessionID;
  GoalTrigger trigger = goalTriggerUser;
  std::string endReason;
  std::string failureCode;
  bool processInterrupted = false;
  int64_t activity = 0;
  bool toolSucceeded = false;
  bool execFailed = false;
  session::GoalRunSettings settings;
};

// The goal record of a session, as the goal runtime reads and changes it.
struct GoalRuntimeStore {
  // The session's metadata, or none when it cannot be read.
  std::function<std::optional<session::SessionMetadata>(std::string_view sid)> Metadata;
  // Runs fn over a copy of the stored goal under the metadata lock and stores the copy
  // (errGoalNotCharged without a goal, else fn's error).
  std::function<session::MetadataResult(std::string_view sid, const GoalUpdateFn& fn)> Update;
  // Announces a changed goal (a session goal update event on the agent's event queue).
  std::function<void(std::string_view sid, const session::GoalMetadata& goal)> Emit;
  // The same from a task of the agent's own, for callers that hold the agent's locks.
  std::function<void(std::string_view sid, const session::GoalMetadata& goal)> EmitLater;
  // Posts {sid, goal kick} to the wake watcher without blocking.
  std::function<void(std::string_view sid)> Kick;
};

// The session's goal-run counters and the operations over them; one per agent.
class GoalRuns {
 public:
  GoalRuns(GoalRuntimeStore store, bool auto_continue, bool web, const Clock& clock);

  bool AutoContinue() const { return autoContinue_; }

  void armGoalContinuation(std::string_view sid) QUELT_EXCLUDES(mu_);
  void forgetGoalRun(std::string_view sid) QUELT_EXCLUDES(mu_);
  // Settles a finished turn and announces a goal it stopped.
  void settleGoalTurn(const GoalTurnOutcome& outcome) QUELT_EXCLUDES(mu_);
  // The goal the settlement stopped, or none.
  std::optional<session::GoalMetadata> settleGoalTurnLocked(const GoalTurnOutcome& outcome)
      QUELT_EXCLUDES(mu_);
  std::optional<session::GoalMetadata> stopGoal(std::string_view sid, std::string_view goal_id,
                                                std::string_view status, std::string_view origin,
                                                std::string_view reason);
  void blockRefusedGoal(std::string_view sid);
  // For a run that failed because the process was interrupted; the caller may hold the agent's
  // in-flight lock, so the event goes out from a task of its own (EmitLater).
  void pauseGoalAfterRestartLocked(std::string_view sid);
  // A goal this instance adopted from another: re-armed, or paused after an interrupted run.
  bool ContinueAdoptedGoal(std::string_view sid, bool interrupted) QUELT_EXCLUDES(mu_);
  void recordGoalRunSettings(std::string_view sid, std::string_view goal_id,
                             const std::optional<session::GoalRunSettings>& settings);
  // The continuation turn of an armed idle session with an active goal outside plan mode.
  std::optional<protocol::OpUserTurn> goalContinuationOp(std::string_view sid) QUELT_EXCLUDES(mu_);

  // The session's counters, for tests: (armed, idleAutoTurns, failedExecTurns).
  struct Counters {
    bool armed = false;
    int idleAutoTurns = 0;
    int failedExecTurns = 0;
  };
  std::optional<Counters> countersForTest(std::string_view sid) const QUELT_EXCLUDES(mu_);

 private:
  struct goalRunState {
    bool armed = false;
    std::string goalID;
    int idleAutoTurns = 0;
    int failedExecTurns = 0;
  };

  const GoalRuntimeStore store_;
  const bool autoContinue_;
  const bool web_;
  const Clock& clock_;
  mutable Mutex mu_;
  std::map<std::string, goalRunState, std::less<>> runs_ QUELT_GUARDED_BY(mu_);
};

// A session id of a scheduled run: it begins "schedule_" or contains "__schedule_".
bool isScheduledSessionID(std::string_view sid);
// The continuation turn's text: the marker line, a blank line and the filled template.
std::string goalContinuationText(const session::GoalMetadata& goal);
// The "[ACTIVE GOAL]" reminder of an "active" goal with an objective; "".
std::string goalReminder(const std::optional<session::GoalMetadata>& goal);

}  // namespace quelt::agent
