// The registry of active runs and the recorder's rules for the lines and the one terminal line of
// a run, driven event by event.
#include "frontend/appserver/chat_runs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/run_records.h"
#include "protocol/turn_events.h"

namespace quelt::appserver {
namespace {

// Every run made here belongs to session_1, so the session-wide calls in the tests see all of them
// at once.
activeChatRun NewRun(std::string op, std::string origin = "local") {
  activeChatRun r;
  r.OpID = std::move(op);
  r.SessionID = "session_1";
  r.Origin = std::move(origin);
  return r;
}

// The event names of a journal, after its run_started line.
std::vector<std::string> Names(ChatRuns& runs, const std::string& op) {
  std::vector<std::string> out;
  // The second argument is the number of lines already seen: 1 skips run_started, while the tests
  // that pass 0 get the whole journal from its first line.
  auto sub = runs.journals().subscribe(op, 1);
  for (const auto& line : sub.replay) {
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(line, &v));
    out.push_back(v["event"].get<std::string>());
  }
  if (sub.cancel) sub.cancel();
  // The marker makes a missing terminal line part of the compared list, so a case can require that
  // the run has not ended.
  if (!sub.terminal) out.push_back("<open>");
  return out;
}

// The registry entry and the journal have separate lives: finishing a run removes the entry at
// once, while the retained journal keeps the op id reserved.
TEST(ActiveRunRegistryTest, RegisterRelabelFinish) {
  FakeClock clock;
  ChatRuns runs({.Mode = "server", .RunClock = &clock});
  ASSERT_FALSE(runs.startActiveChatRun(NewRun("a")));
  // The refused second registration must leave the first run untouched, so the origin is still
  // "local" and not "detached".
  EXPECT_EQ(runs.startActiveChatRun(NewRun("a", "detached")).Message(),
            "chat run op_id already reserved");
  EXPECT_EQ(runs.activeChatRunFor("a")->Origin, "local");
  // An empty origin is ignored rather than stored; only a non-empty one relabels the run.
  runs.updateActiveChatRunOrigin("a", "");
  EXPECT_EQ(runs.activeChatRunFor("a")->Origin, "local");
  runs.updateActiveChatRunOrigin("a", "background");
  EXPECT_EQ(runs.activeChatRunFor("a")->Origin, "background");
  EXPECT_TRUE(runs.unadmittedRunHolds(clock.Now(), *runs.activeChatRunFor("a")));

  // An approval run is registered although its journal refuses followers, so the session counts
  // two runs, "a" and "ok".
  ASSERT_FALSE(runs.startActiveChatRun(NewRun("ok", "approval")));
  EXPECT_EQ(runs.journals().subscribe("ok", 0).refusal, "run_not_resumable");
  EXPECT_EQ(runs.activeChatRunOpIDsForSession("session_1").size(), 2u);

  runs.finishActiveChatRun("a");
  EXPECT_FALSE(runs.activeChatRunFor("a"));
  EXPECT_EQ(runs.journals().subscribe("a", 0).refusal, "run_finished_without_terminal");
  // The journal is still retained, so the op id stays taken.
  EXPECT_EQ(runs.startActiveChatRun(NewRun("a")).Message(), "chat run op_id already reserved");
  // The journal of "a" is already finished, so the hold now rests on the reservation time alone:
  // it holds at 0 s and is gone at 120 s. The exact limit between the two is not checked.
  activeChatRun stale = NewRun("a");
  stale.reservedAt = clock.Now();
  EXPECT_TRUE(runs.unadmittedRunHolds(clock.Now(), stale));
  EXPECT_FALSE(runs.unadmittedRunHolds(clock.Now().Add(std::chrono::seconds(120)), stale));

  // A journal that is not registered is still marked.
  ASSERT_FALSE(runs.journals().reserve(NewRun("loose")));
  runs.finishActiveChatRun("loose");
  EXPECT_EQ(runs.journals().subscribe("loose", 0).refusal, "run_finished_without_terminal");

  // Only "ok" is still registered here, because "a" was finished above and "loose" had a journal
  // but no registry entry.
  runs.finishActiveChatRunsForSession("session_1");
  EXPECT_TRUE(runs.activeChatRunOpIDsForSession("session_1").empty());
}

// The op id goes into both the event and its run record. An empty one leaves both for the case
// loop to fill in.
std::shared_ptr<protocol::EventRunState> State(std::string op, std::string state, uint64_t revision,
                                               bool active = false) {
  auto e = std::make_shared<protocol::EventRunState>();
  e->ID = op;
  e->Run.RunID = op;
  e->Run.SessionID = "session_1";
  e->Run.State = std::move(state);
  e->Run.Revision = revision;
  e->Run.ExecutionActive = active;
  e->Run.StartedAt = 99;
  return e;
}

TEST(JournalRecorderTest, TerminalLineRules) {
  protocol::EventTurnComplete plain_end;
  plain_end.CompletedAt = 5;
  plain_end.Outcome = "completed";
  protocol::EventTurnComplete usage_end = plain_end;
  // An engaged usage, even with default values, is what puts a "result" line before "done";
  // plain_end leaves it unset and gets "done" alone.
  usage_end.Usage.emplace();
  protocol::EventAgentMessageDelta delta;
  delta.Delta = "x";
  // The loop overwrites the event's ID but keeps this RunID, so the event reaches the journal of
  // "op" while describing another run. It is recorded there but must not end "op".
  auto other = State("other", "completed", 3);
  auto finished = State("", "completed", 3);
  auto revision0 = State("", "completed", 0);
  auto executing = State("", "completed", 3, true);

  struct Case {
    std::string name;
    std::vector<const protocol::Event*> events;
    std::vector<std::string> want;
  } cases[] = {
      {"turn end", {&delta, &plain_end}, {"text_delta", "done"}},
      {"turn end with usage", {&usage_end}, {"result", "done"}},
      {"finished run state", {finished.get()}, {"run_state", "done"}},
      {"revision 0", {revision0.get()}, {"run_state", "<open>"}},
      {"still executing", {executing.get()}, {"run_state", "<open>"}},
      {"another run's state", {other.get()}, {"run_state", "<open>"}},
      {"a second end adds nothing", {&plain_end, &usage_end}, {"done"}},
  };
  for (auto& c : cases) {
    // Each case needs its own registry, since they all use the op id "op" and it stays reserved
    // while its journal is retained.
    ChatRuns runs({.Mode = "desktop"});
    ASSERT_FALSE(runs.startActiveChatRun(NewRun("op")));
    for (const protocol::Event* e : c.events) {
      // The events of the table carry the run's op id; copies keep the table's records intact.
      if (auto* rs = dynamic_cast<const protocol::EventRunState*>(e)) {
        protocol::EventRunState copy = *rs;
        copy.ID = "op";
        // Only an empty RunID is filled; replacing "other" as well would turn that case into an
        // ordinary finished run.
        if (copy.Run.RunID.empty()) copy.Run.RunID = "op";
        runs.recordChatRunJournalEvent(copy);
      } else if (auto* tc = dynamic_cast<const protocol::EventTurnComplete*>(e)) {
        protocol::EventTurnComplete copy = *tc;
        copy.ID = "op";
        runs.recordChatRunJournalEvent(copy);
      } else if (auto* d = dynamic_cast<const protocol::EventAgentMessageDelta*>(e)) {
        protocol::EventAgentMessageDelta copy = *d;
        copy.ID = "op";
        runs.recordChatRunJournalEvent(copy);
      }
    }
    EXPECT_EQ(Names(runs, "op"), c.want) << c.name;
  }
}

TEST(JournalRecorderTest, UnregisteredEventsAndDetachedRuns) {
  ChatRuns runs({.Mode = "server"});
  protocol::EventAgentMessageDelta stray;
  // Neither an unknown op id nor an empty one may create a journal, so the total stays at 0 bytes.
  stray.ID = "nobody";
  runs.recordChatRunJournalEvent(stray);
  stray.ID = "";
  runs.recordChatRunJournalEvent(stray);
  EXPECT_EQ(runs.journals().totalBytes(), 0);

  ASSERT_FALSE(runs.startActiveChatRun(NewRun("d", "detached")));
  protocol::EventTurnComplete end;
  end.ID = "d";
  end.Usage.emplace();
  end.CompletedAt = 7;
  runs.recordChatRunJournalEvent(end);
  // The terminal line also takes the detached run out of the registry, with no call to
  // finishActiveChatRun, while its journal can still be replayed.
  EXPECT_FALSE(runs.activeChatRunFor("d"));
  auto sub = runs.journals().subscribe("d", 0);
  // The three lines are run_started, result and done, the last one carrying the event's completion
  // time of 7.
  ASSERT_EQ(sub.replay.size(), 3u);
  EXPECT_NE(sub.replay[2].find(R"({"completed_at":7,"data":null,"event":"done")"),
            std::string::npos);
  // An event that arrives after the end adds nothing, so "done" remains the last line a follower
  // sees.
  protocol::EventAgentMessageDelta late;
  late.ID = "d";
  runs.recordChatRunJournalEvent(late);
  EXPECT_EQ(runs.journals().subscribe("d", 0).replay.size(), 3u);
}

TEST(JournalRecorderTest, DesktopWechatRunAndCatalogue) {
  ChatRuns runs({.Mode = "desktop"});
  auto [signal, unsubscribe] = runs.accountCatalog().subscribe(kDesktopSessionCatalog);
  protocol::EventExternalSessionChanged ext;
  ext.ID = "wechat_op";
  ext.SessionID = "wechat_s";
  ext.Text = "hello";
  runs.recordChatRunJournalEvent(ext);  // no agent: the start marker is not sent
  EXPECT_EQ(runs.activeChatRunFor("wechat_op")->Origin, "wechat");
  // Receiving also empties the one-slot channel; otherwise the check after the second event could
  // pass on this first signal.
  EXPECT_TRUE(signal.TryRecv());
  // The start marker is fed in by hand and becomes the "incoming_run" line, which follows the
  // run_started line holding the text "hello".
  protocol::EventChatRunStarted started;
  started.ID = "wechat_op";
  runs.recordChatRunJournalEvent(started);
  auto sub = runs.journals().subscribe("wechat_op", 0);
  ASSERT_EQ(sub.replay.size(), 2u);
  EXPECT_NE(sub.replay[0].find(R"("message":"hello")"), std::string::npos);
  EXPECT_NE(sub.replay[1].find(R"("event":"incoming_run")"), std::string::npos);
  sub.cancel();
  runs.recordChatRunJournalEvent(ext);  // registered again: nothing, but the signal
  EXPECT_TRUE(signal.TryRecv());
  // The counter rises with both events, even though the second one registers no run.
  EXPECT_EQ(runs.accountCatalog().version(kDesktopSessionCatalog), 2u);
  unsubscribe();
}

TEST(JournalRecorderTest, SSHAlias) {
  // The unpadded text decodes in two groups: "aG9z" gives "hos" and "dA" gives "t".
  EXPECT_EQ(sshAliasFromDeviceID("ssh:aG9zdA"), std::make_pair(std::string("host"), true));
  // The space and the exclamation mark are outside the Base64 alphabet, so the text after the
  // prefix is returned unchanged.
  EXPECT_EQ(sshAliasFromDeviceID("ssh:not base64!"),
            std::make_pair(std::string("not base64!"), true));
  // An empty alias and a foreign prefix both report false.
  EXPECT_FALSE(sshAliasFromDeviceID("ssh:").second);
  EXPECT_FALSE(sshAliasFromDeviceID("relay:x").second);
}

}  // namespace
}  // namespace quelt::appserver

namespace quelt::appserver {
namespace {

TEST(WakeRunHookTest, ReplayableWakeRunGoesFiveSecondsAfterItsFinish) {
  FakeClock clock;
  auto runs = std::make_shared<ChatRuns>(ChatRuns::Options{.Mode = "desktop", .RunClock = &clock});
  // The two ids differ in their prefix, and only the "bgwake_" one makes the run replayable.
  runs->wakeRunStarted("bgwake_1", "session_1", "", "done in background");
  runs->wakeRunStarted("wake_2", "session_1", "", "m");
  auto bg = runs->activeChatRunFor("bgwake_1");
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->Origin, "background");
  EXPECT_TRUE(bg->Replayable);
  EXPECT_EQ(bg->Title, "后台任务完成");
  EXPECT_FALSE(runs->activeChatRunFor("wake_2")->Replayable);
  // A replayable background run keeps a snapshot; a plain one does not.
  EXPECT_EQ(runs->journals().snapshot("bgwake_1").second, "");
  EXPECT_EQ(runs->journals().snapshot("wake_2").second, "run_not_resumable");

  runs->wakeRunFinished("bgwake_1");
  // The run is still listed at 4999 ms and gone at exactly 5000 ms, which pins the delay from both
  // sides.
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(runs->activeChatRunFor("bgwake_1"));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(runs->activeChatRunFor("bgwake_1"));

  runs->scheduleRunStarted("sched_1", "session_2", "daily", "run it");
  EXPECT_EQ(runs->activeChatRunFor("sched_1")->Origin, "schedule");
  // A schedule run leaves the registry at once: the clock is not advanced before the check.
  runs->scheduleRunFinished("sched_1");
  EXPECT_FALSE(runs->activeChatRunFor("sched_1"));
}

}  // namespace
}  // namespace quelt::appserver
