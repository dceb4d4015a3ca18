// The terminal the program draws on: raw mode through termios, the window size, and the restore
// of the saved modes on every way out (quit, an error, SIGTERM and SIGHUP, a fault caught by the
// crash guard, the hand-over to a child process).
//
// One Terminal is in raw mode at a time in a process; its saved modes and the bytes that undo
// the program's screen modes are kept where a signal handler can reach them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quelt::termui {

struct TermSize {
  int width = 80;
  int height = 24;
};

class Terminal {
 public:
  // in and out must be the same terminal (standard input and output of the chat); the
  // descriptors stay the caller's.
  static Result<std::unique_ptr<Terminal>> Open(int in_fd, int out_fd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Raw mode: no echo, no canonical input, no signals from keys, no flow control, no CR
  // translation, no output post-processing.
  Error EnterRaw();
  // Back to the modes saved by the first EnterRaw, with restore_bytes written first.
  void Restore();
  // The bytes that undo the program's screen modes, written by Restore and by the signal paths.
  void SetRestoreBytes(std::string bytes);
  // The window size; a 0x0 answer counts as 80x24.
  TermSize Size() const;

  int InFd() const { return in_; }
  int OutFd() const { return out_; }

 private:
  Terminal(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}
  int in_;
  int out_;
  bool raw_ = false;
};

// Whether fd is a terminal.
bool IsTerminal(int fd);

// Writes all of data to fd, retrying short writes and interrupted calls.
Error WriteAll(int fd, std::string_view data);

// The crash guard. Once armed, a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) or a
// call of CrashExit restores the terminal, writes guard_bytes to standard error, then
// head + the fault's text + mid + the stack + tail, and ends the process with status 2.
void ArmCrashGuard(std::string guard_bytes, std::string head, std::string mid, std::string tail);
void DisarmCrashGuard();
bool CrashGuardArmed();
// The guard's way out for a fault caught in code (an exception escaping the program's model).
[[noreturn]] void CrashExit(std::string_view what);

}  // namespace quelt::termui
