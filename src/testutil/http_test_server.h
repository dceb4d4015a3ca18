// HTTPTestServer: a scriptable HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients.
//
// Each route answers with a ResponseScript: a status, header fields and a list of steps (body
// chunks with optional delays, server-sent events, waits on gates the test opens, a hang, a drop
// in the middle of the body, an immediate close). The server records every request it read, so a
// test can check what was sent. It runs on plain sockets with its own small request reader, one
// thread per connection; Stop (and the destructor) closes every connection, hung ones included,
// and joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http_types.h"

namespace quelt::testutil {

// A one-way latch shared by a test and a server script: the script waits on it, the test opens
// it (or the other way round with ResponseScript::Signal). Copies share the latch.
class Gate {
 public:
  Gate();
  void Open() const;
  bool IsOpen() const;
  // Waits until the gate opens; ctx's error when ctx ends first.
  Error Wait(const Context& ctx) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A request as the server read it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: "/a?b=c", or absolute ("http://h/a") via a proxy
  std::string path;    // target without scheme, authority and query
  std::string query;   // after "?", without it
  std::string proto;   // "HTTP/1.1"
  net::Header header;
  std::string body;    // with chunked framing removed
  int connection = 0;  // 1 for the first connection the server accepted, 2 for the next, ...
};

// How the server answers one request. Steps run in order; the head (status line and fields) goes
// out before the first step that writes body bytes, or at SendHead.
class ResponseScript {
 public:
  explicit ResponseScript(int status = 200);

  // Adds a header field.
  ResponseScript& SetHeader(std::string_view key, std::string value);
  // Chunked framing instead of a Content-Length computed from the body steps.
  ResponseScript& Chunked();
  // Announces n bytes whatever the body holds (a shorter body then looks truncated).
  ResponseScript& ContentLength(int64_t n);
  // Compresses the body with gzip (each chunk flushed on its own) and says so in
  // Content-Encoding.
  ResponseScript& Gzip();
  // Asks the client to close the connection after this response.
  ResponseScript& CloseConnection();

  // Writes a body chunk after waiting delay.
  ResponseScript& Body(std::string data,
                       std::chrono::nanoseconds delay = std::chrono::nanoseconds(0));
  // Writes one server-sent event ("event: ..." when event is not empty, one "data: " line per
  // line of data, a blank line) as its own chunk. A script with events defaults to
  // "Content-Type: text/event-stream" and chunked framing (as does one that hangs).
  ResponseScript& Event(std::string_view event, std::string_view data,
                        std::chrono::nanoseconds delay = std::chrono::nanoseconds(0));
  ResponseScript& Delay(std::chrono::nanoseconds d);
  // Waits until the test opens gate.
  ResponseScript& WaitFor(Gate gate);
  // Opens gate for the test: everything before this step has been written.
  ResponseScript& Signal(Gate gate);
  // Writes the head now.
  ResponseScript& SendHead();
  // Writes the head (if not yet written), then stays silent until the server stops.
  ResponseScript& Hang();
  // Closes the connection once n body bytes (as sent, after compression and without chunk
  // framing) have been written.
  ResponseScript& DropAfter(size_t n);
  // Closes the connection without answering.
  ResponseScript& CloseAtOnce();

 private:
  friend class HTTPTestServer;
  struct Step {
    enum class Kind { kBody, kDelay, kWait, kSignal, kHead, kHang };
    Kind kind;
    std::string data;
    std::chrono::nanoseconds delay{0};
    std::optional<Gate> gate;
  };

  int status_;
  net::Header header_;
  bool chunked_ = false;
  bool sse_ = false;
  bool gzip_ = false;
  bool close_ = false;
  bool close_at_once_ = false;
  std::optional<int64_t> content_length_;
  std::optional<size_t> drop_after_;
  std::vector<Step> steps_;
};

class HTTPTestServer {
 public:
  using HandlerFunc = std::function<ResponseScript(const RecordedRequest&)>;

  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  uint16_t Port() const { return port_; }

  // Answers method (or any method with "*") on path (or any path with "*") with script. An
  // exact path wins over "*", an exact method over "*"; a later route replaces an equal one.
  // GET routes also answer HEAD.
  // Requests no route matches get 404.
  void Handle(std::string method, std::string path, ResponseScript script);
  // Like Handle, with a script made per request (runs on the connection's thread).
  void HandleFunc(std::string method, std::string path, HandlerFunc fn);

  // Every request read so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests have been read.
  Error WaitForRequests(const Context& ctx, size_t n) const;
  // Connections accepted so far.
  int Connections() const;

  // Closes the listener and every connection and joins every thread. Idempotent.
  void Stop();

  // Use NewHTTPTestServer.
  HTTPTestServer();

 private:
  friend Result<std::unique_ptr<HTTPTestServer>> NewHTTPTestServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// Starts a server on 127.0.0.1 on a port the system picks.
Result<std::unique_ptr<HTTPTestServer>> NewHTTPTestServer();

}  // namespace quelt::testutil
