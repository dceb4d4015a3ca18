// The research tools' local costs:
// - the sanitiser over a 4 MiB body holding URLs and secret fields, and over a 200-byte snippet;
// - wrapping a long result for its spill file (bytes per second);
// - formatting a 4 MiB web_search result of 50 hits (shortening, spill write, note);
// - one research call against the loopback fake, and 64 calls at once on the shared client;
// - the web fetch guard's page key;
// - the refusal of an image whose header claims 8001x8000 pixels;
// - 100 concurrent fetches of one failing page through one guard (service calls, and how long
//   after the first answer the last suppressed one arrives), and a call for a remembered page
//   in a guard holding 10,000;
// - reading an 8000x8000 PNG for the model (time, peak resident memory);
// - uploading a 20 MiB image on loopback (time, peak resident memory growth).
#include <benchmark/benchmark.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "testutil/fake_research.h"
#include "tools/halvikai_auth.h"
#include "tools/image_read.h"
#include "tools/image_upload.h"
#include "tools/registry.h"
#include "tools/research_client.h"
#include "tools/research_errors.h"
#include "tools/research_output.h"
#include "tools/web_fetch_guard.h"

namespace quelt::tools {
namespace {

std::string SecretBody(size_t size) {
  const std::string piece =
      "see https://user:pw@h.example/p?sig=1#f and {\"token\": \"abc\", \"api_key\":'x'} "
      "Authorization: Bearer abc.def refresh_token=zzz plain words here\n";
  std::string out;
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

void BM_SanitizeLargeBody(benchmark::State& state) {
  const std::string body = SecretBody(4 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(sanitizeVuverurureDiagnostic(body));
}
BENCHMARK(BM_SanitizeLargeBody)->Unit(benchmark::kMillisecond);

void BM_SanitizeSnippet(benchmark::State& state) {
  const std::string body = SecretBody(200);
  for (auto _ : state) benchmark::DoNotOptimize(sanitizeVuverurureDiagnostic(body));
}
BENCHMARK(BM_SanitizeSnippet)->Unit(benchmark::kMicrosecond);

void BM_WrapToolOutputLines(benchmark::State& state) {
  const std::string text(16 << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(wrapToolOutputLines(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_WrapToolOutputLines)->Unit(benchmark::kMillisecond);

void BM_FormatLongWebSearch(benchmark::State& state) {
  std::string home = *MkdirTemp("", "research-bench-*");
  auto registry = NewRegistry(home, home, {WithoutHostPersistence()});
  json::Value hits = json::Value::array();
  for (int i = 0; i < 50; ++i) {
    hits.push_back(
        {{"title", "hit"}, {"url", "https://e.example/"}, {"content", std::string(84000, 'c')}});
  }
  const std::string raw = *json::Marshal(hits);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        formatVuverurureOutput(*registry, Background(), "web_search", "{}", raw));
  }
  registry->Close();
  RemoveAll(home).IgnoreError();
}
BENCHMARK(BM_FormatLongWebSearch)->Unit(benchmark::kMillisecond);

// The peak resident memory since the last ResetPeakRSS (VmHWM), in KiB.
int64_t PeakRSSKiB() {
  quelt::Result<std::string> status = ReadFile("/proc/self/status");
  if (!status.ok()) return 0;
  const size_t at = status->find("VmHWM:");
  return at == std::string::npos ? 0 : std::atoll(status->c_str() + at + 6);
}
// Starts a new peak at the current resident size.
void ResetPeakRSS() { WriteFile("/proc/self/clear_refs", "5").IgnoreError(); }

testutil::FakeResearchService& Fake() {
  static std::unique_ptr<testutil::FakeResearchService> fake =
      *testutil::StartFakeResearchService();
  ::setenv("QUELT_RESEARCH_BASE", fake->Base().c_str(), 1);
  return *fake;
}

void BM_ResearchCall(benchmark::State& state) {
  Fake();
  const Context ctx = WithHalvikAIAuth(Background(), {.Token = "t", .Username = "u"});
  for (auto _ : state) {
    benchmark::DoNotOptimize(callVuverurureToolHTTP(ctx, "web_search", R"({"query":"q"})"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResearchCall)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(64)->UseRealTime();

void BM_WebFetchPageKey(benchmark::State& state) {
  const Context ctx = WithHalvikAIAuth(Background(), {.Token = "t", .Username = "u"});
  for (auto _ : state) {
    benchmark::DoNotOptimize(webFetchPageKey(ctx, R"({"url":"https://A.example:443/p?q=1#x"})"));
  }
}
BENCHMARK(BM_WebFetchPageKey)->Unit(benchmark::kMicrosecond);

void BM_RefuseHugeImageHeader(benchmark::State& state) {
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x1f\x41\0\0\x1f\x40\x08\x02\0\0\0CRC!", 33);
  for (auto _ : state) benchmark::DoNotOptimize(imageReadResult("x.png", png));
}
BENCHMARK(BM_RefuseHugeImageHeader)->Unit(benchmark::kMicrosecond);

// A failure the guard remembers, answered after a pause so that the other callers arrive while
// the first call is under way.
testutil::ResponseScript SlowFailure() {
  testutil::ResponseScript s(200);
  s.SetHeader("Content-Type", "application/json");
  s.Delay(std::chrono::milliseconds(20));
  s.Body(R"({"code":500,"message":"tool execution failed","data":{"cost":0}})");
  return s;
}

void BM_WebFetchGuardBurst(benchmark::State& state) {
  testutil::FakeResearchService& fake = Fake();
  fake.ScriptCall("web_fetch", SlowFailure());
  const Context ctx = WithHalvikAIAuth(Background(), {.Token = "t", .Username = "u"});
  int64_t worst_lag_us = 0;
  size_t calls = 0;
  for (auto _ : state) {
    const size_t before = fake.RequestsTo("/v1/research/tools/call").size();
    auto guard = std::make_shared<WebFetchGuard>();
    std::vector<std::chrono::steady_clock::time_point> ends(100);
    std::vector<std::thread> threads;
    for (int i = 0; i < 100; ++i) {
      threads.emplace_back([&, i] {
        benchmark::DoNotOptimize(guard->call(ctx, R"({"url":"https://slow.example/p"})"));
        ends[i] = std::chrono::steady_clock::now();
      });
    }
    for (std::thread& t : threads) t.join();
    std::sort(ends.begin(), ends.end());
    worst_lag_us = std::max<int64_t>(
        worst_lag_us,
        std::chrono::duration_cast<std::chrono::microseconds>(ends.back() - ends.front()).count());
    calls = fake.RequestsTo("/v1/research/tools/call").size() - before;
  }
  state.counters["service_calls"] = double(calls);
  state.counters["last_after_first_us"] = double(worst_lag_us);
}
BENCHMARK(BM_WebFetchGuardBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_WebFetchGuardRememberedPage(benchmark::State& state) {
  testutil::FakeResearchService& fake = Fake();
  fake.ScriptCall("web_fetch", testutil::FakeResearchService::Envelope(
                                   200, 500, "tool execution failed", R"({"cost":0})"));
  const Context ctx = WithHalvikAIAuth(Background(), {.Token = "t", .Username = "u"});
  WebFetchGuard guard;
  for (int i = 0; i < 10000; ++i) {
    benchmark::DoNotOptimize(
        guard.call(ctx, R"({"url":"https://p.example/)" + std::to_string(i) + R"("})"));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(guard.call(ctx, R"({"url":"https://p.example/5000"})"));
  }
  state.counters["remembered"] = double(guard.size());
}
BENCHMARK(BM_WebFetchGuardRememberedPage)->Unit(benchmark::kMicrosecond);

void AppendTo(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
}

// A PNG of w x h pixels; noise makes it as large as its pixels.
std::string PNG(int w, int h, bool noise) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3, 90);
  if (noise) {
    uint32_t seed = 7;
    for (uint8_t& b : px) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
  }
  std::string out;
  stbi_write_png_to_func(&AppendTo, &out, w, h, 3, px.data(), w * 3);
  return out;
}

void BM_ReadHugeImage(benchmark::State& state) {
  const std::string png = PNG(8000, 8000, false);
  ResetPeakRSS();
  const int64_t before = PeakRSSKiB();
  for (auto _ : state) benchmark::DoNotOptimize(imageReadResult("/tmp/huge.png", png));
  state.counters["peak_rss_growth_MiB"] = double(PeakRSSKiB() - before) / 1024;
}
BENCHMARK(BM_ReadHugeImage)->Unit(benchmark::kMillisecond)->Iterations(2);

// The upload service runs in a process of its own (bench/upload_sink.py), so the memory figure
// holds only the client's: an in-process fake would keep every body it received.
void BM_UploadLargeImage(benchmark::State& state) {
  const std::string here = QUELT_BENCH_DIR;
  Command sink({"/usr/bin/python3", here + "/upload_sink.py"});
  sink.SetStdin(Stdio::Piped());
  sink.SetStdout(Stdio::Piped());
  if (Error err = sink.Start()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // The sink prints its port on its first line.
  std::string port;
  char buf[64];
  while (port.find('\n') == std::string::npos) {
    quelt::Result<size_t> n = sink.Stdout()->Read(Background(), std::span<char>(buf, sizeof buf));
    if (!n.ok()) {
      state.SkipWithError(n.err().Message().c_str());
      return;
    }
    port.append(buf, *n);
  }
  port = std::string(TrimSpace(port));
  const std::string previous =
      std::getenv("QUELT_RESEARCH_BASE") ? std::getenv("QUELT_RESEARCH_BASE") : "";
  ::setenv("QUELT_RESEARCH_BASE", ("http://127.0.0.1:" + port + "/v1/research/tools").c_str(), 1);

  const std::string dir = *MkdirTemp("", "upload-bench-*");
  const std::string path = dir + "/big.png";
  {
    // Just under the 20 MiB limit: noise does not compress.
    std::string png = PNG(2600, 2680, true);
    WriteFile(path, png, 0644).IgnoreError();
    state.counters["image_MiB"] = double(png.size()) / (1 << 20);
  }
  ResetPeakRSS();
  const int64_t before = PeakRSSKiB();
  const HalvikAIAuth auth{.Token = "t", .Username = "u"};
  for (auto _ : state) {
    quelt::Result<std::string> url =
        UploadImageReference(WithHalvikAIAuth(Background(), auth), auth, path);
    if (!url.ok()) {
      state.SkipWithError(url.err().Message().c_str());
      break;
    }
  }
  state.counters["peak_rss_growth_MiB"] = double(PeakRSSKiB() - before) / 1024;
  ::setenv("QUELT_RESEARCH_BASE", previous.c_str(), 1);
  sink.Stdin()->Close().IgnoreError();
  sink.Wait(Background()).IgnoreError();
  RemoveAll(dir).IgnoreError();
}
BENCHMARK(BM_UploadLargeImage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
