/*
 * Holds the blocking behaviour of the server on top of non-blocking descriptors. RecvSome and
 * SendAll try the call first and go to WaitIO only when the kernel has no data or no room, then
 * try again. A Socket's mutex guards its descriptor number against use after closing, since other
 * threads may shut it down or unwatch it while its owner closes it.
 */
#include "net/server_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quelt::net::server_detail {

Deadline After(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return kNoDeadline;
  return Steady::now() + std::chrono::duration_cast<Steady::duration>(d);
}

void Socket::Shutdown() {
  // Holding the lock keeps Close from freeing the number between the check and the call, when it
  // could already name another connection.
  std::lock_guard<std::mutex> lock(mu);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Socket::Watch(int epoll_fd, uint64_t id) {
  std::lock_guard<std::mutex> lock(mu);
  if (fd < 0 || watched_by >= 0) return;
  epoll_event ev{};
  // After its one event the entry is disabled but still registered, so it has to be deleted before
  // the socket can be added again.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0) watched_by = epoll_fd;
}

void Socket::Unwatch() {
  std::lock_guard<std::mutex> lock(mu);
  UnwatchLocked();
}

void Socket::Close() {
  std::lock_guard<std::mutex> lock(mu);
  if (fd < 0) return;
  // Unregister first: once closed, the number may belong to another connection.
  UnwatchLocked();
  ::close(fd);
  // Makes a second Close, and any later Shutdown or Watch, do nothing.
  fd = -1;
}

void Socket::UnwatchLocked() {
  if (watched_by < 0 || fd < 0) return;
  ::epoll_ctl(watched_by, EPOLL_CTL_DEL, fd, nullptr);
  watched_by = -1;
}

Error WaitIO(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      // Rounding up makes 0.3 ms left wait 1 ms; rounding down would give 0 and end the wait
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return ErrIOTimeout;
      timeout_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    // An error or hang-up also counts as ready; the caller's next recv or send then reports it.
    if (n > 0) return Error();
    if (n == 0) continue;  // the loop re-checks the deadline
    if (errno != EINTR) return ErrnoErr(errno);
  }
}

Result<size_t> RecvSome(int fd, char* p, size_t n, Deadline deadline) {
  for (;;) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoErr(errno);
    QUELT_RETURN_IF_ERROR(WaitIO(fd, POLLIN, deadline));
  }
}

Error SendAll(int fd, std::string_view data, std::chrono::nanoseconds progress_timeout) {
  while (!data.empty()) {
    ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r >= 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoErr(errno);
    // The deadline starts anew at each wait, so a slow client that keeps taking bytes is never cut
    // off, however long the whole response takes.
    QUELT_RETURN_IF_ERROR(WaitIO(fd, POLLOUT, After(progress_timeout)));
  }
  return Error();
}

Error CtxOr(const Context& ctx, Error err) { return ctx.Done() ? ctx.Err() : err; }

std::string FormatSockaddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    int port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
  }
  return "@";
}

Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // Adds the flag to those already set, which F_SETFL would otherwise replace.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ErrnoErr(errno);
  return Error();
}

}  // namespace quelt::net::server_detail
