#include "cmd/quelt/exec_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/thread_annotations.h"
#include "tools/process_tree.h"

namespace quelt::cmdquelt {

void (*execEndBySignal)(int sig) = endBySignal;

namespace {

// The write end of the signal pipe while a handler is installed, else -1. The handler runs in
// whatever thread the kernel picks and may only do async-signal-safe work: it writes the
// signal's number into the pipe, and the handler's task reads it from there.
std::atomic<int> signalWriteFd{-1};

extern "C" void onExecTerminationSignal(int sig) {
  const int saved = errno;
  const int fd = signalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// The pipe of the signal handler: made once and never closed, so a handler still running on
// another thread while a stop restores the old handling can never write into a descriptor the
// process has since reused.
std::pair<Pipe, Pipe>* signalPipe() {
  static std::pair<Pipe, Pipe>* pipe = [] {
    Result<std::pair<Pipe, Pipe>> made = NewPipe();
    if (!made.ok()) return static_cast<std::pair<Pipe, Pipe>*>(nullptr);
    // A full pipe drops the signal rather than blocking inside the handler.
    const int fd = made->second.Fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return new std::pair<Pipe, Pipe>(std::move(*made));
  }();
  return pipe;
}

// Empties what earlier handlers left in the pipe.
void drainSignalPipe(Pipe& read_end) {
  char buf[64];
  const int fd = read_end.Fd();
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

struct TerminationHandler {
  std::function<void(int)> callback;
  std::function<void()> endWork;
  std::chrono::nanoseconds exportWait{0};
  std::vector<std::pair<int, struct sigaction>> previous;
  Context stopCtx;
  CancelFunc stopCancel;
  Mutex mu;
  bool stopped QUELT_GUARDED_BY(mu) = false;
  bool handled QUELT_GUARDED_BY(mu) = false;
  std::thread task;

  // The last holder may be the task itself (a replaced end that returned), which cannot join
  // itself; any other holder comes after the task has let go, so the join is immediate.
  ~TerminationHandler() {
    if (!task.joinable()) return;
    if (task.get_id() == std::this_thread::get_id()) {
      task.detach();
    } else {
      task.join();
    }
  }

  void restore() {
    for (const auto& [sig, action] : previous) ::sigaction(sig, &action, nullptr);
    signalWriteFd.store(-1);
  }

  void run(Pipe& read_end) {
    unsigned char got = 0;
    Result<size_t> n = read_end.Read(stopCtx, std::span<char>(reinterpret_cast<char*>(&got), 1));
    if (!n.ok()) return;
    {
      MutexLock lock(mu);
      if (stopped) return;
      handled = true;
    }
    const int sig = got;
    auto [wait_ctx, finished] = WithTimeout(Background(), exportWait);
    std::thread export_task([this, sig, finished = finished] {
      callback(sig);
      finished();
    });
    unsigned char second = 0;
    Result<size_t> again =
        read_end.Read(wait_ctx, std::span<char>(reinterpret_cast<char*>(&second), 1));
    if (again.ok()) {
      std::fprintf(stderr, "quelt exec: second %s, exiting without waiting for diagnostics\n",
                   execSignalName(sig).c_str());
    } else if (Is(wait_ctx.Err(), DeadlineExceeded)) {
      std::fprintf(stderr, "quelt exec: diagnostics export timed out\n");
    }
    std::fflush(stderr);
    // The commands the run's tools started die with it; nothing is cancelled or closed, so the
    // status record keeps what the callback wrote.
    tools::KillRunningCommandGroups();
    if (endWork) endWork();
    execEndBySignal(sig);
    // Only a replaced end returns; the callback must then be waited for.
    export_task.join();
    finished();
  }
};

}  // namespace

std::function<void()> handleExecTermination(std::function<void(int sig)> callback,
                                            std::function<void()> end_work) {
  return handleExecTerminationWithin(std::move(callback), execTerminationExportWait,
                                     std::move(end_work));
}

std::function<void()> handleExecTerminationWithin(std::function<void(int sig)> callback,
                                                  std::chrono::nanoseconds export_wait,
                                                  std::function<void()> end_work) {
  std::vector<int> wanted;
  for (int sig : execTerminationSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    // A signal ignored at start (SIGHUP under nohup) stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    wanted.push_back(sig);
  }
  std::pair<Pipe, Pipe>* pipe = signalPipe();
  if (wanted.empty() || pipe == nullptr) return [] {};

  auto handler = std::make_shared<TerminationHandler>();
  handler->callback = std::move(callback);
  handler->endWork = std::move(end_work);
  handler->exportWait = export_wait;
  std::tie(handler->stopCtx, handler->stopCancel) = WithCancel(Background());
  drainSignalPipe(pipe->first);
  signalWriteFd.store(pipe->second.Fd());
  for (int sig : wanted) {
    struct sigaction action {};
    action.sa_handler = onExecTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    if (::sigaction(sig, &action, &previous) == 0) handler->previous.emplace_back(sig, previous);
  }
  handler->task = std::thread([handler, pipe] { handler->run(pipe->first); });

  auto once = std::make_shared<std::once_flag>();
  return [handler, once] {
    std::call_once(*once, [&] {
      bool handled = false;
      {
        MutexLock lock(handler->mu);
        handled = handler->handled;
        if (!handled) handler->stopped = true;
      }
      if (!handled) {
        handler->restore();
        handler->stopCancel();
      }
      // After a handled signal the task ends the process by it: a main flow that got here first
      // (its turn ended once the tools' commands were killed) must not end it another way.
      handler->task.join();
    });
  };
}

int execSignalExitCode(int sig) { return 128 + sig; }

void endBySignal(int sig) {
  std::fflush(nullptr);
  if (sig <= 0 || sig >= NSIG) std::_Exit(1);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // This thread may take the signal, whatever the others block.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (::kill(::getpid(), sig) == 0) {
    struct timespec second {
      1, 0
    };
    while (::nanosleep(&second, &second) != 0 && errno == EINTR) {
    }
  }
  std::_Exit(execSignalExitCode(sig));
}

std::string execSignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace quelt::cmdquelt
