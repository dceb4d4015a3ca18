// The schedule runner's tick over the desktop's real file-backed store (20 schedules of 20
// history entries each, lock file, atomic writes and flushes), with an agent that completes each
// turn at once, so what is measured is the runner and the store:
//   TickNoneDue   a tick with nothing due: listings, claims and writes per tick (one, none, none:
//                 the document's inode and size are compared around the tick), and its cost next
//                 to a bare listing (BareList).
//   TickTenDue    a tick with 10 due: claims per tick and, for each run, the time from its claim
//                 returning to the run starting in its task (max and mean of the lags).
// Set QUELT_BENCH_DIR to a folder on the storage to measure. Figures only; nothing here gates.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/events/events.h"
#include "base/file.h"
#include "base/json.h"
#include "base/time.h"
#include "desktop/schedule_store.h"
#include "desktop/store.h"
#include "frontend/scheduler/scheduler.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::scheduler {
namespace {

using SteadyClock = std::chrono::steady_clock;
using desktop::NewStore;
using desktop::Store;

// An agent on a real event bus whose every user turn completes at once.
class InstantAgent final : public Agent {
 public:
  InstantAgent() {
    // The handler captures this and emits through bus_, so the bus must be assigned here before
    // Start lets ops reach it.
    bus_ = agent::NewEventBus(
        [this](const Context&, std::shared_ptr<protocol::Op> op) {
          auto* turn = dynamic_cast<const protocol::OpUserTurn*>(op.get());
          // Ops other than a user turn are dropped without an event, so a caller waiting on one of
          // those would get no completion from this agent.
          if (!turn) return;
          auto done = std::make_shared<protocol::EventTurnComplete>();
          // The completion carries the ID of the submitted turn, which lets a listener match it to
          // the op that caused it.
          done->ID = turn->ID;
          done->FinalText = "ok";
          bus_->emitToGlobal(done);
        },
        [] { return false; });
    bus_->Start();
  }
  ~InstantAgent() override {
    // Closing comes before waiting, and both before the members go away, because the handler holds
    // a raw pointer to this object.
    bus_->raiseClosed();
    bus_->Wait();
  }
  Error Submit(const Context& ctx, std::unique_ptr<protocol::Op> op) override {
    return bus_->Submit(ctx, std::move(op));
  }
  std::shared_ptr<agent::LossAwareSubscription> SubscribeLossAware() override {
    return bus_->subscribeLossAware(256);
  }
  Result<agent::EventPtr> Request(const Context&, std::unique_ptr<protocol::Op>) override {
    // Callers get an error instead of a reply, so anything the runner wants from a request has to
    // be optional for a run to complete here.
    return NewError("no history here");
  }
  // Together with QuotaBlocked returning false, this gives the runner no reason from the agent to
  // hold a run back.
  bool ProviderConfigured() override { return true; }
  bool QuotaBlocked(const Context&) override { return false; }

 private:
  std::shared_ptr<agent::EventBus> bus_;
};

// The real store, counting what the runner asks of it and when each claim returned.
class CountingStore final : public desktop::ScheduleRepository {
 public:
  // Only a reference is kept, so the wrapped store must outlive this object. The benchmarks
  // declare their Store first, which makes it the last to be destroyed.
  explicit CountingStore(desktop::ScheduleStore& s) : s_(s) {}

  Result<std::vector<desktop::Schedule>> ListSchedules(const Context& ctx) override {
    lists++;
    return s_.ListSchedules(ctx);
  }
  Result<desktop::Schedule> CreateSchedule(const Context& ctx,
                                           const desktop::Schedule& r) override {
    writes++;
    return s_.CreateSchedule(ctx, r);
  }
  Result<desktop::Schedule> UpdateSchedule(const Context& ctx, std::string_view id,
                                           const desktop::ScheduleUpdate& u) override {
    writes++;
    return s_.UpdateSchedule(ctx, id, u);
  }
  Error DeleteSchedule(const Context& ctx, std::string_view id) override {
    writes++;
    return s_.DeleteSchedule(ctx, id);
  }
  Result<desktop::Schedule> ArchiveSchedule(const Context& ctx, std::string_view id,
                                            int64_t at) override {
    writes++;
    return s_.ArchiveSchedule(ctx, id, at);
  }
  Result<desktop::Schedule> ClaimScheduleRun(const Context& ctx, std::string_view id,
                                             int64_t expected_due, bool due) override {
    claims++;
    // The store call runs before the mutex is taken, so concurrent claims are not serialised by
    // the counting itself.
    Result<desktop::Schedule> r = s_.ClaimScheduleRun(ctx, id, expected_due, due);
    std::lock_guard guard(mu);
    // The time is stamped after the store has returned, whether or not the claim succeeded. A
    // later claim of the same id overwrites it, so the map holds the latest claim per schedule.
    // TickTenDue looks up only ids that also started a run.
    claimed[std::string(id)] = SteadyClock::now();
    return r;
  }
  Result<desktop::Schedule> FinishScheduleAttempt(
      const Context& ctx, std::string_view id, std::string_view run_id,
      const desktop::ScheduleAttemptResult& result) override {
    finishes++;
    return s_.FinishScheduleAttempt(ctx, id, run_id, result);
  }
  Result<desktop::Schedule> MarkScheduleDone(const Context& ctx, std::string_view id,
                                             std::string_view session_id) override {
    writes++;
    return s_.MarkScheduleDone(ctx, id, session_id);
  }
  Result<desktop::Schedule> MarkScheduleError(const Context& ctx, std::string_view id,
                                              std::string_view message) override {
    writes++;
    return s_.MarkScheduleError(ctx, id, message);
  }
  Result<desktop::Schedule> MarkScheduleErrorWithSession(const Context& ctx, std::string_view id,
                                                         std::string_view message,
                                                         std::string_view session_id) override {
    writes++;
    return s_.MarkScheduleErrorWithSession(ctx, id, message, session_id);
  }
  Error SkipInterruptedScheduleRuns(const Context& ctx, int64_t now) override {
    // Counted apart from writes, so settling interrupted runs does not show in the writes figure
    // of TickNoneDue.
    skips++;
    return s_.SkipInterruptedScheduleRuns(ctx, now);
  }

  // Atomic because runs call the store from their own tasks while the benchmark thread ticks.
  std::atomic<int64_t> lists{0}, claims{0}, finishes{0}, writes{0}, skips{0};
  // Guards claimed, which unlike the counters cannot be updated atomically.
  std::mutex mu;
  std::map<std::string, SteadyClock::time_point> claimed;

 private:
  desktop::ScheduleStore& s_;
};

// Each call makes a new folder, so no benchmark sees the document of another; the caller removes
// it at the end.
std::string tempHome() {
  const char* dir = std::getenv("QUELT_BENCH_DIR");
  Result<std::string> home = MkdirTemp(dir ? dir : "", "scheduler-bench-*");
  return home.ok() ? *home : std::string();
}

// 20 schedules of 20 history entries; the first `due` of them came due a minute ago, the others
// are a day away.
void seedDesktop(Store& s, int due) {
  // Due times are relative to the current clock, so the split between due and not due holds
  // whenever the benchmark runs.
  const int64_t now = Time::Now().UnixMilli();
  std::vector<desktop::Schedule> list;
  for (int i = 0; i < 20; ++i) {
    // With due = 10, schedules 0 to 9 get now minus 60,000 ms and 10 to 19 get now plus 86,400,000
    // ms. With due = 0 the condition is false for all 20.
    desktop::Schedule sc{.ID = "schedule_" + std::to_string(i),
                         .Title = "Schedule number " + std::to_string(i),
                         .Cadence = "daily",
                         .Time = "09:00",
                         .TimeZone = "Asia/Shanghai",
                         .Prompt = "Summarise the news of the day in five short points.",
                         .PermissionMode = "full",
                         .Enabled = true,
                         .Status = "done",
                         .NextRunAt = i < due ? now - 60'000 : now + 86'400'000,
                         .CreatedAt = 1,
                         .UpdatedAt = 1};
    for (int j = 0; j < 20; ++j) {
      // Adding j keeps the run and session ids distinct within a schedule and the entries in
      // rising order of start; each run lasts 1,000 ms.
      sc.RunHistory.push_back(
          desktop::ScheduleRun{.RunID = "schedule_run_00000000-0000-4000-8000-" + std::to_string(j),
                               .SessionID = "schedule_" + sc.ID + "_" + std::to_string(j),
                               .StartedAt = 1'700'000'000'000 + j,
                               .FinishedAt = 1'700'000'001'000 + j,
                               .Status = "done"});
    }
    list.push_back(std::move(sc));
  }
  // Replaces the whole document directly, bypassing the store's claim and finish path, so a reseed
  // does not depend on the state an earlier tick left.
  WriteFile(s.schedules().path, *json::Marshal(list) + "\n", 0600).IgnoreError();
}

// An atomic write puts a new file in place of the old one, so the inode shows a rewrite even when
// the new content has the same length.
struct FileID {
  ino_t ino = 0;
  off_t size = 0;
  bool operator==(const FileID&) const = default;
};
FileID fileID(const std::string& path) {
  struct stat st {};
  // A path that cannot be read yields the zero value, not an error.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_size};
}

void TickNoneDue(benchmark::State& state) {
  const std::string home = tempHome();
  Store s = NewStore(home);
  seedDesktop(s, 0);
  auto store = std::make_shared<CountingStore>(s.schedules());
  auto agent = std::make_shared<InstantAgent>();
  std::shared_ptr<Scheduler> runner =
      Scheduler::New(store, agent, {.storeLanguage = [] { return Result<std::string>("en-US"); }});
  runner->RunDue();  // the first tick also settles what a previous process left running
  // Baselines are taken after the first tick, so its listing and any write it made while settling
  // stay out of the per-tick listing figure and the file comparison.
  const int64_t lists0 = store->lists;
  const FileID before = fileID(s.schedules().path);
  for (auto _ : state) runner->RunDue();
  const double ticks = static_cast<double>(state.iterations());
  // If the counter goes from 1 to 1,001 over 1,000 ticks, this reports 1.
  state.counters["lists_per_tick"] = static_cast<double>(store->lists - lists0) / ticks;
  // A total, not a rate, and it includes the first tick; zero therefore means no tick claimed
  // anything.
  state.counters["claims"] = static_cast<double>(store->claims);
  state.counters["writes"] = static_cast<double>(store->writes + store->finishes);
  state.counters["file_rewritten"] = fileID(s.schedules().path) == before ? 0 : 1;
  runner->StopContextRuns();
  RemoveAll(home).IgnoreError();
}
BENCHMARK(TickNoneDue)->Unit(benchmark::kMicrosecond);

void BareList(benchmark::State& state) {
  const std::string home = tempHome();
  Store s = NewStore(home);
  seedDesktop(s, 0);
  // Calls the store directly, with no runner or counting wrapper, on the same seed as TickNoneDue,
  // so the gap between the two is the runner's share of a tick.
  for (auto _ : state) benchmark::DoNotOptimize(s.schedules().ListSchedules(Background()));
  RemoveAll(home).IgnoreError();
}
BENCHMARK(BareList)->Unit(benchmark::kMicrosecond);

void TickTenDue(benchmark::State& state) {
  const std::string home = tempHome();
  Store s = NewStore(home);
  auto agent = std::make_shared<InstantAgent>();
  std::vector<double> lags_us;
  std::vector<double> tick_us;
  int64_t claims = 0, started = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Reseeding puts ten schedules back in the due state for every iteration, since running them
    // changes the document.
    seedDesktop(s, 10);
    auto store = std::make_shared<CountingStore>(s.schedules());
    std::mutex mu;
    std::map<std::string, SteadyClock::time_point> starts;
    // The hook writes to locals of this iteration by reference, from the tasks of the runs, so all
    // runs must have ended before these locals go out of scope.
    Hooks hooks{.onRunStart =
                    [&](const ActiveRun& run) {
                      std::lock_guard guard(mu);
                      starts[run.Schedule.ID] = SteadyClock::now();
                    },
                .storeLanguage = [] { return Result<std::string>("en-US"); }};
    // A new runner per iteration means each measured tick is a first tick, including the settling
    // that TickNoneDue leaves out.
    std::shared_ptr<Scheduler> runner = Scheduler::New(store, agent, std::move(hooks));
    state.ResumeTiming();
    auto t0 = SteadyClock::now();
    runner->RunDue();
    // This covers RunDue alone, while the benchmark's own time also includes waiting for the runs
    // in StopContextRuns.
    tick_us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    runner->StopContextRuns();  // every run finished and stored
    state.PauseTiming();
    claims += store->claims;
    // Both maps are read without their mutexes, which relies on the runs having ended above. A
    // claim returning at 100 us and a start at 250 us give a lag of 150 us.
    for (const auto& [id, at] : starts) {
      auto it = store->claimed.find(id);
      if (it == store->claimed.end()) continue;
      lags_us.push_back(std::chrono::duration<double, std::micro>(at - it->second).count());
      ++started;
    }
    runner.reset();
    // The timer has to be running again when the iteration ends, because the next one begins by
    // pausing it.
    state.ResumeTiming();
  }
  double max_lag = 0, sum = 0;
  for (double l : lags_us) {
    max_lag = std::max(max_lag, l);
    sum += l;
  }
  double tick_sum = 0;
  for (double t : tick_us) tick_sum += t;
  const double ticks = static_cast<double>(state.iterations());
  state.counters["claims_per_tick"] = static_cast<double>(claims) / ticks;
  state.counters["runs_started_per_tick"] = static_cast<double>(started) / ticks;
  state.counters["claim_to_start_max_us"] = max_lag;
  // The check avoids dividing zero by zero when no run started.
  state.counters["claim_to_start_mean_us"] = lags_us.empty() ? 0 : sum / lags_us.size();
  state.counters["tick_mean_us"] = tick_sum / ticks;
  RemoveAll(home).IgnoreError();
}
// The count is fixed because each iteration reseeds and runs ten schedules; 20 iterations give at
// most 200 lags if each due schedule starts once.
BENCHMARK(TickTenDue)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace quelt::scheduler

BENCHMARK_MAIN();
