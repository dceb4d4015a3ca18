// The HTTP gateway's per-request costs: router dispatch over server mode's whole table (a
// literal and a wildcard route), the start-up conflict check of that table, the middleware
// chain for GET /api/health with a token on a recorded request, and the stall watchdog's
// tracking of one request.
#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "frontend/appserver/route_table.h"
#include "frontend/appserver/server.h"
#include "frontend/appserver/watchdog.h"
#include "net/router.h"

namespace quelt::appserver {
namespace {

std::shared_ptr<Server> MakeServer() {
  ServerOptions o;
  o.APIToken = "bench-token";
  o.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return *NewServer(nullptr, "", "", {o});
}

// Server mode's patterns with handlers that only set the status, so the figure is the router's.
void Dispatch(benchmark::State& state, const char* target) {
  net::ServeMux mux;
  for (const RouteSpec& route : RoutesForMode("server")) {
    mux.Handle(route.pattern, [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(200); })
        .IgnoreError();
  }
  mux.Handle("GET /", [](net::ResponseWriter& w, net::Request&) { w.WriteHeader(200); })
      .IgnoreError();
  auto r = net::NewRequest("GET", target);
  for (auto _ : state) {
    net::ResponseRecorder rec;
    mux.ServeHTTP(rec, **r);
    benchmark::DoNotOptimize(rec.status());
  }
}
void BM_DispatchLiteral(benchmark::State& state) { Dispatch(state, "/api/chat/runs"); }
void BM_DispatchWildcard(benchmark::State& state) {
  Dispatch(state, "/api/sessions/session_1_abcdef12/messages");
}
BENCHMARK(BM_DispatchLiteral);
BENCHMARK(BM_DispatchWildcard);

void BM_RegisterServerTable(benchmark::State& state) {
  std::shared_ptr<Server> s = MakeServer();
  for (auto _ : state) {
    net::ServeMux mux;
    benchmark::DoNotOptimize(s->RegisterRoutes(mux));
  }
}
BENCHMARK(BM_RegisterServerTable)->Unit(benchmark::kMillisecond);

void BM_ChainHealthWithToken(benchmark::State& state) {
  std::shared_ptr<Server> s = MakeServer();
  net::Handler chain =
      s->Handler([](net::ResponseWriter& w, net::Request&) { w.WriteHeader(200); });
  auto r = net::NewRequest("GET", "/api/health");
  (*r)->SetHost("127.0.0.1:8080");
  (*r)->Header().Set("Authorization", "Bearer bench-token");
  for (auto _ : state) {
    net::ResponseRecorder rec;
    chain(rec, **r);
    benchmark::DoNotOptimize(rec.status());
  }
}
BENCHMARK(BM_ChainHealthWithToken);

void BM_StallTracking(benchmark::State& state) {
  RequestStallWatchdog dog("", "bench", RealClock());
  auto r = net::NewRequest("GET", "/api/health");
  net::ResponseRecorder rec;
  for (auto _ : state) {
    RequestStallWatchdog::Tracked t = dog.track(rec, **r);
    t.done();
  }
}
BENCHMARK(BM_StallTracking);

}  // namespace
}  // namespace quelt::appserver

BENCHMARK_MAIN();
