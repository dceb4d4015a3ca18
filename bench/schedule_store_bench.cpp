// The schedule store: claim and finish (lock file, atomic write and both flushes) on a desktop's
// store of 20 schedules with 20 history entries each and on a large one of 1,000 with 50 each,
// the listing of both, the split of an operation into JSON work and the write, and the next
// occurrence of a schedule. Set QUELT_BENCH_DIR to a folder on the storage to measure (ext4,
// tmpfs). Figures only; nothing here gates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/time.h"
#include "desktop/schedule_store.h"
#include "desktop/store.h"

namespace quelt::desktop {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string tempHome() {
  const char* dir = std::getenv("QUELT_BENCH_DIR");
  Result<std::string> home = MkdirTemp(dir ? dir : "", "schedule-bench-*");
  return home.ok() ? *home : std::string();
}

// A document of n schedules with h history entries each, written straight to disk.
std::vector<Schedule> seed(Store& s, int n, int h) {
  std::vector<Schedule> list;
  for (int i = 0; i < n; ++i) {
    Schedule sc{.ID = "schedule_" + std::to_string(i),
                .Title = "Schedule number " + std::to_string(i),
                .Cadence = "daily",
                .Time = "09:00",
                .TimeZone = "Asia/Shanghai",
                .Prompt = "Summarise the news of the day in five short points.",
                .PermissionMode = "full",
                .Enabled = true,
                .Status = "done",
                .NextRunAt = 1'800'000'000'000,
                .CreatedAt = 1,
                .UpdatedAt = 1};
    for (int j = 0; j < h; ++j) {
      sc.RunHistory.push_back(
          ScheduleRun{.RunID = "schedule_run_00000000-0000-4000-8000-" + std::to_string(j),
                      .SessionID = "schedule_" + sc.ID + "_" + std::to_string(j),
                      .StartedAt = 1'700'000'000'000 + j,
                      .FinishedAt = 1'700'000'001'000 + j,
                      .Status = "done"});
    }
    list.push_back(std::move(sc));
  }
  std::string data = *json::Marshal(list);
  WriteFile(s.schedules().path, data + "\n", 0600).IgnoreError();
  return list;
}

void ClaimAndFinish(benchmark::State& state) {
  const std::string home = tempHome();
  Store s = NewStore(home);
  seed(s, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::string id = "schedule_" + std::to_string(state.range(0) / 2);
  std::vector<double> claim_us, finish_us;
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    Result<Schedule> c = s.ClaimScheduleRun(Background(), id, 0, false);
    auto t1 = SteadyClock::now();
    if (!c.ok()) {
      state.SkipWithError(c.err().Message().c_str());
      break;
    }
    Result<Schedule> f =
        s.FinishScheduleAttempt(Background(), id, c->ActiveRunID, {.Status = "done"});
    auto t2 = SteadyClock::now();
    if (!f.ok()) {
      state.SkipWithError(f.err().Message().c_str());
      break;
    }
    claim_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    finish_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
  };
  state.counters["claim_p50_us"] = pct(claim_us, 0.5);
  state.counters["claim_p99_us"] = pct(claim_us, 0.99);
  state.counters["finish_p50_us"] = pct(finish_us, 0.5);
  state.counters["finish_p99_us"] = pct(finish_us, 0.99);
  state.counters["doc_bytes"] = static_cast<double>(ReadFile(s.schedules().path)->size());
  RemoveAll(home).IgnoreError();
}
BENCHMARK(ClaimAndFinish)->Args({20, 20})->Args({1000, 50})->Unit(benchmark::kMillisecond);

// The JSON work of one operation alone: decode and encode the whole document.
void DecodeEncode(benchmark::State& state) {
  const std::string home = tempHome();
  Store s = NewStore(home);
  seed(s, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::string data = *ReadFile(s.schedules().path);
  for (auto _ : state) {
    std::vector<Schedule> list;
    if (json::Unmarshal(data, &list)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(json::Marshal(list));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  RemoveAll(home).IgnoreError();
}
BENCHMARK(DecodeEncode)->Args({20, 20})->Args({1000, 50})->Unit(benchmark::kMillisecond);

// A listing that changes nothing (and so writes nothing).
void List(benchmark::State& state) {
  const std::string home = tempHome();
  Store s = NewStore(home);
  seed(s, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(s.ListSchedules(Background()));
  RemoveAll(home).IgnoreError();
}
BENCHMARK(List)->Args({20, 20})->Args({1000, 50})->Unit(benchmark::kMillisecond);

void NextRun(benchmark::State& state) {
  Schedule s{.Cadence = "weekly",
             .Time = "09:00",
             .TimeZone = "Asia/Shanghai",
             .NextRunAt = 1'800'000'000'000};
  int64_t t = 1'700'000'000'000;
  for (auto _ : state) benchmark::DoNotOptimize(nextScheduleRun(t += 60'000, s));
}
BENCHMARK(NextRun);

}  // namespace
}  // namespace quelt::desktop

BENCHMARK_MAIN();
