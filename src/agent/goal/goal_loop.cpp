/*
 * Carries one turn's goal accounting through the turn loop. beforeCall fixes the goal ids that
 * afterResponse charges, so it has to run before each model call; without an accountant, as in
 * plan mode, only activity and tool outcomes are noted.
 */
#include "agent/goal/goal_loop.h"

#include "agent/goal/goal_continuation.h"

namespace quelt::agent {

void GoalLoopTurn::start(const Context& ctx, bool plan_mode, bool sub_agent) {
  if (plan_mode) return;
  accountant_ = goalAccountantFromContext(ctx);
  flush_ = accountant_ && !sub_agent;
}

std::string GoalLoopTurn::beforeCall(std::string& finalize_reason) {
  if (!accountant_) return "";
  const std::optional<session::GoalMetadata> goal = accountant_->current();
  goalIDsBeforeCall(goal, ids_);
  // The ids are refreshed above even when the loop is already finalizing, so the closing response
  // is still charged correctly.
  if (!finalize_reason.empty()) return "";
  if (std::string text = goalBudgetFinalizeReason(goal); !text.empty()) {
    finalize_reason = std::move(text);
    return "GOAL_BUDGET";
  }
  if (std::string text = goalPausedFinalizeReason(goal, ids_.pursued); !text.empty()) {
    finalize_reason = std::move(text);
    return "GOAL_PAUSED";
  }
  return "";
}

void GoalLoopTurn::afterResponse(const Context& ctx, const provider::Response& reply,
                                 bool finalizing) {
  if (accountant_ && reply.Usage) accountant_->record(ctx, ids_.charged, *reply.Usage);
  noteGoalActivity(ctx, static_cast<int64_t>(reply.ToolCalls.size()), reply.Content, finalizing);
}

void GoalLoopTurn::toolOutcome(const Context& ctx, std::string_view tool, const Error& err) {
  noteGoalToolOutcome(ctx, tool, err);
}

void GoalLoopTurn::finish(const Context& ctx) {
  if (flush_) accountant_->flush(ctx);
  // Keeps a second finish from flushing again.
  flush_ = false;
}

}  // namespace quelt::agent
