// User turns through the agent with its own turn loop and a real OpenAI-compatible provider talking
// to the scripted fake server.
#include "agent/agent_turn_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/system_reminder.h"
#include "base/file.h"
#include "protocol/turn_events.h"
#include "provider/openai.h"
#include "session/sqlite_store.h"
#include "testutil/fake_openai.h"

namespace quelt::agent {
namespace {

using testutil::OpenAIStream;

class AgentTurnLoopTest : public testing::AgentHomeTest {
 protected:
  void SetUp() override {
    AgentHomeTest::SetUp();
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    cfg.Model = "test-model";
    ASSERT_FALSE(MkdirAll(cfg.Workspace, 0755));
    agent_ = NewAgentWithOptions(cfg, provider::NewOpenAI("k", fake_->BaseURL(), nullptr), {}, {},
                                 Options{});
    std::tie(events_, unsubscribe_) = agent_->Subscribe();
    // The conversation runs on the configured model, so its usage is recorded for it.
    auto session = agent_->sessions().Get(Background(), "web", "web-ui");
    session::MetadataResult md =
        session->UpdateMetadata(Background(), "", [this](session::SessionMetadata* m) {
          m->Model = cfg.Model;
          return Error();
        });
    ASSERT_FALSE(md.Err) << md.Err.Message();
  }
  void TearDown() override {
    unsubscribe_();
    agent_.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }

  // The events of the operation up to its final run state, as kinds: consecutive deltas count
  // once, and run states carry their state and disposition.
  std::vector<std::string> RunTurn(const std::string& id, const std::string& text) {
    auto op = std::make_unique<protocol::OpUserTurn>();
    op->ID = id;
    op->Text = text;
    EXPECT_FALSE(agent_->Submit(Background(), std::move(op)));
    std::vector<std::string> kinds;
    while (auto event = events_.Recv(Background())) {
      if (protocol::EventID(event->get()) != id) continue;
      std::string kind(protocol::EventType(event->get()));
      const auto* run = dynamic_cast<const protocol::EventRunState*>(event->get());
      if (run) kind += ":" + run->Run.State + ":" + run->Disposition;
      if (const auto* done = dynamic_cast<const protocol::EventTurnComplete*>(event->get())) {
        kind += ":" + done->Outcome + ":" + done->FinalText;
        final_ = *done;
      }
      if (const auto* err = dynamic_cast<const protocol::EventError*>(event->get())) {
        kind += ":" + err->Code + ":" + err->Message;
      }
      if (kinds.empty() || kinds.back() != kind || kind != "agent_message_delta") {
        kinds.push_back(kind);
      }
      if (run && run->Disposition.empty()) break;
    }
    return kinds;
  }

  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<Agent> agent_;
  Chan<EventPtr> events_;
  std::function<void()> unsubscribe_;
  protocol::EventTurnComplete final_;
};

TEST_F(AgentTurnLoopTest, ToolRoundThenAnswerInEventOrder) {
  const std::string notes = cfg.Workspace + "/notes.txt";
  ASSERT_FALSE(WriteFile(notes, "the answer is 42\n", 0644));
  fake_->Enqueue(OpenAIStream()
                     .Content("Let me read it.")
                     .ToolCall(0, "call_1", "read_file", "{\"path\":\"" + notes + "\"}")
                     .Finish("tool_calls")
                     .Usage(120, 10)
                     .Done());
  fake_->Enqueue(
      OpenAIStream().Content("It says ").Content("42.").Finish("stop").Usage(180, 5).Done());

  std::vector<std::string> kinds = RunTurn("run_1", "what is in notes.txt?");
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "run_state:active:admitted",
                       "agent_message_delta",
                       "context_usage_updated",
                       "tool_call_begin",
                       "tool_call_end",
                       "agent_message_delta",
                       "context_usage_updated",
                       "turn_complete:completed:It says 42.",
                       "run_state:completed:",
                   }));
  ASSERT_EQ(fake_->Requests().size(), 2u);
  // The second request carries the tool result the first asked for.
  EXPECT_NE(fake_->Requests()[1].body.find("the answer is 42"), std::string::npos);

  std::vector<provider::Message> stored;
  for (provider::Message& m :
       agent_->sessions().Get(Background(), "web", "web-ui")->GetMessages(Background())) {
    if (!isLoopSyntheticReminder(m)) stored.push_back(std::move(m));
  }
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[1].ToolCalls.size(), 1u);
  EXPECT_EQ(stored[2].Role, "tool");
  EXPECT_EQ(stored[2].ToolCallID, "call_1");
  EXPECT_EQ(stored[3].Content, "It says 42.");
}

}  // namespace
}  // namespace quelt::agent
