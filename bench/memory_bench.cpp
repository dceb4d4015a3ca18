// Long-term memory over a real memory.db in a temporary home: rendering the memory for the
// system prompt (one open and one transaction per call, as every prompt build does) with 8
// profile fields and 50 facts stored, and applying a batch of 20 extracted candidates with its
// commit (p50 and p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/turn/memory_handle.h"
#include "memory/entries.h"
#include "memory/store.h"
#include "testutil/temp_home.h"

namespace quelt::memory {
namespace {

using SteadyClock = std::chrono::steady_clock;

Source Evidence() { return Source{"bench", json::RawMessage("[]"), json::RawMessage("{}")}; }

// One entry for each profile field and kMaxFacts facts, which are dealt out over the categories in
// turn. The running number keeps the fact texts distinct.
Batch FullMemory() {
  Batch b;
  for (const std::string& field : ProfileFields()) {
    b.UserProfile.push_back(
        {field, "The user's " + field + ": a sentence of ordinary length.", 0.9, ""});
  }
  for (size_t i = 0; i < kMaxFacts; ++i) {
    const std::string& category = FactCategories()[i % FactCategories().size()];
    b.Facts.push_back(
        {category, "Fact number " + std::to_string(i) + " about how the user works.", 0.8, ""});
  }
  return b;
}

void BM_LoadMemory(benchmark::State& state) {
  auto home = testutil::NewTempHome();
  if (!home.ok()) return state.SkipWithError("temp home");
  const std::string dir = (*home)->Join("home");
  Store store(dir);
  // Apply takes the snapshot that the batch is based on, so one is needed even for a store that is
  // still empty.
  auto base = store.Snapshot(Background());
  if (!base.ok()) return state.SkipWithError(base.err().Message().c_str());
  if (Error err = store.Apply(Background(), *base, FullMemory(), Evidence(), Time::Now())) {
    return state.SkipWithError(err.Message().c_str());
  }
  // Read back from the store, so the two counters show what was really kept and not what the batch
  // offered.
  auto stored = store.Snapshot(Background());
  state.counters["profile_fields"] = static_cast<double>(stored->UserProfile.size());
  state.counters["facts"] = static_cast<double>(stored->Facts.size());
  // The rendering side gets its own handle on the same directory, which is how it finds what the
  // store has just committed.
  agent::Memory memory(dir);
  memory.SetEnabled(true);
  // Twenty unmeasured renderings first, so the cost of the first opens stays out of the loop.
  for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(memory.LoadMemory());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = memory.LoadMemory();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // An empty rendering would give a fast but meaningless time, so it counts as an error.
  if (bytes == 0) state.SkipWithError("nothing rendered");
  state.counters["rendered_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LoadMemory)->Unit(benchmark::kMicrosecond);

// Each batch brings 20 new facts, so every commit writes (and, past 50 facts, evicts).
void BM_Apply20(benchmark::State& state) {
  auto home = testutil::NewTempHome();
  if (!home.ok()) return state.SkipWithError("temp home");
  Store store((*home)->Join("home"));
  std::vector<double> lat;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Taken anew each round because the previous Apply changed the store. This and building the
    // batch happen with the clock paused.
    auto base = store.Snapshot(Background());
    if (!base.ok()) return state.SkipWithError(base.err().Message().c_str());
    Batch b;
    // n runs on across iterations: the first batch has facts 0 to 19, the second 20 to 39, so no
    // text comes back and turns an insert into a repeat.
    for (int i = 0; i < 20; ++i, ++n) {
      b.Facts.push_back({FactCategories()[n % FactCategories().size()],
                         "Extracted fact " + std::to_string(n) + " from a conversation.", 0.85,
                         ""});
    }
    state.ResumeTiming();
    // A clock of its own gives single latencies, which the quantiles need; the benchmark's timer
    // yields only an average.
    auto t0 = SteadyClock::now();
    Error err = store.Apply(Background(), *base, b, Evidence(), Time::Now());
    lat.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
    if (err) return state.SkipWithError(err.Message().c_str());
  }
  std::sort(lat.begin(), lat.end());
  state.counters["p50_ms"] = lat[lat.size() / 2];
  // With the 500 iterations fixed below, this reads index 495, and p50 reads index 250.
  state.counters["p99_ms"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
}
BENCHMARK(BM_Apply20)->Iterations(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::memory

BENCHMARK_MAIN();
