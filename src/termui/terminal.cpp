/*
 * Puts a terminal into raw mode and brings it back, on the normal path or while the process is
 * dying. EnterRaw saves the original modes in process-wide state, SetRestoreBytes adds the bytes
 * to send on the way out, and both Restore and the crash path read them from there. ArmCrashGuard
 * stores the report's texts and installs handlers; a fatal signal or CrashExit then restores the
 * terminal, writes the report with a stack trace to standard error and exits with status 2.
 */
#include "termui/terminal.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "base/format.h"

namespace quelt::termui {

namespace {

// What a signal handler needs to put the terminal back. Written before the handlers can run,
// read only by them and by Restore.
struct RestoreState {
  // Set after fd and modes are filled in; neither may be used while this is false.
  std::atomic<bool> saved{false};
  int fd = -1;
  struct termios modes {};
  char bytes[256] = {};
  std::atomic<size_t> bytes_len{0};
};

RestoreState g_restore;

struct GuardState {
  std::atomic<bool> armed{false};
  std::string guard;
  std::string head;
  std::string mid;
  std::string tail;
};

GuardState& Guard() {
  static GuardState* g = new GuardState();  // never destroyed: signal handlers may read it
  return *g;
}

// Shared by the signal handler and CrashExit: the first to set it writes the report, and a further
// fault during that report exits at once.
std::atomic<bool> g_crashing{false};

// Continues after short writes and interruptions but gives up silently on other errors, as its
// callers have no way to report one.
void RawWrite(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void RawWrite(int fd, std::string_view s) { RawWrite(fd, s.data(), s.size()); }

// Async-signal-safe: tcsetattr and write only.
void RestoreFromSignal() {
  if (!g_restore.saved.load()) return;
  size_t n = g_restore.bytes_len.load();
  if (n > 0) RawWrite(g_restore.fd, g_restore.bytes, n);
  ::tcsetattr(g_restore.fd, TCSANOW, &g_restore.modes);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "signal SIGSEGV: segmentation violation";
    case SIGABRT:
      return "signal SIGABRT: abort";
    case SIGBUS:
      return "signal SIGBUS: bus error";
    case SIGFPE:
      return "signal SIGFPE: floating-point exception";
    case SIGILL:
      return "signal SIGILL: illegal instruction";
    default:
      return "fatal signal";
  }
}

[[noreturn]] void GuardExit(const char* what, size_t what_len) {
  // The terminal comes back first, because in raw mode a line feed in the report would not return
  // to the first column.
  RestoreFromSignal();
  GuardState& g = Guard();
  RawWrite(2, g.guard);
  RawWrite(2, g.head);
  RawWrite(2, what, what_len);
  RawWrite(2, g.mid);
  void* frames[64];
  int n = backtrace(frames, 64);
  // Writes the symbols straight to the descriptor, where backtrace_symbols would allocate memory
  // in a process that may have a damaged heap.
  backtrace_symbols_fd(frames, n, 2);
  RawWrite(2, g.tail);
  // _exit skips destructors and atexit handlers, which could fault again or wait on a lock.
  _exit(2);
}

void OnFatalSignal(int sig) {
  if (g_crashing.exchange(true)) _exit(2);
  const char* what = SignalName(sig);
  GuardExit(what, strlen(what));
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Error WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor with a full buffer is tried again after a millisecond. On other
      // errors part of the data may already have been written.
      if (errno == EAGAIN) {
        usleep(1000);
        continue;
      }
      return Errorf("write terminal: %s", std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

Result<std::unique_ptr<Terminal>> Terminal::Open(int in_fd, int out_fd) {
  if (!IsTerminal(in_fd) || !IsTerminal(out_fd)) return Errorf("not a terminal");
  return std::unique_ptr<Terminal>(new Terminal(in_fd, out_fd));
}

Terminal::~Terminal() {
  if (raw_) Restore();
}

Error Terminal::EnterRaw() {
  struct termios t {};
  if (::tcgetattr(in_, &t) != 0) return Errorf("tcgetattr: %s", std::strerror(errno));
  // Only the first entry saves. Saving again while already raw would make the raw modes the ones
  // to return to.
  if (!g_restore.saved.load()) {
    g_restore.fd = in_;
    g_restore.modes = t;
    g_restore.saved.store(true);
  }
  // With ICRNL off the Enter key arrives as "\r", and with ISIG off Ctrl-C arrives as byte 3
  // instead of raising SIGINT.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF);
  // Without output processing "\n" moves down but not to the first column, so drawn text has to
  // send "\r" itself.
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // A read waits for at least one byte, with no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (::tcsetattr(in_, TCSANOW, &t) != 0) return Errorf("tcsetattr: %s", std::strerror(errno));
  raw_ = true;
  return Error();
}

void Terminal::Restore() {
  if (!g_restore.saved.load()) return;
  size_t n = g_restore.bytes_len.load();
  if (n > 0) RawWrite(out_, g_restore.bytes, n);
  ::tcsetattr(in_, TCSANOW, &g_restore.modes);
  // The saved modes are kept, so EnterRaw and Restore can alternate, as around a child process.
  raw_ = false;
}

void Terminal::SetRestoreBytes(std::string bytes) {
  size_t n = std::min(bytes.size(), sizeof(g_restore.bytes));
  // The length is zero during the copy, so a signal arriving in between sends nothing rather than
  // a mix of old and new bytes. Input beyond the 256-byte buffer is cut.
  g_restore.bytes_len.store(0);
  std::memcpy(g_restore.bytes, bytes.data(), n);
  g_restore.bytes_len.store(n);
}

TermSize Terminal::Size() const {
  struct winsize ws {};
  TermSize s;
  if (::ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    s.width = ws.ws_col;
    s.height = ws.ws_row;
  }
  return s;
}

void ArmCrashGuard(std::string guard_bytes, std::string head, std::string mid, std::string tail) {
  GuardState& g = Guard();
  g.armed.store(false);
  g.guard = std::move(guard_bytes);
  g.head = std::move(head);
  g.mid = std::move(mid);
  g.tail = std::move(tail);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  // The signal's default action returns as the handler starts, so the same signal raised again
  // ends the process.
  sa.sa_flags = SA_RESETHAND;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
  g.armed.store(true);
}

void DisarmCrashGuard() {
  GuardState& g = Guard();
  // Does nothing unless armed, so handlers set by other code are left alone. Otherwise the signals
  // go back to their default action, not to whatever handler stood there before arming.
  if (!g.armed.exchange(false)) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

bool CrashGuardArmed() { return Guard().armed.load(); }

void CrashExit(std::string_view what) {
  if (g_crashing.exchange(true)) _exit(2);
  GuardExit(what.data(), what.size());
}

}  // namespace quelt::termui
