/*
 * Carries the settings of a background start through the context and answers the exec tool's
 * follow-up actions on cloud tasks. The setters store a value under a private key and the getters
 * read it back with a fallback, so a caller that set nothing still gets a usable value. An action
 * goes to the workspace, and the record that comes back is turned into text for the model.
 */
#include "tools/sandbox_background.h"

#include "base/format.h"
#include "base/strings.h"
#include "textutil/truncate.h"
#include "tools/context_values.h"

namespace quelt::tools {
namespace {

// The address of the one object below is the context key, so a value can only be reached from this
// file.
struct sandboxBackgroundMaxRuntimeKey {
  char tag = 0;
};
const sandboxBackgroundMaxRuntimeKey kSandboxBackgroundMaxRuntimeKey;
struct sandboxBackgroundWakeGenerationKey {
  char tag = 0;
};
const sandboxBackgroundWakeGenerationKey kSandboxBackgroundWakeGenerationKey;

// The model sees at most this much of a task's recent output.
constexpr int64_t kSandboxBackgroundTailBytes = 20000;

}  // namespace

std::shared_ptr<SandboxBackgroundWorkspace> SandboxBackgroundWorkspaceFromContext(
    const Context& ctx) {
  // The cast gives null both when no workspace is bound and when the bound one runs no background
  // tasks, so callers need a single check.
  return std::dynamic_pointer_cast<SandboxBackgroundWorkspace>(SandboxWorkspaceFromContext(ctx));
}

Context WithSandboxBackgroundMaxRuntime(const Context& ctx, std::chrono::nanoseconds max_runtime) {
  return WithValue(ctx, &kSandboxBackgroundMaxRuntimeKey, max_runtime);
}

std::chrono::nanoseconds SandboxBackgroundMaxRuntime(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::chrono::nanoseconds>(&kSandboxBackgroundMaxRuntimeKey);
  if (!v || v->count() <= 0) return kSandboxBackgroundDefaultMaxRuntime;
  // A request for 30 hours is cut to 24; one for 2 hours stays as it is.
  return std::min<std::chrono::nanoseconds>(*v, kSandboxBackgroundMaxRuntimeLimit);
}

Context WithSandboxBackgroundWakeGeneration(const Context& ctx, uint64_t generation) {
  return WithValue(ctx, &kSandboxBackgroundWakeGenerationKey, generation);
}

uint64_t SandboxBackgroundWakeGeneration(const Context& ctx) {
  const auto* v = ctx.ValueAs<uint64_t>(&kSandboxBackgroundWakeGenerationKey);
  return v ? *v : 0;
}

std::string describeSandboxBackgroundTask(bool with_tail, std::string_view recent_output,
                                          const SandboxBackgroundTask& task) {
  std::string out = Sprintf(
      "Task ID: %s\nStatus: %s\nPID: %d\nCWD: %s\nCommand: %s\nLog: %s\n"
      "Started: %s\n",
      task.ID, task.Status, task.PID, task.CWD, task.Command, task.LogPath,
      task.StartedAt.Format(kRFC3339));
  // The exit code is shown only with a finish time, as a running task's 0 would read as success.
  if (task.FinishedAt) {
    out +=
        Sprintf("Finished: %s\nExit code: %d\n", task.FinishedAt->Format(kRFC3339), task.ExitCode);
  }
  if (!task.Error.empty()) out += Sprintf("Error: %s\n", task.Error);
  if (with_tail) {
    out += Sprintf("\nOutput tail:\n%s",
                   textutil::SuffixBytes(recent_output, kSandboxBackgroundTailBytes));
  }
  return out;
}

quelt::Result<std::string> handleSandboxBackgroundAction(const Context& ctx,
                                                         SandboxBackgroundWorkspace& workspace,
                                                         std::string_view action,
                                                         std::string_view task_id,
                                                         std::string_view input) {
  // Checked before the action, so an unknown action without an id is reported as a missing id.
  if (task_id.empty()) {
    return Errorf("task_id is required for background task action %q", action);
  }
  if (action == "send")
    return NewError("stdin is not supported for cloud sandbox background tasks");
  if (action == "stop") {
    QUELT_ASSIGN_OR_RETURN(SandboxBackgroundTask stopped, workspace.StopBackground(ctx, task_id));
    // The stop stands even when the output cannot be read afterwards.
    auto observed = workspace.GetBackground(ctx, task_id);
    // The record comes from the stop itself; the later observation supplies only the output.
    return describeSandboxBackgroundTask(true, observed.ok() ? observed->second : "", stopped);
  }
  if (action == "tail" || action == "status") {
    QUELT_ASSIGN_OR_RETURN(auto observed, workspace.GetBackground(ctx, task_id));
    return describeSandboxBackgroundTask(action == "tail", observed.second, observed.first);
  }
  return Errorf("unsupported exec action: %s", action);
}

}  // namespace quelt::tools
