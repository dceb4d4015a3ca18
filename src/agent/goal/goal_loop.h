// The turn loop's side of the session goal: one value per run of the loop that takes the turn's
// accountant, charges every model response to the goal it pursues, sets the loop's finalize
// reason once the budget is spent or the user paused the goal, notes the turn's activity and
// tool outcomes, and flushes the turn's time when the loop ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/goal/goal_accounting.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"

namespace quelt::agent {

class GoalLoopTurn {
 public:
  // Takes the accountant of ctx outside plan mode; a sub-agent's loop charges its parent's goal
  // but leaves the flush to the parent's loop.
  void start(const Context& ctx, bool plan_mode, bool sub_agent);
  // Before a model call: works out the charged and pursued goal ids and, when the loop has no
  // finalize reason yet, sets it from the budget or the pause. Returns the chat-log label of a
  // reason it set ("GOAL_BUDGET" or "GOAL_PAUSED"), else "".
  std::string beforeCall(std::string& finalize_reason);
  // After a model response.
  void afterResponse(const Context& ctx, const provider::Response& reply, bool finalizing);
  // For each tool result (err empty when the tool succeeded).
  void toolOutcome(const Context& ctx, std::string_view tool, const Error& err);
  // At the loop's exit, whatever the exit.
  void finish(const Context& ctx);

 private:
  std::shared_ptr<GoalAccountant> accountant_;
  bool flush_ = false;
  GoalCallIDs ids_;
};

}  // namespace quelt::agent
