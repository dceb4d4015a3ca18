#include "tools/tasks.h"

#include "base/format.h"
#include "base/strings.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// WithTaskEmit and TaskEmitFromContext both pass the address of this one object, so they must keep
// sharing it.
const ctxKey kTaskEmitKey{"task_emit"};

// The three escaped bytes are a UTF-8 em dash. A hex escape swallows any hex digits that follow
// it, so text placed directly after the last one needs a new literal.
constexpr std::string_view kTaskWriteDescription =
    "Rewrite the agent's todo list. Pass the COMPLETE current list every call \xE2\x80\x94\n"
    "the runtime keeps no state of its own, so anything you omit is dropped.\n\n"
    "Use for non-trivial multi-step work (3+ distinct steps). Carry already-completed\n"
    "items forward in the same call, just with status=\"completed\". When all items\n"
    "are done, call once more with the final completed list so the user sees the\n"
    "finished state. Mark an item completed only once its result exists, never\n"
    "ahead of the work, and do not list writing your chat reply as an item.\n\n"
    "Each item:\n"
    "- subject (required): one-line actionable title.\n"
    "- description: optional longer note.\n"
    "- status: \"pending\" | \"in_progress\" | \"completed\". Keep exactly one item\n"
    "  in_progress at a time when you're actively working through the list.\n\n"
    "This tool only manages the visible todo list. It does not register scientific\n"
    "sources or run scientific verification.";

// Keys in byte order, as an encoder writes a schema built from maps.
constexpr std::string_view kTaskWriteSchema =
    R"({"properties":{"tasks":{"description":"Complete todo list. Send the entire list every )"
    R"(call.","items":{"properties":{"description":{"description":"Optional longer note.",)"
    R"("type":"string"},"status":{"enum":["pending","in_progress","completed"],"type":)"
    R"("string"},"subject":{"description":"One-line actionable title.","type":"string"}},)"
    R"("required":["subject","status"],"type":"object"},"type":"array"}},"required":)"
    R"(["tasks"],"type":"object"})";

// Exact and case-sensitive, so callers trim first. The same three words stand in the schema's enum
// and must change with it.
bool validStatus(std::string_view s) {
  return s == "pending" || s == "in_progress" || s == "completed";
}

TextResult taskWrite(const Context& ctx, const ToolArguments& arguments) {
  taskWriteArg args;
  // A missing "tasks" key is no error: it leaves the list empty, which clears it.
  if (Error err = arguments.Decode(&args)) return {"", Errorf("invalid args: %w", err)};

  std::vector<protocol::TaskItem> tasks;
  tasks.reserve(args.Tasks.size());
  int inProgress = 0;
  for (size_t i = 0; i < args.Tasks.size(); ++i) {
    const taskItemArg& item = args.Tasks[i];
    protocol::TaskItem task;
    task.Subject = std::string(TrimSpace(item.Subject));
    // Counts from 0 here, while the answer numbers items from 1: a blank third subject is reported
    // as tasks[2].
    if (task.Subject.empty()) return {"", Errorf("tasks[%d].subject is required", i)};
    task.Status = std::string(TrimSpace(item.Status));
    // Tests the trimmed status but quotes the original, so " done " shows its blanks in the
    // message.
    if (!validStatus(task.Status)) {
      return {"", Errorf("tasks[%d].status %q must be pending, in_progress, or completed", i,
                         item.Status)};
    }
    task.Description = std::string(TrimSpace(item.Description));
    if (task.Status == "in_progress") ++inProgress;
    tasks.push_back(std::move(task));
  }
  // Runs after the loop, so a bad item is reported first and the count covers the whole list. None
  // in progress is allowed.
  if (inProgress > 1) {
    return {"", Errorf("at most one task may be in_progress at a time, got %d", inProgress)};
  }

  // Must stay ahead of the early return below, or clearing the list would never reach the emitter.
  if (const TaskEmitFn* emit = TaskEmitFromContext(ctx)) (*emit)(tasks);

  if (tasks.empty()) return {"Task list cleared.", Error()};
  int completed = 0;
  for (const auto& task : tasks) completed += task.Status == "completed" ? 1 : 0;
  std::string text = Sprintf("Task list updated (%d/%d completed):\n", completed, tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    // Statuses were validated above, so the last branch can only mean pending.
    std::string_view mark = tasks[i].Status == "completed"     ? "[x]"
                            : tasks[i].Status == "in_progress" ? "[>]"
                                                               : "[ ]";
    text += Sprintf("%s %d. %s\n", mark, i + 1, tasks[i].Subject);
  }
  return {std::move(text), Error()};
}

}  // namespace

Context WithTaskEmit(const Context& ctx, TaskEmitFn emit) {
  // An emitter already in ctx therefore stays in force; an empty one cannot mask it.
  if (!emit) return ctx;
  return WithValue(ctx, &kTaskEmitKey, std::move(emit));
}

const TaskEmitFn* TaskEmitFromContext(const Context& ctx) {
  const TaskEmitFn* emit = ctx.ValueAs<TaskEmitFn>(&kTaskEmitKey);
  // The pointer refers to the function held by the context, so use it only while that context
  // lives.
  return emit && *emit ? emit : nullptr;
}

void RegisterTasks(Registry& registry) {
  // Being read-only lets the tool pass a read-only task constraint, which refuses tools such as
  // write_file.
  registry.Module(CoreModule)
      .RegisterReadOnly("task_write", std::string(kTaskWriteDescription),
                        json::RawMessage(std::string(kTaskWriteSchema)), taskWrite);
}

}  // namespace quelt::tools
