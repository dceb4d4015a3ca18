// Content search over the conversations, as the search box asks for it while the user types:
// 1,000 conversations of 40 messages (about 1 KiB of text each, so the searchable text weighs
// 40,000 x (1,024 + 128) bytes = 44 MiB, under the 64 MiB cache), and the query "needle" typed
// one letter at a time; each keystroke searches every conversation once.
// Reported: first_pass_ms (the first letter: every history read and cached), per_keystroke_ms
// (the mean of the five later letters, answered from the cache), the weight seeded, and the
// resident growth of the process over the whole run against the cache's bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "agent/agent.h"
#include "config/config.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

using Clock = std::chrono::steady_clock;

int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? int64_t{resident} * 4096 : 0;
}

void BM_ContentSearchWhileTyping(benchmark::State& state) {
  constexpr int kConversations = 1000;
  constexpr int kMessages = 40;
  auto home = testutil::NewTempHome();
  if (!home.ok()) return state.SkipWithError("temp home");
  config::AgentConfig cfg;
  cfg.Home = (*home)->Path();
  cfg.Workspace = (*home)->Join("ws");
  std::shared_ptr<Agent> agent = NewAgentWithOptions(cfg, nullptr, {}, {}, Options{});
  int64_t weight = 0;
  for (int c = 0; c < kConversations; ++c) {
    std::vector<provider::Message> messages;
    for (int i = 0; i < kMessages; ++i) {
      provider::Message m;
      m.Role = i % 2 == 0 ? "user" : "assistant";
      m.Content = "conversation " + std::to_string(c) + " message " + std::to_string(i) + " ";
      m.Content += std::string(1024 - m.Content.size() - 16, 'k');
      m.Content += c % 7 == 0 && i == 5 ? " needle in hay." : " only the hay..";
      m.Timestamp = 1700000000000 + i;
      weight += static_cast<int64_t>(m.Content.size()) + 128;
      messages.push_back(std::move(m));
    }
    auto s = agent->sessions().Get(Background(), "web", "c" + std::to_string(c));
    if (Error err = s->ReplaceMessagesAndArchive(Background(), messages)) {
      return state.SkipWithError(err.Message().c_str());
    }
  }
  const std::string query = "needle";
  const int64_t before = ResidentBytes();
  for (auto _ : state) {
    std::vector<double> ms;
    int64_t found = 0;
    for (size_t letters = 1; letters <= query.size(); ++letters) {
      const std::string typed = query.substr(0, letters);
      const Clock::time_point t0 = Clock::now();
      for (int c = 0; c < kConversations; ++c) {
        auto r = agent->SearchSessionContent(Background(), "c" + std::to_string(c), typed);
        if (!r.ok()) return state.SkipWithError(r.err().Message().c_str());
        if (letters == query.size()) found += r->total;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    double later = 0;
    for (size_t i = 1; i < ms.size(); ++i) later += ms[i];
    state.counters["first_pass_ms"] = ms[0];
    state.counters["per_keystroke_ms"] = later / static_cast<double>(ms.size() - 1);
    state.counters["matches"] = static_cast<double>(found);
  }
  state.counters["weight_MiB"] = static_cast<double>(weight) / (1 << 20);
  state.counters["rss_growth_MiB"] = static_cast<double>(ResidentBytes() - before) / (1 << 20);
  agent.reset();
  session::CloseDatabase((*home)->Join("sessions")).IgnoreError();
}
BENCHMARK(BM_ContentSearchWhileTyping)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
