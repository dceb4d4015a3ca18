// The official network's costs:
// - race: one won race over a connect function that answers at once, so what is measured is the
//   race's own work (candidates, slot, tasks, preference) beyond the connects it makes;
// - pooled requests through the manager (a route already preferred) against the same requests
//   through a plain net::HTTPClient on the same proxy route, both to a loopback HTTPS fake behind
//   a CONNECT proxy; the difference is the manager's overhead per request;
// - handshakes: the TLS handshakes the fake counted per won race (the race's and the request's).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "cloudnet/official_network.h"
#include "cloudnet/settings.h"
#include "net/http_client.h"
#include "testutil/network_fakes.h"

namespace quelt::cloudnet {
namespace {

class NullConn final : public Conn {
 public:
  Result<size_t> Read(std::span<char>) override { return ErrEOF; }
  quelt::Error Write(std::string_view) override { return quelt::Error(); }
  void Shutdown() override {}
  std::string RemoteIP() const override { return ""; }
};

void UseHost(const std::string& ca_file) {
  NetworkSettings s = ReadNetworkSettings([](std::string_view) { return std::nullopt; });
  s.gateway_host = "gw.test";
  s.ca_file = ca_file;
  InitSettings(s);
}

Manager::Options Quiet() {
  Manager::Options o;
  o.interfaces = [] { return std::vector<Interface>{}; };
  o.environment_proxy = [](std::string_view) { return Result<std::string>(std::string()); };
  o.all_interfaces = [] { return std::vector<Interface>{}; };
  return o;
}

void BM_RaceOwnCost(benchmark::State& state) {
  UseHost("");
  Manager::Options o = Quiet();
  o.connect = [](const Context&, std::string_view, const Route&,
                 const TLSSettings&) -> Result<std::unique_ptr<Conn>> {
    return std::unique_ptr<Conn>(std::make_unique<NullConn>());
  };
  auto m = std::make_shared<Manager>(o);
  std::string routes = "DIRECT";
  for (int64_t i = 1; i < state.range(0); ++i) routes += "; DIRECT";
  (void)m->Configure("system", {{"gw.test", routes}});
  for (auto _ : state) {
    Result<Manager::Won> won = m->race(Background(), "gw.test:443");
    if (!won.ok()) state.SkipWithError(won.err().Message().c_str());
  }
}
BENCHMARK(BM_RaceOwnCost)->Arg(1)->Arg(3)->UseRealTime();

// Routes 0 to k-1 hang, route k connects at once: reported is how long after k x 350 ms the
// race ended (its goal: within 5 ms plus the connect).
void BM_HangingRoutesThenOne(benchmark::State& state) {
  UseHost("");
  const int64_t k = state.range(0);
  Manager::Options o = Quiet();
  o.connect = [k](const Context& ctx, std::string_view, const Route& route,
                  const TLSSettings&) -> Result<std::unique_ptr<Conn>> {
    if (route.name != "system-" + std::to_string(k) && route.name != "default") {
      ctx.Wait();
      return ctx.Err();
    }
    return std::unique_ptr<Conn>(std::make_unique<NullConn>());
  };
  auto m = std::make_shared<Manager>(o);
  // Up to three listed routes, then "default" (direct) in mode auto for the fourth and later.
  std::string routes = "PROXY 127.0.0.1:9";
  for (int64_t i = 1; i < std::min<int64_t>(k + 1, 3); ++i) routes += "; PROXY 127.0.0.1:9";
  (void)m->Configure(k >= 3 ? "auto" : "system", {{"gw.test", routes}});
  double late_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Result<Manager::Won> won = m->race(Background(), "gw.test:443");
    auto took = std::chrono::steady_clock::now() - start;
    if (!won.ok()) state.SkipWithError(won.err().Message().c_str());
    late_ms = std::chrono::duration<double, std::milli>(took).count() -
              350.0 * static_cast<double>(std::min<int64_t>(k, 3));
    // The preference would put the winner first next time.
    (void)m->Configure("system", {});
    (void)m->Configure(k >= 3 ? "auto" : "system", {{"gw.test", routes}});
  }
  state.counters["ms_after_stagger"] = late_ms;
}
BENCHMARK(BM_HangingRoutesThenOne)->Arg(1)->Arg(2)->Arg(3)->Iterations(2)->UseRealTime();

// Six routes that all hang: the race ends by 5 x 350 ms + 4 s.
void BM_SixHangingRoutes(benchmark::State& state) {
  UseHost("");
  Manager::Options o = Quiet();
  o.interfaces = [] {
    std::vector<Interface> ifaces;
    for (int i = 2; i < 5; ++i) ifaces.push_back(Interface{i, "eth" + std::to_string(i), 1, {}});
    return ifaces;
  };
  o.connect = [](const Context& ctx, std::string_view, const Route&,
                 const TLSSettings&) -> Result<std::unique_ptr<Conn>> {
    ctx.Wait();
    return ctx.Err();
  };
  auto m = std::make_shared<Manager>(o);
  double took_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Result<Manager::Won> won = m->race(Background(), "gw.test:443");
    took_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (won.ok()) state.SkipWithError("a hanging route won");
  }
  state.counters["race_ms"] = took_ms;
  state.counters["routes"] = static_cast<double>(m->candidates("gw.test").first.size());
}
BENCHMARK(BM_SixHangingRoutes)->Iterations(1)->UseRealTime();

struct Fixture {
  std::shared_ptr<testutil::TestCA> ca;
  testutil::HTTPSTestServer server;
  std::unique_ptr<testutil::ConnectProxy> proxy;
  bool ok = false;
  Fixture() {
    auto c = testutil::TestCA::New({"gw.test"});
    if (!c.ok()) return;
    ca = *c;
    auto s = testutil::NewHTTPSTestServer(*ca);
    if (!s.ok()) return;
    server = std::move(*s);
    server.http->Handle("GET", "/v1/ping", testutil::ResponseScript(200).Body("pong"));
    auto p = testutil::ConnectProxy::New();
    if (!p.ok()) return;
    proxy = std::move(*p);
    proxy->Map("gw.test:443", server.Port());
    UseHost(ca->CAFile());
    ok = true;
  }
};

bool Fetch(net::HTTPTransport& t) {
  net::HTTPRequest req;
  req.url = "https://gw.test/v1/ping";
  auto resp = t.RoundTrip(Background(), req);
  return resp.ok() && (*resp)->ReadAll(Background()).ok();
}

void BM_PooledRequestPlainClient(benchmark::State& state) {
  Fixture f;
  if (!f.ok) return state.SkipWithError("fixture");
  net::ClientOptions o;
  o.proxy.mode = net::ProxyOptions::Mode::kURL;
  o.proxy.url = "http://127.0.0.1:" + std::to_string(f.proxy->Port());
  o.ca_file = f.ca->CAFile();
  net::ClientTransport t(net::NewHTTPClient(o));
  Fetch(t);
  for (auto _ : state) {
    if (!Fetch(t)) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_PooledRequestPlainClient)->UseRealTime();

void BM_PooledRequestManager(benchmark::State& state) {
  Fixture f;
  if (!f.ok) return state.SkipWithError("fixture");
  auto m = std::make_shared<Manager>(Quiet());
  (void)m->Configure("system", {{"gw.test", "PROXY 127.0.0.1:" + std::to_string(f.proxy->Port())}});
  Fetch(*m);
  int after_race = f.server.tls->Handshakes();
  for (auto _ : state) {
    if (!Fetch(*m)) state.SkipWithError("request failed");
  }
  state.counters["handshakes_per_won_race"] = after_race;
  state.counters["handshakes_pooled"] = f.server.tls->Handshakes() - after_race;
}
BENCHMARK(BM_PooledRequestManager)->UseRealTime();

}  // namespace
}  // namespace quelt::cloudnet

BENCHMARK_MAIN();
