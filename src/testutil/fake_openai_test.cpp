/*
 * Drives the fake chat endpoint through a real HTTP client over loopback and compares what the
 * client receives with what was queued. The fixture starts a fresh server and client for a test,
 * which queues its answers first and then posts, since a post consumes one queued answer. The
 * cases cover byte-exact replay, a body cut short and a client that leaves in the middle of a
 * stream.
 */
#include "testutil/fake_openai.h"

#include <gtest/gtest.h>

#include "net/http_client.h"

namespace quelt::testutil {
namespace {

class FakeOpenAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = NewFakeOpenAI();
    // A failed start ends SetUp with a fatal failure, so GoogleTest skips the test body and fake_
    // is not used while null.
    ASSERT_TRUE(fake.ok()) << fake.err().Message();
    fake_ = std::move(*fake);
    client_ = net::NewHTTPClient();
  }

  // POSTs body to the chat path; the status and the whole body (or the read error).
  std::pair<int, Result<std::string>> Post(std::string body, net::Header* header = nullptr) {
    net::HTTPRequest req;
    req.method = "POST";
    req.url = fake_->BaseURL() + "/chat/completions";
    req.header.Set("Content-Type", "application/json");
    req.body = std::move(body);
    auto resp = client_->Do(Background(), std::move(req));
    // Status 0 marks a request that got no response at all; a body that breaks off later keeps its
    // real status and carries the error in the second member.
    if (!resp.ok()) return {0, resp.err()};
    if (header != nullptr) *header = (*resp)->header;
    return {(*resp)->status, (*resp)->ReadAll(Background())};
  }

  std::unique_ptr<FakeOpenAI> fake_;
  std::shared_ptr<net::HTTPClient> client_;
};

TEST_F(FakeOpenAITest, ReplaysScriptedStreamsInOrderAndRecordsRequests) {
  fake_->Enqueue(OpenAIStream()
                     .Reasoning("r")
                     .Content("hi")
                     .ToolCall(0, "c1", "f", "{\"a\"")
                     .Comment()
                     .Usage(3, 4)
                     .Finish("stop")
                     .Done());
  fake_->Enqueue(OpenAIErrorAnswer(429, R"({"error":{"message":"slow"}})", "7", "req-1"));

  net::Header stream_header;
  auto [status, body] = Post(R"({"model":"m"})", &stream_header);
  ASSERT_EQ(status, 200);
  ASSERT_TRUE(body.ok()) << body.err().Message();
  EXPECT_EQ(stream_header.Get("Content-Type"), "text/event-stream");
  // The body is compared byte for byte, so the order of the steps and the blank line after each
  // event count. The usage total is the sum of the two counts: 3 + 4 = 7.
  EXPECT_EQ(
      *body,
      "data: " + OpenAIChunk(R"({"reasoning_content":"r"})") + "\n\n" +
          "data: " + OpenAIChunk(R"({"content":"hi"})") + "\n\n" + "data: " +
          OpenAIChunk(
              R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\""}}]})") +
          "\n\n: keep-alive\n\n" +
          R"(data: {"id":"chatcmpl-fake","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})" +
          "\n\ndata: " + OpenAIChunk("{}", "stop") + "\n\ndata: [DONE]\n\n");

  net::Header error_header;
  auto [err_status, err_body] = Post("{}", &error_header);
  EXPECT_EQ(err_status, 429);
  EXPECT_EQ(error_header.Get("Retry-After"), "7");
  EXPECT_EQ(error_header.Get("X-Request-ID"), "req-1");
  ASSERT_TRUE(err_body.ok());
  EXPECT_EQ(*err_body, R"({"error":{"message":"slow"}})");

  // Nothing queued.
  EXPECT_EQ(Post("{}").first, 500);

  std::vector<RecordedRequest> reqs = fake_->Requests();
  // The request that found the queue empty and got 500 is recorded too, which makes three.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].body, R"({"model":"m"})");
}

TEST_F(FakeOpenAITest, CutMidLineFailsTheRead) {
  fake_->Enqueue(OpenAIStream().Content("a").CutMidLine("data: {\"choi"));
  auto [status, body] = Post("{}");
  // The head went out with the first content chunk, before the cut, so the status still reads 200
  // and the failure shows up while reading the body.
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(body.ok());
}

TEST_F(FakeOpenAITest, KeepAliveStreamEndsWhenTheClientGoesAway) {
  Gate started;
  fake_->Enqueue(
      OpenAIStream().Content("a").Signal(started).KeepAliveUntilGone(std::chrono::milliseconds(5)));
  fake_->Enqueue(OpenAIStream().Done());
  {
    net::HTTPRequest req;
    req.method = "POST";
    req.url = fake_->BaseURL() + "/chat/completions";
    auto resp = client_->Do(Background(), std::move(req));
    ASSERT_TRUE(resp.ok());
    // Waiting for the gate proves that the server has written the content chunk and is about to
    // send keep-alives, so Close hits a running stream. A false Error means the gate opened.
    ASSERT_FALSE(started.Wait(Background()));
    (*resp)->Close();
  }
  // The abandoned connection cannot be reused: the next request comes on a new one.
  auto [status, body] = Post("{}");
  EXPECT_EQ(status, 200);
  // Connection numbers start at 1, so 2 means one new connection was opened after the abandoned
  // one.
  EXPECT_EQ(fake_->Requests().back().connection, 2);
}

}  // namespace
}  // namespace quelt::testutil
