// Server: the HTTP/1.1 server (HTTP/1.0 accepted) every front end serves through.
//
// One thread per connection runs blocking handlers. Listeners are a TCP host:port, an inherited
// listening socket or a Unix socket path; a server serves any number of them. Request heads are
// limited in size and in the time they may take (against slow clients), kept-alive connections
// in the time they may stay idle. A request's context ends when its client goes away: one
// watcher thread per server follows the sockets of running handlers.
//
// Shutdown(ctx) stops accepting, closes idle connections, lets running handlers finish until ctx
// ends, then shuts the remaining sockets down and cancels their requests so their threads end,
// and joins every thread. Connection threads get a small stack (ServerOptions) so thousands of
// idle streams stay cheap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "net/response_writer.h"

namespace quelt::net {

inline const Error ErrServerClosed = NewError("http: Server closed");

// A listening socket. The server that serves it closes it (and removes a Unix socket's file).
class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound address: "127.0.0.1:43121", "[::1]:8080", or the Unix socket's path.
  const std::string& Addr() const { return addr_; }
  // "tcp" or "unix".
  const std::string& Network() const { return network_; }
  int fd() const { return fd_.get(); }

 private:
  friend Result<std::unique_ptr<Listener>> ListenTCP(std::string_view);
  friend Result<std::unique_ptr<Listener>> ListenUnix(std::string_view);
  friend Result<std::unique_ptr<Listener>> ListenerFromFD(int);
  friend class Server;
  Listener(int fd, std::string network, std::string addr, std::string unlink_path);

  UniqueFd fd_;
  std::string network_;
  std::string addr_;
  std::string unlink_path_;  // removed on close (a Unix socket this process created)
};

// Listens on "host:port": port 0 lets the system pick one (Addr() reports it); an empty host
// listens on every address; a name is resolved and the first address used.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view host_port);
// Listens on a Unix socket at path; fails when something exists there.
Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path);
// Takes over an inherited listening stream socket (it must already listen); the listener owns
// it from then on and makes it close-on-exec.
Result<std::unique_ptr<Listener>> ListenerFromFD(int fd);

struct ServerOptions {
  Handler handler;
  // From a connection's first byte of a request (its accept, for the first request) to the end
  // of the request head. A client that sends nothing or too slowly is disconnected.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // A response write that makes no progress for this long fails and drops the connection;
  // zero waits as long as the client stays connected.
  std::chrono::nanoseconds write_timeout = std::chrono::nanoseconds(0);
  // The request line and header fields together; larger heads get 431.
  size_t max_header_bytes = 1 << 20;
  // The body limit of every request (routes set their own with MaxBytesHandler); -1 for none.
  int64_t max_body_bytes = -1;
  // Stack of each connection thread (sanitizer builds use four times as much).
  size_t thread_stack_bytes = 256 << 10;
  // Request contexts derive from this one (its values are visible to handlers).
  Context base_context;
  // Where the server reports what it cannot tell a client: a handler's exception, accept errors.
  // Unset, they go to the process logger.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on listener in the background and returns. ErrServerClosed after Shutdown.
  Error Serve(std::unique_ptr<Listener> listener);

  // See the file comment. Returns ctx's error when it ended before every handler finished
  // (the server is stopped either way).
  Error Shutdown(const Context& ctx);

  // Runs fn when Shutdown starts (streams use it to end early). fn must not block.
  void RegisterOnShutdown(std::function<void()> fn);

  // Connections open now (idle, reading or running a handler).
  size_t OpenConnections() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<Server>> NewServer(ServerOptions);
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<std::unique_ptr<Server>> NewServer(ServerOptions options);

}  // namespace quelt::net
