/*
 * Drives RunAdmission through admitting, refusing, publishing and moving runs, and checks the
 * returned result together with the revision of the session's journal. Start builds run control
 * and admission, so stored runs, metadata and hooks have to be settled before it is called. The
 * table tests that need a new store for each case call TearDown and SetUp by hand inside the loop.
 * A revision that stays put is the proof that a refused call left the journal alone. Tests that
 * look into an owner's ledger through control_ hold its in-flight lock while doing so.
 */
#include "agent/run/run_admission.h"

#include <gtest/gtest.h>

#include "agent/testing/session_store_test_fixture.h"
#include "base/clock.h"
#include "base/path.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

// Admission over a real sessions.db in a temporary home.
class RunAdmissionTest : public testing::SessionStoreTest {
 protected:
  // Fresh hooks for each case keep one case's refusal from leaking into the next. The profile name
  // "general" is what the mismatch case in Refusals works against, by storing "bio" in the
  // session.
  void SetUp() override {
    SessionStoreTest::SetUp();
    hooks_ = RunAdmissionHooks{};
    hooks_.ProfileName = [] { return std::string("general"); };
  }
  // Admission is built over *control_, and control_ holds a raw pointer to the session manager, so
  // both go before the base fixture takes its store down.
  void TearDown() override {
    admission_.reset();
    control_.reset();
    SessionStoreTest::TearDown();
  }

  // Creates the session, optionally with a stored journal of runs in the given states (the first
  // one current), and builds run control and admission over it.
  void Start(const std::vector<std::pair<std::string, std::string>>& runs = {},
             const std::function<void(session::SessionMetadata*)>& meta = nullptr) {
    std::shared_ptr<session::Session> s = manager_->Get(ctx_, "web", "s1");
    if (meta) {
      // A failed ASSERT in this helper returns from Start only. The calling test goes on, possibly
      // with control_ and admission_ unset.
      ASSERT_FALSE(s->UpdateMetadata(ctx_, "", [&](session::SessionMetadata* md) {
                      meta(md);
                      return Error();
                    }).Err);
    }
    if (!runs.empty()) {
      runControlRecord record;
      record.Revision = 1;
      record.CurrentRunID = runs.front().first;
      // Runs and journal both start at revision 1, so a case with stored runs reads 1 before
      // admission and 2 after a successful one.
      for (const auto& [id, state] : runs) {
        protocol::RunState run;
        run.SessionID = "s1";
        run.RunID = id;
        run.State = state;
        run.Revision = 1;
        (*record.Runs)[id] = run;
      }
      // The journal is written before RunControl exists, so the runs have to be picked up from
      // disk and not from memory.
      ASSERT_FALSE(session::WriteRecord(ctx_, filepath::Join(s->Dir(), kRunControlFile),
                                        *encodeRunControlRecord(record)));
    }
    control_ = std::make_unique<RunControl>(
        mu_,
        RunControlOptions{.Sessions = manager_.get(), .HomePath = home_->Path(), .clock = &clock_});
    admission_ = std::make_unique<RunAdmission>(*control_, hooks_);
  }
  // Also called before anything has been admitted, so it relies on runOwnerLocked giving a
  // non-null owner for a session that has not run yet.
  uint64_t Revision(const std::string& sid) {
    MutexLock lock(control_->inFlightMu());
    return control_->runOwnerLocked(sid).first->ledger.Revision;
  }

  // Members are destroyed in reverse order: control_ is given both mu_ and clock_, and admission_
  // is given control_, so this order must stay.
  Mutex mu_;
  // A fixed start time lets the tests compare StartedAt with exact numbers.
  FakeClock clock_{Time::UnixMilli(1700000000000)};
  RunAdmissionHooks hooks_;
  std::unique_ptr<RunControl> control_;
  std::unique_ptr<RunAdmission> admission_;
};

// Each case stores a journal, makes one admission and compares the revision before and after. With
// r0 paused, a new r1 is busy and the revision stays 1, while resuming r0 makes it active and
// moves the revision to 2. Resuming the unknown r9 is "not found" when the journal holds other
// runs, but is admitted when the journal is empty.
TEST_F(RunAdmissionTest, StateMachine) {
  enum Outcome { kAdmitted, kDuplicate, kBusy, kEnded, kNotFound };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> stored;  // first is current
    std::string run_id;
    bool resume;
    Outcome outcome;
  };
  const Case cases[] = {
      {"first run", {}, "r1", false, kAdmitted},
      {"after a finished run", {{"r0", "completed"}}, "r1", false, kAdmitted},
      {"same operation id", {{"r1", "completed"}}, "r1", false, kDuplicate},
      {"paused run holds the session", {{"r0", "paused"}}, "r1", false, kBusy},
      {"active run of a gone process", {{"r0", "active"}}, "r1", false, kBusy},
      {"resume the paused run", {{"r0", "paused"}}, "r0", true, kAdmitted},
      {"resume an awaiting run", {{"r0", "awaiting_approval"}}, "r0", true, kAdmitted},
      {"resume a completed run", {{"r0", "completed"}}, "r0", true, kEnded},
      {"resume a stopping run", {{"r0", "stopping"}}, "r0", true, kEnded},
      {"resume another run while one is live",
       {{"r0", "paused"}, {"r2", "paused"}},
       "r2",
       true,
       kBusy},
      {"resume an unknown run", {{"r0", "completed"}}, "r9", true, kNotFound},
      {"resume into an empty journal", {}, "r9", true, kAdmitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so tearing down first keeps the pairs balanced and
    // gives every case an empty home.
    TearDown();
    SetUp();
    Start(c.stored);
    const uint64_t before = Revision("s1");
    RunAdmissionResult r = admission_->admitRun("s1", c.run_id, nullptr, c.resume);
    switch (c.outcome) {
      case kAdmitted:
        ASSERT_FALSE(r.err) << r.err.Message();
        ASSERT_NE(r.owner, nullptr);
        EXPECT_EQ(r.run.State, "active");
        EXPECT_TRUE(r.run.ExecutionActive);
        EXPECT_EQ(r.owner->ledger.CurrentRunID, c.run_id);
        EXPECT_EQ(Revision("s1"), before + 1);
        // Skips the check below the switch, which expects an unchanged revision; the refused and
        // duplicate outcomes leave by break and reach it.
        continue;
      case kDuplicate:
        EXPECT_FALSE(r.err);
        EXPECT_TRUE(r.duplicate);
        // A duplicate is not an error, but it hands out no owner, so the caller gets nothing to
        // execute a second time.
        EXPECT_EQ(r.owner, nullptr);
        EXPECT_EQ(r.run.RunID, c.run_id);
        break;
      case kBusy:
        EXPECT_TRUE(r.err == ErrSessionBusy) << r.err.Message();
        break;
      case kEnded:
        EXPECT_TRUE(r.err == ErrRunEnded) << r.err.Message();
        // The ended run comes back along with the error, so a caller can still report its state.
        EXPECT_EQ(r.run.RunID, c.run_id);
        break;
      case kNotFound:
        EXPECT_TRUE(r.err == ErrRunNotFound) << r.err.Message();
        break;
    }
    EXPECT_EQ(Revision("s1"), before);  // a refusal commits nothing
  }
}

// Each case sets up a single reason to refuse, through a hook, the metadata or the wake number,
// and expects revision 0, meaning nothing was committed. An empty err marks the capacity case,
// whose first admission must succeed.
TEST_F(RunAdmissionTest, Refusals) {
  const Error draining = NewError("agent: preparing for restart");
  const Error maintenance = newMaintenanceError("MAINTENANCE_UNAVAILABLE");
  const Error guard = NewError("run has already ended");
  struct Case {
    std::string name;
    std::function<void(RunAdmissionHooks&)> hooks;
    std::function<void(session::SessionMetadata*)> meta;
    std::optional<uint64_t> wake;
    bool resume;
    std::string err;
  };
  const Case cases[] = {
      {"profile sync pending",
       [](RunAdmissionHooks& h) { h.AccountProfileSyncPending = [] { return true; }; },
       nullptr,
       {},
       false,
       "agent_profile_sync_pending"},
      {"notebook cleanup",
       [](RunAdmissionHooks& h) { h.BioIdleCleanup = [](const std::string&) { return true; }; },
       nullptr,
       {},
       false,
       "session is busy"},
      {"deleted",
       [](RunAdmissionHooks& h) { h.SessionDeleted = [](const std::string&) { return true; }; },
       nullptr,
       {},
       false,
       "run has already ended"},
      {"stale wake",
       [](RunAdmissionHooks& h) {
         // The session is at generation 4 while the case wakes with 3, so the wake is out of date.
         // The next case gives the same 3 with no hook to ask, and that is refused too.
         h.BackgroundWakeGeneration = [](const std::string&) { return std::optional<uint64_t>(4); };
       },
       nullptr, 3, false, "run has already ended"},
      {"wake without a registry", nullptr, nullptr, 3, false, "run has already ended"},
      {"draining",
       [&](RunAdmissionHooks& h) { h.DrainingForRestart = [&] { return draining; }; },
       nullptr,
       {},
       false,
       "agent: preparing for restart"},
      {"maintenance",
       [&](RunAdmissionHooks& h) { h.MaintenanceAdmission = [&] { return maintenance; }; },
       nullptr,
       {},
       false,
       "MAINTENANCE_UNAVAILABLE"},
      {"profile mismatch",
       nullptr,
       [](session::SessionMetadata* md) { md->AgentProfile = "bio"; },
       {},
       false,
       "session_agent_profile_mismatch"},
      {"archived",
       nullptr,
       [](session::SessionMetadata* md) { md->Archived = true; },
       {},
       false,
       "session is archived; restore it before continuing"},
      {"capacity",
       [](RunAdmissionHooks& h) { h.Limiter = tools::NewExecutionLimiter(1); },
       nullptr,
       {},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Has to come before Start, which passes hooks_ to the RunAdmission constructor.
    if (c.hooks) c.hooks(hooks_);
    Start({}, c.meta);
    RunAdmissionResult r = admission_->admitRun("s1", "r1", nullptr, c.resume, c.wake);
    if (c.err.empty()) {
      ASSERT_FALSE(r.err) << r.err.Message();
      // The one slot is held by the admitted run; a second session is refused until it is given
      // back.
      manager_->Get(ctx_, "web", "s2");
      RunAdmissionResult second = admission_->admitRun("s2", "r2", nullptr, false);
      EXPECT_TRUE(second.err == ErrRunCapacity);
      // Giving back the slot is enough for s2 to get in; the run of s1 has not been marked
      // finished in its journal.
      r.owner->releaseExecution();
      EXPECT_FALSE(admission_->admitRun("s2", "r2", nullptr, false).err);
      continue;
    }
    EXPECT_EQ(r.err.Message(), c.err);
    EXPECT_EQ(r.owner, nullptr);
    EXPECT_EQ(Revision("s1"), 0u);
  }

  // The host's guard sees the new run and its refusal is returned unchanged.
  TearDown();
  SetUp();
  Start();
  protocol::RunState seen;
  admission_->SetRunAdmissionGuard([&](const protocol::RunState& run) {
    seen = run;
    return guard;
  });
  // The guard's text equals that of the refusal for a deleted session, so a comparison of messages
  // could not tell them apart; the error itself is compared.
  EXPECT_TRUE(admission_->admitRun("s1", "r1", nullptr, false).err == guard);
  EXPECT_EQ(seen.RunID, "r1");
  // The start time is already filled in from the fake clock when the guard is asked.
  EXPECT_EQ(seen.StartedAt, 1700000000000);
}

// With a limit of 2, the runs of s1 and s2 are admitted and neither is ended, so s3 is refused
// although it has no run of its own.
TEST_F(RunAdmissionTest, ConcurrentRunLimitCountsExecutingSessions) {
  hooks_.MaxConcurrentRuns = 2;
  Start();
  for (const char* sid : {"s2", "s3"}) manager_->Get(ctx_, "web", sid);
  ASSERT_FALSE(admission_->admitRun("s1", "r1", nullptr, false).err);
  ASSERT_FALSE(admission_->admitRun("s2", "r2", nullptr, false).err);
  RunAdmissionResult third = admission_->admitRun("s3", "r3", nullptr, false);
  EXPECT_EQ(third.err.Message(), "web concurrent run limit reached");
}

TEST_F(RunAdmissionTest, NewRunRecordAndPublication) {
  Start();
  RunAdmissionResult r =
      admission_->admitRunWithActivity("s1", "r1", nullptr, false, false, std::nullopt);
  ASSERT_FALSE(r.err) << r.err.Message();
  Result<std::string> executor = manager_->ExecutorID();
  ASSERT_TRUE(executor.ok());
  EXPECT_EQ(r.run.Executor, (protocol::RunExecutor{"local", *executor}));
  // Admitted this way, the run has no start time until publishRunActivity sets it. The clock moves
  // on one second in between, so 1700000000000 becomes 1700000001000 and shows that the time is
  // taken at publication.
  EXPECT_EQ(r.run.StartedAt, 0);

  clock_.Advance(std::chrono::seconds(1));
  Result<protocol::RunState> published = admission_->publishRunActivity("s1", r.owner);
  ASSERT_TRUE(published.ok()) << published.err().Message();
  EXPECT_EQ(published->StartedAt, 1700000001000);
  EXPECT_EQ(published->Revision, 2u);

  // A newer admission makes the old owner stale.
  r.owner->executing = false;
  {
    // r1 must be in a finished state before r2 is tried, since a live current run would make the
    // session busy.
    MutexLock lock(control_->inFlightMu());
    auto owner = control_->ownerLocked("s1");
    protocol::RunState done = owner->ledger.Runs->at("r1");
    done.State = "completed";
    ASSERT_FALSE(owner->commitRun(false, "", done));
  }
  ASSERT_FALSE(admission_->admitRun("s1", "r2", nullptr, false).err);
  EXPECT_TRUE(admission_->publishRunActivity("s1", r.owner).err() == ErrRunEnded);
}

// An id of blanks counts as empty and is mapped to "web-ui". That session is created first because
// Start makes only s1.
TEST_F(RunAdmissionTest, EmptySessionIDIsTheWebSession) {
  Start();
  manager_->Get(ctx_, "web", "web-ui");
  RunAdmissionResult r = admission_->admitRun("  ", "r1", nullptr, false);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.run.SessionID, "web-ui");
}

// Calls the residual check directly on a hand-built owner, so no journal is involved. A paused run
// awaiting approval counts as busy when no checker can vouch for it and as idle when the checker
// reports nothing left. A completed run is busy if the checker reports leftovers.
TEST_F(RunAdmissionTest, ResidualWork) {
  struct Case {
    std::string name;
    std::string state, reason;
    // The flag checker says whether a checker is installed, and residual is the answer it gives.
    bool executing, cleanup, checker, residual;
    std::string err;
  };
  const Case cases[] = {
      {"idle", "completed", "", false, false, false, false, ""},
      {"executing", "active", "", true, false, false, false, "session is busy"},
      {"cleanup pending", "cancelled", "", false, true, false, false,
       "run cancellation cleanup is pending"},
      {"awaiting without checker", "paused", "awaiting_approval", false, false, false, false,
       "session is busy"},
      {"checker says idle", "paused", "awaiting_approval", false, false, true, false, ""},
      {"checker says residual", "completed", "", false, false, true, true, "session is busy"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admission_->SetRunResidualChecker([&](const std::string&, const std::string& run_id) {
      EXPECT_EQ(run_id, "r1");
      return std::pair<bool, Error>(c.residual, Error());
    });
    if (!c.checker) admission_->SetRunResidualChecker(nullptr);
    inFlightTurn owner;
    protocol::RunState run;
    run.RunID = "r1";
    run.State = c.state;
    run.Reason = c.reason;
    run.CleanupPending = c.cleanup;
    (*owner.ledger.Runs)["r1"] = run;
    owner.ledger.CurrentRunID = "r1";
    owner.executing = c.executing;
    // Held to the end of the iteration, so the next SetRunResidualChecker call runs without it.
    MutexLock lock(mu_);
    Error err = admission_->checkLocalResidualLocked("s1", owner);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

TEST_F(RunAdmissionTest, TransferOfAnUnstartedRun) {
  Start();
  for (const char* sid : {"s2", "s3"}) manager_->Get(ctx_, "web", sid);
  RunAdmissionResult r =
      admission_->admitRunWithActivity("s1", "r1", nullptr, false, false, std::nullopt);
  ASSERT_FALSE(r.err) << r.err.Message();

  // A target that already holds a run refuses, and neither journal changes.
  ASSERT_FALSE(admission_->admitRun("s3", "r3", nullptr, false).err);
  EXPECT_TRUE(admission_->transferUnstartedRun("s1", "s3", r.owner).err() == ErrSessionBusy);
  // Each journal stands at the one commit of its own admission, so the refused transfer wrote to
  // neither.
  EXPECT_EQ(Revision("s1"), 1u);
  EXPECT_EQ(Revision("s3"), 1u);
  EXPECT_TRUE(admission_->transferUnstartedRun("s1", "s1", r.owner).err() == ErrRunEnded);

  Result<std::shared_ptr<inFlightTurn>> moved =
      admission_->transferUnstartedRun("s1", "s2", r.owner);
  ASSERT_TRUE(moved.ok()) << moved.err().Message();
  // Execution passes from the old owner to the new one; if both flags stayed set, one run would
  // count as executing in two sessions.
  EXPECT_TRUE((*moved)->executing);
  EXPECT_FALSE(r.owner->executing);
  MutexLock lock(control_->inFlightMu());
  const protocol::RunState& source = r.owner->ledger.Runs->at("r1");
  // The source keeps r1 as a finished record with the reason "forked", and the target gets r1
  // under its own session id.
  EXPECT_EQ(source.State, "completed");
  EXPECT_EQ(source.Reason, "forked");
  auto target = control_->ownerLocked("s2");
  EXPECT_EQ(target, *moved);
  EXPECT_EQ(target->ledger.CurrentRunID, "r1");
  EXPECT_EQ(target->ledger.Runs->at("r1").SessionID, "s2");
}

TEST(RunIDTest, Form) {
  const std::string id = newRunID();
  // Four characters of "run_" and 32 more.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(id.starts_with("run_"));
  EXPECT_NE(newRunID(), id);
}

}  // namespace
}  // namespace quelt::agent
