// The event channel and terminals of the optimised `quelt serve`, with npm ws
// (tests/peers/clients/bench_channel_client.mjs) as the WebSocket client:
// - BM_TerminalToWebSocket: `head -c 100M /dev/zero | base64` in a terminal's bash, its output
//   received by the ws client; megabytes of terminal output per second.
// - BM_BarePtyReadLoop: the same command on a pseudo-terminal of this process read in a plain
//   loop, the ceiling the terminal WebSocket is compared with.
// - BM_TerminalOverHTTP: the same command through the terminal session API, its base64 output
//   events decoded; megabytes of terminal output per second.
// - BM_TerminalOpen: terminal WebSockets opened one after another; milliseconds from the
//   upgrade request to {"type":"terminal_ready"} (p50, p99).
// - BM_ChannelBursts: one channel with 32 subscriptions, each to a finished run of 128 deltas
//   of 1 KiB (a burst of about 130 frames each); frames per second at the client, the server's
//   CPU time per frame, and the largest lead of one open subscription over another in frames.
// - BM_ChatEmitToFrame: one chat run whose model sends one delta at a time and waits until the
//   ws client holds it as a channel chunk; from the fake model's write of the delta to the client
//   reporting the frame on its standard output (p50, p99 of 300 deltas). It includes the
//   provider's read and parse before the agent emits and the client's pipe back, so it bounds
//   the emit-to-frame time from above.
// - BM_NonReadingChannels: eight channels of 32 subscriptions each to those replays, whose
//   clients stop reading for 8 s: the server's resident memory growth (sampled every 100 ms) and
//   how the subscriptions ended (whole, with a "gap", or with their channel at the 5-second
//   write deadline).
// - BM_TicketLatency: POST /api/events/ticket, which reads the provider settings for the
//   identity; p50 and p99 of 60 tickets and of 2,000 epoch-only requests (a channel holds at
//   most 64 live tickets per identity).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.h"
#include "serve_client.h"
#include "terminalprocess/pty.h"
#include "terminalprocess/pty_process.h"

namespace quelt::benchserve {
namespace {

using nlohmann::json;

constexpr const char* kFlood = "head -c 100M /dev/zero | base64";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The ws client with args; its JSON line, or null.
json Client(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "node", std::string(QUELT_PEERS_DIR) + "/clients/bench_channel_client.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  Command node(argv);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(5));
  Result<std::string> out = node.Output(ctx);
  cancel();
  if (!out.ok()) return nullptr;
  return json::parse(*out, nullptr, false);
}

std::string WSBase(Served& s) {
  std::string base = s.serve().BaseURL();
  return "ws" + base.substr(4);
}

std::string Ticket(Served& s, bool epoch_only, double* ms) {
  net::HTTPRequest req =
      s.Request("POST", "/api/events/ticket", epoch_only ? R"({"epoch_only":true})" : "{}");
  req.header.Set("Origin", s.serve().BaseURL());
  const Clock::time_point t0 = Clock::now();
  auto resp = s.Open(req);
  if (!resp.ok() || (*resp)->status != 200) return "";
  std::string body = (*resp)->ReadAll(Background()).value_or("{}");
  if (ms) *ms = Ms(Clock::now() - t0);
  json v = json::parse(body, nullptr, false);
  return v.is_object() ? v.value("ticket", "") : "";
}

// Server CPU time (user and system) in seconds.
double ServerCPU(Served& s) {
  Result<std::string> text = ReadFile("/proc/" + std::to_string(s.serve().Pid()) + "/stat");
  if (!text.ok()) return 0;
  std::string rest = text->substr(text->rfind(')') + 2);
  std::vector<std::string> f;
  for (size_t at = 0; at < rest.size();) {
    size_t sp = rest.find(' ', at);
    f.push_back(rest.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_TerminalToWebSocket(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error);
  if (!served) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    json got = Client(
        {"terminal", WSBase(*served), served->serve().Token(), served->Join("home"), kFlood});
    if (!got.is_object()) return state.SkipWithError("client failed");
    state.counters["output_MB"] = got["bytes"].get<double>() / 1e6;
    state.counters["MB_per_s"] = got["bytes"].get<double>() / 1e6 / got["seconds"].get<double>();
  }
}
BENCHMARK(BM_TerminalToWebSocket)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BarePtyReadLoop(benchmark::State& state) {
  for (auto _ : state) {
    Result<terminalprocess::PtyPair> pair = terminalprocess::OpenPty(200, 50);
    if (!pair.ok()) return state.SkipWithError("pty");
    terminalprocess::PtyCommand cmd{"/bin/bash", {"-c", kFlood}, {"PATH=/usr/bin:/bin"}, ""};
    const Clock::time_point t0 = Clock::now();
    auto proc = terminalprocess::PtyProcess::Start(*pair, cmd);
    if (!proc.ok()) return state.SkipWithError("start");
    pair->CloseTerminal();
    std::vector<char> buf(1 << 16);
    double bytes = 0;
    for (;;) {
      ssize_t n = read(pair->Controller(), buf.data(), buf.size());
      if (n > 0) {
        bytes += static_cast<double>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the terminal end has no process left
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    (*proc)->Wait().IgnoreError();
    state.counters["output_MB"] = bytes / 1e6;
    state.counters["MB_per_s"] = bytes / 1e6 / s;
  }
}
BENCHMARK(BM_BarePtyReadLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TerminalOverHTTP(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error);
  if (!served) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    net::HTTPRequest create = served->Request("POST", "/api/terminal/sessions",
                                              json{{"cwd", served->Join("home")}}.dump());
    create.header.Set("X-Quelt-Remote-Control", "true");
    auto made = served->Open(create);
    if (!made.ok() || (*made)->status != 200) return state.SkipWithError("create");
    const std::string id = json::parse((*made)->ReadAll(Background()).value_or("{}"))["id"];
    net::HTTPRequest stream = served->Request("GET", "/api/terminal/sessions/" + id + "/stream");
    stream.header.Set("X-Quelt-Remote-Control", "true");
    auto resp = served->Open(stream);
    if (!resp.ok() || (*resp)->status != 200) return state.SkipWithError("stream");
    Clock::time_point t0;
    double bytes = 0;
    bool sent = false, done = false;
    std::string pending;
    while (!done) {
      Result<std::string> piece = (*resp)->ReadSome(Background());
      if (!piece.ok()) break;
      pending += *piece;
      size_t end;
      while ((end = pending.find("\n\n")) != std::string::npos) {
        std::string_view frame(pending.data(), end);
        if (frame.find("terminal_ready") != std::string_view::npos && !sent) {
          net::HTTPRequest input =
              served->Request("POST", "/api/terminal/sessions/" + id + "/input",
                              json{{"data", std::string(kFlood) + "; exit\n"}}.dump());
          input.header.Set("X-Quelt-Remote-Control", "true");
          t0 = Clock::now();
          if (auto in = served->Open(input); in.ok()) (void)(*in)->ReadAll(Background());
          sent = true;
        } else if (frame.starts_with("event: output\ndata: ")) {
          std::string_view data = frame.substr(20);
          size_t pad = data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0;
          bytes += static_cast<double>(data.size() / 4 * 3 - pad);
        } else if (frame.starts_with("event: done")) {
          done = true;
        }
        pending.erase(0, end + 2);
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["output_MB"] = bytes / 1e6;
    state.counters["MB_per_s"] = bytes / 1e6 / s;
    if (!done) return state.SkipWithError("stream ended early");
  }
}
BENCHMARK(BM_TerminalOverHTTP)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TerminalOpen(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error);
  if (!served) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    json got =
        Client({"open", WSBase(*served), served->serve().Token(), served->Join("home"), "200"});
    if (!got.is_object() || got["ms"].size() != 200) return state.SkipWithError("client failed");
    std::vector<double> ms = got["ms"].get<std::vector<double>>();
    state.counters["ready_p50_ms"] = Percentile(ms, 0.5);
    state.counters["ready_p99_ms"] = Percentile(ms, 0.99);
  }
}
BENCHMARK(BM_TerminalOpen)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// count finished chat runs of 128 deltas of 1 KiB each; their op ids, none on a failure.
std::vector<std::string> FinishedRuns(Served& served, int count) {
  std::vector<std::string> ops;
  for (int r = 0; r < count; ++r) {
    testutil::OpenAIStream s;
    for (int i = 0; i < 128; ++i) s.Content(std::string(1024, static_cast<char>('a' + r % 26)));
    served.fake().Enqueue(s.Finish("stop").Done());
    const std::string op = "op-burst-" + std::to_string(r);
    net::HTTPRequest req = served.Request(
        "POST", "/api/chat",
        json{{"message", "hi"}, {"session_id", "burst-" + std::to_string(r)}, {"op_id", op}}
            .dump());
    req.header.Set("X-Quelt-Chat-Ack", "json");
    auto resp = served.Open(req);
    if (!resp.ok() || (*resp)->status != 200) return {};
    (void)(*resp)->ReadAll(Background());
    // Each run is finished before the next starts, so the replays are whole.
    for (int tries = 0; tries < 600; ++tries) {
      Reply events = served.Do("GET", "/api/chat/events?op_id=" + op + "&after_sequence=0");
      if (events.body.find("\"event\":\"done\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ops.push_back(op);
  }
  return ops;
}

void BM_ChannelBursts(benchmark::State& state) {
  constexpr int kRuns = 32;
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error);
  if (!served) return state.SkipWithError(error.c_str());
  std::vector<std::string> ops = FinishedRuns(*served, kRuns);
  if (ops.empty()) return state.SkipWithError("chat failed");
  for (auto _ : state) {
    std::vector<std::string> args = {"bursts", WSBase(*served), Ticket(*served, false, nullptr)};
    args.insert(args.end(), ops.begin(), ops.end());
    const double cpu0 = ServerCPU(*served);
    json got = Client(args);
    const double cpu = ServerCPU(*served) - cpu0;
    if (!got.is_object()) return state.SkipWithError("client failed");
    const double frames = got["frames"].get<double>();
    state.counters["frames"] = frames;
    state.counters["frames_per_s"] = frames / got["seconds"].get<double>();
    state.counters["server_cpu_us_per_frame"] = cpu * 1e6 / frames;
    state.counters["largest_lead_frames"] = got["lead"].get<double>();
  }
}
BENCHMARK(BM_ChannelBursts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NonReadingChannels(benchmark::State& state) {
  constexpr int kChannels = 8;
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error);
  if (!served) return state.SkipWithError(error.c_str());
  std::vector<std::string> ops = FinishedRuns(*served, 32);
  if (ops.empty()) return state.SkipWithError("chat failed");
  for (auto _ : state) {
    const int64_t rss0 = served->ServerKiB("VmRSS");
    std::vector<std::thread> clients;
    std::vector<json> got(kChannels);
    for (int c = 0; c < kChannels; ++c) {
      std::vector<std::string> args = {"stall", WSBase(*served), "8000",
                                       Ticket(*served, false, nullptr)};
      args.insert(args.end(), ops.begin(), ops.end());
      clients.emplace_back([&got, c, args] { got[c] = Client(args); });
    }
    int64_t peak = rss0;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peak = std::max(peak, served->ServerKiB("VmRSS"));
    }
    for (std::thread& t : clients) t.join();
    double end = 0, gap = 0, closed = 0;
    for (const json& g : got) {
      if (!g.is_object()) return state.SkipWithError("client failed");
      end += g["end"].get<double>();
      gap += g["gap"].get<double>();
      closed += g["closed"].get<double>();
    }
    state.counters["rss_growth_MiB"] = static_cast<double>(peak - rss0) / 1024;
    state.counters["subs_end"] = end;
    state.counters["subs_gap"] = gap;
    state.counters["subs_channel_closed"] = closed;
  }
}
BENCHMARK(BM_NonReadingChannels)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChatEmitToFrame(benchmark::State& state) {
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
    net::HTTPRequest req =
        served->Request("POST", "/api/chat",
                        json{{"message", "hi"}, {"session_id", "lat"}, {"op_id", "op-lat"}}.dump());
    req.header.Set("X-Quelt-Chat-Ack", "json");
    auto resp = served->Open(req);
    if (!resp.ok() || (*resp)->status != 200) return state.SkipWithError("chat failed");
    (void)(*resp)->ReadAll(Background());
    std::vector<Clock::time_point> wrote(kDeltas);
    std::thread watcher([&] {
      for (int i = 0; i < kDeltas; ++i) {
        if (written[i].Wait(Background())) return;
        wrote[i] = Clock::now();
      }
    });
    Command node({"node", std::string(QUELT_PEERS_DIR) + "/clients/bench_channel_client.mjs",
                  "follow", WSBase(*served), Ticket(*served, false, nullptr), "op-lat"});
    node.SetStdout(Stdio::Piped());
    if (node.Start()) return state.SkipWithError("client");
    std::vector<Clock::time_point> held;
    std::string pending;
    char buf[4096];
    while (held.size() < static_cast<size_t>(kDeltas)) {
      Result<size_t> n = node.Stdout()->Read(Background(), std::span<char>(buf, sizeof buf));
      if (!n.ok() || *n == 0) break;
      const Clock::time_point now = Clock::now();
      pending.append(buf, *n);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        if (pending.compare(0, nl, "d") == 0 && held.size() < static_cast<size_t>(kDeltas)) {
          held.push_back(now);
          seen[held.size() - 1].Open();
        }
        pending.erase(0, nl + 1);
      }
    }
    for (int i = static_cast<int>(held.size()); i < kDeltas; ++i) seen[i].Open();
    watcher.join();
    node.Wait(Background()).IgnoreError();
    if (held.size() != static_cast<size_t>(kDeltas)) return state.SkipWithError("frames lost");
    std::vector<double> us;
    for (int i = 0; i < kDeltas; ++i) {
      us.push_back(std::chrono::duration<double, std::micro>(held[i] - wrote[i]).count());
    }
    state.counters["model_to_frame_p50_us"] = Percentile(us, 0.5);
    state.counters["model_to_frame_p99_us"] = Percentile(us, 0.99);
  }
}
BENCHMARK(BM_ChatEmitToFrame)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TicketLatency(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error);
  if (!served) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    std::vector<double> tickets, epochs;
    for (int i = 0; i < 60; ++i) {
      double ms = 0;
      if (Ticket(*served, false, &ms).empty()) return state.SkipWithError("ticket refused");
      tickets.push_back(ms * 1000);
    }
    for (int i = 0; i < 2000; ++i) {
      double ms = 0;
      Ticket(*served, true, &ms);
      epochs.push_back(ms * 1000);
    }
    state.counters["ticket_p50_us"] = Percentile(tickets, 0.5);
    state.counters["ticket_p99_us"] = Percentile(tickets, 0.99);
    state.counters["epoch_only_p50_us"] = Percentile(epochs, 0.5);
    state.counters["epoch_only_p99_us"] = Percentile(epochs, 0.99);
  }
}
BENCHMARK(BM_TicketLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::benchserve

BENCHMARK_MAIN();
