/*
 * Starts a program on the terminal end of a pair with posix_spawn and manages its life until it is
 * reaped. Start hands the process id to a PtyProcess, which signals and reaps under one mutex:
 * reaped_ tells Signal and the destructor whether the id still belongs to the child.
 */
#include "terminalprocess/pty_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"

namespace quelt::terminalprocess {

namespace {

// posix_spawn's objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The result points into v's strings and ends with the null that exec expects, so v must stay
// alive and unchanged while it is used.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::unique_ptr<PtyProcess>> PtyProcess::Start(const PtyPair& pair, const PtyCommand& cmd) {
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    // The search gets only the name, so a PATH inside cmd.env plays no part in it.
    auto found = LookPath(path);
    if (!found.ok()) return found.err();
    path = *found;
  }
  if (pair.TerminalName().empty()) return NewError("pseudo-terminal without a terminal name");

  SpawnSetup s;
  // A new session first; opening the terminal end then makes it the controlling terminal, and
  // it becomes the three standard streams.
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(&s.attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signal blocked and default handling, whatever the parent had blocked
  // or ignored.
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  // Takes effect before the program is executed, so a relative path containing a slash is resolved
  // from dir.
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, cmd.dir.c_str());
  posix_spawn_file_actions_addopen(&s.actions, 0, pair.TerminalName().c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&s.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&s.actions, 0, 2);

  // The program sees its name as the caller wrote it ("sh"), while path holds the file that was
  // found.
  std::vector<std::string> argv{cmd.path};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env = cmd.env;
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, cargv.data(), cenv.data());
  if (rc != 0) {
    // posix_spawn returns one code for whichever step failed; probing the folder decides which
    // message fits.
    if (!cmd.dir.empty() && ::access(cmd.dir.c_str(), X_OK) != 0) {
      return Errorf("chdir %s: %s", cmd.dir, ErrnoErr(rc).Message());
    }
    return Errorf("fork/exec %s: %s", path, ErrnoErr(rc).Message());
  }
  return std::unique_ptr<PtyProcess>(new PtyProcess(pid, cmd));
}

PtyProcess::~PtyProcess() {
  // Without a finished Wait the child is killed first, so the blocking waitpid below can return.
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Error PtyProcess::Wait() {
  // Wait without reaping first, so a concurrent Signal never reaches a recycled process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return ErrnoErr(errno);
  }
  // The child has already ended, so waitpid returns promptly under the lock, and reaped_ is set
  // before Signal can run again.
  std::lock_guard lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoErr(errno);
  }
  reaped_ = true;
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
    // A child killed by SIGKILL gives signal 9 and code -1, which cannot be mistaken for an exit
    // code.
    st.code = -1;
  }
  if (st.Success()) return {};
  return MakeError<ExitError>(st, "");
}

Error PtyProcess::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return ErrProcessDone;
  if (::kill(pid_, sig) != 0) return ErrnoErr(errno);
  return {};
}

Error PtyProcess::Kill() { return Signal(SIGKILL); }

}  // namespace quelt::terminalprocess
