#include "base/clock.h"

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/timer_service.h"

namespace quelt {
namespace clock_detail {
namespace {

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

// Where timers wait: a monotonic timeline in nanoseconds on which callbacks are scheduled.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual Time Now() const = 0;
  virtual int64_t Mono() const = 0;
  // Runs fn(time it fired) at `when` on the timeline; an id for Cancel.
  virtual uint64_t Schedule(int64_t when, std::function<void(Time)> fn) = 0;
  // True when removed before it started.
  virtual bool Cancel(uint64_t id) = 0;
};

namespace {

// The steady clock, through the process-wide timer thread.
class RealScheduler final : public Scheduler {
 public:
  Time Now() const override { return Time::Now(); }
  int64_t Mono() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  uint64_t Schedule(int64_t when, std::function<void(Time)> fn) override {
    auto at = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(when)));
    // The callback stamps local time. Loading the local zone here, on the scheduling thread,
    // keeps the zone database's first load off the timer thread: a timer firing while the
    // program exits would otherwise build that database while exit destroys its statics.
    static const bool zone_loaded = (void(Location::Local()), true);
    (void)zone_loaded;
    return timer_detail::Schedule(at, [fn = std::move(fn)] { fn(Time::Now()); });
  }
  bool Cancel(uint64_t id) override { return timer_detail::Cancel(id); }
};

}  // namespace

// Fake time: the timeline is nanoseconds since the clock's start time.
class FakeScheduler final : public Scheduler {
 public:
  explicit FakeScheduler(Time start) : base_(start), now_(start) {}

  Time Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  int64_t Mono() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_.Sub(base_).count();
  }
  uint64_t Schedule(int64_t when, std::function<void(Time)> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = next_id_++;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    due_.emplace(id, when);
    cv_.notify_all();
    return id;
  }
  bool Cancel(uint64_t id) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = due_.find(id);
    if (it == due_.end()) return false;
    queue_.erase(std::make_pair(it->second, id));
    due_.erase(it);
    cv_.notify_all();
    return true;
  }

  // Moves the time forward by d, or to t (backward without firing anything).
  void AdvanceBy(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> advancing(advance_mu_);
    RunUntil(Now().Add(d));
  }
  void SetTo(Time t) {
    std::lock_guard<std::mutex> advancing(advance_mu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (t.Before(now_)) {
        now_ = t;
        return;
      }
    }
    RunUntil(t);
  }

  size_t Waiters() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

  Error BlockUntil(size_t n, const Context& ctx) const {
    // Registered before taking mu_: a context that already ended runs the callback at once.
    AfterDoneHandle wake = ctx.AfterDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    bool reached;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return queue_.size() >= n || ctx.Done(); });
      reached = queue_.size() >= n;
    }
    wake.Stop();
    return reached ? Error() : ctx.Err();
  }

 private:
  // Fires everything due by target in order, each at its due time, then leaves the time at
  // target. Callbacks run without mu_ held: they re-arm timers and send on channels.
  void RunUntil(Time target) {
    const int64_t until = target.Sub(base_).count();
    for (;;) {
      std::function<void(Time)> fn;
      Time at;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto first = queue_.begin();
        if (first == queue_.end() || first->first.first > until) {
          if (now_.Before(target)) now_ = target;
          cv_.notify_all();
          return;
        }
        at = base_.Add(std::chrono::nanoseconds(first->first.first));
        if (now_.Before(at)) now_ = at;
        at = now_;
        fn = std::move(first->second);
        due_.erase(first->first.second);
        queue_.erase(first);
        cv_.notify_all();
      }
      fn(at);
    }
  }

  const Time base_;
  std::mutex advance_mu_;  // one Advance or Set at a time
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // the queue or the time changed
  Time now_;
  uint64_t next_id_ = 1;
  std::map<std::pair<int64_t, uint64_t>, std::function<void(Time)>> queue_;
  std::map<uint64_t, int64_t> due_;
};

// The state shared by a Timer or Ticker and the callback it has scheduled. Every arming gets a
// new generation; a firing of an older one (already taken by the scheduler when it was stopped)
// is ignored.
class TimerState : public std::enable_shared_from_this<TimerState> {
 public:
  TimerState(std::shared_ptr<Scheduler> sched, bool ticker, std::function<void()> fn)
      : sched_(std::move(sched)), ticker_(ticker), fn_(std::move(fn)) {}

  const Chan<Time>& chan() const { return c_; }

  void Start(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ticker_) {
      period_ = d.count();
      if (period_ <= 0) return;
    }
    ArmLocked(SatAdd(sched_->Mono(), std::max<int64_t>(d.count(), 0)));
  }

  bool Stop() {
    std::unique_lock<std::mutex> lock(mu_);
    bool stopped = DisarmLocked();
    if (fn_ && running_ && running_thread_ != std::this_thread::get_id()) {
      cv_.wait(lock, [&] { return !running_; });
    }
    return stopped;
  }

  bool Reset(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    bool stopped = DisarmLocked();
    if (ticker_) {
      period_ = d.count();
      if (period_ <= 0) return stopped;
    }
    ArmLocked(SatAdd(sched_->Mono(), std::max<int64_t>(d.count(), 0)));
    return stopped;
  }

 private:
  void ArmLocked(int64_t when) {
    uint64_t gen = ++gen_;
    due_ = when;
    std::weak_ptr<TimerState> weak = weak_from_this();
    id_ = sched_->Schedule(when, [weak, gen](Time t) {
      if (auto s = weak.lock()) s->Fire(gen, t);
    });
    armed_ = true;
  }

  // Cancels the pending firing and empties the channel; true when either kept a firing from
  // reaching the owner.
  bool DisarmLocked() {
    bool was_armed = armed_;
    if (armed_) {
      sched_->Cancel(id_);
      armed_ = false;
      ++gen_;
    }
    bool drained = !fn_ && c_.TryRecv().has_value();
    return was_armed || drained;
  }

  void Fire(uint64_t gen, Time t) {
    std::unique_lock<std::mutex> lock(mu_);
    if (gen != gen_ || !armed_) return;
    if (ticker_) {
      // The next tick keeps the phase, skipping ticks that are already past.
      int64_t now = sched_->Mono();
      int64_t next = SatAdd(due_, period_);
      if (next <= now) next = SatAdd(due_, period_ * (1 + (now - due_) / period_));
      ArmLocked(next);
      c_.TrySend(t);
      return;
    }
    armed_ = false;
    if (!fn_) {
      c_.TrySend(t);
      return;
    }
    running_ = true;
    running_thread_ = std::this_thread::get_id();
    lock.unlock();
    fn_();
    lock.lock();
    running_ = false;
    running_thread_ = std::thread::id();
    cv_.notify_all();
  }

  const std::shared_ptr<Scheduler> sched_;
  const bool ticker_;
  const std::function<void()> fn_;  // AfterFunc's function; empty for channel timers
  const Chan<Time> c_{1};

  std::mutex mu_;
  std::condition_variable cv_;  // running_ changed
  bool armed_ = false;
  uint64_t id_ = 0;
  uint64_t gen_ = 0;
  int64_t due_ = 0;
  int64_t period_ = 0;
  bool running_ = false;
  std::thread::id running_thread_;
};

namespace {

std::unique_ptr<Timer> MakeTimer(const std::shared_ptr<Scheduler>& sched,
                                 std::chrono::nanoseconds d, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>(sched, false, std::move(fn));
  state->Start(d);
  return std::make_unique<Timer>(std::move(state));
}

std::unique_ptr<Ticker> MakeTicker(const std::shared_ptr<Scheduler>& sched,
                                   std::chrono::nanoseconds d) {
  auto state = std::make_shared<TimerState>(sched, true, nullptr);
  state->Start(d);
  return std::make_unique<Ticker>(std::move(state));
}

class RealClockImpl final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  std::unique_ptr<Timer> NewTimer(std::chrono::nanoseconds d) const override {
    return MakeTimer(sched_, d, nullptr);
  }
  std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds d) const override {
    return MakeTicker(sched_, d);
  }
  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d,
                                   std::function<void()> fn) const override {
    return MakeTimer(sched_, d, std::move(fn));
  }

 private:
  std::shared_ptr<Scheduler> sched_ = std::make_shared<RealScheduler>();
};

}  // namespace
}  // namespace clock_detail

Timer::Timer(std::shared_ptr<clock_detail::TimerState> state)
    : C(state->chan()), s_(std::move(state)) {}
Timer::~Timer() { s_->Stop(); }
bool Timer::Stop() { return s_->Stop(); }
bool Timer::Reset(std::chrono::nanoseconds d) { return s_->Reset(d); }

Ticker::Ticker(std::shared_ptr<clock_detail::TimerState> state)
    : C(state->chan()), s_(std::move(state)) {}
Ticker::~Ticker() { s_->Stop(); }
void Ticker::Stop() { s_->Stop(); }
void Ticker::Reset(std::chrono::nanoseconds d) { s_->Reset(d); }

Error Clock::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return ctx.Err();
  std::unique_ptr<Timer> t = NewTimer(d);
  if (Select(ctx, OnRecv(t->C, [](std::optional<Time>) {})) < 0) return ctx.Err();
  return Error();
}

// Never destroyed, like the timer thread behind it: timers stopped during exit still reach it.
Clock& RealClock() {
  static Clock& clock = *new clock_detail::RealClockImpl;
  return clock;
}

FakeClock::FakeClock() : FakeClock(Date(2024, Month::kJanuary, 1, 0, 0, 0, 0, Location::UTC())) {}
FakeClock::FakeClock(Time start) : s_(std::make_shared<clock_detail::FakeScheduler>(start)) {}
FakeClock::~FakeClock() = default;

Time FakeClock::Now() const { return s_->Now(); }

std::unique_ptr<Timer> FakeClock::NewTimer(std::chrono::nanoseconds d) const {
  return clock_detail::MakeTimer(s_, d, nullptr);
}

std::unique_ptr<Ticker> FakeClock::NewTicker(std::chrono::nanoseconds d) const {
  return clock_detail::MakeTicker(s_, d);
}

std::unique_ptr<Timer> FakeClock::AfterFunc(std::chrono::nanoseconds d,
                                            std::function<void()> fn) const {
  return clock_detail::MakeTimer(s_, d, std::move(fn));
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  s_->AdvanceBy(std::max(d, std::chrono::nanoseconds(0)));
}

void FakeClock::Set(Time t) { s_->SetTo(t); }

size_t FakeClock::Waiters() const { return s_->Waiters(); }

Error FakeClock::BlockUntilWaiters(size_t n, const Context& ctx) const {
  return s_->BlockUntil(n, ctx);
}

}  // namespace quelt
