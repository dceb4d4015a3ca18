// The agent's event bus under load:
// - fan-out: 16 subscribers of one bus while events are emitted at 1,000 a second for two
//   seconds. One plain and one loss-aware subscriber never read; the 14 others (seven of each
//   kind) read as they come. Reported are the emit-to-subscriber latency p50/p99 over every
//   delivered event, the events the readers lost (must be 0), and the queue length at which the
//   stalled loss-aware subscriber was cut off (must be 256) with its error;
// - requests: 64 tasks keep one Request each in flight against operations that answer at once.
//   Reported are the round trips per second and their p50/p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "agent/events/events.h"
#include "base/context.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::agent {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

std::shared_ptr<EventBus> StartedBus(EventBus::DispatchFunc dispatch) {
  auto bus = NewEventBus(std::move(dispatch), [] { return false; });
  bus->Start();
  return bus;
}

void BM_FanOut16At1000PerSecond(benchmark::State& state) {
  constexpr int kEvents = 2000;
  constexpr int kReaders = 14;
  for (auto _ : state) {
    auto bus = StartedBus([](const Context&, std::shared_ptr<protocol::Op>) {});
    auto [stalled, cancel_stalled] = bus->Subscribe();
    auto stalled_loss_aware = bus->SubscribeLossAware();
    std::vector<std::vector<int64_t>> latencies(kReaders);
    std::vector<std::thread> readers;
    std::atomic<int> ready{0};
    for (int r = 0; r < kReaders; ++r) {
      // Even readers plain, odd readers loss-aware.
      Chan<EventPtr> queue =
          r % 2 == 0 ? bus->Subscribe().first : bus->SubscribeLossAware()->Events();
      readers.emplace_back([&, r, queue] {
        latencies[r].reserve(kEvents);
        ready++;
        while (auto ev = queue.Recv(Background())) {
          const auto* status = dynamic_cast<const protocol::EventAgentStatus*>(ev->get());
          latencies[r].push_back(NowNanos() - status->Attempt);
          if (static_cast<int>(latencies[r].size()) == kEvents) break;
        }
      });
    }
    while (ready.load() < kReaders) std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    size_t cut_off_at = 0;
    for (int i = 0; i < kEvents; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000) * i);
      auto ev = std::make_shared<protocol::EventAgentStatus>();
      ev->Message = "tick";
      ev->Attempt = NowNanos();
      bus->emitToGlobal(ev);
      if (cut_off_at == 0 && stalled_loss_aware->Events().Closed()) {
        cut_off_at = stalled_loss_aware->Events().Len();
      }
    }
    for (auto& t : readers) t.join();
    std::vector<int64_t> all;
    int64_t lost = 0;
    for (auto& l : latencies) {
      lost += kEvents - static_cast<int64_t>(l.size());
      all.insert(all.end(), l.begin(), l.end());
    }
    state.counters["p50_us"] = Percentile(all, 0.50) / 1000.0;
    state.counters["p99_us"] = Percentile(all, 0.99) / 1000.0;
    state.counters["max_us"] = Percentile(all, 1.0) / 1000.0;
    state.counters["readers_lost"] = static_cast<double>(lost);
    state.counters["stalled_plain_len"] = static_cast<double>(stalled.Len());
    state.counters["loss_aware_cut_at"] = static_cast<double>(cut_off_at);
    state.counters["loss_aware_overflow"] =
        Is(stalled_loss_aware->Err(), ErrSubscriberOverflow) ? 1 : 0;
    bus->raiseClosed();
    bus->Wait();
  }
}
BENCHMARK(BM_FanOut16At1000PerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Request64InFlight(benchmark::State& state) {
  constexpr int kClients = 64;
  constexpr int kPerClient = 100;
  std::shared_ptr<EventBus> bus;
  bus = StartedBus([&bus](const Context&, std::shared_ptr<protocol::Op> op) {
    auto answer = std::make_shared<protocol::EventAgentStatus>();
    answer->ID = protocol::OpID(op.get());
    bus->emitToGlobal(answer);
  });
  std::vector<int64_t> all;
  int64_t failures = 0;
  for (auto _ : state) {
    std::vector<std::vector<int64_t>> rtt(kClients);
    std::atomic<int64_t> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kPerClient; ++i) {
          auto op = std::make_unique<protocol::OpListSessions>();
          op->ID = "c" + std::to_string(c) + "_" + std::to_string(i);
          const int64_t t0 = NowNanos();
          if (!bus->Request(Background(), std::move(op)).ok()) failed++;
          rtt[c].push_back(NowNanos() - t0);
        }
      });
    }
    for (auto& t : clients) t.join();
    for (auto& r : rtt) all.insert(all.end(), r.begin(), r.end());
    failures += failed.load();
  }
  state.SetItemsProcessed(state.iterations() * kClients * kPerClient);
  state.counters["p50_us"] = Percentile(all, 0.50) / 1000.0;
  state.counters["p99_us"] = Percentile(all, 0.99) / 1000.0;
  state.counters["failures"] = static_cast<double>(failures);
  bus->raiseClosed();
  bus->Wait();
}
BENCHMARK(BM_Request64InFlight)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
