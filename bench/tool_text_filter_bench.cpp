// The tool-call markup filter on the streaming path: a 10 MB reply of prose, lists and code
// fences fed one byte at a time (the worst case of a model streaming tiny deltas), and in 16-byte
// deltas for comparison. Reports throughput in bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/loop/tool_text_filter.h"

namespace quelt::agent {
namespace {

constexpr size_t kReplyBytes = 10 << 20;

// A reply that exercises every branch the filter takes on ordinary text: plain lines, blank
// lines, indented lines, lines that start like markup but are not, and fenced code.
const std::string& Reply() {
  static const std::string reply = [] {
    const std::string block =
        "Here is the plan for the change, step by step:\n"
        "\n"
        "1. Read the configuration and check every key against the schema.\n"
        "  - keep unknown keys as they are\n"
        "    (indented four blanks: never tested)\n"
        "<b>Note</b>: tags that are not tool calls pass through.\n"
        "```cpp\n"
        "int main() { return run(\"<tool_call>\"); }\n"
        "```\n"
        "~~~\n"
        "plain fenced text\n"
        "~~~\n"
        "The result is written to the output folder and the log says which files changed.\n";
    std::string out;
    out.reserve(kReplyBytes + block.size());
    while (out.size() < kReplyBytes) out += block;
    out.resize(kReplyBytes);
    return out;
  }();
  return reply;
}

void Feed(benchmark::State& state, size_t step) {
  const std::string& reply = Reply();
  for (auto _ : state) {
    toolTextFilter filter;
    std::string shown;
    shown.reserve(reply.size());
    for (size_t i = 0; i < reply.size(); i += step) {
      filter.PushTo(std::string_view(reply).substr(i, step), &shown);
    }
    shown += filter.Finish();
    if (shown.size() != reply.size() || filter.Rejected())
      state.SkipWithError("filter dropped text");
    benchmark::DoNotOptimize(shown.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_ToolTextFilterOneByte(benchmark::State& state) { Feed(state, 1); }
void BM_ToolTextFilter16Bytes(benchmark::State& state) { Feed(state, 16); }

BENCHMARK(BM_ToolTextFilterOneByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolTextFilter16Bytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
