// `quelt desktop` end to end: the real program as a child process with a user home and a program
// home of its own, its provider pointing at the OpenAI-compatible fake and the model gateway on
// loopback; a second daemon, the conversation commands and flock(1) contend for the instance lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "desktop/instance.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// Children share one user home, where the instance lock lives, and get their program home from
// --home. That is why daemons on home-a and home-b still contend for the same lock. Long-running
// children go into running_ so that TearDown can end them.
class DesktopE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(root).value();
    user_home_ = root_->Join("user");
    cwd_ = root_->Join("cwd");
    ASSERT_FALSE(MkdirAll(user_home_, 0755));
    ASSERT_FALSE(MkdirAll(cwd_, 0755));
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(fake).value();
    lock_ = user_home_ + "/.quelt-desktop/instance.lock";
    owner_ = user_home_ + "/.quelt-desktop/instance.owner.json";
  }
  void TearDown() override {
    // Errors are ignored because a child may already have exited. Waiting after the kill makes
    // sure that no child outlives root_ and fake_.
    for (auto& c : running_) {
      c->Signal(SIGKILL).IgnoreError();
      c->Wait(Background()).IgnoreError();
    }
  }

  std::unique_ptr<Command> Start(const std::string& home, const std::string& ready,
                                 Strings extra_args = {}) {
    Strings argv = {QUELT_BINARY, "desktop", "--home", home};
    if (!ready.empty()) {
      argv.push_back("--ready-file");
      argv.push_back(ready);
    }
    for (std::string& a : extra_args) argv.push_back(std::move(a));
    auto cmd = std::make_unique<Command>(argv);
    // QUELT_HOME and QUELT_PORT are decoys that the command line and desktop mode must override.
    // The language is fixed because tests compare English messages, and the service URLs stay on
    // loopback.
    cmd->SetEnv({"QUELT_HOME=" + root_->Join("env-home"), "HOME=" + user_home_,
                 "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=en_US.UTF-8", "QUELT_LANGUAGE=en-US",
                 "QUELT_API_KEY=K", "QUELT_API_BASE=" + fake_->BaseURL(),
                 "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                 "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json", "QUELT_PORT=9000"});
    cmd->SetDir(cwd_);
    cmd->SetStdin(Stdio::Null());
    cmd->SetStdout(Stdio::Capture());
    cmd->SetStderr(Stdio::Capture());
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_FALSE(cmd->Start());
    return cmd;
  }

  // Polls for up to about 60 seconds (1200 rounds of 50 ms) and stops early if the child exits. It
  // accepts whatever file is at the path, so one left by an earlier daemon must be removed first.
  // A timeout gives null and unparsable text gives a discarded value; neither is an object, so
  // callers check is_object().
  json::Value WaitReady(Command& cmd, const std::string& ready) {
    for (int i = 0; i < 1200; ++i) {
      if (Result<std::string> text = ReadFile(ready); text.ok()) {
        return json::Value::parse(*text, nullptr, false);
      }
      if (cmd.Status()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no ready file; stderr: " << cmd.CapturedStderr();
    return json::Value();
  }

  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  // Collects the output once the child has ended, waiting at most two minutes. A nonzero exit
  // arrives as ExitError and is an expected outcome here; any other error fails the test.
  static Outcome Finish(Command& cmd) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
    Error err = cmd.Wait(ctx);
    cancel();
    EXPECT_TRUE(!err || As<ExitError>(err) != nullptr) << err.Message();
    std::optional<ExitStatus> status = cmd.Status();
    return {status ? status->code : -1, cmd.CapturedStdout(), cmd.CapturedStderr()};
  }

  // Meant for commands that end by themselves: the child is not put in running_, and no ready file
  // is requested.
  Outcome Run(const std::string& home, Strings extra_args = {}) {
    std::unique_ptr<Command> cmd = Start(home, "", std::move(extra_args));
    return Finish(*cmd);
  }

  // Members are destroyed in reverse order, so the commands in running_ go before the fake server
  // and the directory.
  std::unique_ptr<testutil::TempHome> root_;
  std::string user_home_, cwd_, lock_, owner_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::vector<std::unique_ptr<Command>> running_;
};

TEST_F(DesktopE2ETest, DaemonHoldsTheInstanceLockAndRefusesASecond) {
  const std::string ready = root_->Join("run/ready.json");
  running_.push_back(Start(root_->Join("home-a"), ready));
  Command& first = *running_.back();
  json::Value r = WaitReady(first, ready);
  ASSERT_TRUE(r.is_object()) << first.CapturedStderr();
  EXPECT_EQ(r.value("mode", ""), "desktop");
  const std::string addr = r.value("addr", "");
  EXPECT_THAT(addr, StartsWith("127.0.0.1:"));
  // The ready file must give the port really bound, neither the one from the environment nor the
  // literal 0 that was asked for.
  EXPECT_NE(addr, "127.0.0.1:9000");
  EXPECT_NE(addr, "127.0.0.1:0");
  const std::string token = r.value("token", "");
  // 64 lowercase hex digits encode 32 bytes.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The app server built the desktop store on the program home.
  EXPECT_TRUE(Stat(root_->Join("home-a/desktop"))->IsDir());
  EXPECT_TRUE(Stat(root_->Join("home-a/projects"))->IsDir());
  EXPECT_EQ(Stat(lock_)->Perm(), 0600u);
  EXPECT_EQ(Stat(owner_)->Perm(), 0600u);
  EXPECT_EQ(Stat(filepath::Dir(lock_))->Perm(), 0700u);
  desktop::InstanceOwner owner;
  ASSERT_FALSE(json::Unmarshal(*ReadFile(owner_), &owner));
  // The binary is started without a shell in between, so the child's PID is the daemon's own.
  EXPECT_EQ(owner.PID, first.Pid());

  // A second daemon on another program home is refused with the marker and status 75.
  Outcome second = Run(root_->Join("home-b"));
  EXPECT_EQ(second.status, 75);
  EXPECT_THAT(second.err, HasSubstr("quelt-instance-held: {\"pid\":" + std::to_string(first.Pid()) +
                                    ",\"executable\":"));
  EXPECT_THAT(second.err, HasSubstr("\"started_at\":"));
  EXPECT_THAT(second.err, HasSubstr("fatal: desktop startup: Quelt is already running in another "
                                    "process: "));
  EXPECT_THAT(second.err, HasSubstr("(PID " + std::to_string(first.Pid()) + ")"));

  // The conversation commands take the same lock: status 1, nothing on standard output, no marker.
  Outcome move = Run(root_->Join("home-b"), {"--move-conversations", root_->Join("elsewhere")});
  EXPECT_EQ(move.status, 1);
  EXPECT_EQ(move.out, "");
  // The text lacks the "desktop startup: " prefix seen above because the error comes straight from
  // taking the lock, not through the server runner.
  EXPECT_THAT(move.err, StartsWith("fatal: Quelt is already running in another process"));
  EXPECT_THAT(move.err, ::testing::Not(HasSubstr("quelt-instance-held")));

  // SIGTERM stops the daemon and frees the lock; a new one starts.
  ASSERT_FALSE(first.Signal(SIGTERM));
  EXPECT_EQ(Finish(first).status, 0);
  // This destroys the command that `first` refers to, so `first` must not be used from here on.
  running_.clear();
  // Without this, WaitReady would take the old daemon's file for the new one's.
  Remove(ready).IgnoreError();
  running_.push_back(Start(root_->Join("home-b"), ready));
  ASSERT_TRUE(WaitReady(*running_.back(), ready).is_object());

  // SIGKILL: the next start takes the lock and rewrites the owner file.
  ASSERT_FALSE(running_.back()->Signal(SIGKILL));
  // Waiting for the killed process matters more than its status: the kernel drops its lock only
  // once it is gone, and the next start needs that lock.
  Finish(*running_.back());
  running_.clear();
  Remove(ready).IgnoreError();
  running_.push_back(Start(root_->Join("home-a"), ready));
  ASSERT_TRUE(WaitReady(*running_.back(), ready).is_object());
  // Reads into the same variable again; a match with the new PID shows that the file no longer
  // names an earlier daemon.
  ASSERT_FALSE(json::Unmarshal(*ReadFile(owner_), &owner));
  EXPECT_EQ(owner.PID, running_.back()->Pid());
}

TEST_F(DesktopE2ETest, LockHeldByAnotherProgramWithAStaleOwner) {
  ASSERT_FALSE(MkdirAll(filepath::Dir(lock_), 0700));
  // This PID is above the largest that Linux hands out (4194304), so it cannot belong to a live
  // process.
  desktop::InstanceOwner stale{.PID = 999999999, .Executable = "/usr/bin/quelt"};
  ASSERT_FALSE(WriteFile(owner_, *json::Marshal(stale), 0600));
  running_.push_back(std::make_unique<Command>(Strings{"flock", lock_, "sleep", "600"}));
  ASSERT_FALSE(running_.back()->Start());
  // Until flock holds the lock, a start would take it; wait for the hold.
  for (int i = 0; i < 5000; ++i) {
    Result<std::string> fdinfo = ReadFile("/proc/locks");
    Result<FileInfo> st = Stat(lock_);
    // A line in /proc/locks names the file as major:minor:inode followed by a space. Matching both
    // the colon and the space keeps inode 12 from matching 312 or 123. The loop gives up after
    // roughly 10 seconds.
    if (fdinfo.ok() && st.ok() &&
        fdinfo->find(":" + std::to_string(st->ino) + " ") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Outcome second = Run(root_->Join("home"));
  EXPECT_EQ(second.status, 75);
  // The lock is held but the recorded owner is not running, so the marker carries null and the
  // message below ends without a PID.
  EXPECT_THAT(second.err, HasSubstr("quelt-instance-held: null\n"));
  EXPECT_THAT(second.err,
              HasSubstr("fatal: desktop startup: Quelt is already running in another process\n"));
}

TEST_F(DesktopE2ETest, ConversationCommandsAndPersonalRuntimeWithoutDeploymentEngine) {
  // Free lock: the command takes it and reports that the change is not in this build.
  Outcome reset = Run(root_->Join("home"), {"--reset-conversations"});
  EXPECT_EQ(reset.status, 1);
  EXPECT_EQ(reset.out, "");
  EXPECT_THAT(reset.err, HasSubstr("not available in this build yet"));
  // The lock file stays behind after release, which shows that the command got as far as the lock
  // before the change was refused.
  EXPECT_TRUE(Stat(lock_).ok());

  Outcome personal = Run(root_->Join("home"), {"--ssh-personal"});
  EXPECT_EQ(personal.status, 1);
  // The comparison is exact: the refusal comes before the configuration is loaded, and nothing
  // else may be written to standard error.
  EXPECT_EQ(personal.err, "fatal: invalid personal owner/home\n");

  // "x" is not an integer, so parsing itself fails and gives status 2 instead of 1.
  Outcome bad = Run(root_->Join("home"), {"--port", "x"});
  EXPECT_EQ(bad.status, 2);
}

}  // namespace
}  // namespace quelt::cmdquelt
