/*
 * Drives the runner against a real schedule store held in memory, a fake clock and an agent whose
 * answers each test scripts. Due times, retries and recovery can so be checked to the millisecond
 * without real waiting. A run goes from the store's claim through the agent's event bus to the
 * scripted turn, whose events decide the outcome written back to the store. The finish hook then
 * puts the run ID on a channel, and a test reads the stored schedule only after receiving it. Runs
 * refused before their turn send nothing there, so those tests wait with StopContextRuns instead.
 */
#include "frontend/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/events/events.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/time.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::scheduler {
namespace {

using namespace std::chrono_literals;

class MemoryState final : public desktop::ScheduleState {
 public:
  Result<std::string> LoadSchedules() override {
    std::lock_guard guard(mu);
    return data;
  }
  Error SaveSchedules(std::string_view d) override {
    std::lock_guard guard(mu);
    data = std::string(d);
    return Error();
  }
  std::mutex mu;
  // The whole schedule document as one JSON text. It is reachable from the tests because one of
  // them archives a schedule by editing this text.
  std::string data;
};

// An agent on a real event bus; each user turn runs the test's script in the bus's task.
class FakeAgent final : public Agent {
 public:
  FakeAgent() {
    bus_ = agent::NewEventBus(
        [this](const Context&, std::shared_ptr<protocol::Op> op) { dispatch(*op); },
        [] { return false; });
    bus_->Start();
  }
  // The bus's handler holds a raw this, so the bus is closed and waited for here, while the mutex,
  // the turn list and the scripts it uses still exist.
  ~FakeAgent() override {
    bus_->raiseClosed();
    bus_->Wait();
  }
  Error Submit(const Context& ctx, std::unique_ptr<protocol::Op> op) override {
    return bus_->Submit(ctx, std::move(op));
  }
  std::shared_ptr<agent::LossAwareSubscription> SubscribeLossAware() override {
    return bus_->subscribeLossAware(256);
  }
  Result<agent::EventPtr> Request(const Context&, std::unique_ptr<protocol::Op> op) override {
    {
      std::lock_guard guard(mu_);
      // The type is noted before the answer is chosen, so a request that fails for want of a
      // script is still recorded.
      requests.push_back(std::string(protocol::OpType(op.get())));
    }
    // With no script, every request fails. onRequest runs after mu_ is released, so a script may
    // itself call Turns or Requests without deadlock.
    if (!onRequest) return NewError("no answer");
    return onRequest(*op);
  }
  bool ProviderConfigured() override { return configured; }
  bool QuotaBlocked(const Context&) override { return quotaBlocked; }

  void Emit(agent::MutableEventPtr ev) { bus_->emitToGlobal(std::move(ev)); }
  // Hands back a copy made under the lock, since the bus's task may append a turn while the test
  // reads.
  std::vector<protocol::OpUserTurn> Turns() {
    std::lock_guard guard(mu_);
    return turns_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard guard(mu_);
    return requests;
  }

  bool configured = true;
  bool quotaBlocked = false;
  // What a turn does; the default completes it.
  std::function<void(FakeAgent&, const protocol::OpUserTurn&)> onTurn;
  std::function<Result<agent::EventPtr>(const protocol::Op&)> onRequest;

 private:
  // Records a user turn and then plays its outcome; other operations are ignored. The turn is
  // stored before any event goes out, so a test that has seen the run finish also finds the turn
  // in Turns.
  void dispatch(const protocol::Op& op) {
    auto* turn = dynamic_cast<const protocol::OpUserTurn*>(&op);
    if (!turn) return;
    {
      std::lock_guard guard(mu_);
      turns_.push_back(*turn);
    }
    // The lock is already released here, so the script can call back into the agent. A script
    // replaces the default completion entirely and has to emit the closing event itself.
    if (onTurn) return onTurn(*this, *turn);
    auto done = std::make_shared<protocol::EventTurnComplete>();
    // The events carry the turn's own ID, which is the claimed run ID, so they can be matched to
    // the run that submitted the turn.
    done->ID = turn->ID;
    done->FinalText = "ok";
    Emit(done);
  }

  std::shared_ptr<agent::EventBus> bus_;
  std::mutex mu_;
  std::vector<protocol::OpUserTurn> turns_;
  std::vector<std::string> requests;
};

agent::MutableEventPtr errorEvent(const std::string& id, const std::string& code) {
  auto e = std::make_shared<protocol::EventError>();
  e->ID = id;
  e->Code = code;
  e->Message = "stream cut";
  return e;
}

agent::MutableEventPtr complete(const std::string& id, const std::string& reason) {
  auto e = std::make_shared<protocol::EventTurnComplete>();
  e->ID = id;
  e->Reason = reason;
  return e;
}

// The session's stored messages, with or without a tool call.
std::function<Result<agent::EventPtr>(const protocol::Op&)> history(bool with_tool) {
  return [with_tool](const protocol::Op& op) -> Result<agent::EventPtr> {
    auto* get = dynamic_cast<const protocol::OpGetMessages*>(&op);
    if (!get) return NewError("unexpected");
    auto snap = std::make_shared<protocol::EventMessagesSnapshot>();
    // The request's ID and session are echoed so that the snapshot answers exactly the query that
    // was made.
    snap->ID = get->ID;
    snap->SessionID = get->SessionID;
    snap->Messages.push_back(json::RawMessage(R"({"role":"user","content":"go"})"));
    // The tool call array must have an entry to count: an empty tool_calls list is not a tool
    // trace, as the hasToolTrace checks below show.
    if (with_tool) {
      snap->Messages.push_back(
          json::RawMessage(R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function"}]})"));
    }
    return agent::EventPtr(snap);
  };
}

// Shares one store, agent and clock among all the runners a test makes. A second runner from make
// therefore finds the schedules and claimed runs the first one left, much as a restarted process
// would.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<desktop::ScheduleStore>();
    store_->mu = std::make_shared<std::mutex>();
    store_->state = state_;
    // The store and the runner read the same fake clock, so the next run time the store computes
    // and the runner's due test agree on what now is.
    store_->clock = &clock_;
    store_->defaultTimeZone = "UTC";
  }
  std::shared_ptr<Scheduler> make(Hooks hooks = {}) {
    // Replaces any finish hook the caller set, because awaitFinish depends on this one. TrySend
    // keeps the hook from blocking the run's task.
    hooks.onRunFinish = [this](const ActiveRun& run) { finished_.TrySend(run.OpID); };
    // A fixed language keeps the task text in English, whatever the machine's own settings; a test
    // may still pass its own.
    if (!hooks.storeLanguage) hooks.storeLanguage = [] { return Result<std::string>("en-US"); };
    return Scheduler::New(store_, agent_, std::move(hooks), &clock_);
  }
  desktop::Schedule add(desktop::Schedule in) {
    Result<desktop::Schedule> s = store_->CreateSchedule(Background(), in);
    EXPECT_TRUE(s.ok());
    return *s;
  }
  desktop::Schedule get(const std::string& id) {
    Result<std::vector<desktop::Schedule>> list = store_->ListSchedules(Background());
    for (const desktop::Schedule& s : *list) {
      if (s.ID == id) return s;
    }
    // An unknown ID gives an empty schedule, so a check on its status fails on the comparison
    // rather than crashing.
    return {};
  }
  // Waits for the outcome of one run to be stored.
  std::string awaitFinish() { return finished_.Recv(Background()).value_or(""); }

  FakeClock clock_{Time::UnixMilli(1'700'000'020'000)};  // 2023-11-14T22:13:40Z
  std::shared_ptr<MemoryState> state_ = std::make_shared<MemoryState>();
  std::shared_ptr<desktop::ScheduleStore> store_;
  std::shared_ptr<FakeAgent> agent_ = std::make_shared<FakeAgent>();
  const Chan<std::string> finished_{16};
};

TEST(SchedulerRules, DueTextAndModes) {
  // Either time is enough, and the exact millisecond counts: with retry 3000 and next 2000, the
  // schedule is due at 2000 but not at 1999. Zero means no time is set, so 0/0 is not due even at
  // 5000, while a retry alone at 1000 is.
  struct DueCase {
    int64_t retry, next, now;
    bool due;
  } cases[] = {{1000, 2000, 1000, true},
               {3000, 2000, 2000, true},
               {3000, 2000, 1999, false},
               {0, 0, 5000, false},
               {1000, 0, 1000, true}};
  for (const DueCase& c : cases) {
    desktop::Schedule s{.Prompt = "p", .Enabled = true, .NextRunAt = c.next, .RetryAt = c.retry};
    EXPECT_EQ(scheduleDue(s, c.now), c.due) << c.retry << "/" << c.next << "@" << c.now;
  }
  desktop::Schedule off{.Prompt = "p", .Enabled = false, .NextRunAt = 1};
  EXPECT_FALSE(scheduleDue(off, 5));
  desktop::Schedule archived{.Prompt = "p", .Enabled = true, .NextRunAt = 1, .ArchivedAt = 1};
  EXPECT_FALSE(scheduleDue(archived, 5));

  desktop::Schedule s{.Title = "News", .Cadence = "daily", .Time = "09:00", .Prompt = "Summarise"};
  EXPECT_EQ(scheduledTaskText("en-US", s),
            std::make_pair(std::string("Run this scheduled task.\n\nTask: News\nFrequency: daily "
                                       "09:00\n\nSummarise"),
                           std::string("Automation · News")));
  EXPECT_EQ(scheduledTaskText("fr", s).second, "Automatisation · News");
  EXPECT_EQ(scheduledTaskText("xx", s).first,
            "请执行这个计划任务。\n\n任务：News\n频率：daily 09:00\n\nSummarise");
  // The match is exact and case-sensitive, so even "Confirm" falls back to "full".
  for (std::string mode : {"ask", "", "Confirm", "full"}) {
    EXPECT_EQ(schedulePermissionMode(mode), "full");
  }
  EXPECT_EQ(schedulePermissionMode("readonly"), "readonly");

  EXPECT_FALSE(hasToolTrace(json::Value::parse(R"([{"role":"user","tool_calls":[]}])")));
  EXPECT_TRUE(hasToolTrace(json::Value::parse(R"([{"content":[{"type":"tool_result"}]}])")));
  EXPECT_TRUE(hasToolTrace(json::Value::parse(R"({"a":{"role":"tool"}})")));
}

TEST_F(SchedulerTest, TickClaimsDueSchedulesAndRecordsTheOutcome) {
  desktop::Schedule due =
      add({.Title = "News", .Time = "22:14", .Prompt = "go", .PermissionMode = "ask"});
  desktop::Schedule later = add({.Title = "Later", .Time = "23:00", .Prompt = "go"});
  desktop::Schedule off = add({.Title = "Off", .Time = "22:14", .Prompt = "go"});
  ASSERT_TRUE(store_->UpdateSchedule(Background(), off.ID, {.Enabled = false}).ok());
  std::shared_ptr<Scheduler> sched = make();
  auto [ctx, cancel] = WithCancel(Background());
  sched->Start(ctx);
  // The first tick finds nothing due; the next, 30 seconds later, finds the first schedule due.
  ASSERT_FALSE(clock_.BlockUntilWaiters(1, Background()));
  // The loop is already waiting on the clock, so this step wakes it. Time moves from 22:13:40 to
  // 22:14:10, past the 22:14 schedules but well short of 23:00; of the two at 22:14, one is
  // disabled, which leaves a single turn.
  clock_.Advance(30s);
  const std::string run = awaitFinish();
  EXPECT_EQ(run.rfind("schedule_run_", 0), 0u);
  std::vector<protocol::OpUserTurn> turns = agent_->Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].ID, run);
  EXPECT_EQ(turns[0].SessionID.rfind("schedule_" + due.ID + "_", 0), 0u);
  EXPECT_EQ(turns[0].Text, "Run this scheduled task.\n\nTask: News\nFrequency: daily 22:14\n\ngo");
  EXPECT_EQ(turns[0].PermissionMode, "full");
  desktop::Schedule stored = get(due.ID);
  EXPECT_EQ(stored.Status, "done");
  EXPECT_EQ(stored.LastRunSessionID, turns[0].SessionID);
  EXPECT_EQ(stored.RunHistory.size(), 1u);
  EXPECT_EQ(get(later.ID).Status, "idle");
  // Cancelling the context ends the loop, and StopContextRuns then refuses new claims and waits
  // for the run's task.
  cancel();
  sched->StopContextRuns();
}

TEST_F(SchedulerTest, RetryOnlyWithoutToolUse) {
  // A transient failure is retried only if neither the live events nor the stored history shows a
  // tool, since a repeated tool call could repeat its effects. The middle case has clean events,
  // so only the history query can stop the retry.
  struct Case {
    const char* name;
    bool toolBegan;
    bool historyHasTool;
    std::string status;
  } cases[] = {{"cut before tools, clean history", false, false, "retrying"},
               {"cut before tools, history shows a tool", false, true, "error"},
               {"cut after a tool began", true, false, "error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop::Schedule s = add({.Cadence = "weekly", .Prompt = "go"});
    agent_->onTurn = [&c](FakeAgent& a, const protocol::OpUserTurn& turn) {
      if (c.toolBegan) {
        auto begin = std::make_shared<protocol::EventToolCallBegin>();
        begin->ID = turn.ID;
        begin->CallID = "c1";
        begin->Name = "exec";
        a.Emit(begin);
      }
      a.Emit(errorEvent(turn.ID, "stream_incomplete"));
      a.Emit(complete(turn.ID, "error"));
    };
    agent_->onRequest = history(c.historyHasTool);
    std::shared_ptr<Scheduler> sched = make();
    ASSERT_TRUE(sched->RunNow(Background(), s.ID).ok());
    awaitFinish();
    desktop::Schedule stored = get(s.ID);
    EXPECT_EQ(stored.Status, c.status);
    if (c.status == "retrying") {
      EXPECT_EQ(stored.RetryCount, 1);
      // The fake clock does not move in this test, so the first retry's delay can be checked
      // exactly: 1,700,000,020,000 plus 60,000 gives 1,700,000,080,000.
      EXPECT_EQ(stored.RetryAt, clock_.Now().UnixMilli() + 60'000);
    }
    sched->StopContextRuns();
  }
}

TEST_F(SchedulerTest, QuotaProviderPauseAndArchive) {
  desktop::Schedule s = add({.Time = "22:14", .Prompt = "go"});
  agent_->quotaBlocked = true;
  // Runs refused before the turn call no finish hook: StopContextRuns waits for their tasks.
  std::shared_ptr<Scheduler> first = make();
  // Moves to 22:15:40, past the 22:14 run time, so RunDue claims the schedule without the loop
  // being started.
  clock_.Advance(2min);
  first->RunDue();
  first->StopContextRuns();
  EXPECT_TRUE(agent_->Turns().empty());
  EXPECT_EQ(get(s.ID).LastError, "模型服务额度不足，已暂停自动请求。充值后请手动恢复。");
  // A manual run goes ahead and lets the runner retry on quota.
  std::shared_ptr<Scheduler> sched = make();
  ASSERT_TRUE(sched->RunNow(Background(), s.ID).ok());
  awaitFinish();
  ASSERT_EQ(agent_->Turns().size(), 1u);
  EXPECT_TRUE(agent_->Turns()[0].RetryQuota);

  // The quota block is lifted together with this, so the error recorded next can come only from
  // the missing provider.
  agent_->configured = false;
  agent_->quotaBlocked = false;
  std::shared_ptr<Scheduler> unconfigured = make();
  ASSERT_TRUE(unconfigured->RunNow(Background(), s.ID).ok());
  unconfigured->StopContextRuns();
  EXPECT_EQ(get(s.ID).LastError, "model provider is not configured");

  sched->PauseContextRuns();
  // A pause refuses manual runs with the same error as a closed runner, but it can be undone; the
  // pause is therefore tested before StopIfIdle, which closes the runner for good.
  EXPECT_EQ(sched->RunNowContext(Background(), s.ID).err(), ErrSchedulerStopped);
  sched->ResumeContextRuns();
  EXPECT_EQ(sched->RunNow(Background(), "nope").err().Message(), "schedule not found: nope");
  std::string doc = state_->data;
  size_t pos = doc.find("\"created_at\"");
  // Turns "created_at" into "archived_at":5,"created_at" in the stored JSON. The first match is
  // the right one because the store holds just one schedule at this point.
  state_->data = doc.insert(pos, "\"archived_at\":5,");
  EXPECT_EQ(sched->RunNow(Background(), s.ID).err().Message(), "schedule is archived: " + s.ID);
  EXPECT_TRUE(sched->StopIfIdle());
  desktop::Schedule other = add({.Prompt = "go"});
  EXPECT_EQ(sched->RunNowContext(Background(), other.ID).err(), ErrSchedulerStopped);
}

// Echoes the session and run IDs of the query, because recovery rejects an answer whose identity
// differs from the claimed run. For any other operation both IDs stay empty.
agent::EventPtr runState(const protocol::Op& op, std::string state, std::string reason = "",
                         bool active = false) {
  auto* get = dynamic_cast<const protocol::OpGetRunState*>(&op);
  auto rs = std::make_shared<protocol::EventRunState>();
  rs->Run.SessionID = get ? get->SessionID : "";
  rs->Run.RunID = get ? get->RunID : "";
  rs->Run.State = std::move(state);
  rs->Run.Reason = std::move(reason);
  rs->Run.ExecutionActive = active;
  return rs;
}

// Claims a run directly in the store, with no runner behind it, to imitate what a dead process
// leaves, and then lets a new runner settle it from the agent's answer.
TEST_F(SchedulerTest, RecoveryOfRunsLeftRunning) {
  const std::string m1 = "上次执行被中断，结果尚未确认；请检查运行记录后手动继续";
  struct Case {
    const char* name;
    std::function<Result<agent::EventPtr>(const protocol::Op&)> answer;
    std::string status, error;
    bool retry_at;  // a retry was scheduled
    bool still_running;
  } cases[] = {
      {"unknown run",
       [](const protocol::Op&) -> Result<agent::EventPtr> {
         // The request itself succeeds here and carries an error event, which differs from a
         // request that fails.
         return agent::EventPtr(errorEvent("x", "RUN_NOT_FOUND"));
       },
       "error", m1, false, false},
      {"completed",
       [](const protocol::Op& op) -> Result<agent::EventPtr> { return runState(op, "completed"); },
       "done", "", false, false},
      {"cancelled",
       [](const protocol::Op& op) -> Result<agent::EventPtr> { return runState(op, "cancelled"); },
       "error", "上次任务已被停止，未自动重试", false, false},
      {"interrupted before any tool",
       [](const protocol::Op& op) -> Result<agent::EventPtr> {
         // Recovery asks twice in this case: for the run's state, and for the messages that show
         // no tool was used. Both answers are needed before a retry is allowed.
         if (dynamic_cast<const protocol::OpGetMessages*>(&op)) return history(false)(op);
         return runState(op, "failed", "process_interrupted");
       },
       "retrying", "上次执行中断或暂时失败，尚未调用工具，等待自动重试", true, false},
      {"failed for good",
       [](const protocol::Op& op) -> Result<agent::EventPtr> {
         // Also a failed state, but this reason is not an interruption, so no retry follows.
         return runState(op, "failed", "max_iterations");
       },
       "error", m1, false, false},
      {"still executing",
       [](const protocol::Op& op) -> Result<agent::EventPtr> {
         // The run is still active in the agent, so its claim must stay: settling it now would
         // record an outcome for unfinished work.
         return runState(op, "running", "", true);
       },
       "running", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop::Schedule s = add({.Cadence = "weekly", .Prompt = "go"});
    ASSERT_TRUE(store_->ClaimScheduleRun(Background(), s.ID, 0, false).ok());
    agent_->onRequest = c.answer;
    std::shared_ptr<Scheduler> sched = make();
    EXPECT_FALSE(sched->RecoverAttempts(Background()));
    desktop::Schedule stored = get(s.ID);
    EXPECT_EQ(stored.Status, c.status);
    EXPECT_EQ(stored.LastError, c.error);
    EXPECT_EQ(stored.RetryAt > 0, c.retry_at);
    EXPECT_EQ(!stored.ActiveRunID.empty(), c.still_running);
    // Removes the schedule so that the next case's pass meets only its own run; this matters most
    // after the case that stays running.
    ASSERT_FALSE(store_->DeleteSchedule(Background(), s.ID));
  }
  // A mismatched answer is an error of the pass and leaves the run for the next one.
  desktop::Schedule s = add({.Prompt = "go"});
  ASSERT_TRUE(store_->ClaimScheduleRun(Background(), s.ID, 0, false).ok());
  agent_->onRequest = [](const protocol::Op&) -> Result<agent::EventPtr> {
    auto rs = std::make_shared<protocol::EventRunState>();
    rs->Run.RunID = "other";
    return agent::EventPtr(rs);
  };
  Error err = make()->RecoverAttempts(Background());
  EXPECT_NE(err.Message().find("schedule recovery returned mismatched run identity"),
            std::string::npos);
  // The claim is untouched, so a later pass can still settle the run once the agent gives a
  // matching answer.
  EXPECT_EQ(get(s.ID).Status, "running");
}

}  // namespace
}  // namespace quelt::scheduler
