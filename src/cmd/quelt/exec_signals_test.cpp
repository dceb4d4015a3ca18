#include "cmd/quelt/exec_signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "testutil/self_process.h"
#include "tools/process_tree.h"

namespace quelt::cmdquelt {
namespace {

using namespace std::chrono_literals;

// Signals are only ever installed and sent in child processes: the test binary runs itself again
// with one of the helper tests below selected, and the helper reports on descriptor 3.
constexpr const char* kModeEnv = "QUELT_EXEC_SIGNAL_CHILD_MODE";

void Report(std::string_view line) {
  std::string text = std::string(line) + "\n";
  [[maybe_unused]] ssize_t n = ::write(3, text.data(), text.size());
}

// Blocks for good; signals still reach their handlers.
[[noreturn]] void WaitForEver() {
  for (;;) ::poll(nullptr, 0, -1);
}

// Modes: "export" (the callback reports and returns), "stall" (the callback reports and never
// returns), "stall-short" (the same with a limit of 100 ms for the callback), "main-ends" (the
// callback is still at work when the main flow stops the handler and exits 0), "stop" (install,
// stop, check that the old handling is back). Every mode but "stop" first starts a tool command
// in a group of its own (reported as "group <id>"), and its end work reports "end work".
TEST(ExecSignalChild, DISABLED_Run) {
  const std::string mode = Getenv(kModeEnv);
  if (mode.empty()) GTEST_SKIP() << "runs only as the child of a signal test";
  std::unique_ptr<tools::shellCommand> group;
  if (mode != "stop") {
    group = tools::shellCmd(Background(), "sleep 300", {"PATH=" + Getenv("PATH")});
    tools::prepareShellCommand(*group);
    if (group->Start()) Report("group start failed");
    Report("group " + std::to_string(group->Pid()));
  }
  if (mode == "stop") {
    std::function<void()> stop = handleExecTermination([](int) { Report("callback ran"); });
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    Report(current.sa_handler == SIG_DFL ? "installed: default" : "installed: handled");
    stop();
    stop();
    ::sigaction(SIGTERM, nullptr, &current);
    Report(current.sa_handler == SIG_DFL ? "stopped: default" : "stopped: handled");
    std::fflush(nullptr);
    ::_exit(0);
  }
  Result<std::pair<Pipe, Pipe>> exporting = NewPipe();
  if (!exporting.ok()) Report("pipe failed");
  const int exporting_fd = exporting->second.Fd();
  auto callback = [mode, exporting_fd](int sig) {
    Report("callback " + std::to_string(sig));
    if (mode == "stall" || mode == "stall-short") WaitForEver();
    if (mode == "main-ends") {
      [[maybe_unused]] ssize_t n = ::write(exporting_fd, "x", 1);
      // Still exporting while the main flow stops the handler.
      ::sleep(1);
    }
  };
  auto end_work = [] { Report("end work"); };
  std::function<void()> stop = mode == "stall-short"
                                   ? handleExecTerminationWithin(callback, 100ms, end_work)
                                   : handleExecTermination(callback, end_work);
  struct sigaction hup {};
  ::sigaction(SIGHUP, nullptr, &hup);
  Report(hup.sa_handler == SIG_IGN ? "ready hup-ignored" : "ready");
  if (mode == "main-ends") {
    char c;
    [[maybe_unused]] ssize_t n = ::read(exporting->first.Fd(), &c, 1);
    stop();
    Report("main flow exits");
    std::fflush(nullptr);
    ::_exit(0);
  }
  WaitForEver();
}

TEST(ExecSignalChild, DISABLED_EndByNonSignal) {
  if (Getenv(kModeEnv).empty()) GTEST_SKIP() << "runs only as the child of a signal test";
  endBySignal(0);
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUELT_TEST_UNDER_TSAN 1
#endif
#endif

// ThreadSanitizer hands an asynchronous signal to the program's handler only at points of its
// own choosing, and in a fair share of runs never hands on a termination signal sent to a helper
// at all (the handler's pipe stays empty); the same helpers built without it take every signal.
// What ThreadSanitizer would check here (the handler's task and its callback) is covered by the
// tests without signals, so the helpers run in the other builds only.
#ifdef QUELT_TEST_UNDER_TSAN
#define SKIP_SIGNALS_UNDER_TSAN() \
  GTEST_SKIP() << "signals to helpers are unreliable under ThreadSanitizer"
#else
#define SKIP_SIGNALS_UNDER_TSAN()
#endif

// A child started with one helper; reads its report lines.
class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(std::string_view test, std::string_view mode,
                                              bool under_nohup = false) {
    auto child = std::unique_ptr<Child>(new Child);
    QUELT_ASSIGN_OR_RETURN(auto pipe, NewPipe());
    QUELT_ASSIGN_OR_RETURN(auto self, testutil::NewSelfTestCommand(test));
    std::vector<std::string> argv = self->Args();
    if (under_nohup) {
      QUELT_ASSIGN_OR_RETURN(std::string nohup, LookPath("nohup"));
      argv.insert(argv.begin(), nohup);
    }
    child->cmd_ = std::make_unique<Command>(argv);
    child->cmd_->Setenv(kModeEnv, std::string(mode));
    child->cmd_->SetStdout(Stdio::Null()).SetStderr(Stdio::Capture());
    child->cmd_->AddExtraFd(pipe.second.Fd());
    QUELT_RETURN_IF_ERROR(child->cmd_->Start());
    QUELT_RETURN_IF_ERROR(pipe.second.Close());
    child->reports_ = std::move(pipe.first);
    return child;
  }

  // The next report line.
  Result<std::string> Line() {
    auto [ctx, cancel] = WithTimeout(Background(), 120s);
    while (buffer_.find('\n') == std::string::npos) {
      char buf[256];
      Result<size_t> n = reports_.Read(ctx, buf);
      if (!n.ok()) {
        cancel();
        return Wrap(n.err(), "child report (got \"" + buffer_ + "\")");
      }
      buffer_.append(buf, *n);
    }
    cancel();
    const size_t nl = buffer_.find('\n');
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    return line;
  }

  // Sends sig to the child alone (nohup execs it, so it keeps its process id).
  void Send(int sig) { ASSERT_EQ(::kill(cmd_->Pid(), sig), 0); }

  ExitStatus Wait() {
    auto [ctx, cancel] = WithTimeout(Background(), 120s);
    cmd_->Wait(ctx).IgnoreError();
    cancel();
    return cmd_->Status().value_or(ExitStatus{});
  }
  std::string Stderr() const { return cmd_->CapturedStderr(); }

 private:
  Child() = default;
  std::unique_ptr<Command> cmd_;
  Pipe reports_;
  std::string buffer_;
};

// The helper's tool command group, from its first report line.
int64_t GroupOf(Child& child) {
  const std::string line = child.Line().value_or("?");
  EXPECT_TRUE(line.starts_with("group ")) << line;
  return line.starts_with("group ") ? std::stoll(line.substr(6)) : 0;
}

// On each way out, the tool command the helper started is killed before the process ends.
void ExpectGroupGone(int64_t pgid) {
  ASSERT_GT(pgid, 0);
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  const Error err = tools::waitProcessGroupEmpty(ctx, pgid);
  cancel();
  EXPECT_FALSE(err) << "group " << pgid << " outlived the process";
  // Whatever a failure left behind is not left running.
  if (err) ::kill(-static_cast<pid_t>(pgid), SIGKILL);
}

TEST(ExecSignalsTest, FirstSignalRunsTheCallbackThenEndsTheProcessByIt) {
  SKIP_SIGNALS_UNDER_TSAN();
  for (int sig : execTerminationSignals) {
    SCOPED_TRACE(execSignalName(sig));
    auto child = Child::Start("ExecSignalChild.DISABLED_Run", "export");
    ASSERT_TRUE(child.ok()) << child.err().Message();
    const int64_t group = GroupOf(**child);
    EXPECT_EQ((*child)->Line().value_or("?"), "ready");
    (*child)->Send(sig);
    EXPECT_EQ((*child)->Line().value_or("?"), "callback " + std::to_string(sig));
    EXPECT_EQ((*child)->Line().value_or("?"), "end work");
    ExitStatus status = (*child)->Wait();
    EXPECT_EQ(status.signal, sig) << status.String();
    EXPECT_EQ((*child)->Stderr().find("quelt exec:"), std::string::npos) << (*child)->Stderr();
    ExpectGroupGone(group);
  }
}

TEST(ExecSignalsTest, SecondSignalEndsWithoutWaitingForTheCallback) {
  SKIP_SIGNALS_UNDER_TSAN();
  auto child = Child::Start("ExecSignalChild.DISABLED_Run", "stall");
  ASSERT_TRUE(child.ok()) << child.err().Message();
  const int64_t group = GroupOf(**child);
  ASSERT_EQ((*child)->Line().value_or("?"), "ready");
  (*child)->Send(SIGTERM);
  ASSERT_EQ((*child)->Line().value_or("?"), "callback 15");
  (*child)->Send(SIGINT);
  EXPECT_EQ((*child)->Line().value_or("?"), "end work");
  ExitStatus status = (*child)->Wait();
  // Ended by the first signal, not the second.
  EXPECT_EQ(status.signal, SIGTERM) << status.String();
  EXPECT_NE((*child)->Stderr().find(
                "quelt exec: second terminated, exiting without waiting for diagnostics\n"),
            std::string::npos)
      << (*child)->Stderr();
  ExpectGroupGone(group);
}

TEST(ExecSignalsTest, CallbackThatTakesTooLongIsNotWaitedFor) {
  SKIP_SIGNALS_UNDER_TSAN();
  auto child = Child::Start("ExecSignalChild.DISABLED_Run", "stall-short");
  ASSERT_TRUE(child.ok()) << child.err().Message();
  const int64_t group = GroupOf(**child);
  ASSERT_EQ((*child)->Line().value_or("?"), "ready");
  (*child)->Send(SIGINT);
  EXPECT_EQ((*child)->Line().value_or("?"), "callback 2");
  EXPECT_EQ((*child)->Line().value_or("?"), "end work");
  ExitStatus status = (*child)->Wait();
  EXPECT_EQ(status.signal, SIGINT) << status.String();
  EXPECT_NE((*child)->Stderr().find("quelt exec: diagnostics export timed out\n"),
            std::string::npos)
      << (*child)->Stderr();
  ExpectGroupGone(group);
}

// The main flow may finish while the diagnostics are still being written (its turn ends once the
// tools' commands are gone); stopping the handler then waits, and the process still ends by the
// signal it received, never with the main flow's status.
TEST(ExecSignalsTest, AMainFlowThatEndsAfterTheSignalDoesNotEndTheProcess) {
  SKIP_SIGNALS_UNDER_TSAN();
  auto child = Child::Start("ExecSignalChild.DISABLED_Run", "main-ends");
  ASSERT_TRUE(child.ok()) << child.err().Message();
  const int64_t group = GroupOf(**child);
  ASSERT_EQ((*child)->Line().value_or("?"), "ready");
  (*child)->Send(SIGTERM);
  EXPECT_EQ((*child)->Line().value_or("?"), "callback 15");
  EXPECT_EQ((*child)->Line().value_or("?"), "end work");
  ExitStatus status = (*child)->Wait();
  EXPECT_EQ(status.signal, SIGTERM) << status.String();
  ExpectGroupGone(group);
}

TEST(ExecSignalsTest, HangupIgnoredAtStartStaysIgnored) {
  SKIP_SIGNALS_UNDER_TSAN();
  if (!LookPath("nohup").ok()) GTEST_SKIP() << "nohup is not installed";
  auto child = Child::Start("ExecSignalChild.DISABLED_Run", "export", /*under_nohup=*/true);
  ASSERT_TRUE(child.ok()) << child.err().Message();
  const int64_t group = GroupOf(**child);
  ASSERT_EQ((*child)->Line().value_or("?"), "ready hup-ignored");
  // The hang-up is dropped by the kernel; the termination that follows is the first handled
  // signal.
  (*child)->Send(SIGHUP);
  (*child)->Send(SIGTERM);
  EXPECT_EQ((*child)->Line().value_or("?"), "callback 15");
  ExitStatus status = (*child)->Wait();
  EXPECT_EQ(status.signal, SIGTERM) << status.String();
  ExpectGroupGone(group);
}

TEST(ExecSignalsTest, StopRestoresThePreviousHandling) {
  auto child = Child::Start("ExecSignalChild.DISABLED_Run", "stop");
  ASSERT_TRUE(child.ok()) << child.err().Message();
  EXPECT_EQ((*child)->Line().value_or("?"), "installed: handled");
  EXPECT_EQ((*child)->Line().value_or("?"), "stopped: default");
  ExitStatus status = (*child)->Wait();
  EXPECT_TRUE(status.Success()) << status.String() << (*child)->Stderr();
}

TEST(ExecSignalsTest, EndingByWhatIsNotASignalExitsWithOne) {
  auto child = Child::Start("ExecSignalChild.DISABLED_EndByNonSignal", "on");
  ASSERT_TRUE(child.ok()) << child.err().Message();
  ExitStatus status = (*child)->Wait();
  EXPECT_TRUE(status.Exited());
  EXPECT_EQ(status.code, 1);
}

TEST(ExecSignalsTest, ExitCodesAndNames) {
  EXPECT_EQ(execSignalExitCode(SIGTERM), 143);
  EXPECT_EQ(execSignalExitCode(SIGINT), 130);
  EXPECT_EQ(execSignalExitCode(SIGHUP), 129);
  EXPECT_EQ(execSignalName(SIGTERM), "terminated");
  EXPECT_EQ(execSignalName(SIGINT), "interrupt");
  EXPECT_EQ(execSignalName(SIGHUP), "hangup");
}

}  // namespace
}  // namespace quelt::cmdquelt
