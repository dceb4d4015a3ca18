// The execution-slot limiter under load:
// - 1,000 tasks wait at once on a limiter of a few slots, each taking a slot, holding it for a
//   while and releasing it from its own task. Every waiter must be served (a lost wake-up would
//   leave one waiting until its one-minute context ends, which fails the run); reported are the
//   throughput of acquisitions and the longest and 99th-percentile wait. Waiters are not queued, so
//   the longest wait shows how unfair the competition after each release can get.
// - the same with tenants: ten users, a per-tenant cap of one slot;
// - the uncontended fast path: TryAcquire and release from one and from eight tasks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "tools/execution_limiter.h"

namespace quelt::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaiters = 1000;

// Keeps the task busy for d, as work holding a slot does.
void Hold(std::chrono::microseconds d) {
  if (d.count() == 0) return;
  const Clock::time_point until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

// Opens once; every task waits for it so that all 1,000 start competing together.
class StartLine {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// range(0): global slots; range(1): microseconds a slot is held; range(2): 1 = ten tenants with
// a cap of one slot each.
void BM_LimiterThousandWaiters(benchmark::State& state) {
  const int64_t slots = state.range(0);
  const std::chrono::microseconds hold(state.range(1));
  const bool tenants = state.range(2) != 0;
  std::vector<double> waits_us;
  waits_us.reserve(size_t(kWaiters) * 8);
  int64_t acquisitions = 0;
  double seconds = 0;

  for (auto _ : state) {
    ExecutionLimiter limiter = NewExecutionLimiter(slots);
    if (tenants) limiter.SetPerTenantLimit(1);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    StartLine start;
    std::vector<double> waits(kWaiters, 0);
    std::atomic<int> failed{0};
    std::atomic<int> ready{0};
    Clock::time_point began;
    {
      TaskGroup tasks;
      for (int i = 0; i < kWaiters; ++i) {
        tasks.Go([&, i] {
          const std::string user = "user-" + std::to_string(i % 10);
          ++ready;
          start.Wait();
          const Clock::time_point asked = Clock::now();
          Result<ReleaseFunc> release =
              tenants ? limiter.AcquireForUser(ctx, user) : limiter.Acquire(ctx);
          const Clock::time_point got = Clock::now();
          if (!release.ok()) {
            ++failed;
            return;
          }
          waits[size_t(i)] = std::chrono::duration<double, std::micro>(got - asked).count();
          Hold(hold);
          (*release)();
        });
      }
      while (ready.load() < kWaiters) std::this_thread::yield();
      began = Clock::now();
      start.Open();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    cancel();
    if (failed.load() != 0) {
      state.SkipWithError("a waiter was never served: lost wake-up");
      return;
    }
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    acquisitions += kWaiters;
    waits_us.insert(waits_us.end(), waits.begin(), waits.end());
  }
  std::sort(waits_us.begin(), waits_us.end());
  state.counters["acquisitions_per_s"] = benchmark::Counter(double(acquisitions) / seconds);
  state.counters["max_wait_us"] = waits_us.back();
  state.counters["p99_wait_us"] = waits_us[waits_us.size() * 99 / 100];
  state.counters["median_wait_us"] = waits_us[waits_us.size() / 2];
}
BENCHMARK(BM_LimiterThousandWaiters)
    ->ArgNames({"slots", "hold_us", "tenants"})
    ->Args({1, 0, 0})
    ->Args({8, 0, 0})
    ->Args({8, 50, 0})
    ->Args({64, 50, 0})
    ->Args({8, 50, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

ExecutionLimiter& SharedLimiter() {
  static auto* limiter = new ExecutionLimiter(NewExecutionLimiter(1 << 20));
  return *limiter;
}

void BM_LimiterTryAcquireRelease(benchmark::State& state) {
  const ExecutionLimiter& limiter = SharedLimiter();
  for (auto _ : state) {
    auto [release, ok] = limiter.TryAcquireForUser("alice");
    benchmark::DoNotOptimize(ok);
    release();
  }
}
BENCHMARK(BM_LimiterTryAcquireRelease)->Threads(1)->Threads(8);

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
