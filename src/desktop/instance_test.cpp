/*
 * Tests the single-instance lock against real files in a temporary folder and a real competing
 * process. The fixture sets up the paths, can start flock(1) as a foreign holder, writes owner
 * files of its choosing and unpacks refusals. The tests cover taking and releasing the lock, which
 * owner records are believed, takeover after the holder dies, and paths that are refused.
 */
#include "desktop/instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/path.h"
#include "base/process.h"
#include "filelock/filelock.h"

namespace quelt::desktop {
namespace {

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "desktop-instance-test-*");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    lock_ = dir_ + "/.quelt-desktop/instance.lock";
    owner_ = dir_ + "/.quelt-desktop/instance.owner.json";
  }
  void TearDown() override {
    // The holder is killed and reaped before its folder is removed; holder_ is null in tests that
    // never started one.
    if (holder_) {
      holder_->Signal(SIGKILL).IgnoreError();
      holder_->Wait(Background()).IgnoreError();
    }
    RemoveAll(dir_).IgnoreError();
  }

  // Holds the lock from another process with flock(1), until the test ends. flock waits for the
  // lock, so the probe below briefly taking it does not make it give up.
  void holdWithFlock() {
    // An Error tests true when it holds a failure, so ASSERT_FALSE here and below means the call
    // succeeded.
    ASSERT_FALSE(MkdirAll(filepath::Dir(lock_), 0700));
    holder_ = std::make_unique<Command>(std::vector<std::string>{"flock", lock_, "sleep", "600"});
    ASSERT_FALSE(holder_->Start());
    // Wait until the lock is really held by the child.
    for (int i = 0; i < 5000; ++i) {
      // Opened without O_CREAT, so this fails until flock has created the file.
      Result<File> f = File::Open(lock_, O_RDWR);
      if (f.ok()) {
        Result<bool> got = filelock::TryLock(&*f);
        // Only a refused lock proves that the child has it. If the probe gets the lock, flock
        // isn't holding it yet and the loop tries again, for about 10 seconds (5000 rounds of 2
        // ms).
        if (got.ok() && !*got) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "flock never took the lock";
  }

  // Replaces the owner file with any PID and executable, so a test can describe a holder that
  // differs from the real one.
  void writeOwner(int64_t pid, const std::string& exe) {
    InstanceOwner o{.PID = pid, .Executable = exe, .StartedAt = Time::Now()};
    ASSERT_FALSE(WriteFile(owner_, *json::Marshal(o), 0600));
  }

  // The refusal of a contended acquisition, kept alive in last_.
  const InstanceHeldError* held(Result<File> got) {
    EXPECT_FALSE(got.ok());
    if (got.ok()) return nullptr;
    // The returned pointer refers into last_, so it is good only until the next call of held.
    last_ = got.err();
    EXPECT_TRUE(Is(last_, ErrAlreadyRunning));
    return As<InstanceHeldError>(last_);
  }

  std::string dir_, lock_, owner_;
  Error last_;
  std::unique_ptr<Command> holder_;
};

TEST_F(InstanceTest, TakesLockAndRecordsOwner) {
  Result<File> got = AcquireDesktopInstance(lock_);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  Result<FileInfo> dir = Stat(filepath::Dir(lock_));
  EXPECT_EQ(dir->Perm(), 0700u);
  EXPECT_EQ(Stat(lock_)->Perm(), 0600u);
  EXPECT_EQ(Stat(owner_)->Perm(), 0600u);
  InstanceOwner owner;
  ASSERT_FALSE(json::Unmarshal(*ReadFile(owner_), &owner));
  EXPECT_EQ(owner.PID, ::getpid());
  // The stat inside sameExecutable follows /proc/self/exe to the running binary, so this matches
  // by device and inode even though the paths differ.
  EXPECT_TRUE(sameExecutable(owner.Executable, "/proc/self/exe"));
  EXPECT_TRUE(ReadFile(owner_)->starts_with("{\"pid\":"));

  // A second opening in the same process is refused; the owner file names this process, so no
  // owner is confirmed.
  const InstanceHeldError* e = held(AcquireDesktopInstance(lock_));
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->Owner().has_value());
  EXPECT_EQ(e->Message(), "Quelt is already running in another process");
  EXPECT_EQ(e->Marker(), "quelt-instance-held: null");

  // Closing releases it.
  ASSERT_FALSE(got->Close());
  EXPECT_TRUE(AcquireDesktopInstance(lock_).ok());
}

TEST_F(InstanceTest, OwnerIsConfirmedOnlyForALiveProcessOfTheRecordedExecutable) {
  holdWithFlock();
  const int64_t flock_pid = holder_->Pid();
  const std::string flock_exe = instanceProcessExecutable(flock_pid);
  // An empty path would turn the confirmed cases below into the "no executable" case.
  ASSERT_FALSE(flock_exe.empty());
  ASSERT_FALSE(Symlink(flock_exe, dir_ + "/link-to-flock"));

  // Each case changes what the owner file claims while flock keeps the lock throughout. The link
  // case differs as text and matches only by inode. PID 999999999 is above the largest PID Linux
  // hands out, so no process can have it.
  struct Case {
    const char* name;
    int64_t pid;
    std::string exe;
    bool confirmed;
  } cases[] = {
      {"live holder", flock_pid, flock_exe, true},
      {"recorded through a link", flock_pid, dir_ + "/link-to-flock", true},
      {"live process of another executable", flock_pid, "/usr/bin/sleep", false},
      {"dead pid", 999999999, flock_exe, false},
      {"no executable", flock_pid, "", false},
  };
  for (const Case& c : cases) {
    // A refused acquisition leaves the owner file alone, so each round sees exactly the record
    // written here.
    writeOwner(c.pid, c.exe);
    const InstanceHeldError* e = held(AcquireDesktopInstance(lock_));
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Owner().has_value(), c.confirmed) << c.name;
    if (c.confirmed) {
      EXPECT_EQ(e->Message(), "Quelt is already running in another process: " + c.exe + " (PID " +
                                  std::to_string(c.pid) + ")");
      EXPECT_TRUE(e->Marker().starts_with("quelt-instance-held: {\"pid\":" + std::to_string(c.pid) +
                                          ",\"executable\":"))
          << e->Marker();
    } else {
      EXPECT_EQ(e->Marker(), "quelt-instance-held: null") << c.name;
    }
  }
  // With no owner file the lock is still refused, only without a named holder.
  ASSERT_FALSE(Remove(owner_));
  EXPECT_FALSE(held(AcquireDesktopInstance(lock_))->Owner().has_value());

  // The holder dies: the next start takes the lock and rewrites the owner file.
  ASSERT_FALSE(holder_->Signal(SIGKILL));
  holder_->Wait(Background()).IgnoreError();
  // Clearing it keeps TearDown from signalling a process that has already been reaped.
  holder_.reset();
  // Puts a stale record in place, so the PID check at the end shows that the takeover rewrote it.
  writeOwner(flock_pid, flock_exe);
  // flock's child (sleep) shares the lock and may still be exiting after flock was reaped.
  Result<File> got = AcquireDesktopInstance(lock_);
  // Retries only while the lock is reported as held; another kind of error ends the loop at once
  // and fails the assertion below.
  for (int i = 0; i < 5000 && !got.ok() && As<InstanceHeldError>(got.err()) != nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    got = AcquireDesktopInstance(lock_);
  }
  ASSERT_TRUE(got.ok()) << got.err().Message();
  InstanceOwner owner;
  ASSERT_FALSE(json::Unmarshal(*ReadFile(owner_), &owner));
  EXPECT_EQ(owner.PID, ::getpid());
}

TEST_F(InstanceTest, LockPathMustBeARegularFile) {
  ASSERT_FALSE(MkdirAll(filepath::Dir(lock_), 0700));
  ASSERT_FALSE(WriteFile(dir_ + "/target", "", 0600));
  // The target is a regular file, so the refusal must come from looking at the link itself.
  ASSERT_FALSE(Symlink(dir_ + "/target", lock_));
  Result<File> got = AcquireDesktopInstance(lock_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().Message(), "desktop instance lock is not a regular file: " + lock_);
  ASSERT_FALSE(Remove(lock_));
  // A directory at the lock path takes the same refusal, with the same message.
  ASSERT_FALSE(Mkdir(lock_, 0700));
  got = AcquireDesktopInstance(lock_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().Message(), "desktop instance lock is not a regular file: " + lock_);
}

TEST_F(InstanceTest, PathLiesInTheUserHome) {
  Result<std::string> path = DesktopInstancePath();
  Result<std::string> home = UserHomeDir();
  ASSERT_TRUE(path.ok() && home.ok());
  EXPECT_EQ(*path, *home + "/.quelt-desktop/instance.lock");
}

}  // namespace
}  // namespace quelt::desktop
