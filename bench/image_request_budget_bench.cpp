// The image rules of request assembly over a long history: 5,000 messages (about 20 MB) with a
// tool image every 100 turns and a user screenshot every 50. Leaving out settled tool images
// copies the history once per request (the stored history is never changed); the budget pass only
// reads it when the images fit.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/turn/image_request_budget.h"
#include "base/format.h"

namespace quelt::agent {
namespace {

using provider::ContentPart;
using provider::Message;

const std::vector<Message>& History() {
  static const std::vector<Message> history = [] {
    std::vector<Message> out;
    const std::string text(4000, 't');
    for (int i = 0; i < 1250; ++i) {
      Message user{.Role = "user", .Content = text.substr(0, 400)};
      if (i % 50 == 0) {
        user.ContentParts = {
            ContentPart{.Type = "text", .Text = "screenshot"},
            ContentPart{.Type = "image_url",
                        .ImageURL = provider::ImageURL{.URL = std::string(20000, 'u')}}};
      }
      Message assistant{.Role = "assistant", .Content = text.substr(0, 600)};
      assistant.ToolCalls = {{.ID = Sprintf("c%d", i), .Function = {"read_file", "{}"}}};
      Message tool{.Role = "tool", .Content = std::string(14800, 'r')};
      tool.ToolCallID = Sprintf("c%d", i);
      if (i % 100 == 0) {
        tool.ToolResultParts = {
            ContentPart{.Type = "text", .Text = "chart.png"},
            ContentPart{.Type = "image_url",
                        .ImageURL = provider::ImageURL{.URL = std::string(50000, 'i')}}};
      }
      out.push_back(std::move(user));
      out.push_back(std::move(assistant));
      out.push_back(std::move(tool));
      out.push_back(Message{.Role = "assistant", .Content = text.substr(0, 200)});
    }
    return out;
  }();
  return history;
}

void BM_OmitSettledToolImages(benchmark::State& state) {
  const std::vector<Message>& h = History();
  int omitted = 0;
  for (auto _ : state) {
    ImageCut cut = omitSettledToolImages(h);
    omitted = cut.omitted;
    benchmark::DoNotOptimize(cut.messages);
  }
  state.counters["messages"] = static_cast<double>(h.size());
  state.counters["omitted"] = omitted;
}

void BM_ApplyImageRequestBudget(benchmark::State& state) {
  const std::vector<Message>& h = History();
  const ImageCut settled = omitSettledToolImages(h);
  const std::vector<Message> request = settled.Or(h);
  int omitted = 0;
  for (auto _ : state) {
    ImageCut cut = applyImageRequestBudget(request, defaultImageRequestBudget);
    omitted = cut.omitted;
    benchmark::DoNotOptimize(cut.messages);
  }
  state.counters["omitted"] = omitted;
}

// What one copy of the history costs, for comparison.
void BM_CopyHistory(benchmark::State& state) {
  const std::vector<Message>& h = History();
  for (auto _ : state) {
    std::vector<Message> copy = h;
    benchmark::DoNotOptimize(copy.data());
  }
}

BENCHMARK(BM_CopyHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OmitSettledToolImages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyImageRequestBudget)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
