/*
 * Checks the session store binding: messages and activity must survive a reopened store, holds are
 * judged state by state, and the collection loop runs under a fake clock. An Error tests true on
 * failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "agent/turn/session_store.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/testing/session_store_test_fixture.h"
#include "base/chan.h"
#include "base/task.h"

namespace quelt::agent {
namespace {

using SessionStoreBindingTest = testing::SessionStoreTest;

TEST_F(SessionStoreBindingTest, TurnInputIsStoredBeforeTheTurnRuns) {
  provider::Message input;
  input.Role = "user";
  input.Content = "hello";
  ASSERT_FALSE(persistTurnInput(ctx_, *Open("session_turn"), input));
  Reopen();
  std::vector<provider::Message> stored = Open("session_turn")->ArchivedMessages(ctx_);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Content, "hello");
  // The test sets no timestamp, so a positive one was filled in on the way to the store.
  EXPECT_GT(stored[0].Timestamp, 0);
}

TEST_F(SessionStoreBindingTest, ActivityIsRecordedForValidIDsOnly) {
  ASSERT_FALSE(
      recordSessionActivity(ctx_, *manager_, "session_act", "run:run_1", 1700000000000, "run_1"));
  Reopen();
  session::SessionMetadata md = Open("session_act")->Metadata();
  EXPECT_EQ(md.ActivityAt, 1700000000000);
  EXPECT_EQ(md.ActivityRunID, "run_1");

  // An empty id, a parent path and an id with a slash must all be refused.
  for (std::string_view bad : {"", "../escape", "a/b"}) {
    EXPECT_TRUE(recordSessionActivity(ctx_, *manager_, bad, "run:r", 1, "r")) << bad;
  }
}

// The braces fill runState, executing, toolWork and blockingError in that order. The last three
// rows set one flag each on a completed run, so each flag alone must hold the session.
TEST(SessionHoldTest, OnlyQuietRunsLetTheirSessionGo) {
  struct Case {
    SessionHold hold;
    bool releasable;
  } cases[] = {
      {{"completed"}, true},
      {{"failed"}, true},
      {{"active"}, false},
      {{"paused"}, false},
      {{"stopping"}, false},
      {{"awaiting_approval"}, false},
      {{"awaiting_ask_user"}, false},
      {{"completed", true}, false},
      {{"completed", false, true}, false},
      {{"completed", false, false, true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionHoldReleasable(c.hold), c.releasable)
        << c.hold.runState << c.hold.executing << c.hold.toolWork << c.hold.blockingError;
  }
}

TEST_F(SessionStoreBindingTest, CacheCollectionRunsEveryIntervalUntilCancelled) {
  FakeClock clock;
  // TrySend into a buffer of eight keeps the collection loop from waiting on the test.
  Chan<int> rounds(8);
  auto [ctx, cancel] = WithCancel(ctx_);
  TaskGroup tasks;
  tasks.Go([&, gc_ctx = ctx] {
    RunSessionCacheGC(gc_ctx, *manager_, clock, [&rounds] { rounds.TrySend(1); });
  });
  // Waits until the loop sits on its ticker; time advanced before the ticker exists would not
  // count towards the first round.
  ASSERT_FALSE(clock.BlockUntilWaiters(1, ctx_));
  // 59 seconds must bring no round; the one second after it completes the interval of 60.
  clock.Advance(kSessionCacheGCInterval - std::chrono::seconds(1));
  EXPECT_FALSE(rounds.TryRecv().has_value());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(rounds.Recv(ctx_).has_value());
  clock.Advance(kSessionCacheGCInterval);
  EXPECT_TRUE(rounds.Recv(ctx_).has_value());
  // The loop ends only with its context, so Wait would hang without this.
  cancel();
  tasks.Wait();
}

}  // namespace
}  // namespace quelt::agent
