// `StdioClient`: an MCP server run as a child process, spoken to with newline-delimited JSON
// over its standard input and output; its standard error goes to ours. The child lives from a
// connection until the client is closed (or until it exits by itself) and is not bound to any
// context. Closing follows a ladder: standard input closed, 3 s to exit, SIGTERM, 3 s, SIGKILL,
// 3 s; a child that needed SIGKILL (or did not even die of it) makes closing fail with
// "unresponsive subprocess".
//
// One message is one line, of at most 67,108,864 bytes: the reader keeps no more than that of a
// line and fails the wire with "MCP stdio message exceeds 67108864 bytes" past it, so a child
// that writes without end cannot grow our memory.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mcp/client.h"

namespace quelt::mcp {

inline constexpr size_t kMaxStdioMessageBytes = 67108864;

// Shapes the environment of stdio children (entries "name=value").
using EnvFunc = std::function<std::vector<std::string>(std::vector<std::string>)>;

class StdioClient final : public sdkClient {
 public:
  StdioClient(std::string command, std::vector<std::string> args,
              std::map<std::string, std::string> env, EnvFunc env_func);
  Error ConnectContext(const Context& ctx) override;

  // The process id of the current session's child; 0 without one.
  int Pid() const;

  // How long each step of the closing ladder waits (3 s; tests shorten it).
  static void SetTerminateDurationForTesting(std::chrono::nanoseconds d);

 private:
  std::string command_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  EnvFunc env_func_;
  std::atomic<int> pid_{0};
};

std::shared_ptr<StdioClient> NewStdioClientWithEnv(std::string command,
                                                   std::vector<std::string> args,
                                                   std::map<std::string, std::string> env,
                                                   EnvFunc env_func);

// Kills the process group of every stdio child still running, at once. For a process that is
// about to end by a signal without closing its clients (the children run in groups of their
// own, so nothing else would end them).
void KillStdioChildrenNow();

// The child environment: ours (or env_func's reshaping of it), then each entry of extra with
// "$NAME" values read from our environment now; later entries override earlier ones.
std::vector<std::string> stdioChildEnv(const std::map<std::string, std::string>& extra,
                                       const EnvFunc& env_func);

}  // namespace quelt::mcp
