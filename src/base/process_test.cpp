#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/task.h"

namespace quelt {
namespace {

using namespace std::chrono_literals;

Command Sh(std::string script) { return Command({"/bin/sh", "-c", std::move(script)}); }

// Waits (generously) until the process with this pid has exited, through a pidfd rather than
// by polling its status.
bool ProcessGone(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p = {fd, POLLIN, 0};
  int r = ::poll(&p, 1, 60'000);
  ::close(fd);
  return r == 1;
}

// Reads the first line a child writes to its piped standard output.
std::string ReadLine(Command& cmd) {
  std::string line;
  char c;
  while (cmd.Stdout()->Read(Background(), std::span(&c, 1)).ok() && c != '\n') line.push_back(c);
  return line;
}

// Runs every test twice: with pidfd and with the waitid thread used where pidfd is missing.
class ProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { process_detail::ForceWaitThreadForTesting(GetParam()); }
  void TearDown() override { process_detail::ForceWaitThreadForTesting(false); }
};
INSTANTIATE_TEST_SUITE_P(WaitKinds, ProcessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WaitThread" : "Pidfd"; });

TEST_P(ProcessTest, ExitStatusAndSignals) {
  EXPECT_TRUE(Sh("exit 0").Run(Background()).ok());

  Command three = Sh("exit 3");
  Error err = three.Run(Background());
  const ExitError* exit = As<ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_EQ(exit->ExitCode(), 3);
  EXPECT_EQ(three.Status()->code, 3);

  err = Sh("kill -TERM $$").Run(Background());
  EXPECT_EQ(err.Message(), "signal: terminated");
  EXPECT_EQ(As<ExitError>(err)->ExitCode(), -1);
  EXPECT_EQ(As<ExitError>(err)->status().signal, SIGTERM);

  Command sleeper({"sleep", "1000"});
  ASSERT_TRUE(sleeper.Start().ok());
  EXPECT_GT(sleeper.Pid(), 0);
  ASSERT_TRUE(sleeper.Kill().ok());
  EXPECT_EQ(sleeper.Wait(Background()).Message(), "signal: killed");
  EXPECT_EQ(sleeper.Kill(), ErrProcessDone);
  EXPECT_EQ(sleeper.Wait(Background()).Message(), "exec: Wait was already called");
  EXPECT_EQ(sleeper.Start().Message(), "exec: already started");
  EXPECT_EQ(Sh("true").Wait(Background()).Message(), "exec: not started");
}

TEST_P(ProcessTest, SpawnFailures) {
  Error err = Command({"quelt-no-such-program"}).Start();
  EXPECT_EQ(err.Message(), "exec: \"quelt-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(Is(err, ErrExecutableNotFound));

  err = Command({"/no/such/program"}).Start();
  EXPECT_EQ(err.Message(), "fork/exec /no/such/program: no such file or directory");
  EXPECT_TRUE(Is(err, ErrNotExist));

  err = Command({"/bin/true"}).SetDir("/no/such/dir").Start();
  EXPECT_EQ(err.Message(), "chdir /no/such/dir: no such file or directory");

  EXPECT_EQ(Command({}).Start().Message(), "exec: no command");
  Result<std::string> sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_TRUE(filepath::IsAbs(*sh) && filepath::Base(*sh) == "sh") << *sh;
}

TEST_P(ProcessTest, EnvironmentAndFolder) {
  // A full list replaces the inherited environment; later duplicates win.
  Command full({"/usr/bin/env"});
  full.SetEnv({"A=1", "B=x", "A=2"}).Setenv("C", "3").Unsetenv("B");
  EXPECT_EQ(*full.Output(Background()), "A=2\nC=3\n");

  // Inherit plus overrides: the parent's own environment (which other tests' threads may be
  // reading, so it is not changed here) less one variable, plus a new one.
  const std::vector<std::string> parent = Environ();
  ASSERT_FALSE(parent.empty());
  const std::string gone = parent.front().substr(0, parent.front().find('='));
  std::string want;
  for (const std::string& entry : parent) {
    if (entry.substr(0, entry.find('=')) != gone) want += entry + "\n";
  }
  want += "QUELT_NEW=new value\n";
  Command inherit({"/usr/bin/env"});
  inherit.Setenv("QUELT_NEW", "new value").Unsetenv(gone);
  EXPECT_EQ(*inherit.Output(Background()), want);

  Result<std::string> dir = MkdirTemp("", "quelt-process-test-*");
  ASSERT_TRUE(dir.ok());
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir->c_str(), real), nullptr);
  EXPECT_EQ(*Command({"/bin/pwd", "-P"}).SetDir(*dir).Output(Background()),
            std::string(real) + "\n");
  // A relative program path is resolved in the child's folder.
  ASSERT_TRUE(WriteFile(filepath::Join(*dir, "tool.sh"), "#!/bin/sh\necho tool\n", 0755).ok());
  EXPECT_EQ(*Command({"./tool.sh"}).SetDir(*dir).Output(Background()), "tool\n");
  ASSERT_TRUE(RemoveAll(*dir).ok());
}

TEST_P(ProcessTest, PipesBothWays) {
  Command cat({"cat"});
  cat.SetStdin(Stdio::Piped()).SetStdout(Stdio::Piped());
  ASSERT_TRUE(cat.Start().ok());
  ASSERT_NE(cat.Stdin(), nullptr);
  ASSERT_NE(cat.Stdout(), nullptr);
  EXPECT_EQ(cat.Stderr(), nullptr);
  ASSERT_TRUE(cat.Stdin()->Write(Background(), "hello\n").ok());
  char buf[16];
  Result<size_t> n = cat.Stdout()->Read(Background(), buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string_view(buf, *n), "hello\n");
  // A large write goes through in pieces while the child echoes it back.
  const std::string big(300 * 1024, 'z');
  Error write_err;
  std::string echoed;
  {
    TaskGroup tasks;
    tasks.Go([&] {
      write_err = cat.Stdin()->Write(Background(), big);
      cat.Stdin()->Close().IgnoreError();
    });
    echoed = *cat.Stdout()->ReadAll(Background());
  }
  EXPECT_TRUE(write_err.ok()) << write_err.Message();
  EXPECT_EQ(echoed, big);
  EXPECT_TRUE(cat.Wait(Background()).ok());
}

TEST_P(ProcessTest, CaptureAndStringInput) {
  // Input and output much larger than a pipe's buffer, moved while the child runs.
  std::string input;
  for (int i = 0; i < 200000; ++i) input += std::to_string(i) + "\n";
  Command cat({"cat"});
  cat.SetStdin(Stdio::FromString(input));
  Result<std::string> out = cat.Output(Background());
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_EQ(*out, input);

  Command both = Sh("echo out; echo err >&2");
  both.SetStdout(Stdio::Capture()).SetStderr(Stdio::Capture());
  ASSERT_TRUE(both.Run(Background()).ok());
  EXPECT_EQ(both.CapturedStdout(), "out\n");
  EXPECT_EQ(both.CapturedStderr(), "err\n");

  EXPECT_EQ(*Sh("echo a; echo b >&2; echo c").CombinedOutput(Background()), "a\nb\nc\n");

  // Output keeps standard error for the failure.
  Command failing = Sh("echo partial; echo 'bad thing' >&2; exit 4");
  Result<std::string> failed = failing.Output(Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err().Message(), "exit status 4");
  EXPECT_EQ(As<ExitError>(failed.err())->stderr_text(), "bad thing\n");
  EXPECT_EQ(failing.CapturedStdout(), "partial\n");

  // A child that never reads its input neither blocks nor kills the parent with SIGPIPE.
  Command ignores({"true"});
  ignores.SetStdin(Stdio::FromString(std::string(1 << 20, 'x')));
  EXPECT_TRUE(ignores.Run(Background()).ok());
}

TEST_P(ProcessTest, DescriptorsAndNull) {
  Result<std::string> dir = MkdirTemp("", "quelt-process-test-*");
  ASSERT_TRUE(dir.ok());
  const std::string out_path = filepath::Join(*dir, "out");
  Result<File> out = File::Create(out_path);
  ASSERT_TRUE(out.ok());
  // Stdout to a file of ours; stdin from /dev/null reads as empty.
  Command cat = Sh("cat; echo written");
  cat.SetStdin(Stdio::Null()).SetStdout(Stdio::Fd(out->Fd()));
  ASSERT_TRUE(cat.Run(Background()).ok());
  EXPECT_EQ(*ReadFile(out_path), "written\n");

  // Extra descriptors are numbered from 3 in the child.
  Result<std::pair<Pipe, Pipe>> extra = NewPipe();
  ASSERT_TRUE(extra.ok());
  Command fd3 = Sh("echo to-three >&3");
  fd3.AddExtraFd(extra->second.Fd());
  ASSERT_TRUE(fd3.Run(Background()).ok());
  ASSERT_TRUE(extra->second.Close().ok());
  EXPECT_EQ(*extra->first.ReadAll(Background()), "to-three\n");

  // A descriptor opened without close-on-exec still does not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  EXPECT_EQ(*Command({"/bin/ls", "/proc/self/fd"}).Output(Background()), "0\n1\n2\n3\n");
  ::close(leaky);
  ASSERT_TRUE(RemoveAll(*dir).ok());
}

TEST_P(ProcessTest, ChildGetsDefaultSignalHandling) {
  // Signals the parent ignores are not ignored by the child.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old), 0);
  Error err = Sh("kill -INT $$").Run(Background());
  ::sigaction(SIGINT, &old, nullptr);
  EXPECT_EQ(err.Message(), "signal: interrupt");
}

TEST_P(ProcessTest, ProcessGroups) {
  Command own({"sleep", "1000"});
  ASSERT_TRUE(own.Start().ok());
  EXPECT_EQ(::getpgid(own.Pid()), own.Pid());
  ASSERT_TRUE(own.Signal(SIGTERM).ok());
  EXPECT_EQ(own.Wait(Background()).Message(), "signal: terminated");

  Command shared({"sleep", "1000"});
  shared.SetProcessGroup(false);
  ASSERT_TRUE(shared.Start().ok());
  EXPECT_EQ(::getpgid(shared.Pid()), ::getpgrp());
  ASSERT_TRUE(shared.Kill().ok());
  EXPECT_EQ(shared.Wait(Background()).Message(), "signal: killed");
}

TEST_P(ProcessTest, CancelledWaitKillsTheWholeGroup) {
  Command sh = Sh("sleep 1000 & echo $!; wait");
  sh.SetStdout(Stdio::Piped());
  ASSERT_TRUE(sh.Start().ok());
  const pid_t grandchild = std::atoi(ReadLine(sh).c_str());
  ASSERT_GT(grandchild, 0);

  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  Error err = sh.Wait(ctx);
  cancel();
  EXPECT_TRUE(Is(err, DeadlineExceeded)) << err.Message();
  EXPECT_EQ(sh.Status()->String(), "signal: killed");
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST_P(ProcessTest, CancelWhileCapturedStreamIsHeldOpen) {
  // The child exits at once, but its grandchild keeps the captured stream open: Wait waits for
  // the stream until the context ends, then kills the group.
  Command sh = Sh("sleep 1000 & echo $!");
  sh.SetStdout(Stdio::Capture());
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  Error err = sh.Run(ctx);
  cancel();
  EXPECT_TRUE(Is(err, DeadlineExceeded)) << err.Message();
  EXPECT_TRUE(sh.Status()->Success());
  const pid_t grandchild = std::atoi(sh.CapturedStdout().c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST_P(ProcessTest, KillReachesGrandchildren) {
  Command sh = Sh("sleep 1000 & echo $!; wait");
  sh.SetStdout(Stdio::Piped());
  ASSERT_TRUE(sh.Start().ok());
  const pid_t grandchild = std::atoi(ReadLine(sh).c_str());
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(sh.Kill().ok());
  EXPECT_EQ(sh.Wait(Background()).Message(), "signal: killed");
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST_P(ProcessTest, DestroyingAStartedCommandReapsIt) {
  pid_t pid;
  {
    Command sleeper({"sleep", "1000"});
    ASSERT_TRUE(sleeper.Start().ok());
    pid = sleeper.Pid();
  }
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PipeTest, ContextEndsBlockedCalls) {
  Result<std::pair<Pipe, Pipe>> p = NewPipe();
  ASSERT_TRUE(p.ok());
  auto& [r, w] = *p;
  char buf[8];
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(Is(r.Read(ctx, buf).err(), DeadlineExceeded));
  // A fresh context reads normally afterwards: the earlier wake-up is not left behind.
  ASSERT_TRUE(w.Write(Background(), "ab").ok());
  EXPECT_EQ(*r.Read(Background(), buf), 2u);

  // A writer blocked on a full pipe is released by its context too.
  auto [ctx2, cancel2] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(Is(w.Write(ctx2, std::string(1 << 20, 'x')), DeadlineExceeded));
  cancel();
  cancel2();
}

TEST(PipeTest, BrokenPipeIsAnErrorNotASignal) {
  Result<std::pair<Pipe, Pipe>> p = NewPipe();
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->first.Close().ok());
  Error err = p->second.Write(Background(), "x");
  EXPECT_EQ(err.Message(), "write |1: broken pipe");
  char buf[1];
  EXPECT_EQ(p->first.Read(Background(), buf).err().Message(), "read |0: file already closed");
  ASSERT_TRUE(p->second.Close().ok());
}

}  // namespace
}  // namespace quelt
