/*
 * Pins down the exact text and bookkeeping of context compaction: which files the recovery note
 * lists, which messages get summarised, and what the summariser is asked. A FakeSummarizer
 * supplies the strategy's dependencies, answers with a preset summary or refuses, and records
 * requests and log notes for the assertions. Order matters inside each test, because a strategy
 * remembers its last summary and its run of failures between calls. Several strategies may share
 * one fake, so request counts and indexes run across all of them.
 */
#include "agent/agentctx/claude_code_strategy.h"

#include <gtest/gtest.h>

#include "agent/agentctx/fake_summarizer.h"
#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/microcompact.h"
#include "agent/agentctx/token_estimate.h"

namespace quelt::agentctx {
namespace {

using namespace agentctx::testing;
using provider::Message;

TEST(ContextRecoveryTest, FilesOfTheCompactedPart) {
  const std::vector<Message> older = {
      Assistant({Call("1", "read_file", R"({"path":"a"})"),
                 Call("2", "read_file", R"({"path":"b"})"),
                 Call("3", "read_file", R"({"path":"t"})"), Call("4", "exec", R"({"path":"x"})"),
                 Call("5", "read_file", "not json")}),
      Assistant(
          {Call("6", "edit_file", R"({"path":"a"})"), Call("7", "write_file", R"({"path":"w"})")}),
  };
  const std::vector<Message> tail = {Assistant({Call("8", "list_dir", R"({"path":"t"})")})};
  // Path a is both read and written, so it shows up just under written. Path t is dropped because
  // the tail still mentions it. The exec call adds no file, and arguments that are not JSON yield
  // no path and no error.
  EXPECT_EQ(extractContextRecovery(older, tail),
            "[Context Recovery — files from compacted history]\nFiles written: a, w\nFiles read: "
            "b\n");
  EXPECT_EQ(extractContextRecovery({older[1]}, tail),
            "[Context Recovery — files from compacted history]\nFiles written: a, w\n");
  // With the same message on both sides each path is still visible in the tail, so the whole note
  // disappears, heading included.
  EXPECT_EQ(extractContextRecovery({older[0]}, {older[0]}), "");
  EXPECT_EQ(extractPathArg(""), "");
  EXPECT_EQ(extractPathArg(R"({"path":7})"), "");
  EXPECT_EQ(extractPathArg(R"({"path":"p"})"), "p");
}

TEST(ClaudeCodeStrategyTest, AutoCompactKeepsSystemAndSixteen) {
  FakeSummarizer fake;
  ClaudeCodeStrategy s(fake.Deps());
  std::vector<Message> seventeen(17, Msg("user", "u"));
  // Seventeen messages without a system prompt come back untouched, and no request goes out.
  EXPECT_EQ(*s.autoCompact(Background(), seventeen), seventeen);
  EXPECT_TRUE(fake.Sent().empty());

  // The euro sign takes three bytes, so this is 1499 + 3 + 98 = 1600 bytes. The prompt checked
  // below holds 1499 letters and then dots, which shows that a cut falling inside the sign removes
  // it whole.
  std::string content_1600 = std::string(1499, 'a') + "€" + std::string(98, 'a');
  Message read = ToolResult("r", "read_file", content_1600);
  // Filled up to 19 messages: the system prompt, one call with its result, and 16 for the tail.
  // Just the pair is old enough to be summarised.
  std::vector<Message> in = {Msg("system", "sys"),
                             Assistant({Call("r", "read_file", R"({"path":"old.txt"})")}), read};
  while (in.size() < 19) in.push_back(Msg("user", "tail " + std::to_string(in.size())));
  fake.Summary("earlier work");
  Result<std::vector<Message>> got = s.autoCompact(Background(), in);
  ASSERT_TRUE(got.ok());
  // System prompt, one summary message and the 16 kept messages make 18.
  ASSERT_EQ(got->size(), 18u);
  EXPECT_EQ((*got)[0], in[0]);
  EXPECT_EQ((*got)[1],
            Msg("user",
                "[Conversation Summary — earlier context compacted]\nearlier work\n\n[Context "
                "Recovery — files from compacted history]\nFiles read: old.txt\n"));
  EXPECT_EQ(std::vector<Message>(got->begin() + 2, got->end()),
            std::vector<Message>(in.begin() + 3, in.end()));
  EXPECT_EQ(fake.Sent()[0]["messages"][0]["content"],
            "You are a conversation summarizer for an AI coding agent. Be concise but preserve "
            "actionable details. Output in the same language as the conversation.");
  // The assistant line is empty after its label because its tool call is not written into the
  // transcript.
  EXPECT_EQ(fake.Prompt(0),
            "Summarize this AI agent conversation. Preserve: task goals, file paths written/read, "
            "commands run and outcomes, errors encountered, decisions made, current progress. "
            "Drop: redundant tool outputs, intermediate read_file contents, repeated attempts. "
            "Stay under 2000 tokens.\n\n[assistant] \n[tool:read_file] " +
                std::string(1499, 'a') + "...\n");

  // A call answered only inside the tail moves the split back; here to the first summarisable
  // message, so nothing is summarised.
  std::vector<Message> pending = {Msg("system", "sys"), Assistant({Call("p", "exec")})};
  while (pending.size() < 17) pending.push_back(Msg("user", "u"));
  // This is message 18, so a tail of 16 would start at index 2 and part the result from its call
  // at index 1.
  pending.push_back(ToolResult("p", "exec", "done"));
  EXPECT_EQ(*s.autoCompact(Background(), pending), pending);

  // The second summary updates the first; a placeholder stands in for a call whose result went.
  std::vector<Message> again = {Msg("system", "sys"), Msg("user", "more"),
                                Assistant({Call("q", "grep")})};
  while (again.size() < 18) again.push_back(Msg("user", "u"));
  again.push_back(ToolResult("q", "grep", "hit"));
  // The insertion makes 20 messages, so a tail of 16 would start at index 4. The call q sits at
  // index 2 and its result at the end, so the split has to move back to the call, which leaves
  // "more" as the first new event.
  again.insert(again.begin() + 3, ToolResult("gone", "exec", "orphan"));
  fake.Summary("updated");
  got = s.autoCompact(Background(), again);
  ASSERT_TRUE(got.ok());
  // The previous summary is quoted as the summariser gave it, without the heading or the recovery
  // note that were added to the conversation message.
  EXPECT_TRUE(fake.Prompt(1).starts_with(
      "Update the following conversation summary with new events.\n\nPREVIOUS SUMMARY:\nearlier "
      "work\n\nNEW EVENTS:\n[user] more\n"));
  EXPECT_TRUE(fake.Prompt(1).ends_with(
      "\nProduce an updated summary. Preserve: task goals, file paths written/read, commands run "
      "and outcomes, errors encountered, decisions made, current progress. Drop: redundant tool "
      "outputs, intermediate read_file contents, repeated attempts. Stay under 2000 tokens."));
  EXPECT_EQ(s.prevSummary(), "updated");
}

TEST(ClaudeCodeStrategyTest, IterationEndMicrocompactsThenSummarisesUntilTheBreakerTrips) {
  FakeSummarizer fake;
  // A window of 20000 tokens: the threshold is 5000.
  ClaudeCodeStrategy s(fake.Deps(20000));
  const std::vector<Message> history = GeneratedHistory(12, 1500);
  const std::vector<Message> micro = ccMicrocompact(history);
  // Guards the setup: if clearing tool output alone brought the history under 5000, no summary
  // would be requested and the checks below would test nothing.
  ASSERT_GE(EstimateTokens(micro), 5000);
  fake.Summary("compacted run");
  Result<std::vector<Message>> got = s.OnIterationEnd(Background(), history, 7);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0], history[0]);
  EXPECT_TRUE((*got)[1].Content.starts_with(
      "[Conversation Summary — earlier context compacted]\ncompacted run\n\n[Context Recovery"));
  EXPECT_LT(EstimateTokens(*got), EstimateTokens(micro));
  EXPECT_EQ(s.consecutiveFailures(), 0);
  EXPECT_TRUE(fake.Notes()[0].starts_with("/logs|CONTEXT_STRATEGY|microcompact: "));
  // The logged figure is the estimate after microcompaction, not that of the original history.
  EXPECT_EQ(fake.Notes()[1], "/logs|CONTEXT_STRATEGY|auto-compact triggered: tokens=" +
                                 std::to_string(EstimateTokens(micro)) + ", threshold=5000");

  // Seventeen heavy messages cannot be summarised: each try is ineffective, three trip the
  // breaker, and a failed request counts too.
  ClaudeCodeStrategy stuck(fake.Deps(20000));
  std::vector<Message> heavy(17, Msg("user", std::string(3000, 'h')));
  // The fourth round runs with the breaker already tripped, so the count stays at 3 instead of
  // reaching 4.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*stuck.OnIterationEnd(Background(), heavy, i), heavy);
  EXPECT_EQ(stuck.consecutiveFailures(), 3);
  ClaudeCodeStrategy refused(fake.Deps(20000));
  fake.Refuse();
  // A refused summary does not surface as an error: the microcompacted list is still handed back
  // and the failure is counted.
  EXPECT_EQ(*refused.OnIterationEnd(Background(), history, 0), micro);
  EXPECT_EQ(refused.consecutiveFailures(), 1);
  // One request came from the first strategy and one from the refused one; the heavy history never
  // got as far as sending any.
  EXPECT_EQ(fake.Sent().size(), 2u);
}

}  // namespace
}  // namespace quelt::agentctx
