// Run control over a real sessions.db in a temporary home: the journal owners, admission and the
// run life cycle wired as the Agent wires them, with every emitted event recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "agent/run/run_admission.h"
#include "agent/run/run_control.h"
#include "agent/run/run_lifecycle.h"
#include "agent/testing/session_store_test_fixture.h"
#include "base/clock.h"
#include "base/path.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"

namespace quelt::agent::testing {

// One stored run: id, state, reason.
struct StoredRun {
  std::string id, state, reason;
};

class RunLifecycleTest : public SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    // Set here and not in Build, so a test can put another hook in its place before it builds.
    admissionHooks.ProfileName = [] { return std::string("general"); };
  }
  void TearDown() override {
    // Users go before what they use: the life cycle holds on to admission and control, admission
    // to control, and control was given a raw pointer to the manager, which the base TearDown
    // destroys before closing the database.
    lifecycle.reset();
    admission.reset();
    control.reset();
    SessionStoreTest::TearDown();
  }

  // Builds run control, admission and the life cycle over the store as it is now.
  void Build() {
    // Build may run again in one test, for instance after Reopen, whose new manager the old
    // control does not know. The dependants are dropped first, since the assignment to control
    // destroys the object they were built on.
    lifecycle.reset();
    admission.reset();
    control = std::make_unique<RunControl>(
        mu,
        RunControlOptions{.Sessions = manager_.get(), .HomePath = home_->Path(), .clock = &clock});
    // Admission needs a hook into the life cycle, which is itself built from admission. The
    // closures therefore hold the address of lifecycleRaw and read it when called; they must not
    // run before it is set below.
    RunLifecycle** self = &lifecycleRaw;
    admissionHooks.RecoveryResolverInstalled = [self] {
      return (*self)->recoveryResolverInstalledLocked();
    };
    admission = std::make_unique<RunAdmission>(*control, admissionHooks);
    // A copy, so the test's lifecycleHooks stay as they were for the next Build; an Emit set there
    // is replaced by the recorder.
    RunLifecycleHooks hooks = lifecycleHooks;
    hooks.Emit = [this](MutableEventPtr e) {
      MutexLock lock(eventsMu);
      events.push_back(std::move(e));
    };
    lifecycle = std::make_unique<RunLifecycle>(*control, *admission, std::move(hooks));
    lifecycleRaw = lifecycle.get();
    MutexLock lock(mu);
    control->assertInFlightHeld();
    control->setRunRecoveryLocked(
        [self](const std::string& sid, inFlightTurn& owner, const std::string& requested) {
          return (*self)->recoverRunLocked(sid, owner, requested);
        });
  }

  // Stores a journal for the session whose first run is current.
  void Store(const std::string& sid, const std::vector<StoredRun>& runs) {
    std::shared_ptr<session::Session> s = manager_->Get(ctx_, "web", sid);
    runControlRecord record;
    record.Revision = 1;
    // With runs r1 and r2, CurrentRunID is "r1" and both are stored; an empty list leaves it
    // unset, and a repeated id keeps its last entry.
    if (!runs.empty()) record.CurrentRunID = runs.front().id;
    for (const StoredRun& r : runs) {
      protocol::RunState run;
      run.SessionID = sid;
      run.RunID = r.id;
      run.State = r.state;
      run.Reason = r.reason;
      run.Revision = 1;
      (*record.Runs)[r.id] = run;
    }
    // Written past control, directly to the session's folder. A failure here ends only Store, not
    // the calling test.
    ASSERT_FALSE(session::WriteRecord(ctx_, filepath::Join(s->Dir(), kRunControlFile),
                                      *encodeRunControlRecord(record)));
  }

  // The journal as stored.
  runControlRecord Journal(const std::string& sid) {
    std::shared_ptr<session::Session> s = manager_->Get(ctx_, "web", sid);
    runControlRecord record;
    Result<std::string> data = session::ReadRecord(ctx_, filepath::Join(s->Dir(), kRunControlFile));
    EXPECT_TRUE(data.ok()) << data.err().Message();
    if (data.ok()) {
      EXPECT_FALSE(decodeRunControlRecord(*data, sid, &record));
    }
    return record;
  }
  protocol::RunState Stored(const std::string& sid, const std::string& run_id) {
    runControlRecord record = Journal(sid);
    auto it = record.Runs->find(run_id);
    // An unknown run gives a default RunState instead of a failure, so tests can check for
    // absence.
    return it == record.Runs->end() ? protocol::RunState{} : it->second;
  }

  std::shared_ptr<inFlightTurn> Admit(const std::string& sid, const std::string& run_id,
                                      CancelFunc cancel = nullptr) {
    RunAdmissionResult r = admission->admitRun(sid, run_id, std::move(cancel), false);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.owner;
  }

  // Changes the owner under the lock.
  template <class Fn>
  void WithOwner(const std::shared_ptr<inFlightTurn>& owner, Fn&& fn) {
    // fn runs with mu held, so it must not call Build or WithOwner, which lock it too.
    MutexLock lock(mu);
    control->assertInFlightHeld();
    fn(*owner);
  }

  // The recorded events as "kind:state:reason" (run state) or "error:code:message".
  std::vector<std::string> Kinds() {
    MutexLock lock(eventsMu);
    std::vector<std::string> out;
    for (const MutableEventPtr& e : events) {
      // Events come in the order emitted, and an empty reason leaves a trailing colon, as in
      // "run_state:queued:". Events of other kinds are left out, so the result can be shorter than
      // events.
      if (const auto* run = dynamic_cast<const protocol::EventRunState*>(e.get())) {
        out.push_back("run_state:" + run->Run.State + ":" + run->Run.Reason);
      } else if (const auto* err = dynamic_cast<const protocol::EventError*>(e.get())) {
        out.push_back("error:" + err->Code + ":" + err->Message);
      } else if (dynamic_cast<const protocol::EventRunInteraction*>(e.get()) != nullptr) {
        out.push_back("run_interaction");
      }
    }
    return out;
  }
  void ClearEvents() {
    MutexLock lock(eventsMu);
    events.clear();
  }

  Mutex mu;
  FakeClock clock{Time::UnixMilli(1700000000000)};
  RunAdmissionHooks admissionHooks;
  RunLifecycleHooks lifecycleHooks;
  std::unique_ptr<RunControl> control;
  std::unique_ptr<RunAdmission> admission;
  std::unique_ptr<RunLifecycle> lifecycle;
  RunLifecycle* lifecycleRaw = nullptr;
  // Separate from mu, so Emit can record an event even while its caller holds mu.
  Mutex eventsMu;
  std::vector<MutableEventPtr> events QUELT_GUARDED_BY(eventsMu);
};

}  // namespace quelt::agent::testing
