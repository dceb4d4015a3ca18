#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"

namespace quelt {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Generous bound for waits that should end promptly; reaching it fails the test instead of
// hanging it.
constexpr auto kPatience = seconds(30);

const Time kStart = Date(2026, Month::kMarch, 5, 12, 0, 0, 0, Location::UTC());

std::optional<Time> RecvWithin(const Chan<Time>& c) {
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  return c.Recv(ctx);
}

TEST(FakeClock, StartsAtGivenTimeAndMovesOnlyWhenTold) {
  FakeClock clock(kStart);
  EXPECT_EQ(clock.Now(), kStart);
  EXPECT_EQ(clock.Now().Location(), Location::UTC());
  clock.Advance(seconds(90));
  EXPECT_EQ(clock.Now(), kStart.Add(seconds(90)));
  EXPECT_EQ(clock.Since(kStart), seconds(90));
  EXPECT_EQ(clock.Until(kStart), seconds(-90));
  clock.Advance(seconds(-5));  // time never runs backward through Advance
  EXPECT_EQ(clock.Now(), kStart.Add(seconds(90)));
  EXPECT_EQ(FakeClock().Now().Format(kRFC3339), "2024-01-01T00:00:00Z");
}

TEST(FakeClock, TimerFiresAtItsDueTime) {
  FakeClock clock(kStart);
  auto timer = clock.NewTimer(seconds(5));
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(seconds(4));
  EXPECT_FALSE(timer->C.TryRecv());
  clock.Advance(seconds(3));
  std::optional<Time> fired = timer->C.TryRecv();
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, kStart.Add(seconds(5)));  // its due time, not the end of the Advance
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(hours(1));
  EXPECT_FALSE(timer->C.TryRecv());  // one-shot
}

TEST(FakeClock, FiresInDueOrderWithNowAtEachDueTime) {
  FakeClock clock(kStart);
  std::vector<std::string> order;
  std::vector<nanoseconds> seen;
  auto record = [&](std::string name) {
    return [&, name] {
      order.push_back(name);
      seen.push_back(clock.Now().Sub(kStart));
    };
  };
  auto c = clock.AfterFunc(seconds(3), record("c"));
  auto a = clock.AfterFunc(seconds(1), record("a"));
  auto b1 = clock.AfterFunc(seconds(2), record("b1"));
  auto b2 = clock.AfterFunc(seconds(2), record("b2"));  // same time: armed order
  auto late = clock.AfterFunc(seconds(11), record("late"));
  auto now = clock.AfterFunc(seconds(0), record("now"));
  clock.Advance(seconds(10));
  EXPECT_EQ(order, (std::vector<std::string>{"now", "a", "b1", "b2", "c"}));
  EXPECT_EQ(seen,
            (std::vector<nanoseconds>{seconds(0), seconds(1), seconds(2), seconds(2), seconds(3)}));
  EXPECT_EQ(clock.Now(), kStart.Add(seconds(10)));
  EXPECT_EQ(clock.Waiters(), 1u);
}

// A callback that re-arms its own timer fires again within the same Advance, in order with
// the others.
TEST(FakeClock, RearmingCallbackInterleaves) {
  FakeClock clock(kStart);
  std::vector<std::string> order;
  std::unique_ptr<Timer> self;
  int runs = 0;
  self = clock.AfterFunc(seconds(2), [&] {
    order.push_back("self@" + std::to_string(clock.Since(kStart) / seconds(1)));
    if (++runs < 3) {
      EXPECT_FALSE(self->Reset(seconds(2)));
    }
  });
  auto other = clock.AfterFunc(seconds(3), [&] { order.push_back("other@3"); });
  clock.Advance(seconds(10));
  EXPECT_EQ(order, (std::vector<std::string>{"self@2", "other@3", "self@4", "self@6"}));
}

TEST(FakeClock, TimerStopAndResetResults) {
  FakeClock clock(kStart);
  {
    auto t = clock.NewTimer(seconds(1));
    EXPECT_TRUE(t->Stop());   // armed
    EXPECT_FALSE(t->Stop());  // already stopped
    clock.Advance(seconds(2));
    EXPECT_FALSE(t->C.TryRecv());
  }
  {
    // Fired but not received: Stop still keeps the value from the reader.
    auto t = clock.NewTimer(seconds(1));
    clock.Advance(seconds(1));
    EXPECT_TRUE(t->Stop());
    EXPECT_FALSE(t->C.TryRecv());
  }
  {
    // Fired and received: nothing left to stop.
    auto t = clock.NewTimer(seconds(1));
    clock.Advance(seconds(1));
    EXPECT_TRUE(t->C.TryRecv());
    EXPECT_FALSE(t->Stop());
    // Reset re-arms from now.
    EXPECT_FALSE(t->Reset(seconds(5)));
    clock.Advance(seconds(4));
    EXPECT_FALSE(t->C.TryRecv());
    clock.Advance(seconds(1));
    std::optional<Time> v = t->C.TryRecv();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, clock.Now());
    EXPECT_EQ(clock.Now(), kStart.Add(seconds(9)));
  }
  {
    // Reset of an armed timer moves it; Reset of a fired, unread one drops the stale time.
    auto t = clock.NewTimer(seconds(1));
    EXPECT_TRUE(t->Reset(seconds(3)));
    clock.Advance(seconds(2));
    EXPECT_FALSE(t->C.TryRecv());
    clock.Advance(seconds(1));
    EXPECT_TRUE(t->Reset(seconds(1)));
    EXPECT_FALSE(t->C.TryRecv());
    clock.Advance(seconds(1));
    std::optional<Time> v = t->C.TryRecv();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, clock.Now());
  }
  {
    // An AfterFunc timer: Stop is true only when it kept the function from running.
    int runs = 0;
    auto t = clock.AfterFunc(seconds(1), [&] { ++runs; });
    clock.Advance(seconds(1));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(t->Stop());
    EXPECT_FALSE(t->Reset(seconds(1)));
    EXPECT_TRUE(t->Stop());
    clock.Advance(seconds(5));
    EXPECT_EQ(runs, 1);
  }
  // Destroying a timer stops it.
  int runs = 0;
  clock.AfterFunc(seconds(1), [&] { ++runs; }).reset();
  clock.Advance(seconds(5));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClock, TickerKeepsPhaseAndDropsUnreadTicks) {
  FakeClock clock(kStart);
  auto ticker = clock.NewTicker(seconds(1));
  clock.Advance(seconds(1));
  std::optional<Time> tick = ticker->C.TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, kStart.Add(seconds(1)));
  // Three ticks while nobody reads: the first stays queued, the others are dropped.
  clock.Advance(milliseconds(3500));
  tick = ticker->C.TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, kStart.Add(seconds(2)));
  EXPECT_FALSE(ticker->C.TryRecv());
  // The phase is kept: the next tick is at 5s, not 4.5s + 1s.
  clock.Advance(milliseconds(500));
  tick = ticker->C.TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, kStart.Add(seconds(5)));

  // Reset restarts the period from now and drops an unread tick.
  clock.Advance(seconds(1));
  ticker->Reset(seconds(10));
  EXPECT_FALSE(ticker->C.TryRecv());
  clock.Advance(seconds(9));
  EXPECT_FALSE(ticker->C.TryRecv());
  clock.Advance(seconds(1));
  tick = ticker->C.TryRecv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, kStart.Add(seconds(16)));

  ticker->Stop();
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(minutes(1));
  EXPECT_FALSE(ticker->C.TryRecv());

  // A non-positive period never ticks until a positive one is set.
  auto idle = clock.NewTicker(seconds(0));
  clock.Advance(minutes(1));
  EXPECT_FALSE(idle->C.TryRecv());
  idle->Reset(seconds(2));
  clock.Advance(seconds(2));
  EXPECT_TRUE(idle->C.TryRecv());
  idle->Reset(-seconds(1));
  clock.Advance(minutes(1));
  EXPECT_FALSE(idle->C.TryRecv());
}

TEST(FakeClock, SetMovesForwardFiringAndBackwardNot) {
  FakeClock clock(kStart);
  int runs = 0;
  auto t = clock.AfterFunc(seconds(10), [&] { ++runs; });
  clock.Set(kStart.Add(-hours(1)));
  EXPECT_EQ(clock.Now(), kStart.Add(-hours(1)));
  EXPECT_EQ(runs, 0);
  // The timer kept its due time, an hour and ten seconds away now.
  clock.Set(kStart.Add(seconds(9)));
  EXPECT_EQ(runs, 0);
  clock.Set(kStart.Add(seconds(10)));
  EXPECT_EQ(runs, 1);
}

// A task sleeping on fake time wakes when the test advances past its deadline, with no real
// waiting.
TEST(FakeClock, SleepWakesOnAdvanceOrCancel) {
  FakeClock clock(kStart);
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  Chan<Error> done(2);
  TaskGroup tasks;
  tasks.Go([&, ctx = ctx] { done.TrySend(clock.Sleep(ctx, minutes(5))); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1, ctx).ok());
  clock.Advance(minutes(4));
  EXPECT_FALSE(done.TryRecv());
  clock.Advance(minutes(1));
  std::optional<Error> slept = done.Recv(ctx);
  ASSERT_TRUE(slept);
  EXPECT_TRUE(slept->ok());
  tasks.Wait();

  auto [sleep_ctx, stop_sleep] = WithCancel(ctx);
  tasks.Go([&, sleep_ctx = sleep_ctx] { done.TrySend(clock.Sleep(sleep_ctx, hours(1))); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1, ctx).ok());
  stop_sleep();
  slept = done.Recv(ctx);
  ASSERT_TRUE(slept);
  EXPECT_TRUE(Is(*slept, Canceled));
  tasks.Wait();
  EXPECT_EQ(clock.Waiters(), 0u);  // the abandoned sleep's timer is gone

  EXPECT_TRUE(clock.Sleep(ctx, seconds(0)).ok());
  EXPECT_TRUE(Is(clock.Sleep(sleep_ctx, seconds(0)), Canceled));
}

TEST(FakeClock, BlockUntilWaitersGivesUpWithItsContext) {
  FakeClock clock(kStart);
  auto t = clock.NewTimer(seconds(1));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(clock.BlockUntilWaiters(1, ctx).ok());  // already reached
  EXPECT_TRUE(Is(clock.BlockUntilWaiters(2, ctx), Canceled));
  auto [short_ctx, c2] = WithTimeout(Background(), milliseconds(20));
  EXPECT_TRUE(Is(clock.BlockUntilWaiters(2, short_ctx), DeadlineExceeded));
}

// After Stop returns, an AfterFunc function that was running has finished; Stop called from
// inside the function does not wait for itself.
TEST(FakeClock, StopWaitsForRunningFunction) {
  FakeClock clock(kStart);
  Chan<int> started(1), release(1);
  std::atomic<bool> finished{false};
  std::unique_ptr<Timer> t = clock.AfterFunc(seconds(1), [&] {
    started.TrySend(1);
    auto [ctx, cancel] = WithTimeout(Background(), kPatience);
    release.Recv(ctx);
    finished = true;
  });
  TaskGroup tasks;
  tasks.Go([&] { clock.Advance(seconds(1)); });
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  ASSERT_TRUE(started.Recv(ctx));
  // Let the releaser lag behind so Stop really has to wait.
  tasks.Go([&, &ctx = ctx] {
    SleepFor(ctx, milliseconds(30)).IgnoreError();
    release.TrySend(1);
  });
  EXPECT_FALSE(t->Stop());
  EXPECT_TRUE(finished);
  tasks.Wait();

  std::unique_ptr<Timer> self;
  bool stopped_inside = true;
  self = clock.AfterFunc(seconds(1), [&] { stopped_inside = self->Stop(); });
  clock.Advance(seconds(1));
  EXPECT_FALSE(stopped_inside);
}

TEST(RealClock, TimerFiresAndStops) {
  Clock& clock = RealClock();
  auto t = clock.NewTimer(milliseconds(1));
  EXPECT_TRUE(RecvWithin(t->C));
  EXPECT_FALSE(t->Stop());

  auto long_timer = clock.NewTimer(hours(1));
  EXPECT_TRUE(long_timer->Stop());
  EXPECT_FALSE(long_timer->Stop());
  // Reset of a stopped timer arms it again.
  EXPECT_FALSE(long_timer->Reset(milliseconds(1)));
  EXPECT_TRUE(RecvWithin(long_timer->C));
  // Reset of an armed timer moves it earlier.
  auto moved = clock.NewTimer(hours(1));
  EXPECT_TRUE(moved->Reset(microseconds(10)));
  EXPECT_TRUE(RecvWithin(moved->C));
  // A non-positive duration fires at once.
  auto now = clock.NewTimer(-seconds(1));
  EXPECT_TRUE(RecvWithin(now->C));
}

TEST(RealClock, TickerTicksUntilStopped) {
  Clock& clock = RealClock();
  auto ticker = clock.NewTicker(milliseconds(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RecvWithin(ticker->C));
  ticker->Stop();
  EXPECT_FALSE(ticker->C.TryRecv());  // Stop emptied the channel and no tick follows it
  ticker->Reset(milliseconds(1));
  EXPECT_TRUE(RecvWithin(ticker->C));
}

TEST(RealClock, AfterFuncAndSleep) {
  Clock& clock = RealClock();
  Chan<int> ran(1);
  auto t = clock.AfterFunc(microseconds(100), [&] { ran.TrySend(7); });
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  EXPECT_EQ(ran.Recv(ctx), 7);
  EXPECT_FALSE(t->Stop());

  EXPECT_TRUE(clock.Sleep(ctx, microseconds(100)).ok());
  auto [short_ctx, stop] = WithTimeout(ctx, milliseconds(5));
  EXPECT_TRUE(Is(clock.Sleep(short_ctx, hours(1)), DeadlineExceeded));
}

// Many timers reset and stopped from several tasks while the timer thread fires them: the
// answers of Reset and Stop must account for every run exactly. Stop true means it kept a run
// from happening (none follows later); false means the last arming ran, and every run has
// finished once Stop returns.
TEST(RealClock, StopAnswerIsExactUnderConcurrency) {
  Clock& clock = RealClock();
  constexpr int kTasks = 6;
  constexpr int kTimersPerTask = 300;
  struct Runs {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
  };
  std::atomic<int> wrong{0};
  std::atomic<int> prevented{0};
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Runs>, int>> settled;  // runs and their final count
  TaskGroup tasks;
  for (int task = 0; task < kTasks; ++task) {
    tasks.Go([&, task] {
      std::minstd_rand rng(task + 1);
      for (int i = 0; i < kTimersPerTask; ++i) {
        auto runs = std::make_shared<Runs>();
        auto t = clock.AfterFunc(microseconds(rng() % 200), [runs] {
          runs->started.fetch_add(1);
          runs->finished.fetch_add(1);
        });
        int expected = 0;
        // Reset false: the first arming already fired, and the new one may fire too.
        if (rng() % 3 == 0 && !t->Reset(microseconds(rng() % 100))) ++expected;
        std::this_thread::sleep_for(microseconds(rng() % 150));
        if (t->Stop()) {
          ++prevented;
        } else {
          ++expected;
        }
        if (runs->started.load() != expected || runs->finished.load() != expected) ++wrong;
        t.reset();
        std::lock_guard<std::mutex> lock(mu);
        settled.emplace_back(runs, expected);
      }
    });
  }
  tasks.Wait();
  for (const auto& [runs, expected] : settled) {
    if (runs->started.load() != expected) ++wrong;
  }
  EXPECT_EQ(wrong.load(), 0);
  // Both outcomes happened, or the test did not exercise the race.
  EXPECT_GT(prevented.load(), 0);
  EXPECT_LT(prevented.load(), kTasks * kTimersPerTask);
}

}  // namespace
}  // namespace quelt
