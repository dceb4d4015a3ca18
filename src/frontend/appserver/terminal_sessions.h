// Terminals of the app server: shells in pseudo-terminals, kept in one registry so that the
// session delete and the maintenance drain can stop them. Sessions (the terminal HTTP API) are
// addressed by id and queue their output; local terminals (the terminal WebSocket) run
// themselves and are only registered here.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "terminalprocess/pty.h"
#include "terminalprocess/pty_io.h"
#include "terminalprocess/pty_process.h"

namespace quelt::appserver {

// A signal raised once; waiting goes through its context.
struct oneShot {
  oneShot() { std::tie(ctx, raise) = WithCancel(Background()); }
  bool raised() const { return ctx.Done(); }
  Context ctx;
  CancelFunc raise;
};

// Takes what a terminal start must hold (the maintenance work lease) and gives its release.
using terminalAdmission = std::function<Result<std::function<void()>>()>;

struct terminalCreateRequest {
  std::string Cwd;
  int Cols = 0;
  int Rows = 0;
  std::string Mode;
  std::string RequestID;
};

class terminalSessionManager;

class terminalSession : public std::enable_shared_from_this<terminalSession> {
 public:
  terminalSession(std::string id, terminalprocess::PtyPair pair,
                  std::unique_ptr<terminalprocess::PtyProcess> proc);
  ~terminalSession();

  const std::string& id() const { return id_; }
  const std::string& cwd() const { return proc_->Command().dir; }
  // What the shell printed, in order; closed when the read loop ends.
  const Chan<std::string>& output() const { return output_; }
  const oneShot& closed() const { return closed_; }
  const oneShot& done() const { return done_; }
  const oneShot& processDone() const { return processDone_; }

  Error writeInput(std::string_view data);
  Error resize(int cols, int rows);
  // Kills the shell (signal KILL) and returns once the read loop has ended.
  void close();
  // Stops reading output and releases the pseudo-terminal.
  void closeOutput();

  // Attaches a new output stream: the one attached before (if any) is told by its context
  // ending and finds itself no longer current. Returns the stream's context and its token.
  std::pair<Context, uint64_t> attachStream(const Context& request);
  bool currentStream(uint64_t token) const { return streamToken_.load() == token; }

 private:
  friend class terminalSessionManager;
  void readLoop();

  std::string id_;
  terminalprocess::PtyPair pair_;
  terminalprocess::PtyIO io_;
  std::unique_ptr<terminalprocess::PtyProcess> proc_;
  Chan<std::string> output_{256};
  oneShot closed_, done_, processDone_;
  std::mutex writeMu_;
  std::once_flag closeOnce_;
  std::mutex streamMu_;
  CancelFunc streamCancel_;
  std::atomic<uint64_t> streamToken_{0};
};

// The shell a terminal runs and its arguments, and where the choice came from.
struct terminalShell {
  std::string path;
  std::vector<std::string> args;
  std::string source;  // "environment" or "fallback"
};
terminalShell defaultTerminalShellForGOOS(
    std::string_view goos, const EnvLookup& env,
    const std::function<Result<std::string>(std::string_view)>& look_path);
terminalShell defaultWindowsTerminalShell(
    const EnvLookup& env, const std::function<Result<std::string>(std::string_view)>& look_path);
// The shell for this system, from the process's environment and search path.
terminalShell localTerminalShell();

// "terminal_" and 12 lowercase hexadecimal digits.
std::string newTerminalSessionID();
// Whether path lies within folder (or is it), both cleaned; false when either is blank.
bool pathWithinDir(std::string_view folder, std::string_view path);
// The environment of a terminal: the server's identity removed, one TERM=xterm-256color and one
// COLORTERM=truecolor.
std::vector<std::string> terminalEnv(const std::vector<std::string>& env);

class terminalSessionManager : public std::enable_shared_from_this<terminalSessionManager> {
 public:
  static std::shared_ptr<terminalSessionManager> create();

  // Starts a shell in cwd (a folder). id empty: a new one. supervised terminals are not
  // available on this platform.
  Result<std::shared_ptr<terminalSession>> startProcess(std::string_view cwd, int cols, int rows,
                                                        std::string id, bool supervised,
                                                        const terminalAdmission& admission);
  // Turns an open reservation into a supervised session, or gives the running session with
  // that id (none without one).
  Result<std::shared_ptr<terminalSession>> attach(const std::string& id,
                                                  const terminalAdmission& admission);
  void cancelReservation(const std::string& id);
  std::shared_ptr<terminalSession> get(std::string_view id);
  void forget(const std::string& id);
  // Registers a WebSocket terminal so it can be stopped from outside; returns its unregister.
  std::function<void()> registerLocalTerminal(std::string cwd, std::function<void()> stop,
                                              std::optional<Context> exited);
  // Stops every terminal working within folder and waits up to timeout for them to end;
  // returns how many it asked to stop.
  int stopTerminalsIn(std::string_view folder, std::chrono::nanoseconds timeout);
  // Stops every terminal, now and for good (later ones stop as they start).
  void requestMaintenanceDrain();

  // For tests of the reservations (no route creates one where supervision is unavailable).
  void reserveForTesting(const std::string& id, terminalCreateRequest req,
                         std::chrono::system_clock::time_point expires);

 private:
  struct reservation {
    terminalCreateRequest request;
    std::chrono::system_clock::time_point expires;
    bool consumed = false;
    bool canceled = false;
  };
  struct localTerminal {
    std::string cwd;
    std::function<void()> stop;
    std::optional<Context> exited;
  };

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<terminalSession>, std::less<>> sessions_;
  std::map<std::string, reservation, std::less<>> reservations_;
  bool draining_ = false;
  std::map<std::string, localTerminal> localTerminals_;
};

// The stop functions run as tasks of their own, never under the manager's lock.
void goDetached(std::function<void()> fn);

}  // namespace quelt::appserver
