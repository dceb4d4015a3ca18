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
#include "protocol/turn_events.h"
#include "tools/context_values.h"

namespace quelt::tools {

const Error ErrManagedWorkBusy = NewError("managed background work is not complete");

namespace {
const ctxKey kBackgroundOwnerKey{"background_owner"};
}  // namespace

Context ContextWithBackgroundOwner(const Context& ctx, BackgroundOwner owner) {
  if (owner.ID.empty() && owner.AgentName.empty() && owner.AgentType.empty()) return ctx;
  return WithValue(ctx, &kBackgroundOwnerKey, std::move(owner));
}

std::optional<BackgroundOwner> BackgroundOwnerFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<BackgroundOwner>(&kBackgroundOwnerKey);
  if (!v) return std::nullopt;
  return *v;
}

// --- Memory store ---------------------------------------------------------------------------

namespace {

class memoryBackgroundTaskStore final : public BackgroundTaskStore {
 public:
  std::vector<BackgroundTaskInfo> Snapshot() const override {
    std::vector<BackgroundTaskInfo> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      out.reserve(entries_.size());
      for (const auto& [id, info] : entries_) out.push_back(info);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return b.StartedAt.Before(a.StartedAt); });
    return out;
  }

  std::optional<BackgroundTaskInfo> Get(std::string_view id) const override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  Error Upsert(const BackgroundTaskInfo& info) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[info.ID] = info;
    return {};
  }

  Error Delete(std::string_view id) override {
    std::string log_path;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(std::string(id));
      if (it == entries_.end()) return {};
      log_path = it->second.LogPath;
      entries_.erase(it);
    }
    if (!log_path.empty()) Remove(log_path).IgnoreError();
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, BackgroundTaskInfo> entries_;
};

}  // namespace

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

std::shared_ptr<BackgroundTaskStore> NewMemoryBackgroundTaskStore() {
  return std::make_shared<memoryBackgroundTaskStore>();
}

// --- Broadcaster ----------------------------------------------------------------------------

std::pair<Chan<BackgroundBroadcaster::EventPtr>, std::function<void()>>
BackgroundBroadcaster::Subscribe() {
  Chan<EventPtr> ch(256);
  uint64_t n;
  {
    std::unique_lock lock(mu_);
    n = next_++;
    subscribers_.emplace(n, ch);
  }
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

// --- Work admission -------------------------------------------------------------------------

void workAdmissionState::set(WorkAdmissionFunc acquire) {
  std::unique_lock lock(mu_);
  acquire_ = std::move(acquire);
}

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

backgroundTask::backgroundTask(BackgroundTaskInfo info, std::string process_identity,
                               std::shared_ptr<backgroundProcess> process,
                               std::shared_ptr<BackgroundTaskStore> store,
                               std::shared_ptr<BackgroundBroadcaster> broadcaster)
    : processIdentity_(std::move(process_identity)),
      store_(std::move(store)),
      broadcaster_(std::move(broadcaster)),
      workDone_(Chan<char>(1)),
      info_(std::move(info)),
      process_(std::move(process)) {}

std::shared_ptr<backgroundTask> backgroundTask::hydrate(
    const BackgroundTaskInfo& info, std::function<quelt::Result<std::string>()> probe,
    std::shared_ptr<BackgroundTaskStore> store,
    std::shared_ptr<BackgroundBroadcaster> broadcaster) {
  std::shared_ptr<backgroundTask> t(new backgroundTask());
  t->store_ = std::move(store);
  t->broadcaster_ = std::move(broadcaster);
  t->info_ = info;
  t->info_.ChangeSetID.clear();
  t->info_.Detached = true;
  t->workComplete_ = !info.ResiduePending;
  if (info.ResiduePending && probe) {
    t->residueProbe_ = std::move(probe);
    quelt::Result<std::string> first = t->residueProbe_();
    if (first.ok()) t->residueIdentity_ = *first;
    t->checkRecoveredWork().IgnoreError();
  }
  return t;
}

BackgroundTaskInfo backgroundTask::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return info_;
}

backgroundTask::State backgroundTask::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return State{info_.Status,        info_.PID,     info_.OwnerID,
               info_.OwnerDetached, workComplete_, processIdentity_};
}

void backgroundTask::publishState(const BackgroundTaskInfo& info) const {
  if (broadcaster_) broadcaster_->Publish(backgroundStateChangeEvent(info));
}

Error backgroundTask::stopWithReason(std::string_view reason) {
  BackgroundTaskInfo stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool running = info_.Status == kBackgroundRunning;
    if (running && (!process_ || info_.Detached)) {
      return NewError("background task has no live cancellation owner");
    }
    if (!workComplete_ && process_) {
      if (Error err = process_->KillGroup()) return Errorf("stop background task: %w", err);
    }
    if (!running) return {};
    info_.Status = std::string(kBackgroundStopped);
    info_.FinishedAt = Time::Now();
    info_.Error = std::string(reason);
    info_.ExitCode = -1;
    stopped = info_;
  }
  if (store_) store_->Upsert(stopped).IgnoreError();
  publishState(stopped);
  return {};
}

quelt::Result<size_t> backgroundTask::sendBytes(const Context& ctx, std::string_view data) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> gate(stdinGate_);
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
    process = process_;
  }
  quelt::Result<size_t> n = process->WriteInput(ctx, data);
  if (!n.ok()) {
    if (Error err = ctx.Err()) return err;
    return Errorf("write stdin: %w", n.err());
  }
  return n;
}

Error backgroundTask::requestMaintenanceStop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (workComplete_) return {};
    if (!process_ || info_.Detached || info_.ResiduePending) {
      return NewError("recovered background work has no live cancellation owner");
    }
  }
  return stopWithReason("stopped by user");
}

Error backgroundTask::checkRecoveredWork() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!info_.ResiduePending || workComplete_) return {};
  quelt::Result<std::string> identity =
      residueProbe_ ? residueProbe_() : quelt::Result<std::string>(std::string());
  if (!identity.ok()) return NewError("unverified background process residue requires inspection");
  if (!identity->empty() && (residueIdentity_.empty() || *identity == residueIdentity_)) {
    residueIdentity_ = *identity;
    return ErrManagedWorkBusy;
  }
  BackgroundTaskInfo settled = info_;
  settled.ResiduePending = false;
  if (store_ && store_->Upsert(settled)) {
    return NewError("background residue reconciliation could not be persisted");
  }
  info_.ResiduePending = false;
  workComplete_ = true;
  return {};
}

void backgroundTask::complete(std::string status, int64_t exit_code, std::string error_text) {
  BackgroundTaskInfo done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    info_.FinishedAt = Time::Now();
    if (info_.Status != kBackgroundStopped) {
      info_.Status = std::move(status);
      info_.ExitCode = exit_code;
      info_.Error = std::move(error_text);
    }
    done = info_;
  }
  Error persist = store_ ? store_->Upsert(done) : Error();
  publishState(done);
  std::lock_guard<std::mutex> lock(mu_);
  workComplete_ = !persist;
  if (workDone_) workDone_->Close();
}

void backgroundTask::waitForCompletion() const {
  std::optional<Chan<char>> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (workComplete_) return;
    done = workDone_;
  }
  if (done) done->Recv(Background()).reset();
}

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
  static const quelt::Result<int64_t> boot = []() -> quelt::Result<int64_t> {
    quelt::Result<std::string> stat = ReadFile("/proc/stat");
    if (!stat.ok()) return stat.err();
    size_t at = stat->find("\nbtime ");
    if (at == std::string::npos) return NewError("/proc/stat has no btime");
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
  const int64_t micros = static_cast<int64_t>(ticks) % hz * 1'000'000 / hz;
  return Sprintf("%d:%d", seconds, micros);
}

bool killRecordedProcessTree(int64_t pid, std::string_view identity) {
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
      sent = syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    }
  }
  ::close(pidfd);
  return sent;
}

}  // namespace quelt::tools
