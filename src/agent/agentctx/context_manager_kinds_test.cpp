/*
 * Runs the context managers against a fake OpenAI server and checks both the message list they
 * return and the requests they send. A test that expects a summary queues the model's answer
 * first, builds a history whose token estimate it can rely on, calls BeforeRequest, then reads
 * Changed, Messages and the recorded requests. An empty PreflightReducer exposes a manager's own
 * result or error, while a ReducerProbe shows what the loop's reducer is handed afterwards. The
 * rolling summary and the failure count live in the manager, so the tests for them call one
 * manager repeatedly and depend on the order of those calls.
 */
#include "agent/agentctx/context_manager_kinds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/summary_content.h"
#include "agent/agentctx/summary_request.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::agentctx {
namespace {

using provider::ContentPart;
using provider::Message;
using testutil::OpenAIErrorAnswer;
using testutil::OpenAIStream;

// A working history after a system prompt: rounds of a user request, an assistant tool call and a
// long tool result, with a screenshot attached to every third request.
std::vector<Message> History(int rounds, size_t result_bytes = 4000) {
  return testing::RequestRounds(rounds, result_bytes, true);
}

std::vector<Message> GeneratedHistoryOf(int rounds) {
  return testing::GeneratedHistory(rounds, 2000);
}

// Builds a streamed reply of one content piece, a stop reason and the end mark. Empty text adds no
// content piece at all, which is how a test gets a model that answers with nothing.
OpenAIStream Answer(std::string_view text) {
  OpenAIStream s;
  if (!text.empty()) s.Content(text);
  s.Finish("stop").Done();
  return s;
}

// Records the reducer's calls and changes nothing.
struct ReducerProbe {
  // What one call was handed: the length of the message list, whether the call was forced, and
  // whether the view's budget still describes that list.
  struct Call {
    size_t size = 0;
    bool force = false;
    bool budgetValid = false;
  };
  std::vector<Call> calls;
  // The returned callable holds a pointer to this probe, so the probe must stay alive and in place
  // while a manager may still call it. It returns a default Reduction, meaning no change, so a
  // Changed result in a test with this probe comes from the manager itself.
  PreflightReducer Reducer() {
    return [this](const Context&, const std::vector<Message>& messages, int64_t, const Budget&,
                  bool force, const PreflightHook&, bool valid) {
      calls.push_back({messages.size(), force, valid});
      return Reduction{};
    };
  }
};

// Gives each test its own fake server, a provider pointed at that server, and a temporary home.
// GoogleTest builds a new fixture per test, so queued answers and recorded requests do not carry
// over from one test to the next. Within a test they do add up.
class ManagerKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok()) << fake.err().Message();
    fake_ = std::move(*fake);
    provider_ = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
  }

  // The auto_compact value is the knob for the threshold: 1000000 keeps these histories below it,
  // and 100 or 1000 puts them over it. The context window is not set here.
  ManagerDeps Deps(int64_t auto_compact) const {
    ManagerDeps d;
    d.Workspace = home_->Path();
    d.Provider = provider_;
    d.Model = "m";
    d.AutoCompact = auto_compact;
    return d;
  }

  // The messages of every request the fake received.
  std::vector<nlohmann::json> Sent() const {
    // Parses the recorded bodies anew on each call, so a list taken earlier does not show requests
    // made since; a test calls this again after another BeforeRequest.
    std::vector<nlohmann::json> out;
    for (const auto& r : fake_->Requests())
      out.push_back(nlohmann::json::parse(r.body)["messages"]);
    return out;
  }

  // Members are destroyed in reverse order, so the server declared first outlives the fixture's
  // reference to the provider that talks to it.
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<provider::Provider> provider_;
  std::unique_ptr<testutil::TempHome> home_;
};

// Even with nothing to reduce, the manager still hands the history to the reducer. The messages
// are the ones the view's budget was computed for, so that budget is passed on as valid.
TEST_F(ManagerKindsTest, CodexBelowThresholdLeavesHistory) {
  ManagerRuntime rt = NewContextManagerRuntime("codex", Deps(1000000));
  ASSERT_EQ(rt.Manager->Name(), "codex");
  EXPECT_FALSE(rt.runsLegacyInitialCompaction);
  const std::vector<Message> history = History(5);
  ReducerProbe probe;
  auto r = rt.Manager->BeforeRequest(Background(), View{.Messages = history}, probe.Reducer());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Changed);
  EXPECT_TRUE(fake_->Requests().empty());
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_TRUE(probe.calls[0].budgetValid);
  EXPECT_EQ(probe.calls[0].size, history.size());
}

TEST_F(ManagerKindsTest, CodexHandoffKeepsSystemAndRecentUserMessages) {
  // The blanks and the line break around the answer are there on purpose: the handoff must end in
  // exactly "goals and files", so the summary has to be trimmed.
  fake_->Enqueue(Answer("  goals and files  \n"));
  CodexManager m(Deps(1000));
  std::vector<Message> history = History(30);
  ReducerProbe probe;
  auto r = m.BeforeRequest(Background(), View{.Messages = history}, probe.Reducer());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_TRUE(r->Changed);

  // System prompt first, then every user request (each costs a couple of tokens), then the
  // handoff.
  ASSERT_EQ(r->Messages.size(), 1u + 30u + 1u);
  EXPECT_EQ(r->Messages.front().Content, "You are the agent.");
  EXPECT_EQ(r->Messages[1].Content, "request 0");
  EXPECT_EQ(r->Messages[30].Content, "request 29");
  const Message& handoff = r->Messages.back();
  EXPECT_EQ(handoff.Role, "user");
  EXPECT_TRUE(handoff.Content.starts_with(
      "Another language model started to solve this problem and produced a summary of its "
      "thinking process."));
  EXPECT_TRUE(handoff.Content.ends_with(
      "Here is the summary produced by the other language model:\n\n[Codex Context "
      "Summary]\ngoals and files"));
  // The marker does not open the handoff, so it is not taken for a summary.
  EXPECT_FALSE(isContextSummaryContent(handoff.Content));

  // The summary is asked for in a request of its own with two messages, the worker's system prompt
  // and a single prompt with the history as text. The agent's own messages are not replayed as a
  // conversation, so tool calls show up as labelled lines.
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 2u);
  EXPECT_EQ(sent[0][0]["role"], "system");
  EXPECT_TRUE(sent[0][0]["content"].get<std::string>().starts_with(
      "You are a context compaction worker for an AI agent."));
  const std::string prompt = sent[0][1]["content"];
  EXPECT_TRUE(prompt.starts_with("Summarize the assistant/tool history below for continuation."));
  EXPECT_NE(prompt.find("[assistant tool_call:read_file]"), std::string::npos);

  // The reducer runs on the handoff list and re-estimates it.
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_EQ(probe.calls[0].size, r->Messages.size());
  EXPECT_FALSE(probe.calls[0].budgetValid);
}

TEST_F(ManagerKindsTest, CodexLongLastRequestIsCutToTheUserBudget) {
  // An empty answer is not an error: the handoff is still built, with the placeholder text in
  // place of a summary.
  fake_->Enqueue(Answer(""));
  CodexManager m(Deps(1000));
  std::vector<Message> history = History(3);
  history.erase(history.begin());  // no system prompt
  // The user budget is 20000 tokens at four bytes each, 80000 bytes. This newest request of 100000
  // bytes is taken first and uses all of it, so the three older requests are dropped. With no
  // system prompt either, the result is the shortened request and the handoff, two messages.
  history.push_back(Message{.Role = "user", .Content = std::string(100000, 'q')});
  auto r = m.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(r->Messages[0].Content.size(), 80000u);
  EXPECT_NE(r->Messages[0].Content.find("\n[truncated to fit compacted user-message budget]\n"),
            std::string::npos);
  EXPECT_TRUE(r->Messages[1].Content.ends_with("(no summary available)"));
}

TEST_F(ManagerKindsTest, CodexEarlierHandoffCountsAsUserMessage) {
  const Message handoff = codexSummaryMessage("first round");
  const std::vector<Message> history = {Message{.Role = "user",
                                                .Content = "[Conversation "
                                                           "Summary]\nold"},
                                        Message{.Role = "user", .Content = "   "}, handoff,
                                        Message{.Role = "assistant", .Content = "ok"}};
  // Of the four messages only the handoff is picked: the first opens with a summary marker, the
  // second is blank, and the last is not from the user. An earlier handoff therefore survives the
  // next codex reduction as long as it fits the user budget.
  const std::vector<Message> picked = selectRecentUserMessages(history, 20000);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].Content, handoff.Content);
  EXPECT_TRUE(selectRecentUserMessages(history, 0).empty());
}

TEST_F(ManagerKindsTest, CodexFailuresWithAndWithoutReducer) {
  const std::vector<Message> history = History(10);
  {
    // With no reducer to fall back on, the failed summary request reaches the caller, prefixed
    // with the step that failed.
    fake_->Enqueue(OpenAIErrorAnswer(400, R"({"error":{"message":"bad request"}})"));
    CodexManager m(Deps(1000));
    auto r = m.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err().Message().starts_with("codex summarize: ")) << r.err().Message();
  }
  {
    // The same failure with a reducer is not reported. The reducer gets the untouched history and
    // is forced, since the manager could not shrink it; as the probe changes nothing, the result
    // is unchanged too.
    fake_->Enqueue(OpenAIErrorAnswer(400, R"({"error":{"message":"bad request"}})"));
    CodexManager m(Deps(1000));
    ReducerProbe probe;
    auto r = m.BeforeRequest(Background(), View{.Messages = history}, probe.Reducer());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->Changed);
    ASSERT_EQ(probe.calls.size(), 1u);
    EXPECT_TRUE(probe.calls[0].force);
    EXPECT_EQ(probe.calls[0].size, history.size());
  }
  {
    // The check for a provider comes at the moment a summary is needed, not in the constructor, so
    // building the manager succeeds and only BeforeRequest fails.
    ManagerDeps deps = Deps(1000);
    deps.Provider = nullptr;
    CodexManager m(deps);
    auto r = m.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "codex requires provider");
  }
}

// n assistant messages of 1000 tokens each (3000 bytes).
std::vector<Message> Answers(int n) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i) {
    // Each text starts with its index and is padded to 3000 bytes whatever the number of digits.
    // That makes the messages distinct, so a test can tell which ones were kept, while their token
    // estimates stay equal.
    out.push_back(
        Message{.Role = "assistant",
                .Content = std::to_string(i) + std::string(3000 - std::to_string(i).size(), 'a')});
  }
  return out;
}

// Here input is the estimate for the whole request, history included, so input less the history's
// own tokens is what the request carries besides it. An input of 0 stands for a missing estimate,
// and the quelt manager then compares the history with its own threshold instead.
View RequestView(const std::vector<Message>& messages, int64_t threshold, int64_t input) {
  return View{
      .Messages = messages,
      .Budget = Budget{.Request = RequestBudget{.MessageTokens = input}, .Threshold = threshold}};
}

TEST_F(ManagerKindsTest, QueltCompactsAgainstTheRequestBudget) {
  fake_->Enqueue(Answer("state of the work"));
  ManagerRuntime rt = NewContextManagerRuntime("quelt", Deps(0));
  ASSERT_EQ(rt.Manager->Name(), "quelt");
  EXPECT_FALSE(rt.runsLegacyInitialCompaction);
  const std::vector<Message> history = Answers(90);  // 90000 tokens
  // The request holds 30000 tokens besides the history: the history must fit 70000, so the
  // verbatim tail is 10 % of that, seven answers.
  auto r = rt.Manager->BeforeRequest(Background(), RequestView(history, 100000, 120000),
                                     PreflightReducer());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_TRUE(r->Changed);
  // One summary and seven kept answers make eight messages, and the first kept answer sits at
  // index 90 - 7 = 83.
  ASSERT_EQ(r->Messages.size(), 8u);
  EXPECT_EQ(r->Messages[0].Content, "[Conversation Summary]\nstate of the work");
  EXPECT_EQ(r->Messages[1], history[83]);
  EXPECT_TRUE(AddedSummary(history, r->Messages));
}

TEST_F(ManagerKindsTest, QueltWhenToCompact) {
  const std::vector<Message> history = Answers(90);
  struct Case {
    std::string name;
    View view;
    int64_t auto_compact;
    bool want_request;
  };
  // The same numbers as in the compacting test above, 20000 tokens over the threshold, so
  // NoSummary alone is what stops the summary here.
  View no_summary = RequestView(history, 100000, 120000);
  no_summary.NoSummary = true;
  // At 95000 of 100000 tokens this request would be left alone; Force alone makes it compact.
  View forced = RequestView(history, 100000, 95000);
  forced.Force = true;
  // The history is 90000 tokens. Without a request estimate it stays under an own threshold of
  // 100000 and goes over one of 80000. The forced case has to stay last, because the checks after
  // the loop read the last recorded request as its own.
  const Case cases[] = {
      {"under the request threshold", RequestView(history, 100000, 95000), 0, false},
      {"thrashing", no_summary, 0, false},
      {"no estimate, history under own threshold", RequestView(history, 100000, 0), 100000, false},
      {"no estimate, history over own threshold", RequestView(history, 100000, 0), 80000, true},
      {"forced", forced, 0, true},
  };
  for (const Case& c : cases) {
    // All cases share one server, so its request list keeps growing; only the difference from this
    // count belongs to the current case.
    const size_t before = fake_->Requests().size();
    // An answer is queued only where a request is expected. An unused one would stay in the queue
    // and be there for a later case.
    if (c.want_request) fake_->Enqueue(Answer("summary"));
    QueltManager m(Deps(c.auto_compact));
    auto r = m.BeforeRequest(Background(), c.view, PreflightReducer());
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->Changed, c.want_request) << c.name;
    EXPECT_EQ(fake_->Requests().size() - before, c.want_request ? 1u : 0u) << c.name;
  }
  // A forced reduction summarises from a transcript in a fresh two-message request.
  const auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(sent.back().size(), 2u);
  EXPECT_EQ(sent.back()[0]["content"], std::string(kTranscriptSummarySystemMessage));
}

// The summary goes in at index 1, behind the system prompt, and the prompt itself comes back
// unchanged.
TEST_F(ManagerKindsTest, QueltKeepsTheSystemPromptFirst) {
  fake_->Enqueue(Answer("summary"));
  std::vector<Message> history = Answers(90);
  history.insert(history.begin(), Message{.Role = "system", .Content = "You are the agent."});
  QueltManager m(Deps(0));
  auto r = m.BeforeRequest(Background(), RequestView(history, 100000, 120000), PreflightReducer());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Changed);
  EXPECT_EQ(r->Messages[0], history[0]);
  EXPECT_TRUE(isContextSummaryContent(r->Messages[1].Content));
}

TEST_F(ManagerKindsTest, ManagersWithoutProvider) {
  const std::vector<Message> history = Answers(30);
  // The history of 30 messages and 30000 tokens is well over the threshold of 100 and longer than
  // the 20 messages the iterative manager keeps, so each manager gets as far as needing a model.
  for (const std::string name : {"quelt", "summarize-keep-recent", "iterative-summarize"}) {
    ManagerDeps deps = Deps(100);
    deps.Provider = nullptr;
    ManagerRuntime rt = NewContextManagerRuntime(name, deps);
    auto r = rt.Manager->BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.err().Message(), name + " requires provider");
    // With the loop's reducer the failure never surfaces: the reducer runs forced instead.
    ReducerProbe probe;
    r = rt.Manager->BeforeRequest(Background(), View{.Messages = history}, probe.Reducer());
    ASSERT_TRUE(r.ok()) << name;
    ASSERT_EQ(probe.calls.size(), 1u) << name;
    EXPECT_TRUE(probe.calls[0].force) << name;
  }
}

// The same history is run against two thresholds. Under 1000000 it is left alone and no request is
// sent; under 5000 its older part becomes one summary behind the system prompt.
TEST_F(ManagerKindsTest, SummarizeKeepRecent) {
  std::vector<Message> history = GeneratedHistoryOf(30);
  ManagerRuntime rt = NewContextManagerRuntime("summarize-keep-recent", Deps(1000000));
  auto r = rt.Manager->BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Changed);
  EXPECT_TRUE(fake_->Requests().empty());

  fake_->Enqueue(Answer("what happened"));
  rt = NewContextManagerRuntime("summarize-keep-recent", Deps(5000));
  r = rt.Manager->BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Changed);
  EXPECT_EQ(r->Messages[0], history[0]);
  EXPECT_TRUE(r->Messages[1].Content.starts_with("[Conversation Summary]\nwhat happened"));
  EXPECT_LT(r->Messages.size(), history.size());
}

TEST_F(ManagerKindsTest, IterativeSummaryRollsForward) {
  ManagerRuntime rt = NewContextManagerRuntime("iterative-summarize", Deps(100));
  ASSERT_EQ(rt.Manager->Name(), "iterative-summarize");
  // A system prompt and 20 more messages: nothing to summarise.
  std::vector<Message> history = Answers(21);
  history.insert(history.begin(), Message{.Role = "system", .Content = "You are the agent."});
  // Leaves 21 messages: the system prompt and exactly the 20 that are kept. The threshold of 100
  // is far exceeded, so it is the empty older part that prevents a summary, and no answer needs to
  // be queued.
  history.pop_back();
  auto r = rt.Manager->BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Changed);

  // 30 messages: the 9 after the system prompt are summarised, the last 20 kept.
  fake_->Enqueue(Answer("first summary"));
  history = Answers(29);
  history.insert(history.begin(), Message{.Role = "system", .Content = "You are the agent."});
  r = rt.Manager->BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_TRUE(r->Changed);
  // The cut is at 30 - 20 = 10, so messages 1 to 9 go into the summary. The system prompt, the
  // summary and the 20 kept messages make 22, and history[10] directly follows the summary.
  ASSERT_EQ(r->Messages.size(), 22u);
  EXPECT_EQ(r->Messages[0], history[0]);
  EXPECT_EQ(r->Messages[1].Content, "[Conversation Summary]\nfirst summary");
  EXPECT_EQ(r->Messages[2], history[10]);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const std::string first_prompt = sent[0][1]["content"];
  EXPECT_TRUE(first_prompt.starts_with("Summarize this AI agent conversation."));
  // The system prompt is kept word for word in the result, so it is left out of the text to
  // summarise. The "..." shows that the long answers are shortened in that text.
  EXPECT_EQ(first_prompt.find("You are the agent."), std::string::npos);
  EXPECT_NE(first_prompt.find("[assistant] 1aaa"), std::string::npos);
  EXPECT_NE(first_prompt.find("..."), std::string::npos);

  // The next reduction of the run updates the first summary.
  fake_->Enqueue(Answer("second summary"));
  // Continues from the reduced list, as the loop would: 22 messages plus 10 new answers make 32.
  // The cut falls at 12, so the first summary at index 1 is now among the messages to be
  // summarised.
  std::vector<Message> grown = r->Messages;
  for (Message& m : Answers(10)) grown.push_back(std::move(m));
  r = rt.Manager->BeforeRequest(Background(), View{.Messages = grown}, PreflightReducer());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_TRUE(r->Changed);
  EXPECT_EQ(r->Messages[0], history[0]);
  EXPECT_EQ(r->Messages[1].Content, "[Conversation Summary]\nsecond summary");
  sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The first summary appears twice in the update prompt: once as the previous summary the manager
  // remembered, and once as the first of the new events, because it is an ordinary user message in
  // the history.
  const std::string update = sent[1][1]["content"];
  EXPECT_TRUE(update.starts_with(
      "Update the previous conversation summary with the new events.\n\nPREVIOUS "
      "SUMMARY:\nfirst summary\n\nNEW EVENTS:\n[user] [Conversation Summary]\nfirst summary"));
}

TEST_F(ManagerKindsTest, IterativeKeepsToolBatchesWhole) {
  fake_->Enqueue(Answer("s"));
  IterativeSummarizeManager m(Deps(100));
  // A system prompt and 4 rounds of 6 messages (a request, a batch of three calls, their results,
  // an answer): the cut at 5 falls inside the first batch and moves back to its assistant
  // message, so only the first request is summarised.
  const std::vector<Message> history = GeneratedHistoryOf(4);
  // One system prompt and 4 * 6 messages make 25, which puts the plain cut at 25 - 20 = 5, the
  // last of the three tool results at 3 to 5.
  ASSERT_EQ(history.size(), 25u);
  auto r = m.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_TRUE(r->Changed);
  EXPECT_EQ(r->Messages[0], history[0]);
  EXPECT_EQ(r->Messages[1].Content, "[Conversation Summary]\ns");
  EXPECT_EQ(r->Messages[2], history[2]);
  // The length stays at 25 although a summary was made: the system prompt, the summary and
  // messages 2 to 24 replace the one request that was summarised. Keeping the call with its
  // results matters more than dropping a fixed number of messages.
  EXPECT_EQ(r->Messages.size(), 25u);
  const std::string prompt = Sent()[0][1]["content"];
  EXPECT_TRUE(prompt.ends_with("[user] request 0: update /w/f0.txt\n"));
}

// No reducer is passed, so the server's error comes back to the caller with this manager's own
// prefix.
TEST_F(ManagerKindsTest, IterativeSummaryFailure) {
  fake_->Enqueue(OpenAIErrorAnswer(400, R"({"error":{"message":"no"}})"));
  IterativeSummarizeManager m(Deps(100));
  const std::vector<Message> history = Answers(30);
  auto r = m.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().Message().starts_with("iterative summarize: ")) << r.err().Message();
}

TEST_F(ManagerKindsTest, ClearToolOutputOnEveryRequest) {
  // Default deps are enough, with no provider and no threshold, because this manager does not call
  // a model.
  ManagerRuntime rt = NewContextManagerRuntime("clear-tool-output", ManagerDeps{});
  ASSERT_EQ(rt.Manager->Name(), "clear-tool-output");
  // Nothing to clear: no change, and the view's budget still holds.
  const std::vector<Message> quiet = Answers(12);
  ReducerProbe probe;
  auto r = rt.Manager->BeforeRequest(Background(), View{.Messages = quiet}, probe.Reducer());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Changed);
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_TRUE(probe.calls[0].budgetValid);

  const std::vector<Message> history = GeneratedHistoryOf(6);
  r = rt.Manager->BeforeRequest(Background(), View{.Messages = history}, probe.Reducer());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Changed);
  // Clearing replaces the text of a result but keeps its message, so the length is the same and
  // each tool call still has its answer. Message 3 is the first tool result of the oldest round.
  // The changed list makes the view's budget stale, hence the false below.
  ASSERT_EQ(r->Messages.size(), history.size());
  EXPECT_EQ(r->Messages[3].Content, "[Old tool result content cleared]");
  EXPECT_EQ(r->Messages.back(), history.back());
  EXPECT_FALSE(probe.calls[1].budgetValid);
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST(ClaudeCodeManagerThresholdTest, Table) {
  struct Case {
    int64_t auto_compact, window, want;
  };
  // 200000 - 33000 gives 167000. For 50000 the same step leaves 17000, less than half the window,
  // so 70 % is used: 35000. An unknown window counts as 200000, and a set AutoCompact of 50000
  // wins over the window.
  for (const Case& c : {Case{0, 200000, 167000}, Case{0, 50000, 35000}, Case{0, 0, 167000},
                        Case{50000, 200000, 50000}}) {
    ManagerDeps deps;
    deps.AutoCompact = c.auto_compact;
    deps.ContextWindow = c.window;
    EXPECT_EQ(claudeCodeManagerThreshold(deps), c.want) << c.auto_compact << " " << c.window;
  }
  ManagerDeps deps;
  deps.Model = "m";
  deps.Workspace = "/ws";
  deps.ContextWindow = 128000;
  // A field already set in the strategy's own deps is kept, so "own" wins over "m"; the empty log
  // directory and window are filled from the manager's deps.
  deps.StrategyDeps.Model = "own";
  const StrategyDeps filled = managerStrategyDeps(deps);
  EXPECT_EQ(filled.Model, "own");
  EXPECT_EQ(filled.LogDir, "/ws");
  EXPECT_EQ(filled.ContextWindow, 128000);
}

// A system prompt, `older` short answers of 50 tokens and 16 long ones of 1000 tokens: a summary
// of the older part saves about older * 50 tokens.
std::vector<Message> Lopsided(int older) {
  std::vector<Message> h{Message{.Role = "system", .Content = "You are the agent."}};
  for (int i = 0; i < older; ++i) {
    h.push_back(Message{.Role = "assistant", .Content = std::string(150, 'o')});
  }
  for (Message& m : Answers(16)) h.push_back(std::move(m));
  return h;
}

TEST_F(ManagerKindsTest, ClaudeCodeBreakerAfterIneffectiveSummaries) {
  ManagerRuntime rt = NewContextManagerRuntime("claude-code", Deps(1000));
  ASSERT_EQ(rt.Manager->Name(), "claude-code");
  // A borrowed pointer to reach consecutiveFailures, which the base class lacks. The runtime still
  // owns the manager, so rt must outlive it.
  auto* m = dynamic_cast<ClaudeCodeManager*>(rt.Manager.get());
  ASSERT_NE(m, nullptr);
  // The small one has 20 * 50 = 1000 older tokens out of about 17000, below the tenth a summary
  // must save. The large one has 200 * 50 = 10000 out of about 26000, well above it.
  const std::vector<Message> small_gain = Lopsided(20);  // about 6 %
  const std::vector<Message> big_gain = Lopsided(200);   // about 38 %

  fake_->Enqueue(Answer("s1"));
  auto r = m->BeforeRequest(Background(), View{.Messages = small_gain}, PreflightReducer());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_TRUE(r->Changed);
  EXPECT_EQ(r->Messages[0], small_gain[0]);
  EXPECT_TRUE(isContextSummaryContent(r->Messages[1].Content));
  // The summary is used in the result even though it counts as a failure; the count concerns only
  // how much was saved.
  EXPECT_EQ(m->consecutiveFailures(), 1);

  // A summary that saves a tenth or more resets the count.
  fake_->Enqueue(Answer("s2"));
  ASSERT_TRUE(m->BeforeRequest(Background(), View{.Messages = big_gain}, PreflightReducer()).ok());
  EXPECT_EQ(m->consecutiveFailures(), 0);

  // Starting from 0 again, three poor summaries in a row bring the count to 3. The server has then
  // seen 1 + 1 + 3 = 5 requests.
  for (int i = 0; i < 3; ++i) {
    fake_->Enqueue(Answer("again"));
    ASSERT_TRUE(
        m->BeforeRequest(Background(), View{.Messages = small_gain}, PreflightReducer()).ok());
  }
  EXPECT_EQ(m->consecutiveFailures(), 3);
  EXPECT_EQ(fake_->Requests().size(), 5u);
  // From now on only tool outputs are cleared; nothing to clear here, so nothing changes.
  r = m->BeforeRequest(Background(), View{.Messages = small_gain}, PreflightReducer());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Changed);
  EXPECT_EQ(fake_->Requests().size(), 5u);
}

TEST_F(ManagerKindsTest, ClaudeCodeClearsToolOutputsFirst) {
  // Clearing old results brings the history under the threshold: no summary is asked for.
  const std::vector<Message> history = GeneratedHistoryOf(10);
  const int64_t total = EstimateTokensForProvider(history, provider_.get());
  // The threshold is set just 1000 tokens below the history's own estimate, so clearing the old
  // tool results alone saves enough.
  ClaudeCodeManager m(NewClaudeCodeStrategy(managerStrategyDeps(Deps(0))), total - 1000);
  auto r = m.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_TRUE(r->Changed);
  EXPECT_EQ(r->Messages.size(), history.size());
  EXPECT_TRUE(fake_->Requests().empty());

  // Without a provider the summary step reports it.
  ManagerDeps no_provider = Deps(0);
  no_provider.Provider = nullptr;
  // With a threshold of 100 clearing is not enough, so the manager goes on to the summary and
  // finds no provider.
  ClaudeCodeManager bare(NewClaudeCodeStrategy(managerStrategyDeps(no_provider)), 100);
  auto failed = bare.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err().Message(), "claude-code requires provider");
}

}  // namespace
}  // namespace quelt::agentctx
