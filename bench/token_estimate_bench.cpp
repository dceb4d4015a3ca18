// Token estimates over a long history: 5,000 messages holding about 20 MB of text (user turns,
// assistant replies with tool calls, long tool results, every fourth assistant reply carrying an
// Anthropic raw payload, a few images), estimated as stored and as projected for each provider
// protocol. Reports throughput in history bytes per second; the estimate never copies the
// history, so the figure is the cost of reading it (and of parsing the raw payloads).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/agentctx/token_estimate.h"
#include "base/format.h"
#include "provider/anthropic.h"
#include "provider/openai.h"

namespace quelt::agentctx {
namespace {

using provider::Message;

struct History {
  std::vector<Message> messages;
  int64_t bytes = 0;
};

std::string Filler(size_t n, char seed) {
  std::string s;
  s.reserve(n);
  const std::string line = "The quick brown fox reads the file and reports 42 findings.\n";
  while (s.size() < n) s += line;
  s.resize(n);
  s[0] = seed;
  return s;
}

// Text without line breaks, to sit inside a JSON string.
std::string Line(size_t n) {
  std::string s = Filler(n, 'r');
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

// Raw payloads only when with_raw: without them the figure is the plain reading cost.
const History& MakeHistory(bool with_raw) {
  static History histories[2];
  History& h = histories[with_raw ? 1 : 0];
  if (!h.messages.empty()) return h;
  constexpr int kTurns = 1250;  // four messages each
  for (int i = 0; i < kTurns; ++i) {
    Message user{.Role = "user", .Content = Filler(400, 'u')};
    Message assistant{.Role = "assistant", .Content = Filler(600, 'a')};
    assistant.ToolCalls = {
        {.ID = Sprintf("call_%d", i),
         .Type = "function",
         .Function = {.Name = "read_file",
                      .Arguments = Sprintf(R"({"path":"src/file_%d.cpp"})", i)}}};
    if (with_raw && i % 4 == 0) {
      assistant.RawProtocol = provider::kProtocolAnthropicMessages;
      assistant.RawAssistant =
          json::RawMessage(Sprintf(R"({"role":"assistant","content":[{"type":"text","text":"%s"},)"
                                   R"({"type":"tool_use","id":"call_%d","name":"read_file",)"
                                   R"("input":{"path":"src/file_%d.cpp"}}]})",
                                   Line(600), i, i));
    }
    Message tool{.Role = "tool", .Content = Filler(14800, 't')};
    tool.ToolCallID = Sprintf("call_%d", i);
    tool.Name = "read_file";
    if (i % 100 == 0) {
      tool.ToolResultParts = {
          {.Type = "text", .Text = Filler(14800, 'p')},
          {.Type = "image_url", .ImageURL = provider::ImageURL{.URL = "data:image/png;base64,AA"}}};
    }
    Message reply{.Role = "assistant", .Content = Filler(200, 'f')};
    for (Message* m : {&user, &assistant, &tool, &reply}) {
      h.bytes += static_cast<int64_t>(m->Content.size() + m->RawAssistant.bytes.size());
      h.messages.push_back(std::move(*m));
    }
  }
  return h;
}

void Run(benchmark::State& state, bool with_raw, const provider::Provider* p) {
  const History& h = MakeHistory(with_raw);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p == nullptr ? EstimateTokens(h.messages)
                                          : EstimateTokensForProvider(h.messages, p));
  }
  state.SetBytesProcessed(state.iterations() * h.bytes);
  state.counters["messages"] = static_cast<double>(h.messages.size());
  state.counters["history_MB"] = static_cast<double>(h.bytes) / 1e6;
}

void BM_EstimateTokensPlain(benchmark::State& state) { Run(state, false, nullptr); }
void BM_EstimateTokensWithRawPayloads(benchmark::State& state) { Run(state, true, nullptr); }
void BM_EstimateTokensForOpenAI(benchmark::State& state) {
  static const auto p = provider::NewOpenAI("key", "http://127.0.0.1:1/v1", nullptr);
  Run(state, true, p.get());
}
void BM_EstimateTokensForAnthropic(benchmark::State& state) {
  static const auto p = provider::NewAnthropic("key", "http://127.0.0.1:1");
  Run(state, true, p.get());
}

BENCHMARK(BM_EstimateTokensPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateTokensWithRawPayloads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateTokensForOpenAI)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateTokensForAnthropic)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::agentctx

BENCHMARK_MAIN();
