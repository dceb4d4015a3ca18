/*
 * Tests the context figures and their delivery. The first group calls the pure functions with a
 * configuration and history of known size, so the expected numbers can be worked out by hand.
 * EmitContextUsageTest runs emitContextUsage against a session store and an event channel, and
 * checks what was stored against what was sent.
 */
#include "agent/loop/context_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/events/events.h"
#include "agent/testing/session_store_test_fixture.h"
#include "protocol/turn_events.h"

namespace quelt::agent {
namespace {

using provider::Message;

// A history estimated at tokens (three bytes a token), after a system prompt of 3000 bytes.
LoopConfig ConfigWithRequestOf(int64_t tokens, std::vector<Message>& history) {
  LoopConfig cfg;
  cfg.Model = "m";
  cfg.BuildSystemPrompt = [] { return std::string(3000, 's'); };
  // The prompt's 3000 bytes are 1000 tokens, so the message supplies the rest: for 30000 tokens it
  // is 29000 * 3 = 87000 bytes. tokens must be at least 1000, or the length would go negative and
  // wrap to a huge size.
  history = {Message{.Role = "user", .Content = std::string((tokens - 1000) * 3, 'a')}};
  return cfg;
}

TEST(ContextUsageTest, EstimateBeforeAnyAnswer) {
  std::vector<Message> history;
  LoopConfig cfg = ConfigWithRequestOf(30000, history);
  cfg.ContextWindow = 128000;
  // This is the nearer limit, below the 128000 window, so the figures are measured against it:
  // 30000 of 100000 is 30 %, with 70000 tokens left.
  cfg.AutoCompact = 100000;
  const auto [active, estimated] = activeContextTokens(cfg, history, {});
  EXPECT_EQ(active, 30000);
  EXPECT_TRUE(estimated);
  const std::optional<protocol::Usage> u = loopUsage(cfg, history, {});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ContextTokens, 30000);
  EXPECT_EQ(u->ContextPercent, 30);
  EXPECT_EQ(u->AutoCompactTokens, 100000);
  EXPECT_EQ(u->ModelContextWindow, 128000);
  EXPECT_TRUE(u->Estimated);
  EXPECT_EQ(contextWindowUsage(cfg, history, {}).TokensLeft, 70000);
}

TEST(ContextUsageTest, ReportedUsageWins) {
  std::vector<Message> history;
  LoopConfig cfg = ConfigWithRequestOf(30000, history);
  // With no prompt count the total of 5000 stands in. It is still a provider's figure, so it is
  // not flagged as estimated, and the 30000-token history is not consulted.
  const tokenUsageState total_only{.completionTokens = 40, .totalTokens = 5000};
  EXPECT_EQ(activeContextTokens(cfg, history, total_only), std::make_pair<int64_t>(5000, false));
  const tokenUsageState both{.promptTokens = 4200, .totalTokens = 5000, .cacheTokens = 100};
  const std::optional<protocol::Usage> u = loopUsage(cfg, history, both);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->InputTokens, 4200);
  EXPECT_EQ(u->TotalTokens, 5000);
  EXPECT_EQ(u->CacheTokens, 100);
  EXPECT_EQ(u->ContextTokens, 4200);
  EXPECT_FALSE(u->Estimated);
}

// Rows in order: 79000 against the smaller 158000 is exactly 50; one token over the limit rounds
// up to 101; a single token is 1 and not 0; no base at all gives 0; and a window below the limit
// becomes the base, 100 of 1000 being 10.
TEST(ContextUsageTest, Percent) {
  struct Case {
    int64_t tokens, window, limit, want;
  };
  for (const Case& c : {Case{79000, 200000, 158000, 50}, Case{80001, 0, 80000, 101},
                        Case{1, 200000, 0, 1}, Case{5, 0, 0, 0}, Case{100, 1000, 2000, 10}}) {
    EXPECT_EQ(contextPercent(c.tokens, c.window, c.limit), c.want) << c.tokens;
  }
}

TEST(ContextUsageTest, TokensLeftAgainstTheNearerLimit) {
  std::vector<Message> history;
  LoopConfig cfg = ConfigWithRequestOf(30000, history);
  cfg.ContextWindow = 0;  // limit 80000 alone
  tools::ContextWindowUsage u = contextWindowUsage(cfg, history, {.promptTokens = 90000});
  // 90000 is 10000 past the limit. The tokens left stop at 0 and do not go negative, and the flag
  // reports that the limit is reached.
  EXPECT_EQ(u.TokensLeft, 0);
  EXPECT_TRUE(u.TokenLimitReached);
  u = contextWindowUsage(cfg, history, {.promptTokens = 60000});
  EXPECT_EQ(u.TokensLeft, 20000);
  EXPECT_FALSE(u.TokenLimitReached);
}

TEST(ContextUsageTest, NormalizeForBudget) {
  LoopConfig cfg;
  cfg.ContextWindow = 200000;
  cfg.MaxTokens = 32000;
  EXPECT_FALSE(normalizeUsageForBudget(cfg, std::nullopt));
  // The stored window and limit differ from the configuration's, so the test can see both
  // replaced: 200000, and 200000 - 32000 - 10000 = 158000.
  const protocol::Usage stored{.ContextTokens = 0,
                               .ModelContextWindow = 1000,
                               .AutoCompactTokens = 900,
                               .ContextPercent = 77};
  std::optional<protocol::Usage> u = normalizeUsageForBudget(cfg, stored);
  EXPECT_EQ(u->ModelContextWindow, 200000);
  EXPECT_EQ(u->AutoCompactTokens, 158000);
  // With 0 context tokens there is nothing to recompute from, so the old percentage stays although
  // the limits around it changed.
  EXPECT_EQ(u->ContextPercent, 77);
  protocol::Usage with_tokens = stored;
  with_tokens.ContextTokens = 79000;
  // 79000 of 158000 is 50. The check after it shows that the record passed in still holds 77.
  EXPECT_EQ(normalizeUsageForBudget(cfg, with_tokens)->ContextPercent, 50);
  EXPECT_EQ(with_tokens.ContextPercent, 77);
}

class EmitContextUsageTest : public testing::SessionStoreTest {
 protected:
  Context EventContext() { return ContextWithOpID(ContextWithChatEvents(ctx_, events_), "op1"); }
  // Drains the channel without waiting, so each call returns just the events sent since the one
  // before. The second half of StoresAndSends relies on that.
  std::vector<MutableEventPtr> Events() {
    std::vector<MutableEventPtr> out;
    while (std::optional<MutableEventPtr> e = events_.TryRecv()) out.push_back(std::move(*e));
    return out;
  }
  Chan<MutableEventPtr> events_{64};
};

TEST_F(EmitContextUsageTest, StoresAndSends) {
  std::shared_ptr<session::Session> s = Open("s1");
  ASSERT_TRUE(s);
  session::SessionMetadata md;
  // The session's model has to equal cfg.Model. Otherwise the store would refuse the usage and no
  // event would follow.
  md.Model = "m";
  ASSERT_FALSE(s->SetMetadata(ctx_, md));
  std::vector<Message> history;
  LoopConfig cfg = ConfigWithRequestOf(30000, history);
  cfg.Session = s;

  ASSERT_FALSE(emitContextUsage(EventContext(), cfg, history, {.promptTokens = 12345}));
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const auto* updated = dynamic_cast<const protocol::EventContextUsageUpdated*>(events[0].get());
  ASSERT_NE(updated, nullptr);
  // The event carries the operation id of the context, not one given to emitContextUsage.
  EXPECT_EQ(updated->ID, "op1");
  EXPECT_EQ(updated->Usage->ContextTokens, 12345);
  ASSERT_TRUE(s->Usage());
  EXPECT_EQ(s->Usage()->ContextTokens, 12345);

  // The session moved to another model meanwhile: the old model's usage is dropped silently.
  md = s->ReadMetadata(ctx_).Metadata;
  md.Model = "other";
  ASSERT_FALSE(s->SetMetadata(ctx_, md)) << s->SetMetadata(ctx_, md).Message();
  // An Error that tests false means success: the caller is not told of the dropped 999. The
  // session still holds the earlier 12345.
  EXPECT_FALSE(emitContextUsage(EventContext(), cfg, history, {.promptTokens = 999}));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(s->Usage()->ContextTokens, 12345);
}

TEST_F(EmitContextUsageTest, SubAgentsAndEmptyUsageSendNothing) {
  std::vector<Message> history;
  LoopConfig cfg = ConfigWithRequestOf(30000, history);
  cfg.IsSubAgent = true;
  // The 100 reported tokens would be enough for an event in a top-level run, so the sub-agent flag
  // alone suppresses it.
  EXPECT_FALSE(emitContextUsage(EventContext(), cfg, history, {.promptTokens = 100}));
  LoopConfig empty;
  // No prompt, no history and no report leave 0 active tokens, so there is no record to store or
  // send.
  EXPECT_FALSE(emitContextUsage(EventContext(), empty, {}, {}));
  EXPECT_TRUE(Events().empty());

  // The notice needs neither usage nor a session, and the text arrives already translated into the
  // language passed in.
  emitContextCompaction(EventContext(), "en-US");
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const auto* notice = dynamic_cast<const protocol::EventContextCompaction*>(events[0].get());
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->Message, "Compacting the context automatically");
}

}  // namespace
}  // namespace quelt::agent
