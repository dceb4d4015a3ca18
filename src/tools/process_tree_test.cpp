#include "tools/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "testutil/self_process.h"

namespace quelt::tools {
namespace {

using namespace std::chrono_literals;

// Bounds the waits below so that a fault fails the test instead of hanging it.
Context Bounded() { return WithTimeout(Context::Background(), 60s).first; }

std::vector<std::string> TestEnv() { return {"PATH=" + Getenv("PATH"), "GREETING=hello"}; }

// Reads one line from the command's standard output.
std::string ReadLine(shellCommand& cmd) {
  std::string line;
  char c;
  while (true) {
    quelt::Result<size_t> n = cmd.Cmd().Stdout()->Read(Bounded(), std::span<char>(&c, 1));
    if (!n.ok() || c == '\n') return line;
    line.push_back(c);
  }
}

TEST(ProcessTreeTest, ShellCommandRunsWithTheGivenEnvironment) {
  auto cmd = shellCmd(Context::Background(), "printf '%s' \"$GREETING\"; exit 3", TestEnv());
  EXPECT_EQ(cmd->Cmd().Args(),
            (std::vector<std::string>{"sh", "-c", "printf '%s' \"$GREETING\"; exit 3"}));
  cmd->Cmd().SetStdout(Stdio::Capture());
  ASSERT_FALSE(cmd->Start());
  const Error err = cmd->Wait();
  ASSERT_TRUE(As<ExitError>(err));
  EXPECT_EQ(As<ExitError>(err)->ExitCode(), 3);
  EXPECT_EQ(cmd->Cmd().CapturedStdout(), "hello");
}

TEST(ProcessTreeTest, PreparedCommandLeadsItsOwnGroup) {
  auto plain = shellCmd(Context::Background(), "cat", TestEnv());
  auto prepared = shellCmd(Context::Background(), "cat", TestEnv());
  prepareShellCommand(*prepared);
  for (shellCommand* cmd : {plain.get(), prepared.get()}) {
    cmd->Cmd().SetStdin(Stdio::Piped());
    ASSERT_FALSE(cmd->Start());
  }
  EXPECT_EQ(getpgid(plain->Pid()), getpgrp());
  EXPECT_EQ(getpgid(prepared->Pid()), prepared->Pid());
  EXPECT_FALSE(prepared->Identity().empty());
  for (shellCommand* cmd : {plain.get(), prepared.get()}) {
    ASSERT_FALSE(cmd->Cmd().Stdin()->Close());
    EXPECT_FALSE(cmd->Wait());
  }
}

// The shell starts a background child and reports its pid; ending the command must end both.
TEST(ProcessTreeTest, EndingACommandKillsItsBackgroundChild) {
  enum class How { kTerminate, kKillProcessTree, kCancel };
  for (How how : {How::kTerminate, How::kKillProcessTree, How::kCancel}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto cmd = shellCmd(ctx, "sleep 100 & echo $!; wait", TestEnv());
    prepareShellCommand(*cmd);
    cmd->Cmd().SetStdout(Stdio::Piped());
    ASSERT_FALSE(cmd->Start());
    const std::string child = ReadLine(*cmd);
    ASSERT_FALSE(child.empty());
    EXPECT_EQ(*processGroupAlive(cmd->Pid()), true);

    if (how == How::kTerminate) terminateShellCommand(*cmd);
    if (how == How::kKillProcessTree) killProcessTree(cmd->Pid());
    if (how == How::kCancel) cancel();
    const Error err = cmd->Wait();
    if (how == How::kCancel) {
      EXPECT_TRUE(Is(err, Canceled));
    } else {
      ASSERT_TRUE(As<ExitError>(err));
      EXPECT_EQ(As<ExitError>(err)->status().signal, SIGKILL);
    }
    EXPECT_FALSE(waitProcessGroupEmpty(Bounded(), cmd->Pid()));
    cancel();
  }
}

// A command whose shell exits while a grandchild it forked lives on: the group stays alive until
// the grandchild ends, and a kill after the shell was reaped still reaches the grandchild.
TEST(ProcessTreeTest, GroupOutlivesTheShellUntilItsLastMemberEnds) {
  for (bool kill_after_exit : {false, true}) {
    SCOPED_TRACE(kill_after_exit);
    auto pipe = NewPipe();
    ASSERT_TRUE(pipe.ok());
    auto& [read_end, write_end] = *pipe;
    // The grandchild is a subshell blocked on descriptor 3 until this test closes its end.
    auto cmd = shellCmd(Context::Background(), "(read x <&3) & exit 0", TestEnv());
    prepareShellCommand(*cmd);
    cmd->Cmd().AddExtraFd(read_end.Fd());
    ASSERT_FALSE(cmd->Start());
    ASSERT_FALSE(cmd->Wait());
    ASSERT_FALSE(read_end.Close());
    EXPECT_EQ(*processGroupAlive(cmd->Pid()), true);

    if (kill_after_exit) {
      terminateShellCommand(*cmd);
    } else {
      ASSERT_FALSE(write_end.Close());
    }
    EXPECT_FALSE(waitProcessGroupEmpty(Bounded(), cmd->Pid()));
    EXPECT_EQ(*processGroupAlive(cmd->Pid()), false);
  }
}

TEST(ProcessTreeTest, NothingToKill) {
  // Before the start there is no process to end.
  auto cmd = shellCmd(Context::Background(), "true", TestEnv());
  terminateShellCommand(*cmd);
  // Id 0 would be this process's own group: it must be ignored.
  killProcessTree(0);
  releaseShellProcessTree(0);
  EXPECT_EQ(*processGroupAlive(0), false);
  ASSERT_FALSE(cmd->Start());
  EXPECT_FALSE(cmd->Wait());
  // After the reap, with nothing left in its group.
  terminateShellCommand(*cmd);
}

bool Listed(int64_t pgid) {
  for (int64_t g : RunningCommandGroups()) {
    if (g == pgid) return true;
  }
  return false;
}

TEST(ProcessTreeTest, RunningCommandGroupsHoldPreparedCommandsFromSpawnToReap) {
  auto plain = shellCmd(Context::Background(), "cat", TestEnv());
  auto waited = shellCmd(Context::Background(), "cat", TestEnv());
  auto dropped = shellCmd(Context::Background(), "cat", TestEnv());
  prepareShellCommand(*waited);
  prepareShellCommand(*dropped);
  for (shellCommand* cmd : {plain.get(), waited.get(), dropped.get()}) {
    cmd->Cmd().SetStdin(Stdio::Piped());
    EXPECT_FALSE(Listed(cmd->Pid()));
    ASSERT_FALSE(cmd->Start());
  }
  // A command in this process's own group is not a group of its own.
  EXPECT_FALSE(Listed(plain->Pid()));
  EXPECT_TRUE(Listed(waited->Pid()));
  EXPECT_TRUE(Listed(dropped->Pid()));
  for (shellCommand* cmd : {plain.get(), waited.get()}) {
    ASSERT_FALSE(cmd->Cmd().Stdin()->Close());
    EXPECT_FALSE(cmd->Wait());
  }
  EXPECT_FALSE(Listed(waited->Pid()));
  // Destroyed unwaited: it leaves the set, and the command's own destructor ends it.
  const int64_t dropped_pid = dropped->Pid();
  dropped.reset();
  EXPECT_FALSE(Listed(dropped_pid));
}

// The kill of every running group is for a process about to end, so it runs in a child: the
// helper starts a command that forks a grandchild, reports both, kills the groups, then starts a
// second command, which must not get to run.
constexpr const char* kKillChildEnv = "QUELT_PROCESS_TREE_KILL_CHILD";

TEST(ProcessTreeChild, DISABLED_KillRunningCommandGroups) {
  if (Getenv(kKillChildEnv).empty()) GTEST_SKIP() << "runs only as the child of a test";
  auto cmd = shellCmd(Context::Background(), "sleep 300 & echo $!; wait", TestEnv());
  prepareShellCommand(*cmd);
  cmd->Cmd().SetStdout(Stdio::Piped());
  ASSERT_FALSE(cmd->Start());
  const std::string grandchild = ReadLine(*cmd);
  KillRunningCommandGroups();
  const Error killed = cmd->Wait();
  auto late = shellCmd(Context::Background(), "sleep 300", TestEnv());
  prepareShellCommand(*late);
  ASSERT_FALSE(late->Start());
  const Error late_err = late->Wait();
  const auto signal_of = [](const Error& err) {
    const ExitError* exit = As<ExitError>(err);
    return exit ? exit->status().signal : 0;
  };
  // After the lines the test framework writes.
  std::printf("\nreport %d %s %d %d\n", cmd->Pid(), grandchild.c_str(), signal_of(killed),
              signal_of(late_err));
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(ProcessTreeTest, KillRunningCommandGroupsEndsEveryGroupAndWhatStartsLater) {
  auto self = testutil::NewSelfTestCommand("ProcessTreeChild.DISABLED_KillRunningCommandGroups");
  ASSERT_TRUE(self.ok()) << self.err().Message();
  Command& child = **self;
  child.Setenv(kKillChildEnv, "1");
  child.SetStdout(Stdio::Capture());
  ASSERT_FALSE(child.Run(Bounded())) << child.CapturedStdout();
  long long pgid = 0, grandchild = 0;
  int killed = 0, late = 0;
  const std::string& out = child.CapturedStdout();
  const size_t at = out.find("\nreport ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(
      std::sscanf(out.c_str() + at, "\nreport %lld %lld %d %d", &pgid, &grandchild, &killed, &late),
      4)
      << out;
  EXPECT_GT(grandchild, 0);
  EXPECT_EQ(killed, SIGKILL);
  EXPECT_EQ(late, SIGKILL);
  // The grandchild was in the group too; killed, it is at most a zombie waiting for init.
  EXPECT_FALSE(waitProcessGroupEmpty(Bounded(), pgid));
}

}  // namespace
}  // namespace quelt::tools
