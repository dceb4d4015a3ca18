/*
 * Tests the preflight threshold, the reducer's escalation and the choice of summary failures that
 * end the turn. PreflightTest builds a loop configuration in a temporary home, and its Reduce
 * makes a new reducer over that configuration and runs it once. A test then looks at the returned
 * Reduction, the events waiting in the channel, the text of chat.log and the errors left in cfg_.
 * The base fixture sets no provider, so its escalations rest on the hook and the emergency cuts.
 * PreflightSummaryTest adds a scripted model server for the summary step, and its answers must be
 * queued before Reduce is called.
 */
#include "agent/loop/context_preflight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agentctx/history_test_util.h"
#include "agent/events/events.h"
#include "base/file.h"
#include "cloudnet/network_error.h"
#include "net/http_client.h"
#include "protocol/turn_events.h"
#include "provider/api_error.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

using agentctx::Budget;
using agentctx::PreflightHook;
using agentctx::Reduction;
using provider::Message;

// A strategy the reducer treats as a real one (not vanilla); it never acts by itself.
class PassStrategy : public agentctx::ContextStrategy {
 public:
  std::string Name() const override { return "pass"; }
  Result<std::vector<Message>> OnIterationEnd(const Context&, const std::vector<Message>& m,
                                              int64_t) override {
    return m;
  }
  // Hands the history back as it came, so any change a test sees was made by the hook, the summary
  // or the emergency cuts.
  Result<std::vector<Message>> OnTurnStart(const Context&, const std::vector<Message>& m) override {
    return m;
  }
};

// n rounds of a user request and a long answer of bytes each.
std::vector<Message> Rounds(int n, size_t bytes) {
  // The list always has 2n messages: the requests lie at even indexes and the answers at odd ones,
  // so the last request is at size() - 2. The tests index into it on that basis.
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Message{.Role = "user", .Content = "request " + std::to_string(i)});
    out.push_back(Message{.Role = "assistant", .Content = std::string(bytes, 'a')});
  }
  return out;
}

// The bytes go into the description and the parameter schema stays "{}", so the tool's estimate is
// somewhat more than bytes / 3 tokens. Tests that need the exact figure ask the estimator for it.
provider::Tool ToolWithSchemaBytes(size_t bytes) {
  return provider::Tool{.Type = "function",
                        .Function = {.Name = "big",
                                     .Description = std::string(bytes, 'd'),
                                     .Parameters = json::RawMessage("{}")}};
}

class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    cfg_.Model = "m";
    cfg_.AgentName = "agent";
    cfg_.Workspace = home_->Join("ws");
    ASSERT_FALSE(MkdirAll(cfg_.Workspace, 0755));
    // A strategy other than vanilla is needed here, because the reducer leaves a vanilla run alone
    // even when forced and every escalation test would then see no change.
    cfg_.ContextManager =
        std::make_shared<agentctx::LegacyContextManager>(std::make_unique<PassStrategy>());
  }

  // Built anew for each call, but always around the same events_ channel, so events from several
  // Reduce calls in one test pile up until EventTypes drains them.
  Context EventContext() { return ContextWithOpID(ContextWithChatEvents(ctx_, events_), "op"); }
  // Empties the channel without waiting and keeps the order of sending. A second call reports just
  // what was sent since the first.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    while (std::optional<MutableEventPtr> e = events_.TryRecv()) {
      out.emplace_back(protocol::EventType(e->get()));
    }
    return out;
  }
  // A file that cannot be read counts as empty text, so a comparison with "" holds both when no
  // log was written and when the log has no content.
  std::string ChatLogText() {
    auto text = ReadFile(cfg_.Workspace + "/chat.log");
    return text.ok() ? *text : "";
  }

  // Runs one preflight with the threshold given directly, not derived from cfg_. The reducer is
  // new each time but holds cfg_ by reference, so preflightErr set by one call is visible to the
  // test and carries over into the next call.
  Reduction Reduce(const std::vector<Message>& messages, int64_t threshold, bool force,
                   const PreflightHook& hook = PreflightHook(),
                   std::vector<provider::Tool> tools = {}) {
    auto reducer = loopPreflightReducer(cfg_, tools, tokenUsageState{});
    return reducer(EventContext(), messages, 0, Budget{.Threshold = threshold}, force, hook,
                   /*requestBudgetValid=*/false);
  }

  std::unique_ptr<testutil::TempHome> home_;
  LoopConfig cfg_;
  Context ctx_ = Background();
  // Sends happen while Reduce runs and reads come after it, so the buffer has to hold all the
  // events of a test at once.
  Chan<MutableEventPtr> events_{64};
};

// Worked rows: 200000 - 32000 - 10000 (a twentieth) = 158000. With 100000 of output reserve,
// 128000 - 100000 - 6400 = 21600 is raised to half the window, 64000. For the million window,
// 941808 is lowered to 85 %, 850000. An AutoCompact of 300000 lies above 158000 and changes
// nothing, while 100000 caps it.
TEST(ContextPreflightThresholdTest, Table) {
  struct Case {
    int64_t window, max_tokens, auto_compact, want;
  };
  for (const Case& c :
       {Case{200000, 32000, 0, 158000}, Case{128000, 100000, 0, 64000},
        Case{1000000, 8192, 0, 850000}, Case{0, 0, 0, 80000}, Case{0, 0, 50000, 50000},
        Case{200000, 32000, 300000, 158000}, Case{200000, 32000, 100000, 100000}}) {
    EXPECT_EQ(contextPreflightThreshold(c.window, c.max_tokens, c.auto_compact), c.want)
        << c.window << " " << c.max_tokens << " " << c.auto_compact;
  }
  LoopConfig cfg;
  cfg.ContextWindow = 200000;
  cfg.MaxTokens = 32000;
  EXPECT_EQ(contextPreflightThreshold(cfg), 158000);
  // With SSH execution capabilities present, the configured window of 200000 no longer counts, and
  // with no AutoCompact either the result is the fallback of 80000.
  cfg.SSHExecutionCapabilities = protocol::RunModelCapabilities{};
  EXPECT_EQ(contextPreflightThreshold(cfg), 80000);
}

// Five short rounds come to well under a hundred tokens against 100000. Without force the reducer
// must leave no trace at all: no events and no log line.
TEST_F(PreflightTest, UnderThresholdReturnsAtOnce) {
  const std::vector<Message> history = Rounds(5, 30);
  const Reduction r = Reduce(history, 100000, false);
  EXPECT_FALSE(r.Changed);
  EXPECT_TRUE(EventTypes().empty());
  EXPECT_EQ(ChatLogText(), "");
}

// The request is both forced and far over budget (about 40000 tokens against 100), so the strategy
// is the one thing that holds the reducer back.
TEST_F(PreflightTest, VanillaNeverChanges) {
  cfg_.ContextManager = std::make_shared<agentctx::LegacyContextManager>(
      std::make_unique<agentctx::VanillaStrategy>());
  const Reduction r = Reduce(Rounds(40, 3000), 100, true);
  EXPECT_FALSE(r.Changed);
  EXPECT_TRUE(EventTypes().empty());
}

TEST_F(PreflightTest, ForcedWithoutProviderEndsInTruncation) {
  // The hook hands back the list unchanged and no content is long enough to trim, so nothing
  // lowers the estimate below the entry one, even though it is far under the threshold.
  int hook_calls = 0;
  const PreflightHook same = [&](const Context&, const std::vector<Message>& m, int64_t) {
    ++hook_calls;
    return Result<std::vector<Message>>(m);
  };
  // Twenty answers of 300 bytes are about 2000 tokens against a threshold of 1000000. A forced run
  // must still return something smaller, since the estimate that passed the threshold is the one
  // the provider has already rejected.
  const std::vector<Message> history = Rounds(20, 300);
  const Reduction r = Reduce(history, 1000000, true, same);
  EXPECT_EQ(hook_calls, 1);
  ASSERT_TRUE(r.Changed);
  EXPECT_LT(r.Messages.size(), history.size());
  // Truncation takes from the older end, and the newest message must survive word for word.
  EXPECT_EQ(r.Messages.back().Content, history.back().Content);
  // The order matters: the refreshed usage figures go out before the compaction notice.
  EXPECT_EQ(EventTypes(),
            (std::vector<std::string>{"context_usage_updated", "context_compaction"}));
  const std::string log = ChatLogText();
  EXPECT_NE(log.find("REQUEST_BUDGET"), std::string::npos);
  EXPECT_NE(log.find("Emergency-truncated older history before LLM call."), std::string::npos);
}

// Four answers of 60000 bytes are about 80000 tokens, twice the threshold. Cut to 10000 bytes each
// they come to about 13000, so the escalation ends at the trim and the message count stays the
// same.
TEST_F(PreflightTest, EscalationStopsOnceUnderBudget) {
  // Long answers: trimming them to 10000 bytes is enough.
  const std::vector<Message> history = Rounds(4, 60000);
  const Reduction r = Reduce(history, 40000, false);
  ASSERT_TRUE(r.Changed);
  EXPECT_EQ(r.Messages.size(), history.size());
  EXPECT_LE(r.Messages[1].Content.size(), 10000u);
  const std::string log = ChatLogText();
  EXPECT_NE(log.find("Emergency-trimmed large message content before LLM call."),
            std::string::npos);
  // Finding no truncation line in the log shows that the last step was not entered, which the
  // unchanged message count alone would not tell apart from a truncation that removed nothing.
  EXPECT_EQ(log.find("Emergency-truncated"), std::string::npos);
}

TEST_F(PreflightTest, HookResultIsRepairedAndFailuresAreSkipped) {
  // Thirty answers of 3000 bytes are about 30000 tokens, over the 20000 threshold without force.
  // Each answer is below the 10000-byte trim size, so when the hook fails just the truncation can
  // lower the estimate.
  const std::vector<Message> history = Rounds(30, 3000);
  // A hook that keeps only an orphaned tool result and the last request: the repair drops the
  // orphan, and the short list is under budget.
  const PreflightHook cut = [](const Context&, const std::vector<Message>& m, int64_t) {
    return Result<std::vector<Message>>(std::vector<Message>{
        Message{.Role = "tool", .Content = "stray", .ToolCallID = "gone"}, m[m.size() - 2]});
  };
  Reduction r = Reduce(history, 20000, false, cut);
  ASSERT_TRUE(r.Changed);
  // Two messages came back from the hook and one is left: a tool result whose call is not in the
  // list must not reach a provider, so the repair removes it.
  ASSERT_EQ(r.Messages.size(), 1u);
  EXPECT_EQ(r.Messages[0].Content, "request 29");

  const PreflightHook fail = [](const Context&, const std::vector<Message>&, int64_t) {
    return Result<std::vector<Message>>(NewError("hook broke"));
  };
  // A hook error does not come out of the reducer or stop it. The escalation carries on with the
  // history as it was before the hook.
  r = Reduce(history, 20000, false, fail);
  ASSERT_TRUE(r.Changed);
  EXPECT_LT(r.Messages.size(), history.size());
}

// The same input sends two events in a top-level run. For a sub-agent the history is still
// reduced, but nothing reaches the event channel.
TEST_F(PreflightTest, SubAgentReducesWithoutEvents) {
  cfg_.IsSubAgent = true;
  const Reduction r = Reduce(Rounds(20, 300), 1000000, true);
  EXPECT_TRUE(r.Changed);
  EXPECT_TRUE(EventTypes().empty());
}

TEST_F(PreflightTest, FixedPromptOverBudgetEndsTheTurnUntouched) {
  cfg_.BuildSystemPrompt = [] { return std::string(3000, 's'); };  // 1000 tokens
  // The description alone is about 10000 tokens, so with the prompt's 1000 the fixed part passes
  // the threshold of 5000 before any history is counted. No cut of the history could help, which
  // is why it is returned untouched.
  const std::vector<provider::Tool> tools = {ToolWithSchemaBytes(30000)};
  const Reduction r = Reduce(Rounds(10, 3000), 5000, false, PreflightHook(), tools);
  EXPECT_FALSE(r.Changed);
  const auto* err = As<fixedPromptBudgetError>(cfg_.preflightErr);
  ASSERT_NE(err, nullptr);
  // The tool share comes from the estimator itself, with no messages and no reserve, so the
  // expectation follows the estimator if its formula changes. The prompt's 1000 is 3000 bytes at
  // three bytes a token.
  const int64_t tool_tokens = agentctx::EstimateRequestBudget({}, tools, 0, 0).ToolSchemaTokens;
  EXPECT_EQ(err->fixed, tool_tokens + 1000);
  EXPECT_EQ(err->threshold, 5000);
  EXPECT_EQ(err->localizedMessage("en-US"),
            Sprintf("System and tool descriptions account for approximately %d tokens, exceeding "
                    "the current compression target of 5000 tokens. Please continue with fewer "
                    "enabled skills or MCP tools; no requests were sent this round, and the "
                    "conversation history was not truncated.",
                    tool_tokens + 1000));
  // Message() takes no language and gives the Chinese text. Callers that know the user's language
  // have to ask localizedMessage.
  EXPECT_TRUE(cfg_.preflightErr.Message().starts_with("系统和工具说明约占"));

  // Every later call of the run is switched off.
  EXPECT_FALSE(Reduce(Rounds(40, 3000), 100, true).Changed);
  EXPECT_TRUE(EventTypes().empty());
}

// The prompt's 1000 tokens plus the 1500 reserve make 2500, more than the 2000 window. The prompt
// also reaches the threshold of 1000, so both errors would apply, and the test pins that the
// overflow error is the one reported.
TEST_F(PreflightTest, RequestThatCannotFitTheWindow) {
  cfg_.ContextWindow = 2000;
  cfg_.MaxTokens = 1500;
  cfg_.BuildSystemPrompt = [] { return std::string(3000, 's'); };
  const Reduction r = Reduce(Rounds(10, 3000), 1000, false);
  EXPECT_FALSE(r.Changed);
  const auto* err = As<promptOverflowError>(cfg_.preflightErr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->window, 2000);
  EXPECT_EQ(cfg_.preflightErr.Message(),
            Sprintf("request without history needs about %d tokens (system prompt, "
                    "instructions, tool schemas, output reserve), more than the 2000-token "
                    "context window",
                    err->fixedTokens));
  EXPECT_NE(ChatLogText().find("keeping history unchanged and ending the turn."),
            std::string::npos);
  // A threshold of 0 switches off the budget comparison but not the window check, so an error is
  // still returned.
  EXPECT_FALSE(validateFixedPromptBudget(cfg_, {}, 0).ok());
}

// The rows split by cure: where a shorter history would meet the same failure again, the result is
// true and the turn ends. A plain 400 or an empty summary says nothing of the kind, so those leave
// the emergency cuts free to run. No error at all is false as well.
TEST(SummaryFailureBlocksTruncationTest, Table) {
  auto api = [](int status, std::string body) {
    return MakeError<provider::APIError>(provider::NewAPIError(status, std::move(body)));
  };
  struct Case {
    std::string name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"none", Error(), false},
      {"cancelled", Wrap(Canceled, "summary"), true},
      {"deadline", DeadlineExceeded, true},
      {"auth", api(401, "unauthorized"), true},
      {"quota", api(429, "insufficient_quota"), true},
      {"permission", api(403, "forbidden"), true},
      {"model", api(404, "model_not_found"), true},
      {"server", api(503, "overloaded"), true},
      {"network",
       MakeError<net::HTTPError>(net::HTTPErrorKind::kConnectionRefused, "POST",
                                 "http://127.0.0.1:1/v1", "refused"),
       true},
      {"rejected", api(400, "bad request"), false},
      {"other", NewError("empty summary"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summaryFailureBlocksTruncation(Background(), c.err), c.want) << c.name;
  }
  Context done = Background();
  auto [cancelled, cancel] = WithCancel(done);
  cancel();
  // The table gives false for this same error. Here the cancelled context decides, whatever the
  // error says.
  EXPECT_TRUE(summaryFailureBlocksTruncation(cancelled, NewError("empty summary")));
}

}  // namespace
}  // namespace quelt::agent

namespace quelt::agent {
namespace {

// The summary step of the escalation, against a scripted model server.
class PreflightSummaryTest : public PreflightTest {
 protected:
  void SetUp() override {
    // The base part comes first, because it creates the workspace and the context manager that the
    // provider is then added to.
    PreflightTest::SetUp();
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    cfg_.Provider = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
  }

  // A complete streamed reply: the text, a "stop" finish reason and the closing marker.
  static testutil::OpenAIStream Answer(std::string_view text) {
    testutil::OpenAIStream s;
    s.Content(text).Finish("stop").Done();
    return s;
  }

  // A working history without a system prompt (the request adds it), far over 5000 tokens.
  static std::vector<Message> WorkHistory() {
    std::vector<Message> h = agentctx::testing::GeneratedHistory(12, 3000);
    // The first generated message is the system prompt. Left in, it would stand in the history
    // beside the one the request adds.
    h.erase(h.begin());
    return h;
  }

  std::unique_ptr<testutil::FakeOpenAI> fake_;
};

// One request to the server and no "Emergency-" line show that the summary alone brought the list
// under budget. The summary becomes the first message and the newest message is kept as it was.
TEST_F(PreflightSummaryTest, SummaryReplacesOlderHistory) {
  fake_->Enqueue(Answer("## User requests and intent\n- update the files"));
  const std::vector<Message> history = WorkHistory();
  const Reduction r = Reduce(history, 5000, false);
  ASSERT_TRUE(r.Changed);
  ASSERT_FALSE(r.Messages.empty());
  EXPECT_TRUE(r.Messages[0].Content.starts_with("[Conversation Summary]\n## User requests"));
  EXPECT_EQ(r.Messages.back().Content, history.back().Content);
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_FALSE(cfg_.preflightErr);
  EXPECT_EQ(ChatLogText().find("Emergency-"), std::string::npos);
}

// A 401 would meet the real request too, so the reducer gives up: the failure itself is stored in
// preflightErr and the caller gets no change, though the hook had already removed seven messages.
TEST_F(PreflightSummaryTest, BlockingSummaryFailureKeepsHistoryAndEndsTurn) {
  fake_->Enqueue(testutil::OpenAIErrorAnswer(401, R"({"error":{"message":"bad key"}})"));
  // Even a successful hook's work is discarded.
  const PreflightHook drop_first = [](const Context&, const std::vector<Message>& m, int64_t) {
    // What is left is still over 5000 tokens. It has to be, as the summary is requested only while
    // the list is over budget.
    return Result<std::vector<Message>>(std::vector<Message>(m.begin() + 7, m.end()));
  };
  const Reduction r = Reduce(WorkHistory(), 5000, false, drop_first);
  EXPECT_FALSE(r.Changed);
  ASSERT_TRUE(cfg_.preflightErr);
  EXPECT_TRUE(provider::IsAuthError(cfg_.preflightErr));
  EXPECT_NE(ChatLogText().find("Summary request failed ("), std::string::npos);
}

// A 400 concerns this one summary request, so preflightErr stays empty, the turn goes on and the
// history is shortened by the cuts instead.
TEST_F(PreflightSummaryTest, OrdinarySummaryFailureFallsThroughToCuts) {
  fake_->Enqueue(testutil::OpenAIErrorAnswer(400, R"({"error":{"message":"rejected"}})"));
  const std::vector<Message> history = WorkHistory();
  const Reduction r = Reduce(history, 5000, false);
  EXPECT_TRUE(r.Changed);
  EXPECT_FALSE(cfg_.preflightErr);
  EXPECT_LT(r.Messages.size(), history.size());
}

TEST_F(PreflightSummaryTest, ThrashingSkipsTheSummary) {
  // While this flag is set the reducer asks for no summary and goes straight to the cuts. The
  // empty request list proves the server was not contacted, and so no answer is queued for it.
  cfg_.compactionThrashing = true;
  const Reduction r = Reduce(WorkHistory(), 5000, false);
  EXPECT_TRUE(r.Changed);
  EXPECT_TRUE(fake_->Requests().empty());
}

}  // namespace
}  // namespace quelt::agent
