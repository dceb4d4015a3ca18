/*
 * Tests the summary requests from the text helpers up to whole calls. The plain tests check marker
 * recognition, transcript format, shortening and error classes on values alone. The fixture tests
 * send through an OpenAI provider pointed at a fake server, which plays queued answers in order
 * and records request bodies; the assertions read those bodies back as JSON. Back-off runs on a
 * FakeClock, so a test that expects retries makes the call on a second thread and advances the
 * clock itself once that thread is waiting.
 */
#include "agent/agentctx/summary_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/summary_content.h"
#include "cloudnet/network_error.h"
#include "provider/anthropic_stream.h"
#include "provider/api_error.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"

namespace quelt::agentctx {
namespace {

using namespace std::chrono_literals;
using provider::ContentPart;
using provider::Message;
using testutil::OpenAIErrorAnswer;
using testutil::OpenAIStream;

// A working history: rounds of a user request, an assistant tool call, a long tool result and a
// screenshot the user attached every third round.
std::vector<Message> History(int rounds) { return testing::RequestRounds(rounds, 4000, false); }

Message Summary(std::string text) {
  return Message{.Role = "user", .Content = "[Conversation Summary]\n" + std::move(text)};
}

OpenAIStream Answer(std::string_view text) {
  OpenAIStream s;
  if (!text.empty()) s.Content(text);
  s.Finish("stop").Done();
  return s;
}

class SummaryRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok()) << fake.err().Message();
    fake_ = std::move(*fake);
    provider_ = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
  }

  // The messages of every request the fake received.
  std::vector<nlohmann::json> Sent() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake_->Requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  CompactOptions Options(bool no_shared_prefix = false) const {
    return CompactOptions{.Provider = provider_, .Model = "m", .NoSharedPrefix = no_shared_prefix};
  }

  // Shared with the calling threads; time stands still until a test advances it.
  FakeClock clock_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<provider::Provider> provider_;
};

TEST(SummaryContentTest, Markers) {
  // The marker must open the trimmed text: one after "handoff:" does not count, nor does a bracket
  // left open straight after "Summary".
  const std::pair<const char*, bool> cases[] = {
      {"[Conversation Summary]\nx", true}, {"  \n[Conversation Summary of turns 1-9] x", true},
      {"[Codex Context Summary] x", true}, {"handoff: [Codex Context Summary] x", false},
      {"[Conversation Summary", false},    {"plain", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isContextSummaryContent(text), want) << text;
}

TEST(SummaryTranscriptTest, Format) {
  // 1 + 5 bytes a round, so the cut at 2000 bytes lands inside a euro sign at 1998.
  std::string long_text = "x";
  while (long_text.size() < 3000) long_text += "ab€";
  const std::vector<Message> messages = {
      Summary("earlier"),
      Message{.Role = "assistant",
              .ToolCalls = {{.Function = {.Name = "exec", .Arguments = std::string(1500, 'a')}}}},
      Message{.Role = "tool", .Content = "ok", .Name = "read_file"},
      Message{.Role = "tool", .Content = "anon"},
      Message{.Role = "user", .Content = long_text},
  };
  // The summary has no line here, and the assistant message, having no text, gives just its call.
  // In the long text the 400th repeat starts at byte 1996 and its euro sign fills bytes 1998 to
  // 2000, so the cut falls back to 1998.
  const std::string want_body = "[assistant tool_call:exec] " + std::string(1000, 'a') + "...\n" +
                                "[tool:read_file] ok\n"
                                "[tool] anon\n"
                                "[user] " +
                                long_text.substr(0, 1998) + "...\n";
  EXPECT_EQ(formatMessagesForSummary(messages), want_body);
  // The summary's own marker stays after the "[previous summary]" label, and the truncation line
  // comes before everything.
  EXPECT_EQ(summaryTranscript(messages, false),
            "[previous summary] [Conversation Summary]\nearlier\n" + want_body);
  EXPECT_EQ(summaryTranscript(messages, true),
            "[earlier conversation truncated for compaction retry]\n[previous summary] "
            "[Conversation Summary]\nearlier\n" +
                want_body);
}

TEST(SummaryTranscriptTest, DropOldest) {
  auto numbered = [](int n, bool summary_first) {
    std::vector<Message> out;
    if (summary_first) out.push_back(Summary("s"));
    for (int i = 0; i < n; ++i)
      out.push_back(Message{.Role = "user", .Content = std::to_string(i)});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<std::string> want_first_two;
    size_t want_size;
  };
  // In the third case the leading summary is set aside, the other ten lose 10 / 5 = 2, and 1 + 8 =
  // 9 remain. In the last, two messages are too few to protect the summary, so it is the one
  // dropped.
  const Case cases[] = {
      {"eleven lose two", numbered(11, false), {"2", "3"}, 9},
      {"nine lose one", numbered(9, false), {"1", "2"}, 8},
      {"summary stays, two of ten go", numbered(10, true), {"[Conversation Summary]\ns", "2"}, 9},
      {"a summary among two is not kept", numbered(1, true), {"0"}, 1},
  };
  for (const Case& c : cases) {
    const std::vector<Message> out = dropOldestForSummary(c.in);
    ASSERT_EQ(out.size(), c.want_size) << c.name;
    for (size_t i = 0; i < c.want_first_two.size(); ++i) {
      EXPECT_EQ(out[i].Content, c.want_first_two[i]) << c.name;
    }
  }
}

Error API(int status, std::string body = "x", bool context_length = false) {
  provider::APIError e = provider::NewAPIError(status, std::move(body));
  // Set after construction, so the case decides the mark whatever NewAPIError made of the body.
  e.ContextLengthExceeded = context_length;
  return MakeError<provider::APIError>(std::move(e));
}

TEST(SummaryErrorTest, Classification) {
  struct Case {
    const char* name;
    Error err;
    bool too_long;
    bool retryable;
  };
  // No case is both too long and retryable: such a request must be shortened, not repeated. The
  // quota case shares status 429 with a retryable one and differs in its body, which pins the
  // order of checks in retryableSummaryError.
  const Case cases[] = {
      {"503", API(503), false, true},
      {"429", API(429), false, true},
      {"400", API(400), false, false},
      {"401", API(401), false, false},
      {"403", API(403), false, false},
      {"quota", API(429, "insufficient_quota"), false, false},
      {"unknown model", API(404, "model_not_found"), false, false},
      {"context length marked", API(400, "x", true), true, false},
      {"413", API(413), true, false},
      {"413 marked as context length", API(413, "x", true), true, false},
      {"text", NewError("This model's maximum context length is 8192"), true, false},
      {"cancelled", Wrap(Canceled, "call"), false, false},
      {"deadline", DeadlineExceeded, false, false},
      {"overloaded stream",
       MakeError<provider::AnthropicStreamError>("overloaded_error", NewError("o")), false, true},
      {"invalid stream request",
       MakeError<provider::AnthropicStreamError>("invalid_request_error", NewError("i")), false,
       false},
      {"incomplete stream", Wrap(provider::ErrIncompleteStream, "read"), false, true},
      {"network timeout",
       MakeError<cloudnet::Error>(std::string(cloudnet::kCodeNetworkTimeout), NewError("t")), false,
       true},
      {"anything else", NewError("boom"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summaryRequestTooLong(c.err), c.too_long) << c.name;
    EXPECT_EQ(retryableSummaryError(c.err), c.retryable) << c.name;
  }
}

TEST_F(SummaryRequestTest, ChoosesTheWay) {
  const std::vector<Message> full = History(4);
  // The transcript covers these six messages, while the shared request must carry all of full; the
  // size of the sent request therefore tells the ways apart.
  const std::vector<Message> older(full.begin(), full.begin() + 6);
  const std::vector<provider::Tool> tools = {
      {.Type = "function",
       .Function = {.Name = "read_file", .Parameters = json::RawMessage("{}")}}};
  // The loop's builder: answers only for the very list it was built for.
  const std::vector<Message>* built_for = &full;
  SummaryRequestBuilder builder = [&](const std::vector<Message>& history) {
    if (&history != built_for) return SummaryRequest{};
    return SummaryRequest{.messages = history, .tools = tools, .ok = true};
  };
  const std::vector<Message> equal_copy = full;

  struct Case {
    const char* name;
    Context ctx;
    const std::vector<Message>* history;
    bool no_shared_prefix;
    bool want_shared;
  };
  // Each refusal has its own cause: the option, an empty builder that WithSummaryRequest does not
  // attach, and a list the builder does not know.
  const Case cases[] = {
      {"builder accepts", WithSummaryRequest(Background(), builder), &full, false, true},
      {"no shared prefix", WithSummaryRequest(Background(), builder), &full, true, false},
      {"no builder", WithSummaryRequest(Background(), nullptr), &full, false, false},
      {"an equal list is not the same list", WithSummaryRequest(Background(), builder), &equal_copy,
       false, false},
  };
  for (const Case& c : cases) {
    // The fake lives through the whole loop, so each case counts from the requests already sent.
    const size_t before = fake_->Requests().size();
    fake_->Enqueue(Answer("  the summary \n"));
    Result<std::string> got =
        requestSummary(c.ctx, *c.history, older, Options(c.no_shared_prefix), clock_);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().Message();
    EXPECT_EQ(*got, "the summary") << c.name;
    const std::vector<nlohmann::json> sent = Sent();
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    const nlohmann::json& req = sent.back();
    EXPECT_EQ(req["temperature"], 0.3) << c.name;
    if (c.want_shared) {
      ASSERT_EQ(req["messages"].size(), full.size() + 1) << c.name;
      EXPECT_EQ(req["messages"].back()["content"], kSummaryCheckpointMessage) << c.name;
      EXPECT_EQ(req["tools"].size(), 1u) << c.name;
    } else {
      ASSERT_EQ(req["messages"].size(), 2u) << c.name;
      EXPECT_EQ(req["messages"][0]["content"], kTranscriptSummarySystemMessage) << c.name;
      const std::string user = req["messages"][1]["content"];
      EXPECT_EQ(user, "Summarize this conversation:\n\n" + summaryTranscript(older, false) + "\n" +
                          std::string(kSummarySectionInstructions))
          << c.name;
      EXPECT_FALSE(req.contains("tools")) << c.name;
    }
  }
}

TEST_F(SummaryRequestTest, SharedPrefixWithoutTextFallsBackToTranscript) {
  const std::vector<Message> full = History(3);
  const std::vector<Message> older(full.begin(), full.begin() + 3);
  // An answer made of two tool calls and no text, used for both shared-prefix attempts below.
  OpenAIStream calls;
  calls.ToolCall(0, "a", "read_file", "{}").ToolCall(1, "b", "read_file", "{}");
  calls.Finish("tool_calls").Done();
  fake_->Enqueue(calls);
  const std::vector<Message>* built_for = &full;
  // Fills in the messages even when refusing; requestSummary looks at ok first and ignores them.
  Context ctx = WithSummaryRequest(Background(), [&](const std::vector<Message>& history) {
    return SummaryRequest{.messages = history, .ok = &history == built_for};
  });

  // Called directly first, to see the error that requestSummary would just log.
  Result<std::string> shared = sharedPrefixSummary(ctx, *provider_, full, {}, "m", clock_);
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.err().Message(), "shared-prefix summary returned no text (tool calls: 2)");

  fake_->Enqueue(calls);
  fake_->Enqueue(Answer("from the transcript"));
  Result<std::string> got = requestSummary(ctx, full, older, Options(), clock_);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(*got, "from the transcript");
  // One direct shared request, then a shared and a transcript request from requestSummary.
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(SummaryRequestTest, EmptyTranscriptAnswerFails) {
  fake_->Enqueue(Answer(" \n "));
  Result<std::string> got = transcriptSummary(Background(), *provider_, History(2), "m", clock_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().Message(), "summary returned no text");
}

TEST_F(SummaryRequestTest, TranscriptTooLongShrinksAFifthAtATime) {
  // A 413 is not retried by chatSummaryWith, so these four answers meet four transcripts: the
  // first and its three shortenings.
  for (int i = 0; i < 4; ++i) fake_->Enqueue(OpenAIErrorAnswer(413, R"({"error":"too big"})"));
  std::vector<Message> older = History(4);
  // Fixes the starting size, on which the expected 11, 9, 8 and 7 depend: 11 / 5 = 2, then 9 / 5
  // and 8 / 5 give 1.
  older.resize(11);
  Result<std::string> got = transcriptSummary(Background(), *provider_, older, "m", clock_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(provider::IsRequestTooLarge(got.err())) << got.err().Message();
  const std::vector<nlohmann::json> sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  // 11 messages, then 9, 8 and 7.
  std::vector<Message> current = older;
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string user = sent[i]["messages"][1]["content"];
    EXPECT_EQ(user.find("Summarize this conversation:\n\n" + summaryTranscript(current, i > 0)), 0u)
        << i;
    EXPECT_EQ(user.find(kTranscriptTruncatedLine) != std::string::npos, i > 0) << i;
    current = dropOldestForSummary(current);
  }
}

TEST_F(SummaryRequestTest, RetriesTransientFailuresOnTheClock) {
  fake_->Enqueue(OpenAIErrorAnswer(503, R"({"error":"busy"})"));
  fake_->Enqueue(OpenAIErrorAnswer(503, R"({"error":"busy"})"));
  fake_->Enqueue(Answer("done"));
  // Starts as an error, so the check below cannot pass unless the call assigned its result.
  Result<provider::Response> got = NewError("not run");
  // On its own thread because the call blocks in the back-off until this thread moves the clock.
  std::thread call([&] { got = chatSummary(Background(), *provider_, History(1), "m", clock_); });
  for (auto backoff : {750ms, 1500ms}) {
    // An empty error means the call is asleep; advancing earlier would move the clock before the
    // wait had begun.
    ASSERT_FALSE(clock_.BlockUntilWaiters(1, Background()));
    const size_t sent = fake_->Requests().size();
    // One millisecond short must leave the call asleep, and the last one wakes it, which pins the
    // wait exactly.
    clock_.Advance(backoff - 1ms);
    EXPECT_EQ(clock_.Waiters(), 1u) << "woke before " << backoff.count() << "ms";
    clock_.Advance(1ms);
    // Waits until the next attempt has reached the fake, so the next round does not mistake the
    // old wait for the new one.
    ASSERT_FALSE(fake_->WaitForRequests(Background(), sent + 1));
  }
  call.join();
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->Content, "done");
  EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(SummaryRequestTest, GivesUpAfterThreeOrAtOnce) {
  // The numbered texts tell the attempts apart, so "busy 2" below shows that the last error is
  // returned.
  for (int i = 0; i < 3; ++i)
    fake_->Enqueue(OpenAIErrorAnswer(503, "{\"error\":\"busy " + std::to_string(i) + "\"}"));
  Result<provider::Response> got = NewError("not run");
  std::thread call([&] { got = chatSummary(Background(), *provider_, History(1), "m", clock_); });
  // Three attempts have two waits between them; 2 s covers both the 750 ms and the 1500 ms one.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(clock_.BlockUntilWaiters(1, Background()));
    clock_.Advance(2s);
  }
  call.join();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err().Message().find("busy 2"), std::string::npos) << got.err().Message();
  EXPECT_EQ(Sent().size(), 3u);

  // A credentials failure is not retried, so this call does not sleep and can run on the test's
  // own thread.
  fake_->Enqueue(OpenAIErrorAnswer(401, R"({"error":"no"})"));
  got = chatSummary(Background(), *provider_, History(1), "m", clock_);
  EXPECT_TRUE(provider::IsAuthError(got.err()));
  EXPECT_EQ(Sent().size(), 4u);
}

TEST_F(SummaryRequestTest, CancelDuringBackoff) {
  fake_->Enqueue(OpenAIErrorAnswer(503, R"({"error":"busy"})"));
  auto [ctx, cancel] = WithCancel(Background());
  Result<provider::Response> got = NewError("not run");
  // The init-capture copies the context out of the structured binding.
  std::thread call([&, ctx = ctx] { got = chatSummary(ctx, *provider_, History(1), "m", clock_); });
  // Cancels only once the call is asleep, so it is the back-off that gets interrupted and not the
  // request.
  ASSERT_FALSE(clock_.BlockUntilWaiters(1, Background()));
  cancel();
  call.join();
  // The context's error comes back, not the 503 that led to the wait.
  EXPECT_TRUE(Is(got.err(), Canceled)) << got.err().Message();
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace quelt::agentctx
