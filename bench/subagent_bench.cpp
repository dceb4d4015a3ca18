// Sub-agents inside the process: the parent conversation rendered for a sub-agent that inherits
// context, the partial-findings buffer fed with streamed text, and the listing of run states.
// Figures only; nothing here gates.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/loop/subagent_partial.h"
#include "agent/subagent/subagent_prompt.h"
#include "agent/subagent/subagent_states.h"
#include "base/clock.h"
#include "base/error.h"
#include "provider/message.h"

namespace quelt::agent {
namespace {

// A long working history: user turns, assistant replies with tool calls, and tool results, some
// of them longer than what the rendering keeps of them.
std::vector<provider::Message> history(int n) {
  std::vector<provider::Message> out;
  out.push_back({.Role = "system", .Content = std::string(20000, 's')});
  for (int i = 1; i < n; ++i) {
    provider::Message m;
    switch (i % 4) {
      case 0:
        m.Role = "user";
        m.Content =
            "Please look at file number " + std::to_string(i) + " and tell me what it does.";
        break;
      case 1:
        m.Role = "assistant";
        m.Content = "Reading the file now.";
        m.ToolCalls.push_back(
            {.ID = "call_" + std::to_string(i),
             .Type = "function",
             .Function = {.Name = "read_file",
                          .Arguments = R"({"path":"src/file_)" + std::to_string(i) + R"(.cpp"})"}});
        break;
      case 2:
        m.Role = "tool";
        m.Name = "read_file";
        m.ToolCallID = "call_" + std::to_string(i - 1);
        m.Content = std::string(i % 8 == 2 ? 5000 : 400, 'x');
        break;
      default:
        m.Role = "assistant";
        m.Content = "The file defines a parser for the configuration format and its tests.";
        break;
    }
    out.push_back(std::move(m));
  }
  return out;
}

void InheritParentContext(benchmark::State& state) {
  const std::vector<provider::Message> messages = history(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = inheritParentContext(messages);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["rendered_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(InheritParentContext)->Arg(10000)->Unit(benchmark::kMillisecond);

// 10 MiB of text into the 8,159-byte buffer, as stream deltas of range(0) bytes through write(),
// and as whole replies of range(0) bytes through add() (what the loop does per response).
constexpr size_t kStreamed = 10u << 20;

void PartialWrite(benchmark::State& state) {
  const std::string delta(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    subAgentPartial partial;
    for (size_t fed = 0; fed < kStreamed; fed += delta.size()) partial.write(delta);
    benchmark::DoNotOptimize(partial.text().size());
    if (partial.text().size() > kSubAgentPartialLimit) state.SkipWithError("buffer over its limit");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamed));
}
BENCHMARK(PartialWrite)->Arg(16)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

void PartialAdd(benchmark::State& state) {
  const std::string reply(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    subAgentPartial partial;
    for (size_t fed = 0; fed < kStreamed; fed += reply.size() + 2) partial.add(reply);
    benchmark::DoNotOptimize(partial.text().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamed));
}
BENCHMARK(PartialAdd)->Arg(200)->Arg(4096)->Unit(benchmark::kMillisecond);

// One session's states: 200 finished (the most kept) and 50 still running.
void ListStates(benchmark::State& state) {
  SubAgentStates states;
  for (int i = 0; i < 250; ++i) {
    const std::string id = "subagent_" + std::to_string(1000 + i);
    states.startState({.ID = id,
                       .SessionID = "sess",
                       .RootRunID = "run_1",
                       .Agent = "explore",
                       .Task = "Find where the configuration is parsed and list its keys.",
                       .Status = "running",
                       .StartedAt = 1'700'000'000'000 + i});
    if (i < 200) states.finishState(id, std::string(600, 'r'), Error());
  }
  size_t listed = 0;
  for (auto _ : state) {
    std::vector<protocol::SubagentState> list = states.listStates("sess");
    listed = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["states"] = static_cast<double>(listed);
}
BENCHMARK(ListStates)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
