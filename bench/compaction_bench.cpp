// The compaction helpers the context managers and strategies run on a long history: 5,000
// messages holding about 20 MB (rounds of a user request, an assistant batch of three tool calls,
// their results and a short answer; every fourth request carries an image). Measures the checks a
// manager makes on every request (the tool-pair split, microcompaction that finds nothing left
// to clear) and the rewrites it makes when compacting (first microcompaction, pruning old
// results, hermes digests).
#include <benchmark/benchmark.h>

#include <vector>

#include "agent/agentctx/hermes_strategy.h"
#include "agent/agentctx/history_compaction.h"
#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/microcompact.h"
#include "agent/agentctx/tool_pairs.h"

namespace quelt::agentctx {
namespace {

using provider::Message;

const std::vector<Message>& History() {
  static const std::vector<Message> h = testing::GeneratedHistory(833, 12000);
  return h;
}

int64_t Bytes(const std::vector<Message>& messages) {
  int64_t n = 0;
  for (const Message& m : messages) {
    n += static_cast<int64_t>(m.Content.size());
    for (const provider::ToolCall& c : m.ToolCalls) n += c.Function.Arguments.size();
  }
  return n;
}

void Report(benchmark::State& state, const std::vector<Message>& h) {
  state.SetBytesProcessed(state.iterations() * Bytes(h));
  state.counters["messages"] = static_cast<double>(h.size());
}

void BM_CompleteToolBoundary(benchmark::State& state) {
  const std::vector<Message>& h = History();
  for (auto _ : state) {
    benchmark::DoNotOptimize(completeToolBoundary(h, static_cast<int64_t>(h.size()) - 20));
  }
  Report(state, h);
}
BENCHMARK(BM_CompleteToolBoundary)->Unit(benchmark::kMillisecond);

// A manager that clears tool output on every request, once everything old is cleared.
void BM_MicrocompactNothingLeft(benchmark::State& state) {
  const std::vector<Message> h = ccMicrocompact(History());
  for (auto _ : state) benchmark::DoNotOptimize(ccMicrocompactIfChanged(h));
  Report(state, h);
}
BENCHMARK(BM_MicrocompactNothingLeft)->Unit(benchmark::kMillisecond);

void BM_MicrocompactFirstPass(benchmark::State& state) {
  const std::vector<Message>& h = History();
  for (auto _ : state) benchmark::DoNotOptimize(ccMicrocompact(h));
  Report(state, h);
}
BENCHMARK(BM_MicrocompactFirstPass)->Unit(benchmark::kMillisecond);

void BM_PruneOldToolResults(benchmark::State& state) {
  const std::vector<Message>& h = History();
  for (auto _ : state) benchmark::DoNotOptimize(pruneOldToolResults(h));
  Report(state, h);
}
BENCHMARK(BM_PruneOldToolResults)->Unit(benchmark::kMillisecond);

void BM_HermesDigests(benchmark::State& state) {
  const std::vector<Message>& h = History();
  HermesStrategy s(StrategyDeps{});
  for (auto _ : state) benchmark::DoNotOptimize(s.digestOldToolResults(h));
  Report(state, h);
}
BENCHMARK(BM_HermesDigests)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::agentctx

BENCHMARK_MAIN();
