// What the transcript checks cost on every request of a long turn, over a history of 5,000
// messages and about 20 MB (user requests, assistant messages with two calls each, file and
// command results, edit results with diffs):
// - BM_NormalizeValidMoved: pairing repair of an already valid history that the caller moves in
//   (the loop's case before every request); nothing may be copied;
// - BM_NormalizeOneOrphan: the same with one call left without a result (rebuild and compare);
// - BM_SummarizeDiffs: condensing the edit results of the request copy, moved in;
// - BM_UniqueReplyIDs: renaming a reply whose ids collide with the history's.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/loop/diff_summaries.h"
#include "agent/loop/tool_call_repair.h"

namespace quelt::agent {
namespace {

std::vector<provider::Message> LongHistory() {
  std::vector<provider::Message> history;
  const std::string output(8000, 'o');
  std::string diff = "--- a/src/main.py\n+++ b/src/main.py\n@@ -10,3 +10,4 @@\n";
  for (int k = 0; k < 60; ++k)
    diff += (k % 3 == 0 ? "-" : k % 3 == 1 ? "+" : " ") + std::string(70, 'd') + "\n";
  int n = 0;
  while (history.size() < 5000) {
    provider::Message user;
    user.Role = "user";
    user.Content = "continue with step " + std::to_string(n);
    history.push_back(user);
    for (int step = 0; step < 3 && history.size() < 5000; ++step) {
      provider::Message assistant;
      assistant.Role = "assistant";
      assistant.Content = "Looking at the files.";
      std::string a = "call_" + std::to_string(n++), b = "call_" + std::to_string(n++);
      assistant.ToolCalls = {{a, "function", {"read_file", R"({"path":"src/main.py"})"}},
                             {b, "function", {"edit_file", R"({"path":"src/main.py"})"}}};
      history.push_back(assistant);
      provider::Message read;
      read.Role = "tool";
      read.ToolCallID = a;
      read.Name = "read_file";
      read.Content = output;
      history.push_back(read);
      provider::Message edit;
      edit.Role = "tool";
      edit.ToolCallID = b;
      edit.Name = "edit_file";
      edit.Content = "Edited src/main.py\n" + diff;
      history.push_back(edit);
    }
  }
  return history;
}

const std::vector<provider::Message>& History() {
  static const std::vector<provider::Message> history = LongHistory();
  return history;
}

size_t Bytes(const std::vector<provider::Message>& history) {
  size_t total = 0;
  for (const provider::Message& m : history) total += m.Content.size();
  return total;
}

void BM_NormalizeValidMoved(benchmark::State& state) {
  std::vector<provider::Message> history = History();
  for (auto _ : state) {
    auto [out, changed] = normalizeToolCallTranscript(std::move(history));
    if (changed) state.SkipWithError("valid history reported as changed");
    history = std::move(out);
  }
  state.counters["messages"] = static_cast<double>(history.size());
  state.counters["MB"] = static_cast<double>(Bytes(history)) / 1e6;
}
BENCHMARK(BM_NormalizeValidMoved)->Unit(benchmark::kMillisecond);

void BM_NormalizeOneOrphan(benchmark::State& state) {
  std::vector<provider::Message> history = History();
  history.erase(history.end() - 1);
  for (auto _ : state) {
    auto result = normalizeToolCallTranscript(history);
    if (!result.second) state.SkipWithError("orphan not repaired");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_NormalizeOneOrphan)->Unit(benchmark::kMillisecond);

void BM_SummarizeDiffs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<provider::Message> request_copy = History();
    state.ResumeTiming();
    auto condensed = summarizeToolDiffs(std::move(request_copy));
    benchmark::DoNotOptimize(condensed);
  }
}
BENCHMARK(BM_SummarizeDiffs)->Unit(benchmark::kMillisecond);

void BM_UniqueReplyIDs(benchmark::State& state) {
  provider::Response reply;
  reply.ToolCalls = {{"call_1", "function", {"read_file", "{}"}}};
  reply.RawAssistant = json::RawMessage(
      R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{}"}}]})");
  reply.RawProtocol = std::string(provider::kProtocolOpenAIChatCompletions);
  for (auto _ : state) {
    auto renamed = uniqueReplyToolCallIDs(History(), reply);
    benchmark::DoNotOptimize(renamed);
  }
}
BENCHMARK(BM_UniqueReplyIDs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
