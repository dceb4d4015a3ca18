// Chat runs of the optimised `quelt serve` end to end, the client reading POST /api/chat's
// server-sent events over loopback in process:
// - BM_PostToRunStarted: a new run in a new conversation each iteration, the fake model
//   answering at once; the time from sending the request to holding the "run_started" frame
//   (p50 and p99 over the iterations), then the stream is read to its "done".
// - BM_DeltaThroughput: one run whose model streams 50,000 one-word deltas at range(0) a second
//   (bursts of 100); the text_delta frames the client receives, whether its stream reached the
//   "done" (the stream's follower is cut off once 256 lines behind), and the frames per second
//   between its first and its last delta frame.
// - BM_DeltaLatency: one run whose model sends one delta at a time and waits until the client
//   holds it; the time from the fake model's write of the delta to the client holding the frame
//   (p50 and p99 of 300 deltas). It includes the provider's read and parse before the agent emits,
//   so it bounds the emit-to-client latency from above.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "serve_client.h"

namespace quelt::benchserve {
namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Reads SSE frames of a response; calls on_frame with each frame's data until it returns false
// or the body ends. Returns false when the transfer failed.
template <typename F>
bool ReadFrames(net::HTTPResponse& resp, F on_frame) {
  std::string pending;
  while (true) {
    Result<std::string> piece = resp.ReadSome(Background());
    if (!piece.ok()) {
      if (Is(piece.err(), ErrEOF)) return true;
      std::fprintf(stderr, "stream: %s\n", piece.err().Message().c_str());
      return false;
    }
    pending += *piece;
    size_t end;
    while ((end = pending.find("\n\n")) != std::string::npos) {
      std::string frame = pending.substr(0, end);
      pending.erase(0, end + 2);
      if (frame.starts_with("data: ") && !on_frame(std::string_view(frame).substr(6))) {
        return true;
      }
    }
  }
}

std::string ChatBody(const std::string& session, const std::string& op) {
  json::Value body = json::Value::object();
  body["message"] = "hi";
  body["session_id"] = session;
  body["op_id"] = op;
  return body.dump();
}

void BM_PostToRunStarted(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error);
  if (!served) return state.SkipWithError(error.c_str());
  std::vector<double> started_ms;
  int i = 0;
  for (auto _ : state) {
    testutil::OpenAIStream s;
    s.Content("ok");
    served->fake().Enqueue(s.Finish("stop").Done());
    const std::string id = std::to_string(i++);
    const Clock::time_point t0 = Clock::now();
    auto resp = served->Open(served->Request("POST", "/api/chat", ChatBody("b" + id, "op-" + id)));
    if (!resp.ok() || (*resp)->status != 200) return state.SkipWithError("chat failed");
    bool done = false;
    bool ok = ReadFrames(**resp, [&](std::string_view data) {
      if (started_ms.size() < static_cast<size_t>(i) &&
          data.find("\"event\":\"run_started\"") != std::string_view::npos) {
        started_ms.push_back(Ms(Clock::now() - t0));
      }
      if (data.find("\"event\":\"done\"") != std::string_view::npos) done = true;
      return !done;
    });
    if (!ok || !done || started_ms.size() != static_cast<size_t>(i)) {
      return state.SkipWithError("stream ended early");
    }
  }
  state.counters["run_started_p50_ms"] = Percentile(started_ms, 0.5);
  state.counters["run_started_p99_ms"] = Percentile(started_ms, 0.99);
}
BENCHMARK(BM_PostToRunStarted)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DeltaThroughput(benchmark::State& state) {
  constexpr int kDeltas = 50000;
  constexpr int kBurst = 100;
  const int64_t rate = state.range(0);
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error);
  if (!served) return state.SkipWithError(error.c_str());
  int run = 0;
  for (auto _ : state) {
    // Bursts of 100 deltas, paced to the rate: a follower more than 256 lines behind is cut off.
    testutil::OpenAIStream s;
    const auto pause = std::chrono::nanoseconds(1000000000LL * kBurst / rate);
    for (int i = 0; i < kDeltas; ++i) {
      s.Content("w ", i % kBurst == kBurst - 1 ? pause : std::chrono::nanoseconds(0));
    }
    served->fake().Enqueue(s.Finish("stop").Done());
    const std::string id = std::to_string(run++);
    auto resp = served->Open(served->Request("POST", "/api/chat", ChatBody("t" + id, "op-t" + id)));
    if (!resp.ok() || (*resp)->status != 200) return state.SkipWithError("chat failed");
    int deltas = 0;
    bool done = false;
    Clock::time_point first, last;
    bool ok = ReadFrames(**resp, [&](std::string_view data) {
      if (data.find("\"event\":\"text_delta\"") != std::string_view::npos) {
        if (deltas++ == 0) first = Clock::now();
        last = Clock::now();
      }
      done = data.find("\"event\":\"done\"") != std::string_view::npos;
      return !done;
    });
    state.counters["delta_frames"] = deltas;
    state.counters["stream_reached_done"] = done ? 1 : 0;
    state.counters["deltas_per_s"] =
        (deltas - 1) / std::max(1e-9, std::chrono::duration<double>(last - first).count());
    if (!ok || deltas == 0) return state.SkipWithError("stream failed");
  }
}
BENCHMARK(BM_DeltaThroughput)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_DeltaLatency(benchmark::State& state) {
  constexpr int kDeltas = 300;
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error);
  if (!served) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    std::vector<testutil::Gate> written(kDeltas), seen(kDeltas);
    testutil::OpenAIStream s;
    for (int i = 0; i < kDeltas; ++i) {
      s.Content("d" + std::to_string(i) + " ").Signal(written[i]).WaitFor(seen[i]);
    }
    served->fake().Enqueue(s.Finish("stop").Done());
    auto resp = served->Open(served->Request("POST", "/api/chat", ChatBody("lat", "op-lat")));
    if (!resp.ok() || (*resp)->status != 200) return state.SkipWithError("chat failed");
    // The writer's side: when each delta left the fake.
    std::vector<Clock::time_point> wrote(kDeltas);
    std::thread watcher([&] {
      for (int i = 0; i < kDeltas; ++i) {
        if (written[i].Wait(Background())) return;
        wrote[i] = Clock::now();
      }
    });
    std::vector<Clock::time_point> held;
    bool ok = ReadFrames(**resp, [&](std::string_view data) {
      if (data.find("\"event\":\"text_delta\"") != std::string_view::npos &&
          held.size() < static_cast<size_t>(kDeltas)) {
        held.push_back(Clock::now());
        seen[held.size() - 1].Open();
      }
      return data.find("\"event\":\"done\"") == std::string_view::npos;
    });
    watcher.join();
    if (!ok || held.size() != static_cast<size_t>(kDeltas)) {
      return state.SkipWithError("stream failed");
    }
    std::vector<double> us;
    for (int i = 0; i < kDeltas; ++i) {
      us.push_back(std::chrono::duration<double, std::micro>(held[i] - wrote[i]).count());
    }
    state.counters["model_to_client_p50_us"] = Percentile(us, 0.5);
    state.counters["model_to_client_p99_us"] = Percentile(us, 0.99);
  }
}
BENCHMARK(BM_DeltaLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::benchserve

BENCHMARK_MAIN();
