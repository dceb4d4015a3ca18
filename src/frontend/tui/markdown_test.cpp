/*
 * Pins down the Markdown renderer from its parts up to a whole reply: table detection and row
 * splitting, column fitting, inline markup and trimming, then a full render through a markdown
 * object. Checks on drawn text mostly strip the terminal escapes first, so they compare layout and
 * wording rather than styling. The last test keeps one object across its calls, because the cache
 * held in it is part of what is checked.
 */
#include "frontend/tui/markdown.h"

#include <gtest/gtest.h>

#include "termui/text.h"

namespace quelt::tui {
namespace {

std::string Plain(std::string_view s) { return termui::StripEscapes(s); }

TEST(Tables, SplittingRowsAndSegments) {
  // An escaped pipe stays in its cell without the backslash, and a pipe inside backticks does not
  // split. The outer pipes add no empty cells.
  EXPECT_EQ(splitRow(R"(| a \| b | `x|y` |)"), (std::vector<std::string>{"a | b", "`x|y`"}));
  EXPECT_EQ(splitRow("a||b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitRow(""), (std::vector<std::string>{""}));
  auto segs = splitTables("before\n| a | b | c |\n|---|---|\nafter");
  ASSERT_EQ(segs.size(), 1u);  // cell counts differ: not a table
  EXPECT_FALSE(segs[0].table);
  // The pipes inside the fence stay text, and "~~~" does not close a fence opened with backticks.
  // The one-cell row is padded to the header's two cells, and "next" ends the table.
  segs = splitTables("```\n| a | b |\n|---|---|\n~~~\n```\n| h | i |\n|:--|:-:|\n| 1 |\nnext");
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_FALSE(segs[0].table);
  ASSERT_TRUE(segs[1].table);
  EXPECT_EQ(segs[1].table->align, (std::vector<double>{0, 0.5}));
  EXPECT_EQ(segs[1].table->rows, (std::vector<std::vector<std::string>>{{"1", ""}}));
  EXPECT_EQ(segs[2].text, "next");
}

TEST(Tables, FittingTheWidth) {
  mdTable t;
  t.header = {std::string(30, 'a'), std::string(10, 'b')};
  t.align = {0, 1};
  // Each cell has a blank on both sides and columns stand two apart, so 20 - 2*2 - 2 leaves 14 for
  // text.
  std::string out = renderTable(t, 20);
  // Budget 14: the first column narrows alone to 10, then both narrow to 7.
  EXPECT_EQ(termui::Lines(Plain(out))[0], " aaaaaaa    bbbbbbb");
  EXPECT_EQ(out.find("━"), std::string::npos);  // header only: no rule
  mdTable three;
  three.header = {"alpha", "beta", "gamma"};
  three.align = {0, 0, 0};
  three.rows = {{"1", "2", "3"}, {"4", "5", "6"}};
  // Padding and gaps alone use 3*2 + 2*2 = 10, which leaves nothing for text, so the minimum
  // column width decides.
  std::string narrow = Plain(renderTable(three, 10));
  std::vector<std::string> lines = termui::Lines(narrow);
  // Every column narrowed to 4 (the headers wrap); the table stays wider than 10.
  EXPECT_EQ(lines[0], " alph    beta    gamm");
  // A rule covers the 4 text columns plus both blanks, hence 6 strokes.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "━━━━━━  ━━━━━━  ━━━━━━"), lines.end()) << narrow;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "──────  ──────  ──────"), lines.end()) << narrow;
  EXPECT_EQ(alignCell("ab", 6, 0.5), "  ab  ");
  EXPECT_EQ(alignCell("ab", 6, 1), "    ab");
}

TEST(Tables, InlineMarkdownInCells) {
  // Asterisks between digits are not emphasis, and those inside a code span stay literal.
  EXPECT_EQ(Plain(renderInline("**x** __y__ *z* 2*3*4 `*a*`")), "x y z 2*3*4 *a*");
  // Looks at the raw output, since Plain would remove the italic escape.
  EXPECT_NE(renderInline("*z*").find("\x1b[3m"), std::string::npos);
  // The escape before the blanks goes with them, and a reset ends the result.
  EXPECT_EQ(trimTrailingSpace("text\x1b[1m   "), "text\x1b[0m");
  EXPECT_EQ(trimBlankLines("\n \nx\n\ny\n\n"), "x\n\ny");
}

TEST(Markdown, ReplyWithHeadingListCodeAndTable) {
  markdown md;
  std::string src =
      "# Title\n\nSome *prose* here.\n\n- one\n- two\n\n```go\nfmt.Println(1)\n```\n\n"
      "| k | v |\n|---|---|\n| a | 1 |\n";
  std::string out = Plain(md.render(3, src, 40));
  EXPECT_NE(out.find("Title"), std::string::npos);
  EXPECT_EQ(out.find("# Title"), std::string::npos);
  EXPECT_NE(out.find("• one\n• two"), std::string::npos) << out;
  EXPECT_NE(out.find("  fmt.Println(1)"), std::string::npos) << out;
  EXPECT_NE(out.find("━━━"), std::string::npos) << out;
  for (const auto& l : termui::Lines(out)) EXPECT_LE(termui::StringWidth(l), 40) << l;
  // Cached by index, text and width.
  EXPECT_EQ(md.cache.size(), 1u);
  EXPECT_EQ(md.render(3, src, 40), md.cache[3].out);
  // A new width replaces the entry under the same index instead of adding one.
  md.render(3, src, 30);
  EXPECT_EQ(md.cache[3].width, 30);
  // Without a renderer the text comes back as it is, even though its 14 characters exceed the
  // width of 8.
  EXPECT_EQ(render(nullptr, 0, "untouched text", 8), "untouched text");
}

}  // namespace
}  // namespace quelt::tui
