/*
 * Drives the maintenance coordinator through its public operations on top of the run lifecycle
 * fixture, using an injected clock and recording hooks. A permit moves through begin, then abort,
 * expiry, fence or draining, and the tests read its state back from the answers, while work leases
 * and live runs act as the blockers that hold a begin off. Refusals are compared as plain code
 * strings, with the empty string meaning acceptance. Most steps depend on the state left by the
 * step before, so their order within a test matters.
 */
#include "agent/run/maintenance_control.h"

#include <gtest/gtest.h>

#include "agent/testing/run_lifecycle_test_fixture.h"
#include "base/crypto.h"

namespace quelt::agent {
namespace {

// Sixty-four lower-case hexadecimal digits, the form RequestValidation shows to be accepted for a
// candidate digest: 62 digits or upper case are refused. It also has the length of a work
// snapshot.
const std::string kDigest(64, 'a');

class MaintenanceTest : public testing::RunLifecycleTest {
 protected:
  void SetUp() override {
    RunLifecycleTest::SetUp();
    Build();
    // Works on a copy because the coordinator takes its hooks by move. The member keeps whatever a
    // test put in it, so SetUp can run again with the same settings.
    MaintenanceHooks hooks = maintenanceHooks;
    hooks.clock = &clock;
    hooks.Wake = [this] { ++wakes; };
    hooks.Emit = [this](MutableEventPtr e) {
      MutexLock lock(eventsMu);
      events.push_back(std::move(e));
    };
    maintenance = std::make_unique<MaintenanceCoordinator>(*lifecycle, std::move(hooks));
  }
  void TearDown() override {
    // The coordinator was built on *lifecycle and its hooks capture this fixture, so it goes
    // first, while the base fixture is still whole. Destroying it also joins a running drain task.
    maintenance.reset();
    RunLifecycleTest::TearDown();
  }
  // Passing false leaves out the shell-work stop, which begin_draining requires. The fence hook
  // records the permit before it returns fenceErr, so failed fence calls are counted in fenced
  // too.
  void Install(bool drain = true) {
    ASSERT_FALSE(maintenance->SetMaintenanceCoordinator("inst", [this](const auto& permit) {
      fenced.push_back(permit);
      return fenceErr;
    }));
    if (drain) {
      ASSERT_FALSE(maintenance->SetMaintenanceDrainCoordinator([this] { ++shellStops; }));
    }
  }
  // The operation id defaults to the same value on each call, so a second Op("begin") is a replay
  // by the same holder and not a competing request.
  protocol::OpMaintenance Op(std::string action, std::string operation = "op1") {
    protocol::OpMaintenance op;
    op.ID = "m";
    op.Action = std::move(action);
    op.InstanceID = "inst";
    op.OperationID = std::move(operation);
    op.TargetVersion = "2.0";
    op.CandidateSHA256 = kDigest;
    return op;
  }
  // The answer's code, or "" with the answer kept in last.
  std::string Apply(const protocol::OpMaintenance& op) {
    Result<std::shared_ptr<protocol::EventMaintenance>> answer = maintenance->applyMaintenance(op);
    if (!answer.ok()) return answer.err().Message();
    last = *answer;
    return "";
  }
  // Flattens the three outcomes into one string for table tests: the refusal's code, "released" or
  // "held". An empty kind is passed on as it is and is counted as a worker.
  std::string Lease(std::string action, std::string id, std::string kind = "") {
    protocol::OpWorkLease op;
    op.Action = std::move(action);
    op.LeaseID = std::move(id);
    op.Kind = std::move(kind);
    Result<std::shared_ptr<protocol::EventWorkLease>> answer = maintenance->applyWorkLease(op);
    if (!answer.ok()) return answer.err().Message();
    return (*answer)->Released ? "released" : "held";
  }
  std::string Admission() {
    MutexLock lock(mu);
    Error err = maintenance->maintenanceAdmissionLocked();
    return err ? err.Message() : "";
  }
  std::string Snapshot() {
    MutexLock lock(mu);
    return maintenance->maintenanceObservationLocked().snapshot;
  }
  std::vector<protocol::MaintenanceBlocker> Blockers() {
    MutexLock lock(mu);
    return maintenance->maintenanceObservationLocked().blockers;
  }

  MaintenanceHooks maintenanceHooks;
  std::unique_ptr<MaintenanceCoordinator> maintenance;
  std::shared_ptr<protocol::EventMaintenance> last;
  std::vector<protocol::MaintenancePermit> fenced;
  Error fenceErr;
  int wakes = 0;
  // Atomic because the drain task raises it from outside the test's own thread.
  std::atomic<int> shellStops{0};
};

TEST_F(MaintenanceTest, AdmissionRefusesInOrder) {
  struct Case {
    bool closed, startup, draining, switching;
    std::string want;
  };
  // Each row clears one more flag from the left, so the expected code belongs to the first
  // condition still true. With only draining and switching set, the draining refusal must win.
  const Case cases[] = {
      {true, true, true, true, "MAINTENANCE_UNAVAILABLE"},
      {false, true, true, true, "REMOTE_MAINTENANCE"},
      {false, false, true, true, "DEPLOYMENT_DRAINING"},
      {false, false, false, true, "agent_profile_switch_pending"},
      {false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    maintenanceHooks.Closed = [&] { return c.closed; };
    maintenanceHooks.StartupPending = [&] { return c.startup; };
    maintenanceHooks.DrainWaitsForMaintenance = [&] { return c.draining; };
    maintenanceHooks.ProfileSwitching = [&] { return c.switching; };
    // Hooks are handed over at construction, so a changed hook takes effect only in a new
    // coordinator; the whole fixture is rebuilt for each row.
    TearDown();
    SetUp();
    EXPECT_EQ(Admission(), c.want);
  }
}

TEST_F(MaintenanceTest, RequestValidation) {
  // Before a coordinator is installed even a read is refused.
  EXPECT_EQ(Apply(Op("get")), "MAINTENANCE_UNAVAILABLE");
  Install();
  struct Case {
    std::string name;
    std::function<void(protocol::OpMaintenance&)> change;
    std::string want;
  };
  // Each change spoils one field of an otherwise valid begin. The 256-byte id sits one byte under
  // the refused 257 and comes last because it succeeds: the lease it takes would turn a later
  // begin under another id into REMOTE_MAINTENANCE.
  const Case cases[] = {
      {"another instance", [](auto& op) { op.InstanceID = "inst2"; }, "RUNTIME_IDENTITY_CHANGED"},
      {"trailing space", [](auto& op) { op.OperationID += " "; }, "INVALID_MAINTENANCE_REQUEST"},
      {"257 bytes", [](auto& op) { op.OperationID = std::string(257, 'o'); },
       "INVALID_MAINTENANCE_REQUEST"},
      {"upper-case digest", [](auto& op) { op.CandidateSHA256 = std::string(64, 'A'); },
       "INVALID_MAINTENANCE_REQUEST"},
      {"31-byte digest", [](auto& op) { op.CandidateSHA256 = std::string(62, 'a'); },
       "INVALID_MAINTENANCE_REQUEST"},
      {"129-byte version", [](auto& op) { op.TargetVersion = std::string(129, 'v'); },
       "INVALID_MAINTENANCE_REQUEST"},
      {"unknown action", [](auto& op) { op.Action = "pause"; }, "INVALID_MAINTENANCE_REQUEST"},
      {"snapshot on a plain begin", [](auto& op) { op.ExpectedWorkSnapshot = kDigest; },
       "INVALID_MAINTENANCE_REQUEST"},
      {"256 bytes", [](auto& op) { op.OperationID = std::string(256, 'o'); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::OpMaintenance op = Op("begin");
    c.change(op);
    EXPECT_EQ(Apply(op), c.want);
  }
  // Registration happens once; a second one is refused even under a different instance id.
  EXPECT_EQ(maintenance->SetMaintenanceCoordinator("again", [](const auto&) { return Error(); })
                .Message(),
            "MAINTENANCE_CONFLICT");
}

TEST_F(MaintenanceTest, HeldLeaseExpiresAfterThirtySeconds) {
  Install();
  ASSERT_EQ(Apply(Op("begin")), "");
  ASSERT_TRUE(last->Permit.has_value());
  const protocol::MaintenancePermit permit = *last->Permit;
  EXPECT_EQ(permit.LeaseID.size(), 64u);
  EXPECT_EQ(last->State.State, "held");
  // Exact equality works because the injected clock moves only when the test advances it.
  EXPECT_EQ(permit.ExpiresAt, clock.Now().UnixMilli() + 30000);
  EXPECT_EQ(Admission(), "REMOTE_MAINTENANCE");
  // A different operation is refused while the lease is held, whereas the same operation gets its
  // original permit back. The replay neither issues a new lease id nor extends the expiry.
  EXPECT_EQ(Apply(Op("begin", "op2")), "REMOTE_MAINTENANCE");
  ASSERT_EQ(Apply(Op("begin")), "") << "the holder's replay";
  EXPECT_EQ(last->Permit, permit);

  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(wakes, 1) << "the timer expired the lease";
  EXPECT_EQ(Admission(), "");
  ASSERT_EQ(Apply(Op("get")), "");
  EXPECT_EQ(last->State.State, "idle");
  EXPECT_FALSE(last->Permit.has_value());
  // The expired operation is remembered, so a late fence or abort is told about the expiry
  // although the state already reads idle. A begin under the same operation id is refused as well
  // and cannot revive the lease.
  for (std::string action : {"fence", "abort"}) {
    protocol::OpMaintenance op = Op(action);
    op.LeaseID = permit.LeaseID;
    EXPECT_EQ(Apply(op), "MAINTENANCE_LEASE_EXPIRED") << action;
  }
  EXPECT_EQ(Apply(Op("begin")), "MAINTENANCE_LEASE_EXPIRED");
}

TEST_F(MaintenanceTest, AbortAndFence) {
  Install();
  ASSERT_EQ(Apply(Op("begin")), "");
  protocol::OpMaintenance abort = Op("abort");
  // The operation id alone does not prove ownership; the lease id from the permit is needed too.
  EXPECT_EQ(Apply(abort), "MAINTENANCE_CONFLICT") << "without the lease id";
  abort.LeaseID = last->Permit->LeaseID;
  ASSERT_EQ(Apply(abort), "");
  EXPECT_EQ(last->State.State, "idle");
  ASSERT_EQ(Apply(abort), "") << "a second abort answers with the state";
  // One wake for two aborts: the replay answers without waking anyone again.
  EXPECT_EQ(wakes, 1);

  // Fence waits for the live run to end, then calls the hook with the permit.
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
  EXPECT_EQ(Apply(Op("begin", "op2")), "REMOTE_BUSY");
  lifecycle->finishRun("s1", owner);
  ASSERT_EQ(Apply(Op("begin", "op2")), "");
  protocol::OpMaintenance fence = Op("fence", "op2");
  fence.LeaseID = last->Permit->LeaseID;
  fenceErr = NewError("fence file unwritable");
  // After a hook error the outcome is uncertain, so admission stays closed and the same fence may
  // be retried. The retry calls the hook again, which is why fenced holds two permits.
  EXPECT_EQ(Apply(fence), "MAINTENANCE_FENCE_UNKNOWN");
  EXPECT_EQ(Admission(), "REMOTE_MAINTENANCE") << "a failed fence stays fenced";
  fenceErr = Error();
  ASSERT_EQ(Apply(fence), "");
  EXPECT_EQ(last->State.State, "fenced");
  EXPECT_EQ(last->Permit->OperationID, "op2");
  ASSERT_EQ(fenced.size(), 2u);
  EXPECT_EQ(fenced[1], *last->Permit);
  // Once fenced, the permit can no longer be aborted, even with the right lease id.
  protocol::OpMaintenance late_abort = fence;
  late_abort.Action = "abort";
  EXPECT_EQ(Apply(late_abort), "MAINTENANCE_CONFLICT");
}

TEST_F(MaintenanceTest, DrainInterruptsLiveRunsForTheUpgrade) {
  Install(false);
  protocol::OpMaintenance drain = Op("begin_draining");
  // The snapshot is current here, so the refusal can only come from the absent drain hook.
  drain.ExpectedWorkSnapshot = Snapshot();
  EXPECT_EQ(Apply(drain), "INVALID_MAINTENANCE_REQUEST") << "no shell-work stop";
  ASSERT_FALSE(maintenance->SetMaintenanceDrainCoordinator([this] { ++shellStops; }));
  drain.ExpectedWorkSnapshot = std::string(63, 'a');
  EXPECT_EQ(Apply(drain), "INVALID_MAINTENANCE_REQUEST");

  int cancels = 0;
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1", [&] { ++cancels; });
  drain.ExpectedWorkSnapshot = Snapshot();
  // Taking and releasing a lease leaves the same blockers as before, yet each step raises the work
  // revision, which is part of the digest. A snapshot from before the pair is therefore stale.
  ASSERT_EQ(Lease("acquire", std::string(32, 'b')), "held");
  ASSERT_EQ(Lease("release", std::string(32, 'b')), "released");
  EXPECT_EQ(Apply(drain), "MAINTENANCE_WORK_CHANGED") << "the work revision moved by 2";

  drain.ExpectedWorkSnapshot = Snapshot();
  ASSERT_EQ(Apply(drain), "");
  EXPECT_EQ(last->State.State, "draining");
  // A draining permit carries 0 in place of an expiry time, unlike the 30-second lease of a plain
  // begin.
  EXPECT_EQ(last->Permit->ExpiresAt, 0);
  maintenance.reset();  // joins the drain task
  EXPECT_EQ(shellStops.load(), 1);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(Stored("s1", "r1").State, "stopping");
  EXPECT_EQ(Stored("s1", "r1").Reason, "server_upgrade");
  // The drain only asks the run to stop. It becomes cancelled when its owner finishes, and the
  // upgrade reason survives that change.
  lifecycle->finishRun("s1", owner);
  EXPECT_EQ(Stored("s1", "r1").State, "cancelled");
  EXPECT_EQ(Stored("s1", "r1").Reason, "server_upgrade");
}

TEST_F(MaintenanceTest, WorkLeases) {
  Install();
  const std::string id(32, 'c');
  struct Case {
    std::string action, id, kind, want;
  };
  // Rows share state and run in order. Ids of 32 to 128 hexadecimal digits in either case pass,
  // while 30, 130 or a "g" fail. Repeating an acquire with the same kind is harmless, but another
  // kind conflicts. Releasing an id nobody held still marks it as released, so the acquire that
  // arrives after it is refused.
  const Case cases[] = {
      {"acquire", std::string(30, 'c'), "", "INVALID_MAINTENANCE_REQUEST"},
      {"acquire", std::string(130, 'c'), "", "INVALID_MAINTENANCE_REQUEST"},
      {"acquire", std::string(31, 'c') + "g", "", "INVALID_MAINTENANCE_REQUEST"},
      {"acquire", id, "ssh", "INVALID_MAINTENANCE_REQUEST"},
      {"acquire", id, "http", "held"},
      {"acquire", id, "http", "held"},
      {"acquire", id, "terminal", "MAINTENANCE_CONFLICT"},
      {"acquire", std::string(128, 'D'), "terminal", "held"},
      {"acquire", std::string(64, 'e'), "", "held"},
      {"release", std::string(64, 'f'), "", "released"},
      {"acquire", std::string(64, 'f'), "", "WORK_LEASE_RELEASED"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lease(c.action, c.id, c.kind), c.want) << c.action << " " << c.id << " " << c.kind;
  }
  // An internal lease counts as a worker beside the "e" lease, giving 2. Its release function is
  // called twice below, and the count drops only to 1, so a repeated release takes nothing away
  // from other holders.
  Result<std::function<void()>> internal = maintenance->acquireMaintenanceWorkLease(nullptr, false);
  ASSERT_TRUE(internal.ok());
  EXPECT_EQ(Blockers(), (std::vector<protocol::MaintenanceBlocker>{
                            {"http", 1}, {"terminal", 1}, {"worker", 2}}));
  (*internal)();
  (*internal)();
  ASSERT_EQ(Lease("release", id), "released");
  EXPECT_EQ(Blockers(),
            (std::vector<protocol::MaintenanceBlocker>{{"terminal", 1}, {"worker", 1}}));

  ASSERT_EQ(Apply(Op("begin")), "REMOTE_BUSY");
  ASSERT_EQ(Lease("release", std::string(128, 'D')), "released");
  ASSERT_EQ(Lease("release", std::string(64, 'e')), "released");
  ASSERT_EQ(Apply(Op("begin")), "");
  // The refusal during maintenance also retires this id: after the abort the same id gets
  // WORK_LEASE_RELEASED and not a lease.
  EXPECT_EQ(Lease("acquire", std::string(34, 'a')), "REMOTE_MAINTENANCE");
  protocol::OpMaintenance abort = Op("abort");
  abort.LeaseID = last->Permit->LeaseID;
  ASSERT_EQ(Apply(abort), "");
  EXPECT_EQ(Lease("acquire", std::string(34, 'a')), "WORK_LEASE_RELEASED");
}

TEST_F(MaintenanceTest, WorkSnapshotDigestsTheWorkRecord) {
  Install();
  // The digest covers the exact JSON text, so field order, spelling and the empty lists are all
  // part of the contract. Changing the serialization changes the snapshots that callers send back.
  EXPECT_EQ(Snapshot(), Sha256Hex(R"({"Instance":"inst","Revision":0,"Owners":[],)"
                                  R"("Blockers":[],"Registry":"idle"})"));
  Admit("s1", "r1");
  // The owner's revision comes from the session journal and is separate from the outer work
  // revision, which stays 0 when a run is admitted.
  const std::string revision = std::to_string(Journal("s1").Revision);
  EXPECT_EQ(Snapshot(),
            Sha256Hex(R"({"Instance":"inst","Revision":0,"Owners":[{"Session":"s1","Revision":)" +
                      revision +
                      R"(,"Executing":true,"ToolWork":0,"Unknown":false}],"Blockers":[{"kind":)"
                      R"("run","count":1}],"Registry":"idle"})"));
}

TEST_F(MaintenanceTest, CancellableWorkersAreCancelledByTheDrain) {
  Install();
  int cancelled = 0;
  Result<std::function<void()>> lease =
      maintenance->acquireMaintenanceWorkLease([&] { ++cancelled; }, false);
  ASSERT_TRUE(lease.ok());
  // The drain's cancellation step, called directly. It runs the callback given with the lease; the
  // lease itself ends only when its release function is called.
  maintenance->cancelMaintenanceWorkers();
  EXPECT_EQ(cancelled, 1);
  (*lease)();
  maintenance->cancelMaintenanceWorkers();
  EXPECT_EQ(cancelled, 1) << "a released lease is not cancelled again";
}

}  // namespace
}  // namespace quelt::agent
