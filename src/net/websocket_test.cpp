/*
 * Runs the WebSocket server side against real peers on the loopback interface: a Node client
 * driven by a JSON list of steps, and raw sockets for behaviour such as never reading. WSServer
 * completes the upgrade and hands the connection to the test's handler, while the test body runs
 * the client. Handlers pass their results back through a Chan, so the test body can wait for them
 * and assert. Channels and other locals that a handler captures by reference are declared before
 * the server, so they outlive it.
 */
#include "net/websocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/chan.h"
#include "base/process.h"
#include "gtest/gtest.h"
#include "net/server.h"
#include "testutil/gtest/source_paths.h"

namespace quelt::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string ClientScript() { return testutil::SourceDir() + "/tests/peers/clients/ws_script.mjs"; }
bool PeersInstalled() {
  return access((testutil::SourceDir() + "/tests/peers/node_modules/ws/package.json").c_str(),
                R_OK) == 0;
}

// A server on 127.0.0.1 whose handler gets each accepted WebSocket.
class WSServer {
 public:
  // Port 0 lets the system pick a free port, so the address is read back before the listener is
  // moved away. Serve returns while the server runs on, or the constructor would never finish.
  WSServer(WebSocketOptions opts, std::function<void(WebSocket&, Request&)> fn) {
    ServerOptions so;
    so.handler = [opts, fn](ResponseWriter& w, Request& r) {
      auto ws = AcceptWebSocket(w, r, opts);
      // For a request that is no upgrade, AcceptWebSocket has already answered 400, so there is
      // nothing left to send.
      if (!ws.ok()) return;
      fn(**ws, r);
    };
    auto s = NewServer(std::move(so));
    EXPECT_TRUE(s.ok());
    server_ = std::move(s).value();
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    addr_ = (*l)->Addr();
    EXPECT_FALSE(server_->Serve(std::move(l).value()));
  }
  ~WSServer() {
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    (void)server_->Shutdown(ctx);
  }
  std::string URL() const { return "ws://" + addr_ + "/ws"; }
  const std::string& addr() const { return addr_; }

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
};

// Runs the npm ws client with steps and returns the events it printed.
std::vector<json> RunClient(const std::string& url, const json& steps) {
  // The script prints one JSON object per line. The timeout keeps a hung client from hanging the
  // test; a failed run is reported here and gives an empty list, which callers check before using
  // back().
  Command cmd({"node", ClientScript(), url, steps.dump()});
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto out = cmd.Output(ctx);
  cancel();
  EXPECT_TRUE(out.ok()) << out.err().Message();
  std::vector<json> events;
  if (!out.ok()) return events;
  for (std::string_view rest = *out; !rest.empty();) {
    size_t nl = rest.find('\n');
    events.push_back(json::parse(rest.substr(0, nl)));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return events;
}

// Echoes every message with its type until the read fails; reports that failure.
std::function<void(WebSocket&, Request&)> Echo(Chan<Error> ended) {
  // The channel is captured by copy, and the copy shares its queue with the caller's, which is how
  // the test receives the error.
  return [ended](WebSocket& ws, Request& r) {
    for (;;) {
      auto msg = ws.Read(r.Context());
      if (!msg.ok()) {
        (void)ended.Send(Background(), msg.err());
        return;
      }
      if (Error e = ws.Write(r.Context(), msg->type, msg->data)) {
        (void)ended.Send(Background(), e);
        return;
      }
    }
  };
}

class WebSocketTest : public ::testing::Test {
 protected:
  // A missing npm package fails these tests instead of skipping them.
  void SetUp() override { ASSERT_TRUE(PeersInstalled()) << "run scripts/setup.sh"; }
};

TEST_F(WebSocketTest, EchoesTextAndBinaryAnswersPingsAndReportsThePeersClose) {
  Chan<Error> ended(1);
  WSServer srv({}, Echo(ended));
  std::string binary("\x00\x01\x02\xff", 4);
  // The JSON library turns a braced list of string-keyed pairs into an object, so each step is one
  // object and the close step has two keys. Waiting for two messages keeps the close from
  // overtaking the echoes.
  auto events = RunClient(srv.URL(), json::array({{{"send", "hello"}},
                                                  {{"binary", "AAEC/w=="}},
                                                  {{"ping", true}},
                                                  {{"wait", 2}},
                                                  {{"close", 4000}, {"reason", "bye"}}}));
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0]["event"], "open");
  std::vector<json> messages;
  bool pong = false;
  // The pong has no fixed place among the echoes, so the events are searched, not indexed.
  for (const json& e : events) {
    if (e["event"] == "message") messages.push_back(e);
    if (e["event"] == "pong") pong = true;
  }
  EXPECT_TRUE(pong);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["binary"], false);
  EXPECT_EQ(messages[0]["data"], "hello");
  EXPECT_EQ(messages[1]["binary"], true);
  EXPECT_EQ(messages[1]["data"], "AAEC/w==");
  EXPECT_EQ(events.back()["event"], "close");
  EXPECT_EQ(events.back()["code"], 4000);

  auto err = ended.Recv(Background());
  ASSERT_TRUE(err.has_value());
  const auto* close = As<WebSocketCloseError>(*err);
  ASSERT_NE(close, nullptr) << err->Message();
  EXPECT_EQ(close->code(), 4000);
  EXPECT_EQ(close->reason(), "bye");
}

TEST_F(WebSocketTest, MessageOverTheReadLimitClosesWith1009) {
  Chan<Error> ended(1);
  WebSocketOptions opts;
  opts.read_limit = 16;
  WSServer srv(opts, Echo(ended));
  // The limit is inclusive: 16 bytes are echoed, while 17 make Read send the 1009 close and return
  // ErrMessageTooBig. Waiting for the first echo separates the two outcomes.
  auto events = RunClient(srv.URL(), json::array({{{"send", std::string(16, 'a')}},
                                                  {{"wait", 1}},
                                                  {{"send", std::string(17, 'b')}}}));
  ASSERT_FALSE(events.empty());
  int messages = 0;
  for (const json& e : events) messages += e["event"] == "message";
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(events.back()["event"], "close");
  EXPECT_EQ(events.back()["code"], kCloseMessageTooBig);
  auto err = ended.Recv(Background());
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, ErrMessageTooBig)) << err->Message();
}

TEST(CloseReasonTest, CutsTo123BytesOnACharacterBoundary) {
  std::string e_acute = "\xc3\xa9";
  std::string emoji = "\xf0\x9f\x98\x80";
  std::string many_e;
  for (int i = 0; i < 100; ++i) many_e += e_acute;
  std::string many_emoji;
  for (int i = 0; i < 40; ++i) many_emoji += emoji;
  // CloseReason starts at byte 123 and steps back to the start of a character. With two-byte
  // characters from offset 0, byte 123 is the second half of one, so the cut is at 122; a leading
  // "a" shifts them and 123 stands. The last case has 125 bytes and steps back to 121, dropping
  // the whole emoji.
  struct Case {
    std::string in;
    size_t want_bytes;
  } cases[] = {
      {"short", 5},
      {std::string(123, 'x'), 123},
      {std::string(200, 'x'), 123},
      {many_e, 122},        // 61 two-byte characters
      {"a" + many_e, 123},  // "a" and 61 of them
      {many_emoji, 120},    // 30 four-byte characters
      {std::string(121, 'x') + emoji, 121},
  };
  for (const Case& c : cases) {
    std::string got = CloseReason(c.in);
    EXPECT_EQ(got.size(), c.want_bytes) << c.in.size();
    EXPECT_EQ(got, c.in.substr(0, c.want_bytes));
  }
}

TEST_F(WebSocketTest, CloseSendsTheStatusAndAReasonCutOnACharacterBoundary) {
  std::string reason;
  for (int i = 0; i < 100; ++i) reason += "\xc3\xa9";  // 200 bytes
  Chan<Error> closed(1);
  // The handler closes once a message has arrived. Close returns no error only if the client's
  // reply comes within the write deadline.
  WSServer srv({}, [&](WebSocket& ws, Request& r) {
    (void)ws.Read(r.Context());
    (void)closed.Send(Background(), ws.Close(kClosePolicyViolation, reason));
  });
  auto events = RunClient(srv.URL(), json::array({{{"send", "x"}}}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "close");
  EXPECT_EQ(events.back()["code"], kClosePolicyViolation);
  EXPECT_EQ(events.back()["reason"].get<std::string>(), reason.substr(0, 122));
  auto err = closed.Recv(Background());
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(*err) << err->Message();
}

TEST_F(WebSocketTest, ConcurrentWritersNeverInterleaveTheirMessages) {
  constexpr int kWriters = 4, kEach = 200;
  WSServer srv({}, [](WebSocket& ws, Request& r) {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&ws, &r, w] {
        for (int i = 0; i < kEach; ++i) {
          // Length depends on the index (1000 to 8363 bytes) and the fill letter on the writer, so
          // mixed or cut messages cannot match.
          std::string msg = std::to_string(w) + ":" + std::to_string(i) + ":" +
                            std::string(1000 + 37 * i, static_cast<char>('a' + w));
          if (ws.Write(r.Context(), MessageType::kText, msg)) return;
        }
      });
    }
    // The threads use ws and r by reference, so they must end before the handler returns.
    for (auto& t : writers) t.join();
    (void)ws.Read(r.Context());  // until the client closes
  });
  auto events =
      RunClient(srv.URL(), json::array({{{"wait", kWriters * kEach}}, {{"close", 1000}}}));
  // Writers may alternate in any order, but each waits for one write before the next, so its own
  // indexes must arrive in sequence.
  std::vector<int> next(kWriters, 0);
  int messages = 0;
  for (const json& e : events) {
    if (e["event"] != "message") continue;
    ++messages;
    std::string data = e["data"];
    int w = data[0] - '0';
    ASSERT_TRUE(w >= 0 && w < kWriters) << data.substr(0, 20);
    int i = next[w]++;
    EXPECT_EQ(data, std::to_string(w) + ":" + std::to_string(i) + ":" +
                        std::string(1000 + 37 * i, static_cast<char>('a' + w)));
  }
  EXPECT_EQ(messages, kWriters * kEach);
}

// A client over a raw socket with a small receive buffer that completes the handshake and then
// reads nothing more, so the server's writes block.
int StalledClient(const std::string& addr) {
  size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, so the window offered at connection setup is already small.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Reading single bytes stops exactly at the blank line and leaves later frames in the socket.
  // The caller closes the returned descriptor.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // The accept value is derived from the key sent above; changing one means changing the other.
  EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
  return fd;
}

TEST_F(WebSocketTest, AWriteBlockedPastItsDeadlineDropsTheConnection) {
  WebSocketOptions opts;
  opts.write_timeout = 200ms;
  Chan<Error> result(1);
  WSServer srv(opts, [&](WebSocket& ws, Request& r) {
    std::string big(64 << 10, 'z');
    Error err;
    // Early writes succeed while the kernel's buffers take the data. Once they are full a write
    // stalls for 200 ms and times out; the count only bounds the loop.
    for (int i = 0; i < 100000 && !err; ++i) err = ws.Write(r.Context(), MessageType::kBinary, big);
    (void)result.Send(Background(), err);
    // The connection is gone: later writes fail at once.
    (void)result.Send(Background(), ws.Write(r.Context(), MessageType::kText, "late"));
  });
  // The descriptor stays open until both results are in, since closing it early could end the
  // write with a different error.
  int fd = StalledClient(srv.addr());
  auto first = result.Recv(Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(Is(*first, ErrWriteTimeout)) << first->Message();
  auto second = result.Recv(Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second);
  ::close(fd);
}

TEST_F(WebSocketTest, AReadEndsWithItsContext) {
  Chan<Error> result(1);
  std::atomic<bool> reading{false};
  auto [ctx, cancel] = WithCancel(Background());
  Context read_ctx = ctx;
  WSServer srv({}, [&](WebSocket& ws, Request&) {
    // The flag rises just before Read, so the cancel may come slightly ahead of the wait; Canceled
    // is expected either way.
    reading = true;
    auto msg = ws.Read(read_ctx);
    (void)result.Send(Background(), msg.ok() ? Error() : msg.err());
  });
  int fd = StalledClient(srv.addr());
  while (!reading) std::this_thread::yield();
  cancel();
  auto err = result.Recv(Background());
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(Is(*err, Canceled)) << err->Message();
  char c;
  // Zero means end of stream with no bytes before it: a dropped connection sends no close frame.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // the server dropped the connection
  ::close(fd);
}

TEST_F(WebSocketTest, ARequestThatIsNoUpgradeGets400) {
  Chan<bool> accepted(1);
  WSServer srv({}, [&](WebSocket&, Request&) { (void)accepted.Send(Background(), true); });
  size_t colon = srv.addr().rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(srv.addr().substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  struct Case {
    std::string extra;
  } cases[] = {
      {""},
      {"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"},  // no key
      {"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"},
  };
  for (const Case& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The added header asks the server to hang up, which ends the receive loop below. It does not
    // cause the refusal in the later cases: the upgrade check searches the values of both
    // Connection headers, so the missing key or version 8 decides.
    std::string req = "GET /ws HTTP/1.1\r\nHost: x\r\n" + c.extra + "Connection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, n);
    ::close(fd);
    EXPECT_EQ(resp.rfind("HTTP/1.1 400", 0), 0u) << c.extra << resp;
  }
  EXPECT_FALSE(accepted.TryRecv().has_value());
}

}  // namespace
}  // namespace quelt::net
