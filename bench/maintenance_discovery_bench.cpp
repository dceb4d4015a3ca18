// Maintenance observation over 10,000 stored sessions, over a real sessions.db.
//
// Every session holds a journal with one completed run. "cold" is the first observation of a new
// process: every journal is discovered, read from sessions.db, validated, recovered and rewritten
// once (the durability confirmation of a journal read from storage). "warm" is every later
// observation: the session folder is listed again and the owners already in memory are walked
// and digested. Both run under inFlightMu, so they are what a maintenance "get", "begin" or
// "fence" holds every other run-control decision back for.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/run/maintenance_control.h"
#include "base/path.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

constexpr int kSessions = 10000;

struct Store {
  std::unique_ptr<testutil::TempHome> home = *testutil::NewTempHome();
  std::string root = home->Join("sessions");

  Store() {
    std::unique_ptr<session::Manager> sessions = session::NewManager(root);
    for (int i = 0; i < kSessions; ++i) {
      const std::string sid = "s" + std::to_string(i);
      runControlRecord record;
      record.Revision = 1;
      record.CurrentRunID = "r1";
      protocol::RunState run;
      run.SessionID = sid;
      run.RunID = "r1";
      run.State = "completed";
      run.Revision = 1;
      (*record.Runs)["r1"] = run;
      const std::string dir = *sessions->SessionPath(sid);
      Error err = session::WriteRecord(Background(), filepath::Join(dir, kRunControlFile),
                                       *encodeRunControlRecord(record));
      if (err) std::abort();
    }
  }
};

Store& SharedStore() {
  static Store* store = new Store();
  return *store;
}

// One process's run control and maintenance over the stored sessions.
struct Instance {
  std::unique_ptr<session::Manager> sessions;
  Mutex mu;
  std::unique_ptr<RunControl> control;
  std::unique_ptr<RunAdmission> admission;
  std::unique_ptr<RunLifecycle> lifecycle;
  std::unique_ptr<MaintenanceCoordinator> maintenance;

  explicit Instance(const Store& store) : sessions(session::NewManager(store.root)) {
    control = std::make_unique<RunControl>(
        mu, RunControlOptions{.Sessions = sessions.get(), .HomePath = store.home->Path()});
    admission = std::make_unique<RunAdmission>(*control, RunAdmissionHooks{});
    lifecycle = std::make_unique<RunLifecycle>(*control, *admission, RunLifecycleHooks{});
    maintenance = std::make_unique<MaintenanceCoordinator>(*lifecycle, MaintenanceHooks{});
    if (maintenance->SetMaintenanceCoordinator("bench", [](const auto&) { return Error(); })) {
      std::abort();
    }
  }
  MaintenanceCoordinator::Observation Observe() {
    MutexLock lock(mu);
    return maintenance->maintenanceObservationLocked();
  }
};

void BM_ObserveCold10000Sessions(benchmark::State& state) {
  Store& store = SharedStore();
  for (auto _ : state) {
    state.PauseTiming();
    auto instance = std::make_unique<Instance>(store);
    state.ResumeTiming();
    MaintenanceCoordinator::Observation seen = instance->Observe();
    if (seen.err) state.SkipWithError(seen.err.Message().c_str());
    state.PauseTiming();
    instance.reset();
    state.ResumeTiming();
  }
  state.counters["sessions"] = kSessions;
}
BENCHMARK(BM_ObserveCold10000Sessions)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ObserveWarm10000Sessions(benchmark::State& state) {
  Store& store = SharedStore();
  Instance instance(store);
  if (instance.Observe().err) state.SkipWithError("cold observation failed");
  for (auto _ : state) {
    MaintenanceCoordinator::Observation seen = instance.Observe();
    benchmark::DoNotOptimize(seen.snapshot);
  }
  state.counters["sessions"] = kSessions;
}
BENCHMARK(BM_ObserveWarm10000Sessions)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IdleCheckWarm10000Sessions(benchmark::State& state) {
  Store& store = SharedStore();
  Instance instance(store);
  if (instance.Observe().err) state.SkipWithError("cold observation failed");
  for (auto _ : state) {
    MutexLock lock(instance.mu);
    Error err = instance.maintenance->maintenanceIdleWithWorkLocked(0);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.counters["sessions"] = kSessions;
}
BENCHMARK(BM_IdleCheckWarm10000Sessions)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
