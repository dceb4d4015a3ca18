/*
 * Exercises the accumulator that keeps a sub-agent's partial findings for a task that ends
 * incomplete. Text enters through add, write or addTool; text gives the raw bytes, while content
 * puts a localized notice in front once earlier bytes were dropped. The cases fix the byte limit,
 * whole UTF-8 characters after a cut, which tool outcomes are worth keeping, and the wording per
 * language.
 */
#include "agent/loop/subagent_partial.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "tools/subagent_outcome.h"

namespace quelt::agent {
namespace {

TEST(SubAgentPartialTest, ParagraphsAndBlankText) {
  subAgentPartial p;
  p.add("a");
  p.add("  \n");
  p.add("b");
  EXPECT_EQ(p.content(), "a\n\nb");
  EXPECT_FALSE(p.truncated());
  EXPECT_EQ(subAgentPartial().content("en-US"), "");
}

TEST(SubAgentPartialTest, KeepsTheMostRecentBytes) {
  subAgentPartial p;
  p.write(std::string(5000, 'a'));
  // 9,000 bytes in all exceed the limit, so the loss falls on the oldest: every b stays and only
  // some of the a's.
  p.write(std::string(4000, 'b'));
  EXPECT_EQ(p.text().size(), kSubAgentPartialLimit);
  EXPECT_TRUE(p.truncated());
  EXPECT_TRUE(p.text().ends_with(std::string(4000, 'b')));
  EXPECT_TRUE(p.content("en-US").starts_with("[Earlier findings truncated]\naaa"));
  EXPECT_TRUE(p.content().starts_with("[较早的部分结果已截断]\n"));

  // One write of 10,000 bytes of three-byte characters: the cut moves to a character start.
  subAgentPartial q;
  std::string text;
  for (int i = 0; i < 3334; ++i) text += "界";
  q.write(text);
  EXPECT_TRUE(q.truncated());
  EXPECT_LE(q.text().size(), kSubAgentPartialLimit);
  // Each character is three bytes, so moving the cut to a character start costs at most two more
  // bytes.
  EXPECT_GT(q.text().size(), kSubAgentPartialLimit - 3);
  EXPECT_TRUE(utf8::Valid(q.text()));
  // Appending past the limit drops whole characters from the front.
  q.write("xy");
  EXPECT_TRUE(utf8::Valid(q.text()));
  EXPECT_TRUE(q.text().ends_with("xy"));
}

TEST(SubAgentPartialTest, ToolOutcomes) {
  // A failed exec counts only when output follows the bare exit status; a failed spawn_agent only
  // when its error includes tools::ErrSubagentPartial.
  struct Case {
    std::string name, text;
    Error err;
    bool recorded;
  } cases[] = {
      {"read_file", "contents", Error(), true},
      {"exec", "[tool_error]\nexit status 1", NewError("exit status 1"), false},
      {"exec", "[tool_error]\nexit status 1\nmake: *** no rule", NewError("exit status 1"), true},
      {"exec", "[tool exec canceled]", NewError("canceled"), false},
      {"exec", "[tool exec timed out after 30s]", NewError("timeout"), false},
      {"exec", "output", NewError("user denied: no"), false},
      {"exec", "output", NewError("permission denied: readonly"), false},
      {"spawn_agent", "failure text", NewError("sub-agent explore failed: x"), false},
      {"spawn_agent", "failure text", Join(NewError("x"), tools::ErrSubagentPartial), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    subAgentPartial p;
    p.addTool(c.name, c.text, c.err);
    EXPECT_EQ(!p.text().empty(), c.recorded);
    if (c.recorded && c.err) {
      EXPECT_TRUE(p.text().starts_with("[失败工具观察：" + c.name + "；尚未完成或验证]\n"));
    }
  }
}

TEST(SubAgentPartialTest, LocalizedTexts) {
  EXPECT_EQ(subAgentPartialText("en-US").incompleteTitle, "Sub-agent task incomplete");
  EXPECT_EQ(subAgentPartialText("de").findingsLabel,
            "Teilergebnisse (unvollständig oder ungeprüft)");
  // An unknown language falls back to the Chinese texts, while a regional tag such as ja-JP finds
  // its language.
  EXPECT_EQ(subAgentPartialText("xx").noFindings, "没有可交的部分结果。");
  EXPECT_EQ(subAgentPartialText("ja-JP").noFindings, "報告できる部分的な結果はありません。");
  EXPECT_EQ(subAgentTitleSeparator(""), "：");
  EXPECT_EQ(subAgentTitleSeparator("fr-FR"), ": ");
}

}  // namespace
}  // namespace quelt::agent
