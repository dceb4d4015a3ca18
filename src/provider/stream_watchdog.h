// The idle watchdog of a streamed model call, shared by the providers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace quelt::provider {

// The idle watchdog of one streamed call: armed on construction (so it also bounds connecting
// and waiting for the answer's head), it fires once when it is not restarted within the span,
// setting the fired flag and running on_fire (which cancels the call's context). Time comes from
// the clock it is given (a fake one in tests), which must outlive the watchdog. Restart re-arms
// the timer for a full span; callers restart once per batch of progress (one network read), not
// once per piece. Stop is final: once it returns, on_fire is not running and will not run.
class idleWatchdog {
 public:
  idleWatchdog(const Clock& clock, std::chrono::nanoseconds span, std::function<void()> on_fire);
  ~idleWatchdog();
  idleWatchdog(const idleWatchdog&) = delete;
  idleWatchdog& operator=(const idleWatchdog&) = delete;

  void Restart();
  void Stop();
  bool fired() const { return fired_.load(); }
  std::chrono::nanoseconds span() const { return span_; }

 private:
  const std::chrono::nanoseconds span_;
  const std::function<void()> on_fire_;
  std::atomic<bool> fired_{false};
  std::atomic<bool> stopped_{false};
  // Guards timer_ against a Restart racing Stop; the timer's firing never takes it.
  std::mutex mu_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace quelt::provider
