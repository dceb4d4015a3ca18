// Keeping the model on the user's latest substantive request and its visible task list.
//
// At the start of a run the loop binds the current request (the latest real user request, see
// task_request.h) and finds the latest successful task_write list; both become persistent
// reminders. A steer message that is itself a new request rebinds them in a running turn. The
// bound text and the list live in the run's LoopConfig and are touched only by the loop's task.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "agent/loop/loop_config.h"
#include "agent/loop/loop_progress.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"

namespace quelt::agent {

// The bound request is cut in the middle to this many bytes.
inline constexpr int64_t kActiveTaskRequestBytes = 12000;
inline constexpr std::string_view kActiveTaskRequestMarker = "[consult original user message]";

// Binds the request that opened the current task of history into activeTaskRequest (empty when
// there is none) and sets taskProgressCurrent when a task list was written after it.
void bindActiveTask(LoopConfig& cfg, const std::vector<provider::Message>& history);

// The "[CURRENT USER REQUEST]" reminder; none when no request is bound.
std::optional<provider::Message> activeTaskReminder(const LoopConfig& cfg);

// The list of the latest successful task_write call with readable arguments, newest batch and
// call first; subjects and statuses trimmed. found is false when there is none.
std::pair<std::vector<protocol::TaskItem>, bool> latestTaskProgress(
    const std::vector<provider::Message>& messages);

// The "[VISIBLE TASK PROGRESS]" reminder; none when every item is completed.
std::optional<provider::Message> taskProgressReminder(const std::vector<protocol::TaskItem>& tasks);

// After steer messages joined messages: when one of them is a new request, rebinds the task to
// the session's full history (or messages) and returns a progress guard rebuilt from it, whose
// reason becomes finalizeReason. Otherwise, for a sub-agent, or without a guard (the run bound no
// task), returns progress unchanged.
std::unique_ptr<loopProgress> rebindTaskAfterSteer(const Context& ctx, LoopConfig& cfg,
                                                   const std::vector<provider::Message>& messages,
                                                   const std::vector<provider::Message>& steer,
                                                   std::unique_ptr<loopProgress> progress);

}  // namespace quelt::agent
