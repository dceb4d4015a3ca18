/*
 * Checks digesting and summarising against exact texts. Digest lines are tested through the free
 * function and the tail rule through digestOldToolResults, neither of which needs a model. The
 * summary tests queue answers on a fake server before calling OnIterationEnd, then inspect the
 * returned list, the prompts sent and the strategy's counters. Queued answers must be in place
 * before the call that uses them.
 */
#include "agent/agentctx/hermes_strategy.h"

#include <gtest/gtest.h>

#include "agent/agentctx/fake_summarizer.h"
#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/agentctx/tool_pairs.h"

namespace quelt::agentctx {
namespace {

using namespace agentctx::testing;
using provider::Message;

TEST(DigestToolResultTest, Table) {
  struct Case {
    std::string name, args, content, want;
  };
  std::string cmd100(100, 'c');
  std::string cmd80(80, 'c');
  std::string euro79 = std::string(79, 'c') + "€";  // 82 bytes: the cut falls inside the euro
  // The 80-byte command stays whole while the 100-byte one is cut and gains an ellipsis, which
  // fixes the limit as inclusive. The "not json" row shows that bad arguments still give a digest,
  // with an empty command.
  const std::vector<Case> cases = {
      {"exec", "{\"command\":\"" + cmd100 + "\"}", "a\nb\nc",
       "[exec] ran `" + cmd80 + "...` → 3 lines output"},
      {"exec", "{\"command\":\"" + cmd80 + "\"}", "x",
       "[exec] ran `" + cmd80 + "` → 1 lines output"},
      {"exec", "{\"command\":\"" + euro79 + "\"}", "x",
       "[exec] ran `" + std::string(79, 'c') + "...` → 1 lines output"},
      {"exec", "{\"command\":\"sleep 9\"}", "out\n[Command timed out]",
       "[exec] ran `sleep 9` → timed out (2 lines)"},
      {"exec", "not json", "x", "[exec] ran `` → 1 lines output"},
      {"list_dir", "{}", "a\nb", "[list_dir] listed . → 2 entries"},
      {"list_dir", R"({"path":"src"})", "a", "[list_dir] listed src → 1 entries"},
      {"read_file", R"({"path":"a.go"})", "ab\ncd", "[read_file] read a.go (5 chars, 2 lines)"},
      {"web_fetch", "{}", "abcd", "[web_fetch] fetched 4 chars"},
      {"web_search", "{}", "abc", "[web_search] 3 chars of results"},
      {"write_file", "{}", "kept as is", "kept as is"},
      {"", "{}", "abc", "[] 3 chars output"},
      {"grep", "{}", "ab", "[grep] 2 chars output"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digestToolResult(c.name, c.args, c.content), c.want) << c.name << " " << c.args;
  }
}

TEST(HermesStrategyTest, DigestsOnlyBeforeTheTail) {
  // Digesting uses none of the dependencies, so empty ones will do.
  HermesStrategy s(StrategyDeps{});
  Message write = ToolResult("w", "write_file", std::string(300, 'w'));
  // The timestamp and content part are set so the comparison below can prove that a digest drops
  // them, even for write_file, whose text is kept.
  write.Timestamp = 9;
  write.ContentParts = {provider::ContentPart{.Type = "text", .Text = "t"}};
  std::vector<Message> in = {
      Assistant({Call("w", "write_file"), Call("r", "read_file", R"({"path":"f"})")}), write,
      ToolResult("r", "read_file", std::string(201, 'r')),
      ToolResult("s", "read_file", std::string(200, 's'))};
  while (in.size() < 24) in.push_back(Msg("user", "u"));
  // 24 messages put the cutoff at 4, so indexes 1 to 3 are all candidates. Index 3 survives
  // because of its size of exactly 200 bytes, not its position.
  std::vector<Message> out = s.digestOldToolResults(in);
  Message want = ToolResult("w", "write_file", std::string(300, 'w'));
  EXPECT_EQ(out[1], want);
  EXPECT_EQ(out[2].Content, "[read_file] read f (201 chars, 1 lines)");
  EXPECT_EQ(out[3], in[3]);
  // 21 messages: only the first is a candidate; 20: none.
  std::vector<Message> tail(in.begin() + 3, in.end());
  ASSERT_EQ(tail.size(), 21u);
  // At index 1 of 21 this 500-byte result is the first message of the tail, so it must stay whole.
  // Dropping the message before it leaves 20, where the cutoff is 0.
  tail[1] = ToolResult("q", "exec", std::string(500, 'q'));
  EXPECT_EQ(s.digestOldToolResults(tail), tail);
  std::vector<Message> twenty(tail.begin() + 1, tail.end());
  EXPECT_EQ(s.digestOldToolResults(twenty), twenty);
}

// Over 80000 tokens even after digesting: long user requests among ordinary tool rounds.
std::vector<Message> HeavyRun() {
  // These 3000-byte tool results shrink to digests, so they cannot be relied on to keep the run
  // over the threshold.
  std::vector<Message> h = GeneratedHistory(10, 3000);
  // User messages are never digested, so these 270000 bytes still count after digesting.
  for (int i = 0; i < 10; ++i) h.push_back(Msg("user", std::string(27000, 'u')));
  std::vector<Message> rounds = GeneratedHistory(4, 100);
  // The first message of the second history is skipped, as the run already opens with its own
  // system message.
  h.insert(h.end(), rounds.begin() + 1, rounds.end());
  return h;
}

TEST(HermesStrategyTest, SummarisesOverTheThresholdAndUpdatesTheSummary) {
  FakeSummarizer fake;
  // The window stays at 0 because the strategy compares against its fixed 80000, not the
  // configured window.
  HermesStrategy s(fake.Deps());
  const std::vector<Message> run = HeavyRun();
  // Guards the setup: below this size no summary would be requested and the checks that follow
  // would fail for the wrong reason.
  ASSERT_GE(EstimateTokens(s.digestOldToolResults(run)), 80000);
  fake.Summary("summary one");
  Result<std::vector<Message>> got = s.OnIterationEnd(Background(), run, 3);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0], run[0]);
  EXPECT_EQ((*got)[1], Msg("user", "[Conversation Summary]\nsummary one"));
  // The boundary can be computed on the undigested run, since digesting keeps each message's
  // position, role and call ID.
  const int64_t tail_start = completeToolBoundary(run, static_cast<int64_t>(run.size()) - 20);
  std::vector<Message> tail(run.begin() + tail_start, run.end());
  EXPECT_EQ(std::vector<Message>(got->begin() + 2, got->end()), fixOrphanPairsInMessages(tail));
  EXPECT_EQ(s.ineffectiveCount(), 0);
  std::vector<nlohmann::json> sent = fake.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["messages"][0]["content"],
            "You are a conversation summarizer for an AI coding agent. Be concise but preserve "
            "actionable details.");
  // The transcript opens with the first user request, so the system message was left out, and the
  // 3000-byte result appears as its digest, so digesting came first.
  EXPECT_TRUE(fake.Prompt(0).starts_with(
      "Summarize this conversation, preserving: task goals, file paths, commands run, errors "
      "encountered, decisions made. Stay under 2000 tokens.\n\n[user] request 0: update "
      "/w/f0.txt\n[assistant] Looking at /w/f0.txt\n[tool] [read_file] read /w/in0.txt (3000 "
      "chars, 1 lines)\n"));
  EXPECT_NE(fake.Prompt(0).find("\n[user] " + std::string(2000, 'u') + "...\n"), std::string::npos);
  EXPECT_EQ(fake.Notes().back(), "/logs|CONTEXT_STRATEGY|hermes compression: tokens=" +
                                     std::to_string(EstimateTokens(s.digestOldToolResults(run))) +
                                     ", threshold=80000");

  // The next summary of the turn folds into the first.
  std::vector<Message> grown = *got;
  for (int i = 0; i < 10; ++i) grown.push_back(Msg("user", std::string(27000, 'v')));
  // These 20 short messages fill the tail, which pushes the long ones before it into the part to
  // be summarised.
  for (int i = 0; i < 20; ++i) grown.push_back(Msg("assistant", "a"));
  fake.Summary("summary two");
  got = s.OnIterationEnd(Background(), grown, 4);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[1].Content, "[Conversation Summary]\nsummary two");
  // The first summary appears twice: once from prevSummary_, and once because its message now
  // stands in the list ahead of the tail.
  EXPECT_TRUE(fake.Prompt(1).starts_with(
      "Update the following conversation summary with new events.\n\nPREVIOUS SUMMARY:\nsummary "
      "one\n\nNEW EVENTS:\n[user] [Conversation Summary]\nsummary one\n"));
  // One newline ends the last transcript line and the other comes from the prompt.
  EXPECT_TRUE(fake.Prompt(1).ends_with(
      "\n\nProduce an updated summary preserving: task goals, file paths, commands run, errors "
      "encountered, decisions made. Stay under 2000 tokens."));
}

TEST(HermesStrategyTest, IneffectiveSummariesStopAfterTwoAndFailuresDoNotCount) {
  FakeSummarizer fake;
  HermesStrategy s(fake.Deps());
  // 21 heavy messages: nothing before the tail can be summarised, so no request is made and the
  // reduction is 0.
  std::vector<Message> heavy(21, Msg("user", std::string(15000, 'h')));
  // The first two passes raise the count to 1 and 2; the third returns before trying, so the count
  // stays at 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*s.OnIterationEnd(Background(), heavy, i), heavy);
  EXPECT_EQ(s.ineffectiveCount(), 2);
  EXPECT_TRUE(fake.Sent().empty());

  // A new strategy is needed because the first has already stopped summarising.
  HermesStrategy failing(fake.Deps());
  const std::vector<Message> run = HeavyRun();
  fake.Refuse();
  // The refusal does not surface as an error: the caller gets the digested list, and both the
  // count and the stored summary stay as they were.
  Result<std::vector<Message>> got = failing.OnIterationEnd(Background(), run, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, failing.digestOldToolResults(run));
  EXPECT_EQ(failing.ineffectiveCount(), 0);
  EXPECT_EQ(failing.prevSummary(), "");
}

}  // namespace
}  // namespace quelt::agentctx
