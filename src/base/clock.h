// Clock: the source of time for logic with time-outs, back-offs and expiries, injectable so that
// tests run on fake time.
//
// Code takes a `Clock&` (RealClock() in production, a FakeClock in tests) and asks it for the
// time, timers, tickers, delayed callbacks and sleeps. The clock must outlive the code using it;
// timers and tickers may outlive their clock object (they share its scheduler).
//
// Timers and tickers deliver on a channel of capacity 1. Stop and Reset also empty that channel,
// so a value received after they return was never one from before them; a tick that finds the
// channel full is dropped, as a slow reader only needs to learn that time has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace quelt {

namespace clock_detail {
class TimerState;
class FakeScheduler;
}  // namespace clock_detail

// A one-shot timer from Clock::NewTimer or Clock::AfterFunc. Destroying it stops it.
class Timer {
 public:
  // Made by the clocks; the state type is private to them.
  explicit Timer(std::shared_ptr<clock_detail::TimerState> state);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Stops the timer. True when this call kept it from firing: it was armed, or (NewTimer) its
  // time was still undelivered in C, which Stop empties. False when it had already fired (and
  // was received, or ran its function) or was stopped. For an AfterFunc timer, once Stop returns
  // the function is not running, unless Stop was called from inside it.
  bool Stop();
  // Re-arms the timer to fire d from now, emptying C first. Returns what Stop would have.
  // Does not wait for a running AfterFunc function (it may then run again).
  bool Reset(std::chrono::nanoseconds d);

  // Receives the time at which the timer fired. An AfterFunc timer never sends on it.
  const Chan<Time> C;

 private:
  std::shared_ptr<clock_detail::TimerState> s_;
};

// A periodic ticker from Clock::NewTicker. Destroying it stops it.
class Ticker {
 public:
  explicit Ticker(std::shared_ptr<clock_detail::TimerState> state);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

  // Stops the ticks and empties C.
  void Stop();
  // Ticks every d from now on, emptying C first. A non-positive d stops the ticker.
  void Reset(std::chrono::nanoseconds d);

  // Receives the time of each tick; ticks are dropped while a previous one is unread.
  const Chan<Time> C;

 private:
  std::shared_ptr<clock_detail::TimerState> s_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time Now() const = 0;
  // A timer that sends the time on C once d has passed (at once for d <= 0 on the real clock;
  // at the next Advance on a fake one).
  [[nodiscard]] virtual std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds d) const = 0;
  // A ticker that sends the time on C every d. A non-positive d gives a ticker that never ticks
  // (until Reset with a positive period).
  [[nodiscard]] virtual std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds d) const = 0;
  // Runs fn once d has passed, on the clock's timer thread (real clock) or inside Advance (fake
  // clock). fn must not block: it starts a task or signals one. Stop the returned timer (or
  // destroy it) to cancel.
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d,
                                                         std::function<void()> fn) const = 0;

  // Waits for d or until ctx ends; ctx's error when it ended first (also when it had already
  // ended and d <= 0).
  Error Sleep(const Context& ctx, std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Since(const Time& t) const { return Now().Sub(t); }
  std::chrono::nanoseconds Until(const Time& t) const { return t.Sub(Now()); }
};

// The system clock, for production code. Process-wide; its timers run on the steady clock, so
// changes of the wall clock do not move them.
Clock& RealClock();

// A clock that stands still until the test moves it. Timers, tickers and AfterFunc callbacks fire
// only inside Advance and Set, in the order of their due times (ties in the order they were
// armed), each seeing Now() equal to its due time. Thread-safe; fn of an AfterFunc must not call
// Advance or Set.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;

  Time Now() const override;
  std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds d) const override;
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds d) const override;
  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d,
                                   std::function<void()> fn) const override;

  // Moves time forward by d (a negative d is taken as 0), firing everything due by then.
  void Advance(std::chrono::nanoseconds d);
  // Moves time to t: forward as Advance does; backward fires nothing (armed timers keep their
  // due times).
  void Set(Time t);

  // The number of armed timers, tickers and AfterFunc callbacks (a Sleep counts as one).
  size_t Waiters() const;
  // Waits until at least n are armed, so a test advances only once the code under test is
  // waiting; ctx's error when it ends first.
  Error BlockUntilWaiters(size_t n, const Context& ctx) const;

 private:
  std::shared_ptr<clock_detail::FakeScheduler> s_;
};

}  // namespace quelt
