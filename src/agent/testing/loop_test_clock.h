// A clock for tests of the turn loop's waits: time stands still except that every wait passes
// at once, moving the clock by its length and remembering it. Timers the code under test stops
// before waiting (the recovery window) therefore never fire unless a wait reaches them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace quelt::agent {

class SteppingClock final : public Clock {
 public:
  Time Now() const override { return fake_.Now(); }
  std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds d) const override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    std::unique_ptr<Timer> t = fake_.NewTimer(d);
    fake_.Advance(d);
    return t;
  }
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds d) const override {
    return fake_.NewTicker(d);
  }
  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d,
                                   std::function<void()> fn) const override {
    return fake_.AfterFunc(d, std::move(fn));
  }
  // Moves time on without a wait (fires the timers due by then).
  void Advance(std::chrono::nanoseconds d) { fake_.Advance(d); }
  // The number of armed timers, as FakeClock::BlockUntilWaiters counts them.
  Error BlockUntilWaiters(size_t n, const Context& ctx) const {
    return fake_.BlockUntilWaiters(n, ctx);
  }
  // The waits so far, in order.
  std::vector<std::chrono::nanoseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable FakeClock fake_;
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace quelt::agent
