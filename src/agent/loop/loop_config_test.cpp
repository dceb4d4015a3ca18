/*
 * Checks the loop's small helpers, mostly through tables of cases run in one loop each. The append
 * tests use the session store fixture and compare the running history with what the session
 * stored. The others build configurations, usages, replies and errors in memory and check the
 * returned value, with cases placed on both sides of the output-limit threshold.
 */
#include "agent/loop/loop_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/testing/session_store_test_fixture.h"
#include "provider/api_error.h"

namespace quelt::agent {
namespace {

using provider::Message;

// Content is a fixed "x", since the append cases differ only in role, target, executor and run id.
Message Msg(std::string role, std::string target = "", std::string executor = "",
            std::string run = "") {
  Message m;
  m.Role = std::move(role);
  m.Content = "x";
  m.ExecutionTarget = std::move(target);
  m.ExecutorID = std::move(executor);
  m.ActivityRunID = std::move(run);
  return m;
}

class LoopAppendTest : public testing::SessionStoreTest {};

TEST_F(LoopAppendTest, TakesTheNewestExecutionTargetAndSavesToTheSession) {
  struct Case {
    std::string name;
    std::vector<Message> history;
    Message msg;
    std::string target, executor, run;
  };
  // In the first case the search from the end skips the tool message, which has no target, and
  // stops at the "cloud" message, so the older "local" one is not reached. In the last case the
  // message has its own target, so the search is not run and its empty run id stays empty.
  const std::vector<Case> cases = {
      {"inherits target, executor and run id",
       {Msg("user", "local", "old", "r0"), Msg("assistant", "cloud", "exec-1", "run-1"),
        Msg("tool")},
       Msg("assistant"),
       "cloud",
       "exec-1",
       "run-1"},
      {"keeps its own run id",
       {Msg("user", "cloud", "exec-1", "run-1")},
       Msg("assistant", "", "", "mine"),
       "cloud",
       "exec-1",
       "mine"},
      {"no target anywhere leaves it unchanged",
       {Msg("user"), Msg("tool")},
       Msg("assistant"),
       "",
       "",
       ""},
      {"own target is kept",
       {Msg("user", "cloud", "exec-1", "run-1")},
       Msg("assistant", "local", "e2", ""),
       "local",
       "e2",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, which needs c to be a reference into cases. Each
    // case gets its own session id, so the stored count below starts from zero.
    auto session = Open("append-" + std::to_string(&c - cases.data()));
    std::vector<Message> history = c.history;
    // An Error converts to true when it holds a failure, so false means the save worked.
    ASSERT_FALSE(loopAppend(ctx_, session.get(), history, c.msg));
    ASSERT_EQ(history.size(), c.history.size() + 1);
    EXPECT_EQ(history.back().ExecutionTarget, c.target);
    EXPECT_EQ(history.back().ExecutorID, c.executor);
    EXPECT_EQ(history.back().ActivityRunID, c.run);
    std::vector<Message> stored = session->GetMessages(ctx_);
    // Only the new message is stored: the starting history was put in the vector, not in the
    // session.
    ASSERT_EQ(stored.size(), 1u);
    // Fails if the target were filled in after the save instead of before it.
    EXPECT_EQ(stored[0].ExecutionTarget, c.target);
  }
}

// A null session skips the save and yields an empty error, and with an empty history there is no
// target to inherit.
TEST_F(LoopAppendTest, WithoutSessionOnlyTheHistoryGrows) {
  std::vector<Message> history;
  EXPECT_FALSE(loopAppend(ctx_, nullptr, history, Msg("assistant")));
  EXPECT_EQ(history.size(), 1u);
}

TEST(EffectiveContextWindowTest, Table) {
  struct Case {
    std::optional<int64_t> ssh;
    int64_t window;
    int64_t want;
  };
  // The fourth row has an SSH window of 0 beside a configured 200000 and expects 0: the presence
  // of the capabilities decides, not their value.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 200000, 200000},
           {std::nullopt, 0, 0},
           {std::nullopt, -5, 0},
           {0, 200000, 0},
           {128000, 200000, 128000},
       }) {
    LoopConfig cfg;
    cfg.ContextWindow = c.window;
    if (c.ssh) cfg.SSHExecutionCapabilities = protocol::RunModelCapabilities{false, *c.ssh};
    EXPECT_EQ(effectiveContextWindow(cfg), c.want) << c.window;
  }
  // Picks the pointer overload, which answers 0 for null.
  EXPECT_EQ(effectiveContextWindow(nullptr), 0);
}

TEST(TokenUsageStateTest, RecordTakesCachedCountsFromDetails) {
  tokenUsageState state;
  // An absent usage leaves the initial zeros in place.
  state.Record(std::nullopt);
  EXPECT_EQ(state.totalTokens, 0);
  provider::Usage usage{.PromptTokens = 1000, .CompletionTokens = 20, .TotalTokens = 1020};
  usage.PromptTokensDetails = provider::PromptTokenDetails{512};
  state.Record(usage);
  EXPECT_EQ(state.promptTokens, 1000);
  EXPECT_EQ(state.completionTokens, 20);
  EXPECT_EQ(state.totalTokens, 1020);
  EXPECT_EQ(state.cacheTokens, 512);
  // Without the details the count falls from 512 to 0, so each record replaces the earlier value
  // rather than keeping it.
  usage.PromptTokensDetails.reset();
  state.Record(usage);
  EXPECT_EQ(state.cacheTokens, 0);
  // With no details present, the plain CacheTokens field supplies the count.
  usage.CacheTokens = 7;
  state.Record(usage);
  EXPECT_EQ(state.cacheTokens, 7);
}

TEST(ShouldRetryOutputLimitTest, Table) {
  auto reply = [](std::string content, std::string thinking, int64_t completion) {
    provider::Response r;
    r.Content = std::move(content);
    r.Thinking = std::move(thinking);
    r.Usage = provider::Usage{.CompletionTokens = completion};
    return r;
  };
  // Has no thinking and zero completion tokens, so the threshold test cannot accept it; the
  // expected retry must come from the reply counting as truncated.
  provider::Response anthropic_cut = reply("", "", 0);
  anthropic_cut.RawProtocol = std::string(provider::kProtocolAnthropicMessages);
  anthropic_cut.FinishReason = "max_tokens";
  anthropic_cut.ToolCalls.push_back({"c1", "function", {"read_file", "{\"pa"}});
  // Copied after the tool call was added, so the variants below differ from the first reply only
  // in protocol or finish reason.
  provider::Response openai_calls = anthropic_cut;
  openai_calls.RawProtocol = std::string(provider::kProtocolOpenAIChatCompletions);
  openai_calls.FinishReason = "length";
  provider::Response anthropic_tool_use = anthropic_cut;
  anthropic_tool_use.FinishReason = "tool_use";
  provider::Response no_usage = reply("", "thinking", 0);
  no_usage.Usage.reset();

  struct Case {
    std::string name;
    const provider::Response* reply;
    int64_t limit;
    bool want;
  };
  // For a limit of 4096 the threshold is max(4014, 4094) = 4094, so 4094 retries and 4093 does
  // not.
  const provider::Response at = reply("", "thinking", 4094);
  const provider::Response below = reply("", "thinking", 4093);
  // A single space counts as no thinking once trimmed, although the completion count is at the
  // limit.
  const provider::Response no_thinking = reply("", " ", 4096);
  const provider::Response visible = reply("answer", "thinking", 4096);
  // For a limit of 50 the 98 percent share, 49, beats 50 - 2 = 48, so this pair of numbers covers
  // the other branch of the maximum.
  const provider::Response small = reply("", "thinking", 49);
  const provider::Response big = reply("", "thinking", 8190);
  const provider::Response big_below = reply("", "thinking", 8189);
  // The table holds pointers, so the replies above must stay alive until the loop ends.
  for (const Case& c : std::vector<Case>{
           {"no reply", nullptr, 4096, false},
           {"at threshold", &at, 4096, true},
           {"below threshold", &below, 4096, false},
           {"no thinking", &no_thinking, 4096, false},
           {"visible content", &visible, 4096, false},
           {"no limit", &at, 0, false},
           {"no usage", &no_usage, 4096, false},
           {"limit 50", &small, 50, true},
           {"limit 8192", &big, 8192, true},
           {"limit 8192 below", &big_below, 8192, false},
           {"anthropic truncated tool call", &anthropic_cut, 4096, true},
           {"anthropic tool_use", &anthropic_tool_use, 4096, false},
           {"other protocol with a call", &openai_calls, 4096, false},
       }) {
    EXPECT_EQ(shouldRetryOutputLimit(c.reply, c.limit), c.want) << c.name;
  }
}

TEST(IsContextLengthErrorTest, LooksThroughWraps) {
  provider::APIError overflow = provider::NewAPIError(400, "too long");
  overflow.ContextLengthExceeded = true;
  // The flag must be found beneath the added "call" wrap.
  EXPECT_TRUE(isContextLengthError(Wrap(MakeError<provider::APIError>(overflow), "call")));
  EXPECT_FALSE(
      isContextLengthError(MakeError<provider::APIError>(provider::NewAPIError(400, "x"))));
  // Wording alone is not enough: a plain error that mentions the context length has no provider
  // error inside.
  EXPECT_FALSE(isContextLengthError(NewError("context length")));
  EXPECT_FALSE(isContextLengthError(Error()));
}

// A background context carries no sandbox workspace, so the location stays absent and no zone is
// loaded.
TEST(TimeReminderForTurnTest, LocalZoneWithoutSandbox) {
  TimeReminderConfig cfg = timeReminderForTurn(Background());
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_FALSE(cfg.location.has_value());
}

}  // namespace
}  // namespace quelt::agent
