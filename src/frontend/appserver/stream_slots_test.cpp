// Web-mode stream admission, and a body of unknown length cut at its limit over a real loopback
// connection through the chain.
#include "frontend/appserver/stream_slots.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "net/server.h"

namespace quelt::appserver {
namespace {

// With stream false the Accept header is left out; the catalogue cases below count as catalogue
// streams even so.
std::unique_ptr<net::Request> Req(std::string target, bool stream = true) {
  auto r = net::NewRequest("GET", target);
  EXPECT_TRUE(r.ok());
  if (stream) (*r)->Header().Set("Accept", "text/event-stream");
  return std::move(*r);
}

TEST(EventStreamSlotsTest, TheStreamPastTheLimitIsRefusedAndSlotsComeBack) {
  EventStreamSlots slots(0);  // 256
  // Keeps the releases so that all 256 event slots stay taken until the loop further down runs
  // them.
  std::vector<std::function<void()>> held;
  for (int i = 0; i < 256; ++i) {
    net::ResponseRecorder rec;
    auto release = slots.acquire(rec, *Req("/api/chat/events"));
    ASSERT_TRUE(release) << i;
    held.push_back(*release);
  }
  net::ResponseRecorder refused;
  EXPECT_FALSE(slots.acquire(refused, *Req("/api/chat/events")));
  EXPECT_EQ(refused.status(), 429);
  EXPECT_EQ(refused.sent_header().Get("Retry-After"), "5");
  EXPECT_EQ(refused.body(),
            "{\"code\":\"sse_capacity_reached\",\"error\":\"too many active event streams\"}\n");
  // A refused catalogue stream gives its catalogue slot back.
  net::ResponseRecorder cat;
  // The catalogue pool (256 / 4 = 64) is still empty here, so acquire takes a catalogue slot first
  // and then fails on the full event pool.
  EXPECT_FALSE(slots.acquire(cat, *Req("/api/chat/events?catalog_only=1")));
  EXPECT_EQ(slots.catalogInUse(), 0);
  for (auto& release : held) release();
  EXPECT_EQ(slots.eventsInUse(), 0);

  // The catalogue pool is a quarter: the fifth catalogue stream of 16 is refused while event
  // slots are free; each holds one slot of each pool.
  EventStreamSlots small(16);
  std::vector<std::function<void()>> cats;
  for (int i = 0; i < 4; ++i) {
    net::ResponseRecorder rec;
    auto release = small.acquire(rec, *Req("/api/chat/events?catalog_only=1", false));
    ASSERT_TRUE(release);
    cats.push_back(*release);
  }
  EXPECT_EQ(small.eventsInUse(), 4);
  net::ResponseRecorder fifth;
  EXPECT_FALSE(small.acquire(fifth, *Req("/api/chat/events?catalog_only=1", false)));
  // A full catalogue pool does not block other streams: this one takes the fifth of 16 event
  // slots.
  net::ResponseRecorder plain;
  auto other = small.acquire(plain, *Req("/api/chat/events"));
  ASSERT_TRUE(other);
  (*other)();
  for (auto& release : cats) release();
  EXPECT_EQ(small.catalogInUse(), 0);
  EXPECT_EQ(small.eventsInUse(), 0);
}

// A chunked request announces no total length, so the limit can only be hit while the handler
// reads. ReadAll then returns a MaxBytesError, which the handler turns into the 413 checked at the
// end.
TEST(BodyLimitTest, AChunkedBodyPastItsLimitFailsTheHandlersRead) {
  ServerOptions o;
  o.APIToken = "t";
  Result<std::shared_ptr<Server>> s = NewServer(nullptr, "", "", {o});
  ASSERT_TRUE(s.ok());
  std::atomic<bool> too_large{false};
  net::ServerOptions http;
  http.handler = (*s)->Handler([&](net::ResponseWriter& w, net::Request& r) {
    Result<std::string> body = r.ReadAll(r.Context());
    too_large = !body.ok() && As<net::MaxBytesError>(body.err()) != nullptr;
    writeJSON(w, too_large ? 413 : 200, json::Value{{"read", body.ok()}});
  });
  auto server = net::NewServer(std::move(http));
  ASSERT_TRUE(server.ok());
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  // Port 0 lets the system choose a free port, so the real one is read back from the address after
  // its last colon.
  std::string addr = (*listener)->Addr();
  ASSERT_FALSE((*server)->Serve(std::move(*listener)));

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string head =
      "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quelt-API-Token: t\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // Sending runs on its own thread because send can block once the server stops reading, while
  // this thread has to receive the answer.
  std::thread writer([fd] {
    // The chunk size is hexadecimal: 100000 is 1048576, the same as 1 << 20, so the loop offers 40
    // MiB in all.
    std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    for (int i = 0; i < 40; ++i) {
      // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a
      // SIGPIPE that would end the test process.
      if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
    }
    send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  });
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  // Shutdown comes before join to wake a writer still blocked in send; close comes after it, so
  // the descriptor is not reused while the thread holds it.
  shutdown(fd, SHUT_RDWR);
  writer.join();
  close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer.substr(0, 80);
  EXPECT_TRUE(too_large);
  (*server)->Shutdown(Background()).IgnoreError();
}

}  // namespace
}  // namespace quelt::appserver
