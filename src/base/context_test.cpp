#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/task.h"

namespace quelt {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kPatience = seconds(30);

// Waits for ctx with a bound, so a context that never ends fails the test instead of hanging.
bool Ends(const Context& ctx) { return ctx.WaitFor(kPatience); }

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
  bool ran = false;
  AfterDoneHandle h = bg.AfterDone([&] { ran = true; });
  EXPECT_FALSE(h.Stop());
  EXPECT_FALSE(ran);
  EXPECT_EQ(Context().Value(&ran), nullptr);
}

TEST(Context, CancelReachesEveryDescendantAndNoAncestor) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  Context valued_grandchild = WithValue(grandchild, &cancel_parent, 1);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(valued_grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), Canceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  cancel_parent();  // twice is harmless
  EXPECT_TRUE(Is(parent.Err(), Canceled));
  EXPECT_EQ(parent.Err().Message(), "context canceled");
  EXPECT_TRUE(sibling.Done());
  // A context ended once keeps its first error.
  EXPECT_TRUE(Is(child.Err(), Canceled));

  // A child of an ended context is born ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(late.Err(), Canceled));
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(5));
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(Ends(child));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  // The child ends with its parent's reason.
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded));
  cancel();  // cancelling afterwards does not change the reason
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded));

  // A deadline already past ends the context at once.
  auto [past, cancel_past] = WithDeadline(Background(), Context::Clock::now() - seconds(1));
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(past.Err(), DeadlineExceeded));

  // Cancelling before the deadline gives Canceled.
  auto [early, cancel_early] = WithTimeout(Background(), hours(1));
  cancel_early();
  EXPECT_TRUE(Is(early.Err(), Canceled));
}

TEST(Context, DeadlinesAreInheritedAndOnlyShortened) {
  const auto soon = Context::Clock::now() + hours(2);
  auto [ctx, cancel] = WithDeadline(Background(), soon);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), soon);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), soon);
  auto [later, cancel_later] = WithDeadline(ctx, soon + hours(1));
  EXPECT_EQ(later.Deadline(), soon);
  auto [sooner, cancel_sooner] = WithDeadline(ctx, soon - hours(1));
  EXPECT_EQ(sooner.Deadline(), soon - hours(1));
  EXPECT_FALSE(sooner.Done());
  EXPECT_EQ(WithValue(sooner, &soon, 1).Deadline(), soon - hours(1));
}

// Time-outs too long to represent as a time point mean "no practical deadline", not an
// overflow.
TEST(Context, HugeTimeoutsAreSafe) {
  auto [ctx, cancel] = WithTimeout(Background(), nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  auto [far, cancel_far] = WithDeadline(Background(), Context::Clock::time_point::max());
  EXPECT_FALSE(far.Done());
  EXPECT_FALSE(ctx.WaitFor(milliseconds(1)));

  // Long waits still end when the context does.
  TaskGroup tasks;
  tasks.Go([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(5));
    cancel();
  });
  EXPECT_TRUE(Is(SleepFor(ctx, nanoseconds::max()), Canceled));
  EXPECT_TRUE(ctx.WaitFor(hours(24 * 365 * 200)));
  tasks.Wait();
}

TEST(Context, ValuesAndWithoutCancel) {
  static const int kUser = 0, kRequest = 0, kMissing = 0;
  auto [root, cancel] = WithCancel(Background());
  Context a = WithValue(root, &kUser, std::string("ana"));
  Context b = WithValue(a, &kRequest, 42);
  Context shadow = WithValue(b, &kUser, std::string("bo"));
  auto [child, cancel_child] = WithCancel(shadow);

  ASSERT_NE(child.ValueAs<std::string>(&kUser), nullptr);
  EXPECT_EQ(*child.ValueAs<std::string>(&kUser), "bo");
  EXPECT_EQ(*b.ValueAs<std::string>(&kUser), "ana");
  EXPECT_EQ(*child.ValueAs<int>(&kRequest), 42);
  EXPECT_EQ(child.ValueAs<int>(&kUser), nullptr);  // wrong type
  EXPECT_EQ(child.Value(&kMissing), nullptr);
  EXPECT_EQ(root.Value(&kUser), nullptr);  // values never flow upward

  // WithoutCancel keeps the values but neither the cancellation nor the deadline.
  auto [timed, cancel_timed] = WithTimeout(child, hours(1));
  Context detached = WithoutCancel(timed);
  cancel();
  EXPECT_TRUE(timed.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_TRUE(detached.Err().ok());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(*detached.ValueAs<std::string>(&kUser), "bo");
  EXPECT_EQ(*detached.ValueAs<int>(&kRequest), 42);
  // Its own children can still be cancelled.
  auto [work, cancel_work] = WithCancel(detached);
  EXPECT_FALSE(work.Done());
  cancel_work();
  EXPECT_TRUE(work.Done());
  EXPECT_EQ(*work.ValueAs<int>(&kRequest), 42);
}

TEST(AfterDone, RunsOnceOnTheCancellingThread) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  std::thread::id ran_on;
  AfterDoneHandle h = ctx.AfterDone([&, &ctx = ctx] {
    ++runs;
    ran_on = std::this_thread::get_id();
    EXPECT_TRUE(ctx.Done());  // the context already reads as done
  });
  std::vector<int> order;
  AfterDoneHandle h1 = ctx.AfterDone([&] { order.push_back(1); });
  AfterDoneHandle h2 = ctx.AfterDone([&] { order.push_back(2); });
  EXPECT_EQ(runs, 0);
  std::thread::id canceller;
  TaskGroup tasks;
  tasks.Go([&, cancel = cancel] {
    canceller = std::this_thread::get_id();
    cancel();
    cancel();
  });
  tasks.Wait();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, canceller);
  EXPECT_EQ(order.size(), 2u);
  EXPECT_FALSE(h.Stop());  // already ran
}

TEST(AfterDone, RunsAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  int runs = 0;
  std::thread::id ran_on;
  AfterDoneHandle h = ctx.AfterDone([&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(h.Stop());
}

TEST(AfterDone, StopUnregisters) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  AfterDoneHandle stopped = ctx.AfterDone([&] { ++runs; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  {
    AfterDoneHandle dropped = ctx.AfterDone([&] { runs += 10; });
  }
  // Moving a handle moves the registration; assigning over a handle unregisters its old one.
  AfterDoneHandle kept = ctx.AfterDone([&] { runs += 100; });
  AfterDoneHandle moved = std::move(kept);
  EXPECT_FALSE(kept.Stop());
  AfterDoneHandle replaced = ctx.AfterDone([&] { runs += 1000; });
  replaced = ctx.AfterDone([&] { runs += 10000; });
  cancel();
  EXPECT_EQ(runs, 100 + 10000);
}

// After Stop returns, a callback that was running has finished. Stop from inside the callback,
// on itself or on a later callback of the same context, does not deadlock.
TEST(AfterDone, StopWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [patience, stop_patience] = WithTimeout(Background(), kPatience);
  Chan<int> started(1), release(1);
  std::atomic<bool> finished{false};
  AfterDoneHandle h = ctx.AfterDone([&, &patience = patience] {
    started.TrySend(1);
    release.Recv(patience);
    finished = true;
  });
  TaskGroup tasks;
  tasks.Go([cancel = cancel] { cancel(); });
  ASSERT_TRUE(started.Recv(patience));
  tasks.Go([&, &patience = patience] {
    // Lag behind so that Stop below really waits.
    SleepFor(patience, milliseconds(30)).IgnoreError();
    release.TrySend(1);
  });
  EXPECT_FALSE(h.Stop());
  EXPECT_TRUE(finished);
  tasks.Wait();

  auto [ctx2, cancel2] = WithCancel(Background());
  AfterDoneHandle self, later;
  bool self_stop = true, later_stop = false, later_ran = false;
  self = ctx2.AfterDone([&] {
    self_stop = self.Stop();
    later_stop = later.Stop();
  });
  later = ctx2.AfterDone([&] { later_ran = true; });
  cancel2();
  EXPECT_FALSE(self_stop);
  EXPECT_TRUE(later_stop);
  EXPECT_FALSE(later_ran);
}

TEST(Context, WaitWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.WaitFor(milliseconds(1)));
  TaskGroup tasks;
  std::atomic<bool> woke{false};
  tasks.Go([&, ctx = ctx] {
    ctx.Wait();
    woke = true;
  });
  cancel();
  tasks.Wait();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(Is(SleepFor(ctx, hours(1)), Canceled));
  EXPECT_TRUE(SleepFor(Background(), milliseconds(1)).ok());
}

// Children created while their parent is being cancelled from other tasks all end, each with
// the parent's reason. A callback runs only while its handle lives, and Stop's answer says
// whether it ran.
TEST(Context, CancellationRacesWithChildCreation) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel] = WithCancel(Background());
    constexpr int kTasks = 4, kChildren = 50;
    std::vector<std::vector<Context>> made(kTasks);
    std::atomic<int> callbacks{0}, ran_per_stop{0};
    std::vector<std::vector<std::pair<std::shared_ptr<std::atomic<int>>, int>>> dropped(kTasks);
    TaskGroup tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.Go([&, t, parent = parent, cancel = cancel] {
        for (int i = 0; i < kChildren; ++i) {
          auto [child, cancel_child] = WithCancel(parent);
          auto [timed, cancel_timed] = WithTimeout(child, hours(1));
          auto runs = std::make_shared<std::atomic<int>>(0);
          {
            AfterDoneHandle h = timed.AfterDone([runs] { ++*runs; });
          }
          dropped[t].emplace_back(runs, runs->load());
          AfterDoneHandle kept = timed.AfterDone([&] { ++callbacks; });
          made[t].push_back(timed);
          if (i % 7 == 0) cancel_child();
          if (i == kChildren / 2 && t == 0) cancel();
          ASSERT_TRUE(Ends(timed));
          // Stop false means the callback ran and has finished.
          if (!kept.Stop()) ++ran_per_stop;
        }
      });
    }
    tasks.Go([cancel = cancel] { cancel(); });
    tasks.Wait();
    for (const auto& list : made) {
      for (const Context& c : list) {
        ASSERT_TRUE(c.Done());
        EXPECT_TRUE(Is(c.Err(), Canceled));
      }
    }
    EXPECT_EQ(callbacks.load(), ran_per_stop.load());
    for (const auto& list : dropped) {
      for (const auto& [runs, at_drop] : list) {
        EXPECT_LE(at_drop, 1);
        EXPECT_EQ(runs->load(), at_drop);  // nothing ran after the handle was gone
      }
    }
  }
}

// Contexts and timers released while the process exits still reach the timer service. They are
// held by objects made before the service is first used, so they are released after anything
// the first use made would have been destroyed. The child is a fresh process (the threadsafe
// style runs the test binary again), so no earlier test has started the service.
TEST(ContextDeathTest, ReleasedDuringExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct HeldUntilExit {
          Context released;  // dropped without being cancelled
          Context cancelled;
          CancelFunc cancel;  // called by an exit handler
          std::unique_ptr<Timer> timer;
        };
        static HeldUntilExit held;
        std::atexit([] { held.cancel(); });

        held.released = WithTimeout(Background(), hours(1)).first;
        std::tie(held.cancelled, held.cancel) = WithTimeout(Background(), hours(1));
        held.timer = RealClock().NewTimer(hours(1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quelt
