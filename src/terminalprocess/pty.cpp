/*
 * Opens pseudo-terminal pairs and sets their window size. OpenPty must unlock the controller end
 * before it can open the terminal end by name; once both descriptors are in a PtyPair, its
 * destructor closes them on later failures too. Moves leave -1 behind, so each descriptor is
 * closed by one owner.
 */
#include "terminalprocess/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace quelt::terminalprocess {

PtyPair::PtyPair(PtyPair&& o) noexcept
    : controller_(std::exchange(o.controller_, -1)),
      terminal_(std::exchange(o.terminal_, -1)),
      name_(std::move(o.name_)) {}

PtyPair& PtyPair::operator=(PtyPair&& o) noexcept {
  if (this != &o) {
    // The ends held so far are closed first, or overwriting them would leak both descriptors.
    if (controller_ >= 0) ::close(controller_);
    CloseTerminal();
    controller_ = std::exchange(o.controller_, -1);
    terminal_ = std::exchange(o.terminal_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

PtyPair::~PtyPair() {
  if (controller_ >= 0) ::close(controller_);
  CloseTerminal();
}

void PtyPair::CloseTerminal() {
  if (terminal_ >= 0) ::close(terminal_);
  terminal_ = -1;
}

Result<PtyPair> OpenPty(int cols, int rows) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return Errorf("posix_openpt: %s", std::strerror(errno));
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(m);
    return Errorf("unlockpt: %s", std::strerror(e));
  }
  char name[128];
  if (::ptsname_r(m, name, sizeof name) != 0) {
    int e = errno;
    ::close(m);
    return Errorf("ptsname: %s", std::strerror(e));
  }
  int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    int e = errno;
    ::close(m);
    return Errorf("open %s: %s", name, std::strerror(e));
  }
  PtyPair pair(m, s, name);
  // An early return here closes both ends through pair's destructor.
  if (Error err = SetPtySize(s, cols, rows)) return err;
  return pair;
}

Error SetPtySize(int fd, int cols, int rows) {
  struct winsize ws {};
  // Without the clamp the cast would wrap: 65536 would become 0 columns.
  auto clamp = [](int v) { return static_cast<unsigned short>(std::clamp(v, 0, 65535)); };
  ws.ws_col = clamp(cols);
  ws.ws_row = clamp(rows);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return Errorf("TIOCSWINSZ: %s", std::strerror(errno));
  return Error();
}

}  // namespace quelt::terminalprocess
