/*
 * Pins the token estimate to exact numbers, from single messages up to a request budget and a
 * provider-specific view of a history. Small builders make messages, parts and tool calls whose
 * byte lengths can be counted by hand, and tables pair them with the expected cost. The last test
 * takes a different route: it runs the real projection for a protocol, estimates its result, and
 * requires the direct provider estimate to agree. A change to the projection or to the estimator
 * alone therefore shows up as a mismatch.
 */
#include "agent/agentctx/token_estimate.h"

#include <gtest/gtest.h>

#include "provider/anthropic.h"
#include "provider/history_hygiene.h"
#include "provider/openai.h"

namespace quelt::agentctx {
namespace {

using provider::ContentPart;
using provider::Message;

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

ContentPart TextPart(std::string text) {
  return ContentPart{.Type = "text", .Text = std::move(text)};
}

ContentPart Image(std::string url) {
  // The image object is set even for an empty URL. The estimate charges by its presence, so
  // Image("") still costs 2048.
  return ContentPart{.Type = "image_url", .ImageURL = provider::ImageURL{.URL = std::move(url)}};
}

provider::ToolCall Call(std::string id, std::string name, std::string args) {
  return provider::ToolCall{.ID = std::move(id),
                            .Type = "function",
                            .Function = {.Name = std::move(name), .Arguments = std::move(args)}};
}

TEST(TokenEstimateTest, Messages) {
  Message image_user = Msg("user", "ignored because parts exist");
  image_user.ContentParts = {Image("")};
  Message image_and_text = image_user;
  image_and_text.ContentParts.push_back(TextPart("1234567"));

  Message tool = Msg("tool", "ignored");
  // These 300 bytes would cost 100 tokens. They must not appear in the result, because tool result
  // parts replace content parts instead of adding to them.
  tool.ContentParts = {TextPart(std::string(300, 'c'))};
  tool.ToolResultParts = {TextPart("abc"), Image("data:image/png;base64,AAAA")};

  Message calls = Msg("assistant", "abc");                                // 1
  calls.ToolCalls = {Call("id-not-counted", "exec", R"({"cmd":"ls"})")};  // 4 + 2

  // With an empty signature the thinking text costs nothing and the message falls back to its
  // content and calls, 1 + 4 + 2 = 7.
  Message unsigned_legacy = calls;
  unsigned_legacy.RawAssistant =
      json::RawMessage(R"({"type":"thinking","thinking":"long thoughts","signature":""})");
  // A signature makes the thinking count on top of the ordinary content: 9 bytes give 3, plus the
  // 7 from before.
  Message signed_legacy = unsigned_legacy;
  signed_legacy.RawAssistant =
      json::RawMessage(R"({"type":"thinking","thinking":"123456789","signature":"sig"})");

  // The second block is a string, not an object, so the payload fails to decode as a whole. The
  // readable first block is not counted either, and the cost falls back to the 7 of the content
  // and calls.
  Message anthropic_bad = calls;
  anthropic_bad.RawProtocol = provider::kProtocolAnthropicMessages;
  anthropic_bad.RawAssistant =
      json::RawMessage(R"({"content":[{"type":"text","text":"x"},"oops"]})");
  // An empty block list is still a readable payload. It replaces the content and calls, so the
  // message costs 0 and not 7.
  Message anthropic_empty = anthropic_bad;
  anthropic_empty.RawAssistant = json::RawMessage(R"({"content":[]})");
  // Block by block: 6 bytes of text give 2, the image 2048, 3 bytes of thinking 1, the redacted
  // block 0 because its type is not counted, and the tool call 3 for its 7 bytes of input plus 2
  // for its name.
  Message anthropic_full = anthropic_bad;
  anthropic_full.RawAssistant = json::RawMessage(
      R"({"content":[{"type":"text","text":"abcdef"},{"type":"image"},)"
      R"({"type":"thinking","thinking":"abc"},{"type":"redacted_thinking","data":"zzzz"},)"
      R"({"type":"tool_use","name":"exec","input":{"a":1}}]})");
  Message openai_raw = calls;
  openai_raw.RawProtocol = provider::kProtocolOpenAIChatCompletions;
  openai_raw.RawAssistant = json::RawMessage(R"({"role":"assistant"})");  // 20 bytes

  Message metadata_only = Msg("user", "");
  metadata_only.Thinking = "not counted";
  metadata_only.Name = "n";
  metadata_only.Metadata["display_text"] = json::RawMessage("\"shown\"");

  struct Case {
    const char* name;
    std::vector<Message> messages;
    int64_t want;
  };
  // The formula is (bytes + 2) / 3 in integer division: 4 bytes give 2, 3 bytes give 1 and 0 bytes
  // give 0. Rounding happens per text, not on the total, so wanted values are written as sums of
  // separately rounded pieces.
  const Case cases[] = {
      {"empty list", {}, 0},
      {"four bytes", {Msg("user", "abcd")}, 2},
      {"three bytes", {Msg("user", "abc")}, 1},
      {"one three-byte character", {Msg("user", "中")}, 1},
      {"image part", {image_user}, 2048},
      {"image and text parts", {image_and_text}, 2051},
      {"tool result parts win", {tool}, 1 + 2048},
      {"tool calls", {calls}, 7},
      {"unsigned legacy thinking", {unsigned_legacy}, 7},
      {"signed legacy thinking", {signed_legacy}, 3 + 7},
      {"unreadable anthropic payload", {anthropic_bad}, 7},
      {"empty anthropic payload", {anthropic_empty}, 0},
      {"anthropic payload", {anthropic_full}, 2 + 2048 + 1 + 0 + 3 + 2},
      {"other protocol by raw bytes", {openai_raw}, 7},
      {"metadata costs nothing", {metadata_only}, 0},
      {"sum", {Msg("user", "abcd"), calls}, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateTokens(c.messages), c.want) << c.name;
    int64_t sum = 0;
    // The per-message function must add up to the list total, so that callers can use either one.
    for (const Message& m : c.messages) sum += estimateOneMessageTokens(m);
    EXPECT_EQ(sum, c.want) << c.name;
  }
  // Malformed JSON, a null list and a missing list all report false, which tells the caller to
  // fall back to the content. The empty list in the table above reports true.
  EXPECT_EQ(estimateAnthropicRaw("not json"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(estimateAnthropicRaw(R"({"content":null})"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(estimateAnthropicRaw(R"({"role":"assistant"})"), std::make_pair(int64_t{0}, false));
}

TEST(TokenEstimateTest, RequestBudget) {
  const std::vector<Message> none;
  struct Case {
    int64_t window, margin;
  };
  // The margin is the larger of window / 20 and 8192. For 128000 the division gives 6400, so the
  // floor applies; for 400000 it gives 20000. A window of 0 also gets the floor.
  for (const Case c : {Case{0, 8192}, Case{128000, 8192}, Case{400000, 20000}}) {
    RequestBudget b = EstimateRequestBudget(none, {}, 4096, c.window);
    // An empty tool list is costed as the four bytes of JSON null, and (4 + 2) / 3 is 2.
    EXPECT_EQ(b.ToolSchemaTokens, 2);
    EXPECT_EQ(b.SafetyMargin, c.margin) << c.window;
    EXPECT_EQ(b.OutputReserve, 4096);
    EXPECT_EQ(b.ContextWindow, c.window);
  }
  provider::Tool tool;
  tool.Type = "function";
  tool.Function = {.Name = "exec", .Description = "Run", .Parameters = json::RawMessage("{}")};
  tool.Deferred = true;  // never encoded
  // The schema cost follows the encoded bytes, so a field added to the tool encoding changes this
  // string. The deferred flag must not appear in it.
  const std::string encoded =
      R"([{"type":"function","function":{"name":"exec","description":"Run","parameters":{}}}])";
  EXPECT_EQ(EstimateRequestBudget(none, {tool}, 0, 0).ToolSchemaTokens,
            estimateUTF8Tokens(encoded));

  RequestBudget b{
      .MessageTokens = 60, .ToolSchemaTokens = 40, .OutputReserve = 1000, .SafetyMargin = 8192};
  EXPECT_EQ(b.InputTokens(), 100);
  EXPECT_EQ(b.TotalTokens(), 9292);
  // A limit of zero or below means that no limit applies, so it is not exceeded whatever the
  // input.
  EXPECT_FALSE(b.Exceeds(0));
  EXPECT_FALSE(b.Exceeds(-5));
  EXPECT_TRUE(b.Exceeds(100));
  // The input of 100 is below 101, although the total of 9292 is far above it: the reserve and the
  // margin stay out of the check. Reaching the limit exactly, as in the line before, already
  // counts.
  EXPECT_FALSE(b.Exceeds(101));
}

// The provider estimate counts what the projection for the provider's protocol would hold,
// without making the projection.
TEST(TokenEstimateTest, ForProviderMatchesTheProjection) {
  Message user = Msg("user", "look at these files");
  Message assistant = Msg("assistant", "I will read both.");
  assistant.ToolCalls = {Call("c1", "read_file", R"({"path":"a.png"})"),
                         Call("c2", "read_file", R"({"path":"b.txt"})")};
  // The Anthropic estimate counts this payload block by block in place of the content and calls,
  // while the OpenAI estimate has to decide whether it can be replayed.
  assistant.RawProtocol = provider::kProtocolAnthropicMessages;
  assistant.RawAssistant =
      json::RawMessage(R"({"content":[{"type":"thinking","thinking":"hmm, a long thought"},)"
                       R"({"type":"tool_use","name":"read_file","input":{"path":"a.png"}}]})");
  Message image_result = Msg("tool", "");
  image_result.ToolCallID = "c1";
  image_result.Name = "read_file";
  image_result.ToolResultParts = {TextPart("a.png"), Image("data:image/png;base64,AAAAAAAA")};
  Message text_result = Msg("tool", "plain text of b");
  text_result.ToolCallID = "c2";
  text_result.Name = "read_file";
  Message openai_answer = Msg("assistant", "done");
  openai_answer.RawProtocol = provider::kProtocolOpenAIChatCompletions;
  openai_answer.RawAssistant = json::RawMessage(R"({"role":"assistant","content":"done"})");
  // No protocol is named here, so the Anthropic view does not treat the payload as foreign: 2 for
  // the signed thinking plus 2 for the content.
  Message legacy = Msg("assistant", "answer");
  legacy.RawAssistant =
      json::RawMessage(R"({"type":"thinking","thinking":"123456","signature":"s"})");
  // An unanswered call keeps the images of an earlier result pending to the end.
  Message dangling = Msg("assistant", "");
  dangling.ToolCalls = {Call("c3", "exec", "{}")};
  // This result answers c4, which no message asked for, so c3 stays open. The image tokens are
  // then held back to the end and do not enter the OpenAI total.
  Message late_image = image_result;
  late_image.ToolCallID = "c4";

  // The second and third histories give the two tool results in opposite order, so the image is
  // seen once while another call is still open and once as the last answer.
  const std::vector<std::vector<Message>> histories = {
      {},
      {user, assistant, image_result, text_result, openai_answer, legacy},
      {user, assistant, text_result, image_result, Msg("user", "next")},
      {user, dangling, late_image, Msg("user", "x")},
  };
  // The estimate looks only at the concrete type of the provider, so the key and address are mere
  // placeholders.
  const auto openai = provider::NewOpenAI("key", "http://127.0.0.1:1/v1", nullptr);
  const auto anthropic = provider::NewAnthropic("key", "http://127.0.0.1:1");
  for (size_t i = 0; i < histories.size(); ++i) {
    const std::vector<Message>& h = histories[i];
    EXPECT_EQ(EstimateTokensForProvider(h, openai.get()),
              EstimateTokens(provider::ProjectMessagesForProtocol(
                  h, provider::kProtocolOpenAIChatCompletions)))
        << i;
    EXPECT_EQ(EstimateTokensForProvider(h, anthropic.get()),
              EstimateTokens(
                  provider::ProjectMessagesForProtocol(h, provider::kProtocolAnthropicMessages)))
        << i;
    // A null provider matches neither type and takes the messages as stored.
    EXPECT_EQ(EstimateTokensForProvider(h, nullptr), EstimateTokens(h)) << i;
  }
  // The projection changes the count where raw payloads or tool images are involved.
  EXPECT_NE(EstimateTokensForProvider(histories[1], openai.get()), EstimateTokens(histories[1]));
}

}  // namespace
}  // namespace quelt::agentctx
