// User turns through the agent with its own turn loop and a real OpenAI-compatible provider talking
// to the scripted fake server.
#include "agent/agent_turn_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/loop/system_reminder.h"
#include "agent/testing/agent_test_home.h"
#include "base/file.h"
#include "protocol/turn_events.h"
#include "provider/openai.h"
#include "session/sqlite_store.h"
#include "testutil/fake_openai.h"

namespace quelt::agent {
namespace {

using testutil::OpenAIStream;

OpenAIStream Answer(std::string_view text) {
  return OpenAIStream().Content(text).Finish("stop").Usage(50, 2).Done();
}

// Runs whole turns against a scripted server: a test enqueues the replies first, then calls
// RunTurn, which submits one operation and collects its events until the run ends.
class AgentTurnLoopTest : public testing::AgentHomeTest {
 protected:
  void SetUp() override {
    AgentHomeTest::SetUp();
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    cfg.Model = "test-model";
    // The base fixture only computes the workspace path, so the folder has to be made before the
    // agent starts working in it.
    ASSERT_FALSE(MkdirAll(cfg.Workspace, 0755));
    // The fake server must already be up, since the provider is built with its base URL.
    agent_ = NewAgentWithOptions(cfg, provider::NewOpenAI("k", fake_->BaseURL(), nullptr), {}, {},
                                 Options{});
    // Subscribing before any turn is submitted lets RunTurn see a run's events from the admission
    // onwards.
    std::tie(events_, unsubscribe_) = agent_->Subscribe();
  }
  void TearDown() override {
    // Teardown goes from user to resource: the subscription ends while the agent still exists, the
    // fixture's hold on the agent is dropped, and then the session database under the home is
    // closed.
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
    // An Error converts to true when it is set, so EXPECT_FALSE means the operation was accepted.
    EXPECT_FALSE(agent_->Submit(Background(), std::move(op)));
    std::vector<std::string> kinds;
    while (auto event = events_.Recv(Background())) {
      // The subscription belongs to the agent and not to one operation, so events with another ID
      // are passed over.
      if (protocol::EventID(event->get()) != id) continue;
      std::string kind(protocol::EventType(event->get()));
      const auto* run = dynamic_cast<const protocol::EventRunState*>(event->get());
      // An admitted run gives "run_state:active:admitted"; a finished one has no disposition and
      // gives "run_state:completed:" with the trailing colon.
      if (run) kind += ":" + run->Run.State + ":" + run->Disposition;
      if (const auto* done = dynamic_cast<const protocol::EventTurnComplete*>(event->get())) {
        kind += ":" + done->Outcome + ":" + done->FinalText;
        final_ = *done;
      }
      if (const auto* err = dynamic_cast<const protocol::EventError*>(event->get())) {
        kind += ":" + err->Code + ":" + err->Message;
      }
      // An entry is dropped only when it repeats the last one and is a delta. The chunks "It says
      // " and "42." thus give one entry however the text is split, while two tool_call_begin
      // events in a row would both be kept.
      if (kinds.empty() || kinds.back() != kind || kind != "agent_message_delta") {
        kinds.push_back(kind);
      }
      // The empty disposition marks the final run state. The admission event carries "admitted",
      // so it does not end the loop.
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
  // The first reply ends with "tool_calls", so the loop has to run read_file and ask the model
  // again; the second reply ends with "stop" and closes the turn. Both are queued before the turn
  // starts.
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
  // One request per model round: the one answered by the tool call and the one answered by the
  // final text.
  ASSERT_EQ(fake_->Requests().size(), 2u);
  // The second request carries the tool result the first asked for.
  EXPECT_NE(fake_->Requests()[1].body.find("the answer is 42"), std::string::npos);

  // Reminders that the loop itself adds are filtered out so that the indices below are fixed: 0
  // the user's question, 1 the assistant message with the call, 2 the tool result, 3 the answer.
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

// The first request of a turn: the system prompt with its sections in order (the working
// directory of the turn in the runtime header), then the AGENTS.md blocks of the home and of the
// project from its root down to the working directory, then the conversation.
TEST_F(AgentTurnLoopTest, SystemPromptAndAgentsInstructionsInOrder) {
  // The conversation works in its own workspace folder, inside a project rooted at the session
  // folder.
  auto session = agent_->sessions().Get(Background(), "web", "web-ui");
  const std::string sub = session->WorkspacePath();
  const std::string project = session->Dir();
  // The .git folder makes the session folder the project root, which ends the upward search there
  // and leaves two project files: the root's and the one in sub.
  ASSERT_FALSE(MkdirAll(project + "/.git", 0755));
  ASSERT_FALSE(MkdirAll(sub, 0755));
  ASSERT_FALSE(WriteFile(home->Join("AGENTS.md"), "home rule: be brief\n", 0644));
  ASSERT_FALSE(WriteFile(project + "/AGENTS.md", "project rule: run the tests\n", 0644));
  ASSERT_FALSE(WriteFile(sub + "/AGENTS.md", "sub rule: keep the API stable\n", 0644));
  fake_->Enqueue(Answer("ok"));

  std::vector<std::string> kinds = RunTurn("run_p", "hello");
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "run_state:completed:");
  ASSERT_EQ(fake_->Requests().size(), 1u);
  // With exceptions turned off, a malformed body becomes a discarded value, which the is_object
  // check below reports as a test failure.
  nlohmann::json body = nlohmann::json::parse(fake_->Requests()[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object());
  const nlohmann::json& messages = body["messages"];
  // The minimum is the system prompt, three instruction blocks and the user's request.
  ASSERT_GE(messages.size(), 5u);

  ASSERT_EQ(messages[0]["role"], "system");
  const std::string prompt = messages[0]["content"].get<std::string>();
  // Each search starts behind the previous match, so a section that is present but out of order
  // fails just like a missing one.
  size_t at = 0;
  for (const std::string& section :
       {std::string("Runtime info:"), "Working Directory: " + sub, std::string("\n\n---\n\n"),
        std::string("# Drawing and Plot Revisions"), std::string("# Task Scope and Delivery"),
        std::string("# Skill Installation")}) {
    const size_t found = prompt.find(section, at);
    ASSERT_NE(found, std::string::npos) << section;
    at = found + section.size();
  }

  const std::vector<std::pair<std::string, std::string>> blocks = {
      {home->Path(), "home rule: be brief"},
      {project, "project rule: run the tests"},
      {sub, "sub rule: keep the API stable"},
  };
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(blocks[i].first);
    // Index 0 is the system prompt, so block i sits at i + 1.
    const nlohmann::json& m = messages[i + 1];
    EXPECT_EQ(m["role"], "user");
    const std::string content = m["content"].get<std::string>();
    EXPECT_TRUE(content.starts_with("# AGENTS.md instructions for " + blocks[i].first + "\n\n"));
    // Including the opening tag in the search proves that the file's text starts right after it.
    EXPECT_NE(content.find("<INSTRUCTIONS>\n" + blocks[i].second), std::string::npos);
  }
  // The user's own request follows the instructions.
  bool request_after = false;
  // The scan starts at index 4, behind the blocks, and accepts the request at any later place, so
  // other messages may stand between them.
  for (size_t i = blocks.size() + 1; i < messages.size(); ++i) {
    if (messages[i]["role"] == "user" && messages[i]["content"] == "hello") request_after = true;
  }
  EXPECT_TRUE(request_after);
}

}  // namespace
}  // namespace quelt::agent
