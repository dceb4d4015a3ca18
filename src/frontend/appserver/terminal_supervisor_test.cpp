#include "frontend/appserver/terminal_supervisor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "gtest/gtest.h"

namespace quelt::appserver {
namespace {

using namespace std::chrono_literals;

// A stand-in supervisor in this process: connects to the control socket and writes what it is
// given before the parent starts waiting, so every outcome is decided by the bytes alone.
int FakeSupervisor(const std::string& socket, const std::string& says) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd, says.data(), says.size(), MSG_NOSIGNAL), static_cast<ssize_t>(says.size()));
  // Every supervisor but the one that falls silent then closes its side.
  if (says != "armed\n") ::shutdown(fd, SHUT_WR);
  return fd;
}

TEST(TerminalSupervisorTest, HandshakeOutcomes) {
  struct Case {
    std::string name, says;
    bool own_pid;
    std::string err;
    bool armed;
  } cases[] = {
      {"both lines", "armed\nready\n", true, "", true},
      {"armed without a line feed", "armed", true, "terminal supervisor not armed", false},
      {"another first line", "ready\n", true, "terminal supervisor not armed", false},
      {"armed, then nothing", "armed\n", true, "terminal shell did not become ready", true},
      {"another second line", "armed\nreadyy\n", true, "terminal shell did not become ready", true},
      {"over 128 bytes", "armed\n" + std::string(200, 'r') + "\n", true,
       "terminal shell did not become ready", true},
      {"another process", "armed\nready\n", false, "terminal supervisor unavailable", false},
  };
  for (const Case& c : cases) {
    auto control = terminalSupervisorControl::create();
    ASSERT_TRUE(control.ok()) << control.err().Message();
    std::string dir = (*control)->dir();
    EXPECT_EQ(std::filesystem::path(dir).filename().string().rfind("quelt-term-", 0), 0u);
    int sup = FakeSupervisor((*control)->socketPath(), c.says);
    int pid = c.own_pid ? static_cast<int>(::getpid()) : 1;
    // A supervisor that stops writing is waited for until the deadline (10 s in production).
    Error err = (*control)->waitReady(pid, c.says == "armed\n" ? 100ms : 30s);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    EXPECT_EQ((*control)->armed().raised(), c.armed) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir)) << c.name;
    ::close(sup);
  }
}

TEST(TerminalSupervisorTest, NoConnectionInTime) {
  auto control = terminalSupervisorControl::create();
  ASSERT_TRUE(control.ok());
  std::string dir = (*control)->dir();
  Error err = (*control)->waitReady(1, 50ms);
  EXPECT_EQ(err.Message(), "terminal supervisor handshake unavailable");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace quelt::appserver
