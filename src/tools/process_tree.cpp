#include "tools/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/file.h"
#include "base/format.h"
#include "base/thread_annotations.h"
#include "tools/background_tasks.h"

namespace quelt::tools {
namespace {

constexpr auto kGroupPollInterval = std::chrono::milliseconds(25);

// What /proc/<pid>/stat says about a process.
struct procStat {
  char state = 0;
  int64_t pgrp = 0;
  uint64_t startTicks = 0;  // start time in clock ticks since boot
};

// Reads /proc/<pid>/stat; nothing when the process does not exist or the file cannot be parsed.
std::optional<procStat> readProcStat(int64_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses; the fields follow the last
  // closing one: state, ppid, pgrp, ... with the start time as the 20th of them.
  std::string_view text(buf, static_cast<size_t>(n));
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::string_view fields[20];
  size_t count = 0;
  size_t i = 0;
  while (i < rest.size() && count < 20) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields[count++] = rest.substr(i, j - i);
    i = j;
  }
  if (count < 20 || fields[0].size() != 1) return std::nullopt;
  procStat st;
  st.state = fields[0][0];
  auto number = [](std::string_view f, auto& out) {
    return std::from_chars(f.data(), f.data() + f.size(), out).ec == std::errc();
  };
  if (!number(fields[2], st.pgrp) || !number(fields[19], st.startTicks)) return std::nullopt;
  return st;
}

std::optional<uint64_t> startTicksOf(int64_t pid) {
  std::optional<procStat> st = readProcStat(pid);
  if (!st) return std::nullopt;
  return st->startTicks;
}

// SIGKILL to pid alone, only when pid still names the process that started at ticks. The pidfd
// pins the process between the check and the signal.
void killIfSameProcess(int64_t pid, std::optional<uint64_t> ticks) {
  if (!ticks) return;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return;
  if (startTicksOf(pid) == ticks) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  ::close(pidfd);
}

// The set of running command groups: process-wide and never destroyed, since a process ended
// by a signal reaches it from whichever thread ends it.
class commandGroupSet {
 public:
  // Lists a spawned group; false when the set was killed already, so the caller kills the group.
  bool add(int64_t pgid, std::optional<uint64_t> leader_ticks) QUELT_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (killed_) return false;
    groups_[pgid] = leader_ticks;
    return true;
  }
  void remove(int64_t pgid) QUELT_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    groups_.erase(pgid);
  }
  std::vector<int64_t> list() QUELT_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<int64_t> out;
    for (const auto& [pgid, ticks] : groups_) out.push_back(pgid);
    return out;
  }
  // Marks the set killed and gives what it held.
  std::map<int64_t, std::optional<uint64_t>> takeForKill() QUELT_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    killed_ = true;
    return groups_;
  }

 private:
  Mutex mu_;
  // Group id (the shell's pid) and the shell's start time.
  std::map<int64_t, std::optional<uint64_t>> groups_ QUELT_GUARDED_BY(mu_);
  bool killed_ QUELT_GUARDED_BY(mu_) = false;
};

commandGroupSet& commandGroups() {
  static commandGroupSet* set = new commandGroupSet;
  return *set;
}

// SIGKILL to the group led by pgid unless its leader was reaped and the id names another
// process now: while the group has a member, the system hands its id to no new process.
void killListedGroup(int64_t pgid, std::optional<uint64_t> leader_ticks) {
  std::optional<procStat> st = readProcStat(pgid);
  if (st && leader_ticks && st->startTicks != *leader_ticks) return;
  ::kill(-static_cast<pid_t>(pgid), SIGKILL);
}

}  // namespace

std::vector<int64_t> RunningCommandGroups() { return commandGroups().list(); }

void KillRunningCommandGroups() {
  for (const auto& [pgid, ticks] : commandGroups().takeForKill()) killListedGroup(pgid, ticks);
}

shellCommand::shellCommand(const Context& ctx, std::vector<std::string> argv,
                           std::vector<std::string> env)
    : ctx_(ctx), cmd_(std::move(argv)) {
  cmd_.SetEnv(std::move(env));
  // Until prepared, the shell stays in this process's group and a cancellation kills it alone.
  cmd_.SetProcessGroup(false);
}

Error shellCommand::Start() {
  QUELT_RETURN_IF_ERROR(cmd_.Start());
  const int pid = cmd_.Pid();
  startTicks_ = startTicksOf(pid);
  quelt::Result<std::string> identity = backgroundProcessIdentity(pid);
  if (identity.ok()) identity_ = *identity;
  if (prepared_) {
    listed_ = commandGroups().add(pid, startTicks_);
    // Started after the process began to end: it never gets to run.
    if (!listed_) ::kill(-static_cast<pid_t>(pid), SIGKILL);
  }
  return Error();
}

shellCommand::~shellCommand() {
  if (listed_) commandGroups().remove(Pid());
}

Error shellCommand::Wait() {
  Error err = cmd_.Wait(ctx_);
  if (listed_) {
    commandGroups().remove(Pid());
    listed_ = false;
  }
  return err;
}

std::unique_ptr<shellCommand> shellCmd(const Context& ctx, std::string_view command,
                                       std::vector<std::string> env) {
  return std::make_unique<shellCommand>(
      ctx, std::vector<std::string>{"sh", "-c", std::string(command)}, std::move(env));
}

void prepareShellCommand(shellCommand& cmd) {
  cmd.prepared_ = true;
  cmd.cmd_.SetProcessGroup(true);
}

void terminateShellCommand(shellCommand& cmd) {
  const int pid = cmd.Pid();
  if (pid <= 0) return;
  const Error err = cmd.cmd_.Kill();
  if (!err) return;
  if (Is(err, ErrProcessDone)) {
    // The shell is reaped, so its pid is free again: its group may still hold what the command
    // left running, but once any process holds that pid, the group of that id is not ours.
    if (cmd.prepared_ && !readProcStat(pid)) ::kill(-pid, SIGKILL);
    return;
  }
  killIfSameProcess(pid, cmd.startTicks_);
}

void killProcessTree(int64_t pid) {
  if (pid <= 0) return;
  if (::kill(-static_cast<pid_t>(pid), SIGKILL) == 0) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void releaseShellProcessTree(int64_t) {}

quelt::Result<bool> processGroupAlive(int64_t pgid) {
  // Kernel threads are listed with group 0; no group of a command has an id below 1.
  if (pgid <= 0) return false;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return PathErr("open", "/proc", errno);
  bool alive = false;
  while (dirent* entry = ::readdir(dir)) {
    int64_t pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    if (std::from_chars(name, end, pid).ptr != end || pid <= 0) continue;
    std::optional<procStat> st = readProcStat(pid);
    // A process that vanished while the table was read is simply not counted.
    if (!st || st->pgrp != pgid || st->state == 'Z' || st->state == 'X') continue;
    alive = true;
    break;
  }
  ::closedir(dir);
  return alive;
}

Error waitProcessGroupEmpty(const Context& ctx, int64_t pgid) {
  for (;;) {
    quelt::Result<bool> alive = processGroupAlive(pgid);
    if (alive.ok() && !*alive) return Error();
    if (ctx.WaitFor(kGroupPollInterval)) return ctx.Err();
  }
}

}  // namespace quelt::tools
