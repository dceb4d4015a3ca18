/*
 * Exercises the terminal helpers on plain values and then the session manager with real shells in
 * a temporary home. The manager tests share a fixture that makes a fresh work folder and manager
 * for each test, start sessions with startProcess and watch them through their output and their
 * one-shot signals. Since shells and callbacks run beside the test, checks wait for a signal, for
 * expected output or for an atomic counter, not for a fixed sleep. The streaming test adds a
 * second thread and a fake clock, with a locked recorder between the two threads.
 */
#include "frontend/appserver/terminal_sessions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/clock.h"
#include "base/file.h"
#include "base/process.h"
#include "frontend/appserver/terminal_routes.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/response_writer.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Paths are compared by whole components after cleaning: "/a/bc" shares the text "/a/b" but lies
// outside it, and "/a/b/../c" is really "/a/c". A blank folder contains nothing, and a relative
// path is refused.
TEST(TerminalHelpersTest, PathWithinDir) {
  struct Case {
    std::string folder, path;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b", "/a/b/c/d", true}, {"/a/b/", "/a/b/./c", true},
      {"/a/b", "/a", false},  {"/a/b", "/a/bc", false},   {"/a/b", "/a/b/../c", false},
      {"/a/b", "", false},    {" ", "/a", false},         {"/a/b", "a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathWithinDir(c.folder, c.path), c.want) << c.folder << " " << c.path;
  }
}

TEST(TerminalHelpersTest, TerminalEnvHasOneTermAndOneColorterm) {
  auto env =
      terminalEnv({"A=1", "TERM=dumb", "COLORTERM=x", "TERM=vt100", "B=2", "QUELT_RELEASE_ID=r1"});
  // Both inherited TERM entries and COLORTERM are dropped and one of each is appended after the
  // surviving variables, whose order is kept. QUELT_RELEASE_ID does not reach the shell.
  EXPECT_EQ(env,
            (std::vector<std::string>{"A=1", "B=2", "TERM=xterm-256color", "COLORTERM=truecolor"}));
}

TEST(TerminalHelpersTest, ShellChoice) {
  auto env = [](std::optional<std::string> shell, std::optional<std::string> comspec) {
    // The lookup captures its values by copy, because it is stored in the case table and runs
    // after this helper has returned.
    return EnvLookup([shell, comspec](std::string_view k) -> std::optional<std::string> {
      if (k == "SHELL") return shell;
      if (k == "COMSPEC") return comspec;
      return std::nullopt;
    });
  };
  // Plays the search of PATH: a listed name resolves under /usr/bin, and any other name is an
  // error.
  auto found = [](std::vector<std::string> names) {
    return [names](std::string_view n) -> Result<std::string> {
      for (const auto& have : names) {
        if (have == n) return "/usr/bin/" + have;
      }
      return NewError("not found");
    };
  };
  // A blank SHELL counts as unset, so "  " leads to the fallback, where bash is taken before zsh.
  // On darwin the fallback is /bin/sh with "-i" even though bash can be found. The source tells
  // whether the environment or the fallback decided.
  struct Case {
    std::string goos;
    EnvLookup env;
    std::vector<std::string> on_path;
    std::string shell;
    std::vector<std::string> args;
    std::string source;
  } cases[] = {
      {"linux", env("/bin/fish", {}), {"bash"}, "/bin/fish", {"-il"}, "environment"},
      {"linux", env("  ", {}), {"bash", "zsh"}, "/usr/bin/bash", {"-il"}, "fallback"},
      {"linux", env({}, {}), {"zsh"}, "/usr/bin/zsh", {"-il"}, "fallback"},
      {"darwin", env({}, {}), {"bash"}, "/bin/sh", {"-i"}, "fallback"},
      {"windows",
       env({}, {}),
       {"powershell.exe", "cmd.exe"},
       "/usr/bin/powershell.exe",
       {"-NoLogo"},
       "fallback"},
      {"windows", env({}, "C:\\cmd.exe"), {}, "C:\\cmd.exe", {}, "environment"},
      {"windows", env({}, {}), {}, "cmd.exe", {}, "fallback"},
  };
  for (const Case& c : cases) {
    terminalShell got = defaultTerminalShellForGOOS(c.goos, c.env, found(c.on_path));
    EXPECT_EQ(got.path, c.shell) << c.goos;
    EXPECT_EQ(got.args, c.args) << c.goos;
    EXPECT_EQ(got.source, c.source) << c.goos;
  }
  std::string id = newTerminalSessionID();
  // "terminal_" has 9 characters and 12 hexadecimal digits follow, 21 in all; the search below
  // therefore starts at index 9.
  EXPECT_EQ(id.size(), 21u);
  EXPECT_TRUE(id.starts_with("terminal_"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos);
}

TEST(TerminalHelpersTest, QueryIntAndSSHQuoting) {
  // "%2080%20" decodes to " 80 " and still gives 80. Missing, non-numeric, zero and negative
  // values give the default 120, while 100000 passes through, as queryInt sets no upper bound.
  struct Case {
    std::string query;
    int want;
  } cases[] = {{"", 120},       {"cols=80", 80},  {"cols=%2080%20", 80},  {"cols=abc", 120},
               {"cols=0", 120}, {"cols=-5", 120}, {"cols=100000", 100000}};
  for (const Case& c : cases) {
    net::Request r;
    ASSERT_FALSE(r.SetTarget("/api/terminal/ws?" + c.query));
    EXPECT_EQ(queryInt(r, "cols", 120), c.want) << c.query;
  }
  // A single quote cannot be escaped inside single quotes, so the quoting closes the string, adds
  // the quote within double quotes and opens the string again.
  EXPECT_EQ(quoteForRemoteShell("a'b"), "'a'\"'\"'b'");
  EXPECT_EQ(sshTerminalExtraArgs(), (std::vector<std::string>{"-tt", "-o", "ServerAliveInterval=15",
                                                              "-o", "ServerAliveCountMax=2"}));
}

// The remote command reaches a folder whose name holds quotes through both levels of quoting:
// run here by sh as ssh would hand it to the host's shell, with a "shell" that prints its folder.
TEST(TerminalHelpersTest, SSHRemoteCommandKeepsTheFolderName) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  // The name mixes both kinds of quote, spaces and a variable. HOME is set for the command below,
  // so an unwanted expansion of $HOME would change the folder and fail the test.
  std::string dir = (*home)->Join("it's a \"dir\" $HOME");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  std::string shell = (*home)->Join("printdir");
  ASSERT_FALSE(WriteFile(shell, "#!/bin/sh\npwd\n"));
  // The script is started by its path as SHELL, which needs the execute permission.
  ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
  Command sh({"/bin/sh", "-c", sshTerminalRemoteCommand(dir)});
  sh.SetEnv({"SHELL=" + shell, "PATH=/usr/bin:/bin", "HOME=" + (*home)->Path()});
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto out = sh.Output(ctx);
  cancel();
  ASSERT_TRUE(out.ok()) << out.err().Message();
  EXPECT_EQ(*out, dir + "\n");
}

// A response writer whose body other threads may read while the handler writes.
class LockedRecorder final : public net::ResponseWriter, public net::Flusher {
 public:
  // Takes no lock: the lock would end on return, before the caller used the reference. Only the
  // handler's thread should use this one; other threads read sent_header().
  net::Header& Header() override { return rec_.Header(); }
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    rec_.WriteHeader(status);
  }
  Error Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return rec_.Write(data);
  }
  Error Flush() override {
    std::lock_guard lock(mu_);
    return rec_.Flush();
  }
  // Returns a copy made under the lock, so the caller can search it while the handler goes on
  // writing.
  std::string body() {
    std::lock_guard lock(mu_);
    return rec_.body();
  }
  net::Header sent_header() {
    std::lock_guard lock(mu_);
    return rec_.sent_header();
  }

 private:
  std::mutex mu_;
  net::ResponseRecorder rec_;
};

class TerminalManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    root_ = std::move(home).value();
    dir_ = root_->Join("work");
    ASSERT_FALSE(MkdirAll(dir_, 0755));
    mgr_ = terminalSessionManager::create();
  }
  // Everything the session prints until want appears (or the output ends).
  static std::string OutputUntil(terminalSession& s, std::string_view want) {
    std::string out;
    while (out.find(want) == std::string::npos) {
      // Each chunk gets its own 60 s, so the limit is on silence and not on the whole output. A
      // timeout ends the loop like the end of the output does, and the caller's check on the text
      // then fails.
      auto [ctx, cancel] = WithTimeout(Background(), 60s);
      auto chunk = s.output().Recv(ctx);
      cancel();
      if (!chunk) break;
      out += *chunk;
    }
    return out;
  }
  // Members are destroyed in reverse order, so the fixture lets go of the manager before the
  // temporary home is removed.
  std::unique_ptr<testutil::TempHome> root_;
  std::string dir_;
  std::shared_ptr<terminalSessionManager> mgr_;
};

TEST_F(TerminalManagerTest, StartRefusesBadFoldersBeforeTheAdmission) {
  ASSERT_FALSE(WriteFile(root_->Join("f"), "x"));
  int admitted = 0;
  // An admission returns the function that gives it back; this one also counts how often it is
  // asked.
  terminalAdmission count = [&]() -> Result<std::function<void()>> {
    ++admitted;
    return std::function<void()>([] {});
  };
  struct Case {
    std::string cwd, err;
  } cases[] = {{"   ", "cwd is required"},
               {root_->Join("f"), "cwd is not a directory"},
               {root_->Join("none"), "cwd is not a directory"}};
  for (const Case& c : cases) {
    auto s = mgr_->startProcess(c.cwd, 0, 0, "", false, count);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.err().Message(), c.err);
  }
  // The folder is checked first, so a refused folder never takes an admission that would have to
  // be released.
  EXPECT_EQ(admitted, 0);
  // With a good folder the admission is asked, and its error reaches the caller unchanged.
  auto refused = mgr_->startProcess(dir_, 0, 0, "", false, []() -> Result<std::function<void()>> {
    return NewError("MAINTENANCE_ACTIVE");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().Message(), "MAINTENANCE_ACTIVE");
}

TEST_F(TerminalManagerTest, ASessionRunsItsShellAndEndsWhenItExits) {
  std::atomic<int> released{0};
  terminalAdmission lease = [&]() -> Result<std::function<void()>> {
    return std::function<void()>([&] { ++released; });
  };
  // Sizes of 0 and -1 are replaced by defaults, seen below as "30 120", since stty prints rows
  // before columns.
  auto s = mgr_->startProcess(dir_, 0, -1, "", false, lease);
  ASSERT_TRUE(s.ok()) << s.err().Message();
  std::shared_ptr<terminalSession> session = *s;
  // Spaces around an id are ignored, and an empty id finds no session.
  EXPECT_EQ(mgr_->get(" " + session->id() + " "), session);
  EXPECT_EQ(mgr_->get(""), nullptr);
  // The terminal may echo the typed line, but that holds "$((3*3))" and not "e-9". Waiting for
  // "e-9" thus waits for the shell's own answer, and the output of stty and pwd comes before it.
  ASSERT_FALSE(session->writeInput("stty size; pwd; echo e-$((3*3))\n"));
  std::string out = OutputUntil(*session, "e-9");
  EXPECT_THAT(out, HasSubstr("30 120"));
  EXPECT_THAT(out, HasSubstr(dir_));
  ASSERT_FALSE(session->writeInput("exit\n"));
  OutputUntil(*session, "\x01never");  // to the end of the output
  // Once processDone is raised, the admission must have been released exactly once and the session
  // must be gone from the manager; the checks below rely on that order.
  session->processDone().ctx.Wait();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(mgr_->get(session->id()), nullptr);
  Error err = session->writeInput("x");
  EXPECT_EQ(err.Message(), "terminal session is closed");
  EXPECT_EQ(session->resize(10, 10).Message(), "terminal session is closed");
}

TEST_F(TerminalManagerTest, StopTerminalsInStopsWhatWorksInTheFolder) {
  // "work-other" begins with the text "work", so matching folders by bare prefix would wrongly
  // stop this session too.
  std::string other = root_->Join("work-other");
  ASSERT_FALSE(MkdirAll(other, 0755));
  auto inside = mgr_->startProcess(dir_, 0, 0, "", false, nullptr);
  auto outside = mgr_->startProcess(other, 0, 0, "", false, nullptr);
  ASSERT_TRUE(inside.ok() && outside.ok());
  std::atomic<int> local_stops{0};
  // A local terminal has no process here, only a callback that asks it to stop. The counter is
  // atomic because that callback may run on another thread.
  auto unregister = mgr_->registerLocalTerminal(
      dir_ + "/sub", [&] { ++local_stops; }, std::nullopt);
  // Counts two: the shell in the folder itself and the local terminal in its subfolder.
  EXPECT_EQ(mgr_->stopTerminalsIn(dir_, 30s), 2);
  // The process has already ended when stopTerminalsIn returns, whereas the local callback may
  // still be on its way and is waited for below.
  EXPECT_TRUE((*inside)->processDone().raised());
  EXPECT_FALSE((*outside)->closed().raised());
  while (local_stops.load() == 0) std::this_thread::yield();
  unregister();
  // With the local terminal unregistered nothing is left in this folder, although the outside
  // session still runs.
  EXPECT_EQ(mgr_->stopTerminalsIn(dir_, 30s), 0);
  (*outside)->close();
}

TEST_F(TerminalManagerTest, DrainStopsEverythingNowAndLater) {
  auto before = mgr_->startProcess(dir_, 0, 0, "", false, nullptr);
  ASSERT_TRUE(before.ok());
  mgr_->requestMaintenanceDrain();
  (*before)->processDone().ctx.Wait();
  // A start after the drain still succeeds, but its session is ended as well, so callers see a
  // session that closes and not an error.
  auto after = mgr_->startProcess(dir_, 0, 0, "", false, nullptr);
  ASSERT_TRUE(after.ok());
  (*after)->processDone().ctx.Wait();
  // The callback shares ownership of the signal, so the signal lives as long as the callback does.
  auto stopped = std::make_shared<oneShot>();
  auto unregister = mgr_->registerLocalTerminal(dir_, [stopped] { stopped->raise(); }, {});
  stopped->ctx.Wait();
  unregister();
}

TEST_F(TerminalManagerTest, Reservations) {
  auto far = std::chrono::system_clock::now() + 1h;
  // An unknown id is no error: the result is ok and holds a null session.
  EXPECT_EQ(*mgr_->attach("terminal_none", nullptr), nullptr);
  mgr_->reserveForTesting("terminal_r1", {dir_, 0, 0, "attach_v1", ""}, far);
  auto first = mgr_->attach("terminal_r1", nullptr);
  ASSERT_FALSE(first.ok());  // supervision is unavailable here
  EXPECT_EQ(first.err().Message(), "terminal supervisor unavailable");
  // The failed attach has already used up the reservation, so a second try gets another error than
  // the first.
  auto second = mgr_->attach("terminal_r1", nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err().Message(), "terminal reservation already used or expired");
  mgr_->reserveForTesting("terminal_r2", {dir_}, std::chrono::system_clock::now() - 1s);
  EXPECT_EQ(mgr_->attach("terminal_r2", nullptr).err().Message(),
            "terminal reservation already used or expired");
  mgr_->reserveForTesting("terminal_r3", {dir_}, far);
  // A cancelled reservation gives the same message as a used or an expired one.
  mgr_->cancelReservation("terminal_r3");
  EXPECT_EQ(mgr_->attach("terminal_r3", nullptr).err().Message(),
            "terminal reservation already used or expired");
}

TEST_F(TerminalManagerTest, StreamWritesKeepalivesOnTheClockAndEndsWithDone) {
  auto s = mgr_->startProcess(dir_, 0, 0, "", false, nullptr);
  ASSERT_TRUE(s.ok());
  FakeClock clock;
  LockedRecorder rec;
  std::atomic<bool> ended{false};
  std::thread stream([&] {
    EXPECT_TRUE(streamTerminalSession(rec, **s, Background(), clock));
    ended = true;
  });
  // The shell stays quiet: once the fake clock passes 15 s, a keep-alive comes.
  while (rec.body().empty()) std::this_thread::yield();
  // The clock is advanced again and again, because the stream may not yet be waiting on it at the
  // first advance.
  while (rec.body().find(": keepalive\n\n") == std::string::npos) {
    std::this_thread::yield();
    clock.Advance(15s);
  }
  ASSERT_FALSE((*s)->writeInput("exit\n"));
  // After the join the handler writes no more, so the last event can be checked.
  stream.join();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(rec.body().starts_with("event: terminal_ready\n\n")) << rec.body();
  EXPECT_TRUE(rec.body().ends_with("event: done\n\n")) << rec.body();
  // The headers are read as they were sent, not as the handler may have changed them later.
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.sent_header().Get("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(rec.sent_header().Get("X-Accel-Buffering"), "no");
}

}  // namespace
}  // namespace quelt::appserver
