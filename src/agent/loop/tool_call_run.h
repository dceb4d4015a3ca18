// One tool call of the turn loop: the workflow-scope check, the plan-mode constraint, preparation
// through the registry's execution chain, the call's time-out, run-work admission and the live
// output stream, and the outcome as a toolCallResult. Also the small tests on calls that the
// loop's guards and result recorder use.
//
// The tool itself runs on a task of its own so that the call can stop waiting for it when its
// deadline passes or the turn is interrupted. Such a task is not joined by the call: it belongs to
// a process-wide group, ends when the tool returns, and only then releases the run's tool work,
// so run control keeps seeing a tool that is still working after its call gave up on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/loop/tool_batch.h"
#include "base/context.h"
#include "provider/message.h"
#include "tools/task_execution_constraint.h"

namespace quelt::agent {

struct LoopConfig;

// The reason of the read-only constraint every call and batch of a plan-mode run carries.
inline constexpr std::string_view kPlanModeConstraintReason =
    "Plan mode: exploration and planning only; implementation requires the user to switch to "
    "execution.";
// Read-only with kPlanModeConstraintReason in plan mode; otherwise neither.
tools::TaskExecutionConstraint planModeTaskConstraint(bool plan_mode);

// Live output of one call kept to this many bytes; the result text is not cut.
inline constexpr int64_t kToolLiveOutputLimit = 65536;
inline constexpr std::string_view kToolLiveOutputTruncated = "\n... [live output truncated]\n";

// The live-output stream of one call: passes pieces on to `sink` until kToolLiveOutputLimit
// bytes went out, then the cut piece (on a UTF-8 character start) and the truncation note once,
// and nothing after. One call's output function is not called from two tasks at once, so the
// counters need no lock.
class ToolLiveOutput {
 public:
  explicit ToolLiveOutput(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  void write(std::string_view piece);

 private:
  std::function<void(std::string_view)> sink_;
  int64_t sent_ = 0;
  bool truncated_ = false;
};

// Runs one call for the turn loop; the outcome is always in the record (see the file comment).
toolCallResult executeToolCall(const Context& ctx, const LoopConfig& cfg,
                               const provider::ToolCall& call);

// Waits until every tool task started so far has ended; otherwise they are joined only at exit.
void waitForToolCallTasks();
// Runs fn on a task of the process-wide tool group, for a tool whose caller may stop waiting for
// it (the approval resume): it is counted and joined like the turn loop's own tool tasks.
void goToolCallTask(std::function<void()> fn);

// True only for an "ask_user" call of a main-agent loop that was cancelled because the process is
// exiting: the question then stays open for after the restart instead of getting a result.
bool questionOutlivesProcess(const Context& ctx, const LoopConfig& cfg,
                             const toolCallResult& result);

// "exec" whose arguments are an object with "action" exactly "status" or "tail".
bool isExecBackgroundPollCall(const provider::ToolCall& call);
// "get_tool_task_result" with a non-blank "task_id", or an exec background poll.
bool isBackgroundPollCall(const provider::ToolCall& call);

}  // namespace quelt::agent
