// The npm test peers (installed by scripts/setup.sh into tests/peers) and a loopback fake MCP
// server for this package's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/process.h"
#include "testutil/gtest/source_paths.h"
#include "testutil/http_test_server.h"

namespace quelt::mcp::testing {

inline std::string PeersDir() { return quelt::testutil::SourceDir() + "/tests/peers"; }
inline std::string EverythingScript() {
  return PeersDir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string FakeScript(const std::string& name) { return PeersDir() + "/fakes/" + name; }
// Takes one readable script of the installed package as the sign that the whole setup has run; the
// fakes are not checked one by one.
inline bool PeersInstalled() { return access(EverythingScript().c_str(), R_OK) == 0; }

// Binding with port 0, left by the zeroed address, makes the kernel pick a free port, and
// getsockname reads back which one. The socket is closed before returning so that the caller's
// server can bind the port itself.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A completed connect means that something is listening; the probe connection is closed at once
// without sending anything.
inline bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// server-everything in its streamable-HTTP mode on a free loopback port, in a process group of
// its own that the destructor kills.
class EverythingHTTP {
 public:
  EverythingHTTP() : port_(FreePort()), cmd_({"node", EverythingScript(), "streamableHttp"}) {
    cmd_.Setenv("PORT", std::to_string(port_));
    cmd_.SetStdout(Stdio::Null());
    cmd_.SetStderr(Stdio::Null());
    started_ = !cmd_.Start();
    // Waits up to 1500 x 20 ms = 30 s for the port and then gives up without an error, so callers
    // have to check Ready(). The wait is skipped when the process did not start.
    for (int i = 0; started_ && i < 1500 && !PortOpen(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~EverythingHTTP() {
    if (started_) (void)cmd_.Kill();
  }
  // Connects anew on each call, so it reports the present state and not the outcome of the
  // constructor.
  bool Ready() const { return started_ && PortOpen(port_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  int port_;
  Command cmd_;
  bool started_ = false;
};

// Answers one MCP message of a fake server: initialize, the initialized notification, and a
// tools/list with one tool "t"; tools/call is left to call().
inline testutil::ResponseScript FakeMCPReply(
    const testutil::RecordedRequest& req,
    const std::function<testutil::ResponseScript(const nlohmann::json& id)>& call) {
  // With exceptions turned off, an unparsable body gives a discarded value, which is not an object
  // and so gets the 202 below.
  nlohmann::json msg = nlohmann::json::parse(req.body, nullptr, false);
  // A message without an id is a notification and expects no result, so it is only acknowledged.
  if (!msg.is_object() || !msg.contains("id")) return testutil::ResponseScript(202);
  std::string method = msg.value("method", "");
  nlohmann::json id = msg["id"];
  auto reply = [&id](nlohmann::json result) {
    nlohmann::json out = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    testutil::ResponseScript s(200);
    s.SetHeader("Content-Type", "application/json");
    s.SetHeader("Mcp-Session-Id", "fake-session");
    s.Body(out.dump());
    return s;
  };
  if (method == "initialize") {
    return reply({{"protocolVersion", "2025-06-18"},
                  {"capabilities", {{"tools", nlohmann::json::object()}}},
                  {"serverInfo", {{"name", "fake"}, {"version", "1"}}}});
  }
  if (method == "tools/list") {
    // The extra braces make "tools" an array holding one object; without them the name/value pairs
    // would form a bare object.
    return reply({{"tools", {{{"name", "t"}, {"inputSchema", {{"type", "object"}}}}}}});
  }
  // Any other method that carries an id ends up here, not just tools/call.
  return call(id);
}

}  // namespace quelt::mcp::testing
