// What the turn loop itself costs per iteration on a long conversation: a history of 5,000
// messages and about 20 MB, a provider that answers at once from memory with one tool call, and a
// tool that returns at once, so that what is measured is everything else an iteration does
// (transcript repair, request assembly with reminders, tool definitions, budget and preflight,
// usage reporting, the batch's bookkeeping and the recording of results).
//
// BM_LoopRun/N runs one turn of N iterations (the run ends at its iteration limit). The time per
// iteration (time_per_iteration, in seconds) must stay flat as N grows from 25 to 200: the loop's
// cost grows linearly with the number of iterations, not quadratically.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/loop/loop.h"
#include "base/chan.h"
#include "base/file.h"
#include "tools/registry.h"

namespace quelt::agent {
namespace {

std::vector<provider::Message> LongHistory() {
  std::vector<provider::Message> history;
  const std::string output(12000, 'o');
  int n = 0;
  while (history.size() < 5000) {
    provider::Message user;
    user.Role = "user";
    user.Content = "continue with step " + std::to_string(n);
    history.push_back(user);
    for (int step = 0; step < 4 && history.size() + 1 < 5000; ++step) {
      const std::string id = "old_" + std::to_string(n++);
      provider::Message assistant;
      assistant.Role = "assistant";
      assistant.Content = "Reading the data.";
      assistant.ToolCalls = {{id, "function", {"read_file", R"({"path":"data.csv"})"}}};
      history.push_back(assistant);
      provider::Message result;
      result.Role = "tool";
      result.ToolCallID = id;
      result.Name = "read_file";
      result.Content = output;
      history.push_back(result);
    }
  }
  return history;
}

const std::vector<provider::Message>& History() {
  static const std::vector<provider::Message> history = LongHistory();
  return history;
}

// Answers every request at once with one call of "noop" whose arguments differ each time (so the
// repeated-call guard never stops the run).
class instantProvider final : public provider::Provider {
 public:
  Result<provider::Response> Chat(const Context&, const std::vector<provider::Message>&,
                                  const std::vector<provider::Tool>&, const std::string&, int64_t,
                                  double) override {
    return NewError("not used");
  }
  Result<std::shared_ptr<provider::StreamReader>> ChatStream(const Context&,
                                                             const std::vector<provider::Message>&,
                                                             const std::vector<provider::Tool>&,
                                                             const std::string&, int64_t,
                                                             double) override {
    const int64_t n = calls_.fetch_add(1);
    Chan<provider::StreamChunk> queue(1);
    provider::StreamChunk chunk;
    chunk.Done = true;
    chunk.FinishReason = "tool_calls";
    chunk.ToolCalls = {{"call_" + std::to_string(n),
                        "function",
                        {"noop", "{\"step\":" + std::to_string(n) + "}"}}};
    chunk.Usage =
        provider::Usage{.PromptTokens = 1000, .CompletionTokens = 10, .TotalTokens = 1010};
    queue.TrySend(std::move(chunk));
    queue.Close();
    return provider::NewStreamReader(queue);
  }

 private:
  std::atomic<int64_t> calls_{0};
};

void BM_LoopRun(benchmark::State& state) {
  const int64_t iterations = state.range(0);
  Result<std::string> dir = MkdirTemp("", "loop-bench-*");
  if (!dir.ok()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto registry = tools::NewRegistry(*dir + "/sys", *dir, {tools::WithoutHostPersistence()});
  registry->SetMode("full");
  registry->RegisterReadOnly("noop", "Does nothing.",
                             json::RawMessage(R"({"type":"object","properties":{}})"),
                             [](const Context&, const tools::ToolArguments&) {
                               return tools::TextResult{"ok", Error()};
                             });
  auto provider = std::make_shared<instantProvider>();
  const std::vector<provider::Message>& history = History();
  for (auto _ : state) {
    state.PauseTiming();
    LoopConfig cfg;
    cfg.Provider = provider;
    cfg.Model = "bench";
    cfg.MaxTokens = 4096;
    cfg.ContextWindow = 200000;
    cfg.Registry = registry;
    cfg.Messages = history;
    cfg.MaxIterations = iterations;
    state.ResumeTiming();
    auto [result, err] = runLoop(Background(), std::move(cfg));
    benchmark::DoNotOptimize(result);
    if (!result || result->Outcome != "iteration_limit") {
      state.SkipWithError("the run did not end at its iteration limit");
      break;
    }
  }
  state.counters["time_per_iteration"] = benchmark::Counter(
      static_cast<double>(state.iterations() * iterations),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
  RemoveAll(*dir).IgnoreError();
}
BENCHMARK(BM_LoopRun)->Arg(25)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
