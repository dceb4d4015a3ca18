#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "base/chan.h"
#include "base/context.h"

namespace quelt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kPatience = seconds(30);

TEST(TaskGroup, WaitJoinsEveryTask) {
  TaskGroup group;
  std::atomic<int> done{0};
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  Chan<int> gate(1);
  for (int i = 0; i < 8; ++i) {
    group.Go([&, ctx = ctx] {
      gate.Recv(ctx);  // each task waits for the one before it to open the gate
      ++done;
      gate.TrySend(1);
    });
  }
  EXPECT_EQ(group.Size(), 8u);
  gate.TrySend(1);
  group.Wait();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(group.Size(), 0u);
  group.Wait();  // nothing left: returns at once
  EXPECT_FALSE(ctx.Done());
}

TEST(TaskGroup, FinishedTasksAreReapedWithoutWait) {
  // A long-lived owner starting one short task after another must not hold every finished
  // thread until it finally waits.
  TaskGroup group;
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  Chan<int> done(1);
  for (int i = 0; i < 100; ++i) {
    group.Go([&done, ctx = ctx] { done.Send(ctx, 1).IgnoreError(); });
    ASSERT_TRUE(done.Recv(ctx).has_value());
  }
  EXPECT_LT(group.Size(), 50u);
  group.Wait();
  EXPECT_EQ(group.Size(), 0u);
}

TEST(TaskGroup, WaitJoinsTasksStartedByTasks) {
  std::atomic<int> done{0};
  {
    TaskGroup group;
    group.Go([&] {
      group.Go([&] {
        group.Go([&] { ++done; });
        ++done;
      });
      ++done;
    });
    group.Wait();
    EXPECT_EQ(done.load(), 3);
  }
  {
    // The destructor joins too.
    TaskGroup group;
    group.Go([&] { group.Go([&] { ++done; }); });
  }
  EXPECT_EQ(done.load(), 4);
}

// A task may wait on its own group: it joins the others, and its owner still joins it, so it
// never outlives the group.
TEST(TaskGroup, TaskWaitingOnItsGroupIsStillJoinedByTheOwner) {
  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  std::atomic<bool> sibling_done{false}, finished{false};
  Chan<int> registered(1), inner_wait_over(1), release(1);
  TaskGroup group;
  group.Go([&, ctx = ctx] {
    registered.Recv(ctx);  // our own handle is in the group by now
    group.Go([&] { sibling_done = true; });
    group.Wait();
    EXPECT_TRUE(sibling_done);
    inner_wait_over.TrySend(1);
    release.Recv(ctx);
    finished = true;
  });
  registered.TrySend(1);
  ASSERT_TRUE(inner_wait_over.Recv(ctx));
  TaskGroup releaser;
  releaser.Go([&, ctx = ctx] {
    SleepFor(ctx, milliseconds(30)).IgnoreError();
    release.TrySend(1);
  });
  group.Wait();
  EXPECT_TRUE(finished);
  releaser.Wait();
}

// Every item is visited exactly once, in consecutive ranges, whatever the split.
TEST(ForEachShare, CoversEveryItemOnce) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{100}, size_t{1001}}) {
    for (size_t min_share : {size_t{0}, size_t{1}, size_t{3}, size_t{5000}}) {
      std::vector<std::atomic<int>> seen(n);
      std::atomic<int> calls{0};
      ForEachShare(n, min_share, [&](size_t begin, size_t end) {
        EXPECT_LT(begin, end);
        ++calls;
        for (size_t i = begin; i < end; ++i) ++seen[i];
      });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << n << " " << i;
      if (n == 0) {
        EXPECT_EQ(calls.load(), 0);
      } else if (min_share >= n) {
        EXPECT_EQ(calls.load(), 1) << n;
      }
    }
  }
}

TEST(TaskGroupDeathTest, ThrowingTaskAbortsWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TaskGroup group;
        group.Go([] { throw std::runtime_error("boom"); });
        group.Wait();
      },
      "task threw: boom");
}

// Workers draining a queue until their context ends, under a group that the owner joins after
// cancelling: the shape every long-running loop of the system takes.
TEST(TaskGroup, WorkersStopWithTheirContext) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [patience, stop] = WithTimeout(Background(), kPatience);
  Chan<int> work(16), all_handled(1);
  std::atomic<int> handled{0};
  TaskGroup workers;
  for (int i = 0; i < 4; ++i) {
    workers.Go([&, ctx = ctx] {
      while (std::optional<int> item = work.Recv(ctx)) {
        if (handled.fetch_add(*item) + *item == 100) all_handled.TrySend(1);
      }
    });
  }
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(work.Send(patience, 1).ok());
  ASSERT_TRUE(all_handled.Recv(patience));
  // The workers are now blocked on an empty queue; only the context can end them.
  cancel();
  workers.Wait();
  EXPECT_EQ(handled.load(), 100);
  EXPECT_EQ(workers.Size(), 0u);
  EXPECT_FALSE(work.Closed());
}

}  // namespace
}  // namespace quelt
