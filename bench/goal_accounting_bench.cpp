// Goal charging: one `record` per model response, which updates the session's goal in
// sessions.db (a metadata update with its commit), p50 and p99. Set QUELT_BENCH_DIR to a folder
// on the storage to measure (ext4, tmpfs). Figures only; nothing here gates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/goal/goal_accounting.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "session/manager.h"
#include "session/sqlite_store.h"

namespace quelt::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Takes the samples by value, so sorting leaves the caller's vector in run order. The index is p
// times n, rounded down: 500 samples at 0.5 give index 250. The clamp keeps p = 1 on the last
// element, and an empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void Record(benchmark::State& state) {
  const char* dir = std::getenv("QUELT_BENCH_DIR");
  Result<std::string> home = MkdirTemp(dir ? dir : "", "goal-bench-*");
  if (!home.ok()) {
    state.SkipWithError(home.err().Message().c_str());
    return;
  }
  const std::string root = *home + "/sessions";
  const Context ctx = Background();
  {
    // This inner scope ends the accountant, session and manager before the database is closed and
    // the folder removed below.
    std::unique_ptr<session::Manager> manager = session::NewManager(root);
    std::shared_ptr<session::Session> session = manager->Get(ctx, "web", "sess1");
    if (!session) {
      state.SkipWithError("no session");
      return;
    }
    // A goal with a budget no run reaches, so every charge is a full update.
    session::MetadataResult set =
        session->UpdateMetadata(ctx, "", [](session::SessionMetadata* m) -> Error {
          // One run of 500 charges at 640 tokens adds 320,000, far below 1 << 50.
          m->Goal = session::GoalMetadata{.GoalID = "g1",
                                          .Objective = "Port the parser to the new format.",
                                          .Status = "active",
                                          .TokenBudget = int64_t{1} << 50};
          return Error();
        });
    if (set.Err) {
      state.SkipWithError(set.Err.Message().c_str());
      return;
    }
    GoalAccountantStore store;
    // These callbacks hold references to locals, so session, ctx and emitted are declared before
    // the accountant and outlive it.
    store.Current = [&session] { return session->Metadata().Goal; };
    store.Patch = [&](const GoalUpdateFn& fn) {
      return patchGoalUsage(ctx, *session, RealClock(), fn);
    };
    int64_t emitted = 0;
    store.Emit = [&emitted](const Context&, const session::GoalMetadata&) { ++emitted; };
    GoalAccountant accountant("sess1", std::move(store), RealClock());
    std::vector<double> us;
    for (auto _ : state) {
      auto t0 = SteadyClock::now();
      accountant.record(ctx, "g1", {.PromptTokens = 600, .CompletionTokens = 40});
      // The clock is read before push_back runs, so growth of the vector stays out of the sample.
      us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    }
    const std::optional<session::GoalMetadata> goal = session->Metadata().Goal;
    // Each charge is 600 + 40 = 640 tokens, so 500 samples must leave TokensUsed at 320,000. A
    // missing goal fails the check too.
    if (!goal || goal->TokensUsed != 640 * static_cast<int64_t>(us.size())) {
      state.SkipWithError("charges were lost");
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["emitted"] = static_cast<double>(emitted);
  }
  session::CloseDatabase(root).IgnoreError();
  RemoveAll(*home).IgnoreError();
}
// With the count fixed at 500, p99 is index 495, the lowest of the five slowest samples.
BENCHMARK(Record)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
