// Resuming stored sessions, driven headless: the list and message answers are fed in by the test.
#include <gtest/gtest.h>

#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {
namespace {

using termui::KeyMsg;

KeyMsg Key(std::string name) {
  KeyMsg k;
  k.name = name;
  if (name.size() == 1) k.runes = name;
  return k;
}

// The title is derived from the id, so the expected labels follow from it; only the id, the time
// and the archive flag vary between cases.
protocol::Session S(std::string id, int64_t updated, bool archived = false) {
  protocol::Session s;
  s.ID = std::move(id);
  s.Title = "title of " + s.ID;
  s.UpdatedAt = updated;
  s.Archived = archived;
  return s;
}

// The model has no agent. Its requests end in sent, and Answer feeds back the reply that an agent
// would have given.
class Resume : public ::testing::Test {
 protected:
  Resume() : m(nullptr, "chat_open", "fake-model", "confirm") {
    m.clock = &clock;
    m.Update(termui::WindowSizeMsg{100, 30});
    // The hook needs no capture because sent is static; returning an empty Error tells the model
    // that the operation was accepted.
    m.submit = [](std::unique_ptr<protocol::Op> op) {
      sent.push_back(std::move(op));
      return Error();
    };
    // Being static, sent outlives a single test and has to be emptied for each one.
    sent.clear();
  }
  std::string Plain() { return termui::StripEscapes(m.View()); }
  std::string Last() { return m.history.empty() ? "" : m.history.back().content; }
  // Runs a request command and answers it with ev as the agent would; returns the answer's
  // follow-up command.
  Cmd Answer(const Cmd& c, std::shared_ptr<protocol::Event> ev, std::string* kind = nullptr) {
    EXPECT_TRUE(c);
    // EXPECT does not leave the function, so an empty command must be stopped here before it is
    // called.
    if (!c) return nullptr;
    // Running the command submits the operation and yields the result message, which also carries
    // the kind and the context that the model needs to find the right handler.
    auto r = std::any_cast<requestResultMsg>(c(Background()));
    if (kind) *kind = r.kind;
    // Only the outcome is replaced; kind and context stay as the command made them.
    r.err = Error();
    r.ev = std::move(ev);
    return m.Update(r);
  }
  // Plays a whole list request: the wanted value goes out with it, the given sessions come back,
  // and the result is whatever command the model wants to run next, such as loading a session.
  Cmd List(const std::string& wanted, std::vector<protocol::Session> sessions) {
    auto ev = std::make_shared<protocol::EventSessionListUpdate>();
    ev->Sessions = std::move(sessions);
    return Answer(m.listSessionsFor(wanted), ev);
  }
  static inline std::vector<std::unique_ptr<protocol::Op>> sent;
  // Declared before m so that it is destroyed after it; the model keeps a pointer to this clock.
  FakeClock clock{Time::UnixMilli(1'700'000'000'000)};
  model m;
};

// Each step is tried at its edge: 59 seconds against 60, 23 hours 59 minutes against 24, and six
// days 23 hours against seven days.
TEST(RelativeTime, Steps) {
  Time now = Time::UnixMilli(1'700'000'000'000);
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    // Nanoseconds take seconds, minutes and hours alike without a cast.
    std::chrono::nanoseconds ago;
    std::string want;
  } cases[] = {
      {seconds(-30), "just now"},
      {seconds(59), "just now"},
      {seconds(60), "1m ago"},
      {hours(23) + minutes(59), "23h ago"},
      {hours(24), "1d ago"},
      {hours(6 * 24 + 23), "6d ago"},
      {hours(7 * 24), now.Add(-hours(7 * 24)).Local().Format("2006-01-02")},
  };
  for (const auto& c : cases) {
    // The age is subtracted from now, so the case of -30 seconds is a time in the future. The date
    // case builds its expected text through the same local conversion, so it holds in any time
    // zone.
    EXPECT_EQ(relativeTime(now.Add(-c.ago), now), c.want) << c.ago.count();
  }
  EXPECT_EQ(sessionDetail(protocol::Session{}, now), "");
  protocol::Session s = S("chat_x", now.Add(-hours(2)).UnixMilli());
  s.TurnCount = 3;
  s.Model = "m1";
  s.Project = protocol::SessionProject{};
  s.Project->ProjectTitle = "Proj";
  // The time is exactly two hours back, and the parts appear in the fixed order of age, turns,
  // model and project.
  EXPECT_EQ(sessionDetail(s, now), "2h ago · 3 turns · m1 · ▣ Proj");
  // Blanks only, so the label must move on to the preview and keep just its first line.
  s.Title = "  ";
  s.Preview = "first line\nsecond";
  EXPECT_EQ(sessionLabel(s), "first line");
}

TEST(HistoryTurns, RebuildsTheTranscript) {
  auto raw = [](std::string s) { return json::RawMessage(std::move(s)); };
  std::vector<json::RawMessage> msgs = {
      raw(R"({"role":"user","content":"hello"})"),
      raw(R"({"role":"user","content":"  "})"),
      raw(R"({"role":"user","content":" <system-reminder>x</system-reminder> "})"),
      raw(R"({"role":"user","content":"see <system-reminder>x</system-reminder> here"})"),
      raw(R"({"role":"assistant","content":[{"type":"text","text":"ok"},)"
          R"({"type":"tool_use","id":"a","name":"read_file","input":{"path":"x.txt"}},)"
          R"({"type":"tool_use","id":"b","name":"read_file","input":{"path":"y.txt"}},)"
          R"({"type":"tool_use","id":"c","name":"read_file","input":{"path":"z.txt"}}]})"),
      raw(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"fine"},)"
          R"({"type":"tool_result","tool_use_id":"b","content":"bad","is_error":true},)"
          R"({"type":"tool_result","tool_use_id":"zz","content":"lost"},)"
          R"({"type":"text","text":"user block shown as agent"}]})"),
  };
  // Of the four plain user messages the blank one and the pure reminder vanish, which leaves two.
  // The assistant's message adds its text and three calls, and the last message adds one text
  // block, seven in all. The result for the unknown call "zz" adds nothing.
  auto h = historyTurns(msgs);
  ASSERT_EQ(h.size(), 7u);
  EXPECT_EQ(h[0].role, "you");
  EXPECT_EQ(h[0].content, "hello");
  EXPECT_EQ(h[1].role, "you");
  // The reminder sits inside other words, so the message stays whole and visible.
  EXPECT_NE(h[1].content.find("<system-reminder>"), std::string::npos);
  EXPECT_EQ(h[2].role, "agent");
  EXPECT_EQ(h[3].role, "tool_ok");
  EXPECT_NE(h[3].content.find("x.txt"), std::string::npos);
  // Call b got a result marked as an error; call c, in the next entry, got none at all. Both end
  // as failed, but only c carries the note about the missing result.
  EXPECT_EQ(h[4].role, "tool_err");
  EXPECT_EQ(h[5].role, "tool_err");
  EXPECT_NE(h[5].content.find("no result recorded (not run, or the turn stopped)"),
            std::string::npos);
  EXPECT_EQ(h[6].role, "agent");
  EXPECT_EQ(h[6].content, "user block shown as agent");

  // A successful edit keeps its diff, a failed one loses it.
  std::string edit = R"({"type":"tool_use","id":"%s","name":"edit_file",)"
                     R"("input":{"path":"f","edits":[{"old_text":"a","new_text":"b"}]}})";
  // The template holds one placeholder, the call id, so the same edit can be issued twice and
  // answered differently.
  auto use = [&](const char* id) { return Sprintf(edit, id); };
  h = historyTurns({raw(R"({"role":"assistant","content":[)" + use("e1") + "," + use("e2") + "]}"),
                    raw(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"e1",)"
                        R"("content":"ok"},{"type":"tool_result","tool_use_id":"e2",)"
                        R"("content":"no","is_error":true}]})")});
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].role, "tool_ok");
  EXPECT_TRUE(h[0].diff);
  // Replacing "a" with "b" removes one line and adds one.
  EXPECT_NE(h[0].content.find("(+1 −1)"), std::string::npos);
  EXPECT_EQ(h[1].role, "tool_err");
  EXPECT_FALSE(h[1].diff);

  // Numbers cannot be decoded as messages, so the whole history gives way to a single error entry.
  h = historyTurns({raw("[1,2]")});
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].role, "error");
  // rfind with position 0 can only match at the very start, which makes this a prefix test; the
  // decoder's own words after it are left open.
  EXPECT_EQ(h[0].content.rfind("decode history: ", 0), 0u);
}

TEST_F(Resume, PickerListsTheOpenSessionAndTheNewestOthers) {
  std::vector<protocol::Session> all = {S("chat_open", 5)};
  List("", all);
  ASSERT_TRUE(m.picker);
  // With no other session the open one is still listed, and the cursor has to rest on it.
  EXPECT_EQ(m.picker->items.size(), 1u);
  EXPECT_EQ(m.picker->cursor, 0);
  EXPECT_EQ(m.picker->items[0].detail.rfind("current", 0), 0u);
  // Choosing the open session only flashes a note; nothing is loaded.
  m.Update(Key("enter"));
  EXPECT_EQ(m.currentFlash(), "already in this session");
  EXPECT_EQ(m.sessionID, "chat_open");

  // These get the times 100 to 249, all newer than the open session, so chat_149 is the newest.
  for (int i = 0; i < 150; ++i) all.push_back(S("chat_" + std::to_string(i), 100 + i));
  // Newest of all by its time, so it would head the list if archived sessions were not left out.
  all.push_back(S("chat_archived", 10'000, true));
  List("", all);
  ASSERT_TRUE(m.picker);
  // The open session plus the 100 newest of the 150 others, that is chat_149 down to chat_50.
  ASSERT_EQ(m.picker->items.size(), 101u);
  EXPECT_EQ(m.picker->items[1].value, "chat_149");
  EXPECT_EQ(m.picker->items[100].value, "chat_50");
  EXPECT_EQ(m.picker->cursor, 1);
  EXPECT_EQ(m.picker->subtitle, "101 sessions, newest first. Type to search titles.");
  m.closePicker();

  // An empty list has neither an open session nor others, so a line is written and no picker
  // opens.
  List("", {});
  EXPECT_EQ(Last(), "no other sessions to resume");
}

// An exact id wins even when it begins another one: chat_ab loads although chat_abc exists. The
// shared beginning chat_a fits both and so loads neither.
TEST_F(Resume, IdLookupSkipsTheOpenAndArchivedSessions) {
  std::vector<protocol::Session> all = {S("chat_open", 5), S("chat_ab", 3), S("chat_abc", 4),
                                        S("chat_zz", 9, true)};
  struct Case {
    std::string wanted;
    bool loads;
  } cases[] = {{"chat_open", false}, {"chat_zz", false}, {"chat_a", false},
               {"chat_ab", true},    {"chat_abc", true}, {"nothing", false}};
  for (const auto& c : cases) {
    // Cleared so that Last reads the message of this case and not one left by the case before.
    m.history.clear();
    Cmd next = List(c.wanted, all);
    if (!c.loads) {
      EXPECT_FALSE(next) << c.wanted;
      EXPECT_EQ(Last(), Sprintf(Text("no unique session matches %q (try /resume to pick from a "
                                     "list)"),
                                c.wanted));
      continue;
    }
    ASSERT_TRUE(next) << c.wanted;
    // The load request is run but not answered, so the open session stays the same for the cases
    // that follow.
    auto r = std::any_cast<requestResultMsg>(next(Background()));
    EXPECT_EQ(r.kind, "resume_messages");
    EXPECT_EQ(std::any_cast<resumeTarget>(r.ctx).session.ID, c.wanted);
  }
}

TEST_F(Resume, LatestPrefersChatSessions) {
  // The open session is the newest but cannot be its own predecessor, and desk_new gives way to
  // the newest chat session, chat_mid.
  Cmd next = List(latestSessionMarker,
                  {S("chat_open", 50), S("desk_new", 40), S("chat_old", 10), S("chat_mid", 20)});
  ASSERT_TRUE(next);
  auto r = std::any_cast<requestResultMsg>(next(Background()));
  EXPECT_EQ(std::any_cast<resumeTarget>(r.ctx).session.ID, "chat_mid");
  // With no other chat session left, the newest of the rest is taken.
  next = List(latestSessionMarker, {S("chat_open", 50), S("desk_a", 10), S("desk_b", 20)});
  ASSERT_TRUE(next);
  r = std::any_cast<requestResultMsg>(next(Background()));
  EXPECT_EQ(std::any_cast<resumeTarget>(r.ctx).session.ID, "desk_b");
  // Only the open session exists, so there is nothing to load and a line says that a new one
  // starts.
  EXPECT_FALSE(List(latestSessionMarker, {S("chat_open", 50)}));
  EXPECT_EQ(Last(), "no earlier session to continue; starting a new one");
}

TEST_F(Resume, MessagesSwitchTheSessionAndCountTheEarlierOnes) {
  protocol::Session s = S("chat_old", 10);
  s.Model = "stored-model";
  s.ReasoningEffort = "high";
  s.TurnCount = 125;
  // Must be gone after the switch; the check of the first entry below would find it otherwise.
  m.history.push_back(turn{"you", "from the open session"});
  Cmd load = m.loadSession(s);
  EXPECT_EQ(m.sessionID, "chat_open");  // nothing changes before the answer
  auto snap = std::make_shared<protocol::EventMessagesSnapshot>();
  for (int i = 0; i < 200; ++i) {
    // Even numbers are the user's and odd ones the assistant's, and the text names the position,
    // so a shift in the transcript shows at once.
    snap->Messages.push_back(json::RawMessage(
        Sprintf(R"({"role":"%s","content":"m%d"})", i % 2 ? "assistant" : "user", i)));
  }
  // The window starts at message 50 and has more before it, which is where the count in the first
  // line comes from.
  snap->Window = protocol::MessageWindowInfo{50, 250, true, false};
  std::string kind;
  Cmd recover = Answer(load, snap, &kind);
  EXPECT_EQ(kind, "resume_messages");
  EXPECT_EQ(m.sessionID, "chat_old");
  EXPECT_EQ(m.modelName, "stored-model");
  EXPECT_EQ(m.effort, "high");
  EXPECT_EQ(m.turnCount, 125);
  // One line for the earlier messages, 200 messages, the resumed line and the place line make 203.
  // A note about the place may add another, so this is a lower bound.
  ASSERT_GE(m.history.size(), 203u);
  EXPECT_EQ(m.history[0].content, "(50 earlier messages not shown)");
  EXPECT_EQ(m.history[1].content, "m0");
  // The line put in front shifts each message by one, so m199 sits at 200.
  EXPECT_EQ(m.history[200].content, "m199");
  EXPECT_EQ(m.history[201].content, "resumed session chat_old · title of chat_old");
  // Without an agent there is no run to recover.
  EXPECT_FALSE(recover);
}

}  // namespace
}  // namespace quelt::tui
