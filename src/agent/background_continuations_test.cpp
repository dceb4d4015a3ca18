/*
 * Checks how tracked wakes, the queued-wake query and the cleanup hold behave at their edges: no
 * watcher, a cancelled caller, a closed agent and a live run. The first test drives a hand-built
 * watcher on its own thread to cause wakes at known moments; the others go through the agent
 * itself.
 */
#include "agent/events/background_continuations.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/background_wake_watcher.h"
#include "agent/testing/wake_test_fixture.h"

namespace quelt::agent {
namespace {

using testing::kSession;
using testing::SandboxTask;
using ContinuationTest = testing::WakeTest;

TEST_F(ContinuationTest, WithoutARunningWatcherNothingIsQueuedAndTrackingIsShared) {
  Build(true);
  EXPECT_FALSE(agent->backgroundWakeWatcherActive());
  auto [bg, unsub] = agent->ToolsRegistry()->SubscribeBackgroundEvents();
  // With no watcher task running, the test can call this one's handlers directly without racing
  // another receiver.
  BackgroundWakeWatcher watcher(*agent, bg);
  const std::string sid(kSession);
  auto wake = [&] {
    watcher.onSandboxDone({SandboxTask("sbg_1", "done", "", ""), ""});
    // A direct call skips the wait for the debounce timer that onSandboxDone has just armed.
    watcher.tryWake(sid);
    return WaitWakeEnd();
  };

  wake();
  auto first = agent->TrackBackgroundContinuations(kSession);
  EXPECT_EQ(State(), (BackgroundContinuationState{}))
      << "a wake from before tracking is not listed, and no watcher answers the query";

  auto second = agent->TrackBackgroundContinuations(kSession);
  const std::string listed = wake();
  EXPECT_EQ(State().WakeRunIDs, std::vector<std::string>{listed});
  first();
  EXPECT_EQ(State().WakeRunIDs, std::vector<std::string>{}) << "one release ends both trackers";
  // The shared entry is gone, so recordTrackedWake finds nothing to append to, although second has
  // not been released.
  wake();
  EXPECT_EQ(State().WakeRunIDs, std::vector<std::string>{});
  second();
  unsub();
}

TEST_F(ContinuationTest, QueryEndsWithTheCallersContextOrTheAgent) {
  Build(false);
  while (!agent->backgroundWakeWatcherActive()) std::this_thread::yield();
  // The context is dead before the call, so the early ctx.Err() check has to answer; Select alone
  // could pick a ready send instead.
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  Result<BackgroundContinuationState> state =
      agent->BackgroundContinuationState(cancelled, kSession);
  ASSERT_FALSE(state.ok());
  EXPECT_TRUE(Is(state.err(), Canceled));

  agent->Close().IgnoreError();
  // Closing either refuses the query or ends the watcher that would answer it.
  state = agent->BackgroundContinuationState(Background(), kSession);
  // A watcher still marked active leads to the refusal or to its end; one already inactive skips
  // the query. In the successful cases WakeQueued stays false.
  EXPECT_TRUE(state.ok() ? !state->WakeQueued : state.err().Message() == "agent: closed");
}

TEST_F(ContinuationTest, BioIdleCleanupIsHeldOnceAndKeepsRunsOut) {
  Build(false);
  auto [release, granted] = agent->acquireBioIdleCleanup(kSession);
  ASSERT_TRUE(granted);
  EXPECT_FALSE(agent->acquireBioIdleCleanup(kSession).second) << "one hold per session";
  EXPECT_FALSE(agent->acquireBioIdleCleanup("../x").second) << "an invalid id is refused";

  auto op = std::make_unique<protocol::OpUserTurn>();
  op->ID = "run_busy";
  op->SessionID = std::string(kSession);
  op->Text = "hi";
  // The refusal arrives as an error event inside a successful reply, so both layers are checked.
  Result<EventPtr> answer = agent->Request(Background(), std::move(op));
  ASSERT_TRUE(answer.ok());
  const auto* refused = dynamic_cast<const protocol::EventError*>(answer->get());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Code, "SESSION_BUSY");
  EXPECT_EQ(refused->Message, "session is busy");

  release();
  release();
  auto [again, regranted] = agent->acquireBioIdleCleanup(kSession);
  EXPECT_TRUE(regranted) << "the release ends the hold, and a second call does nothing more";
  again();
}

TEST_F(ContinuationTest, BioIdleCleanupWaitsForALiveRun) {
  Build(false);
  // The blocked loop keeps the run live while the hold is requested.
  loop->block = true;
  auto op = std::make_unique<protocol::OpUserTurn>();
  op->ID = "run_live";
  op->SessionID = std::string(kSession);
  op->Text = "work";
  ASSERT_FALSE(agent->Request(Background(), std::move(op)).err());
  EXPECT_FALSE(agent->acquireBioIdleCleanup(kSession).second);

  // The interrupted run may take a moment to end, so the hold is asked for only once the session
  // is no longer busy.
  agent->InterruptSession(kSession);
  while (agent->IsSessionBusy(kSession)) std::this_thread::yield();
  auto [release, granted] = agent->acquireBioIdleCleanup(kSession);
  EXPECT_TRUE(granted);
  if (granted) release();
}

}  // namespace
}  // namespace quelt::agent
