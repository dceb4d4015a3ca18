/*
 * Carries background tasks from start to confirmed end: a live task is fed input, stopped and
 * waited for, a recovered one is watched until its leftover process is gone. A live task ends when
 * finish() fixes the final record and settle() stores it, publishes it and only then closes the
 * signal that waiters block on. Task state is guarded by mu_, which is released before input is
 * written, the log is read or an event is published. Processes are recognised by pid and start
 * time together, so a reused pid is not taken for the recorded process.
 */
#include "tools/background_tasks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/file.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "protocol/turn_events.h"
#include "tools/context_values.h"
#include "tools/exec_output_decoder.h"

namespace quelt::tools {

// Returned by checkRecoveredWork() while a leftover process is still there, so a caller can tell
// "not yet" from a failed probe or store write.
const Error ErrManagedWorkBusy = NewError("managed background work is not complete");
// sendBytes() recognises this error by identity and replaces it with a message that names the
// task.
const Error errNoOpenStdin = NewError("stdin is closed");

namespace {
const ctxKey kBackgroundOwnerKey{"background_owner"};
}  // namespace

Context ContextWithBackgroundOwner(const Context& ctx, BackgroundOwner owner) {
  // An owner with none of these fields leaves the context as it is, so one set further out stays
  // visible.
  if (owner.ID.empty() && owner.AgentName.empty() && owner.AgentType.empty()) return ctx;
  // The key is matched by its address, so writer and reader must share this one object.
  return WithValue(ctx, &kBackgroundOwnerKey, std::move(owner));
}

std::optional<BackgroundOwner> BackgroundOwnerFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<BackgroundOwner>(&kBackgroundOwnerKey);
  if (!v) return std::nullopt;
  return *v;
}

// The finish time goes out in Unix milliseconds and keeps the event's default while the task has
// none.
std::shared_ptr<const protocol::Event> backgroundStateChangeEvent(const BackgroundTaskInfo& info) {
  auto ev = std::make_shared<protocol::EventBgTaskStateChange>();
  ev->TaskID = info.ID;
  ev->Status = info.Status;
  ev->ExitCode = info.ExitCode;
  if (info.FinishedAt) ev->FinishedAt = info.FinishedAt->UnixMilli();
  ev->Error = info.Error;
  ev->Detached = info.Detached;
  return ev;
}

// --- Broadcaster ----------------------------------------------------------------------------

std::pair<Chan<BackgroundBroadcaster::EventPtr>, std::function<void()>>
BackgroundBroadcaster::Subscribe() {
  // Room for 256 unread events; Publish() drops what does not fit rather than wait for a slow
  // reader.
  Chan<EventPtr> ch(256);
  uint64_t n;
  {
    std::unique_lock lock(mu_);
    n = next_++;
    subscribers_.emplace(n, ch);
  }
  // Holds a plain pointer to the broadcaster, so it must not be called once that is gone. Closing
  // under the exclusive lock means that no Publish() can be sending on the channel at that moment.
  auto cancel = [this, n, ch] {
    std::unique_lock lock(mu_);
    auto it = subscribers_.find(n);
    if (it == subscribers_.end()) return;
    subscribers_.erase(it);
    ch.Close();
  };
  return {ch, cancel};
}

void BackgroundBroadcaster::Publish(EventPtr event) {
  std::shared_lock lock(mu_);
  for (const auto& [n, ch] : subscribers_) ch.TrySend(event);
}

size_t BackgroundBroadcaster::SubscriberCount() const {
  std::shared_lock lock(mu_);
  return subscribers_.size();
}

// --- Work admission -------------------------------------------------------------------------

void workAdmissionState::set(WorkAdmissionFunc acquire) {
  std::unique_lock lock(mu_);
  acquire_ = std::move(acquire);
}

// The function is copied out and called without the lock, so one that blocks or calls set() cannot
// deadlock here. With none installed, work is admitted and the release does nothing.
quelt::Result<ReleaseFunc> workAdmissionState::acquire() const {
  WorkAdmissionFunc acquire;
  {
    std::shared_lock lock(mu_);
    acquire = acquire_;
  }
  if (!acquire) return ReleaseFunc([] {});
  return acquire();
}

void workAdmissionState::beginDrain() {
  std::unique_lock lock(mu_);
  draining_ = true;
}

bool workAdmissionState::draining() const {
  std::shared_lock lock(mu_);
  return draining_;
}

// --- Live task ------------------------------------------------------------------------------

namespace {

// How often a waiter wakes to look at workErr_, which can be set without the completion signal
// being closed.
constexpr auto kCompletionPoll = std::chrono::milliseconds(25);
constexpr int64_t kDescribeTailBytes = 20000;

}  // namespace

// Builds a live task, the kind with a completion signal. id_ is copied from info before info is
// moved into info_; members are initialised in declaration order, so id_ must stay declared ahead
// of info_. id_ is later read without the mutex.
backgroundTask::backgroundTask(BackgroundTaskInfo info, std::string process_identity,
                               std::shared_ptr<backgroundProcess> process,
                               std::shared_ptr<BackgroundTaskStore> store,
                               std::shared_ptr<BackgroundBroadcaster> broadcaster,
                               uint64_t wake_generation)
    : id_(info.ID),
      processIdentity_(std::move(process_identity)),
      store_(std::move(store)),
      broadcaster_(std::move(broadcaster)),
      workDone_(Chan<char>(1)),
      wakeGeneration_(wake_generation),
      info_(std::move(info)),
      process_(std::move(process)) {}

// Rebuilds a task from its stored record. It gets no process and no completion signal, and
// Detached makes the other methods refuse input and refuse to stop a running task. Its work counts
// as complete unless the record says that a process may have been left behind.
std::shared_ptr<backgroundTask> backgroundTask::hydrate(
    const BackgroundTaskInfo& info, std::function<quelt::Result<std::string>()> probe,
    std::shared_ptr<BackgroundTaskStore> store,
    std::shared_ptr<BackgroundBroadcaster> broadcaster) {
  std::shared_ptr<backgroundTask> t(new backgroundTask());
  t->id_ = info.ID;
  t->store_ = std::move(store);
  t->broadcaster_ = std::move(broadcaster);
  t->info_ = info;
  t->info_.ChangeSetID.clear();
  t->info_.Detached = true;
  t->workComplete_ = !info.ResiduePending;
  if (info.ResiduePending && probe) {
    t->residueProbe_ = std::move(probe);
    quelt::Result<std::string> first = t->residueProbe_();
    // The first identity seen becomes the reference; a later probe that finds another one means
    // that the pid now belongs to a different process.
    if (first.ok()) t->residueIdentity_ = *first;
    // Still busy is an ordinary outcome here, so the error is dropped; waitBackgroundComplete()
    // repeats the check.
    t->checkRecoveredWork().IgnoreError();
  }
  return t;
}

BackgroundTaskInfo backgroundTask::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return info_;
}

// Everything is read under one lock, so the fields describe the same moment.
backgroundTask::State backgroundTask::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  State st;
  st.status = info_.Status;
  st.pid = info_.PID;
  st.ownerID = info_.OwnerID;
  st.ownerDetached = info_.OwnerDetached;
  st.workComplete = workComplete_;
  st.processIdentity = processIdentity_;
  st.sessionID = info_.SessionID;
  st.recovered = info_.Detached;
  st.residuePending = info_.ResiduePending;
  // The signal is closed only by settle(), which the task itself runs; reading it here is a
  // look, not a wait.
  st.completionPending = workDone_.has_value() && !workDone_->Closed();
  st.ownsProcess = process_ != nullptr;
  return st;
}

void backgroundTask::publishState(const BackgroundTaskInfo& info) const {
  if (broadcaster_) broadcaster_->Publish(backgroundStateChangeEvent(info));
}

// Marks a running task as stopped and kills its process group, but does not wait for the exit;
// that is what the wait methods are for. The status changes under the same lock as the kill, so
// finish() sees it and does not turn the stop into an ordinary failure.
quelt::Result<std::string> backgroundTask::stopWithReason(std::string_view reason) {
  BackgroundTaskInfo stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Called with mu_ held, so the callback must not call a method of this task that takes the
    // mutex.
    if (scanCancel_) scanCancel_();
    const bool running = info_.Status == kBackgroundRunning;
    if (running && (!process_ || info_.Detached)) {
      return NewError("background task has no live cancellation owner");
    }
    // Also reached when the status is already final but the group has not been seen to exit: the
    // rest is killed and the reply still says that the task is "already" done. After the exit no
    // signal is sent, since the group id may be in use again.
    if (!workComplete_ && !processExited_ && process_ && !info_.Detached) {
      if (Error err = process_->KillGroup()) return Errorf("stop background task: %w", err);
    }
    if (!running) return Sprintf("Task %s is already %s.", info_.ID, info_.Status);
    info_.Status = std::string(kBackgroundStopped);
    info_.FinishedAt = Time::Now();
    info_.Error = std::string(reason);
    info_.ExitCode = -1;
    stopped = info_;
  }
  // A failed write is not the last word: settle() stores the final record again and keeps that
  // result for the waiters.
  if (store_) store_->Upsert(stopped).IgnoreError();
  publishState(stopped);
  return describe(true);
}

std::string backgroundTask::describe(bool with_tail) const {
  // The record is read under the mutex, the log after it.
  const BackgroundTaskInfo i = snapshot();
  std::string out =
      Sprintf("Task ID: %s\nStatus: %s\nPID: %d\nCWD: %s\nCommand: %s\nLog: %s\nStarted: %s\n",
              i.ID, i.Status, i.PID, i.CWD, i.Command, i.LogPath, i.StartedAt.Format(kRFC3339));
  if (i.Detached) {
    out += "Detached: yes (recovered from disk; stdin pipe is gone, only status/tail/stop work)\n";
  }
  if (i.FinishedAt) {
    out += Sprintf("Finished: %s\nExit code: %d\n", i.FinishedAt->Format(kRFC3339), i.ExitCode);
  }
  if (!i.Error.empty()) out += Sprintf("Error: %s\n", i.Error);
  if (!with_tail) return out;
  if (!i.LogPath.empty()) {
    out += Sprintf("Full log: %s (read earlier output with read_file offset/limit)\n", i.LogPath);
  }
  quelt::Result<std::string> tail = readExecOutputTail(i.LogPath, kDescribeTailBytes);
  // A log that cannot be read does not fail the description; the reason takes the place of the
  // tail.
  if (!tail.ok()) return out + Sprintf("\nOutput tail unavailable: %v\n", tail.err());
  return out + "\nOutput tail:\n" + execOutputStreamDecoder().Decode(*tail, true);
}

// Returns 0 without an error when the task is no longer running, which send() reports as closed
// stdin. The gate lets one write through at a time: Send takes it, TryRecv gives it back.
quelt::Result<size_t> backgroundTask::sendBytes(const Context& ctx, std::string_view data) {
  if (Error err = ctx.Err()) return err;
  if (Error err = stdinGate_.Send(ctx, 0)) return ctx.Err() ? ctx.Err() : err;
  ScopeExit release{[this] { stdinGate_.TryRecv().reset(); }};
  // The wait for the gate may have been long, so the context is checked again before anything is
  // written.
  if (Error err = ctx.Err()) return err;
  std::shared_ptr<backgroundProcess> process;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (info_.Detached) {
      return Errorf("task %s was recovered after restart; its stdin pipe is no longer available",
                    info_.ID);
    }
    if (info_.Status != kBackgroundRunning) return size_t{0};
    if (!process_) return Errorf("task %s has no open stdin", info_.ID);
    // This shared copy keeps the process object alive while the write runs without mu_; holding
    // the mutex would let a blocked write hold up stopWithReason().
    process = process_;
  }
  quelt::Result<size_t> n = process->WriteInput(ctx, data);
  if (!n.ok()) {
    if (Error err = ctx.Err()) return err;
    if (Is(n.err(), errNoOpenStdin)) return Errorf("task %s has no open stdin", id_);
    return Errorf("write stdin: %w", n.err());
  }
  return n;
}

void backgroundTask::closeInput() {
  std::shared_ptr<backgroundProcess> process;
  {
    std::lock_guard<std::mutex> lock(mu_);
    process = process_;
  }
  if (process) process->CloseInput();
  // A write that was in progress has returned once the gate can be taken.
  if (!stdinGate_.Send(Background(), 0)) stdinGate_.TryRecv().reset();
}

// Work already complete counts as success. The lock is released before stopWithReason(), which
// takes the same non-recursive mutex and checks the state again for itself.
Error backgroundTask::requestMaintenanceStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (workComplete_) return {};
    if (!process_ || info_.Detached || info_.ResiduePending) {
      return NewError("recovered background work has no live cancellation owner");
    }
  }
  quelt::Result<std::string> stopped = stopWithReason("stopped by user");
  return stopped.ok() ? Error() : stopped.err();
}

// Decides whether the process left by an earlier run is gone. The probe and the store write run
// under mu_, so neither may call back into this task.
Error backgroundTask::checkRecoveredWork() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!info_.ResiduePending || workComplete_) return {};
  quelt::Result<std::string> identity =
      residueProbe_ ? residueProbe_() : quelt::Result<std::string>(std::string());
  if (!identity.ok()) return NewError("unverified background process residue requires inspection");
  // A live process blocks completion if it is the reference one or the first one seen. An empty
  // identity or a different one means that the recorded process has ended.
  if (!identity->empty() && (residueIdentity_.empty() || *identity == residueIdentity_)) {
    residueIdentity_ = *identity;
    return ErrManagedWorkBusy;
  }
  BackgroundTaskInfo settled = info_;
  settled.ResiduePending = false;
  // Stored before the members change: if the write fails, the task still counts as pending and the
  // next call tries again.
  if (store_ && store_->Upsert(settled)) {
    return NewError("background residue reconciliation could not be persisted");
  }
  info_.ResiduePending = false;
  workComplete_ = true;
  return {};
}

// Once the work is confirmed complete, an earlier stop error no longer matters and is dropped;
// otherwise both errors are reported.
Error backgroundTask::waitBackgroundStopped(const Context& ctx, Error stop_err) {
  if (Error err = waitBackgroundComplete(ctx)) return Join(stop_err, err);
  return {};
}

// Confirms that the work has ended and its final record is stored. Recovered tasks are settled or
// refused by the first check; live ones wait for settle().
Error backgroundTask::waitBackgroundComplete(const Context& ctx) {
  if (Error err = checkRecoveredWork()) return err;
  Chan<char> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (workComplete_) return {};
    if (!workDone_) return NewError("background work has no live completion owner");
    done = *workDone_;
  }
  for (;;) {
    // Each round waits at most 25 ms for the signal, then looks for a cancelled context and a
    // failed exit watch, either of which ends the wait.
    auto [tick, cancel] = WithTimeout(ctx, kCompletionPoll);
    const bool signalled = Select(tick, OnRecv(done, [](std::optional<char>) {})) == 0;
    cancel();
    if (signalled) break;
    if (Error err = ctx.Err()) return err;
    std::lock_guard<std::mutex> lock(mu_);
    if (workErr_) return Errorf("observe background process exit: %w", workErr_);
  }
  BackgroundTaskInfo snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A watch error goes first, since a repeated store write cannot prove that the process ended.
    // With neither error, the empty workErr_ returned here means success.
    if (workErr_ || !persistErr_) return workErr_;
    snap = info_;
  }
  // The final store write failed: try it again, so the stop is confirmed only once it is durable.
  Error persist = store_ ? store_->Upsert(snap) : Error();
  std::lock_guard<std::mutex> lock(mu_);
  persistErr_ = persist;
  workComplete_ = !persist;
  return persist;
}

// The finish time is set in any case. After a stop, the status, the exit code of -1 and the reason
// stay, so a killed process reporting its own exit code does not overwrite them.
BackgroundTaskInfo backgroundTask::finish(std::string status, int64_t exit_code,
                                          std::string error_text, bool outputs_verified) {
  std::lock_guard<std::mutex> lock(mu_);
  info_.FinishedAt = Time::Now();
  if (info_.Status != kBackgroundStopped) {
    info_.Status = std::move(status);
    info_.ExitCode = exit_code;
    info_.Error = std::move(error_text);
    info_.OutputsVerified = outputs_verified;
  }
  return info_;
}

// The order matters: the record is stored, the event published and before_signal run before the
// signal closes, so a released waiter finds all three done. The flags are set in the same locked
// section as the close, so a waiter that takes mu_ afterwards reads the final result.
void backgroundTask::settle(const BackgroundTaskInfo& finished,
                            const std::function<void()>& before_signal) {
  Error persist = store_ ? store_->Upsert(finished) : Error();
  publishState(finished);
  if (before_signal) before_signal();
  std::lock_guard<std::mutex> lock(mu_);
  persistErr_ = persist;
  workComplete_ = !workErr_ && !persist;
  if (workDone_) workDone_->Close();
}

void backgroundTask::complete(std::string status, int64_t exit_code, std::string error_text) {
  settle(finish(std::move(status), exit_code, std::move(error_text), false));
}

// Waits without a time limit and reports no error. A task whose final store write failed is not
// complete, but its signal is closed, so this still returns.
void backgroundTask::waitForCompletion() const {
  std::optional<Chan<char>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (workComplete_) return;
    done = workDone_;
  }
  if (done) done->Recv(Background()).reset();
}

// The latest error replaces the one before, and an empty one clears it; the exit flag, once set,
// stays set.
void backgroundTask::recordGroupWatch(Error err, bool exited) {
  std::lock_guard<std::mutex> lock(mu_);
  workErr_ = err;
  if (exited) processExited_ = true;
}

bool backgroundTask::processExited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return processExited_;
}

void backgroundTask::setScanCancel(CancelFunc cancel) {
  std::lock_guard<std::mutex> lock(mu_);
  scanCancel_ = std::move(cancel);
}

// Reads from the start offset to the end of the file, so output appended meanwhile can make the
// result longer than limit.
quelt::Result<std::string> readExecOutputTail(std::string_view path, int64_t limit) {
  const std::string file(path);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", file, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error err = PathErr("stat", file, errno);
    ::close(fd);
    return err;
  }
  // With a limit of 20000, a file of 50000 bytes is read from offset 30000 and one of 500 from 0.
  // The cut may fall inside a multi-byte character.
  const off_t start = st.st_size > limit ? st.st_size - limit : 0;
  if (::lseek(fd, start, SEEK_SET) < 0) {
    Error err = PathErr("seek", file, errno);
    ::close(fd);
    return err;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = PathErr("read", file, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// --- Process identity -----------------------------------------------------------------------

namespace {

// The system's boot time in Unix seconds (the "btime" line of /proc/stat).
quelt::Result<int64_t> bootTime() {
  // Read once per process; a failure is kept as well and returned to every later caller.
  static const quelt::Result<int64_t> boot = []() -> quelt::Result<int64_t> {
    quelt::Result<std::string> stat = ReadFile("/proc/stat");
    if (!stat.ok()) return stat.err();
    size_t at = stat->find("\nbtime ");
    if (at == std::string::npos) return NewError("/proc/stat has no btime");
    // Skips the seven characters of the search text, the leading newline included.
    const char* b = stat->data() + at + 7;
    int64_t v = 0;
    if (std::from_chars(b, stat->data() + stat->size(), v).ec != std::errc()) {
      return NewError("/proc/stat has an unreadable btime");
    }
    return v;
  }();
  return boot;
}

}  // namespace

// Gives "seconds:microseconds" of the process start. An empty string without an error means that
// there is no such running process; an error means that this could not be determined, and callers
// treat the two differently.
quelt::Result<std::string> backgroundProcessIdentity(int64_t pid) {
  if (pid <= 0) return std::string();
  quelt::Result<std::string> stat = ReadFile(Sprintf("/proc/%d/stat", pid));
  if (!stat.ok()) {
    // The process is gone, or went while its entry was read.
    const auto* errno_err = As<ErrnoError>(stat.err());
    if (Is(stat.err(), ErrNotExist) || (errno_err && errno_err->code() == ESRCH)) {
      return std::string();
    }
    return stat.err();
  }
  // The command name is in parentheses and may hold anything; the fields follow the last ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::string();
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  // fields[0] is the state (field 3 of the file); the start time is field 22.
  if (fields.size() < 20 || fields[0] == "Z") return std::string();
  uint64_t ticks = 0;
  if (std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), ticks).ec !=
      std::errc()) {
    return NewError(Sprintf("/proc/%d/stat has an unreadable start time", pid));
  }
  quelt::Result<int64_t> boot = bootTime();
  if (!boot.ok()) return boot.err();
  const int64_t hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  const int64_t seconds = *boot + static_cast<int64_t>(ticks) / hz;
  // With 100 ticks a second, 12345 ticks give 123 whole seconds above and 45 * 1000000 / 100 =
  // 450000 microseconds here.
  const int64_t micros = static_cast<int64_t>(ticks) % hz * 1'000'000 / hz;
  return Sprintf("%d:%d", seconds, micros);
}

// True means that a signal was sent, not that the processes have ended.
bool killRecordedProcessTree(int64_t pid, std::string_view identity) {
  // An empty identity must be refused: a zombie also yields an empty one, and the two would
  // compare as equal.
  if (pid <= 0 || identity.empty()) return false;
  // Holding a descriptor of the process before its identity is checked: the signal below then
  // reaches the process that was checked, never one that took over the id afterwards.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return false;
  quelt::Result<std::string> current = backgroundProcessIdentity(pid);
  bool sent = false;
  if (current.ok() && *current == identity) {
    // The group id is the recorded leader's pid, which cannot be taken by a new group while the
    // checked leader, or any member of its group, still exists.
    if (::kill(-static_cast<pid_t>(pid), SIGKILL) == 0) {
      sent = true;
    } else {
      // The group could not be signalled, for instance because no group has this id, so the signal
      // goes to the checked process alone.
      sent = syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    }
  }
  ::close(pidfd);
  return sent;
}

}  // namespace quelt::tools
