/*
 * Checks the condensing at three levels: whole texts through summarizeUnifiedDiffs, the header and
 * line helpers alone, and message histories through summarizeToolDiffs. The history test builds
 * its messages with Assistant and Tool, which fill the raw fields so that a dropped or kept raw
 * form can be seen.
 */
#include "agent/loop/diff_summaries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::agent {
namespace {

using provider::Message;

// In the first case "+3,3" gives start 3 and count 3, so the last line is 3 + 3 - 1 = 5; " keep"
// counts neither as removed nor as added. In the case with unparsable numbers "+y,z" reads as (0,
// 0), and the count of 0 selects the "all removed" wording.
TEST(SummarizeUnifiedDiffsTest, Blocks) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" when unchanged
  } cases[] = {
      {"one hunk", "--- a/x.txt\n+++ b/x.txt\n@@ -3,2 +3,3 @@\n keep\n-old\n+new\n+more\n",
       "x.txt: changed at lines 3-5 (1 removed, 2 added)\n"},
      {"file written whole", "--- a/n.md\n+++ b/n.md\n@@ -0,0 +1,4 @@\n+a\n+b\n+c\n+d",
       "n.md: 4 lines written\n"},
      {"all removed", "--- a/r.py\n+++ b/r.py\n@@ -1,4 +0,0 @@\n-a\n-b\n-c\n-d\n",
       "r.py: all 4 lines removed\n"},
      {"range without count", "--- a/s.go\n+++ b/s.go\n@@ -7 +7 @@\n-x\n+y\n",
       "s.go: changed at line 7 (1 removed, 1 added)\n"},
      {"status lines around and two blocks",
       "Edited 2 files.\n--- a/a.txt\n+++ b/a.txt\n@@ -1,1 +1,1 @@\n-a\n+A\n--- a/b.txt\n+++ "
       "b/b.txt\n@@ -2,2 +2,2 @@\n b\n-c\n+C\nDone.\n\n",
       "Edited 2 files.\na.txt: changed at line 1 (1 removed, 1 added)\nb.txt: changed at lines "
       "2-3 "
       "(1 removed, 1 added)\nDone.\n"},
      {"no hunk header", "--- a/h.txt\n+++ b/h.txt\n+x\n", "h.txt: all 0 lines removed\n"},
      {"later hunk header ends the body",
       "--- a/m.txt\n+++ b/m.txt\n@@ -1,1 +1,1 @@\n-a\n+b\n@@ -9,1 +9,1 @@\n-c\n+d\n",
       "m.txt: changed at line 1 (1 removed, 1 added)\n@@ -9,1 +9,1 @@\n-c\n+d\n"},
      {"unparsable numbers read as 0", "--- a/q.txt\n+++ b/q.txt\n@@ -x +y,z @@\n-a\n",
       "q.txt: all 1 lines removed\n"},
      {"headers of different paths", "--- a/one.txt\n+++ b/two.txt\n@@ -1 +1 @@\n-a\n+b\n", ""},
      {"no diff", "wrote 12 bytes\n", ""},
  };
  for (const Case& c : cases) {
    auto [text, changed] = summarizeUnifiedDiffs(c.text);
    // An empty want stands for two expectations at once: the flag is false and the text equals the
    // input.
    EXPECT_EQ(changed, !c.want.empty()) << c.name;
    EXPECT_EQ(text, c.want.empty() ? c.text : c.want) << c.name;
  }
}

TEST(SummarizeUnifiedDiffsTest, HunkRangeAndLines) {
  EXPECT_EQ(hunkNewRange("@@ -3,2 +3,3 @@"), std::make_pair(3, 3));
  EXPECT_EQ(hunkNewRange("@@ -7 +7 @@"), std::make_pair(7, 1));
  // A double space and a tab separate fields just as one space does.
  EXPECT_EQ(hunkNewRange("@@  -1\t+5,0 @@"), std::make_pair(5, 0));
  // This header has only two fields, and the next one has a third field without a plus sign; both
  // give (0, 0).
  EXPECT_EQ(hunkNewRange("@@ -1,2"), std::make_pair(0, 0));
  EXPECT_EQ(hunkNewRange("@@ -1,2 3,4 @@"), std::make_pair(0, 0));
  // Start 1 and a count equal to the added lines would mean a file written whole, but the one
  // removed line rules that out.
  EXPECT_EQ(diffSummaryLine("p", 1, 2, 1, 2), "p: changed at lines 1-2 (1 removed, 2 added)");
}

Message Assistant(std::string id, std::string tool) {
  Message m;
  m.Role = "assistant";
  m.ToolCalls.push_back({std::move(id), "function", {std::move(tool), "{}"}});
  m.RawAssistant = json::RawMessage("{\"role\":\"assistant\"}");
  m.RawProtocol = std::string(provider::kProtocolOpenAIChatCompletions);
  return m;
}
// An empty name leaves the call id as the only way to find the tool.
Message Tool(std::string id, std::string name, std::string content) {
  Message m;
  m.Role = "tool";
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  m.Content = std::move(content);
  m.RawAssistant = json::RawMessage("{\"replay\":true}");
  m.RawProtocol = std::string(provider::kProtocolOpenAIChatCompletions);
  return m;
}

// The results stand at positions 1, 3, 5, 7, 8 and 9. Only 1 and 8 are condensed: 3 failed, 5
// comes from read_file, 7 is empty and 9 names exec.
TEST(SummarizeToolDiffsTest, OnlySuccessfulEditResults) {
  const std::string diff = "--- a/x.txt\n+++ b/x.txt\n@@ -3,2 +3,3 @@\n keep\n-old\n+new\n+more\n";
  const std::string summary = "x.txt: changed at lines 3-5 (1 removed, 2 added)\n";
  Message failed = Tool("e2", "edit_file", diff);
  failed.ToolResultError = true;
  std::vector<Message> history = {
      Assistant("e1", "edit_file"),
      Tool("e1", "", diff),
      Assistant("e2", "edit_file"),
      failed,
      Assistant("r1", "read_file"),
      Tool("r1", "read_file", diff),
      Assistant("p1", "apply_patch"),
      Tool("p1", "apply_patch", ""),
      // No earlier call carries this id: the message's own name decides.
      Tool("lost", "apply_patch", diff),
      Tool("lost2", "exec", diff),
  };
  // The parameter is taken by value, so history is copied here and can be compared with the result
  // below.
  const std::vector<Message> condensed = summarizeToolDiffs(history);
  std::vector<std::string> contents;
  for (const Message& m : condensed) contents.push_back(m.Content);
  EXPECT_EQ(contents,
            (std::vector<std::string>{"", summary, "", diff, "", diff, "", "", summary, diff}));
  for (size_t i : {1u, 8u}) {
    EXPECT_TRUE(condensed[i].RawAssistant.empty()) << i;
    EXPECT_TRUE(condensed[i].RawProtocol.empty()) << i;
  }
  // Comparing whole messages also shows that a skipped result keeps its raw data.
  EXPECT_EQ(condensed[3], history[3]);
  EXPECT_EQ(history[1].Content, diff) << "stored history keeps the full result";

  std::vector<Message> plain = {Assistant("r1", "read_file"), Tool("r1", "read_file", diff)};
  EXPECT_EQ(summarizeToolDiffs(plain), plain);
}

}  // namespace
}  // namespace quelt::agent
