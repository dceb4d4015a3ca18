// Vim keys in the composer: the motion and operator cases, put, undo and the mode switches.
#include <gtest/gtest.h>

#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {
namespace {

using termui::KeyMsg;

// Only one-character names carry text. A named key such as "esc" has empty runes, which is how
// handleVimKey tells the two apart.
KeyMsg Key(std::string name) {
  KeyMsg k;
  k.name = name;
  if (name.size() == 1) k.runes = name;
  return k;
}

// Gives each test a model with a window size, a submit callback that only returns an empty error,
// and Vim keys switched on, which starts in insert mode.
class Vim : public ::testing::Test {
 protected:
  Vim() : m(nullptr, "s", "x", "confirm") {
    m.Update(termui::WindowSizeMsg{80, 24});
    m.submit = [](std::unique_ptr<protocol::Op>) { return Error(); };
    m.toggleVim();
  }
  // Puts text into the input in normal mode with the cursor at the code point index.
  void Normal(const std::string& text, int index) {
    // The value is set first, so that vimMove gets the text the textarea now holds. Register and
    // undo list stay as they were; a test that needs them empty replaces m.vim before the call.
    m.textarea.SetValue(text);
    m.vim->insert = false;
    m.vimMove(m.vimBuffer().first, index);
  }
  void Keys(const std::string& keys) {
    for (char c : keys) {
      KeyMsg k = Key(std::string(1, c));
      // handleVimKey recognises a space by its name, not by its text.
      if (c == ' ') k.name = "space";
      m.Update(k);
    }
  }
  int Cursor() { return m.vimBuffer().second; }
  model m;
};

TEST_F(Vim, MotionsAndOperators) {
  // Positions are code point indexes into the whole text, line feeds included. For "db" at 5 in
  // "abc def", wordBack gives 4, so only "d" goes to the register.
  struct {
    const char* text;
    int at;
    const char* keys;
    const char* want;
    int cursor;
    bool insert;
    const char* reg;
  } cases[] = {
      {"foo bar", 0, "dw", "bar", 0, false, "foo "},
      {"foo bar", 0, "cw", " bar", 0, true, "foo"},
      {"foo\nbar", 0, "dw", "bar", 0, false, "foo\n"},
      {"abc def", 5, "db", "abc ef", 4, false, "d"},
      {"abc def", 1, "d$", "a", 0, false, "bc def"},
      {"abc def", 4, "d0", "def", 0, false, "abc "},
      {"  abc", 4, "d^", "  c", 2, false, "ab"},
      {"abc def", 0, "de", " def", 0, false, "abc"},
      {"one\ntwo\nthree", 4, "dd", "one\nthree", 4, false, "two"},
      {"one\ntwo", 5, "dd", "one", 0, false, "two"},
      {"one\ntwo", 5, "cc", "one\n", 4, true, "two"},
      {"abc", 1, "x", "ac", 1, false, "b"},
      {"abc", 2, "x", "ab", 1, false, "c"},
      {"abc def", 2, "D", "ab", 1, false, "c def"},
      {"abc def", 2, "C", "ab", 2, true, "c def"},
      {"abc", 0, "dz", "abc", 0, false, ""},
      {"abc", 0, "yw", "abc", 0, false, "abc"},
  };
  for (const auto& c : cases) {
    // A fresh state keeps the register of one case from showing up in the next; "dz" expects it
    // empty.
    m.vim = vimState{};
    Normal(c.text, c.at);
    Keys(c.keys);
    EXPECT_EQ(m.textarea.Value(), c.want) << c.text << " " << c.keys;
    EXPECT_EQ(Cursor(), c.cursor) << c.text << " " << c.keys;
    EXPECT_EQ(m.vim->insert, c.insert) << c.text << " " << c.keys;
    EXPECT_EQ(m.vim->reg, c.reg) << c.text << " " << c.keys;
    EXPECT_TRUE(m.vim->pending.empty());
  }

  // In the 'k' case on "ab\ncdef", the cursor at 6 has column 3. The line above is only 2 long, so
  // the target 2 is clamped to its last character at 1.
  struct {
    const char* text;
    int at;
    const char* keys;
    int cursor;
  } moves[] = {{"foo bar.baz", 0, "w", 4}, {"foo bar.baz", 0, "ww", 7}, {"foo bar", 6, "b", 4},
               {"foo bar", 0, "e", 2},     {"foo bar", 0, "$", 6},      {"  foo", 4, "0", 0},
               {"  foo", 4, "^", 2},       {"  foo", 1, "^", 1},        {"ab\ncdef", 6, "k", 1},
               {"abcd\nef", 3, "j", 6},    {"a\nb\nc", 0, "G", 4},      {"a\nb\nc", 4, "gg", 0},
               {"abc", 2, "l", 2},         {"abc", 0, "h", 0},          {"abc", 0, " ", 1}};
  for (const auto& c : moves) {
    m.vim = vimState{};
    Normal(c.text, c.at);
    Keys(c.keys);
    EXPECT_EQ(Cursor(), c.cursor) << c.text << " " << c.keys;
  }
}

TEST_F(Vim, PutUndoModesAndHistory) {
  Normal("one", 0);
  // "yy" leaves the cursor in place and 'p' puts the line below, so the cursor lands at 4, the
  // start of the copy.
  Keys("yyp");
  EXPECT_EQ(m.textarea.Value(), "one\none");
  EXPECT_EQ(Cursor(), 4);
  Keys("u");
  EXPECT_EQ(m.textarea.Value(), "one");
  Normal("ab", 0);
  m.vim->reg = "XY";
  // The "yy" above left the register linewise, which would put "XY" on a line of its own.
  m.vim->regLine = false;
  Keys("p");
  EXPECT_EQ(m.textarea.Value(), "aXYb");
  EXPECT_EQ(Cursor(), 2);

  // Undo keeps 50 snapshots.
  m.vim = vimState{};
  Normal(std::string(60, 'a'), 0);
  // The 51 deletions store texts of 60 down to 10 characters, and the first is dropped by the
  // limit. Undo therefore ends at 59, and the last 'u' finds an empty list and does nothing.
  for (int i = 0; i < 51; ++i) Keys("x");
  EXPECT_EQ(m.textarea.Value(), std::string(9, 'a'));
  for (int i = 0; i < 51; ++i) Keys("u");
  EXPECT_EQ(m.textarea.Value(), std::string(59, 'a'));

  // Esc enters normal mode one left; on an empty input it stays in insert mode.
  m.vim = vimState{};
  m.textarea.SetValue("abc");
  m.Update(Key("esc"));
  EXPECT_FALSE(m.vim->insert);
  EXPECT_EQ(Cursor(), 2);
  EXPECT_NE(termui::StripEscapes(m.View()).find("-- NORMAL --"), std::string::npos);
  // Returns to insert mode, so that Esc is tried there with an empty input.
  Keys("i");
  m.textarea.Reset();
  m.Update(Key("esc"));
  EXPECT_TRUE(m.vim->insert);
  EXPECT_NE(termui::StripEscapes(m.View()).find("-- INSERT --"), std::string::npos);

  // On an empty input "/" goes back to insert mode and is typed.
  m.vim->insert = false;
  m.Update(Key("/"));
  EXPECT_TRUE(m.vim->insert);
  EXPECT_EQ(m.textarea.Value(), "/");
  EXPECT_TRUE(m.popupActive);
  // Several characters in one key event: "i" switches, the rest is typed.
  Normal("x", 0);
  // The 'i' is consumed and "hello" is typed at index 0, in front of the "x".
  KeyMsg burst;
  burst.name = burst.runes = "ihello";
  m.Update(burst);
  EXPECT_EQ(m.textarea.Value(), "hellox");

  m.inputHist = {"older"};
  // The draft has one line, so 'k' has no line above and steps to the older entry, while the draft
  // is kept in histDraft.
  Normal("draft", 2);
  Keys("k");
  EXPECT_EQ(m.textarea.Value(), "older");
  EXPECT_EQ(m.histDraft, "draft");

  // The shortcut panel gains the Vim row while the keys are on.
  auto rows = [&] {
    // The lambda holds a reference to the fixture, so the second call renders the state after the
    // keys are switched off.
    std::string p = termui::StripEscapes(m.renderShortcuts(100));
    return std::count(p.begin(), p.end(), '\n') - 1;
  };
  EXPECT_EQ(rows(), 19);
  m.toggleVim();
  EXPECT_FALSE(m.vim);
  EXPECT_EQ(rows(), 18);
  EXPECT_EQ(m.currentFlash(), "Vim keys off");
}

}  // namespace
}  // namespace quelt::tui
