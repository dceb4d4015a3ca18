// What assembling one model request costs on every iteration of a long turn, over histories of
// 1,250, 2,500 and 5,000 messages (about 4 KB each, so 20 MB at 5,000: user requests, assistant
// messages with two calls each, file reads and edit results with diffs, recorded reminders):
// - BM_PrepareMessagesForCall: the pending reminders (recorded state read back from the history,
//   current set, drift checks) and the request itself, projected for an OpenAI-compatible
//   provider; the cost should grow in proportion to the history;
// - BM_PendingReminders: the reminder bookkeeping alone, which must stay linear too.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/loop/loop_config.h"
#include "agent/loop/persistent_reminders.h"
#include "agent/loop/request_assembly.h"
#include "provider/openai.h"

namespace quelt::agent {
namespace {

std::vector<provider::Message> History(size_t size) {
  std::vector<provider::Message> history;
  const std::string output(4000, 'o');
  std::string diff = "--- a/src/main.py\n+++ b/src/main.py\n@@ -10,3 +10,4 @@\n";
  for (int k = 0; k < 40; ++k) diff += (k % 2 == 0 ? "-" : "+") + std::string(70, 'd') + "\n";
  int n = 0;
  while (history.size() < size) {
    history.push_back(
        provider::Message{.Role = "user", .Content = "continue with step " + std::to_string(n)});
    for (int step = 0; step < 3 && history.size() < size; ++step) {
      std::string a = "call_" + std::to_string(n++), b = "call_" + std::to_string(n++);
      history.push_back(provider::Message{
          .Role = "assistant",
          .Content = "Looking at the files.",
          .ToolCalls = {{a, "function", {"read_file", R"({"path":"src/main.py"})"}},
                        {b, "function", {"edit_file", R"({"path":"src/main.py"})"}}}});
      history.push_back(provider::Message{
          .Role = "tool", .Content = output, .ToolCallID = a, .Name = "read_file"});
      history.push_back(provider::Message{.Role = "tool",
                                          .Content = "Edited src/main.py\n" + diff,
                                          .ToolCallID = b,
                                          .Name = "edit_file"});
    }
  }
  return history;
}

LoopConfig Config() {
  LoopConfig cfg;
  cfg.Provider = provider::NewOpenAI("key", "http://127.0.0.1:1", nullptr);
  cfg.Model = "gpt-4o";
  cfg.BuildSystemPrompt = [] { return std::string(8000, 'p'); };
  cfg.remindersInHistory = true;
  cfg.activeTaskRequest = "continue with the refactor";
  cfg.taskProgressCurrent = true;
  cfg.taskProgress = {{.Subject = "read", .Status = "completed"},
                      {.Subject = "edit", .Status = "in_progress"}};
  cfg.ResponseLanguage = "en";
  cfg.TimeReminder = TimeReminderConfig{.Enabled = true, .location = Location::UTC()};
  return cfg;
}

// A history whose reminders were recorded once near its start, as in a long running turn.
std::vector<provider::Message> RecordedHistory(const LoopConfig& cfg, size_t size) {
  std::vector<provider::Message> history = History(size);
  std::vector<provider::Message> head(history.begin(), history.begin() + 1);
  std::vector<provider::Message> pending = pendingReminders(cfg, head);
  history.insert(history.begin() + 1, pending.begin(), pending.end());
  return history;
}

void BM_PrepareMessagesForCall(benchmark::State& state) {
  LoopConfig cfg = Config();
  std::vector<provider::Message> history = RecordedHistory(cfg, state.range(0));
  for (auto _ : state) {
    auto request = prepareMessagesForCall(cfg, history);
    benchmark::DoNotOptimize(request);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PrepareMessagesForCall)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_PendingReminders(benchmark::State& state) {
  LoopConfig cfg = Config();
  std::vector<provider::Message> history = RecordedHistory(cfg, state.range(0));
  for (auto _ : state) {
    auto pending = pendingReminders(cfg, history);
    benchmark::DoNotOptimize(pending);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PendingReminders)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
