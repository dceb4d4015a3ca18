// Child processes: `Command` runs a program with an explicit argument vector (never through a
// shell), an explicit environment, a working folder and chosen standard streams, in a process
// group of its own so the whole tree it starts can be killed at once. Waiting takes a Context:
// when the context ends the group is killed, the child reaped and the context's error returned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace quelt {

// One end of a pipe, owned by the parent process (a child's standard stream, or either end of
// `NewPipe`). Reads and writes block until data moves or the context ends; the descriptor is
// never switched to non-blocking mode, so it can be handed to a child as is. One reader and one
// writer at a time.
class Pipe {
 public:
  Pipe() = default;
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // Takes ownership of fd (which should be close-on-exec); name is used in error texts.
  static Pipe FromFd(int fd, std::string name);

  // Reads what is available, up to buf.size() bytes; ErrEOF once the other end is closed and
  // the pipe is empty; ctx's error when ctx ends first.
  Result<size_t> Read(const Context& ctx, std::span<char> buf);
  // Reads until the other end is closed.
  Result<std::string> ReadAll(const Context& ctx);
  // Writes all of data; "write |1: broken pipe" when the reader has gone (never SIGPIPE).
  Error Write(const Context& ctx, std::string_view data);
  Error Close();

  bool is_open() const { return fd_.valid(); }
  int Fd() const { return fd_.get(); }
  // Gives up ownership of the descriptor without closing it.
  int Release();

 private:
  Pipe(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Waits until fd_ is ready for `events` or ctx ends.
  Error WaitReady(const Context& ctx, short events);

  UniqueFd fd_;
  UniqueFd wake_fd_;  // eventfd poked when a context ends, created on first use
  std::string name_;
};

// A new pipe: {read end, write end}, both close-on-exec.
Result<std::pair<Pipe, Pipe>> NewPipe();

// How a child's standard stream is connected.
class Stdio {
 public:
  enum class Kind { kInherit, kNull, kPipe, kFd, kCapture, kString };

  // The parent's own stream (the default).
  static Stdio Inherit() { return Stdio(Kind::kInherit); }
  // /dev/null.
  static Stdio Null() { return Stdio(Kind::kNull); }
  // A pipe whose parent end is `Command::Stdin()` / `Stdout()` / `Stderr()` after Start.
  static Stdio Piped() { return Stdio(Kind::kPipe); }
  // A descriptor of the caller's, duplicated into the child; the caller keeps and closes it.
  static Stdio Fd(int fd) {
    Stdio s(Kind::kFd);
    s.fd_ = fd;
    return s;
  }
  // Output collected into a string while the child runs (`CapturedStdout()` after Wait).
  static Stdio Capture() { return Stdio(Kind::kCapture); }
  // Standard input fed from data, then closed.
  static Stdio FromString(std::string data) {
    Stdio s(Kind::kString);
    s.data_ = std::move(data);
    return s;
  }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  const std::string& data() const { return data_; }

 private:
  explicit Stdio(Kind kind) : kind_(kind) {}
  Kind kind_;
  int fd_ = -1;
  std::string data_;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child; 0 when it exited
  bool core_dumped = false;

  bool Exited() const { return signal == 0; }
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: aborted (core dumped)".
  std::string String() const;
};

// A child that did not exit with status 0. Its text is the status ("exit status 1");
// `stderr_text()` holds the standard error `Command::Output` collected.
class ExitError final : public ErrorBase {
 public:
  ExitError(ExitStatus status, std::string stderr_text)
      : status_(status), stderr_(std::move(stderr_text)) {}
  const ExitStatus& status() const { return status_; }
  int ExitCode() const { return status_.code; }
  const std::string& stderr_text() const { return stderr_; }
  std::string Message() const override { return status_.String(); }

 private:
  ExitStatus status_;
  std::string stderr_;
};

// The program named in argv[0] was not found on $PATH.
inline const Error ErrExecutableNotFound = NewError("executable file not found in $PATH");
// Signal or Kill after the child was reaped.
inline const Error ErrProcessDone = NewError("os: process already finished");

// Finds an executable named file in the directories of $PATH; a name with a slash is returned
// as is. Relative $PATH entries are skipped, so a program is never picked up from the working
// folder by accident. Fails with `exec: "file": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view file);

// A child process. Configure, then Start and Wait (or Run, Output, CombinedOutput). Not safe for
// concurrent use, except that Signal, Kill and Pid may be called while another thread waits.
// Destroying a started command that was not waited for kills its group and reaps it.
class Command {
 public:
  // argv[0] names the program: a path, or a name looked up on $PATH.
  explicit Command(std::vector<std::string> argv);
  Command(Command&&) noexcept;
  Command& operator=(Command&&) noexcept;
  ~Command();

  // The working folder of the child (default: the parent's).
  Command& SetDir(std::string dir);
  // Replaces the inherited environment with env ("KEY=value" entries).
  Command& SetEnv(std::vector<std::string> env);
  // Sets or removes one variable on top of the inherited (or SetEnv) environment.
  Command& Setenv(std::string key, std::string value);
  Command& Unsetenv(std::string key);
  Command& SetStdin(Stdio s);
  Command& SetStdout(Stdio s);
  Command& SetStderr(Stdio s);
  // Whether the child leads a process group of its own (default true), so Signal, Kill and a
  // cancelled Wait reach everything it started. A child that must read from the controlling
  // terminal (an editor) needs false, since only the foreground group may.
  Command& SetProcessGroup(bool own_group);
  // Passes fd to the child as descriptor 3, the next as 4, and so on. The caller keeps it.
  Command& AddExtraFd(int fd);

  const std::vector<std::string>& Args() const;
  // The argument vector joined by spaces, for logs.
  std::string String() const;

  // Starts the child. Fails when the program is missing ("fork/exec /x: no such file or
  // directory"), the folder is missing ("chdir /d: ..."), or the command was started already.
  Error Start();
  // Waits for the child to exit and for captured streams to close. A non-zero exit is an
  // ExitError. When ctx ends first, kills the process group with SIGKILL, reaps the child and
  // returns ctx's error.
  Error Wait(const Context& ctx);
  // Start, then Wait.
  Error Run(const Context& ctx);
  // Runs with standard output captured and returns it. Standard error, unless set otherwise, is
  // captured into the ExitError.
  Result<std::string> Output(const Context& ctx);
  // Runs with standard output and error captured together, in the order they were written.
  Result<std::string> CombinedOutput(const Context& ctx);

  // Sends sig to the child's process group (to the child alone without one). ErrProcessDone
  // after it was reaped.
  Error Signal(int sig);
  Error Kill();
  // The child's process id; 0 before Start.
  int Pid() const;

  // Parent ends of Piped() streams after Start (still returned once closed); nullptr otherwise.
  // The command owns them.
  Pipe* Stdin();
  Pipe* Stdout();
  Pipe* Stderr();
  // What Capture() streams collected, complete once Wait returned.
  const std::string& CapturedStdout() const;
  const std::string& CapturedStderr() const;
  // How the child ended, once Wait returned.
  std::optional<ExitStatus> Status() const;

 private:
  struct State;
  Pipe* PipeAt(int i);
  std::unique_ptr<State> s_;
};

namespace process_detail {
// Makes Start behave as on kernels without pidfd_open (a thread blocked in waitid reports the
// exit), so tests can exercise that path. Not for production use.
void ForceWaitThreadForTesting(bool force);
}  // namespace process_detail

}  // namespace quelt
