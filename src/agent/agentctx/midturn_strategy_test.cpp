/*
 * Checks how a strategy is chosen by name and how the mid-turn strategy compacts a run. LongRun
 * builds a history that stays over the threshold even after pruning, so OnIterationEnd has to ask
 * for a summary. A FakeSummarizer supplies the strategy's dependencies, plays the answer queued by
 * Summary or the failure set by Refuse, and records requests and log notes for the assertions.
 */
#include "agent/agentctx/midturn_strategy.h"

#include <gtest/gtest.h>

#include "agent/agentctx/claude_code_strategy.h"
#include "agent/agentctx/fake_summarizer.h"
#include "agent/agentctx/history_compaction.h"
#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/token_estimate.h"

namespace quelt::agentctx {
namespace {

using namespace agentctx::testing;
using provider::Message;

TEST(NewContextStrategyTest, Names) {
  struct Case {
    std::string name, want;
  };
  // Names must match exactly: a capital letter as in "Vanilla" or a trailing space as in "hermes "
  // gives vanilla, as does an unknown or empty name.
  const std::vector<Case> cases = {
      {"", "vanilla"},
      {"vanilla", "vanilla"},
      {"Vanilla", "vanilla"},
      {"hermes ", "vanilla"},
      {"legacy", "vanilla"},
      {"hermes", "hermes"},
      {"midturn", "midturn"},
      {"memagent", "memagent"},
      {"memagent_ccMicrocompact", "memagent_ccMicrocompact"},
      {"claude-code-legacy", "claude-code-legacy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewContextStrategy(c.name, StrategyDeps{})->Name(), c.want) << c.name;
  }
  // A window of 0 means unset and becomes 200000; a positive one is kept.
  for (auto [window, want] : {std::pair<int64_t, int64_t>{0, 200000}, {128000, 128000}}) {
    auto s = NewContextStrategy("claude-code-legacy", StrategyDeps{.ContextWindow = window});
    EXPECT_EQ(dynamic_cast<ClaudeCodeStrategy&>(*s).contextWindow(), want);
  }
}

// A run that has grown past 80000 tokens: long tool results and long user requests.
std::vector<Message> LongRun() {
  std::vector<Message> h = GeneratedHistory(20, 3000);
  // Pruning concerns tool results, so these 240000 bytes of user text keep the estimate high; the
  // 20 short steps after them fill the tail that survives, leaving the large messages in the
  // summarised part.
  for (int i = 0; i < 8; ++i) h.push_back(Msg("user", std::string(30000, 'u')));
  for (int i = 0; i < 20; ++i) h.push_back(Msg("assistant", "step " + std::to_string(i)));
  return h;
}

TEST(MidTurnStrategyTest, ActsOnceWhenTheThresholdIsReached) {
  FakeSummarizer fake;
  MidTurnStrategy s(fake.Deps());
  const std::vector<Message> small = GeneratedHistory(3, 100);
  Result<std::vector<Message>> got = s.OnIterationEnd(Background(), small, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, small);
  EXPECT_FALSE(s.compacted());

  const std::vector<Message> run = LongRun();
  ASSERT_GE(EstimateTokens(run), 80000);
  ASSERT_GE(EstimateTokens(pruneOldToolResults(run)), 80000);
  fake.Summary("the run so far");
  got = s.OnIterationEnd(Background(), run, 4);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(s.compacted());
  EXPECT_EQ((*got)[0], run[0]);
  EXPECT_TRUE((*got)[1].Content.starts_with("[Conversation Summary]\nthe run so far"));
  EXPECT_EQ(std::vector<Message>(got->end() - 20, got->end()),
            std::vector<Message>(run.end() - 20, run.end()));
  EXPECT_LT(EstimateTokens(*got), 10000);
  EXPECT_EQ(fake.Sent().size(), 1u);
  ASSERT_EQ(fake.Notes().size(), 1u);
  EXPECT_EQ(fake.Notes()[0], "/logs|CONTEXT_STRATEGY|midturn compaction triggered");

  // Once per turn: the next call passes everything through untouched.
  got = s.OnIterationEnd(Background(), run, 5);
  EXPECT_EQ(*got, run);
  EXPECT_EQ(fake.Sent().size(), 1u);
}

TEST(MidTurnStrategyTest, FailedSummaryLeavesThePrunedList) {
  FakeSummarizer fake;
  MidTurnStrategy s(fake.Deps());
  const std::vector<Message> run = LongRun();
  fake.Refuse();
  Result<std::vector<Message>> got = s.OnIterationEnd(Background(), run, 0);
  ASSERT_TRUE(got.ok());
  // The failed summary is no error for the caller, and the turn's one action counts as spent.
  EXPECT_EQ(*got, pruneOldToolResults(run));
  EXPECT_TRUE(s.compacted());

  // Twenty messages over the threshold: nothing to prune or summarise, no request.
  MidTurnStrategy twenty(fake.Deps());
  std::vector<Message> big(20, Msg("user", std::string(15000, 'x')));
  got = twenty.OnIterationEnd(Background(), big, 0);
  EXPECT_EQ(*got, big);
  EXPECT_TRUE(twenty.compacted());
  // The one request is the refused one from the first strategy, since both share the fake.
  EXPECT_EQ(fake.Sent().size(), 1u);
}

}  // namespace
}  // namespace quelt::agentctx
