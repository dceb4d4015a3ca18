/*
 * Exercises run recovery at two levels. The table tests write a journal, install a resolver that
 * gives a chosen answer, recover the session once and compare the stored run with what is
 * expected. The crash test starts this same binary as a child that commits scripted runs and
 * reports each commit through a pipe, kills it, and checks the journals it left. Script and
 * Recovered model the outcomes, so they must stay in step with both the child's loop and the
 * recovery rules.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "agent/run/run_execution.h"
#include "agent/testing/run_lifecycle_test_fixture.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strconv.h"
#include "testutil/self_process.h"

namespace quelt::agent {
namespace {

using testing::StoredRun;

// Adds access to the locked recovery entry points. Both helpers take the mutex themselves, so a
// test must not hold it when calling them.
class RunRecoveryTest : public testing::RunLifecycleTest {
 protected:
  // Loads the session's owner as a run operation does and recovers it.
  Error Recover(const std::string& sid, const std::string& requested = "") {
    MutexLock lock(mu);
    control->assertInFlightHeld();
    auto [owner, err] = control->runOwnerLocked(sid);
    if (err) return err;
    return lifecycle->recoverRunLocked(sid, *owner, requested);
  }
  std::shared_ptr<inFlightTurn> Owner(const std::string& sid) {
    MutexLock lock(mu);
    control->assertInFlightHeld();
    return control->ownerLocked(sid);
  }
};

TEST_F(RunRecoveryTest, InterruptedCurrentRunAfterRestart) {
  // Selects what the resolver does: kNone installs none at all, which differs from kNotFound,
  // where a server was asked and denied knowing the run. An awaiting_approval run survives the
  // first and fails under the second.
  enum Resolver { kNone, kNotFound, kLive, kOtherRun, kBroken };
  struct Case {
    std::string name;
    std::string state, reason;
    bool cleanup;
    Resolver resolver;
    bool residual;
    std::string want_state, want_reason, want_err;
    // Expected only where the run ends as failed with process_interrupted.
    bool goal_paused;
  };
  const Case cases[] = {
      {"terminal", "completed", "", false, kNone, false, "completed", "", "", false},
      {"stopping", "stopping", "x", false, kNotFound, false, "stopping", "x", "", false},
      {"cleanup pending", "active", "", true, kNotFound, false, "active", "", "", false},
      {"awaiting approval, no resolver", "awaiting_approval", "", false, kNone, false,
       "awaiting_approval", "", "", false},
      {"waiting by reason, no resolver", "paused", "awaiting_ask_user", false, kNone, false,
       "paused", "awaiting_ask_user", "", false},
      {"active, no resolver", "active", "", false, kNone, false, "failed", "process_interrupted",
       "", true},
      {"the server holds it", "active", "", false, kLive, false, "paused", "awaiting_recovery", "",
       false},
      {"residual work", "active", "", false, kNotFound, true, "active", "", "", false},
      {"the server knows nothing", "awaiting_approval", "", false, kNotFound, false, "failed",
       "process_interrupted", "", true},
      {"answer for another run", "active", "", false, kOtherRun, false, "active", "",
       "invalid interrupted run recovery identity", false},
      {"resolver failure", "active", "", false, kBroken, false, "active", "", "store offline",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture, so that no journal, hook or resolver carries over from the
    // case before.
    TearDown();
    SetUp();
    std::vector<std::string> paused;
    lifecycleHooks.PauseGoalAfterRestart = [&](const std::string& sid) { paused.push_back(sid); };
    Build();
    if (c.resolver != kNone) {
      Resolver kind = c.resolver;
      lifecycle->SetRunRecoveryResolver(
          [kind](const std::string& sid, const std::string& run_id) -> Result<protocol::RunState> {
            if (kind == kNotFound) return ErrRunNotFound;
            if (kind == kBroken) return NewError("store offline");
            protocol::RunState held;
            held.SessionID = sid;
            // Echoing the requested id passes the identity check; "elsewhere" breaks it while the
            // session and state stay valid, so the run id alone causes the refusal.
            held.RunID = kind == kOtherRun ? "elsewhere" : run_id;
            held.State = "paused";
            held.Reason = "awaiting_recovery";
            return held;
          });
    }
    // Reached only when no resolver is installed or the resolver reports not found, so the flag
    // has no effect in the cases that are settled earlier.
    admission->SetRunResidualChecker([&](const std::string&, const std::string&) {
      return std::pair<bool, Error>(c.residual, Error());
    });
    Store("s1", {{"r1", c.state, c.reason}});
    if (c.cleanup) {
      // Store is given only state and reason here, so the cleanup flag is put into the journal
      // file directly. This has to happen before Recover reads the session.
      runControlRecord record = Journal("s1");
      record.Runs->at("r1").CleanupPending = true;
      ASSERT_FALSE(session::WriteRecord(ctx_, filepath::Join(Open("s1")->Dir(), kRunControlFile),
                                        *encodeRunControlRecord(record)));
    }
    // The stored run is checked even when an error is expected: a refused or failed answer must
    // leave the journaled state as it was.
    Error err = Recover("s1");
    EXPECT_EQ(err ? err.Message() : "", c.want_err);
    protocol::RunState run = Stored("s1", "r1");
    EXPECT_EQ(run.State, c.want_state);
    EXPECT_EQ(run.Reason, c.want_reason);
    EXPECT_EQ(paused.size(), c.goal_paused ? 1u : 0u);
    // A failed reconciliation is tried again by the next run operation; a done one is not.
    EXPECT_EQ(Owner("s1")->restartPending, static_cast<bool>(err));
  }
}

// Covers both ends of the legacy query: a run the server holds is adopted as current, and a
// session it does not know is recorded as checked.
TEST_F(RunRecoveryTest, LegacySessionTakesThePendingRunOnce) {
  Build();
  int asked = 0;
  std::vector<std::string> requests;
  lifecycle->SetRunRecoveryResolver(
      [&](const std::string& sid, const std::string& run_id) -> Result<protocol::RunState> {
        ++asked;
        requests.push_back(run_id);
        if (sid != "legacy") return ErrRunNotFound;
        // Denying the named run forces the second query with an empty id, which then yields L1.
        // The answer claims to be active and executing so that the test can see both being reset.
        if (run_id == "wanted") return ErrRunNotFound;
        protocol::RunState held;
        held.SessionID = sid;
        held.RunID = "L1";
        held.State = "active";
        held.ExecutionActive = true;
        return held;
      });
  ASSERT_FALSE(Recover("legacy", "wanted"));
  EXPECT_EQ(requests, (std::vector<std::string>{"wanted", ""}));
  protocol::RunState run = Stored("legacy", "L1");
  EXPECT_EQ(run.State, "paused");
  EXPECT_FALSE(run.ExecutionActive);
  EXPECT_EQ(Journal("legacy").CurrentRunID, "L1");
  EXPECT_EQ(Owner("legacy")->runID, "L1");

  // A session the server does not know is marked checked and never asked about again.
  Open("unknown");
  // Restarts the count for the unknown session. Its recovery names no run, so a not-found answer
  // has no fallback and the resolver is called once, not twice.
  asked = 0;
  ASSERT_FALSE(Recover("unknown"));
  EXPECT_TRUE(Journal("unknown").RecoveryChecked);
  EXPECT_TRUE(Journal("unknown").Runs->empty());
  Build();
  ASSERT_FALSE(Recover("unknown"));
  EXPECT_EQ(asked, 1);
}

// Each case breaks one condition on a legacy answer: the session must match, the run id must not
// be blank, and the state must be live.
TEST_F(RunRecoveryTest, LegacyResolverAnswersThatAreRefused) {
  struct Case {
    std::string session, run, state, want;
  };
  const Case cases[] = {
      {"other", "L1", "paused", "legacy run resolver returned invalid ownership"},
      {"s1", "  ", "paused", "legacy run resolver returned invalid ownership"},
      {"s1", "L1", "completed", R"(legacy run resolver returned non-pending state "completed")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TearDown();
    SetUp();
    Build();
    lifecycle->SetRunRecoveryResolver(
        [&](const std::string&, const std::string&) -> Result<protocol::RunState> {
          protocol::RunState held;
          held.SessionID = c.session;
          held.RunID = c.run;
          held.State = c.state;
          return held;
        });
    Error err = Recover("s1");
    EXPECT_EQ(err.Message(), c.want);
    // The refusal comes before any commit, so the revision is still at its initial 0.
    EXPECT_EQ(Owner("s1")->ledger.Revision, 0u) << "the journal is unchanged";
  }
}

// ---- crash safety ----
//
// A child process commits runs in a loop, each in a session of its own, and reports every commit
// that returned; it is killed at a random point. On restart every reported run must be in the
// state recovery gives the last reported step or a later step of its script (a commit may land
// without its report), and every journal must decode.

const std::string kCrashHomeEnv = "QUELT_RUN_CRASH_HOME";
// Keeps the session names of one child apart from those of earlier rounds in the same home: round
// 2 gives "c2s0", "c2s1" and so on.
const std::string kCrashPrefixEnv = "QUELT_RUN_CRASH_PREFIX";

// The steps of the script of run n, as the journal holds them after each one.
struct Step {
  // Compared exactly with the stored run, together with the cleanup flag.
  std::string state, reason;
  bool cleanup = false;
};
// The index into the returned list is the step number the child reports. The remainder of n by 4
// picks the case here and in the child's loop, so run 6 follows case 2 in both; a change to one
// needs the same change in the other.
std::vector<Step> Script(int n) {
  switch (n % 4) {
    case 0:  // runs to completion
      return {{"active", ""}, {"completed", ""}};
    case 1:  // asks for an approval, then its root task returns to wait
      return {{"active", ""}, {"awaiting_approval", ""}, {"paused", "awaiting_approval"}};
    case 2:  // interrupted, and the server's cleanup fails
      return {{"active", ""}, {"stopping", "user asked", true}};
    default:  // still executing when the process dies
      return {{"active", ""}};
  }
}

// What recovery makes of a step found after a restart.
Step Recovered(const Step& s) {
  // Models recovery without a resolver. Of the scripted states only active is rewritten: completed
  // has ended, stopping is left alone, and the two approval steps wait for the user by state or by
  // reason.
  if (s.state == "active") return {"failed", "process_interrupted"};
  return s;
}

// Descriptor 3 is the pipe end the parent passes as an extra descriptor. Writing it directly,
// without a buffer in this process, means a line that was written is not lost when the kill
// arrives.
void Report(const std::string& line) {
  ASSERT_EQ(::write(3, line.data(), line.size()), ssize_t(line.size()));
}

// The DISABLED_ prefix keeps GoogleTest from running this endless loop in a normal pass; the
// parent selects it by name. It ends only by being killed or by a failed assertion.
TEST(RunRecoveryChild, DISABLED_CommitRunsForever) {
  const std::string home = Getenv(kCrashHomeEnv);
  // Someone who enables disabled tests by hand sets no home, so the loop is skipped instead of
  // running forever.
  if (home.empty()) GTEST_SKIP() << "runs only as the child of the crash test";
  const std::string prefix = Getenv(kCrashPrefixEnv);
  std::unique_ptr<session::Manager> sessions = session::NewManager(home + "/sessions");
  Mutex mu;
  RunControl control(mu, RunControlOptions{.Sessions = sessions.get(), .HomePath = home});
  RunAdmissionHooks admission_hooks;
  admission_hooks.ProfileName = [] { return std::string("general"); };
  RunAdmission admission(control, admission_hooks);
  RunLifecycle lifecycle(control, admission, RunLifecycleHooks{});
  // A cleanup that fails every time is what leaves the runs of case 2 in stopping with
  // CleanupPending set, as the script expects.
  lifecycle.SetRunInteractionCommitter(nullptr, [](const std::string&, const std::string&) {
    return NewError("cleanup unreachable");
  });
  std::vector<std::shared_ptr<inFlightTurn>> executing;  // kept so nothing finishes them
  for (int n = 0;; ++n) {
    const std::string sid = prefix + "s" + std::to_string(n);
    const std::string run_id = "run" + std::to_string(n);
    // Must be called only after the commit it names has returned. Reporting earlier would have the
    // parent demand a state that may never have reached the disk.
    auto report = [&](int step) { Report(sid + " " + run_id + " " + std::to_string(step) + "\n"); };
    RunAdmissionResult admitted = admission.admitRun(
        sid, run_id, [] {}, false);
    ASSERT_FALSE(admitted.err) << admitted.err.Message();
    std::shared_ptr<inFlightTurn> owner = admitted.owner;
    // Admission itself commits the active state, which is step 0 of every script.
    report(0);
    switch (n % 4) {
      case 0:
        lifecycle.finishRun(sid, owner);
        report(1);
        break;
      case 1: {
        // The context ties the event to this run; observing the approval request through it is
        // what moves the run to awaiting_approval.
        Context ctx = contextWithRunExecution(Background(), lifecycle, sid, owner);
        protocol::EventToolApprovalRequest request;
        ASSERT_TRUE(observeRunEvent(ctx, request));
        report(1);
        {
          MutexLock lock(mu);
          control.assertInFlightHeld();
          // Set under the lock and before finishRun, so that the run ends up paused with this
          // reason instead of completed as in case 0.
          owner->endReason = "awaiting_approval";
        }
        lifecycle.finishRun(sid, owner);
        report(2);
        break;
      }
      case 2: {
        protocol::OpInterrupt op;
        op.SessionID = sid;
        op.RunID = run_id;
        op.Reason = "user asked";
        // The pending-cleanup error is the expected result here: the stop was recorded, and only
        // the cleanup after it failed.
        ASSERT_TRUE(Is(lifecycle.interruptExactRun(op).second, ErrRunCleanupPending));
        report(1);
        break;
      }
      default:
        executing.push_back(owner);
    }
  }
}

// Repeats start, kill and restart over one home, so each round also rechecks the runs that earlier
// rounds acknowledged.
TEST_F(RunRecoveryTest, KilledWhileCommittingLeavesEveryAcknowledgedRunValid) {
  std::random_device seed_source;
  const unsigned seed = seed_source();
  // Shows the seed on failure. It reproduces the chosen line counts, though not the exact moment
  // at which the child dies.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // (session, run) -> the last reported step and the run's number.
  std::map<std::pair<std::string, std::string>, std::pair<int, int>> acknowledged;
  for (int round = 0; round < 4; ++round) {
    const std::string prefix = "c" + std::to_string(round);
    // Varies how far the child gets. A run reports one to three lines, so the kill can fall at
    // different places in the four scripts.
    const int wait_for = std::uniform_int_distribution<int>(1, 40)(random);
    Result<std::pair<Pipe, Pipe>> progress = NewPipe();
    ASSERT_TRUE(progress.ok());
    Result<std::unique_ptr<Command>> child =
        testutil::NewSelfTestCommand("RunRecoveryChild.DISABLED_CommitRunsForever");
    ASSERT_TRUE(child.ok()) << child.err().Message();
    (*child)->Setenv(kCrashHomeEnv, home_->Path());
    (*child)->Setenv(kCrashPrefixEnv, prefix);
    (*child)->SetStdin(Stdio::Null()).SetStdout(Stdio::Null());
    (*child)->AddExtraFd(progress->second.Fd());
    ASSERT_FALSE((*child)->Start());
    // The parent must drop its own copy of the write end; while it is open, the death of the child
    // would not show up as end of file and the read would wait for the timeout.
    ASSERT_FALSE(progress->second.Close());

    // One deadline covers both reading the progress and waiting for the exit, so a stuck child
    // fails the test instead of hanging it.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
    std::string pending;
    int lines = 0;
    char buf[512];
    // The count may pass wait_for, because every complete line of a chunk is taken in before the
    // condition is tested again.
    while (lines < wait_for) {
      Result<size_t> n = progress->first.Read(ctx, buf);
      ASSERT_TRUE(n.ok()) << "child progress: " << n.err().Message();
      ASSERT_GT(*n, 0u) << "the child ended early";
      pending.append(buf, *n);
      // A read can end inside a line. From "c0s0 run0 0\nc0s" the first line is parsed and "c0s"
      // stays in pending until the next chunk completes it.
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        std::istringstream line(pending.substr(0, nl));
        std::string sid, run;
        int step = 0;
        line >> sid >> run >> step;
        // The run number follows the three letters of "run", so "run12" gives 12, which selects
        // the script.
        acknowledged[{sid, run}] = {step, std::stoi(run.substr(3))};
        ++lines;
      }
    }
    // Reports still unread in the pipe are dropped. That is sound, because the check below also
    // accepts steps later than the last one read.
    ASSERT_FALSE((*child)->Kill());
    Error exit = (*child)->Wait(ctx);
    cancel();
    const ExitError* status = As<ExitError>(exit);
    ASSERT_NE(status, nullptr) << exit.Message();
    // Confirms that the kill ended the child, and not a failed assertion inside it, which would
    // have made it exit by itself.
    ASSERT_EQ(status->status().signal, SIGKILL);

    // The restart: a new store and run control over what the killed process left.
    Reopen();
    Build();
    {
      MutexLock lock(mu);
      control->assertInFlightHeld();
      // Loads the owners from what is on disk, so a journal that cannot be loaded shows up here
      // before single runs are compared.
      Error err = control->loadPersistedRunOwnersLocked();
      ASSERT_FALSE(err) << err.Message();
    }
    for (const auto& [key, ack] : acknowledged) {
      const auto& [sid, run_id] = key;
      SCOPED_TRACE(sid + "/" + run_id + " step " + std::to_string(ack.first));
      const std::vector<Step> script = Script(ack.second);
      protocol::RunState run = Stored(sid, run_id);
      ASSERT_EQ(run.RunID, run_id) << "an acknowledged run is in its journal";
      bool allowed = false;
      // Starts at the last reported step, since going back behind it would mean a lost commit. For
      // run 1 last reported at step 1, awaiting_approval or paused with that reason passes, but
      // failed does not, because that is what step 0 recovers to.
      for (size_t j = ack.first; j < script.size(); ++j) {
        const Step want = Recovered(script[j]);
        allowed |= run.State == want.state && run.Reason == want.reason &&
                   run.CleanupPending == want.cleanup;
      }
      EXPECT_TRUE(allowed) << run.State << "/" << run.Reason << " cleanup " << run.CleanupPending;
    }
  }
  // Each of the four rounds reads at least one line, and its prefix makes that a new key, so four
  // entries are the minimum.
  EXPECT_GE(acknowledged.size(), 4u);
}

}  // namespace
}  // namespace quelt::agent
