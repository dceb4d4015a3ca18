/*
 * Decides three things about an exec call from its arguments and context: whether the user must
 * approve it, whether it leaves the foreground, and whether file changes may be attributed to it.
 * The first and last answers decode the JSON into the same small struct and treat an empty action
 * as a run. The attribution answer builds on the background one, so a change to the foreground cap
 * also changes which calls are attributed.
 */
#include "tools/exec_policy.h"

#include "base/strings.h"
#include "tools/background_tasks.h"
#include "tools/context_values.h"
#include "tools/shell_commands.h"
#include "tools/task_execution_constraint.h"

namespace quelt::tools {
namespace {

// The exec arguments the registry reads.
struct execArguments {
  std::string Action;
  std::string Command;
  bool Background = false;
  std::optional<int64_t> TimeoutMS;
  std::optional<int64_t> Timeout;
};
QUELT_JSON_RECORD(execArguments, (Action, "action"), (Command, "command"),
                  (Background, "background"), (TimeoutMS, "timeout_ms"), (Timeout, "timeout"));

}  // namespace

bool execCommandRequiresApproval(std::string_view mode, const ToolArguments& arguments) {
  if (mode != kPermissionConfirm) return false;
  execArguments args;
  if (arguments.Decode(&args)) return false;
  const std::string_view action = TrimSpace(args.Action);
  if (!action.empty() && action != "run") return false;
  const std::string_view command = TrimSpace(args.Command);
  if (command.empty()) return false;
  return !isReadOnlyCommand(command) && dangerousCommandMatch(command).empty();
}

bool execMovesToBackground(const Context& ctx, bool background, std::optional<int64_t> timeout_ms,
                           std::optional<int64_t> timeout_seconds) {
  if (background) return false;
  bool over = false;
  if (timeout_seconds) {
    over = *timeout_seconds > std::chrono::seconds(kMaxForegroundExec).count();
  }
  // Milliseconds win when both are given, as in handleExec: timeout 900 with timeout_ms 5000 first
  // sets over and then clears it. Exactly 600000 ms is not over the cap.
  if (timeout_ms) {
    over = *timeout_ms > std::chrono::milliseconds(kMaxForegroundExec).count();
  }
  if (!over) return false;
  if (auto constraint = TaskExecutionConstraintFromContext(ctx);
      constraint && constraint->ReadOnly) {
    return false;
  }
  std::optional<BackgroundOwner> owner = BackgroundOwnerFromContext(ctx);
  if (!owner || owner->Depth == 0) return true;
  return owner->Detached;
}

bool shouldAttributeToolExecution(const Context& ctx, std::string_view name,
                                  const ToolArguments& arguments, bool read_only) {
  if (name != "exec") return !read_only;
  execArguments args;
  if (arguments.Decode(&args)) return false;
  // Background is tested on its own because execMovesToBackground answers false for a call that is
  // already in the background.
  if (args.Background ||
      execMovesToBackground(ctx, args.Background, args.TimeoutMS, args.Timeout)) {
    return false;
  }
  const std::string_view action = TrimSpace(args.Action);
  if (!action.empty() && action != "run") return false;
  return !isReadOnlyCommand(args.Command);
}

}  // namespace quelt::tools
