// Preflight and context-manager cost of one request on a long history: 5,000 messages holding
// about 20 MB (user requests with an image every tenth turn, assistant replies with a tool call,
// long tool results). One iteration is what the loop spends on context policy per request while
// the request fits: the request estimate, the compaction trigger and the manager's BeforeRequest
// with the loop's preflight reducer, for the default manager and the other kinds that run on
// every request. The goal is under 5 ms. The window is large enough that nothing is compacted, so
// the figure is the steady cost; it grows with the number of messages, not with their bytes.
// Sizes of 1,250 and 2,500 messages show the growth is linear.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/agentctx/context_manager.h"
#include "agent/agentctx/microcompact.h"
#include "agent/loop/compaction_trigger.h"
#include "agent/loop/context_preflight.h"
#include "agent/loop/loop_config.h"
#include "base/format.h"
#include "provider/openai.h"

namespace quelt::agent {
namespace {

using provider::Message;

std::string Filler(size_t n, char seed) {
  std::string s;
  s.reserve(n);
  const std::string line = "The quick brown fox reads the file and reports 42 findings.\n";
  while (s.size() < n) s += line;
  s.resize(n);
  s[0] = seed;
  return s;
}

// turns of four messages; about 4 KB a message.
std::vector<Message> History(int turns) {
  std::vector<Message> h;
  h.reserve(static_cast<size_t>(turns) * 4);
  for (int i = 0; i < turns; ++i) {
    Message user{.Role = "user", .Content = Filler(400, 'u')};
    if (i % 10 == 0) {
      user.ContentParts = {
          provider::ContentPart{.Type = "text", .Text = user.Content},
          provider::ContentPart{.Type = "image_url",
                                .ImageURL = provider::ImageURL{.URL = "data:image/png;base64,AA"}}};
    }
    h.push_back(std::move(user));
    h.push_back(Message{
        .Role = "assistant",
        .Content = Filler(600, 'a'),
        .ToolCalls = {{.ID = Sprintf("call_%d", i),
                       .Type = "function",
                       .Function = {.Name = "read_file",
                                    .Arguments = Sprintf(R"({"path":"src/file_%d.cpp"})", i)}}}});
    h.push_back(Message{.Role = "tool",
                        .Content = Filler(14000, 't'),
                        .ToolCallID = Sprintf("call_%d", i),
                        .Name = "read_file"});
    h.push_back(Message{.Role = "assistant", .Content = Filler(1000, 'd')});
  }
  return h;
}

std::vector<provider::Tool> Tools() {
  std::vector<provider::Tool> tools;
  for (int i = 0; i < 40; ++i) {
    tools.push_back(provider::Tool{
        .Type = "function",
        .Function = {.Name = Sprintf("tool_%d", i),
                     .Description = Filler(300, 'd'),
                     .Parameters = json::RawMessage(
                         R"({"type":"object","properties":{"path":{"type":"string"}}})")}});
  }
  return tools;
}

void BM_PreflightPerRequest(benchmark::State& state, const char* manager_name) {
  std::vector<Message> history = History(static_cast<int>(state.range(0)) / 4);
  // The clear-tool-output manager's steady state: old outputs were cleared by earlier requests.
  if (std::string_view(manager_name) == "clear-tool-output") {
    history = agentctx::ccMicrocompact(history);
  }
  int64_t bytes = 0;
  for (const Message& m : history) bytes += static_cast<int64_t>(m.Content.size());
  const std::vector<provider::Tool> tools = Tools();

  LoopConfig cfg;
  cfg.Provider = provider::NewOpenAI("k", "http://127.0.0.1:1/v1", nullptr);
  cfg.Model = "m";
  cfg.MaxTokens = 16384;
  cfg.ContextWindow = 100'000'000;  // the request always fits: the steady per-request path
  cfg.BuildSystemPrompt = [] { return Filler(20000, 's'); };
  agentctx::ManagerDeps deps;
  deps.Provider = cfg.Provider;
  deps.Model = cfg.Model;
  deps.ContextWindow = cfg.ContextWindow;
  cfg.ContextManager = agentctx::NewContextManagerRuntime(manager_name, deps).Manager;

  for (auto _ : state) {
    const agentctx::RequestBudget request = estimateLoopRequestBudget(cfg, history, tools);
    const agentctx::View view{
        .Messages = history,
        .Budget = agentctx::Budget{.Request = request, .Threshold = compactionTrigger(cfg)},
        .Model = cfg.Model};
    auto result = cfg.ContextManager->BeforeRequest(
        Background(), view, loopPreflightReducer(cfg, tools, tokenUsageState{}));
    if (!result.ok() || result->Changed) state.SkipWithError("the request was reduced");
    benchmark::DoNotOptimize(result);
  }
  state.counters["history_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["messages"] = static_cast<double>(history.size());
}

BENCHMARK_CAPTURE(BM_PreflightPerRequest, quelt, "quelt")
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PreflightPerRequest, legacy, "legacy")
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PreflightPerRequest, codex, "codex")->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PreflightPerRequest, clear_tool_output, "clear-tool-output")
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PreflightPerRequest, claude_code, "claude-code")
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
