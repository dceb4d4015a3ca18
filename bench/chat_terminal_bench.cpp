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
#include "provider/message.h"
#include "session/manager.h"
#include "session/sqlite_store.h"
#include "terminalprocess/pty.h"
#include "terminalprocess/pty_process.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

struct Chat {
  explicit Chat(terminalprocess::PtyPair p) : pair(std::move(p)) {}
  terminalprocess::PtyPair pair;
  std::unique_ptr<terminalprocess::PtyProcess> proc;
  std::string seen;  // everything the program wrote

  // Reads until text appears after `from` in the output or the deadline passes.
  bool WaitFor(const std::string& text, size_t from, int timeout_ms = 20000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(text, from) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return false;
      struct pollfd p {
        pair.Controller(), POLLIN, 0
      };
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(pair.Controller(), buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void Drain() {
    char buf[65536];
    struct pollfd p {
      pair.Controller(), POLLIN, 0
    };
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(pair.Controller(), buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
  }
  ~Chat() {
    if (proc) {
      proc->Kill().IgnoreError();
      proc->Wait().IgnoreError();
    }
  }
};

std::unique_ptr<Chat> StartChat(const std::string& root, const std::string& base_url) {
  Result<terminalprocess::PtyPair> pair = terminalprocess::OpenPty(200, 60);
  if (!pair.ok()) return nullptr;
  auto c = std::make_unique<Chat>(std::move(*pair));
  terminalprocess::PtyCommand cmd;
  cmd.path = QUELT_BINARY;
  cmd.args = {"chat"};
  cmd.dir = root;
  cmd.env = {"HOME=" + root,
             "QUELT_HOME=" + filepath::Join(root, "home"),
             "PATH=/usr/local/bin:/usr/bin:/bin",
             "LANG=en_US.UTF-8",
             "QUELT_LANGUAGE=en-US",
             "TERM=xterm-256color",
             "QUELT_API_BASE=" + base_url,
             "QUELT_API_KEY=K",
             "QUELT_MODEL=fake-model",
             "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
             "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"};
  Result<std::unique_ptr<terminalprocess::PtyProcess>> p =
      terminalprocess::PtyProcess::Start(c->pair, cmd);
  if (!p.ok()) return nullptr;
  c->proc = std::move(*p);
  return c;
}

void Seed(const std::string& home, int n) {
  std::unique_ptr<session::Manager> m = session::NewManager(filepath::Join(home, "sessions"));
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<session::Session> s =
        m->Get(Background(), "tui", "chat_" + std::to_string(1700000000000 + i) + "_0000abcd");
    provider::Message msg;
    msg.Role = "user";
    msg.Content = "question " + std::to_string(i);
    s->Append(Background(), msg).IgnoreError();
  }
  session::CloseDatabase(filepath::Join(home, "sessions")).IgnoreError();
}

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
