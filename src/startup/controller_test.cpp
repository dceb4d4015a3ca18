/*
 * Exercises the start-up controller through its public calls: work is queued with Recover and
 * Start, problems are recorded with Fail, and Release decides whether the controller opens. A
 * release calls the mark first, then the recoveries, then the starters, and the tests pin that
 * order by noting which callbacks ran. Time is a FakeClock that the recoveries advance themselves,
 * so the slow cases do not sleep. The worker tests run Go on a TaskGroup and join through it or
 * through CloseContext before reading what the task wrote.
 */
#include "startup/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/log.h"

namespace quelt::startup {
namespace {

using namespace std::chrono_literals;

// A mark that succeeds and leaves no trace, for releases where the test does not care whether it
// was called.
Error NoMark() { return Error(); }

// Captures the default logger's records for the life of the fixture.
class LogCapture {
 public:
  LogCapture() {
    log::Default().SetOutput([this](std::string_view line) {
      // The sink and Lines() share lines_ under mu_, so a record logged on another thread cannot
      // race with a reader.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures this, so the logger gets another output in the destructor body, before mu_
  // and lines_ are destroyed.
  ~LogCapture() { log::Default().SetOutput(2); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ControllerTest, EmptyControllerOpensOnRelease) {
  Controller c = New();
  EXPECT_FALSE(c.IsOpen());
  EXPECT_FALSE(c.Context().Done());
  int marks = 0;
  // With nothing queued the mark is still called, exactly once, and its success is what lets the
  // controller open.
  ASSERT_TRUE(c.Release([&] {
                 ++marks;
                 return Error();
               }).ok());
  EXPECT_TRUE(c.IsOpen());
  EXPECT_EQ(marks, 1);
  EXPECT_TRUE(c.Check().ok());
}

TEST(ControllerTest, FailuresAccumulateAndBlockRelease) {
  Controller c = New();
  const Error first = NewError("no database");
  c.Fail("a", first);
  // An empty Error is not a failure: it leaves no line in the message checked below.
  c.Fail("ignored", Error());
  c.Fail("b", NewError("no listener"));
  Error err = c.Check();
  // Failures are joined in the order they were recorded, one per line, each prefixed with its
  // name; the joined error still matches the original through Is.
  EXPECT_EQ(err.Message(), "a: no database\nb: no listener");
  EXPECT_TRUE(Is(err, first));

  bool marked = false;
  // Recorded failures refuse the release before the mark is called, so marked stays false.
  Error released = c.Release([&] {
    marked = true;
    return Error();
  });
  EXPECT_EQ(released.Message(), err.Message());
  EXPECT_FALSE(marked);
  EXPECT_FALSE(c.IsOpen());
}

TEST(ControllerTest, SlowRecoveriesAreLoggedAndTheControllerOpens) {
  LogCapture logs;
  FakeClock clock;
  Controller c = New();
  c.SetClock(clock);
  std::vector<std::string> ran;
  // Below, at and above the threshold; the slow one also fails to show it is logged anyway.
  struct Step {
    std::string name;
    std::chrono::milliseconds takes;
  };
  // The 999 ms step must stay silent and the 1200 ms step must warn. Together with the 1000 ms
  // case in the next test this places the limit above 999 ms and no higher than 1000 ms.
  for (const Step& step : {Step{"quick", 999ms}, Step{"sessions", 1200ms}}) {
    // The callback runs later, inside Release, when the loop variable is gone, so step is captured
    // by value.
    ASSERT_TRUE(c.Recover(step.name, [&, step] {
                   ran.push_back(step.name);
                   clock.Advance(step.takes);
                   return Error();
                 }).ok());
  }
  ASSERT_TRUE(c.Release(NoMark).ok());
  EXPECT_TRUE(c.IsOpen());
  EXPECT_EQ(ran, (std::vector<std::string>{"quick", "sessions"}));

  std::vector<std::string> warnings;
  // Other records may reach the default logger too, so lines are filtered by message before they
  // are counted.
  for (const std::string& line : logs.Lines()) {
    if (line.find("slow startup recovery") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("level=WARN msg=\"slow startup recovery\" step=sessions "
                             "elapsed_ms=1200"),
            std::string::npos)
      << warnings[0];
}

TEST(ControllerTest, FailingSlowRecoveryIsStillLogged) {
  LogCapture logs;
  FakeClock clock;
  Controller c = New();
  c.SetClock(clock);
  c.Recover("index", [&] {
     // Exactly one second: the warning is expected at the limit itself, and the error that follows
     // must not suppress it.
     clock.Advance(1s);
     return NewError("corrupt");
   }).IgnoreError();
  EXPECT_EQ(c.Release(NoMark).Message(), "recover index: corrupt");
  int warnings = 0;
  for (const std::string& line : logs.Lines()) {
    warnings += line.find("step=index elapsed_ms=1000") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
}

TEST(ControllerTest, FailingRecoveryStopsTheReleaseForGood) {
  Controller c = New();
  const Error disk_full = NewError("disk full");
  std::vector<std::string> ran;
  c.Recover("sessions", [&] {
     ran.push_back("sessions");
     return disk_full;
   }).IgnoreError();
  // Recoveries run in registration order and the first failure ends the run, so neither this one
  // nor the starter adds to ran.
  c.Recover("later", [&] {
     ran.push_back("later");
     return Error();
   }).IgnoreError();
  c.Start([&](const quelt::Context&) { ran.push_back("starter"); });

  Error err = c.Release(NoMark);
  EXPECT_EQ(err.Message(), "recover sessions: disk full");
  EXPECT_TRUE(Is(err, disk_full));
  // The error returned by Release is also what Check reports from then on.
  EXPECT_EQ(c.Check(), err);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(ran, std::vector<std::string>{"sessions"});

  // The failure is recorded: a second release neither marks nor retries.
  bool marked = false;
  EXPECT_EQ(c.Release([&] {
    marked = true;
    return Error();
  }),
            err);
  EXPECT_FALSE(marked);
  EXPECT_EQ(ran, std::vector<std::string>{"sessions"});
}

TEST(ControllerTest, FailingMarkIsNotRecorded) {
  Controller c = New();
  int recoveries = 0;
  c.Recover("r", [&] {
     ++recoveries;
     return Error();
   }).IgnoreError();
  const Error busy = NewError("busy");
  // The mark's error comes back as it is, without a prefix. The recovery count of 0 shows that the
  // mark runs before the recoveries, and since nothing was recorded the queue survives for the
  // next attempt.
  EXPECT_EQ(c.Release([&] { return busy; }), busy);
  EXPECT_EQ(recoveries, 0);
  EXPECT_TRUE(c.Check().ok());
  EXPECT_FALSE(c.IsOpen());

  // The retry succeeds and runs the recovery that the failed mark left queued, once.
  ASSERT_TRUE(c.Release(NoMark).ok());
  EXPECT_EQ(recoveries, 1);
  EXPECT_TRUE(c.IsOpen());
}

TEST(ControllerTest, StartersRunOnceWithTheControllerContext) {
  Controller c = New();
  std::vector<quelt::Context> seen;
  c.Start([&](const quelt::Context& ctx) {
    seen.push_back(ctx);
    // Registered from inside the release: stays behind and never runs.
    c.Start([&](const quelt::Context& late) { seen.push_back(late); });
  });
  int marks = 0;
  auto mark = [&] {
    ++marks;
    return Error();
  };
  ASSERT_TRUE(c.Release(mark).ok());
  // Releasing an open controller succeeds without calling the mark or the starters again: marks
  // stays at 1 and seen keeps one entry.
  ASSERT_TRUE(c.Release(mark).ok());
  EXPECT_EQ(marks, 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].Done());

  // Closing ends the context that the starter was given, which is how started work learns that it
  // has to stop.
  c.Close();
  EXPECT_TRUE(seen[0].Done());
  EXPECT_TRUE(c.Context().Done());
  EXPECT_FALSE(c.IsOpen());
}

TEST(ControllerTest, ClosedControllerNeverOpens) {
  Controller c = New();
  c.Close();
  // After a close, both Release and Check answer with ErrRuntimeClosed, even though no failure was
  // recorded.
  EXPECT_EQ(c.Release(NoMark), ErrRuntimeClosed);
  EXPECT_EQ(c.Check(), ErrRuntimeClosed);
  EXPECT_EQ(c.Release(NoMark).Message(), "runtime is closed");
  EXPECT_FALSE(c.IsOpen());
}

TEST(ControllerTest, GoSkipsRunWhenItsContextHasEnded) {
  TaskGroup tasks;
  Controller c = New();
  auto [ctx, cancel] = WithCancel(Background());
  // The context ends before Go is called, so the task must find it done and leave the callback
  // alone.
  cancel();
  std::atomic<bool> ran{false};
  c.Go(
      ctx, [&](const quelt::Context&) { ran = true; }, tasks);
  EXPECT_TRUE(c.CloseContext(Background()).ok());
  // The callback refers to the local ran, so the group is joined before the flag is read and goes
  // out of scope.
  tasks.Wait();
  EXPECT_FALSE(ran.load());
}

TEST(ControllerTest, CloseWaitsForWorkers) {
  TaskGroup tasks;
  Controller c = New();
  std::atomic<bool> finished{false};
  // A capacity of one leaves room for the worker's single send, whether or not the test is already
  // receiving.
  Chan<bool> running(1);
  c.Go(
      c.Context(),
      [&](const quelt::Context& ctx) {
        running.TrySend(true);
        ctx.Wait();
        finished = true;
      },
      tasks);
  // Closing before the task looked at its context would rightly skip it.
  ASSERT_TRUE(running.Recv(Background()).has_value());
  // Closing ends the controller's context, which releases ctx.Wait() in the worker. The flag is
  // set after that, so finding it true proves that CloseContext waited for the callback.
  ASSERT_TRUE(c.CloseContext(Background()).ok());
  EXPECT_TRUE(finished.load());
}

TEST(ControllerTest, CloseGivesUpWhenItsContextEnds) {
  TaskGroup tasks;
  Controller c = New();
  // A worker that ignores cancellation until the test lets it go.
  auto [stuck, let_go] = WithCancel(Background());
  // The worker waits on its own captured context and ignores the one it is handed, so closing the
  // controller cannot end it.
  c.Go(
      Background(), [stuck = stuck](const quelt::Context&) { stuck.Wait(); }, tasks);
  auto [limit, stop] = WithTimeout(Background(), 20ms);
  // The worker is still blocked when the 20 ms limit expires, so the close returns the limit's
  // error instead of waiting on.
  EXPECT_EQ(c.CloseContext(limit), DeadlineExceeded);
  stop();
  // Has to come before the join below, which would otherwise block forever on the stuck worker.
  let_go();
  tasks.Wait();
}

TEST(ControllerTest, MissingControllerRunsEverythingAtOnce) {
  // Default-constructed rather than made with New(): it tests false, yet counts as open, so work
  // runs at once instead of being queued.
  Controller missing;
  EXPECT_FALSE(static_cast<bool>(missing));
  EXPECT_TRUE(missing.IsOpen());
  EXPECT_FALSE(missing.Context().Done());

  const Error broken = NewError("broken");
  // The recovery runs inside the call and its error is returned bare, without the "recover r: "
  // prefix a real release adds.
  EXPECT_EQ(missing.Recover("r", [&] { return broken; }), broken);
  bool started = false;
  missing.Start([&](const quelt::Context& ctx) { started = !ctx.Done(); });
  EXPECT_TRUE(started);

  // There is nowhere to record a failure, so Check stays ok, and the release succeeds without
  // calling its mark.
  missing.Fail("x", broken);
  EXPECT_TRUE(missing.Check().ok());
  bool marked = false;
  EXPECT_TRUE(missing
                  .Release([&] {
                    marked = true;
                    return broken;
                  })
                  .ok());
  EXPECT_FALSE(marked);

  // Go runs even on an ended context: there is nothing to skip it for.
  TaskGroup tasks;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  std::atomic<bool> ran{false};
  missing.Go(
      ctx, [&](const quelt::Context&) { ran = true; }, tasks);
  tasks.Wait();
  EXPECT_TRUE(ran.load());

  EXPECT_TRUE(missing.CloseContext(Background()).ok());
  EXPECT_TRUE(missing.IsOpen());
}

TEST(WaitTest, ReportsJoinOrContextEnd) {
  TaskGroup tasks;
  // The join function returns at once and the context has no end, so the result is ok.
  EXPECT_TRUE(Wait(
                  Background(), [] {}, tasks)
                  .ok());

  auto [stuck, let_go] = WithCancel(Background());
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The join is still blocked when Wait returns Canceled, so it keeps running on tasks afterwards;
  // it owns its copy of the context and must be let go before the group is joined.
  EXPECT_EQ(Wait(
                ctx, [stuck = stuck] { stuck.Wait(); }, tasks),
            Canceled);
  let_go();
  tasks.Wait();
}

}  // namespace
}  // namespace quelt::startup
