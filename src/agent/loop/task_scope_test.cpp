/*
 * Runs the binding and both reminders over small hand-built histories. User, TaskWrite and Append
 * assemble them, with a tool result linked to its call by a shared id. The cases depend on message
 * order: a list or request counts according to what comes after it, so inserting a message in a
 * history can change the expected result.
 */
#include "agent/loop/task_scope.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/loop/system_reminder.h"

namespace quelt::agent {
namespace {

using provider::Message;
using provider::ToolCall;

Message User(std::string text) { return Message{.Role = "user", .Content = std::move(text)}; }

// An assistant message with one task_write call and its result.
std::vector<Message> TaskWrite(std::string id, std::string args, bool failed = false) {
  // A failure shows both in the text and in ToolResultError.
  return {Message{.Role = "assistant",
                  .ToolCalls = {ToolCall{.ID = id,
                                         .Type = "function",
                                         .Function = {.Name = "task_write", .Arguments = args}}}},
          Message{.Role = "tool",
                  .Content = failed ? "[tool_error] no" : "ok",
                  .ToolCallID = id,
                  .Name = "task_write",
                  .ToolResultError = failed}};
}

void Append(std::vector<Message>& h, const std::vector<Message>& more) {
  h.insert(h.end(), more.begin(), more.end());
}

// The spaces inside " read " and " in_progress " are there to show the trimming.
const char* kList =
    R"({"tasks":[{"subject":" read ","status":"completed"},{"subject":"write","description":"d","status":" in_progress "}]})";

TEST(TaskScopeTest, LatestTaskListSkipsFailedAndUnreadableCalls) {
  std::vector<Message> h = {User("go")};
  Append(h, TaskWrite("1", kList));
  Append(h, TaskWrite("2", R"({"tasks":[{"subject":"x","status":"pending"}]})", true));
  Append(h, TaskWrite("3", "{not json"));
  // Read from the end, call 3 has unreadable arguments and call 2 failed, so the list of call 1 is
  // returned.
  auto [items, found] = latestTaskProgress(h);
  ASSERT_TRUE(found);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Subject, "read");
  EXPECT_EQ(items[1].Status, "in_progress");
  EXPECT_EQ(items[1].Description, "d");
  EXPECT_FALSE(latestTaskProgress({User("go")}).second);
}

TEST(TaskScopeTest, TaskListReminder) {
  EXPECT_FALSE(taskProgressReminder({}).has_value());
  EXPECT_FALSE(taskProgressReminder({{.Subject = "a", .Status = "completed"}}).has_value());
  auto m =
      taskProgressReminder({{.Subject = "a", .Status = "completed"},
                            {.Subject = "b", .Description = "  why  ", .Status = "in_progress"}});
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Content.starts_with("<system-reminder>\n[VISIBLE TASK PROGRESS]\nThe user's"));
  // The description keeps its own two leading spaces after the two of the indent, which makes
  // four; its trailing spaces go when systemReminderMessage trims the whole text.
  EXPECT_TRUE(m->Content.ends_with(
      "blocker.\n- [completed] a\n- [in_progress] b\n    why\n</system-reminder>"))
      << m->Content;

  // Descriptions stop once the text reaches 6000 bytes; status lines go on.
  std::vector<protocol::TaskItem> many;
  // Each item takes about 15 bytes for its status line and 700 for the shortened description, so
  // some eight descriptions fit before the 6,000-byte check stops them.
  for (int i = 0; i < 20; ++i) {
    many.push_back({.Subject = "s" + std::to_string(i),
                    .Description = std::string(1000, 'x'),
                    .Status = "pending"});
  }
  std::string text = taskProgressReminder(many)->Content;
  EXPECT_NE(text.find("- [pending] s19\n"), std::string::npos);
  // The cut mark before the second item shows that the first description was already shortened.
  EXPECT_LT(text.find("…"), text.find("- [pending] s1\n"));
  size_t last_description = text.rfind("  x");
  EXPECT_LT(last_description, text.find("- [pending] s9\n"));
  EXPECT_GT(text.size(), 6000u);
}

TEST(TaskScopeTest, BindsTheRequestBeforeSyntheticMessages) {
  LoopConfig cfg;
  std::vector<Message> h = {User("old request")};
  Append(h, TaskWrite("1", kList));
  h.push_back(User("draw the chart"));
  h.push_back(User("[后台任务完成 · 系统自动触发，非用户消息] t1"));
  h.push_back(loopSyntheticReminder("[PLAN MODE] x"));
  // The list was written before "draw the chart", so it belongs to the old request and the flag
  // stays false.
  bindActiveTask(cfg, h);
  EXPECT_EQ(cfg.activeTaskRequest, "draw the chart");
  EXPECT_FALSE(cfg.taskProgressCurrent);

  // Now a list follows the bound request; the notice and the reminder in between do not move the
  // start of the task.
  Append(h, TaskWrite("2", kList));
  bindActiveTask(cfg, h);
  EXPECT_TRUE(cfg.taskProgressCurrent);

  auto reminder = activeTaskReminder(cfg);
  ASSERT_TRUE(reminder.has_value());
  EXPECT_TRUE(reminder->Content.starts_with(
      "<system-reminder>\n[CURRENT USER REQUEST]\nThe following is the latest substantive user "
      "request, quoted from the original conversation, not a model summary."));
  EXPECT_NE(reminder->Content.find("<current_user_request>\ndraw the chart\n"
                                   "</current_user_request>\nBefore ending,"),
            std::string::npos);
  EXPECT_NE(reminder->Content.find("\n[TASK OUTCOME BOUNDARY]\n"), std::string::npos);
  EXPECT_TRUE(reminder->Content.ends_with(
      "clearly report that automatic continuation is unavailable instead of promising it.\n"
      "</system-reminder>"));

  LoopConfig none;
  bindActiveTask(none, {Message{.Role = "assistant", .Content = "hi"}});
  EXPECT_EQ(none.activeTaskRequest, "");
  EXPECT_FALSE(activeTaskReminder(none).has_value());
}

TEST(TaskScopeTest, LongRequestsAreBoundAroundAMarker) {
  LoopConfig cfg;
  // 20,004 bytes against a limit of 12,000: the cut comes out of the middle, so the end of the
  // request survives.
  bindActiveTask(cfg, {User(std::string(20000, 'a') + "TAIL")});
  EXPECT_LE(cfg.activeTaskRequest.size(), 12000u);
  EXPECT_NE(cfg.activeTaskRequest.find("[consult original user message]"), std::string::npos);
  EXPECT_TRUE(cfg.activeTaskRequest.ends_with("TAIL"));
}

TEST(TaskScopeTest, OnlyARealSteerRequestRebinds) {
  LoopConfig cfg;
  std::vector<Message> h = {User("first")};
  // Five identical reads with identical results are enough to give the guard a reason, which the
  // later rebind must clear.
  for (int i = 0; i < 5; ++i) {
    std::string id = "r" + std::to_string(i);
    h.push_back(Message{
        .Role = "assistant",
        .ToolCalls = {ToolCall{.ID = id, .Function = {.Name = "read_file", .Arguments = "{}"}}}});
    h.push_back(Message{.Role = "tool", .Content = "same", .ToolCallID = id, .Name = "read_file"});
  }
  bindActiveTask(cfg, h);
  auto guard = newLoopProgress(h);
  ASSERT_FALSE(guard->reason().empty());
  cfg.finalizeReason = guard->reason();

  Message notice = User("[后台任务完成 · 系统自动触发，非用户消息] t1");
  h.push_back(notice);
  // Taken before the move, to show that the very same guard comes back.
  loopProgress* before = guard.get();
  guard = rebindTaskAfterSteer(Background(), cfg, h, {notice}, std::move(guard));
  EXPECT_EQ(guard.get(), before);
  EXPECT_EQ(cfg.activeTaskRequest, "first");

  Message steer = User("stop and summarise");
  h.push_back(steer);
  guard = rebindTaskAfterSteer(Background(), cfg, h, {steer}, std::move(guard));
  EXPECT_EQ(cfg.activeTaskRequest, "stop and summarise");
  // The new request has no tool batches after it, so the rebuilt guard counts none and its empty
  // reason replaces the old one.
  EXPECT_EQ(guard->stagnantBatches(), 0);
  EXPECT_EQ(cfg.finalizeReason, "");

  LoopConfig sub{.IsSubAgent = true};
  EXPECT_EQ(rebindTaskAfterSteer(Background(), sub, h, {steer}, nullptr), nullptr);
}

}  // namespace
}  // namespace quelt::agent
