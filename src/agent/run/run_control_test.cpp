/*
 * Checks run control against a session database and a fake clock: what a commit writes, what a
 * later instance reads back, which journals are refused, how a run is shown and what failed or
 * uncertain writes leave behind. The commit tests fetch an owner through the fixture's helper and
 * then commit runs on it directly. Replacing the owner's persist function captures the written
 * text or makes the write fail, and advancing the clock ends the embargo on a damaged journal. A
 * restart is played by building a second control over the same manager, mutex and clock.
 */
#include "agent/run/run_control.h"

#include <gtest/gtest.h>

#include "agent/testing/session_store_test_fixture.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/path.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

// Revision and update time stay unset here; a commit fills them in, as the expected journal text
// of the first test shows.
protocol::RunState NewRun(std::string_view sid, std::string_view id, std::string_view state) {
  protocol::RunState run;
  run.SessionID = sid;
  run.RunID = id;
  run.State = state;
  return run;
}

// A real sessions.db in a temporary home, and run control over it on a fake clock.
class RunControlTest : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    control_ = NewControl();
  }
  // Reverse of SetUp: the control holds a raw pointer to the manager, so it has to go before the
  // base fixture is torn down.
  void TearDown() override {
    control_.reset();
    SessionStoreTest::TearDown();
  }

  // Each control keeps its own owners, so a second one has to load the journals again, as a new
  // process would.
  std::unique_ptr<RunControl> NewControl() {
    return std::make_unique<RunControl>(
        mu_,
        RunControlOptions{.Sessions = manager_.get(), .HomePath = home_->Path(), .clock = &clock_});
  }
  // The session's folder and database row.
  std::string MakeSession(std::string_view sid) {
    Result<std::string> dir = manager_->SessionPath(sid);
    EXPECT_TRUE(dir.ok());
    EXPECT_FALSE(MkdirAll(*dir, 0700));
    // No journal exists under this path yet, so an owner loaded now starts at revision 0 with an
    // empty run map. The tests pass the same path to session::ReadRecord and session::WriteRecord.
    return filepath::Join(*dir, kRunControlFile);
  }
  // The lock covers the lookup alone. Tests use the returned owner after it is released, so a test
  // that adds a second thread has to take the mutex itself.
  RunControl::OwnerResult Owner(RunControl& control, const std::string& sid) {
    MutexLock lock(control.inFlightMu());
    return control.runOwnerLocked(sid);
  }

  // The mutex and the clock are declared ahead of the control that uses them: members are
  // destroyed in reverse order, so both outlive it.
  Mutex mu_;
  // This time appears as updated_at in the journal text expected by the first test; changing one
  // means changing the other.
  FakeClock clock_{Time::UnixMilli(1700000000000)};
  std::unique_ptr<RunControl> control_;
};

TEST_F(RunControlTest, CommitWritesTheDocumentAndReadsBackAfterRestart) {
  const std::string path = MakeSession("s1");
  auto [owner, err] = Owner(*control_, "s1");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(owner->ledger.Revision, 0u);
  EXPECT_TRUE(owner->ledger.Runs->empty());

  std::string written;
  // The hook keeps the exact text and still hands it to the real writer, so one commit can be
  // checked twice: as written, and as the database returns it.
  owner->persist = [&](std::string_view p, std::string_view data) {
    written = data;
    return writeRunControlAtomic(p, data);
  };
  protocol::RunState run = NewRun("s1", "run_a", "active");
  run.Executor = protocol::RunExecutor{"local", "local:x"};
  run.PermissionMode = "confirm";
  // Has the length of a SHA-256 digest in hex. The commit files it under the run's id in
  // configurations.
  const std::string digest(64, 'a');
  // The leading true makes the run the current one, hence current_run_id in the text below. The
  // commit raises the ledger from revision 0 to 1 and sets the run's own revision and updated_at.
  ASSERT_FALSE(owner->commitRun(true, digest, run));
  // Compared byte for byte, so indentation, key order and the final newline are all fixed here.
  EXPECT_EQ(written, R"({
  "configurations": {
    "run_a": ")" + digest +
                         R"("
  },
  "schema": 1,
  "revision": 1,
  "current_run_id": "run_a",
  "runs": {
    "run_a": {
      "permission_mode": "confirm",
      "executor": {
        "target": "local",
        "id": "local:x"
      },
      "session_id": "s1",
      "run_id": "run_a",
      "state": "active",
      "revision": 1,
      "updated_at": 1700000000000,
      "execution_active": false
    }
  }
}
)");
  // The database keeps the header apart from the runs and serves the record compact, the header
  // in key order and each run as written.
  Result<std::string> stored = session::ReadRecord(Background(), path);
  ASSERT_TRUE(stored.ok()) << stored.err().Message();
  EXPECT_EQ(*stored, R"({"configurations":{"run_a":")" + digest +
                         R"("},"current_run_id":"run_a","revision":1,"runs":{"run_a":)"
                         R"({"permission_mode":"confirm","executor":{"target":"local",)"
                         R"("id":"local:x"},"session_id":"s1","run_id":"run_a","state":"active",)"
                         R"("revision":1,"updated_at":1700000000000,"execution_active":false}},)"
                         R"("schema":1})");

  // A new process loads it, marks it for recovery and rewrites it before its next commit.
  std::unique_ptr<RunControl> again = NewControl();
  auto [loaded, load_err] = Owner(*again, "s1");
  ASSERT_FALSE(load_err) << load_err.Message();
  EXPECT_EQ(loaded->ledger, owner->ledger);
  EXPECT_EQ(loaded->runID, "run_a");
  EXPECT_TRUE(loaded->restartPending);
  EXPECT_TRUE(loaded->durabilityPending);
  // One successful confirmation clears the flag without a commit. A commit does this rewrite by
  // itself when the flag is set, as the count of two writes in CommitFailures shows.
  ASSERT_FALSE(loaded->confirmDurability());
  EXPECT_FALSE(loaded->durabilityPending);
}

TEST_F(RunControlTest, ValidationOnLoad) {
  const std::string ok_run =
      R"("r1":{"session_id":"s1","run_id":"r1","state":"active","revision":1,"updated_at":1,)"
      R"("execution_active":false})";
  struct Case {
    std::string doc;
    std::string err;  // empty: accepted
  };
  // Leaving out schema is accepted, and so is leaving out runs beside it, but null runs with
  // schema 1 and a schema of 2 are refused. A run must sit under its own id, name the session
  // being loaded, have a known state and not be newer than the ledger: run revision 8 in a ledger
  // at 1 fails. A cloud turn needs an account id and a run whose executor is the cloud, which is
  // why the plain valid run fails beside one.
  const Case cases[] = {
      {R"({"revision":1,"runs":{)" + ok_run + "}}", ""},
      {R"({"revision":1})", ""},
      {R"({"schema":1,"revision":1,"runs":null})", "unsupported run control journal"},
      {R"({"schema":2,"revision":1,"runs":{}})", "unsupported run control journal"},
      {R"({"revision":1,"current_run_id":"r2","runs":{)" + ok_run + "}}",
       "run control journal has no valid current owner"},
      {R"({"revision":1,"runs":{"r1":{"session_id":"s1","run_id":"r1","state":"active",)"
       R"("revision":8}}})",
       "run control journal contains invalid ownership/state"},
      {R"({"revision":1,"runs":{"r1":{"session_id":"s1","run_id":"r1","state":"queued"}}})",
       "run control journal contains invalid ownership/state"},
      {R"({"revision":1,"runs":{"r1":{"session_id":"s2","run_id":"r1","state":"active"}}})",
       "run control journal contains invalid ownership/state"},
      {R"({"revision":1,"runs":{"r1":{"session_id":"s1","run_id":"r9","state":"active"}}})",
       "run control journal contains invalid ownership/state"},
      {R"({"revision":1,"runs":{"r1":{"session_id":"s1","run_id":"r1","state":"active",)"
       R"("ssh_execution_capabilities":{"context_window":1}}}})",
       "run control journal contains invalid execution capabilities"},
      {R"({"revision":1,"cloud_turns":{"r1":{"account_id":"u","request":{"op_id":"r1",)"
       R"("session_id":"s1"}}},"runs":{"r1":{"session_id":"s1","run_id":"r1","state":"active",)"
       R"("executor":{"target":"cloud","id":"cloud"}}}})",
       ""},
      {R"({"revision":1,"cloud_turns":{"r1":{"account_id":"u","request":{"op_id":"r1",)"
       R"("session_id":"s1"}}},"runs":{)" +
           ok_run + "}}",
       "run control journal contains invalid cloud delivery ownership"},
      {R"({"revision":1,"cloud_turns":{"r1":{"account_id":"","request":{"op_id":"r1",)"
       R"("session_id":"s1"}}},"runs":{"r1":{"session_id":"s1","run_id":"r1","state":"active",)"
       R"("executor":{"target":"cloud","id":"cloud"}}}})",
       "run control journal contains invalid cloud delivery ownership"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    runControlRecord record;
    Error err = decodeRunControlRecord(c.doc, "s1", &record);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

// A journal that cannot be trusted is answered with its error for two seconds and then read again,
// so a repaired journal is picked up without a restart.
TEST_F(RunControlTest, DamagedJournalIsReadAgainAfterTheEmbargo) {
  const std::string path = MakeSession("s1");
  ASSERT_FALSE(session::WriteRecord(
      Background(), path,
      R"({"schema":1,"revision":1,"runs":{"r1":{"session_id":"s1","run_id":"r1","state":"queued","revision":1}}})"));
  auto [first, err] = Owner(*control_, "s1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "run control journal contains invalid ownership/state");

  // The repair is made before the embargo ends, so the error returned below can only be the
  // remembered one.
  ASSERT_FALSE(session::WriteRecord(
      Background(), path,
      R"({"schema":1,"revision":1,"current_run_id":"r1","runs":{"r1":{"session_id":"s1","run_id":"r1","state":"active","revision":1}}})"));
  // One millisecond short of the limit; the single millisecond added later makes exactly 2000,
  // which already counts as expired.
  clock_.Advance(std::chrono::milliseconds(1999));
  auto [embargoed, still] = Owner(*control_, "s1");
  EXPECT_TRUE(still == err);  // the same error, without reading
  {
    MutexLock lock(control_->inFlightMu());
    // A failed load leaves no owner behind, so a plain lookup finds nothing while runOwnerLocked
    // answers with the error.
    EXPECT_EQ(control_->ownerLocked("s1"), nullptr);
  }
  clock_.Advance(std::chrono::milliseconds(1));
  auto [fixed, none] = Owner(*control_, "s1");
  ASSERT_FALSE(none) << none.Message();
  EXPECT_EQ(fixed->runID, "r1");
  EXPECT_EQ(fixed->ledger.Runs->size(), 1u);
}

TEST_F(RunControlTest, Projection) {
  struct Case {
    std::string name;
    std::string state, reason;
    bool executing, blocked;
    std::optional<int64_t> cloud_age_ms;  // a cloud turn observed this long ago, remote active
    std::string shown;
    bool active;
  };
  // An active run that nothing executes is shown as paused, unless its reason names a wait. A
  // blocked owner is shown as stopping even while it executes. A cloud turn counts as executing
  // while its last observation is under 45 seconds old: 44999 ms gives true, 45000 ms gives false,
  // and the state shown stays active in both.
  const Case cases[] = {
      {"executing", "active", "", true, false, {}, "active", true},
      {"process gone", "active", "", false, false, {}, "paused", false},
      {"awaiting by reason",
       "active",
       "awaiting_ask_user",
       false,
       false,
       {},
       "awaiting_ask_user",
       false},
      {"awaiting approval", "awaiting_approval", "", false, false, {}, "awaiting_approval", false},
      {"stopping stays", "stopping", "", false, false, {}, "stopping", false},
      {"terminal stays", "completed", "", false, false, {}, "completed", false},
      {"blocked", "active", "", true, true, {}, "stopping", true},
      {"cloud fresh", "active", "", false, false, 44999, "active", true},
      {"cloud stale", "active", "", false, false, 45000, "active", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand without a control or a journal, because the projection works from the owner's
    // fields and clock alone.
    inFlightTurn owner;
    owner.clock = &clock_;
    protocol::RunState run = NewRun("s1", "r1", c.state);
    run.Reason = c.reason;
    (*owner.ledger.Runs)["r1"] = run;
    owner.ledger.CurrentRunID = "r1";
    owner.runID = "r1";
    owner.executing = c.executing;
    if (c.blocked) owner.blockedErr = NewError("write failed");
    // The age is subtracted from the fake time, so 45000 puts the observation at 1699999955000.
    if (c.cloud_age_ms) {
      owner.ledger.CloudTurns["r1"] =
          CloudTurn{.ObservedAt = clock_.Now().UnixMilli() - *c.cloud_age_ms, .RemoteActive = true};
    }
    auto [view, exists] = ownerRunState(owner, "r1");
    ASSERT_TRUE(exists);
    EXPECT_EQ(view.State, c.shown);
    EXPECT_EQ(view.ExecutionActive, c.active);
    EXPECT_EQ(owner.ledger.Runs->at("r1").State, c.state);  // the projection never writes
  }
  inFlightTurn empty;
  EXPECT_FALSE(ownerRunState(empty, "r1").second);
}

TEST_F(RunControlTest, CommitFailures) {
  MakeSession("s1");
  auto [owner, err] = Owner(*control_, "s1");
  ASSERT_FALSE(err);
  protocol::RunState run = NewRun("s1", "r1", "active");
  run.ContextHead = "h1";
  run.Executor = protocol::RunExecutor{"local", "local:a"};
  ASSERT_FALSE(owner->commitRun(true, "", run));

  protocol::RunState other_head = run;
  other_head.ContextHead = "h2";
  EXPECT_EQ(owner->commitRun(false, "", other_head).Message(), "run context head is immutable");
  protocol::RunState other_executor = run;
  other_executor.Executor->ID = "local:b";
  EXPECT_EQ(owner->commitRun(false, "", other_executor).Message(), "run executor is immutable");
  // Both refusals left the ledger at the revision of the first commit.
  EXPECT_EQ(owner->ledger.Revision, 1u);

  // A failed write commits nothing.
  Error write_err;
  int writes = 0;
  // The hook captures write_err by reference, so each step below picks the outcome of the next
  // write by assigning to it.
  owner->persist = [&](std::string_view, std::string_view) {
    ++writes;
    return write_err;
  };
  write_err = NewError("disk gone");
  run.State = "completed";
  EXPECT_TRUE(owner->commitRun(false, "", run) == write_err);
  EXPECT_EQ(owner->ledger.Revision, 1u);
  EXPECT_EQ(owner->ledger.Runs->at("r1").State, "active");
  // Nor does it leave a new run, its configuration or a new current run behind.
  const runControlRecord before = cloneRunControlRecord(owner->ledger);
  EXPECT_TRUE(owner->commitRun(true, "digest-2", NewRun("s1", "r2", "active")) == write_err);
  // The failed commit would have added r2, its digest and a new current run; equality with the
  // earlier clone covers all three at once.
  EXPECT_TRUE(owner->ledger == before);
  EXPECT_EQ(encodeRunControlRecord(owner->ledger).value(), encodeRunControlRecord(before).value());

  // An uncertain write advances the ledger; the next use rewrites it first and fails while
  // that keeps failing.
  write_err = newRunCommitUnknownError(NewError("flush failed"));
  // The write may or may not have reached the disk, so memory moves on to revision 2 and the
  // pending flag records the doubt.
  EXPECT_TRUE(isRunCommitUnknown(owner->commitRun(false, "", run)));
  EXPECT_EQ(owner->ledger.Revision, 2u);
  EXPECT_TRUE(owner->durabilityPending);
  write_err = NewError("still failing");
  Error again = owner->commitRun(false, "", run);
  EXPECT_EQ(again.Message(), "run control commit requires reconciliation: still failing");
  EXPECT_TRUE(owner->durabilityPending);
  write_err = Error();
  writes = 0;
  // The rewrite repeats revision 2 and the commit takes the next one, so two writes move the
  // revision by only one.
  ASSERT_FALSE(owner->commitRun(false, "", run));
  EXPECT_EQ(writes, 2);  // the rewrite, then the commit
  EXPECT_EQ(owner->ledger.Revision, 3u);
}

TEST_F(RunControlTest, ConfigurationFilesAreReplacedThroughATemporaryFile) {
  const std::string dir = home_->Join("sessions/s1/run-configs");
  const std::string path = filepath::Join(dir, std::string(64, 'b') + ".json");
  // The test creates no folder first; the writer makes the missing ones.
  ASSERT_FALSE(writeRunControlAtomic(path, "{}\n"));
  EXPECT_EQ(*ReadFile(path), "{}\n");
  EXPECT_EQ(ReadDir(dir)->size(), 1u);  // no temporary file left

  DirectorySync previous =
      setRunControlDirectorySyncForTesting([](std::string_view) { return NewError("no flush"); });
  Error err = writeRunControlAtomic(path, "{\"v\":2}\n");
  // The hook is global, so the previous one is put back before any check can end the test.
  setRunControlDirectorySyncForTesting(previous);
  // The directory flush comes after the rename, so the new content is already readable while its
  // survival is uncertain. That makes the result unknown rather than failed.
  EXPECT_TRUE(isRunCommitUnknown(err));
  EXPECT_EQ(err.Message(), "run control commit requires reconciliation: no flush");
  EXPECT_EQ(*ReadFile(path), "{\"v\":2}\n");

  // A rename that cannot happen is a plain failure.
  const std::string blocked = filepath::Join(dir, "taken.json");
  // A directory with something in it occupies the target name, and a file cannot be renamed over
  // it.
  ASSERT_FALSE(MkdirAll(filepath::Join(blocked, "inside"), 0755));
  err = writeRunControlAtomic(blocked, "{}");
  EXPECT_TRUE(err);
  EXPECT_FALSE(isRunCommitUnknown(err));
  // The first configuration and the blocking directory; the failed write left no temporary file.
  EXPECT_EQ(ReadDir(dir)->size(), 2u);
}

TEST_F(RunControlTest, DiscoveryLoadsEveryJournal) {
  MakeSession("s1");
  const std::string bad = MakeSession("s2");
  // A plain file among the session folders, which discovery has to pass over.
  ASSERT_FALSE(WriteFile(home_->Join("sessions/notes.txt"), "x"));
  std::vector<std::string> recovered;
  {
    MutexLock lock(control_->inFlightMu());
    // Set before the load, which calls it with the mutex held. Neither session has a journal yet,
    // and recovery still runs for both.
    control_->setRunRecoveryLocked([&](const std::string& sid, inFlightTurn&, const std::string&) {
      recovered.push_back(sid);
      return Error();
    });
    ASSERT_FALSE(control_->loadPersistedRunOwnersLocked());
  }
  EXPECT_EQ(recovered, (std::vector<std::string>{"s1", "s2"}));

  ASSERT_FALSE(session::WriteRecord(Background(), bad, R"({"schema":2,"revision":0,"runs":{}})"));
  // The first control has already loaded s2, so a new one is needed to meet the damaged journal.
  std::unique_ptr<RunControl> again = NewControl();
  MutexLock lock(again->inFlightMu());
  Error err = again->loadPersistedRunOwnersLocked();
  ASSERT_NE(As<runDiscoveryError>(err), nullptr);
  EXPECT_EQ(err.Message(), "session s2: unsupported run control journal");

  ASSERT_FALSE(Symlink(home_->Join("sessions/s1"), home_->Join("sessions/s0")));
  // A link among the sessions fails discovery as a whole, and its error is reported in place of
  // the one for s2.
  EXPECT_EQ(again->loadPersistedRunOwnersLocked().Message(),
            "session lifecycle discovery encountered a symlink");
}

}  // namespace
}  // namespace quelt::agent
