/*
 * Runs the provider against a fake HTTP endpoint and covers a call from request to finished
 * answer. The first tests look just at what buildRequest and toAPIMessages produce, or at
 * settings. The streaming tests queue an answer on the fake endpoint first, then call ChatStream
 * or Chat, and compare the chunks, the final error and the recorded requests. Time for the idle
 * watchdog comes from a fake clock that a test moves by hand, so an expiry needs no real waiting.
 * The last tests cover the quota gate, which refuses calls after a quota error, and the HTTP log.
 */
#include "provider/openai.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "provider/anthropic.h"
#include "provider/api_error.h"
#include "provider/openai_stream.h"
#include "provider/stream_test_util.h"
#include "testutil/fake_openai.h"
#include "testutil/map_env.h"
#include "testutil/self_process.h"

namespace quelt::provider {
namespace {

using namespace std::chrono_literals;
using testing::Drain;
using testing::Drained;
using testing::ReadTool;
using testing::UserSays;
using testutil::FakeOpenAI;
using testutil::Gate;
using testutil::OpenAIErrorAnswer;
using testutil::OpenAIStream;

// Besides being compared with the Authorization header, this value is searched for in error texts
// and in the log, where it must not appear.
constexpr std::string_view kKey = "sk-test-secret-key-123456";

json::Value Parse(std::string_view body) { return json::Value::parse(body); }

// Each test gets its own endpoint and clock, so queued answers and recorded requests start empty.
// The assertion in SetUp keeps the test body from running without an endpoint.
class OpenAIProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok()) << fake.err().Message();
    fake_ = std::move(*fake);
  }

  // A provider of the fake endpoint whose idle watchdog runs on the fake clock.
  std::shared_ptr<OpenAIProvider> Provider(std::chrono::nanoseconds idle = 30s,
                                           ExtraBody extra = nullptr, std::string base = "") {
    // An empty base stands for the fake endpoint. Tests that pass another base build requests
    // without sending them.
    if (base.empty()) base = fake_->BaseURL();
    auto p = std::make_shared<OpenAIProvider>(std::string(kKey), base, std::move(extra),
                                              newProviderHTTPClient(base), idle);
    // Set before the provider is handed out, so that no call can start its watchdog on another
    // clock.
    p->SetClock(clock_);
    return p;
  }

  FakeClock clock_;
  std::unique_ptr<FakeOpenAI> fake_;
};

// ---- Request building ----

TEST_F(OpenAIProviderTest, RequestBodyRules) {
  struct Case {
    const char* name;
    std::string model;
    double temperature;
    std::vector<Tool> tools;
    const char* want_model;
    std::optional<double> want_temperature;
  };
  // A fixed-temperature model gets 1.0 whatever the caller asked, here 0.2, and both it and the
  // claude rule match without regard to case. The model name itself is sent as written, apart from
  // the removed prefix. A temperature of 0 counts as "not set".
  std::vector<Case> cases = {
      {"prefix removed", "halvikai/glm-5.2", 0.5, {}, "glm-5.2", 0.5},
      {"fixed temperature model",
       "KIMI-K2.7-CODE-HIGHSPEED",
       0.2,
       {},
       "KIMI-K2.7-CODE-HIGHSPEED",
       1.0},
      {"claude models get none", "Claude-sonnet", 0.7, {}, "Claude-sonnet", std::nullopt},
      {"zero is not sent", "gpt-x", 0, {ReadTool()}, "gpt-x", std::nullopt},
  };
  // The base ends in two slashes on purpose; both must go before the path is added, or the URL
  // check below would fail.
  auto p = Provider(30s, nullptr, "http://127.0.0.1:1/v1//");
  for (const Case& c : cases) {
    Result<net::HTTPRequest> req =
        p->buildRequest(Background(), UserSays("hi"), c.tools, c.model, 100, c.temperature, true);
    ASSERT_TRUE(req.ok()) << c.name << ": " << req.err().Message();
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->url, "http://127.0.0.1:1/v1/chat/completions") << c.name;
    EXPECT_EQ(req->header.Get("Authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(req->header.Get("Content-Type"), "application/json");
    json::Value body = Parse(req->body);
    EXPECT_EQ(body["model"], c.want_model) << c.name;
    if (c.want_temperature) {
      EXPECT_EQ(body["temperature"].get<double>(), *c.want_temperature) << c.name;
    } else {
      // No wanted temperature means that the member is missing, not that it is sent as null.
      EXPECT_FALSE(body.contains("temperature")) << c.name;
    }
    EXPECT_EQ(body.contains("tools"), !c.tools.empty()) << c.name;
    // The 100 given to buildRequest is not passed on as max_tokens.
    EXPECT_FALSE(body.contains("max_tokens"));
    EXPECT_FALSE(body.contains("prompt_cache_key"));
  }
  // A NaN is "not 0" and is sent, which the encoder refuses.
  Result<net::HTTPRequest> nan_req =
      p->buildRequest(Background(), UserSays("hi"), {}, "gpt-x", 100, std::nan(""), true);
  ASSERT_FALSE(nan_req.ok());
  // rfind with position 0 can match at the start alone, so this checks a prefix.
  EXPECT_EQ(nan_req.err().Message().rfind("marshal request: ", 0), 0u) << nan_req.err().Message();
  // Member order without extra body: as declared.
  Result<net::HTTPRequest> req =
      p->buildRequest(Background(), UserSays("hi"), {ReadTool()}, "m", 0, 0.5, true);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(
      req->body,
      R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"read","description":"Reads a file","parameters":{"type":"object"}}}],"temperature":0.5,"stream":true,"stream_options":{"include_usage":true}})");
}

// The key comes from the context, and the host of the base decides whether it is sent. An explicit
// port 443 still matches, but the comparison heeds case, so "API.openai.com" counts as a different
// host.
TEST_F(OpenAIProviderTest, PromptCacheKeyOnlyForOpenAIItself) {
  Context ctx = WithPromptCacheKey(Background(), "conv-1");
  for (auto [base, want] :
       std::vector<std::pair<std::string, bool>>{{"https://api.openai.com/v1", true},
                                                 {"https://api.openai.com:443/v1", true},
                                                 {"https://API.openai.com/v1", false},
                                                 {"https://gateway.example/v1", false}}) {
    Result<net::HTTPRequest> req =
        Provider(30s, nullptr, base)->buildRequest(ctx, UserSays("hi"), {}, "m", 0, 0, true);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(Parse(req->body).contains("prompt_cache_key"), want) << base;
  }
}

// With an extra body the members come out sorted by name, unlike the declared order used without
// one. The extra model replaces the requested one, and top_p is added as it was written.
TEST_F(OpenAIProviderTest, ExtraBodyReplacesTopLevelMembers) {
  auto extra = std::make_shared<const std::map<std::string, json::RawMessage>>(
      std::map<std::string, json::RawMessage>{{"model", json::RawMessage("\"other\"")},
                                              {"top_p", json::RawMessage("0.9")}});
  Result<net::HTTPRequest> req =
      Provider(30s, extra)->buildRequest(Background(), UserSays("hi"), {}, "m", 0, 0, true);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(
      req->body,
      R"({"messages":[{"role":"user","content":"hi"}],"model":"other","stream":true,"stream_options":{"include_usage":true},"top_p":0.9})");

  // Reasoning is applied after the extra body, for the requested model, and wins over it.
  auto with_thinking = std::make_shared<const std::map<std::string, json::RawMessage>>(
      std::map<std::string, json::RawMessage>{{"model", json::RawMessage("\"other\"")},
                                              {"thinking", json::RawMessage(R"({"type":"x"})")}});
  // The effort is sent in lower case. The requested glm model decides that thinking is switched
  // on, although the extra body changes the model that is sent to "other", and the extra thinking
  // member is overwritten.
  Context ctx = WithReasoningEffort(Background(), "HIGH");
  req = Provider(30s, with_thinking)
            ->buildRequest(ctx, UserSays("hi"), {}, "halvikai/glm-5.2", 0, 0, true);
  ASSERT_TRUE(req.ok());
  json::Value body = Parse(req->body);
  EXPECT_EQ(body["model"], "other");
  EXPECT_EQ(body["thinking"]["type"], "enabled");
  EXPECT_EQ(body["reasoning_effort"], "high");
}

// Each message stands for one rule of the conversion. An unknown role such as bio_observation is
// sent as user, empty content is still sent, content parts take the place of the plain content,
// and a tool answer carries its call id and name but not its thinking.
TEST_F(OpenAIProviderTest, WireMessages) {
  Message bio;
  bio.Role = "bio_observation";
  bio.Content = "obs";
  Message empty;
  empty.Role = "user";
  Message parts;
  parts.Role = "user";
  parts.Content = "ignored";
  parts.ContentParts = {ContentPart{"text", "look", std::nullopt, std::nullopt}};
  Message from_anthropic;
  from_anthropic.Role = "assistant";
  from_anthropic.Content = "a";
  // This raw message has the shape of another protocol, so it must not be replayed; the wire
  // message is built from Role and Content instead.
  from_anthropic.RawAssistant =
      json::RawMessage(R"({"role":"assistant","content":[{"type":"text","text":"a"}]})");
  from_anthropic.RawProtocol = "anthropic_messages";
  Message replayed;
  replayed.Role = "assistant";
  replayed.Content = "b";
  // The space after the first comma is deliberate: it would vanish if the message were parsed and
  // written again, so the comparison proves that the bytes are replayed untouched. That is how
  // reasoning_content and the tool calls get back to the endpoint.
  replayed.RawAssistant = json::RawMessage(
      R"({"role":"assistant", "content":"b","reasoning_content":"why","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}}]})");
  replayed.RawProtocol = "openai_chat_completions";
  Message tool;
  tool.Role = "tool";
  tool.ToolCallID = "c1";
  tool.Name = "read";
  tool.Content = "file";
  tool.Thinking = "never sent";

  std::vector<json::RawMessage> wire =
      toAPIMessages({bio, empty, parts, from_anthropic, replayed, tool});
  std::vector<std::string> got;
  for (const auto& w : wire) got.push_back(w.bytes);
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"role":"user","content":"obs"})",
                     R"({"role":"user","content":""})",
                     R"({"role":"user","content":[{"type":"text","text":"look"}]})",
                     R"({"role":"assistant","content":"a"})",
                     replayed.RawAssistant.bytes,
                     R"({"role":"tool","content":"file","tool_call_id":"c1","name":"read"})",
                 }));
}

TEST(OpenAIConfigTest, StreamIdleTimeoutFromEnvironment) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  };
  // Whatever is not a plain positive number of milliseconds falls back to 300 seconds, a leading
  // space included. The upper bound comes from nanoseconds in 64 bits: 9223372036854 ms is
  // 9223372036854000000 ns and fits below 9223372036854775807, one millisecond more does not.
  for (const Case& c : std::vector<Case>{{nullptr, 300s},
                                         {"2000", 2s},
                                         {"0", 300s},
                                         {"-5", 300s},
                                         {" 100", 300s},
                                         {"1.5", 300s},
                                         {"abc", 300s},
                                         {"9223372036854", 9223372036854ms},
                                         {"9223372036855", 300s},
                                         {"9223372036854775807", 300s}}) {
    auto env = c.value ? testutil::MapEnv({{"QUELT_STREAM_IDLE_TIMEOUT_MS", c.value}})
                       : testutil::MapEnv({});
    EXPECT_EQ(resolveStreamIdleTimeout(env), c.want) << (c.value ? c.value : "unset");
  }
  EXPECT_EQ(StripProviderPrefix("halvikai/x"), "x");
  // The prefix is matched with regard to case, so this name stays whole.
  EXPECT_EQ(StripProviderPrefix("HalvikAI/x"), "HalvikAI/x");
}

// Run in a child process whose environment sets the idle limit: both providers built from
// settings read it.
TEST(OpenAIConfigTest, DISABLED_ProvidersReadTheIdleLimitHelper) {
  // Holds only where the variable is set to 2000, which is why the test is disabled and started by
  // name from the next one.
  EXPECT_EQ(NewOpenAI("k", "http://127.0.0.1:1/v1", nullptr)->idleTimeout(), 2s);
  EXPECT_EQ(NewAnthropic("k", "http://127.0.0.1:1/v1")->idleTimeout(), 2s);
}

// The variable is set for a child process, so the environment of this process, and with it the
// other tests, stays as it was.
TEST(OpenAIConfigTest, ProvidersReadTheIdleLimitFromTheEnvironment) {
  Result<std::unique_ptr<Command>> cmd =
      testutil::NewSelfTestCommand("OpenAIConfigTest.DISABLED_ProvidersReadTheIdleLimitHelper");
  ASSERT_TRUE(cmd.ok()) << cmd.err().Message();
  (*cmd)->Setenv("QUELT_STREAM_IDLE_TIMEOUT_MS", "2000");
  Result<std::string> out = (*cmd)->CombinedOutput(Background());
  // A failed expectation in the child makes it exit with an error, which surfaces here together
  // with what the result reports.
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.err().Message());
}

// ---- Streaming ----

// A gateway that reuses index 0 for two calls and packs two argument objects into a third.
OpenAIStream ToolCallingStream() {
  // The second fragment has no id and so continues call_a to {"path":"a.txt"}. The third brings a
  // new id and a name under the same index and starts call_b. The fourth holds two objects and is
  // split in two. Three ids on the wire thus become four calls.
  return OpenAIStream()
      .Reasoning("Let me ")
      .Reasoning("look.")
      .Content("Reading ")
      .Content("both.")
      .ToolCall(0, "call_a", "read", "{\"path\":")
      .ToolCall(0, "", "", "\"a.txt\"}")
      .ToolCall(0, "call_b", "read", "{\"path\":\"b.txt\"}")
      .ToolCall(1, "call_c", "read", "{\"path\":\"c\"}{\"path\":\"d\"}")
      .Comment()
      .Finish("tool_calls")
      .Usage(10, 5)
      .Done();
}

// The calls both ChatStream and Chat must give for the stream above, in order of arrival; call_c_1
// is the id made up for the second object of call_c.
std::vector<ToolCall> WantCalls() {
  auto call = [](std::string id, std::string args) {
    return ToolCall{std::move(id), "function", {"read", std::move(args)}};
  };
  return {call("call_a", "{\"path\":\"a.txt\"}"), call("call_b", "{\"path\":\"b.txt\"}"),
          call("call_c", "{\"path\":\"c\"}"), call("call_c_1", "{\"path\":\"d\"}")};
}

TEST_F(OpenAIProviderTest, StreamedToolCallingExchange) {
  fake_->Enqueue(ToolCallingStream());
  auto p = Provider();
  auto reader =
      p->ChatStream(Background(), UserSays("read a and b"), {ReadTool()}, "gpt-x", 0, 0.3);
  ASSERT_TRUE(reader.ok()) << reader.err().Message();
  Drained d = Drain(**reader);
  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(d.Thinking(), "Let me look.");
  EXPECT_EQ(d.Content(), "Reading both.");
  ASSERT_EQ(d.chunks.size(), 5u);  // two reasoning pieces, two answer pieces, the final chunk
  // Calls and usage may appear in the last chunk alone, since a call is not known to be complete
  // until the stream has ended. The bound i + 1 leaves that chunk out and is also correct for an
  // empty list.
  for (size_t i = 0; i + 1 < d.chunks.size(); ++i) {
    EXPECT_FALSE(d.chunks[i].Done);
    EXPECT_TRUE(d.chunks[i].ToolCalls.empty());
    EXPECT_FALSE(d.chunks[i].Usage);
  }
  const StreamChunk& last = d.chunks.back();
  EXPECT_TRUE(last.Done);
  EXPECT_EQ(last.Content, "");
  EXPECT_EQ(last.FinishReason, "tool_calls");
  EXPECT_EQ(last.ToolCalls, WantCalls());
  ASSERT_TRUE(last.Usage);
  // The total is 10 prompt tokens plus 5 completion tokens.
  EXPECT_EQ(last.Usage->TotalTokens, 15);
  EXPECT_EQ(last.RawProtocol, "openai_chat_completions");
  EXPECT_EQ(last.Extras.at("reasoning_content").bytes, "\"Let me look.\"");
  json::Value raw = Parse(last.RawAssistant.bytes);
  EXPECT_EQ(raw["content"], "Reading both.");
  EXPECT_EQ(raw["reasoning_content"], "Let me look.");
  // The raw message holds the calls after splitting, so a replay in the next turn matches the ids
  // that the tool answers refer to.
  EXPECT_EQ(raw["tool_calls"].size(), 4u);

  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "Bearer " + std::string(kKey));
  json::Value sent = Parse(reqs[0].body);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["stream_options"]["include_usage"], true);
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "read");
  EXPECT_EQ(sent["temperature"].get<double>(), 0.3);
}

// Chat is given the same event stream as ChatStream and must come to the same text, calls and
// reasoning, but in a single response.
TEST_F(OpenAIProviderTest, ChatCollectsTheWholeAnswer) {
  fake_->Enqueue(ToolCallingStream());
  Result<Response> r = Provider()->Chat(Background(), UserSays("q"), {}, "gpt-x", 0, 0);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->Content, "Reading both.");
  EXPECT_EQ(r->Thinking, "");
  EXPECT_EQ(r->ToolCalls, WantCalls());
  EXPECT_EQ(r->FinishReason, "tool_calls");
  ASSERT_TRUE(r->Usage);
  EXPECT_EQ(r->Usage->PromptTokens, 10);
  EXPECT_EQ(r->Extras.at("reasoning_content").bytes, "\"Let me look.\"");
}

TEST_F(OpenAIProviderTest, IdleWatchdogEndsASilentStream) {
  // Comment lines keep bytes flowing but do not count as data.
  fake_->Enqueue(OpenAIStream().Content("a").KeepAliveUntilGone(10ms));
  // The span is 1 s on the fake clock, while the comment lines are sent in real time.
  auto p = Provider(1s);
  auto reader = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0);
  ASSERT_TRUE(reader.ok()) << reader.err().Message();
  // Taking the first piece before the clock moves makes sure that the stream has started;
  // otherwise the expiry could hit the wait for headers, which has a different message.
  std::optional<StreamChunk> first = (*reader)->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Content, "a");
  clock_.Advance(1s);
  Drained d = Drain(**reader);
  EXPECT_TRUE(d.chunks.empty());
  // The expiry must show as the idle error, not as the failed read or the cancellation that ends
  // the connection.
  ASSERT_TRUE(IsStreamIdleTimeout(d.err)) << d.err.Message();
  EXPECT_EQ(d.err.Message(), "stream idle timeout: no data for 1s");
}

TEST_F(OpenAIProviderTest, ChunksWithDataRestartTheWatchdog) {
  // Longer than the span in all, never silent for a whole span.
  Gate second, third;
  fake_->Enqueue(OpenAIStream()
                     .Content("a")
                     .WaitFor(second)
                     .Content("b")
                     .WaitFor(third)
                     .Content("c")
                     .Finish("stop")
                     .Done());
  auto p = Provider(1s);
  auto reader = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0);
  ASSERT_TRUE(reader.ok()) << reader.err().Message();
  std::string got;
  // Two steps of 600 ms make 1.2 s, more than the span of 1 s, but there is new data in between.
  // The list holds copies of the gates, so a copy must open the same gate the stream waits on.
  for (const Gate& next : {second, third}) {
    std::optional<StreamChunk> chunk = (*reader)->Next();
    ASSERT_TRUE(chunk);
    got += chunk->Content;
    // The watchdog restarted before the chunk was handed over.
    clock_.Advance(600ms);
    // Opened after the clock has moved, so that the next piece arrives with 600 ms already gone
    // and has to restart the count.
    next.Open();
  }
  Drained d = Drain(**reader);
  EXPECT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(got + d.Content(), "abc");
}

// The gate is never opened, so the endpoint sends nothing and ChatStream itself is what has to
// give up.
TEST_F(OpenAIProviderTest, IdleWatchdogCoversTheWaitForHeaders) {
  Gate never;
  fake_->Enqueue(OpenAIStream().WaitFor(never).Done());
  auto p = Provider(200ms);
  // Holds an error until the task stores the real outcome; it is read again only after Wait.
  Result<std::shared_ptr<StreamReader>> reader = NewError("not run");
  TaskGroup call;
  // ChatStream blocks until there is an answer or an expiry, so it needs its own task while this
  // thread moves the clock.
  call.Go([&] { reader = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0); });
  // Waits until the watchdog is waiting on the clock. Moving the clock earlier would let the 200
  // ms pass before the wait began, and the call would then not end.
  ASSERT_FALSE(clock_.BlockUntilWaiters(1, Background()));
  clock_.Advance(200ms);
  call.Wait();
  ASSERT_FALSE(reader.ok());
  const StreamIdleError* idle = As<StreamIdleError>(reader.err());
  ASSERT_NE(idle, nullptr) << reader.err().Message();
  // Tells an endpoint that never answered from one that fell silent in the middle, and the message
  // differs in the same way.
  EXPECT_TRUE(idle->NoResponse);
  EXPECT_EQ(reader.err().Message(), "stream idle timeout: no response for 200ms");
}

TEST_F(OpenAIProviderTest, ABodyCutOffIsNeverAWholeAnswer) {
  struct Case {
    const char* name;
    OpenAIStream stream;
    bool want_truncated;    // ErrIncompleteStream
    bool want_read_error;   // "read stream: ..."
    bool want_final_chunk;  // delivered anyway
  };
  // A finish reason is enough to call an answer whole, even without DONE; usage is not. A cut
  // inside a line is a failed read and is reported as such, not as an incomplete stream.
  std::vector<Case> cases = {
      {"clean end without DONE or finish reason", OpenAIStream().Content("par").Usage(1, 1), true,
       false, false},
      {"clean end after a finish reason", OpenAIStream().Content("whole").Finish("stop"), false,
       false, true},
      {"cut in the middle of a line", OpenAIStream().Content("par").CutMidLine("data: {\"cho"),
       false, true, false},
  };
  for (Case& c : cases) {
    fake_->Enqueue(c.stream);
    auto p = Provider();
    auto reader = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0);
    ASSERT_TRUE(reader.ok()) << c.name;
    Drained d = Drain(**reader);
    EXPECT_EQ(Is(d.err, ErrIncompleteStream), c.want_truncated)
        << c.name << ": " << d.err.Message();
    EXPECT_EQ(d.err && d.err.Message().rfind("read stream: ", 0) == 0, c.want_read_error)
        << c.name << ": " << d.err.Message();
    EXPECT_EQ(!d.chunks.empty() && d.chunks.back().Done, c.want_final_chunk) << c.name;

    // The stream is queued again because each call uses up one answer. Chat has no pieces to show,
    // so where ChatStream ends without a final chunk it must return an error.
    fake_->Enqueue(c.stream);
    Result<Response> r = Provider()->Chat(Background(), UserSays("q"), {}, "m", 0, 0);
    EXPECT_EQ(r.ok(), c.want_final_chunk) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(Is(r.err(), ErrIncompleteStream), c.want_truncated) << c.name;
    }
  }
}

TEST_F(OpenAIProviderTest, ErrorStatusesBecomeAPIErrorsWithoutSecrets) {
  struct Case {
    int status;
    std::string body;
    std::string want_text;
  };
  const std::string key(kKey);
  // The 401 text leaves out the endpoint's own message. For 500 the wanted text is empty, which
  // skips that comparison and leaves the check that the echoed key is gone from both message and
  // body.
  std::vector<Case> cases = {
      {404, "model missing", "API error 404: model missing"},
      {401, "bad key", "model provider authentication failed (HTTP 401)"},
      {500, "upstream said: invalid key " + key + " and Bearer " + key, ""},
  };
  for (const Case& c : cases) {
    // An error status has to be reported by the call itself in both ways of asking, before any
    // reader exists.
    for (bool stream : {true, false}) {
      fake_->Enqueue(OpenAIErrorAnswer(c.status, c.body, "7", "req-9"));
      Error err;
      auto p = Provider();
      if (stream) {
        err = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0).err();
      } else {
        err = p->Chat(Background(), UserSays("q"), {}, "m", 0, 0).err();
      }
      const APIError* api = As<APIError>(err);
      ASSERT_NE(api, nullptr) << err.Message();
      EXPECT_EQ(api->StatusCode, c.status);
      if (!c.want_text.empty()) {
        EXPECT_EQ(err.Message(), c.want_text);
      }
      EXPECT_EQ(err.Message().find(key), std::string::npos) << err.Message();
      // Body is checked apart from the message, since a caller may log or show it directly.
      EXPECT_EQ(api->Body.find(key), std::string::npos) << api->Body;
    }
  }
  // A huge error body is read only up to its limit.
  fake_->Enqueue(OpenAIErrorAnswer(502, std::string(1 << 20, 'x')));
  Error err = Provider()->Chat(Background(), UserSays("q"), {}, "m", 0, 0).err();
  const APIError* api = As<APIError>(err);
  ASSERT_NE(api, nullptr);
  // The answer is 1 MiB of text, so it runs to the limit unless the limit itself is larger.
  EXPECT_LE(api->Body.size(), kMaxErrorBodyBytes);
}

// The answer starts as a normal stream, so the status cannot tell of the failure. It is derived
// from the envelope's type instead: rate_limit_error gives 429 and the category rate_limited. The
// request id comes from the response header, as the envelope has none.
TEST_F(OpenAIProviderTest, ErrorEnvelopeInsideTheStream) {
  fake_->Enqueue(OpenAIStream()
                     .SetHeader("X-Request-ID", "req-header")
                     .Content("a")
                     .ErrorEnvelope(R"({"type":"rate_limit_error","message":"slow down"})"));
  auto p = Provider();
  auto reader = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0);
  ASSERT_TRUE(reader.ok());
  Drained d = Drain(**reader);
  // Text received before the error is still delivered.
  EXPECT_EQ(d.Content(), "a");
  const APIError* api = As<APIError>(d.err);
  ASSERT_NE(api, nullptr) << d.err.Message();
  EXPECT_EQ(api->StatusCode, 429);
  EXPECT_EQ(api->Category, "rate_limited");
  EXPECT_EQ(api->RequestID, "req-header");
}

TEST_F(OpenAIProviderTest, CancellationEndsTheStreamAndTheConnection) {
  Gate first_sent;
  // The comments go on until the client is gone, so the first answer never ends by itself and
  // cancelling is the only way out.
  fake_->Enqueue(OpenAIStream().Content("a").Signal(first_sent).KeepAliveUntilGone(10ms));
  fake_->Enqueue(OpenAIStream().Content("b").Finish("stop").Done());
  auto p = Provider();
  auto [ctx, cancel] = WithCancel(Background());
  auto reader = p->ChatStream(ctx, UserSays("q"), {}, "m", 0, 0);
  ASSERT_TRUE(reader.ok());
  std::optional<StreamChunk> first = (*reader)->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Content, "a");
  cancel();
  Drained d = Drain(**reader);
  // The cause can still be found with Is although the message has the prefix of a failed read.
  EXPECT_TRUE(Is(d.err, Canceled)) << d.err.Message();
  EXPECT_EQ(d.err.Message().rfind("read stream: ", 0), 0u) << d.err.Message();

  // The abandoned connection is gone: the next call opens another one.
  auto next = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(Drain(**next).err);
  // Connections are counted from 1. A 2 shows that the cancelled one, with its answer unfinished,
  // was not used again.
  EXPECT_EQ(fake_->Requests().back().connection, 2);
}

TEST_F(OpenAIProviderTest, AnAbandonedReaderDoesNotKeepItsProducer) {
  // The reader takes one piece and walks away without cancelling: the producer blocks on a full
  // queue, no chunk restarts the watchdog, and the watchdog ends the producer.
  OpenAIStream many;
  // Far more pieces than the queue is meant to hold, and Hang keeps the connection open after
  // them, so the producer cannot finish by itself.
  for (int i = 0; i < 200; ++i) many.Content("x");
  fake_->Enqueue(many.Hang());
  auto p = Provider(300ms);
  auto reader = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE((*reader)->Next());
  clock_.Advance(300ms);
  std::vector<StreamChunk> rest;
  while (auto c = (*reader)->Next()) rest.push_back(std::move(*c));
  // One of the 200 pieces was taken above, so 199 left would mean that the producer had delivered
  // them all.
  EXPECT_LT(rest.size(), 199u);  // the producer did not go on once the queue had room
  // Ended while waiting to send: no error of its own. (Had the expiry caught it still reading
  // the first pieces, the read's failure is the idle error.)
  Error err = (*reader)->Err();
  EXPECT_TRUE(!err || IsStreamIdleTimeout(err)) << err.Message();
}

TEST_F(OpenAIProviderTest, DestroyingTheProviderEndsItsStreams) {
  fake_->Enqueue(OpenAIStream().Content("a").Hang());
  auto p = Provider(300s);
  auto reader = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE((*reader)->Next());
  // The reader outlives its provider and must still be usable: it reports the end and the reason
  // instead of waiting for a producer that no longer exists.
  p.reset();  // cancels the stream and joins its producer, long before the idle span
  EXPECT_FALSE((*reader)->Next());
  EXPECT_TRUE(Is((*reader)->Err(), Canceled)) << (*reader)->Err().Message();
}

// The body's text looks like a quota problem. The error carries a fixed text instead, so the words
// of a wrongly typed answer neither reach the caller nor close the quota gate.
TEST_F(OpenAIProviderTest, JSONWhereAStreamWasExpected) {
  fake_->Enqueue(testutil::OpenAIJSONAnswer(
      R"({"choices":[{"message":{"content":"insufficient balance"}}]})"));
  fake_->Enqueue(testutil::OpenAIJSONAnswer(
      R"({"choices":[{"message":{"content":"insufficient balance"}}]})"));
  auto p = Provider();
  // Both calls use one provider; had the first been taken for a quota error, the second would have
  // been refused without reaching the endpoint.
  Error stream_err = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0).err();
  Error chat_err = p->Chat(Background(), UserSays("q"), {}, "m", 0, 0).err();
  for (const Error& err : {stream_err, chat_err}) {
    const APIError* api = As<APIError>(err);
    ASSERT_NE(api, nullptr) << err.Message();
    EXPECT_EQ(api->Body, "expected event stream, received JSON");
    EXPECT_FALSE(IsQuotaError(err));
  }
}

TEST_F(OpenAIProviderTest, AQuotaAnswerClosesTheEndpointUntilARetryProbe) {
  // A key of its own: the gate is process-wide per base and key.
  auto p = std::make_shared<OpenAIProvider>("sk-quota-test", fake_->BaseURL(), nullptr,
                                            newProviderHTTPClient(fake_->BaseURL()), 30s);
  // The quota error arrives inside a stream that began well, so the gate has to react to the end
  // of a stream and not just to an error status.
  fake_->Enqueue(OpenAIStream().Content("a").ErrorEnvelope(
      R"({"type":"insufficient_quota","message":"no balance"})"));
  auto reader = p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0);
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(IsQuotaError(Drain(**reader).err));
  EXPECT_TRUE(QuotaBlocked(*p));

  // Refused without reaching the endpoint, by both calls.
  EXPECT_TRUE(IsQuotaError(p->ChatStream(Background(), UserSays("q"), {}, "m", 0, 0).err()));
  EXPECT_TRUE(IsQuotaError(p->Chat(Background(), UserSays("q"), {}, "m", 0, 0).err()));
  // Still the one request from the start: the two refused calls sent nothing, and no answer was
  // queued for them.
  EXPECT_EQ(fake_->Requests().size(), 1u);

  // A retried turn probes once; its success opens the gate.
  fake_->Enqueue(OpenAIStream().Content("ok").Finish("stop").Done());
  // The context marks the call as a retry, which lets it pass the closed gate once. Without the
  // mark it would be refused like the two before.
  Result<Response> probe = p->Chat(WithQuotaRetry(Background()), UserSays("q"), {}, "m", 0, 0);
  ASSERT_TRUE(probe.ok()) << probe.err().Message();
  EXPECT_FALSE(QuotaBlocked(*p));
}

// ---- The HTTP log ----

TEST_F(OpenAIProviderTest, HTTPLogOfModelCalls) {
  // A streamed call and a failed one write to the same file, so the checks below also show that
  // the second entry does not overwrite the first.
  Result<std::string> dir = MkdirTemp("", "openai-log-*");
  ASSERT_TRUE(dir.ok());
  const std::string path = *dir + "/http.log";
  // The path travels in the context, so logging is chosen per call and not per provider.
  Context ctx = WithHTTPLogPath(Background(), path);

  fake_->Enqueue(OpenAIStream().Content("hello").Finish("stop").Done());
  fake_->Enqueue(OpenAIErrorAnswer(400, "bad request"));
  auto p = Provider();
  auto reader = p->ChatStream(ctx, UserSays("q"), {}, "m", 0, 0);
  ASSERT_TRUE(reader.ok());
  ASSERT_FALSE(Drain(**reader).err);
  ASSERT_FALSE(p->Chat(ctx, UserSays("q"), {}, "m", 0, 0).ok());

  Result<FileInfo> info = Stat(path);
  ASSERT_TRUE(info.ok());
  // Prompts and answers end up in this file, so nobody but its owner may read or write it.
  EXPECT_EQ(info->Perm(), 0600u);
  Result<std::string> log = ReadFile(path);
  ASSERT_TRUE(log.ok());
  const std::string url = fake_->BaseURL() + "/chat/completions";
  // The request entry shows the method, the URL, the stream flag and then the body. The headers
  // are missing from it, which is what keeps the key out.
  EXPECT_NE(log->find(">>>>>>>> REQUEST >>>>>>>>\nPOST " + url + "\nstream=true\n{\"model\":\"m\""),
            std::string::npos)
      << *log;
  // The answer is logged as the raw lines of the stream, up to and including the DONE line.
  EXPECT_NE(log->find("<<<<<<<< RESPONSE <<<<<<<<\ndata: "), std::string::npos);
  EXPECT_NE(log->find("data: [DONE]"), std::string::npos);
  EXPECT_NE(log->find("<<<<<<<< RESPONSE (HTTP 400 ERROR) <<<<<<<<\nbad request\n"),
            std::string::npos);
  EXPECT_EQ(log->find(kKey), std::string::npos);
  EXPECT_EQ(log->find("Authorization"), std::string::npos);
  // Entries start with a line feed and a local time stamp.
  EXPECT_EQ(log->substr(0, 2), "\n[");
  // After the line feed and the bracket, positions 2 to 20 hold a stamp of 19 characters, so the
  // closing bracket must be at 21.
  EXPECT_EQ(log->substr(21, 3), "] >");
}

}  // namespace
}  // namespace quelt::provider
