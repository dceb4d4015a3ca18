/*
 * Drives runs to their end through finishRun, interruptExactRun, tool-work releases and background
 * stops, then checks the stored record and the events sent. A test sets its hooks, calls Build,
 * admits or stores runs, and changes owner fields through WithOwner before it calls the lifecycle.
 * Hooks come before Build because RunLifecycle keeps them in a const member. Stored and Journal
 * then show what was committed, and Kinds shows what clients were told and in which order. The
 * last test checks the mapping from errors to client codes by itself, without a fixture.
 */
#include <gtest/gtest.h>

#include "agent/testing/run_lifecycle_test_fixture.h"
#include "agentprofile/profile.h"
#include "base/chan.h"
#include "base/error.h"
#include "session/errors.h"

namespace quelt::agent {
namespace {

using testing::StoredRun;

class RunFinishTest : public testing::RunLifecycleTest {
 protected:
  // Stores the run's record with the given state, reason and cleanup flag.
  void Restate(const std::shared_ptr<inFlightTurn>& owner, const std::string& state,
               const std::string& reason, bool cleanup = false) {
    // Starts from a copy of the committed record, so the fields not named here keep the values
    // admission gave them. The ASSERT inside returns from the lambda alone: a failed commit marks
    // the test as failed, but the caller goes on.
    WithOwner(owner, [&](inFlightTurn& o) {
      protocol::RunState run = o.ledger.Runs->at(o.runID);
      run.State = state;
      run.Reason = reason;
      run.CleanupPending = cleanup;
      ASSERT_FALSE(o.commitRun(false, "", run));
    });
  }
};

// Each row sets up an owner, ends its root task once and names the state and reason that must be
// stored. Together the rows fix which condition wins: remaining tool work, pending cleanup or a
// blocking error holds the run in "stopping", and a closing process fails an active run but leaves
// a waiting one as it is.
TEST_F(RunFinishTest, StateChosenWhenTheRootTaskReturns) {
  struct Case {
    std::string name;
    std::string stored_state, stored_reason;  // empty: as admitted
    bool cleanup;
    // For an "error" end the failure code becomes the stored reason, so "provider_auth" is kept
    // and an empty code gives "turn_failed". For a "cancelled" end the billing reason is kept and
    // an empty code gives "user_stop".
    std::string end_reason, failure_code;
    bool process_interrupted, blocked;
    int tool_work;
    std::string state, reason;
  };
  const Case cases[] = {
      {"completed", "", "", false, "", "", false, false, 0, "completed", ""},
      {"awaiting approval", "", "", false, "awaiting_approval", "", false, false, 0, "paused",
       "awaiting_approval"},
      {"error with a code", "", "", false, "error", "provider_auth", false, false, 0, "failed",
       "provider_auth"},
      {"error without a code", "", "", false, "error", "", false, false, 0, "failed",
       "turn_failed"},
      {"cancelled", "", "", false, "cancelled", "", false, false, 0, "cancelled", "user_stop"},
      {"billing stop", "", "", false, "cancelled", "cloud_computer_insufficient", false, false, 0,
       "cancelled", "cloud_computer_insufficient"},
      {"interrupted for an upgrade", "stopping", "server_upgrade", false, "cancelled", "", false,
       false, 0, "cancelled", "server_upgrade"},
      {"interrupted with a free reason", "stopping", "user asked", false, "", "", false, false, 0,
       "cancelled", "user_stop"},
      {"tool work remains", "", "", false, "", "", false, false, 2, "stopping",
       "tool_execution_pending"},
      {"tool work keeps the upgrade reason", "stopping", "server_upgrade", false, "cancelled", "",
       false, false, 1, "stopping", "server_upgrade"},
      {"cleanup pending", "stopping", "x", true, "cancelled", "", false, false, 0, "stopping",
       "cleanup_pending"},
      {"blocked", "", "", false, "", "", false, true, 0, "stopping", "run_control_persist_failed"},
      {"process closing", "", "", false, "cancelled", "", true, false, 0, "failed",
       "process_interrupted"},
      {"process closing a stopping run", "stopping", "x", false, "cancelled", "", true, false, 0,
       "cancelled", "user_stop"},
      {"process closing a waiting run", "awaiting_approval", "", false, "awaiting_approval", "",
       true, false, 0, "awaiting_approval", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest sets the fixture up once per test, so the loop renews it by hand for every row. That
    // lets all rows use s1 and r1 without meeting the previous row's journal; the last TearDown is
    // left to gtest.
    TearDown();
    SetUp();
    Build();
    std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
    ASSERT_NE(owner, nullptr);
    if (!c.stored_state.empty()) Restate(owner, c.stored_state, c.stored_reason, c.cleanup);
    WithOwner(owner, [&](inFlightTurn& o) {
      o.endReason = c.end_reason;
      o.failureCode = c.failure_code;
      o.processInterrupted = c.process_interrupted;
      o.toolWork = c.tool_work;
      if (c.blocked) o.blockedErr = NewError("earlier write failed");
    });
    lifecycle->finishRun("s1", owner);
    protocol::RunState stored = Stored("s1", "r1");
    EXPECT_EQ(stored.State, c.state);
    EXPECT_EQ(stored.Reason, c.reason);
    // A stored "stopping" does not mean that something still executes. With two units of tool work
    // executing stays true, while the cleanup and blocked rows also store "stopping" but have
    // executing false.
    WithOwner(owner, [&](inFlightTurn& o) {
      EXPECT_TRUE(o.rootFinished);
      EXPECT_EQ(o.executing, c.tool_work > 0);
    });
    // Calling back() on an empty vector is undefined, hence the ASSERT first. Kinds joins an
    // event's parts with colons, as in run_state:failed:provider_auth, and the state must be the
    // last thing announced.
    ASSERT_FALSE(Kinds().empty());
    EXPECT_TRUE(Kinds().back().starts_with("run_state:")) << Kinds().back();
  }
}

// The first owner ended r1 and r2 now has an owner of its own. A late second finish by the first
// owner must not end r2, write to the journal or send an event.
TEST_F(RunFinishTest, StaleOwnerDoesNothing) {
  Build();
  std::shared_ptr<inFlightTurn> first = Admit("s1", "r1");
  lifecycle->finishRun("s1", first);
  std::shared_ptr<inFlightTurn> second = Admit("s1", "r2");
  // Read after r2 was admitted, so that admission's own write is not taken for one made by the
  // stale finish.
  const uint64_t revision = Journal("s1").Revision;
  ClearEvents();
  lifecycle->finishRun("s1", first);
  EXPECT_EQ(Journal("s1").Revision, revision);
  EXPECT_TRUE(Kinds().empty());
}

TEST_F(RunFinishTest, FailedTerminalWriteBlocksTheRunAndIsReported) {
  Build();
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
  // The failing persist is put in after Admit, so the admission is stored normally and the
  // terminal write is the one that fails.
  WithOwner(owner, [](inFlightTurn& o) {
    o.persist = [](std::string_view, std::string_view) { return NewError("disk on fire"); };
  });
  lifecycle->finishRun("s1", owner);
  WithOwner(owner, [](inFlightTurn& o) {
    EXPECT_EQ(o.blockedErr.Message(), "finish run: disk on fire");
    // The state the run had reached, "completed", is kept in memory as pending, while clients are
    // told "stopping" because the journal does not hold the end yet.
    ASSERT_TRUE(o.terminalCommitPending.has_value());
    EXPECT_EQ(o.terminalCommitPending->State, "completed");
  });
  // The error is announced before the state. Its text is the bare cause, whereas blockedErr
  // carries the same cause behind the prefix "finish run: ".
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"error:RUN_CONTROL_PERSIST_FAILED:disk on fire",
                                               "run_state:stopping:terminal_persist_failed"}));
  // The session refuses new runs with the blocking error.
  RunAdmissionResult next = admission->admitRun("s1", "r2", nullptr, false);
  EXPECT_EQ(next.err.Message(), "finish run: disk on fire");
}

TEST_F(RunFinishTest, HostedRunWhoseMessagesAreNotStoredFails) {
  lifecycleHooks.WebRuntime = true;
  // The run itself ends normally here; the history error alone turns "completed" into "failed".
  // Its text "write lost" does not reach the client, which gets a fixed message under its own
  // code.
  lifecycleHooks.SessionHistoryError = [](const std::string&) { return NewError("write lost"); };
  Build();
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
  lifecycle->finishRun("s1", owner);
  EXPECT_EQ(Stored("s1", "r1").Reason, "message_persistence_failed");
  EXPECT_EQ(Kinds(), (std::vector<std::string>{
                         "error:session_history_save_failed:消息未能保存，请重试本轮请求",
                         "run_state:failed:message_persistence_failed"}));
}

// Two units of work outlive the root task: the count goes from 2 to 1 with the first release and
// to 0 with the second, and the run reaches its final state at 0.
TEST_F(RunFinishTest, LastToolWorkFinishesTheRun) {
  std::vector<std::string> done;
  lifecycleHooks.TurnDone = [&](const std::string& sid) { done.push_back(sid); };
  Build();
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
  Context ctx = Background();
  Result<std::function<void()>> a = lifecycle->acquireRunWorkFor(ctx, "s1", owner);
  Result<std::function<void()>> b = lifecycle->acquireRunWorkFor(ctx, "s1", owner);
  ASSERT_TRUE(a.ok() && b.ok());
  lifecycle->finishRun("s1", owner);
  EXPECT_EQ(Stored("s1", "r1").State, "stopping");
  EXPECT_FALSE(lifecycle->acquireRunWorkFor(ctx, "s1", owner).ok())
      << "no new work once the root task returned";

  // Taken after finishRun stored "stopping", so the equality below shows that a release which
  // leaves work behind commits nothing.
  const uint64_t revision = Journal("s1").Revision;
  (*a)();
  (*a)();  // only the first call counts
  EXPECT_EQ(Journal("s1").Revision, revision);
  // One unit is left although the first release was called twice. If the repeat counted as well,
  // the run would finish while the second unit was still working.
  WithOwner(owner, [](inFlightTurn& o) { EXPECT_EQ(o.toolWork, 1); });
  EXPECT_TRUE(done.empty());
  (*b)();
  // The "stopping" stored while work remained is not treated as an interrupt, so the run ends
  // "completed" and not "cancelled". The turn-done signal comes once, with this last release.
  EXPECT_EQ(Stored("s1", "r1").State, "completed");
  EXPECT_EQ(done, std::vector<std::string>{"s1"});
  WithOwner(owner, [](inFlightTurn& o) { EXPECT_FALSE(o.executing); });
}

// Waiting runs still take tool work, while stopping and ended ones refuse it. The maintenance row
// uses an active run, so the gate is the one thing that can refuse there.
TEST_F(RunFinishTest, RunWorkAdmission) {
  struct Case {
    std::string name, state;
    bool maintenance;
    bool admitted;
  };
  const Case cases[] = {
      {"active", "active", false, true},
      {"paused", "paused", false, true},
      {"awaiting approval", "awaiting_approval", false, true},
      {"stopping", "stopping", false, false},
      {"completed", "completed", false, false},
      {"maintenance", "active", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.maintenance) {
      lifecycleHooks.MaintenanceAdmission = [] {
        return newMaintenanceError("REMOTE_MAINTENANCE");
      };
    }
    Build();
    std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
    // Admission already leaves the run "active", so that state needs no extra commit.
    if (c.state != "active") Restate(owner, c.state, "");
    Result<std::function<void()>> work = lifecycle->acquireRunWorkFor(Background(), "s1", owner);
    EXPECT_EQ(work.ok(), c.admitted);
    if (work.ok()) continue;
    if (c.maintenance) {
      EXPECT_EQ(work.err().Message(), "REMOTE_MAINTENANCE");
    } else {
      // A refusal caused by the run's state reads as a cancellation to the tool, unlike the
      // maintenance refusal above, which keeps its own message.
      EXPECT_TRUE(Is(work.err(), Canceled));
    }
  }
}

TEST_F(RunFinishTest, InterruptRefusals) {
  Build();
  // The first run listed is the session's current one, so r1 is current while r0 and rc are live
  // but not current.
  Store("s1", {{"r1", "active", ""}, {"r0", "paused", ""}, {"rc", "active", ""}});
  // A cloud-delivered run.
  runControlRecord record = Journal("s1");
  // Store is given just an id, a state and a reason, so the cloud parts are added to the record by
  // hand and written to the run-control file. The second Build then starts a lifecycle that reads
  // them from there.
  record.Runs->at("rc").Executor = protocol::RunExecutor{"cloud", "cloud"};
  record.CloudTurns["rc"] = CloudTurn{
      .AccountID = "u", .Request = json::RawMessage(R"({"op_id":"rc","session_id":"s1"})")};
  ASSERT_FALSE(session::WriteRecord(ctx_, filepath::Join(Open("s1")->Dir(), kRunControlFile),
                                    *encodeRunControlRecord(record)));
  Build();
  struct Case {
    std::string run_id, want;
  };
  const Case cases[] = {
      {"  ", "RUN_ID_REQUIRED: explicit run_id is required"},
      {"r9", "run was not found"},
      {"r0", "run was not found"},  // live but not the current run
      {"rc", "cloud run control must be forwarded to its original executor"},
  };
  const uint64_t revision = Journal("s1").Revision;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_id);
    protocol::OpInterrupt op;
    op.ID = "op";
    op.SessionID = "s1";
    op.RunID = c.run_id;
    // Each operation goes both ways: the dispatch shows the event a client receives, the direct
    // call returns the error to compare.
    lifecycle->dispatchInterrupt(op);
    auto [run, err] = lifecycle->interruptExactRun(op);
    EXPECT_EQ(err.Message(), c.want);
  }
  // The code appears twice because the message itself begins with it. The next event already
  // belongs to r9, which shows that the direct call for the blank id sent none.
  EXPECT_EQ(Kinds().front(), "error:RUN_ID_REQUIRED:RUN_ID_REQUIRED: explicit run_id is required");
  EXPECT_EQ(Kinds()[1], "error:RUN_NOT_FOUND:run was not found");
  // Recovery rewrote the journal it loaded, nothing else was committed.
  EXPECT_LE(Journal("s1").Revision, revision + 2);
  EXPECT_EQ(Stored("s1", "r1").State, "failed") << "the stored active run had no process";
}

TEST_F(RunFinishTest, InterruptStopsExactlyTheRunAndIsIdempotent) {
  Build();
  int cancels = 0;
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1", [&] { ++cancels; });
  protocol::OpInterrupt op;
  op.SessionID = "s1";
  // The run id and the reason are both trimmed: " r1 " finds r1, and " user asked " is stored as
  // "user asked".
  op.RunID = " r1 ";
  op.Reason = " user asked ";
  auto [run, err] = lifecycle->interruptExactRun(op);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(run.State, "stopping");
  EXPECT_EQ(run.Reason, "user asked");
  // The interrupt has cancelled the root task, but that task has not returned yet, so the run is
  // "stopping" and still counts as executing until finishRun.
  EXPECT_TRUE(run.ExecutionActive);
  EXPECT_EQ(cancels, 1);
  const uint64_t revision = Journal("s1").Revision;
  auto [again, again_err] = lifecycle->interruptExactRun(op);
  EXPECT_FALSE(again_err);
  EXPECT_EQ(again.State, "stopping");
  EXPECT_EQ(Journal("s1").Revision, revision) << "a repeated interrupt commits nothing";

  lifecycle->finishRun("s1", owner);
  EXPECT_EQ(Stored("s1", "r1").State, "cancelled");
  // The free text "user asked" is replaced by "user_stop" when the run ends; the table above shows
  // that "server_upgrade" is kept.
  EXPECT_EQ(Stored("s1", "r1").Reason, "user_stop");
  // An interrupt of the ended run answers with its stored record.
  auto [ended, ended_err] = lifecycle->interruptExactRun(op);
  EXPECT_FALSE(ended_err);
  EXPECT_EQ(ended.State, "cancelled");
}

TEST_F(RunFinishTest, InterruptWithServerCleanup) {
  Build();
  Error cleanup_err = NewError("artifacts locked");
  std::vector<std::string> cleaned;
  // The cancellation callback captures cleanup_err by reference, so the test can make a later
  // cleanup succeed by clearing that variable.
  lifecycle->SetRunInteractionCommitter(nullptr,
                                        [&](const std::string& sid, const std::string& id) {
                                          cleaned.push_back(sid + "/" + id);
                                          return cleanup_err;
                                        });
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
  lifecycle->finishRun("s1", owner);  // the root returned: nothing executes
  std::shared_ptr<inFlightTurn> live = Admit("s1", "r2");
  protocol::OpInterrupt op;
  op.SessionID = "s1";
  op.RunID = "r2";
  auto [run, err] = lifecycle->interruptExactRun(op);
  EXPECT_EQ(err.Message(), "run cancellation cleanup is pending: artifacts locked");
  EXPECT_TRUE(Is(err, ErrRunCleanupPending));
  // The pending cleanup is written to the journal as well as returned to the caller, so the stored
  // record shows that the stop is incomplete.
  EXPECT_TRUE(Stored("s1", "r2").CleanupPending);
  lifecycle->finishRun("s1", live);
  EXPECT_EQ(Stored("s1", "r2").State, "stopping");
  // Cleanup is pending and the run is blocked at the same time; the blocking error decides the
  // reason, which is why this is not "cleanup_pending".
  EXPECT_EQ(Stored("s1", "r2").Reason, "run_control_persist_failed");

  // The next interrupt retries the cleanup; once it succeeds the run is cancelled and unblocked.
  cleanup_err = Error();
  auto [retried, retried_err] = lifecycle->interruptExactRun(op);
  ASSERT_FALSE(retried_err) << retried_err.Message();
  // The root task has already returned, so the interrupt itself takes the run to "cancelled" and
  // no further finishRun is needed.
  EXPECT_EQ(retried.State, "cancelled");
  EXPECT_FALSE(Stored("s1", "r2").CleanupPending);
  // The callback ran once per interrupt for the same run, so a cancellation committer has to
  // accept being called again after a failure.
  EXPECT_EQ(cleaned, (std::vector<std::string>{"s1/r2", "s1/r2"}));
  EXPECT_FALSE(admission->admitRun("s1", "r3", nullptr, false).err);
}

// A background stop the test completes by hand.
class FakeStop final : public RunBackgroundStop {
 public:
  // A received value that holds an empty Error means success. An empty optional means nothing was
  // received, and then the context's error is the answer.
  Error StopAndWait(const Context& ctx) override {
    std::optional<Error> result = done.Recv(ctx);
    return result ? *result : ctx.Err();
  }
  bool Release() override {
    released = true;
    return true;
  }
  // Room for one result lets the test send it without waiting for the stop task to reach Recv.
  Chan<Error> done{1};
  // Atomic because the stop task may set it while the test's own thread reads it.
  std::atomic<bool> released{false};
};

// Run control whose background stops are the test's, with the turn-done signals recorded.
class RunBackgroundStopTest : public RunFinishTest {
 protected:
  void BuildWithStop() {
    lifecycleHooks.BeginSessionBackgroundStop = [this](const std::string&) { return stop; };
    // The channel is also how a test waits: the stop ends on another task, so the outcome is read
    // after this signal arrives.
    lifecycleHooks.TurnDone = [this](const std::string& sid) { done.TrySend(sid); };
    Build();
  }
  std::shared_ptr<FakeStop> stop = std::make_shared<FakeStop>();
  Chan<std::string> done{4};
};

TEST_F(RunBackgroundStopTest, KeepsTheRunExecutingUntilItEnds) {
  BuildWithStop();
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
  lifecycle->finishRun("s1", owner);
  std::shared_ptr<inFlightTurn> paused = Admit("s1", "r2");
  // Makes the finish below leave r2 waiting for approval. Its root task is then gone, so the
  // background stop is all that can keep it executing.
  WithOwner(paused, [](inFlightTurn& o) { o.endReason = "awaiting_approval"; });
  lifecycle->finishRun("s1", paused);  // the root returned; the run waits for the user
  protocol::OpInterrupt op;
  op.SessionID = "s1";
  op.RunID = "r2";
  auto [run, err] = lifecycle->interruptExactRun(op);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(run.ExecutionActive) << "the background stop executes for the run";
  EXPECT_EQ(Stored("s1", "r2").State, "stopping");

  stop->done.TrySend(Error());
  // Waits for the stop task to commit and signal. Reading the record straight after TrySend would
  // race with that task.
  EXPECT_EQ(done.Recv(Background()), "s1");
  EXPECT_EQ(Stored("s1", "r2").State, "cancelled");
  EXPECT_TRUE(stop->released);
  WithOwner(paused, [](inFlightTurn& o) {
    EXPECT_FALSE(o.executing);
    EXPECT_FALSE(o.backgroundStopping);
  });
}

TEST_F(RunBackgroundStopTest, FailureBlocksTheRun) {
  BuildWithStop();
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
  protocol::OpInterrupt op;
  op.SessionID = "s1";
  op.RunID = "r1";
  ASSERT_FALSE(lifecycle->interruptExactRun(op).second);
  lifecycle->finishRun("s1", owner);
  // The root task returned while the stop was still waiting, so the run is held in "stopping" with
  // the same reason that remaining tool work gives.
  EXPECT_EQ(Stored("s1", "r1").Reason, "tool_execution_pending");
  stop->done.TrySend(NewError("task 7 ignores signals"));
  EXPECT_EQ(done.Recv(Background()), "s1");
  WithOwner(owner, [](inFlightTurn& o) {
    EXPECT_EQ(o.blockedErr.Message(),
              "run cancellation cleanup is pending: background work: task 7 ignores signals");
    EXPECT_TRUE(Is(o.blockedErr, ErrRunCleanupPending));
    // After a failed stop the flag stays set, whereas the successful stop in the test above clears
    // it. The turn-done signal is sent in both cases.
    EXPECT_TRUE(o.backgroundStopping);
  });
  EXPECT_EQ(Stored("s1", "r1").Reason, "run_control_persist_failed");
}

// Four queries give three events. An empty run id asks for the session's current run: "not found"
// before the admission, "active" after it. The last query has an ended context and gets no answer.
TEST_F(RunFinishTest, RunStateQuery) {
  Build();
  auto query = [&](const Context& ctx, std::string run_id) {
    protocol::OpGetRunState op;
    op.ID = "q";
    op.SessionID = "s1";
    op.RunID = std::move(run_id);
    lifecycle->dispatchRunState(ctx, op);
  };
  query(Background(), "");
  Admit("s1", "r1");
  query(Background(), "");
  query(Background(), "r9");
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  query(cancelled, "");
  EXPECT_EQ(Kinds(), (std::vector<std::string>{
                         "error:RUN_NOT_FOUND:run was not found",
                         "run_state:active:", "error:RUN_NOT_FOUND:run was not found"}));
}

// Wrapped errors are matched through their chain and a maintenance error's message becomes the
// code itself. ENOENT gives "session_not_found" with personal content and otherwise falls to the
// general RUN_CONTROL_PERSIST_FAILED, as the plain "disk" error does.
TEST(RunControlErrorCode, FirstMatchingRowDecides) {
  struct Case {
    Error err;
    bool personal;
    std::string code;
  };
  const Case cases[] = {
      {agentprofile::ErrCloudProfileBusy, false, "cloud_profile_busy"},
      {Errorf("x: %w", errRecoveryConfiguration), false, "recovery_configuration_unavailable"},
      {ErrAgentDraining, false, "agent_draining"},
      {newMaintenanceError("DEPLOYMENT_DRAINING"), false, "DEPLOYMENT_DRAINING"},
      {Errorf("admit: %w", ErrSessionBusy), false, "SESSION_BUSY"},
      {ErrRunCapacity, false, "RUN_CAPACITY_REACHED"},
      {ErrSessionArchived, false, "session_archived"},
      {ErrnoErr(ENOENT), true, "session_not_found"},
      {ErrnoErr(ENOENT), false, "RUN_CONTROL_PERSIST_FAILED"},
      {ErrRunEnded, false, "RUN_ENDED"},
      {ErrRunNotFound, false, "RUN_NOT_FOUND"},
      {Errorf("%w: boom", ErrRunCleanupPending), false, "RUN_CLEANUP_PENDING"},
      {NewError("RUN_ID_REQUIRED: explicit run_id is required"), false, "RUN_ID_REQUIRED"},
      {newRunCommitUnknownError(NewError("fsync")), false, "RUN_CONTROL_COMMIT_UNKNOWN"},
      {NewError("disk"), false, "RUN_CONTROL_PERSIST_FAILED"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runControlErrorCode(c.err, c.personal), c.code) << c.err.Message();
  }
}

}  // namespace
}  // namespace quelt::agent
