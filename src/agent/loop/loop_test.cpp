/*
 * Runs whole turns of the loop against a scripted model server and checks the answer, outcome,
 * error, events, request count and stored transcript. A test typically queues replies on the fake
 * server, builds a LoopConfig with Config, which also opens the session and stores the user
 * message, and hands it to Go, which runs the loop to its end and then drains the event queue. A
 * test that keeps its own copy of the config can read the transcript afterwards through the shared
 * session pointer. Later tests replace single pieces: hooks, tools, the context manager, the
 * workspace or the thread the loop runs on.
 */
#include "agent/loop/loop.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agentctx/context_manager.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/events/events.h"
#include "agent/loop/system_reminder.h"
#include "agent/testing/session_store_test_fixture.h"
#include "agent/testing/stuck_tool.h"
#include "base/file.h"
#include "base/path.h"
#include "protocol/turn_events.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"
#include "testutil/self_process.h"
#include "tools/background_actions.h"
#include "tools/file_read_guard.h"
#include "tools/project_agents_reader.h"
#include "tools/registry.h"
#include "tools/tasks.h"
#include "tools/test_tools.h"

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
    s.ToolCall(i, std::string(id) + "_" + std::to_string(i), "read_file",
               "{\"path\":\"" + std::string(path) + "\"}");
  }
  return s.Finish("tool_calls").Usage(100, 5).Done();
}

struct RunOutcome {
  // Empty when the run gave no result, as after a cancel; err may be set beside a result.
  std::optional<LoopResult> result;
  Error err;
  // Event kinds; error events as "error:<code>".
  std::vector<std::string> events;
  // Counted by the server since it was created, so a fresh server is needed for a count per run.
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

  // Opens a session and stores the user message in it, so a test that builds several configs gives
  // each its own session id.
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

  // Takes the config by value: the caller's copy stays usable after the move, and both share the
  // session. Nothing reads the queue until the loop has returned, so its capacity has to cover all
  // events of a run.
  RunOutcome Go(LoopConfig cfg, Context ctx = Background()) {
    Chan<MutableEventPtr> events(4096);
    RunOutcome out;
    std::tie(out.result, out.err) = runLoop(ContextWithChatEvents(ctx, events), std::move(cfg));
    while (auto e = events.TryRecv()) {
      std::string kind(protocol::EventType(e->get()));
      if (const auto* err = dynamic_cast<const protocol::EventError*>(e->get())) {
        // Adds the code or, further down, the tool name to the kind, so that tests can look for
        // "error:wrapup_failed" or compare the order in which named tools ended.
        kind += ":" + err->Code;
      }
      if (const auto* end = dynamic_cast<const protocol::EventToolCallEnd*>(e->get())) {
        kind += ":" + end->Name;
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

// Each row scripts the model's replies and states how the run must end. The repeat guard acts on
// the third identical call, whether the three come in one reply or in three, and asks for one more
// reply as a summary: three single reads plus the summary are 4 requests. The row with a limit of
// three reads a, b, a, so no call occurs three times and it is the limit that stops it.
TEST_F(LoopTest, WaysOut) {
  struct Case {
    std::string name;
    std::vector<testutil::ResponseScript> script;
    std::function<void(LoopConfig&)> setup;
    std::string content;
    std::string outcome;
    std::string err;  // "" for none
    // The exact count shows whether a wrap-up request was made: the iteration limit of a main loop
    // ends with fixed text and without one.
    size_t requests;
    std::string error_event;  // an "error:<code>" event that must be there, or ""
  };
  const std::string a = File("a.txt");
  const std::string b = File("b.txt");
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
      // A sub-agent's iteration limit asks for a summary of its findings: loop_goal_test.cpp.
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
    // A server per row in place of the one from SetUp, so requests are counted from 0 and unused
    // replies of an earlier row cannot leak in. It must be replaced before Config, which takes its
    // base URL.
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    for (const testutil::ResponseScript& r : c.script) fake_->Enqueue(r);
    // The distance from the first element is the row's index, giving ids s0, s1 and so on; this
    // works since c refers into the vector itself.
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
  cancel();
  RunOutcome run = Go(Config(), ctx);
  EXPECT_FALSE(run.result.has_value());
  EXPECT_TRUE(Is(run.err, Canceled));
  // Stat fails on an absent file, so this checks that no usage.log was created in the workspace.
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
  // Metadata values are raw JSON, hence the quotes inside the string.
  EXPECT_EQ(stored.back().Metadata.at("collaboration_mode").bytes, "\"plan\"");
}

TEST_F(LoopTest, SteerAtTheFinalAnswerContinuesTheTurn) {
  fake_->Enqueue(Answer("first answer"));
  fake_->Enqueue(Answer("second answer"));
  LoopConfig cfg = Config();
  int drained = 0;
  // Asked when the loop has a final answer. The first call hands over a message, so the turn goes
  // on; the empty list from the second call lets it end.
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
    // Reminders the loop adds for the model are left out, so the list holds just the conversation
    // and shows the first answer stored before the steer message.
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
  // The lenient flag travels in the context, not in the config. Without it the first reply of
  // three identical calls would already wrap up, as in WaysOut.
  RunOutcome run = Go(Config(), withLenientLoopGuard(Background(), true));
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->Content, "wrapped");
  EXPECT_EQ(run.requests, 3u);
  int nudges = 0;
  for (const provider::Message& m : run.result->Messages) {
    if (m.Content.find("try a different approach") != std::string::npos) ++nudges;
  }
  EXPECT_EQ(nudges, 1);
}

TEST_F(LoopTest, DifferentArgumentsNeverTripTheGuard) {
  // The files alternate, b, a, b, a, so each call is made twice and stays below the three that
  // trip the guard.
  for (int i = 0; i < 4; ++i)
    fake_->Enqueue(Reads(File(i % 2 ? "a.txt" : "b.txt"), 1, "r" + std::to_string(i)));
  fake_->Enqueue(Answer("done"));
  RunOutcome run = Go(Config());
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->Content, "done");
  EXPECT_EQ(run.result->ToolCalls, 4);
}

// A long run crosses the compaction threshold: the run's context manager replaces the older
// history with a summary asked of the same server, and the run goes on with the summary in place.
TEST_F(LoopTest, LongRunCompactsAndContinuesWithSummary) {
  constexpr int kReads = 10;
  // Static, so the lambdas below can use it without a capture.
  static constexpr std::string_view kSummary = "SUMMARY: files read so far each hold one letter.";
  for (int i = 0; i < kReads; ++i) {
    // About 2,700 estimated tokens each.
    std::string text;
    // 400 lines of 20 bytes make 8,000 bytes per file, each with its own letter from a to j.
    for (int line = 0; line < 400; ++line) {
      text += std::string(19, static_cast<char>('a' + i)) + "\n";
    }
    ASSERT_FALSE(WriteFile(File("f" + std::to_string(i) + ".txt"), text));
  }
  struct Script {
    std::mutex mu;
    int loopCalls = 0;
    int summaryCalls = 0;
  };
  auto script = std::make_shared<Script>();
  const std::string ws = ws_;
  // A handler takes the place of queued replies, because it is the compaction that decides when a
  // summary request arrives, and a fixed order could hand it a read.
  fake_->server().HandleFunc("POST", "/v1/chat/completions",
                             [script, ws](const testutil::RecordedRequest& req) {
                               std::lock_guard<std::mutex> lock(script->mu);
                               // Summary requests are the ones sent at the summary temperature.
                               if (req.body.find("\"temperature\":0.3") != std::string::npos) {
                                 ++script->summaryCalls;
                                 return Answer(kSummary).Script();
                               }
                               // Counts loop requests alone: 0 to 9 get the read of that file, and
                               // the next one gets the final answer.
                               const int n = script->loopCalls++;
                               if (n < kReads) {
                                 const std::string path = ws + "/f" + std::to_string(n) + ".txt";
                                 return Reads(path, 1, "r" + std::to_string(n)).Script();
                               }
                               return Answer("finished after compaction").Script();
                             });
  LoopConfig cfg = Config();
  // The target leaves room for the tool definitions (about 12,300 tokens) and a few reads, so
  // ten reads of 2,700 tokens each must compact.
  cfg.ContextWindow = 48000;
  // By these figures 12,300 for the tools and two reads of 2,700 come to 17,700; a third read
  // makes 20,400 and passes the threshold.
  cfg.AutoCompact = 18000;
  // The manager is built with the same provider, model and limits as the loop, so its summaries go
  // to the same fake server and both judge by the same sizes.
  agentctx::ManagerDeps deps;
  deps.Provider = cfg.Provider;
  deps.Model = cfg.Model;
  deps.Workspace = ws_;
  deps.ContextWindow = cfg.ContextWindow;
  deps.AutoCompact = cfg.AutoCompact;
  cfg.ContextManager = agentctx::NewContextManagerRuntime("codex", deps).Manager;

  RunOutcome run = Go(cfg);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(run.result->Content, "finished after compaction");
  // All ten reads are counted, even those whose results the summary has replaced.
  EXPECT_EQ(run.result->ToolCalls, kReads);
  // At least one: how often the manager compacts depends on its estimates.
  EXPECT_GE(script->summaryCalls, 1);
  // The older history gave way to the model-written summary, and the request fits again.
  auto has_summary = [](const std::vector<provider::Message>& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const provider::Message& m) {
      return m.Content.find(kSummary) != std::string::npos;
    });
  };
  EXPECT_TRUE(has_summary(run.result->Messages));
  EXPECT_LT(agentctx::EstimateTokens(run.result->Messages), cfg.AutoCompact);
  std::vector<provider::Message> stored = cfg.Session->GetMessages(ctx_);
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(has_summary(stored));
  EXPECT_EQ(stored.back().Content, "finished after compaction");
}

// A reply with calls of the registered tools named in order; ids "<name>_id".
OpenAIStream Calls(const std::vector<std::string>& names, std::string_view args = "{}") {
  OpenAIStream s;
  for (size_t i = 0; i < names.size(); ++i) {
    // The id is made from the name, so the names in one reply must differ for the results to be
    // told apart.
    s.ToolCall(static_cast<int>(i), names[i] + "_id", names[i], args);
  }
  return s.Finish("tool_calls").Usage(100, 5).Done();
}

json::RawMessage EmptySchema() { return json::RawMessage(R"({"type":"object","properties":{}})"); }

// Results that finish in the order 3, 1, 2 are recorded as they finish; the history, and in the
// end the session, hold them in call order.
TEST_F(LoopTest, ResultsFinishingOutOfOrderEndInCallOrder) {
  // A tool runs on once the result it waits for has been recorded (its end announced), so the
  // results reach the loop in the order 3, 1, 2; nothing waits on a clock.
  auto third_recorded = std::make_shared<Chan<char>>(1);
  // Room for one item keeps the signal if it is sent before the other tool starts to wait.
  auto first_recorded = std::make_shared<Chan<char>>(1);
  auto hooks = std::make_shared<EmitHooks>();
  hooks->observeRunEvent = [third_recorded, first_recorded](const Context&,
                                                            const protocol::Event& e) {
    if (const auto* end = dynamic_cast<const protocol::EventToolCallEnd*>(&e)) {
      if (end->Name == "third") third_recorded->TrySend('x');
      if (end->Name == "first") first_recorded->TrySend('x');
    }
    return true;
  };
  auto waiter = [](std::shared_ptr<Chan<char>> wait, std::string text) {
    return [wait, text](const Context& ctx, const tools::ToolArguments&) {
      // The third tool gets no channel and returns at once; its end releases the first, whose end
      // releases the second. This needs all three to run at the same time: one after another, the
      // first would wait for a signal that the third has not sent yet.
      if (wait) wait->Recv(ctx);
      return tools::TextResult{text, Error()};
    };
  };
  registry_->RegisterReadOnly("first", "1", EmptySchema(), waiter(third_recorded, "one"));
  registry_->RegisterReadOnly("second", "2", EmptySchema(), waiter(first_recorded, "two"));
  registry_->RegisterReadOnly("third", "3", EmptySchema(), waiter(nullptr, "three"));
  fake_->Enqueue(Calls({"first", "second", "third"}));
  fake_->Enqueue(Answer("done"));
  LoopConfig cfg = Config();
  RunOutcome run = Go(cfg, ContextWithEmitHooks(Background(), hooks));
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->Content, "done");
  auto results = [](const std::vector<provider::Message>& messages) {
    std::vector<std::string> out;
    for (const provider::Message& m : messages) {
      if (m.Role == "tool") out.push_back(m.Content);
    }
    return out;
  };
  const std::vector<std::string> in_call_order = {"one", "two", "three"};
  // Both views are in call order, while the end events below keep the order of finishing.
  EXPECT_EQ(results(run.result->Messages), in_call_order);
  EXPECT_EQ(results(cfg.Session->GetMessages(ctx_)), in_call_order);
  // Each result was recorded (saved and announced) as it finished.
  std::vector<std::string> ends;
  for (const std::string& e : run.events) {
    if (e.starts_with("tool_call_end")) ends.push_back(e);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"tool_call_end:third", "tool_call_end:first",
                                            "tool_call_end:second"}));
}

// In plan mode the read-only constraint refuses a writing call; every call of the reply gets that
// refusal and none runs.
TEST_F(LoopTest, PlanModeRefusalAnswersTheWholeBatch) {
  const std::string out = File("out.txt");
  fake_->Enqueue(OpenAIStream()
                     .ToolCall(0, "r", "read_file", "{\"path\":\"" + File("a.txt") + "\"}")
                     .ToolCall(1, "w", "write_file", "{\"path\":\"" + out + "\",\"content\":\"x\"}")
                     .Finish("tool_calls")
                     .Usage(100, 5)
                     .Done());
  fake_->Enqueue(Answer("planned"));
  LoopConfig cfg = Config();
  cfg.PlanMode = true;
  RunOutcome run = Go(cfg);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->Content, "planned");
  EXPECT_EQ(run.result->ToolCalls, 0);
  EXPECT_FALSE(Stat(out).ok());
  std::vector<std::string> refusals;
  for (const provider::Message& m : run.result->Messages) {
    if (m.Role == "tool") {
      EXPECT_TRUE(m.ToolResultError);
      refusals.push_back(m.Content);
    }
  }
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], refusals[1]);
  EXPECT_NE(refusals[0].find("Plan mode"), std::string::npos) << refusals[0];
}

// A status poll its policy refused adds a reminder; the same task refused again ends the run with
// the yield notice and no error.
TEST_F(LoopTest, RepeatedRefusedPollYields) {
  // Returns a text for the model and a typed error that names the task; the task id in the
  // reminder below comes from that error.
  registry_->RegisterReadOnly(
      "poll", "Polls a task.", EmptySchema(), [](const Context&, const tools::ToolArguments&) {
        return tools::TextResult{
            "[tool_error] polling limited",
            MakeError<tools::BackgroundPollLimitedError>("task-7", Time::Now(), true)};
      });
  // The arguments differ between the two replies, so what repeats is the refused task and not the
  // call.
  fake_->Enqueue(Calls({"poll"}, R"({"n":1})"));
  fake_->Enqueue(Calls({"poll"}, R"({"n":2})"));
  RunOutcome run = Go(Config());
  ASSERT_TRUE(run.result);
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.result->Outcome, "");
  EXPECT_EQ(
      run.result->Content,
      "后台任务仍在运行，已停止自动查询。请在后台任务面板查看实时日志；任务完成后系统会自动继续"
      "后续工作。");
  // The second refusal ends the run with the fixed notice; no request for a closing answer
  // follows.
  EXPECT_EQ(run.requests, 2u);
  int reminders = 0;
  for (const provider::Message& m : run.result->Messages) {
    if (m.Content.find("blocked by its polling policy for task ID(s): task-7") !=
        std::string::npos) {
      ++reminders;
    }
  }
  EXPECT_EQ(reminders, 1);
}

// A cloud workspace whose AGENTS.md cannot be read ends the run before any request.
TEST_F(LoopTest, UnreadableProjectInstructionsEndTheRun) {
  // Serves as the sandbox workspace and as the reader of its project instructions, and the reader
  // fails on every call.
  struct FailingWorkspace : tools::testing::NullWorkspace, tools::ProjectAgentsReader {
    std::pair<tools::ProjectAgentsFile, Error> ReadProjectAgents(const Context&) override {
      return {{}, NewError("sandbox offline")};
    }
  };
  Context ctx = tools::WithSandboxWorkspace(Background(), std::make_shared<FailingWorkspace>());
  RunOutcome run = Go(Config(), ctx);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.err.Message(), "读取项目 AGENTS.md: sandbox offline");
  EXPECT_EQ(run.requests, 0u);
}

// A tool that outlives its call (its time-out passed) outlives the batch and the loop too, and
// calls the loop's hooks late: they must reach nothing of the loop, which lived on its caller's
// stack. The child runs with the sanitizer watching stack frames after they returned.
TEST_F(LoopTest, HooksOfAToolThatOutlivesItsLoopReachNothingOfIt) {
  // The name must stay equal to that of the disabled test below, which runs alone in a child
  // process so that the sanitizer option applies to it from the start.
  Result<std::unique_ptr<Command>> child =
      testutil::NewSelfTestCommand("LoopTest.DISABLED_LateToolCallsTheLoopsHooks");
  ASSERT_TRUE(child.ok()) << child.err().Message();
  (*child)->Setenv("ASAN_OPTIONS", "detect_stack_use_after_return=1:abort_on_error=1");
  (*child)->SetStdin(Stdio::Null()).SetStdout(Stdio::Capture()).SetStderr(Stdio::Capture());
  ASSERT_FALSE((*child)->Start());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(2));
  Error err = (*child)->Wait(ctx);
  cancel();
  EXPECT_FALSE(err) << (*child)->CapturedStdout() << (*child)->CapturedStderr();
  // A GoogleTest run whose filter matches nothing also exits with 0, so the output has to show
  // that one test really passed.
  EXPECT_NE((*child)->CapturedStdout().find("[  PASSED  ] 1 test"), std::string::npos)
      << (*child)->CapturedStdout();
}

// GoogleTest skips tests with the DISABLED_ prefix in a normal run; the test above starts this one
// in a child.
TEST_F(LoopTest, DISABLED_LateToolCallsTheLoopsHooks) {
  testing::StuckTool stuck;
  // The tool writes to this flag and to the list below by reference after the loop is gone, so
  // they must live until waitForToolCallTasks has returned.
  std::atomic<bool> reached{false};
  // The start value tells a hook that returned an empty list from a hook that was never called.
  std::vector<std::string> activated = {"not asked"};
  registry_->Register("stuck", "", tools::testing::Schema(), stuck.Fn([&](const Context& ctx) {
    if (const tools::TaskEmitFn* emit = tools::TaskEmitFromContext(ctx)) {
      (*emit)({protocol::TaskItem{"late task", "", "pending"}});
    }
    if (const tools::DeferredToolActivator* activate =
            tools::DeferredToolActivatorFromContext(ctx)) {
      activated = (*activate)({"read_file"});
    }
    // Set last, so true means that the tool's callback has got past both hooks.
    reached = true;
  }));
  fake_->Enqueue(OpenAIStream().ToolCall(0, "c_0", "stuck", "{}").Finish("tool_calls").Done());
  fake_->Enqueue(Answer("done without it"));
  LoopConfig cfg = Config();
  // The tool is held until Release, so the call runs into this limit and the loop goes on without
  // its result.
  cfg.ToolTimeout = std::chrono::milliseconds(50);
  RunOutcome out;
  // On a thread of its own, whose stack is gone once it is joined.
  std::thread loop([&] { out = Go(std::move(cfg)); });
  loop.join();
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->Content, "done without it");

  // Released only after the join, so the hooks are called when the loop's stack no longer exists.
  // The wait must come before activated is read, as the tool writes it on another thread.
  stuck.Release();
  waitForToolCallTasks();
  EXPECT_TRUE(reached.load());
  EXPECT_TRUE(activated.empty()) << "nothing is activated for a loop that has ended";
}

}  // namespace
}  // namespace quelt::agent
