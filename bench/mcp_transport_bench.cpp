// MCP client transports against the C++ echo peer (bench/mcp_echo_peer.cpp): tools/call round
// trips over stdio and streamable HTTP, our CPU per call, 32 concurrent calls on one client with
// and without a slow call among them, and the message caps of both transports (resident memory
// while a 1 GiB message is refused).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/process.h"
#include "mcp/http_client.h"
#include "mcp/stdio_client.h"

namespace quelt::mcp {
namespace {

using SteadyClock = std::chrono::steady_clock;

double Micros(SteadyClock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is q times the
// count, rounded down and capped at the last element: 20000 samples at 0.50 read index 10000, and
// q = 1 reads the largest. No samples give 0.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Process CPU (all our threads, the reader included; the peer is another process), in µs.
double ProcessCPUMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  // User and system time are added, so time spent in the kernel on pipes and sockets counts too.
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Returns the number after "field:" in KiB, or 0 when the file or the field is missing; the unit
// behind the number ends the parse.
int64_t StatusKiB(const std::string& field) {
  const std::string status = ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::stoll(status.substr(at + field.size() + 1));
}

// Brings VmHWM back down to the present resident size. Call it before taking a baseline, or the
// peak may date from earlier work in the process.
void ResetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// On a failed connect the benchmark is already marked as skipped and null comes back, so callers
// just return. QUELT_MCP_ECHO_PEER is a macro the build has to define as the path of the peer
// program.
std::shared_ptr<StdioClient> StdioPeer(benchmark::State& state) {
  auto client = NewStdioClientWithEnv(QUELT_MCP_ECHO_PEER, {"stdio"}, {}, nullptr);
  if (Error err = client->Connect()) {
    state.SkipWithError(err.Message().c_str());
    return nullptr;
  }
  return client;
}

const std::string kEchoArgs = R"({"text":"hello"})";

// Sequential round trips: latency quantiles and our CPU per call.
void BM_StdioCall(benchmark::State& state) {
  auto client = StdioPeer(state);
  if (!client) return;
  // These 200 calls are neither timed nor charged: they come before the first CPU reading, so
  // one-time costs of the first calls stay out of the figures.
  for (int i = 0; i < 200; ++i) (void)client->CallTool(Background(), "echo", kEchoArgs);
  std::vector<double> lat;
  const double cpu0 = ProcessCPUMicros();
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    auto r = client->CallTool(Background(), "echo", kEchoArgs);
    lat.push_back(Micros(SteadyClock::now() - t0));
    if (!r.ok()) state.SkipWithError(r.err().Message().c_str());
  }
  const double cpu = ProcessCPUMicros() - cpu0;
  state.counters["p50_us"] = Quantile(lat, 0.50);
  state.counters["p99_us"] = Quantile(lat, 0.99);
  // The sample count is the number of timed calls, and the fixed iteration count below keeps it
  // above zero.
  state.counters["cpu_us_per_call"] = cpu / static_cast<double>(lat.size());
  (void)client->Close();
}
// With 20000 samples, about 200 lie above the p99, so a single outlier does not decide it.
BENCHMARK(BM_StdioCall)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// 32 callers on one client, each making calls back to back. With a slow call (2 s) in flight
// alongside (range(0) == 1), the others' latencies must not move.
void BM_StdioConcurrent32(benchmark::State& state) {
  const bool with_slow = state.range(0) == 1;
  auto client = StdioPeer(state);
  if (!client) return;
  constexpr int kCallers = 32;
  constexpr int kCallsEach = 2000;
  std::vector<double> lat;
  double rate = 0;
  for (auto _ : state) {
    std::atomic<bool> slow_done{false};
    std::thread slow;
    if (with_slow) {
      // One thread repeats the slow call until told to stop, so that one is in flight for as long
      // as the callers run, even past the first 2 s.
      slow = std::thread([&] {
        while (!slow_done.load()) (void)client->CallTool(Background(), "slow", R"({"ms":2000})");
      });
      // Gives the slow call time to get under way before the measured callers start.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Each caller writes only to its own vector, so recording a latency needs no lock that could
    // itself disturb the timings. The vectors are merged after the joins.
    std::vector<std::vector<double>> per(kCallers);
    std::atomic<int> failures{0};
    auto t0 = SteadyClock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
      // The index is captured by value: the loop goes on changing c while the threads run, and a
      // reference could lead two callers to one vector.
      callers.emplace_back([&, c] {
        // Reserved up front so that no growth of the vector falls between a caller's calls.
        per[c].reserve(kCallsEach);
        for (int i = 0; i < kCallsEach; ++i) {
          auto s = SteadyClock::now();
          if (!client->CallTool(Background(), "echo", kEchoArgs).ok()) failures.fetch_add(1);
          per[c].push_back(Micros(SteadyClock::now() - s));
        }
      });
    }
    for (auto& t : callers) t.join();
    // Taken once the callers are done but before the slow thread is joined, so up to 2 s of
    // waiting for its last call does not lower the rate. The iteration time of the benchmark does
    // include that wait.
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    // 32 callers with 2000 calls each make 64000 calls; done in 0.5 s, that is 128000 a second.
    rate = kCallers * kCallsEach / secs;
    // Must be set before the join, since the slow thread loops until it sees the flag.
    slow_done = true;
    if (slow.joinable()) slow.join();
    for (auto& v : per) lat.insert(lat.end(), v.begin(), v.end());
    if (failures.load() > 0) state.SkipWithError("calls failed");
  }
  state.counters["calls_per_s"] = rate;
  state.counters["p50_us"] = Quantile(lat, 0.50);
  state.counters["p99_us"] = Quantile(lat, 0.99);
  (void)client->Close();
}
// A single iteration already holds 64000 calls, and the rate kept is that of the last iteration.
BENCHMARK(BM_StdioConcurrent32)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The address is bound with port 0, which lets the kernel choose a free port; getsockname then
// tells which one. The socket is closed before returning so that the peer can bind the port
// itself. The result is in host byte order.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The echo peer in its HTTP mode, in a process group of its own.
class HTTPPeer {
 public:
  HTTPPeer() : port_(FreePort()), cmd_({QUELT_MCP_ECHO_PEER, "http", std::to_string(port_)}) {
    // An Error is true when something failed, so started_ is set only after a successful start.
    started_ = !cmd_.Start();
    // Tries to connect up to 500 times with 10 ms between tries, about 5 s in all, because a
    // started process is not yet a listening one. If the port never opens, the constructor still
    // returns and the client's Connect reports the failure.
    for (int i = 0; started_ && i < 500 && !Open(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~HTTPPeer() {
    // Kill comes before Wait, as waiting first would block for as long as the peer goes on
    // serving. Wait then collects the ended process.
    if (started_) (void)cmd_.Kill();
    (void)cmd_.Wait(Background());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  // A probe only: it reports whether a connection to the port is accepted and closes it again
  // without sending anything.
  bool Open() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

 private:
  // Must be declared before cmd_: members are initialized in declaration order, and the command
  // line is built from the port.
  int port_;
  Command cmd_;
  bool started_ = false;
};

void BM_HTTPCall(benchmark::State& state) {
  // Declared before the client, so on each way out of the function the client is destroyed first
  // and the peer is stopped after it.
  HTTPPeer peer;
  auto client = newHTTPClient(peer.URL(), {}, nullptr);
  if (Error err = client->Connect()) return state.SkipWithError(err.Message().c_str());
  for (int i = 0; i < 200; ++i) (void)client->CallTool(Background(), "echo", kEchoArgs);
  std::vector<double> lat;
  const double cpu0 = ProcessCPUMicros();
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    auto r = client->CallTool(Background(), "echo", kEchoArgs);
    lat.push_back(Micros(SteadyClock::now() - t0));
    if (!r.ok()) state.SkipWithError(r.err().Message().c_str());
  }
  state.counters["p50_us"] = Quantile(lat, 0.50);
  state.counters["p99_us"] = Quantile(lat, 0.99);
  state.counters["cpu_us_per_call"] = (ProcessCPUMicros() - cpu0) / static_cast<double>(lat.size());
  (void)client->Close();
}
BENCHMARK(BM_HTTPCall)->Iterations(5000)->Unit(benchmark::kMicrosecond);

constexpr uint64_t kGiB = uint64_t{1} << 30;

// The peer answers with a 1 GiB message; the call must fail at the cap. Reports how far our
// resident peak rose above the resident size before the call, beside the cap.
void CapRun(benchmark::State& state, ContextClient& client, const char* want, int64_t cap) {
  for (auto _ : state) {
    ResetPeak();
    // Read after the reset and just before the call, so the growth is what this call added on top
    // of the process as it stood.
    const int64_t before = StatusKiB("VmRSS");
    auto t0 = SteadyClock::now();
    auto r = client.CallTool(Background(), "flood", R"({"bytes":)" + std::to_string(kGiB) + "}");
    state.counters["refused_after_ms"] =
        std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    const int64_t growth = StatusKiB("VmHWM") - before;
    state.counters["rss_growth_mib"] = static_cast<double>(growth) / 1024;
    // The goal is the cap in MiB plus 8: 72 for the stdio cap of 67108864 bytes, 12 for the HTTP
    // cap of 4194304.
    state.counters["goal_mib"] = static_cast<double>(cap) / (1 << 20) + 8;
    const std::string msg = r.ok() ? "(no error)" : r.err().Message();
    // A call that succeeds or fails for another reason does not stop the benchmark. It shows as 0
    // here, with the start of the actual message as the label.
    state.counters["refused_at_cap"] = msg.find(want) != std::string::npos ? 1 : 0;
    if (msg.find(want) == std::string::npos) state.SetLabel(msg.substr(0, 200));
  }
}

void BM_StdioMessageCap(benchmark::State& state) {
  auto client = StdioPeer(state);
  if (!client) return;
  // The number in the expected text is written out, so it has to be changed together with
  // kMaxStdioMessageBytes; otherwise refused_at_cap drops to 0 even though the cap works.
  CapRun(state, *client, "MCP stdio message exceeds 67108864 bytes",
         static_cast<int64_t>(kMaxStdioMessageBytes));
  (void)client->Close();
}
BENCHMARK(BM_StdioMessageCap)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HTTPEventCap(benchmark::State& state) {
  HTTPPeer peer;
  auto client = newHTTPClient(peer.URL(), {}, nullptr);
  if (Error err = client->Connect()) return state.SkipWithError(err.Message().c_str());
  // As with stdio, the written number must agree with kMaxHTTPResponseBytes and with the wording
  // of the client's error.
  CapRun(state, *client, "MCP HTTP response exceeds 4194304 bytes", kMaxHTTPResponseBytes);
  (void)client->Close();
}
BENCHMARK(BM_HTTPEventCap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::mcp

BENCHMARK_MAIN();
