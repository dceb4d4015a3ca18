/*
 * Answers the follow-up actions on a background task and rations how often the agent may look at a
 * running one. The task id is resolved to a task object first; send and stop go straight to it,
 * while tail and status must first win a check from reserveAgentPoll(). A refusal travels back as
 * a typed error, from which a caller can recover the task id without parsing the text.
 */
#include "tools/background_actions.h"

#include <chrono>

#include "base/format.h"
#include "tools/background_tasks.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// The pause after the first and after the second granted check; the third uses the budget up.
constexpr std::chrono::seconds kPollPauses[] = {std::chrono::seconds(30),
                                                std::chrono::seconds(300)};

}  // namespace

std::string BackgroundPollLimitedError::Message() const {
  if (QuotaExhausted) {
    return Sprintf(
        "background task %s has used all %d agent status checks; wait for its completion event",
        TaskID, kAgentPollLimit);
  }
  return Sprintf("background task %s cannot be checked again until %s", TaskID,
                 NextAllowed.Format(kRFC3339));
}

std::pair<std::string, bool> BackgroundPollLimitedTaskID(const Error& err) {
  const auto* limited = As<BackgroundPollLimitedError>(err);
  if (!limited || limited->TaskID.empty()) return {"", false};
  return {limited->TaskID, true};
}

// Counting happens under mu_, so two concurrent checks cannot both take the last place. A task
// that is no longer running costs nothing, and a refused check leaves the count as it was.
Error backgroundTask::reserveAgentPoll(const Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (info_.Status != kBackgroundRunning) return {};
  if (agentPollExhausted_ || agentPollCount_ >= kAgentPollLimit) {
    agentPollExhausted_ = true;
    return MakeError<BackgroundPollLimitedError>(id_, Time(), true);
  }
  if (!nextAgentPollAt_.IsZero() && now.Before(nextAgentPollAt_)) {
    return MakeError<BackgroundPollLimitedError>(id_, nextAgentPollAt_, false);
  }
  ++agentPollCount_;
  if (agentPollCount_ >= kAgentPollLimit) {
    agentPollExhausted_ = true;
  } else {
    // The count is already raised, hence the minus one: after check 1, index 0 gives 30 seconds;
    // after check 2, index 1 gives 300. Check 3 takes the branch above, so the index stays within
    // the two pauses.
    nextAgentPollAt_ = now.Add(kPollPauses[agentPollCount_ - 1]);
  }
  return {};
}

quelt::Result<std::string> backgroundTask::send(const Context& ctx, std::string_view input) {
  quelt::Result<size_t> n = sendBytes(ctx, input);
  if (!n.ok()) return n.err();
  const BackgroundTaskInfo info = snapshot();
  // An empty input to a running task writes nothing, yet its input stays open.
  if (*n > 0 || (input.empty() && info.Status == kBackgroundRunning)) {
    return Sprintf("Wrote %d bytes to %s stdin.\n\n%s", *n, id_, describe(false));
  }
  return Sprintf("Task %s is %s; stdin is closed.", id_, info.Status);
}

quelt::Result<std::string> Registry::handleBackgroundTaskAction(const Context& ctx,
                                                                std::string_view action,
                                                                std::string_view task_id,
                                                                std::string_view input) {
  if (task_id.empty()) {
    return Errorf("task_id is required for background task action %q", action);
  }
  std::shared_ptr<tools::backgroundTask> task = backgroundTask(task_id);
  if (!task) return Errorf("background task not found: %s", task_id);
  if (action == "send") return task->send(ctx, input);
  if (action == "stop") {
    quelt::Result<std::string> stopped = task->stopWithReason("stopped by user");
    if (!stopped.ok()) return stopped;
    // Without this wait the reply could come before settle() has handed the final record to the
    // store. A recovered task has no completion signal and returns at once.
    task->waitForCompletion();
    return stopped;
  }
  if (action == "tail" || action == "status") {
    if (Error err = task->reserveAgentPoll(Time::Now())) return err;
    return task->describe(action == "tail");
  }
  return Errorf("unsupported exec action: %s", action);
}

}  // namespace quelt::tools
