#include "provider/anthropic.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/clock.h"
#include "base/task.h"
#include "config/provider_config.h"
#include "provider/api_error.h"
#include "testutil/fake_anthropic.h"

namespace quelt::provider {
namespace {

using testutil::AnthropicEvents;
using testutil::FakeAnthropic;
using testutil::Gate;

constexpr char kKey[] = "sk-ant-test-0123456789abcdef";

Message UserMsg(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

Tool ReadTool() {
  Tool t;
  t.Type = "function";
  t.Function = ToolFunction{"read", "Reads a file",
                            json::RawMessage(R"({"type":"object","properties":{"p":{}}})")};
  return t;
}

class AnthropicProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<FakeAnthropic>> fake = FakeAnthropic::Start();
    ASSERT_TRUE(fake.ok()) << fake.err().Message();
    fake_ = std::move(fake).value();
    provider_ = NewAnthropic(kKey, fake_->BaseURL() + "/");
  }

  // Drains a stream: all chunks and the final error.
  static std::pair<std::vector<StreamChunk>, Error> Drain(StreamReader& reader) {
    std::vector<StreamChunk> chunks;
    while (std::optional<StreamChunk> c = reader.Next()) chunks.push_back(std::move(*c));
    return {std::move(chunks), reader.Err()};
  }

  std::unique_ptr<FakeAnthropic> fake_;
  std::shared_ptr<AnthropicProvider> provider_;
};

TEST_F(AnthropicProviderTest, StreamedToolExchange) {
  fake_->Enqueue(AnthropicEvents()
                     .MessageStart("msg_1", "claude-fake", 20)
                     .Ping()
                     .Thinking(0, {"need the ", "file"}, "sig-abc")
                     .Text(1, {"Reading."})
                     .ToolUse(2, "toolu_1", "read", {R"({"p":)", R"("/etc/hosts"})"})
                     .MessageDelta("tool_use", 30)
                     .MessageStop());
  fake_->Enqueue(AnthropicEvents()
                     .MessageStart("msg_2", "claude-fake", 50)
                     .Text(0, {"It maps ", "names."})
                     .MessageDelta("end_turn", 4)
                     .MessageStop());

  std::vector<Message> history = {UserMsg("what is in /etc/hosts?")};
  Result<std::shared_ptr<StreamReader>> stream =
      provider_->ChatStream(Background(), history, {ReadTool()}, "halvikai/claude-fake", 1024, 0);
  ASSERT_TRUE(stream.ok()) << stream.err().Message();
  auto [chunks, err] = Drain(**stream);
  ASSERT_FALSE(err) << err.Message();
  std::string text, thinking;
  for (const StreamChunk& c : chunks) {
    text += c.Content;
    thinking += c.Thinking;
  }
  EXPECT_EQ(text, "Reading.");
  EXPECT_EQ(thinking, "need the file");
  const StreamChunk& last = chunks.back();
  ASSERT_TRUE(last.Done);
  EXPECT_EQ(last.FinishReason, "tool_use");
  ASSERT_EQ(last.ToolCalls.size(), 1u);
  EXPECT_EQ(last.ToolCalls[0].Function.Arguments, R"({"p":"/etc/hosts"})");
  EXPECT_EQ(last.Usage->PromptTokens, 20);
  EXPECT_EQ(last.Usage->CompletionTokens, 30);

  // The next turn replays the answer as received, signature included, with the tool result.
  Message assistant;
  assistant.Role = "assistant";
  assistant.Content = text;
  assistant.Thinking = thinking;
  assistant.ToolCalls = last.ToolCalls;
  assistant.RawAssistant = last.RawAssistant;
  assistant.RawProtocol = last.RawProtocol;
  Message result;
  result.Role = "tool";
  result.ToolCallID = "toolu_1";
  result.Content = "127.0.0.1 localhost";
  history.push_back(assistant);
  history.push_back(result);
  Result<Response> resp =
      provider_->Chat(Background(), history, {ReadTool()}, "halvikai/claude-fake", 1024, 0.5);
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  EXPECT_EQ(resp->Content, "It maps names.");
  EXPECT_EQ(resp->FinishReason, "end_turn");
  EXPECT_FALSE(resp->HasToolCalls());

  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].header.Get("x-api-key"), kKey);
  EXPECT_FALSE(reqs[0].header.Has("Authorization"));
  EXPECT_EQ(reqs[0].header.Get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":1024,"messages":[{"role":"user","content":[{"text":"what is in )"
            R"(/etc/hosts?","type":"text"}]}],"model":"claude-fake","stream":true,"tools":[)"
            R"({"description":"Reads a file","input_schema":{"type":"object","properties":)"
            R"({"p":{}}},"name":"read"}]})");
  EXPECT_EQ(reqs[1].body,
            R"({"max_tokens":1024,"messages":[{"role":"user","content":[{"text":"what is in )"
            R"(/etc/hosts?","type":"text"}]},{"role":"assistant","content":[{"signature":)"
            R"("sig-abc","thinking":"need the file","type":"thinking"},{"text":"Reading.",)"
            R"("type":"text"},{"id":"toolu_1","input":{"p":"/etc/hosts"},"name":"read",)"
            R"("type":"tool_use"}]},{"role":"user","content":[{"content":"127.0.0.1 localhost",)"
            R"("tool_use_id":"toolu_1","type":"tool_result"}]}],"model":"claude-fake",)"
            R"("stream":true,"temperature":0.5,"tools":[{"description":"Reads a file",)"
            R"("input_schema":{"type":"object","properties":{"p":{}}},"name":"read"}]})");
}

TEST_F(AnthropicProviderTest, ErrorStatuses) {
  const std::string echo_key = std::string("bad key ") + kKey;
  fake_->Enqueue(
      testutil::AnthropicErrorAnswer(429, "rate_limit_error", "slow down", "req_42", "30"));
  fake_->Enqueue(testutil::AnthropicErrorAnswer(400, "invalid_request_error",
                                                "Prompt Is Too Long: 300000 tokens"));
  fake_->Enqueue(
      testutil::AnthropicErrorAnswer(413, "invalid_request_error", "prompt is too long"));
  fake_->Enqueue(testutil::AnthropicErrorAnswer(401, kKey, echo_key, kKey));
  testutil::ResponseScript redirect(307);
  redirect.SetHeader("Location", fake_->BaseURL() + "/elsewhere");
  fake_->Enqueue(redirect);

  auto call = [&] {
    Result<Response> r = provider_->Chat(Background(), {UserMsg("hi")}, {}, "m", 64, 0);
    EXPECT_FALSE(r.ok());
    return r.ok() ? Error() : r.err();
  };
  Error err = call();
  const APIError* api = As<APIError>(err);
  ASSERT_NE(api, nullptr) << err.Message();
  EXPECT_EQ(api->StatusCode, 429);
  EXPECT_EQ(api->Body, "rate_limit_error");
  EXPECT_EQ(api->RequestID, "req_42");
  EXPECT_EQ(api->RetryAfter, "30");
  EXPECT_FALSE(api->ContextLengthExceeded);
  EXPECT_EQ(err.Message(), "API error 429: rate_limit_error (request_id=req_42)");

  err = call();
  ASSERT_NE(As<APIError>(err), nullptr);
  EXPECT_TRUE(As<APIError>(err)->ContextLengthExceeded);
  err = call();
  ASSERT_NE(As<APIError>(err), nullptr);
  EXPECT_FALSE(As<APIError>(err)->ContextLengthExceeded);
  EXPECT_TRUE(IsRequestTooLarge(err));

  // Whatever the endpoint echoes, the key never reaches an error text or identifier.
  err = call();
  ASSERT_NE(As<APIError>(err), nullptr);
  EXPECT_TRUE(IsAuthError(err));
  EXPECT_EQ(As<APIError>(err)->Body.find(kKey), std::string::npos);
  EXPECT_EQ(As<APIError>(err)->RequestID, "");
  EXPECT_EQ(err.Message().find(kKey), std::string::npos);

  err = call();
  ASSERT_NE(As<APIError>(err), nullptr);
  EXPECT_EQ(As<APIError>(err)->StatusCode, 307);
  EXPECT_EQ(fake_->Requests().size(), 5u);
}

TEST_F(AnthropicProviderTest, QuotaGateClosesAfterQuotaAnswer) {
  fake_->Enqueue(testutil::AnthropicErrorAnswer(400, "invalid_request_error",
                                                "Your credit balance is too low"));
  EXPECT_FALSE(QuotaBlocked(*provider_));
  Result<Response> r = provider_->Chat(Background(), {UserMsg("hi")}, {}, "m", 64, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsQuotaError(r.err())) << r.err().Message();
  EXPECT_EQ(As<APIError>(r.err())->Body, "insufficient_quota");
  EXPECT_TRUE(QuotaBlocked(*provider_));

  // Refused locally: nothing more reaches the endpoint.
  r = provider_->Chat(Background(), {UserMsg("hi")}, {}, "m", 64, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsQuotaError(r.err()));
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(AnthropicProviderTest, AnswersThatAreNotEventStreams) {
  testutil::ResponseScript html(200);
  html.SetHeader("Content-Type", "text/html");
  html.Body("<html></html>");
  fake_->Enqueue(html);
  fake_->Enqueue(testutil::AnthropicJSON(R"({"id":"x","type":"message","content":[]})"));
  fake_->Enqueue(AnthropicEvents().MessageStart().Text(0, {"cut"}).MessageDelta("end_turn", 1));
  fake_->Enqueue(AnthropicEvents().MessageStart().Text(0, {"a"}).CutMidLine("event: mess"));

  Result<std::shared_ptr<StreamReader>> s =
      provider_->ChatStream(Background(), {UserMsg("hi")}, {}, "m", 64, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err().Message(), "anthropic protocol: expected text/event-stream response");

  s = provider_->ChatStream(Background(), {UserMsg("hi")}, {}, "m", 64, 0);
  ASSERT_FALSE(s.ok());
  ASSERT_NE(As<APIError>(s.err()), nullptr) << s.err().Message();

  // A stream without its final event: the protocol error, and no response.
  Result<Response> r = provider_->Chat(Background(), {UserMsg("hi")}, {}, "m", 64, 0);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(As<ProtocolError>(r.err()), nullptr) << r.err().Message();
  EXPECT_EQ(As<ProtocolError>(r.err())->Detail, "unexpected EOF before message_stop");

  // A connection broken mid-line is a read failure the turn loop recognises.
  s = provider_->ChatStream(Background(), {UserMsg("hi")}, {}, "m", 64, 0);
  ASSERT_TRUE(s.ok()) << s.err().Message();
  auto [chunks, err] = Drain(**s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("read stream: ")) << err.Message();
  EXPECT_EQ(As<ProtocolError>(err), nullptr);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].Content, "a");
}

TEST_F(AnthropicProviderTest, CancelMidStream) {
  Gate started, never;
  fake_->Enqueue(
      AnthropicEvents().MessageStart().Text(0, {"first"}).Signal(started).WaitFor(never));
  auto [ctx, cancel] = WithCancel(Background());
  Result<std::shared_ptr<StreamReader>> s =
      provider_->ChatStream(ctx, {UserMsg("hi")}, {}, "m", 64, 0);
  ASSERT_TRUE(s.ok()) << s.err().Message();
  ASSERT_FALSE(started.Wait(Background()));
  std::optional<StreamChunk> first = (*s)->Next();
  ASSERT_TRUE(first.has_value());
  cancel();
  auto [chunks, err] = Drain(**s);
  EXPECT_TRUE(Is(err, Canceled)) << err.Message();
  EXPECT_FALSE(IsStreamIdleTimeout(err));
}

TEST_F(AnthropicProviderTest, CancelledBeforeSending) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<Response> r = provider_->Chat(ctx, {UserMsg("hi")}, {}, "m", 64, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), Canceled)) << r.err().Message();
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(AnthropicProviderTest, ConcurrentCallsShareOneProvider) {
  constexpr int kCalls = 4;
  for (int i = 0; i < kCalls; ++i) {
    fake_->Enqueue(AnthropicEvents()
                       .MessageStart()
                       .Text(0, {"same ", "answer"})
                       .MessageDelta("end_turn", 2)
                       .MessageStop());
  }
  std::vector<Result<Response>> results(kCalls, NewError("not run"));
  {
    TaskGroup group;
    for (int i = 0; i < kCalls; ++i) {
      group.Go(
          [&, i] { results[i] = provider_->Chat(Background(), {UserMsg("hi")}, {}, "m", 64, 0); });
    }
  }
  for (const Result<Response>& r : results) {
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->Content, "same answer");
  }
}

TEST_F(AnthropicProviderTest, DestroyingTheProviderEndsItsStreams) {
  fake_->Enqueue(AnthropicEvents().MessageStart().Silence());
  Result<std::shared_ptr<StreamReader>> s =
      provider_->ChatStream(Background(), {UserMsg("hi")}, {}, "m", 64, 0);
  ASSERT_TRUE(s.ok()) << s.err().Message();
  provider_.reset();  // joins the stream task, which must therefore have ended
  while ((*s)->Next()) {
  }
  EXPECT_TRUE(Is((*s)->Err(), Canceled)) << (*s)->Err().Message();
}

TEST(AnthropicProviderIdleTest, SilentStreamAndSilentHead) {
  Result<std::unique_ptr<FakeAnthropic>> fake = FakeAnthropic::Start();
  ASSERT_TRUE(fake.ok());
  FakeClock clock;
  auto provider = std::make_shared<AnthropicProvider>(kKey, (*fake)->BaseURL(), AnthropicConfig{},
                                                      nullptr, std::chrono::milliseconds(300));
  provider->SetClock(clock);
  ASSERT_EQ(provider->idleTimeout(), std::chrono::milliseconds(300));

  (*fake)->Enqueue(AnthropicEvents().MessageStart().Ping().Silence());
  Result<std::shared_ptr<StreamReader>> s =
      provider->ChatStream(Background(), {UserMsg("hi")}, {}, "m", 64, 0);
  ASSERT_TRUE(s.ok()) << s.err().Message();
  clock.Advance(std::chrono::milliseconds(300));
  while ((*s)->Next()) {
  }
  const StreamIdleError* idle = As<StreamIdleError>((*s)->Err());
  ASSERT_NE(idle, nullptr) << (*s)->Err().Message();
  EXPECT_FALSE(idle->NoResponse);

  // No answer head within the span: the same error, from ChatStream itself.
  Gate never;
  testutil::ResponseScript no_head(200);
  no_head.WaitFor(never);
  (*fake)->Enqueue(no_head);
  TaskGroup call;
  call.Go([&] { s = provider->ChatStream(Background(), {UserMsg("hi")}, {}, "m", 64, 0); });
  ASSERT_FALSE(clock.BlockUntilWaiters(1, Background()));
  clock.Advance(std::chrono::milliseconds(300));
  call.Wait();
  ASSERT_FALSE(s.ok());
  idle = As<StreamIdleError>(s.err());
  ASSERT_NE(idle, nullptr) << s.err().Message();
  EXPECT_FALSE(idle->NoResponse);
}

TEST(AnthropicBuildRequestTest, HeadersAndRefusals) {
  std::shared_ptr<AnthropicProvider> bearer = NewAnthropicWithConfig(
      "tok", "https://gw.example/v1///", AnthropicConfig{true, {"a-1", "b-2"}});
  Result<net::HTTPRequest> req =
      bearer->buildRequest(Background(), {UserMsg("hi")}, {}, "claude", 10, 0, false);
  ASSERT_TRUE(req.ok()) << req.err().Message();
  EXPECT_EQ(req->url, "https://gw.example/v1/messages");
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->header.Get("Authorization"), "Bearer tok");
  EXPECT_FALSE(req->header.Has("x-api-key"));
  EXPECT_EQ(req->header.Get("anthropic-beta"), "a-1,b-2");
  EXPECT_EQ(req->max_redirects, 0);
  EXPECT_NE(req->body.find(R"("stream":false)"), std::string::npos);

  std::shared_ptr<AnthropicProvider> plain = NewAnthropic("k", "");
  EXPECT_EQ(plain->apiBase(), config::kAnthropicDefaultAPIBase);
  req = plain->buildRequest(Background(), {UserMsg("hi")}, {}, "claude", 10, 0, true);
  ASSERT_TRUE(req.ok());
  EXPECT_FALSE(req->header.Has("anthropic-beta"));
  EXPECT_FALSE(req->header.Has("Authorization"));

  // A custom model's recipe applies under the name as requested; its thinking budget is fitted
  // to the token limit and the sampling members it conflicts with are dropped.
  config::CustomModelReasoning recipe;
  recipe.Default = "deep";
  recipe.Levels["deep"].Set = {
      {"thinking", json::RawMessage(R"({"type":"enabled","budget_tokens":8000})")},
      {"top_k", json::RawMessage("5")}};
  Context ctx = WithCustomModelReasoning(Background(), "halvikai/claude", recipe);
  req = plain->buildRequest(ctx, {UserMsg("hi")}, {}, "halvikai/claude", 4096, 0.7, true);
  ASSERT_TRUE(req.ok()) << req.err().Message();
  EXPECT_EQ(req->body,
            R"({"max_tokens":4096,"messages":[{"role":"user","content":[{"text":"hi","type":)"
            R"("text"}]}],"model":"claude","stream":true,"thinking":{"budget_tokens":4095,)"
            R"("type":"enabled"}})");
  req = plain->buildRequest(ctx, {UserMsg("hi")}, {}, "claude", 4096, 0.7, true);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->body.find("thinking"), std::string::npos);
  EXPECT_NE(req->body.find(R"("temperature":0.7)"), std::string::npos);

  struct Case {
    std::vector<Message> messages;
    int64_t max_tokens;
    std::string want;
  };
  Message system;
  system.Role = "system";
  system.Content = "only";
  const Case cases[] = {
      {{UserMsg("hi")}, 0, "anthropic protocol: max_tokens must be explicit and positive"},
      {{}, 10, "anthropic protocol: messages must not be empty"},
      {{system}, 10, "anthropic protocol: messages must not be empty"},
  };
  for (const Case& c : cases) {
    req = plain->buildRequest(Background(), c.messages, {}, "m", c.max_tokens, 0, true);
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.err().Message(), c.want);
  }
  req = plain->buildRequest(Background(), {UserMsg("hi")}, {}, "m", 10, std::nan(""), true);
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.err().Message(), "anthropic protocol: request cannot be encoded");
}

}  // namespace
}  // namespace quelt::provider
