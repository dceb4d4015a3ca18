/*
 * Covers how request text is extracted, which user messages count as requests and where the
 * current task starts in a history. It also tests existingApprovalBatchResults, which pairs the
 * tool calls of one assistant message with their results. The synthetic messages are spelled as
 * literals, except for loop reminders, which come from the real builder.
 */
#include "agent/loop/task_request.h"

#include <gtest/gtest.h>

#include "agent/loop/approval_batch_results.h"
#include "agent/loop/system_reminder.h"

namespace quelt::agent {
namespace {

using provider::ContentPart;
using provider::Message;

Message User(std::string text) { return Message{.Role = "user", .Content = std::move(text)}; }

TEST(TaskRequestTest, RequestTextLeavesAttachmentsOut) {
  // Only the first and last text parts survive: the display tag, the image and the unclosed
  // reference are left out, and no blank lines mark where they stood.
  Message parts{
      .Role = "user",
      .ContentParts = {
          ContentPart{.Type = "text", .Text = "summarise"},
          ContentPart{.Type = "text", .Text = R"(<attachment kind="file" name="a" path="/a">)"},
          ContentPart{.Type = "image_url", .ImageURL = provider::ImageURL{.URL = "data:x"}},
          ContentPart{.Type = "text", .Text = " <attachment-ref id=\"1\"> unclosed"},
          ContentPart{.Type = "text", .Text = "the report"},
      }};
  EXPECT_EQ(userTaskText(parts), "summarise\nthe report");

  Message envelope = User(
      "look <attachment-ref id=\"1\">\nfile body\n</attachment-ref> here"
      "\n\n<quelt-attachment-references>\n{\"refs\":[]}\n</quelt-attachment-references>");
  // The two spaces are those that stood on either side of the removed element; the blank lines
  // before the removed block go in the final trim.
  EXPECT_EQ(userTaskText(envelope), "look  here");
}

TEST(TaskRequestTest, OnlyRealUserRequestsCount) {
  // Both parts are left out, so the request text is empty and the message asks for nothing.
  Message only_refs{
      .Role = "user",
      .ContentParts = {ContentPart{.Type = "text", .Text = "<attachment-ref id=\"1\">"},
                       ContentPart{.Type = "text", .Text = R"(<image name="a" path="/a.png">)"}}};
  struct Case {
    const char* name;
    Message m;
    bool want;
  } cases[] = {
      {"request", User("fix the build"), true},
      {"assistant", Message{.Role = "assistant", .Content = "fix"}, false},
      {"blank", User("  "), false},
      {"only attachments", only_refs, false},
      {"loop reminder", loopSyntheticReminder("[CURRENT USER REQUEST] x"), false},
      {"summary", User("[Conversation Summary]\nearlier work"), false},
      {"background done", User("[后台任务完成 · 系统自动触发，非用户消息] task 3"), false},
      {"goal continuation", User("[目标自动继续 · 系统自动触发，非用户消息]\ngo on"), false},
      {"skill reminder",
       Message{.Role = "user",
               .Content = "x <system-reminder>[ACTIVE SKILL: pdf]</system-reminder>"},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTaskRequest(c.m), c.want) << c.name;
}

TEST(TaskRequestTest, TaskStartsAfterTheLatestRealRequest) {
  std::vector<Message> history = {
      User("first request"),
      Message{.Role = "assistant", .Content = "done"},
      User("second request"),
      Message{.Role = "assistant", .Content = "working"},
      User("[后台任务完成 · 系统自动触发，非用户消息] job 1"),
      User("[Conversation Summary] so far"),
      loopSyntheticReminder("[PLAN MODE] on"),
      User("[目标自动继续 · 系统自动触发，非用户消息]"),
  };
  // The second request is at index 2 and the five messages after it do not count, so the task
  // starts at 3.
  EXPECT_EQ(taskHistoryStart(history), 3u);
  EXPECT_EQ(history[taskHistoryStart(history) - 1].Content, "second request");
  EXPECT_EQ(taskHistoryStart({Message{.Role = "assistant", .Content = "hi"}}), 0u);
  EXPECT_EQ(taskHistoryStart({}), 0u);
}

TEST(ApprovalBatchResultsTest, FirstResultPerCallUpToNextAssistant) {
  std::vector<provider::ToolCall> calls = {{.ID = "a"}, {.ID = "b"}};
  std::vector<Message> history = {
      Message{.Role = "assistant", .ToolCalls = calls},
      Message{.Role = "tool", .Content = "a1", .ToolCallID = "a"},
      Message{.Role = "tool", .Content = "x", .ToolCallID = "other"},
      Message{.Role = "tool", .Content = "a2", .ToolCallID = "a"},
      Message{.Role = "assistant", .Content = "next"},
      Message{.Role = "tool", .Content = "b late", .ToolCallID = "b"},
  };
  // Call a has two results and the first wins. The one for "other" matches no call, and b's comes
  // after the next assistant message, so b has no entry.
  auto results = existingApprovalBatchResults(history, 0, calls);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at("a")->Content, "a1");
}

}  // namespace
}  // namespace quelt::agent
