/*
 * Drives a real client against an HTTP server that runs inside the test process, and checks what
 * comes back as well as what the server recorded. A test scripts answers per path with
 * ResponseScript, sends through Do, reads the body through the response and then looks at the
 * server's request list or connection count. The fixture owns the server and one context with a
 * time limit, from which the tests derive narrower ones. Gates hold a scripted answer back until
 * the test opens them, so the order of events is forced by the test and not by sleeping. Failures
 * are compared by kind through KindOf, and wrapped causes through Is.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>

#include "base/task.h"
#include "testutil/http_test_server.h"

namespace quelt::net {
namespace {

using ::testing::HasSubstr;
using testutil::Gate;
using testutil::HTTPTestServer;
using testutil::ResponseScript;

// Bounds every wait of a test, so a fault fails instead of hanging.
constexpr auto kTestLimit = std::chrono::seconds(60);

class HTTPClientTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so tests may use server_ without
  // checking it. The context starts its limit now and is shared by the whole test, so the limit
  // covers the sum of the waits, not each one.
  void SetUp() override {
    auto s = testutil::NewHTTPTestServer();
    ASSERT_TRUE(s.ok()) << s.err().Message();
    server_ = std::move(*s);
    std::tie(ctx_, cancel_) = WithTimeout(Background(), kTestLimit);
  }
  void TearDown() override { cancel_(); }

  std::string URL(std::string_view path) const { return server_->URL() + std::string(path); }

  // Start from this wherever the route matters: default options read the proxies of the process
  // environment, and a proxy set on the machine running the tests would change targets, addresses
  // and connection counts.
  static ClientOptions Direct() {
    ClientOptions o;
    o.proxy.mode = ProxyOptions::Mode::kNone;
    return o;
  }

  // Returns null after recording a failure, so callers must assert the pointer before they use it.
  // The request runs under ctx_; a test that needs its own context, or expects an error, has to
  // call Do itself.
  std::unique_ptr<HTTPResponse> Get(HTTPClient& client, std::string_view path) {
    HTTPRequest req;
    req.url = URL(path);
    auto resp = client.Do(ctx_, std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.err().Message();
    return resp.ok() ? std::move(*resp) : nullptr;
  }

  // Reads exactly n bytes (or fails the test).
  std::string ReadN(HTTPResponse& resp, size_t n) {
    std::string out;
    while (out.size() < n) {
      // Asking only for what is still missing keeps later bytes in the response, so a following
      // ReadAll starts exactly at byte n. A piece may be shorter than asked; hence the loop.
      auto part = resp.ReadSome(ctx_, n - out.size());
      if (!part.ok()) {
        ADD_FAILURE() << "read: " << part.err().Message();
        // An early end of the body lands here too, since ErrEOF is an error like any other. The
        // caller then gets the shorter string, and its own comparison fails as well.
        break;
      }
      out += *part;
    }
    return out;
  }

  std::unique_ptr<HTTPTestServer> server_;
  Context ctx_;
  CancelFunc cancel_;
};

// An error without an HTTPError in its chain is recorded as a failure and turned into kOther, so
// the comparison in the caller still has a value to work with and the test goes on.
HTTPErrorKind KindOf(const Error& err) {
  auto kind = HTTPErrorKindOf(err);
  EXPECT_TRUE(kind.has_value()) << "not an HTTPError: " << err.Message();
  return kind.value_or(HTTPErrorKind::kOther);
}

TEST_F(HTTPClientTest, ResponseHeadAndBody) {
  // The two spellings of X-Multi must end up as one field with two values in the order sent, and
  // the two Body pieces as one body of 6 + 5 = 11 bytes, the length checked below.
  server_->Handle("GET", "/hello",
                  ResponseScript(201)
                      .SetHeader("X-Multi", "a")
                      .SetHeader("x-multi", "b")
                      .SetHeader("Content-Type", "text/plain")
                      .Body("hello ")
                      .Body("world"));
  auto client = NewHTTPClient(Direct());
  auto resp = Get(*client, "/hello?q=1");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->Status(), "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->header.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(resp->header.Get("content-type"), "text/plain");
  EXPECT_EQ(resp->content_length, 11);
  EXPECT_EQ(resp->url, URL("/hello?q=1"));
  EXPECT_EQ(resp->remote_addr, "127.0.0.1:" + std::to_string(server_->Port()));
  auto body = resp->ReadAll(ctx_);
  ASSERT_TRUE(body.ok()) << body.err().Message();
  EXPECT_EQ(*body, "hello world");
  // The end of the body is sticky: a read after ReadAll has consumed everything reports ErrEOF
  // again and does not block or return 0 bytes.
  char c;
  auto after = resp->Read(ctx_, std::span<char>(&c, 1));
  EXPECT_TRUE(Is(after.err(), ErrEOF));

  // No script exists for this path, so the server answers 404. Get must still succeed, because a
  // status is a response and not an error.
  auto missing = Get(*client, "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HTTPClientTest, RequestIsSentAsGiven) {
  server_->Handle("*", "/echo", ResponseScript(200));
  ClientOptions opts = Direct();
  opts.user_agent = "quelt-test/1";
  auto client = NewHTTPClient(opts);

  HTTPRequest post;
  post.method = "POST";
  post.url = URL("/echo?x=y");
  post.header.Add("Authorization", "Bearer t");
  post.header.Add("X-Empty", "");
  post.header.Add("X-Two", "1");
  post.header.Add("X-Two", "2");
  post.body = "{\"a\":1}";
  // The response is a temporary that dies at the end of the statement; only the recorded request
  // matters here. Do returns after the head of the answer, so the server has seen each request
  // before the next one is sent, and the indices 0, 1 and 2 below are reliable.
  ASSERT_TRUE(client->Do(ctx_, post).ok());

  HTTPRequest del;
  del.method = "DELETE";
  del.url = URL("/echo");
  del.header.Set("User-Agent", "own-agent");
  ASSERT_TRUE(client->Do(ctx_, del).ok());

  HTTPRequest empty_put;
  empty_put.method = "PUT";
  empty_put.url = URL("/echo");
  ASSERT_TRUE(client->Do(ctx_, empty_put).ok());

  auto got = server_->Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/echo?x=y");
  EXPECT_EQ(got[0].body, "{\"a\":1}");
  // The seven bytes of {"a":1}.
  EXPECT_EQ(got[0].header.Get("Content-Length"), "7");
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer t");
  EXPECT_TRUE(got[0].header.Has("X-Empty"));
  EXPECT_EQ(got[0].header.Values("X-Two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(got[0].header.Get("User-Agent"), "quelt-test/1");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(got[0].header.Has("Content-Type"));
  EXPECT_FALSE(got[0].header.Has("Accept"));
  EXPECT_FALSE(got[0].header.Has("Expect"));

  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[1].body, "");
  // An empty body is treated by method: DELETE announces no length at all, while the PUT below
  // must send "Content-Length: 0" so that the server knows a body of zero bytes was meant.
  EXPECT_FALSE(got[1].header.Has("Content-Length"));
  EXPECT_EQ(got[1].header.Get("User-Agent"), "own-agent");

  EXPECT_EQ(got[2].method, "PUT");
  EXPECT_EQ(got[2].header.Get("Content-Length"), "0");
}

// A body source handing out fixed pieces, optionally failing at the end.
class PiecesSource : public BodySource {
 public:
  // Pieces must not be empty. An empty one would make Read return 0, which means the end of the
  // body, and the pieces after it would never be sent.
  PiecesSource(std::vector<std::string> pieces, Error fail_at_end = Error())
      : pieces_(std::move(pieces)), fail_(std::move(fail_at_end)) {}
  // Hands out at most one piece per call and remembers its place in next_ and offset_. With the
  // pieces "abc" and a long one and a buffer of 400 bytes, the calls return 3, 400, 400 and so on,
  // then the remainder, then 0 or the failure. It never waits, so ctx has no use here, and it
  // needs no lock because Read is called one call at a time.
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    if (next_ == pieces_.size()) {
      // The failure comes only after the last piece was handed out, so the request breaks in the
      // middle of its upload and not before it starts.
      if (fail_) return fail_;
      return size_t{0};
    }
    std::string& p = pieces_[next_];
    size_t n = std::min(buf.size(), p.size() - offset_);
    std::memcpy(buf.data(), p.data() + offset_, n);
    offset_ += n;
    // Moving on as soon as a piece is used up keeps offset_ below the size of the current piece,
    // so the next call has bytes to copy or sees the end.
    if (offset_ == p.size()) {
      ++next_;
      offset_ = 0;
    }
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0, offset_ = 0;
  Error fail_;
};

TEST_F(HTTPClientTest, BodySourceIsStreamed) {
  server_->Handle("*", "/upload", ResponseScript(200).Body("ok"));
  auto client = NewHTTPClient(Direct());
  // Large enough to fill the read-ahead buffer and pause the upload several times.
  std::string big(1 << 20, '\0');
  // A period of 26 does not divide any power of two, so a buffer block of such a size that is
  // lost, doubled or swapped shifts the letters and shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);

  struct Case {
    const char* name;
    int64_t length;
    bool want_chunked;
  } cases[] = {{"unknown length", -1, true}, {"known length", int64_t(big.size()) + 3, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HTTPRequest req;
    req.method = "PUT";
    req.url = URL("/upload");
    // A source is used up by one request, so each case gets a fresh one.
    req.body_source = std::make_shared<PiecesSource>(std::vector<std::string>{"abc", big});
    req.content_length = tc.length;
    auto resp = client->Do(ctx_, std::move(req));
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    EXPECT_EQ(*(*resp)->ReadAll(ctx_), "ok");
    auto got = server_->Requests().back();
    EXPECT_EQ(got.method, "PUT");
    // Compared with == inside EXPECT_TRUE and not EXPECT_EQ, which would print a megabyte of
    // letters on a mismatch.
    EXPECT_TRUE(got.body == "abc" + big) << "body of " << got.body.size() << " bytes differs";
    EXPECT_EQ(got.header.Get("Transfer-Encoding") == "chunked", tc.want_chunked);
  }

  Error broken = NewError("disk on fire");
  HTTPRequest req;
  req.method = "POST";
  req.url = URL("/upload");
  req.body_source = std::make_shared<PiecesSource>(std::vector<std::string>{"abc"}, broken);
  auto failed = client->Do(ctx_, std::move(req));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(KindOf(failed.err()), HTTPErrorKind::kBodySource);
  // Is has to find the very error the source returned, so the client must wrap it as the cause and
  // not merely copy its text.
  EXPECT_TRUE(Is(failed.err(), broken));
}

TEST_F(HTTPClientTest, ChunkedBodyStreamsAsItArrives) {
  Gate first, second;
  server_->Handle(
      "GET", "/stream",
      ResponseScript().Chunked().SendHead().WaitFor(first).Body("first").WaitFor(second).Body(
          "second"));
  auto client = NewHTTPClient(Direct());
  // Do returns on the head alone: no body byte has been sent yet.
  auto resp = Get(*client, "/stream");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->header.Get("Transfer-Encoding"), "chunked");
  // A chunked answer announces no length, so there is nothing to report but -1.
  EXPECT_EQ(resp->content_length, -1);
  // Opened only after Do has returned. If Do waited for body bytes, the test would stop at the
  // line above until its time limit.
  first.Open();
  // The server holds "second" back until the test opens the gate, so this proves the first chunk
  // is delivered on its own.
  EXPECT_EQ(ReadN(*resp, 5), "first");
  // Nothing but the test opens this gate, so the five bytes were read while the rest of the answer
  // did not exist yet on the wire.
  EXPECT_FALSE(second.IsOpen());
  second.Open();
  auto rest = resp->ReadAll(ctx_);
  ASSERT_TRUE(rest.ok()) << rest.err().Message();
  EXPECT_EQ(*rest, "second");
}

TEST_F(HTTPClientTest, ServerSentEventsArriveOneByOne) {
  Gate next;
  server_->Handle("POST", "/events",
                  ResponseScript().Event("start", "a\nb").WaitFor(next).Event("", "done"));
  auto client = NewHTTPClient(Direct());
  HTTPRequest req;
  req.method = "POST";
  req.url = URL("/events");
  auto resp = client->Do(ctx_, std::move(req));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "text/event-stream");
  // A line break inside the data becomes a second "data:" line, and a blank line ends the event.
  // The second event has an empty name and therefore no "event:" line at all.
  std::string first = "event: start\ndata: a\ndata: b\n\n";
  EXPECT_EQ(ReadN(**resp, first.size()), first);
  next.Open();
  EXPECT_EQ(*(*resp)->ReadAll(ctx_), "data: done\n\n");
}

TEST_F(HTTPClientTest, LargeBodyReadSlowlyArrivesIntact) {
  // Much larger than the client's buffer: the transfer pauses and resumes many times.
  std::string big(4 << 20, '\0');
  // The factor 7 walks through the byte values and i / 4096 shifts the pattern by one per block:
  // byte 0 is 0 and byte 4096 is 1. Neighbouring blocks of 4096 bytes thus differ, and swapping or
  // repeating one is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  server_->Handle("GET", "/big",
                  ResponseScript().Body(big.substr(0, 1 << 20)).Body(big.substr(1 << 20)));
  auto client = NewHTTPClient(Direct());
  auto resp = Get(*client, "/big");
  ASSERT_TRUE(resp);
  std::string got;
  // Small on purpose: 4194304 bytes in reads of at most 1000 take at least 4195 calls, so the
  // reader falls behind and the buffer fills up.
  char buf[1000];
  for (;;) {
    auto n = resp->Read(ctx_, buf);
    if (!n.ok()) {
      // ErrEOF is the one good way out of the loop; any other error stops the test with its
      // message.
      ASSERT_TRUE(Is(n.err(), ErrEOF)) << n.err().Message();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST_F(HTTPClientTest, CancellationEndsIdleTransfersPromptly) {
  Gate never;
  // The two paths go silent at different points. This one sends no head, so Do is what blocks; the
  // next sends its head and then nothing, so Do returns and the read blocks.
  server_->Handle("GET", "/no-head", ResponseScript().WaitFor(never));
  server_->Handle("GET", "/no-body", ResponseScript().Hang());
  auto client = NewHTTPClient(Direct());

  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    // While waiting for the head: Do itself reports the end.
    {
      // The server's list keeps growing over both rounds of the loop, so the count is taken before
      // sending and the task waits for one more than that.
      size_t seen = server_->Requests().size();
      auto [ctx, cancel] =
          deadline ? WithTimeout(ctx_, std::chrono::milliseconds(100)) : WithCancel(ctx_);
      TaskGroup tasks;
      tasks.Go([&, cancel = cancel] {
        // Cancelling only once the server has the request makes sure that a running transfer is
        // ended, and not one that never started. In the deadline round the task does nothing and
        // the context ends by itself.
        if (!deadline && !server_->WaitForRequests(ctx_, seen + 1)) cancel();
      });
      HTTPRequest req;
      req.url = URL("/no-head");
      auto resp = client->Do(ctx, std::move(req));
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(KindOf(resp.err()), HTTPErrorKind::kCanceled);
      EXPECT_TRUE(Is(resp.err(), deadline ? DeadlineExceeded : Canceled)) << resp.err().Message();
      // The kind is kCanceled in both rounds, as it was the caller's context that ended. Timeout()
      // is what tells a passed deadline from a plain cancel.
      EXPECT_EQ(As<HTTPError>(resp.err())->Timeout(), deadline);
    }
    // While the body is silent: Read reports it. (A slow machine may pass the deadline before
    // the head is in; Do then reports it, just the same.)
    {
      auto [ctx, cancel] =
          deadline ? WithTimeout(ctx_, std::chrono::milliseconds(300)) : WithCancel(ctx_);
      HTTPRequest req;
      req.url = URL("/no-body");
      auto resp = client->Do(ctx, std::move(req));
      Error err = resp.err();
      if (resp.ok()) {
        TaskGroup tasks;
        if (!deadline) tasks.Go([cancel = cancel] { cancel(); });
        // Reads with the long-lived ctx_, not with the request's context. The error must therefore
        // come from the transfer, which the request's own context ended, and not from the context
        // given to the read.
        err = (*resp)->ReadAll(ctx_).err();
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(KindOf(err), HTTPErrorKind::kCanceled);
      EXPECT_TRUE(Is(err, deadline ? DeadlineExceeded : Canceled)) << err.Message();
    }
  }
  // A context that already ended sends nothing.
  size_t before = server_->Requests().size();
  auto [done_ctx, done_cancel] = WithCancel(ctx_);
  done_cancel();
  HTTPRequest req;
  req.url = URL("/no-body");
  auto resp = client->Do(done_ctx, std::move(req));
  EXPECT_TRUE(Is(resp.err(), Canceled));
  // The list is unchanged, so the ended context was noticed before anything reached the server.
  EXPECT_EQ(server_->Requests().size(), before);
}

TEST_F(HTTPClientTest, TimeLimits) {
  Gate never;
  server_->Handle("GET", "/no-head", ResponseScript().WaitFor(never));
  server_->Handle("GET", "/no-body", ResponseScript().Hang());
  server_->Handle("GET", "/quick", ResponseScript().Body("fine"));

  ClientOptions with_default = Direct();
  // Applies to requests that leave their own timeout at 0, as the first one below does. The second
  // client has no default, so there only the request's own value can end the exchange.
  with_default.timeout = std::chrono::milliseconds(150);
  auto client = NewHTTPClient(with_default);
  auto plain = NewHTTPClient(Direct());

  HTTPRequest req;
  req.url = URL("/no-head");
  auto resp = client->Do(ctx_, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), HTTPErrorKind::kTimeout);
  EXPECT_TRUE(As<HTTPError>(resp.err())->Timeout());
  // The caller's context is still alive. A limit of the client must not look like a cancel by the
  // caller, who may want to retry one and not the other.
  EXPECT_FALSE(Is(resp.err(), Canceled));

  // The per-request limit covers the body too.
  req.url = URL("/no-body");
  req.timeout = std::chrono::milliseconds(300);
  resp = plain->Do(ctx_, req);
  // The limit runs from the start of the request, so on a slow machine it may pass before the head
  // is in. Either place has to report the same kind.
  Error err = resp.ok() ? (*resp)->ReadAll(ctx_).err() : resp.err();
  EXPECT_EQ(KindOf(err), HTTPErrorKind::kTimeout);

  // A request that finishes in time is untouched by its limit.
  req.url = URL("/quick");
  req.timeout = std::chrono::seconds(30);
  resp = plain->Do(ctx_, req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*(*resp)->ReadAll(ctx_), "fine");
}

TEST_F(HTTPClientTest, BrokenBodiesAreErrors) {
  // Three ways for a body to stop early: a fixed length cut after 4 of 10 bytes, a chunked body
  // cut before its closing chunk, and a head that promises 20 bytes when only 4 follow.
  server_->Handle("GET", "/short-length", ResponseScript().Body("0123456789").DropAfter(4));
  server_->Handle("GET", "/short-chunked",
                  ResponseScript().Chunked().Body("0123456789").DropAfter(4));
  server_->Handle("GET", "/announced-more", ResponseScript().ContentLength(20).Body("0123"));
  auto client = NewHTTPClient(Direct());
  for (const char* path : {"/short-length", "/short-chunked", "/announced-more"}) {
    SCOPED_TRACE(path);
    auto resp = Get(*client, path);
    ASSERT_TRUE(resp);
    // What arrived before the break is delivered, then the error.
    EXPECT_EQ(ReadN(*resp, 4), "0123");
    auto rest = resp->ReadAll(ctx_);
    ASSERT_FALSE(rest.ok()) << "a truncated body read as complete";
    EXPECT_EQ(KindOf(rest.err()), HTTPErrorKind::kUnexpectedEOF) << rest.err().Message();
    EXPECT_TRUE(Is(rest.err(), ErrUnexpectedEOF));
  }

  // Here the connection closes before any head, so there is no response to read from: Do itself
  // fails, and the kind is kConnectionLost and not kUnexpectedEOF.
  server_->Handle("GET", "/slam", ResponseScript().CloseAtOnce());
  HTTPRequest req;
  req.url = URL("/slam");
  auto resp = client->Do(ctx_, std::move(req));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), HTTPErrorKind::kConnectionLost) << resp.err().Message();
}

TEST_F(HTTPClientTest, BodySizeLimit) {
  server_->Handle("GET", "/ten", ResponseScript().Body("0123456789"));
  ClientOptions opts = Direct();
  // The limit is inclusive: a body of exactly 10 bytes passes.
  opts.max_body_bytes = 10;
  auto client = NewHTTPClient(opts);

  auto exact = Get(*client, "/ten");
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact->ReadAll(ctx_), "0123456789");

  HTTPRequest req;
  req.url = URL("/ten");
  req.max_body_bytes = 6;
  auto resp = client->Do(ctx_, std::move(req));
  // The head already announces 10 bytes against a limit of 6, yet Do succeeds. The limit acts on
  // reading: bytes 0 to 5 are delivered and the read after them fails.
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(ReadN(**resp, 6), "012345");
  auto rest = (*resp)->ReadAll(ctx_);
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(KindOf(rest.err()), HTTPErrorKind::kBodyTooLarge);
}

TEST_F(HTTPClientTest, Redirects) {
  // A chain of two hops, /a to /b to /c. The default of 10 follows both, 0 hands back the first
  // 302 with its body, and 1 follows the hop to /b and fails on the one to /c.
  server_->Handle("GET", "/a", ResponseScript(302).SetHeader("Location", "/b").Body("moved"));
  server_->Handle("GET", "/b", ResponseScript(301).SetHeader("Location", "/c"));
  server_->Handle("GET", "/c", ResponseScript().Body("C"));
  auto client = NewHTTPClient(Direct());

  auto followed = Get(*client, "/a");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->url, URL("/c"));
  EXPECT_EQ(*followed->ReadAll(ctx_), "C");

  HTTPRequest req;
  req.url = URL("/a");
  req.max_redirects = 0;
  auto kept = client->Do(ctx_, req);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)->status, 302);
  EXPECT_EQ((*kept)->header.Get("Location"), "/b");
  EXPECT_EQ((*kept)->url, URL("/a"));
  EXPECT_EQ(*(*kept)->ReadAll(ctx_), "moved");

  req.max_redirects = 1;
  auto too_many = client->Do(ctx_, req);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(KindOf(too_many.err()), HTTPErrorKind::kTooManyRedirects);
}

TEST_F(HTTPClientTest, GzipBodies) {
  std::string text;
  // The lines add up to 18890 bytes, so the cut at 5000 leaves a sizeable second piece and the
  // decoder has to carry its state from one to the other.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  server_->Handle("GET", "/gz",
                  ResponseScript().Gzip().Body(text.substr(0, 5000)).Body(text.substr(5000)));

  auto client = NewHTTPClient(Direct());
  auto resp = Get(*client, "/gz");
  ASSERT_TRUE(resp);
  EXPECT_THAT(server_->Requests().back().header.Get("Accept-Encoding"), HasSubstr("gzip"));
  EXPECT_TRUE(resp->uncompressed);
  EXPECT_FALSE(resp->header.Has("Content-Encoding"));
  // The length on the wire is that of the compressed bytes and would mislead a reader of the
  // decoded body, so it is reported as unknown.
  EXPECT_EQ(resp->content_length, -1);
  EXPECT_EQ(*resp->ReadAll(ctx_), text);

  // Turned off, or asked for by the caller: the bytes as sent.
  ClientOptions raw_opts = Direct();
  raw_opts.decompress = false;
  auto raw_client = NewHTTPClient(raw_opts);
  HTTPRequest own;
  own.url = URL("/gz");
  own.header.Set("Accept-Encoding", "gzip");
  // Two routes to the same result: a client with decoding off and a request without the header,
  // and a decoding client whose request brings its own Accept-Encoding.
  for (auto [c, req] : {std::pair{raw_client.get(), HTTPRequest{.url = URL("/gz")}},
                        std::pair{client.get(), own}}) {
    auto r = c->Do(ctx_, req);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE((*r)->uncompressed);
    EXPECT_EQ((*r)->header.Get("Content-Encoding"), "gzip");
    std::string body = *(*r)->ReadAll(ctx_);
    ASSERT_GE(body.size(), 2u);
    // 0x1f 0x8b is the fixed start of gzip data, so the body was passed through undecoded.
    EXPECT_EQ(static_cast<uint8_t>(body[0]), 0x1f);
    EXPECT_EQ(static_cast<uint8_t>(body[1]), 0x8b);
  }
}

TEST_F(HTTPClientTest, ConnectionsAreReused) {
  server_->Handle("GET", "/x", ResponseScript().Body("x"));
  auto client = NewHTTPClient(Direct());
  for (int i = 0; i < 3; ++i) {
    auto resp = Get(*client, "/x");
    ASSERT_TRUE(resp);
    // Reading to the end finishes the transfer and returns the connection to the pool; a response
    // left half read could not share its connection with the next request.
    EXPECT_EQ(*resp->ReadAll(ctx_), "x");
  }
  EXPECT_EQ(server_->Connections(), 1);

  client->CloseIdleConnections();
  auto resp = Get(*client, "/x");
  ASSERT_TRUE(resp);
  EXPECT_EQ(*resp->ReadAll(ctx_), "x");
  EXPECT_EQ(server_->Connections(), 2);

  // A server that closes its end after answering (as idle keep-alive connections end): the next
  // request gets a new connection instead of failing on the dead one.
  server_->Handle("GET", "/closing", ResponseScript().Body("c").DropAfter(1));
  for (int i = 0; i < 3; ++i) {
    auto r = Get(*client, "/closing");
    ASSERT_TRUE(r);
    auto body = r->ReadAll(ctx_);
    ASSERT_TRUE(body.ok()) << body.err().Message();
    EXPECT_EQ(*body, "c");
  }
  // The first of them still went over the open connection.
  EXPECT_EQ(server_->Connections(), 4);
}

TEST_F(HTTPClientTest, ManyConcurrentRequests) {
  // The answer echoes the query, so request 17 must read "n=17" and bytes delivered to the wrong
  // response are noticed. The delay between the two chunks keeps many transfers open at the same
  // time.
  server_->HandleFunc("GET", "/n", [](const testutil::RecordedRequest& r) {
    return ResponseScript().Chunked().Body("n=").Delay(std::chrono::milliseconds(20)).Body(r.query);
  });
  auto client = NewHTTPClient(Direct());
  constexpr int kRequests = 48;
  std::atomic<int> good{0};
  std::mutex mu;
  std::vector<std::string> failures;
  {
    // The inner scope ends the group before good and failures are read below without the lock, so
    // the tasks must be finished by then.
    TaskGroup tasks;
    for (int i = 0; i < kRequests; ++i) {
      tasks.Go([&, i] {
        HTTPRequest req;
        req.url = URL("/n?" + std::to_string(i));
        auto resp = client->Do(ctx_, std::move(req));
        Result<std::string> body =
            resp.ok() ? (*resp)->ReadAll(ctx_) : Result<std::string>(resp.err());
        if (body.ok() && *body == "n=" + std::to_string(i)) {
          ++good;
          return;
        }
        std::lock_guard<std::mutex> lock(mu);
        failures.push_back(body.ok() ? *body : body.err().Message());
      });
    }
  }
  EXPECT_EQ(good.load(), kRequests) << ::testing::PrintToString(failures);
}

TEST_F(HTTPClientTest, ClosingResponseEndsTransfer) {
  server_->Handle("GET", "/endless", ResponseScript().Hang());
  server_->Handle("GET", "/x", ResponseScript().Body("x"));
  auto client = NewHTTPClient(Direct());
  auto resp = Get(*client, "/endless");
  ASSERT_TRUE(resp);
  resp->Close();
  char c;
  auto r = resp->Read(ctx_, std::span<char>(&c, 1));
  EXPECT_EQ(KindOf(r.err()), HTTPErrorKind::kClosed);
  EXPECT_TRUE(Is(r.err(), ErrClosed));
  // A second Close must do nothing.
  resp->Close();

  // The client keeps working, and a response outlives its client.
  auto next = Get(*client, "/x");
  ASSERT_TRUE(next);
  // The response holds its own reference to the loop, so the body can still be read after the
  // client is destroyed.
  client.reset();
  EXPECT_EQ(*next->ReadAll(ctx_), "x");
}

// A request's context may hold the last reference to the client itself (a model call's context
// carries its provider, which owns the client). When the caller lets go of everything while the
// transfer thread still holds the call, that thread destroys the client and its own loop: it must
// stop there cleanly instead of joining itself.
TEST_F(HTTPClientTest, TheTransferThreadMayReleaseTheLastReferenceToItsClient) {
  server_->Handle("GET", "/endless", ResponseScript().Hang());
  struct Holder {
    std::shared_ptr<HTTPClient> client;
    std::promise<void> released;
    ~Holder() {
      // The client is released by hand before the promise is set, so a ready future means that the
      // client's destructor has returned. Left to the members' own destruction, the signal would
      // come first.
      client.reset();
      released.set_value();
    }
  };
  auto holder = std::make_shared<Holder>();
  holder->client = NewHTTPClient(Direct());
  // Taken while the holder still exists; the future keeps the shared state alive after the promise
  // is destroyed with it.
  std::future<void> released = holder->released.get_future();
  // Only the address serves as the key, so the variable is static and its value is of no
  // importance.
  static const int kKey = 0;
  Context ctx = WithValue(ctx_, &kKey, std::shared_ptr<Holder>(holder));
  HTTPRequest req;
  req.url = URL("/endless");
  auto resp = holder->client->Do(ctx, std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  // Both references of the test have to go, the direct one and the one inside ctx. What remains is
  // the copy of the context kept with the request.
  holder.reset();
  ctx = Context();
  // Closing an unfinished response hands the call to the transfer thread, which then holds the
  // last reference to it, its context, and through them the client.
  (*resp)->Close();
  // Destroys the response and with it the last reference the test has to the call and the loop.
  resp->reset();
  EXPECT_EQ(released.wait_for(kTestLimit), std::future_status::ready);
}

TEST_F(HTTPClientTest, TransportFailuresAreClassified) {
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind. getsockname reads it back, and
  // closing the socket without ever listening leaves a port that refuses connections.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  std::string closed_port = std::to_string(ntohs(addr.sin_port));

  ClientOptions bad_iface = Direct();
  bad_iface.interface = "no-such-if0";
  auto client = NewHTTPClient(Direct());
  auto iface_client = NewHTTPClient(bad_iface);

  // The client pointers only borrow; the two shared pointers above own the clients and outlive the
  // table.
  struct Case {
    const char* name;
    HTTPClient* client;
    std::string method, url;
    Header header;
    HTTPErrorKind want;
  } cases[] = {
      {"refused",
       client.get(),
       "GET",
       "http://127.0.0.1:" + closed_port + "/",
       {},
       HTTPErrorKind::kConnectionRefused},
      {"not a TLS server",
       client.get(),
       "GET",
       "https://127.0.0.1:" + std::to_string(server_->Port()) + "/",
       {},
       HTTPErrorKind::kTLS},
      {"bad scheme", client.get(), "GET", "ftp://127.0.0.1/", {}, HTTPErrorKind::kInvalidRequest},
      {"no scheme", client.get(), "GET", "127.0.0.1/x", {}, HTTPErrorKind::kInvalidRequest},
      {"bad method", client.get(), "GE T", URL("/"), {}, HTTPErrorKind::kInvalidRequest},
      {"header injection",
       client.get(),
       "GET",
       URL("/"),
       {{"X-A", "a\r\nX-B: b"}},
       HTTPErrorKind::kInvalidRequest},
      {"unusable interface", iface_client.get(), "GET", URL("/"), {}, HTTPErrorKind::kConnect},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HTTPRequest req;
    req.method = tc.method;
    req.url = tc.url;
    req.header = tc.header;
    auto resp = tc.client->Do(ctx_, std::move(req));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(KindOf(resp.err()), tc.want) << resp.err().Message();
  }
  // Covers the TLS case too: it does reach the server's port, but the handshake fails before an
  // HTTP request can be sent.
  EXPECT_TRUE(server_->Requests().empty()) << "an invalid request was sent";
}

TEST_F(HTTPClientTest, OpenSocketHookSeesEveryAddress) {
  server_->Handle("GET", "/x", ResponseScript().Body("x"));
  std::string port = std::to_string(server_->Port());

  // Refusing: nothing is dialled and the hook's error comes back.
  Error not_public = NewError("address is not public");
  // The hook runs on the client's transfer thread, hence the lock when it appends. The test itself
  // looks at the list only after Do has returned. Both are declared before the clients whose hooks
  // refer to them, and so outlive them.
  std::mutex mu;
  std::vector<std::string> seen;
  ClientOptions refusing = Direct();
  refusing.open_socket = [&](const Context&, const DialAddress& a) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(a.host + " " + a.Addr() + (a.via_proxy ? " proxy" : ""));
    return DialDecision::Refuse(not_public);
  };
  auto client = NewHTTPClient(refusing);
  HTTPRequest req;
  req.url = URL("/x");
  auto resp = client->Do(ctx_, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(KindOf(resp.err()), HTTPErrorKind::kDialRefused);
  EXPECT_TRUE(Is(resp.err(), not_public));
  // Exactly one entry: the single address was offered once, and its refusal did not lead to
  // another attempt.
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1 127.0.0.1:" + port});
  EXPECT_EQ(server_->Connections(), 0);

  // Allowing: the hook sees the address curl dials, for the name it was found for.
  auto record = [&](const Context&, const DialAddress& a) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(a.host + " " + a.Addr() + (a.via_proxy ? " proxy" : ""));
    return DialDecision::Allow();
  };
  ClientOptions pinned = Direct();
  // A pin applies to one host and port together, so the port here must be the one in the URL.
  pinned.pinned = {{"api.example.invalid", server_->Port(), {"127.0.0.1"}}};
  pinned.open_socket = record;
  ClientOptions proxied;
  // The hook gets the proxy's host and address, not those of the URL. The name in the URL cannot
  // be resolved, and only the proxy ever needs to know it; it receives the full URL as the request
  // target.
  proxied.proxy = {ProxyOptions::Mode::kURL, server_->URL()};
  proxied.open_socket = record;
  struct Case {
    const char* name;
    ClientOptions opts;
    std::string url, want_seen, want_target;
  } cases[] = {
      {"pinned", pinned, "http://api.example.invalid:" + port + "/x",
       "api.example.invalid 127.0.0.1:" + port, "/x"},
      {"proxy", proxied, "http://api.example.invalid/x", "127.0.0.1 127.0.0.1:" + port + " proxy",
       "http://api.example.invalid/x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    seen.clear();
    auto c = NewHTTPClient(tc.opts);
    req.url = tc.url;
    resp = c->Do(ctx_, req);
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    EXPECT_EQ(*(*resp)->ReadAll(ctx_), "x");
    EXPECT_EQ(seen, std::vector<std::string>{tc.want_seen});
    EXPECT_EQ(server_->Requests().back().target, tc.want_target);
  }
}

TEST_F(HTTPClientTest, ConnectToRedirectsTheConnectionOnly) {
  server_->Handle("GET", "/x", ResponseScript().Body("x"));
  ClientOptions opts = Direct();
  // Port 80 is what a plain http URL without a port means, so the rule matches. The .invalid
  // domain is reserved and never resolves, so a successful answer proves that the connection went
  // to the replacement address.
  opts.connect_to = {{"service.example.invalid", 80, "127.0.0.1", server_->Port()}};
  auto client = NewHTTPClient(opts);
  HTTPRequest req;
  req.url = "http://service.example.invalid/x";
  auto resp = client->Do(ctx_, req);
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  EXPECT_EQ(*(*resp)->ReadAll(ctx_), "x");
  auto got = server_->Requests().back();
  EXPECT_EQ(got.target, "/x");
  // Only the connection moves: the Host header keeps the name from the URL, without a port because
  // 80 is the default.
  EXPECT_EQ(got.header.Get("Host"), "service.example.invalid");
}

// An environment lookup over a fixed set of variables.
EnvLookup Vars(std::vector<std::pair<const char*, const char*>> vars) {
  // Names are compared with their case, which the upper-case and lower-case proxy variables depend
  // on. A name not listed is reported as unset, so nothing from the real environment gets in. The
  // pairs hold plain pointers, so the strings behind them must outlive the lookup.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : vars) {
      if (name == k) return std::string(v);
    }
    return std::nullopt;
  };
}

TEST_F(HTTPClientTest, ProxyFromEnvironmentIsUsed) {
  server_->Handle("GET", "/path", ResponseScript().Body("via"));
  std::string proxy = server_->URL();
  const char* p = proxy.c_str();
  // Under CGI, which REQUEST_METHOD gives away, a "Proxy:" header of the incoming request turns up
  // as HTTP_PROXY. The upper-case form is therefore ignored there, while the lower-case one, which
  // no header can produce, still counts. HTTPS_PROXY does not apply to the http URL used below.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool want_proxy;
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", p}}, true},
      {"http_proxy", {{"http_proxy", p}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", p}}, true},
      {"HTTP_PROXY under CGI", {{"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}}, false},
      {"http_proxy under CGI", {{"http_proxy", p}, {"REQUEST_METHOD", "GET"}}, true},
      {"NO_PROXY", {{"HTTP_PROXY", p}, {"NO_PROXY", "example.invalid"}}, false},
      {"HTTPS_PROXY only", {{"HTTPS_PROXY", p}}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Direct connections to the made-up host land on the test server too, so both routes
    // answer; the request line tells them apart.
    ClientOptions opts;
    opts.proxy.environment = ReadProxyEnvironment(Vars(tc.env));
    opts.pinned = {{"example.invalid", server_->Port(), {"127.0.0.1"}}};
    auto client = NewHTTPClient(opts);
    HTTPRequest req;
    req.url = "http://example.invalid:" + std::to_string(server_->Port()) + "/path";
    auto resp = client->Do(ctx_, req);
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    EXPECT_EQ(*(*resp)->ReadAll(ctx_), "via");
    // A proxy is sent the full URL as the request target, a direct server only the path. Do was
    // given a copy of req, so its url is still intact here.
    EXPECT_EQ(server_->Requests().back().target, tc.want_proxy ? req.url : std::string("/path"));
  }
}

}  // namespace
}  // namespace quelt::net
