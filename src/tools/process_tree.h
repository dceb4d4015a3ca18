// Shell commands of the tools and control of the process trees they start.
//
// Every shell command a tool runs on this computer is `sh -c <command>` with an explicit
// environment (Registry::commandEnv). Prepared with prepareShellCommand, the shell leads a new
// process group whose id is its pid; everything the command starts stays in that group unless a
// program moves itself out, so the group is what is killed: SIGKILL to the whole group, with no
// gentler signal first.
//
// A pid is only signalled while it still names the process that was started: the shell's start
// time (from /proc) is recorded at start and checked before a signal by id, so a pid the system
// has handed to an unrelated process is never signalled.
//
// The groups of the prepared commands that run are kept in one process-wide set (a group joins it
// when its shell is spawned and leaves it when the shell is reaped), so a process that ends
// without the usual shutdown (ended by a signal) can still kill everything its tools started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/result.h"

namespace quelt::tools {

// One shell command, bound to the context it was made for. Configure its streams and working
// folder through Cmd() before Start. Not safe for concurrent use, except that
// terminateShellCommand may be called from any task while another waits.
class shellCommand {
 public:
  shellCommand(const Context& ctx, std::vector<std::string> argv, std::vector<std::string> env);
  // A command destroyed unwaited leaves the set before Command's destructor kills and reaps it.
  ~shellCommand();
  shellCommand(const shellCommand&) = delete;
  shellCommand& operator=(const shellCommand&) = delete;

  Command& Cmd() { return cmd_; }
  const Context& Ctx() const { return ctx_; }
  bool Prepared() const { return prepared_; }

  // Starts the shell and records its start time; a prepared command's group joins the set of
  // running command groups.
  Error Start();
  // Waits for the shell to exit. When the context ends first, the command is ended (for a
  // prepared command terminateShellCommand: SIGKILL to the group), reaped, and the context's
  // error returned. A non-zero exit is an ExitError. SIGKILL cannot be caught, so the reap after
  // it does not wait on the command; no further grace period is needed. Once reaped, the group
  // leaves the set of running command groups.
  Error Wait();
  // The shell's pid (= its process group id once prepared); 0 before Start.
  int Pid() const { return cmd_.Pid(); }
  // The shell's start-time identity as backgroundProcessIdentity gives it, read at Start; empty
  // when the shell had already exited by then.
  const std::string& Identity() const { return identity_; }
  std::optional<ExitStatus> Status() const { return cmd_.Status(); }

 private:
  friend void prepareShellCommand(shellCommand& cmd);
  friend void terminateShellCommand(shellCommand& cmd);

  Context ctx_;
  Command cmd_;
  bool prepared_ = false;
  // Start time of the shell in clock ticks since boot, read at Start (also for a zombie).
  std::optional<uint64_t> startTicks_;
  std::string identity_;
  // Whether the group is in the set of running command groups.
  bool listed_ = false;
};

// `sh` (found on this process's PATH) with the arguments "-c" and command, env as its whole
// environment, bound to ctx.
std::unique_ptr<shellCommand> shellCmd(const Context& ctx, std::string_view command,
                                       std::vector<std::string> env);

// Readies a command for tree control before it starts: it leads a new process group, and when
// its context ends the wait kills that group.
void prepareShellCommand(shellCommand& cmd);

// Kills the started command's process tree: SIGKILL to its group, or to the shell alone when the
// group cannot be signalled. Nothing before Start. After the shell was reaped, the group is still
// killed (children it left behind) unless its pid now names another process. Reports nothing.
void terminateShellCommand(shellCommand& cmd);

// Kills the process tree led by pid: SIGKILL to the group, else to the process. Ids of 0 or below
// are ignored, and so are failures. For a pid the caller still holds (an unreaped child); a pid
// recorded earlier goes through killRecordedProcessTree, which checks the identity first.
void killProcessTree(int64_t pid);

// Gives back a process-tree handle; this platform keeps none, so it does nothing.
void releaseShellProcessTree(int64_t pid);

// The process groups of the prepared commands spawned and not yet reaped, in this process.
std::vector<int64_t> RunningCommandGroups();

// Kills every running command group with SIGKILL, for a process about to end without shutting
// its tools down; a command spawned from then on is killed as soon as it has started. A group
// whose leader was reaped meanwhile and whose id now names another process is left alone.
void KillRunningCommandGroups();

// Whether the process group has a live member: a process of that group that is not a zombie.
// Read from /proc; failing to list /proc is an error. Ids below 1 name no group: false.
quelt::Result<bool> processGroupAlive(int64_t pgid);

// Waits until the group has no live member, checking every 25 ms; the context's error when it
// ends first. A failing check is retried.
Error waitProcessGroupEmpty(const Context& ctx, int64_t pgid);

}  // namespace quelt::tools
