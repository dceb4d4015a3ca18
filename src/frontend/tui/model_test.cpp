// The chat core driven headless: messages into Update, the returned commands run by the test,
// time on a fake clock.
#include "frontend/tui/model.h"

#include <gtest/gtest.h>

#include <future>

#include "base/crypto.h"
#include "base/file.h"
#include "base/regexp.h"
#include "termui/text.h"
#include "testutil/temp_home.h"

namespace quelt::tui {
namespace {

// Whether s matches pattern as a whole.
bool Full(std::string_view s, std::string_view pattern) {
  // The non-capturing group keeps an alternation inside both anchors: without it, "a|b" would
  // become "^a|b$" and accept "ax".
  return Regexp::MustCompile("^(?:" + std::string(pattern) + ")$").MatchString(s);
}

using termui::KeyMsg;

// Builds a key press from its name. Only a one-byte name or one starting with a non-ASCII byte
// also fills runes, so Key("k") carries text to type while Key("enter") and Key("ctrl+c") are bare
// commands.
KeyMsg Key(std::string name) {
  KeyMsg k;
  k.name = name;
  if (name.size() == 1 || (name.size() > 1 && static_cast<unsigned char>(name[0]) >= 0x80)) {
    k.runes = name;
  }
  return k;
}

// Fixture holding a model without an agent, so nothing leaves the process: submitted ops land in
// ops, and time moves only when a test advances clock. Tests feed messages to Update and then look
// at the model's state, the captured ops or the rendered screen. The clock is declared before the
// model that points to it, so it is destroyed after it.
class Harness : public ::testing::Test {
 protected:
  Harness() : m(nullptr, "chat_1_abcdef01", "fake-model", "confirm") {
    m.clock = &clock;
    m.submit = [this](std::unique_ptr<protocol::Op> op) -> Error {
      // Shared ownership lets a test go on inspecting an op after the model has handed it over;
      // the empty Error tells the model the submit succeeded.
      ops.push_back(std::shared_ptr<protocol::Op>(std::move(op)));
      return Error();
    };
    // Until a window size arrives, View yields only "loading...", so each fixture test starts with
    // a laid-out 80 by 24 screen.
    m.Update(termui::WindowSizeMsg{80, 24});
  }

  // Runs a command that does not wait; its message.
  static Msg Run(const Cmd& c) { return c ? c(Background()) : Msg(); }
  // Runs a command that waits on the fake clock, advancing it by d.
  Msg RunTimed(const Cmd& c, std::chrono::nanoseconds d) {
    // The command blocks on the fake clock, so it needs a thread of its own. Capturing c by
    // reference is fine because f.get() joins that thread before this method returns.
    auto f = std::async(std::launch::async, [&] { return c(Background()); });
    // Waits until the command is registered with the clock. Advancing earlier could pass before
    // the wait begins, and f.get() would then hang.
    EXPECT_FALSE(clock.BlockUntilWaiters(1, Background()));
    clock.Advance(d);
    return f.get();
  }
  // Delivers the whole string as a single key message, not one per character. For one letter this
  // equals Key, so TypeText("y") can also hit a shortcut.
  void TypeText(const std::string& s) {
    KeyMsg k;
    k.name = s;
    k.runes = s;
    m.Update(k);
  }
  void Event(std::shared_ptr<protocol::Event> ev) { m.Update(streamEventMsg{std::move(ev)}); }
  // Joins the roles of the history in order, as in "you,reasoning,agent", so one comparison checks
  // both which entries exist and their sequence.
  std::string Roles() const {
    std::string out;
    for (const auto& t : m.history) out += (out.empty() ? "" : ",") + t.role;
    return out;
  }
  std::string Plain() { return termui::StripEscapes(m.View()); }

  FakeClock clock;
  model m;
  std::vector<std::shared_ptr<protocol::Op>> ops;
};

TEST_F(Harness, SendSubmitsAUserTurnWhoseIdIsTheRunId) {
  TypeText("hello");
  m.Update(Key("enter"));
  ASSERT_EQ(ops.size(), 1u);
  auto* op = dynamic_cast<protocol::OpUserTurn*>(ops[0].get());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Text, "hello");
  EXPECT_EQ(op->PermissionMode, "confirm");
  EXPECT_TRUE(op->RetryQuota);
  // The ID is a prefix, a token of 12 hex digits and a decimal counter, joined by underscores. The
  // model keeps the same string as currentOpID, and later events and interrupts refer to the turn
  // by it.
  EXPECT_TRUE(Full(op->ID, "tui_turn_[0-9a-f]{12}_[0-9]+"));
  EXPECT_EQ(m.currentOpID, op->ID);
  EXPECT_TRUE(m.inflight);
  EXPECT_EQ(Roles(), "you");
  EXPECT_NE(Plain().find("› hello"), std::string::npos);
}

TEST(OpIDs, CounterAndFallbackToken) {
  // Declarators are evaluated left to right, so a takes its number before b. Only the part after
  // the last underscore is compared, as the counter is the final field.
  std::string a = newOpID("req"), b = newOpID("req");
  uint64_t na = std::stoull(a.substr(a.rfind('_') + 1));
  uint64_t nb = std::stoull(b.substr(b.rfind('_') + 1));
  EXPECT_EQ(nb, na + 1);
  // Makes every random read fail to force the fallback paths. The previous reader is put back as
  // soon as both values are made, since the last check below needs real random digits again.
  RandomReader prev = SetRandomReaderForTesting([](char*, size_t) { return Errorf("broken"); });
  std::string token = newOpIDToken();
  std::string sid = newChatSessionID();
  SetRandomReaderForTesting(prev);
  EXPECT_TRUE(Full(token, "[0-9a-z]+")) << token;
  EXPECT_FALSE(Full(token, "[0-9a-f]{12}")) << token;
  EXPECT_TRUE(Full(sid, "chat_[0-9]{13}_00000000")) << sid;
  EXPECT_TRUE(Full(newChatSessionID(), "chat_[0-9]{13}_[0-9a-f]{8}"));
}

TEST_F(Harness, QuitKeys) {
  Msg idle = Run(m.Update(Key("ctrl+c")));
  EXPECT_EQ(idle.type(), typeid(termui::QuitMsg));
  TypeText("x");
  m.Update(Key("enter"));
  // Drops the user turn, so that the interrupt sent by the next key is ops[0].
  ops.clear();
  Cmd c = m.Update(Key("ctrl+d"));
  ASSERT_EQ(ops.size(), 1u);
  auto* intr = dynamic_cast<protocol::OpInterrupt*>(ops[0].get());
  ASSERT_NE(intr, nullptr);
  EXPECT_EQ(intr->RunID, m.currentOpID);
  EXPECT_EQ(intr->Reason, "esc_key");
  EXPECT_EQ(m.history.back().content, "(quitting — waiting for in-flight turn to wind down)");
  // With a turn in flight, quitting takes two steps: the command waits 500 ms and yields
  // delayedQuitMsg, and only handling that message produces QuitMsg. When idle, the first key
  // quits directly.
  EXPECT_EQ(RunTimed(c, std::chrono::milliseconds(500)).type(), typeid(delayedQuitMsg));
  EXPECT_EQ(Run(m.Update(delayedQuitMsg{})).type(), typeid(termui::QuitMsg));
}

TEST_F(Harness, TabQueuesDuringATurnButCompletesACommand) {
  TypeText("first");
  m.Update(Key("enter"));
  TypeText("later please");
  m.Update(Key("tab"));
  ASSERT_EQ(m.queued.size(), 1u);
  EXPECT_EQ(m.queued[0].text, "later please");
  EXPECT_EQ(m.textarea.Value(), "");
  EXPECT_NE(Plain().find("  ⏎ later please"), std::string::npos);
  TypeText("/mod");
  // A leading slash makes Tab complete even while a turn runs, so the queue stays at one. "/mod"
  // fits only /model, and the completion adds a space ready for an argument.
  m.Update(Key("tab"));
  EXPECT_EQ(m.queued.size(), 1u);
  EXPECT_EQ(m.textarea.Value(), "/model ");
  // The queued message starts as the next turn once this one completes.
  ops.clear();
  protocol::EventTurnComplete tc;
  // The event names the running turn by its ID, which ties the completion to that turn.
  tc.ID = m.currentOpID;
  tc.Outcome = "completed";
  Event(std::make_shared<protocol::EventTurnComplete>(tc));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(dynamic_cast<protocol::OpUserTurn*>(ops[0].get())->Text, "later please");
  EXPECT_TRUE(m.queued.empty());
}

TEST_F(Harness, ClearScrollAndWheel) {
  // Sixty notes are far more than the 18 transcript rows, which leaves something to scroll.
  for (int i = 0; i < 60; ++i) m.appendTurn("system", "note " + std::to_string(i));
  int bottom = m.viewport.YOffset();
  EXPECT_TRUE(m.viewport.AtBottom());
  termui::MouseMsg wheel;
  wheel.button = termui::MouseButton::kWheelUp;
  m.Update(wheel);
  EXPECT_EQ(m.viewport.YOffset(), bottom - 3);
  // Typing never moves the transcript.
  TypeText("k");
  TypeText("j");
  EXPECT_EQ(m.viewport.YOffset(), bottom - 3);
  m.Update(Key("ctrl+home"));
  EXPECT_EQ(m.viewport.YOffset(), 0);
  TypeText("x");
  m.Update(Key("enter"));  // a turn starts
  // Counted after the turn has started, so the user's own entry is included; ctrl+l must then
  // leave the history untouched while the turn runs.
  size_t n = m.history.size();
  m.Update(Key("ctrl+l"));
  EXPECT_EQ(m.history.size(), n);
}

TEST_F(Harness, LayoutOf80By24) {
  // Of the 24 rows, 18 go to the transcript and six to everything below it. Counting from 0, the
  // composer's top border is row 19, the model and mode are on row 22 and the turn count is on row
  // 23.
  EXPECT_EQ(m.viewport.Height(), 18);
  EXPECT_EQ(m.View().find("loading..."), std::string::npos);
  model fresh(nullptr, "s", "m", "confirm");
  EXPECT_EQ(fresh.View(), "loading...");
  std::vector<std::string> lines = termui::Lines(Plain());
  ASSERT_EQ(lines.size(), 24u);
  // The corner character takes three bytes in UTF-8, hence the substring length of 3.
  EXPECT_EQ(lines[19].substr(0, 3), "╭");
  EXPECT_NE(lines[22].find("fake-model · confirm"), std::string::npos);
  EXPECT_NE(lines[23].find("turn 0"), std::string::npos);
}

TEST_F(Harness, StreamedEventsMakeEntries) {
  TypeText("q");
  m.Update(Key("enter"));
  auto reasoning = [](std::string d) {
    auto e = std::make_shared<protocol::EventAgentReasoningDelta>();
    e->Delta = d;
    return e;
  };
  auto delta = [](std::string d) {
    auto e = std::make_shared<protocol::EventAgentMessageDelta>();
    e->Delta = d;
    return e;
  };
  // Deltas of the same kind in a row extend one entry, and a change of kind opens a new one. So
  // "reply " and "more" merge, while "again" starts a second reasoning entry instead of growing
  // the first.
  Event(reasoning("think"));
  Event(delta("reply "));
  Event(delta("more"));
  Event(reasoning("again"));
  EXPECT_EQ(Roles(), "you,reasoning,agent,reasoning");
  EXPECT_EQ(m.history[2].content, "reply more");
  auto begin = std::make_shared<protocol::EventToolCallBegin>();
  begin->CallID = "c1";
  begin->Name = "exec";
  // In the raw string, \n is a JSON escape. It decodes to a line break, which the one-line summary
  // shows as a space: "exec ls -la".
  begin->Input = R"({"command":"ls\n-la"})";
  Event(begin);
  EXPECT_EQ(m.history.back().content, "exec ls -la");
  std::string big;
  // This makes 10×7 + 90×8 + 500×9 = 5290 bytes, enough to exceed the 4096-byte limit on the
  // detail.
  for (int i = 0; i < 600; ++i) big += "line " + std::to_string(i) + "\n";
  auto out = std::make_shared<protocol::EventToolCallOutputDelta>();
  out->CallID = "c1";
  out->Delta = big;
  Event(out);
  const std::string& detail = m.history.back().detail;
  EXPECT_LE(detail.size(), 4096u);
  // The shortened detail must still begin at the start of a line, not in the middle of one.
  EXPECT_EQ(detail.rfind("line ", 0), 0u);
  Event(delta("after tool"));
  EXPECT_EQ(Roles(), "you,reasoning,agent,reasoning,tool_pending,agent");
  auto err = std::make_shared<protocol::EventError>();
  Event(err);
  EXPECT_EQ(m.history.back().content, "(unknown error)");
  auto own = std::make_shared<protocol::EventError>();
  // An error whose ID has the tui_req_ form adds no history entry, unlike the one without an ID
  // above.
  own->ID = "tui_req_x_1";
  own->Message = "mine";
  size_t n = m.history.size();
  Event(own);
  EXPECT_EQ(m.history.size(), n);
  // The turn ends: the call that never ended is settled as failed, and the footer follows.
  clock.Advance(std::chrono::seconds(75));
  protocol::EventTurnComplete tc;
  tc.ID = m.currentOpID;
  tc.Outcome = "max_tokens";
  Event(std::make_shared<protocol::EventTurnComplete>(tc));
  // Index 4 is the tool call: you, reasoning, agent and reasoning come before it. It is settled in
  // place, then the length notice and the footer are appended in that order.
  EXPECT_EQ(m.history[4].role, "tool_err");
  EXPECT_NE(m.history[4].content.find("  →  no result recorded (not run, or the turn stopped)"),
            std::string::npos);
  EXPECT_EQ(m.history[m.history.size() - 2].content, "  ◼ the reply reached its length limit");
  // Only the shape of the clock time is checked, since its value does not matter here.
  EXPECT_TRUE(Full(m.history.back().content, "Worked for 1m 15s • [0-9]{2}:[0-9]{2}"))
      << m.history.back().content;
  EXPECT_FALSE(m.inflight);
}

// After Esc the turn stays in flight while the watch checks on it every second. There is no agent
// to answer, so the test builds each failed result by hand. Attempts 0 to 3 each return a new
// timer with the count raised by one; attempt 4 ends the turn as interrupted.
TEST_F(Harness, StopWatchGivesUpOnTheFifthRunNotFound) {
  TypeText("q");
  m.Update(Key("enter"));
  std::string run = m.currentOpID;
  Cmd c = m.Update(Key("esc"));
  EXPECT_EQ(m.history.back().content, "(cancelled by user)");
  Msg tick = RunTimed(c, std::chrono::seconds(1));
  ASSERT_EQ(tick.type(), typeid(stopWatchMsg));
  for (int attempt = 0; attempt < 5; ++attempt) {
    requestResultMsg r;
    r.kind = "stop_watch";
    r.err = Error(std::make_shared<requestError>("RUN_NOT_FOUND", "no run"));
    // The attempt count travels in the message's context, so each result must carry the run and
    // attempt it belongs to.
    r.ctx = stopWatchMsg{run, attempt};
    Cmd next = m.Update(r);
    if (attempt < 4) {
      EXPECT_TRUE(m.inflight) << attempt;
      ASSERT_TRUE(next);
      auto sw = std::any_cast<stopWatchMsg>(RunTimed(next, std::chrono::seconds(1)));
      EXPECT_EQ(sw.attempt, attempt + 1);
    }
  }
  EXPECT_FALSE(m.inflight);
  EXPECT_EQ(m.history[m.history.size() - 2].content, "  ◼ interrupted");
}

TEST_F(Harness, ApprovalSettleDelayKeysAndBatch) {
  TypeText("q");
  m.Update(Key("enter"));
  auto req = std::make_shared<approvalRequestMsg>();
  req->toolName = "exec";
  req->args = R"({"command":"rm \u001b[2J -rf x"})";
  req->batchID = "b1";
  req->batchSize = 2;
  auto second = std::make_shared<approvalRequestMsg>(*req);
  // Gives the copied request its own reply channel, so the two answers can be read separately.
  second->reply = Chan<bool>(1);
  second->args = R"({"command":"echo 2"})";
  m.Update(Msg(req));
  m.Update(Msg(second));
  std::string v = Plain();
  EXPECT_NE(v.find("Would you like to run the following command?  (1 of 2 pending)"),
            std::string::npos)
      << v;
  EXPECT_NE(v.find("$ rm ^[[2J -rf x"), std::string::npos) << v;
  EXPECT_NE(v.find("4. Yes, and allow all 2 tool calls of this step (b)"), std::string::npos);
  TypeText("y");  // within the settle delay: the composer takes it
  EXPECT_EQ(m.textarea.Value(), "y");
  EXPECT_EQ(m.approvals.size(), 2u);
  // Passes the settle delay, after which keys answer the panel instead of reaching the composer.
  // The upper-case B then works like the "(b)" in the label.
  clock.Advance(std::chrono::milliseconds(600));
  m.Update(Key("B"));
  EXPECT_TRUE(m.approvals.empty());
  // The default is the opposite of the expected answer, so a missing reply fails the check. The
  // denial below uses value_or(true) for the same reason.
  EXPECT_EQ(req->reply.Recv(Background()).value_or(false), true);
  EXPECT_EQ(second->reply.Recv(Background()).value_or(false), true);
  EXPECT_EQ(m.history.back().content,
            "  ✓ approved the whole batch of 2 tool calls (2 waiting now)");
  // A later call of the batch is allowed on arrival.
  auto third = std::make_shared<approvalRequestMsg>();
  third->toolName = "write_file";
  third->batchID = "b1";
  m.Update(Msg(third));
  EXPECT_TRUE(m.approvals.empty());
  EXPECT_EQ(third->reply.Recv(Background()).value_or(false), true);
  // A denial stops the turn.
  auto fourth = std::make_shared<approvalRequestMsg>();
  // No batchID is set, so the earlier batch approval does not cover this call and it has to be
  // asked about.
  fourth->toolName = "exec";
  fourth->args = R"({"command":"touch y"})";
  m.Update(Msg(fourth));
  clock.Advance(std::chrono::milliseconds(600));
  ops.clear();
  m.Update(Key("esc"));
  EXPECT_EQ(fourth->reply.Recv(Background()).value_or(true), false);
  EXPECT_EQ(m.history.back().content, "  ✗ denied: exec touch y");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_NE(dynamic_cast<protocol::OpInterrupt*>(ops[0].get()), nullptr);
}

TEST(ColorProfile, Rules) {
  using P = termui::ColorProfile;
  // Each case gives the environment, the detected profile and the expected one. QUELT_COLOR is
  // trimmed and matched without regard to case; "always" lifts kAscii to kANSI but does not lower
  // kTrueColor. "1" keeps the detected profile despite NO_COLOR, whereas "2" does not.
  struct Case {
    std::map<std::string, std::string> env;
    P detected;
    P want;
  } cases[] = {
      {{{"QUELT_COLOR", "  ALWAYS "}}, P::kAscii, P::kANSI},
      {{{"QUELT_COLOR", "always"}}, P::kTrueColor, P::kTrueColor},
      {{{"QUELT_COLOR", "off"}}, P::kTrueColor, P::kAscii},
      {{{"QUELT_COLOR", "2"}, {"NO_COLOR", "1"}}, P::kANSI256, P::kAscii},
      {{{"QUELT_COLOR", "1"}, {"NO_COLOR", "1"}}, P::kANSI256, P::kANSI256},
      {{{"NO_COLOR", "1"}, {"TERM_PROGRAM", "claude-desktop"}, {"TERM", "xterm"}},
       P::kAscii,
       P::kANSI},
      {{{"TERM", "dumb"}}, P::kAscii, P::kAscii},
      {{}, P::kAscii, P::kAscii},
  };
  for (const auto& c : cases) {
    auto env = [&](const std::string& k) {
      auto it = c.env.find(k);
      // An unset variable reads as an empty string.
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(colorProfile(env, c.detected), c.want);
  }
}

TEST(Helpers, Table) {
  // The home directory must match up to a path separator: "/home/al" is a textual prefix of
  // "/home/alice" but not its parent.
  EXPECT_EQ(shortPath("/home/alice/x", "/home/al"), "/home/alice/x");
  EXPECT_EQ(shortPath("/home/al/x", "/home/al"), "~/x");
  EXPECT_EQ(shortPath("/home/al", "/home/al"), "~");
  EXPECT_EQ(shortPath("/tmp", ""), "/tmp");
  // Rounding to whole seconds comes before the split into units: 59.6 s becomes 60 s and so "1m
  // 00s", never "60s".
  EXPECT_EQ(formatElapsed(std::chrono::milliseconds(59600)), "1m 00s");
  EXPECT_EQ(formatElapsed(std::chrono::seconds(3600)), "1h 00m");
  EXPECT_EQ(formatElapsed(std::chrono::milliseconds(400)), "0s");
  // The ellipsis counts toward the width: one column plus the seven of "project" makes 8.
  EXPECT_EQ(truncateLeft("~/work/project", 8), "…project");
  EXPECT_EQ(truncate("abcdef", 4), "abc…");
  EXPECT_EQ(tailBytes("abcdef", 3), "def");
  // The last five bytes are "cd\nef", but where the cut text holds a line break, what precedes it
  // is dropped as a possibly partial line. With no break, as in the case above, the plain tail is
  // kept.
  EXPECT_EQ(tailBytes("ab\ncd\nef", 5), "ef");
  // With nothing but blanks after the marker, the marker itself is shown; otherwise only the first
  // line of the reason is.
  EXPECT_EQ(formatToolResult("[tool_error]   ", true), "ERR: [tool_error]");
  EXPECT_EQ(formatToolResult("[tool_error] reason\nsecond", true), "ERR: reason");
  EXPECT_EQ(formatToolCall("spawn_agent", "{}"), "spawn_agent");
  EXPECT_EQ(formatToolCall("task_write", R"({"tasks":[1,2]})"), "task_write (2 items)");
  EXPECT_EQ(inputRows("", 20), 1);
  // Text that exactly fills the width counts as one row more: 20 letters in 20 columns give 2.
  EXPECT_EQ(inputRows(std::string(20, 'a'), 20), 2);
  // Later lines are indented to line up under the bullet, but blank ones get no padding.
  EXPECT_EQ(bulleted("› ", "a\n\nb"), "› a\n\n  b");
  EXPECT_EQ(ParsePermissionMode(" Confirm ").value(), "confirm");
  EXPECT_EQ(ParsePermissionMode("admin").err().Message(),
            "unknown permission mode \"admin\" (want confirm, full or readonly)");
}

TEST(Slash, TableHelpAndMatching) {
  // The table size is pinned, so adding or removing a command means updating both counts.
  EXPECT_EQ(slashCmds().size(), 42u);
  EXPECT_EQ(matchSlash("/").size(), 42u);
  EXPECT_EQ(matchSlash("/mo").size(), 2u);  // /model, /mouse
  EXPECT_TRUE(matchSlash("hello").empty());
  EXPECT_TRUE(isBuiltinCommand("/exit"));
  EXPECT_FALSE(isBuiltinCommand("/plugin"));
  EXPECT_EQ(commonSlashPrefix(matchSlash("/s")), "/s");
  EXPECT_EQ(commonSlashPrefix(matchSlash("/wo")), "/work");  // workflow, worktree, workspace
  std::string help = slashHelpText();
  EXPECT_EQ(help.rfind("Common\n  /model       choose model", 0), 0u) << help.substr(0, 60);
  EXPECT_NE(help.back(), '\n');
  size_t input = help.find("\n\ninput:\n");
  ASSERT_NE(input, std::string::npos);
  // input + 1 is the second of the two line breaks, where the input help begins. The final 1 puts
  // back the closing line break that the help text lacks.
  EXPECT_EQ(help.size() - (input + 1) + 1, 638u);  // the input help less its final line break
}

TEST_F(Harness, AskUserMultiSelectDismissAndRefusal) {
  auto req = std::make_shared<askUserRequestMsg>();
  protocol::AskUserQuestion q1;
  q1.Question = "Pick toppings";
  q1.MultiSelect = true;
  // The second field is the label, which is both shown in the row and returned as the answer.
  for (auto l : {"Nuts", "Syrup", "Fruit"}) q1.Options.push_back(protocol::AskUserOption{"", l});
  protocol::AskUserQuestion q2;
  q2.Question = "Cone?";
  q2.AllowOther = false;
  for (auto l : {"Yes", "No"}) q2.Options.push_back(protocol::AskUserOption{"", l});
  req->questions = {q1, q2};
  TypeText("draft");
  m.Update(Msg(req));
  // A second question set is refused at once.
  auto second = std::make_shared<askUserRequestMsg>();
  second->questions = {q2};
  m.Update(Msg(second));
  auto refused = second->reply.Recv(Background());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->err.Message(), "another question is already open");
  clock.Advance(std::chrono::milliseconds(600));
  EXPECT_NE(Plain().find("Pick toppings"), std::string::npos);
  m.Update(Key("enter"));  // nothing ticked: nothing happens
  EXPECT_EQ(m.ask->qIdx, 0);
  m.Update(Key("1"));
  // In a multi-select question a digit ticks its row and the question stays open; Enter is what
  // accepts the ticks.
  m.Update(Key("3"));
  // A free answer typed in the composer, which keeps its draft.
  m.Update(Key("4"));
  EXPECT_TRUE(m.ask->otherMode);
  TypeText("sprinkles");
  m.Update(Key("enter"));
  EXPECT_EQ(m.textarea.Value(), "draft");
  EXPECT_NE(Plain().find("[x] 4. Other: sprinkles"), std::string::npos) << Plain();
  m.Update(Key("up"));
  m.Update(Key("enter"));
  EXPECT_EQ(m.ask->qIdx, 1);
  EXPECT_EQ(Plain().find("Other"), std::string::npos);  // AllowOther false: no other row
  // In a single-choice question the digit answers at once, and as this is the last question the
  // whole reply is sent.
  m.Update(Key("2"));
  auto reply = req->reply.Recv(Background());
  ASSERT_TRUE(reply && reply->answers);
  // Answers are keyed by question text. A multi-select answer is a JSON array with the ticked
  // options in list order and the free text last; a single choice is the bare label.
  EXPECT_EQ((*reply->answers)["Pick toppings"], R"(["Nuts","Fruit","sprinkles"])");
  EXPECT_EQ((*reply->answers)["Cone?"], "No");
  EXPECT_EQ(m.history.back().content, "  ? Cone? → No");
  // Esc dismisses a whole set.
  auto third = std::make_shared<askUserRequestMsg>();
  third->questions = {q2};
  m.Update(Msg(third));
  clock.Advance(std::chrono::milliseconds(600));
  m.Update(Key("esc"));
  auto dismissed = third->reply.Recv(Background());
  ASSERT_TRUE(dismissed);
  EXPECT_TRUE(Is(dismissed->err, errAskUserDismissed));
  // A dismissal carries the error and no answers at all, so a reader can tell it from an empty
  // reply.
  EXPECT_FALSE(dismissed->answers);
  EXPECT_EQ(m.history.back().content, "  ? question dismissed");
}

TEST_F(Harness, AskUserWindowOfEightRows) {
  auto req = std::make_shared<askUserRequestMsg>();
  protocol::AskUserQuestion q;
  q.Question = "Many";
  // Nineteen options plus the Other row make 20 rows. Nine presses of "j" put the cursor on index
  // 9, and the eight-row window then covers indexes 5 to 12: 5 rows above, 8 shown, 7 below.
  for (int i = 0; i < 19; ++i)
    q.Options.push_back(protocol::AskUserOption{"", "opt" + std::to_string(i)});
  req->questions = {q};
  m.Update(termui::WindowSizeMsg{80, 60});
  m.Update(Msg(req));
  clock.Advance(std::chrono::milliseconds(600));
  for (int i = 0; i < 9; ++i) m.Update(Key("j"));
  std::string v = Plain();
  EXPECT_NE(v.find("  ↑ 5 more"), std::string::npos) << v;
  EXPECT_NE(v.find("  ↓ 7 more"), std::string::npos) << v;
  EXPECT_NE(v.find("6. opt5"), std::string::npos);
  EXPECT_EQ(v.find("5. opt4"), std::string::npos);
}

TEST_F(Harness, AnOverflowChecksTheRunningTurn) {
  EXPECT_FALSE(m.Update(streamOverflowMsg{}));  // no turn: nothing to check
  TypeText("q");
  m.Update(Key("enter"));
  // Without an agent the check has nothing to ask; with one the stop watch's request runs.
  EXPECT_FALSE(m.Update(streamOverflowMsg{}));
  EXPECT_TRUE(m.inflight);
  // The end of the stream quits at once, even though a turn is still in flight.
  EXPECT_EQ(Run(m.Update(streamDoneMsg{})).type(), typeid(termui::QuitMsg));
}

TEST_F(Harness, WorkspaceListing) {
  auto dir = testutil::NewTempHome();
  ASSERT_TRUE(dir.ok());
  m.workdir = (*dir)->Join("w");
  // The directory "w" has not been created yet, and the listing reports that as empty rather than
  // as an error.
  EXPECT_EQ(m.describeWorkspace(), "workspace: " + m.workdir + "\n(empty)");
  ASSERT_FALSE(MkdirAll(m.workdir + "/sub", 0755));
  ASSERT_FALSE(WriteFile(m.workdir + "/sub/x", "x"));
  ASSERT_FALSE(WriteFile(m.workdir + "/a.txt", "a"));
  // The subdirectory was created first but is listed second, so creation order does not decide.
  // Directories get a trailing slash and a count of their entries.
  EXPECT_EQ(m.describeWorkspace(), "workspace: " + m.workdir + "\n  a.txt\n  sub/  (1 entries)");
}

}  // namespace
}  // namespace quelt::tui
