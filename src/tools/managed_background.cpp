#include "tools/managed_background.h"

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/chan.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/uuid.h"
#include "protocol/turn_events.h"
#include "tools/background_tasks.h"
#include "tools/exec_artifacts.h"
#include "tools/exec_output_decoder.h"
#include "tools/file_change_set.h"
#include "tools/process_tree.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

constexpr auto kGroupPoll = std::chrono::milliseconds(25);
constexpr auto kFollowPoll = std::chrono::milliseconds(250);
// How long output may still be copied after the shell exited; a descendant that keeps the output
// open longer turns the run into a failure, as its output can no longer be collected.
constexpr auto kOutputGrace = std::chrono::seconds(2);
// Logs hold whatever commands print, secrets included.
constexpr mode_t kPrivateLog = 0600;

const Error ErrWaitDelay = NewError("exec: WaitDelay expired before I/O complete");

// Waits until ch is closed or ctx ends; false when ctx ended.
bool waitClosed(const Context& ctx, const Chan<char>& ch) {
  return Select(ctx, OnRecv(ch, [](std::optional<char>) {})) == 0;
}

// The task's output writer: the bytes go to the log file, their decoded text to the emit
// function. Used by the output copier only, then closed by the completion.
class outputTee {
 public:
  outputTee(File log, std::function<void(std::string)> emit)
      : log_(std::move(log)), emit_(std::move(emit)) {}

  Error Write(std::string_view data) {
    Error err = log_.Write(data);
    if (!err && emit_) {
      std::string text = decoder_.Decode(data, false);
      if (!text.empty()) emit_(std::move(text));
    }
    return err;
  }

  void Close() {
    if (emit_) {
      std::string text = decoder_.Decode({}, true);
      if (!text.empty()) emit_(std::move(text));
    }
    log_.Close().IgnoreError();
  }

 private:
  File log_;
  std::function<void(std::string)> emit_;
  execOutputStreamDecoder decoder_;
};

// The started shell of a task and the write end of its standard input.
class localBackgroundProcess final : public backgroundProcess {
 public:
  localBackgroundProcess(std::unique_ptr<shellCommand> cmd, Pipe input)
      : cmd_(std::move(cmd)), pid_(cmd_->Pid()), input_(std::make_shared<Pipe>(std::move(input))) {}

  Error KillGroup() override { return terminateOwnedBackgroundGroup(pid_); }

  quelt::Result<size_t> WriteInput(const Context& ctx, std::string_view data) override {
    std::shared_ptr<Pipe> pipe;
    auto [write_ctx, cancel] = WithCancel(ctx);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!input_) return errNoOpenStdin;
      pipe = input_;
      writeCancel_ = cancel;
    }
    Error err = pipe->Write(write_ctx, data);
    {
      std::lock_guard<std::mutex> lock(mu_);
      writeCancel_ = nullptr;
    }
    cancel();
    if (err) {
      // Part of the input may be in the pipe: the task's input is unusable from now on.
      if (ctx.Err()) CloseInput();
      return err;
    }
    return data.size();
  }

  void CloseInput() override {
    std::shared_ptr<Pipe> pipe;
    CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pipe = std::move(input_);
      cancel = std::move(writeCancel_);
    }
    // A write in progress holds its own reference: the pipe closes once that write returned.
    if (cancel) cancel();
  }

  shellCommand& cmd() { return *cmd_; }
  int64_t pid() const { return pid_; }

 private:
  // Used by the completion only, after the start.
  std::unique_ptr<shellCommand> cmd_;
  const int64_t pid_;
  std::mutex mu_;
  std::shared_ptr<Pipe> input_;
  CancelFunc writeCancel_;
};

// Everything the completion of one started command needs.
struct startedTask {
  std::shared_ptr<backgroundTask> task;
  std::shared_ptr<localBackgroundProcess> process;
  std::shared_ptr<outputTee> tee;
  Pipe output;  // read end of the command's output
  std::shared_ptr<execInputContract> inputs;
  std::shared_ptr<execOutputContract> outputs;
  std::shared_ptr<FileChangeSet> changeSet;
  std::shared_ptr<const FileChangeBaseline> baseline;
  Context scanCtx;
  CancelFunc scanCancel;
  ReleaseFunc admission;
  Chan<char> exited{1};  // closed once the process group is gone: disarms the time limit
};

// Copies the command's output into the tee until the output closes or ctx ends.
void copyOutput(const Context& ctx, Pipe& output, outputTee& tee) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    quelt::Result<size_t> n = output.Read(ctx, buf);
    if (!n.ok()) return;
    if (tee.Write(std::string_view(buf.data(), *n))) return;
  }
}

// Polls the group until no live process is left in it; an error of the check is recorded for
// waiters and the check retried.
void waitProcessGroup(backgroundTask& task, int64_t pgid) {
  for (;;) {
    quelt::Result<bool> alive = processGroupAlive(pgid);
    task.recordGroupWatch(alive.ok() ? Error() : alive.err(), alive.ok() && !*alive);
    if (alive.ok() && !*alive) return;
    SleepFor(Background(), kGroupPoll).IgnoreError();
  }
}

void completeStartedTask(startedTask& s) {
  // The output is copied beside the wait, so a command that fills the pipe never stalls.
  auto [copy_ctx, stop_copy] = WithCancel(Background());
  Chan<char> copied(1);
  std::thread copier([&, copy_ctx = copy_ctx] {
    copyOutput(copy_ctx, s.output, *s.tee);
    // A command still writing after the copy gave up gets a broken pipe instead of blocking.
    s.output.Close().IgnoreError();
    copied.Close();
  });
  Error wait_err = s.process->cmd().Wait();
  auto [grace, cancel_grace] = WithTimeout(Background(), kOutputGrace);
  const bool drained = waitClosed(grace, copied);
  cancel_grace();
  stop_copy();
  copier.join();
  if (!drained && !wait_err) wait_err = ErrWaitDelay;
  waitProcessGroup(*s.task, s.process->pid());
  s.exited.Close();

  Error contract_err;
  if (!wait_err && s.inputs) contract_err = s.inputs->validate(s.scanCtx);
  if (!wait_err && !contract_err && s.outputs) contract_err = s.outputs->validate(s.scanCtx);

  BackgroundTaskInfo finished;
  if (wait_err) {
    const auto* exit = As<ExitError>(wait_err);
    const int64_t code = exit && exit->status().Exited() ? exit->ExitCode() : -1;
    finished = s.task->finish("failed", code, wait_err.Message(), false);
  } else if (contract_err) {
    finished = s.task->finish("failed", 0, contract_err.Message(), false);
  } else {
    finished = s.task->finish("done", 0, "", s.outputs != nullptr);
  }
  s.task->closeInput();
  s.tee->Close();
  if (s.changeSet && s.baseline) {
    if (Error err = s.changeSet->recordOwnedChanges(s.scanCtx, *s.baseline)) {
      log::Warn("record background exec file changes failed", "task", s.task->id(), "change_set",
                s.changeSet->ID(), "error", err);
    }
  }
  s.scanCancel();
  s.task->settle(finished, [&] {
    if (s.outputs) s.outputs->close();
    s.admission();
  });
}

// The start reply's last line, which tells the model how to follow the task.
std::string followUpHint(const std::string& id) {
  return Sprintf(
      "Use exec with {\"action\":\"status\",\"task_id\":\"%s\"} to check it, "
      "{\"action\":\"tail\",\"task_id\":\"%s\"} to read recent output, "
      "{\"action\":\"send\",\"task_id\":\"%s\",\"input\":\"...\"} to write to its stdin (append "
      "\\n for a line), or {\"action\":\"stop\",\"task_id\":\"%s\"} to stop it.",
      id, id, id, id);
}

// Undoes the steps of a start that failed, in reverse order.
class undoStack {
 public:
  ~undoStack() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void dismiss() { steps_.clear(); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

Error terminateOwnedBackgroundGroup(int64_t pid) {
  if (pid <= 0) return {};
  if (::kill(-static_cast<pid_t>(pid), SIGKILL) != 0 && errno != ESRCH) {
    return Errorf("kill process group %d: %w", pid, ErrnoErr(errno));
  }
  return {};
}

quelt::Result<std::string> Registry::startBackgroundTaskChecked(
    const Context& ctx, std::string_view command, std::string_view cwd,
    std::shared_ptr<execInputContract> inputs, std::chrono::milliseconds time_limit,
    std::vector<ExecOutput> declared) {
  undoStack undo;
  quelt::Result<ReleaseFunc> admission = acquireBackgroundWork();
  if (!admission.ok()) return admission.err();
  undo.push(*admission);
  auto session_start = beginSessionBackgroundStart(ctx);
  if (!session_start.ok()) return session_start.err();
  auto [generation, release_session] = *std::move(session_start);
  ScopeExit session_release{release_session};

  const std::string id = "bg_" + NewUUIDv4().String();
  const std::string workdir(cwd);
  std::shared_ptr<execOutputContract> outputs;
  if (!declared.empty()) {
    auto prepared = prepareExecOutputs(ctx, workdir, id, std::move(declared));
    if (!prepared.ok()) return prepared.err();
    outputs = *prepared;
    if (outputs) undo.push([outputs] { outputs->close(); });
  }

  std::shared_ptr<FileChangeSet> change_set = FileChangeSetFromContext(ctx);
  std::shared_ptr<const FileChangeBaseline> baseline;
  if (change_set) {
    auto captured = change_set->captureOwnedBaseline(ctx);
    if (captured.ok()) {
      baseline = *captured;
    } else {
      log::Warn("capture background exec baseline failed", "task", id, "change_set",
                change_set->ID(), "error", captured.err());
    }
  }
  if (Error err = ctx.Err()) return err;
  const std::string logs = bg_->store ? bg_->store->LogsDir() : std::string();
  if (logs.empty()) return NewError("background tasks require Registry.systemRoot to be set");

  const std::string log_path = logs + "/" + id + ".log";
  quelt::Result<File> log_file = File::Open(log_path, O_WRONLY | O_CREAT | O_EXCL, kPrivateLog);
  if (!log_file.ok()) return Errorf("create background log: %w", log_file.err());
  std::weak_ptr<BackgroundBroadcaster> broadcaster = bg_->broadcaster;
  auto tee = std::make_shared<outputTee>(*std::move(log_file), [broadcaster, id](std::string text) {
    auto b = broadcaster.lock();
    if (!b) return;
    auto ev = std::make_shared<protocol::EventBgTaskOutput>();
    ev->TaskID = id;
    ev->Delta = std::move(text);
    b->Publish(std::move(ev));
  });
  undo.push([tee] { tee->Close(); });

  // The command runs under a context that never ends: only a stop, the time limit, a session
  // stop or a drain end it, never the end of the tool call.
  std::unique_ptr<shellCommand> cmd = shellCmd(Background(), command, commandEnv(ctx, workdir));
  prepareShellCommand(*cmd);
  cmd->Cmd().SetDir(workdir);
  quelt::Result<std::pair<Pipe, Pipe>> output = NewPipe();
  if (!output.ok()) return output.err();
  cmd->Cmd().SetStdout(Stdio::Fd(output->second.Fd()));
  cmd->Cmd().SetStderr(Stdio::Fd(output->second.Fd()));
  quelt::Result<std::pair<Pipe, Pipe>> input = NewPipe();
  if (!input.ok()) return Errorf("attach stdin: %w", input.err());
  cmd->Cmd().SetStdin(Stdio::Fd(input->first.Fd()));
  if (Error err = cmd->Start()) return err;
  // The child has its own copies; the parent keeps only its ends.
  output->second.Close().IgnoreError();
  input->first.Close().IgnoreError();

  auto s = std::make_shared<startedTask>();
  s->tee = tee;
  s->output = std::move(output->first);
  s->process = std::make_shared<localBackgroundProcess>(std::move(cmd), std::move(input->second));
  undo.push([process = s->process] {
    process->KillGroup().IgnoreError();
    process->cmd().Wait().IgnoreError();
    process->CloseInput();
  });
  std::tie(s->scanCtx, s->scanCancel) = WithCancel(Background());
  undo.push([cancel = s->scanCancel] { cancel(); });

  BackgroundTaskInfo info;
  info.ID = id;
  info.Command = std::string(command);
  info.CWD = workdir;
  info.LogPath = log_path;
  info.PID = s->process->pid();
  info.StartedAt = Time::Now();
  info.Status = std::string(kBackgroundRunning);
  info.ExitCode = -1;
  info.SessionID = SessionIDFromContext(ctx);
  info.PermissionMode = PermissionModeFromContext(ApprovalContextFromContext(ctx), Mode());
  if (std::optional<BackgroundOwner> owner = BackgroundOwnerFromContext(ctx)) {
    info.OwnerID = owner->ID;
    info.AgentName = owner->AgentName;
    info.AgentType = owner->AgentType;
    info.AgentDepth = owner->Depth;
    info.OwnerDetached = owner->Detached;
  }
  if (change_set) info.ChangeSetID = change_set->ID();
  s->task = std::make_shared<tools::backgroundTask>(info, s->process->cmd().Identity(), s->process,
                                                    bg_->store, bg_->broadcaster, generation);
  s->task->setScanCancel(s->scanCancel);
  if (Error err = addBackgroundTask(s->task)) return err;
  undo.dismiss();

  s->inputs = std::move(inputs);
  s->outputs = outputs;
  s->changeSet = change_set;
  s->baseline = baseline;
  s->admission = *admission;
  bg_->store->Upsert(info).IgnoreError();
  auto started = std::make_shared<protocol::EventBgTaskStarted>();
  started->TaskID = id;
  started->Command = info.Command;
  started->PID = info.PID;
  started->CWD = info.CWD;
  started->LogPath = info.LogPath;
  started->StartedAt = info.StartedAt.UnixMilli();
  started->OriginatingSession = info.SessionID;
  started->OwnerID = info.OwnerID;
  started->AgentName = info.AgentName;
  started->AgentType = info.AgentType;
  started->AgentDepth = info.AgentDepth;
  started->OwnerDetached = info.OwnerDetached;
  bg_->broadcaster->Publish(std::move(started));

  if (time_limit.count() > 0) {
    s->process->CloseInput();
    bg_->completions.Go([task = s->task, exited = s->exited, time_limit] {
      auto [limit, cancel] = WithTimeout(Background(), time_limit);
      const bool ended = waitClosed(limit, exited);
      cancel();
      if (ended) return;
      quelt::Result<std::string> stopped =
          task->stopWithReason(Sprintf("timed out after %d ms", time_limit.count()));
      if (!stopped.ok()) {
        log::Warn("stop timed-out background task failed", "task", task->id(), "error",
                  stopped.err());
      }
    });
  }
  bg_->completions.Go([s] { completeStartedTask(*s); });

  return Sprintf("Background task started.\nTask ID: %s\nPID: %d\nCWD: %s\nLog: %s\n%s", id,
                 info.PID, info.CWD, info.LogPath, followUpHint(id));
}

execOutputSince readExecOutputSince(std::string_view path, int64_t offset, size_t max_bytes) {
  execOutputSince out;
  out.offset = offset;
  quelt::Result<File> f = File::Open(path);
  if (!f.ok()) {
    out.err = f.err();
    return out;
  }
  if (quelt::Result<int64_t> at = f->Seek(offset, SEEK_SET); !at.ok()) {
    out.err = at.err();
    return out;
  }
  std::array<char, 32 * 1024> buf;
  while (out.data.size() < max_bytes) {
    const size_t want = std::min(buf.size(), max_bytes - out.data.size());
    quelt::Result<size_t> n = f->Read(std::span<char>(buf.data(), want));
    if (!n.ok()) {
      if (!Is(n.err(), ErrEOF)) out.err = n.err();
      break;
    }
    out.data.append(buf.data(), *n);
  }
  out.offset = offset + static_cast<int64_t>(out.data.size());
  return out;
}

std::function<void()> streamExecOutputFile(std::string path, ExecOutputFunc output) {
  if (!output) return [] {};
  struct follower {
    Chan<char> stop{1};
    std::thread thread;
  };
  auto f = std::make_shared<follower>();
  f->thread = std::thread([path = std::move(path), output = std::move(output), stop = f->stop] {
    execOutputStreamDecoder decoder;
    int64_t offset = 0;
    // A command that prints fast can put hundreds of megabytes in the log between two polls;
    // they are passed on in bounded pieces so the follower's memory stays flat.
    constexpr size_t kPiece = 1 << 20;
    auto pass = [&](bool final) {
      for (;;) {
        execOutputSince got = readExecOutputSince(path, offset, kPiece);
        offset = got.offset;
        const bool more = !got.err && got.data.size() == kPiece;
        // A failed read passes on only what was read before it; the last pass still flushes a
        // character held back from earlier reads.
        std::string text = decoder.Decode(got.data, final && !more);
        if (!text.empty()) output(text);
        if (!more) return;
      }
    };
    for (;;) {
      auto [tick, cancel] = WithTimeout(Background(), kFollowPoll);
      const bool stopping = waitClosed(tick, stop);
      cancel();
      pass(stopping);
      if (stopping) return;
    }
  });
  auto once = std::make_shared<std::once_flag>();
  return [f, once] {
    std::call_once(*once, [&] {
      f->stop.Close();
      f->thread.join();
    });
  };
}

}  // namespace quelt::tools
