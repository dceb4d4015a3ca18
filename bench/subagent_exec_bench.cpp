// Sub-agents in the optimised program: `quelt exec` as a child process with a home of its own,
// against the scripted fake model on loopback.
//   SpawnToFirstRequest  the parent's answer asking for one `spawn_agent` (explore) has been
//                        written to the end; spawn_to_first_req_ms is from then to the sub-agent's
//                        first model request arriving (the parent's reply parsing, the tool call,
//                        the sub-agent's set-up and request assembly).
//   EightInOneBatch      one answer asks for 8 `spawn_agent` calls; each sub-agent's model holds
//                        its answer for 300 ms. batch_ms is from the parent's answer to its next
//                        request (all 8 done), slowest_ms the longest single sub-agent request,
//                        and batch_over_slowest their ratio (1.0 when they all run at once).
// Figures only; nothing here gates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exec_child.h"
#include "testutil/fake_openai.h"

namespace quelt {
namespace {

using benchexec::Ms;
using benchexec::RunExec;
using benchexec::Stamp;
using benchexec::SteadyClock;
using testutil::Gate;
using testutil::OpenAIStream;

OpenAIStream subAgentAnswer(Gate start, Gate end, std::chrono::milliseconds hold) {
  OpenAIStream s;
  s.Signal(start);
  if (hold.count() > 0) s.Silence(hold);
  s.Content("The configuration is parsed in src/config/parse.cpp by parseConfig.")
      .Finish("stop")
      .Usage(300, 20)
      .Done()
      .Signal(end);
  return s;
}

std::string spawnArgs(int i) {
  return R"({"agent_type":"explore","task":"Look in area )" + std::to_string(i) +
         R"( of the repository for the configuration parser."})";
}

void SpawnToFirstRequest(benchmark::State& state) {
  auto fake = testutil::NewFakeOpenAI();
  if (!fake.ok()) return state.SkipWithError("fake model server failed to start");
  double sum = 0, worst = 0;
  for (auto _ : state) {
    Gate answered, sub_start, sub_end, parent_again;
    (*fake)->Enqueue(OpenAIStream()
                         .ToolCall(0, "call_1", "spawn_agent", spawnArgs(0))
                         .Finish("tool_calls")
                         .Usage(200, 20)
                         .Done()
                         .Signal(answered));
    (*fake)->Enqueue(subAgentAnswer(sub_start, sub_end, std::chrono::milliseconds(0)));
    (*fake)->Enqueue(OpenAIStream()
                         .Signal(parent_again)
                         .Content("Found it.")
                         .Finish("stop")
                         .Usage(400, 5)
                         .Done());
    Stamp a(answered), s(sub_start);
    std::string err = RunExec(**fake);
    for (const Gate& g : {answered, sub_start, sub_end, parent_again}) g.Open();
    if (!err.empty()) return state.SkipWithError(err.c_str());
    const double ms = Ms(s.Join() - a.Join());
    sum += ms;
    worst = std::max(worst, ms);
  }
  state.counters["spawn_to_first_req_ms"] = sum / static_cast<double>(state.iterations());
  state.counters["spawn_to_first_req_max_ms"] = worst;
}
BENCHMARK(SpawnToFirstRequest)->Iterations(10)->Unit(benchmark::kMillisecond);

void EightInOneBatch(benchmark::State& state) {
  constexpr int kSpawns = 8;
  const auto hold = std::chrono::milliseconds(300);
  auto fake = testutil::NewFakeOpenAI();
  if (!fake.ok()) return state.SkipWithError("fake model server failed to start");
  double batch_sum = 0, slowest_sum = 0, ratio_worst = 0;
  for (auto _ : state) {
    Gate answered, parent_again;
    std::vector<Gate> starts(kSpawns), ends(kSpawns);
    OpenAIStream first;
    for (int i = 0; i < kSpawns; ++i) {
      first.ToolCall(i, "call_" + std::to_string(i), "spawn_agent", spawnArgs(i));
    }
    (*fake)->Enqueue(first.Finish("tool_calls").Usage(200, 200).Done().Signal(answered));
    for (int i = 0; i < kSpawns; ++i) (*fake)->Enqueue(subAgentAnswer(starts[i], ends[i], hold));
    (*fake)->Enqueue(OpenAIStream()
                         .Signal(parent_again)
                         .Content("Found it.")
                         .Finish("stop")
                         .Usage(900, 5)
                         .Done());
    Stamp a(answered), p(parent_again);
    std::vector<std::unique_ptr<Stamp>> s, e;
    for (int i = 0; i < kSpawns; ++i) {
      s.push_back(std::make_unique<Stamp>(starts[i]));
      e.push_back(std::make_unique<Stamp>(ends[i]));
    }
    std::string err = RunExec(**fake);
    answered.Open();
    parent_again.Open();
    for (int i = 0; i < kSpawns; ++i) {
      starts[i].Open();
      ends[i].Open();
    }
    if (!err.empty()) return state.SkipWithError(err.c_str());
    double slowest = 0;
    for (int i = 0; i < kSpawns; ++i) slowest = std::max(slowest, Ms(e[i]->Join() - s[i]->Join()));
    const double batch = Ms(p.Join() - a.Join());
    batch_sum += batch;
    slowest_sum += slowest;
    ratio_worst = std::max(ratio_worst, batch / slowest);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["batch_ms"] = batch_sum / n;
  state.counters["slowest_ms"] = slowest_sum / n;
  state.counters["batch_over_slowest"] = batch_sum / slowest_sum;
  state.counters["batch_over_slowest_worst"] = ratio_worst;
}
BENCHMARK(EightInOneBatch)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt

BENCHMARK_MAIN();
