/*
 * Runs the fake endpoint against the real HTTP client and checks both sides: what the client
 * receives and what the server recorded. The single test queues a full stream, an error status and
 * a cut stream, then sends four requests, so the last one finds the queue empty. Answers are
 * matched to requests by order alone, so the Enqueue calls and the posts have to stay in step.
 */
#include "testutil/fake_anthropic.h"

#include <gtest/gtest.h>

#include "net/http_client.h"

namespace quelt::testutil {
namespace {

// If the request itself fails, status stays 0 and err is set. If the body breaks off, status,
// header and the part already read are kept beside err.
struct Answer {
  int status = 0;
  net::Header header;
  std::string body;
  Error err;
};

Answer Post(net::HTTPClient& client, const std::string& url, std::string body) {
  net::HTTPRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.header.Set("Content-Type", "application/json");
  Answer out;
  Result<std::unique_ptr<net::HTTPResponse>> resp = client.Do(Background(), std::move(req));
  if (!resp.ok()) {
    out.err = resp.err();
    return out;
  }
  out.status = (*resp)->status;
  out.header = (*resp)->header;
  while (true) {
    Result<std::string> piece = (*resp)->ReadSome(Background());
    if (!piece.ok()) {
      // ErrEOF is the normal end of a body, so it leaves err unset. Other errors are kept, which
      // is how the cut answer is told from a complete one.
      if (!Is(piece.err(), ErrEOF)) out.err = piece.err();
      break;
    }
    out.body += *piece;
  }
  return out;
}

TEST(FakeAnthropicTest, ReplaysQueuedAnswersAndRecordsRequests) {
  Result<std::unique_ptr<FakeAnthropic>> fake = FakeAnthropic::Start();
  ASSERT_TRUE(fake.ok()) << fake.err().Message();
  AnthropicEvents events;
  events.MessageStart("m1", "c", 3).Text(0, {"hi"}).MessageDelta("end_turn", 2).MessageStop();
  EXPECT_NE(events.Bytes().find("event: content_block_delta\ndata: "), std::string::npos);
  (*fake)->Enqueue(events);
  (*fake)->Enqueue(AnthropicErrorAnswer(429, "rate_limit_error", "slow", "req_1", "7"));
  (*fake)->Enqueue(AnthropicEvents().MessageStart().CutMidLine("event: mes"));

  net::HTTPClient client(net::ClientOptions{});
  const std::string url = (*fake)->BaseURL() + "/messages";
  Answer a = Post(client, url, R"({"n":1})");
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.header.Get("Content-Type").starts_with("text/event-stream"));
  // Bytes() holds the events without chunk framing, so equality shows that the client removed the
  // framing and lost nothing.
  EXPECT_EQ(a.body, events.Bytes());

  a = Post(client, url, R"({"n":2})");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.header.Get("request-id"), "req_1");
  EXPECT_EQ(a.header.Get("Retry-After"), "7");
  EXPECT_EQ(a.body, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})");

  // The cut answer ends in the middle of a line with a broken transfer.
  a = Post(client, url, "{}");
  // The status is still 200 because the head goes out before the connection drops.
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.ends_with("event: mes")) << a.body;
  EXPECT_TRUE(a.err);

  // Nothing left to replay.
  a = Post(client, url, "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("api_error"), std::string::npos);

  std::vector<RecordedRequest> reqs = (*fake)->Requests();
  // The request answered with 500 is recorded as well, hence four and not three.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].body, R"({"n":1})");
  EXPECT_EQ(reqs[1].body, R"({"n":2})");
}

}  // namespace
}  // namespace quelt::testutil
