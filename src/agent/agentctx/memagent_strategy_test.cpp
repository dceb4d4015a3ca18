/*
 * Checks when the memory strategies fold, what they send to the model and which list they hand
 * back. FakeSummarizer plays the model: Summary sets its next answer, Refuse makes the call fail,
 * and Sent, Prompt and Notes expose the requests and log notes for comparison. Each test keeps one
 * strategy object across several iterations, because the memory carried between folds is part of
 * what is checked.
 */
#include "agent/agentctx/memagent_strategy.h"

#include <gtest/gtest.h>

#include "agent/agentctx/fake_summarizer.h"
#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/microcompact.h"
#include "agent/agentctx/token_estimate.h"

namespace quelt::agentctx {
namespace {

using namespace agentctx::testing;
using provider::Message;

// Numbering starts at head.size(), so a filler's text matches its index in the list: after a head
// of 5 the first filler is m5. The expected prompts below depend on this.
std::vector<Message> Numbered(size_t n, std::vector<Message> head = {}) {
  for (size_t i = head.size(); i < n; ++i) head.push_back(Msg("user", "m" + std::to_string(i)));
  return head;
}

TEST(MemAgentStrategyTest, FoldsEveryThirdIterationAboveTheWindow) {
  FakeSummarizer fake;
  MemAgentStrategy s(fake.Deps());
  const std::vector<Message> m23 = Numbered(23);
  const std::vector<Message> m22 = Numbered(22);
  // Iterations 0, 1 and 4 do not end a period of three. Iteration 2 does, but 22 messages are not
  // more than the window of 20 plus 2, so no model call may happen in any of the four cases.
  for (auto [iteration, list] : {std::pair<int64_t, const std::vector<Message>*>{0, &m23},
                                 {1, &m23},
                                 {2, &m22},
                                 {4, &m23}}) {
    EXPECT_EQ(*s.OnIterationEnd(Background(), *list, iteration), *list) << iteration;
  }
  EXPECT_TRUE(fake.Sent().empty());

  fake.Summary("mem one");
  Result<std::vector<Message>> got = s.OnIterationEnd(Background(), m23, 2);
  ASSERT_TRUE(got.ok());
  // The window starts at 23 - 20 = 3, so m0 to m2 become events and m3 to m22 stay. Without a
  // system prompt the memory message comes first.
  std::vector<Message> want = {Msg("user", "[Agent Memory]\nmem one")};
  want.insert(want.end(), m23.end() - 20, m23.end());
  EXPECT_EQ(*got, want);
  EXPECT_EQ(fake.Prompt(0),
            "You are a memory compression agent. Compress these conversation events into a "
            "memory.\n\nEVENTS:\n[user] m0\n[user] m1\n[user] m2\n\nRules:\n1. Preserve all file "
            "paths, commands, and exact values\n2. Preserve current task goal and progress\n3. "
            "Preserve errors and their resolutions\n4. Stay under 2000 tokens\n\nMemory:");
  EXPECT_EQ(fake.Sent()[0]["messages"].size(), 1u);
  EXPECT_EQ(fake.Notes().back(),
            "/logs|CONTEXT_STRATEGY|memagent compression: iteration=2, messages=23, tokens=" +
                std::to_string(EstimateTokens(m23)));
}

TEST(MemAgentStrategyTest, KeepsTheSystemPromptAndOneMemoryMessage) {
  FakeSummarizer fake;
  MemAgentStrategy s(fake.Deps());
  Message tool = ToolResult("c", "read_file", std::string(2100, 'r'));
  tool.Name = "read_file";
  // A memory message from an earlier turn stays out of the events and is replaced.
  std::vector<Message> in =
      Numbered(26, {Msg("system", "sys"), Msg("user", "[Agent Memory]\nold turn"),
                    Msg("user", "ask"), Assistant({Call("c", "read_file")}), tool});
  fake.Summary("first");
  Result<std::vector<Message>> got = s.OnIterationEnd(Background(), in, 2);
  ASSERT_TRUE(got.ok());
  // The window starts at 26 - 20 = 6. Indexes 2 to 5 are folded, and the system prompt, one memory
  // message and 20 recent messages make 22.
  ASSERT_EQ(got->size(), 22u);
  EXPECT_EQ((*got)[0], in[0]);
  EXPECT_EQ((*got)[1], Msg("user", "[Agent Memory]\nfirst"));
  EXPECT_EQ(std::vector<Message>(got->begin() + 2, got->end()),
            std::vector<Message>(in.end() - 20, in.end()));
  const std::string prompt = fake.Prompt(0);
  EXPECT_TRUE(prompt.starts_with("You are a memory compression agent. Compress"));
  EXPECT_EQ(prompt.find("old turn"), std::string::npos);
  // The assistant turn has no text, so its event is only the role tag. The 2100-byte result is cut
  // to 2000 bytes plus the ellipsis.
  EXPECT_NE(prompt.find("EVENTS:\n[user] ask\n[assistant] \n[tool:read_file] " +
                        std::string(2000, 'r') + "...\n[user] m5\n\nRules:"),
            std::string::npos);

  // The second fold of the turn updates the memory.
  std::vector<Message> next = *got;
  // Three more messages bring the list from 22 to 25, just enough to be due at iteration 5. The
  // window then starts at 5, which folds indexes 2 to 4, that is m6 to m8, and the result is 22
  // messages again.
  for (int i = 0; i < 3; ++i) next.push_back(Msg("user", "n" + std::to_string(i)));
  fake.Summary("second");
  got = s.OnIterationEnd(Background(), next, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[1], Msg("user", "[Agent Memory]\nsecond"));
  EXPECT_EQ(got->size(), 22u);
  EXPECT_TRUE(fake.Prompt(1).starts_with(
      "You are a memory compression agent. Update the current memory with new "
      "events.\n\nCURRENT MEMORY:\nfirst\n\nNEW EVENTS:\n[user] m6\n"));
  EXPECT_TRUE(fake.Prompt(1).ends_with(
      "4. Drop redundant or superseded information\n5. Stay under 2000 tokens\n\nUpdated "
      "memory:"));

  // A failed fold changes nothing.
  fake.Refuse();
  // Iteration 8 is due and the list is long enough, so the unchanged result comes from the refused
  // call and not from the schedule.
  Result<std::vector<Message>> same = s.OnIterationEnd(Background(), next, 8);
  EXPECT_EQ(*same, next);
  EXPECT_EQ(s.memory(), "second");
}

TEST(MemAgentCCStrategyTest, MicrocompactsEveryIterationAndFoldsOnSchedule) {
  FakeSummarizer fake;
  MemAgentCCStrategy s(fake.Deps());
  const std::vector<Message> history = GeneratedHistory(5, 1000);  // 31 messages
  // Iteration 0 is not due for a fold, yet the bulky data is already cleared, without a model
  // request.
  Result<std::vector<Message>> got = s.OnIterationEnd(Background(), history, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, ccMicrocompact(history));
  EXPECT_NE(*got, history);
  EXPECT_TRUE(fake.Sent().empty());
  EXPECT_TRUE(fake.Notes().back().starts_with("/logs|CONTEXT_STRATEGY|microcompact: "));

  fake.Summary("cc memory");
  // The plain cut 31 - 20 = 11 falls among the tool results of round 1, at indexes 9 to 11, so the
  // window moves back to keep that batch whole. Round 0 is still folded, and its read_file result
  // supplies the cleared marker looked for below.
  got = s.OnIterationEnd(Background(), history, 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0], history[0]);
  EXPECT_EQ((*got)[1].Content, "[Agent Memory]\ncc memory");
  EXPECT_EQ(fake.Notes().back(),
            "/logs|CONTEXT_STRATEGY|memagent compression: iteration=2, messages=31, tokens=" +
                std::to_string(EstimateTokens(ccMicrocompact(history))));
  // The events were read from the microcompacted list.
  EXPECT_NE(fake.Prompt(0).find("[tool:read_file] [Old tool result content cleared]"),
            std::string::npos);
}

}  // namespace
}  // namespace quelt::agentctx
