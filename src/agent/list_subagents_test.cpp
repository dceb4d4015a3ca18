// list_subagents through the dispatcher: the run states of the agent's own sub-agent runner.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/events/events.h"
#include "agent/testing/agent_test_home.h"
#include "base/file.h"
#include "protocol/turn_events.h"
#include "provider/openai.h"
#include "session/sqlite_store.h"
#include "testutil/fake_openai.h"
#include "tools/context_values.h"

namespace quelt::agent {
namespace {

class ListSubagentsTest : public testing::AgentHomeTest {
 protected:
  void TearDown() override {
    // The fixture lets go of its agent before the session database under the test home is closed.
    agent.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }
  std::shared_ptr<Agent> agent;
};

TEST_F(ListSubagentsTest, AnswersTheSessionsSubAgentRuns) {
  auto fake = testutil::NewFakeOpenAI();
  ASSERT_TRUE(fake.ok());
  // MkdirAll returns an Error that tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(MkdirAll(cfg.Workspace, 0755));
  (*fake)->Enqueue(testutil::OpenAIStream().Content("found").Finish("stop").Usage(1, 1).Done());
  agent = NewAgentWithOptions(cfg, provider::NewOpenAI("k", (*fake)->BaseURL(), nullptr), {}, {},
                              Options{});
  Chan<MutableEventPtr> events(64);
  // The context ties the run to session "s1", the id the listing below is asked for. Nothing in
  // the test reads the channel, so its 64 slots have to hold the run's events.
  Context ctx = tools::WithSessionID(ContextWithChatEvents(Background(), events), "s1");
  tools::TextResult r = agent->ToolsRegistry()->Execute(
      ctx, "spawn_agent", R"({"agent_type":"explore","task":"look around"})");
  ASSERT_FALSE(r.err) << r.err.Message();

  // "s2" started no run, so it must get a snapshot with an empty list, not an error and not the
  // run of "s1".
  for (const auto& [sid, want] : std::map<std::string, size_t>{{"s1", 1}, {"s2", 0}}) {
    auto op = std::make_unique<protocol::OpListSubagents>();
    op->ID = "op-" + sid;
    op->SessionID = sid;
    auto answer = agent->Request(Background(), std::move(op));
    ASSERT_TRUE(answer.ok()) << answer.err().Message();
    // The answer arrives as a base event pointer; an error event would make this cast null and
    // stop the test.
    const auto* snap = dynamic_cast<const protocol::EventSubagentsSnapshot*>(answer->get());
    ASSERT_NE(snap, nullptr);
    // The reply carries the id of its own request.
    EXPECT_EQ(snap->ID, "op-" + sid);
    ASSERT_EQ(snap->Runs.size(), want) << sid;
    if (want == 1) {
      EXPECT_EQ(snap->Runs[0].Agent, "explore");
      EXPECT_EQ(snap->Runs[0].Task, "look around");
      EXPECT_EQ(snap->Runs[0].Status, "done");
      EXPECT_EQ(snap->Runs[0].Result, "found");
      EXPECT_EQ(snap->Runs[0].Outcome, "completed");
    }
  }
}

}  // namespace
}  // namespace quelt::agent
