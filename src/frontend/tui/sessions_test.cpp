// The list picker and the session and agent commands, driven headless: requests are run against
// no agent, so their answers are fed in by the test.
#include <gtest/gtest.h>

#include "frontend/tui/model.h"
#include "protocol/settings_events.h"
#include "protocol/settings_ops.h"
#include "termui/text.h"

namespace quelt::tui {
namespace {

using termui::KeyMsg;

// Only one-byte names also become typed text: Key("j") carries the rune "j", while Key("enter")
// carries none and acts purely as a named key.
KeyMsg Key(std::string name) {
  KeyMsg k;
  k.name = name;
  if (name.size() == 1) k.runes = name;
  return k;
}

// Drives a model without an agent through its real Update and View. Send types a line and presses
// Enter; Answer runs the command that came back and feeds in a made-up reply, so the production
// routing of answers is exercised.
class Commands : public ::testing::Test {
 protected:
  Commands() : m(nullptr, "chat_1_abcdef01", "fake-model", "confirm") {
    // A window size is supplied first because layout and truncation depend on it; the expected
    // texts below assume a width of 100.
    m.Update(termui::WindowSizeMsg{100, 30});
    // Accepts every operation without doing anything, so submitting a turn succeeds.
    m.submit = [](std::unique_ptr<protocol::Op>) { return Error(); };
  }
  std::string Plain() { return termui::StripEscapes(m.View()); }
  Cmd Send(const std::string& s) {
    m.textarea.SetValue(s);
    return m.Update(Key("enter"));
  }
  // Answers a request command as the agent would.
  void Answer(const Cmd& c, std::shared_ptr<protocol::Event> ev) {
    // A fatal assertion in a helper leaves just the helper; the calling test goes on.
    ASSERT_TRUE(c);
    Msg msg = c(Background());
    auto r = std::any_cast<requestResultMsg>(msg);
    // With no agent the command itself reports an error. Overwriting the error and event while
    // keeping kind and context makes the result look like a successful answer to that very
    // request.
    r.err = Error();
    r.ev = std::move(ev);
    m.Update(r);
  }
  // Item 3 alone has a detail text, which gives the search test something to find outside the
  // labels.
  std::vector<pickerItem> Items(int n) {
    std::vector<pickerItem> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(
          {"item " + std::to_string(i), i == 3 ? "special detail" : "", "v" + std::to_string(i)});
    }
    return out;
  }
  model m;
  std::string picked;
};

// Covers both picker forms: nine items can be chosen by digit, while 25 items turn typed keys into
// a search.
TEST_F(Commands, SmallAndSearchablePickers) {
  auto record = [this](model&, const pickerItem& it) -> Cmd {
    picked = it.value;
    return nullptr;
  };
  // The start position 42 is out of range for nine items, and the cursor is expected to fall back
  // to 0.
  m.openPicker("Small", Items(9), 42, record);
  EXPECT_EQ(m.picker->cursor, 0);
  EXPECT_NE(Plain().find("↑↓ move · enter select · 1-9 quick pick · esc back"), std::string::npos);
  // Moving up from 0 wraps to 8, and moving down from 8 wraps to 0.
  m.Update(Key("k"));
  EXPECT_EQ(m.picker->cursor, 8);
  m.Update(Key("j"));
  EXPECT_EQ(m.picker->cursor, 0);
  // Digits count from one, so "3" selects index 2, whose value is "v2", and closes the picker.
  m.Update(Key("3"));
  EXPECT_EQ(picked, "v2");
  EXPECT_FALSE(m.picker);

  // With the cursor on index 19 the list is scrolled: numbers 15 and 24 are visible and 25 is not.
  // Shown numbers are the index plus one.
  m.openPicker("Big", Items(25), 19, record);
  std::string v = Plain();
  EXPECT_NE(v.find("Type to search"), std::string::npos);
  EXPECT_NE(v.find("↑"), std::string::npos);
  EXPECT_NE(v.find("15. item 14"), std::string::npos);
  EXPECT_NE(v.find("24. item 23"), std::string::npos);
  EXPECT_EQ(v.find("25. item 24"), std::string::npos);
  // A page down from 19 stops at the last index, 24, and does not wrap.
  m.Update(Key("pgdown"));
  EXPECT_EQ(m.picker->cursor, 24);
  // "spec" occurs in the detail of item 3, so details are searched too. The filtered row keeps its
  // original number, 4.
  for (const char* c : {"s", "p", "e", "c"}) m.Update(Key(c));
  EXPECT_EQ(m.picker->shown(), std::vector<int>{3});
  EXPECT_NE(Plain().find("› 4. item 3"), std::string::npos);
  // The first Esc clears the search and leaves the picker open; a second one, with the search
  // empty, closes it.
  m.Update(Key("esc"));
  EXPECT_TRUE(m.picker);
  EXPECT_TRUE(m.picker->query.empty());
  // In a searchable picker "j" is text and does not move the cursor.
  m.Update(Key("j"));
  EXPECT_EQ(m.picker->query, "j");
  m.Update(Key("backspace"));
  m.Update(Key("esc"));
  EXPECT_FALSE(m.picker);
  // Still the value from the first picker: cancelling must not call the callback.
  EXPECT_EQ(picked, "v2");
}

// Follows one model through several session commands, so each step relies on the session and
// transcript left by the one before.
TEST_F(Commands, SessionActionsAndTheirNotes) {
  Send("/fork");
  EXPECT_EQ(m.history.back().content, "nothing to fork yet: send a message first");
  m.history.clear();  // the note itself counts as something in the session
  Send("/delete");
  EXPECT_EQ(m.history.back().content, "this session has nothing in it yet");
  Send("/rename    ");
  EXPECT_EQ(m.history.back().content, "usage: /rename <new title>");

  // Outer blanks are trimmed, but the two blanks inside the title must survive.
  Cmd c = Send("/rename  a  b ");
  ASSERT_TRUE(c);
  // Done by hand instead of through Answer, so the context can be examined before the result is
  // delivered.
  Msg msg = c(Background());
  auto r = std::any_cast<requestResultMsg>(msg);
  const auto* a = std::any_cast<sessionAction>(&r.ctx);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->title, "a  b");
  r.err = Error();
  m.Update(r);
  EXPECT_EQ(m.history.back().content, "renamed this session to \"a  b\"");
  EXPECT_EQ(m.sessionTitle, "a  b");

  // Archiving the open session opens a fresh one whose transcript carries the note.
  Answer(Send("/archive"), nullptr);
  EXPECT_NE(m.sessionID, "chat_1_abcdef01");
  ASSERT_GE(m.history.size(), 2u);
  EXPECT_EQ(m.history.front().content, "new session: " + m.sessionID);
  EXPECT_EQ(m.history.back().content,
            "archived session chat_1_abcdef01 (restore it from the desktop app)");

  // Kept because a confirmed deletion replaces the session ID.
  std::string open = m.sessionID;
  // This session has no turns, but the notes in its transcript are enough for the picker to open.
  Send("/delete");
  ASSERT_TRUE(m.picker);
  EXPECT_EQ(m.picker->cursor, 0);
  EXPECT_NE(Plain().find("Delete session " + open + "? This cannot be undone."), std::string::npos);
  EXPECT_FALSE(m.Update(Key("enter")));  // Cancel sends nothing
  Send("/delete");
  // One step down from Cancel reaches the delete entry; Enter then returns the request command for
  // Answer.
  m.Update(Key("down"));
  Answer(m.Update(Key("enter")), nullptr);
  EXPECT_NE(m.sessionID, open);
  EXPECT_EQ(m.history.back().content, "deleted session " + open);

  // Set by hand to imitate a running turn; each command must be refused with its own name in the
  // note.
  m.inflight = true;
  for (const char* cmd : {"/new", "/fork", "/archive", "/delete"}) {
    Send(cmd);
    EXPECT_EQ(m.history.back().content,
              std::string("cannot ") + cmd + " during a turn (Esc to stop it first)");
  }
  m.inflight = false;

  std::string before = m.sessionID;
  m.history.push_back(turn{"you", "x", "", {}});
  auto forked = std::make_shared<protocol::EventSessionForked>();
  forked->Session.ID = "chat_2_00000000";
  forked->Session.TurnCount = 3;
  // Given recognisable values to prove that a fork keeps the model choice and plan mode.
  m.modelOverride = "mo";
  m.collabMode = "plan";
  Answer(Send("/fork"), forked);
  EXPECT_EQ(m.sessionID, "chat_2_00000000");
  // Taken from the event, not counted from the transcript.
  EXPECT_EQ(m.turnCount, 3);
  EXPECT_EQ(m.modelOverride, "mo");
  EXPECT_EQ(m.collabMode, "plan");
  EXPECT_EQ(m.history.back().content,
            "forked " + before + " → chat_2_00000000 (the original session is unchanged)");
}

// Checks how the answers are rendered, including padding, sorting and the difference between a
// listing and a toggle.
TEST_F(Commands, McpSkillsPlanAndFailedRequests) {
  auto servers = std::make_shared<protocol::EventMCPServersUpdate>();
  // An empty server list gives a note and not an empty browser, even for a listing.
  Answer(Send("/mcp"), servers);
  EXPECT_EQ(m.history.back().content, "no MCP servers configured");
  Send("/mcp frob x");
  EXPECT_EQ(m.history.back().content, "usage: /mcp [on|off <server>]");
  // Upper case checks that the verb is matched without regard to case. The command is held back
  // until the server list is filled in below.
  Cmd t = Send("/mcp ON files");
  protocol::MCPServer on, off;
  on.Name = "files";
  on.Type = "stdio";
  on.Enabled = true;
  on.Tools = {"a", "b"};
  off.Name = "web";
  off.Type = "http";
  // The server is disabled, so this health must not show in the table. Of the two-line error, just
  // "refused" is expected.
  off.Health = "ok";
  off.Error = "refused\nmore";
  servers->Servers = {on, off};
  Answer(t, servers);
  EXPECT_EQ(m.history.back().content,
            "MCP servers:\n  ● files                stdio  enabled    2 tools\n  ○ web          "
            "        http   disabled   0 tools  refused\n/mcp on|off <server> to toggle");
  // A listing opens the browser instead and writes nothing.
  size_t before = m.history.size();
  // The same event as for the toggle; the flag stored with the request makes the difference.
  Answer(Send("/mcp list"), servers);
  ASSERT_TRUE(m.browser);
  EXPECT_EQ(m.browser->title, "MCP servers");
  EXPECT_EQ(m.history.size(), before);
  m.closeBrowser();

  auto skills = std::make_shared<protocol::EventSkillsListUpdate>();
  Answer(Send("/skills list"), skills);
  EXPECT_EQ(m.history.back().content, "no skills installed");
  protocol::SkillInfo b, a;
  b.Name = "beta";
  b.Description = "second\nline";
  a.Name = "alpha";
  a.Always = true;
  a.Description = "first";
  // Given in reverse order to check the sorting by name.
  skills->Skills = {b, a};
  Answer(Send("/skills reload"), skills);
  EXPECT_EQ(m.history.back().content,
            "skills (2):\n  alpha*                   first\n  beta                     second\n(* "
            "always loaded) · /skills reload to rescan");

  // The rows depend on their order, because the mode carries over: on, still on, toggled off, then
  // unchanged by the bad argument.
  struct {
    const char* line;
    const char* mode;
    const char* note;
  } plans[] = {{"/plan", "plan", "plan mode on: the agent plans and asks before making changes"},
               {"/plan on", "plan", "plan mode on: the agent plans and asks before making changes"},
               {"/plan", "default", "plan mode off"},
               {"/plan maybe", "default", "usage: /plan [on|off]"}};
  for (const auto& p : plans) {
    Send(p.line);
    EXPECT_EQ(m.collabMode, p.mode) << p.line;
    EXPECT_EQ(m.history.back().content, p.note) << p.line;
  }

  // Without an agent a request fails, and the failure names its kind.
  Cmd c = Send("/skills reload");
  // The result is passed on as it came, so this is the genuine failure path that Answer otherwise
  // hides.
  m.Update(c(Background()));
  EXPECT_EQ(m.history.back().role, "error");
  EXPECT_EQ(m.history.back().content, "skills failed: agent: closed");
}

// Covers setting a model by name, the fallback when the catalog is empty and the two-step choice
// of model and effort.
TEST_F(Commands, ModelPickersAndDirectChoice) {
  Send("/model other");
  EXPECT_EQ(m.history.back().content, "model set to other");
  // A running turn changes the note only; the overrides checked below are set at once.
  m.inflight = true;
  Send("/model other high");
  EXPECT_EQ(m.history.back().content, "model set to other · high (applies from your next message)");
  m.inflight = false;
  EXPECT_EQ(m.modelOverride, "other");
  EXPECT_EQ(m.effortOverride, "high");

  auto ev = std::make_shared<protocol::EventModelCatalog>();
  // A model list that is present but empty counts as no catalog. The reply then names the current
  // choice made above.
  ev->Catalog.Models = std::vector<protocol::CatalogModel>{};
  Answer(Send("/model"), ev);
  EXPECT_EQ(m.history.back().content,
            "model catalog unavailable (no catalog for this provider)\ncurrent model: other · "
            "high\nset one directly with /model <model-id> [reasoning-effort]");
  EXPECT_FALSE(m.catalog);

  protocol::CatalogModel lv, flat, hidden;
  // The third model is not marked callable and must be missing from the picker, which shows two of
  // the three.
  lv.Callable = flat.Callable = true;
  lv.ID = "lv";
  lv.DisplayName = "Levelled";
  lv.ContextWindow = 128500;
  lv.InputModalities = {"text", "image"};
  lv.ReasoningDefault = "medium";
  // The three levels cover the label rules: a name equal to the ID is shown once, a different one
  // is followed by the ID in brackets, and the first name wins over the second when both are set.
  lv.ReasoningLevels = std::vector<protocol::CatalogReasoningLevel>{
      {"low", {"", "low"}}, {"medium", {"", "Medium"}}, {"high", {"高", "High"}}};
  flat.ID = "other";
  flat.ReasoningDefault = "x";
  hidden.ID = "hidden";
  ev->Catalog.Models = std::vector<protocol::CatalogModel>{lv, flat, hidden};
  EXPECT_EQ(modelSummary(lv), "128k context · reads images · 3 reasoning levels · lv");
  Answer(Send("/model"), ev);
  ASSERT_TRUE(m.picker);
  EXPECT_EQ(m.picker->title, "Select Model and Effort");
  ASSERT_EQ(m.picker->items.size(), 2u);
  EXPECT_EQ(m.picker->items[1].label, "other (current)");
  // The picker opens on the model in use, here the second entry.
  EXPECT_EQ(m.picker->cursor, 1);
  ASSERT_TRUE(m.catalog);
  // This model has reasoning levels, so choosing it opens a second picker, which starts on the
  // default "medium" at index 1.
  m.Update(Key("1"));
  ASSERT_TRUE(m.picker);
  EXPECT_EQ(m.picker->title, "Reasoning effort for Levelled");
  EXPECT_EQ(m.picker->items[0].label, "low");
  EXPECT_EQ(m.picker->items[1].label, "Medium (medium)");
  EXPECT_EQ(m.picker->items[2].label, "高 (high)");
  EXPECT_EQ(m.picker->items[1].detail, "default");
  EXPECT_EQ(m.picker->cursor, 1);
  m.Update(Key("3"));
  EXPECT_EQ(m.history.back().content, "model set to lv · high");
  // Picking a model without levels applies its default effort at once.
  Answer(Send("/model"), ev);
  m.Update(Key("2"));
  EXPECT_FALSE(m.picker);
  EXPECT_EQ(m.history.back().content, "model set to other · x");
}

// Covers in-transcript search and raw mode, both of which change what the keys do while active.
TEST_F(Commands, FindHighlightsAndStepsAndRawLeavesTheScreen) {
  termui::Style mark = termui::Style().Reverse();
  // Matching ignores case, but the marked text keeps its original spelling.
  EXPECT_EQ(highlight("An Error and error", "error", mark),
            "An " + mark.Render("Error") + " and " + mark.Render("error"));
  // Lower-casing that changes the byte length marks the whole line.
  EXPECT_EQ(highlight("İ error", "error", mark), mark.Render("İ error"));

  m.history.push_back(turn{"agent", "first line mentions ERROR here", "", {}});
  // Forty filler lines exceed the 30-row window, so the two matches cannot be on screen together
  // and stepping has to scroll.
  for (int i = 0; i < 40; ++i) m.history.push_back(turn{"system", "filler", "", {}});
  m.history.push_back(turn{"agent", "an error again", "", {}});
  m.refreshViewport();
  m.Update(Key("ctrl+f"));
  ASSERT_TRUE(m.find);
  EXPECT_NE(Plain().find("type to search the conversation"), std::string::npos);
  for (const char* c : {"e", "r", "r", "o", "r"}) m.Update(Key(c));
  EXPECT_EQ(m.find->matches.size(), 2u);
  // The search starts at the latest match, 2 of 2; going up moves to the older one at the very
  // top.
  EXPECT_NE(Plain().find("find: error▏  2/2"), std::string::npos) << Plain();
  m.Update(Key("up"));
  EXPECT_NE(Plain().find("1/2"), std::string::npos);
  EXPECT_EQ(m.viewport.YOffset(), 0);
  EXPECT_NE(Plain().find("first line mentions ERROR here"), std::string::npos);
  // Typing extends the query to "errorx", which occurs nowhere.
  m.Update(Key("x"));
  EXPECT_NE(Plain().find("no matches"), std::string::npos);
  m.Update(Key("esc"));
  EXPECT_FALSE(m.find);

  Cmd c = Send("/raw");
  ASSERT_TRUE(c);
  EXPECT_TRUE(m.raw);
  EXPECT_EQ(Plain(), " raw mode: scroll and select in your terminal · Enter to return to Quelt");
  // Other keys are swallowed in raw mode. "q" leaves it, as the Enter named on screen does, and
  // returns a command.
  EXPECT_FALSE(m.Update(Key("x")));
  EXPECT_TRUE(m.raw);
  EXPECT_TRUE(m.Update(Key("q")));
  EXPECT_FALSE(m.raw);
}

// The three tasks differ in ownership: the first belongs to this session, the second names no
// session, and the third belongs to another and must stay out of the announcements and the list.
TEST_F(Commands, BackgroundTaskAnnouncementsPsAndStop) {
  FakeClock clock;
  m.clock = &clock;
  std::vector<tools::BackgroundTaskInfo> tasks(3);
  tasks[0].ID = "bg_1";
  tasks[0].Command = "sleep 1; echo done\nsecond line";
  tasks[0].SessionID = "chat_1_abcdef01";
  tasks[0].Status = "running";
  tasks[0].PID = 42;
  // A running task's age is measured up to now: 125 seconds are shown as 2m5s.
  tasks[0].StartedAt = clock.Now().Add(-std::chrono::seconds(125));
  tasks[1].ID = "bg_2";
  tasks[1].Command = "make";
  tasks[1].Status = "failed";
  tasks[1].ExitCode = 1;
  tasks[1].StartedAt = clock.Now().Add(-std::chrono::hours(2));
  // A finished task's age ends at its finish: 3603 seconds give 1h0m3s, although it started two
  // hours ago.
  tasks[1].FinishedAt = tasks[1].StartedAt.Add(std::chrono::seconds(3603));
  tasks[2].ID = "bg_other";
  tasks[2].SessionID = "chat_9";
  tasks[2].Status = "done";
  std::vector<std::string> stopped;
  // Returns the current state of the captured vector, so later edits to tasks are seen by the
  // commands.
  m.listBgTasks = [&] { return tasks; };
  m.stopBgTask = [&](const std::string& id) -> Result<tools::BackgroundTaskInfo> {
    if (id != "bg_1") return Errorf("background task not found: %s", id);
    stopped.push_back(id);
    return tasks[0];
  };
  auto change = [&](std::string id, std::string status, int64_t code) {
    auto ev = std::make_shared<protocol::EventBgTaskStateChange>();
    ev->TaskID = std::move(id);
    ev->Status = std::move(status);
    ev->ExitCode = code;
    m.Update(bgEventMsg{ev, Chan<std::shared_ptr<const protocol::Event>>(1)});
  };
  change("bg_1", "running", 0);
  // A start raises the counter in the status display but writes nothing to the transcript.
  EXPECT_EQ(m.bgRunning, 1);
  EXPECT_TRUE(m.history.empty());
  EXPECT_NE(Plain().find("bg 1"), std::string::npos);
  // Sent twice to check that an ending is announced once. With the foreign task ignored as well, a
  // single entry remains.
  change("bg_2", "failed", 1);
  change("bg_2", "failed", 1);
  change("bg_other", "done", 0);
  ASSERT_EQ(m.history.size(), 1u);
  EXPECT_EQ(m.history[0].content, "  ◆ background task bg_2 failed (exit 1): make");

  Send("/ps");
  EXPECT_EQ(
      m.history.back().content,
      "background tasks (2):\n  bg_1           running          pid 42      2m5s     sleep 1; "
      "echo done\n  bg_2           failed exit 1    pid 0       1h0m3s   make\n/stop <id> or "
      "/stop all to stop running tasks");
  Send("/stop");
  EXPECT_EQ(m.history.back().content, "usage: /stop <task-id> | all   (see /ps)");
  // The word "all" is matched by exact case, so "ALL" is looked up as a task ID and not found.
  Send("/stop ALL");
  EXPECT_EQ(m.history.back().content, "stop ALL: background task not found: ALL");
  // Touches running tasks only: bg_1 is stopped, while bg_2 has already failed and is passed over.
  Send("/stop all");
  EXPECT_EQ(m.history.back().content, "stopped background task bg_1");
  EXPECT_EQ(stopped, std::vector<std::string>{"bg_1"});
  tasks[0].Status = "stopped";
  Send("/stop all");
  EXPECT_EQ(m.history.back().content, "no running background tasks");
  // The counter falls when the stop event arrives, not when the stop command is given.
  change("bg_1", "stopped", -1);
  EXPECT_EQ(m.bgRunning, 0);
  EXPECT_EQ(m.history.back().content,
            "  ◆ background task bg_1 stopped (exit -1): sleep 1; echo done");
  EXPECT_EQ(bgAge(std::chrono::seconds(45)), "45s");
}

}  // namespace
}  // namespace quelt::tui
