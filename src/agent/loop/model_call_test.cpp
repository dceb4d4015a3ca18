/*
 * Checks the retry loop from outside: what it returns, how many requests it spends, how long it
 * waits and which events it emits. The fixture points the configuration at fake OpenAI or
 * Anthropic servers, or at a provider scripted in process, and puts a stepping clock and an event
 * queue into the context. A test queues the answers in the order the attempts will take them, runs
 * the call, and then compares the recorded waits and the drained events. The replay filter is also
 * tested alone, with a table of deltas.
 */
#include "agent/loop/model_call.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/events/events.h"
#include "agent/loop/provider_failure.h"
#include "agent/testing/loop_test_clock.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "protocol/turn_events.h"
#include "provider/anthropic.h"
#include "provider/api_error.h"
#include "provider/openai.h"
#include "session/session.h"
#include "testutil/fake_anthropic.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::OpenAIErrorAnswer;
using testutil::OpenAIStream;

// The events of a call in a compact form: "delta:<text>", "reasoning:<text>",
// "status:<attempt>/<max> <message>", "clear", "sub:<text>".
std::vector<std::string> Describe(Chan<MutableEventPtr>& queue) {
  std::vector<std::string> out;
  // Drains what is queued without waiting, so it belongs after the call has returned. Emptying the
  // queue also means that a second call in the same test is judged by its own events.
  while (std::optional<MutableEventPtr> e = queue.TryRecv()) {
    if (auto d = std::dynamic_pointer_cast<protocol::EventAgentMessageDelta>(*e)) {
      out.push_back("delta:" + d->Delta);
    } else if (auto r = std::dynamic_pointer_cast<protocol::EventAgentReasoningDelta>(*e)) {
      out.push_back("reasoning:" + r->Delta);
    } else if (auto s = std::dynamic_pointer_cast<protocol::EventAgentStatus>(*e)) {
      out.push_back(s->Clear ? "clear"
                             : "status:" + std::to_string(s->Attempt) + "/" +
                                   std::to_string(s->MaxAttempts) + " " + s->Message);
    } else if (auto sub = std::dynamic_pointer_cast<protocol::EventSubagentDelta>(*e)) {
      out.push_back("sub:" + sub->Delta);
    } else {
      // An event of an unexpected type stays in the list and makes the comparison fail, where
      // skipping it would hide it.
      out.push_back("other");
    }
  }
  return out;
}

OpenAIStream Answer(std::string_view text) {
  OpenAIStream s;
  s.Content(text).Finish("stop").Done();
  return s;
}

// A provider whose streamed answers are scripted in process: the chunks, then the stream's error.
class ScriptedProvider final : public provider::Provider {
 public:
  // The chunks are delivered first, then err ends the stream; an empty Error scripts a success.
  struct Answer {
    std::vector<provider::StreamChunk> chunks;
    Error err;
  };
  explicit ScriptedProvider(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  Result<provider::Response> Chat(const Context&, const std::vector<provider::Message>&,
                                  const std::vector<provider::Tool>&, const std::string&, int64_t,
                                  double) override {
    // The calls under test go through ChatStream, so reaching this would surface as an error in
    // the test.
    return NewError("not scripted");
  }
  Result<std::shared_ptr<provider::StreamReader>> ChatStream(const Context&,
                                                             const std::vector<provider::Message>&,
                                                             const std::vector<provider::Tool>&,
                                                             const std::string&, int64_t,
                                                             double) override {
    // More attempts than scripted answers give an error on opening, not a read past the end of the
    // vector.
    if (next_ >= answers_.size()) return NewError("no scripted answer");
    const Answer& a = answers_[next_++];
    // The chunks are queued before anyone reads, so the queue needs room for the whole script at
    // once.
    Chan<provider::StreamChunk> queue(a.chunks.size() + 1);
    for (const provider::StreamChunk& c : a.chunks) queue.TrySend(c);
    std::shared_ptr<provider::StreamReader> reader = provider::NewStreamReader(queue);
    // Stored before the queue closes, because the reader's end is what leads consumeStream to ask
    // for the error.
    reader->SetErr(a.err);
    queue.Close();
    return reader;
  }

 private:
  std::vector<Answer> answers_;
  size_t next_ = 0;
};

provider::StreamChunk Piece(std::string text) { return {.Content = std::move(text)}; }
// Carries no text, so it triggers no callback and adds just the finish reason to the reply.
provider::StreamChunk Done() { return {.Done = true, .FinishReason = "stop"}; }

// GoogleTest builds a fresh fixture for each test, so queued answers, recorded waits and events do
// not leak between tests.
class ModelCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::FakeOpenAI>> fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    cfg_.Provider = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
    cfg_.Model = "m";
    cfg_.MaxTokens = 1024;
  }
  // Switches to the Anthropic fake (whose error answers carry their Retry-After into the error).
  testutil::FakeAnthropic& UseAnthropic() {
    // Replaces the provider but leaves the OpenAI fake running, so a test can switch back to it.
    // The check is a non-fatal EXPECT because fatal assertions need a function that returns void.
    Result<std::unique_ptr<testutil::FakeAnthropic>> fake = testutil::FakeAnthropic::Start();
    EXPECT_TRUE(fake.ok());
    anthropic_ = std::move(*fake);
    cfg_.Provider = provider::NewAnthropic("k", anthropic_->BaseURL());
    return *anthropic_;
  }
  Context Ctx() {
    // Without the clock in the context the call would fall back to RealClock() and really wait out
    // its delays.
    return WithLoopClock(ContextWithChatEvents(ContextWithOpID(Background(), "op"), events_),
                         clock_);
  }
  ModelCallResult Call(int& requests) {
    // The counter belongs to the test, which can start it above zero to imitate requests already
    // spent in the iteration and read it afterwards.
    return loopChatWithBudget(Ctx(), cfg_, {User("hi")}, {}, requests);
  }
  static provider::Message User(std::string text) {
    provider::Message m;
    m.Role = "user";
    m.Content = std::move(text);
    return m;
  }

  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::FakeAnthropic> anthropic_;
  LoopConfig cfg_;
  // Records the waits between attempts for the tests to compare. The context holds a pointer to
  // it, so it must outlive the calls, as a fixture member does.
  SteppingClock clock_;
  Chan<MutableEventPtr> events_{1024};
};

TEST(ReplayFilterTest, RepeatedTextIsShownOnce) {
  struct Case {
    std::string pending;
    std::vector<std::string> deltas;
    std::vector<std::string> want;
  };
  // In the second row "Hello " and "world." use up the 12 pending bytes, so " Next" passes as it
  // is. In the fifth, "Bye" differs at the first byte and empties pending, which is why the
  // following "Hello" is shown although it equals the earlier text.
  const std::vector<Case> cases = {
      {"", {"a", "b"}, {"a", "b"}},
      {"Hello world.", {"Hello ", "world.", " Next"}, {"", "", " Next"}},
      {"Hello world.", {"Hello ", "world. More"}, {"", " More"}},
      {"Hello world.", {"Hello ", "there"}, {"", "\n\nthere"}},
      {"Hello", {"Bye", "Hello"}, {"\n\nBye", "Hello"}},
      // A divergence inside a multi-byte character starts at that character.
      {"价格", {"价值"}, {"\n\n值"}},
      {"ab", {""}, {""}},
  };
  for (const Case& c : cases) {
    // Filtering consumes the pending text, so a row needs a new filter, while the deltas within a
    // row must share one.
    replayFilter f{c.pending};
    std::vector<std::string> got;
    for (const std::string& d : c.deltas) got.push_back(f.filter(d));
    EXPECT_EQ(got, c.want) << c.pending;
  }
}

TEST_F(ModelCallTest, TwoOverloadsThenASuccess) {
  fake_->Enqueue(OpenAIErrorAnswer(503, R"({"error":{"message":"busy"}})"));
  fake_->Enqueue(OpenAIErrorAnswer(503, R"({"error":{"message":"busy"}})"));
  fake_->Enqueue(Answer("hello"));
  int requests = 0;
  auto [reply, err] = Call(requests);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Content, "hello");
  EXPECT_EQ(requests, 3);
  // The delay is 750 ms times the attempt number: 750 after the first failure and 1500 after the
  // second, together well inside the 60-second window.
  EXPECT_EQ(clock_.Waits(),
            (std::vector<std::chrono::nanoseconds>{milliseconds(750), milliseconds(1500)}));
  // The status names the coming attempt, so the first failure says 2/3. The clear precedes the
  // delta because the retry status is withdrawn before new text is emitted.
  EXPECT_EQ(Describe(events_), (std::vector<std::string>{"status:2/3 网络连接异常，正在重试 2/3…",
                                                         "status:3/3 网络连接异常，正在重试 3/3…",
                                                         "clear", "delta:hello"}));
}

TEST_F(ModelCallTest, TheIterationBudgetBoundsRequests) {
  // With the counter already at the limit the call returns before it touches the provider, hence
  // no recorded request.
  int spent = 3;
  auto [none, err] = Call(spent);
  EXPECT_FALSE(none);
  EXPECT_EQ(err, ErrLLMRequestBudgetExhausted);
  EXPECT_TRUE(fake_->Requests().empty());

  fake_->Enqueue(OpenAIErrorAnswer(503, "{}"));
  // One request is left. It becomes attempt 3 of 3, so its 503 ends the call without a wait.
  int last = 2;
  auto [reply, last_err] = Call(last);
  EXPECT_FALSE(reply) << "nothing was shown";
  EXPECT_EQ(As<provider::APIError>(last_err)->StatusCode, 503);
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_TRUE(clock_.Waits().empty());
}

TEST_F(ModelCallTest, RetryAfterPastTheRecoveryWindowEndsTheCallAtOnce) {
  // The 429 itself opens the 60-second window, and the 120 seconds it asks for do not fit in it.
  UseAnthropic().Enqueue(
      testutil::AnthropicErrorAnswer(429, "rate_limit_error", "slow down", "", "120"));
  int requests = 0;
  auto [reply, err] = Call(requests);
  const auto* budget = As<providerRetryBudgetError>(err);
  ASSERT_NE(budget, nullptr) << err.Message();
  EXPECT_EQ(err.Message(), "model service recovery time budget exhausted");
  // The budget error wraps the service error, so callers can still find the status behind it.
  EXPECT_EQ(As<provider::APIError>(err)->StatusCode, 429);
  EXPECT_TRUE(clock_.Waits().empty());
  // The call gives up before a retry status is emitted, so there is nothing to clear either.
  EXPECT_TRUE(Describe(events_).empty());
  EXPECT_EQ(anthropic_->Requests().size(), 1u);
}

// Without a recovery window (a status of 600 or more is transient but no service failure) a
// Retry-After date far ahead is waited for at most a minute.
TEST_F(ModelCallTest, RetryAfterWithoutAWindowIsCapped) {
  testutil::FakeAnthropic& fake = UseAnthropic();
  fake.Enqueue(
      testutil::AnthropicErrorAnswer(600, "api_error", "odd", "", "Tue, 02 Jan 2024 00:00:00 GMT"));
  fake.Enqueue(testutil::AnthropicErrorAnswer(600, "api_error", "odd", "", "3"));
  fake.Enqueue(testutil::AnthropicEvents()
                   .MessageStart()
                   .Text(0, {"ok"})
                   .MessageDelta("end_turn", 1)
                   .MessageStop());
  int requests = 0;
  auto [reply, err] = Call(requests);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(reply->Content, "ok");
  // The far date is cut to 60 seconds. The second answer's 3 seconds lie under the cap and are
  // used as they are, in place of the 1500 ms step for attempt 2.
  EXPECT_EQ(clock_.Waits(), (std::vector<std::chrono::nanoseconds>{seconds(60), seconds(3)}));
}

// Once the window is open, an attempt that shows nothing before the window ends is cancelled by
// the window's timer, and the call ends with the budget error behind which the 503 stands.
TEST_F(ModelCallTest, TheRecoveryWindowCancelsASilentAttempt) {
  fake_->Enqueue(OpenAIErrorAnswer(503, "{}"));
  OpenAIStream silent;
  // Sends no output, so the attempt does not stop the window timer.
  silent.Hang();
  fake_->Enqueue(silent);
  int requests = 0;
  ModelCallResult result;
  // The call blocks on the silent stream until the clock moves, so it runs on a thread of its own
  // while the test advances time.
  std::thread call([&] { result = Call(requests); });
  // The second request shows that the 503 was handled and the window opened. Waiting for the
  // clock's waiter next makes sure the timer is armed before time moves.
  ASSERT_FALSE(fake_->WaitForRequests(Background(), 2));
  ASSERT_FALSE(clock_.BlockUntilWaiters(1, Background()));
  // The window began at the first failure, so a further 60 seconds reaches its deadline.
  clock_.Advance(seconds(60));
  // Joining comes before the checks because the other thread writes result and requests.
  call.join();
  EXPECT_NE(As<providerRetryBudgetError>(result.second), nullptr) << result.second.Message();
  EXPECT_EQ(As<provider::APIError>(result.second)->StatusCode, 503);
  // The cancelled attempt stays counted; refunds are for unreachable providers.
  EXPECT_EQ(requests, 2);
}

// Invalid stream JSON is retried even after text was shown; the retry shows only what the user
// has not seen yet, and a retry that answers differently is set apart by a blank line.
TEST_F(ModelCallTest, ARetryAfterShownTextDoesNotShowItTwice) {
  struct Case {
    std::string retry;
    std::vector<std::string> shown;
  };
  // The first retry repeats the 15 bytes already shown and continues, so " Second one." follows
  // without a break. The second differs at its first byte and is shown whole after a blank line.
  for (const Case& c : std::vector<Case>{
           {"First sentence. Second one.", {"delta:First sentence.", "delta: Second one."}},
           {"Another start.", {"delta:First sentence.", "delta:\n\nAnother start."}}}) {
    cfg_.Provider = std::make_shared<ScriptedProvider>(std::vector<ScriptedProvider::Answer>{
        {{Piece("First sentence.")}, provider::ErrInvalidStreamJSON},
        {{Piece(c.retry), Done()}, Error()}});
    int requests = 0;
    auto [reply, err] = Call(requests);
    ASSERT_FALSE(err) << err.Message();
    // The returned reply is the retry's complete text, not the pieces that were shown joined
    // together.
    EXPECT_EQ(reply->Content, c.retry);
    std::vector<std::string> events = Describe(events_);
    // The retry status and its clear lie between the deltas and are dropped, as this test compares
    // shown text alone.
    std::erase_if(events, [](const std::string& e) { return !e.starts_with("delta:"); });
    EXPECT_EQ(events, c.shown);
  }
}

// Reasoning from the Anthropic provider counts as shown output, so a transient failure after it
// is not retried; from the OpenAI-compatible provider it is, and the retry's reasoning is shown.
TEST_F(ModelCallTest, AFailureAfterReasoningOnlyDependsOnTheProvider) {
  testutil::FakeAnthropic& anthropic = UseAnthropic();
  anthropic.Enqueue(testutil::AnthropicEvents()
                        .MessageStart()
                        .Thinking(0, {"hmm"}, "sig")
                        .Error("overloaded_error", "busy"));
  int requests = 0;
  auto [reply, err] = Call(requests);
  ASSERT_TRUE(err);
  ASSERT_TRUE(reply);
  // No text was shown, yet a reply is present: a failure after partial output returns the visible
  // text even when it is empty.
  EXPECT_EQ(reply->Content, "");
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(Describe(events_), std::vector<std::string>{"reasoning:hmm"});

  cfg_.Provider = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
  OpenAIStream cut;
  // The stream breaks off after reasoning and before any text, so on this provider nothing counts
  // as partial output yet.
  cut.Reasoning("hmm").CutMidLine("data: {");
  fake_->Enqueue(cut);
  OpenAIStream ok;
  ok.Reasoning("hmm").Content("done").Finish("stop").Done();
  fake_->Enqueue(ok);
  int again = 0;
  auto [retried, retry_err] = Call(again);
  ASSERT_FALSE(retry_err) << retry_err.Message();
  EXPECT_EQ(retried->Content, "done");
  EXPECT_EQ(again, 2);
  // Reasoning does not pass through the replay filter, so "hmm" appears twice. The second one also
  // clears the retry status, before the text arrives.
  EXPECT_EQ(Describe(events_),
            (std::vector<std::string>{"reasoning:hmm", "status:2/3 网络连接异常，正在重试 2/3…",
                                      "clear", "reasoning:hmm", "delta:done"}));
}

TEST_F(ModelCallTest, AnUnreachableProviderIsRetriedOnItsOwnSchedule) {
  fake_->Stop();
  // Starts at 1 to show the refund: five failures put the counter back to 1, and the sixth leaves
  // it at 2.
  int requests = 1;
  auto [reply, err] = Call(requests);
  EXPECT_FALSE(reply);
  EXPECT_TRUE(provider::IsUnreachable(err)) << err.Message();
  EXPECT_EQ(requests, 2) << "only the last of the six attempts counts";
  EXPECT_EQ(clock_.Waits(), (std::vector<std::chrono::nanoseconds>{
                                seconds(1), seconds(2), seconds(4), seconds(8), seconds(15)}));
  std::vector<std::string> want;
  // Begins at 2 because a status announces the next attempt; the first one runs unannounced.
  for (int i = 2; i <= 6; ++i) {
    want.push_back("status:" + std::to_string(i) + "/6 无法连接模型服务，正在重试 " +
                   std::to_string(i) + "/6…");
  }
  // No output arrived to clear the status, so this event comes when the call object is destroyed.
  want.push_back("clear");
  EXPECT_EQ(Describe(events_), want);
}

TEST_F(ModelCallTest, AFailureAfterVisibleTextIsNotRetried) {
  OpenAIStream cut;
  cut.Content("First sentence.").CutMidLine("data: {\"cho");
  fake_->Enqueue(cut);
  int requests = 0;
  auto [reply, err] = Call(requests);
  ASSERT_TRUE(err);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Content, "First sentence.");
  // Unlike a cut after OpenAI reasoning, which is retried, this one follows shown text, so a
  // single request is sent and the sentence comes back as partial content.
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(ModelCallTest, MarkupIsCutFromTheShownTextButKeptInTheReply) {
  const std::string content = "Let me look.\n<tool_call>{\"name\":\"exec\"}</tool_call>";
  OpenAIStream s;
  s.Reasoning("thinking").Content(content).Finish("stop").Done();
  fake_->Enqueue(s);
  int requests = 0;
  auto [reply, err] = Call(requests);
  ASSERT_FALSE(err);
  // The reply is assembled from the raw chunks before the markup filter sees them, so later steps
  // can still read the tool call that the user was not shown.
  EXPECT_EQ(reply->Content, content);
  EXPECT_EQ(Describe(events_),
            (std::vector<std::string>{"reasoning:thinking", "delta:Let me look.\n"}));
}

TEST_F(ModelCallTest, SubAgentsSendTheirOwnEventsAndNoReasoning) {
  cfg_.IsSubAgent = true;
  cfg_.SubAgentID = "sa-1";
  cfg_.AgentType = "explore";
  OpenAIStream s;
  s.Reasoning("thinking").Content("found it").Finish("stop").Done();
  fake_->Enqueue(s);
  int requests = 0;
  auto [reply, err] = Call(requests);
  ASSERT_FALSE(err);
  // The reasoning piece leaves no event for a sub-agent, and the text arrives as a sub-agent delta
  // instead of a message delta.
  EXPECT_EQ(Describe(events_), std::vector<std::string>{"sub:found it"});
}

TEST_F(ModelCallTest, ASuccessfulCallRecordsItsTrainingContextAndCacheKey) {
  Result<std::unique_ptr<testutil::TempHome>> home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string dir = (*home)->Join("sessions/s1");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  cfg_.Session = std::make_shared<session::Session>(dir, "s1");
  cfg_.Temperature = 0.25;
  fake_->Enqueue(Answer("ok"));
  provider::Message system;
  system.Role = "system";
  system.Content = "You are helpful.";
  int requests = 0;
  // Reasoning effort travels in the context, not in the configuration, so it is added here to show
  // that it reaches the record.
  auto [reply, err] = loopChatWithBudget(provider::WithReasoningEffort(Ctx(), "high"), cfg_,
                                         {system, User("hi")}, {}, requests);
  ASSERT_FALSE(err);
  Result<std::vector<DirEntry>> files = ReadDir(filepath::Join(dir, "training-contexts"));
  ASSERT_TRUE(files.ok());
  // One successful call leaves one stored context.
  ASSERT_EQ(files->size(), 1u);
  // The first 64 characters of the file name are the id by which the session reads the context
  // back.
  const std::string id = (*files)[0].name.substr(0, 64);
  Result<session::TrainingContext> tc = cfg_.Session->ReadTrainingContext(id);
  ASSERT_TRUE(tc.ok()) << tc.err().Message();
  EXPECT_EQ(tc->Model, "m");
  EXPECT_EQ(tc->Temperature, 0.25);
  EXPECT_EQ(tc->MaxTokens, 1024);
  EXPECT_EQ(tc->ReasoningEffort, "high");
  // No context manager is configured, so the fallback name is recorded.
  EXPECT_EQ(tc->ContextManager, "vanilla");
  EXPECT_EQ(tc->SystemPrompt, "You are helpful.");

  EXPECT_EQ(promptCacheKey(cfg_), "quelt-" + Sha256Hex(dir).substr(0, 24));
  // Dropping the session takes away the folder the key is derived from, which leaves the key
  // empty.
  cfg_.Session.reset();
  EXPECT_EQ(promptCacheKey(cfg_), "");
}

}  // namespace
}  // namespace quelt::agent
