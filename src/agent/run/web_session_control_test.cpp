/*
 * Checks when a web session may be handed over, counts as idle or has its run stopped. Each test
 * calls Start, which builds the fixture and puts a WebSessionControl over its lifecycle, and then
 * brings a session into a state in one of two ways: Store leaves a journal in storage without an
 * owner in memory, while Admit gives a live owner. Some answers depend on that difference, so a
 * new case must choose deliberately. The control's hooks read from and record into containers of
 * the test itself.
 */
#include "agent/run/web_session_control.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/testing/run_lifecycle_test_fixture.h"

namespace quelt::agent {
namespace {

using testing::StoredRun;

class WebSessionControlTest : public testing::RunLifecycleTest {
 protected:
  // A second call within a test replaces the control made by the first. With web_runtime false the
  // control is expected to refuse QuiesceWebSession.
  void Start(bool web_runtime = true) {
    Build();
    WebSessionHooks hooks;
    hooks.WebRuntime = web_runtime;
    // The hooks look into the test's containers at the time of the call, so a test can mark a
    // session deleted or set its completion time after Start.
    hooks.SessionDeleted = [this](const std::string& sid) { return deleted.contains(sid); };
    hooks.DeletionCompletedAt = [this](const std::string& sid) -> std::optional<Time> {
      auto it = deletedAt.find(sid);
      if (it == deletedAt.end()) return std::nullopt;
      return it->second;
    };
    hooks.ForgetSession = [this](const std::string& sid) { forgotten.push_back(sid); };
    hooks.ForgetGoalRun = [this](const std::string& sid) { goalsForgotten.push_back(sid); };
    web = std::make_unique<WebSessionControl>(*lifecycle, std::move(hooks));
  }
  // Loads the session's journal and confirms it durable, as any run operation does first.
  void Confirm(const std::string& sid) {
    MutexLock lock(mu);
    control->assertInFlightHeld();
    auto [owner, err] = control->runOwnerLocked(sid);
    ASSERT_FALSE(err);
    ASSERT_FALSE(owner->confirmDurability());
  }
  // Besides giving the answer, this checks its tie to the reservation: reserve must have run when
  // the session is idle and must not have run when it is not.
  bool Idle(const std::string& sid, Time before) {
    bool reserved = false;
    const bool idle = web->WithIdleSession(sid, before, [&] { reserved = true; });
    EXPECT_EQ(idle, reserved);
    return idle;
  }
  // Stores one run whose last update was at the given Unix millisecond.
  void StoreAt(const std::string& sid, const std::string& state, const std::string& reason,
               int64_t updated_at) {
    // The run is stored first, then the record is read back, given the wanted UpdatedAt and
    // written straight over the journal file, so the time under test is exact to the millisecond.
    Store(sid, {{"r1", state, reason}});
    runControlRecord record = Journal(sid);
    record.Runs->at("r1").UpdatedAt = updated_at;
    ASSERT_FALSE(session::WriteRecord(ctx_, filepath::Join(Open(sid)->Dir(), kRunControlFile),
                                      *encodeRunControlRecord(record)));
  }

  std::unique_ptr<WebSessionControl> web;
  std::set<std::string> deleted;
  std::map<std::string, Time> deletedAt;
  std::vector<std::string> forgotten, goalsForgotten;
};

TEST_F(WebSessionControlTest, QuiesceHandsOverOnlyIdleSessions) {
  Start(false);
  EXPECT_EQ(web->QuiesceWebSession("s1").Message(), "Web session required");

  Start();
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
  // The end reason is set before finishRun, which leaves the run waiting for approval instead of
  // ended; the session must then still count as busy.
  WithOwner(owner, [](inFlightTurn& o) { o.endReason = "awaiting_approval"; });
  lifecycle->finishRun("s1", owner);
  EXPECT_TRUE(Is(web->QuiesceWebSession("s1"), ErrSessionBusy)) << "a run waits for approval";
  EXPECT_TRUE(forgotten.empty());

  // Once the run ended the session is handed over, and the next use reads its journal again.
  WithOwner(owner, [](inFlightTurn& o) {
    // This is a copy of the ledger's run, so the new state reaches the ledger through commitRun
    // and not by editing it in place.
    protocol::RunState run = o.ledger.Runs->at("r1");
    run.State = "completed";
    ASSERT_FALSE(o.commitRun(false, "", run));
  });
  ASSERT_FALSE(web->QuiesceWebSession("s1"));
  EXPECT_EQ(forgotten, std::vector<std::string>{"s1"});
  EXPECT_EQ(goalsForgotten, std::vector<std::string>{"s1"});
  {
    MutexLock lock(mu);
    control->assertInFlightHeld();
    EXPECT_EQ(control->ownerLocked("s1"), nullptr);
    auto [reloaded, err] = control->runOwnerLocked("s1");
    ASSERT_FALSE(err);
    // The test still holds the old owner, so its address cannot have been reused and a different
    // pointer proves a new object.
    EXPECT_NE(reloaded, owner);
    EXPECT_TRUE(reloaded->restartPending) << "read from storage";
  }
}

TEST_F(WebSessionControlTest, SandboxRunActiveAsksTheOwnerNotTheJournal) {
  Start();
  // The journal calls r1 active, but no owner was admitted in this instance, so the answer is no.
  Store("s1", {{"r1", "active", ""}});
  EXPECT_FALSE(web->SandboxRunActive("s1"));
  Admit("s2", "r1");
  EXPECT_TRUE(web->SandboxRunActive("s2"));
  EXPECT_FALSE(web->SandboxRunActive(" s2")) << "the id is taken as given";
}

TEST_F(WebSessionControlTest, IdleQuestion) {
  const int64_t cutoff = clock.Now().UnixMilli();
  const Time before = Time::UnixMilli(cutoff);
  struct Case {
    std::string name, state, reason;
    int64_t updated_at;
    bool idle_while_awaiting;
    bool idle;
  };
  // The cut-off is inclusive: with a cut-off of 1000, a run updated at 1000 is idle and one
  // updated at 1001 is not. Paused runs count as idle only with the switch on, and a stopping run
  // does not count even then.
  const Case cases[] = {
      {"completed before the cut-off", "completed", "", cutoff, false, true},
      {"updated one millisecond later", "completed", "", cutoff + 1, false, false},
      {"awaiting an answer", "paused", "awaiting_ask_user", cutoff - 5, false, false},
      {"awaiting an answer counts as idle", "paused", "awaiting_ask_user", cutoff - 5, true, true},
      {"awaiting approval counts as idle", "paused", "awaiting_approval", cutoff - 5, true, true},
      {"stopping", "stopping", "x", cutoff - 5, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses s1 and r1, so the fixture is rebuilt to keep one case's journal and owner
    // out of the next. The new control starts with the awaiting switch off, which is why it is set
    // each time.
    TearDown();
    SetUp();
    Start();
    web->SetIdleWhileAwaitingUser(c.idle_while_awaiting);
    StoreAt("s1", c.state, c.reason, c.updated_at);
    EXPECT_FALSE(Idle("s1", before)) << "a journal just read is not yet known to be durable";
    Confirm("s1");
    EXPECT_EQ(Idle("s1", before), c.idle);
  }
  EXPECT_FALSE(Idle("../bad", before));
  EXPECT_FALSE(web->WithIdleSession("s1", before, nullptr));
}

TEST_F(WebSessionControlTest, DeletedSessionsAndExecutingOwnersAreNotIdle) {
  Start();
  const Time now = clock.Now();
  Admit("s1", "r1");
  EXPECT_FALSE(Idle("s1", now)) << "executing";

  // No run is stored for this session, so the deletion hooks decide. The completion time meets the
  // same inclusive cut-off: one millisecond later fails, the exact time passes.
  deleted.insert("gone");
  EXPECT_FALSE(Idle("gone", now)) << "deletion not complete";
  deletedAt["gone"] = now.Add(std::chrono::milliseconds(1));
  EXPECT_FALSE(Idle("gone", now)) << "completed after the cut-off";
  deletedAt["gone"] = now;
  EXPECT_TRUE(Idle("gone", now));
}

TEST_F(WebSessionControlTest, BalanceStopInterruptsOnlyALiveRun) {
  Start();
  EXPECT_FALSE(web->StopSandboxRunForBalance("nobody")) << "no journal, nothing to stop";
  Store("done", {{"r1", "completed", ""}});
  const uint64_t revision = Journal("done").Revision;
  EXPECT_FALSE(web->StopSandboxRunForBalance("done"));
  EXPECT_EQ(Journal("done").Revision, revision) << "nothing committed";

  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
  // The stop itself only moves the run to stopping. finishRun then makes it cancelled, and the
  // reason given by the stop must survive that second step.
  ASSERT_FALSE(web->StopSandboxRunForBalance("s1"));
  EXPECT_EQ(Stored("s1", "r1").State, "stopping");
  EXPECT_EQ(Stored("s1", "r1").Reason, "cloud_computer_insufficient");
  lifecycle->finishRun("s1", owner);
  EXPECT_EQ(Stored("s1", "r1").State, "cancelled");
  EXPECT_EQ(Stored("s1", "r1").Reason, "cloud_computer_insufficient");
}

TEST_F(WebSessionControlTest, OwnershipGuardAndGoalGate) {
  Start();
  EXPECT_TRUE(web->goalContinuationHere("s1"));
  web->SetGoalContinuationGate([](const std::string& sid) { return sid != "s1"; });
  EXPECT_FALSE(web->goalContinuationHere("s1"));
  EXPECT_TRUE(web->goalContinuationHere("s2"));
  web->SetOwnershipGuard([](const std::string& sid) {
    return sid == "s1" ? NewError("session owned by instance b") : Error();
  });
  // The guard is set on the web control but takes effect in admission: its error comes back as the
  // refusal for s1, while the empty Error for s2 lets the run in.
  RunAdmissionResult refused = admission->admitRun("s1", "r1", nullptr, false);
  EXPECT_EQ(refused.err.Message(), "session owned by instance b");
  EXPECT_FALSE(admission->admitRun("s2", "r1", nullptr, false).err);
}

}  // namespace
}  // namespace quelt::agent
