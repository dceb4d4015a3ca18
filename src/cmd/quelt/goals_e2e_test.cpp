// Session goals that continue on their own, end to end: the real `quelt desktop` with a home of
// its own and the OpenAI-compatible fake on loopback. A goal set through the goal route arms the
// session; the fake's request log shows the continuation turns the program starts by itself, and
// the goal route shows how the goal ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "testutil/fake_openai.h"
#include "testutil/quelt_serve.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kContinuationMarker = "[目标自动继续 · 系统自动触发，非用户消息]";

json::Value Parse(const std::string& text) { return json::Value::parse(text, nullptr, false); }

// The text of the last user message of a recorded chat request that is not a reminder.
std::string LastUserText(const testutil::RecordedRequest& req) {
  json::Value body = Parse(req.body);
  std::string last;
  for (const json::Value& m : body["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) {
      std::string text = m["content"].get<std::string>();
      if (!text.starts_with("<system-reminder>")) last = std::move(text);
    }
  }
  return last;
}

// Every message text of a recorded chat request, in order, as the model reads them.
std::string AllText(const testutil::RecordedRequest& req) {
  std::string all;
  const json::Value body = Parse(req.body);
  for (const json::Value& m : body["messages"]) {
    if (m["content"].is_string()) all += m["content"].get<std::string>() + "\n";
  }
  return all;
}

testutil::OpenAIStream Answer(const std::string& text, int64_t prompt_tokens = 0) {
  testutil::OpenAIStream s;
  if (!text.empty()) s.Content(text);
  s.Finish("stop");
  if (prompt_tokens > 0) s.Usage(prompt_tokens, 0);
  return s.Done();
}

class GoalsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    Start();
  }
  void TearDown() override {
    if (desktop_) {
      EXPECT_EQ(desktop_->Stop(), 0) << desktop_->Stderr();
    }
  }
  void Start() {
    auto desktop = testutil::QueltServe::Start(
        {QUELT_BINARY, mode_, root_->Path(), fake_->BaseURL(), {"QUELT_GOAL_AUTO_CONTINUE=1"}});
    ASSERT_TRUE(desktop.ok()) << desktop.err().Message();
    desktop_ = std::move(*desktop);
  }

  // One user turn of session sid that the fake answers with answer.
  void Turn(const std::string& sid, const std::string& text, const testutil::OpenAIStream& answer) {
    fake_->Enqueue(answer);
    testutil::CurlReply r = desktop_->Curl(
        "POST", "/api/chat",
        json::Value{{"message", text}, {"session_id", sid}, {"op_id", "op-" + std::to_string(++n_)}}
            .dump(),
        {"-N"});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_THAT(r.body, HasSubstr("\"done\"")) << r.body;
  }
  json::Value SetGoal(const std::string& sid, const json::Value& body) {
    testutil::CurlReply r = desktop_->Curl("PATCH", "/api/sessions/" + sid + "/goal", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body)["goal"];
  }
  json::Value Goal(const std::string& sid) {
    return Parse(desktop_->Curl("GET", "/api/sessions/" + sid + "/goal").body)["goal"];
  }
  // Polls the goal route until pred holds (a guard against a goal that never gets there).
  json::Value AwaitGoal(const std::string& sid,
                        const std::function<bool(const json::Value&)>& pred) {
    json::Value g;
    for (int i = 0; i < 1200; ++i) {
      g = Goal(sid);
      if (g.is_object() && pred(g)) return g;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "goal never reached the state: " << g.dump() << "\n" << desktop_->Stderr();
    return g;
  }
  // Polls the active chat runs until one of session sid is listed, and returns it.
  json::Value AwaitRun(const std::string& sid) {
    for (int i = 0; i < 1200; ++i) {
      json::Value runs = Parse(desktop_->Curl("GET", "/api/chat/runs").body)["runs"];
      for (const json::Value& run : runs) {
        if (run.value("session_id", "") == sid) return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no active run of " << sid;
    return {};
  }
  void AwaitRequests(size_t n) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(1));
    EXPECT_FALSE(fake_->WaitForRequests(ctx, n)) << fake_->Requests().size();
    cancel();
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::unique_ptr<testutil::QueltServe> desktop_;
  std::string mode_ = "desktop";
  int n_ = 0;
};

// The same server without the desktop's own services.
class GoalsServeE2ETest : public GoalsE2ETest {
 protected:
  GoalsServeE2ETest() { mode_ = "serve"; }
};

TEST_F(GoalsE2ETest, BlankContinuationsBlockTheGoalAsNoProgress) {
  Turn("goal-idle", "hello", Answer("hi"));
  // A blank answer is asked for again once, so each idle turn takes two answers; the last one
  // is held while the run is looked at.
  testutil::Gate third;
  for (int i = 0; i < 5; ++i) fake_->Enqueue(Answer(""));
  testutil::OpenAIStream held;
  held.WaitFor(third).Finish("stop").Done();
  fake_->Enqueue(held);

  json::Value set = SetGoal("goal-idle", {{"objective", "Write the <release> notes"}});
  EXPECT_EQ(set["status"], "active") << set.dump();

  // The third continuation, held by the fake, is a background run of the session.
  json::Value run = AwaitRun("goal-idle");
  EXPECT_THAT(run.value("op_id", ""), ::testing::MatchesRegex("goal_[0-9]+_[0-9]+")) << run.dump();
  EXPECT_THAT(run.value("message", ""), StartsWith(std::string(kContinuationMarker)));
  EXPECT_EQ(run["origin"], "background") << run.dump();
  third.Open();

  json::Value goal = AwaitGoal(
      "goal-idle", [](const json::Value& g) { return g.value("status", "") != "active"; });
  EXPECT_EQ(goal["status"], "blocked") << goal.dump();
  EXPECT_EQ(goal["stop_reason"], "no_progress") << goal.dump();
  EXPECT_EQ(goal["origin"], "system") << goal.dump();

  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 7u);
  for (size_t i = 1; i < 7; ++i) {
    const std::string text = LastUserText(reqs[i]);
    EXPECT_THAT(text, StartsWith(std::string(kContinuationMarker) +
                                 "\n\nContinue working toward the active session goal."))
        << i;
    EXPECT_THAT(text, HasSubstr("- Tokens used: 0\n- Token budget: none\n"
                                "- Tokens remaining: unlimited"));
    // The objective reaches the model as data, escaped, in the active-goal reminder.
    EXPECT_THAT(AllText(reqs[i]), HasSubstr("[ACTIVE GOAL]\n"));
    EXPECT_THAT(AllText(reqs[i]), HasSubstr("<untrusted_objective>\nWrite the &lt;release&gt; "
                                            "notes\n</untrusted_objective>"));
  }

  // A blocked goal starts nothing more: the next request the fake sees is the user's own.
  Turn("goal-idle", "thanks", Answer("bye"));
  reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(LastUserText(reqs[7]), "thanks");
  EXPECT_THAT(AllText(reqs[7]),
              HasSubstr("[ACTIVE GOAL] The earlier reminder with this label no longer applies."));
}

TEST_F(GoalsE2ETest, ContinuesUntilTheModelMeetsTheGoal) {
  Turn("goal-met", "hello", Answer("hi"));
  fake_->Enqueue(Answer("Drafted the first section."));
  testutil::OpenAIStream complete;
  complete.ToolCall(0, "call_done", "update_goal", R"({"status":"completed"})")
      .Finish("tool_calls");
  fake_->Enqueue(complete.Done());
  fake_->Enqueue(Answer("The notes are written."));

  SetGoal("goal-met", {{"objective", "Write the notes"}});
  json::Value goal =
      AwaitGoal("goal-met", [](const json::Value& g) { return g.value("status", "") != "active"; });
  EXPECT_EQ(goal["status"], "completed") << goal.dump();
  AwaitRequests(4);
  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_THAT(LastUserText(reqs[1]), StartsWith(std::string(kContinuationMarker)));
  EXPECT_THAT(LastUserText(reqs[2]), StartsWith(std::string(kContinuationMarker)));
  // The tool's answer reaches the model in the same turn.
  EXPECT_THAT(reqs[3].body, HasSubstr("call_done"));
  EXPECT_THAT(reqs[3].body, HasSubstr("completed"));

  Turn("goal-met", "thanks", Answer("bye"));
  reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 5u) << desktop_->Stderr();
  EXPECT_EQ(LastUserText(reqs[4]), "thanks");
}

TEST_F(GoalsE2ETest, ContinuationStopsWhenTheBudgetIsSpent) {
  Turn("goal-budget", "hello", Answer("hi"));
  fake_->Enqueue(Answer("Step one.", 600));
  fake_->Enqueue(Answer("Step two.", 600));

  json::Value set =
      SetGoal("goal-budget", {{"objective", "Port the parser"}, {"token_budget", 1000}});
  EXPECT_EQ(set["token_budget"], 1000) << set.dump();
  json::Value goal = AwaitGoal(
      "goal-budget", [](const json::Value& g) { return g.value("status", "") != "active"; });
  EXPECT_EQ(goal["status"], "budget_limited") << goal.dump();
  EXPECT_EQ(goal["stop_reason"], "budget") << goal.dump();
  EXPECT_EQ(goal["origin"], "system") << goal.dump();
  EXPECT_EQ(goal["tokens_used"], 1200) << goal.dump();

  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(LastUserText(reqs[1]), HasSubstr("- Tokens used: 0\n- Token budget: 1000\n"
                                               "- Tokens remaining: 1000"));
  EXPECT_THAT(LastUserText(reqs[2]), HasSubstr("- Tokens used: 600\n- Token budget: 1000\n"
                                               "- Tokens remaining: 400"));

  // The user's next turn hears that the budget is spent, and is told to wrap up.
  Turn("goal-budget", "status?", Answer("Here is where things stand."));
  reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 4u) << desktop_->Stderr();
  EXPECT_EQ(LastUserText(reqs[3]), "status?");
  const std::string seen = AllText(reqs[3]);
  EXPECT_THAT(seen,
              HasSubstr("[GOAL BUDGET LIMIT]\nThe session goal has reached its token budget."));
  EXPECT_THAT(seen, HasSubstr("<untrusted_objective>\nPort the parser\n</untrusted_objective>"));
  EXPECT_THAT(seen,
              HasSubstr("[GOAL BUDGET LIMIT] The session goal has used 1200 tokens, well past its "
                        "token budget of 1000. Stop working on it now: do not call tools."));
}

TEST_F(GoalsServeE2ETest, QueltServeContinuesAGoalToo) {
  Turn("goal-serve", "hello", Answer("hi"));
  testutil::OpenAIStream complete;
  complete.ToolCall(0, "call_done", "update_goal", R"({"status":"completed"})")
      .Finish("tool_calls");
  fake_->Enqueue(complete.Done());
  fake_->Enqueue(Answer("Done."));
  SetGoal("goal-serve", {{"objective", "Say hello"}});
  json::Value goal = AwaitGoal(
      "goal-serve", [](const json::Value& g) { return g.value("status", "") != "active"; });
  EXPECT_EQ(goal["status"], "completed") << goal.dump();
  AwaitRequests(3);
  EXPECT_THAT(LastUserText(fake_->Requests()[1]), StartsWith(std::string(kContinuationMarker)));
}

TEST_F(GoalsE2ETest, AnInterruptPausesTheGoal) {
  Turn("goal-stop", "hello", Answer("hi"));
  testutil::OpenAIStream stall;
  stall.Hang();
  fake_->Enqueue(stall);
  SetGoal("goal-stop", {{"objective", "Keep going"}});
  json::Value run = AwaitRun("goal-stop");
  AwaitRequests(2);
  testutil::CurlReply stop =
      desktop_->Curl("POST", "/api/chat/interrupt",
                     json::Value{{"session_id", "goal-stop"}, {"run_id", run["op_id"]}}.dump());
  EXPECT_EQ(stop.status, 200) << stop.body;
  json::Value goal = AwaitGoal(
      "goal-stop", [](const json::Value& g) { return g.value("status", "") != "active"; });
  EXPECT_EQ(goal["status"], "paused") << goal.dump();
  EXPECT_EQ(goal["origin"], "user") << goal.dump();
  EXPECT_EQ(goal["stop_reason"], "user_interrupt") << goal.dump();
}

TEST_F(GoalsE2ETest, ARestartDuringAGoalTurnPausesTheGoal) {
  Turn("goal-crash", "hello", Answer("hi"));
  testutil::OpenAIStream stall;
  stall.Hang();
  fake_->Enqueue(stall);
  SetGoal("goal-crash", {{"objective", "Keep going"}});
  AwaitRun("goal-crash");
  AwaitRequests(2);
  desktop_->Kill();
  desktop_.reset();
  Start();
  // The interrupted run is reconciled when the session's run state is next asked for.
  testutil::CurlReply runs = desktop_->Curl("GET", "/api/chat/runs?session_id=goal-crash");
  EXPECT_EQ(runs.status, 200) << runs.body;
  json::Value goal = AwaitGoal(
      "goal-crash", [](const json::Value& g) { return g.value("status", "") != "active"; });
  EXPECT_EQ(goal["status"], "paused") << goal.dump();
  EXPECT_EQ(goal["origin"], "system") << goal.dump();
  EXPECT_EQ(goal["stop_reason"], "restart") << goal.dump();
  // Nothing continues after the restart: the fake saw no request after the stalled one.
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

// Not a goal, but the same desktop: a sub-agent's start and end reach the chat's live stream.
TEST_F(GoalsE2ETest, ASubAgentShowsOnTheLiveStream) {
  testutil::OpenAIStream spawn;
  spawn.ToolCall(0, "call_spawn", "spawn_agent", R"({"agent_type":"explore","task":"look around"})")
      .Finish("tool_calls");
  fake_->Enqueue(spawn.Done());
  fake_->Enqueue(Answer("Nothing here but notes."));
  fake_->Enqueue(Answer("The explorer found only notes."));
  testutil::CurlReply r = desktop_->Curl(
      "POST", "/api/chat",
      json::Value{{"message", "what is here?"}, {"session_id", "sub-live"}, {"op_id", "op-sub"}}
          .dump(),
      {"-N"});
  ASSERT_EQ(r.status, 200) << r.body;
  const size_t start = r.body.find("\"subagent_start\"");
  const size_t end = r.body.find("\"subagent_end\"");
  ASSERT_NE(start, std::string::npos) << r.body;
  ASSERT_NE(end, std::string::npos) << r.body;
  EXPECT_LT(start, end);
  EXPECT_THAT(r.body, HasSubstr("Nothing here but notes."));
  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(AllText(reqs[2]), HasSubstr("[Sub-agent: explore — completed]"));
}

}  // namespace
}  // namespace quelt::cmdquelt
