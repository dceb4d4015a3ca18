#include "filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/task.h"
#include "testutil/self_process.h"

namespace quelt::filelock {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The environment variable that turns the helper test below into a lock-holding child.
constexpr char kChildLockEnv[] = "QUELT_FILELOCK_TEST_CHILD_LOCK";

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "filelock-test-*");
    ASSERT_TRUE(dir.ok()) << dir.err().Message();
    dir_ = *dir;
    lock_path_ = filepath::Join(dir_, "x.lock");
  }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }

  File OpenLock() {
    Result<File> f = File::Open(lock_path_, O_RDWR | O_CREAT, 0600);
    EXPECT_TRUE(f.ok()) << f.err().Message();
    return f.ok() ? std::move(*f) : File();
  }

  std::string dir_;
  std::string lock_path_;
};

TEST_F(FileLockTest, SecondOpenInSameProcessIsRefusedUntilReleased) {
  File first = OpenLock();
  File second = OpenLock();
  Result<bool> got = TryLock(&first);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);

  // Contention is a false result, never an error.
  got = TryLock(&second);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_FALSE(*got);

  ASSERT_TRUE(Unlock(&first).ok());
  got = TryLock(&second);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);

  // Closing the holder releases the lock as well.
  ASSERT_TRUE(second.Close().ok());
  got = TryLock(&first);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
}

TEST_F(FileLockTest, NullFileIsBadDescriptor) {
  Result<bool> got = TryLock(nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().Message(), "bad file descriptor");
  EXPECT_EQ(Unlock(nullptr).Message(), "bad file descriptor");

  // A failure other than contention ends LockWithin at once: on a fake clock that nobody moves,
  // any wait would run into the context's deadline instead.
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(30));
  EXPECT_EQ(LockWithin(ctx, nullptr, seconds(10), clock).Message(), "bad file descriptor");
  cancel();
}

TEST_F(FileLockTest, LockWithinWithoutWaiting) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(30));
  File holder = OpenLock();
  File waiter = OpenLock();

  // A free lock is taken on the first attempt.
  ASSERT_TRUE(LockWithin(ctx, &holder, seconds(1), clock).ok());

  // A zero or negative limit makes exactly one attempt.
  for (nanoseconds limit : {nanoseconds(0), nanoseconds(-seconds(5))}) {
    Error err = LockWithin(ctx, &waiter, limit, clock);
    EXPECT_TRUE(Is(err, ErrLockTimeout)) << err.Message();
    EXPECT_EQ(err.Message(), "file is locked by another process");
  }
  EXPECT_EQ(clock.Waiters(), 0u);
  cancel();
}

// Drives LockWithin on a fake clock against a lock held throughout, checking each wait's exact
// length: the timer must still be armed one nanosecond before the expected delay and fire at it.
TEST_F(FileLockTest, LockWithinBacksOffThenTimesOut) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  File holder = OpenLock();
  File waiter = OpenLock();
  ASSERT_TRUE(*TryLock(&holder));

  Error result;
  Time finished;
  TaskGroup tasks;
  tasks.Go([&, ctx = ctx] {
    result = LockWithin(ctx, &waiter, seconds(1), clock);
    finished = clock.Now();
  });

  const std::vector<milliseconds> expected = {
      milliseconds(5),   milliseconds(10),  milliseconds(20),  milliseconds(40), milliseconds(80),
      milliseconds(160), milliseconds(320), milliseconds(320), milliseconds(320)};
  for (milliseconds delay : expected) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1, ctx).ok()) << "no wait of " << delay.count() << " ms";
    clock.Advance(delay - nanoseconds(1));
    EXPECT_EQ(clock.Waiters(), 1u) << "a wait differs from " << delay.count() << " ms";
    clock.Advance(nanoseconds(1));
  }
  tasks.Wait();
  EXPECT_TRUE(Is(result, ErrLockTimeout)) << result.Message();
  EXPECT_EQ(finished.Sub(start), milliseconds(1275));
  EXPECT_EQ(clock.Waiters(), 0u);
  cancel();
}

TEST_F(FileLockTest, LockWithinGetsLockReleasedDuringWait) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  File holder = OpenLock();
  File waiter = OpenLock();
  ASSERT_TRUE(*TryLock(&holder));

  Error result = NewError("not run");
  TaskGroup tasks;
  tasks.Go([&, ctx = ctx] { result = LockWithin(ctx, &waiter, seconds(10), clock); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1, ctx).ok());
  ASSERT_TRUE(Unlock(&holder).ok());
  clock.Advance(milliseconds(5));
  tasks.Wait();
  EXPECT_TRUE(result.ok()) << result.Message();
  Result<bool> got = TryLock(&holder);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  cancel();
}

TEST_F(FileLockTest, LockWithinStopsWhenContextEnds) {
  FakeClock clock;
  auto [guard, guard_cancel] = WithTimeout(Background(), seconds(60));
  auto [ctx, cancel] = WithCancel(guard);
  File holder = OpenLock();
  File waiter = OpenLock();
  ASSERT_TRUE(*TryLock(&holder));

  Error result;
  TaskGroup tasks;
  tasks.Go([&, ctx = ctx] { result = LockWithin(ctx, &waiter, seconds(10), clock); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1, guard).ok());
  cancel();
  tasks.Wait();
  EXPECT_TRUE(Is(result, Canceled)) << result.Message();
  guard_cancel();
}

// A second process holding the lock: this test binary run again with only the helper test
// selected. The child reports "locked" on descriptor 3 and holds the lock until its standard
// input closes.
class LockHolder {
 public:
  static Result<std::unique_ptr<LockHolder>> Start(const std::string& lock_path) {
    QUELT_ASSIGN_OR_RETURN(auto status, NewPipe());
    QUELT_ASSIGN_OR_RETURN(auto cmd,
                           testutil::NewSelfTestCommand("FileLockChild.DISABLED_HoldLock"));
    auto holder = std::make_unique<LockHolder>(std::move(cmd));
    holder->cmd_->Setenv(kChildLockEnv, lock_path);
    holder->cmd_->SetStdin(Stdio::Piped()).SetStdout(Stdio::Null());
    holder->cmd_->AddExtraFd(status.second.Fd());
    QUELT_RETURN_IF_ERROR(holder->cmd_->Start());
    QUELT_RETURN_IF_ERROR(status.second.Close());
    auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
    Result<std::string> said = status.first.ReadAll(ctx);
    cancel();
    QUELT_RETURN_IF_ERROR(said.err());
    if (*said != "locked\n") return NewError("child did not take the lock: " + *said);
    return holder;
  }

  explicit LockHolder(std::unique_ptr<Command> cmd) : cmd_(std::move(cmd)) {}

  Command& cmd() { return *cmd_; }

 private:
  std::unique_ptr<Command> cmd_;
};

TEST(FileLockChild, DISABLED_HoldLock) {
  std::string path = Getenv(kChildLockEnv);
  if (path.empty()) GTEST_SKIP() << "runs only as the child of a cross-process test";
  Result<File> f = File::Open(path, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f.ok()) << f.err().Message();
  Result<bool> got = TryLock(&*f);
  ASSERT_TRUE(got.ok() && *got);
  ASSERT_EQ(::write(3, "locked\n", 7), 7);
  ::close(3);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

TEST_F(FileLockTest, OtherProcessHoldsLockUntilItExits) {
  Result<std::unique_ptr<LockHolder>> child = LockHolder::Start(lock_path_);
  ASSERT_TRUE(child.ok()) << child.err().Message();
  File mine = OpenLock();
  Result<bool> got = TryLock(&mine);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  Error err = LockWithin(ctx, &mine, milliseconds(20));
  EXPECT_TRUE(Is(err, ErrLockTimeout)) << err.Message();

  // The child exits once its input closes; the lock is ours as soon as it has gone.
  ASSERT_TRUE((*child)->cmd().Stdin()->Close().ok());
  err = LockWithin(ctx, &mine, seconds(30));
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE((*child)->cmd().Wait(ctx).ok());
  cancel();
}

TEST_F(FileLockTest, KilledHolderReleasesLock) {
  Result<std::unique_ptr<LockHolder>> child = LockHolder::Start(lock_path_);
  ASSERT_TRUE(child.ok()) << child.err().Message();
  File mine = OpenLock();
  ASSERT_FALSE(*TryLock(&mine));
  ASSERT_TRUE((*child)->cmd().Kill().ok());
  auto [ctx, cancel] = WithTimeout(Background(), seconds(60));
  Error waited = (*child)->cmd().Wait(ctx);
  EXPECT_NE(As<ExitError>(waited), nullptr) << waited.Message();
  Result<bool> got = TryLock(&mine);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
  cancel();
}

}  // namespace
}  // namespace quelt::filelock
