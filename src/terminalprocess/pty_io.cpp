/*
 * Runs non-blocking reads and writes that share one wait, WaitFor, which polls the terminal beside
 * an eventfd. Interrupt sets a flag and makes the eventfd readable; nothing drains it, so later
 * waits end as well.
 */
#include "terminalprocess/pty_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace quelt::terminalprocess {

PtyIO::PtyIO(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

PtyIO::~PtyIO() {
  if (wake_ >= 0) ::close(wake_);
}

void PtyIO::Interrupt() {
  // Set before the wake-up write, so a thread that the write wakes finds the flag set.
  interrupted_.store(true);
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

bool PtyIO::WaitFor(short events) {
  for (;;) {
    if (interrupted_.load()) return false;
    pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(p, wake_ >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // Checked before the terminal's own events: an interrupt wins over data that is ready.
    if (interrupted_.load()) return false;
    if (n > 0 && p[0].revents) return true;
  }
}

Result<size_t> PtyIO::Read(std::span<char> buf) {
  for (;;) {
    if (!WaitFor(POLLIN)) return ErrInterrupted;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    // A zero return counts as the end, so buf must have room for at least one byte.
    if (n == 0 || errno == EIO) return ErrEOF;
    if (errno == EAGAIN || errno == EINTR) continue;
    return ErrnoErr(errno);
  }
}

Error PtyIO::Write(std::string_view data) {
  while (!data.empty()) {
    if (interrupted_.load()) return ErrInterrupted;
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      // A short write is normal; the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return ErrnoErr(errno);
    if (!WaitFor(POLLOUT)) return ErrInterrupted;
  }
  return {};
}

}  // namespace quelt::terminalprocess
