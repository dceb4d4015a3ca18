/*
 * Carries out exec calls. handleExec decodes the arguments, sends any action other than run to the
 * background task handlers, and takes a run through the danger, permission and syntax checks
 * before anything starts. What the checks work out is gathered in one ExecRun, which goes to one
 * of four runners: local or sandbox, foreground or background. The order matters, since a refused
 * command must leave no prepared inputs, process or task behind. The rest builds the tool's
 * description and schema and registers a handler that holds the registry only weakly.
 */
#include "tools/exec_tool.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "textutil/truncate.h"
#include "tools/exec_artifacts.h"
#include "tools/exec_policy.h"
#include "tools/exec_syntax.h"
#include "tools/process_tree.h"
#include "tools/registry.h"
#include "tools/sandbox_background.h"
#include "tools/shell_commands.h"
#include "tools/task_execution_constraint.h"
#include "tools/tool_output.h"

namespace quelt::tools {
namespace {

// Joined by execDescription without separators, so each piece carries its own spaces and line
// breaks. The limits quoted in the text do not follow the constants; when kMaxForegroundExec or
// kMaxSandboxRuntimeMinutes changes, the wording here and in the schema must be changed by hand.
constexpr std::string_view kDescriptionPieces[] = {
    "Execute a shell command and return its output. Do as much per call as is safe: chain "
    "dependent steps with `&&` and inspect several files or outputs in one command.\n\nOutput: "
    "exec automatically captures both stdout and stderr; do not append `2>&1` merely to make "
    "errors visible. Output over 20KB is saved to a file; the result shows its first and last "
    "parts and the path. Read more with read_file (offset/limit) instead of re-running.\n\n",
    "Shell syntax:\n- Before running, the command is checked as a whole when the host supports "
    "it. If the shell reports a syntax error, or a heredoc reuses its own delimiter inside its "
    "body, nothing runs and the reason is returned.\n- A heredoc ends at the first line that is "
    "exactly its delimiter. When one heredoc contains another (for example `python3 - <<'PY'` "
    "whose script writes a file with `<<'EOF'`), give each a distinct delimiter, or write long "
    "scripts to a file first and run that file.\n\n",
    "Long-running work:\n",
    "- Default timeout 10000 ms; set `timeout_ms` when needed. Foreground runs are capped at 10 "
    "minutes: ",
    "a larger `timeout_ms` starts a managed background task instead (clamped to 10 minutes in "
    "read-only/Plan mode).\n",
    "- `| Select-Object -Last N` or `| tail -n N` buffers until exit, so nothing streams; use "
    "`background: true` then `tail`.\n",
    "- For slow work (training, big downloads, waiting), start it with `background: true` and END "
    "YOUR TURN. ",
    "Do not sleep or poll: you are resumed automatically when it finishes. ",
    "Use action status/tail only to peek mid-turn and stop to cancel.\n",
    "- Cloud computer: a running task keeps the billed machine alive; 20 minutes without output "
    "wakes you to check it; ",
    "it stops at `max_runtime_minutes` (default 6 hours).\n",
    "- Network batches: save each result before the next request, reuse checkpoints on retry, "
    "bound time and request count, ",
    "keep errors apart from candidates, respect 429 Retry-After, do not retry permanent 404s.\n",
    "- Do not replace managed background execution with shell `nohup` or `&`. A durable external "
    "job must expose a verifiable job ID and terminal status; ",
    "Windows Scheduled Tasks, `Start-Process` and other detached launchers do not wake this "
    "session. ",
    "If one is necessary, also start a managed `background: true` monitor that waits for that "
    "job's terminal status and result files and fails on failure, disappearance or timeout. ",
    "Promise follow-up only after the monitor is registered; never rerun the calculation to add "
    "monitoring.\n",
    "- Large downloads: download to a `.part` path, verify the expected byte count or checksum "
    "after the task exits, then atomically rename it. ",
    "The launch output is not download completion.\n\n",
    "Validation: expected_outputs (expected_bytes, sha256 and/or table schema, optional "
    "publish_path) is checked before any staging file is renamed; ",
    "declare expected_inputs (same items) for input tables of downstream analyses: they are "
    "checked before launch, pinned, and must stay unchanged until completion. ",
    "Both are local-computer only. Background output paths stay held until the process tree "
    "exits; on output_busy reuse or stop the owner. ",
    "Do not rename an arbitrary first column to an ID or guess tissue/reference labels; valid "
    "files and schemas do not prove scientific correctness.\n\n",
    "Environment: commands never inherit Quelt's service identity. For a durable external service "
    "set `environment: \"service\"` ",
    "(no QUELT_* variables or Quelt runtime paths) and use the project's own environment; the "
    "default keeps Quelt's Python/Node tools.",
};

// Tells the model that the user declined the command in confirm mode, and that only read-only
// commands run without approval.
constexpr std::string_view kConfirmRefusal =
    "[tool_error]\n当前为逐步确认模式,用户拒绝了此命令的执行。只有只读命令(ls/cat/grep "
    "等)可以自动执行,其余需要用户批准。";
// Tells the model that read-only mode forbids writes, shell redirection included, and names
// commands that still work.
constexpr std::string_view kReadOnlyRefusal =
    "[tool_error]\n当前为只读模式,不能执行写入或修改操作(包括通过 shell "
    "重定向写文件)。只能执行只读命令如 ls、cat、grep、git status "
    "等。请不要尝试用其他方式绕过此限制。";

// The sandbox shows long outputs as head and tail around this line.
constexpr int64_t kSandboxSpillThreshold = 20000;
// Between the two thresholds an output is saved but still shown whole: 20200 bytes are saved and
// shown in full, 20481 bytes are saved and shown as head and tail.
constexpr int64_t kSandboxShortenThreshold = 20480;
constexpr std::string_view kMiddleOmitted = "\n... [middle omitted] ...\n";
// One day. Larger requests are lowered to it rather than refused.
constexpr int64_t kMaxSandboxRuntimeMinutes = 1440;

// The arguments of one call. Integers are optional: a present 0 is not an absent value.
struct execArgs {
  std::string Action;
  std::string Environment;
  std::string Command;
  bool Background = false;
  std::string TaskID;
  std::string Input;
  std::optional<int64_t> TimeoutMs;
  std::optional<int64_t> MaxRuntimeMin;
  // In seconds. It is accepted here although the schema offers only timeout_ms, which wins when
  // both are present.
  std::optional<int64_t> Timeout;
  std::vector<ExecOutput> ExpectedOutputs;
  std::vector<ExecOutput> ExpectedInputs;
};
QUELT_JSON_RECORD(execArgs, (Action, "action"), (Environment, "environment"), (Command, "command"),
                  (Background, "background"), (TaskID, "task_id"), (Input, "input"),
                  (TimeoutMs, "timeout_ms"), (MaxRuntimeMin, "max_runtime_minutes"),
                  (Timeout, "timeout"), (ExpectedOutputs, "expected_outputs"),
                  (ExpectedInputs, "expected_inputs"));

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Shared by both foreground runners. The text gives the measured wall time and the output so far,
// while the error names the limit that was set.
TextResult TimeoutResult(std::chrono::milliseconds timeout, double wall, std::string_view output) {
  return {Sprintf("Exit code: -1\nWall time: %.1fs\nReason: timed out after %d ms\nOutput "
                  "(partial):\n%s",
                  wall, timeout.count(), output),
          Errorf("timed out after %s", std::chrono::nanoseconds(timeout))};
}

// A time-out of count units of unit_ms milliseconds, held within what a nanosecond count can
// express: a huge value means "practically never" instead of wrapping around to a short or
// negative limit.
std::chrono::milliseconds cappedTimeout(int64_t count, int64_t unit_ms) {
  constexpr int64_t kMaxMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max())
          .count();
  // Dividing the limit instead of multiplying the count keeps the test itself from overflowing. A
  // timeout of 30 seconds gives 30000 ms; 10000000000 seconds is above 9223372036 and becomes the
  // largest value, 9223372036854 ms.
  return std::chrono::milliseconds(count > kMaxMs / unit_ms ? kMaxMs : count * unit_ms);
}

// True only when the time limit ran out; a cancelled call is reported with its own error instead.
bool EndedByDeadline(const Context& ctx) { return Is(ctx.Err(), DeadlineExceeded); }

// Everything a run needs once the checks have passed.
struct ExecRun {
  // A strong reference, so the registry outlives the run even if its other owners let go
  // meanwhile.
  std::shared_ptr<Registry> registry;
  Context ctx;
  execArgs args;
  // Null for a local run; this is what separates the two kinds.
  std::shared_ptr<SandboxWorkspace> sandbox;
  std::string workDir;
  // Set for local runs only, and handed over to the task when the run goes to the background.
  std::shared_ptr<execInputContract> inputs;
  // The limit of a foreground run. For a moved run it is also the requested time quoted in the
  // notice.
  std::chrono::milliseconds timeout{0};
  // True when the call asked for the foreground but its time-out sent it to the background; a call
  // with background set leaves it false.
  bool moved = false;
  // The time limit of a background run; zero is none.
  std::chrono::milliseconds limit{0};
};

// Prepares the expected outputs, runs the command under the time limit while streaming its text,
// and then checks inputs and outputs. The error, if there is one, decides the form of the reply:
// plain text on success, a header with exit code, wall time and reason otherwise.
TextResult runLocalForeground(ExecRun& run) {
  Registry& r = *run.registry;
  quelt::Result<std::shared_ptr<execOutputContract>> outputs =
      prepareExecOutputs(run.ctx, run.workDir, "foreground exec", run.args.ExpectedOutputs);
  if (!outputs.ok()) return {"", outputs.err()};
  std::shared_ptr<execOutputContract> contract = *outputs;
  // Runs on every return below. It is declared before the command and its context, so it is
  // destroyed after them and the outputs stay held until the run is over.
  ScopeExit close_outputs{[contract] {
    if (contract) contract->close();
  }};

  auto [run_ctx, cancel] = WithTimeout(run.ctx, run.timeout);
  ScopeExit cancel_run{cancel};

  std::unique_ptr<shellCommand> cmd =
      shellCmd(run_ctx, run.args.Command, r.commandEnv(run_ctx, run.workDir));
  cmd->Cmd().SetDir(run.workDir);
  quelt::Result<execCapture> capture = r.newExecCapture(run_ctx);
  if (!capture.ok()) return {"", capture.err()};

  const auto start = std::chrono::steady_clock::now();
  // A named copy for the streaming callback, which then owns its context.
  const Context live_ctx = run_ctx;
  Error run_err = runShellCommandWithOutput(
      *cmd, capture->file, [live_ctx](std::string_view text) { EmitToolOutput(live_ctx, text); });
  Error check_err;
  // Inputs are checked before outputs, and only after a successful command, so outputs made from
  // inputs that changed on the way are not validated. Both checks use run_ctx and therefore count
  // against the time-out.
  if (!run_err && run.inputs) check_err = run.inputs->validate(run_ctx);
  if (!run_err && !check_err && contract) check_err = contract->validate(run_ctx);
  const double wall = Seconds(std::chrono::steady_clock::now() - start);
  // Finished after a failed run too, because the failure reply shows the output that was captured.
  auto [text, finish_err] = capture->finish();

  // The earliest cause wins: the command itself, then the checks, then the capture.
  Error err = run_err ? run_err : check_err ? check_err : finish_err;
  if (!err) return {std::move(text), Error()};
  // Reached only with an error, so a run that succeeded just before the deadline is not called a
  // time-out.
  if (EndedByDeadline(run_ctx)) return TimeoutResult(run.timeout, wall, text);
  int exit_code = -1;
  // The command's own exit code is shown only when its error is the one reported. If the command
  // ends with 0 but an output check fails, the reply says -1 with the check's reason.
  if (const ExitError* exit = As<ExitError>(run_err); exit && run_err == err) {
    exit_code = exit->ExitCode();
  }
  return {Sprintf("Exit code: %d\nWall time: %.1fs\nReason: %s\nOutput:\n%s", exit_code, wall,
                  err.Message(), text),
          err};
}

// Runs the command through the sandbox workspace, which hands over the output only at the end, so
// nothing is streamed here. Standard output and error are joined, long text is saved and
// shortened, and the result is then sorted into success, time-out, failed call or non-zero exit.
TextResult runSandboxForeground(ExecRun& run) {
  auto [run_ctx, cancel] = WithTimeout(run.ctx, run.timeout);
  ScopeExit cancel_run{cancel};
  const auto start = std::chrono::steady_clock::now();
  quelt::Result<SandboxCommandResult> result = run.sandbox->Exec(run_ctx, run.args.Command);
  const double wall = Seconds(std::chrono::steady_clock::now() - start);
  // The sandbox gives no result with a failure, so no exit status is known then.
  const SandboxCommandResult res =
      result.ok() ? *result : SandboxCommandResult{.ExitCode = -1, .Stdout = {}, .Stderr = {}};
  std::string output = res.Stdout;
  // Standard error follows standard output on a new line, and is dropped when it is only white
  // space.
  if (!TrimSpace(res.Stderr).empty()) {
    if (!output.empty()) output.push_back('\n');
    output += res.Stderr;
  }
  const int64_t total = static_cast<int64_t>(output.size());
  if (total > kSandboxSpillThreshold) {
    // Uses run.ctx rather than run_ctx, so output can still be saved after the command's own time
    // limit has run out.
    quelt::Result<std::string> saved = run.registry->saveToolOutput(run.ctx, output);
    std::string body = total <= kSandboxShortenThreshold
                           ? output
                           : textutil::PrefixBytes(output, kExecSpillHead) +
                                 std::string(kMiddleOmitted) +
                                 textutil::SuffixBytes(output, kExecSpillTail);
    // A failed save does not fail the call: the text is still shown, and the renderer gets the
    // save error in place of a path.
    output = renderSpilledExecOutput(total, body, saved.ok() ? *saved : std::string(), 0,
                                     saved.ok() ? Error() : saved.err());
  }
  // Tested before the deadline, so a command that ended with 0 counts as a success even if the
  // limit passed right afterwards.
  if (result.ok() && res.ExitCode == 0) return {std::move(output), Error()};
  if (EndedByDeadline(run_ctx)) return TimeoutResult(run.timeout, wall, output);
  if (!result.ok()) {
    return {Sprintf("Exit code: %d\nWall time: %.1fs\nReason: %s\nOutput:\n%s", res.ExitCode, wall,
                    result.err().Message(), output),
            result.err()};
  }
  return {Sprintf("Exit code: %d\nWall time: %.1fs\nOutput:\n%s", res.ExitCode, wall, output),
          Errorf("command exited with code %d", res.ExitCode)};
}

// Hands the command to the registry's background tasks. The input contract is moved out, so
// run.inputs must not be used afterwards. A zero limit, the case for a call that set background
// itself, means no time limit.
TextResult runLocalBackground(ExecRun& run) {
  quelt::Result<std::string> reply = run.registry->startBackgroundTaskChecked(
      run.ctx, run.args.Command, run.workDir, std::move(run.inputs), run.limit,
      run.args.ExpectedOutputs);
  if (!reply.ok()) return {"", reply.err()};
  if (run.moved) return {execMovedToBackgroundNotice(run.timeout) + *reply, Error()};
  return {std::move(*reply), Error()};
}

// Starts a task in the session's sandbox. It first obtains an admission from the registry, then
// builds a context that carries the wake generation, the runtime limit and the permission mode,
// since StartBackground takes only that context and the command.
TextResult runSandboxBackground(ExecRun& run) {
  std::shared_ptr<SandboxBackgroundWorkspace> workspace =
      SandboxBackgroundWorkspaceFromContext(run.ctx);
  if (!workspace) return {"", NewError("cloud sandbox background tasks are unavailable")};
  quelt::Result<std::pair<uint64_t, ReleaseFunc>> admission =
      run.registry->beginSessionBackgroundStart(run.ctx);
  if (!admission.ok()) return {"", admission.err()};
  // Held until this function returns, so the admission covers the whole start, failures included.
  // The release function may be empty, hence the test.
  ScopeExit release{[fn = admission->second] {
    if (fn) fn();
  }};
  Context start_ctx = WithSandboxBackgroundWakeGeneration(run.ctx, admission->first);

  // Zero stands for "not set" here, which is why a max_runtime_minutes below 1 is refused instead
  // of being taken as no limit.
  std::chrono::nanoseconds max{0};
  if (run.args.MaxRuntimeMin) {
    if (*run.args.MaxRuntimeMin < 1) {
      return {"", NewError("max_runtime_minutes must be at least 1")};
    }
    max = std::chrono::minutes(std::min(*run.args.MaxRuntimeMin, kMaxSandboxRuntimeMinutes));
  }
  // The shorter limit wins for a moved run: a timeout_ms of 1200000 with max_runtime_minutes 30
  // gives 20 minutes, with 15 it gives 15. When neither is set, the context is left without a
  // limit of its own.
  if (run.limit.count() > 0 && (max.count() == 0 || run.limit < max)) max = run.limit;
  if (max.count() > 0) start_ctx = WithSandboxBackgroundMaxRuntime(start_ctx, max);
  // Settles the mode at launch and stores it in the task's context, with the registry's mode as
  // the fallback argument.
  start_ctx =
      WithPermissionMode(start_ctx, PermissionModeFromContext(run.ctx, run.registry->Mode()));

  quelt::Result<SandboxBackgroundTask> task =
      workspace->StartBackground(start_ctx, run.args.Command);
  if (!task.ok()) return {"", task.err()};
  // Read back from the context the task was started with, not from the arguments, so a clamped or
  // shortened limit is the one reported. Part minutes are dropped: 630 seconds shows as 10.
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(SandboxBackgroundMaxRuntime(start_ctx));
  std::string reply = Sprintf(
      "Background task started in the session sandbox.\nTask ID: %s\nPID: %d\nCWD: %s\nLog: "
      "%s\nMax runtime: %d minutes (stopped by the system after that)\nUse exec with "
      "{\"action\":\"status\",\"task_id\":\"%s\"}, {\"action\":\"tail\",\"task_id\":\"%s\"}, or "
      "{\"action\":\"stop\",\"task_id\":\"%s\"}.",
      task->ID, task->PID, task->CWD, task->LogPath, minutes.count(), task->ID, task->ID, task->ID);
  if (run.moved) reply = execMovedToBackgroundNotice(run.timeout) + reply;
  return {std::move(reply), Error()};
}

// Serves each action other than run and passes its name on unchecked, so unknown names are for the
// handlers to deal with. None of the command checks of handleExec apply on this path.
TextResult runAction(Registry& r, const Context& ctx, std::string_view action,
                     const execArgs& args) {
  const std::string task_id(TrimSpace(args.TaskID));
  std::shared_ptr<SandboxBackgroundWorkspace> workspace;
  // Inside a sandbox without background support this is an error; falling back to the registry
  // would look for the task among the local ones.
  if (SandboxWorkspaceFromContext(ctx)) {
    workspace = SandboxBackgroundWorkspaceFromContext(ctx);
    if (!workspace) return {"", NewError("cloud sandbox background tasks are unavailable")};
  }
  quelt::Result<std::string> reply =
      workspace ? handleSandboxBackgroundAction(ctx, *workspace, action, task_id, args.Input)
                : r.handleBackgroundTaskAction(ctx, action, task_id, args.Input);
  if (!reply.ok()) return {"", reply.err()};
  return {std::move(*reply), Error()};
}

// The permission mode applied to the command; a refusal when it may not run.
std::optional<TextResult> checkPermission(const Registry& r, const Context& ctx,
                                          const ToolArguments& raw, std::string_view command) {
  // The mode is read from the approval context, while the bypass below is looked up in the call's
  // own context.
  const Context approval_ctx = ApprovalContextFromContext(ctx);
  const PermissionMode mode = PermissionModeFromContext(approval_ctx, r.Mode());
  // Asks the user only in confirm mode, for a command that is not read-only and has no bypass.
  // With no approval function set, the command is refused, not run.
  if (mode == kPermissionConfirm && !execApprovalBypassed(ctx) && !isReadOnlyCommand(command)) {
    ApprovalFunc approve = r.ApprovalFn();
    // The user is shown the raw arguments, so the approval covers the whole call and not just the
    // command text.
    if (approve && approve(approval_ctx, "exec", raw.Raw())) return std::nullopt;
    // A prompt cut off by cancellation also yields no approval; this keeps it from being reported
    // as the user's refusal.
    if (approval_ctx.Done()) return TextResult{"[tool exec canceled]", approval_ctx.Err()};
    return TextResult{std::string(kConfirmRefusal), NewError("user denied: exec")};
  }
  if (mode == kPermissionReadOnly && !isReadOnlyCommand(command)) {
    return TextResult{std::string(kReadOnlyRefusal), NewError("permission denied: readonly mode")};
  }
  return std::nullopt;
}

// Checks run from cheap to costly: arguments and dangerous text first, then the permission, which
// may wait for the user, then the syntax check, which starts a shell. Inputs are prepared only
// after all of them, so a refused command leaves nothing prepared.
TextResult handleExec(const std::shared_ptr<Registry>& registry, const Context& call_ctx,
                      const ToolArguments& raw) {
  ExecRun run;
  run.registry = registry;
  run.ctx = call_ctx;
  if (Error err = raw.Decode(&run.args)) return {"", Wrap(err, "parse args")};
  execArgs& args = run.args;
  const std::string_view action_text = TrimSpace(args.Action);
  const std::string action = action_text.empty() ? "run" : std::string(action_text);
  // Leaves before the command is required, because status, tail, send and stop need only a task
  // id.
  if (action != "run") return runAction(*registry, call_ctx, action, args);

  run.sandbox = SandboxWorkspaceFromContext(call_ctx);
  const bool in_sandbox = run.sandbox != nullptr;
  if (args.Command.empty()) return {"", NewError("command is required")};
  if (in_sandbox && !args.ExpectedOutputs.empty()) {
    return {"", NewError("expected_outputs requires a local computer; validate remote files in "
                         "their own workspace")};
  }
  // An empty value and "runtime" mean the same and leave the context unchanged. The service choice
  // must be stored in run.ctx before the steps below, since the command's environment is built
  // from that context.
  if (args.Environment == "service") {
    if (in_sandbox) {
      return {"", NewError("service environment requires a local or SSH computer")};
    }
    run.ctx = contextWithExecServiceEnvironment(run.ctx);
  } else if (!args.Environment.empty() && args.Environment != "runtime") {
    return {"", Errorf("unknown exec environment %q", args.Environment)};
  }
  // A plain text check against a few well-known disasters: a convenience that stops slips, not a
  // security boundary (any shell can spell these commands another way).
  if (std::string match = dangerousCommandMatch(args.Command); !match.empty()) {
    return {"", Errorf("dangerous command blocked: %s", match)};
  }
  if (auto refusal = checkPermission(*registry, run.ctx, raw, args.Command)) return *refusal;
  // Uses in_sandbox to choose the shell, so the command is parsed by the kind of shell that will
  // run it.
  if (auto [text, err] = execSyntaxRefusal(run.ctx, args.Command, in_sandbox); err) {
    return {std::move(text), err};
  }
  if (in_sandbox) {
    if (!args.ExpectedInputs.empty()) {
      return {"", NewError("expected_inputs requires a local computer; validate sandbox inputs "
                           "inside their own workspace")};
    }
  } else {
    run.workDir = registry->EffectiveUserRoot(run.ctx);
    quelt::Result<std::shared_ptr<execInputContract>> inputs =
        prepareExecInputs(run.ctx, run.workDir, args.ExpectedInputs);
    if (!inputs.ok()) return {"", inputs.err()};
    // May be null, which is why the foreground runner tests it before validating.
    run.inputs = *inputs;
  }

  run.timeout = kDefaultExecTimeout;
  if (args.Timeout) {
    if (*args.Timeout < 0) return {"", NewError("timeout must be non-negative")};
    run.timeout = cappedTimeout(*args.Timeout, 1000);
  }
  // Replaces the value in seconds, the same precedence that execMovesToBackground uses; the two
  // must stay in step. With timeout 900 and timeout_ms 5000 the command gets 5 seconds in the
  // foreground. A present 0 is accepted and does not fall back to the default.
  if (args.TimeoutMs) {
    if (*args.TimeoutMs < 0) return {"", NewError("timeout_ms must be non-negative")};
    run.timeout = cappedTimeout(*args.TimeoutMs, 1);
  }
  run.moved = execMovesToBackground(run.ctx, args.Background, args.TimeoutMs, args.Timeout);
  if (run.moved) {
    // Only a moved run takes its time-out along as a task limit. With background set by the
    // caller, run.limit stays zero and the time-out is not used.
    run.limit = run.timeout;
  } else if (run.timeout > kMaxForegroundExec && execReadOnlyConstraint(run.ctx)) {
    // A read-only task may not be moved, so its longer request is cut to 10 minutes in the
    // foreground.
    run.timeout = kMaxForegroundExec;
  }

  const bool background = args.Background || run.moved;
  if (in_sandbox) return background ? runSandboxBackground(run) : runSandboxForeground(run);
  return background ? runLocalBackground(run) : runLocalForeground(run);
}

}  // namespace

std::string execDescription() {
  std::string out;
  for (std::string_view piece : kDescriptionPieces) out += piece;
  return out;
}

// Builds the JSON schema shown to the model. It has no list of required fields, because the
// command is needed only for run; handleExec makes that check.
std::string execParametersSchema() {
  auto text = [](std::string_view type, std::string_view description) {
    return json::Value{{"type", type}, {"description", description}};
  };
  json::Value action = text("string",
                            "run a command, or inspect / drive a background task. Default: run. "
                            "Use send to write to a background task's stdin (append \\n for a "
                            "line).");
  // Must list the names that runAction's handlers understand, along with run itself.
  action["enum"] = json::Value::array({"run", "status", "tail", "send", "stop"});
  json::Value environment =
      text("string",
           "Default runtime uses Quelt's workspace dependencies. Use service for external service "
           "deployment: preserve application/project settings, remove QUELT_* variables and Quelt "
           "runtime paths/caches. Available on local and SSH computers.");
  environment["enum"] = json::Value::array({"runtime", "service"});
  json::Value timeout_ms = text("integer", "Optional timeout in milliseconds (default 10000)");
  timeout_ms["minimum"] = 0;
  json::Value max_runtime = text(
      "integer",
      "Cloud computer background tasks only: minutes the task may run before the system stops it "
      "(default 360, max 1440). Set it from the expected duration when a build, download or "
      "training run legitimately needs longer.");
  max_runtime["minimum"] = 1;
  // Repeats kMaxSandboxRuntimeMinutes as a number. A larger value sent anyway is lowered to it,
  // while one below the minimum is refused.
  max_runtime["maximum"] = 1440;
  json::Value schema = {
      {"type", "object"},
      {"properties",
       {
           {"action", action},
           {"command", text("string", "The shell command to execute")},
           {"background",
            text("boolean",
                 "Start the command as a managed background task and return immediately")},
           {"expected_outputs", execArtifactSchema(false)},
           {"expected_inputs", execArtifactSchema(true)},
           {"environment", environment},
           {"task_id", text("string", "Background task id for status/tail/send/stop")},
           {"input", text("string",
                          "stdin payload for action=send. Newlines are not added; append \\n "
                          "yourself when the process expects a line.")},
           {"timeout_ms", timeout_ms},
           {"max_runtime_minutes", max_runtime},
       }},
  };
  return json::Marshal(schema).value();
}

// False without a constraint. It is the same test that keeps execMovesToBackground from moving a
// run, so a long read-only request is shortened instead.
bool execReadOnlyConstraint(const Context& ctx) {
  std::optional<TaskExecutionConstraint> constraint = TaskExecutionConstraintFromContext(ctx);
  return constraint && constraint->ReadOnly;
}

// Put in front of the start reply, hence the blank line at the end. The constant is held in
// minutes, so its count prints as 10.
std::string execMovedToBackgroundNotice(std::chrono::milliseconds requested) {
  return Sprintf(
      "[moved to background] The requested timeout (%d ms) exceeds the %d-minute foreground "
      "limit, so this command was started as a managed background task instead of blocking the "
      "turn. Do NOT sleep, poll, or loop waiting for it: continue with other work, or END YOUR "
      "TURN; you are automatically resumed with the result when it finishes. The requested "
      "timeout still applies: the task is stopped when it runs out. Its stdin is closed.\n\n",
      requested.count(), kMaxForegroundExec.count());
}

// The registry keeps this handler, so a strong pointer inside it would form a cycle and the
// registry would never be freed.
ToolFunc execHandler(std::weak_ptr<Registry> registry) {
  return [registry = std::move(registry)](const Context& ctx,
                                          const ToolArguments& arguments) -> TextResult {
    // The locked pointer is held for the whole call; a registry that is already gone gives an
    // error instead of a run.
    std::shared_ptr<Registry> r = registry.lock();
    if (!r) return {"", NewError("exec: the tool registry is closed")};
    return handleExec(r, ctx, arguments);
  };
}

// The registry must already be owned by a shared_ptr, so this cannot be called from its
// constructor. Otherwise weak_from_this gives an empty pointer and every exec call reports a
// closed registry.
void RegisterExec(Registry& registry) {
  registry.Module(WorkspaceModule)
      .RegisterSandboxReadOnly("exec", execDescription(), json::RawMessage(execParametersSchema()),
                               execHandler(registry.weak_from_this()));
}

}  // namespace quelt::tools
