// Socket helpers of the HTTP server, shared by its own source files: deadlines, the socket of a
// connection, and waiting reads and writes on non-blocking descriptors.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace quelt::net::server_detail {

using Steady = std::chrono::steady_clock;
using Deadline = Steady::time_point;

constexpr Deadline kNoDeadline = Deadline::max();

inline const Error ErrIOTimeout = NewError("i/o timeout");

// The deadline d from now; kNoDeadline for zero or less.
Deadline After(std::chrono::nanoseconds d);

// The socket of one connection. Its thread reads and writes it; the server may shut it down
// (never close it) from other threads, so a blocked thread wakes up. The thread that owns it
// closes it (the connection's, or a hijacker's).
struct Socket {
  explicit Socket(int f) : fd(f) {}
  ~Socket() { Close(); }

  void Shutdown();
  // Watches the socket for the peer going away (EPOLLRDHUP, once).
  void Watch(int epoll_fd, uint64_t id);
  void Unwatch();
  void Close();

  std::mutex mu;
  int fd;
  int watched_by = -1;

 private:
  void UnwatchLocked();
};

// Waits until fd is ready for events or the deadline passes.
Error WaitIO(int fd, short events, Deadline deadline);
// Reads what is there (waiting for something); 0 at end of stream.
Result<size_t> RecvSome(int fd, char* p, size_t n, Deadline deadline);
// Sends all of data; progress_timeout (zero: none) bounds each wait for room.
Error SendAll(int fd, std::string_view data, std::chrono::nanoseconds progress_timeout);
// The error of a socket call made while ctx may have ended: ctx's error when it did.
Error CtxOr(const Context& ctx, Error err);

// "192.0.2.1:80", "[2001:db8::1]:80" (an IPv4-mapped address as IPv4), "@" for anything else.
std::string FormatSockaddr(const sockaddr* sa);
Error SetNonBlocking(int fd);

}  // namespace quelt::net::server_detail
