/*
 * Checks both directions of the reminder format: what the builders produce and what the
 * recognisers accept. Expected tags and the metadata key are written out as literals, so a change
 * to the constants in the header fails here instead of passing unnoticed.
 */
#include "agent/loop/system_reminder.h"

#include <gtest/gtest.h>

namespace quelt::agent {
namespace {

using provider::ContentPart;
using provider::Message;

TEST(SystemReminderTest, WrapsTrimmedTextAndMarksOnlyLoopReminders) {
  Message plain = systemReminderMessage("  \n[PLAN MODE] still on\t\n");
  EXPECT_EQ(plain.Role, "user");
  EXPECT_EQ(plain.Content, "<system-reminder>\n[PLAN MODE] still on\n</system-reminder>");
  EXPECT_TRUE(plain.Metadata.empty());

  Message loop = loopSyntheticReminder(" [NO NEW PROGRESS] x ");
  EXPECT_EQ(loop.Content, "<system-reminder>\n[NO NEW PROGRESS] x\n</system-reminder>");
  ASSERT_EQ(loop.Metadata.size(), 1u);
  EXPECT_EQ(loop.Metadata.at("loop_synthetic_reminder").bytes, "true");
}

TEST(SystemReminderTest, RecognisesLoopReminders) {
  // The text carries no tags, so only the metadata can identify this one.
  Message marked{.Role = "user", .Content = "edited by hand"};
  marked.Metadata["loop_synthetic_reminder"] = json::RawMessage("true");
  Message unmarked_false{.Role = "user", .Content = "hello"};
  unmarked_false.Metadata["loop_synthetic_reminder"] = json::RawMessage("false");
  // The opening tag is in one part and the closing tag in the other, so the wrapper shows only in
  // the combined text of the message.
  Message in_parts{.Role = "user",
                   .ContentParts = {ContentPart{.Type = "text", .Text = " <system-reminder>"},
                                    ContentPart{.Type = "text", .Text = "x</system-reminder> "}}};
  struct Case {
    const char* name;
    Message m;
    bool want;
  } cases[] = {
      {"metadata", marked, true},
      {"metadata false", unmarked_false, false},
      {"wrapped text",
       Message{.Role = "user", .Content = " <system-reminder>\nx\n</system-reminder>\n"}, true},
      {"wrapped parts", in_parts, true},
      {"quoted inside",
       Message{.Role = "user", .Content = "see <system-reminder>x</system-reminder> ok"}, false},
      {"plain", Message{.Role = "user", .Content = "do it"}, false},
  };
  // The quoted case holds both tags but neither starts nor ends with them, so it remains the
  // user's own text.
  for (const Case& c : cases) EXPECT_EQ(isLoopSyntheticReminder(c.m), c.want) << c.name;
}

TEST(SystemReminderTest, SkillReminderNeedsTagAndHeading) {
  EXPECT_TRUE(isSyntheticSkillReminder("<system-reminder>\n[ACTIVE SKILL: pdf]\n..."));
  EXPECT_FALSE(isSyntheticSkillReminder("[ACTIVE SKILL: pdf] without tag"));
  EXPECT_FALSE(isSyntheticSkillReminder("<system-reminder>\n[PLAN MODE]"));
}

}  // namespace
}  // namespace quelt::agent
