/*
 * Pins down which messages microcompaction may change and which fields survive. The lists are
 * built so that the cases of interest lie before the protected tail, or right at its edge, and
 * whole messages are compared so that a stray change in another field shows up. Later checks feed
 * the output back in to show that a second pass finds nothing to do.
 */
#include "agent/agentctx/microcompact.h"

#include <gtest/gtest.h>

#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/token_estimate.h"

namespace quelt::agentctx {
namespace {

using namespace agentctx::testing;
using provider::Message;

// The default 8 fillers fill the protected tail exactly, so every message of head is open to
// clearing. At 500 bytes they are over the size limit, but user messages are not cleared.
std::vector<Message> Padded(std::vector<Message> head, size_t tail = 8) {
  for (size_t i = 0; i < tail; ++i) head.push_back(Msg("user", std::string(500, 'p')));
  return head;
}

TEST(MicrocompactTest, ToolResults) {
  // An empty name forces the lookup through call c2, which is a grep call. The 101 bytes are one
  // over the limit, while the result for c3 below has exactly 100.
  Message nameless = ToolResult("c2", "", std::string(101, 'n'));
  Message failed = ToolResult("c1", "read_file", std::string(101, 'a'));
  failed.ToolResultError = true;
  // The timestamp and content parts are set so that the comparison with want, which has neither,
  // proves they are dropped. The error flag must be carried over.
  failed.Timestamp = 5;
  failed.ContentParts = {provider::ContentPart{.Type = "text", .Text = "x"}};
  const std::vector<Message> in = Padded({
      Assistant({Call("c1", "read_file"), Call("c2", "grep"), Call("c3", "read_file"),
                 Call("c4", "spawn_agent")}),
      failed,
      nameless,
      ToolResult("c3", "read_file", std::string(100, 'b')),
      ToolResult("c4", "spawn_agent", std::string(500, 'c')),
  });
  const std::vector<Message> copy = in;
  std::vector<Message> out = ccMicrocompact(in);
  EXPECT_EQ(in, copy);
  ASSERT_EQ(out.size(), in.size());
  Message want = Msg("tool", "[Old tool result content cleared]");
  want.ToolCallID = "c1";
  want.Name = "read_file";
  want.ToolResultError = true;
  EXPECT_EQ(out[1], want);
  want = Msg("tool", "[Old tool result content cleared]");
  want.ToolCallID = "c2";
  EXPECT_EQ(out[2], want);   // matched through the call's function name
  EXPECT_EQ(out[3], in[3]);  // 100 bytes stay
  EXPECT_EQ(out[4], in[4]);  // not a compactable tool
  for (size_t i = 5; i < in.size(); ++i) EXPECT_EQ(out[i], in[i]);
  EXPECT_LT(EstimateTokens(out), EstimateTokens(in));
}

TEST(MicrocompactTest, CallArgumentsAndSignedThinking) {
  // One batch mixes three cases: long arguments of a listed tool, short arguments of a listed
  // tool, and 300 bytes for a tool that is not listed. Only the first may change.
  Message batch = Assistant(
      {Call("w", "write_file", "{\"path\":\"a\",\"content\":\"" + std::string(130, 'w') + "\"}"),
       Call("r", "read_file", "{\"path\":\"" + std::string(30, 'r') + "\"}"),
       Call("s", "spawn_agent", std::string(300, 's'))},
      "writing");
  batch.Thinking = "plan";
  // This raw payload has no signed thinking, so it does not block clearing. It has to be gone
  // afterwards because it no longer matches the changed call.
  batch.RawAssistant =
      json::RawMessage(R"({"role":"assistant","content":[{"type":"text","text":"writing"}]})");
  batch.RawProtocol = "anthropic_messages";
  Message signed_batch = batch;
  // The same calls with a signature in the raw payload: the long write_file arguments now have to
  // stay.
  signed_batch.RawAssistant = json::RawMessage(
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"sig"}]})");
  const std::vector<Message> in = Padded(
      {batch, ToolResult("w", "write_file", "ok"), ToolResult("r", "read_file", "ok"),
       ToolResult("s", "spawn_agent", "ok"), signed_batch, ToolResult("w", "write_file", "ok"),
       ToolResult("r", "read_file", "ok"), ToolResult("s", "spawn_agent", "ok")});
  std::vector<Message> out = ccMicrocompact(in);
  Message want = batch;
  want.RawAssistant = json::RawMessage();
  want.RawProtocol.clear();
  want.ToolCalls[0].Function.Arguments = R"({"_cleared":true,"tool":"write_file"})";
  EXPECT_EQ(out[0], want);
  EXPECT_EQ(out[4], signed_batch);
  std::vector<Message> only_signed = in;
  // With the first batch already cleared, the signed one is the only message left with bulky
  // arguments, so nullopt shows that it does not count as a change.
  only_signed[0] = out[0];
  EXPECT_FALSE(ccMicrocompactIfChanged(only_signed).has_value());
}

TEST(MicrocompactTest, ProtectedTailAndShortLists) {
  const std::vector<Message> eight = {ToolResult("a", "read_file", std::string(400, 'a')),
                                      Msg("user", "1"),
                                      Msg("user", "2"),
                                      Msg("user", "3"),
                                      Msg("user", "4"),
                                      Msg("user", "5"),
                                      Msg("user", "6"),
                                      Msg("user", "7")};
  EXPECT_EQ(ccMicrocompact(eight), eight);
  std::vector<Message> nine = eight;
  // Nine messages put the cutoff at 9 - 8 = 1, so only index 0 is cleared although both results
  // have 400 bytes.
  nine.insert(nine.begin() + 1, ToolResult("b", "read_file", std::string(400, 'b')));
  std::vector<Message> out = ccMicrocompact(nine);
  EXPECT_EQ(out[0].Content, "[Old tool result content cleared]");
  EXPECT_EQ(out[1], nine[1]);  // inside the protected last eight
  // A batch straddling the protected tail is protected whole.
  std::vector<Message> straddle =
      Padded({Assistant({Call("x", "exec", std::string(200, 'x')), Call("y", "exec")})}, 0);
  straddle.push_back(ToolResult("x", "exec", std::string(300, 'r')));
  for (int i = 0; i < 6; ++i) straddle.push_back(Msg("user", "u"));
  straddle.push_back(ToolResult("y", "exec", std::string(300, 'r')));
  EXPECT_EQ(ccMicrocompact(straddle), straddle);
  // A generated run: everything but the last rounds is cleared, and a second pass changes
  // nothing more.
  std::vector<Message> history = GeneratedHistory(10, 2000);
  std::vector<Message> once = ccMicrocompact(history);
  // The history has 1 + 10 * 6 = 61 messages and a plain cutoff of 53, among the results of round
  // 8. That batch is kept whole, so rounds 0 to 7 are cleared and rounds 8 and 9 keep their long
  // results.
  EXPECT_LT(EstimateTokens(once), EstimateTokens(history) / 2);
  EXPECT_EQ(ccMicrocompact(once), once);
  // Callers on every request learn that nothing changes without a copy of the history.
  EXPECT_FALSE(ccMicrocompactIfChanged(once).has_value());
  EXPECT_FALSE(ccMicrocompactIfChanged(eight).has_value());
  EXPECT_FALSE(ccMicrocompactIfChanged(straddle).has_value());
  ASSERT_TRUE(ccMicrocompactIfChanged(history).has_value());
  EXPECT_EQ(*ccMicrocompactIfChanged(history), once);
}

}  // namespace
}  // namespace quelt::agentctx
