/*
 * Exercises the reminder cycle as a loop would run it: compute the pending messages, record them,
 * and compute again on the grown history. The Call helper does one such round, so the state under
 * test lives in the history vector and in the changes a test makes to its LoopConfig. Times are
 * passed in rather than read from the clock, which makes the interval checks exact. Other tests
 * feed hand-made messages straight to the parsing, pointer and skill functions.
 */
#include "agent/loop/persistent_reminders.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/loop/system_reminder.h"
#include "localization/localization.h"

namespace quelt::agent {
namespace {

using provider::Message;

// This is 2023-11-14T22:13:20Z, the stamp the first test expects in the time reminder.
const Time kStart = Time::Unix(1700000000, 0);

Message User(std::string text) { return Message{.Role = "user", .Content = std::move(text)}; }

// Returns the raw JSON bytes, so a recorded kind keeps its quotes and expected values are written
// like R"("time")".
std::string Kind(const Message& m) {
  auto it = m.Metadata.find("reminder_kind");
  return it == m.Metadata.end() ? "" : it->second.bytes;
}

// Keeps the order of the messages, so comparisons check the sending order as well as the kinds.
std::vector<std::string> Kinds(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const Message& m : ms)
    out.push_back(Kind(m) + (metadataFlag(m, "reminder_closed") ? " closed" : ""));
  return out;
}

// One model call: the pending reminders are recorded into the history.
std::vector<Message> Call(LoopConfig& cfg, std::vector<Message>& history, Time now) {
  // pendingReminders must read the history before it grows; a repeated Call then shows what is
  // still considered due.
  std::vector<Message> pending = pendingReminders(cfg, history, now);
  EXPECT_FALSE(recordReminders(Background(), cfg, history, pending));
  return pending;
}

// Yields three reminders: the request, the time and the language. The fixed UTC location keeps the
// stamp independent of the host's zone, and there is no session, so no goal can appear.
LoopConfig Config() {
  LoopConfig cfg;
  cfg.TimeReminder = TimeReminderConfig{.Enabled = true, .location = Location::UTC()};
  cfg.ResponseLanguage = "en";
  cfg.activeTaskRequest = "build it";
  return cfg;
}

TEST(PersistentRemindersTest, FirstCallStatesTheSetAndTheSecondNothing) {
  LoopConfig cfg = Config();
  std::vector<Message> history = {User("build it")};
  std::vector<Message> first = Call(cfg, history, kStart);
  EXPECT_EQ(Kinds(first),
            (std::vector<std::string>{R"("active_task")", R"("time")", R"("language")"}));
  EXPECT_EQ(first[1].Content,
            "<system-reminder>\n[CURRENT TIME] It is 2023-11-14T22:13:20Z (UTC). This is ambient "
            "metadata for your reference only. Do not acknowledge, repeat, or mention it in your "
            "reply unless the user explicitly asks what time it is.\n</system-reminder>");
  // The configured "en" is normalized to "en-US" before the text is built.
  EXPECT_EQ(first[2].Content, "<system-reminder>\n" + localization::ResponseReminder("en-US") +
                                  "\n</system-reminder>");
  for (const Message& m : first) {
    EXPECT_EQ(m.Role, "user");
    EXPECT_TRUE(metadataFlag(m, "loop_synthetic_reminder"));
    EXPECT_EQ(m.Metadata.at("reminder_at").bytes, "1700000000");
  }
  // At 299 seconds the time is still inside its 300-second window. Recorded reminders have the
  // user role too, and this result also depends on their not starting a new user turn.
  EXPECT_TRUE(Call(cfg, history, kStart.Add(std::chrono::seconds(299))).empty());
  // Five minutes on, only the time is said again.
  EXPECT_EQ(Kinds(Call(cfg, history, kStart.Add(std::chrono::seconds(300)))),
            (std::vector<std::string>{R"("time")"}));
}

TEST(PersistentRemindersTest, TimeRepeatsInANewUserTurnAndReadsStoredFloats) {
  LoopConfig cfg = Config();
  std::vector<Message> history = {User("build it")};
  Call(cfg, history, kStart);
  for (Message& m : history) {
    if (auto it = m.Metadata.find("reminder_at"); it != m.Metadata.end()) {
      // Rewrites the stored integer as a float of the same value, 1700000000. If it could not be
      // read, the time would be repeated in the next check, so the empty result shows that it was.
      it->second = json::RawMessage("1.7e9");
    }
  }
  EXPECT_TRUE(Call(cfg, history, kStart.Add(std::chrono::seconds(10))).empty());
  // Only 10 seconds have passed since the last check, well within the window, so the repeat comes
  // from the new turn alone.
  history.push_back(User("next question"));
  EXPECT_EQ(Kinds(Call(cfg, history, kStart.Add(std::chrono::seconds(20)))),
            (std::vector<std::string>{R"("time")"}));
}

TEST(PersistentRemindersTest, ReadsStoredTimes) {
  // A want of 0 stands for the zero time, which covers zero, negative and unreadable values.
  struct Case {
    const char* raw;
    int64_t want;
  } cases[] = {{"1700000000", 1700000000},
               {"1700000000.9", 1700000000},
               {R"("1700000000")", 1700000000},
               {"0", 0},
               {"-5", 0},
               {"true", 0},
               {R"("soon")", 0}};
  for (const Case& c : cases) {
    Time t = reminderTime(json::RawMessage(c.raw));
    // The zero time is mapped to 0 explicitly so that the comparison does not depend on what
    // Unix() returns for it.
    EXPECT_EQ(t.IsZero() ? 0 : t.Unix(), c.want) << c.raw;
  }
}

TEST(PersistentRemindersTest, PlanModeClosesTaskRemindersAndLeavingItClosesPlanMode) {
  LoopConfig cfg = Config();
  // Time and language are switched off so that only the kinds affected by plan mode appear in the
  // lists.
  cfg.TimeReminder.Enabled = false;
  cfg.ResponseLanguage = "";
  cfg.taskProgress = {{.Subject = "a", .Status = "pending"}};
  // With a request bound, the task list is included only when it is marked current.
  cfg.taskProgressCurrent = true;
  cfg.finalizeReason = "[NO NEW PROGRESS] 4 tool batches repeated";
  std::vector<Message> history = {User("build it")};
  EXPECT_EQ(Kinds(Call(cfg, history, kStart)),
            (std::vector<std::string>{R"("task_progress")", R"("active_task")",
                                      R"("nudge:NO NEW PROGRESS")"}));

  cfg.PlanMode = true;
  // Three closing notes come first, sorted by kind, and plan_mode follows as the only member of
  // the new set. That is why the plan text is looked up at position 3.
  std::vector<Message> entering = Call(cfg, history, kStart);
  EXPECT_EQ(Kinds(entering), (std::vector<std::string>{
                                 R"("active_task" closed)", R"("nudge:NO NEW PROGRESS" closed)",
                                 R"("task_progress" closed)", R"("plan_mode")"}));
  EXPECT_EQ(entering[0].Content,
            "<system-reminder>\n[CURRENT USER REQUEST] The earlier reminder with this label no "
            "longer applies. Do not act on it unless the current request calls for it.\n"
            "</system-reminder>");
  EXPECT_NE(entering[1].Content.find("[NO NEW PROGRESS] The earlier"), std::string::npos);
  EXPECT_NE(entering[3].Content.find(kPlanModeReminderText), std::string::npos);

  cfg.PlanMode = false;
  // The nudge was closed on entering plan mode, so clearing its text now produces no second
  // closing note.
  cfg.finalizeReason.clear();
  std::vector<Message> leaving = Call(cfg, history, kStart);
  // The task list and the request have not changed, yet both are stated again, because the latest
  // record of each is a closing note.
  EXPECT_EQ(Kinds(leaving), (std::vector<std::string>{R"("plan_mode" closed)", R"("task_progress")",
                                                      R"("active_task")"}));
  EXPECT_NE(leaving[0].Content.find("[PLAN MODE] The earlier reminder"), std::string::npos);
  EXPECT_TRUE(Call(cfg, history, kStart).empty());
}

TEST(PersistentRemindersTest, TaskListOfAnEarlierRequestIsLeftOutWhileARequestIsBound) {
  LoopConfig cfg;
  cfg.taskProgress = {{.Subject = "old step", .Status = "pending"}};
  // taskProgressCurrent keeps its default here, so the bound request is what suppresses the old
  // list; clearing the request brings it back.
  cfg.activeTaskRequest = "new request";
  std::vector<std::string> kinds;
  for (const keyedReminder& r : persistentReminders(cfg, {}, kStart)) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"active_task"}));
  cfg.activeTaskRequest.clear();
  kinds.clear();
  for (const keyedReminder& r : persistentReminders(cfg, {}, kStart)) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"task_progress"}));
}

TEST(PersistentRemindersTest, UnsupportedLanguageClosesTheLanguageReminder) {
  LoopConfig cfg = Config();
  std::vector<Message> history = {User("build it")};
  Call(cfg, history, kStart);
  // This code normalizes to an empty string, so the language leaves the current set. The request
  // is unchanged and the time is still recent, which leaves the closing note alone.
  cfg.ResponseLanguage = "xx-YY";
  std::vector<Message> next = Call(cfg, history, kStart);
  ASSERT_EQ(Kinds(next), (std::vector<std::string>{R"("language" closed)"}));
  EXPECT_NE(next[0].Content.find("[REPLY LANGUAGE DECISION] The earlier"), std::string::npos);
}

TEST(PersistentRemindersTest, ChangedRemindersAreRestatedAndUnchangedOnlyAfterDrift) {
  LoopConfig cfg = Config();
  cfg.TimeReminder.Enabled = false;
  std::vector<Message> history = {User("build it")};
  Call(cfg, history, kStart);
  cfg.activeTaskRequest = "build it twice";
  // The new request text differs from the recorded one, so it is restated at once, without waiting
  // for drift. It lands at index 3 of the history.
  EXPECT_EQ(Kinds(Call(cfg, history, kStart)), (std::vector<std::string>{R"("active_task")"}));

  // Many tokens but few messages since: not drifted.
  for (int i = 0; i < 2; ++i) {
    // Two long messages are meant to pass the token threshold on their own, leaving the message
    // count to decide.
    history.push_back(Message{.Role = "assistant", .Content = std::string(90000, 'x')});
  }
  EXPECT_TRUE(Call(cfg, history, kStart).empty());
  // Past 40 messages the refreshing request is restated; the language is not.
  for (int i = 0; i < 37; ++i) history.push_back(Message{.Role = "assistant", .Content = "x"});
  // The history now holds 43 messages, 40 from index 3 onward, which is not more than 40. The
  // language at index 2 already has 41, but it stays silent because it does not refresh.
  EXPECT_TRUE(Call(cfg, history, kStart).empty());
  // The 44th message brings the count from index 3 to 41, so the request has drifted.
  history.push_back(Message{.Role = "assistant", .Content = "x"});
  EXPECT_EQ(Kinds(Call(cfg, history, kStart)), (std::vector<std::string>{R"("active_task")"}));
}

TEST(PersistentRemindersTest, CompactedHistoryStartsOverWithoutClosing) {
  LoopConfig cfg = Config();
  std::vector<Message> history = {User("build it")};
  Call(cfg, history, kStart);
  // The compacted history carries no reminder metadata. Nothing counts as recorded, so there is
  // nothing to close and the whole set is stated again.
  std::vector<Message> compacted = {User("[Conversation Summary] earlier"), User("build it")};
  EXPECT_EQ(Kinds(Call(cfg, compacted, kStart)),
            (std::vector<std::string>{R"("active_task")", R"("time")", R"("language")"}));
}

TEST(PersistentRemindersTest, NudgesAreKeyedByTheirLabel) {
  LoopConfig cfg;
  // With no bracket the label is the first line after trimming, so the surrounding spaces and the
  // second line stay out of the kind.
  cfg.figureReviewReminder = "  check the figure\nsecond line ";
  cfg.finalizeReason = "[NO NEW PROGRESS] 4 tool batches";
  std::vector<keyedReminder> nudges = nudgeReminders(cfg);
  ASSERT_EQ(nudges.size(), 2u);
  EXPECT_EQ(nudges[0].kind, "nudge:check the figure");
  EXPECT_EQ(nudges[1].kind, "nudge:NO NEW PROGRESS");
  EXPECT_TRUE(nudges[1].refresh);
  EXPECT_EQ(reminderLabel("<system-reminder>\n[ACTIVE SKILL: pdf] x\n</system-reminder>"),
            "ACTIVE SKILL: pdf");
}

TEST(PersistentRemindersTest, PointersKeepTheFullStatementTheyStandFor) {
  const std::string kind = "capability:ACTIVE SKILL: pdf";
  // Writes the metadata by hand, so latestRecordedReminders is tested without going through
  // pendingReminders.
  auto record = [&kind](std::string content, bool pointer, bool closed) {
    Message m = loopSyntheticReminder(content);
    m.Metadata["reminder_kind"] = json::RawMessage("\"" + kind + "\"");
    m.Metadata["reminder_at"] = json::RawMessage("1700000000");
    if (pointer) m.Metadata["reminder_pointer"] = json::RawMessage("true");
    if (closed) m.Metadata["reminder_closed"] = json::RawMessage("true");
    return m;
  };
  std::vector<Message> history = {User("go"), record("[ACTIVE SKILL: pdf] full", false, false),
                                  User("more"),
                                  record("[ACTIVE SKILL: pdf] Still active.", true, false)};
  auto latest = latestRecordedReminders(history);
  ASSERT_TRUE(latest.contains(kind));
  // The pointer at 3 is the latest record, while the text and fullIndex come from the statement at
  // 1.
  EXPECT_EQ(latest[kind].index, 3u);
  EXPECT_TRUE(latest[kind].full);
  EXPECT_EQ(latest[kind].fullIndex, 1u);
  EXPECT_EQ(latest[kind].content, history[1].Content);
  EXPECT_EQ(latest[kind].at.Unix(), 1700000000);

  // A closing note now stands between the full statement and the new pointer. The pointer no
  // longer inherits anything and keeps its own text, which would make pendingReminders send the
  // full reminder again.
  history.push_back(record("[ACTIVE SKILL: pdf] closed", false, true));
  history.push_back(record("[ACTIVE SKILL: pdf] Still active.", true, false));
  latest = latestRecordedReminders(history);
  EXPECT_FALSE(latest[kind].full);
  EXPECT_EQ(latest[kind].content, history.back().Content);

  auto pointer = skillReminderPointer(kind);
  ASSERT_TRUE(pointer.has_value());
  EXPECT_TRUE(
      pointer->Content.starts_with("<system-reminder>\n[ACTIVE SKILL: pdf] Still active. Its"));
  // A prefix with no skill name gives no pointer, as there would be nothing to refer to.
  EXPECT_FALSE(skillReminderPointer("capability:ACTIVE SKILL: ").has_value());
  EXPECT_FALSE(skillReminderPointer("goal").has_value());
}

TEST(PersistentRemindersTest, LoadedSkillNearbyOnlyFromSuccessfulLoadsOfThisTurn) {
  // The kind holds the escaped name while the envelope below holds "a&b", so a match requires the
  // escaping step.
  const std::string kind = "capability:ACTIVE SKILL: a&amp;b";
  Message load{.Role = "tool",
               .Content = "<skill name=\"a&b\" base_dir=\"/s\">\nbody\n</skill>",
               .Name = "load_skill"};
  Message failed = load;
  failed.ToolResultError = true;
  EXPECT_TRUE(loadedSkillStillNear({User("go"), load}, 0, kind));
  EXPECT_FALSE(loadedSkillStillNear({User("go"), failed}, 0, kind));
  // The load sits at index 0, before the turn start of 1, so it is not considered.
  EXPECT_FALSE(loadedSkillStillNear({load, User("go")}, 1, kind));
  EXPECT_FALSE(loadedSkillStillNear({User("go"), load}, 0, "capability:ACTIVE SKILL: other"));
  std::vector<Message> drifted = {User("go"), load};
  // The load at index 1 ends up with 42 messages counted from it and about 123,000 characters
  // after it, enough to pass both drift thresholds.
  for (int i = 0; i < 41; ++i)
    drifted.push_back(Message{.Role = "assistant", .Content = std::string(3000, 'x')});
  EXPECT_FALSE(loadedSkillStillNear(drifted, 0, kind));
}

TEST(PersistentRemindersTest, CollaborationModeWithoutSession) {
  // The null session must be handled without reading its metadata.
  EXPECT_EQ(sessionCollaborationMode(nullptr), "default");
}

}  // namespace
}  // namespace quelt::agent
