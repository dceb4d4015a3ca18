/*
 * Checks the scripted server at the level of bytes: a test registers routes, writes raw request
 * text through a plain loopback socket, and compares the reply with the exact text it expects. The
 * fixture starts a fresh server for each test and supplies a context that bounds waits on gates
 * and request counts. Reads end at a marker when a connection must stay usable, or at the server's
 * close when the whole stream matters. Two tests use gates or request counts, not sleeps, to know
 * how far the server has got.
 */
#include "testutil/http_test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "base/task.h"

namespace quelt::testutil {
namespace {

constexpr auto kTestLimit = std::chrono::seconds(60);

// A raw client connection, so the tests see the server's bytes exactly.
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};  // a broken server fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { close(fd_); }
  bool ok() const { return ok_; }

  // A fatal assertion here leaves only this helper, so the calling test goes on to its next read.
  // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
  // SIGPIPE.
  void Send(std::string_view s) {
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }

  // Everything until the server closes.
  std::string ReadToEOF() {
    // Starts with what is still on the socket; ReadUntil hands over everything it has read, so
    // nothing is left behind in got_. A receive timeout ends the loop like a close does, and the
    // caller's comparison then shows what is missing.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    return out;
  }

  // Reads until `until` has been seen; returns everything read so far.
  std::string ReadUntil(std::string_view until) {
    char buf[4096];
    // The search covers all the bytes gathered so far, so a marker split between two reads is
    // still found.
    while (got_.find(until) == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, size_t(n));
    }
    // Bytes read past the marker are returned too, so an exact comparison also fails when the
    // server has sent too much.
    std::string out = std::move(got_);
    got_.clear();
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

class HTTPTestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewHTTPTestServer();
    ASSERT_TRUE(s.ok()) << s.err().Message();
    server_ = std::move(*s);
    std::tie(ctx_, cancel_) = WithTimeout(Background(), kTestLimit);
  }
  void TearDown() override { cancel_(); }

  std::unique_ptr<HTTPTestServer> server_;
  Context ctx_;
  CancelFunc cancel_;
};

TEST_F(HTTPTestServerTest, RecordsRequests) {
  server_->Handle("POST", "/in", ResponseScript(204));
  Conn c(server_->Port());
  ASSERT_TRUE(c.ok());
  c.Send(
      "POST /in?a=1&b=2 HTTP/1.1\r\nHost: x\r\nX-Multi: 1\r\nx-multi: 2\r\n"
      "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // The body is sent only once the interim answer has been read. Its chunks of 3 and 2 bytes are
  // recorded below as the 5 bytes "abcde".
  c.Send("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 204 No Content\r\n\r\n");
  // Same connection, absolute form as a proxy gets it.
  c.Send("GET http://example.invalid/in?z HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  // The route is for POST only, so this GET gets the 404. The marker is lower case and so cannot
  // match "Not Found" in the status line; 19 is the 18 visible characters plus the newline.
  EXPECT_EQ(c.ReadUntil("found\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n404 page not found\n");
  ASSERT_FALSE(server_->WaitForRequests(ctx_, 2));

  auto got = server_->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/in?a=1&b=2");
  EXPECT_EQ(got[0].path, "/in");
  EXPECT_EQ(got[0].query, "a=1&b=2");
  EXPECT_EQ(got[0].proto, "HTTP/1.1");
  EXPECT_EQ(got[0].header.Values("X-Multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(got[0].body, "abcde");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].target, "http://example.invalid/in?z");
  EXPECT_EQ(got[1].path, "/in");
  EXPECT_EQ(got[0].connection, got[1].connection);
  EXPECT_EQ(server_->Connections(), 1);
}

TEST_F(HTTPTestServerTest, ResponseFraming) {
  server_->Handle("GET", "/length",
                  ResponseScript(200).SetHeader("X-A", "b").Body("ab").Body("cd"));
  server_->Handle("GET", "/chunked", ResponseScript().Chunked().Body("ab").Body("cde"));
  server_->Handle("GET", "/events", ResponseScript().Event("e", "x\ny").Event("", "z"));
  // Registered before the two exact routes that follow, which must still win over it.
  server_->Handle("*", "*", ResponseScript(418).Body("any"));
  server_->Handle("GET", "/drop", ResponseScript().Body("0123456789").DropAfter(3));
  server_->Handle("GET", "/slam", ResponseScript().CloseAtOnce());
  struct Case {
    const char* request;
    const char* want;
  } cases[] = {
      {"GET /length HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-A: b\r\n\r\nabcd"},
      {"HEAD /length HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-A: b\r\n\r\n"},
      {"GET /chunked HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"GET /events HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1a\r\nevent: e\ndata: x\ndata: y\n\n\r\n9\r\ndata: z\n\n\r\n0\r\n\r\n"},
      {"DELETE /other HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 3\r\n\r\nany"},
      {"GET /drop HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012"},
      {"GET /slam HTTP/1.1\r\n\r\n", ""},
  };
  for (const Case& tc : cases) {
    Conn c(server_->Port());
    ASSERT_TRUE(c.ok());
    c.Send(tc.request);
    EXPECT_EQ(c.ReadToEOF(), tc.want) << tc.request;
  }
  server_->Handle("GET", "/length", ResponseScript(201));
  Conn c(server_->Port());
  c.Send("GET /length HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadToEOF(), "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")
      << "a later route replaces an equal one";
}

TEST_F(HTTPTestServerTest, GzipBodyDecodesChunkByChunk) {
  server_->Handle("GET", "/gz", ResponseScript().Chunked().Gzip().Body("hello ").Body("world"));
  Conn c(server_->Port());
  c.Send("GET /gz HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string raw = c.ReadToEOF();
  ASSERT_NE(raw.find("Content-Encoding: gzip\r\n"), std::string::npos);
  // Undo the chunked framing, then inflate.
  std::string body, rest = raw.substr(raw.find("\r\n\r\n") + 4);
  // Each pass reads a hex size line, takes that many bytes and skips the two bytes of CRLF after
  // them; size 0 ends the body. strtoul stops at the CR by itself.
  for (;;) {
    size_t size = std::strtoul(rest.c_str(), nullptr, 16);
    rest = rest.substr(rest.find("\r\n") + 2);
    if (size == 0) break;
    body += rest.substr(0, size);
    rest = rest.substr(size + 2);
  }
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer instead
  // of the zlib ones.
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  char out[256];
  z.next_in = reinterpret_cast<Bytef*>(body.data());
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = sizeof out;
  // Z_STREAM_END comes only after the gzip trailer's checksum and length have matched, so this
  // also shows that the server finished the stream.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(std::string(out, sizeof out - z.avail_out), "hello world");
  inflateEnd(&z);
}

TEST_F(HTTPTestServerTest, GatesOrderTheScript) {
  Gate go, sent;
  server_->Handle("GET", "/g",
                  ResponseScript().Chunked().Body("a").Signal(sent).WaitFor(go).Body("b"));
  Conn c(server_->Port());
  c.Send("GET /g HTTP/1.1\r\nConnection: close\r\n\r\n");
  // Once this returns, chunk "a" has been written and the script is held at go, so the next read
  // cannot contain "b".
  ASSERT_FALSE(sent.Wait(ctx_));
  EXPECT_EQ(c.ReadUntil("1\r\na\r\n"),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n");
  go.Open();
  EXPECT_EQ(c.ReadToEOF(), "1\r\nb\r\n0\r\n\r\n");
}

TEST_F(HTTPTestServerTest, StopEndsHungAndIdleConnections) {
  Gate never;
  server_->Handle("GET", "/hang", ResponseScript().Hang());
  server_->Handle("GET", "/wait", ResponseScript().WaitFor(never));
  server_->Handle("GET", "/slow", ResponseScript().Body("x", std::chrono::hours(1)));
  // The idle connection sends nothing, which is why the wait below counts three requests for four
  // connections.
  Conn hung(server_->Port()), waiting(server_->Port()), slow(server_->Port()),
      idle(server_->Port());
  hung.Send("GET /hang HTTP/1.1\r\n\r\n");
  waiting.Send("GET /wait HTTP/1.1\r\n\r\n");
  slow.Send("GET /slow HTTP/1.1\r\n\r\n");
  // Reading the head here leaves nothing for the read after Stop. The other two scripts are held
  // before their first body byte, so their heads have not gone out and those clients see an empty
  // stream.
  EXPECT_EQ(hung.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_FALSE(server_->WaitForRequests(ctx_, 3));
  server_->Stop();
  EXPECT_EQ(hung.ReadToEOF(), "");
  EXPECT_EQ(waiting.ReadToEOF(), "");
  EXPECT_EQ(slow.ReadToEOF(), "");
  EXPECT_EQ(idle.ReadToEOF(), "");
  // A repeated Stop must return without harm.
  server_->Stop();
}

TEST_F(HTTPTestServerTest, WaitForRequestsEndsWithItsContext) {
  // No request is ever sent, so only the 10 ms deadline can end the wait.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(10));
  EXPECT_TRUE(Is(server_->WaitForRequests(ctx, 1), DeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace quelt::testutil
