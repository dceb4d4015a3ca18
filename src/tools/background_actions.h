// The follow-up actions of the exec tool on a local background task (status, tail, send, stop),
// with the agent's budget of status checks of a running task.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace quelt::tools {

// How many times the agent may look at a running task, and the pauses between the looks.
inline constexpr int kAgentPollLimit = 3;

// A refused status check: the budget is used up, or the next check is not allowed yet.
class BackgroundPollLimitedError final : public ErrorBase {
 public:
  BackgroundPollLimitedError(std::string task_id, Time next_allowed, bool quota_exhausted)
      : TaskID(std::move(task_id)), NextAllowed(next_allowed), QuotaExhausted(quota_exhausted) {}
  std::string Message() const override;

  std::string TaskID;
  Time NextAllowed;
  bool QuotaExhausted = false;
};

// The task id of a refused status check anywhere in err's chain; false when there is none.
std::pair<std::string, bool> BackgroundPollLimitedTaskID(const Error& err);

}  // namespace quelt::tools
