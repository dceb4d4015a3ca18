/*
 * Computes the next goal record from a user's or a tool's request and the current goal, and stores
 * nothing itself. userGoalChange and toolGoalChange check the request and build a candidate whose
 * status may still be an alias and whose id and times may be blank. finishGoalChange then turns
 * such a candidate into a complete record, or refuses it.
 */
#include "agent/goal/session_goal_rules.h"

#include "base/format.h"
#include "base/strings.h"

namespace quelt::agent {

// Blank input counts as active, which is how a candidate without a status becomes an active goal.
// Case and outer spaces are ignored, so " Done " gives "completed".
Result<std::string> normalizeSessionGoalStatus(std::string_view status) {
  const std::string s = ToLower(TrimSpace(status));
  if (s.empty() || s == "active" || s == "in_progress") return std::string("active");
  if (s == "paused" || s == "blocked" || s == "usage_limited" || s == "budget_limited") return s;
  if (s == "complete" || s == "completed" || s == "done") return std::string("completed");
  return NewError("invalid goal status");
}

Result<session::GoalMetadata> finishGoalChange(session::GoalMetadata next, int64_t now,
                                               const std::function<std::string()>& new_id) {
  Result<std::string> status = normalizeSessionGoalStatus(next.Status);
  if (!status.ok()) return status.err();
  next.Status = *status;
  // Needs the normalized status, so it follows the step above. A goal with a budget of 1000 and
  // 1000 tokens used cannot become active again until the budget is raised or removed; a budget of
  // 0 sets no limit.
  if (next.Status == "active" && next.TokenBudget > 0 && next.TokensUsed >= next.TokenBudget) {
    next.Status = "budget_limited";
    next.Origin = "system";
    next.StopReason = "budget";
  }
  next.Objective = std::string(TrimSpace(next.Objective));
  if (next.Objective.empty()) return NewError("goal objective is required");
  // An empty id marks a new goal; an edited one brings its id and creation time along.
  if (next.GoalID.empty()) next.GoalID = new_id();
  if (next.CreatedAt == 0) next.CreatedAt = now;
  next.UpdatedAt = now;
  if (next.Status == "active") next.StopReason.clear();
  // Any change that leaves the goal stopped sets the finish time anew, while active and paused
  // goals have none.
  next.FinishedAt = (next.Status == "active" || next.Status == "paused") ? 0 : now;
  return next;
}

Result<OptionalGoal> userGoalChange(const protocol::OpUpdateSessionGoal& op,
                                    const OptionalGoal& current) {
  // An empty optional in a successful result means that the goal is to be removed.
  if (op.Clear) return OptionalGoal();
  if (!TrimSpace(op.Status).empty()) {
    Result<std::string> status = normalizeSessionGoalStatus(op.Status);
    if (!status.ok()) return status.err();
    // Users may not set the two limit statuses; the check uses the normalized form, so other
    // spellings with capitals or spaces are refused too.
    if (*status == "budget_limited" || *status == "usage_limited") {
      return Errorf("goal status %q is set by the runtime", *status);
    }
  }
  const std::string objective = op.Objective ? std::string(TrimSpace(*op.Objective)) : "";
  const bool status_given = !op.Status.empty();
  session::GoalMetadata next{.Status = op.Status, .Origin = "user"};
  if (current) next.RunSettings = current->RunSettings;
  // No objective, or the same one, edits the current goal and keeps its id and usage. Any other
  // text starts a new goal with an empty id and zero usage.
  if (current && (objective.empty() || objective == current->Objective)) {
    next.GoalID = current->GoalID;
    next.Objective = current->Objective;
    next.ReplacedObjective = current->ReplacedObjective;
    // Without a new status the old one stays together with its reason; with one, the old reason is
    // dropped.
    if (!status_given) {
      next.Status = current->Status;
      next.StopReason = current->StopReason;
    }
    next.CreatedAt = current->CreatedAt;
    next.TokenBudget = current->TokenBudget;
    next.TokensUsed = current->TokensUsed;
    next.PromptTokens = current->PromptTokens;
    next.CompletionTokens = current->CompletionTokens;
    next.CacheTokens = current->CacheTokens;
    next.TimeUsedSeconds = current->TimeUsedSeconds;
  } else {
    next.Objective = objective;
    if (current) {
      next.TokenBudget = current->TokenBudget;
      // Replacing a completed goal does not count as replacing unfinished work.
      next.ReplacedObjective = current->Status != "completed";
      if (!status_given) {
        const std::string& s = current->Status;
        // A new objective does not wake a stopped goal: paused stays paused. A budget_limited goal
        // does become active, since the new goal keeps the budget but starts with no tokens used.
        if (s == "paused" || s == "blocked" || s == "usage_limited") {
          next.Status = s;
          next.StopReason = current->StopReason;
        } else {
          next.Status = "active";
        }
      }
    }
  }
  if (op.TokenBudget) {
    if (*op.TokenBudget <= 0) return NewError("token_budget must be positive");
    next.TokenBudget = *op.TokenBudget;
  }
  // Comes after the assignment, so clearing wins when a request has both.
  if (op.ClearTokenBudget) next.TokenBudget = 0;
  return OptionalGoal(std::move(next));
}

// A create-only request is refused while an unfinished goal exists. After a completed one it
// starts afresh, without the old id, usage or budget, but takes over the old objective if it gives
// none.
Result<OptionalGoal> toolGoalChange(const tools::GoalUpdate& u, const OptionalGoal& current) {
  if (u.CreateOnly && current && current->Status != "completed") {
    return Errorf(
        "this session already has an unfinished goal (status %q); only the user can replace it",
        current->Status);
  }
  if (current && current->Status == "budget_limited" && u.Status == "paused") {
    return NewError(
        "the goal has reached its token budget; the budget limit takes precedence over pausing");
  }
  session::GoalMetadata next{
      .Objective = std::string(TrimSpace(u.Objective)), .Status = u.Status, .Origin = "model"};
  if (current) {
    // A create-only request must not inherit "completed"; its blank status later becomes active.
    if (u.Status.empty() && !u.CreateOnly) next.Status = current->Status;
    if (next.Objective.empty()) next.Objective = current->Objective;
    if (!u.CreateOnly) {
      next.GoalID = current->GoalID;
      next.CreatedAt = current->CreatedAt;
      next.TokenBudget = current->TokenBudget;
      next.TokensUsed = current->TokensUsed;
      next.PromptTokens = current->PromptTokens;
      next.CompletionTokens = current->CompletionTokens;
      next.CacheTokens = current->CacheTokens;
      next.TimeUsedSeconds = current->TimeUsedSeconds;
      next.ReplacedObjective = current->ReplacedObjective;
      next.RunSettings = current->RunSettings;
      next.ContinueArmed = current->ContinueArmed;
    }
  }
  if (u.HasTokenBudget) next.TokenBudget = u.TokenBudget;
  return OptionalGoal(std::move(next));
}

// The goal id, origin and stop reason are not copied into the snapshot.
std::optional<tools::GoalSnapshot> goalMetadataToToolSnapshot(std::string_view session_id,
                                                              const OptionalGoal& goal) {
  if (!goal) return std::nullopt;
  return tools::GoalSnapshot{.SessionID = std::string(session_id),
                             .Objective = goal->Objective,
                             .Status = goal->Status,
                             .TokenBudget = goal->TokenBudget,
                             .TokensUsed = goal->TokensUsed,
                             .TimeUsedSeconds = goal->TimeUsedSeconds,
                             .CreatedAt = goal->CreatedAt,
                             .UpdatedAt = goal->UpdatedAt,
                             .FinishedAt = goal->FinishedAt};
}

}  // namespace quelt::agent
