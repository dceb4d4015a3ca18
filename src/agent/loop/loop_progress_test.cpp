/*
 * Feeds the progress guard hand-made batches and checks its stagnant count and reason text. Call
 * builds one call with its matching result under a fresh id, and Observe turns a list of such
 * steps into one batch. The tests cover the count up to the reason, what several kinds of tool
 * need for progress, running polls and failed sub-agents, and a guard rebuilt from a message
 * history against one fed live.
 */
#include "agent/loop/loop_progress.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::agent {
namespace {

using provider::Message;
using provider::ToolCall;

// Ids keep growing across tests. They are not part of a digest, so a repeated step counts as a
// repeat although its id is new.
int next_id = 0;

struct Step {
  ToolCall call;
  Message result;
};

Step Call(std::string tool, std::string args, std::string output, bool failed = false) {
  std::string id = "c" + std::to_string(++next_id);
  return Step{ToolCall{.ID = id, .Type = "function", .Function = {.Name = tool, .Arguments = args}},
              Message{.Role = "tool",
                      .Content = std::move(output),
                      .ToolCallID = id,
                      .Name = tool,
                      .ToolResultError = failed}};
}

void Observe(loopProgress& guard, std::vector<Step> batch) {
  std::vector<ToolCall> calls;
  std::vector<Message> results;
  for (Step& s : batch) {
    calls.push_back(s.call);
    results.push_back(s.result);
  }
  guard.observe(calls, results);
}

TEST(LoopProgressTest, RepeatedReadsReachTheReasonOnTheFourthBatch) {
  loopProgress guard;
  Observe(guard, {Call("read_file", R"({"path":"a"})", "alpha")});
  EXPECT_EQ(guard.stagnantBatches(), 0);
  // Batch one is new; these three repeats raise the count to 3, one short of kNoProgressBatches.
  for (int i = 1; i <= 3; ++i) {
    Observe(guard, {Call("read_file", R"({"path":"a"})", "alpha")});
    EXPECT_EQ(guard.reason(), "") << i;
  }
  Observe(guard, {Call("read_file", R"({"path":"a"})", "alpha")});
  EXPECT_EQ(guard.reason(),
            "[NO NEW PROGRESS] 4 tool batches repeated existing observations, plans or unfinished "
            "checklists. Stop tool use (update_goal stays available for an active session goal, "
            "under its own rules) and answer the actual user request using the evidence already "
            "obtained. State concrete unfinished items truthfully; do not claim unperformed work "
            "passed. Do not propose another software project or repeat the same audit.");
  // The number in the text is the current count, so it goes on growing while nothing new comes.
  Observe(guard, {Call("read_file", R"({"path":"a"})", "alpha")});
  EXPECT_TRUE(guard.reason().starts_with("[NO NEW PROGRESS] 5 tool batches"));
  // One new observation sets the count back to 0 and the reason is empty again.
  Observe(guard, {Call("read_file", R"({"path":"b"})", "beta")});
  EXPECT_EQ(guard.reason(), "");
}

// Runs two batches on a fresh guard per row. In "fewer completed" the maximum stays at 2, so one
// completed item is no progress although the output is new. In "planner after edit" the edit
// clears planned, so the second planner run counts although its digest was already stored.
TEST(LoopProgressTest, WhatCountsAsProgress) {
  struct Case {
    const char* name;
    std::vector<Step> first;
    std::vector<Step> second;
    bool second_is_progress;
  } cases[] = {
      {"same failure, other arguments",
       {Call("exec", R"({"cmd":"a"})", "[tool_error] boom", true)},
       {Call("exec", R"({"cmd":"b"})", "[tool_error] boom", true)},
       false},
      {"new failure text",
       {Call("exec", R"({"cmd":"a"})", "[tool_error] boom", true)},
       {Call("exec", R"({"cmd":"a"})", "[tool_error] bang", true)},
       true},
      {"same checklist",
       {Call("task_write", R"({"tasks":[{"status":"completed"},{"status":"pending"}]})", "ok")},
       {Call("task_write", R"({"tasks":[{"status":"completed"},{"status":"pending"}]})", "ok2")},
       false},
      {"more completed",
       {Call("task_write", R"({"tasks":[{"status":"completed"},{"status":"pending"}]})", "ok")},
       {Call("task_write", R"({"tasks":[{"status":"completed"},{"status":"completed"}]})", "ok")},
       true},
      {"fewer completed",
       {Call("task_write", R"({"tasks":[{"status":"completed"},{"status":"completed"}]})", "ok")},
       {Call("task_write", R"({"tasks":[{"status":"completed"},{"status":"x"}]})", "new")},
       false},
      {"unreadable checklist",
       {Call("task_write", R"({"tasks":[]})", "ok")},
       {Call("task_write", "{", "fresh output")},
       false},
      {"second planner",
       {Call("spawn_agent", R"({"agent_type":"plan"})", "plan 1")},
       {Call("spawn_agent", R"({"agent_type":"plan"})", "plan 2")},
       false},
      {"planner after edit",
       {Call("spawn_agent", R"({"agent_type":"plan"})", "plan 1"),
        Call("edit_file", R"({"path":"a"})", "edited")},
       {Call("spawn_agent", R"({"agent_type":"plan"})", "plan 1")},
       true},
      {"same edit again",
       {Call("edit_file", R"({"path":"a"})", "edited")},
       {Call("edit_file", R"({"path":"a"})", "edited")},
       false},
      {"explorer with a new result",
       {Call("spawn_agent", R"({"agent_type":"explore"})", "x")},
       {Call("spawn_agent", R"({"agent_type":"explore"})", "y")},
       true},
  };
  for (Case& c : cases) {
    loopProgress guard;
    Observe(guard, c.first);
    // The first batch must itself be progress, or a stagnant second one would give 2 and not 1.
    EXPECT_EQ(guard.stagnantBatches(), 0) << c.name;
    Observe(guard, c.second);
    EXPECT_EQ(guard.stagnantBatches(), c.second_is_progress ? 0 : 1) << c.name;
  }
}

TEST(LoopProgressTest, FailedSubAgentsAndRunningPolls) {
  loopProgress guard;
  Step failed = Call("spawn_agent", R"({"agent_type":"explore"})", "nothing");
  // Metadata holds raw JSON, so the quotes are part of the value.
  failed.result.Metadata["subagent_outcome"] = json::RawMessage(R"("failed")");
  Observe(guard, {failed});
  // New output does not help: a failed sub-agent is passed over, and the batch is left with no
  // progress.
  EXPECT_EQ(guard.stagnantBatches(), 1);
  EXPECT_EQ(subagentMessageOutcome(failed.result), "failed");

  // Polls of a task that is still running leave the count alone, twice over.
  for (int i = 0; i < 2; ++i) {
    Observe(guard, {Call("exec", R"({"action":"status","task_id":"t"})",
                         "Task t\nStatus: running\nOutput: ...")});
    // Were the poll treated as an ordinary call, its new output would reset the count to 0 in the
    // first round.
    EXPECT_EQ(guard.stagnantBatches(), 1);
  }
  // A finished poll is an ordinary observation.
  Observe(guard, {Call("exec", R"({"action":"status","task_id":"t"})", "Task t\nStatus: done\n")});
  EXPECT_EQ(guard.stagnantBatches(), 0);
}

TEST(LoopProgressTest, SubagentOutcomeFallsBackToFailure) {
  Message m{.Role = "tool", .Content = "ok"};
  EXPECT_EQ(subagentMessageOutcome(m), "completed");
  m.Metadata["subagent_outcome"] = json::RawMessage(R"("partial")");
  EXPECT_EQ(subagentMessageOutcome(m), "partial");
  // 7 is no JSON string and none of the known outcomes, so the error flag set below decides.
  m.Metadata["subagent_outcome"] = json::RawMessage("7");
  m.ToolResultError = true;
  EXPECT_EQ(subagentMessageOutcome(m), "failed");
}

// A history of one old task and a current task whose reads repeat.
std::vector<Message> History(int repeats, bool pending_last) {
  std::vector<Message> h = {Message{.Role = "user", .Content = "old"}};
  auto add = [&h](Step s, bool with_result) {
    // Each call gets its own assistant message, so each read is one batch.
    h.push_back(Message{.Role = "assistant", .ToolCalls = {s.call}});
    if (with_result) h.push_back(s.result);
  };
  // These reads equal those of the new task. If they were replayed too, the first read after "new
  // task" would already be a repeat.
  for (int i = 0; i < 5; ++i) add(Call("read_file", R"({"path":"a"})", "alpha"), true);
  h.push_back(Message{.Role = "user", .Content = "new task"});
  for (int i = 0; i < repeats; ++i) add(Call("read_file", R"({"path":"a"})", "alpha"), true);
  if (pending_last) add(Call("read_file", R"({"path":"a"})", "alpha"), false);
  return h;
}

TEST(LoopProgressTest, RebuiltFromTheCurrentTask) {
  // The old task's reads do not count; the first read of the new task is new.
  EXPECT_EQ(newLoopProgress(History(4, false))->stagnantBatches(), 3);
  EXPECT_TRUE(newLoopProgress(History(5, false))->reason().starts_with("[NO NEW PROGRESS] 4 "));
  // The fifth read has no result and is skipped; counted as a batch it would make 4.
  EXPECT_EQ(newLoopProgress(History(4, true))->stagnantBatches(), 3);
  EXPECT_EQ(progressReason(nullptr), "");
}

TEST(LoopProgressTest, ObsoleteReadAliasFailuresCountOnlyLive) {
  Step alias =
      Call("read_file", R"({"file_path":"a.txt"})", "[tool_error]\npath is required", true);
  EXPECT_TRUE(obsoleteReadAliasFailure(alias.call, alias.result));
  // A blank file_path names no file, so this failure is an ordinary one, though the message is the
  // same.
  Step other =
      Call("read_file", R"({"path":"","file_path":" "})", "[tool_error] path is required", true);
  EXPECT_FALSE(obsoleteReadAliasFailure(other.call, other.result));

  std::vector<Message> h = {Message{.Role = "user", .Content = "task"},
                            Message{.Role = "assistant", .ToolCalls = {alias.call}}, alias.result};
  // The only call of the batch is dropped, so the batch is not observed at all and the count stays
  // 0.
  EXPECT_EQ(newLoopProgress(h)->stagnantBatches(), 0);
  for (int i = 0; i < 2; ++i) {
    Step again =
        Call("read_file", R"({"file_path":"a.txt"})", "[tool_error]\npath is required", true);
    h.push_back(Message{.Role = "assistant", .ToolCalls = {again.call}});
    h.push_back(again.result);
  }
  // Rebuilt: none of the three counts. Live: the first is new, the other two repeat it.
  EXPECT_EQ(newLoopProgress(h)->stagnantBatches(), 0);
  loopProgress live;
  for (int i = 0; i < 3; ++i) {
    Observe(live, {Call("read_file", R"({"file_path":"a.txt"})", "[tool_error]\npath is required",
                        true)});
  }
  EXPECT_EQ(live.stagnantBatches(), 2);
}

}  // namespace
}  // namespace quelt::agent
