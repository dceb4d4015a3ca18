/*
 * Drives SubAgentStates through start, finish and list, with a fake clock wherever finish times
 * matter. The tests check the status and outcome that follow from an error, the pruning limit and
 * the cutting of long texts. Results are read back through listStates, so its filter and order are
 * tested along the way.
 */
#include "agent/subagent/subagent_states.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tools/subagent_outcome.h"

namespace quelt::agent {
namespace {

using namespace std::chrono_literals;

protocol::SubagentState Running(std::string id, std::string sid, int64_t started) {
  return {.ID = std::move(id),
          .SessionID = std::move(sid),
          .Agent = "explore",
          .Task = "t",
          .Status = "running",
          .StartedAt = started};
}

TEST(SubAgentStatesTest, FinishOutcomes) {
  FakeClock clock(Time::UnixMilli(1000));
  SubAgentStates states(clock);
  // Start times 2, 1 and 3 differ from id order, so the list must come back as b, a, c.
  states.startState(Running("a", "s", 2));
  states.startState(Running("b", "s", 1));
  states.startState(Running("c", "s", 3));
  states.startState(Running("d", "other", 0));
  states.finishState("a", "done text", Error());
  // The joined partial error changes Outcome to "partial", while Status stays "failed" because an
  // error is present.
  states.finishState("b", "partial text", Join(NewError("timed out"), tools::ErrSubagentPartial));
  states.finishState("c", std::string(13000, 'r'), NewError("boom"));
  states.finishState("unknown", "x", Error());
  std::vector<protocol::SubagentState> list = states.listStates("s");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "b");
  EXPECT_EQ(list[0].Status, "failed");
  EXPECT_EQ(list[0].Outcome, "partial");
  EXPECT_TRUE(list[0].IsError);
  EXPECT_EQ(list[1].Status, "done");
  EXPECT_EQ(list[1].Outcome, "completed");
  EXPECT_EQ(list[1].FinishedAt, 1000);
  EXPECT_EQ(list[2].Outcome, "failed");
  EXPECT_EQ(list[2].Result.size(), 12000u);
  EXPECT_TRUE(states.listStates("none").empty());
}

TEST(SubAgentStatesTest, PrunesAfter200FinishedButNeverRunning) {
  FakeClock clock(Time::UnixMilli(1000));
  SubAgentStates states(clock);
  states.startState(Running("running", "s", 0));
  for (int i = 0; i < 201; ++i) {
    const std::string id = "sub_" + std::to_string(i);
    states.startState(Running(id, "s", i + 1));
    // Gives each finish its own time: sub_0 ends at 1001 and sub_200 at 1201, so sub_0 is the one
    // pruned.
    clock.Advance(1ms);
    states.finishState(id, "r", Error());
  }
  std::vector<protocol::SubagentState> list = states.listStates("s");
  ASSERT_EQ(list.size(), 201u);  // 200 finished and the running one
  EXPECT_EQ(list[0].ID, "running");
  EXPECT_EQ(list[1].ID, "sub_1");
}

TEST(SubAgentStatesTest, TaskCutAtACharacter) {
  SubAgentStates states;
  protocol::SubagentState st = Running("a", "s", 0);
  // The last character takes bytes 5999 to 6001 and straddles the 6000-byte limit, so it is
  // dropped whole.
  st.Task = std::string(5999, 'x') + "界";
  states.startState(st);
  EXPECT_EQ(states.listStates("s")[0].Task, std::string(5999, 'x'));
}

}  // namespace
}  // namespace quelt::agent
