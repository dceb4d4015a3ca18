/*
 * Ties a run to the user's latest real request and to the task list the model last wrote.
 * bindActiveTask stores the shortened request and a flag for the list in LoopConfig;
 * activeTaskReminder turns the stored request into a message, while taskProgressReminder works
 * from a list its caller passes in. rebindTaskAfterSteer repeats the binding in a running turn and
 * replaces the progress guard, so that request, flag and guard all come from one set of messages.
 */
#include "agent/loop/task_scope.h"

#include <algorithm>

#include "agent/loop/approval_batch_results.h"
#include "agent/loop/emergency_trim.h"
#include "agent/loop/system_reminder.h"
#include "agent/loop/task_request.h"
#include "agent/loop/tool_call_repair.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace quelt::agent {
namespace {

// The arguments of a task_write call, as far as they are read here.
struct taskWriteList {
  std::vector<protocol::TaskItem> tasks;
};
QUELT_JSON_RECORD(taskWriteList, (tasks, "tasks"));

constexpr int64_t kTaskDescriptionBytes = 700;
// Compared with the size of the whole reminder text, header included, before a description is
// added. The last one admitted can therefore carry the text past this size.
constexpr size_t kTaskDescriptionsUntil = 6000;

// Ends with the opening tag, and kCurrentRequestClose begins with the closing one, so the bound
// request must be appended directly between the two.
constexpr std::string_view kCurrentRequestOpen =
    "[CURRENT USER REQUEST]\nThe following is the latest substantive user request, quoted from "
    "the original conversation, not a model summary. Earlier questions are background; do not "
    "answer them instead of this request. Respect the user's requested scope and "
    "constraints.\n<current_user_request>\n";
constexpr std::string_view kCurrentRequestClose =
    "\n</current_user_request>\nBefore ending, check each requested deliverable against actual "
    "results. A plan, a calculation printed to the console, or an updated checklist is not "
    "delivery of the requested files/tables. Verify their contents, required fields, source "
    "evidence and count reconciliation; name the actual outputs and report unresolved items "
    "truthfully.";
constexpr std::string_view kOutcomeBoundary =
    "\n[TASK OUTCOME BOUNDARY]\nKeep the user's requested outcome, explicitly specified method "
    "and acceptance criteria. Failure or slow progress does not authorise stopping a job the user "
    "asked to keep running, starting a replacement, relaxing validation or delivering a proxy as "
    "the requested result. Distinguish diagnostic or preliminary results, candidates and "
    "validated deliverables. Propose substantive changes before executing them; tool permission "
    "mode does not grant permission to change the task.";
constexpr std::string_view kBackgroundHandoff =
    "\n[BACKGROUND HANDOFF]\nBefore promising to continue or to notify the user after a job "
    "finishes, establish a managed exec(background=true) task that waits for that job and "
    "triggers the session's completion wake. Windows Scheduled Tasks, Start-Process, detached "
    "launchers and external schedulers are not tracked merely because they started. When "
    "external execution is needed, preserve the job itself and add a managed read-only monitor "
    "of its job ID, terminal status and result files; a failed/missing job must not be reported "
    "as success. Do not duplicate, stop or replace existing work to repair a missing monitor. If "
    "monitoring cannot be established under the current user scope, clearly report that "
    "automatic continuation is unavailable instead of promising it.";
constexpr std::string_view kTaskProgressHeader =
    "[VISIBLE TASK PROGRESS]\nThe user's progress panel still shows the last successful "
    "task_write snapshot below. Keep it current as work advances: after completing a step, call "
    "task_write with the full updated list before moving on. Before delivering completed work, "
    "reconcile the list with actual results. Never mark unperformed work completed. Follow the "
    "latest user request; do not resume cancelled or unrelated work just to finish this list. If "
    "blocked or waiting for user input, leave unfinished items truthful and explain the "
    "blocker.\n";

// latestTaskProgress over the messages from start on, without copying them.
std::pair<std::vector<protocol::TaskItem>, bool> latestTaskProgressFrom(
    const std::vector<provider::Message>& messages, size_t start) {
  // Newest first. Stopping at start leaves out everything up to and including the request that
  // opened the task.
  for (size_t i = messages.size(); i > start; --i) {
    const provider::Message& m = messages[i - 1];
    if (m.Role != "assistant" || m.ToolCalls.empty()) continue;
    auto results = existingApprovalBatchResults(messages, i - 1, m.ToolCalls);
    // Later calls of a batch replace earlier ones, so the batch is read from its end.
    for (auto call = m.ToolCalls.rbegin(); call != m.ToolCalls.rend(); ++call) {
      if (call->Function.Name != "task_write") continue;
      auto result = results.find(call->ID);
      // A call that failed or has no result is passed over, and the search goes on to older calls.
      if (result == results.end() || toolMessageFailed(*result->second)) continue;
      taskWriteList list;
      if (json::Unmarshal(call->Function.Arguments, &list)) continue;
      for (protocol::TaskItem& item : list.tasks) {
        // taskProgressReminder compares the status exactly, so " completed " would otherwise count
        // as unfinished.
        item.Subject = std::string(TrimSpace(item.Subject));
        item.Status = std::string(TrimSpace(item.Status));
      }
      // An empty list ends the search too: it replaces older lists and does not bring them back.
      return {std::move(list.tasks), true};
    }
  }
  return {{}, false};
}

}  // namespace

void bindActiveTask(LoopConfig& cfg, const std::vector<provider::Message>& history) {
  size_t start = taskHistoryStart(history);
  // Cleared first so that a history without a request does not keep the earlier binding.
  cfg.activeTaskRequest.clear();
  if (start > 0) {
    cfg.activeTaskRequest = trimMiddle(userTaskText(history[start - 1]), kActiveTaskRequestBytes,
                                       kActiveTaskRequestMarker);
  }
  // With no request, start is 0 and the flag covers a list from anywhere in the history.
  cfg.taskProgressCurrent = latestTaskProgressFrom(history, start).second;
}

std::optional<provider::Message> activeTaskReminder(const LoopConfig& cfg) {
  if (cfg.activeTaskRequest.empty()) return std::nullopt;
  std::string text;
  text.append(kCurrentRequestOpen)
      .append(cfg.activeTaskRequest)
      .append(kCurrentRequestClose)
      .append(kOutcomeBoundary)
      .append(kBackgroundHandoff);
  return systemReminderMessage(text);
}

std::pair<std::vector<protocol::TaskItem>, bool> latestTaskProgress(
    const std::vector<provider::Message>& messages) {
  return latestTaskProgressFrom(messages, 0);
}

std::optional<provider::Message> taskProgressReminder(
    const std::vector<protocol::TaskItem>& tasks) {
  // An empty list has nothing unfinished and gives no reminder. Any status other than "completed"
  // counts as unfinished, even an empty one.
  bool unfinished = std::any_of(tasks.begin(), tasks.end(), [](const protocol::TaskItem& item) {
    return item.Status != "completed";
  });
  if (!unfinished) return std::nullopt;
  std::string text(kTaskProgressHeader);
  for (const protocol::TaskItem& item : tasks) {
    text += Sprintf("- [%s] %s\n", item.Status, item.Subject);
    if (!item.Description.empty() && text.size() < kTaskDescriptionsUntil) {
      text += Sprintf("  %s\n", trimMiddle(item.Description, kTaskDescriptionBytes, "…"));
    }
  }
  return systemReminderMessage(text);
}

std::unique_ptr<loopProgress> rebindTaskAfterSteer(const Context& ctx, LoopConfig& cfg,
                                                   const std::vector<provider::Message>& messages,
                                                   const std::vector<provider::Message>& steer,
                                                   std::unique_ptr<loopProgress> progress) {
  if (cfg.IsSubAgent || progress == nullptr) return progress;
  // Notices and reminders sent as steer messages leave the binding and the guard as they are.
  if (std::none_of(steer.begin(), steer.end(), isTaskRequest)) return progress;
  std::vector<provider::Message> archived;
  if (cfg.Session != nullptr) archived = cfg.Session->ArchivedMessages(ctx);
  // A reference avoids copying either history; archived must stay in scope as long as it is used.
  const std::vector<provider::Message>& history = archived.empty() ? messages : archived;
  bindActiveTask(cfg, history);
  std::unique_ptr<loopProgress> rebuilt = newLoopProgress(history);
  // Assigned even when empty, so a finalize reason reached under the old request is cleared.
  cfg.finalizeReason = rebuilt->reason();
  return rebuilt;
}

}  // namespace quelt::agent
