// Streaming through the OpenAI-compatible provider from the loopback fake endpoint: how fast a
// large answer is parsed into chunks, and how long a delta takes from the endpoint's write to the
// caller's Next.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "provider/http_client.h"
#include "provider/openai.h"
#include "provider/openai_stream.h"
#include "testutil/fake_openai.h"

namespace quelt::provider {
namespace {

using namespace std::chrono_literals;

constexpr size_t kStreamBytes = 50u << 20;

long MaxRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::shared_ptr<OpenAIProvider> ProviderFor(const testutil::FakeOpenAI& fake) {
  return std::make_shared<OpenAIProvider>("sk-bench", fake.BaseURL(), nullptr,
                                          newProviderHTTPClient(fake.BaseURL()), 30s);
}

std::vector<Message> Question() {
  Message m;
  m.Role = "user";
  m.Content = "go";
  return {m};
}

// A 50 MiB answer of content deltas of delta_bytes each, written in 64 KiB pieces.
testutil::OpenAIStream BigStream(size_t delta_bytes) {
  const std::string line =
      "data: " + testutil::OpenAIChunk(R"({"content":")" + std::string(delta_bytes, 'x') + "\"}") +
      "\n\n";
  std::string piece;
  while (piece.size() + line.size() <= 64 * 1024) piece += line;
  testutil::OpenAIStream stream;
  for (size_t written = 0; written < kStreamBytes; written += piece.size()) stream.Raw(piece);
  return stream.Finish("stop").Done();
}

void BM_ChatStreamThroughput(benchmark::State& state) {
  auto fake = testutil::NewFakeOpenAI();
  if (!fake.ok()) return state.SkipWithError(fake.err().Message().c_str());
  const testutil::OpenAIStream stream = BigStream(static_cast<size_t>(state.range(0)));
  auto provider = ProviderFor(**fake);
  // Memory is compared from the end of a first, unmeasured answer: the fake's own copies of the
  // script are in place by then, so what grows afterwards is the client's.
  auto drain = [&]() -> Error {
    (*fake)->Enqueue(stream);
    auto reader = provider->ChatStream(Background(), Question(), {}, "m", 0, 0);
    if (!reader.ok()) return reader.err();
    while ((*reader)->Next()) {
    }
    return (*reader)->Err();
  };
  if (Error err = drain()) return state.SkipWithError(err.Message().c_str());
  const long rss_before = MaxRSSKiB();
  int64_t bytes = 0;
  for (auto _ : state) {
    (*fake)->Enqueue(stream);
    auto reader = provider->ChatStream(Background(), Question(), {}, "m", 0, 0);
    if (!reader.ok()) return state.SkipWithError(reader.err().Message().c_str());
    size_t content = 0;
    while (auto chunk = (*reader)->Next()) content += chunk->Content.size();
    if ((*reader)->Err()) return state.SkipWithError((*reader)->Err().Message().c_str());
    benchmark::DoNotOptimize(content);
    bytes += static_cast<int64_t>(stream.size());
  }
  state.SetBytesProcessed(bytes);
  state.counters["max_rss_growth_MiB"] = static_cast<double>(MaxRSSKiB() - rss_before) / 1024.0;
}
BENCHMARK(BM_ChatStreamThroughput)
    ->Arg(32)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The same answer collected whole by Chat: reading and parsing without the chunk queue.
void BM_ChatThroughput(benchmark::State& state) {
  auto fake = testutil::NewFakeOpenAI();
  if (!fake.ok()) return state.SkipWithError(fake.err().Message().c_str());
  const testutil::OpenAIStream stream = BigStream(static_cast<size_t>(state.range(0)));
  auto provider = ProviderFor(**fake);
  int64_t bytes = 0;
  for (auto _ : state) {
    (*fake)->Enqueue(stream);
    Result<Response> r = provider->Chat(Background(), Question(), {}, "m", 0, 0);
    if (!r.ok()) return state.SkipWithError(r.err().Message().c_str());
    benchmark::DoNotOptimize(r->Content.size());
    bytes += static_cast<int64_t>(stream.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ChatThroughput)
    ->Arg(32)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The same answer read through the provider's HTTP client without parsing: the transport's
// share of the streamed call.
void BM_RawBody(benchmark::State& state) {
  auto fake = testutil::NewFakeOpenAI();
  if (!fake.ok()) return state.SkipWithError(fake.err().Message().c_str());
  const testutil::OpenAIStream stream = BigStream(32);
  auto client = newProviderHTTPClient((*fake)->BaseURL());
  std::vector<char> buf(64 * 1024);
  int64_t bytes = 0;
  for (auto _ : state) {
    (*fake)->Enqueue(stream);
    net::HTTPRequest req;
    req.method = "POST";
    req.url = (*fake)->BaseURL() + "/chat/completions";
    auto resp = client->RoundTrip(Background(), std::move(req));
    if (!resp.ok()) return state.SkipWithError(resp.err().Message().c_str());
    while (true) {
      Result<size_t> n = (*resp)->Read(Background(), std::span<char>(buf));
      if (!n.ok()) break;
      bytes += static_cast<int64_t>(*n);
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_RawBody)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same answer parsed from memory, without the network and the chunk queue.
void BM_ParseOnly(benchmark::State& state) {
  const std::string line =
      "data: " +
      testutil::OpenAIChunk(R"({"content":")" + std::string(state.range(0), 'x') + "\"}") + "\n\n";
  std::string piece;
  while (piece.size() + line.size() <= 64 * 1024) piece += line;
  int64_t bytes = 0;
  for (auto _ : state) {
    openAIStreamState parsed([](std::string_view) { return Error(); });
    sseLineReader lines;
    for (size_t done = 0; done < kStreamBytes; done += piece.size()) {
      lines.Feed(piece);
      while (auto l = lines.NextLine()) benchmark::DoNotOptimize(parsed.HandleLine(*l));
    }
    bytes += static_cast<int64_t>(kStreamBytes);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ParseOnly)->Arg(32)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DeltaLatency(benchmark::State& state) {
  auto fake = testutil::NewFakeOpenAI();
  if (!fake.ok()) return state.SkipWithError(fake.err().Message().c_str());
  constexpr int kDeltas = 2000;
  std::vector<testutil::Gate> gates(kDeltas);
  testutil::OpenAIStream stream;
  // The head goes out with the first bytes, before the first delta is released.
  stream.Comment("open");
  for (const testutil::Gate& gate : gates) stream.WaitFor(gate).Content("token");
  stream.Finish("stop").Done();
  (*fake)->Enqueue(stream);
  auto provider = ProviderFor(**fake);
  auto reader = provider->ChatStream(Background(), Question(), {}, "m", 0, 0);
  if (!reader.ok()) return state.SkipWithError(reader.err().Message().c_str());

  std::vector<double> micros;
  size_t next = 0;
  for (auto _ : state) {
    if (next == gates.size()) break;
    auto start = std::chrono::steady_clock::now();
    gates[next++].Open();
    auto chunk = (*reader)->Next();
    auto took = std::chrono::steady_clock::now() - start;
    if (!chunk) return state.SkipWithError("stream ended early");
    micros.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  while (next < gates.size()) gates[next++].Open();
  while ((*reader)->Next()) {
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_DeltaLatency)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelt::provider

BENCHMARK_MAIN();
