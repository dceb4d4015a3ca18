#include "agent/loop/tool_call_run.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "agent/loop/loop_config.h"
#include "agent/loop/loop_events.h"
#include "agent/run/run_execution.h"
#include "base/chan.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/utf8.h"
#include "tools/context_values.h"
#include "tools/registry.h"
#include "tools/tool_arguments.h"

namespace quelt::agent {

namespace {

// Tools that may legitimately wait on a person or a long provisioning: never given a deadline.
bool runsWithoutDeadline(std::string_view name) {
  return name == "spawn_agent" || name == "request_cloud_computer_upgrade";
}

// Tool tasks outlive the call that started them when it stopped waiting, so they cannot belong
// to the call or the batch. They belong to the process, which never destroys this group. At exit
// a tool stopped by its call's cancellation gets a short grace to end; once none runs, the group's
// threads are joined, and a tool still running is left to the exit.
std::atomic<int64_t>& runningToolCalls() {
  static std::atomic<int64_t> running{0};
  return running;
}

TaskGroup& toolCallTasks() {
  static TaskGroup* tasks = [] {
    auto* group = new TaskGroup();
    std::atexit([] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (runningToolCalls().load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (runningToolCalls().load() == 0) toolCallTasks().Wait();
    });
    return group;
  }();
  return *tasks;
}
// What a tool's task hands back: written before `done` is signalled, read only after it.
struct ToolCallOutcome {
  tools::TypedResult result;
  Chan<char> done{1};
};

toolCallResult canceledResult(toolCallResult out, Error err) {
  out.result = Sprintf("[tool %s canceled]", out.toolName);
  out.err = std::move(err);
  return out;
}

}  // namespace

tools::TaskExecutionConstraint planModeTaskConstraint(bool plan_mode) {
  if (!plan_mode) return {};
  return {.ReadOnly = true, .Instruction = std::string(kPlanModeConstraintReason)};
}

void ToolLiveOutput::write(std::string_view piece) {
  if (piece.empty() || truncated_) return;
  const int64_t room = kToolLiveOutputLimit - sent_;
  if (room <= 0) {
    truncated_ = true;
    sink_(kToolLiveOutputTruncated);
    return;
  }
  if (static_cast<int64_t>(piece.size()) <= room) {
    sent_ += static_cast<int64_t>(piece.size());
    sink_(piece);
    return;
  }
  size_t cut = static_cast<size_t>(room);
  while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
  truncated_ = true;
  sent_ += static_cast<int64_t>(cut);
  sink_(std::string(piece.substr(0, cut)) + std::string(kToolLiveOutputTruncated));
}

void goToolCallTask(std::function<void()> fn) {
  runningToolCalls().fetch_add(1);
  toolCallTasks().Go([fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    runningToolCalls().fetch_sub(1);
  });
}

toolCallResult executeToolCall(const Context& ctx, const LoopConfig& cfg,
                               const provider::ToolCall& call) {
  toolCallResult out;
  out.toolCallID = call.ID;
  out.toolName = call.Function.Name;
  const std::string& name = call.Function.Name;

  if (cfg.workflowTools && !cfg.workflowTools->contains(name)) {
    out.err = Errorf("创建工作流技能未开放工具 %s", name);
    out.result = out.err.Message();
    return out;
  }
  if (ctx.Done()) return canceledResult(std::move(out), ctx.Err());

  Context call_ctx = ctx;
  if (!call.ID.empty()) call_ctx = tools::WithToolCallID(call_ctx, call.ID);
  call_ctx = tools::WithTaskExecutionConstraint(call_ctx, planModeTaskConstraint(cfg.PlanMode));

  if (!cfg.Registry) {
    out.err = Errorf("tool %s: no tool registry", name);
    out.result = out.err.Message();
    return out;
  }
  tools::PreparedTypedExecution prepared =
      cfg.Registry->PrepareTypedExecution(call_ctx, name, call.Function.Arguments);
  if (!prepared.run) {
    out.result = std::move(prepared.result.Text);
    out.err = std::move(prepared.err);
    return out;
  }

  const Context before_deadline = call_ctx;
  CancelFunc release_deadline;
  std::chrono::nanoseconds timeout{0};
  if (!runsWithoutDeadline(name) && cfg.ToolTimeout > std::chrono::nanoseconds(0)) {
    timeout = cfg.ToolTimeout;
    std::tie(call_ctx, release_deadline) = WithTimeout(call_ctx, timeout);
  }
  auto live = std::make_shared<ToolLiveOutput>(
      [ctx, src = LoopEventSource(cfg), id = call.ID](std::string_view piece) {
        emitLoopToolCallOutputDelta(ctx, src, id, piece);
      });
  call_ctx =
      tools::WithToolOutput(call_ctx, [live](std::string_view piece) { live->write(piece); });

  auto [release_work, admit_err] = acquireRunWork(call_ctx);
  if (admit_err) {
    if (release_deadline) release_deadline();
    return canceledResult(std::move(out), admit_err);
  }

  auto outcome = std::make_shared<ToolCallOutcome>();
  runningToolCalls().fetch_add(1);
  toolCallTasks().Go([outcome, run = std::move(prepared.run), run_ctx = call_ctx,
                      release = std::move(release_work)]() mutable {
    outcome->result = run(run_ctx);
    // The run's tool work ends before the caller learns the result: a turn that finishes its
    // run right after its last call must not find that call still counted.
    if (release) release();
    outcome->done.TrySend(1);
    // What the task holds goes before it counts as ended, so the exit's join finds it done.
    run = nullptr;
    release = nullptr;
    runningToolCalls().fetch_sub(1);
  });

  if (outcome->done.Recv(call_ctx)) {
    out.result = std::move(outcome->result.result.Text);
    out.parts = std::move(outcome->result.result.ContentParts);
    out.isError = outcome->result.result.IsError;
    out.err = std::move(outcome->result.err);
  } else if (timeout > std::chrono::nanoseconds(0) && !before_deadline.Done() &&
             Is(call_ctx.Err(), DeadlineExceeded)) {
    log::Warn("tool execution timed out", "tool", name, "timeout", timeout);
    out.result = Sprintf("[tool %s timed out after %s]", name, timeout);
    out.err = Errorf("tool execution timed out after %s", timeout);
  } else {
    out = canceledResult(std::move(out), call_ctx.Err());
  }
  if (release_deadline) release_deadline();
  return out;
}

void waitForToolCallTasks() { toolCallTasks().Wait(); }

bool questionOutlivesProcess(const Context& ctx, const LoopConfig& cfg,
                             const toolCallResult& result) {
  if (cfg.IsSubAgent || result.toolName != "ask_user") return false;
  if (!Is(result.err, Canceled)) return false;
  return runProcessInterruptedFromContext(ctx);
}

bool isExecBackgroundPollCall(const provider::ToolCall& call) {
  if (call.Function.Name != "exec") return false;
  tools::ToolArguments args(call.Function.Arguments);
  if (!args.IsObject()) return false;
  const std::string action = args.String("action");
  return action == "status" || action == "tail";
}

bool isBackgroundPollCall(const provider::ToolCall& call) {
  if (call.Function.Name != "get_tool_task_result") return isExecBackgroundPollCall(call);
  tools::ToolArguments args(call.Function.Arguments);
  if (!args.IsObject()) return false;
  return !TrimSpace(args.String("task_id")).empty();
}

}  // namespace quelt::agent
