#include "agent/agentctx/context_manager_kinds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agentctx/summary_content.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"

namespace quelt::agentctx {
namespace {

using provider::ContentPart;
using provider::Message;
using testutil::OpenAIErrorAnswer;
using testutil::OpenAIStream;

// A working history after a system prompt: rounds of a user request, an assistant tool call and a
// long tool result, with a screenshot attached to every third request.
std::vector<Message> History(int rounds, size_t result_bytes = 4000) {
  std::vector<Message> out{Message{.Role = "system", .Content = "You are the agent."}};
  for (int i = 0; i < rounds; ++i) {
    const std::string n = std::to_string(i);
    Message user{.Role = "user", .Content = "request " + n};
    if (i % 3 == 0) {
      user.ContentParts = {
          ContentPart{.Type = "text", .Text = "request " + n},
          ContentPart{.Type = "image_url",
                      .ImageURL = provider::ImageURL{.URL = "data:image/png;base64,AAAA"}}};
    }
    out.push_back(std::move(user));
    out.push_back(Message{
        .Role = "assistant",
        .ToolCalls = {
            {.ID = "c" + n,
             .Type = "function",
             .Function = {.Name = "read_file", .Arguments = "{\"path\":\"f" + n + ".txt\"}"}}}});
    out.push_back(Message{.Role = "tool",
                          .Content = "contents of f" + n + ": " + std::string(result_bytes, 'x'),
                          .ToolCallID = "c" + n,
                          .Name = "read_file"});
  }
  return out;
}

OpenAIStream Answer(std::string_view text) {
  OpenAIStream s;
  if (!text.empty()) s.Content(text);
  s.Finish("stop").Done();
  return s;
}

// Records the reducer's calls and changes nothing.
struct ReducerProbe {
  struct Call {
    size_t size = 0;
    bool force = false;
    bool budgetValid = false;
  };
  std::vector<Call> calls;
  PreflightReducer Reducer() {
    return [this](const Context&, const std::vector<Message>& messages, int64_t, const Budget&,
                  bool force, const PreflightHook&, bool valid) {
      calls.push_back({messages.size(), force, valid});
      return Reduction{};
    };
  }
};

class ManagerKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok()) << fake.err().Message();
    fake_ = std::move(*fake);
    provider_ = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
  }

  ManagerDeps Deps(int64_t auto_compact) const {
    ManagerDeps d;
    d.Provider = provider_;
    d.Model = "m";
    d.AutoCompact = auto_compact;
    return d;
  }

  // The messages of every request the fake received.
  std::vector<nlohmann::json> Sent() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake_->Requests())
      out.push_back(nlohmann::json::parse(r.body)["messages"]);
    return out;
  }

  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<provider::Provider> provider_;
};

TEST_F(ManagerKindsTest, CodexBelowThresholdLeavesHistory) {
  ManagerRuntime rt = NewContextManagerRuntime("codex", Deps(1000000));
  ASSERT_EQ(rt.Manager->Name(), "codex");
  EXPECT_FALSE(rt.runsLegacyInitialCompaction);
  const std::vector<Message> history = History(5);
  ReducerProbe probe;
  auto r = rt.Manager->BeforeRequest(Background(), View{.Messages = history}, probe.Reducer());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Changed);
  EXPECT_TRUE(fake_->Requests().empty());
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_TRUE(probe.calls[0].budgetValid);
  EXPECT_EQ(probe.calls[0].size, history.size());
}

TEST_F(ManagerKindsTest, CodexHandoffKeepsSystemAndRecentUserMessages) {
  fake_->Enqueue(Answer("  goals and files  \n"));
  CodexManager m(Deps(1000));
  std::vector<Message> history = History(30);
  ReducerProbe probe;
  auto r = m.BeforeRequest(Background(), View{.Messages = history}, probe.Reducer());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_TRUE(r->Changed);

  // System prompt first, then every user request (each costs a couple of tokens), then the
  // handoff.
  ASSERT_EQ(r->Messages.size(), 1u + 30u + 1u);
  EXPECT_EQ(r->Messages.front().Content, "You are the agent.");
  EXPECT_EQ(r->Messages[1].Content, "request 0");
  EXPECT_EQ(r->Messages[30].Content, "request 29");
  const Message& handoff = r->Messages.back();
  EXPECT_EQ(handoff.Role, "user");
  EXPECT_TRUE(handoff.Content.starts_with(
      "Another language model started to solve this problem and produced a summary of its "
      "thinking process."));
  EXPECT_TRUE(handoff.Content.ends_with(
      "Here is the summary produced by the other language model:\n\n[Codex Context "
      "Summary]\ngoals and files"));
  // The marker does not open the handoff, so it is not taken for a summary.
  EXPECT_FALSE(isContextSummaryContent(handoff.Content));

  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 2u);
  EXPECT_EQ(sent[0][0]["role"], "system");
  EXPECT_TRUE(sent[0][0]["content"].get<std::string>().starts_with(
      "You are a context compaction worker for an AI agent."));
  const std::string prompt = sent[0][1]["content"];
  EXPECT_TRUE(prompt.starts_with("Summarize the assistant/tool history below for continuation."));
  EXPECT_NE(prompt.find("[assistant tool_call:read_file]"), std::string::npos);

  // The reducer runs on the handoff list and re-estimates it.
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_EQ(probe.calls[0].size, r->Messages.size());
  EXPECT_FALSE(probe.calls[0].budgetValid);
}

TEST_F(ManagerKindsTest, CodexLongLastRequestIsCutToTheUserBudget) {
  fake_->Enqueue(Answer(""));
  CodexManager m(Deps(1000));
  std::vector<Message> history = History(3);
  history.erase(history.begin());  // no system prompt
  history.push_back(Message{.Role = "user", .Content = std::string(100000, 'q')});
  auto r = m.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
  ASSERT_TRUE(r.ok()) << r.err().Message();
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(r->Messages[0].Content.size(), 80000u);
  EXPECT_NE(r->Messages[0].Content.find("\n[truncated to fit compacted user-message budget]\n"),
            std::string::npos);
  EXPECT_TRUE(r->Messages[1].Content.ends_with("(no summary available)"));
}

TEST_F(ManagerKindsTest, CodexEarlierHandoffCountsAsUserMessage) {
  const Message handoff = codexSummaryMessage("first round");
  const std::vector<Message> history = {Message{.Role = "user",
                                                .Content = "[Conversation "
                                                           "Summary]\nold"},
                                        Message{.Role = "user", .Content = "   "}, handoff,
                                        Message{.Role = "assistant", .Content = "ok"}};
  const std::vector<Message> picked = selectRecentUserMessages(history, 20000);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].Content, handoff.Content);
  EXPECT_TRUE(selectRecentUserMessages(history, 0).empty());
}

TEST_F(ManagerKindsTest, CodexFailuresWithAndWithoutReducer) {
  const std::vector<Message> history = History(10);
  {
    fake_->Enqueue(OpenAIErrorAnswer(400, R"({"error":{"message":"bad request"}})"));
    CodexManager m(Deps(1000));
    auto r = m.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err().Message().starts_with("codex summarize: ")) << r.err().Message();
  }
  {
    fake_->Enqueue(OpenAIErrorAnswer(400, R"({"error":{"message":"bad request"}})"));
    CodexManager m(Deps(1000));
    ReducerProbe probe;
    auto r = m.BeforeRequest(Background(), View{.Messages = history}, probe.Reducer());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->Changed);
    ASSERT_EQ(probe.calls.size(), 1u);
    EXPECT_TRUE(probe.calls[0].force);
    EXPECT_EQ(probe.calls[0].size, history.size());
  }
  {
    ManagerDeps deps = Deps(1000);
    deps.Provider = nullptr;
    CodexManager m(deps);
    auto r = m.BeforeRequest(Background(), View{.Messages = history}, PreflightReducer());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), "codex requires provider");
  }
}

}  // namespace
}  // namespace quelt::agentctx
