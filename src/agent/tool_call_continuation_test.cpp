/*
 * Drives a run through approval, a simulated restart and its continuation, and checks the events
 * and the journal that result. The fixture owns one scripted loop that survives every rebuild of
 * the agent, so its call counter tells the waiting first call from the continued ones. Tests let a
 * run stop at the approval, drop the agent, build another over the same home directory and then
 * call the continuation steps directly. Reading events consumes them, so the order of the Collect
 * calls decides which events a check covers.
 */
#include "agent/tool_call_continuation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/run/run_config_freeze.h"
#include "agent/run/run_control_journal.h"
#include "agent/testing/agent_test_home.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"

namespace quelt::agent {
namespace {

TEST(ContinuationRunIDTest, OperationIDOrDigestOfTheSortedCalls) {
  // The operation id wins even though call ids are given, and its surrounding whitespace is
  // removed.
  EXPECT_EQ(continuationRunID("  run_1 \n", {"b", "a"}), "run_1");
  const std::string legacy = continuationRunID(" ", {"call_b", "call_a"});
  EXPECT_EQ(legacy, continuationRunID("", {"call_a", "call_b"}));
  // The length is explicit because a plain C string would end at the zero byte: 6 characters, the
  // separator and 6 more make 13.
  EXPECT_EQ(legacy, "legacy_resume_" + Sha256Hex(std::string("call_a\0call_b", 13)).substr(0, 32));
  EXPECT_EQ(legacy.size(), std::string("legacy_resume_").size() + 32);
  EXPECT_NE(legacy, continuationRunID("", {"call_a"}));
  // The zero byte keeps ["ab"] and ["a", "b"] apart.
  EXPECT_NE(continuationRunID("", {"ab"}), continuationRunID("", {"a", "b"}));
}

// A turn loop that, on its first call, asks for approval of one tool call and then waits until
// the process stops it; on later calls it answers.
class ApprovalLoop : public TurnLoop {
 public:
  // The calls after the first come straight from continueResolvedTools on the test's own thread,
  // which is why the recording fields need no lock.
  std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                      const LoopConfig& cfg) override {
    // The counter is not reset by a rebuild, so the first loop call of the second agent already
    // takes the answering path.
    if (calls++ == 0) {
      provider::Message call;
      call.Role = "assistant";
      call.ToolCalls.push_back({"call_1", "function", {"write_file", "{}"}});
      // Stored before asking, so the session holds an assistant message whose tool call has no
      // result yet, the state a continuation starts from.
      if (Error err = cfg.Session->Append(ctx, call)) return {std::nullopt, err};
      auto ask = std::make_shared<protocol::EventToolApprovalRequest>();
      ask->CallID = "call_1";
      ask->ToolCallID = "call_1";
      ask->ToolName = "write_file";
      emit(ctx, std::move(ask));
      // Holds the run open until its context is cancelled; returning here earlier would end the
      // turn instead of leaving it waiting.
      ctx.Wait();
      return {std::nullopt, ctx.Err()};
    }
    lastModel = cfg.Model;
    lastMessages = cfg.Messages;
    lastWindow = cfg.ContextWindow;
    // Comes after the recording, so a failing call still shows what the loop was given.
    if (fail) return {std::nullopt, NewError("model went away")};
    LoopResult result;
    result.Content = "written";
    result.Outcome = "completed";
    // Hands the history back unchanged, since the post-turn step receives the messages of the
    // result.
    result.Messages = cfg.Messages;
    return {result, Error()};
  }

  std::atomic<int> calls{0};
  bool fail = false;
  std::string lastModel;
  std::vector<provider::Message> lastMessages;
  int64_t lastWindow = 0;
};

// The tests vary these settings to imitate changes made between two starts: another model and key,
// or another base address.
config::ProviderConfig CustomSettings(const std::string& base = "https://llm.example.test/v1") {
  config::ProviderConfig cfg;
  cfg.AuthType = "api_key";
  cfg.APIKey = "sk-test";
  cfg.APIBase = base;
  cfg.APIType = "openai";
  cfg.Model = "custom-model";
  return cfg;
}

class ResolvedToolContinuationTest : public testing::AgentHomeTest {
 protected:
  void SetUp() override {
    AgentHomeTest::SetUp();
    Build();
  }
  void TearDown() override {
    Drop();
    // Closed after the agent is gone, so that no user of the database is left in it.
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }
  void Build(const config::ProviderConfig& settings = CustomSettings()) {
    // The old agent goes first, so two agents never work on the same home directory at once.
    Drop();
    Options options;
    // The same loop object is passed to every agent, which carries its counter and its fail flag
    // across the restart.
    options.Loop = loop;
    agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
    agent->providerState().ConfigureProvider(settings);
    std::tie(events, unsubscribe) = agent->Subscribe();
  }
  // The process stops: the waiting run stays in the journal as it was.
  void Drop() {
    // Makes a repeated call harmless: tests call this themselves, and Build and TearDown call it
    // again.
    if (!agent) return;
    // Unsubscribing needs the agent, so it comes before the reset.
    unsubscribe();
    agent.reset();
  }

  template <typename Last>
  std::vector<EventPtr> Collect(const std::string& id, Last last) {
    return testing::CollectEvents(events, id, last);
  }
  static bool IsType(const protocol::Event& e, std::string_view type) {
    return protocol::EventType(&e) == type;
  }

  // Runs user turn r1 until it waits for approval, then stops the process.
  void WaitingRunAcrossRestart() {
    // Returns as soon as the approval request is seen, with the agent still alive. That lets a
    // test read the journal or the frozen file first; the test then calls Drop itself to imitate
    // the stop.
    auto op = std::make_unique<protocol::OpUserTurn>();
    op->ID = "r1";
    op->Text = "write it";
    ASSERT_FALSE(agent->Submit(Background(), std::move(op)));
    Collect("r1", [](const protocol::Event& e) {
      return protocol::EventType(&e) == "tool_approval_request";
    });
  }

  runControlRecord Journal() { return testing::ReadRunJournal(*agent); }
  // The journal's reference is also the file name: a frozen configuration lies in the session
  // directory as run-configs/<ref>.json. It needs a live agent to find that directory.
  std::string ConfigPath(const std::string& ref) {
    std::shared_ptr<session::Session> s = agent->sessions().Get(Background(), "web", "web-ui");
    return filepath::Join(s->Dir(), "run-configs", ref + ".json");
  }

  std::shared_ptr<ApprovalLoop> loop = std::make_shared<ApprovalLoop>();
  std::shared_ptr<Agent> agent;
  Chan<EventPtr> events;
  std::function<void()> unsubscribe;
};

TEST_F(ResolvedToolContinuationTest, ARestartedRunContinuesWithItsFrozenModel) {
  WaitingRunAcrossRestart();
  // The first record of the model choice froze the custom service's configuration.
  runControlRecord journal = Journal();
  ASSERT_TRUE(journal.Configurations.contains("r1"));
  const std::string ref = journal.Configurations.at("r1");
  Result<std::string> frozen = ReadFile(ConfigPath(ref));
  ASSERT_TRUE(frozen.ok());
  // The reference is the digest of the file's content, so a changed file would no longer match the
  // journal.
  EXPECT_EQ(Sha256Hex(*frozen), ref);
  EXPECT_NE(frozen->find(R"("model":"custom-model")"), std::string::npos);
  // The settings held this key, but the frozen copy must not.
  EXPECT_EQ(frozen->find("sk-test"), std::string::npos);
  Drop();

  // After the restart the user picked another model; the run still uses its own.
  config::ProviderConfig changed = CustomSettings();
  changed.Model = "newer-model";
  changed.APIKey = "sk-rotated";
  Build(changed);
  // The pending model is empty, so the expected "custom-model" can come from the run's own records
  // and not from the caller. The padded user id exercises the trimming.
  ContinuationStart start =
      agent->beginContinuation(Background(), "web-ui", " u1 ", "r1", "", [] {});
  ASSERT_FALSE(start.err) << start.err.Message();
  ASSERT_TRUE(start.owner);
  EXPECT_EQ(start.model, "custom-model");
  EXPECT_EQ(start.snapshot.model, "custom-model");
  EXPECT_EQ(OpIDFromContext(start.ctx), "r1");

  auto [s, release] = agent->sessions().Acquire(Background(), "web", "web-ui");
  // The first half of the resume's check: the lookup succeeds but finds nothing, which is what
  // permits executing the call.
  Result<StoredToolResult> none = existingContinuationToolResult(start.ctx, *s, "call_1");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->found);
  provider::Message result;
  result.Role = "tool";
  result.ToolCallID = "call_1";
  result.Name = "write_file";
  result.Content = "ok";
  ASSERT_FALSE(persistContinuationToolResult(start.ctx, *s, result));
  // A repeated continuation writes nothing twice.
  ASSERT_FALSE(persistContinuationToolResult(start.ctx, *s, result));
  Result<StoredToolResult> stored = existingContinuationToolResult(start.ctx, *s, "call_1");
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->found);
  EXPECT_EQ(stored->message.Content, "ok");
  // The message was passed in without a time, so a value here shows that storing it added one.
  EXPECT_NE(stored->message.Timestamp, 0);
  int results = 0;
  for (const provider::Message& m : s->GetMessages(Background())) {
    results += m.Role == "tool" && m.ToolCallID == "call_1";
  }
  EXPECT_EQ(results, 1);

  // A null commit function is allowed and simply skipped.
  Error err = agent->continueResolvedTools(start.ctx, s, "web-ui", home->Join("ws"), nullptr,
                                           start.snapshot.provider, start.model,
                                           s->GetMessages(Background()));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(loop->lastModel, "custom-model");
  ASSERT_FALSE(loop->lastMessages.empty());
  // The stored tool result is the last message the loop receives, so the model answers with the
  // outcome of the call in view.
  EXPECT_EQ(loop->lastMessages.back().ToolCallID, "call_1");
  // The run becomes terminal here and not at the turn-complete event, so the wait below looks for
  // a terminal run state.
  agent->finishContinuation(start.ctx, "web-ui", start.owner, err);
  if (release) release();

  std::vector<EventPtr> got = Collect("r1", [](const protocol::Event& e) {
    const auto* run = dynamic_cast<const protocol::EventRunState*>(&e);
    return run != nullptr && run->Run.IsTerminal();
  });
  bool completed_turn = false;
  for (const EventPtr& e : got) {
    if (const auto* done = dynamic_cast<const protocol::EventTurnComplete*>(e.get())) {
      // Assigned rather than accumulated, so the last turn-complete event decides. An empty reason
      // marks a turn that ended normally.
      completed_turn = done->FinalText == "written" && done->Reason.empty();
    }
  }
  EXPECT_TRUE(completed_turn);
  const protocol::RunState run = Journal().Runs->at("r1");
  EXPECT_EQ(run.State, "completed");
  EXPECT_EQ(run.Model, "custom-model");
}

TEST_F(ResolvedToolContinuationTest, AMissingFrozenConfigurationCancelsTheRun) {
  WaitingRunAcrossRestart();
  const std::string ref = Journal().Configurations.at("r1");
  // Just the file disappears; the journal still refers to it, so the restore has a reference it
  // cannot follow.
  ASSERT_FALSE(Remove(ConfigPath(ref)));
  Drop();
  Build();
  ContinuationStart start = agent->beginContinuation(Background(), "web-ui", "u1", "r1", "", [] {});
  EXPECT_TRUE(Is(start.err, errRecoveryConfiguration));
  // The run was admitted before the restore failed, so the owner is present and finishContinuation
  // has a run to cancel.
  ASSERT_TRUE(start.owner);
  agent->finishContinuation(start.ctx, "web-ui", start.owner, start.err);

  std::vector<EventPtr> got = Collect("r1", [](const protocol::Event& e) {
    const auto* run = dynamic_cast<const protocol::EventRunState*>(&e);
    return run != nullptr && run->Run.IsTerminal();
  });
  bool reported = false;
  for (const EventPtr& e : got) {
    if (const auto* error = dynamic_cast<const protocol::EventError*>(e.get())) {
      reported = reported || error->Code == "recovery_configuration_unavailable";
    }
  }
  EXPECT_TRUE(reported);
  const protocol::RunState run = Journal().Runs->at("r1");
  EXPECT_EQ(run.State, "cancelled");
  EXPECT_EQ(run.Reason, "recovery_configuration_unavailable");
  // The single call is the one that waited for approval: the failed start never reached the loop.
  EXPECT_EQ(loop->calls.load(), 1);
}

TEST_F(ResolvedToolContinuationTest, AMovedServiceLeavesTheRunWaitingForRecovery) {
  WaitingRunAcrossRestart();
  Drop();
  // The base address is the one setting that differs from when the run was frozen.
  Build(CustomSettings("https://moved.example.test/v1"));
  ContinuationStart start = agent->beginContinuation(Background(), "web-ui", "u1", "r1", "", [] {});
  // Not errRecoveryConfiguration, so finishContinuation reports the error and pauses the run
  // instead of interrupting it. The run can be continued later.
  EXPECT_TRUE(Is(start.err, errRestoreCustomService));
  agent->finishContinuation(start.ctx, "web-ui", start.owner, start.err);
  Collect("r1", [](const protocol::Event& e) {
    const auto* run = dynamic_cast<const protocol::EventRunState*>(&e);
    // Waits for the paused state by name and passes over run events that carry a disposition.
    return run != nullptr && run->Disposition.empty() && run->Run.State == "paused";
  });
  const protocol::RunState run = Journal().Runs->at("r1");
  EXPECT_EQ(run.State, "paused");
  EXPECT_EQ(run.Reason, "awaiting_recovery");
}

TEST_F(ResolvedToolContinuationTest, FailedAndCancelledContinuationsReportTheirEnd) {
  WaitingRunAcrossRestart();
  Drop();
  Build();
  loop->fail = true;
  auto [ctx, cancel] = WithCancel(Background());
  // The same cancel function goes to the admission and is called by the test below; the start's
  // context derives from ctx, so both reach it.
  ContinuationStart start = agent->beginContinuation(ctx, "web-ui", "u1", "r1", "", cancel);
  ASSERT_FALSE(start.err) << start.err.Message();
  auto [s, release] = agent->sessions().Acquire(Background(), "web", "web-ui");

  // A failure of the loop: "continuation_failed", then turn complete "error".
  Error err = agent->continueResolvedTools(start.ctx, s, "web-ui", home->Join("ws"), nullptr,
                                           start.snapshot.provider, start.model,
                                           s->GetMessages(Background()));
  EXPECT_EQ(err.Message(), "model went away");
  std::vector<EventPtr> got =
      Collect("r1", [](const protocol::Event& e) { return IsType(e, "turn_complete"); });
  ASSERT_GE(got.size(), 2u);
  // The next to last event must be the error, which fixes the order: failure first, turn complete
  // last.
  const protocol::EventError* failed =
      dynamic_cast<const protocol::EventError*>(got[got.size() - 2].get());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Code, "continuation_failed");
  EXPECT_EQ(dynamic_cast<const protocol::EventTurnComplete*>(got.back().get())->Reason, "error");

  // No result and no error is a failure of its own.
  EXPECT_EQ(emitContinuationComplete(start.ctx, *s, start.model, std::nullopt, Error()).Message(),
            "continuation returned no result");
  got = Collect("r1", [](const protocol::Event& e) { return IsType(e, "turn_complete"); });
  ASSERT_GE(got.size(), 2u);
  failed = dynamic_cast<const protocol::EventError*>(got[got.size() - 2].get());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Message, "continuation returned no result");

  // A commit function sees the result first; its error stops the turn-complete event.
  loop->fail = false;
  // The loop succeeds this time, so the error can come from nowhere but the commit function, and
  // it is returned unchanged.
  Error commit_err = agent->continueResolvedTools(
      start.ctx, s, "web-ui", home->Join("ws"),
      [](const LoopResult& r) {
        return r.Content == "written" ? NewError("commit refused") : Error();
      },
      start.snapshot.provider, start.model, s->GetMessages(Background()));
  EXPECT_EQ(commit_err.Message(), "commit refused");

  // Cancelled by the user: reason and outcome "cancelled", no failure event.
  cancel();
  // Passes the context's own error as the loop's, as a loop stopped by the cancellation would.
  Error cancelled =
      emitContinuationComplete(start.ctx, *s, start.model, std::nullopt, start.ctx.Err());
  EXPECT_TRUE(Is(cancelled, Canceled));
  // With the context cancelled, finishContinuation neither reports the error nor sets
  // "awaiting_recovery", so the run ends as cancelled rather than paused.
  agent->finishContinuation(start.ctx, "web-ui", start.owner, cancelled);
  if (release) release();
  got = Collect("r1", [](const protocol::Event& e) {
    const auto* run = dynamic_cast<const protocol::EventRunState*>(&e);
    return run != nullptr && run->Disposition.empty() && run->Run.IsTerminal();
  });
  // The failure events provoked earlier were consumed by the two Collect calls above, so this
  // covers the refused commit and the cancellation.
  for (const EventPtr& e : got) {
    if (const auto* error = dynamic_cast<const protocol::EventError*>(e.get())) {
      EXPECT_NE(error->Code, "continuation_failed");
    }
  }
  // The run saw the cancelled turn end, whether or not its event still got out.
  EXPECT_EQ(Journal().Runs->at("r1").State, "cancelled");
}

// A continuation ends as a user turn does: a finished one carries the time of its stored reply,
// a failed one none.
TEST_F(ResolvedToolContinuationTest, AFinishedContinuationCarriesTheTimeOfItsStoredReply) {
  WaitingRunAcrossRestart();
  Drop();
  Build();
  ContinuationStart start = agent->beginContinuation(Background(), "web-ui", "u1", "r1", "", [] {});
  ASSERT_FALSE(start.err) << start.err.Message();
  auto [s, release] = agent->sessions().Acquire(Background(), "web", "web-ui");
  LoopResult result;
  result.Content = "written";
  result.Outcome = "completed";
  result.PersistedReplyTime = 1767225600123;
  const struct {
    Error loop_err;
    int64_t completed_at;
    // Both cases pass the same result and differ in the loop error alone. The first expects the
    // reply's stored time and no reason; the second expects 0 and "error".
    std::string reason;
  } cases[] = {{Error(), 1767225600123, ""}, {NewError("model went away"), 0, "error"}};
  for (const auto& c : cases) {
    // The error comes back as it went in, also when it is empty, because a result is present.
    EXPECT_EQ(emitContinuationComplete(start.ctx, *s, start.model, result, c.loop_err), c.loop_err);
    std::vector<EventPtr> got =
        Collect("r1", [](const protocol::Event& e) { return IsType(e, "turn_complete"); });
    ASSERT_FALSE(got.empty());
    const auto* done = dynamic_cast<const protocol::EventTurnComplete*>(got.back().get());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->CompletedAt, c.completed_at);
    EXPECT_EQ(done->Reason, c.reason);
    // The text is expected in the failed case too: an error does not discard what the result
    // already holds.
    EXPECT_EQ(done->FinalText, "written");
  }
  agent->finishContinuation(start.ctx, "web-ui", start.owner, Error());
  if (release) release();
}

TEST_F(ResolvedToolContinuationTest, RefusedAdmissionIsReportedWithoutAnOwner) {
  // A malformed session id together with an unknown run, so admission has nothing to accept.
  ContinuationStart start =
      agent->beginContinuation(Background(), "../web-ui", "u1", "no-such-run", "", [] {});
  EXPECT_TRUE(start.err);
  EXPECT_FALSE(start.owner);
  // Passing the null owner is part of the contract: finishContinuation then just reports the
  // error.
  agent->finishContinuation(start.ctx, "../web-ui", start.owner, start.err);
  std::vector<EventPtr> got =
      Collect("no-such-run", [](const protocol::Event& e) { return IsType(e, "error"); });
  ASSERT_FALSE(got.empty());
}

}  // namespace
}  // namespace quelt::agent
