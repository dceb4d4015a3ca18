// A program run on a pseudo-terminal: a new session whose controlling terminal, standard input,
// output and error are the pair's terminal end.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "terminalprocess/pty.h"

namespace quelt::terminalprocess {

struct PtyCommand {
  std::string path;               // the program; a bare name is looked up on $PATH
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // the whole environment ("NAME=value")
  std::string dir;                // the working folder; empty keeps the parent's
};

class PtyProcess {
 public:
  // Starts cmd as the leader of a new session on pair's terminal end. The caller may close the
  // terminal end afterwards; the child keeps its own.
  static Result<std::unique_ptr<PtyProcess>> Start(const PtyPair& pair, const PtyCommand& cmd);

  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  // Kills and reaps a process that was not waited for.
  ~PtyProcess();

  int Pid() const { return pid_; }
  const PtyCommand& Command() const { return cmd_; }
  // Blocks until the process ends and reaps it; a non-zero exit or a signal is an ExitError.
  // Call once.
  Error Wait();
  // Sends sig to the process unless it was already reaped.
  Error Signal(int sig);
  Error Kill();

 private:
  PtyProcess(int pid, PtyCommand cmd) : pid_(pid), cmd_(std::move(cmd)) {}
  int pid_;
  PtyCommand cmd_;
  std::mutex mu_;
  bool reaped_ = false;
};

}  // namespace quelt::terminalprocess
