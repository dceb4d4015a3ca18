/*
 * Tests the filter on whole texts, on streams cut at several sizes, and the tag matcher alone.
 * Each table case goes through filterToolText and then through Streamed in pieces of 1, 2, 3 and 7
 * bytes, and must give the same text and verdict, so the result may not depend on where chunks are
 * cut. The other tests look at what final results cannot show, such as what each single push
 * releases and which tag starts count as partial.
 */
#include "agent/loop/tool_text_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::agent {
namespace {

const std::string kBar = "\xEF\xBD\x9C";

// Streams text through a fresh filter in pieces of `step` bytes.
std::pair<std::string, bool> Streamed(std::string_view text, size_t step) {
  toolTextFilter f;
  std::string out;
  for (size_t i = 0; i < text.size(); i += step) out += f.Push(text.substr(i, step));
  out += f.Finish();
  return {out, f.Rejected()};
}

TEST(ToolTextFilterTest, Table) {
  struct Case {
    std::string name, in, want;
    bool rejected;
  };
  // Some neighbouring cases differ in one detail that flips the verdict. Two blanks of indent are
  // rejected and four are kept; "<tool_call" is dropped at the end of the text but kept when a
  // line break follows, because the line is then settled without its ">".
  const Case cases[] = {
      {"markup line drops the rest", "Hello\n<tool_call>\n{\"name\":\"x\"}\nmore\n", "Hello\n",
       true},
      {"two blanks are shallow", "a\n  <tool_call>\nb", "a\n", true},
      {"four blanks are deep", "a\n    <tool_call>\nb", "a\n    <tool_call>\nb", false},
      {"a tab is deep", "a\n\t<tool_call>\n", "a\n\t<tool_call>\n", false},
      {"inside a backtick fence", "```\n<tool_call>\n```\n", "```\n<tool_call>\n```\n", false},
      {"after the fence closes", "```\n<tool_call>\n```\n<tool_call>\nx", "```\n<tool_call>\n```\n",
       true},
      {"four tildes not closed by three", "~~~~\n~~~\n<tool_call>\n", "~~~~\n~~~\n<tool_call>\n",
       false},
      {"markup not at the line start", "see <tool_call> here\n", "see <tool_call> here\n", false},
      {"unfinished marker at the end", "ok\n<tool_call", "ok\n", true},
      {"unfinished marker with a line break", "<tool_call\n", "<tool_call\n", false},
      {"bar and DSML at the end", "x\n<" + kBar + "DSML", "x\n", true},
      {"bar alone at the end", "x\n<" + kBar, "x\n<" + kBar, false},
      {"angle alone at the end", "x\n<", "x\n<", false},
      {"DSML tag line", "t\n<" + kBar + "DSML" + kBar + "invoke>\n", "t\n", true},
      {"closing DSML tag", "</" + kBar + kBar + "DSML" + kBar + "x", "", true},
      {"DSML without a bar before", "<DSML" + kBar + "x\n", "<DSML" + kBar + "x\n", false},
      {"DSML followed by a letter", "<" + kBar + "DSMLx\n", "<" + kBar + "DSMLx\n", false},
      {"empty text", "", "", false},
      {"blank lines pass", "\n  \n", "\n  \n", false},
  };
  for (const Case& c : cases) {
    auto [out, rejected] = filterToolText(c.in);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_EQ(rejected, c.rejected) << c.name;
    // Steps of one and two bytes also split the three-byte bar, so held lines have to be judged
    // from incomplete UTF-8.
    for (size_t step : {1, 2, 3, 7}) {
      EXPECT_EQ(Streamed(c.in, step), std::make_pair(c.want, c.rejected))
          << c.name << " step " << step;
    }
  }
}

TEST(ToolTextFilterTest, StreamingNeverShowsTheStartOfMarkup) {
  const std::string text = "Working on it\n<tool_call>\n{\"name\":\"exec\"}\n</tool_call>\n";
  toolTextFilter f;
  std::string shown;
  // Fed byte by byte, the "<" arrives before anything shows that it starts markup, so it must be
  // held and not released.
  for (char c : text) {
    std::string piece = f.Push(std::string_view(&c, 1));
    EXPECT_EQ(piece.find('<'), std::string::npos) << shown;
    shown += piece;
  }
  EXPECT_EQ(shown, "Working on it\n");
  EXPECT_EQ(f.Finish(), "");
  EXPECT_TRUE(f.Rejected());
  EXPECT_EQ(f.Push("more text\n"), "");
}

TEST(ToolTextFilterTest, OrdinaryWordsAreReleasedAtOnce) {
  toolTextFilter f;
  EXPECT_EQ(f.Push("He"), "He");
  EXPECT_EQ(f.Push("llo <tool_call>"), "llo <tool_call>");
  // Only the line break comes out here, and the "<" is held. The "b" of the next push rules markup
  // out, so both are released together.
  EXPECT_EQ(f.Push("\n<"), "\n");
  EXPECT_EQ(f.Push("b>bold</b>"), "<b>bold</b>");
  EXPECT_EQ(f.Finish(), "");
  EXPECT_FALSE(f.Rejected());
}

TEST(ToolTextFilterTest, SafeToolTextAppendsTheNotice) {
  // The kept text ends with its own line break and two more are added, hence three in a row before
  // the notice.
  EXPECT_EQ(safeToolText("Hello\n<tool_call>\nx"),
            "Hello\n\n\n【工具调用异常】模型返回了无效的工具调用文本，相关操作未执行。");
  EXPECT_EQ(safeToolText("plain"), "plain");
  EXPECT_TRUE(toolTextLeaked(" <tool_call>"));
  EXPECT_FALSE(toolTextLeaked("plain"));
}

TEST(ToolTextFilterTest, DsmlTag) {
  struct Case {
    std::string in;
    bool match, partial;
  };
  // A match needs the bar after DSML. The first byte of a bar before DSML, or two bytes of one
  // after it, is still partial.
  const Case cases[] = {
      {"", false, true},
      {"<", false, true},
      {"</", false, true},
      {"<\xEF", false, true},
      {"<" + kBar, false, true},
      {"<" + kBar + "DS", false, true},
      {"<" + kBar + "DSML", false, true},
      {"<" + kBar + "DSML\xEF\xBD", false, true},
      {"<" + kBar + "DSML" + kBar, true, false},
      {"</" + kBar + kBar + "DSML" + kBar + "tail", true, false},
      {"<DSML" + kBar, false, false},
      {"<" + kBar + "DSMLx", false, false},
      {"<" + kBar + "X", false, false},
      {"x<", false, false},
  };
  for (const Case& c : cases) {
    DsmlTagResult r = dsmlTag(c.in);
    EXPECT_EQ(r.match, c.match) << c.in;
    EXPECT_EQ(r.partial, c.partial) << c.in;
  }
}

}  // namespace
}  // namespace quelt::agent
