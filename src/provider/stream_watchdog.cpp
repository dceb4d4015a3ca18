#include "provider/stream_watchdog.h"

#include <mutex>
#include <utility>

#include "base/clock.h"

namespace quelt::provider {

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The timer is armed once for the whole span; a restart only records the time, and a firing that
// finds a recent restart re-arms for the rest of the span.
struct idleWatchdog::State {
  std::mutex mu;
  std::unique_ptr<Timer> timer;
  std::atomic<int64_t> last_ns{0};
  std::atomic<bool> stopped{false};
};

idleWatchdog::idleWatchdog(std::chrono::nanoseconds span, std::function<void()> on_fire)
    : span_(span), state_(std::make_shared<State>()) {
  state_->last_ns.store(SteadyNowNs());
  State* s = state_.get();
  auto fire = [this, s, on_fire = std::move(on_fire)] {
    if (s->stopped.load()) return;
    int64_t idle = SteadyNowNs() - s->last_ns.load();
    if (idle < span_.count()) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (!s->stopped.load() && s->timer) {
        s->timer->Reset(std::chrono::nanoseconds(span_.count() - idle));
      }
      return;
    }
    fired_.store(true);
    on_fire();
  };
  std::lock_guard<std::mutex> lock(s->mu);
  s->timer = RealClock().AfterFunc(span, std::move(fire));
}

idleWatchdog::~idleWatchdog() { Stop(); }

void idleWatchdog::Restart() { state_->last_ns.store(SteadyNowNs()); }

void idleWatchdog::Stop() {
  state_->stopped.store(true);
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    timer = std::move(state_->timer);
  }
  // Destroying the timer waits for a firing that is running, so nothing touches this object
  // once Stop returns.
  timer.reset();
}

}  // namespace quelt::provider
