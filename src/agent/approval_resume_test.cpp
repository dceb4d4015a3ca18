/*
 * Tests the resumption of stopped runs on two levels. The plain tests pass hand-built message
 * lists to the free functions that locate a batch, rebuild a view, check recovered results and
 * infer a call id. The fixture tests submit turn r1 to an Agent driven by WaitingLoop, let it stop
 * on an assistant message with tool calls, replace the agent and then resume from a pending value.
 * One loop object serves both agents, so its call count spans the restart. Results are compared
 * through the stored views, the hooks, the events and the messages the loop received.
 */
#include "agent/approval_resume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/testing/agent_test_home.h"
#include "base/json.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"
#include "tools/test_tools.h"
#include "tools/tool_arguments.h"
#include "tools/typed_result.h"

namespace quelt::agent {
namespace {

// The default arguments equal those of Pending below, so a call and a pending entry built with the
// same id and name match without further setup.
provider::ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  return provider::ToolCall{std::move(id), "function", {std::move(name), std::move(args)}};
}

// With an empty batch id no metadata is written, and the message can only be matched by its calls.
// Otherwise the manifest lists every call, and required names the ids flagged as needing approval.
provider::Message Assistant(std::vector<provider::ToolCall> calls, std::string batch = "",
                            std::vector<std::string> required = {}) {
  provider::Message m;
  m.Role = "assistant";
  m.ToolCalls = calls;
  if (!batch.empty()) {
    std::vector<tools::ApprovalBatchToolCall> manifest;
    for (const provider::ToolCall& c : calls) {
      // For calls a and b with required {a}, the manifest holds a with true and b with false.
      bool needs = std::find(required.begin(), required.end(), c.ID) != required.end();
      manifest.push_back({c.ID, c.Function.Name, c.Function.Arguments, needs});
    }
    // Metadata values are raw JSON, so the id is marshalled first: b1 is stored with its quotes.
    m.Metadata["approval_batch_id"] = json::RawMessage(*json::Marshal(batch));
    m.Metadata["approval_batch_manifest"] = json::RawMessage(*json::Marshal(manifest));
  }
  return m;
}

provider::Message Result(std::string id, std::string content) {
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = std::move(id);
  m.Content = std::move(content);
  return m;
}

// Builds an approved call that has not begun to run; tests that need ExecutionStarted fill the
// struct themselves.
PendingApprovalBatchCall Pending(std::string id, std::string name, std::string args = "{}") {
  return {std::move(id), std::move(name), std::move(args), true, false};
}

TEST(ApprovalBatchLocateTest, TheNewestMatchingMessageOfTheRules) {
  // Only a is flagged, so a pending set of just a agrees with this manifest although the message
  // also calls b.
  const provider::Message two =
      Assistant({Call("a", "exec"), Call("b", "write_file")}, "b1", {"a"});
  struct Case {
    std::string name;
    std::vector<provider::Message> messages;
    std::string batch;
    std::vector<PendingApprovalBatchCall> pending;
    // Index into messages, not a count of batches: in "the newer of two" a tool result sits at 1,
    // so the second copy is at 2. -1 also requires found to be false.
    int want;
  } cases[] = {
      {"empty pending id", {two}, "b1", {Pending(" ", "exec")}, -1},
      {"repeated pending id", {two}, "b1", {Pending("a", "exec"), Pending(" a", "exec")}, -1},
      {"trimmed arguments and id", {two}, "b1", {Pending(" a ", "exec", " {} ")}, 0},
      {"another tool name", {two}, "b1", {Pending("a", "read_file")}, -1},
      {"the newer of two", {two, Result("a", "x"), two}, "b1", {Pending("a", "exec")}, 2},
      // The newer message's manifest flags b as needing approval, which is not pending.
      {"manifest mismatch falls back to the older",
       {two, Assistant({Call("a", "exec"), Call("b", "write_file")}, "b1", {"a", "b"})},
       "b1",
       {Pending("a", "exec")},
       0},
      {"another batch id", {two}, "b2", {Pending("a", "exec")}, -1},
      {"no batch id matches by calls alone",
       {Assistant({Call("a", "exec"), Call("x", "read_file")})},
       "",
       {Pending("a", "exec")},
       0},
      {"duplicate call id in the message",
       {Assistant({Call("a", "exec"), Call("a", "exec")})},
       "",
       {Pending("a", "exec")},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocatedApprovalBatch got = locateApprovalBatch(c.messages, c.batch, c.pending);
    EXPECT_EQ(got.index, c.want);
    EXPECT_EQ(got.found, c.want >= 0);
  }
}

TEST(ApprovalBatchTranscriptTest, CanonicalFormAndContinuedResults) {
  const std::vector<provider::ToolCall> calls = {Call("a", "exec"), Call("b", "read_file")};
  provider::Message user;
  user.Role = "user";
  user.Content = "reminder";
  // The batch is at index 0. The stale answer for b must go because a slot replaces it, while the
  // user message and the result of a call outside the batch stay, in their old order, after the
  // two new results.
  std::vector<provider::Message> view = {Assistant(calls), Result("b", "stale"), user,
                                         Result("other", "kept"), Assistant({})};
  std::vector<approvalBatchResult> slots = {{Result("a", "A"), false}, {Result("b", "B"), false}};
  std::vector<provider::Message> out = canonicalizeApprovalBatchTranscript(view, 0, calls, slots);
  std::vector<std::string> shape;
  for (const provider::Message& m : out) shape.push_back(m.Role + ":" + m.Content);
  EXPECT_EQ(shape, (std::vector<std::string>{"assistant:", "tool:A", "tool:B", "user:reminder",
                                             "tool:kept", "assistant:"}));

  // A continued batch takes the first view's results, then the second's, else says so.
  std::vector<provider::Message> first = {Assistant(calls), Result("a", "from first")};
  // Call a is answered in both views to show that the first source wins; b is answered only here,
  // so it shows the fallback to the second.
  std::vector<provider::Message> second = {Assistant(calls), Result("a", "lost"),
                                           Result("b", "from second")};
  std::vector<approvalBatchResult> done = completedApprovalBatchResults(calls, first, 0, second, 0);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].message.Content, "from first");
  EXPECT_EQ(done[1].message.Content, "from second");
  // Without a second source nothing holds a result for b, so its slot gets the fixed text, marked
  // as an error on both the slot and the message.
  done = completedApprovalBatchResults(calls, first, 0, {}, -1);
  EXPECT_EQ(done[1].message.Content, approvalAlreadyAnsweredText("read_file"));
  EXPECT_TRUE(done[1].isError);
  EXPECT_TRUE(done[1].message.ToolResultError);
}

TEST(ApprovalBatchTranscriptTest, RecoveredResultsAreCheckedInOrder) {
  const std::vector<provider::ToolCall> calls = {Call("a", "exec"), Call("q", "ask_user")};
  // Call a awaits approval and q does not, so only q may take a recovered result. The second row
  // uses the right tool name for a, leaving the approval state as the sole objection. Ids are
  // compared trimmed, which makes " q" and "q " duplicates.
  std::map<std::string, PendingApprovalBatchCall> pending = {{"a", Pending("a", "exec")}};
  struct Case {
    std::vector<PendingApprovalBatchResult> recovered;
    std::string want;
  } cases[] = {
      {{{"zz", "ask_user", "x"}},
       "recovered result does not belong to approval batch tool call \"zz\""},
      {{{"a", "exec", "x"}}, "recovered result cannot override approval state for tool call \"a\""},
      {{{"q", "exec", "x"}}, "recovered result tool name \"exec\" does not match \"ask_user\""},
      {{{" q", "ask_user", "x"}, {"q ", "ask_user", "y"}},
       "duplicate recovered result for tool call \"q\""},
      {{{" q ", " ask_user ", "x"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = validateRecoveredApprovalBatchResults(calls, pending, c.recovered);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok());
      // The map is keyed by the trimmed id: the entry was given as " q ".
      EXPECT_EQ(got->at("q").Content, "x");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().Message(), c.want);
    }
  }
}

// The call old also matches and is unanswered, but sits in an older message. In the newest one
// done has a result, so first is taken ahead of second, its padded arguments being compared
// trimmed.
TEST(ApprovalBatchTranscriptTest, InferredCallIsTheFirstUnansweredMatch) {
  std::vector<provider::Message> view = {
      Assistant({Call("old", "exec", "{\"c\":1}")}),
      Assistant({Call("done", "exec", "{\"c\":1}"), Call("first", "exec", " {\"c\":1} "),
                 Call("second", "exec", "{\"c\":1}")}),
      Result("done", "ok")};
  EXPECT_EQ(inferPendingToolCallID(view, "exec", "{\"c\":1}"), "first");
  EXPECT_EQ(inferPendingToolCallID(view, "read_file", "{}"), "");
}

// A turn loop whose first call stops on the given assistant message (as a turn waiting for the
// user does) until the process stops it; later calls answer once.
class WaitingLoop : public TurnLoop {
 public:
  explicit WaitingLoop(provider::Message waiting) : waiting_(std::move(waiting)) {}
  std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                      const LoopConfig& cfg) override {
    // The counter outlives the first agent, so the call made by a resume takes the path below this
    // block.
    if (calls++ == 0) {
      // The message is stored before the event goes out: whoever sees the event may stop the agent
      // at once and still find the batch in the session.
      if (Error err = cfg.Session->Append(ctx, waiting_)) return {std::nullopt, err};
      // WaitThenRestart waits for this event. The waiting message needs at least one tool call,
      // since front() is read.
      auto ask = std::make_shared<protocol::EventToolApprovalRequest>();
      ask->CallID = waiting_.ToolCalls.front().ID;
      emit(ctx, std::move(ask));
      // Holds the turn open until its context ends; the turn then returns the context's error and
      // no result.
      ctx.Wait();
      return {std::nullopt, ctx.Err()};
    }
    // Taken before the reply is added, so it is exactly what the continued turn was given.
    seen = cfg.Messages;
    LoopResult result;
    result.Content = "continued";
    result.Outcome = "completed";
    result.Messages = cfg.Messages;
    provider::Message reply;
    reply.Role = "assistant";
    reply.Content = "continued";
    result.Messages.push_back(reply);
    return {result, Error()};
  }

  // Counts over both agents: 1 after the wait, 2 once a resume has continued the turn, and still 2
  // if a repeated resume is refused.
  std::atomic<int> calls{0};
  std::vector<provider::Message> seen;

 private:
  provider::Message waiting_;
};

class ApprovalResumeTest : public testing::AgentHomeTest {
 protected:
  // The agent goes first, so the database is not closed while this fixture still holds an agent
  // that uses it.
  void TearDown() override {
    Drop();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }
  // Runs turn r1 until it waits on waiting, then stops the process and starts it again.
  void WaitThenRestart(provider::Message waiting) {
    loop = std::make_shared<WaitingLoop>(std::move(waiting));
    Build();
    auto op = std::make_unique<protocol::OpUserTurn>();
    op->ID = "r1";
    op->Text = "go";
    ASSERT_FALSE(agent->Submit(Background(), std::move(op)));
    // Dropping the agent earlier could stop the turn before its message is stored, leaving nothing
    // to resume.
    testing::CollectEvents(events, "r1", [](const protocol::Event& e) {
      return protocol::EventType(&e) == "tool_approval_request";
    });
    // The new agent shares only the loop object and what is on disk with the old one. Build also
    // replaces the subscription, so events read later come from the second agent.
    Drop();
    Build();
    // A tool that reports its failure in its result without returning an error.
    agent->ToolsRegistry()->Register(
        "quiet_fail", "", tools::testing::Schema(),
        tools::AdaptTypedTool([this](const Context&, const tools::ToolArguments&) {
          // Counts real executions, which lets a test tell a stored result from a second run.
          // Atomic because calls of a batch may run on tasks of their own.
          ++quietRuns;
          return tools::TypedResult{{"it failed", {}, true}, Error()};
        }));
  }
  // Used for both the first start and the restart. The provider settings only have to be present:
  // WaitingLoop answers by itself and sends no request.
  void Build() {
    Options options;
    options.Loop = loop;
    agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
    config::ProviderConfig settings;
    settings.AuthType = "api_key";
    settings.APIKey = "sk-test";
    settings.APIBase = "https://llm.example.test/v1";
    settings.APIType = "openai";
    settings.Model = "m";
    agent->providerState().ConfigureProvider(settings);
    std::tie(events, unsubscribe) = agent->Subscribe();
  }
  // Does nothing without an agent, so TearDown may call it at any point. The subscription is ended
  // while the agent still exists.
  void Drop() {
    if (!agent) return;
    unsubscribe();
    agent.reset();
  }
  // Reads the same session the pending values name as web-ui, either its archive or its current
  // messages.
  std::vector<provider::Message> View(bool archive) {
    std::shared_ptr<session::Session> s = agent->sessions().Get(Background(), "web", "web-ui");
    return archive ? s->ArchivedMessages(Background()) : s->GetMessages(Background());
  }
  // The tool_call_end events of r1 so far, by call id.
  std::map<std::string, bool> ToolEnds() {
    // Reads the channel up to turn_complete, so it belongs after a resume that finished its turn.
    // Events read here are used up.
    std::map<std::string, bool> out;
    for (const EventPtr& e : testing::CollectEvents(events, "r1", [](const protocol::Event& e) {
           return protocol::EventType(&e) == "turn_complete";
         })) {
      if (const auto* end = dynamic_cast<const protocol::EventToolCallEnd*>(e.get())) {
        out[end->CallID] = end->IsError;
      }
    }
    return out;
  }

  std::shared_ptr<WaitingLoop> loop;
  std::shared_ptr<Agent> agent;
  Chan<EventPtr> events;
  std::function<void()> unsubscribe;
  std::atomic<int> quietRuns{0};
};

// The three calls take three different paths: c_started had begun before the restart and is not
// run again, c_run is approved and runs, and c_read needed no approval and has no recovered
// result, so it gets the same-batch text.
TEST_F(ApprovalResumeTest, EveryCallOfTheBatchGetsOneResultAndTheTurnGoesOn) {
  WaitThenRestart(Assistant({Call("c_started", "exec", "{\"command\":\"true\"}"),
                             Call("c_run", "quiet_fail"), Call("c_read", "read_file")},
                            "b1", {"c_started", "c_run"}));
  // The calls of one group run on tasks of their own, so the hooks may be called concurrently.
  std::mutex hooks_mu;
  std::vector<std::string> hooks;
  auto note = [&](std::string step) {
    std::lock_guard lock(hooks_mu);
    hooks.push_back(std::move(step));
  };
  PendingApprovalBatch pending;
  // The padding checks that the id is trimmed; View later reads the session under the plain id.
  pending.SessionID = " web-ui ";
  pending.OpID = "r1";
  pending.BatchID = "b1";
  pending.Calls = {{"c_started", "exec", "{\"command\":\"true\"}", true, true},
                   {"c_run", "quiet_fail", "{}", true, false}};
  pending.Hooks.BeforeExecute = [&](const PendingApprovalBatchCall& c) {
    note("execute:" + c.ToolCallID);
    return Error();
  };
  pending.Hooks.ResultRecorded = [&](const std::string& id, const std::string&, bool is_error) {
    note("result:" + id + (is_error ? ":error" : ""));
    return Error();
  };
  pending.Hooks.BeforeContinue = [&] {
    note("continue");
    return Error();
  };
  Chan<bool> started(1);
  Error err = agent->ResumeApprovalBatchWithStarted(Background(), pending, started);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(started.Closed());
  EXPECT_EQ(quietRuns.load(), 1);
  // The calls may finish in any order; the continuation comes last, once.
  ASSERT_EQ(hooks.size(), 5u);
  // Five entries are one execute, three results and one continue. Only the last has a fixed place,
  // so the others are sorted before comparing.
  EXPECT_EQ(hooks.back(), "continue");
  std::vector<std::string> steps(hooks.begin(), hooks.end() - 1);
  std::sort(steps.begin(), steps.end());
  // No execute entry appears for c_started or c_read: BeforeExecute is called only for a call that
  // really runs.
  EXPECT_EQ(steps, (std::vector<std::string>{"execute:c_run", "result:c_read:error",
                                             "result:c_run:error", "result:c_started:error"}));
  // The sorting above hides this order: the caller must be able to record the start before a
  // result exists.
  EXPECT_LT(std::find(hooks.begin(), hooks.end(), "execute:c_run"),
            std::find(hooks.begin(), hooks.end(), "result:c_run:error"));
  // The model saw exactly one result per call, right after the batch, before continuing.
  ASSERT_EQ(loop->calls.load(), 2);
  std::vector<std::string> results;
  for (const provider::Message& m : loop->seen) {
    if (m.Role == "tool") results.push_back(m.ToolCallID + "=" + m.Content);
  }
  // Compared in order: results follow the calls of the message, whichever finished first.
  EXPECT_EQ(results, (std::vector<std::string>{
                         "c_started=" + approvalStartedBeforeRestartText("exec"), "c_run=it failed",
                         "c_read=" + approvalSameBatchText("read_file")}));
  for (bool archive : {false, true}) {
    int tool_results = 0;
    for (const provider::Message& m : View(archive)) {
      if (m.Role != "tool") continue;
      ++tool_results;
      if (m.ToolCallID == "c_run") {
        EXPECT_TRUE(m.ToolResultError);
        EXPECT_EQ(m.MetadataString("is_error"), "");  // a boolean, not a text
        EXPECT_EQ(m.Metadata.at("is_error").bytes, "true");
      }
    }
    EXPECT_EQ(tool_results, 3) << archive;
  }
  std::map<std::string, bool> ends = ToolEnds();
  // A missing id would read as false through operator[], so this also checks that the event was
  // sent.
  EXPECT_TRUE(ends["c_started"]);
  EXPECT_TRUE(ends["c_run"]);

  // The same resume again is the same run, which has ended: nothing runs, no turn continues.
  hooks.clear();
  err = agent->ResumeApprovalBatchWithStarted(Background(), pending, std::nullopt);
  EXPECT_TRUE(Is(err, ErrRunEnded)) << err.Message();
  EXPECT_EQ(quietRuns.load(), 1);
  EXPECT_TRUE(hooks.empty());
  EXPECT_EQ(loop->calls.load(), 2);
}

TEST_F(ApprovalResumeTest, ABatchInNeitherViewCannotBeResumed) {
  WaitThenRestart(Assistant({Call("c_run", "quiet_fail")}, "b1", {"c_run"}));
  PendingApprovalBatch pending;
  pending.SessionID = "web-ui";
  pending.OpID = "r1";
  // The calls match the stored message, so the batch id alone makes the lookup fail.
  pending.BatchID = "other";
  pending.Calls = {{"c_run", "quiet_fail", "{}", true, false}};
  EXPECT_TRUE(Is(agent->ResumeApprovalBatchWithStarted(Background(), pending, std::nullopt),
                 errRecoveryConfiguration));
  EXPECT_EQ(quietRuns.load(), 0);
  // An empty pending value is refused for its session id, before any batch is looked for.
  EXPECT_EQ(
      agent->ResumeApprovalBatchWithStarted(Background(), PendingApprovalBatch{}, std::nullopt)
          .Message(),
      "approval batch resume requires a session id");
}

TEST_F(ApprovalResumeTest, ASingleApprovalThatFailedQuietlyIsAnnouncedAsFailed) {
  WaitThenRestart(Assistant({Call("c_one", "quiet_fail")}));
  PendingApprovalContinuation pending;
  pending.SessionID = "web-ui";
  pending.OpID = "r1";
  pending.ToolName = "quiet_fail";
  pending.Args = " {} ";  // found by name and trimmed arguments
  // ToolCallID is still empty here, so the call is inferred; the third argument is the user's
  // approval.
  Error err = agent->ResumeApprovalWithStarted(Background(), pending, true, std::nullopt);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(quietRuns.load(), 1);
  int stored = 0;
  for (const provider::Message& m : View(false)) {
    if (m.Role == "tool" && m.ToolCallID == "c_one") {
      ++stored;
      EXPECT_TRUE(m.ToolResultError);
    }
  }
  EXPECT_EQ(stored, 1);
  // Every client is told what was stored: a failure.
  EXPECT_TRUE(ToolEnds()["c_one"]);
  // Resumed again: the run has ended, the tool does not run twice.
  pending.ToolCallID = "c_one";
  // With the id given, the refusal comes from the ended run and not from a failed search for an
  // unanswered call.
  EXPECT_TRUE(
      Is(agent->ResumeApprovalWithStarted(Background(), pending, true, std::nullopt), ErrRunEnded));
  EXPECT_EQ(quietRuns.load(), 1);
  stored = 0;
  // Adds 1 for each tool message. The archive is counted here, the current view above.
  for (const provider::Message& m : View(true)) stored += m.Role == "tool";
  EXPECT_EQ(stored, 1);
}

TEST_F(ApprovalResumeTest, AnAskUserResumeStoresTheAnswerOnce) {
  WaitThenRestart(Assistant(
      {Call("c_ask", "ask_user", R"({"questions":[{"question":"Colour?","header":"C"}]})")}));
  PendingAskUserContinuation pending;
  pending.SessionID = "web-ui";
  pending.OpID = "r1";
  protocol::AskUserQuestion q;
  q.Question = "Colour?";
  q.Header = "C";
  pending.Questions = {q};
  // Answers are keyed by the question text. The empty ToolCallID selects the newest unanswered
  // ask_user call, c_ask.
  Error err =
      agent->ResumeAskUserWithStarted(Background(), pending, {{"Colour?", "blue"}}, std::nullopt);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> answers;
  for (const provider::Message& m : View(true)) {
    if (m.Role == "tool") answers.push_back(m.ToolCallID + "=" + m.Content);
  }
  ASSERT_EQ(answers.size(), 1u);
  // Only the id and the chosen answer are checked, so the wording around them may change.
  EXPECT_NE(answers[0].find("c_ask="), std::string::npos);
  EXPECT_NE(answers[0].find("blue"), std::string::npos);
  // Nothing unanswered is left to resume.
  pending.ToolCallID = "";
  // The one ask_user call now has its result, so the search finds no id, and that is reported
  // rather than the ended run.
  EXPECT_EQ(agent->ResumeAskUserWithStarted(Background(), pending, {}, std::nullopt).Message(),
            "ask_user resume requires an unresolved tool call id");
}

}  // namespace
}  // namespace quelt::agent
