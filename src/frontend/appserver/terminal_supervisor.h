// The parent's side of terminal supervision: a private control socket on which a supervised
// terminal's supervisor reports, first that it can take a close request ("armed"), then that the
// shell is ready. Linux has no supervisor yet: the `terminal-supervisor` subcommand refuses to
// run, so no supervised terminal gets past the handshake, and a supervised close kills.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "frontend/appserver/terminal_sessions.h"
#include "terminalprocess/pty_process.h"

namespace quelt::appserver {

class terminalSupervisorControl {
 public:
  // A folder "quelt-term-*" under the system's temporary folder with a socket "control" in it.
  static Result<std::shared_ptr<terminalSupervisorControl>> create();
  ~terminalSupervisorControl();

  const std::string& dir() const { return dir_; }
  std::string socketPath() const { return dir_ + "/control"; }
  const oneShot& armed() const { return armed_; }

  // Accepts the supervisor's connection, checks that it comes from process pid and reads its
  // two lines (128 bytes in all), all within timeout. The control is closed afterwards.
  Error waitReady(int pid, std::chrono::nanoseconds timeout = std::chrono::seconds(10));
  // Closes the listener and removes the folder; once.
  void close();

 private:
  terminalSupervisorControl(int fd, std::string dir) : listener_(fd), dir_(std::move(dir)) {}
  int listener_;
  std::string dir_;
  oneShot armed_;
  std::once_flag once_;
};

// Ends a supervised terminal. Without a supervisor to ask, the process is killed.
void requestSupervisedTerminalClose(terminalprocess::PtyProcess& proc);

}  // namespace quelt::appserver
