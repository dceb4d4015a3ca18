// The rules by which a session's goal record is created, replaced and changed: the status
// vocabulary, the user's change, the goal tools' change, and the steps every change goes through
// before it is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/conversation_ops.h"
#include "session/metadata.h"
#include "tools/goal.h"

namespace quelt::agent {

using OptionalGoal = std::optional<session::GoalMetadata>;

// The status for a text: "active", "paused", "blocked", "completed", "usage_limited" or
// "budget_limited"; "invalid goal status" otherwise.
Result<std::string> normalizeSessionGoalStatus(std::string_view status);
// The steps of every change over a new record, at now (Unix milliseconds): status, budget limit,
// objective, id (from new_id when empty), times.
Result<session::GoalMetadata> finishGoalChange(session::GoalMetadata next, int64_t now,
                                               const std::function<std::string()>& new_id);
// The user's change of the current goal; none clears it.
Result<OptionalGoal> userGoalChange(const protocol::OpUpdateSessionGoal& op,
                                    const OptionalGoal& current);
// The goal tools' change of the current goal.
Result<OptionalGoal> toolGoalChange(const tools::GoalUpdate& update, const OptionalGoal& current);
// The goal as the tools see it; none without a goal.
std::optional<tools::GoalSnapshot> goalMetadataToToolSnapshot(std::string_view session_id,
                                                              const OptionalGoal& goal);

}  // namespace quelt::agent
