// Resident memory that the HTTP gateway holds per idle client: 2,000 kept-alive connections, each
// after one GET /api/health through the middleware chain, and 2,000 idle event streams (a
// streaming handler of the benchmark's own behind the chain), beside the bare net::Server with
// the same handlers. The figure is the growth of VmRSS divided by the count, reported as the
// counter "rss_per_client_kib"; the clients are plain loopback sockets of this process, whose
// buffers live in the kernel and not in the resident set.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/appserver/server.h"
#include "net/response_writer.h"
#include "net/server.h"

namespace quelt::appserver {
namespace {

constexpr int kClients = 2000;

int64_t RSSKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  int64_t kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atoll(line + 6);
  }
  std::fclose(f);
  return kib;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads until the answer's head (and, for a stream, its first bytes)
// has arrived, so the connection is idle in the server afterwards.
bool RoundTrip(int fd, const std::string& target) {
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quelt-API-Token: bench-token\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return false;
  char buf[4096];
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, n);
  }
  return true;
}

void Idle(benchmark::State& state, bool chain, bool stream) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  ServerOptions o;
  o.APIToken = "bench-token";
  o.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  std::shared_ptr<Server> app = *NewServer(nullptr, "", "", {o});
  net::Handler leaf = [stream](net::ResponseWriter& w, net::Request& r) {
    if (!stream) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write("{\"status\":\"ok\"}\n").IgnoreError();
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    net::Flush(w).IgnoreError();
    r.Context().Wait();
  };
  net::ServerOptions http;
  http.handler = chain ? app->Handler(leaf) : leaf;
  auto server = *net::NewServer(std::move(http));
  auto listener = *net::ListenTCP("127.0.0.1:0");
  const std::string addr = listener->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  (void)server->Serve(std::move(listener));
  const std::string target = stream ? "/api/bench/stream" : "/api/health";

  // One warm-up client, so the first connection's one-off allocations are not counted.
  int warm = Connect(port);
  RoundTrip(warm, target);
  for (auto _ : state) {
    const int64_t before = RSSKiB();
    std::vector<int> fds;
    fds.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
      int fd = Connect(port);
      if (fd < 0 || !RoundTrip(fd, target)) {
        state.SkipWithError("a client could not connect or was not answered");
        break;
      }
      fds.push_back(fd);
    }
    const int64_t after = RSSKiB();
    state.counters["clients"] = static_cast<double>(fds.size());
    state.counters["rss_per_client_kib"] =
        fds.empty() ? 0 : static_cast<double>(after - before) / fds.size();
    state.counters["open_connections"] = static_cast<double>(server->OpenConnections());
    for (int fd : fds) close(fd);
  }
  close(warm);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  server->Shutdown(ctx).IgnoreError();
  cancel();
}

void BM_IdleConnectionsBare(benchmark::State& s) { Idle(s, false, false); }
void BM_IdleConnectionsChain(benchmark::State& s) { Idle(s, true, false); }
void BM_IdleStreamsBare(benchmark::State& s) { Idle(s, false, true); }
void BM_IdleStreamsChain(benchmark::State& s) { Idle(s, true, true); }
BENCHMARK(BM_IdleConnectionsBare)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnectionsChain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleStreamsBare)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleStreamsChain)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::appserver

BENCHMARK_MAIN();
