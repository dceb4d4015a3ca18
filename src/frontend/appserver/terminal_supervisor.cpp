/*
 * Opens a private Unix socket in a fresh temporary folder and runs a short, one-time handshake on
 * it. create() must come first, so that the supervisor has a socket to connect to; waitReady()
 * then accepts one connection, checks the peer's process id and reads two lines under a single
 * deadline. Whatever the outcome, waitReady() closes the control and removes the folder, so a
 * control serves one handshake only.
 */
#include "frontend/appserver/terminal_supervisor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quelt::appserver {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Waits until fd is readable or the deadline passes.
bool readableBy(int fd, Deadline deadline) {
  for (;;) {
    // The time left is worked out anew on each pass, so interrupted polls cannot stretch the
    // deadline. Less than a millisecond left rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A hang-up also makes poll return a positive count; the following read then reports the end.
    return n > 0;
  }
}

// Reads one line of the handshake (up to and with its line feed) out of at most *budget bytes.
bool readLine(int fd, Deadline deadline, size_t* budget, std::string* line) {
  line->clear();
  while (*budget > 0) {
    if (!readableBy(fd, deadline)) return false;
    char c;
    // Reading single bytes leaves the next line in the socket: "armed\nready\n" may arrive at
    // once, yet the first call must stop after "armed\n".
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    --*budget;
    *line += c;
    if (c == '\n') return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<terminalSupervisorControl>> terminalSupervisorControl::create() {
  // mkdtemp replaces the X's in place, so tmpl then holds the real folder name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quelt-term-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return ErrnoErr(errno);
  std::string path = tmpl + "/control";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs one byte more for its final zero, hence >= and not >.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    // The error number is saved first, since the cleanup may overwrite errno.
    int e = fd < 0 ? errno : ENAMETOOLONG;
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return ErrnoErr(e);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    int e = errno;
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return ErrnoErr(e);
  }
  return std::shared_ptr<terminalSupervisorControl>(new terminalSupervisorControl(fd, tmpl));
}

terminalSupervisorControl::~terminalSupervisorControl() { close(); }

void terminalSupervisorControl::close() {
  // Both waitReady() and the destructor come here; a second close could hit an unrelated
  // descriptor that had been given the same number.
  std::call_once(once_, [this] {
    ::close(listener_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  });
}

Error terminalSupervisorControl::waitReady(int pid, std::chrono::nanoseconds timeout) {
  // One deadline covers the accept and both lines, so a slow first line leaves less time for the
  // second.
  Deadline deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  int conn = -1;
  auto finish = [&](Error err) {
    if (conn >= 0) ::close(conn);
    close();
    return err;
  };
  if (!readableBy(listener_, deadline)) {
    return finish(NewError("terminal supervisor handshake unavailable"));
  }
  conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return finish(NewError("terminal supervisor handshake unavailable"));
  // The supervisor is the process this parent started, confirmed by the kernel.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != pid) {
    return finish(NewError("terminal supervisor unavailable"));
  }
  // Shared by both lines: "armed\n" takes 6 bytes and leaves 122 for the second.
  size_t budget = 128;
  std::string line;
  if (!readLine(conn, deadline, &budget, &line) || line != "armed\n") {
    return finish(NewError("terminal supervisor not armed"));
  }
  // Raised before the second wait, so it stays raised even if the shell never becomes ready.
  armed_.raise();
  if (!readLine(conn, deadline, &budget, &line) || line != "ready\n") {
    return finish(NewError("terminal shell did not become ready"));
  }
  return finish(Error());
}

void requestSupervisedTerminalClose(terminalprocess::PtyProcess& proc) { (void)proc.Kill(); }

}  // namespace quelt::appserver
