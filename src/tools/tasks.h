// task_write: the model's visible todo list for the run.
//
// Each call replaces the whole list; the tool keeps nothing itself. The turn loop puts a task
// emitter into the request context, which stores the accepted list as the run's progress and
// forwards it to the front ends as a task snapshot.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "protocol/conversation_records.h"

namespace quelt::tools {

class Registry;

// Receives every accepted list, items trimmed.
using TaskEmitFn = std::function<void(const std::vector<protocol::TaskItem>& tasks)>;

// Registers task_write in the core module as a read-only tool.
void RegisterTasks(Registry& registry);
// A context carrying the emitter (unchanged when the emitter is empty).
Context WithTaskEmit(const Context& ctx, TaskEmitFn emit);
// Null when absent.
const TaskEmitFn* TaskEmitFromContext(const Context& ctx);

struct taskItemArg {
  std::string Subject;
  std::string Description;
  std::string Status;
};
QUELT_JSON_RECORD(taskItemArg, (Subject, "subject"), (Description, "description", kOmitEmpty),
                  (Status, "status"));

struct taskWriteArg {
  std::vector<taskItemArg> Tasks;
};
QUELT_JSON_RECORD(taskWriteArg, (Tasks, "tasks"));

}  // namespace quelt::tools
