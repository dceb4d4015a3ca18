/*
 * Exercises the server end to end over real loopback and Unix sockets. TestServer starts a server
 * around a handler, RawConn sends request bytes exactly as written and parses the replies, and the
 * tests compare framing, status and connection state. Handlers run on the server's threads, so
 * tests learn of their progress through channels and atomic counters instead of sleeping and
 * hoping. Waits are bounded by kPatience, which turns a hang into a failure. Two checks, of the
 * attachment name and of the response recorder, need no connection.
 */
#include "net/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/router.h"
#include "net/sse.h"

namespace quelt::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Long enough never to fire on a loaded machine; only a broken server waits this long.
constexpr auto kPatience = 30s;

// A status of 0 means the connection ended, or the wait ran out, before a whole head arrived.
struct RawResponse {
  int status = 0;
  std::string head;  // status line and fields as received
  Header header;
  std::string body;
};

// A tiny blocking HTTP/1.1 client over a raw socket: it sends bytes exactly as given and parses
// what comes back, so tests see the server's framing.
class RawConn {
 public:
  // Takes a numeric IPv4 address only, as Addr() reports it; no name is looked up.
  static RawConn TCP(const std::string& addr) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    return RawConn(fd);
  }
  static RawConn Unix(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the zeroed last byte as terminator.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
    return RawConn(fd);
  }

  // The moved-from object keeps -1, so only one of the two closes the descriptor.
  RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  ~RawConn() { Close(); }

  // Gives up quietly when the server has closed early, as it may on a head over the limit; the
  // test then judges by what it reads. MSG_NOSIGNAL keeps such a write from killing the process
  // with SIGPIPE.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(n);
    }
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads one response; a HEAD response has no body whatever its fields say.
  RawResponse Read(bool head_request = false) {
    RawResponse r;
    size_t end;
    // Bytes after the head stay in buf_, so the body, or the next pipelined response, is read from
    // there before the socket.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    // Two of the four bytes are kept, so the last field line still ends in CRLF like the others
    // and the loop below finds an end for each.
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the code starts at offset 9, after the eight characters of the version
    // and a space.
    r.status = std::stoi(r.head.substr(9, 3));
    size_t pos = r.head.find("\r\n") + 2;
    while (pos < r.head.size()) {
      size_t eol = r.head.find("\r\n", pos);
      std::string line = r.head.substr(pos, eol - pos);
      size_t colon = line.find(':');
      // Skips the colon and the one space the server is expected to write after it.
      r.header.Add(line.substr(0, colon), line.substr(colon + 2));
      pos = eol + 2;
    }
    // These responses end with their head. For 100 the final response follows and for 101 the
    // upgraded protocol's bytes, and both must stay in buf_.
    if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    if (r.header.Get("Transfer-Encoding") == "chunked") {
      while (std::optional<std::string> chunk = ReadChunk()) r.body += *chunk;
    } else if (r.header.Has("Content-Length")) {
      r.body = ReadExactly(std::stoul(r.header.Get("Content-Length")));
    } else {
      while (Fill()) {
      }
      // With neither a chunked coding nor a length, the body runs until the connection ends.
      r.body = std::exchange(buf_, "");
    }
    return r;
  }

  // The next chunk of a chunked body; nullopt at the last chunk (or a failure).
  std::optional<std::string> ReadChunk() {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    // The size is hexadecimal: for "2\r\nab\r\n" it is 2, four bytes are then read, and "ab" is
    // returned.
    size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
    buf_.erase(0, eol + 2);
    // The two extra bytes are the CRLF after the data. For the last chunk they are the empty line
    // ending the body, so the next response starts cleanly in buf_.
    std::string data = ReadExactly(size + 2);
    if (size == 0) return std::nullopt;
    return data.substr(0, size);
  }

  std::string ReadExactly(size_t n) {
    // When the stream ends first, the caller gets the shorter rest, and comparing it with the
    // expected text fails the test.
    while (buf_.size() < n) {
      if (!Fill()) break;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, std::min(n, buf_.size()));
    return out;
  }

  // True when the server closed the connection (end of stream or reset) within kPatience.
  bool ClosedByPeer() {
    // Whatever still arrives is kept in buf_, so a test can look at it through buffered()
    // afterwards.
    while (Fill()) {
    }
    // A receive that timed out leaves eof_ false, so a connection the server kept open is told
    // apart from a closed one.
    return eof_;
  }

  const std::string& buffered() const { return buf_; }

 private:
  explicit RawConn(int fd) : fd_(fd) {
    // Without a receive timeout a server that never answers would hang the test; with it recv
    // fails after 30 seconds and Fill returns false.
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, n);
      return true;
    }
    // A reset counts as closing too: closing a TCP socket that still has unread input sends a
    // reset instead of an orderly end.
    eof_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// A server on 127.0.0.1 with a port of the system's choosing.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}) {
    // The handler argument replaces whatever opts carried.
    opts.handler = std::move(h);
    auto s = NewServer(std::move(opts));
    EXPECT_TRUE(s.ok()) << s.err().Message();
    server_ = std::move(s).value();
    auto l = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok()) << l.err().Message();
    // Copied now, because Serve takes the listener away in the next step.
    addr_ = (*l)->Addr();
    // An Error is true when it holds a failure, so EXPECT_FALSE asserts success here and
    // throughout the tests.
    EXPECT_FALSE(server_->Serve(std::move(l).value()));
  }

  Server& server() { return *server_; }
  const std::string& addr() const { return addr_; }
  RawConn Connect() const { return RawConn::TCP(addr_); }

  // Graceful shutdown with ample time.
  Error Shutdown() {
    auto [ctx, cancel] = WithTimeout(Background(), kPatience);
    return server_->Shutdown(ctx);
  }

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
};

// extra holds whole field lines, each with its own CRLF; the last CRLF added here is the empty
// line that ends the head.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// A context that ends after kPatience, for waits that only a broken server makes long.
struct Patience {
  Patience() { std::tie(ctx, cancel) = WithTimeout(Background(), kPatience); }
  ~Patience() { cancel(); }
  Context ctx;
  CancelFunc cancel;
};

TEST(ServerTest, ServesRequestsOnAKeptAliveConnection) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Seen", r.Method() + " " + r.Path() + " q=" + std::string(r.Query().Get("q")) +
                                 " h=" + r.Header().Get("x-thing") + " host=" + r.Host());
    EXPECT_THAT(r.RemoteAddr(), HasSubstr("127.0.0.1:"));
    w.Write("<html><body>hi</body></html>").IgnoreError();
  });
  RawConn c = srv.Connect();
  // The second round on the same connection is what shows that it was kept alive.
  for (int i = 0; i < 2; ++i) {
    c.Send(Get("/a%20b?q=x+y", "X-Thing: v\r\n"));
    RawResponse r = c.Read();
    EXPECT_EQ(r.status, 200);
    // The path is percent-decoded and the plus in the query becomes a space, while the field is
    // found whatever the case of its name.
    EXPECT_EQ(r.header.Get("X-Seen"), "GET /a b q=x y h=v host=test");
    // The handler set neither length nor type: 6 + 6 + 2 + 7 + 7 bytes make 28, and the type was
    // derived from the body's content.
    EXPECT_EQ(r.header.Get("Content-Length"), "28");
    EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(r.header.Has("Date"));
    // HTTP/1.1 connections persist by default, so there is nothing to announce.
    EXPECT_FALSE(r.header.Has("Connection"));
    EXPECT_EQ(r.body, "<html><body>hi</body></html>");
  }
  EXPECT_FALSE(srv.Shutdown());
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(r.Path()).IgnoreError(); });
  RawConn c = srv.Connect();
  // All three requests go out in one send, so the server has to keep what it read past the first
  // head for the next requests.
  c.Send(Get("/one") + Get("/two") + Get("/three"));
  EXPECT_EQ(c.Read().body, "/one");
  EXPECT_EQ(c.Read().body, "/two");
  EXPECT_EQ(c.Read().body, "/three");
}

TEST(ServerTest, HTTP10KeepsTheConnectionOnlyWhenAsked) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(r.Proto()).IgnoreError(); });
  {
    RawConn c = srv.Connect();
    c.Send("GET / HTTP/1.0\r\n\r\n");
    RawResponse r = c.Read();
    EXPECT_EQ(r.body, "HTTP/1.0");
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  RawConn c = srv.Connect();
  c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(c.Read().header.Get("Connection"), "keep-alive");
  // The second request, on the kept connection, leaves out the field; its answer proves that the
  // connection had stayed open.
  c.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "HTTP/1.0");
}

TEST(ServerTest, ResponseFraming) {
  // Each case: a handler and what the client must see.
  struct Case {
    const char* name;
    std::string request;
    Handler handler;
    int status;
    const char* content_length;  // nullptr: absent
    const char* transfer_encoding;
    std::string body;
  };
  // 102400 bytes, meant to be more than the server holds back while it could still count a length,
  // so it has to switch to chunks.
  std::string big(100 << 10, 'x');
  std::vector<Case> cases = {
      {"implicit 200, length", Get("/"), [](auto& w, auto&) { w.Write("abc").IgnoreError(); }, 200,
       "3", nullptr, "abc"},
      {"empty", Get("/"), [](auto&, auto&) {}, 200, "0", nullptr, ""},
      {"flushed goes chunked", Get("/"),
       [](auto& w, auto&) {
         w.Write("ab").IgnoreError();
         Flush(w).IgnoreError();
         w.Write("cd").IgnoreError();
       },
       200, nullptr, "chunked", "abcd"},
      {"large goes chunked", Get("/"), [&](auto& w, auto&) { w.Write(big).IgnoreError(); }, 200,
       nullptr, "chunked", big},
      {"declared length streams as is", Get("/"),
       [](auto& w, auto&) {
         w.Header().Set("Content-Length", "4");
         w.Write("ab").IgnoreError();
         Flush(w).IgnoreError();
         w.Write("cd").IgnoreError();
         // The two writes before used up the declared 4 bytes, so one more is refused instead of
         // spilling into the next response.
         EXPECT_EQ(w.Write("e"), ErrContentLength);
       },
       200, "4", nullptr, "abcd"},
      {"204 has no body", Get("/"),
       [](auto& w, auto&) {
         w.WriteHeader(204);
         EXPECT_EQ(w.Write("x"), ErrBodyNotAllowed);
       },
       204, nullptr, nullptr, ""},
      {"HEAD counts but drops the body", "HEAD / HTTP/1.1\r\nHost: t\r\n\r\n",
       [](auto& w, auto&) { w.Write("hello").IgnoreError(); }, 200, "5", nullptr, ""},
      {"status kept, later WriteHeader ignored", Get("/"),
       [](auto& w, auto&) {
         w.WriteHeader(418);
         // The head was fixed by the first WriteHeader, so neither this field nor the 500 may
         // reach the client.
         w.Header().Set("X-Late", "1");
         w.WriteHeader(500);
       },
       418, "0", nullptr, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv(tc.handler);
    RawConn c = srv.Connect();
    c.Send(tc.request);
    // A HEAD response announces a length but sends no bytes, so waiting for a body would block
    // until the receive timeout.
    RawResponse r = c.Read(tc.request.starts_with("HEAD"));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header.Has("Content-Length"), tc.content_length != nullptr);
    if (tc.content_length) {
      EXPECT_EQ(r.header.Get("Content-Length"), tc.content_length);
    }
    EXPECT_EQ(r.header.Get("Transfer-Encoding"), tc.transfer_encoding ? tc.transfer_encoding : "");
    EXPECT_FALSE(r.header.Has("X-Late"));
    EXPECT_EQ(r.body, tc.body);
    // The framing left the connection usable.
    c.Send(Get("/"));
    // Stray or missing body bytes would shift the start of this second response and spoil its
    // status. In the HEAD case it also runs the same handler for a GET.
    EXPECT_EQ(c.Read().status, tc.status);
  }
}

TEST(ServerTest, ServerErrorsBeforeTheHandler) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  // The case with Content-Length 11 is one byte over this limit and must get 413 from its head
  // alone.
  opts.max_body_bytes = 10;
  TestServer srv([&](ResponseWriter& w, Request&) { ++calls; }, opts);
  struct Case {
    std::string request;
    int status;
  };
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET http:/admin//h/public/x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET a:443 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\n\r\n", 417},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n", 413},
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    // Each case needs a connection of its own, since the server closes it after such an error.
    RawConn c = srv.Connect();
    c.Send(tc.request);
    RawResponse r = c.Read();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // The handler would have counted a call, so zero shows that each request was refused before
  // reaching it.
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, HeadersBeyondTheLimitAreRefused) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Write(std::to_string(r.Header().Get("X-Big").size())).IgnoreError();
  });
  // 900 << 10 is 921600 bytes, under the default head limit of 1048576; the 1100 << 10 used
  // further down is 1126400 and exceeds it.
  std::string fits(900 << 10, 'a');
  RawConn ok = srv.Connect();
  ok.Send(Get("/", "X-Big: " + fits + "\r\n"));
  EXPECT_EQ(ok.Read().body, std::to_string(fits.size()));

  RawConn c = srv.Connect();
  c.Send(Get("/", "X-Big: " + std::string(1100 << 10, 'a') + "\r\n"));
  RawResponse r = c.Read();
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(ServerTest, SilentAndIdleConnectionsAreClosed) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  // Two timeouts are covered: the silent and the slow connection run into this one, which counts
  // from the accept, and the idle one, already answered once, into idle_timeout.
  opts.read_header_timeout = 200ms;
  opts.idle_timeout = 200ms;
  TestServer srv([&](ResponseWriter&, Request&) { ++calls; }, opts);
  RawConn silent = srv.Connect();
  RawConn slow = srv.Connect();
  slow.Send("GET / HTTP/1.1\r\nHost:");  // a head that never ends
  RawConn idle = srv.Connect();
  idle.Send(Get("/"));
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_TRUE(silent.ClosedByPeer());
  EXPECT_TRUE(slow.ClosedByPeer());
  EXPECT_TRUE(idle.ClosedByPeer());
  // Only the idle connection ever sent a complete head.
  EXPECT_EQ(calls.load(), 1);
}

TEST(ServerTest, BodyLimits) {
  ServeMux mux;
  auto echo = [](ResponseWriter& w, Request& r) {
    Result<std::string> body = r.ReadAll(r.Context());
    if (!body.ok()) {
      // The reason must be recognisable by its type, so that a handler can choose 413 over a
      // general failure.
      EXPECT_NE(As<MaxBytesError>(body.err()), nullptr) << body.err().Message();
      WriteError(w, body.err().Message(), 413);
      return;
    }
    w.Write(*body).IgnoreError();
  };
  std::atomic<int> calls{0};
  ASSERT_FALSE(mux.Handle("POST /small", MaxBytesHandler(
                                             [&](ResponseWriter& w, Request& r) {
                                               // Counted inside the limiting wrapper, so the number
                                               // tells whether a request was refused before the
                                               // handler or cut off while it read.
                                               ++calls;
                                               echo(w, r);
                                             },
                                             5)));
  TestServer srv(mux.AsHandler());
  auto post = [](std::string_view framing, std::string_view body) {
    return "POST /small HTTP/1.1\r\nHost: t\r\n" + std::string(framing) + "\r\n" +
           std::string(body);
  };
  {
    RawConn c = srv.Connect();
    c.Send(post("Content-Length: 5\r\n", "12345"));
    EXPECT_EQ(c.Read().body, "12345");
    // Chunks of 3 and 2 bytes reach the limit of 5 exactly, which is still allowed.
    c.Send(post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    EXPECT_EQ(c.Read().body, "abcde");
  }
  EXPECT_EQ(calls.load(), 2);
  {
    // Declared too long: refused before the handler, without reading the body.
    RawConn c = srv.Connect();
    c.Send(post("Content-Length: 6\r\n", "123456"));
    RawResponse r = c.Read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "http: request body too large\n");
  }
  EXPECT_EQ(calls.load(), 2);
  {
    // Chunked and too long: cut while reading.
    RawConn c = srv.Connect();
    // 3 + 3 is 6 bytes, but no length announces it, so the handler starts and the limit shows only
    // at the second chunk.
    c.Send(post("Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"));
    RawResponse r = c.Read();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "http: request body too large\n");
  }
  EXPECT_EQ(calls.load(), 3);
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ignore") {
      w.Write("no thanks").IgnoreError();
      return;
    }
    Result<std::string> body = r.ReadAll(r.Context());
    w.Write(body.ok() ? *body : body.err().Message()).IgnoreError();
  });
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  RawConn c = srv.Connect();
  // Only the head is sent. The body waits for the interim response, so a server that did not send
  // one would leave both sides waiting.
  c.Send(head);
  // Read stops after the head of a 1xx response, which leaves the final response for the next
  // call.
  RawResponse interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  c.Send("hello");
  RawResponse r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");

  // A handler that never reads: no 100, and the connection closes since the body's fate is
  // unknown.
  RawConn c2 = srv.Connect();
  c2.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  RawResponse r2 = c2.Read();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.header.Get("Connection"), "close");
  EXPECT_TRUE(c2.ClosedByPeer());
}

TEST(ServerTest, SSEEventsArriveAsTheyAreFlushed) {
  Chan<int> acks(1);
  Patience p;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    SSEWriter sse(w);
    for (int i = 0; i < 3; ++i) {
      // The line break inside the data is sent as two data lines, which the parser must join
      // again.
      ASSERT_FALSE(sse.WriteEvent({.event = "tick", .data = "n=" + std::to_string(i) + "\nend"}));
      // The next event is written only once the client has seen this one.
      ASSERT_TRUE(acks.Recv(p.ctx).has_value()) << "the client never saw event " << i;
    }
  });
  RawConn c = srv.Connect();
  c.Send(Get("/events"));
  // Reads the head alone; the chunks are then taken one by one while the handler is still running.
  RawResponse head = c.Read(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(head.header.Get("Transfer-Encoding"), "chunked");
  SSEParser parser;
  std::vector<SSEEvent> events;
  for (int i = 0; i < 3; ++i) {
    // Events need not match chunks, so chunks are fed to the parser until the next event is
    // complete.
    while (events.size() < static_cast<size_t>(i + 1)) {
      std::optional<std::string> chunk = c.ReadChunk();
      ASSERT_TRUE(chunk.has_value());
      ASSERT_FALSE(parser.Feed(*chunk, &events));
    }
    EXPECT_EQ(events[i].event, "tick");
    EXPECT_EQ(events[i].data, "n=" + std::to_string(i) + "\nend");
    // Releases the handler for its next event. If an event sat in a buffer, the client would wait
    // for it and the handler for this acknowledgement, until the patience ran out.
    ASSERT_FALSE(acks.Send(p.ctx, i));
  }
  EXPECT_FALSE(c.ReadChunk().has_value());  // the last chunk
}

TEST(ServerTest, ClientGoneEndsTheRequestContext) {
  // One handler blocks without writing, one streams: both must notice the client leaving.
  Chan<std::string> ended(4);
  Chan<int> started(4);
  Patience p;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/stream") {
      SSEWriter sse(w);
      while (!r.Context().Done()) {
        // A failed write may notice the lost client before the context does; either way ends the
        // loop.
        if (sse.WriteComment("tick")) break;
        // TrySend drops the value when the channel is full, so the handler never blocks on a test
        // that reads only one.
        started.TrySend(1);
        SleepFor(r.Context(), 5ms).IgnoreError();
      }
    } else {
      Flush(w).IgnoreError();
      started.TrySend(1);
      // Nothing is written from here on, so only the watching of the socket can end this wait
      // early.
      r.Context().WaitFor(kPatience);
    }
    ended.TrySend(r.Path() + ": " + r.Context().Err().Message());
  });
  for (const char* path : {"/stream", "/wait"}) {
    RawConn c = srv.Connect();
    c.Send(Get(path));
    ASSERT_TRUE(started.Recv(p.ctx).has_value());
    c.Close();
    std::optional<std::string> msg = ended.Recv(p.ctx);
    ASSERT_TRUE(msg.has_value()) << path;
    // The streaming handler may leave its loop on a write error, yet its context must report the
    // cancellation too.
    EXPECT_EQ(*msg, std::string(path) + ": context canceled");
    // The streaming handler may have signalled several times. A leftover would let the next round
    // go on before its own handler had started.
    while (started.TryRecv()) {
    }
  }
  EXPECT_FALSE(srv.Shutdown());
  EXPECT_EQ(srv.server().OpenConnections(), 0u);
}

TEST(ServerTest, ShutdownLetsRunningHandlersFinish) {
  Chan<int> started(1);
  Chan<int> release(1);
  Patience p;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      started.TrySend(1);
      release.Recv(p.ctx);
    }
    w.Write("done " + r.Path()).IgnoreError();
  });
  RawConn idle = srv.Connect();
  idle.Send(Get("/quick"));
  // Reading the whole answer makes sure this connection is idle before the shutdown begins.
  EXPECT_EQ(idle.Read().body, "done /quick");
  RawConn busy = srv.Connect();
  busy.Send(Get("/slow"));
  ASSERT_TRUE(started.Recv(p.ctx));

  // Starts as a failure, so the check after the join passes only if Shutdown returned success.
  Error result = NewError("not returned");
  // Shutdown blocks until the slow handler ends, and this thread is the one that has to release
  // it.
  std::thread shutdown([&] { result = srv.Shutdown(); });
  // Shutdown closes the idle connection at once, while the busy one keeps its handler.
  EXPECT_TRUE(idle.ClosedByPeer());
  // Sent only after the idle connection has closed, so the shutdown is known to be under way while
  // the handler still runs.
  ASSERT_FALSE(release.Send(p.ctx, 1));
  RawResponse r = busy.Read();
  EXPECT_EQ(r.body, "done /slow");
  // The response was written during the shutdown, so it must tell the client that no further
  // request will be taken.
  EXPECT_EQ(r.header.Get("Connection"), "close");
  // Joined before result is read, as the other thread writes it.
  shutdown.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_TRUE(busy.ClosedByPeer());
  EXPECT_EQ(ListenTCP(srv.addr()).ok(), true);  // the listener is gone
}

TEST(ServerTest, ShutdownForcesStuckHandlersOut) {
  Chan<int> started(4);
  Chan<std::string> ended(4);
  Patience p;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/ctx") {
      started.TrySend(1);
      r.Context().WaitFor(kPatience);
      ended.TrySend("ctx: " + r.Context().Err().Message());
    } else if (r.Path() == "/body") {
      started.TrySend(1);
      // This context never ends by itself, so cancelling the request is not enough: only shutting
      // the socket down wakes the read.
      Result<std::string> body = r.ReadAll(Background());  // the client never sends it
      ended.TrySend("body: " + (body.ok() ? *body : std::string("error")));
    } else {
      auto conn = Hijack(w);
      ASSERT_TRUE(conn.ok());
      started.TrySend(1);
      char buf[16];
      // Waits without a usable context as well. A hijacked connection has no declared length, so
      // the shut-down socket reads as a plain end of stream, whereas the unfinished body above is
      // an error.
      Result<size_t> n = (*conn)->Read(Background(), buf);  // nothing ever comes
      ended.TrySend("hijacked: " + std::string(n.ok() ? "eof" : "error"));
    }
  });
  RawConn a = srv.Connect();
  a.Send(Get("/ctx"));
  RawConn b = srv.Connect();
  // Ten bytes are declared and three are sent, which leaves the handler waiting for the other
  // seven.
  b.Send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  RawConn c = srv.Connect();
  c.Send(Get("/hijack"));
  // All three handlers must be running first, or the shutdown might close a connection before its
  // request was handled.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(started.Recv(p.ctx));

  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  // None of the handlers ends by itself within the 100 ms, so ctx runs out and the forced stop has
  // to end them.
  EXPECT_EQ(srv.server().Shutdown(ctx), DeadlineExceeded);
  // Shutdown has joined the connection threads by now, so the messages are already in the channel
  // and nothing needs to wait for them.
  std::vector<std::string> got;
  while (auto m = ended.TryRecv()) got.push_back(*m);
  EXPECT_THAT(got, ::testing::UnorderedElementsAre("ctx: context canceled", "body: error",
                                                   "hijacked: eof"));
  EXPECT_EQ(srv.server().OpenConnections(), 0u);
}

TEST(ServerTest, HijackAndFlushPassThroughWrappers) {
  // A middleware wrapper that records the status and implements neither capability itself.
  class StatusRecorder final : public ResponseWriter {
   public:
    explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}
    net::Header& Header() override { return inner_.Header(); }
    void WriteHeader(int status) override {
      // Keeps the first status only, as the server does.
      if (!status_) status_ = status;
      inner_.WriteHeader(status);
    }
    Error Write(std::string_view data) override {
      if (!status_) status_ = 200;
      return inner_.Write(data);
    }
    // The wrapper offers neither flushing nor hijacking; the lookup gets to them by following this
    // to the writer inside.
    ResponseWriter* Unwrap() override { return &inner_; }
    int status_ = 0;

   private:
    ResponseWriter& inner_;
  };
  Patience p;
  TestServer srv([&](ResponseWriter& inner, Request& r) {
    StatusRecorder w(inner);
    EXPECT_NE(FindFlusher(w), nullptr);
    if (r.Path() == "/flush") {
      w.Write("first").IgnoreError();
      EXPECT_FALSE(Flush(w));
      return;
    }
    Result<std::unique_ptr<HijackedConn>> conn = Hijack(w);
    ASSERT_TRUE(conn.ok()) << conn.err().Message();
    // After the hijack the connection belongs to conn, and a write through the old writer must
    // fail instead of mixing bytes into the new protocol.
    EXPECT_EQ(w.Write("x"), ErrHijacked);
    HijackedConn& hc = **conn;
    // The server writes no response for a hijacked connection, so the handler sends the 101 head
    // itself.
    ASSERT_FALSE(hc.Write(p.ctx, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n"));
    // Echo until the client closes; the first bytes were sent with the request head.
    char buf[64];
    for (;;) {
      Result<size_t> n = hc.Read(p.ctx, buf);
      // Zero bytes is the end of the stream, which the client brings about with CloseWrite;
      // returning then lets conn go and the connection close.
      if (!n.ok() || *n == 0) break;
      ASSERT_FALSE(hc.Write(p.ctx, std::string_view(buf, *n)));
    }
  });
  RawConn f = srv.Connect();
  f.Send(Get("/flush"));
  RawResponse fr = f.Read();
  EXPECT_EQ(fr.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(fr.body, "first");

  RawConn c = srv.Connect();
  // "early;" goes out together with the head, so the server may already have read it. The hijacked
  // connection must hand over those bytes before it reads from the socket.
  c.Send(Get("/ws", "Connection: Upgrade\r\nUpgrade: echo\r\n") + "early;");
  RawResponse r = c.Read(/*head_request=*/true);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(c.ReadExactly(6), "early;");
  c.Send("ping");
  EXPECT_EQ(c.ReadExactly(4), "ping");
  // Closes the sending direction only, so the client can still see the server close its side.
  c.CloseWrite();
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_FALSE(srv.Shutdown());
}

TEST(ServerTest, HandlerExceptionAnswers500) {
  TestServer srv([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  RawConn c = srv.Connect();
  c.Send(Get("/"));
  EXPECT_EQ(c.Read().status, 500);
  // After an exception the connection is not reused.
  EXPECT_TRUE(c.ClosedByPeer());
}

// An aborted response never looks complete: chunked, it lacks the last chunk; on HTTP/1.0 the
// connection ends without the rest; before anything was sent it is a 500.
TEST(ServerTest, AbortedResponseEndsTheConnectionUnfinished) {
  // Large enough to be sent in part before the abort; the flush below pushes out what remains, so
  // the client must get all of it.
  const std::string part(100000, 'p');
  TestServer srv([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "application/zip");
    // Set by hand, and the size is not declared, so the abort cannot be told from a short
    // Content-Length.
    if (r.URL().Path != "/early") {
      EXPECT_FALSE(w.Write(part));
      EXPECT_FALSE(Flush(w));
      EXPECT_FALSE(w.Write("buffered, never sent"));
    }
    EXPECT_TRUE(AbortResponse(w));
    // Later writes report the abort as well, so a handler that carries on cannot append to the
    // broken response.
    EXPECT_EQ(w.Write("late").Message(), ErrAbortResponse.Message());
  });
  {
    RawConn c = srv.Connect();
    c.Send(Get("/chunked"));
    // The body loop ends because the stream does, not at a last chunk, and returns what came until
    // then.
    RawResponse r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, part);
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_EQ(c.buffered().find("0\r\n\r\n"), std::string::npos) << "no final chunk";
  }
  {
    RawConn c = srv.Connect();
    // HTTP/1.0 knows no chunks, so the end of the connection marks the end of the body.
    c.Send("GET /old HTTP/1.0\r\nHost: test\r\n\r\n");
    RawResponse r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, part);
    // With no length given, the client has no size to compare the received bytes with.
    EXPECT_FALSE(r.header.Has("Content-Length"));
  }
  {
    RawConn c = srv.Connect();
    c.Send(Get("/early"));
    // Nothing had been sent yet, so the status could still be changed to an error.
    EXPECT_EQ(c.Read().status, 500);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // The recorder used for handler tests has to note the abort too, without any socket.
  ResponseRecorder rec;
  EXPECT_TRUE(AbortResponse(rec));
  EXPECT_TRUE(rec.aborted());
}

TEST(ServerTest, AttachmentDispositionQuotesTheName) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"chat-session_1.zip", R"(attachment; filename="chat-session_1.zip")"},
      {R"(chat-a"b.zip)", R"(attachment; filename="chat-a\"b.zip")"},
      {R"(a\b)", R"(attachment; filename="a\\b")"},
      {"x; y z.txt", R"(attachment; filename="x; y z.txt")"},
      {"报告.pdf", R"(attachment; filename="报告.pdf")"},
      {"", R"(attachment; filename="")"},
  };
  // Quotes and backslashes get a backslash in front; spaces, semicolons and non-ASCII bytes pass
  // unchanged, and an empty name still gives a quoted string.
  for (const Case& c : cases) EXPECT_EQ(AttachmentDisposition(c.name), c.want) << c.name;
}

TEST(ServerTest, RouterOverTheWire) {
  ServeMux mux;
  ASSERT_FALSE(mux.Handle("GET /items/{id}", [](ResponseWriter& w, Request& r) {
    w.Write("item " + std::string(r.PathValue("id"))).IgnoreError();
  }));
  ASSERT_FALSE(mux.Handle("POST /items/{id}", [](ResponseWriter&, Request&) {}));
  ASSERT_FALSE(mux.Handle("/dir/", [](ResponseWriter& w, Request&) {}));
  TestServer srv(mux.AsHandler());
  RawConn c = srv.Connect();
  // The escaped slash does not split the path: "a%2Fb" matches {id} as one segment and is decoded
  // afterwards.
  c.Send(Get("/items/a%2Fb"));
  EXPECT_EQ(c.Read().body, "item a/b");
  c.Send("HEAD /items/7 HTTP/1.1\r\nHost: t\r\n\r\n");
  RawResponse head = c.Read(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  // The GET route answers HEAD as well, and the length is that of the body it would have sent, the
  // 6 bytes of "item 7".
  EXPECT_EQ(head.header.Get("Content-Length"), "6");
  c.Send("DELETE /items/7 HTTP/1.1\r\nHost: t\r\n\r\n");
  RawResponse r405 = c.Read();
  EXPECT_EQ(r405.status, 405);
  // HEAD is listed although only GET and POST were registered, since GET brings it along.
  EXPECT_EQ(r405.header.Get("Allow"), "GET, HEAD, POST");
  c.Send(Get("/nothing"));
  RawResponse r404 = c.Read();
  EXPECT_EQ(r404.status, 404);
  EXPECT_EQ(r404.body, "404 page not found\n");
  // The path is cleaned to /items/1 and answered with a redirect that keeps the query, instead of
  // being served under its unclean name.
  c.Send(Get("/x/../items/1?a=b"));
  RawResponse moved = c.Read();
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header.Get("Location"), "/items/1?a=b");
  c.Send(Get("/dir"));
  // Only "/dir/" is registered, so the path without the slash is redirected to it.
  EXPECT_EQ(c.Read().header.Get("Location"), "/dir/");
}

TEST(ServerTest, UnixSocketAndInheritedListeners) {
  // The process id and clock value keep test runs at the same time out of each other's
  // directories.
  auto dir = std::filesystem::temp_directory_path() /
             ("quelt-net-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();

  // An inherited socket: bound and listening before the server sees it.
  int inherited = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // sin_port stays zero, so the system picks the port, and the test learns it from the listener's
  // Addr().
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(inherited, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(inherited, 16), 0);
  // /dev/null is no socket, so the first getsockopt fails.
  ASSERT_FALSE(ListenerFromFD(::open("/dev/null", O_RDONLY | O_CLOEXEC)).ok());

  ServerOptions opts;
  opts.handler = [](ResponseWriter& w, Request& r) {
    w.Write("hi " + r.RemoteAddr()).IgnoreError();
  };
  auto server = NewServer(opts);
  ASSERT_TRUE(server.ok());
  auto unix_listener = ListenUnix(path);
  ASSERT_TRUE(unix_listener.ok()) << unix_listener.err().Message();
  EXPECT_EQ((*unix_listener)->Addr(), path);
  // The file is already there, so bind refuses; the running listener's file must survive the
  // attempt.
  EXPECT_FALSE(ListenUnix(path).ok());  // already there
  auto fd_listener = ListenerFromFD(inherited);
  ASSERT_TRUE(fd_listener.ok()) << fd_listener.err().Message();
  std::string tcp_addr = (*fd_listener)->Addr();
  EXPECT_THAT(tcp_addr, HasSubstr("127.0.0.1:"));
  // One server takes both listeners, and a single Shutdown below stops them together.
  ASSERT_FALSE((*server)->Serve(std::move(unix_listener).value()));
  ASSERT_FALSE((*server)->Serve(std::move(fd_listener).value()));

  RawConn u = RawConn::Unix(path);
  u.Send(Get("/"));
  // A client on a Unix socket that did not bind has no address of its own, which is formatted as
  // "@".
  EXPECT_EQ(u.Read().body, "hi @");
  RawConn t = RawConn::TCP(tcp_addr);
  t.Send(Get("/"));
  EXPECT_THAT(t.Read().body, HasSubstr("hi 127.0.0.1:"));

  auto [ctx, cancel] = WithTimeout(Background(), kPatience);
  EXPECT_FALSE((*server)->Shutdown(ctx));
  // Shutting down destroyed the listener, which removes the socket file it created.
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quelt::net
