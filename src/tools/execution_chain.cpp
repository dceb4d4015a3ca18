// The chain every tool call passes: the read-only task constraint, the permission mode with the
// user's approval, the cloud sandbox boundary and, for exec, a per-command approval; then the
// handler under file-change attribution, and the "[tool_error]" form of failed results.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "tools/exec_policy.h"
#include "tools/registry.h"
#include "tools/task_execution_constraint.h"
#include "tools/workflow_draft.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kToolErrorPrefix = "[tool_error]";

// A failed handler's result as the model sees it: the text prefixed with "[tool_error]\n" unless
// it already begins so, or the error's text when the handler gave none. The error stays.
TextResult normalizeResult(TextResult r) {
  // Only err marks a failure, so a successful text that happens to begin with the prefix passes
  // through as it is.
  if (!r.err) return r;
  if (TrimSpace(r.text).empty()) {
    // A blank text would tell the model nothing: "  \n" with the error "boom" becomes
    // "[tool_error]\nboom".
    r.text = "[tool_error]\n" + r.err.Message();
  } else if (!r.text.starts_with(kToolErrorPrefix)) {
    r.text.insert(0, "[tool_error]\n");
  }
  return r;
}

// Text and error carry the same message. Refusals return before normalizeResult, so no
// "[tool_error]" prefix is added to them.
TextResult refusal(const Error& err) { return TextResult{err.Message(), err}; }

// The first matching rule wins, so the order is the policy. A null entry is denied, which lets
// callers pass an unknown tool. A mode that is neither full nor readonly ends at kNeedsApproval
// for an ordinary tool, so an unrecognised mode asks rather than allows.
PermissionDecision decide(const Context& ctx, std::string_view name, const registeredTool* entry,
                          std::string_view mode) {
  if (!entry) return PermissionDecision::kDeny;
  // Must come before the mode tests: planning reads as "readonly", which would otherwise deny
  // publishing the draft.
  if (planningWorkflowDraftAllowed(ctx, name)) return PermissionDecision::kAllow;
  // exec is approved per command (preApproveExecCommand) and applies the mode itself.
  if (name == "exec") return PermissionDecision::kAllow;
  if (entry->options.ReadOnly) return PermissionDecision::kAllow;
  // In readonly mode an auto-approved tool falls through to the kDeny below.
  if (entry->options.AutoApprove && mode != kPermissionReadOnly) return PermissionDecision::kAllow;
  if (mode == kPermissionFull) return PermissionDecision::kAllow;
  if (mode == kPermissionReadOnly) return PermissionDecision::kDeny;
  return PermissionDecision::kNeedsApproval;
}

// Has three outcomes: all defaults when no question was needed, bypass when the user approved, and
// refused.err set when the call must stop. Callers test refused.err, not the text.
struct execPreApproval {
  bool bypass = false;
  TextResult refused;
};

// Asks about an exec command that needs approval before the handler runs, so the handler can run
// it without asking again.
execPreApproval preApproveExecCommand(const Context& ctx, std::string_view name,
                                      const ToolArguments& arguments,
                                      const RegistrySettings& settings, std::string_view mode) {
  if (name != "exec" || !execCommandRequiresApproval(mode, arguments)) return {};
  if (settings.ApprovalFn && settings.ApprovalFn(ctx, "exec", arguments.Raw())) {
    return {.bypass = true};
  }
  // Checked after the callback, so a question cut short by cancellation is reported as canceled
  // and not as the user's denial.
  if (ctx.Done()) return {.refused = {"[tool exec canceled]", ctx.Err()}};
  return {
      .refused = {"[tool_error]\n当前为逐步确认模式,用户拒绝了此命令的执行。只有只读命令(ls/cat/"
                  "grep 等)可以自动执行,其余需要用户批准。",
                  NewError("user denied: exec")}};
}

}  // namespace

// Reads the tool and the settings as they are now. prepare calls decide itself instead, so that
// its decision rests on the snapshots it already holds.
std::pair<PermissionDecision, PermissionMode> Registry::checkPermission(
    const Context& ctx, std::string_view name) const {
  std::shared_ptr<const registeredTool> entry = toolSnapshot(name);
  PermissionMode mode = PermissionModeFromContext(ctx, Settings()->Mode);
  return {decide(ctx, name, entry.get(), mode), mode};
}

bool Registry::RequiresApproval(const Context& ctx, std::string_view name,
                                std::string_view arguments) const {
  // A call the task constraint will refuse must not raise a question first.
  if (taskConstraintApplies(ctx, name, arguments).second) return false;
  auto [decision, mode] = checkPermission(ctx, name);
  if (decision == PermissionDecision::kNeedsApproval) return true;
  // decide returns kAllow for exec, so the command itself has to be judged here.
  if (name == "exec")
    return execCommandRequiresApproval(mode, ToolArguments(std::string(arguments)));
  return false;
}

bool Registry::RequiresSandbox(std::string_view name) const {
  std::shared_ptr<const registeredTool> entry = toolSnapshot(name);
  return entry && entry->options.RequiresSandbox;
}

// The tool's own option covers every call; image_gen may need the sandbox for some arguments only.
bool Registry::RequiresSandboxForCall(std::string_view name, std::string_view arguments) const {
  if (RequiresSandbox(name)) return true;
  return name == "image_gen" && imageGenArgsRequireSandbox(ToolArguments(std::string(arguments)));
}

// Arguments are wrapped once here, and the same object then serves the permission checks and the
// handler.
PreparedExecution Registry::PrepareExecution(const Context& approval_ctx, std::string_view name,
                                             std::string_view arguments) const {
  return prepare(approval_ctx, name, ToolArguments(std::string(arguments)));
}

// Runs every check that belongs before the call, under the approval context. A null run in the
// result means refused, with text and err filled in; otherwise run carries out the call. A tool's
// own denial text is the exception: it comes back as a run function.
PreparedExecution Registry::prepare(const Context& approval_ctx, std::string_view name,
                                    const ToolArguments& arguments) const {
  if (Error err = CheckTaskExecutionConstraint(approval_ctx, name, arguments.Raw())) {
    return {nullptr, err.Message(), err};
  }
  // One snapshot of the settings serves the whole call, run function included.
  std::shared_ptr<const RegistrySettings> settings = Settings();
  const PermissionMode mode = PermissionModeFromContext(approval_ctx, settings->Mode);
  // Pins the mode into the context, so the approval callback reads the mode this decision used.
  const Context actx =
      IsValidPermissionMode(mode) ? WithPermissionMode(approval_ctx, mode) : approval_ctx;

  std::shared_ptr<const registeredTool> entry = toolSnapshot(name);
  if (!entry) {
    return {nullptr, Sprintf("[tool_error]\nunknown tool: %s", name),
            Errorf("unknown tool: %s", name)};
  }
  // Needs a non-null entry, hence the lookup first. It precedes the approval so that the user is
  // not asked about a call the boundary refuses.
  if (TextResult refused = enforceSandboxBoundary(actx, name, arguments, *entry); refused.err) {
    return {nullptr, std::move(refused.text), std::move(refused.err)};
  }

  const PermissionDecision decision = decide(actx, name, entry.get(), mode);
  const TaskExecutionConstraint constraint =
      TaskExecutionConstraintFromContext(actx).value_or(TaskExecutionConstraint{});

  if (decision == PermissionDecision::kNeedsApproval) {
    // Without a callback nobody can approve, which counts as a refusal.
    const bool approved = settings->ApprovalFn && settings->ApprovalFn(actx, name, arguments.Raw());
    if (!approved) {
      if (entry->options.ApprovalDeniedResultFn) {
        // The text is built now, while actx still tells cancellation from denial. The function
        // returned reports no error, so the failure shows only through the mark on the typed
        // result.
        std::string text = entry->options.ApprovalDeniedResultFn(actx.Done(), arguments.Raw());
        RunFunc denied = [text = std::move(text)](const Context& tool_ctx) {
          markTypedResultFailed(tool_ctx);
          return TextResult{text, Error()};
        };
        return {std::move(denied), "", Error()};
      }
      if (actx.Done()) return {nullptr, Sprintf("[tool %s canceled]", name), actx.Err()};
      return {nullptr, Sprintf("[tool_error]\n用户拒绝了工具 %q 的执行。", name),
              Errorf("user denied: %s", name)};
    }
  }
  if (decision == PermissionDecision::kDeny) {
    return {
        nullptr,
        Sprintf(
            "[tool_error]\n当前为只读模式,工具 %q 不可用。只读模式下不能写入文件或执行修改操作。"
            "请不要尝试用其他方式绕过此限制。",
            name),
        Errorf("permission denied: %s mode", mode)};
  }
  // decide let exec through without looking at the command; this is where confirm mode takes
  // effect for it.
  execPreApproval exec = preApproveExecCommand(actx, name, arguments, *settings, mode);
  if (exec.refused.err) return {nullptr, std::move(exec.refused.text), std::move(exec.refused.err)};

  // Everything is captured by value because run may be called later and more than once: self keeps
  // the registry alive, entry keeps the handler after Unregister, and name is copied out of its
  // view. shared_from_this requires a registry owned by a shared_ptr.
  RunFunc run = [self = shared_from_this(), constraint, name = std::string(name), arguments, mode,
                 entry, actx, bypass = exec.bypass, settings](const Context& tool_ctx) {
    // tool_ctx need not descend from the approval context, so the constraint and the mode are
    // carried over by hand and the checks repeated under it.
    Context ctx = WithTaskExecutionConstraint(tool_ctx, constraint);
    if (Error err = self->CheckTaskExecutionConstraint(ctx, name, arguments.Raw())) {
      return refusal(err);
    }
    if (IsValidPermissionMode(mode)) ctx = WithPermissionMode(ctx, mode);
    if (TextResult refused = self->enforceSandboxBoundary(ctx, name, arguments, *entry);
        refused.err) {
      return refused;
    }
    // Tools that start long-running work can ask again under the approval context.
    ctx = WithApprovalContext(ctx, actx);
    if (bypass) ctx = contextWithExecApprovalBypass(ctx);
    return normalizeResult(
        self->runToolWithFileAttribution(ctx, name, arguments, *entry, *settings));
  };
  return {std::move(run), "", Error()};
}

TextResult Registry::Execute(const Context& ctx, std::string_view name,
                             std::string_view arguments) const {
  return ExecuteWithToolContext(ctx, ctx, name, arguments);
}

TextResult Registry::ExecuteWithToolContext(const Context& approval_ctx, const Context& tool_ctx,
                                            std::string_view name,
                                            std::string_view arguments) const {
  PreparedExecution prepared = PrepareExecution(approval_ctx, name, arguments);
  // An empty run function is the sign of refusal.
  if (!prepared.run) return {std::move(prepared.text), std::move(prepared.err)};
  return prepared.run(tool_ctx);
}

// Runs a call approved earlier, so the approval callback is not consulted. The task constraint,
// the tool lookup, the sandbox boundary and readonly mode are still enforced.
TextResult Registry::ExecuteApproved(const Context& ctx0, std::string_view name,
                                     std::string_view raw_arguments) const {
  if (Error err = CheckTaskExecutionConstraint(ctx0, name, raw_arguments)) return refusal(err);
  const ToolArguments arguments{std::string(raw_arguments)};
  std::shared_ptr<const RegistrySettings> settings = Settings();
  const PermissionMode mode = PermissionModeFromContext(ctx0, settings->Mode);
  Context ctx = IsValidPermissionMode(mode) ? WithPermissionMode(ctx0, mode) : ctx0;

  std::shared_ptr<const registeredTool> entry = toolSnapshot(name);
  if (!entry)
    return {Sprintf("[tool_error]\nunknown tool: %s", name), Errorf("unknown tool: %s", name)};
  if (TextResult refused = enforceSandboxBoundary(ctx, name, arguments, *entry); refused.err) {
    return refused;
  }
  // An earlier approval does not lift "readonly".
  const PermissionMode now = PermissionModeFromContext(ctx, settings->Mode);
  // Keeps the same planning exception as decide. A read-only tool passes unless the task
  // constraint applies to the call.
  if (now == kPermissionReadOnly && !planningWorkflowDraftAllowed(ctx, name) &&
      (taskConstraintApplies(ctx, name, raw_arguments).second || !entry->options.ReadOnly)) {
    return {
        Sprintf(
            "[tool_error]\n当前为只读模式,工具 %q 不可用。只读模式下不能写入文件或执行修改操作。",
            name),
        Errorf("permission denied: %s mode", now)};
  }
  // Set whatever the tool's name, so an approved exec does not ask a second time.
  ctx = contextWithExecApprovalBypass(ctx);
  return normalizeResult(runToolWithFileAttribution(ctx, name, arguments, *entry, *settings));
}

// Replaces the arguments of calls that will be put to the user with the tool's detailed version.
// It stops at the first failure and returns the list as far as it got: earlier calls rewritten,
// the failing one and later ones unchanged.
std::pair<std::vector<provider::ToolCall>, Error> Registry::PrepareDetailedArguments(
    const Context& ctx, const std::vector<provider::ToolCall>& calls) const {
  std::vector<provider::ToolCall> out = calls;
  for (provider::ToolCall& call : out) {
    const std::string& name = call.Function.Name;
    std::shared_ptr<const registeredTool> entry = toolSnapshot(name);
    // Calls that raise no question keep their arguments, and their preparer is not run.
    if (!entry || !entry->options.DetailedArgsPrepareFn ||
        !RequiresApproval(ctx, name, call.Function.Arguments)) {
      continue;
    }
    quelt::Result<std::string> prepared =
        entry->options.DetailedArgsPrepareFn(ctx, call.Function.Arguments);
    if (!prepared.ok()) {
      return {std::move(out), Errorf("准备工具 %q 的详细审批参数失败: %w", name, prepared.err())};
    }
    if (TrimSpace(*prepared).empty()) {
      return {std::move(out),
              Errorf("准备工具 %q 的详细审批参数失败: 参数准备函数返回了空参数", name)};
    }
    if (!json::Valid(*prepared)) {
      return {std::move(out),
              Errorf("准备工具 %q 的详细审批参数失败: 参数准备函数返回了无效 JSON", name)};
    }
    call.Function.Arguments = *std::move(prepared);
  }
  return {std::move(out), Error()};
}

}  // namespace quelt::tools
