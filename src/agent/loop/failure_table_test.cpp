// The failure table of the turn loop's model calls, against the fake OpenAI-compatible and
// Anthropic endpoints: what each failure costs in requests and waits, and which error event and
// visible text end the run.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/events/events.h"
#include "agent/loop/model_call.h"
#include "agent/loop/provider_failure.h"
#include "agent/loop/reply_failures.h"
#include "agent/testing/loop_test_clock.h"
#include "protocol/turn_events.h"
#include "provider/anthropic.h"
#include "provider/error_envelope.h"
#include "provider/openai.h"
#include "testutil/fake_anthropic.h"
#include "testutil/fake_openai.h"

namespace quelt::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testutil::AnthropicErrorAnswer;
using testutil::AnthropicEvents;
using testutil::OpenAIErrorAnswer;
using testutil::OpenAIStream;
using testutil::ResponseScript;

// Picks the server a row talks to. For kClosedPort a fake server is started for its address and
// then stopped, so connections to that address fail.
enum class Endpoint { kOpenAI, kAnthropic, kClosedPort };

// A complete reply: text, finish reason and end mark. The rows for broken streams leave some of
// these out through OpenAIStreamOf.
ResponseScript OpenAIAnswer(std::string_view text) {
  OpenAIStream s;
  s.Content(text).Finish("stop").Done();
  return s.Script();
}
ResponseScript AnthropicAnswer(std::string_view text) {
  return AnthropicEvents()
      .MessageStart()
      .Text(0, {std::string(text)})
      .MessageDelta("end_turn", 1)
      .MessageStop()
      .Script();
}
// Runs build on a fresh stream and scripts just what it wrote. An empty build therefore gives a
// stream with neither text nor end mark.
ResponseScript OpenAIStreamOf(const std::function<void(OpenAIStream&)>& build) {
  OpenAIStream s;
  build(s);
  return s.Script();
}

// The message the run's error event carries, given the call's error.
using MessageFor = std::function<std::string(const Error&)>;
MessageFor Fixed(std::string text) {
  return [text](const Error&) { return text; };
}

// One failure and what it must cost. The answers are queued in order. success picks the branch:
// when it is set, code, message and partial are not looked at; when it is absent, they describe
// the error event and the text that is saved.
struct Row {
  std::string name;
  Endpoint endpoint;
  std::vector<ResponseScript> answers;
  std::string auth;
  // A reply that ends well: its content; otherwise the error event and partial text.
  std::optional<std::string> success;
  // Compared even when empty: invalid JSON in an Anthropic stream ends the run with no code.
  std::string code;
  MessageFor message;
  std::string partial;
  // The count loopChatWithBudget reports, not the attempts to connect. After a 503 each retry adds
  // one, so two waits go with three requests, but the closed port row has five waits and counts
  // one request.
  int requests = 0;
  // Compared exactly and in order; an empty list means the call must not wait at all.
  std::vector<nanoseconds> waits;
};

class FailureTableTest : public ::testing::Test {
 protected:
  // Holds what the checks need after Run returns, when the fake servers, the clock and the channel
  // are gone. step keeps its default value when the call succeeded.
  struct Outcome {
    ModelCallResult call;
    ReplyStep step;
    int requests = 0;
    std::vector<std::shared_ptr<protocol::EventError>> errors;
    std::vector<provider::Message> history;
    std::vector<nanoseconds> waits;
  };

  // Plays one row: queue the answers, make one budgeted call, pass a failure to failedCall, then
  // collect events and waits. The servers are declared before the configuration that holds the
  // provider, so they outlive it and are still there when failedCall runs.
  Outcome Run(const Row& row) {
    std::unique_ptr<testutil::FakeOpenAI> openai;
    std::unique_ptr<testutil::FakeAnthropic> anthropic;
    LoopConfig cfg;
    cfg.Model = "m";
    cfg.MaxTokens = 1024;
    cfg.MaxIterations = 150;
    cfg.ProviderAuth = row.auth;
    switch (row.endpoint) {
      case Endpoint::kOpenAI: {
        openai = std::move(*testutil::NewFakeOpenAI());
        for (const ResponseScript& a : row.answers) openai->Enqueue(a);
        // A short idle limit, so a stalled stream fails soon.
        cfg.Provider = std::make_shared<provider::OpenAIProvider>("k", openai->BaseURL(), nullptr,
                                                                  nullptr, milliseconds(300));
        break;
      }
      case Endpoint::kAnthropic:
        anthropic = std::move(*testutil::FakeAnthropic::Start());
        for (const ResponseScript& a : row.answers) anthropic->Enqueue(a);
        cfg.Provider = provider::NewAnthropic("k", anthropic->BaseURL());
        break;
      case Endpoint::kClosedPort: {
        openai = std::move(*testutil::NewFakeOpenAI());
        // The address is copied before Stop and reaches the provider afterwards, so its first
        // connection already meets a closed port.
        const std::string base = openai->BaseURL();
        openai->Stop();
        cfg.Provider = provider::NewOpenAI("k", base, nullptr);
        break;
      }
    }
    // The loop waits through this clock, which keeps the list of waits. Retry-After dates are
    // measured against it too: the row with a date 5 seconds past midnight expects a wait of 5
    // seconds, so the clock has to start at that midnight.
    SteppingClock clock;
    // Nothing reads the channel until the call and failedCall have returned, so its 1024 places
    // have to hold all events of one row.
    Chan<MutableEventPtr> events(1024);
    Context ctx =
        WithLoopClock(ContextWithChatEvents(ContextWithOpID(Background(), "op"), events), clock);
    Outcome out;
    provider::Message user;
    user.Role = "user";
    user.Content = "hi";
    out.call = loopChatWithBudget(ctx, cfg, {user}, {}, out.requests);
    tokenUsageState tokens;
    // failedCall saves the visible error through this history, which is how out.history gets its
    // one message. The 4 is tied to no row; being other than 0, it shows that the result carries
    // the run's count.
    ReplyRunState run{.history = out.history, .tokenState = tokens, .totalToolCalls = 4};
    if (out.call.second) out.step = failedCall(ctx, cfg, run, out.call);
    // TryRecv gives nothing once the channel is empty, which ends the loop without closing it.
    // Events other than errors are dropped.
    while (std::optional<MutableEventPtr> e = events.TryRecv()) {
      if (auto err = std::dynamic_pointer_cast<protocol::EventError>(*e)) out.errors.push_back(err);
    }
    out.waits = clock.Waits();
    return out;
  }
};

TEST_F(FailureTableTest, FailuresAgainstTheFakeEndpoints) {
  // Run sets no language, so expecting this one also fixes the default.
  const std::string zh = "zh-CN";
  // The rows show where retrying stops. A 503, or a stream that stalls or breaks off before any
  // text, is tried again after 750 ms and then 1500 ms, three requests at most; once text has
  // come, the same break ends the run after one request. Retry-After replaces those waits when
  // short, 2 or 5 seconds here, while 120 seconds or a day ends the run without waiting. The
  // closed port has its own waits, 1 + 2 + 4 + 8 + 15 = 30 seconds.
  const std::vector<Row> rows = {
      {.name = "openai 503, 503, success",
       .endpoint = Endpoint::kOpenAI,
       .answers = {OpenAIErrorAnswer(503, "{}"), OpenAIErrorAnswer(503, "{}"),
                   OpenAIAnswer("done")},
       .success = "done",
       .requests = 3,
       .waits = {milliseconds(750), milliseconds(1500)}},
      {.name = "anthropic 503, 503, success",
       .endpoint = Endpoint::kAnthropic,
       .answers = {AnthropicErrorAnswer(503, "overloaded_error", "busy"),
                   AnthropicErrorAnswer(503, "overloaded_error", "busy"), AnthropicAnswer("done")},
       .success = "done",
       .requests = 3,
       .waits = {milliseconds(750), milliseconds(1500)}},
      {.name = "429 with Retry-After 2 seconds",
       .endpoint = Endpoint::kAnthropic,
       .answers = {AnthropicErrorAnswer(429, "rate_limit_error", "slow", "", "2"),
                   AnthropicAnswer("done")},
       .success = "done",
       .requests = 2,
       .waits = {seconds(2)}},
      {.name = "429 with Retry-After as an HTTP date 5 seconds ahead",
       .endpoint = Endpoint::kAnthropic,
       .answers = {AnthropicErrorAnswer(429, "rate_limit_error", "slow", "",
                                        "Mon, 01 Jan 2024 00:00:05 GMT"),
                   AnthropicAnswer("done")},
       .success = "done",
       .requests = 2,
       .waits = {seconds(5)}},
      {.name = "429 with Retry-After 120 seconds",
       .endpoint = Endpoint::kAnthropic,
       .answers = {AnthropicErrorAnswer(429, "rate_limit_error", "slow", "", "120")},
       .code = "provider_retry_timeout",
       .message = [zh](const Error& err) { return providerServiceFailureMessage(err, zh); },
       .requests = 1},
      {.name = "429 with Retry-After as an HTTP date a day ahead",
       .endpoint = Endpoint::kAnthropic,
       .answers = {AnthropicErrorAnswer(429, "rate_limit_error", "slow", "",
                                        "Tue, 02 Jan 2024 00:00:00 GMT")},
       .code = "provider_retry_timeout",
       .message = [zh](const Error& err) { return providerServiceFailureMessage(err, zh); },
       .requests = 1},
      {.name = "401 with an API key",
       .endpoint = Endpoint::kOpenAI,
       .answers = {OpenAIErrorAnswer(401, R"({"error":{"message":"bad key"}})")},
       .code = "provider_request_error",
       .message =
           [zh](const Error& err) { return provider::TemporaryFailureMessageForLanguage(err, zh); },
       .requests = 1},
      {.name = "401 with the account login",
       .endpoint = Endpoint::kOpenAI,
       .answers = {OpenAIErrorAnswer(401, R"({"error":{"message":"expired"}})")},
       .auth = "halvikai",
       .code = "auth_required",
       .message = Fixed("登录已失效，请重新登录后继续使用。"),
       .requests = 1},
      {.name = "a stall after text",
       .endpoint = Endpoint::kOpenAI,
       .answers = {OpenAIStreamOf([](OpenAIStream& s) { s.Content("Partial.").Hang(); })},
       .code = "stream_idle_timeout",
       .message = [zh](const Error& err) { return streamIdleMessage(err, true, zh); },
       .partial = "Partial.",
       .requests = 1},
      {.name = "a stall before any text, three times",
       .endpoint = Endpoint::kOpenAI,
       .answers = {OpenAIStreamOf([](OpenAIStream& s) { s.Hang(); }),
                   OpenAIStreamOf([](OpenAIStream& s) { s.Hang(); }),
                   OpenAIStreamOf([](OpenAIStream& s) { s.Hang(); })},
       .code = "stream_idle_timeout",
       .message = [zh](const Error& err) { return streamIdleMessage(err, false, zh); },
       .requests = 3,
       .waits = {milliseconds(750), milliseconds(1500)}},
      {.name = "a stream cut after text",
       .endpoint = Endpoint::kOpenAI,
       .answers = {OpenAIStreamOf(
           [](OpenAIStream& s) { s.Content("Partial.").CutMidLine("data: {\"cho"); })},
       .code = "stream_connection_lost",
       .message = [zh](const Error&) { return streamTransportMessage(true, zh); },
       .partial = "Partial.",
       .requests = 1},
      {.name = "a stream cut before any text is retried",
       .endpoint = Endpoint::kOpenAI,
       .answers = {OpenAIStreamOf([](OpenAIStream& s) { s.CutMidLine("data: {\"cho"); }),
                   OpenAIAnswer("done")},
       .success = "done",
       .requests = 2,
       .waits = {milliseconds(750)}},
      {.name = "a stream without its end mark after text",
       .endpoint = Endpoint::kOpenAI,
       .answers = {OpenAIStreamOf([](OpenAIStream& s) { s.Content("Partial."); })},
       .code = "stream_incomplete",
       .message = [zh](const Error&) { return incompleteStreamMessage(true, zh); },
       .partial = "Partial.",
       .requests = 1},
      {.name = "streams without their end mark, three times",
       .endpoint = Endpoint::kOpenAI,
       .answers = {OpenAIStreamOf([](OpenAIStream&) {}), OpenAIStreamOf([](OpenAIStream&) {}),
                   OpenAIStreamOf([](OpenAIStream&) {})},
       .code = "stream_incomplete",
       .message = [zh](const Error&) { return incompleteStreamMessage(false, zh); },
       .requests = 3,
       .waits = {milliseconds(750), milliseconds(1500)}},
      {.name = "invalid JSON in an OpenAI stream is skipped",
       .endpoint = Endpoint::kOpenAI,
       .answers = {OpenAIStreamOf([](OpenAIStream& s) {
         // The bad line stands between two good ones, so the expected "ab" shows that reading went
         // on after it. The Anthropic row below ends the run on such a line instead.
         s.Content("a").Data("{not json").Content("b").Finish("stop").Done();
       })},
       .success = "ab",
       .requests = 1},
      {.name = "invalid JSON in an Anthropic stream",
       .endpoint = Endpoint::kAnthropic,
       .answers =
           {AnthropicEvents().MessageStart().Event("content_block_delta", "{not json").Script()},
       .code = "",
       .message = [](const Error& err) { return err.Message(); },
       .requests = 1},
      {.name = "a closed loopback port",
       .endpoint = Endpoint::kClosedPort,
       .code = "provider_unreachable",
       .message = Fixed("无法连接模型服务：网络连接失败。请检查网络连接和代理/VPN 设置后再试。"),
       .requests = 1,
       .waits = {seconds(1), seconds(2), seconds(4), seconds(8), seconds(15)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome out = Run(row);
    const auto& [reply, err] = out.call;
    EXPECT_EQ(out.requests, row.requests);
    EXPECT_EQ(out.waits, row.waits);
    if (row.success) {
      // A failed ASSERT leaves the whole test, so reply is not read after an error, and the later
      // rows do not run either.
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(reply->Content, *row.success);
      EXPECT_TRUE(out.errors.empty());
      continue;
    }
    ASSERT_TRUE(err);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0]->Code, row.code) << err.Message();
    // Built from the very error the call returned, so details the text takes from it agree with
    // the event's.
    const std::string message = row.message(err);
    EXPECT_EQ(out.errors[0]->Message, message);
    EXPECT_EQ(out.errors[0]->ID, "op");
    // The run ends with the partial text, its real tool-call count and the call's error, and the
    // visible error is saved after the partial text.
    ASSERT_TRUE(out.step.end);
    EXPECT_EQ(out.step.result.Content, row.partial);
    EXPECT_EQ(out.step.result.ToolCalls, 4);
    EXPECT_EQ(out.step.err, err);
    ASSERT_EQ(out.history.size(), 1u);
    EXPECT_EQ(out.history[0].Role, "assistant");
    // With the partial text "Partial." the saved message is that text, an empty line and the
    // error; without partial text it opens with the error.
    EXPECT_EQ(out.history[0].Content,
              (row.partial.empty() ? "" : row.partial + "\n\n") + "**错误:** " + message);
  }
}

}  // namespace
}  // namespace quelt::agent
