/*
 * Tests pseudo-terminal pairs and the processes run on them against the real kernel, and the
 * supervisor environment as a plain function. The process tests open a pair, start a command on
 * its terminal end and then check its output or its exit status. An Error converts to true when it
 * holds a failure, so EXPECT_FALSE on a call means that it succeeded.
 */
#include "terminalprocess/pty.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "terminalprocess/pty_process.h"
#include "terminalprocess/supervisor_env.h"

namespace quelt::terminalprocess {
namespace {

using ::testing::HasSubstr;

// Everything the child writes until its end of the terminal closes (EIO on Linux).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;  // only a broken child is this slow
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Both end of file and an error such as EIO end the collection; what was read so far is
    // returned.
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

TEST(PtyTest, WindowSizesAreClampedNeverWrapped) {
  auto pair = OpenPty(80, 24);
  ASSERT_TRUE(pair.ok()) << pair.err().Message();
  struct Case {
    int cols, rows;
    unsigned short want_cols, want_rows;
  } cases[] = {
      {120, 30, 120, 30}, {65535, 1, 65535, 1}, {65536, 70000, 65535, 65535}, {-5, 0, 0, 0}};
  for (const Case& c : cases) {
    ASSERT_FALSE(SetPtySize(pair->Terminal(), c.cols, c.rows));
    winsize ws{};
    // The size is set through the terminal end and read back through the controller end, since
    // both share one window size.
    ASSERT_EQ(::ioctl(pair->Controller(), TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_col, c.want_cols) << c.cols;
    EXPECT_EQ(ws.ws_row, c.want_rows) << c.rows;
  }
  EXPECT_THAT(pair->TerminalName(), ::testing::StartsWith("/dev/pts/"));
}

TEST(PtyTest, ACommandRunsAsSessionLeaderOnTheTerminal) {
  auto pair = OpenPty(100, 40);
  ASSERT_TRUE(pair.ok()) << pair.err().Message();
  std::string dir = std::filesystem::temp_directory_path();
  PtyCommand cmd;
  cmd.path = "sh";
  // Each check prints a word of its own. Field 6 of /proc/$$/stat is the session id, which equals
  // the process id only in a session leader, and opening /dev/tty works only with a controlling
  // terminal.
  cmd.args = {"-c",
              "tty; stty size; echo \"v=$FOO\"; pwd; "
              "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader; "
              ": </dev/tty && echo ctty; [ -t 1 ] && [ -t 2 ] && echo streams"};
  cmd.env = {"FOO=bar", "PATH=/usr/bin:/bin"};
  cmd.dir = dir;
  auto proc = PtyProcess::Start(*pair, cmd);
  ASSERT_TRUE(proc.ok()) << proc.err().Message();
  // While the parent holds its copy open, the controller end does not report the child's hang-up,
  // and ReadAll would sit in poll until its timeout.
  pair->CloseTerminal();
  std::string out = ReadAll(pair->Controller());
  EXPECT_FALSE((*proc)->Wait());
  EXPECT_THAT(out, HasSubstr(pair->TerminalName()));
  // stty prints rows before columns, the reverse of OpenPty(100, 40).
  EXPECT_THAT(out, HasSubstr("40 100"));
  EXPECT_THAT(out, HasSubstr("v=bar"));
  EXPECT_THAT(out, HasSubstr(dir));
  EXPECT_THAT(out, HasSubstr("leader"));
  EXPECT_THAT(out, HasSubstr("ctty"));
  EXPECT_THAT(out, HasSubstr("streams"));
}

TEST(PtyTest, KillEndsTheProcessAndWaitReportsTheSignal) {
  auto pair = OpenPty(80, 24);
  ASSERT_TRUE(pair.ok());
  auto proc = PtyProcess::Start(*pair, {"sleep", {"600"}, {"PATH=/usr/bin:/bin"}, ""});
  ASSERT_TRUE(proc.ok()) << proc.err().Message();
  // The child is not reaped yet, so the signal is accepted; after Wait has reaped it, the same
  // call gives ErrProcessDone.
  EXPECT_FALSE((*proc)->Kill());
  Error err = (*proc)->Wait();
  const auto* exit = As<ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->status().signal, SIGKILL);
  EXPECT_TRUE(Is((*proc)->Kill(), ErrProcessDone));
}

TEST(PtyTest, StartFailsForAMissingProgram) {
  auto pair = OpenPty(80, 24);
  ASSERT_TRUE(pair.ok());
  // The name with a slash skips the lookup and fails in posix_spawn; the bare name below already
  // fails in the lookup.
  EXPECT_FALSE(PtyProcess::Start(*pair, {"/nonexistent/prog", {}, {}, ""}).ok());
  EXPECT_FALSE(PtyProcess::Start(*pair, {"no-such-program-here", {}, {}, ""}).ok());
}

TEST(SupervisorEnvironmentTest, ReplacesTermWithDumbAndKeepsASnapshotOfTheLast) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  } cases[] = {
      {{"A=1", "TERM=xterm", "B=2", "TERM=xterm-256color"},
       {"A=1", "B=2", "TERM=dumb",
        // base64 of "TERM=xterm-256color" without padding
        "QUELT_TERMINAL_SUPERVISOR_TERM_SNAPSHOT=VEVSTT14dGVybS0yNTZjb2xvcg"}},
      {{"A=1"}, {"A=1", "TERM=dumb", "QUELT_TERMINAL_SUPERVISOR_TERM_SNAPSHOT="}},
      {{"QUELT_TERMINAL_SUPERVISOR_TERM_SNAPSHOT=old", "TERM=vt100", "C=3"},
       {"C=3", "TERM=dumb", "QUELT_TERMINAL_SUPERVISOR_TERM_SNAPSHOT=VEVSTT12dDEwMA"}},
      {{"TERMINAL=x", "COLORTERM=truecolor"},
       {"TERMINAL=x", "COLORTERM=truecolor", "TERM=dumb",
        "QUELT_TERMINAL_SUPERVISOR_TERM_SNAPSHOT="}},
  };
  // The cases cover repeated TERM entries, none at all, a stale snapshot, and names that merely
  // contain TERM, which must stay.
  for (const Case& c : cases) EXPECT_EQ(PrepareSupervisorEnvironment(c.in), c.want);
}

}  // namespace
}  // namespace quelt::terminalprocess
