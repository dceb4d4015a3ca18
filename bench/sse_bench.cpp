// Server-Sent Events over loopback: events per second from a handler to a client, the latency
// from a server Flush to the client holding the parsed event, and the memory of idle streams.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "net/server.h"
#include "net/sse.h"

namespace quelt::net {
namespace {

using Steady = std::chrono::steady_clock;

// A blocking client reading one chunked SSE response from a raw socket.
class StreamClient {
 public:
  // Takes a numeric IPv4 address with a port, split at the last colon. A failed connect aborts the
  // process, as there is nothing to measure without it.
  explicit StreamClient(const std::string& addr) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~StreamClient() { ::close(fd_); }

  // Sends the request and reads past the response headers; body bytes that arrived with them stay
  // in buf_ after pos_. The connection can be reused, but only once NextEvents has returned false
  // for the previous response, or its leftover body would be searched for headers. The parser
  // starts afresh for each response.
  void Request(const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      ::abort();
    }
    size_t end;
    while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) Fill();
    pos_ = end + 4;
    parser_ = SSEParser();
  }

  // Reads until at least one event is parsed (or the body ends); false at the end.
  bool NextEvents(std::vector<SSEEvent>* out) {
    // The vector must come in empty: with old events still in it, the loop is skipped and true is
    // returned without reading.
    while (out->empty()) {
      if (pos_ > (1 << 16)) {  // drop consumed bytes now and then, not per event
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      size_t eol;
      while ((eol = buf_.find("\r\n", pos_)) == std::string::npos) Fill();
      // The chunk size is hexadecimal. With "1a" at offset 0, eol is 2 and size 26, so 32 bytes
      // are needed: the size line, the data and the closing line break. Offsets are used, not
      // pointers, because Fill may reallocate buf_.
      size_t size = 0;
      std::from_chars(buf_.data() + pos_, buf_.data() + eol, size, 16);
      while (buf_.size() < eol + 2 + size + 2) Fill();
      // Moves on before the size test, so the final empty chunk is consumed too and the next
      // response starts at pos_.
      pos_ = eol + 2 + size + 2;
      if (size == 0) return false;
      // A chunk need not complete an event, in which case the loop goes on to the next one. The
      // view into buf_ is used before anything changes the buffer.
      if (parser_.Feed(std::string_view(buf_).substr(eol + 2, size), out)) ::abort();
    }
    return true;
  }

 private:
  // Appends what the socket has.
  void Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // A closed connection counts as a failure here, because the end of a response is marked by the
    // empty chunk.
    if (n <= 0) ::abort();
    buf_.append(tmp, static_cast<size_t>(n));
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;  // bytes of buf_ already consumed
  SSEParser parser_;
};

// Runs a server on a loopback port picked by the kernel; the address is read before the listener
// is moved away. Handlers capture the benchmark's locals by reference, so those must be declared
// before the server to outlive it.
struct BenchServer {
  explicit BenchServer(Handler h) {
    ServerOptions opts;
    opts.handler = std::move(h);
    server = std::move(NewServer(std::move(opts))).value();
    auto l = std::move(ListenTCP("127.0.0.1:0")).value();
    addr = l->Addr();
    if (server->Serve(std::move(l))) ::abort();
  }
  // Waits at most 10 seconds for the shutdown.
  ~BenchServer() {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    server->Shutdown(ctx).IgnoreError();
  }
  std::unique_ptr<Server> server;
  std::string addr;
};

const std::string kPayload = R"({"type":"delta","text":"hello, world"})";

void BM_SSEEventsPerSecond(benchmark::State& state) {
  const int per_request = static_cast<int>(state.range(0));
  BenchServer srv([&](ResponseWriter& w, Request& r) {
    SSEWriter sse(w);
    SSEEvent ev{.event = "delta", .data = kPayload};
    for (int i = 0; i < per_request; ++i) {
      if (sse.WriteEvent(ev)) return;
    }
  });
  StreamClient client(srv.addr);
  int64_t events = 0;
  for (auto _ : state) {
    client.Request("/stream");
    std::vector<SSEEvent> got;
    while (client.NextEvents(&got)) {
      events += static_cast<int64_t>(got.size());
      got.clear();
    }
  }
  // Each request must deliver exactly per_request events, or the rate would be computed from a
  // short stream.
  if (events != per_request * state.iterations()) state.SkipWithError("events lost");
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
// Uses wall time because the sending happens on the server's side, outside the CPU time of the
// measuring thread.
BENCHMARK(BM_SSEEventsPerSecond)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SSEFlushToClientLatency(benchmark::State& state) {
  const int samples = 5000;
  Chan<int> go(1);
  auto [ctx, cancel] = WithCancel(Background());
  BenchServer srv([&](ResponseWriter& w, Request& r) {
    SSEWriter sse(w);
    if (sse.Start()) return;
    for (int i = 0; i < samples; ++i) {
      // Waits for the client's go-ahead; a cancelled context ends the handler instead.
      if (!go.Recv(ctx)) return;
      // The send time travels in the event; the client subtracts it from its arrival time.
      int64_t t0 = Steady::now().time_since_epoch().count();
      if (sse.WriteEvent({.data = std::to_string(t0)})) return;
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    StreamClient client(srv.addr);
    client.Request("/latency");
    micros.clear();
    // One event is in flight at a time: the next go-ahead follows the arrival of the last event,
    // so no sample includes queueing behind another.
    for (int i = 0; i < samples; ++i) {
      if (go.Send(ctx, i)) ::abort();
      std::vector<SSEEvent> got;
      if (!client.NextEvents(&got)) ::abort();
      int64_t now = Steady::now().time_since_epoch().count();
      // Both times come from the same clock in one process, so they can be subtracted. A
      // difference of 45,000 nanoseconds is stored as 45.
      micros.push_back(static_cast<double>(now - std::stoll(got[0].data)) / 1000.0);
    }
    // Reads the closing chunk, so the stream is finished before the client closes its socket.
    std::vector<SSEEvent> rest;
    client.NextEvents(&rest);
  }
  cancel();
  std::sort(micros.begin(), micros.end());
  // With 5,000 sorted samples, the median is at index 2500 and the 99th percentile at 4950.
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_SSEFlushToClientLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// The kernel reports this in KiB, so dividing by 1024 gives MiB; 0 when the line is absent.
double RSSMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_IdleSSEConnectionsMemory(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  std::atomic<int> running{0};
  BenchServer srv([&](ResponseWriter& w, Request& r) {
    SSEWriter sse(w);
    if (sse.WriteComment("open")) return;
    // Counted only after the comment is written, so a counted stream has already sent output.
    ++running;
    r.Context().Wait();  // idle until the client goes
    --running;
  });
  double before = 0, after = 0;
  for (auto _ : state) {
    before = RSSMiB();
    // Clients and server share this process, so the growth covers both ends of each connection,
    // including the client's buffer. It also takes two descriptors per connection, about 2,000 for
    // 1,000 streams.
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (int i = 0; i < conns; ++i) {
      clients.push_back(std::make_unique<StreamClient>(srv.addr));
      clients.back()->Request("/idle");
    }
    while (running.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    after = RSSMiB();
    // Closing the sockets ends the handlers' waits; the loop below holds on until each has counted
    // itself out.
    clients.clear();
    while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_MiB"] = after;
  // Growth of 50 MiB over 1,000 connections would give 51.2 KiB each.
  state.counters["KiB_per_conn"] = (after - before) * 1024.0 / conns;
}
BENCHMARK(BM_IdleSSEConnectionsMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::net

BENCHMARK_MAIN();
