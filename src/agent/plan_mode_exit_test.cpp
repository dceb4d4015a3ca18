/*
 * Checks that activating a goal switches a stored session from plan to default mode, and that the
 * result says whether anything changed.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/loop/persistent_reminders.h"
#include "agent/testing/agent_test_home.h"

namespace quelt::agent {
namespace {

class PlanModeExitTest : public testing::AgentHomeTest {};

TEST_F(PlanModeExitTest, LeavesPlanModeOnlyWhenInIt) {
  auto agent = NewAgentWithOptions(cfg, nullptr, {}, {}, {});
  const Context ctx = Background();
  auto s = agent->sessions().Get(ctx, "web", "s-plan");
  session::MetadataResult set = s->UpdateMetadata(ctx, "", [](session::SessionMetadata* m) {
    m->CollaborationMode = "plan";
    return Error();
  });
  ASSERT_FALSE(set.Err);
  EXPECT_EQ(sessionCollaborationMode(s.get()), "plan");

  EXPECT_TRUE(agent->leavePlanModeForGoal("s-plan"));
  EXPECT_EQ(agent->sessions().Get(ctx, "web", "s-plan")->Metadata().CollaborationMode, "default");
  // The handle taken before the switch must see the new mode too.
  EXPECT_EQ(sessionCollaborationMode(s.get()), "default");
  // The mode is already "default", so nothing changes and the answer is false.
  EXPECT_FALSE(agent->leavePlanModeForGoal("s-plan"));
  // An unusable ID also gives plain false.
  EXPECT_FALSE(agent->leavePlanModeForGoal("../bad id"));
}

}  // namespace
}  // namespace quelt::agent
