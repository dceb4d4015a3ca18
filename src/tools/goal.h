// Goal tools: the model's side of a session's persistent goal (goal mode).
//
// The goal itself, its accounting and the automatic continuation turns belong to the agent's goal
// runtime, which places a controller for the session in the request context of each turn. The
// tools decide which arguments are acceptable and what the model sees; the controller decides
// what a change does to the stored goal. A turn without the goal runtime has no controller, and
// every goal tool then answers that goal mode is not available.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

// The goal as shown to the model.
struct GoalSnapshot {
  std::string SessionID;
  std::string Objective;
  std::string Status;
  int64_t TokenBudget = 0;
  int64_t TokensUsed = 0;
  std::optional<int64_t> RemainingTokens;
  int64_t TimeUsedSeconds = 0;
  int64_t CreatedAt = 0;   // epoch milliseconds
  int64_t UpdatedAt = 0;   // epoch milliseconds
  int64_t FinishedAt = 0;  // epoch milliseconds

  friend bool operator==(const GoalSnapshot&, const GoalSnapshot&) = default;
};
QUELT_JSON_RECORD(GoalSnapshot, (SessionID, "session_id", kOmitEmpty), (Objective, "objective"),
                  (Status, "status"), (TokenBudget, "token_budget", kOmitEmpty),
                  (TokensUsed, "tokens_used"), (RemainingTokens, "remaining_tokens", kOmitEmpty),
                  (TimeUsedSeconds, "time_used_seconds"), (CreatedAt, "created_at", kOmitEmpty),
                  (UpdatedAt, "updated_at", kOmitEmpty), (FinishedAt, "finished_at", kOmitEmpty));

// A requested change of the session's goal.
struct GoalUpdate {
  // Empty keeps the current objective.
  std::string Objective;
  // Empty keeps the current status (except when creating).
  std::string Status;
  // Counts only when HasTokenBudget.
  int64_t TokenBudget = 0;
  bool HasTokenBudget = false;
  // The change must create a new goal and may not replace an unfinished one.
  bool CreateOnly = false;
};

// The goal runtime's controller of one session's goal. Both functions give the goal after the
// call, or none when the session has no goal.
struct GoalController {
  std::function<quelt::Result<std::optional<GoalSnapshot>>(const Context& ctx)> Get;
  std::function<quelt::Result<std::optional<GoalSnapshot>>(const Context& ctx,
                                                           const GoalUpdate& update)>
      Set;
};

// A context carrying the controller under "goal_controller"; ctx unchanged when either function
// is missing.
Context WithGoalController(const Context& ctx, GoalController controller);
// The stored controller; present only when both functions are set.
std::pair<GoalController, bool> GoalControllerFromContext(const Context& ctx);

// Registers create_goal, get_goal and update_goal in the core module "agent", deferred in the
// group "goals"; get_goal and update_goal are read-only.
void RegisterGoals(Registry& registry);

// The handlers.
TextResult createGoalHandler(const Context& ctx, const ToolArguments& arguments);
TextResult getGoalHandler(const Context& ctx, const ToolArguments& arguments);
TextResult updateGoalHandler(const Context& ctx, const ToolArguments& arguments);

// The snapshot with the remaining tokens of a positive budget (never below 0).
GoalSnapshot withRemainingTokens(const GoalSnapshot& goal);
// {"goal": snapshot or null}, the snapshot with its remaining tokens.
TextResult marshalGoalToolResult(const std::optional<GoalSnapshot>& goal);
// Any value as the goal tools write it: indented by two spaces, keys of maps in byte order.
template <class T>
TextResult marshalGoalResult(const T& value) {
  quelt::Result<std::string> text = json::MarshalIndent(value, "", "  ");
  if (!text.ok()) return {{}, text.err()};
  return {std::move(text).value(), {}};
}

}  // namespace quelt::tools
