/*
 * Drives the agent loop to its different ends and checks the result, the events, the model
 * requests and the stored transcript. A test queues replies on fake_, gets a LoopConfig from
 * Config and passes it to Go, which runs the loop to completion before it reads the events.
 * Replies are used up in queue order, so a script has to match the requests the loop makes. Config
 * takes the server address from fake_, so a new fake server must be in place before that call.
 */
#include "agent/loop.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/events.h"
#include "agent/session_store_test_fixture.h"
#include "agent/system_reminder.h"
#include "base/file.h"
#include "base/path.h"
#include "protocol/turn_events.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"
#include "tools/file_read_guard.h"
#include "tools/registry.h"

namespace quelt::agent {
namespace {

using testutil::OpenAIStream;

OpenAIStream Answer(std::string_view text) {
  return OpenAIStream().Content(text).Finish("stop").Usage(100, 5).Done();
}
// One reply asking for read_file of path count times (ids id_0, id_1, ...).
OpenAIStream Reads(std::string_view path, int count = 1, std::string_view id = "c") {
  OpenAIStream s;
  for (int i = 0; i < count; ++i) {
    // The ids differ but the name and arguments are the same, which is what the loop guard counts
    // as a repeated call. The path goes into the JSON unescaped, so it must not contain quotes or
    // backslashes.
    s.ToolCall(i, std::string(id) + "_" + std::to_string(i), "read_file",
               "{\"path\":\"" + std::string(path) + "\"}");
  }
  return s.Finish("tool_calls").Usage(100, 5).Done();
}

struct RunOutcome {
  // Empty after a cancelled run; other failures can set err and still give a result to show the
  // user.
  std::optional<LoopResult> result;
  Error err;
  // Event kinds; error events as "error:<code>".
  std::vector<std::string> events;
  // Counts the requests since fake_ was created, not just those of this run.
  size_t requests = 0;
};

// The loop over a real session store, the OpenAI-compatible provider against the scripted fake
// server, and the real registry with the workspace tools on a temporary workspace.
class LoopTest : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    char buf[PATH_MAX];
    // Resolves symbolic links in the temporary path, so that ws_ and the paths in tool calls name
    // the real location.
    ASSERT_NE(::realpath(home_->Path().c_str(), buf), nullptr);
    ws_ = filepath::Join(buf, "ws");
    ASSERT_FALSE(MkdirAll(ws_, 0755));
    ASSERT_FALSE(WriteFile(filepath::Join(ws_, "a.txt"), "alpha\n"));
    ASSERT_FALSE(WriteFile(filepath::Join(ws_, "b.txt"), "beta\n"));
    registry_ = tools::NewRegistry(
        filepath::Join(buf, "sys"), ws_,
        {tools::WithoutHostPersistence(),
         tools::WithFileReadGuard(std::make_shared<tools::fileReadGuard>("off"))});
    registry_->SetMode("full");
  }

  std::string File(std::string_view name) const { return filepath::Join(ws_, name); }

  // The user message goes both into the session and into cfg.Messages, so the stored transcript
  // and the loop's history begin alike. EXPECT is used because ASSERT macros cannot return from a
  // function that has a result.
  LoopConfig Config(std::string_view session_id = "loop") {
    LoopConfig cfg;
    cfg.Provider = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
    cfg.Model = "m";
    cfg.MaxTokens = 1024;
    cfg.Registry = registry_;
    cfg.Session = Open(session_id);
    cfg.Workspace = ws_;
    provider::Message user;
    user.Role = "user";
    user.Content = "do the task";
    EXPECT_FALSE(cfg.Session->Append(ctx_, user));
    cfg.Messages = {user};
    return cfg;
  }

  RunOutcome Go(LoopConfig cfg, Context ctx = Background()) {
    // Nothing reads the channel until runLoop returns, so its capacity must cover the events of a
    // whole run.
    Chan<MutableEventPtr> events(4096);
    RunOutcome out;
    std::tie(out.result, out.err) = runLoop(ContextWithChatEvents(ctx, events), std::move(cfg));
    while (auto e = events.TryRecv()) {
      std::string kind(protocol::EventType(e->get()));
      if (const auto* err = dynamic_cast<const protocol::EventError*>(e->get())) {
        kind += ":" + err->Code;
      }
      out.events.push_back(kind);
    }
    out.requests = fake_->Requests().size();
    return out;
  }

  static bool Has(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<tools::Registry> registry_;
  std::string ws_;
};

TEST_F(LoopTest, WaysOut) {
  struct Case {
    std::string name;
    std::vector<testutil::ResponseScript> script;
    std::function<void(LoopConfig&)> setup;
    std::string content;
    std::string outcome;
    std::string err;  // "" for none
    // Counts the wrap-up request too: three repeated calls in three replies give 3 + 1 = 4, and
    // the same three in one reply give 1 + 1 = 2.
    size_t requests;
    std::string error_event;  // an "error:<code>" event that must be there, or ""
  };
  const std::string a = File("a.txt");
  const std::string b = File("b.txt");
  // The loop guard trips on the third identical call. In the limit-of-three case a is read twice
  // and b once, so the iteration limit ends the run and not the guard. At that limit no further
  // request is made, while a wrap-up asks the model once more for a summary.
  const std::vector<Case> cases = {
      {"final answer", {Answer("all done").Script()}, nullptr, "all done", "completed", "", 1, ""},
      {"tool round then answer",
       {Reads(a).Script(), Answer("read it").Script()},
       nullptr,
       "read it",
       "completed",
       "",
       2,
       ""},
      {"no provider",
       {},
       [](LoopConfig& c) { c.Provider = nullptr; },
       "Agent has no provider configured.",
       "",
       "no provider",
       0,
       ""},
      {"iteration limit after one batch",
       {Reads(a).Script()},
       [](LoopConfig& c) { c.MaxIterations = 1; },
       "I've reached the maximum number of tool iterations. Here's what I have so far.",
       "iteration_limit",
       "",
       1,
       ""},
      {"iteration limit of three with calls every reply",
       {Reads(a, 1, "x").Script(), Reads(b, 1, "y").Script(), Reads(a, 1, "z").Script()},
       [](LoopConfig& c) { c.MaxIterations = 3; },
       "I've reached the maximum number of tool iterations. Here's what I have so far.",
       "iteration_limit",
       "",
       3,
       ""},
      {"sub-agent iteration limit",
       {Reads(a).Script()},
       [](LoopConfig& c) {
         c.MaxIterations = 1;
         // At the same limit a sub-agent returns an error with blank content and outcome, instead
         // of the notice that a main agent gives as its answer.
         c.IsSubAgent = true;
       },
       "",
       "",
       "sub-agent reached maximum tool iterations; task incomplete",
       1,
       ""},
      {"same call in three replies wraps up",
       {Reads(a, 1, "x").Script(), Reads(a, 1, "y").Script(), Reads(a, 1, "z").Script(),
        Answer("summary of work").Script()},
       nullptr,
       "summary of work",
       "completed",
       "",
       4,
       ""},
      {"three identical calls in one reply wrap up",
       {Reads(a, 3).Script(), Answer("summary").Script()},
       nullptr,
       "summary",
       "completed",
       "",
       2,
       ""},
      {"blank wrap-up answer shows the stop notice",
       {Reads(a, 3).Script(), Answer("  ").Script()},
       nullptr,
       "（本回合因反复调用同一工具被自动终止,模型未给出总结。最后一次操作很可能没有成功完成,请检查"
       "上面的工具调用并重试。）",
       "completed",
       "",
       2,
       ""},
      {"failed wrap-up",
       {Reads(a, 3).Script(), testutil::OpenAIErrorAnswer(400, R"({"error":{"message":"bad"}})")},
       nullptr,
       "Agent terminated due to loop detection.",
       "error",
       "API error",
       2,
       "error:wrapup_failed"},
      {"finalize reason wraps up a reply that asks for tools",
       {Reads(a).Script(), Answer("finished").Script()},
       [](LoopConfig& c) { c.finalizeReason = "[NO NEW PROGRESS] finish now"; },
       "finished",
       "completed",
       "",
       2,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case sets the request count back to zero and drops replies that an
    // earlier case left unused.
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    for (const testutil::ResponseScript& r : c.script) fake_->Enqueue(r);
    // The distance of the reference from the start of the vector is the case index, so cases use
    // sessions s0, s1 and so on and their transcripts do not mix.
    LoopConfig cfg = Config("s" + std::to_string(&c - cases.data()));
    if (c.setup) c.setup(cfg);
    RunOutcome run = Go(cfg);
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(run.result->Content, c.content);
    EXPECT_EQ(run.result->Outcome, c.outcome);
    if (c.err.empty()) {
      EXPECT_FALSE(run.err) << run.err.Message();
    } else {
      EXPECT_NE(run.err.Message().find(c.err), std::string::npos) << run.err.Message();
    }
    EXPECT_EQ(run.requests, c.requests);
    if (!c.error_event.empty()) {
      EXPECT_TRUE(Has(run.events, c.error_event));
    }
    // Every run leaves a paired transcript: each call has its result.
    std::vector<provider::Message> stored = cfg.Session->GetMessages(ctx_);
    size_t calls = 0, results = 0;
    for (const provider::Message& m : stored) {
      calls += m.ToolCalls.size();
      if (m.Role == "tool") ++results;
    }
    EXPECT_EQ(calls, results);
  }
}

TEST_F(LoopTest, CancelledContextGivesNoResultAndWritesNoUsageLog) {
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the run starts, so no reply needs to be queued.
  cancel();
  RunOutcome run = Go(Config(), ctx);
  EXPECT_FALSE(run.result.has_value());
  EXPECT_TRUE(Is(run.err, Canceled));
  EXPECT_FALSE(Stat(filepath::Join(ws_, "usage.log")).ok());
}

TEST_F(LoopTest, PlanModeAnswerIsMarkedAndReportsNoEditedFiles) {
  fake_->Enqueue(Answer("the plan"));
  LoopConfig cfg = Config();
  cfg.PlanMode = true;
  RunOutcome run = Go(cfg);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->Outcome, "completed");
  EXPECT_FALSE(Has(run.events, "edited_files"));
  std::vector<provider::Message> stored = cfg.Session->GetMessages(ctx_);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().Content, "the plan");
  // The metadata holds raw JSON, so the expected value includes the quotes.
  EXPECT_EQ(stored.back().Metadata.at("collaboration_mode").bytes, "\"plan\"");
}

TEST_F(LoopTest, SteerAtTheFinalAnswerContinuesTheTurn) {
  fake_->Enqueue(Answer("first answer"));
  fake_->Enqueue(Answer("second answer"));
  LoopConfig cfg = Config();
  int drained = 0;
  // Returns a message the first time and an empty list after that. The empty list is what lets the
  // second answer end the turn; another message would call for a third reply, which is not queued.
  cfg.FinalizeSteer = [&drained] {
    std::vector<provider::Message> out;
    if (drained++ == 0) {
      provider::Message m;
      m.Role = "user";
      m.Content = "also do this";
      out.push_back(m);
    }
    return out;
  };
  RunOutcome run = Go(cfg);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->Content, "second answer");
  std::vector<std::string> roles;
  for (const provider::Message& m : cfg.Session->GetMessages(ctx_)) {
    // Reminders added by the loop itself can sit between these messages, and are left out to
    // compare the conversation alone.
    if (!isLoopSyntheticReminder(m)) roles.push_back(m.Role + ":" + m.Content);
  }
  EXPECT_EQ(roles, (std::vector<std::string>{"user:do the task", "assistant:first answer",
                                             "user:also do this", "assistant:second answer"}));
}

TEST_F(LoopTest, LenientGuardNudgesOnceThenWrapsUp) {
  const std::string a = File("a.txt");
  fake_->Enqueue(Reads(a, 3, "x"));  // first loop: nudged, run goes on
  fake_->Enqueue(Reads(a, 3, "y"));  // second loop, count from 1 again: wrap-up
  fake_->Enqueue(Answer("wrapped"));
  // The lenient setting travels in the context, not in LoopConfig.
  RunOutcome run = Go(Config(), withLenientLoopGuard(Background(), true));
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->Content, "wrapped");
  // One request for the nudged round, one for the second loop and one for the wrap-up.
  EXPECT_EQ(run.requests, 3u);
  int nudges = 0;
  for (const provider::Message& m : run.result->Messages) {
    if (m.Content.find("try a different approach") != std::string::npos) ++nudges;
  }
  EXPECT_EQ(nudges, 1);
}

TEST_F(LoopTest, DifferentArgumentsNeverTripTheGuard) {
  // The reads go b, a, b, a, so a path comes up twice at most, below the three identical calls
  // that trip the guard.
  for (int i = 0; i < 4; ++i)
    fake_->Enqueue(Reads(File(i % 2 ? "a.txt" : "b.txt"), 1, "r" + std::to_string(i)));
  fake_->Enqueue(Answer("done"));
  RunOutcome run = Go(Config());
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->Content, "done");
  EXPECT_EQ(run.result->ToolCalls, 4);
}

}  // namespace
}  // namespace quelt::agent
