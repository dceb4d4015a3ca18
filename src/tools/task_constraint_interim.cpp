/*
 * Carries a read-only constraint in a context and refuses tool calls that break it.
 * CheckTaskExecutionConstraint asks taskConstraintApplies for a verdict and turns a block into an
 * error. An exec call is judged by its arguments, other tools by their registered ReadOnly flag.
 */
#include "tools/task_constraint_interim.h"

#include "base/format.h"
#include "base/strings.h"
#include "tools/context_values.h"
#include "tools/registry.h"
#include "tools/shell_commands.h"
#include "tools/workflow_draft.h"

namespace quelt::tools {
namespace {

struct taskExecutionConstraintKey {
  char tag = 0;
};
// Only the address serves as the key, so the object's content does not matter.
const taskExecutionConstraintKey kTaskExecutionConstraintKey;

struct execInvocation {
  std::string Action;
  std::string Command;
  bool Background = false;
};
QUELT_JSON_RECORD(execInvocation, (Action, "action"), (Command, "command"),
                  (Background, "background"));

// An exec call that can only read: status and tail, or a foreground run of a read-only command.
bool readOnlyExecInvocation(const ToolArguments& arguments) {
  execInvocation call;
  // Arguments that cannot be decoded count as not read-only, and so does a background run, even of
  // "ls".
  if (arguments.Decode(&call) || call.Background) return false;
  const std::string_view action = TrimSpace(call.Action);
  if (action == "status" || action == "tail") return true;
  // An empty action is treated as "run": {"command":"ls"} passes, {"command":"ls > f"} does not.
  if (!action.empty() && action != "run") return false;
  const std::string_view command = TrimSpace(call.Command);
  return !command.empty() && isReadOnlyCommand(command);
}

}  // namespace

Context WithTaskExecutionConstraint(const Context& ctx, TaskExecutionConstraint constraint) {
  // Keeps nested work from loosening the constraint or replacing its instruction.
  if (auto existing = TaskExecutionConstraintFromContext(ctx); existing && existing->ReadOnly) {
    return ctx;
  }
  return WithValue(ctx, &kTaskExecutionConstraintKey, std::move(constraint));
}

std::optional<TaskExecutionConstraint> TaskExecutionConstraintFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<TaskExecutionConstraint>(&kTaskExecutionConstraintKey);
  if (!v) return std::nullopt;
  return *v;
}

// The bool is true when the call must be blocked.
std::pair<TaskExecutionConstraint, bool> Registry::taskConstraintApplies(
    const Context& ctx, std::string_view name, std::string_view arguments) const {
  std::optional<TaskExecutionConstraint> constraint = TaskExecutionConstraintFromContext(ctx);
  if (!constraint || !constraint->ReadOnly) {
    return {constraint.value_or(TaskExecutionConstraint{}), false};
  }
  // Comes first, so an allowed draft call passes whatever its tool's flag says.
  if (planningWorkflowDraftAllowed(ctx, name)) return {*constraint, false};
  if (name == "exec") {
    return {*constraint, !readOnlyExecInvocation(ToolArguments(std::string(arguments)))};
  }
  std::shared_ptr<const registeredTool> entry = toolSnapshot(name);
  // A name with no registered entry is not blocked here.
  return {*constraint, entry && !entry->options.ReadOnly};
}

Error Registry::CheckTaskExecutionConstraint(const Context& ctx, std::string_view name,
                                             std::string_view arguments) const {
  auto [constraint, blocked] = taskConstraintApplies(ctx, name, arguments);
  if (!constraint.ReadOnly || !blocked) return {};
  return Errorf(
      "[read_only] This call was not executed: tools that change files, stop/send to jobs or "
      "start work are unavailable. Read-only commands, exec status/tail and a plain read-only ssh "
      "command are allowed. %s",
      constraint.Instruction);
}

}  // namespace quelt::tools
