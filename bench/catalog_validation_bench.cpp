// The model catalogue: validating a 4 MiB catalogue whose request schemas sit at the limits
// (goal: under 50 ms per document; the document is read once and that tree serves every check),
// and the fetch limiter under concurrent Refresh calls on a fake clock (goal: one fetch per
// 30-second window, whatever the number of callers).
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "modelcatalog/limiter.h"
#include "modelcatalog/service.h"
#include "modelcatalog/validate.h"
#include "testutil/fake_model_gateway.h"
#include "testutil/temp_home.h"

namespace quelt::modelcatalog {
namespace {

constexpr size_t kFourMiB = 4 * 1024 * 1024;

void BM_ValidateLimitCatalog(benchmark::State& state) {
  // Just under 4 MiB, the default largest accepted body.
  const std::string doc = testutil::LimitCatalogDocument(kFourMiB - 600 * 1024);
  for (auto _ : state) {
    Result<Catalog> c = Validate(doc);
    if (!c.ok()) {
      state.SkipWithError(c.err().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(c->Data.size());
  }
  state.counters["doc_MiB"] = static_cast<double>(doc.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ValidateLimitCatalog)->Unit(benchmark::kMillisecond);

void BM_ConcurrentRefreshOneFetchPerWindow(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  auto gateway = testutil::StartFakeModelGateway();
  auto home = testutil::NewTempHome();
  if (!gateway.ok() || !home.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  (*gateway)->ServeCatalog(testutil::CatalogDocumentJSON({testutil::CatalogModelJSON("a")}));
  FakeClock clock;
  // The deferral lines would swamp the report; the count of fetches is what is measured.
  log::Logger quiet;
  quiet.SetOutput([](std::string_view) {});
  Limiter limiter(
      LimiterOptions{std::chrono::seconds(30), std::chrono::seconds(10), std::chrono::seconds(300)},
      quiet);
  Options o;
  o.Origin = (*gateway)->Origin();
  o.AllowHTTPForTesting = true;
  o.CacheDir = (*home)->Join("cache");
  o.MemoryOnly = true;
  o.Clock = &clock;
  o.Limiter = &limiter;
  auto service = New(o);
  if (!service.ok()) {
    state.SkipWithError(service.err().Message().c_str());
    return;
  }
  size_t windows = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&] { (*service)->Refresh(Background()).second.IgnoreError(); });
    }
    for (std::thread& t : threads) t.join();
    ++windows;
    state.PauseTiming();
    clock.Advance(std::chrono::seconds(30));
    state.ResumeTiming();
  }
  double fetches = static_cast<double>((*gateway)->CatalogRequests().size());
  state.counters["fetches_per_window"] = fetches / static_cast<double>(windows);
  if (fetches != static_cast<double>(windows))
    state.SkipWithError("more than one fetch in a window");
}
BENCHMARK(BM_ConcurrentRefreshOneFetchPerWindow)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace
}  // namespace quelt::modelcatalog

BENCHMARK_MAIN();
