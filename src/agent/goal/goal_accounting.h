// Goal accounting: what one turn's work costs the session's goal, and the texts that make the
// model stop or wrap up once the goal's budget is used or the user paused it.
//
// Every model call of a turn is charged to the goal it pursues: its tokens (prompt plus
// completion, less cached prompt tokens) and the wall-clock time since the last charge, carried
// in whole seconds with the sub-second rest kept for the next charge. The charge that reaches the
// budget marks the goal "budget_limited". Nothing here fails a turn: a goal that is missing,
// replaced or not being pursued is skipped quietly, and a failed write is logged and the turn
// goes on.
//
// One accountant belongs to one turn context; a sub-agent's loop inherits its parent's, so all
// the loops of one turn charge through the same lock and never count the same seconds twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "provider/message.h"
#include "session/metadata.h"
#include "session/session.h"

namespace quelt::agent {

// A goal update that has nothing to do: the stored goal is missing, has another id or is in a
// status the update does not apply to. Callers neither log nor report it.
inline const Error errGoalNotCharged = NewError("goal is not being pursued");

// Runs an update over a copy of the stored goal.
using GoalUpdateFn = std::function<Error(session::GoalMetadata* goal)>;

// The tokens one usage record charges: prompt plus completion (the total when both are 0), less
// the cached prompt tokens, never below 0.
int64_t goalChargeTokens(const provider::Usage& usage);

// Updates the stored goal of an open session under its metadata lock: errGoalNotCharged without
// a goal, else the update's error, else the copy goes back with UpdatedAt now and, for a
// "budget_limited" goal without one, FinishedAt now.
session::MetadataResult patchGoalUsage(const Context& ctx, session::Session& session,
                                       const Clock& clock, const GoalUpdateFn& update);

// What an accountant needs of the agent for its session.
struct GoalAccountantStore {
  // The stored goal now, or none (also on any failure).
  std::function<std::optional<session::GoalMetadata>()> Current;
  // The usage update of the session's goal (patchGoalUsage over the opened session).
  std::function<session::MetadataResult(const GoalUpdateFn&)> Patch;
  // Announces the charged goal (a session goal update event); ctx is the turn's.
  std::function<void(const Context& ctx, const session::GoalMetadata& goal)> Emit;
};

class GoalAccountant {
 public:
  // last starts at the clock's now: time is charged from when the turn context was built.
  GoalAccountant(std::string session_id, GoalAccountantStore store, const Clock& clock);

  const std::string& SessionID() const { return sessionID_; }
  // The goal as now stored, or none.
  std::optional<session::GoalMetadata> current() const;
  // Charges one model call's usage to goal_id.
  void record(const Context& ctx, std::string_view goal_id, const provider::Usage& usage)
      QUELT_EXCLUDES(mu_);
  // Charges the time since the last charge to the goal last charged (a paused goal too).
  void flush(const Context& ctx) QUELT_EXCLUDES(mu_);

 private:
  void charge(const Context& ctx, std::string_view goal_id, const provider::Usage* usage,
              bool final) QUELT_EXCLUDES(mu_);

  const std::string sessionID_;
  const GoalAccountantStore store_;
  const Clock& clock_;
  Mutex mu_;
  Time last_ QUELT_GUARDED_BY(mu_);
  std::chrono::nanoseconds carry_ QUELT_GUARDED_BY(mu_){0};
  std::string goalID_ QUELT_GUARDED_BY(mu_);
};

// The turn context with its accountant, and the accountant of a context (null when none).
Context withGoalAccountant(const Context& ctx, std::shared_ptr<GoalAccountant> accountant);
std::shared_ptr<GoalAccountant> goalAccountantFromContext(const Context& ctx);

// The finalize text once an "active" or "budget_limited" goal has used 120% of its budget; "".
std::string goalBudgetFinalizeReason(const std::optional<session::GoalMetadata>& goal);
// The finalize text while a goal this turn pursued (pursued_goal_id not empty) is "paused"; "".
std::string goalPausedFinalizeReason(const std::optional<session::GoalMetadata>& goal,
                                     std::string_view pursued_goal_id);
// The "[GOAL BUDGET LIMIT]" reminder of a "budget_limited" goal with an objective; "".
std::string goalBudgetLimitReminder(const std::optional<session::GoalMetadata>& goal);
// Appends the objective block: the trimmed objective escaped inside <untrusted_objective>, or a
// line saying it was omitted when it is longer than 2000 bytes.
void writeGoalObjective(std::string& out, std::string_view objective);

// The goal ids the next model call works with: charged is the goal's id while it is "active" or
// "budget_limited", else ""; pursued takes that id too and otherwise keeps its value.
struct GoalCallIDs {
  std::string charged;
  std::string pursued;
};
void goalIDsBeforeCall(const std::optional<session::GoalMetadata>& goal, GoalCallIDs& ids);

}  // namespace quelt::agent
