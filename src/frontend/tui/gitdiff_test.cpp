/*
 * Checks the list of edited files and the drawing of git output through plain strings, without
 * running git. Colours are stripped from the drawn diff before comparing, so the tests pin text
 * and line positions but not styles.
 */
#include <gtest/gtest.h>

#include "frontend/tui/model.h"
#include "termui/text.h"

namespace quelt::tui {
namespace {

// The second record of a has the same absolute path, so it turns A into M in first place. b has
// only a Path, which then serves as its key, and its 10 bytes stay hidden because it is deleted.
TEST(EditedFiles, MergeSummaryAndSizes) {
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1536), "1.5 KB");
  EXPECT_EQ(humanBytes(1048576), "1.0 MB");
  model m(nullptr, "s", "m", "confirm");
  EXPECT_EQ(m.describeDiff(), "no files changed by the agent in this TUI session yet");
  protocol::EditedFile a;
  a.Status = "A";
  a.Path = "a.txt";
  a.AbsolutePath = "/w/a.txt";
  a.Size = 2048;
  protocol::EditedFile b;
  b.Path = "b.txt";
  b.IsDeleted = true;
  b.Size = 10;
  EXPECT_EQ(editedFilesLine({a, b}), "  ✎ edited 2 file(s): A a.txt, D b.txt");
  m.recordEditedFiles({a, b});
  a.Status = "M";
  m.recordEditedFiles({a});  // the same file again keeps its place
  EXPECT_EQ(m.describeDiff(),
            "files changed in this session (2):\n  M  /w/a.txt  (2.0 KB)\n  D  b.txt\n"
            "A added · M modified · D deleted · ? moved or removed later");
}

TEST(GitDiff, DrawingAndUntracked) {
  EXPECT_EQ(untrackedFiles(" M a\n?? new.txt\n?? \"sp ace\"\n"),
            (std::vector<std::string>{"new.txt", "\"sp ace\""}));
  std::string diff = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n";
  // With the six lines above this makes 1000: indexes 0 to 399 are drawn, 400 holds the note, 401
  // is blank and 402 starts the untracked list.
  for (int i = 0; i < 994; ++i) diff += " context\n";
  std::string out = termui::StripEscapes(renderGitDiff(diff, {"n.txt"}, 80));
  std::vector<std::string> lines = termui::Lines(out);
  EXPECT_EQ(lines[0], "diff --git a/x b/x");
  EXPECT_EQ(lines[400], "… 600 more lines (run !git diff or /raw to see everything)");
  EXPECT_EQ(lines[402], "untracked files (1):");
  EXPECT_EQ(lines[403], "  ?? n.txt");
  // Escapes in file contents never reach the terminal.
  EXPECT_EQ(termui::StripEscapes(renderGitDiff("+a\x1b]52;c;eA==\x07"
                                               "b\n",
                                               {}, 80)),
            "+ab");
}

}  // namespace
}  // namespace quelt::tui
