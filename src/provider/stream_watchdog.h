// The idle watchdog of a streamed model call, shared by the providers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace quelt::provider {

// The idle watchdog of one streamed call: armed on construction (so it also bounds connecting
// and waiting for the answer's head), it fires once when it is not restarted within the span,
// setting the fired flag and running on_fire (which cancels the call's context). Restarting it
// is one clock read and one atomic store. Stop is final: once it returns, on_fire is not running
// and will not run.
class idleWatchdog {
 public:
  idleWatchdog(std::chrono::nanoseconds span, std::function<void()> on_fire);
  ~idleWatchdog();
  idleWatchdog(const idleWatchdog&) = delete;
  idleWatchdog& operator=(const idleWatchdog&) = delete;

  void Restart();
  void Stop();
  bool fired() const { return fired_.load(); }
  std::chrono::nanoseconds span() const { return span_; }

 private:
  struct State;
  std::chrono::nanoseconds span_;
  std::atomic<bool> fired_{false};
  std::shared_ptr<State> state_;
};

}  // namespace quelt::provider
