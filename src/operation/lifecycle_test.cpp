/*
 * Takes a Lifecycle through admission, drain, resume and close, and checks the context Finalize
 * hands out. Except in the budget test, operations get an hour, so an end seen sooner comes from
 * the event under test and not from the timeout. Contexts expire in real time, while two drain
 * tests put a FakeClock behind the polling ticker to decide when a tick arrives. Each admitted
 * operation is finished through its done function before its Lifecycle is destroyed.
 */
#include "operation/lifecycle.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace quelt::operation {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = 1h;
// Upper bound for waits that should succeed much sooner; it is used up only when a test fails.
constexpr auto kGenerous = 10s;

// Ends with Canceled, whereas `expired` below ends with DeadlineExceeded, so the table can tell
// whose error Begin returned.
Context Ended() {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  return ctx;
}

TEST(LifecycleTest, BeginRefusals) {
  // A negative timeout puts the deadline in the past, so the context has ended without any
  // waiting.
  auto [expired, stop] = WithTimeout(Background(), -1s);
  struct Case {
    std::string name;
    Context request, service;
    std::function<void(Lifecycle&)> setup;
    Error want;
  };
  const std::vector<Case> cases = {
      // The request's own end wins over everything else.
      {"request ended while draining", Ended(), Background(),
       [](Lifecycle& l) { ASSERT_TRUE(l.Drain(Background()).ok()); }, Canceled},
      {"request expired", expired, Ended(), nullptr, DeadlineExceeded},
      {"service ended", Background(), expired, nullptr, DeadlineExceeded},
      {"draining", Background(), Background(),
       [](Lifecycle& l) { ASSERT_TRUE(l.Drain(Background()).ok()); }, Canceled},
      {"closed", Background(), Background(),
       [](Lifecycle& l) { ASSERT_TRUE(l.Close(Background()).ok()); }, Canceled},
      {"closed then resumed", Background(), Background(),
       [](Lifecycle& l) {
         ASSERT_TRUE(l.Close(Background()).ok());
         // Resume clears only the draining flag; the closed flag stays set and Begin still
         // refuses.
         l.Resume();
       },
       Canceled},
  };
  for (const Case& c : cases) {
    // Draining and closed persist in a Lifecycle, so each case needs its own.
    Lifecycle l;
    if (c.setup) c.setup(l);
    Result<Admitted> op = l.Begin(c.request, c.service, kLong);
    ASSERT_FALSE(op.ok()) << c.name;
    EXPECT_EQ(op.err(), c.want) << c.name;
  }
}

TEST(LifecycleTest, ResumeAdmitsAgainAfterADrain) {
  Lifecycle l;
  ASSERT_TRUE(l.Drain(Background()).ok());
  EXPECT_EQ(l.Begin(Background(), Background(), kLong).err(), Canceled);
  l.Resume();
  Result<Admitted> op = l.Begin(Background(), Background(), kLong);
  ASSERT_TRUE(op.ok());
  op->done();
}

TEST(LifecycleTest, OperationContextOutlivesTheRequestButNotTheService) {
  Lifecycle l;
  // The address identifies the value in the context; the 0 stored here plays no part.
  const int key = 0;
  auto [request, cancel_request] = WithCancel(WithValue(Background(), &key, std::string("v")));
  auto [service, cancel_service] = WithCancel(Background());
  Result<Admitted> op = l.Begin(request, service, kLong);
  ASSERT_TRUE(op.ok());

  cancel_request();
  EXPECT_FALSE(op->ctx.Done());
  ASSERT_NE(op->ctx.ValueAs<std::string>(&key), nullptr);
  EXPECT_EQ(*op->ctx.ValueAs<std::string>(&key), "v");

  // The AfterDone link passes this on to the operation's own cancel, hence Canceled below.
  // Waiting, rather than checking at once, allows for a callback that has not run yet.
  cancel_service();
  EXPECT_TRUE(op->ctx.WaitFor(kGenerous));
  EXPECT_EQ(op->ctx.Err(), Canceled);
  op->done();
  op->done();  // a second call is harmless
  // Succeeds only because done removed the operation from the active map.
  EXPECT_TRUE(l.Drain(Background()).ok());
}

TEST(LifecycleTest, OperationContextExpiresWithItsBudget) {
  Lifecycle l;
  Result<Admitted> op = l.Begin(Background(), Background(), 20ms);
  ASSERT_TRUE(op.ok());
  ASSERT_TRUE(op->ctx.Deadline().has_value());
  EXPECT_TRUE(op->ctx.WaitFor(kGenerous));
  EXPECT_EQ(op->ctx.Err(), DeadlineExceeded);
  op->done();
}

TEST(LifecycleTest, DoneEndsTheOperation) {
  Lifecycle l;
  Result<Admitted> op = l.Begin(Background(), Background(), kLong);
  ASSERT_TRUE(op.ok());
  op->done();
  EXPECT_TRUE(op->ctx.Done());
  EXPECT_TRUE(l.Drain(Background()).ok());
}

TEST(LifecycleTest, DrainWithNothingActiveReturnsWithoutATick) {
  FakeClock clock;
  Lifecycle l;
  l.SetClock(clock);
  // The fake clock never moves, so a drain that waited for a tick would never return.
  EXPECT_TRUE(l.Drain(Background()).ok());
}

TEST(LifecycleTest, DrainReturnsOnTheTickAfterTheLastOperationEnds) {
  FakeClock clock;
  const Time start = clock.Now();
  Lifecycle l;
  l.SetClock(clock);
  Result<Admitted> op = l.Begin(Background(), Background(), kLong);
  ASSERT_TRUE(op.ok());

  // Drain blocks while the operation is active, so it runs on its own thread and this one moves
  // the clock.
  auto drained = std::async(std::launch::async, [&] {
    Error err = l.Drain(Background());
    return std::make_pair(err, clock.Since(start));
  });
  auto [ctx, stop] = WithTimeout(Background(), kGenerous);
  // The clock must stand still until Drain has created its ticker; moving it earlier would shift
  // the ticks away from 10, 20, 30 and 40 ms.
  ASSERT_TRUE(clock.BlockUntilWaiters(1, ctx).ok());
  for (int i = 0; i < 3; ++i) clock.Advance(10ms);
  // Now at 35 ms, between two ticks, with the operation still active: the drain cannot have
  // returned.
  clock.Advance(5ms);
  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout);
  op->done();
  // A tick still unread from before the operation ended may end the drain at once; otherwise
  // the next one (at 40 ms) does.
  clock.Advance(5ms);
  auto [err, elapsed] = drained.get();
  EXPECT_TRUE(err.ok());
  // 35 ms is when done was called, and 40 ms is as far as the clock was moved.
  EXPECT_GE(elapsed, 35ms);
  EXPECT_LE(elapsed, 40ms);
}

TEST(LifecycleTest, DrainGivesUpWhenItsContextEnds) {
  Lifecycle l;
  Result<Admitted> op = l.Begin(Background(), Background(), kLong);
  ASSERT_TRUE(op.ok());
  auto [ctx, stop] = WithTimeout(Background(), 30ms);
  // Polls keep finding the operation active until ctx ends the wait for the next tick, and Drain
  // returns ctx's error.
  EXPECT_EQ(l.Drain(ctx), DeadlineExceeded);
  // Admission stays stopped and the operation runs on.
  EXPECT_EQ(l.Begin(Background(), Background(), kLong).err(), Canceled);
  EXPECT_FALSE(op->ctx.Done());
  op->done();
}

TEST(LifecycleTest, CloseCancelsEveryOperationAndWaitsForItsDone) {
  Lifecycle l;
  TaskGroup workers;
  std::atomic<int> finished{0};
  std::vector<Context> contexts;
  for (int i = 0; i < 3; ++i) {
    Result<Admitted> op = l.Begin(Background(), Background(), kLong);
    ASSERT_TRUE(op.ok());
    contexts.push_back(op->ctx);
    // Copies the Admitted, since the loop's own one is gone after this iteration.
    workers.Go([op = *op, &finished] {
      op.ctx.Wait();
      // Counted before done, because the last done releases Close; in the other order Close could
      // return while the count is still below 3.
      ++finished;
      op.done();
    });
  }
  ASSERT_TRUE(l.Close(Background()).ok());
  EXPECT_EQ(finished.load(), 3);
  for (const Context& ctx : contexts) EXPECT_EQ(ctx.Err(), Canceled);
  // Close waits for the done calls, not for the tasks making them to return, so they are joined
  // here while `finished` still exists.
  workers.Wait();
}

TEST(LifecycleTest, CloseGivesUpOnAnOperationThatNeverFinishes) {
  Lifecycle l;
  Result<Admitted> op = l.Begin(Background(), Background(), kLong);
  ASSERT_TRUE(op.ok());
  auto [ctx, stop] = WithTimeout(Background(), 20ms);
  EXPECT_EQ(l.Close(ctx), DeadlineExceeded);
  EXPECT_TRUE(op->ctx.Done());
  // Needed before `l` goes away: its destructor joins the wait that Close left running, and that
  // wait ends only with this call.
  op->done();
}

TEST(FinalizeTest, LiveForTenSecondsEvenFromAnEndedContext) {
  const int key = 0;
  auto [parent, cancel] = WithCancel(WithValue(Background(), &key, 7));
  cancel();
  const auto before = std::chrono::system_clock::now();
  auto [ctx, release] = Finalize(parent);
  EXPECT_FALSE(ctx.Done());
  ASSERT_NE(ctx.ValueAs<int>(&key), nullptr);
  EXPECT_EQ(*ctx.ValueAs<int>(&key), 7);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The deadline is the moment of the call plus 10 s, and that moment lies between `before` and
  // the present, which gives both bounds without a fixed tolerance.
  EXPECT_GE(*ctx.Deadline(), before + 10s);
  EXPECT_LE(*ctx.Deadline(), std::chrono::system_clock::now() + 10s);
  release();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace quelt::operation
