// QueltServe: the real `quelt` program serving its app server as a child process of a test,
// with a home of its own, its provider pointed at a loopback fake and the model gateway setting
// on loopback, and curl as the client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace quelt::testutil {

struct CurlReply {
  int status = 0;  // 0 when curl got no status
  int exit_code = 0;
  std::string headers, body;
  // The value of one response header (case-insensitive name), "" when absent.
  std::string Header(std::string name) const;
};

class QueltServe {
 public:
  struct Options {
    std::string binary;    // the quelt program
    std::string mode;      // "serve" or "desktop"
    std::string root;      // an empty folder; HOME, QUELT_HOME (root/home) and cwd live in it
    std::string api_base;  // the OpenAI-compatible fake
    std::vector<std::string> env;  // further KEY=value entries, replacing defaults of that name
  };
  // Starts the program and waits for its ready file; fails when it ends first.
  static Result<std::unique_ptr<QueltServe>> Start(Options opts);
  // Ends the program with SIGTERM and returns its exit code (-1 when it had no status).
  int Stop();
  // Ends the program with SIGKILL, as a crash would, and waits for it.
  void Kill();
  ~QueltServe();

  const std::string& BaseURL() const { return base_; }
  const std::string& Home() const { return home_; }
  // The API token of the running program (for clients the test starts itself).
  const std::string& Token() const { return token_; }
  int Pid() const { return cmd_->Pid(); }
  std::string Stderr() const { return cmd_->CapturedStderr(); }
  // One request with the API token; args are curl's own (method, data, the URL made from path).
  CurlReply Curl(const std::string& method, const std::string& path, const std::string& body = "",
                 std::vector<std::string> extra = {}) const;
  // A long request in the background (a live event stream, say): `curl -N` of path with the API
  // token, its body appended to out as it arrives. The caller waits on out and ends the child.
  std::unique_ptr<Command> Stream(const std::string& path, const std::string& out) const;

 private:
  QueltServe() = default;
  std::unique_ptr<Command> cmd_;
  std::string root_, home_, base_;
  std::string token_ = "conv-token";
  bool stopped_ = false;
};

}  // namespace quelt::testutil
