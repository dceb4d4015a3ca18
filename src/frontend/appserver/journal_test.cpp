// The run journal's budgets, replay window, followers, expiry on a fake clock and snapshots.
#include "frontend/appserver/journal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace quelt::appserver {
namespace {

// Sets no UserID, so the journal does not wait for history and expires by time alone. The default
// origin keeps no snapshot.
activeChatRun ChatRun(std::string op, std::string origin = "local") {
  activeChatRun r;
  r.OpID = std::move(op);
  r.SessionID = "session_1";
  r.Origin = std::move(origin);
  r.StartedAt = 1234;
  return r;
}

// The id goes into the data only when given; snapshots merge neighbouring deltas only if their ids
// are equal.
UIEvent Delta(std::string text, std::string name = "text_delta", std::string id = "") {
  UIEvent ev;
  ev.Event = std::move(name);
  json::Value d = json::Value::object();
  d["text"] = std::move(text);
  if (!id.empty()) d["id"] = id;
  ev.Data = json::RawMessage(*json::Marshal(d));
  return ev;
}

UIEvent Done() {
  UIEvent ev;
  ev.Event = "done";
  return ev;
}

TEST(JournalTest, ReserveReplaySubscribeAndExpiry) {
  FakeClock clock;
  chatRunJournalManager m(clock);
  activeChatRun run = ChatRun("o1");
  run.Title = "t";
  ASSERT_FALSE(m.reserve(run));
  EXPECT_EQ(m.reserve(run).Message(), "chat run op_id already reserved");
  EXPECT_EQ(m.reserve(ChatRun("")).Message(), "chat run op_id is required");

  auto first = m.subscribe("o1", 0);
  ASSERT_EQ(first.replay.size(), 1u);
  // Pins the stored line byte for byte, with the title that only run_started carries and the
  // closing line feed.
  EXPECT_EQ(
      first.replay[0],
      R"({"data":{"started_at":1234},"event":"run_started","op_id":"o1","origin":"local","sequence":1,"session_id":"session_1","title":"t"})"
      "\n");
  first.cancel();
  first.cancel();  // twice is harmless

  ASSERT_TRUE(m.append("o1", Delta("a"), false));
  ASSERT_TRUE(m.append("o1", Delta("b"), false));
  struct Case {
    uint64_t after;
    std::string refusal;
    size_t replay;
  } cases[] = {{0, "", 3}, {3, "", 0}, {5, "cursor_ahead", 0}, {4, "cursor_ahead", 0}};
  for (const auto& c : cases) {
    auto sub = m.subscribe("o1", c.after);
    EXPECT_EQ(sub.refusal, c.refusal) << c.after;
    EXPECT_EQ(sub.replay.size(), c.replay) << c.after;
    EXPECT_EQ(sub.live.has_value(), c.refusal.empty()) << c.after;
    if (sub.cancel) sub.cancel();
  }
  EXPECT_EQ(m.subscribe("nope", 0).refusal, "run_not_resumable");

  auto live = m.subscribe("o1", 3);
  ASSERT_TRUE(m.append("o1", Done(), true));
  // The ending line was queued before the channel closed, so it can still be received afterwards.
  EXPECT_NE(live.live->TryRecv()->find(R"("event":"done")"), std::string::npos);
  EXPECT_FALSE(live.live->TryRecv());
  EXPECT_TRUE(live.live->Closed());
  EXPECT_FALSE(m.append("o1", Delta("late"), false));
  auto after = m.subscribe("o1", 0);
  EXPECT_TRUE(after.terminal);
  EXPECT_FALSE(after.live);
  EXPECT_EQ(after.replay.size(), 4u);

  clock.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(m.retainedRun("o1"));
  clock.Advance(std::chrono::seconds(1));
  // At exactly 300 s the journal counts as expired, and this call itself prunes it.
  EXPECT_EQ(m.subscribe("o1", 0).refusal, "run_not_resumable");
  EXPECT_EQ(m.totalBytes(), 0);
  EXPECT_FALSE(m.reserve(run));  // the op id is free again
}

// Journals that end at different times each expire 300 s after their own end, whichever way
// they ended, while a running one stays.
TEST(JournalTest, EachJournalExpiresOnItsOwnTime) {
  FakeClock clock;
  chatRunJournalManager m(clock);
  for (std::string op : {"early", "late", "broken", "running"})
    ASSERT_FALSE(m.reserve(ChatRun(op)));
  ASSERT_TRUE(m.append("early", Done(), true));
  clock.Advance(std::chrono::seconds(100));
  ASSERT_TRUE(m.append("late", Done(), true));
  clock.Advance(std::chrono::seconds(100));
  m.markFinishedWithoutTerminal("broken");
  struct Step {
    int advance;
    std::vector<std::string> retained;
  } steps[] = {
      {99, {"broken", "early", "late", "running"}},
      {1, {"broken", "late", "running"}},
      {99, {"broken", "late", "running"}},
      {1, {"broken", "running"}},
      {100, {"running"}},
      {1000, {"running"}},
  };
  // The clock already stands at 200 s. "early" ended at 0, "late" at 100 and "broken" at 200, so
  // they go at 300, 400 and 500. The first four steps check the second before and the very moment
  // of the first two expiries.
  int at = 200;
  for (const Step& step : steps) {
    clock.Advance(std::chrono::seconds(step.advance));
    at += step.advance;
    std::vector<std::string> retained;
    for (std::string op : {"broken", "early", "late", "running"}) {
      // retainedRun prunes before it looks, so asking is enough for an expiry to take effect.
      if (m.retainedRun(op)) retained.push_back(op);
    }
    EXPECT_EQ(retained, step.retained) << "at " << at << " s";
  }
  EXPECT_TRUE(m.append("running", Delta("still"), false));
}

TEST(JournalTest, RunBudgetEvictsOldestLinesAndLiveFollowersKeepUp) {
  FakeClock clock;
  journalBudgets b;
  b.maxRunBytes = 1000;
  chatRunJournalManager m(clock, b);
  ASSERT_FALSE(m.reserve(ChatRun("o1")));
  // The default queue holds 256 lines, so this follower can take all 20 without being read
  // meanwhile.
  auto live = m.subscribe("o1", 1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(m.append("o1", Delta(std::string(100, 'x')), false));
  // A delta line here is a little over 200 bytes, so only the last few fit into 1000.
  EXPECT_LE(m.totalBytes(), 1000);
  auto sub = m.subscribe("o1", 1);
  EXPECT_EQ(sub.refusal, "replay_window_exceeded");
  auto all = m.subscribe("o1", 0);
  EXPECT_EQ(all.refusal, "replay_window_exceeded");
  // Eviction shortens the replay window only; lines already queued for a live follower stay there.
  size_t got = 0;
  while (live.live->TryRecv()) ++got;
  EXPECT_EQ(got, 20u);
  // A resume from within the retained window works.
  auto tail = m.subscribe("o1", 20);
  EXPECT_EQ(tail.refusal, "");
  EXPECT_EQ(tail.replay.size(), 1u);
}

TEST(JournalTest, TotalBudgetEvictsTheLargestTerminalJournalFirst) {
  FakeClock clock;
  journalBudgets b;
  b.maxTotalBytes = 3000;
  chatRunJournalManager m(clock, b);
  for (std::string op : {"small", "big", "running"}) ASSERT_FALSE(m.reserve(ChatRun(op)));
  ASSERT_TRUE(m.append("small", Delta(std::string(200, 's')), true));
  ASSERT_TRUE(m.append("big", Delta(std::string(600, 'b')), false));
  ASSERT_TRUE(m.append("big", Delta(std::string(600, 'b')), true));
  ASSERT_TRUE(m.append("running", Delta(std::string(700, 'r')), false));
  int64_t before = m.totalBytes();
  ASSERT_LE(before, 3000);
  // This line breaks the 3000 byte budget. "running" now holds the most text, two deltas of 700
  // against two of 600 in "big", but ended journals are evicted before running ones, and the
  // larger of them first.
  ASSERT_TRUE(m.append("running", Delta(std::string(700, 'r')), false));
  // The oldest line of "big" went; "small" and the running journal kept theirs.
  EXPECT_EQ(m.subscribe("big", 0).refusal, "replay_window_exceeded");
  EXPECT_EQ(m.subscribe("small", 0).refusal, "");
  EXPECT_EQ(m.subscribe("running", 0).replay.size(), 3u);
  EXPECT_LE(m.totalBytes(), 3000);
}

TEST(JournalTest, AFollowerThatFallsBehindIsDroppedAlone) {
  chatRunJournalManager m;
  ASSERT_FALSE(m.reserve(ChatRun("o1")));
  auto slow = m.subscribe("o1", 1);
  auto fast = m.subscribe("o1", 1);
  // One line more than the queue of 256 holds: "slow" is not read and fails on the 257th, while
  // "fast" is emptied each round.
  for (int i = 0; i < 257; ++i) {
    ASSERT_TRUE(m.append("o1", Delta("d"), false));
    ASSERT_TRUE(fast.live->TryRecv());
  }
  EXPECT_TRUE(slow.live->Closed());
  EXPECT_EQ(slow.live->Len(), 256u);
  EXPECT_FALSE(fast.live->Closed());
  fast.cancel();
  EXPECT_TRUE(fast.live->Closed());
}

TEST(JournalTest, BrokenJournals) {
  FakeClock clock;
  chatRunJournalManager m(clock);
  ASSERT_FALSE(m.reserve(ChatRun("open")));
  ASSERT_FALSE(m.reserve(ChatRun("ended")));
  ASSERT_TRUE(m.append("ended", Done(), true));
  ASSERT_FALSE(m.reserve(ChatRun("final")));
  ASSERT_TRUE(m.beginFinalization("final"));
  m.markFinishedWithoutTerminal("final");  // a finalizing journal is left alone
  EXPECT_EQ(m.subscribe("final", 0).refusal, "");
  // Reserved as broken without a reason, so the default one is reported.
  ASSERT_FALSE(m.reserveBroken("", ChatRun("answer", "approval")));
  EXPECT_EQ(m.subscribe("answer", 0).refusal, "run_not_resumable");
  EXPECT_TRUE(m.needsDetachedReconciliation("answer"));

  auto live = m.subscribe("open", 1);
  // Breaks the finalizing "final" too, unlike markFinishedWithoutTerminal, but not "ended", whose
  // journal is complete.
  m.markAllBroken("");
  EXPECT_TRUE(live.live->Closed());
  EXPECT_EQ(m.subscribe("open", 0).refusal, "source_event_gap");
  EXPECT_EQ(m.subscribe("final", 0).refusal, "source_event_gap");
  EXPECT_EQ(m.subscribe("ended", 0).refusal, "");
  EXPECT_FALSE(m.append("open", Delta("x"), false));

  // A value that cannot be encoded breaks the journal, which then expires like any other.
  ASSERT_FALSE(m.reserve(ChatRun("nan")));
  UIEvent bad = Delta("x");
  bad.EncodeError = NewError("json: unsupported value: NaN");
  // append still returns true, since the journal was open and took the event; the break shows at
  // the next subscribe.
  ASSERT_TRUE(m.append("nan", bad, false));
  EXPECT_EQ(m.subscribe("nan", 0).refusal, "event_encoding_failed");
  clock.Advance(std::chrono::seconds(300));
  EXPECT_FALSE(m.retainedRun("nan"));

  m.close();
  EXPECT_FALSE(m.append("x", Delta("x"), false));
}

TEST(JournalTest, WebJournalWaitsForItsHistory) {
  FakeClock clock;
  chatRunJournalManager m(clock);
  activeChatRun run = ChatRun("w1");
  // A user id makes the journal wait for its history, which holds off pruning once finalization
  // has begun.
  run.UserID = "u1";
  ASSERT_FALSE(m.reserve(run));
  EXPECT_TRUE(m.historyPending("w1"));
  ASSERT_TRUE(m.beginFinalization("w1"));
  ASSERT_TRUE(m.append("w1", Done(), true));
  // Far past the 300 s expiry, so only the unconfirmed history keeps the journal. After the
  // confirmation the next pruning call removes it.
  clock.Advance(std::chrono::seconds(1000));
  EXPECT_TRUE(m.retainedRun("w1"));
  m.confirmSessionHistory("u1", "session_1");
  EXPECT_FALSE(m.retainedRun("w1"));
}

TEST(JournalTest, SnapshotFoldsDeltas) {
  chatRunJournalManager m;
  ASSERT_FALSE(m.reserve(ChatRun("d1", "detached")));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(m.append("d1", Delta(std::to_string(i % 10)), false));
  ASSERT_TRUE(m.append("d1", Delta("a", "subagent_delta", "s1"), false));
  ASSERT_TRUE(m.append("d1", Delta("b", "subagent_delta", "s1"), false));
  ASSERT_TRUE(m.append("d1", Delta("c", "subagent_delta", "s2"), false));
  ASSERT_TRUE(m.append("d1", Done(), true));
  auto [reply, refusal] = m.snapshot("d1");
  ASSERT_EQ(refusal, "");
  // run_started is 1, the 100 text deltas are 2 to 101, the three subagent deltas 102 to 104, and
  // done is 105.
  EXPECT_EQ(reply.Sequence, 105u);
  EXPECT_TRUE(reply.Terminal);
  // run_started, one merged text, one item for "s1", one for "s2", and done.
  ASSERT_EQ(reply.Events.size(), 5u);
  json::Value text;
  ASSERT_FALSE(json::Unmarshal(reply.Events[1].bytes, &text));
  std::string want;
  for (int i = 0; i < 100; ++i) want += std::to_string(i % 10);
  EXPECT_EQ(text["data"]["text"], want);
  // The merged item carries the sequence of its last delta, not of its first.
  EXPECT_EQ(text["sequence"], 101);
  json::Value sub;
  ASSERT_FALSE(json::Unmarshal(reply.Events[2].bytes, &sub));
  EXPECT_EQ(sub["data"]["text"], "ab");

  ASSERT_FALSE(m.reserve(ChatRun("l1")));
  EXPECT_EQ(m.snapshot("l1").second, "run_not_resumable");

  journalBudgets b;
  b.maxRunSnapshotBytes = 2000;
  chatRunJournalManager small(RealClock(), b);
  ASSERT_FALSE(small.reserve(ChatRun("s1", "schedule")));
  // run_started and the first delta are charged about 1860 of the 2000 bytes, 512 of overhead for
  // each included. The second delta would add 400, twice its text, so the snapshot is dropped.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(small.append("s1", Delta(std::string(200, 'x')), false));
  EXPECT_EQ(small.snapshot("s1").second, "replay_window_exceeded");
  // The stored lines have their own budget and keep run_started and the ten deltas.
  EXPECT_EQ(small.subscribe("s1", 0).replay.size(), 11u);
  EXPECT_EQ(small.totalSnapshotBytes(), 0);
}

}  // namespace
}  // namespace quelt::appserver

namespace quelt::appserver {
namespace {

TEST(ActiveChatRunTest, AwaitsAdmissionForItsFirstTwoMinutes) {
  FakeClock clock;
  activeChatRun run;
  EXPECT_FALSE(run.awaitingAdmission(clock.Now()));  // built from durable records
  run.reservedAt = clock.Now();
  // The limit is exclusive: 119 s after the reservation the run still waits, at exactly 120 s it
  // no longer does.
  EXPECT_TRUE(run.awaitingAdmission(clock.Now().Add(std::chrono::seconds(119))));
  EXPECT_FALSE(run.awaitingAdmission(clock.Now().Add(std::chrono::seconds(120))));
  run.OpID = "o";
  run.SessionID = "s";
  run.Origin = "local";
  run.AgentSessionID = "u_s";
  run.UserID = "u";
  // The agent session id and the user id are set above, yet must stay out of the JSON.
  EXPECT_EQ(*json::Marshal(run),
            R"({"op_id":"o","session_id":"s","origin":"local","started_at":0})");
  EXPECT_EQ(run.agentSessionID(), "u_s");
}

}  // namespace
}  // namespace quelt::appserver
