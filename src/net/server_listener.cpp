/*
 * Opens listening sockets for a TCP address, a Unix path or an inherited descriptor and hands each
 * back as a Listener that owns the descriptor. The first two create, bind and listen, and close
 * the descriptor again when a step fails; the third only checks what it was given and adjusts its
 * flags. Whichever way it was made, the socket ends up non-blocking and close-on-exec. For TCP the
 * address is read back from the kernel after binding, which is how a request for port 0 reports
 * the port picked.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "base/format.h"
#include "net/server.h"
#include "net/server_socket.h"

namespace quelt::net {

using server_detail::FormatSockaddr;
using server_detail::SetNonBlocking;

Listener::Listener(int fd, std::string network, std::string addr, std::string unlink_path)
    : fd_(fd),
      network_(std::move(network)),
      addr_(std::move(addr)),
      unlink_path_(std::move(unlink_path)) {}

// Only ListenUnix passes a path to unlink, so the file of an inherited Unix socket stays when its
// listener goes.
Listener::~Listener() {
  fd_.reset();
  if (!unlink_path_.empty()) ::unlink(unlink_path_.c_str());
}

namespace {

std::string LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  // The zeroed storage supplies the terminating NUL, so sun_path can be read as a C string.
  if (ss.ss_family == AF_UNIX) return reinterpret_cast<sockaddr_un*>(&ss)->sun_path;
  return FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// Binds and listens on one address; the descriptor, or the failing step and errno.
Result<int> BindListen(const sockaddr* sa, socklen_t len, bool dual_stack, std::string_view what) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("listen tcp %s: socket: %w", what, ErrnoErr(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    // Set either way, as the system's default can differ. With the option off, one socket also
    // takes IPv4 clients, whose mapped addresses FormatSockaddr prints as plain IPv4.
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Errorf("listen tcp %s: bind: %w", what, ErrnoErr(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen tcp %s: listen: %w", what, ErrnoErr(e));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view host_port) {
  // The last colon separates the port: "[::1]:8080" gives "[::1]" and "8080", and the brackets
  // come off below.
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("listen tcp %s: missing port in address", host_port);
  }
  std::string host(host_port.substr(0, colon));
  std::string port(host_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port_num = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  // from_chars stops at the first character that is no digit, so "80x" would pass as 80 without
  // the check that it consumed everything.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || port_num < 0 ||
      port_num > 65535) {
    return Errorf("listen tcp %s: invalid port %q", host_port, port);
  }
  auto make = [&](int fd) {
    return std::unique_ptr<Listener>(new Listener(fd, "tcp", LocalAddr(fd), ""));
  };
  if (host.empty()) {
    // Every address: one dual-stack socket, or IPv4 alone where IPv6 is missing.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(port_num));
    Result<int> fd = BindListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, host_port);
    // Whatever made the IPv6 attempt fail, IPv4 is tried next, and a second failure reports the
    // IPv4 error alone.
    if (fd.ok()) return make(*fd);
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(static_cast<uint16_t>(port_num));
    QUELT_ASSIGN_OR_RETURN(
        int fd4, BindListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, host_port));
    return make(fd4);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("listen tcp %s: lookup %s: %s", host_port, host, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  // IPv4 first, as a name like "localhost" is expected to mean 127.0.0.1.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) order.push_back(ai);
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) order.push_back(ai);
  }
  // Returned as it is when the lookup gave neither an IPv4 nor an IPv6 address; otherwise the last
  // failed attempt replaces it.
  Error last = Errorf("listen tcp %s: no address", host_port);
  for (addrinfo* ai : order) {
    Result<int> fd = BindListen(ai->ai_addr, ai->ai_addrlen, false, host_port);
    if (fd.ok()) return make(*fd);
    last = fd.err();
  }
  return last;
}

Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The size must stay below the array's, not equal it, so that the zeroed structure keeps a NUL
  // after the path.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return Errorf("listen unix %s: invalid socket path", path);
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("listen unix %s: socket: %w", path, ErrnoErr(errno));
  // bind creates the file and refuses an existing one. That file is not ours, so this failure
  // leaves it in place, while a failed listen below removes the one just made.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen unix %s: bind: %w", path, ErrnoErr(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(std::string(path).c_str());
    return Errorf("listen unix %s: listen: %w", path, ErrnoErr(e));
  }
  return std::unique_ptr<Listener>(new Listener(fd, "unix", std::string(path), std::string(path)));
}

// Ownership passes only on success: every error return leaves fd open for the caller.
Result<std::unique_ptr<Listener>> ListenerFromFD(int fd) {
  int accepting = 0, type = 0;
  socklen_t len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) {
    return Errorf("inherited listener %d: %w", fd, ErrnoErr(errno));
  }
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return Errorf("inherited listener %d: %w", fd, ErrnoErr(errno));
  }
  if (!accepting || type != SOCK_STREAM) {
    return Errorf("inherited listener %d: not a listening stream socket", fd);
  }
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return Errorf("inherited listener %d: %w", fd, ErrnoErr(errno));
  }
  // This flag belongs to the open socket rather than to the descriptor, so other processes sharing
  // the socket see it change too.
  if (Error err = SetNonBlocking(fd)) return Errorf("inherited listener %d: %w", fd, err);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  std::string network = ss.ss_family == AF_UNIX ? "unix" : "tcp";
  return std::unique_ptr<Listener>(new Listener(fd, network, LocalAddr(fd), ""));
}

}  // namespace quelt::net
