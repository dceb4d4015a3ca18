/*
 * Pins the encoder's output as exact JSON text and its refusals as exact messages. Small builders
 * make the messages, and tables of cases run through one loop per test; whole histories go through
 * encodeAnthropicMessages, while marker and image rules are tested directly on
 * encodeAnthropicParts. The expected strings depend on key order: blocks the encoder builds have
 * their keys in byte order, while replayed answers keep the order they were stored in.
 */
#include "provider/anthropic_encode.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace quelt::provider {
namespace {

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Each pair is an id and its argument text, taken as it is so that a case can pass broken JSON.
// With the default empty text the turn holds tool uses alone.
Message Call(std::vector<std::pair<std::string, std::string>> calls, std::string text = "") {
  Message m = Msg("assistant", std::move(text));
  for (auto& [id, args] : calls) {
    m.ToolCalls.push_back(ToolCall{id, "function", FunctionCall{"run", args}});
  }
  return m;
}

// The trailing underscore keeps this helper from hiding the Result template that the tests also
// use.
Message Result_(std::string id, std::string content) {
  Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  return m;
}

ContentPart TextPart(std::string text, std::optional<CacheControl> marker = std::nullopt) {
  return ContentPart{.Type = "text", .Text = std::move(text), .CacheControl = std::move(marker)};
}

ContentPart ImagePart(std::string url) {
  // The encoder reads only the URL, so "high" appears in no expected JSON.
  return ContentPart{.Type = "image_url", .ImageURL = ImageURL{std::move(url), "high"}};
}

// The empty second field is left out of the expected JSON, while k1h is written with "ttl":"1h".
const CacheControl k5m{"ephemeral", ""};
const CacheControl k1h{"ephemeral", "1h"};

// The encoding as one JSON text: system value (or "-") and messages.
std::string Encoded(const std::vector<Message>& messages) {
  Result<anthropicEncoded> enc = encodeAnthropicMessages(messages);
  // A failure becomes text too, so it shows up in the comparison with the case's name instead of
  // ending the loop.
  if (!enc.ok()) return "error: " + enc.err().Message();
  Result<std::string> list = json::Marshal(enc->Messages);
  return (enc->System.empty() ? std::string("-") : enc->System.bytes) + " " + *list;
}

TEST(AnthropicEncodeTest, GoldenHistories) {
  // RawProtocol stays unset, which sends this message through thinkingBlockFor and not through the
  // raw replay.
  Message legacy = Msg("assistant", "answer");
  legacy.RawAssistant = json::RawMessage(R"({"type":"thinking","thinking":"hm","signature":"x"})");
  Message legacy_unsigned = Msg("assistant", "answer");
  legacy_unsigned.RawAssistant = json::RawMessage(R"({"type":"thinking","thinking":"hm"})");
  // The text "differs" must not show up in the output: the stored answer takes its place.
  Message replay = Msg("assistant", "differs");
  replay.RawProtocol = "anthropic_messages";
  // The keys type, thinking, signature are deliberately not in byte order here; a replay that
  // re-encoded the block would put signature first and fail the comparison.
  replay.RawAssistant = json::RawMessage(
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},)"
      R"({"type":"text","text":"stored"}]})");
  // "ignored" must lose to the ToolResultParts set next.
  Message tool_image = Result_("a", "ignored");
  tool_image.ToolResultParts = {ImagePart("https://example.com/p.png")};
  tool_image.ToolResultError = true;
  Message marked_system = Msg("system", "S");
  marked_system.CacheControl = k1h;
  // Carries the same stored answer as replay, yet the expected output has "act" and not "stored",
  // which shows that projection keeps a notebook turn from being replayed.
  Message bio_action = Msg("bio_action", "act");
  bio_action.RawAssistant = replay.RawAssistant;
  bio_action.RawProtocol = "anthropic_messages";

  struct Case {
    std::string name;
    std::vector<Message> in;
    std::string want;
  };
  // In the tool batch case the call opens ids a and b. "mid" goes to the system value and leaves
  // both open; the result for b starts a user message, and the result for a joins it. The expected
  // order is therefore rb, ra: order of arrival, not of the calls. The reused id passes because
  // its first result closed it before the second call.
  const Case cases[] = {
      {"one system text",
       {Msg("system", "S"), Msg("user", "hi")},
       R"("S" [{"role":"user","content":[{"text":"hi","type":"text"}]}])"},
      {"two systems",
       {Msg("system", "A"), Msg("user", "hi"), Msg("system", "B")},
       R"([{"text":"A","type":"text"},{"text":"B","type":"text"}] )"
       R"([{"role":"user","content":[{"text":"hi","type":"text"}]}])"},
      {"marked system",
       {marked_system, Msg("user", "hi")},
       R"([{"cache_control":{"type":"ephemeral","ttl":"1h"},"text":"S","type":"text"}] )"
       R"([{"role":"user","content":[{"text":"hi","type":"text"}]}])"},
      {"tool batch merged into one user message",
       {Msg("user", "go"), Call({{"a", R"({"x":1})"}, {"b", "{}"}}), Msg("system", "mid"),
        Result_("b", "rb"), Result_("a", "ra")},
       R"("mid" [{"role":"user","content":[{"text":"go","type":"text"}]},)"
       R"({"role":"assistant","content":[{"id":"a","input":{"x":1},"name":"run","type":"tool_use"},)"
       R"({"id":"b","input":{},"name":"run","type":"tool_use"}]},)"
       R"({"role":"user","content":[{"content":"rb","tool_use_id":"b","type":"tool_result"},)"
       R"({"content":"ra","tool_use_id":"a","type":"tool_result"}]}])"},
      {"image tool result with error flag",
       {Call({{"a", "{}"}}), tool_image},
       R"(- [{"role":"assistant","content":[{"id":"a","input":{},"name":"run","type":"tool_use"}]},)"
       R"({"role":"user","content":[{"content":[{"source":{"type":"url","url":"https://example.com/p.png"},)"
       R"("type":"image"}],"is_error":true,"tool_use_id":"a","type":"tool_result"}]}])"},
      {"id reused after its result",
       {Call({{"a", "{}"}}), Result_("a", "1"), Call({{"a", "{}"}}), Result_("a", "2")},
       R"(- [{"role":"assistant","content":[{"id":"a","input":{},"name":"run","type":"tool_use"}]},)"
       R"({"role":"user","content":[{"content":"1","tool_use_id":"a","type":"tool_result"}]},)"
       R"({"role":"assistant","content":[{"id":"a","input":{},"name":"run","type":"tool_use"}]},)"
       R"({"role":"user","content":[{"content":"2","tool_use_id":"a","type":"tool_result"}]}])"},
      {"raw replay with signatures",
       {Msg("user", "q"), replay},
       R"(- [{"role":"user","content":[{"text":"q","type":"text"}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},)"
       R"({"type":"text","text":"stored"}]}])"},
      {"legacy signed thinking in front",
       {Msg("user", "q"), legacy},
       R"(- [{"role":"user","content":[{"text":"q","type":"text"}]},)"
       R"({"role":"assistant","content":[{"signature":"x","thinking":"hm","type":"thinking"},)"
       R"({"text":"answer","type":"text"}]}])"},
      {"legacy thinking without signature dropped",
       {Msg("user", "q"), legacy_unsigned},
       R"(- [{"role":"user","content":[{"text":"q","type":"text"}]},)"
       R"({"role":"assistant","content":[{"text":"answer","type":"text"}]}])"},
      {"notebook roles never replay",
       {Msg("bio_observation", "obs"), bio_action},
       R"(- [{"role":"user","content":[{"text":"obs","type":"text"}]},)"
       R"({"role":"assistant","content":[{"text":"act","type":"text"}]}])"},
      {"html characters escaped as the codec writes them",
       {Msg("user", "a<b>&c")},
       R"(- [{"role":"user","content":[{"text":"a\u003cb\u003e\u0026c","type":"text"}]}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encoded(c.in), c.want) << c.name;
}

TEST(AnthropicEncodeTest, MalformedHistoriesRefused) {
  // The arguments are a valid object, so the role alone makes this fail.
  Message user_with_call = Msg("user", "x");
  user_with_call.ToolCalls = {ToolCall{"a", "function", FunctionCall{"run", "{}"}}};
  Message bad_raw = Msg("assistant", "x");
  bad_raw.RawProtocol = "anthropic_messages";
  // A well-formed object whose role is wrong: it is refused before its empty content is looked at.
  bad_raw.RawAssistant = json::RawMessage(R"({"role":"user","content":[]})");
  Message unsigned_thinking = Msg("assistant", "x");
  unsigned_thinking.RawProtocol = "anthropic_messages";
  // The same missing signature that is dropped quietly in the legacy form is an error in a raw
  // replay.
  unsigned_thinking.RawAssistant =
      json::RawMessage(R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"}]})");
  // This copy and the two below keep the assistant role and the raw protocol; only the stored
  // answer changes.
  Message redacted = unsigned_thinking;
  redacted.RawAssistant =
      json::RawMessage(R"({"role":"assistant","content":[{"type":"redacted_thinking"}]})");
  Message server_block = unsigned_thinking;
  server_block.RawAssistant =
      json::RawMessage(R"({"role":"assistant","content":[{"type":"server_tool_use","id":"s"}]})");
  Message dup_use = unsigned_thinking;
  // Both blocks are valid alone. The second is refused because the first has already made "a"
  // pending.
  dup_use.RawAssistant = json::RawMessage(
      R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"n","input":{}},)"
      R"({"type":"tool_use","id":"a","name":"n","input":{}}]})");
  Message system_image = Msg("system", "");
  // The image itself encodes without error, so the failure can only come from the system rule.
  system_image.ContentParts = {ImagePart("https://example.com/a.png")};
  Message unknown_part = Msg("user", "");
  unknown_part.ContentParts = {ContentPart{.Type = "audio"}};
  Message missing_image = Msg("user", "");
  missing_image.ContentParts = {ContentPart{.Type = "image_url"}};

  struct Case {
    std::vector<Message> in;
    std::string want;
  };
  // The argument cases differ in how they miss: "null" and "[]" are complete JSON but not objects,
  // "{" is cut short, and "" has no first byte. The result after each is never reached. An
  // assistant turn with empty text and no calls yields no blocks at all.
  const Case cases[] = {
      {{Call({{"a", "{}"}}), Msg("user", "next")},
       "tool results must immediately follow the assistant tool batch"},
      {{Call({{"a", "{}"}})}, "incomplete tool result batch"},
      {{Call({{"a", "{}"}}), Result_("a", "1"), Result_("a", "2")},
       "orphan or duplicate tool result"},
      {{Result_("zz", "1")}, "orphan or duplicate tool result"},
      {{Call({{"a", "null"}}), Result_("a", "")}, "tool input must be a complete JSON object"},
      {{Call({{"a", "[]"}}), Result_("a", "")}, "tool input must be a complete JSON object"},
      {{Call({{"a", "{"}}), Result_("a", "")}, "tool input must be a complete JSON object"},
      {{Call({{"a", ""}}), Result_("a", "")}, "tool input must be a complete JSON object"},
      {{user_with_call}, "tool input must be a complete JSON object"},
      {{Msg("assistant", "")}, "message content must contain blocks"},
      {{Msg("user", "q"), bad_raw}, "invalid Anthropic assistant history"},
      {{Msg("user", "q"), unsigned_thinking}, "thinking history requires a signature"},
      {{Msg("user", "q"), redacted}, "invalid redacted thinking"},
      {{Msg("user", "q"), server_block}, "unsupported history content block"},
      {{Msg("user", "q"), dup_use}, "invalid tool use in history"},
      {{system_image}, "system only supports text"},
      {{Msg("critic", "x")}, "unsupported message role"},
      {{unknown_part}, "unsupported input content type"},
      {{missing_image}, "image source is missing"},
  };
  for (const Case& c : cases) {
    Result<anthropicEncoded> enc = encodeAnthropicMessages(c.in);
    // ASSERT is needed because err() is read next, and that makes sense only for a failed result.
    ASSERT_FALSE(enc.ok()) << c.want;
    // The concrete type is checked as well as the text, since the header promises that every
    // encoding failure is a ProtocolError.
    const ProtocolError* perr = As<ProtocolError>(enc.err());
    ASSERT_NE(perr, nullptr) << c.want;
    EXPECT_EQ(perr->Detail, c.want);
    EXPECT_EQ(enc.err().Message(), "anthropic protocol: " + c.want);
  }
}

TEST(AnthropicEncodeTest, BlankPartsAndMarkers) {
  // Returns the error text on failure, so one comparison serves either outcome.
  auto encode = [](std::vector<ContentPart> parts) {
    Result<std::vector<anthropicBlock>> blocks = encodeAnthropicParts(parts);
    return blocks.ok() ? anthropicBlocksJSON(*blocks) : blocks.err().Message();
  };
  EXPECT_EQ(encode({TextPart(""), TextPart("hello"), TextPart("  ")}),
            R"([{"text":"hello","type":"text"}])");
  // With nothing but blank parts, none is dropped and the spaces are kept as given.
  EXPECT_EQ(encode({TextPart(""), TextPart(" ")}),
            R"([{"text":"","type":"text"},{"text":" ","type":"text"}])");
  // A leading blank part's marker moves to the first kept block unless it has its own.
  EXPECT_EQ(encode({TextPart("", k1h), TextPart("a"), TextPart("b")}),
            R"([{"cache_control":{"type":"ephemeral","ttl":"1h"},"text":"a","type":"text"},)"
            R"({"text":"b","type":"text"}])");
  // The carried one-hour marker is lost here, because the kept part has its own.
  EXPECT_EQ(encode({TextPart("", k1h), TextPart("a", k5m)}),
            R"([{"cache_control":{"type":"ephemeral"},"text":"a","type":"text"}])");
  // A trailing blank part's marker replaces the last kept block's.
  EXPECT_EQ(encode({TextPart("a", k5m), TextPart(" ", k1h)}),
            R"([{"cache_control":{"type":"ephemeral","ttl":"1h"},"text":"a","type":"text"}])");
  EXPECT_EQ(encode({ImagePart("data:image/png;base64,aGk=")}),
            R"([{"source":{"data":"aGk=","media_type":"image/png","type":"base64"},)"
            R"("type":"image"}])");
}

TEST(AnthropicEncodeTest, ImageAddresses) {
  // Each entry breaks one rule: unlisted type, upper-case type, no ";base64", no data, non-zero
  // spare bits, missing padding, no comma.
  const char* bad_data[] = {
      "data:image/svg+xml;base64,aGk=", "data:IMAGE/PNG;base64,aGk=", "data:image/png,aGk=",
      "data:image/png;base64,",         "data:image/png;base64,aGl=", "data:image/png;base64,aGk",
      "data:image/png;base64aGk=",
  };
  for (const char* u : bad_data) {
    EXPECT_FALSE(splitDataImageURL(u).has_value()) << u;
    // The same address goes through the encoder as well, to show that nullopt turns into an error
    // and not into a URL source.
    Result<std::vector<anthropicBlock>> r = encodeAnthropicParts({ImagePart(u)});
    ASSERT_FALSE(r.ok()) << u;
    EXPECT_EQ(r.err().Message(), "anthropic protocol: invalid image data URL or MIME") << u;
  }
  // Line breaks are removed only for the canonical check; the returned data still has them.
  std::optional<DataImage> ok = splitDataImageURL("data:image/webp;base64,aG\r\nk=");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->MediaType, "image/webp");
  EXPECT_EQ(ok->Data, "aG\r\nk=");

  // In order: wrong scheme, no host, user with password, user alone, and no scheme at all.
  for (const char* u : {"ftp://example.com/a.png", "https:///a.png", "https://u:p@example.com/a",
                        "https://user@example.com/a", "example.com/a.png"}) {
    Result<std::vector<anthropicBlock>> r = encodeAnthropicParts({ImagePart(u)});
    ASSERT_FALSE(r.ok()) << u;
    EXPECT_EQ(r.err().Message(), "anthropic protocol: image URL must be HTTP(S)") << u;
  }
}

TEST(AnthropicEncodeTest, InputIsNotChanged) {
  // A complete tool exchange takes the encoder through its user, assistant and tool branches,
  // including the merge check at the back of the list.
  std::vector<Message> in = {Msg("user", "q"), Call({{"a", "{}"}}), Result_("a", "r")};
  const std::vector<Message> copy = in;
  ASSERT_TRUE(encodeAnthropicMessages(in).ok());
  // Compares whole messages, so a change to any compared field would show, not just one to the
  // text.
  EXPECT_EQ(in, copy);
}

}  // namespace
}  // namespace quelt::provider
