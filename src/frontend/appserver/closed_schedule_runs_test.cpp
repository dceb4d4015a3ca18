/*
 * Drives the closing of schedules end to end against a real desktop::ScheduleStore kept in memory,
 * with a fake clock and a scripted agent. Changes go in through stoppingScheduleRepository, and
 * the interrupts that FakeAgent records show which runs ClosedScheduleRuns tried to stop. Tests
 * plant waiting approvals and questions straight into FakeInteractions. Time matters throughout:
 * the fixture moves the clock after a claim, so that a later close falls after the start of the
 * run.
 */
#include "frontend/appserver/closed_schedule_runs.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/run/run_control_errors.h"
#include "base/clock.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::appserver {
namespace {

// Keeps the saved schedules as one string, with loads and saves that cannot fail.
class MemoryState final : public desktop::ScheduleState {
 public:
  Result<std::string> LoadSchedules() override { return data; }
  Error SaveSchedules(std::string_view d) override {
    data = std::string(d);
    return Error();
  }
  std::string data;
};

class FakeInteractions final : public PendingInteractionSource {
 public:
  Result<std::vector<std::string>> SessionIDs(std::string_view record) override {
    std::vector<std::string> out;
    for (const auto& [key, recs] : records) {
      // Keys are unique pairs of session and record name, so a session is listed once per record
      // name.
      if (key.second == record) out.push_back(key.first);
    }
    return out;
  }
  Result<std::vector<PendingInteractionRecord>> Load(std::string_view session,
                                                     std::string_view record) override {
    auto it = records.find({std::string(session), std::string(record)});
    // An unknown pair gives an empty list, as the interface promises for a missing file.
    if (it == records.end()) return std::vector<PendingInteractionRecord>{};
    return it->second;
  }
  std::map<std::pair<std::string, std::string>, std::vector<PendingInteractionRecord>> records;
};

// The agent's side: answers interrupts with a receipt of the run asked for (or as scripted) and
// metadata requests with the archived flag of the session.
struct FakeAgent {
  // Guards the interrupts while requests are served and in stoppedRuns; some tests read or clear
  // the vector directly, between calls.
  std::mutex mu;
  std::vector<protocol::OpInterrupt> interrupts;
  // Runs listed here answer an interrupt with RUN_NOT_FOUND, which stopDesktopRun turns into
  // agent::ErrRunNotFound.
  std::set<std::string> unknownRuns;
  std::set<std::string> archivedSessions;
  bool wrongReceipt = false;

  Result<agent::EventPtr> Request(const Context&, agent::OpPtr op) {
    std::lock_guard guard(mu);
    if (auto* in = dynamic_cast<protocol::OpInterrupt*>(op.get())) {
      // Recorded before the answer is chosen, so interrupts that end in an error or a wrong
      // receipt are counted as well.
      interrupts.push_back(*in);
      if (unknownRuns.contains(in->RunID)) {
        auto e = std::make_shared<protocol::EventError>();
        e->Code = "RUN_NOT_FOUND";
        e->Message = "run was not found";
        return agent::EventPtr(e);
      }
      auto rs = std::make_shared<protocol::EventRunState>();
      rs->Run.SessionID = in->SessionID;
      // Only the run id is falsified; the session still matches, so the test exercises the run
      // half of the receipt check.
      rs->Run.RunID = wrongReceipt ? "other" : in->RunID;
      return agent::EventPtr(rs);
    }
    auto* get = dynamic_cast<protocol::OpGetSessionMetadata*>(op.get());
    if (!get) return NewError("unexpected op");
    auto meta = std::make_shared<protocol::EventSessionMetadata>();
    meta->SessionID = get->SessionID;
    // Open sessions get metadata without an "archived" key, which also covers the default of the
    // parsed flag.
    meta->Metadata = json::RawMessage(
        archivedSessions.contains(get->SessionID) ? R"({"archived":true})" : R"({"title":"x"})");
    return agent::EventPtr(meta);
  }
  // Lists attempted stops as "session/run", in the order they were sent, whether or not the agent
  // confirmed them.
  std::vector<std::string> stoppedRuns() {
    std::lock_guard guard(mu);
    std::vector<std::string> out;
    for (const auto& in : interrupts) out.push_back(in.SessionID + "/" + in.RunID);
    return out;
  }
};

class ClosedScheduleRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<desktop::ScheduleStore>();
    store_->mu = std::make_shared<std::mutex>();
    store_->state = state_;
    store_->clock = &clock_;
    runs_ = std::make_shared<ClosedScheduleRuns>(ClosedScheduleRuns::Deps{
        .schedules = store_,
        .request = [this](const Context& c,
                          agent::OpPtr op) { return agent_.Request(c, std::move(op)); },
        .interactions = interactions_});
    // The callback reports a server that is not stopping, so check() depends on the store alone.
    repo_ = std::make_shared<stoppingScheduleRepository>(runs_, [] { return false; });
  }

  // A schedule with a claimed, running occurrence.
  desktop::Schedule running() {
    Result<desktop::Schedule> s = repo_->CreateSchedule(ctx_, {.Prompt = "go"});
    EXPECT_TRUE(s.ok());
    Result<desktop::Schedule> c = repo_->ClaimScheduleRun(ctx_, s->ID, 0, false);
    EXPECT_TRUE(c.ok());
    // Puts a second between the start of the occurrence and whatever a test does next, so that a
    // close does not share its timestamp.
    clock_.Advance(std::chrono::seconds(1));
    return *c;
  }

  Context ctx_ = Background();
  // Declared before store_, which keeps a pointer to it; members are destroyed in reverse order,
  // so the clock outlives the fixture's own hold on the store.
  FakeClock clock_;
  std::shared_ptr<MemoryState> state_ = std::make_shared<MemoryState>();
  std::shared_ptr<FakeInteractions> interactions_ = std::make_shared<FakeInteractions>();
  FakeAgent agent_;
  std::shared_ptr<desktop::ScheduleStore> store_;
  std::shared_ptr<ClosedScheduleRuns> runs_;
  std::shared_ptr<stoppingScheduleRepository> repo_;
};

TEST_F(ClosedScheduleRunsTest, DisableStopsTheRunningOccurrenceRenameDoesNot) {
  desktop::Schedule s = running();
  // Leaves Enabled unset, so no stop follows and the agent sees nothing.
  ASSERT_TRUE(repo_->UpdateSchedule(ctx_, s.ID, {.Title = "renamed"}).ok());
  EXPECT_TRUE(agent_.stoppedRuns().empty());
  Result<desktop::Schedule> off = repo_->UpdateSchedule(ctx_, s.ID, {.Enabled = false});
  ASSERT_TRUE(off.ok()) << off.err().Message();
  EXPECT_GE(off->StoppedAt, s.ActiveStartedAt);
  // The occurrence is active and has no waiting record, so this interrupt comes from the
  // schedule's active run entry.
  ASSERT_EQ(agent_.interrupts.size(), 1u);
  const protocol::OpInterrupt& in = agent_.interrupts[0];
  EXPECT_EQ(in.SessionID, s.ActiveSessionID);
  EXPECT_EQ(in.RunID, s.ActiveRunID);
  EXPECT_EQ(in.Source, "schedule_lifecycle");
  EXPECT_EQ(in.Reason, "schedule_closed");
  // Only the prefix is compared, because nextOpID adds a part that differs between operations.
  EXPECT_EQ(in.ID.rfind("http_schedule_stop_", 0), 0u);
  // Further steps of that run are refused.
  protocol::RunState step;
  step.SessionID = s.ActiveSessionID;
  step.RunID = s.ActiveRunID;
  step.StartedAt = s.ActiveStartedAt;
  EXPECT_EQ(runs_->guardDesktopScheduleRun(step), agent::ErrRunEnded);
}

TEST_F(ClosedScheduleRunsTest, ArchiveStopsParkedRunsStartedBeforeTheClose) {
  desktop::Schedule s = running();
  // The attempt is finished first, so what remains to be stopped is a run parked on an approval.
  Result<desktop::Schedule> finished =
      repo_->FinishScheduleAttempt(ctx_, s.ID, s.ActiveRunID, {.Status = "done"});
  ASSERT_TRUE(finished.ok());
  // Taken one second after the claim, and the clock moves one more second before the archive, so
  // the wait is older than the close.
  const int64_t before = clock_.Now().UnixMilli();
  // The second record is already cancelled. It was created at 1, well before the close, so only
  // its CancelledAt value keeps it out of the expected stops.
  interactions_->records[{s.ActiveSessionID, "pending_approvals.json"}] = {
      {.SessionID = s.ActiveSessionID, .OpID = s.ActiveRunID, .CreatedAt = before},
      {.SessionID = s.ActiveSessionID, .OpID = "cancelled", .CancelledAt = 5, .CreatedAt = 1}};
  clock_.Advance(std::chrono::seconds(1));
  Result<desktop::Schedule> archived = repo_->ArchiveSchedule(ctx_, s.ID, 0);
  ASSERT_TRUE(archived.ok()) << archived.err().Message();
  EXPECT_EQ(agent_.stoppedRuns(),
            std::vector<std::string>{s.ActiveSessionID + "/" + s.ActiveRunID});

  // A new message in the closed schedule's session after the close runs normally.
  protocol::RunState later;
  later.SessionID = s.ActiveSessionID;
  later.RunID = "new";
  // A start 1000 ms after the close lies outside what the close covers, even though the session is
  // the same.
  later.StartedAt = clock_.Now().UnixMilli() + 1000;
  EXPECT_FALSE(runs_->guardDesktopScheduleRun(later));
  // Sessions not of schedules are never checked.
  later.SessionID = "plain";
  EXPECT_FALSE(runs_->guardDesktopScheduleRun(later));
}

TEST_F(ClosedScheduleRunsTest, DeleteNeedsAnExactReceipt) {
  desktop::Schedule s = running();
  // Makes the agent deny knowing the active run, which a deletion must not accept as a confirmed
  // stop.
  agent_.unknownRuns.insert(s.ActiveRunID);
  Error err = repo_->DeleteSchedule(ctx_, s.ID);
  ASSERT_TRUE(Is(err, errScheduleStopPending)) << err.Message();
  // The position must be 0, so the message has to begin with the pending text followed by the
  // agent's own cause.
  EXPECT_EQ(err.Message().rfind(
                "schedule is closed; stopping its previous run is not yet confirmed: run was not "
                "found",
                0),
            0u);
  Result<std::vector<desktop::Schedule>> list = repo_->ListSchedules(ctx_);
  // The failed deletion has archived the schedule but not removed it, so there is still a record
  // to retry with.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Archived);
  // Archiving accepts a run the agent no longer knows.
  EXPECT_TRUE(repo_->ArchiveSchedule(ctx_, s.ID, 0).ok());
  // A receipt of another run is no receipt.
  agent_.unknownRuns.clear();
  agent_.wrongReceipt = true;
  // Called directly to see the bare error, which the repository would have prefixed with the
  // pending text.
  EXPECT_EQ(runs_->stopDesktopRun(ctx_, s.ActiveSessionID, s.ActiveRunID).Message(),
            "stop returned no exact run receipt");
  agent_.wrongReceipt = false;
  // The same deletion now gets an exact receipt, which shows that a schedule already archived can
  // be deleted on a second try.
  EXPECT_FALSE(repo_->DeleteSchedule(ctx_, s.ID));
  EXPECT_TRUE(repo_->ListSchedules(ctx_)->empty());
}

TEST_F(ClosedScheduleRunsTest, ReconcileStopsRunsOfArchivedSessionsAndClosedSchedules) {
  // Two records of one run, created at 10 and 5, must merge into a single candidate with start 5.
  // Together with the open session that makes two candidates, not three.
  interactions_->records[{"archived-session", "pending_ask_users.json"}] = {
      {.SessionID = "archived-session", .OpID = "q1", .CreatedAt = 10},
      {.SessionID = "archived-session", .OpID = "q1", .CreatedAt = 5}};
  interactions_->records[{"open-session", "pending_approvals.json"}] = {
      {.SessionID = "open-session", .OpID = "a1", .CreatedAt = 10}};
  agent_.archivedSessions.insert("archived-session");
  Result<std::vector<protocol::RunState>> waiting = runs_->desktopInteractionRuns(std::nullopt);
  ASSERT_TRUE(waiting.ok());
  ASSERT_EQ(waiting->size(), 2u);
  // Index 0 is the archived session because candidates come out of a map sorted by session id.
  EXPECT_EQ((*waiting)[0].StartedAt, 5);  // the earliest record of a run

  // A schedule closed by a failed delete still has its active run: reconciled too.
  desktop::Schedule s = running();
  agent_.unknownRuns.insert(s.ActiveRunID);
  ASSERT_TRUE(Is(repo_->DeleteSchedule(ctx_, s.ID), errScheduleStopPending));
  agent_.unknownRuns.clear();
  // The failed deletion also sent an interrupt, which must not be counted among those of the
  // reconciliation.
  agent_.interrupts.clear();

  // Two reasons to stop meet in one pass: q1 goes because its session is archived, the active run
  // because its schedule is closed. The approval a1 has neither reason and must be left alone.
  EXPECT_TRUE(runs_->reconcileStoppedDesktopRunsForDiscovery());
  std::vector<std::string> stopped = agent_.stoppedRuns();
  std::sort(stopped.begin(), stopped.end());
  // The session of the schedule starts with "schedule_", so it sorts after "archived-session".
  EXPECT_EQ(stopped, (std::vector<std::string>{"archived-session/q1",
                                               s.ActiveSessionID + "/" + s.ActiveRunID}));
  // One session only.
  agent_.interrupts.clear();
  // Nothing is interrupted: a1 belongs to an open session that no schedule covers, and the runs
  // stopped above are filtered out by their session although they are still on record.
  ASSERT_FALSE(runs_->reconcileStoppedDesktopRuns(ctx_, "open-session"));
  EXPECT_TRUE(agent_.stoppedRuns().empty());
}

}  // namespace
}  // namespace quelt::appserver
