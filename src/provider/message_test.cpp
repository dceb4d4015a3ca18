/*
 * Pins the JSON form of messages, tools and usage records byte for byte, along with the results of
 * the small helpers on messages, usage and responses. The JSON tests marshal a record, compare it
 * with literal text, and read text back into a record, so a changed member name, order or omission
 * rule shows up as a failed comparison. The helper tests run tables of inputs and expected results
 * in a loop. The tests share no state: FullMessage and Raw just build fresh values.
 */
#include "provider/message.h"

#include <gtest/gtest.h>

namespace quelt::provider {
namespace {

// Takes the bytes without parsing them, so a test decides the spacing of a raw member and can see
// what marshalling does to it.
json::RawMessage Raw(std::string bytes) { return json::RawMessage(std::move(bytes)); }

// A stored assistant message that uses every member.
Message FullMessage() {
  // A member added to Message has to be set here too, or the "every member" case below stops
  // covering it.
  Message m;
  m.ExecutorID = "exec-1";
  m.ExecutionTarget = "local";
  m.ActivityID = "act-1";
  m.ActivityRunID = "run-1";
  m.Role = "assistant";
  m.Content = "see <b> & more";
  m.ContentParts = {
      {.Type = "text", .Text = "a", .CacheControl = CacheControl{"ephemeral", "5m"}},
      {.Type = "image_url", .ImageURL = ImageURL{"data:image/png;base64,iVBO", "low"}},
  };
  // The arguments are a text that holds JSON, not raw JSON, so they come out as a quoted string
  // with their inner quotes escaped.
  m.ToolCalls = {{"call_1", "function", {"read_file", R"({"path":"a&b.txt"})"}}};
  m.ToolCallID = "call_0";
  m.Name = "shell";
  m.Thinking = "hmm";
  m.Timestamp = 1700000000123;
  // Listed with display_text first, while the expected bytes have client_message_id first:
  // metadata is written in name order.
  m.Metadata = {{"display_text", Raw(R"("hi")")}, {"client_message_id", Raw(R"("c1")")}};
  m.TrainingContextID = "tc-1";
  // The spaces after colons and commas are absent from the expected bytes, which shows that raw
  // payloads are compacted on writing.
  m.RawAssistant =
      Raw(R"({"role": "assistant", "content": [{"type": "thinking", "signature": "sig"}]})");
  m.RawProtocol = "anthropic_messages";
  m.ToolResultError = true;
  m.ToolResultParts = {{.Type = "image_url", .ImageURL = ImageURL{.URL = "https://x/y.png"}}};
  m.CacheControl = CacheControl{.Type = "ephemeral"};
  return m;
}

TEST(MessageJSON, GoldenBytes) {
  struct Case {
    const char* name;
    Message message;
    std::string want;
  };
  // The first entry has to stay FullMessage(), because the check after the loop reads
  // cases[0].want back and compares it with that message. The "empty" case shows that role is
  // written even when it is empty, while the other members are left out.
  const Case cases[] = {
      {"every member", FullMessage(),
       R"({"executor_id":"exec-1","execution_target":"local","activity_id":"act-1",)"
       R"("activity_run_id":"run-1","role":"assistant","content":"see \u003cb\u003e \u0026 more",)"
       R"("content_parts":[{"type":"text","text":"a","cache_control":{"type":"ephemeral","ttl":"5m"}},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO","detail":"low"}}],)"
       R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file",)"
       R"("arguments":"{\"path\":\"a\u0026b.txt\"}"}}],"tool_call_id":"call_0","name":"shell",)"
       R"("thinking":"hmm","timestamp":1700000000123,)"
       R"("metadata":{"client_message_id":"c1","display_text":"hi"},"training_context_id":"tc-1",)"
       R"("_raw":{"role":"assistant","content":[{"type":"thinking","signature":"sig"}]},)"
       R"("_raw_protocol":"anthropic_messages","tool_result_error":true,)"
       R"("tool_result_parts":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}],)"
       R"("cache_control":{"type":"ephemeral"}})"},
      {"role only", Message{.Role = "user", .Content = "hello"},
       R"({"role":"user","content":"hello"})"},
      {"empty", Message{}, R"({"role":""})"},
      {"tool call with empty arguments",
       Message{.Role = "assistant", .ToolCalls = {{"c", "function", {"f", ""}}}},
       R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":""}}]})"},
      {"text part without text", Message{.Role = "user", .ContentParts = {{.Type = "text"}}},
       R"({"role":"user","content_parts":[{"type":"text"}]})"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = json::Marshal(c.message);
    // An ASSERT rather than an EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;

    // What the store wrote reads back as the same message and writes the same bytes again.
    Message back;
    // Unmarshal returns an Error that converts to true on failure, so ASSERT_FALSE means that the
    // text was read.
    ASSERT_FALSE(json::Unmarshal(c.want, &back)) << c.name;
    EXPECT_EQ(*json::Marshal(back), c.want) << c.name;
  }

  Message back;
  ASSERT_FALSE(json::Unmarshal(cases[0].want, &back));
  Message want = FullMessage();
  // The raw payload is kept compacted.
  want.RawAssistant =
      Raw(R"({"role":"assistant","content":[{"type":"thinking","signature":"sig"}]})");
  EXPECT_EQ(back, want);
}

TEST(MessageJSON, StoredMessagesReadLeniently) {
  Message m;
  // Three things must not fail the read: a member name in another case, an unknown member, and a
  // null where an object is expected.
  ASSERT_FALSE(json::Unmarshal(
      R"({"Role":"tool","tool_call_id":"c","content":"x","future_key":[1],"metadata":null,)"
      R"("_raw":null,"tool_result_error":true})",
      &m));
  EXPECT_EQ(m.Role, "tool");
  EXPECT_EQ(m.ToolCallID, "c");
  EXPECT_TRUE(m.ToolResultError);
  // The null metadata reads as an empty map and is therefore left out when the message is written
  // again, unlike the null raw payload.
  EXPECT_TRUE(m.Metadata.empty());
  // A null raw payload is kept as written and written back as null.
  EXPECT_EQ(
      *json::Marshal(m),
      R"({"role":"tool","content":"x","tool_call_id":"c","_raw":null,"tool_result_error":true})");
}

TEST(ToolJSON, InProcessFieldsAreNeverWritten) {
  // The in-process members get values other than their defaults, so writing one of them would
  // break the comparison below.
  Tool t{.Type = "function",
         .Function = {"read", "Reads <files>", Raw(R"({"type":"object","properties":{}})")},
         .Anthropic = AnthropicToolOptions{.Type = "custom", .Strict = true},
         .Deferred = true,
         .UsedSeq = 4,
         .ActivatedSeq = 9};
  EXPECT_EQ(
      *json::Marshal(t),
      R"({"type":"function","function":{"name":"read","description":"Reads \u003cfiles\u003e",)"
      R"("parameters":{"type":"object","properties":{}}}})");
  // Nothing is omitted from a default tool: empty texts are written as "", and parameters without
  // bytes as null.
  EXPECT_EQ(*json::Marshal(Tool{}),
            R"({"type":"","function":{"name":"","description":"","parameters":null}})");

  // The preset values differ from those in the text (true against false, 4 against 1), so an
  // overwrite on reading would show.
  Tool back{.Deferred = true, .UsedSeq = 4};
  ASSERT_FALSE(json::Unmarshal(R"({"type":"function","Deferred":false,"UsedSeq":1})", &back));
  EXPECT_TRUE(back.Deferred);
  EXPECT_EQ(back.UsedSeq, 4);
}

TEST(UsageJSON, WritesAndReadsTheStreamUsageObject) {
  EXPECT_EQ(*json::Marshal(Usage{}),
            R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})");
  // The details are present but hold zeros, and they come out as {}: presence of the optional
  // decides, not its contents.
  Usage u{.PromptTokens = 10,
          .CompletionTokens = 5,
          .TotalTokens = 15,
          .CacheTokens = 3,
          .PromptTokensDetails = PromptTokenDetails{},
          .Anthropic = {{"input_tokens", Raw("7")}}};
  EXPECT_EQ(*json::Marshal(u),
            R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_tokens":3,)"
            R"("prompt_tokens_details":{},"anthropic":{"input_tokens":7}})");

  Usage stream;
  ASSERT_FALSE(json::Unmarshal(
      R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,)"
      R"("prompt_tokens_details":{"cached_tokens":4,"audio_tokens":0},"completion_tokens_details":{}})",
      &stream));
  // Neither audio_tokens nor completion_tokens_details leaves a trace in the expected record;
  // cached_tokens arrives as 4.
  EXPECT_EQ(stream, (Usage{.PromptTokens = 10,
                           .CompletionTokens = 5,
                           .TotalTokens = 15,
                           .PromptTokensDetails = PromptTokenDetails{4}}));
}

TEST(MessageHelpers, TextContent) {
  const ContentPart image{.Type = "image_url", .ImageURL = ImageURL{.URL = "https://x"}};
  struct Case {
    Message m;
    std::string want;
  };
  // Content wins over the parts. Without it the text parts are joined by a newline, and an image
  // or a text part without text adds neither text nor newline. The part type is matched exactly,
  // so "Text" does not count.
  const Case cases[] = {
      {{.Content = "plain", .ContentParts = {{.Type = "text", .Text = "ignored"}}}, "plain"},
      {{.ContentParts = {image, {.Type = "text", .Text = "a"}, {.Type = "text"}}}, "a"},
      {{.ContentParts = {{.Type = "text", .Text = "a"}, {.Type = "text", .Text = "b"}}}, "a\nb"},
      {{.ContentParts = {{.Type = "Text", .Text = "x"}, image}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.m.TextContent(), c.want) << c.want;
}

TEST(MessageHelpers, CachedTokens) {
  EXPECT_EQ(CachedTokens(std::optional<Usage>()), 0);
  EXPECT_EQ(CachedTokens(Usage{.PromptTokensDetails = PromptTokenDetails{12}}), 12);
  // The two counts are not added: a CacheTokens of 5 wins over the 12 in the details.
  EXPECT_EQ(CachedTokens(Usage{.CacheTokens = 5, .PromptTokensDetails = PromptTokenDetails{12}}),
            5);
  // A negative count is reported as 0.
  EXPECT_EQ(CachedTokens(Usage{.CacheTokens = -1}), 0);
  EXPECT_EQ(CachedTokens(std::optional<Usage>(Usage{.CacheTokens = 2})), 2);
}

TEST(ResponseHelpers, Truncated) {
  struct Case {
    std::string reason;
    bool want;
  };
  // Surrounding space and case are ignored, but the whole word has to match, so "length_exceeded"
  // is not a truncation.
  const Case cases[] = {
      {" LENGTH\n", true},
      {"max_tokens", true},
      {"Max_Output_Tokens", true},
      {"model_context_window_exceeded", true},
      {"length_exceeded", false},
      {"stop", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Response{.FinishReason = c.reason}.Truncated(), c.want) << c.reason;
  }
}

TEST(ResponseHelpers, HasToolCalls) {
  const std::vector<ToolCall> calls = {{"c", "function", {"f", "{}"}}};
  const std::string anthropic(kProtocolAnthropicMessages);
  struct Case {
    const char* name;
    Response r;
    bool want;
  };
  // Under the Anthropic protocol calls count when the finish reason is "tool_use" and there is no
  // unsupported_content extra; even an empty list there turns the answer to false. Without that
  // protocol, having calls is enough, whatever the finish reason.
  const Case cases[] = {
      {"anthropic tool_use",
       {.ToolCalls = calls, .FinishReason = "tool_use", .RawProtocol = anthropic},
       true},
      {"anthropic end_turn",
       {.ToolCalls = calls, .FinishReason = "end_turn", .RawProtocol = anthropic},
       false},
      {"anthropic unsupported content",
       {.ToolCalls = calls,
        .FinishReason = "tool_use",
        .RawProtocol = anthropic,
        .Extras = {{"unsupported_content", Raw("[]")}}},
       false},
      {"anthropic without calls", {.FinishReason = "tool_use", .RawProtocol = anthropic}, false},
      {"openai any reason", {.ToolCalls = calls, .FinishReason = "stop"}, true},
      {"openai without calls", {.FinishReason = "tool_calls"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.HasToolCalls(), c.want) << c.name;
}

}  // namespace
}  // namespace quelt::provider
