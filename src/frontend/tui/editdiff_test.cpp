/*
 * Checks the diff builders and the renderer by comparing flattened strings. Ops reduces a diff to
 * one string of op, text and a bar per line, so order and tags are checked together. Drawn output
 * has its escapes stripped first, which leaves colours untested but pins indentation and line
 * choice.
 */
#include "frontend/tui/editdiff.h"

#include <gtest/gtest.h>

#include "termui/text.h"

namespace quelt::tui {
namespace {

std::string Ops(const std::vector<diffLine>& lines) {
  std::string out;
  for (const auto& l : lines) out += std::string(1, l.op) + l.text + "|";
  return out;
}

TEST(EditDiff, LineDiffPatchDiffAndDrawing) {
  EXPECT_EQ(Ops(lineDiff("a\nb\nc\n", "a\nx\nc\n")), " a|-b|+x| c|");
  EXPECT_EQ(Ops(lineDiff("", "n\n")), "+n|");
  std::string big_a, big_b;
  for (int i = 0; i < 501; ++i) big_a += "a\n";
  for (int i = 0; i < 500; ++i) big_b += "a\n";
  std::vector<diffLine> over = lineDiff(big_a, big_b);  // 250,500 cells: no matching
  EXPECT_EQ(over.size(), 1001u);
  EXPECT_EQ(over.front().op, '-');
  EXPECT_EQ(over.back().op, '+');
  // The first @@ follows a heading and adds no gap; the second follows a change and does. The
  // three additions are new, more and b.
  auto p = patchDiff(
      "*** Begin Patch\n*** Update File: a.go\n@@\n ctx\n-old\n+new\n@@\n+more\n"
      "*** Add File: b.go\n+b\n*** End Patch\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(Ops(p->lines), "Fa.go| ctx|-old|+new| ⋯|+more|Fnew file b.go|+b|");
  EXPECT_EQ(p->added, 3);
  EXPECT_EQ(p->removed, 1);
  EXPECT_FALSE(patchDiff("nothing here"));
  auto w = toolDiff("write_file", R"({"path":"x","content":"1\n2\n3"})");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->lines.empty());
  EXPECT_EQ(w->added, 3);
  EXPECT_EQ(approvalDiff("write_file", R"({"content":"1\n2"})")->lines.size(), 2u);
  auto e = toolDiff(
      "edit_file", R"({"edits":[{"old_text":"a","new_text":"b"},{"old_text":"c","new_text":""}]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(Ops(e->lines), "-a|+b| ⋯|-c|");
  EXPECT_FALSE(toolDiff("exec", "{}"));
  // Drawing: context two lines around a change, a gap between shown runs, the limit's count.
  editDiff d;
  for (int i = 0; i < 10; ++i) d.lines.push_back({' ', "c" + std::to_string(i)});
  // The tab also checks that the renderer expands it to spaces.
  d.lines[5] = {'+', "added\tx"};
  std::string out = termui::StripEscapes(renderEditDiff(&d, 80, 16));
  EXPECT_EQ(out, "      c3\n      c4\n    + added    x\n      c6\n      c7");
  EXPECT_EQ(termui::StripEscapes(renderEditDiff(&d, 80, 2)),
            "      c3\n      c4\n    … 3 more lines");
  EXPECT_EQ(renderEditDiff(nullptr, 80, 16), "");
  // A change at 1 marks 0 to 3 and the one at 5 marks 3 to 7, so the ranges meet and no gap is
  // drawn.
  d.lines[1] = {'-', "gone"};
  EXPECT_EQ(
      termui::StripEscapes(renderEditDiff(&d, 80, 16)),
      "      c0\n    - gone\n      c2\n      c3\n      c4\n    + added    x\n      c6\n      c7");
  d.lines[1] = {' ', "c1"};
  // The range is clamped at the last index: 9 marks 7 to 9, which joins 3 to 7.
  d.lines[9] = {'+', "end"};
  EXPECT_EQ(termui::StripEscapes(renderEditDiff(&d, 80, 16)),
            "      c3\n      c4\n    + added    x\n      c6\n      c7\n      c8\n    + end");
}

}  // namespace
}  // namespace quelt::tui
