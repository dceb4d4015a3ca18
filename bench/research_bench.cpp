// The research tools' local costs:
// - the sanitiser over a 4 MiB body holding URLs and secret fields, and over a 200-byte snippet;
// - wrapping a long result for its spill file (bytes per second);
// - formatting a 4 MiB web_search result of 50 hits (shortening, spill write, note);
// - one research call against the loopback fake, and 64 calls at once on the shared client;
// - the web fetch guard's page key;
// - the refusal of an image whose header claims 8001x8000 pixels.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "testutil/fake_research.h"
#include "tools/halvikai_auth.h"
#include "tools/image_read.h"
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

void BM_ResearchCall(benchmark::State& state) {
  static std::unique_ptr<testutil::FakeResearchService> fake =
      *testutil::StartFakeResearchService();
  ::setenv("QUELT_RESEARCH_BASE", fake->Base().c_str(), 1);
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

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
