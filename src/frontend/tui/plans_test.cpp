// Proposed plans: the parser's cases, the box, the offer after a completed turn and the
// implementing turn, driven headless.
#include <gtest/gtest.h>

#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {
namespace {

using termui::KeyMsg;

// A one-character name also fills runes, the way typed text arrives, so "2" carries a character
// while "enter" carries only its name.
KeyMsg Key(std::string name) {
  KeyMsg k;
  k.name = name;
  if (name.size() == 1) k.runes = name;
  return k;
}

// The fields are, in order: whether the segment is a plan, its text, and whether the closing tag
// was seen. Plain text passes false for the last one, so only Plan has to state it.
planSegment Text_(std::string t) { return planSegment{false, std::move(t), false}; }
planSegment Plan(std::string t, bool complete) { return planSegment{true, std::move(t), complete}; }

// The cases fix what counts as a tag: it stands on a line of its own with at most trailing blanks,
// is indented by less than four spaces and lies outside a code fence. In the fence-length case
// four backticks open a fence, the line of three does not close it and the line of five does, so
// the first tag stays text and the second opens a plan. Plan text loses its leading indent ("  1.
// do it" gives "1. do it"), while ordinary text keeps its four spaces.
TEST(ProposedPlans, ParserCases) {
  struct Case {
    const char* name;
    std::string in;
    // The whole list is compared, so a stray blank segment around a plan fails a case just as a
    // wrong text does.
    std::vector<planSegment> want;
  } cases[] = {
      {"text, plan, text",
       "Intro\n<proposed_plan>\n  1. do it\n</proposed_plan>\nAfter",
       {Text_("Intro"), Plan("1. do it", true), Text_("After")}},
      {"unclosed plan", "a\n<proposed_plan>\nstep", {Text_("a"), Plan("step", false)}},
      {"tag inside a backtick fence is text",
       "```\n<proposed_plan>\nx\n</proposed_plan>\n```",
       {Text_("```\n<proposed_plan>\nx\n</proposed_plan>\n```")}},
      {"tag inside a tilde fence is text",
       "~~~\n<proposed_plan>\n~~~",
       {Text_("~~~\n<proposed_plan>\n~~~")}},
      {"four spaces of indent is text",
       "    <proposed_plan>\nx",
       {Text_("    <proposed_plan>\nx")}},
      {"a word after the tag is text",
       "<proposed_plan> extra\nx",
       {Text_("<proposed_plan> extra\nx")}},
      {"blanks and a carriage return after the tags",
       "<proposed_plan> \t\r\nP\n</proposed_plan>\t\r",
       {Plan("P", true)}},
      {"closing tag in a fence inside a plan",
       "<proposed_plan>\n```\n</proposed_plan>\n```\n</proposed_plan>",
       {Plan("```\n</proposed_plan>\n```", true)}},
      {"a longer fence needs a longer close",
       "````\n```\n<proposed_plan>\n`````\n<proposed_plan>\nP\n</proposed_plan>",
       {Text_("````\n```\n<proposed_plan>\n`````"), Plan("P", true)}},
      {"empty plan", "<proposed_plan>\n</proposed_plan>", {Plan("", true)}},
      {"closing tag outside a plan is text", "</proposed_plan>", {Text_("</proposed_plan>")}},
      {"blank text around a plan is dropped",
       "\n\n<proposed_plan>\nP\n</proposed_plan>\n\n",
       {Plan("P", true)}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure; the streamed name
  // tells which one broke.
  for (const auto& c : cases) EXPECT_EQ(parseProposedPlans(c.in), c.want) << c.name;
}

// Drives a model that has no agent. Submitted operations end in the hook set by the constructor,
// and the tests play the agent's part by writing to the history and ending turns themselves.
class Plans : public ::testing::Test {
 protected:
  Plans() : m(nullptr, "chat_1_abcdef01", "fake-model", "confirm") {
    m.Update(termui::WindowSizeMsg{100, 40});
    m.submit = [this](std::unique_ptr<protocol::Op> op) {
      // The operation dies with the unique_ptr when the hook returns, so the turn is copied out.
      // Operations of other kinds are accepted and forgotten, which keeps sent a pure count of
      // user turns.
      if (auto* t = dynamic_cast<protocol::OpUserTurn*>(op.get())) sent.push_back(*t);
      return Error();
    };
    // The quotes in the path let OfferAndImplement tell the two uses apart: the picker shows them
    // as they are, the prompt escapes them.
    m.workdir = "/work/proj \"x\"";
  }
  // Styling codes could split a phrase on the screen, so they are removed before the tests search
  // for text.
  std::string Plain() { return termui::StripEscapes(m.View()); }
  // A completed turn whose reply is text.
  void Reply(const std::string& text) {
    // The turn is started first because that sets currentOpID and submits one turn, and the reply
    // must be in the history before endTurn looks there for a plan. After one Reply, sent
    // therefore holds one entry.
    m.startTurnWith("plan it", false, {});
    m.history.push_back(turn{"agent", text});
    protocol::EventTurnComplete tc;
    tc.ID = m.currentOpID;
    tc.Outcome = "completed";
    m.endTurn(tc);
  }
  model m;
  std::vector<protocol::OpUserTurn> sent;
};

TEST_F(Plans, TheBoxShowsDraftingUntilTheTagCloses) {
  m.history.push_back(turn{"agent", "Here:\n<proposed_plan>\n- step one"});
  // The history was changed directly instead of through an event, so the viewport has to be
  // rebuilt by hand before the view is read.
  m.refreshViewport();
  std::string v = Plain();
  EXPECT_NE(v.find("Proposed plan (drafting…)"), std::string::npos) << v;
  EXPECT_NE(v.find("╭"), std::string::npos);
  // The same entry grows in place, as a streamed reply does. The box must follow the new content
  // and not a rendering kept from the drafting state.
  m.history.back().content += "\n</proposed_plan>";
  m.refreshViewport();
  v = Plain();
  EXPECT_NE(v.find("Proposed plan"), std::string::npos);
  EXPECT_EQ(v.find("(drafting…)"), std::string::npos);
  EXPECT_NE(v.find("step one"), std::string::npos);
}

// Only the newest reply counts. A system note after it is passed over, but a steer after it makes
// the plan stale, and an older plan is not dug up behind a plain reply. Unfinished and empty plans
// count as none, and the last of several plans in one reply wins.
TEST_F(Plans, LatestPlanCases) {
  struct Case {
    const char* name;
    std::vector<turn> history;
    std::string want;
  } cases[] = {
      {"newest reply holds a plan",
       {{"you", "q"}, {"agent", "<proposed_plan>\nA\n</proposed_plan>"}, {"system", "note"}},
       "A"},
      {"newest reply has none, an older one has",
       {{"agent", "<proposed_plan>\nA\n</proposed_plan>"}, {"agent", "plain"}},
       ""},
      {"a steer after the plan",
       {{"agent", "<proposed_plan>\nA\n</proposed_plan>"}, {"steer", "s"}},
       ""},
      {"unfinished plan", {{"agent", "<proposed_plan>\nA"}}, ""},
      {"empty plan", {{"agent", "<proposed_plan>\n</proposed_plan>"}}, ""},
      {"the last of two plans",
       {{"agent", "<proposed_plan>\nA\n</proposed_plan>\n<proposed_plan>\nB\n</proposed_plan>"}},
       "B"},
  };
  for (const auto& c : cases) {
    m.history = c.history;
    auto [plan, found] = m.latestPlan();
    // An empty want stands for "no plan", so the flag and the text are checked against the same
    // value.
    EXPECT_EQ(found, !c.want.empty()) << c.name;
    EXPECT_EQ(plan, c.want) << c.name;
  }
}

TEST_F(Plans, OfferAndImplement) {
  // Set by hand so that the change to "default" after the choice can be seen.
  m.collabMode = "plan";
  Reply("Plan:\n<proposed_plan>\n1. write tests\n</proposed_plan>");
  ASSERT_TRUE(m.picker);
  EXPECT_EQ(m.picker->title, "What next with this plan?");
  ASSERT_EQ(m.picker->items.size(), 3u);
  EXPECT_EQ(m.picker->items[0].detail, "leave plan mode; results go to /work/proj \"x\"");
  // Enter takes the item under the cursor, here the first one, which leaves plan mode and starts
  // the implementing turn.
  m.Update(Key("enter"));
  EXPECT_FALSE(m.picker);
  EXPECT_EQ(m.collabMode, "default");
  // The first entry is the turn Reply started, the second is the implementing turn.
  ASSERT_EQ(sent.size(), 2u);
  const std::string& text = sent[1].Text;
  // The plan goes into the prompt without its tags, between a fixed opening and the line that
  // names the result folder.
  EXPECT_TRUE(text.starts_with("请按以下已确认的方案实施，并完成验证：\n\n1. write tests\n\n"))
      << text;
  EXPECT_NE(text.find("用户选择的成果目录：\"/work/proj \\\"x\\\"\"\n\n"), std::string::npos)
      << text;
  EXPECT_EQ(sent[1].CollaborationMode, "default");
  EXPECT_EQ(m.history.back().role, "you");
  // The chat shows this short line in place of the long prompt that was sent.
  EXPECT_EQ(m.history.back().content, "Implement the plan above");

  // While that turn runs, implementing again does nothing.
  m.implementPlan("again", "/x");
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Plans, KeepPlanningAndOffersThatDoNotOpen) {
  Reply("<proposed_plan>\nP\n</proposed_plan>");
  ASSERT_TRUE(m.picker);
  // A digit picks the item with that number, so this takes the second one without moving the
  // cursor.
  m.Update(Key("2"));
  EXPECT_EQ(m.collabMode, "plan");
  EXPECT_NE(Plain().find("plan mode: type what to change in the plan"), std::string::npos);
  // Only the turn from Reply was sent: keeping on planning waits for the user to type.
  EXPECT_EQ(sent.size(), 1u);

  // A turn that did not complete, or a message waiting in the queue, offers nothing.
  m.startTurnWith("again", false, {});
  m.history.push_back(turn{"agent", "<proposed_plan>\nP\n</proposed_plan>"});
  protocol::EventTurnComplete tc;
  tc.ID = m.currentOpID;
  // The plan itself is complete here, so the outcome alone is what holds the offer back.
  tc.Outcome = "cancelled";
  m.endTurn(tc);
  EXPECT_FALSE(m.picker);
  m.startTurnWith("third", false, {});
  m.history.push_back(turn{"agent", "<proposed_plan>\nP\n</proposed_plan>"});
  // Queued before the turn ends, because endTurn is where the offer is decided.
  m.queued.push_back(queuedMsg{"next"});
  // The third turn has its own operation id, so the reused event must be given it before it can
  // end that turn.
  tc.ID = m.currentOpID;
  tc.Outcome = "completed";
  m.endTurn(tc);
  EXPECT_FALSE(m.picker);
}

}  // namespace
}  // namespace quelt::tui
