/*
 * Waits inside one tool call for a set of remote tasks and answers with the last known state of
 * each. The handler decodes the arguments, has the IDs normalized and the times range-checked,
 * then asks for every open task in rounds under one shared deadline. Each reply is parsed into a
 * task record, and its status decides whether that task is asked about again. Nothing is kept
 * between calls, so a later call with the same IDs simply starts a new wait.
 */
#include "tools/research_tasks.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "tools/context_values.h"
#include "tools/registry.h"
#include "tools/research_client.h"
#include "tools/research_errors.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

// awaitSchema states this limit, both defaults and the range ends again as plain numbers, so a
// change here must be made there too.
constexpr size_t kMaxAwaitTasks = 64;
constexpr int64_t kDefaultPollMs = 3000;
constexpr int64_t kDefaultTimeoutMs = 1800000;
constexpr int64_t kMaxTimeoutMs = 7200000;

constexpr std::string_view kAwaitDescription =
    "Wait for one or more asynchronous Vuverurure tasks inside the Quelt harness. Use this after "
    "image_gen or img2pptx: pass all collected task IDs in one call. It polls without additional "
    "LLM turns and returns each task's status, URL, and error without duplicating raw responses. "
    "A timeout is resumable: call it again with the same task IDs; never resubmit a charged "
    "generation merely because waiting timed out.";

struct vuverurureAwaitArgs {
  std::vector<std::string> task_ids;
  // Zero stands for an omitted value in both time fields and selects the default; an explicit 0 is
  // treated the same way.
  int64_t poll_interval_ms = 0;
  int64_t timeout_ms = 0;
};
QUELT_JSON_RECORD(vuverurureAwaitArgs, (task_ids, "task_ids"),
                  (poll_interval_ms, "poll_interval_ms"), (timeout_ms, "timeout_ms"));

struct awaitTaskJSON {
  std::string task_id;
  std::string status;
  std::string url;
  std::string error;
};
QUELT_JSON_RECORD(awaitTaskJSON, (task_id, "task_id"), (status, "status"), (url, "url", kOmitEmpty),
                  (error, "error", kOmitEmpty));

struct vuverurureAwaitResponse {
  std::string status;
  std::vector<awaitTaskJSON> tasks;
  int64_t poll_count = 0;
};
QUELT_JSON_RECORD(vuverurureAwaitResponse, (status, "status"), (tasks, "tasks"),
                  (poll_count, "poll_count"));

struct taskResultFields {
  std::string status;
  std::string url;
  std::string error;
};
QUELT_JSON_RECORD(taskResultFields, (status, "status"), (url, "url"), (error, "error"));

std::string awaitSchema() {
  json::Value schema = {
      {"type", "object"},
      {"required", {"task_ids"}},
      {"properties",
       {{"task_ids",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"minItems", 1},
          {"maxItems", 64},
          {"description", "Task IDs returned by image_gen or img2pptx."}}},
        {"poll_interval_ms",
         {{"type", "integer"},
          {"minimum", 250},
          {"maximum", 30000},
          {"default", 3000},
          {"description", "Delay between internal polls. Usually omit."}}},
        {"timeout_ms",
         {{"type", "integer"},
          {"minimum", 1000},
          {"maximum", 7200000},
          {"default", 1800000},
          {"description",
           "Maximum total wait. A timeout does not cancel or resubmit remote tasks."}}}}}};
  return json::Marshal(schema).value_or("{}");
}

TextResult failed(const Error& err) { return {formatToolError("await_tool_tasks", err), err}; }

}  // namespace

quelt::Result<std::vector<std::string>> normalizeVuverurureAwaitTaskIDs(
    const std::vector<std::string>& ids) {
  if (ids.empty()) return invalidVuverurureInput("task_ids must contain at least one task ID");
  // The limit applies to the list as given, before repeats are dropped, so 65 copies of one ID are
  // refused.
  if (ids.size() > kMaxAwaitTasks) {
    return invalidVuverurureInput("task_ids contains %d entries; maximum is %d", ids.size(),
                                  kMaxAwaitTasks);
  }
  std::vector<std::string> out;
  for (const std::string& raw : ids) {
    std::string id(TrimSpace(raw));
    if (id.empty()) return invalidVuverurureInput("task_ids must not contain empty values");
    // The first occurrence keeps its place: " a", "b", "a " becomes "a", "b". The linear search is
    // cheap because the list holds at most 64 entries.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

// Failed and cancelled tasks count as ended too. A status outside this list, including "unknown",
// keeps the task open.
bool vuverurureAwaitTerminal(std::string_view status) {
  const std::string s = AsciiLower(TrimSpace(status));
  for (std::string_view t :
       {"done", "error", "failed", "success", "canceled", "cancelled", "completed", "succeeded"}) {
    if (s == t) return true;
  }
  return false;
}

vuverurureAwaitTask parseVuverurureAwaitTask(std::string_view task_id, std::string_view raw) {
  vuverurureAwaitTask task;
  task.task_id = std::string(task_id);
  taskResultFields fields;
  const std::string_view trimmed = TrimSpace(raw);
  // Unmarshal returns an error, so the negation means success. Replies that are not JSON objects
  // leave the fields unread, and the task becomes "unknown" below, to be asked about again in the
  // next round.
  const bool decoded = !trimmed.empty() && trimmed.front() == '{' && !json::Unmarshal(raw, &fields);
  if (decoded) {
    task.status = AsciiLower(TrimSpace(fields.status));
    task.url = std::string(TrimSpace(fields.url));
    task.error = std::string(TrimSpace(fields.error));
  }
  if (task.status.empty()) task.status = "unknown";
  return task;
}

std::string formatVuverurureAwaitResponse(std::string_view status,
                                          const std::vector<vuverurureAwaitTask>& tasks,
                                          int64_t poll_count) {
  vuverurureAwaitResponse resp;
  resp.status = std::string(status);
  resp.poll_count = poll_count;
  for (const vuverurureAwaitTask& t : tasks) {
    resp.tasks.push_back({t.task_id, t.status, t.url, t.error});
  }
  quelt::Result<std::string> text = json::Marshal(resp);
  // If encoding fails the caller still learns the overall status, though not the single tasks.
  if (!text.ok()) return Sprintf("await_tool_tasks: %s", status);
  return *text;
}

TextResult vuverurureTaskAwaitHandler(const Context& ctx, const ToolArguments& arguments) {
  vuverurureAwaitArgs args;
  if (Error err = arguments.Decode(&args)) {
    return {formatToolError("await_tool_tasks", Errorf("invalid arguments: %w", err)), err};
  }
  quelt::Result<std::vector<std::string>> ids = normalizeVuverurureAwaitTaskIDs(args.task_ids);
  if (!ids.ok()) return failed(ids.err());
  int64_t poll_ms = args.poll_interval_ms == 0 ? kDefaultPollMs : args.poll_interval_ms;
  if (poll_ms < 250 || poll_ms > 30000) {
    return failed(invalidVuverurureInput("poll_interval_ms must be between 250 and 30000"));
  }
  int64_t timeout_ms = args.timeout_ms == 0 ? kDefaultTimeoutMs : args.timeout_ms;
  if (timeout_ms < 1000 || timeout_ms > kMaxTimeoutMs) {
    return failed(invalidVuverurureInput("timeout_ms must be between 1000 and %d", kMaxTimeoutMs));
  }

  // One deadline covers all calls and pauses together. Every return after this point calls cancel
  // first; a new exit has to do the same.
  auto [wait_ctx, cancel] = WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));
  std::vector<vuverurureAwaitTask> tasks;
  // terminal and reported run parallel to tasks by index, so tasks must not be reordered or
  // shortened during the loop.
  std::vector<bool> terminal(ids->size(), false);
  std::vector<std::string> reported(ids->size());
  // "pending" is set locally and shows up in the answer for a task that had no reply before time
  // ran out.
  for (const std::string& id : *ids) tasks.push_back({id, "pending", "", ""});
  int64_t polls = 0;
  while (true) {
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (terminal[i]) continue;
      json::Value request = {{"task_id", tasks[i].task_id}};
      quelt::Result<std::string> raw = callVuverurureTool(wait_ctx, "get_tool_task_result",
                                                          json::Marshal(request).value_or("{}"));
      // A call that fails once the wait has ended yields an ordinary timeout answer with the
      // states gathered so far. Any other failure ends the whole wait as an error.
      if (!raw.ok()) {
        if (wait_ctx.Done()) {
          cancel();
          return {formatVuverurureAwaitResponse("timeout", tasks, polls), {}};
        }
        cancel();
        return failed(raw.err());
      }
      tasks[i] = parseVuverurureAwaitTask(tasks[i].task_id, *raw);
      terminal[i] = vuverurureAwaitTerminal(tasks[i].status);
      // Progress is emitted only when a status changes. The parsed status is never empty while
      // reported starts empty, so the first reply is always announced.
      if (tasks[i].status != reported[i]) {
        EmitToolOutput(ctx, Sprintf("%s: %s\n", tasks[i].task_id, tasks[i].status));
        reported[i] = tasks[i].status;
      }
      // Counts answered requests, not rounds: three tasks, one of which ends in the first round
      // and two in the second, give 3 + 2 = 5.
      ++polls;
    }
    // "completed" means that every task has ended, not that each succeeded; the single statuses
    // tell which failed.
    if (std::all_of(terminal.begin(), terminal.end(), [](bool t) { return t; })) {
      cancel();
      return {formatVuverurureAwaitResponse("completed", tasks, polls), {}};
    }
    if (SleepFor(wait_ctx, std::chrono::milliseconds(poll_ms))) {
      cancel();
      return {formatVuverurureAwaitResponse("timeout", tasks, polls), {}};
    }
  }
}

void registerVuverurureTaskAwaiter(Registry& registry) {
  // The group name must equal kImageGenerationGroup in research_tools.cpp, so that this tool is
  // deferred together with the tools whose IDs it waits for.
  ModuleRegistrar(registry, VuverurureModule)
      .RegisterReadOnlyDeferred("await_tool_tasks", std::string(kAwaitDescription),
                                json::RawMessage(awaitSchema()), vuverurureTaskAwaitHandler,
                                "image_generation");
}

}  // namespace quelt::tools
