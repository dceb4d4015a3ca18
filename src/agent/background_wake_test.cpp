/*
 * Exercises background wakes at two levels. The permission, op-building and goal-retry helpers are
 * called directly with tables of inputs. The fixture tests submit real turns: those that call
 * Build(false) start tasks and observe the agent through State() and a clock they advance by hand,
 * while those that call Build(true) construct their own BackgroundWakeWatcher and call its steps
 * directly, so the test decides the order of inputs. In both cases WaitWakeEnd must come before
 * the recorded turns are checked for a wake that was admitted, because the turn runs apart from
 * the test.
 */
#include "agent/background_wake.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/background_wake_watcher.h"
#include "agent/testing/wake_test_fixture.h"
#include "agent/wake_text.h"
#include "base/file.h"
#include "base/format.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"
#include "startup/controller.h"
#include "tools/context_values.h"

namespace quelt::agent {
namespace {

using testing::HookCalls;
using testing::kSession;
using testing::RecordingLoop;
using testing::SandboxTask;
using WakeTest = testing::WakeTest;

// Checks the merge in both positions, since a mode may arrive first or second and the result must
// not depend on that.
TEST(WakePermissionTest, MostRestrictiveModeWins) {
  struct Case {
    std::string current, next, want;
  };
  // Padding is trimmed before comparing, so "full" with " confirm " gives "confirm". An unknown
  // word counts as no mode at all: "bogus" neither restricts nor loosens, and the other side wins
  // even when that is "full".
  const std::vector<Case> cases = {
      {"", "", ""},
      {"", " full ", "full"},
      {"full", "", "full"},
      {"full", " confirm ", "confirm"},
      {"confirm", "readonly", "readonly"},
      {"readonly", "full", "readonly"},
      {"full", "full", "full"},
      {"bogus", "confirm", "confirm"},
      {"full", "bogus", "full"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeWakePermissionMode(c.current, c.next), c.want) << c.current << "|" << c.next;
  }
}

// Covers the two pure steps between a pending group and a submitted turn: filtering out stalls
// that have ended, and copying the group's fields into the op.
TEST(WakeOpTest, StallGroupKeepsLiveTasksAndTheOpCarriesTheGroup) {
  backgroundWakeGroup group;
  group.stall = true;
  group.summaries = {"- a", "- b", "- c"};
  // The three lists are parallel, so a dropped task must leave all of them. Here b answers false
  // and c has no predicate, which counts as not stalled; a is left at index 0 in each list.
  group.alive = {[] { return true; }, [] { return false; }, nullptr};
  group.taskIDs = {"a", "b", "c"};
  backgroundWakeGroup live = liveStallGroup(group);
  EXPECT_EQ(live.summaries, std::vector<std::string>{"- a"});
  EXPECT_EQ(live.taskIDs, std::vector<std::string>{"a"});
  EXPECT_EQ(live.alive.size(), 1u);

  // A group with a folder and a change set takes the local-task path. The folder becomes the
  // workspace override and must already exist, which is what later lets a wake be refused when it
  // has been deleted.
  backgroundWakeGroup local;
  local.workspace = "/w";
  local.changeSetID = "fcs_1";
  local.summaries = {"- x"};
  protocol::OpUserTurn op = newBackgroundWakeOp("bgwake_1", "s", local);
  EXPECT_EQ(op.ID, "bgwake_1");
  EXPECT_EQ(op.SessionID, "s");
  EXPECT_EQ(op.Text, buildWakeText({"- x"}));
  EXPECT_EQ(op.WorkspaceOverride, "/w");
  EXPECT_TRUE(op.RequireExistingWorkspace);
  EXPECT_EQ(op.Channel, "background");
  EXPECT_EQ(op.PeerKind, "system");
  // Params hold raw JSON bytes, so a boolean is compared as bare text and a string together with
  // its quotes.
  EXPECT_EQ(op.Params.at("bg_wake").bytes, "true");
  EXPECT_EQ(op.Params.at("file_change_set_id").bytes, "\"fcs_1\"");
  EXPECT_EQ(op.Params.at("file_change_set_continuation").bytes, "true");
  EXPECT_TRUE(op.PermissionMode.empty());
}

// Follows two local tasks from running, through one shared pending wake, to a single turn and the
// end of tracking.
TEST_F(WakeTest, FinishedTasksOfOneFolderWakeTheSessionOnceAfterTheDebounce) {
  Build(false);
  // While this is held, the ids of the session's wake runs stay listed in State(); the last two
  // State() checks show the difference before and after release.
  auto release = agent->TrackBackgroundContinuations(kSession);
  // The shell loop waits for this file, so the first task cannot end before the running state has
  // been observed.
  const std::string gate = home->Join("go");
  const std::string first = StartTask("while [ ! -f " + gate + " ]; do sleep 0.01; done; echo one");
  EXPECT_EQ(State(), (BackgroundContinuationState{true, false, {}}));

  ASSERT_FALSE(WriteFile(gate, ""));
  const tools::BackgroundTaskInfo a = Finish(first);
  // The second task writes to stderr and exits 3, covering the failure text and showing that
  // stderr also reaches the log tail.
  const tools::BackgroundTaskInfo b = Finish(StartTask("echo two >&2; exit 3"));
  // The query counts the events already waiting: both tasks sit in one pending wake.
  EXPECT_EQ(State(), (BackgroundContinuationState{false, true, {}}));
  EXPECT_TRUE(loop->Turns().empty()) << "nothing wakes before the debounce";

  // Time moves only by the test's clock here, so advancing by exactly the debounce is enough and
  // no real second is spent.
  clock.Advance(bgWakeDebounce);
  const std::string wake_id = WaitWakeEnd();
  const std::string unverified =
      "\n  仅确认进程结束；未由运行时验证输出文件，不能据此声称下载或分析完成。";
  // Summaries stand in the order the tasks finished. The notice about unverified output goes with
  // the exit 0 task; the failed one carries its error line instead. Both end with a log tail.
  const std::string want = buildWakeText(
      {Sprintf("- %s (done, exit 0): %s", a.ID, a.Command) + unverified + "\n  日志尾部：\n    one",
       Sprintf("- %s (failed, exit 3): %s\n  错误：exit status 3", b.ID, b.Command) +
           "\n  日志尾部：\n    two"});
  std::vector<RecordingLoop::Turn> turns = loop->Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].text, want);
  EXPECT_TRUE(turns[0].wake);
  // The finished wake is neither running nor pending, yet its id is still reported because the
  // tracking has not been released.
  EXPECT_EQ(State(), (BackgroundContinuationState{false, false, {wake_id}}));

  release();
  EXPECT_EQ(State(), (BackgroundContinuationState{false, false, {}}));
}

// A stop that begins while a task is running must also cover the wake which that task would cause
// when it ends.
TEST_F(WakeTest, ASessionStopDiscardsTheWakeOfItsEarlierTasks) {
  Build(false);
  const std::string gate = home->Join("go");
  const std::string id = StartTask("while [ ! -f " + gate + " ]; do sleep 0.01; done");
  // Must come before the gate file is written: the task has to end after the stop began, or its
  // wake would already be pending in the ordinary way.
  auto stop = agent->ToolsRegistry()->BeginSessionBackgroundStop(kSession);
  ASSERT_FALSE(WriteFile(gate, ""));
  Finish(id);
  EXPECT_EQ(State(), (BackgroundContinuationState{false, false, {}}));
}

// Feeds four sandbox notices to the watcher, two of which must be merged into one wake and two
// ignored.
TEST_F(WakeTest, SandboxTaskStoppedAtItsLimitWakesWithTheLimitTextAndLabel) {
  Build(true);
  HookCalls hook;
  agent->SetWakeRunHook(
      {[&](const std::string& op, const std::string& sid, const std::string& user,
           const std::string& label) { hook.Add(op + "|" + sid + "|" + user + "|" + label); },
       [&](const std::string& op) { hook.Add("finish|" + op); }});
  // The watcher's constructor needs an event channel, although this test sends it nothing; unsub
  // ends the subscription at the close of the test.
  auto [bg, unsub] = agent->ToolsRegistry()->SubscribeBackgroundEvents();
  BackgroundWakeWatcher watcher(*agent, bg);
  const auto ok = SandboxTask("sbg_1", "done", "", "full");
  const auto limited = SandboxTask("sbg_2", "failed", "已到最长运行时长（60 分钟）", " confirm ");
  watcher.onSandboxDone({ok, "fine\n"});
  watcher.onSandboxDone({limited, ""});
  // Generation 7 is not the one the session is at, so this finished task must add no summary to
  // the wake.
  auto stale = SandboxTask("sbg_3", "done", "", "");
  stale.WakeGeneration = 7;
  watcher.onSandboxDone({stale, ""});
  // A notice whose status is still "running" does not report an end, so it must be ignored as
  // well.
  watcher.onSandboxDone({SandboxTask("sbg_4", "running", "", ""), ""});

  // Called directly, which skips the debounce.
  watcher.tryWake(std::string(kSession));
  const std::string wake_id = WaitWakeEnd();
  std::vector<RecordingLoop::Turn> turns = loop->Turns();
  ASSERT_EQ(turns.size(), 1u);
  // One task stopped at its limit is enough to give the whole group the limit text, including the
  // summary of the task that finished normally.
  EXPECT_EQ(turns[0].text, buildLimitWakeText({summarizeSandboxBackgroundTask("fine\n", ok),
                                               summarizeSandboxBackgroundTask("", limited)}));
  // Merged from "full" and " confirm ".
  EXPECT_EQ(turns[0].mode, "confirm");
  // The finish hook depends on the watcher handling the end of the wake turn, so the test delivers
  // that signal itself before reading the hook calls.
  watcher.onTurnDone({std::string(kSession), true, false});
  EXPECT_EQ(hook.Get(),
            (std::vector<std::string>{wake_id + "|" + std::string(kSession) +
                                          "|u1|[后台任务完成 · 已到最长运行时长] 已停止",
                                      "finish|" + wake_id}));
  EXPECT_EQ(watcher.pendingGroups(kSession), nullptr);
  unsub();
}

// A stall is a passing state, so the watcher has to judge it again at the moment of waking and not
// when the notice came in.
TEST_F(WakeTest, StallNoticeReplacesItsTaskAndDeadStallsAreDropped) {
  Build(true);
  auto [bg, unsub] = agent->ToolsRegistry()->SubscribeBackgroundEvents();
  BackgroundWakeWatcher watcher(*agent, bg);
  // Shared with the predicates handed to the watcher, so the test can change their answer after
  // the group has been stored.
  auto stalled = std::make_shared<std::atomic<bool>>(true);
  const auto task = SandboxTask("sbg_1", "running", "", "");
  watcher.onSandboxStall({task, "old", [] { return true; }});
  // Same task id as the notice before, so it takes that notice's place; adding it would report the
  // task twice.
  watcher.onSandboxStall({task, "new", [stalled] { return stalled->load(); }});
  ASSERT_NE(watcher.pendingGroups(kSession), nullptr);
  EXPECT_EQ(watcher.pendingGroups(kSession)->front().summaries,
            std::vector<std::string>{summarizeSandboxBackgroundTask("new", task)});

  stalled->store(false);
  watcher.tryWake(std::string(kSession));
  EXPECT_EQ(watcher.pendingGroups(kSession), nullptr) << "a group with no live task is dropped";

  stalled->store(true);
  // Dropping the dead group must not silence the task: a later stall of the same id forms a new
  // group and wakes the session.
  watcher.onSandboxStall({task, "again", [stalled] { return stalled->load(); }});
  watcher.tryWake(std::string(kSession));
  WaitWakeEnd();
  ASSERT_EQ(loop->Turns().size(), 1u);
  EXPECT_EQ(loop->Turns()[0].text,
            buildStallWakeText({summarizeSandboxBackgroundTask("again", task)}));
  unsub();
}

// Guards against a session that keeps waking itself, where each wake starts a task whose end
// causes the next wake.
TEST_F(WakeTest, AutomaticWakesStopAtTheDepthLimitUntilTheUsersOwnTurnEnds) {
  Build(true);
  auto [bg, unsub] = agent->ToolsRegistry()->SubscribeBackgroundEvents();
  BackgroundWakeWatcher watcher(*agent, bg);
  const std::string sid(kSession);
  auto wake_once = [&] {
    watcher.onSandboxDone({SandboxTask("sbg_1", "done", "", ""), ""});
    watcher.tryWake(sid);
  };
  for (int i = 0; i < bgWakeMaxDepth; ++i) {
    wake_once();
    WaitWakeEnd();
    // Signalled as a wake turn, so the depth is kept; 25 rounds bring it to bgWakeMaxDepth.
    watcher.onTurnDone({sid, true, false});
  }
  EXPECT_EQ(loop->Turns().size(), static_cast<size_t>(bgWakeMaxDepth));
  // Over the limit the group is removed and not kept for later, so the turn count stays at 25.
  wake_once();
  EXPECT_EQ(watcher.pendingGroups(kSession), nullptr) << "the 26th wake is discarded";
  EXPECT_EQ(loop->Turns().size(), static_cast<size_t>(bgWakeMaxDepth));

  // With isWake false this is the user's own turn, which resets the depth, and the next wake makes
  // 26 turns.
  watcher.onTurnDone({sid, false, false});
  wake_once();
  WaitWakeEnd();
  EXPECT_EQ(loop->Turns().size(), static_cast<size_t>(bgWakeMaxDepth) + 1);
  unsub();
}

// A refusal must undo the bookkeeping of the wake run but keep the task reports, or the results
// would be lost.
TEST_F(WakeTest, RefusedWakeIsForgottenAndItsGroupWaitsForTheNextTry) {
  Build(true);
  HookCalls hook;
  agent->SetWakeRunHook({[&](const std::string& op, const std::string&, const std::string&,
                             const std::string&) { hook.Add("start|" + op); },
                         [&](const std::string& op) { hook.Add("finish|" + op); }});
  // Without tracking the id list could be empty for another reason, and the later check for a
  // forgotten wake would prove nothing.
  auto release = agent->TrackBackgroundContinuations(kSession);
  auto [bg, unsub] = agent->ToolsRegistry()->SubscribeBackgroundEvents();
  BackgroundWakeWatcher watcher(*agent, bg);
  // The task's folder is gone by the time the wake runs, so the turn refuses to start.
  const std::string folder = home->Join("gone");
  ASSERT_FALSE(MkdirAll(folder, 0755));
  Result<std::string> reply = agent->ToolsRegistry()->startBackgroundTaskChecked(
      tools::WithSessionID(Background(), std::string(kSession)), "true", folder, nullptr, {}, {});
  ASSERT_TRUE(reply.ok()) << reply.err().Message();
  // The id is read from the reply text: 9 is the length of "Task ID: ", and the id runs to the end
  // of that line.
  const size_t at = reply->find("Task ID: ") + 9;
  Finish(reply->substr(at, reply->find('\n', at) - at));
  while (auto event = bg.TryRecv()) watcher.onLocalEvent(*event);
  // Removed after the task's end has been collected, so the group exists but its workspace does
  // not.
  ASSERT_FALSE(RemoveAll(folder));

  watcher.tryWake(std::string(kSession));
  std::vector<std::string> calls = hook.Get();
  ASSERT_EQ(calls.size(), 2u);
  // Skips the 6 characters of "start|".
  const std::string wake_id = calls[0].substr(6);
  EXPECT_TRUE(wake_id.starts_with("bgwake_")) << wake_id;
  EXPECT_EQ(calls[1], "finish|" + wake_id);
  EXPECT_EQ(State().WakeRunIDs, std::vector<std::string>{}) << "a refused wake is not tracked";
  ASSERT_NE(watcher.pendingGroups(kSession), nullptr) << "the group waits for the next try";
  EXPECT_EQ(watcher.pendingGroups(kSession)->size(), 1u);
  unsub();
  release();
}

// Checks the timing of retries and which refusals deserve one.
TEST(GoalRetryTest, DelaysDoubleUpToAMinuteAndHopelessRefusalsAreFinal) {
  using std::chrono::milliseconds;
  // The delay is 500 ms times two to the power of attempts: 6 gives 32000 ms, while 7 would give
  // 64000 ms and is capped at 60000 ms. 59 shows that a large count stays at the cap.
  const std::vector<std::pair<int, milliseconds>> delays = {
      {0, milliseconds(500)},   {1, milliseconds(1000)},  {2, milliseconds(2000)},
      {6, milliseconds(32000)}, {7, milliseconds(60000)}, {59, milliseconds(60000)},
  };
  for (const auto& [attempts, want] : delays) EXPECT_EQ(goalRetryDelay(attempts), want) << attempts;
  const std::vector<std::pair<Error, bool>> refusals = {
      {ErrAgentClosed, false},
      {NewError("op_id_conflict"), false},
      {NewError("session_not_found"), false},
      {NewError("session_archived"), false},
      {NewError("SESSION_BUSY"), true},
      {NewError("REMOTE_MAINTENANCE"), true},
  };
  for (const auto& [err, want] : refusals)
    EXPECT_EQ(goalSubmitRetryable(err), want) << err.Message();
}

// Goals that always want one more turn, with the id and text the test sets.
class FakeGoals : public GoalContinuations {
 public:
  // A fresh number per call gives each retry its own id, unless the test fixes nextID, in which
  // case the counter stands still.
  std::optional<protocol::OpUserTurn> goalContinuationOp(const std::string& sid) override {
    std::lock_guard lock(mu);
    protocol::OpUserTurn op;
    op.ID = nextID.empty() ? Sprintf("goal_%d", ++made) : nextID;
    op.SessionID = sid;
    op.Text = text;
    op.Channel = "background";
    op.PeerKind = "system";
    op.Params["goal_continuation"] = json::RawMessage("true");
    return op;
  }
  void blockRefusedGoal(const std::string& sid) override {
    std::lock_guard lock(mu);
    blocked.push_back(sid);
  }

  // Guards the fields below, which the test changes while the agent holds this object too.
  std::mutex mu;
  int made = 0;
  std::string nextID;
  std::string text = "continue the goal";
  std::vector<std::string> blocked;
};

// Walks one session through a refusal that passes, one that is final, and a run of refusals that
// uses up the retries.
TEST_F(WakeTest, RefusedGoalTurnIsRetriedUntilItRunsOrCannotSucceed) {
  auto fake = std::make_shared<FakeGoals>();
  goals = fake;
  Build(true);
  auto [bg, unsub] = agent->ToolsRegistry()->SubscribeBackgroundEvents();
  BackgroundWakeWatcher watcher(*agent, bg);
  const std::string sid(kSession);

  // Refused while the notebook clean-up holds the session: retried after half a second.
  auto [release_hold, held] = agent->acquireBioIdleCleanup(kSession);
  ASSERT_TRUE(held);
  // Ending the user's turn asks for goal_1, which is refused and leaves one retry scheduled.
  watcher.onTurnDone({sid, false, false});
  EXPECT_EQ(watcher.goalRetryAttempts(kSession), 1);
  release_hold();
  // One millisecond short of the 500 ms delay; the step must submit nothing, which the later id
  // goal_2 confirms.
  clock.Advance(std::chrono::milliseconds(499));
  watcher.onGoalRetryDue();
  EXPECT_TRUE(loop->Turns().empty()) << "not due yet";
  clock.Advance(std::chrono::milliseconds(1));
  watcher.onGoalRetryDue();
  const std::string ran = WaitWakeEnd("goal_");
  EXPECT_EQ(ran, "goal_2");
  ASSERT_EQ(loop->Turns().size(), 1u);
  EXPECT_EQ(loop->Turns()[0].text, "continue the goal");
  EXPECT_EQ(watcher.goalRetryAttempts(kSession), std::nullopt);

  // The same id for another text can never be admitted: no retry.
  {
    std::lock_guard lock(fake->mu);
    // Reuses the id that has just run, while the text differs.
    fake->nextID = ran;
    fake->text = "something else";
  }
  watcher.onTurnDone({sid, true, false});
  EXPECT_EQ(watcher.goalRetryAttempts(kSession), std::nullopt);

  // Sixty refusals in a row block the goal.
  {
    std::lock_guard lock(fake->mu);
    fake->nextID.clear();
  }
  auto [release_again, held_again] = agent->acquireBioIdleCleanup(kSession);
  ASSERT_TRUE(held_again);
  // The goalKick flag asks for a continuation directly; its refusal is attempt 1 of a new count.
  watcher.onTurnDone({sid, true, true});
  // Each pass advances by the longest delay, so the retry is due whatever its attempt number. The
  // 59 passes raise the count from 1 to 60, where a retry is still pending.
  for (int i = 1; i < goalRetryMaxAttempts; ++i) {
    clock.Advance(goalRetryMaxDelay);
    watcher.onGoalRetryDue();
  }
  EXPECT_EQ(watcher.goalRetryAttempts(kSession), goalRetryMaxAttempts);
  clock.Advance(goalRetryMaxDelay);
  // This due step finds the count at its maximum, so no further retry is scheduled and the goal is
  // blocked.
  watcher.onGoalRetryDue();
  EXPECT_EQ(watcher.goalRetryAttempts(kSession), std::nullopt);
  {
    std::lock_guard lock(fake->mu);
    // A single entry also shows that the earlier id conflict did not block the goal.
    EXPECT_EQ(fake->blocked, std::vector<std::string>{sid});
  }
  release_again();
  unsub();
}

}  // namespace
}  // namespace quelt::agent
