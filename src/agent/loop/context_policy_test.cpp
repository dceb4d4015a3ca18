// Every context manager kind, and the named strategies behind the legacy manager, on a real
// working history through the loop's own preflight reducer, against a scripted model server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agentctx/context_manager.h"
#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/summary_content.h"
#include "agent/loop/compaction_trigger.h"
#include "agent/loop/context_preflight.h"
#include "agent/loop/tool_call_repair.h"
#include "base/file.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

using provider::Message;

testutil::OpenAIStream Answer(std::string_view text) {
  testutil::OpenAIStream s;
  s.Content(text).Finish("stop").Done();
  return s;
}

TEST(ContextPolicyTest, EveryManagerBringsALongHistoryUnderTheTrigger) {
  // Managers that only clear tool outputs leave the rest to the reducer's summary.
  const std::string names[] = {"quelt",
                               "codex",
                               "claude-code",
                               "clear-tool-output",
                               "summarize-keep-recent",
                               "iterative-summarize",
                               "hermes",
                               "midturn"};
  // A system prompt, then 40 rounds of requests (some with images), tool batches with long
  // results and answers: far over the 20000-token trigger.
  const std::vector<Message> history = agentctx::testing::GeneratedHistory(40, 3000);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    for (int i = 0; i < 6; ++i) (*fake)->Enqueue(Answer("Goals, files and progress so far."));
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());

    LoopConfig cfg;
    cfg.Provider = provider::NewOpenAI("k", (*fake)->BaseURL(), nullptr);
    cfg.Model = "m";
    cfg.Workspace = (*home)->Path();
    cfg.ContextWindow = 200000;
    cfg.MaxTokens = 8192;
    cfg.AutoCompact = 20000;
    cfg.IsSubAgent = true;  // no session to store usage in
    agentctx::ManagerDeps deps;
    deps.Provider = cfg.Provider;
    deps.Model = cfg.Model;
    deps.Workspace = cfg.Workspace;
    deps.ContextWindow = cfg.ContextWindow;
    deps.AutoCompact = cfg.AutoCompact;
    deps.StrategyDeps.Provider = cfg.Provider;
    deps.StrategyDeps.Model = cfg.Model;
    cfg.ContextManager = agentctx::NewContextManagerRuntime(name, deps).Manager;
    ASSERT_EQ(cfg.ContextManager->Name() == "vanilla", false);

    const int64_t trigger = compactionTrigger(cfg);
    ASSERT_EQ(trigger, 20000);
    const agentctx::View view{
        .Messages = history,
        .Budget = agentctx::Budget{.Request = estimateLoopRequestBudget(cfg, history, {}),
                                   .Threshold = trigger},
        .Model = cfg.Model};
    auto r = cfg.ContextManager->BeforeRequest(Background(), view,
                                               loopPreflightReducer(cfg, {}, tokenUsageState{}));
    ASSERT_TRUE(r.ok()) << r.err().Message();
    ASSERT_TRUE(r->Changed);
    EXPECT_FALSE(cfg.preflightErr) << cfg.preflightErr.Message();

    const std::vector<Message>& out = r->Messages;
    EXPECT_LT(estimateLoopRequestBudget(cfg, out, {}).InputTokens(), trigger);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], history[0]) << "the system prompt stays first";
    EXPECT_FALSE(normalizeToolCallTranscript(out).second) << "every call keeps its result";
    EXPECT_FALSE((*fake)->Requests().empty());
    // A summary did it: the emergency cuts were never needed.
    auto log = ReadFile(cfg.Workspace + "/chat.log");
    EXPECT_EQ(log.value_or("").find("Emergency-"), std::string::npos);
    if (name == "codex") {
      EXPECT_NE(out.back().Content.find("[Codex Context Summary]\nGoals, files"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(out.back(), history.back());
    bool summary = false;
    for (const Message& m : out) {
      summary = summary || agentctx::isContextSummaryContent(m.Content);
    }
    EXPECT_TRUE(summary);
  }
}

}  // namespace
}  // namespace quelt::agent
