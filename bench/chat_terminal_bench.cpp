// The real `quelt chat` on a pseudo-terminal (200x60) against the OpenAI-compatible fake:
// - StartUp: from spawning the program to the welcome frame on the terminal, on a home with no
//   session and one with 1,000 stored sessions;
// - InputLatency: a key written to the terminal until its character comes back in the frame,
//   idle and while a 100 KB reply streams as 5,000 deltas without pauses.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/path.h"
#include "chat_pty.h"
#include "provider/message.h"
#include "session/manager.h"
#include "session/sqlite_store.h"
#include "terminalprocess/pty.h"
#include "terminalprocess/pty_process.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt {
namespace {

using benchpty::Chat;
using benchpty::Clock;
using benchpty::Ms;
using benchpty::Percentile;
using benchpty::Seed;
using benchpty::StartChat;

void BM_StartUp(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  auto tmp = testutil::NewTempHome();
  auto fake = testutil::NewFakeOpenAI();
  if (!tmp.ok() || !fake.ok()) {
    state.SkipWithError("fixture");
    return;
  }
  std::string root = (*tmp)->Path();
  MkdirAll(filepath::Join(root, "home"), 0755).IgnoreError();
  if (sessions > 0) Seed(filepath::Join(root, "home"), sessions);
  std::vector<double> times;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::unique_ptr<Chat> c = StartChat(root, (*fake)->BaseURL());
    if (!c || !c->WaitFor(">_ Quelt", 0)) {
      state.SkipWithError("no welcome frame");
      return;
    }
    times.push_back(Ms(Clock::now() - t0));
  }
  state.counters["welcome_p50_ms"] = Percentile(times, 0.5);
  state.counters["welcome_max_ms"] = *std::max_element(times.begin(), times.end());
}
BENCHMARK(BM_StartUp)->Arg(0)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);

// range(0): 0 idle, 1 while the long reply streams.
void BM_InputLatency(benchmark::State& state) {
  const bool streaming = state.range(0) == 1;
  auto tmp = testutil::NewTempHome();
  auto fake = testutil::NewFakeOpenAI();
  if (!tmp.ok() || !fake.ok()) {
    state.SkipWithError("fixture");
    return;
  }
  std::string root = (*tmp)->Path();
  MkdirAll(filepath::Join(root, "home"), 0755).IgnoreError();
  if (streaming) {
    testutil::OpenAIStream s;
    std::string piece = "word word word word. ";
    for (int i = 0; i < 5000; ++i) s.Content(i % 50 == 49 ? piece + "\n\n" : piece);
    (*fake)->Enqueue(s.Finish("stop").Done());
  }
  std::vector<double> lat;
  for (auto _ : state) {
    std::unique_ptr<Chat> c = StartChat(root, (*fake)->BaseURL());
    if (!c || !c->WaitFor(">_ Quelt", 0)) {
      state.SkipWithError("no welcome frame");
      return;
    }
    if (streaming) {
      ::write(c->pair.Controller(), "go\r", 3);
      if (!c->WaitFor("word word", c->seen.size())) {
        state.SkipWithError("no stream");
        return;
      }
    }
    // Distinct characters, so the echo of this key is told from the earlier ones.
    const std::string keys = "qwertyuiopasdfghjklzxcvbnm";
    for (int i = 0; i < 200; ++i) {
      c->Drain();
      std::string k(1, keys[static_cast<size_t>(i) % keys.size()]);
      // The composer line after this key ends with the typed text so far.
      std::string typed;
      for (int j = std::max(0, i - 3); j <= i; ++j)
        typed += keys[static_cast<size_t>(j) % keys.size()];
      size_t from = c->seen.size();
      auto t0 = Clock::now();
      ::write(c->pair.Controller(), k.data(), 1);
      if (!c->WaitFor(typed, from, 5000)) break;
      lat.push_back(Ms(Clock::now() - t0));
    }
  }
  state.counters["samples"] = static_cast<double>(lat.size());
  state.counters["latency_p50_ms"] = Percentile(lat, 0.5);
  state.counters["latency_p99_ms"] = Percentile(lat, 0.99);
}
BENCHMARK(BM_InputLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt

BENCHMARK_MAIN();
