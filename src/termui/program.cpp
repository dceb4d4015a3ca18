/*
 * Drives a model from one update loop: Run pops messages off a mutex-guarded queue, Handle carries
 * out those meant for the program itself and gives the rest to the model, and Draw writes the
 * frame. The reader task, the command tasks and outside callers reach the loop through Send, so
 * renderer_ and out_buf_ need no lock. Start, hand-over and shutdown switch the reader and the
 * terminal modes in a fixed order, because two readers on one terminal would take each other's
 * input.
 */
#include "termui/program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>

#include "base/format.h"
#include "termui/input.h"
#include "termui/terminal.h"

namespace quelt::termui {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kFrameInterval = std::chrono::milliseconds(16);

// The self-pipe of SIGWINCH, SIGTERM and SIGHUP: the handlers write one byte ('W' or 'T'), the
// reader task turns it into a message. Made once and kept for the process.
int g_sig_r = -1;
int g_sig_w = -1;

// Restores errno because the interrupted code may be about to read it. The pipe is non-blocking,
// so a full one drops the byte instead of stalling the handler.
void OnSignal(int sig) {
  int saved = errno;
  char c = sig == SIGWINCH ? 'W' : 'T';
  if (g_sig_w >= 0) (void)!::write(g_sig_w, &c, 1);
  errno = saved;
}

// On failure both ends stay -1: the handler then skips its write and poll ignores the negative
// descriptor.
void EnsureSignalPipe() {
  if (g_sig_r >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_sig_r = fds[0];
  g_sig_w = fds[1];
}

struct SavedSignals {
  struct sigaction winch {
  }, term{}, hup{};
};

// SA_RESTART resumes interrupted reads and writes, but poll still fails with EINTR, which
// ReaderLoop retries.
SavedSignals InstallSignals() {
  SavedSignals saved;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &saved.winch);
  sigaction(SIGTERM, &sa, &saved.term);
  sigaction(SIGHUP, &sa, &saved.hup);
  return saved;
}

void RestoreSignals(const SavedSignals& saved) {
  sigaction(SIGWINCH, &saved.winch, nullptr);
  sigaction(SIGTERM, &saved.term, nullptr);
  sigaction(SIGHUP, &saved.hup, nullptr);
}

template <class F>
auto Guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    if (CrashGuardArmed()) CrashExit(e.what());
    throw;
  } catch (...) {
    if (CrashGuardArmed()) CrashExit("unknown exception");
    throw;
  }
}

}  // namespace

Cmd Quit() {
  return [](const Context&) -> Msg { return QuitMsg{}; };
}
// Empty commands are dropped: {null, a, null} comes back as a itself, with no BatchMsg passing
// through the queue, and a list with nothing left gives an empty Cmd, which RunCmd ignores.
Cmd Batch(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return nullptr;
  if (kept.size() == 1) return kept[0];
  return [kept](const Context&) -> Msg { return BatchMsg{kept}; };
}
// Handle calls each command of a sequence without testing it, and calling an empty std::function
// throws, so the empty ones have to go here.
Cmd Sequence(std::vector<Cmd> cmds) {
  std::vector<Cmd> kept;
  for (auto& c : cmds) {
    if (c) kept.push_back(std::move(c));
  }
  if (kept.empty()) return nullptr;
  return [kept](const Context&) -> Msg { return SequenceMsg{kept}; };
}
Cmd EnterAltScreen() {
  return [](const Context&) -> Msg { return EnterAltScreenMsg{}; };
}
Cmd ExitAltScreen() {
  return [](const Context&) -> Msg { return ExitAltScreenMsg{}; };
}
Cmd EnableMouseCellMotion() {
  return [](const Context&) -> Msg { return EnableMouseCellMotionMsg{}; };
}
Cmd DisableMouse() {
  return [](const Context&) -> Msg { return DisableMouseMsg{}; };
}
Cmd Println(std::string text) {
  return [text = std::move(text)](const Context&) -> Msg { return PrintMsg{text}; };
}
Cmd Exec(std::function<Error()> run, std::function<Msg(Error)> done) {
  return [run = std::move(run), done = std::move(done)](const Context&) -> Msg {
    return ExecMsg{run, done};
  };
}
// Keeps a pointer to the clock, which must therefore outlive the command. A Sleep that reports an
// error yields an empty Msg, and Send discards that.
Cmd Tick(const Clock& clock, std::chrono::nanoseconds d, std::function<Msg(Time)> fn) {
  const Clock* c = &clock;
  return [c, d, fn = std::move(fn)](const Context& ctx) -> Msg {
    if (c->Sleep(ctx, d)) return Msg();
    return fn(c->Now());
  };
}

std::shared_ptr<Program> Program::New(Model* model, ProgramOptions opts) {
  return std::shared_ptr<Program>(new Program(model, std::move(opts)));
}

// clock_ reads opts_, not the moved-from parameter; this works because opts_ is declared, and so
// initialised, before clock_.
Program::Program(Model* model, ProgramOptions opts)
    : model_(model), opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : &RealClock()) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  cancel_ = cancel;
  mouse_ = opts_.mouse_cell_motion;
  renderer_.SetAltScreen(false);
}

// Cancelling first lets waiting commands finish, and the reader must be gone before the wake pipe
// it polls is closed.
Program::~Program() {
  cancel_();
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
  }
  if (reader_) StopReader();
  cmds_.Wait();
  if (wake_r_ >= 0) ::close(wake_r_);
  if (wake_w_ >= 0) ::close(wake_w_);
}

void Program::Send(Msg msg) {
  if (!msg.has_value()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (ended_) return;
    queue_.push_back(std::move(msg));
  }
  cv_.notify_one();
}

void Program::RunCmd(Cmd cmd) {
  if (!cmd) return;
  std::weak_ptr<Program> weak = weak_from_this();
  Context ctx = ctx_;
  cmds_.Go([weak, ctx, cmd = std::move(cmd)]() {
    Msg m = Guarded([&] { return cmd(ctx); });
    if (auto self = weak.lock()) self->Send(std::move(m));
  });
}

std::string Program::ModeBytes(bool on) const {
  std::string b;
  if (on) {
    if (renderer_.AltScreen()) b += "\x1b[?1049h";
    b += "\x1b[?25l\x1b[?7l\x1b[?2004h";
    if (opts_.report_focus) b += "\x1b[?1004h";
    if (mouse_) b += "\x1b[?1002h\x1b[?1006h";
  }
  return b;
}

// Switches off each input mode whether or not it was on, but leaves the alternate screen only when
// it is active. The result thus depends on renderer_ and has to be given to the terminal anew
// after a screen switch.
std::string Program::RestoreBytes() const {
  std::string b = "\x1b[?1002l\x1b[?1006l\x1b[?1004l\x1b[?2004l\x1b[?7h\x1b[0m\x1b[?25h";
  if (renderer_.AltScreen()) b += "\x1b[?1049l";
  return b;
}

void Program::Write(std::string_view bytes) {
  out_buf_.append(bytes);
  Flush();
}

void Program::Flush() {
  if (out_buf_.empty()) return;
  if (opts_.out_fd >= 0) (void)WriteAll(opts_.out_fd, out_buf_);
  out_buf_.clear();
}

void Program::Draw() {
  std::string view = Guarded([&] { return model_->View(); });
  std::optional<CursorPos> cursor = Guarded([&] { return model_->Cursor(); });
  out_buf_ += renderer_.Render(view, cursor);
  Flush();
}

void Program::ReaderLoop() {
  InputParser parser;
  char buf[65536];
  for (;;) {
    struct pollfd fds[3] = {{opts_.in_fd, POLLIN, 0}, {wake_r_, POLLIN, 0}, {g_sig_r, POLLIN, 0}};
    // While the parser holds unfinished input the wait is limited; if nothing more arrives, Flush
    // turns what is held into messages.
    int timeout = parser.Pending() ? static_cast<int>(kEscWait.count()) : -1;
    int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      for (auto& m : parser.Flush()) Send(std::move(m));
      continue;
    }
    // Checked ahead of the input so that a stop leaves unread bytes in the terminal for the
    // process that takes over.
    if (fds[1].revents) return;
    if (fds[2].revents & POLLIN) {
      char sig[16];
      ssize_t r = ::read(g_sig_r, sig, sizeof sig);
      for (ssize_t i = 0; i < r; ++i) {
        if (sig[i] == 'W' && term_) {
          TermSize s = term_->Size();
          Send(WindowSizeMsg{s.width, s.height});
        } else if (sig[i] == 'T') {
          Send(QuitMsg{});
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(opts_.in_fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        // The terminal went away: end as a hang-up does.
        Send(QuitMsg{});
        return;
      }
      for (auto& m : parser.Feed(std::string_view(buf, static_cast<size_t>(r)))) {
        Send(std::move(m));
      }
    }
  }
}

void Program::StartReader() {
  if (opts_.headless) return;
  reader_ = std::make_unique<TaskGroup>();
  reader_->Go([this] { ReaderLoop(); });
}

void Program::StopReader() {
  if (!reader_) return;
  char c = 'x';
  (void)!::write(wake_w_, &c, 1);
  reader_->Wait();
  reader_.reset();
  // The wake byte has to be drained, or the next reader would return at its first poll; the pipe
  // is non-blocking, so the loop ends once it is empty.
  char drain[16];
  while (::read(wake_r_, drain, sizeof drain) > 0) {
  }
}

// Runs on the update loop, so messages wait in the queue until run returns. The reader stops first
// to leave the keyboard to run. Afterwards the modes are set again and the whole frame is
// repainted, since run may have written over it.
Error Program::HandOver(const ExecMsg& exec) {
  if (opts_.headless) return exec.run ? exec.run() : Error();
  StopReader();
  out_buf_ += renderer_.ClearInline();
  out_buf_ += RestoreBytes();
  Flush();
  term_->Restore();
  Error err = exec.run ? exec.run() : Error();
  (void)term_->EnterRaw();
  out_buf_ += ModeBytes(true);
  Flush();
  renderer_.Invalidate();
  StartReader();
  return err;
}

// Returns true to end the loop; immediate asks for a frame without waiting out the frame interval.
// Messages handled with an early return never reach the model, while a window size goes to the
// renderer and then to the model.
bool Program::Handle(Msg& msg, bool& immediate) {
  if (msg.type() == typeid(QuitMsg)) return true;
  if (auto* b = std::any_cast<BatchMsg>(&msg)) {
    for (auto& c : b->cmds) RunCmd(c);
    return false;
  }
  if (auto* s = std::any_cast<SequenceMsg>(&msg)) {
    std::weak_ptr<Program> weak = weak_from_this();
    Context ctx = ctx_;
    std::vector<Cmd> cmds = s->cmds;
    // One task runs the commands in turn: the next starts once the previous message is queued, not
    // once the model has handled it.
    cmds_.Go([weak, ctx, cmds]() {
      for (const auto& c : cmds) {
        Msg m = Guarded([&] { return c(ctx); });
        auto self = weak.lock();
        if (!self) return;
        self->Send(std::move(m));
      }
    });
    return false;
  }
  if (msg.type() == typeid(EnterAltScreenMsg)) {
    if (!renderer_.AltScreen()) {
      // Has to precede SetAltScreen(true), after which ClearInline returns nothing and the inline
      // frame would stay behind on the normal screen.
      out_buf_ += renderer_.ClearInline();
      out_buf_ += "\x1b[?1049h";
      renderer_.SetAltScreen(true);
      if (term_) term_->SetRestoreBytes(RestoreBytes());
    }
    return false;
  }
  if (msg.type() == typeid(ExitAltScreenMsg)) {
    if (renderer_.AltScreen()) {
      out_buf_ += "\x1b[?1049l";
      renderer_.SetAltScreen(false);
      if (term_) term_->SetRestoreBytes(RestoreBytes());
    }
    return false;
  }
  if (msg.type() == typeid(EnableMouseCellMotionMsg)) {
    mouse_ = true;
    out_buf_ += "\x1b[?1002h\x1b[?1006h";
    return false;
  }
  if (msg.type() == typeid(DisableMouseMsg)) {
    mouse_ = false;
    out_buf_ += "\x1b[?1002l\x1b[?1006l";
    return false;
  }
  if (auto* p = std::any_cast<PrintMsg>(&msg)) {
    out_buf_ += renderer_.PrintAbove(p->text);
    return false;
  }
  if (auto* e = std::any_cast<ExecMsg>(&msg)) {
    Error err = HandOver(*e);
    if (e->done) Send(e->done(err));
    immediate = true;
    return false;
  }
  if (auto* ws = std::any_cast<WindowSizeMsg>(&msg)) {
    renderer_.Resize(ws->width, ws->height);
    immediate = true;
  } else if (msg.type() == typeid(KeyMsg)) {
    immediate = true;
  }
  Cmd cmd = Guarded([&] { return model_->Update(msg); });
  RunCmd(std::move(cmd));
  return false;
}

Error Program::Run() {
  SavedSignals saved_signals;
  if (!opts_.headless) {
    auto term = Terminal::Open(opts_.in_fd, opts_.out_fd);
    if (!term.ok()) return term.err();
    term_owned_ = std::move(term).value();
    term_ = term_owned_.get();
    if (Error err = term_->EnterRaw()) return err;
    EnsureSignalPipe();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Errorf("pipe: %s", strerror(errno));
    wake_r_ = fds[0];
    wake_w_ = fds[1];
    renderer_.SetAltScreen(opts_.alt_screen);
    term_->SetRestoreBytes(RestoreBytes());
    out_buf_ += ModeBytes(true);
    Flush();
    saved_signals = InstallSignals();
    TermSize s = term_->Size();
    renderer_.Resize(s.width, s.height);
    Send(WindowSizeMsg{s.width, s.height});
    StartReader();
  } else {
    renderer_.SetAltScreen(opts_.alt_screen);
  }
  RunCmd(Guarded([&] { return model_->Init(); }));

  auto last_frame = SteadyClock::now() - std::chrono::seconds(1);
  bool dirty = true;
  for (;;) {
    Msg msg;
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (queue_.empty()) {
        if (dirty) {
          // Drawn without the lock, because model code that calls Send would otherwise deadlock.
          // This branch runs at most once, before the first message: later the queue is never
          // empty while dirty is set.
          lk.unlock();
          Draw();
          last_frame = SteadyClock::now();
          dirty = false;
          continue;
        }
        cv_.wait(lk, [&] { return !queue_.empty(); });
      }
      msg = std::move(queue_.front());
      queue_.pop_front();
    }
    bool immediate = false;
    bool quit = Handle(msg, immediate);
    dirty = true;
    if (quit) break;
    bool more;
    {
      std::lock_guard<std::mutex> lk(mu_);
      more = !queue_.empty();
    }
    // With 3 messages waiting and the last frame 5 ms old, an ordinary message draws nothing and
    // just the pending mode or print bytes go out; dirty stays set until a later message draws.
    if (immediate || !more || SteadyClock::now() - last_frame >= kFrameInterval) {
      Draw();
      last_frame = SteadyClock::now();
      dirty = false;
    } else {
      Flush();
    }
  }
  Draw();
  {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    queue_.clear();
  }
  cancel_();
  if (!opts_.headless) {
    // The reader uses term_, so it is stopped before term_ is reset; the signal handlers stay in
    // place until the terminal is restored.
    StopReader();
    out_buf_ += renderer_.ClearInline();
    Flush();
    term_->Restore();
    RestoreSignals(saved_signals);
    term_ = nullptr;
    term_owned_.reset();
  }
  cmds_.Wait();
  return Error();
}

}  // namespace quelt::termui
