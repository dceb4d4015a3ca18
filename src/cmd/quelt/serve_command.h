// `quelt serve`: the HTTP gateway, and the runner that `serve` (and the desktop daemon) share:
// agent construction, the app server, the main listener (own or inherited by socket
// activation), the ready file that tells a parent where the gateway listens, the stop causes
// (SIGINT, SIGTERM, the end of standard input) and the order in which everything is stopped.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmd/quelt/command_env.h"
#include "config/config.h"
#include "frontend/appserver/server.h"
#include "net/server.h"
#include "startup/controller.h"

namespace quelt::cmdquelt {

// "serve [flags]": exit status 0 after a clean stop, 1 with "server error: ..." on standard
// error, 2 for bad flags.
int runServe(const std::vector<std::string>& args, const CommandEnv& env);

// Runs the gateway until it stops; changes cfg in place (home, token).
Error runHTTPServer(config::Config& cfg);

// --- Helpers of the runner -------------------------------------------------------------------

// The listener handed over by the service manager (LISTEN_PID naming this process and
// LISTEN_FDS=1, the socket on descriptor 3), or none. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES
// are removed from the environment either way, so child processes never see them.
Result<std::unique_ptr<net::Listener>> inheritedListener();
// Whether the end of standard input stops the gateway (QUELT_SHUTDOWN_ON_STDIN_EOF exactly "1");
// the variable is removed from the environment when it does.
bool takeShutdownOnStdinEOF();
// A context derived from parent that ends once reading fd reaches its end or fails; what is read
// is discarded.
Context cancelWhenClosed(const Context& parent, int fd);

struct ReadyRecord {
  std::string addr;
  std::string mode;
  std::string token;
  std::vector<std::string> control_addrs;
  // With an SSH runtime instance id: the lifecycle keys.
  std::string runtime_instance_id;
  std::string home;
  std::string version;
};
// The private control listener of a personal SSH runtime: loopback, a port the system chooses,
// the app server's control handler (health, SSH maintenance, the agent profile and, when given,
// the deployment verification) behind the same chain, with the 5-second header time-out.
struct ControlServer {
  std::unique_ptr<net::Server> http;
  std::string addr;
};
Result<ControlServer> startControlServer(appserver::Server& server,
                                         net::Handler verification = nullptr);

// Writes the ready file atomically (a temporary ".ready-*.tmp" beside it, renamed over it), mode
// 0600 in a folder made 0700 when missing.
Error writeReadyFile(std::string_view path, const ReadyRecord& ready);
// 32 random bytes as 64 lower-case hexadecimal digits.
Result<std::string> generateServerAuthToken();
// Arms a one-shot timer: if it fires before the returned stop function runs, it writes a line
// saying that start-up is not ready after delay, the listing of the process's threads, and a
// closing line, to out.
std::function<void()> dumpStacksIfStartupStalls(std::chrono::nanoseconds delay, std::FILE* out);
// The listing the stall dump writes: one line per thread of the process with its name and state
// (the stacks themselves are not read).
std::string threadListing();
// The console's built files: the first of console/dist and ../console/dist under the working
// folder, then console/dist, ../console/dist, resources/console/dist and
// ../Resources/console/dist beside the executable, that holds an index.html; "" when none.
std::string consoleDistDir();
// The start-up controller of a mode that defers start-up work (desktop, web, verification); none
// in server mode.
startup::Controller runtimeStartupController(const config::Config& cfg, bool verification);

// The refusal of a tokenless server on a listener other machines can reach.
Error checkTokenlessListener(std::string_view mode, std::string_view token,
                             const net::Listener& listener);

}  // namespace quelt::cmdquelt
