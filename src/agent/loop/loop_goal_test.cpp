// The turn loop's goal accounting and a sub-agent loop's partial findings, over the real loop,
// a real session store and the scripted fake model server.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/events/events.h"
#include "agent/goal/goal_accounting.h"
#include "agent/loop/loop.h"
#include "agent/testing/session_store_test_fixture.h"
#include "base/file.h"
#include "base/path.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"
#include "tools/file_read_guard.h"
#include "tools/registry.h"

namespace quelt::agent {
namespace {

using testutil::OpenAIStream;

// A scripted reply with one read_file call. The completion usage is zero, so what the goal is
// charged for it is just prompt.
OpenAIStream Read(std::string_view id, int64_t prompt) {
  return OpenAIStream()
      .ToolCall(0, std::string(id), "read_file", "{\"path\":\"a.txt\"}")
      .Finish("tool_calls")
      .Usage(prompt, 0)
      .Done();
}

class LoopGoalTest : public testing::SessionStoreTest {
 protected:
  void SetUp() override {
    SessionStoreTest::SetUp();
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    char buf[PATH_MAX];
    // Links in the home path are resolved before the workspace and registry paths are built from
    // it, so both start from the same real path; realpath needs a buffer of PATH_MAX bytes.
    ASSERT_NE(::realpath(home_->Path().c_str(), buf), nullptr);
    ws_ = filepath::Join(buf, "ws");
    ASSERT_FALSE(MkdirAll(ws_, 0755));
    ASSERT_FALSE(WriteFile(filepath::Join(ws_, "a.txt"), "alpha\n"));
    registry_ = tools::NewRegistry(
        filepath::Join(buf, "sys"), ws_,
        {tools::WithoutHostPersistence(),
         tools::WithFileReadGuard(std::make_shared<tools::fileReadGuard>("off"))});
    registry_->SetMode("full");
    session_ = Open("goal");
  }

  LoopConfig Config() {
    LoopConfig cfg;
    cfg.Provider = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
    cfg.Model = "m";
    cfg.MaxTokens = 1024;
    cfg.Registry = registry_;
    cfg.Session = session_;
    cfg.Workspace = ws_;
    provider::Message user;
    user.Role = "user";
    user.Content = "do the task";
    // The message goes both into the session and into cfg.Messages, so the stored transcript and
    // the loop start alike. Each call of this helper appends it again.
    EXPECT_FALSE(session_->Append(ctx_, user));
    cfg.Messages = {user};
    return cfg;
  }

  // Binds the accountant to the session: Current reads the goal from its metadata and Patch writes
  // usage back through patchGoalUsage. Both lambdas capture the fixture, so the accountant must
  // not be used after the test ends.
  Context WithAccountant() {
    GoalAccountantStore store;
    store.Current = [this] { return session_->Metadata().Goal; };
    store.Patch = [this](const GoalUpdateFn& fn) {
      return patchGoalUsage(ctx_, *session_, RealClock(), fn);
    };
    return withGoalAccountant(
        ctx_, std::make_shared<GoalAccountant>("goal", std::move(store), RealClock()));
  }

  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<session::Session> session_;
  std::string ws_;
};

TEST_F(LoopGoalTest, ChargesEachCallAndWrapsUpPastTheBudget) {
  // The goal has to be stored before the run, as the accountant finds it through the session
  // metadata.
  session::MetadataResult set =
      session_->UpdateMetadata(ctx_, "", [](session::SessionMetadata* m) -> Error {
        m->Goal = session::GoalMetadata{
            .GoalID = "g1", .Objective = "ship <v2>", .Status = "active", .TokenBudget = 1000};
        return Error();
      });
  ASSERT_FALSE(set.Err);
  // After this reply 600 of 1000 tokens are used, after the next 1200, so the third request is the
  // first one made past the budget.
  fake_->Enqueue(Read("c1", 600));
  fake_->Enqueue(Read("c2", 600));
  fake_->Enqueue(OpenAIStream().Content("summary").Finish("stop").Usage(100, 5).Done());
  Chan<MutableEventPtr> events(4096);
  auto [result, err] = runLoop(ContextWithChatEvents(WithAccountant(), events), Config());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Content, "summary");

  session::GoalMetadata goal = *session_->Metadata().Goal;
  EXPECT_EQ(goal.Status, "budget_limited");
  EXPECT_EQ(goal.StopReason, "budget");
  // 600 + 600 + 100 prompt tokens make 1300, and the 5 completion tokens of the summary bring the
  // total to 1305: the closing call is charged too.
  EXPECT_EQ(goal.TokensUsed, 1305);
  EXPECT_EQ(goal.PromptTokens, 1300);
  EXPECT_GT(goal.FinishedAt, 0);

  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The third call comes after the budget was reached: it carries the budget reminder and the
  // budget finalize reason, and no tools are offered.
  EXPECT_EQ(reqs[1].body.find("GOAL BUDGET LIMIT"), std::string::npos);
  // The body is JSON text, so the line break is searched for as a backslash and an n.
  EXPECT_NE(reqs[2].body.find("[GOAL BUDGET LIMIT]\\nThe session goal has reached its token"),
            std::string::npos);
  EXPECT_NE(reqs[2].body.find("lt;v2"), std::string::npos);  // "&lt;v2&gt;" in JSON
  EXPECT_NE(reqs[2].body.find("well past its token budget of 1000"), std::string::npos);
  EXPECT_EQ(reqs[2].body.find("\"tools\""), std::string::npos);
}

TEST_F(LoopGoalTest, SubAgentLoopKeepsPartialFindings) {
  // Text and a tool call in one reply: this uses up the single iteration allowed below, so the
  // next reply can only be the summary.
  fake_->Enqueue(OpenAIStream()
                     .Content("checking a.txt")
                     .ToolCall(0, "c1", "read_file", "{\"path\":\"a.txt\"}")
                     .Finish("tool_calls")
                     .Usage(10, 1)
                     .Done());
  fake_->Enqueue(OpenAIStream().Content("a.txt holds alpha").Finish("stop").Usage(10, 1).Done());
  LoopConfig cfg = Config();
  // Without a session, the findings can be taken only from what the loop returns.
  cfg.Session = nullptr;
  cfg.IsSubAgent = true;
  cfg.MaxIterations = 1;
  cfg.ResponseLanguage = "en-US";
  Chan<MutableEventPtr> events(4096);
  auto [result, err] = runLoop(ContextWithChatEvents(ctx_, events), cfg);
  // Unlike the main loop's limit, which gives no error, a sub-agent's limit returns both an error
  // and a result, so the caller must look at the result even on failure.
  EXPECT_TRUE(Is(err, errSubAgentMaxIterations)) << err.Message();
  ASSERT_TRUE(result);
  // The response text, the tool's output and the summary asked for at the limit.
  EXPECT_NE(result->PartialContent.find("checking a.txt"), std::string::npos);
  EXPECT_NE(result->PartialContent.find("alpha"), std::string::npos);
  EXPECT_TRUE(result->PartialContent.ends_with("a.txt holds alpha")) << result->PartialContent;
  EXPECT_EQ(result->Content, result->PartialContent);
  std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("reached the iteration limit. Summarize only the findings below"),
            std::string::npos);
  EXPECT_EQ(reqs[1].body.find("\"tools\""), std::string::npos);
}

}  // namespace
}  // namespace quelt::agent
