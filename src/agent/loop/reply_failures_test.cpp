/*
 * Drives the steps that decide what happens when a model reply fails, is cut off or cannot be
 * used, and checks whether the run goes on or ends. The fixture owns the history, token state,
 * configuration and event channel; Run() lends the first two to a step, and Events() drains what
 * the step sent. Replies come from fake OpenAI and Anthropic servers, which answer in the order
 * queued, or are built by hand. A step is judged by what it leaves behind: its end flag, its
 * result and error, new history messages and events.
 */
#include "agent/loop/reply_failures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/events/events.h"
#include "agent/loop/context_preflight.h"
#include "agent/loop/provider_failure.h"
#include "agent/loop/system_reminder.h"
#include "agent/loop/tool_call_repair.h"
#include "agent/loop/tool_text_filter.h"
#include "agent/testing/loop_test_clock.h"
#include "agent/turn/image_request_budget.h"
#include "base/format.h"
#include "protocol/turn_events.h"
#include "provider/anthropic.h"
#include "provider/api_error.h"
#include "provider/openai.h"
#include "testutil/fake_anthropic.h"
#include "testutil/fake_openai.h"

namespace quelt::agent {
namespace {

using testutil::OpenAIErrorAnswer;
using testutil::OpenAIStream;

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The URL is filler of the given length, so a test can choose the image size that the request
// budget measures. Earlier content parts are replaced, while the text in Content stays.
provider::Message WithImage(provider::Message m, size_t bytes) {
  m.ContentParts = {provider::ContentPart{
      .Type = "image_url", .ImageURL = provider::ImageURL{.URL = std::string(bytes, 'x')}}};
  return m;
}

// args is the raw JSON text of the arguments, not a parsed value.
provider::ToolCall Call(std::string id, std::string name, std::string args) {
  return {.ID = std::move(id),
          .Type = "function",
          .Function = {.Name = std::move(name), .Arguments = std::move(args)}};
}

// gtest builds a new fixture for each test, so history, token state and events start empty. Within
// one test they pile up until the test clears or drains them.
class ReplyFailuresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::move(*testutil::NewFakeOpenAI());
    cfg_.Provider = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
    cfg_.Model = "m";
    cfg_.MaxTokens = 1024;
    cfg_.MaxIterations = 10;
  }
  // The operation id, the event channel and the stepping clock travel in the context rather than
  // as arguments, so Events() sees what a step sent through a context made here.
  Context Ctx() {
    return WithLoopClock(ContextWithChatEvents(ContextWithOpID(Background(), "op"), events_),
                         clock_);
  }
  // The state refers to history_ and tokens_ instead of copying them, so what a step appends or
  // resets shows up in the fixture. The 2 tool calls and 9 tokens are marker values that results
  // are later compared with. The iteration counts from zero, so MaxIterations - 1 is the last one.
  ReplyRunState Run(int64_t iteration = 0) {
    return ReplyRunState{.history = history_,
                         .tokenState = tokens_,
                         .totalToolCalls = 2,
                         .iteration = iteration,
                         .usage = [] { return protocol::Usage{.TotalTokens = 9}; }};
  }
  // Error events as "code: message", deltas as "delta: text", tool steps as "begin/end: id".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    // TryRecv does not wait, so the loop stops once the channel is empty, and a second call
    // returns just what came after the first. Events of other types are taken out and dropped,
    // which keeps them out of the exact comparisons.
    while (std::optional<MutableEventPtr> e = events_.TryRecv()) {
      if (auto err = std::dynamic_pointer_cast<protocol::EventError>(*e)) {
        out.push_back(err->Code + ": " + err->Message);
      } else if (auto d = std::dynamic_pointer_cast<protocol::EventAgentMessageDelta>(*e)) {
        out.push_back("delta: " + d->Delta);
      } else if (auto b = std::dynamic_pointer_cast<protocol::EventToolCallBegin>(*e)) {
        out.push_back("begin: " + b->CallID);
      } else if (auto end = std::dynamic_pointer_cast<protocol::EventToolCallEnd>(*e)) {
        out.push_back("end: " + end->CallID + (end->IsError ? " error" : ""));
      }
    }
    return out;
  }

  // Declared before cfg_, so it is destroyed after the provider that cfg_ holds and that talks to
  // it.
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  LoopConfig cfg_;
  SteppingClock clock_;
  // Nothing receives while a step runs, so the buffer has to hold the events until Events() drains
  // them.
  Chan<MutableEventPtr> events_{1024};
  std::vector<provider::Message> history_;
  tokenUsageState tokens_;
};

TEST_F(ReplyFailuresTest, ClassificationOfFailedCalls) {
  auto api = [](int status, std::string body, std::string category = "") {
    provider::APIError e = provider::NewAPIError(status, std::move(body));
    e.Category = std::move(category);
    return MakeError<provider::APIError>(std::move(e));
  };
  // auth and preflight describe the configuration, not the error. An empty message_prefix matches
  // any message, so for such rows the non-empty check is what tests the text.
  struct Case {
    Error err;
    std::string auth;
    bool preflight;
    std::string code;
    std::string message_prefix;
  };
  // Some rows share an error and differ in one setting. The 402 gives insufficient_quota under the
  // first auth value but quota_exceeded under an empty one, and the 503 keeps its code but gains a
  // prefix when preflight is set. Status 600 ends up with the same code as 400 and 401, while 0
  // has a code of its own. A plain error gets no code, and its message starts with its own text.
  const std::vector<Case> cases = {
      {api(402, "insufficient_quota"), "halvikai", false, "insufficient_quota",
       "余额不足，已停止自动请求。"},
      {api(402, "insufficient_quota"), "", false, "quota_exceeded", "模型服务额度不足"},
      {api(401, "x"), "", false, "provider_request_error", ""},
      {api(404, "model_not_found"), "", false, "model_not_found", "当前模型服务没有「m」这个模型"},
      {api(413, "too big"), "", false, "request_too_large", "请求内容超过了模型服务"},
      {api(403, "no"), "", false, "provider_permission_denied", ""},
      {api(400, "bad"), "", false, "provider_request_error", ""},
      {api(0, "odd"), "", false, "provider_unknown_error", ""},
      {api(503, "busy"), "", false, "provider_transient_error", ""},
      {api(503, "busy"), "", true, "provider_transient_error", "生成上下文摘要失败："},
      {api(600, "odd"), "", false, "provider_request_error", ""},
      {MakeError<providerRetryBudgetError>(api(429, "slow")), "", false, "provider_retry_timeout",
       "模型服务请求过于频繁，已停止自动重试。"},
      {provider::ErrInvalidStreamJSON, "", false, "stream_invalid_json",
       "模型服务返回的响应格式异常"},
      {MakeError<fixedPromptBudgetError>(90000, 80000), "", true, "prompt_budget_exhausted",
       "系统和工具说明约占 90000 token，已超过当前压缩目标 80000 token。"},
      {MakeError<promptOverflowError>(150000, 128000), "", true, "prompt_too_large",
       "当前模型的上下文窗口约 128000 token，但系统提示（含长期记忆和技能列表）和工具说明本身就"
       "要约 150000 token"},
      {NewError("boom"), "", false, "", "boom"},
  };
  for (const Case& c : cases) {
    cfg_.ProviderAuth = c.auth;
    // Written for each row, because cfg_ is shared by the loop and a value left from one row would
    // change the result of the next.
    cfg_.preflightErr = c.preflight ? NewError("fixed prompt too large") : Error();
    FailureClass got = classifyFailedCall(cfg_, c.err, false);
    EXPECT_EQ(got.code, c.code) << c.err.Message();
    EXPECT_TRUE(got.message.starts_with(c.message_prefix)) << got.message;
    EXPECT_FALSE(got.message.empty()) << c.err.Message();
  }
}

TEST_F(ReplyFailuresTest, MalformedArgumentsInThreeRepliesInARowEndTheRun) {
  for (int i = 0; i < 3; ++i) {
    OpenAIStream s;
    // The arguments break off inside a string, so they are not valid JSON although the stream
    // itself ends normally. That is why loopChat returns a reply without an error and
    // malformedToolCallReply has to catch it.
    s.ToolCall(0, "c" + std::to_string(i), "exec", "{\"cmd\": \"ls").Finish("tool_calls").Done();
    fake_->Enqueue(s);
  }
  // One counter object and one run state serve all three replies, since the limit counts across
  // replies; new counters on each pass would keep the count from reaching three.
  ReplyRetryCounters counters;
  ReplyRunState run = Run();
  std::optional<ReplyStep> step;
  for (int i = 0; i < 3; ++i) {
    auto [reply, err] = loopChat(Ctx(), cfg_, {Msg("user", "go")}, {});
    ASSERT_FALSE(err) << err.Message();
    step = malformedToolCallReply(Ctx(), cfg_, run, counters, *reply);
    ASSERT_TRUE(step.has_value());
    // The first two replies ask for a retry, and the third, at i = 2, ends the run.
    EXPECT_EQ(step->end, i == 2);
  }
  EXPECT_EQ(step->err.Message(), "model sent malformed tool call arguments in 3 replies in a row");
  EXPECT_EQ(step->result.Content, malformedToolCallMessage("", 3));
  // The figure comes from the run state, which was built with 2; the refused calls did not add to
  // it.
  EXPECT_EQ(step->result.ToolCalls, 2);
  // Each reply: the sanitized call, its refusal, and (before the third) the retry reminder; then
  // the visible error.
  ASSERT_EQ(history_.size(), 9u);
  EXPECT_EQ(history_[0].Role, "assistant");
  // The stored call has to parse, because the history goes back to the provider with later
  // requests.
  EXPECT_FALSE(hasMalformedToolCall(history_[0].ToolCalls));
  EXPECT_EQ(history_[1].Role, "tool");
  EXPECT_TRUE(history_[1].Content.starts_with(
      "[tool_error]\nTool \"exec\" was not executed because its arguments were malformed JSON: "));
  EXPECT_TRUE(history_[1].Content.ends_with("inside a string value as \\\"."));
  EXPECT_TRUE(history_[2].Content.find("Your previous tool call to \"exec\" had invalid JSON") !=
              std::string::npos);
  // The two retried replies left three messages each, at 0 to 5. The third left its call at 6 and
  // its refusal at 7, so the visible error is at 8.
  EXPECT_EQ(history_[8].Content, "**错误:** " + malformedToolCallMessage("", 3));
  std::vector<std::string> events = Events();
  EXPECT_EQ(events.back(), "tool_call_invalid: " + malformedToolCallMessage("", 3));
  // c1 is the call of the second reply. Its step is closed once, as an error, even though the tool
  // did not run.
  EXPECT_EQ(std::count(events.begin(), events.end(), "end: c1 error"), 1);

  // A reply whose arguments parse is left to the normal path, even right after three bad ones and
  // with the same counters.
  provider::Response fine;
  fine.ToolCalls = {Call("c9", "exec", "{}")};
  EXPECT_FALSE(malformedToolCallReply(Ctx(), cfg_, run, counters, fine).has_value());
}

TEST_F(ReplyFailuresTest, MarkupInTheTextIsRetriedTwiceThenGivesUp) {
  provider::Response reply;
  reply.Content = "Done.\n<tool_call>{\"name\":\"exec\"}</tool_call>";
  ReplyRetryCounters counters;
  struct Case {
    bool tools;
    int64_t iteration;
    bool end;
  };
  // The first case has tools and an iteration to spare, so it is retried. The second has no tools,
  // and iteration 1 is the last of 2, so it ends.
  for (const Case& c : std::vector<Case>{{true, 0, false}, {false, 1, true}}) {
    // Both cases share the history, the counters and cfg_, so these are reset to keep the first
    // case from deciding the second.
    history_.clear();
    counters = {};
    cfg_.finalizeReason.clear();
    ReplyRunState run = Run(c.iteration);
    cfg_.MaxIterations = 2;
    ReplyStep step = toolCallMarkupReply(Ctx(), cfg_, run, counters, reply, c.tools);
    EXPECT_EQ(step.end, c.end);
    // The markup is cut out of the stored text and a notice is added, so later requests do not
    // show the model its rejected call.
    EXPECT_EQ(history_[0].Content, "Done.\n\n\n" + std::string(kToolTextNotice));
    // Metadata values are raw JSON, so the string carries its own quotes and the boolean has none.
    EXPECT_EQ(history_[0].Metadata.at("outcome").bytes, "\"incomplete\"");
    EXPECT_EQ(history_[0].Metadata.at("tool_text_rejected").bytes, "true");
    if (c.end) {
      EXPECT_EQ(step.result.Outcome, "incomplete");
      EXPECT_EQ(step.err.Message(), "model returned tool-call markup as ordinary text");
      // An ending step adds no reminder, as no further call would read it.
      EXPECT_EQ(history_.size(), 1u);
    } else {
      ASSERT_EQ(history_.size(), 2u);
      EXPECT_TRUE(isLoopSyntheticReminder(history_[1]));
      EXPECT_EQ(counters.toolTextRetries, 1);
    }
  }
  // Two retries are the most.
  cfg_.MaxIterations = 10;
  // Tools are offered and iteration 0 of 10 leaves room, so the retry count alone ends this one.
  counters.toolTextRetries = 2;
  ReplyRunState run = Run();
  EXPECT_TRUE(toolCallMarkupReply(Ctx(), cfg_, run, counters, reply, true).end);
}

TEST_F(ReplyFailuresTest, AnthropicRepliesCutOrStopped) {
  provider::Response cut;
  cut.RawProtocol = "anthropic_messages";
  cut.FinishReason = "max_tokens";
  // The number of dropped calls travels as raw JSON in Extras, and anthropicTruncationRetryCalls
  // returns it as 2. ToolCalls is empty, so nothing else in this reply says that a tool call was
  // lost.
  cut.Extras["dropped_tool_use"] = json::RawMessage("2");
  ReplyRetryCounters counters;
  ReplyRunState run = Run();
  ASSERT_EQ(anthropicTruncationRetryCalls(cfg_, run, counters, cut), 2);
  ReplyStep step = truncatedToolCalls(Ctx(), cfg_, run, cut, 2);
  EXPECT_FALSE(step.end);
  ASSERT_EQ(history_.size(), 2u);
  // The reply has no text of its own, so a placeholder becomes the assistant message ahead of the
  // reminder.
  EXPECT_EQ(history_[0].Content, "[Output limit reached before the tool call was complete.]");
  EXPECT_TRUE(history_[1].Content.find("Your previous response was truncated") !=
              std::string::npos);
  EXPECT_EQ(Events(),
            std::vector<std::string>{"delta: \n[输出超长被截断，正在让模型分小块重试...]\n"});

  // Without dropped calls nothing can be retried: the reply stopped.
  cut.Extras.clear();
  cut.Content = "partial";
  EXPECT_FALSE(anthropicTruncationRetryCalls(cfg_, run, counters, cut).has_value());
  EXPECT_TRUE(anthropicReplyStopped(cut));
  history_.clear();
  step = stoppedAnthropicReply(Ctx(), cfg_, run, cut);
  EXPECT_TRUE(step.end);
  // The outcome is the loop's own word, truncated for max_tokens and refused for refusal, and the
  // provider's stop reason is kept beside it.
  EXPECT_EQ(step.result.Outcome, "truncated");
  EXPECT_EQ(step.result.ProviderStopReason, "max_tokens");
  EXPECT_EQ(step.err.Message(), "Anthropic response stopped: max_tokens");

  provider::Response refused = cut;
  refused.FinishReason = "refusal";
  // The call is complete but must not run. It still gets a tool result, marked as an error,
  // because the Anthropic protocol expects a tool call to be answered by a result.
  refused.ToolCalls = {Call("t1", "exec", "{}")};
  history_.clear();
  step = stoppedAnthropicReply(Ctx(), cfg_, run, refused);
  EXPECT_EQ(step.result.Outcome, "refused");
  ASSERT_EQ(history_.size(), 2u);
  EXPECT_EQ(history_[0].Metadata.at("provider_stop_reason").bytes, "\"refusal\"");
  EXPECT_EQ(history_[1].Content,
            "Tool was not executed because the response did not authorize client tool "
            "execution.");
  EXPECT_TRUE(history_[1].ToolResultError);
}

TEST_F(ReplyFailuresTest, OutputLimitAndEmptyRepliesRetryOnce) {
  provider::Response thinking;
  // Reasoning without text or calls leaves nothing to show the user. The first such reply is
  // retried and sets outputLimitRetries; the second, with the same counters, ends the run with a
  // message in place of an answer.
  thinking.Thinking = "hmm";
  ReplyRetryCounters counters;
  ReplyRunState run = Run();
  EXPECT_FALSE(outputLimitReply(Ctx(), cfg_, run, counters, thinking).end);
  EXPECT_TRUE(counters.outputLimitRetries);
  ReplyStep step = outputLimitReply(Ctx(), cfg_, run, counters, thinking);
  EXPECT_TRUE(step.end);
  EXPECT_EQ(step.result.Content,
            "模型连续陷入长时间思考，没有给出可见回答。请用更直接、更小范围的提示重试。");
  EXPECT_EQ(step.err.Message(), "model output truncated before visible response");
  Events();

  provider::Response empty;
  history_.clear();
  EXPECT_FALSE(emptyReply(Ctx(), cfg_, run, counters, empty).end);
  EXPECT_EQ(history_.back().Content,
            "<system-reminder>\nYour previous response contained no visible answer or tool "
            "call. Continue now: call an appropriate tool if work remains, or provide a concise "
            "final answer in message content. Do not respond with reasoning only.\n"
            "</system-reminder>");
  // At the last iteration an empty reply ends the run at once.
  ReplyRetryCounters fresh;
  // This is iteration 9 of 10. The fresh counters show that the lack of a further iteration, not
  // an earlier retry, ends the run.
  ReplyRunState last = Run(cfg_.MaxIterations - 1);
  // Empties the channel, so that the comparison below sees the events of the last emptyReply
  // alone.
  Events();
  step = emptyReply(Ctx(), cfg_, last, fresh, empty);
  EXPECT_TRUE(step.end);
  EXPECT_EQ(step.result.Content, "模型没有返回可见回复，请重试或切换模型。");
  // Usage comes from the callback in the run state, so 9 shows that it was asked for the final
  // result.
  EXPECT_EQ(step.result.Usage->TotalTokens, 9);
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "empty_model_response: 模型没有返回可见回复，请重试或切换模型。",
                          "delta: 模型没有返回可见回复，请重试或切换模型。"}));
}

// The retried request is built under the strict image budget and carries the same pending
// reminders, so the reminders recorded after it succeeds are the ones it really carried.
TEST_F(ReplyFailuresTest, FewerImagesRetryCarriesTheRemindersItWillRecord) {
  // Three answers for three requests: the first call is rejected, its retry succeeds, and a later
  // call is rejected again.
  fake_->Enqueue(OpenAIErrorAnswer(413, "too big"));
  OpenAIStream ok;
  ok.Content("fine").Finish("stop").Done();
  fake_->Enqueue(ok);
  fake_->Enqueue(OpenAIErrorAnswer(413, "too big"));

  std::vector<provider::Message> history;
  // Six images of 1000 bytes make 6000, the figure that the retried request has to stay below.
  for (int i = 0; i < 6; ++i) history.push_back(WithImage(Msg("user", "look"), 1000));
  const provider::Message reminder = systemReminderMessage("[CURRENT USER REQUEST] go");
  // messages is what gets sent, and reminders notes which of them are still to be recorded, so the
  // same reminder goes into both.
  LoopRequest request{.messages = history, .reminders = {reminder}};
  request.messages.push_back(reminder);
  int requests = 0;
  ModelCallResult first = loopChatWithBudget(Ctx(), cfg_, request.messages, {}, requests);
  ASSERT_TRUE(provider::IsRequestTooLarge(first.second));
  ModelCallResult retried = fewerImagesRetry(Ctx(), cfg_, first, history, request, requests);
  ASSERT_FALSE(retried.second) << retried.second.Message();
  EXPECT_EQ(retried.first->Content, "fine");
  // The flag stays in cfg_ after the retry and makes later request assembly use the strict image
  // budget.
  EXPECT_TRUE(cfg_.requestTooLarge);
  EXPECT_EQ(requests, 2);
  EXPECT_LT(requestImageBytes(request.messages), 6000);
  EXPECT_EQ(request.messages.back(), reminder);
  EXPECT_EQ(request.reminders, std::vector<provider::Message>{reminder});
  // Index 1 is the retry. Looking at its body shows that the reminder was really sent, not just
  // kept in the request object.
  const std::string sent = fake_->Requests()[1].body;
  EXPECT_NE(sent.find("[CURRENT USER REQUEST] go"), std::string::npos);

  // A second rejection in the same run is not retried.
  int next = 0;
  // requestTooLarge is still set from the first retry, so fewerImagesRetry hands this failure back
  // as it is, and the server has seen three requests, not four.
  ModelCallResult again = loopChatWithBudget(Ctx(), cfg_, request.messages, {}, next);
  ModelCallResult same = fewerImagesRetry(Ctx(), cfg_, again, history, request, next);
  EXPECT_EQ(same.second, again.second);
  EXPECT_EQ(fake_->Requests().size(), 3u);
}

TEST_F(ReplyFailuresTest, InterruptionKeepsTheStreamedTextWithoutAnErrorEvent) {
  auto [ctx, cancel] = WithCancel(Ctx());
  // Cancelled before failedCall runs, so the step meets a cancelled context together with a reply
  // that had partly arrived.
  cancel();
  provider::Response partial;
  partial.Content = "Working on it\n<tool_call>x</tool_call>";
  ReplyRunState run = Run();
  ReplyStep step = failedCall(ctx, cfg_, run, {partial, Canceled});
  EXPECT_TRUE(step.end);
  EXPECT_EQ(step.err, Canceled);
  // Interrupted text is treated like a finished reply: the markup is cut and the notice added. The
  // result and the history hold the same text.
  EXPECT_EQ(step.result.Content, "Working on it\n\n\n" + std::string(kToolTextNotice));
  ASSERT_EQ(history_.size(), 1u);
  EXPECT_EQ(history_[0].Content, step.result.Content);
  // Cancelling is not announced as an error, although step.err passes Canceled on to the caller.
  EXPECT_TRUE(Events().empty());

  ReplyStep failed = persistenceFailure(Ctx(), cfg_, run, NewError("disk full"));
  EXPECT_EQ(failed.result.Content, "无法保存会话状态：disk full");
  // This result carries no usage, even though the run state could supply it.
  EXPECT_FALSE(failed.result.Usage.has_value());
  EXPECT_EQ(Events(), std::vector<std::string>{
                          "session_metadata_persist_failed: 无法保存会话状态：disk full"});
  EXPECT_EQ(noProvider(run).err.Message(), "no provider");
}

// A manager whose forced reduction keeps only the newest message (or changes nothing).
class KeepLastManager final : public agentctx::ContextManager {
 public:
  explicit KeepLastManager(bool reduces) : reduces_(reduces) {}
  Result<agentctx::ManagerResult> BeforeRequest(const Context&, const agentctx::View& view,
                                                const agentctx::PreflightReducer&) override {
    // Kept so that the test can check that the retry asked for a forced reduction.
    forced_ = view.Force;
    agentctx::ManagerResult out;
    // A single message cannot be reduced further. When nothing changes, Changed stays unset, and
    // compactionRetry then sends no second request.
    if (reduces_ && view.Messages.size() > 1) {
      out.Changed = true;
      out.Messages = {view.Messages.back()};
    }
    return out;
  }
  std::string Name() const override { return "keep-last"; }
  Result<agentctx::ManagerResult> OnIterationEnd(const Context&, const agentctx::View&) override {
    return agentctx::ManagerResult{};
  }
  Result<agentctx::ManagerResult> OnTurnStart(const Context&, const agentctx::View&) override {
    return agentctx::ManagerResult{};
  }
  bool forced_ = false;

 private:
  bool reduces_;
};

TEST_F(ReplyFailuresTest, AContextLengthErrorIsRetriedOnceAfterAForcedCompaction) {
  // The passes differ in whether the manager can shrink the history. If it can, three messages
  // become one, the request is rebuilt and the second answer is fetched. If not, the first error
  // comes back.
  for (bool reduces : {true, false}) {
    SCOPED_TRACE(reduces);
    // With a server for each pass, an answer left unused in one cannot reach another.
    std::unique_ptr<testutil::FakeAnthropic> fake = std::move(*testutil::FakeAnthropic::Start());
    fake->Enqueue(testutil::AnthropicErrorAnswer(400, "invalid_request_error",
                                                 "prompt is too long: 300000 tokens > 200000"));
    fake->Enqueue(testutil::AnthropicEvents()
                      .MessageStart()
                      .Text(0, {"short now"})
                      .MessageDelta("end_turn", 1)
                      .MessageStop());
    cfg_.Provider = provider::NewAnthropic("k", fake->BaseURL());
    auto manager = std::make_shared<KeepLastManager>(reduces);
    cfg_.ContextManager = manager;
    cfg_.ContextWindow = 200000;
    history_ = {Msg("user", "old question"), Msg("assistant", "old answer"), Msg("user", "now")};
    // The low start makes both outcomes visible: 0 after a reduction, and 200000, the whole
    // window, when nothing could be cut.
    tokens_.totalTokens = 10;
    ReplyRunState run = Run();
    LoopRequest request{.messages = history_};
    int requests = 0;
    ModelCallResult first = loopChatWithBudget(Ctx(), cfg_, request.messages, {}, requests);
    ASSERT_TRUE(isContextLengthError(first.second)) << first.second.Message();
    int rebuilds = 0;
    CompactionRetryOutcome out =
        compactionRetry(Ctx(), cfg_, run, first, agentctx::RequestBudget{.MessageTokens = 100000},
                        request, requests, [&] {
                          // Reads history_ when it is called, after the compaction has replaced
                          // it, so the rebuilt request holds the one remaining message.
                          ++rebuilds;
                          return LoopRequest{.messages = history_};
                        });
    // With end empty, the outcome is in out.call, be it the new reply or the first error.
    EXPECT_FALSE(out.end.has_value());
    EXPECT_TRUE(manager->forced_);
    if (reduces) {
      ASSERT_FALSE(out.call.second) << out.call.second.Message();
      EXPECT_EQ(out.call.first->Content, "short now");
      EXPECT_EQ(history_, std::vector<provider::Message>{Msg("user", "now")});
      EXPECT_EQ(request.messages, history_);
      EXPECT_EQ(tokens_.totalTokens, 0);
      EXPECT_EQ(requests, 2);
    } else {
      EXPECT_EQ(out.call.second, first.second);
      EXPECT_EQ(history_.size(), 3u);
      EXPECT_EQ(requests, 1);
      EXPECT_EQ(tokens_.totalTokens, 200000) << "raised to the window";
    }
    EXPECT_EQ(rebuilds, reduces ? 1 : 0);
    // Holds in both passes, so the calibration does not depend on the compaction having worked.
    EXPECT_EQ(cfg_.tokenCalibration, 1.5) << "calibrated from the rejected request, clamped";
    // Lets go of this pass's provider and manager while its server still exists, and clears the
    // calibration, so the next pass starts from the same state.
    cfg_ = LoopConfig{.Model = "m", .MaxTokens = 1024, .MaxIterations = 10};
  }
}

}  // namespace
}  // namespace quelt::agent
