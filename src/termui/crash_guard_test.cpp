// The crash guard in a child process on a pseudo-terminal: a fault escaping the model restores
// the terminal first, then writes the guard's bytes and the fault, and ends with status 2.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "base/context.h"
#include "terminalprocess/pty.h"
#include "termui/program.h"
#include "termui/terminal.h"
#include "testutil/self_process.h"

namespace quelt::termui {
namespace {

class Throwing : public Model {
 public:
  Cmd Init() override { return nullptr; }
  Cmd Update(const Msg& msg) override {
    if (const auto* k = std::any_cast<KeyMsg>(&msg); k && k->name == "x") {
      throw std::runtime_error("boom in update");
    }
    return nullptr;
  }
  std::string View() override { return "guarded"; }
};

// Runs only as the child of the test below.
TEST(CrashGuardChild, DISABLED_Run) {
  Throwing m;
  ProgramOptions o;
  o.alt_screen = true;
  auto p = Program::New(&m, o);
  ArmCrashGuard("\033[?1049l\033[?25h\033[0m\n", "panic in TUI: ", "\n", "\n");
  (void)p->Run();
}

TEST(CrashGuard, FaultRestoresTheTerminalAndEndsWithStatusTwo) {
  auto pty = terminalprocess::OpenPty(40, 10);
  ASSERT_TRUE(pty.ok());
  auto cmd = testutil::NewSelfTestCommand("CrashGuardChild.DISABLED_Run");
  ASSERT_TRUE(cmd.ok());
  (*cmd)->SetStdin(Stdio::Fd(pty->Terminal()));
  (*cmd)->SetStdout(Stdio::Fd(pty->Terminal()));
  (*cmd)->SetStderr(Stdio::Fd(pty->Terminal()));
  ASSERT_FALSE((*cmd)->Start());
  std::string out;
  auto read_some = [&](int ms) {
    struct pollfd p {
      pty->Controller(), POLLIN, 0
    };
    char buf[4096];
    while (poll(&p, 1, ms) > 0) {
      ssize_t n = read(pty->Controller(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      ms = 50;
    }
  };
  for (int i = 0; i < 100 && out.find("guarded") == std::string::npos; ++i) read_some(100);
  ASSERT_NE(out.find("guarded"), std::string::npos);
  ASSERT_EQ(write(pty->Controller(), "x", 1), 1);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  Error err = (*cmd)->Wait(ctx);
  cancel();
  read_some(200);
  ASSERT_TRUE((*cmd)->Status());
  EXPECT_EQ((*cmd)->Status()->code, 2);
  size_t guard = out.find(
      "\033[?1049l\033[?25h\033[0m\r\n"
      "panic in TUI: boom in update");
  ASSERT_NE(guard, std::string::npos) << out;
  // The layer's restore of the other modes came first.
  size_t restore = out.find("\033[?2004l");
  ASSERT_NE(restore, std::string::npos);
  EXPECT_LT(restore, guard);
  struct termios t {};
  ASSERT_EQ(tcgetattr(pty->Terminal(), &t), 0);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_TRUE(t.c_lflag & ECHO);
}

}  // namespace
}  // namespace quelt::termui
