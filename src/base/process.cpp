#include "base/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/task.h"

namespace quelt {
namespace {

std::atomic<bool> g_force_wait_thread{false};

int NewEventFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void Poke(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(fd, &v, sizeof v);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns a descriptor for the length of a scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { CloseFd(fd_); }
  int get() const { return fd_; }
  void reset(int fd) {
    CloseFd(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int PollRetry(pollfd* fds, nfds_t n) {
  for (;;) {
    int r = ::poll(fds, n, -1);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// write(2) that reports EPIPE without the process receiving SIGPIPE: the signal is blocked for
// this thread during the call and a SIGPIPE the call raised is taken off the pending set.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// Signal names as the system's status texts print them ("signal: killed").
std::string SignalName(int sig) {
  static constexpr const char* kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

Error ExecError(std::string_view name, const Error& cause) {
  return WrapWithText("exec: " + Quote(name) + ": " + cause.Message(), {cause});
}

// A copy of fd at a number no lower than floor, close-on-exec.
Result<int> DupAbove(int fd, int floor) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (copy < 0) return Wrap(ErrnoErr(errno), "dup");
  return copy;
}

std::string_view EnvKey(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Keeps the last entry of each key, at the position of that last entry.
std::vector<std::string> DedupEnv(std::vector<std::string> env) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (size_t i = env.size(); i-- > 0;) {
    if (!seen.emplace(EnvKey(env[i])).second) continue;
    out.push_back(std::move(env[i]));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus StatusFromWait(int st) {
  ExitStatus status;
  if (WIFEXITED(st)) {
    status.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status.signal = WTERMSIG(st);
    status.core_dumped = WCOREDUMP(st);
  }
  return status;
}

// Moves captured output and string input between the parent's pipe ends and memory until
// every stream is closed or stop_fd is poked.
void CopyStreams(int out_fd, std::string* out, int err_fd, std::string* err, int in_fd,
                 std::string input, int stop_fd) {
  // A child that exits without reading its input must not take the process down with SIGPIPE;
  // a signal left pending on this thread is discarded when it ends.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);

  std::string_view pending = input;
  if (in_fd >= 0 && pending.empty()) CloseFd(in_fd);
  char buf[64 * 1024];
  auto drain = [&](int& fd, std::string* sink) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      CloseFd(fd);
    }
  };
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {stop_fd, POLLIN, 0};
    const nfds_t out_i = n;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    const nfds_t err_i = n;
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    const nfds_t in_i = n;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (PollRetry(fds, n) < 0) break;
    if (fds[0].revents) break;
    if (out_fd >= 0 && fds[out_i].revents) drain(out_fd, out);
    if (err_fd >= 0 && fds[err_i].revents) drain(err_fd, err);
    if (in_fd >= 0 && fds[in_i].revents) {
      ssize_t w = ::write(in_fd, pending.data(), std::min(pending.size(), sizeof buf));
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      if (pending.empty() || (w < 0 && errno != EINTR && errno != EAGAIN)) CloseFd(in_fd);
    }
  }
  CloseFd(out_fd);
  CloseFd(err_fd);
  CloseFd(in_fd);
}

}  // namespace

// ---- Pipe ----

Pipe::Pipe(Pipe&& other) noexcept
    : fd_(other.fd_), wake_fd_(other.wake_fd_), name_(std::move(other.name_)) {
  other.fd_ = other.wake_fd_ = -1;
}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    CloseFd(fd_);
    CloseFd(wake_fd_);
    fd_ = other.fd_;
    wake_fd_ = other.wake_fd_;
    name_ = std::move(other.name_);
    other.fd_ = other.wake_fd_ = -1;
  }
  return *this;
}

Pipe::~Pipe() {
  CloseFd(fd_);
  CloseFd(wake_fd_);
}

Pipe Pipe::FromFd(int fd, std::string name) { return Pipe(fd, std::move(name)); }

Error Pipe::WaitReady(const Context& ctx, short events) {
  if (ctx.Done()) return ctx.Err();
  if (wake_fd_ < 0) {
    wake_fd_ = NewEventFd();
    if (wake_fd_ < 0) return Wrap(ErrnoErr(errno), "eventfd");
  }
  const int wake = wake_fd_;
  pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
  int r;
  int saved;
  {
    AfterDoneHandle on_done = ctx.AfterDone([wake] { Poke(wake); });
    r = PollRetry(fds, 2);
    saved = errno;
  }
  Drain(wake);
  if (ctx.Done()) return ctx.Err();
  if (r < 0) return PathErr("poll", name_, saved);
  return Error();
}

Result<size_t> Pipe::Read(const Context& ctx, std::span<char> buf) {
  if (fd_ < 0) return MakeError<PathError>("read", name_, ErrFileClosed);
  if (buf.empty()) return size_t{0};
  for (;;) {
    QUELT_RETURN_IF_ERROR(WaitReady(ctx, POLLIN));
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF;
    if (errno != EINTR && errno != EAGAIN) return PathErr("read", name_, errno);
  }
}

Result<std::string> Pipe::ReadAll(const Context& ctx) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = Read(ctx, buf);
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) return out;
      return n.err();
    }
    out.append(buf, *n);
  }
}

Error Pipe::Write(const Context& ctx, std::string_view data) {
  if (fd_ < 0) return MakeError<PathError>("write", name_, ErrFileClosed);
  while (!data.empty()) {
    QUELT_RETURN_IF_ERROR(WaitReady(ctx, POLLOUT));
    // Once poll reports room, the pipe takes at least PIPE_BUF bytes without blocking.
    size_t chunk = std::min(data.size(), size_t{PIPE_BUF});
    ssize_t n = WriteNoSigpipe(fd_, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return PathErr("write", name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error Pipe::Close() {
  if (fd_ < 0) return MakeError<PathError>("close", name_, ErrFileClosed);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return PathErr("close", name_, errno);
  return Error();
}

int Pipe::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<std::pair<Pipe, Pipe>> NewPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Wrap(ErrnoErr(errno), "pipe");
  return std::pair<Pipe, Pipe>(Pipe::FromFd(fds[0], "|0"), Pipe::FromFd(fds[1], "|1"));
}

// ---- ExitStatus, LookPath ----

std::string ExitStatus::String() const {
  std::string s =
      signal != 0 ? "signal: " + SignalName(signal) : "exit status " + std::to_string(code);
  if (core_dumped) s += " (core dumped)";
  return s;
}

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    struct stat st;
    int e = ::stat(name.c_str(), &st) != 0 ? errno : EACCES;
    return ExecError(name, ErrnoErr(e));
  }
  if (!name.empty()) {
    std::string path_list = Getenv("PATH");
    size_t start = 0;
    while (start <= path_list.size()) {
      size_t colon = path_list.find(':', start);
      if (colon == std::string::npos) colon = path_list.size();
      std::string_view dir = std::string_view(path_list).substr(start, colon - start);
      start = colon + 1;
      if (!filepath::IsAbs(dir)) continue;
      std::string candidate = filepath::Join(dir, name);
      if (IsExecutable(candidate)) return candidate;
    }
  }
  return ExecError(name, ErrExecutableNotFound);
}

// ---- Command ----

struct Command::State {
  // Configuration.
  std::vector<std::string> argv;
  std::string dir;
  std::optional<std::vector<std::string>> env;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  Stdio stdio[3] = {Stdio::Inherit(), Stdio::Inherit(), Stdio::Inherit()};
  bool combined = false;         // stdout and stderr share one capture
  bool stderr_in_error = false;  // captured stderr goes into the ExitError
  bool own_group = true;
  std::vector<int> extra_fds;

  // The running child. mu guards pid and reaped against Signal from other threads.
  mutable std::mutex mu;
  pid_t pid = 0;
  bool started = false;
  bool reaped = false;
  bool waited = false;
  int exit_fd = -1;  // pidfd, or an eventfd the waiting thread pokes
  Pipe pipes[3];
  std::string captured[2];
  int io_stop_fd = -1;
  int io_done_fd = -1;
  std::optional<ExitStatus> status;
  TaskGroup tasks;  // the stream copier and, without pidfd, the exit watcher

  // Sends sig to the child's group (or the child) unless it was reaped. Caller holds mu.
  int SignalLocked(int sig) const {
    if (reaped) return ESRCH;
    return ::kill(own_group ? -pid : pid, sig) == 0 ? 0 : errno;
  }

  // Reaps the child; call only once it exited or was sent SIGKILL.
  Error Reap() {
    std::lock_guard lock(mu);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    if (r < 0) return Wrap(ErrnoErr(errno), "wait");
    status = StatusFromWait(st);
    return Error();
  }

  void StopStreams() {
    if (io_stop_fd >= 0) Poke(io_stop_fd);
  }

  // Joins the helper threads and releases what the run held.
  void Finish() {
    tasks.Wait();
    CloseFd(exit_fd);
    CloseFd(io_stop_fd);
    CloseFd(io_done_fd);
  }
};

Command::Command(std::vector<std::string> argv) : s_(std::make_unique<State>()) {
  s_->argv = std::move(argv);
}

Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&& other) noexcept {
  if (this != &other) {
    Command old(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

Command::~Command() {
  if (!s_ || !s_->started) return;
  if (!s_->waited) {
    {
      std::lock_guard lock(s_->mu);
      s_->SignalLocked(SIGKILL);
    }
    s_->Reap().IgnoreError();
    s_->StopStreams();
  }
  s_->Finish();
}

Command& Command::SetDir(std::string dir) {
  s_->dir = std::move(dir);
  return *this;
}
Command& Command::SetEnv(std::vector<std::string> env) {
  s_->env = std::move(env);
  return *this;
}
Command& Command::Setenv(std::string key, std::string value) {
  s_->env_changes.emplace_back(std::move(key), std::move(value));
  return *this;
}
Command& Command::Unsetenv(std::string key) {
  s_->env_changes.emplace_back(std::move(key), std::nullopt);
  return *this;
}
Command& Command::SetStdin(Stdio s) {
  s_->stdio[0] = std::move(s);
  return *this;
}
Command& Command::SetStdout(Stdio s) {
  s_->stdio[1] = std::move(s);
  return *this;
}
Command& Command::SetStderr(Stdio s) {
  s_->stdio[2] = std::move(s);
  return *this;
}
Command& Command::SetProcessGroup(bool own_group) {
  s_->own_group = own_group;
  return *this;
}
Command& Command::AddExtraFd(int fd) {
  s_->extra_fds.push_back(fd);
  return *this;
}

const std::vector<std::string>& Command::Args() const { return s_->argv; }

std::string Command::String() const {
  std::string out;
  for (const std::string& a : s_->argv) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

namespace {

// The child's side of its standard streams and extra descriptors, prepared in the parent.
// Every source descriptor is duplicated to a number above all target numbers, so that no dup2
// in the child overwrites a source another action still needs.
class SpawnPlan {
 public:
  SpawnPlan() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    for (int fd : sources_) ::close(fd);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  void set_floor(int floor) { floor_ = floor; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

  // The child gets a copy of fd at target. fd stays the caller's.
  Error Dup(int fd, int target) {
    QUELT_ASSIGN_OR_RETURN(int src, DupAbove(fd, floor_));
    sources_.push_back(src);
    return Check(posix_spawn_file_actions_adddup2(&actions_, src, target));
  }
  // The child gets fd at target; fd now belongs to the plan and is closed after the spawn.
  Error Give(int fd, int target) {
    Error err = Dup(fd, target);
    ::close(fd);
    return err;
  }
  Error OpenNull(int target) {
    return Check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0));
  }

 private:
  static Error Check(int rc) { return rc == 0 ? Error() : Wrap(ErrnoErr(rc), "posix_spawn"); }

  posix_spawn_file_actions_t actions_;
  std::vector<int> sources_;
  int floor_ = 3;
};

class SpawnAttr {
 public:
  explicit SpawnAttr(bool own_group) {
    posix_spawnattr_init(&attr_);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with no blocked signals and default dispositions, whatever the parent
    // blocked or ignored (SIGPIPE in particular).
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

Error Command::Start() {
  State& s = *s_;
  if (s.started) return NewError("exec: already started");
  if (s.argv.empty() || s.argv[0].empty()) return NewError("exec: no command");
  if (s.stdio[0].kind() == Stdio::Kind::kCapture) {
    return NewError("exec: standard input cannot be captured");
  }
  for (int i : {1, 2}) {
    if (s.stdio[i].kind() == Stdio::Kind::kString) {
      return NewError("exec: only standard input can be fed from a string");
    }
  }

  std::string path = s.argv[0];
  if (path.find('/') == std::string::npos) {
    QUELT_ASSIGN_OR_RETURN(path, LookPath(path));
  }

  std::vector<std::string> env = s.env ? *s.env : Environ();
  for (const auto& [key, value] : s.env_changes) {
    std::erase_if(env, [&key = key](const std::string& e) { return EnvKey(e) == key; });
    if (value) env.push_back(key + "=" + *value);
  }
  env = DedupEnv(std::move(env));

  // Descriptors for waiting are made before the child exists, so that no failure is left to
  // handle with a child running.
  const bool copies = std::any_of(std::begin(s.stdio), std::end(s.stdio), [](const Stdio& io) {
    return io.kind() == Stdio::Kind::kCapture || io.kind() == Stdio::Kind::kString;
  });
  ScopedFd exit_event(NewEventFd());
  ScopedFd io_stop(copies ? NewEventFd() : -1);
  ScopedFd io_done(copies ? NewEventFd() : -1);
  if (exit_event.get() < 0 || (copies && (io_stop.get() < 0 || io_done.get() < 0))) {
    return Wrap(ErrnoErr(errno), "eventfd");
  }

  SpawnPlan plan;
  plan.set_floor(3 + static_cast<int>(s.extra_fds.size()));
  Pipe parent_ends[3];
  ScopedFd capture_src;  // the child's end of a combined capture, shared by stdout and stderr
  for (int i = 0; i < 3; ++i) {
    const Stdio& io = s.stdio[i];
    switch (io.kind()) {
      case Stdio::Kind::kInherit:
        break;
      case Stdio::Kind::kNull:
        QUELT_RETURN_IF_ERROR(plan.OpenNull(i));
        break;
      case Stdio::Kind::kFd:
        QUELT_RETURN_IF_ERROR(plan.Dup(io.fd(), i));
        break;
      case Stdio::Kind::kPipe:
      case Stdio::Kind::kCapture:
      case Stdio::Kind::kString: {
        if (i == 2 && s.combined) {
          QUELT_RETURN_IF_ERROR(plan.Dup(capture_src.get(), 2));
          break;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return Wrap(ErrnoErr(errno), "pipe");
        const int child = i == 0 ? fds[0] : fds[1];
        parent_ends[i] = Pipe::FromFd(i == 0 ? fds[1] : fds[0], i == 0 ? "|1" : "|0");
        if (i == 1 && s.combined) {
          capture_src.reset(child);
          QUELT_RETURN_IF_ERROR(plan.Dup(child, 1));
        } else {
          QUELT_RETURN_IF_ERROR(plan.Give(child, i));
        }
        break;
      }
    }
  }
  for (size_t j = 0; j < s.extra_fds.size(); ++j) {
    QUELT_RETURN_IF_ERROR(plan.Dup(s.extra_fds[j], 3 + static_cast<int>(j)));
  }
  // Descriptors some library opened without close-on-exec must not leak into the child either.
  posix_spawn_file_actions_addclosefrom_np(plan.actions(),
                                           3 + static_cast<int>(s.extra_fds.size()));
  if (!s.dir.empty()) posix_spawn_file_actions_addchdir_np(plan.actions(), s.dir.c_str());

  std::vector<std::string> argv = s.argv;
  std::vector<char*> argv_c = CStrings(argv);
  std::vector<char*> env_c = CStrings(env);
  SpawnAttr attr(s.own_group);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), plan.actions(), attr.get(), argv_c.data(), env_c.data());
  if (rc != 0) {
    // posix_spawn reports a failed chdir and a failed exec alike; tell them apart for the text.
    if (!s.dir.empty()) {
      struct stat st;
      if (::stat(s.dir.c_str(), &st) != 0) return PathErr("chdir", s.dir, errno);
      if (!S_ISDIR(st.st_mode)) return PathErr("chdir", s.dir, ENOTDIR);
    }
    return PathErr("fork/exec", path, rc);
  }

  {
    std::lock_guard lock(s.mu);
    s.pid = pid;
    s.started = true;
  }
  int pidfd = g_force_wait_thread.load() ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    s.exit_fd = pidfd;
  } else {
    // No pidfd: a thread blocked in waitid reports the exit without reaping, so the child stays
    // a zombie (and its pid reserved) until Wait reaps it under the lock Signal takes.
    s.exit_fd = exit_event.release();
    const int notify = s.exit_fd;
    s.tasks.Go([pid, notify] {
      siginfo_t info;
      while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      Poke(notify);
    });
  }

  int copy_fds[3] = {-1, -1, -1};
  std::string input;
  for (int i = 0; i < 3; ++i) {
    switch (s.stdio[i].kind()) {
      case Stdio::Kind::kPipe:
        s.pipes[i] = std::move(parent_ends[i]);
        break;
      case Stdio::Kind::kCapture:
      case Stdio::Kind::kString:
        copy_fds[i] = parent_ends[i].Release();
        break;
      default:
        break;
    }
  }
  if (s.stdio[0].kind() == Stdio::Kind::kString) input = s.stdio[0].data();
  if (copies) {
    s.io_stop_fd = io_stop.release();
    s.io_done_fd = io_done.release();
    State* st = &s;
    s.tasks.Go([st, copy_fds, input = std::move(input)]() mutable {
      CopyStreams(copy_fds[1], &st->captured[0], copy_fds[2], &st->captured[1], copy_fds[0],
                  std::move(input), st->io_stop_fd);
      Poke(st->io_done_fd);
    });
  }
  return Error();
}

Error Command::Wait(const Context& ctx) {
  State& s = *s_;
  if (!s.started) return NewError("exec: not started");
  if (s.waited) return NewError("exec: Wait was already called");
  s.waited = true;

  // Without an eventfd (descriptors exhausted) the wait goes on without cancellation rather
  // than abandon a started child: poll skips the negative descriptor.
  ScopedFd wake(NewEventFd());
  bool cancelled = false;
  Error wait_err;
  {
    const int wake_fd = wake.get();
    AfterDoneHandle on_done =
        wake_fd >= 0 ? ctx.AfterDone([wake_fd] { Poke(wake_fd); }) : AfterDoneHandle();
    pollfd fds[2] = {{s.exit_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    PollRetry(fds, 2);
    if (fds[0].revents == 0) {
      cancelled = true;
      std::lock_guard lock(s.mu);
      s.SignalLocked(SIGKILL);
    }
    wait_err = s.Reap();
    if (!cancelled && s.io_done_fd >= 0) {
      pollfd io[2] = {{s.io_done_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      PollRetry(io, 2);
      if (io[0].revents == 0) {
        cancelled = true;
        // The child is gone, but something it started may still hold the streams open.
        if (s.own_group) ::kill(-s.pid, SIGKILL);
      }
    }
  }
  if (cancelled) s.StopStreams();
  s.Finish();
  if (cancelled) return ctx.Err();
  if (wait_err) return wait_err;
  if (!s.status->Success()) {
    return MakeError<ExitError>(*s.status, s.stderr_in_error ? s.captured[1] : std::string());
  }
  return Error();
}

Error Command::Run(const Context& ctx) {
  QUELT_RETURN_IF_ERROR(Start());
  return Wait(ctx);
}

Result<std::string> Command::Output(const Context& ctx) {
  s_->stdio[1] = Stdio::Capture();
  if (s_->stdio[2].kind() == Stdio::Kind::kInherit) {
    s_->stdio[2] = Stdio::Capture();
    s_->stderr_in_error = true;
  }
  QUELT_RETURN_IF_ERROR(Run(ctx));
  return s_->captured[0];
}

Result<std::string> Command::CombinedOutput(const Context& ctx) {
  s_->stdio[1] = Stdio::Capture();
  s_->stdio[2] = Stdio::Capture();
  s_->combined = true;
  QUELT_RETURN_IF_ERROR(Run(ctx));
  return s_->captured[0];
}

Error Command::Signal(int sig) {
  std::lock_guard lock(s_->mu);
  if (!s_->started) return NewError("exec: not started");
  if (s_->reaped) return ErrProcessDone;
  int e = s_->SignalLocked(sig);
  if (e != 0) return Wrap(ErrnoErr(e), "kill");
  return Error();
}

Error Command::Kill() { return Signal(SIGKILL); }

int Command::Pid() const {
  std::lock_guard lock(s_->mu);
  return s_->pid;
}

Pipe* Command::Stdin() { return PipeAt(0); }
Pipe* Command::Stdout() { return PipeAt(1); }
Pipe* Command::Stderr() { return PipeAt(2); }

Pipe* Command::PipeAt(int i) {
  return s_->started && s_->stdio[i].kind() == Stdio::Kind::kPipe ? &s_->pipes[i] : nullptr;
}
const std::string& Command::CapturedStdout() const { return s_->captured[0]; }
const std::string& Command::CapturedStderr() const { return s_->captured[1]; }
std::optional<ExitStatus> Command::Status() const { return s_->status; }

namespace process_detail {
void ForceWaitThreadForTesting(bool force) { g_force_wait_thread = force; }
}  // namespace process_detail

}  // namespace quelt
