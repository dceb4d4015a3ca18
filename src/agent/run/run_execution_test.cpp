/*
 * Takes one admitted run through model selection, event observation, usage attribution, permission
 * binding and tool-work counting, and checks both the stored run record and the in-memory owner.
 * The fixture admits r1 in s1 and binds a context to it; the fixture's tests act through that
 * context, as a tool or the turn loop would. Some of them interrupt the run, or finish it and
 * admit r2, while the context still holds the first owner, to show how a stopping or stale
 * execution is answered. The last test uses a bare context without a run.
 */
#include "agent/run/run_execution.h"

#include <gtest/gtest.h>

#include "agent/testing/run_lifecycle_test_fixture.h"
#include "base/crypto.h"
#include "tools/context_values.h"

namespace quelt::agent {
namespace {

// Freezes a configuration as the model, effort and key of the snapshot; digests what it stores.
class FakeFreezer final : public RunConfigurationFreezer {
 public:
  // The key is part of the bytes, so a change of provider settings alone gives a different
  // configuration even when model and effort stay the same.
  Result<std::string> newRunConfiguration(const providerRuntimeSnapshot& snapshot,
                                          const std::string& effort) override {
    return snapshot.model + "|" + effort + "|" + snapshot.config.APIKey;
  }
  Result<std::string> saveRunConfiguration(const std::string& dir,
                                           const providerRuntimeSnapshot& snapshot,
                                           const std::string& bytes) override {
    saved.push_back(bytes);
    return Sha256Hex(bytes);
  }
  std::vector<std::string> saved;
};

class RunExecutionTest : public testing::RunLifecycleTest {
 protected:
  void SetUp() override {
    RunLifecycleTest::SetUp();
    Build();
    // The permission test calls SetUp again on the same object for each case, so the count must
    // restart here.
    cancels = 0;
    owner = Admit("s1", "r1", [this] { ++cancels; });
    ctx = ContextWithOpID(Background(), "r1");
    ctx = contextWithRunExecution(ctx, *lifecycle, "s1", owner, freezer);
  }
  Error Select(const std::string& requested, const std::string& effective,
               const std::string& reason = "",
               std::optional<protocol::RunModelCapabilities> caps = std::nullopt,
               bool preserve = false) {
    return recordRunModelSelection(ctx, requested, "high", effective, "high", reason, caps,
                                   preserve);
  }
  // Changes the session's own metadata and leaves the run record alone, which is how a user's
  // switch of model during a run is imitated.
  void SetSessionModel(const std::string& model, const std::string& effort) {
    std::shared_ptr<session::Session> s = Open("s1");
    ASSERT_FALSE(s->UpdateMetadata(ctx_, "", [&](session::SessionMetadata* md) {
                    md->Model = model;
                    md->ReasoningEffort = effort;
                    return Error();
                  }).Err);
  }

  std::shared_ptr<FakeFreezer> freezer = std::make_shared<FakeFreezer>();
  std::shared_ptr<inFlightTurn> owner;
  Context ctx;
  int cancels = 0;
};

TEST_F(RunExecutionTest, ModelSelectionIsFrozenByTheFirstCall) {
  providerRuntimeSnapshot snapshot;
  snapshot.authType = "api_key";
  snapshot.config.AuthType = "api_key";
  snapshot.config.APIKey = "k1";
  recordRunProviderFromContext(ctx, snapshot);

  // A rejected selection must freeze nothing: the next call still sets the first selection, and
  // saved then holds a single entry.
  EXPECT_EQ(Select("", "m", "", protocol::RunModelCapabilities{false, -1}).Message(),
            "run execution context window must not be negative");
  ASSERT_FALSE(Select("auto", "m", "auto_selected"));
  protocol::RunState run = Stored("s1", "r1");
  EXPECT_EQ(run.Model, "m");
  EXPECT_EQ(run.RequestedModel, "auto");
  EXPECT_EQ(run.ModelFallbackReason, "auto_selected");
  // The snapshot was recorded without a model, yet the bytes begin with m, so the effective model
  // was filled in before the configuration was built.
  ASSERT_EQ(freezer->saved, std::vector<std::string>{"m|high|k1"});
  EXPECT_EQ(Journal("s1").Configurations.at("r1"), Sha256Hex("m|high|k1"));

  struct Case {
    std::string name, requested, effective, reason;
    std::optional<protocol::RunModelCapabilities> caps;
    bool preserve;
    std::string want;
  };
  // The cases run against the same frozen run. Its stored request is auto, so asking for m is
  // refused unless preserve is set.
  const Case cases[] = {
      {"same again", "auto", "m", "auto_selected", std::nullopt, false, ""},
      {"another model", "auto", "n", "auto_selected", std::nullopt, false,
       "run execution model and reasoning effort are already frozen"},
      {"another request", "m", "m", "", std::nullopt, false,
       "run requested model and fallback decision are already frozen"},
      {"a continuation confirms", "m", "m", "", std::nullopt, true, ""},
      {"other capabilities", "auto", "m", "auto_selected", protocol::RunModelCapabilities{true, 8},
       false, "run execution capabilities are already frozen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Select(c.requested, c.effective, c.reason, c.caps, c.preserve);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
  // The provider settings changed under the run: its frozen configuration no longer matches.
  snapshot.config.APIKey = "k2";
  // Model, effort and request are the same as before, but the bytes would now be m|high|k2, whose
  // digest differs from the one in the journal.
  recordRunProviderFromContext(ctx, snapshot);
  EXPECT_EQ(Select("auto", "m", "auto_selected").Message(),
            "run execution configuration is already frozen");

  // A stopping run is being cancelled; a replaced owner's run has ended.
  protocol::OpInterrupt stop;
  stop.SessionID = "s1";
  stop.RunID = "r1";
  ASSERT_FALSE(lifecycle->interruptExactRun(stop).second);
  EXPECT_TRUE(Is(Select("auto", "m", "auto_selected"), Canceled));
  // Ending r1 and admitting r2 gives the session a new owner while ctx still holds the old one, so
  // the answer changes from Canceled to ErrRunEnded.
  lifecycle->finishRun("s1", owner);
  Admit("s1", "r2");
  EXPECT_TRUE(Is(Select("auto", "m", "auto_selected"), ErrRunEnded));
}

TEST_F(RunExecutionTest, EventsMoveTheRunAndAreDeliveredOnlyWhenDurable) {
  protocol::EventAskUserRequest live_only;
  live_only.LiveOnly = true;
  EXPECT_TRUE(observeRunEvent(ctx, live_only));
  EXPECT_EQ(Stored("s1", "r1").State, "active");

  protocol::EventAskUserRequest ask;
  EXPECT_TRUE(observeRunEvent(ctx, ask));
  EXPECT_EQ(Stored("s1", "r1").State, "awaiting_ask_user");
  protocol::EventToolApprovalRequest approval;
  EXPECT_TRUE(observeRunEvent(ctx, approval));
  EXPECT_EQ(Stored("s1", "r1").State, "awaiting_approval");

  // Errors of nested sub-agent turns do not end the run; the turn's own do.
  protocol::EventError nested;
  nested.Code = "sub_failed";
  EXPECT_TRUE(observeRunEvent(contextWithRunNestingDepth(ctx, 1), nested));
  protocol::EventError failure;
  failure.Code = "provider_auth";
  EXPECT_TRUE(observeRunEvent(ctx, failure));
  protocol::EventTurnComplete done;  // an empty reason keeps "error"
  EXPECT_TRUE(observeRunEvent(ctx, done));
  // The empty completion came after the error and did not clear it. From this pair finishRun would
  // make a failed run with provider_auth as its reason.
  WithOwner(owner, [](inFlightTurn& o) {
    EXPECT_EQ(o.endReason, "error");
    EXPECT_EQ(o.failureCode, "provider_auth");
  });

  // Once the run is stopping, requests to the user are dropped and the rest goes through.
  protocol::OpInterrupt stop;
  stop.SessionID = "s1";
  stop.RunID = "r1";
  ASSERT_FALSE(lifecycle->interruptExactRun(stop).second);
  EXPECT_FALSE(observeRunEvent(ctx, approval));
  protocol::EventAgentMessageDelta delta;
  EXPECT_TRUE(observeRunEvent(ctx, delta));
  EXPECT_EQ(Stored("s1", "r1").State, "stopping");
}

TEST_F(RunExecutionTest, FailedWaitingStateBlocksAndCancelsTheRun) {
  // The failing hook stands for a journal that cannot be written: the waiting state does not
  // become durable, so the request must not reach the user.
  WithOwner(owner, [](inFlightTurn& o) {
    o.persist = [](std::string_view, std::string_view) { return NewError("disk gone"); };
  });
  protocol::EventToolApprovalRequest approval;
  EXPECT_FALSE(observeRunEvent(ctx, approval));
  EXPECT_EQ(cancels, 1);
  WithOwner(owner, [](inFlightTurn& o) {
    EXPECT_EQ(o.blockedErr.Message(), "persist run interaction state: disk gone");
    EXPECT_EQ(o.endReason, "awaiting_recovery");
  });
  // The plain error matches none of the known run-control errors, so it gets the general persist
  // code; the event carries the bare text, without the prefix kept in blockedErr.
  EXPECT_EQ(Kinds(), std::vector<std::string>{"error:RUN_CONTROL_PERSIST_FAILED:disk gone"});
  EXPECT_FALSE(observeRunEvent(ctx, approval)) << "a blocked run asks nothing more";
}

TEST_F(RunExecutionTest, UsageCountsOnlyForTheRunsOwnSelection) {
  // The session names auto and the run's request is auto, so usage of the effective model m
  // belongs to the run's selection.
  SetSessionModel("auto", "high");
  ASSERT_FALSE(Select("auto", "m"));
  protocol::Usage usage;
  usage.Model = "m";
  usage.InputTokens = 7;

  protocol::EventTurnComplete done;
  done.Usage = usage;
  EXPECT_TRUE(observeRunEvent(ctx, done));
  ASSERT_TRUE(done.Usage.has_value());
  EXPECT_EQ(done.Usage->RunID, "r1");
  EXPECT_EQ(done.Usage->RequestedModel, "auto");
  ASSERT_FALSE(setRunUsageFromContext(ctx, *Open("s1"), "m", usage));
  ASSERT_TRUE(Open("s1")->Usage().has_value());
  EXPECT_EQ(Open("s1")->Usage()->RunID, "r1");
  EXPECT_TRUE(runUsageMatchesCurrentSelection(ctx, *Open("s1"), " m "));

  // The user switched the session to another model during the run.
  SetSessionModel("other", "high");
  // The earlier call stamped done.Usage, so an unstamped copy is put back first. A completion must
  // still be delivered, only without its usage, whereas the usage update is dropped as a whole.
  done.Usage = usage;
  EXPECT_TRUE(observeRunEvent(ctx, done));
  EXPECT_FALSE(done.Usage.has_value());
  protocol::EventContextUsageUpdated update;
  update.Usage = usage;
  EXPECT_FALSE(observeRunEvent(ctx, update));
  EXPECT_TRUE(
      Is(setRunUsageFromContext(ctx, *Open("s1"), "m", usage), session::ErrUsageModelChanged));
  EXPECT_FALSE(runUsageMatchesCurrentSelection(ctx, *Open("s1"), "m"));
}

TEST_F(RunExecutionTest, ToolsActUnderTheRunsStoredPermissionMode) {
  struct Case {
    std::string requested, registry, want;
  };
  // In turn, the context's request, the registry's mode and the fixed default decide.
  const Case cases[] = {
      {"full", "confirm", "full"}, {"", "readonly", "readonly"}, {"", "", "confirm"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested + "/" + c.registry);
    // The mode is fixed by the first binding, so each case needs a fresh run.
    TearDown();
    SetUp();
    Result<Context> bound =
        bindRunPermission(tools::WithPermissionMode(ctx, c.requested), c.registry);
    ASSERT_TRUE(bound.ok()) << bound.err().Message();
    EXPECT_EQ(Stored("s1", "r1").PermissionMode, c.want);
    EXPECT_EQ(tools::PermissionModeFromContext(*bound, ""), c.want);
  }
  // The bound context looks the mode up at each query instead of keeping a copy, as the updates
  // below show.
  Result<Context> bound = bindRunPermission(ctx, "full");
  ASSERT_TRUE(bound.ok());
  ASSERT_TRUE(lifecycle->UpdateRunPermission(Background(), "s1", "r1", "readonly").ok());
  EXPECT_EQ(tools::PermissionModeFromContext(*bound, ""), "readonly")
      << "an update applies from the next call";
  ASSERT_TRUE(lifecycle->UpdateRunPermission(Background(), "s1", "r1", "full").ok());
  // The stored mode is full at this point, so readonly is the fallback for a run with unconfirmed
  // journal state. The flag is cleared before the run is finished, so that the last check sees the
  // effect of the ended run alone.
  WithOwner(owner, [](inFlightTurn& o) { o.durabilityPending = true; });
  EXPECT_EQ(tools::PermissionModeFromContext(*bound, ""), "readonly");
  WithOwner(owner, [](inFlightTurn& o) { o.durabilityPending = false; });
  lifecycle->finishRun("s1", owner);
  Admit("s1", "r2");
  EXPECT_EQ(tools::PermissionModeFromContext(*bound, ""), "readonly") << "the run has ended";
}

TEST_F(RunExecutionTest, ToolWorkIsCountedOnTheContextsRun) {
  auto [release, err] = acquireRunWork(ctx);
  ASSERT_FALSE(err);
  WithOwner(owner, [](inFlightTurn& o) { EXPECT_EQ(o.toolWork, 1); });
  release();
  // A second release must not count again: the value stays 0 and does not become -1.
  release();
  WithOwner(owner, [](inFlightTurn& o) {
    EXPECT_EQ(o.toolWork, 0);
    o.processInterrupted = true;
  });
  EXPECT_TRUE(runProcessInterruptedFromContext(ctx));
  protocol::OpInterrupt stop;
  stop.SessionID = "s1";
  stop.RunID = "r1";
  ASSERT_FALSE(lifecycle->interruptExactRun(stop).second);
  auto [refused_release, refused] = acquireRunWork(ctx);
  EXPECT_TRUE(Is(refused, Canceled)) << "no new tool work for a stopping run";
}

TEST(RunExecutionWithoutRun, EverythingFallsBackToRunLessBehaviour) {
  Context ctx = Background();
  auto [release, err] = acquireRunWork(ctx);
  ASSERT_FALSE(err);
  release();
  protocol::EventToolApprovalRequest approval;
  EXPECT_TRUE(observeRunEvent(ctx, approval));
  EXPECT_FALSE(recordRunModelSelectionFromContext(ctx, "a", "", "b", "", ""));
  EXPECT_FALSE(runProcessInterruptedFromContext(ctx));
  Result<Context> bound = bindRunPermission(ctx, "full");
  ASSERT_TRUE(bound.ok());
  EXPECT_EQ(tools::PermissionModeFromContext(*bound, "full"), "full");
}

}  // namespace
}  // namespace quelt::agent
