#include "provider/stream_watchdog.h"

#include <utility>

namespace quelt::provider {

idleWatchdog::idleWatchdog(const Clock& clock, std::chrono::nanoseconds span,
                           std::function<void()> on_fire)
    : span_(span), on_fire_(std::move(on_fire)) {
  // The firing may reach this object: Stop (and so the destructor) destroys the timer, which
  // waits for a firing that is running.
  std::unique_ptr<Timer> timer = clock.AfterFunc(span, [this] {
    if (stopped_.load()) return;
    fired_.store(true);
    on_fire_();
  });
  std::lock_guard<std::mutex> lock(mu_);
  timer_ = std::move(timer);
}

idleWatchdog::~idleWatchdog() { Stop(); }

void idleWatchdog::Restart() {
  std::lock_guard<std::mutex> lock(mu_);
  if (timer_ && !fired_.load()) timer_->Reset(span_);
}

void idleWatchdog::Stop() {
  stopped_.store(true);
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    timer = std::move(timer_);
  }
  timer.reset();
}

}  // namespace quelt::provider
