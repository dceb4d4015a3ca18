/*
 * Checks the history projection, the cut points and the reading of the usage log on small
 * hand-made inputs. Expected entries are compared as serialized JSON, so key order and escaping
 * are tested along with the content. The fork tests count entries and visible messages through the
 * projection, so a changed visibility rule can fail them as well. The usage log test is the one
 * that touches the disk, in a temporary directory of its own.
 */
#include "agent/history/history_projection.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/history/fork_cut.h"
#include "agent/history/usage_log.h"
#include "base/file.h"
#include "base/path.h"

namespace quelt::agent {
namespace {

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The value is raw JSON, so a string has to bring its own quotes; without them it would read as
// absent.
provider::Message WithMeta(provider::Message m, std::string key, std::string raw) {
  m.Metadata[key] = json::RawMessage(std::move(raw));
  return m;
}

// Content stays empty, so whatever is displayed must come from the parts.
provider::Message TextParts(std::vector<std::string> texts) {
  provider::Message m = Msg("user", "");
  for (auto& t : texts) m.ContentParts.push_back({.Type = "text", .Text = t});
  return m;
}

TEST(HistoryProjection, EntryTable) {
  struct Case {
    std::string name;
    provider::Message message;
    bool interrupted;
    std::optional<std::string> entry;  // the entry's JSON; none: no entry
  };
  provider::Message tool_call = Msg("assistant", "");
  tool_call.ToolCalls.push_back({.ID = "c1", .Type = "function", .Function = {"ls", R"({"a":1})"}});
  // The arguments are 6001 letters plus 8 characters of JSON around them, 6009 in all. Cutting at
  // 6000 removes the closing quote and brace.
  provider::Message long_args = Msg("assistant", "");
  long_args.ToolCalls.push_back({.ID = "c2",
                                 .Type = "function",
                                 .Function = {"w", "{\"x\":\"" + std::string(6001, 'a') + "\"}"}});
  // No failure mark is set besides the prefix of the content, and the entry is still expected to
  // say is_error.
  provider::Message failed_tool = Msg("tool", "[tool_error] boom");
  failed_tool.ToolCallID = "c1";
  const std::vector<Case> cases = {
      {"empty display text hides", WithMeta(Msg("user", "hidden"), "display_text", R"("")"), false,
       std::nullopt},
      {"image tag only", TextParts({R"(<image name="a.png" path="/tmp/a.png">)"}), false,
       R"({"attachments":[{"kind":"image","name":"a.png","path":"/tmp/a.png"}],"content":"","role":"user"})"},
      {"link kind is text", TextParts({R"(<attachment kind="link" name="x" path="y">)"}), false,
       R"({"content":"\u003cattachment kind=\"link\" name=\"x\" path=\"y\"\u003e","role":"user"})"},
      {"steer hidden", WithMeta(Msg("user", "x"), "steer_hidden", "true"), false, std::nullopt},
      {"error outcome on empty reply", WithMeta(Msg("assistant", ""), "outcome", R"("error")"),
       false, R"({"content":"\n\n本次请求失败，已保留部分输出。","role":"assistant"})"},
      {"tool calls without text", tool_call, true,
       R"({"content":[{"id":"c1","input":{"a":1},"name":"ls","type":"tool_use"}],"interrupted_by_steer":true,"role":"assistant"})"},
      {"failed tool result", failed_tool, false,
       R"({"content":[{"content":"[tool_error] boom","is_error":true,"tool_use_id":"c1","type":"tool_result"}],"role":"user"})"},
      {"system never", Msg("system", "s"), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::Value> entry = webChatEntry(c.interrupted, c.message);
    // Presence is compared first and a mismatch ends the test, so the comparison below has both
    // values to dereference.
    ASSERT_EQ(entry.has_value(), c.entry.has_value());
    if (entry) {
      EXPECT_EQ(*json::Marshal(*entry), *c.entry);
    }
  }
  // Cut arguments no longer decode: they show as the raw text.
  auto raw = webChatEntry(false, long_args);
  ASSERT_TRUE(raw);
  EXPECT_TRUE((*raw)["content"][0]["input"].contains("raw"));
}

TEST(HistoryProjection, TruncationCountsCharacters) {
  // A text of exactly the limit stays whole; one character more brings the cut and the notice.
  EXPECT_EQ(truncateHistoricalText(std::string(12000, 'x'), 12000), std::string(12000, 'x'));
  std::string cut = truncateHistoricalText(std::string(12001, 'x'), 12000);
  EXPECT_EQ(cut, std::string(12000, 'x') +
                     "\n\n[历史记录已截断：原始输出约 12001 字符，仅保留前 12000 字符用于展示。]");
  std::string chinese;
  // These 5000 characters take three bytes each, 15000 in all: over 12000 in bytes but not in
  // characters, so nothing is cut.
  for (int i = 0; i < 5000; ++i) chinese += "字";
  EXPECT_EQ(truncateHistoricalText(chinese, 12000), chinese);
}

TEST(HistoryProjection, SteerFlagsTheReplyBefore) {
  // The id has blanks around it and still counts, since it is not empty after trimming.
  std::vector<provider::Message> history = {
      Msg("assistant", "a"), WithMeta(Msg("user", "s"), "client_message_id", R"(" c1 ")")};
  EXPECT_TRUE(nextMessageIsVisibleSteer(history, 1));
  // The hidden flag outweighs the client id. Index 2, asked about below, is one past the end.
  history[1].Metadata["steer_hidden"] = json::RawMessage("true");
  EXPECT_FALSE(nextMessageIsVisibleSteer(history, 1));
  EXPECT_FALSE(nextMessageIsVisibleSteer(history, 2));
}

TEST(ForkCut, VisibleUserCutsTable) {
  // Twelve messages with visible user ones at 0, 4 and 9. Counting 1 from either end lands on 4,
  // the middle one, and 3 is the first count out of range.
  std::vector<provider::Message> history(12, Msg("assistant", "a"));
  for (int i : {0, 4, 9}) history[i] = Msg("user", "u");
  std::vector<int64_t> visible = visibleUserMessageIndices(history);
  ASSERT_EQ(visible, (std::vector<int64_t>{0, 4, 9}));
  EXPECT_EQ(resolveEditCut(visible, std::nullopt, 1), 4);
  EXPECT_EQ(resolveEditCut(visible, 1, std::nullopt), 4);
  EXPECT_EQ(resolveEditCut(visible, 3, std::nullopt), std::nullopt);
  EXPECT_EQ(resolveEditCut(visible, std::nullopt, 3), std::nullopt);
  // A count from the end decides alone, even beside a valid ordinal.
  EXPECT_EQ(resolveEditCut(visible, 5, 0), std::nullopt);
}

TEST(ForkCut, ReplyCutTable) {
  // This message has no text but does have calls, so it gets an entry. As every message in the
  // history below has one, entry numbers and message positions agree.
  provider::Message call = Msg("assistant", "");
  call.ToolCalls = {{.ID = "1", .Type = "function", .Function = {"a", "{}"}},
                    {.ID = "2", .Type = "function", .Function = {"b", "{}"}}};
  provider::Message r1 = Msg("tool", "x"), r2 = Msg("tool", "y");
  r1.ToolCallID = "1";
  r2.ToolCallID = "2";
  // entries: 0 user, 1 call, 2 r1, 3 r2, 4 assistant, 5 user (no reply yet)
  std::vector<provider::Message> history = {
      Msg("user", "u1"), call, r1, r2, Msg("assistant", "done"), Msg("user", "u2")};
  // Takes the assistant entry number and the turn count from the end, in that order; nullopt
  // leaves the field unset.
  auto after = [&](std::optional<int64_t> a, std::optional<int64_t> t) {
    protocol::OpForkSession op;
    op.AfterAssistantMessageIndex = a;
    op.AfterUserTurnFromEnd = t;
    return ResolveReplyForkCut(history, &op);
  };
  auto cut = after(1, std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->index, 4);  // after both tool results
  // The message at 0 is the only visible user message before the cut at 4.
  EXPECT_EQ(cut->ordinal, 0);
  EXPECT_FALSE(after(2, std::nullopt));  // a tool result entry
  EXPECT_FALSE(after(0, std::nullopt));  // a user entry
  EXPECT_FALSE(after(-1, std::nullopt));
  EXPECT_FALSE(after(std::nullopt, 0));  // the last turn has no reply yet
  // The turns start at 0 and 5. One back from the last is the turn at 0, which ends where the next
  // begins, at 5.
  auto turn = after(std::nullopt, 1);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->index, 5);
  EXPECT_FALSE(after(1, 1));  // both given
}

TEST(UsageLog, LastCountingLineDecides) {
  Result<std::string> dir = MkdirTemp("", "usage-log-*");
  ASSERT_TRUE(dir.ok());
  auto state = [&](std::string text) {
    // The write returns an error that tests true on failure, so false here means the log was
    // stored.
    EXPECT_FALSE(WriteFile(filepath::Join(*dir, "usage.log"), text));
    return usageStateFromLog(*dir);
  };
  // Prompt and total are expected from the second line, 20 and 23. That line has no cache count,
  // so the expected 50 is the one from the line before.
  auto got = state(
      "[t] iter=1  prompt=10 completion=2 total=12 cache=50  |  cum_prompt=10 cum_completion=2 "
      "cum_total=12 cum_cache=50\n[t] iter=2  prompt=20 completion=3 total=23\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->promptTokens, 20);
  EXPECT_EQ(got->totalTokens, 23);
  EXPECT_EQ(got->cacheTokens, 50);
  // A line whose prompt is not a number does not count, and neither does a session total, so a log
  // holding nothing else gives no state.
  EXPECT_FALSE(state("[t] iter=1  prompt=x completion=2 total=12\n"));
  EXPECT_FALSE(
      state("[t] === SESSION TOTAL: iterations=1 prompt=1 completion=1 total=2 cache=0 ===\n"));
  // Twenty nines do not fit in 64 bits; the result is none, not a wrapped or clamped number.
  EXPECT_EQ(intFieldAfter("a=99999999999999999999", "a="), std::nullopt);
  RemoveAll(*dir).IgnoreError();
}

}  // namespace
}  // namespace quelt::agent
