// Run admission plus commit with 32 sessions admitting at once, over a real sessions.db.
//
// Each of 32 tasks owns one session and repeatedly admits a new run and then finishes it, the way
// a turn that ends at once would. Every decision and every journal write runs
// under the one inFlightMu, so the tasks queue on it. Reported: the latency of admission plus the
// finishing commit (p50, p99), and how much of the time the lock was held by the journal writes
// themselves (the sessions.db transaction with its flush), the longest holder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/run/run_admission.h"
#include "agent/run/run_lifecycle.h"
#include "base/file.h"
#include "base/path.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kSessions = 32;
constexpr int kRunsPerSession = 20;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void BM_AdmitAndCommit32Sessions(benchmark::State& state) {
  std::unique_ptr<testutil::TempHome> home = *testutil::NewTempHome();
  const std::string root = home->Join("sessions");
  std::unique_ptr<session::Manager> sessions = session::NewManager(root);
  Mutex mu;
  RunControl control(mu, RunControlOptions{.Sessions = sessions.get(), .HomePath = home->Path()});
  RunAdmission admission(control, RunAdmissionHooks{});
  RunLifecycle lifecycle(control, admission, RunLifecycleHooks{});
  std::mutex stats_mu;
  std::vector<double> latencies_us, write_us;
  // Journal writes, timed where they happen: under inFlightMu.
  RunControlWriter timed = [&](std::string_view path, std::string_view data) {
    const auto start = SteadyClock::now();
    Error err = writeRunControlAtomic(path, data);
    const double us = std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
    std::lock_guard lock(stats_mu);
    write_us.push_back(us);
    return err;
  };
  for (int i = 0; i < kSessions; ++i) {
    const std::string sid = "bench-" + std::to_string(i);
    sessions->Get(Background(), "web", sid);
    MutexLock lock(mu);
    control.runOwnerLocked(sid).first->persist = timed;
  }
  for (auto _ : state) {
    latencies_us.clear();
    write_us.clear();
    const auto wall_start = SteadyClock::now();
    std::vector<std::thread> tasks;
    for (int i = 0; i < kSessions; ++i) {
      tasks.emplace_back([&, i] {
        const std::string sid = "bench-" + std::to_string(i);
        std::vector<double> mine;
        for (int n = 0; n < kRunsPerSession; ++n) {
          const auto start = SteadyClock::now();
          RunAdmissionResult r = admission.admitRun(sid, newRunID(), nullptr, false);
          if (r.err) {
            state.SkipWithError(r.err.Message().c_str());
            return;
          }
          lifecycle.finishRun(sid, r.owner);
          mine.push_back(
              std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
        }
        std::lock_guard lock(stats_mu);
        latencies_us.insert(latencies_us.end(), mine.begin(), mine.end());
      });
    }
    for (std::thread& t : tasks) t.join();
    const double wall_us =
        std::chrono::duration<double, std::micro>(SteadyClock::now() - wall_start).count();
    double writes_total = 0;
    for (double w : write_us) writes_total += w;
    state.counters["p50_us"] = Percentile(latencies_us, 0.50);
    state.counters["p99_us"] = Percentile(latencies_us, 0.99);
    state.counters["write_p50_us"] = Percentile(write_us, 0.50);
    state.counters["write_p99_us"] = Percentile(write_us, 0.99);
    state.counters["write_share_of_wall"] = writes_total / wall_us;
    state.counters["runs_per_s"] = latencies_us.size() / (wall_us / 1e6);
  }
  sessions.reset();
  session::CloseDatabase(root).IgnoreError();
}
BENCHMARK(BM_AdmitAndCommit32Sessions)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
