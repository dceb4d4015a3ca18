#include "provider/anthropic_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "provider/api_error.h"
#include "testutil/fake_anthropic.h"

namespace quelt::provider {
namespace {

using testutil::AnthropicEvents;

const std::vector<std::string> kSecrets = {"sk-ant-secret-key"};

// Serves bytes in pieces of at most `piece` bytes, then ErrEOF; counts how much was read.
struct ByteReader {
  std::string bytes;
  size_t piece = 7;
  size_t pos = 0;

  anthropicBodyRead Fn() {
    return [this](std::span<char> buf) -> Result<size_t> {
      if (pos >= bytes.size()) return ErrEOF;
      size_t n = std::min({piece, buf.size(), bytes.size() - pos});
      std::copy_n(bytes.data() + pos, n, buf.data());
      pos += n;
      return n;
    };
  }
};

struct Read {
  std::vector<StreamChunk> chunks;
  Result<Response> resp = NewError("not run");
};

Read ReadAll(std::string bytes, size_t piece = 7) {
  ByteReader reader{std::move(bytes), piece};
  Read out;
  out.resp = readAnthropicSSE(
      reader.Fn(),
      [&](StreamChunk c) {
        out.chunks.push_back(std::move(c));
        return Error();
      },
      nullptr, kSecrets);
  return out;
}

std::string Detail(const Error& err) {
  const ProtocolError* p = As<ProtocolError>(err);
  return p ? p->Detail : "not a protocol error: " + err.Message();
}

TEST(AnthropicStreamTest, TextStream) {
  AnthropicEvents ev;
  ev.MessageStart("msg_1", "claude-x", 12)
      .Ping()
      .Text(0, {"Hel", "lo"})
      .MessageDelta("end_turn", 5);
  ev.MessageStop();
  Read r = ReadAll(ev.Bytes());
  ASSERT_TRUE(r.resp.ok()) << r.resp.err().Message();
  ASSERT_EQ(r.chunks.size(), 4u);
  EXPECT_EQ(r.chunks[0].Content, "");
  EXPECT_FALSE(r.chunks[0].Done);
  EXPECT_EQ(r.chunks[1].Content, "Hel");
  EXPECT_EQ(r.chunks[2].Content, "lo");
  const StreamChunk& last = r.chunks[3];
  EXPECT_TRUE(last.Done);
  EXPECT_EQ(last.Content, "");
  EXPECT_EQ(last.FinishReason, "end_turn");
  EXPECT_EQ(last.RawProtocol, "anthropic_messages");
  EXPECT_EQ(last.RawAssistant.bytes,
            R"({"role":"assistant","content":[{"text":"Hello","type":"text"}]})");
  ASSERT_TRUE(last.Usage.has_value());
  EXPECT_EQ(last.Usage->PromptTokens, 12);
  EXPECT_EQ(last.Usage->CompletionTokens, 5);
  EXPECT_EQ(last.Usage->TotalTokens, 17);
  EXPECT_EQ(last.Extras.at("id").bytes, R"("msg_1")");
  EXPECT_EQ(last.Extras.at("model").bytes, R"("claude-x")");
  EXPECT_EQ(last.Extras.at("stop_sequence").bytes, "null");

  const Response& resp = *r.resp;
  EXPECT_EQ(resp.Content, "Hello");
  EXPECT_EQ(resp.FinishReason, "end_turn");
  EXPECT_EQ(resp.RawAssistant, last.RawAssistant);
  EXPECT_EQ(resp.Usage, last.Usage);
  EXPECT_FALSE(resp.HasToolCalls());
}

TEST(AnthropicStreamTest, ThinkingAndToolUse) {
  AnthropicEvents ev;
  ev.MessageStart()
      .Thinking(0, {"let me ", "see"}, "sig-1")
      .ToolUse(1, "toolu_1", "read", {R"({"a":)", "1}"})
      .Event("content_block_start",
             R"({"type":"content_block_start","index":2,"content_block":)"
             R"({"type":"tool_use","id":"toolu_2","name":"ls","input":{"p":"/"}}})")
      .Event("content_block_stop", R"({"type":"content_block_stop","index":2})")
      .MessageDelta("tool_use", 9)
      .MessageStop();
  Read r = ReadAll(ev.Bytes(), 3);
  ASSERT_TRUE(r.resp.ok()) << r.resp.err().Message();
  const Response& resp = *r.resp;
  EXPECT_EQ(resp.Thinking, "let me see");
  ASSERT_EQ(resp.ToolCalls.size(), 2u);
  EXPECT_EQ(resp.ToolCalls[0],
            (ToolCall{"toolu_1", "function", FunctionCall{"read", R"({"a":1})"}}));
  EXPECT_EQ(resp.ToolCalls[1].Function.Arguments, R"({"p":"/"})");
  EXPECT_TRUE(resp.HasToolCalls());
  EXPECT_EQ(
      resp.RawAssistant.bytes,
      R"({"role":"assistant","content":[{"signature":"sig-1","thinking":"let me see",)"
      R"("type":"thinking"},{"id":"toolu_1","input":{"a":1},"name":"read","type":"tool_use"},)"
      R"({"id":"toolu_2","input":{"p":"/"},"name":"ls","type":"tool_use"}]})");
  std::string thinking;
  for (const StreamChunk& c : r.chunks) thinking += c.Thinking;
  EXPECT_EQ(thinking, "let me see");
  EXPECT_TRUE(r.chunks.back().Done);
  EXPECT_EQ(r.chunks.back().ToolCalls, resp.ToolCalls);
  EXPECT_EQ(r.chunks.back().ThinkingSignature, "");
}

TEST(AnthropicStreamTest, SignatureDeltaReplaces) {
  AnthropicEvents ev;
  ev.MessageStart()
      .Event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":)"
                                    R"({"type":"thinking","thinking":"t","signature":"old"}})")
      .Event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":)"
                                    R"({"type":"signature_delta","signature":"new"}})")
      .Event("content_block_stop", R"({"type":"content_block_stop","index":0})")
      .MessageDelta("end_turn", 1)
      .MessageStop();
  Read r = ReadAll(ev.Bytes());
  ASSERT_TRUE(r.resp.ok()) << r.resp.err().Message();
  EXPECT_EQ(
      r.resp->RawAssistant.bytes,
      R"({"role":"assistant","content":[{"signature":"new","thinking":"t","type":"thinking"}]})");
}

TEST(AnthropicStreamTest, OutputLimitDropsCutToolUse) {
  AnthropicEvents ev;
  ev.MessageStart()
      .ToolUse(0, "t", "run", {R"({"a":)"})
      .MessageDelta("max_tokens", 3)
      .MessageStop();
  Read r = ReadAll(ev.Bytes());
  ASSERT_TRUE(r.resp.ok()) << r.resp.err().Message();
  EXPECT_EQ(r.resp->Content, "");
  EXPECT_TRUE(r.resp->ToolCalls.empty());
  EXPECT_EQ(r.resp->Extras.at("dropped_tool_use").bytes, "1");
  EXPECT_EQ(r.resp->RawAssistant.bytes,
            R"({"role":"assistant","content":[{"text":"[Output limit reached before the tool )"
            R"(call was complete.]","type":"text"}]})");
  EXPECT_TRUE(r.resp->Truncated());

  AnthropicEvents cut;
  cut.MessageStart().ToolUse(0, "t", "run", {R"({"a":)"}).MessageDelta("tool_use", 3).MessageStop();
  EXPECT_EQ(Detail(ReadAll(cut.Bytes()).resp.err()), "tool input is not a completed object");
}

TEST(AnthropicStreamTest, UnsupportedBlockKeptInRaw) {
  AnthropicEvents ev;
  ev.MessageStart()
      .Text(0, {"hi"})
      .Event("content_block_start",
             R"({"type":"content_block_start","index":1,"content_block":)"
             R"({"type":"web_search_tool_result","tool_use_id":"s","content":[]}})")
      .Event("content_block_stop", R"({"type":"content_block_stop","index":1})")
      .Event("", R"({"type":"future_event"})")
      .MessageDelta("end_turn", 1)
      .MessageStop();
  Read r = ReadAll(ev.Bytes());
  ASSERT_TRUE(r.resp.ok()) << r.resp.err().Message();
  EXPECT_EQ(r.resp->Extras.at("unsupported_content").bytes, "true");
  EXPECT_NE(r.resp->RawAssistant.bytes.find("web_search_tool_result"), std::string::npos);
}

TEST(AnthropicStreamTest, LifecycleViolations) {
  const std::string start =
      R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant",)"
      R"("model":"x","content":[]}})";
  auto ev = [] { return AnthropicEvents(); };
  auto text_start = [](int i) {
    return R"({"type":"content_block_start","index":)" + std::to_string(i) +
           R"(,"content_block":{"type":"text","text":""}})";
  };
  auto delta = [](std::string d) {
    return R"({"type":"content_block_delta","index":0,"delta":)" + d + "}";
  };
  struct Case {
    std::string name;
    AnthropicEvents events;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"bad json", ev().Event("ping", "{nope"), "invalid SSE event JSON"});
  cases.push_back(
      {"name and type differ", ev().Event("message_delta", start), "SSE event/type mismatch"});
  cases.push_back({"no type", ev().Event("", R"({"index":0})"), "SSE event/type mismatch"});
  cases.push_back({"delta first", ev().Event("", text_start(0)), "event before message_start"});
  cases.push_back(
      {"two starts", ev().Event("", start).Event("", start), "invalid or duplicate message_start"});
  cases.push_back({"start with content",
                   ev().Event("", R"({"type":"message_start","message":{"type":"message",)"
                                  R"("role":"assistant","content":[{"type":"text","text":"x"}]}})"),
                   "invalid or duplicate message_start"});
  cases.push_back({"index 1 first", ev().Event("", start).Event("", text_start(1)),
                   "content index reused or out of order"});
  cases.push_back({"index reused", ev().MessageStart().Text(0, {}).Event("", text_start(0)),
                   "content index reused or out of order"});
  cases.push_back({"no index", ev().Event("", start).Event("", R"({"type":"content_block_stop"})"),
                   "invalid content index or lifecycle"});
  cases.push_back({"stop unopened",
                   ev().Event("", start).Event("", R"({"type":"content_block_stop","index":0})"),
                   "delta/stop for unopened content"});
  cases.push_back({"delta before stop of open block",
                   ev().Event("", start).Event("", text_start(0)).MessageDelta("end_turn", 1),
                   "message_delta before block_stop"});
  cases.push_back({"stop without reason", ev().MessageStart().Text(0, {"a"}).MessageStop(),
                   "message_stop without final stop reason"});
  cases.push_back({"block after final delta",
                   ev().MessageStart().MessageDelta("end_turn", 1).Event("", text_start(0)),
                   "invalid content index or lifecycle"});
  cases.push_back({"delta field not a string",
                   ev().Event("", start)
                       .Event("", text_start(0))
                       .Event("", delta(R"({"type":"text_delta","text":5})")),
                   "invalid required delta field"});
  cases.push_back({"thinking delta on text",
                   ev().Event("", start)
                       .Event("", text_start(0))
                       .Event("", delta(R"({"type":"thinking_delta","thinking":"x"})")),
                   "thinking delta on non-thinking block"});
  cases.push_back({"signature on text",
                   ev().Event("", start)
                       .Event("", text_start(0))
                       .Event("", delta(R"({"type":"signature_delta","signature":"x"})")),
                   "signature delta on non-thinking block"});
  cases.push_back({"input on text",
                   ev().Event("", start)
                       .Event("", text_start(0))
                       .Event("", delta(R"({"type":"input_json_delta","partial_json":"{"})")),
                   "input delta on non-tool block"});
  cases.push_back({"unknown delta",
                   ev().Event("", start)
                       .Event("", text_start(0))
                       .Event("", delta(R"({"type":"citations_delta"})")),
                   "unsupported content delta"});
  cases.push_back({"tool_use stop with text only",
                   ev().MessageStart().Text(0, {"a"}).MessageDelta("tool_use", 1).MessageStop(),
                   "tool_use stop without client tools"});
  cases.push_back({"duplicate tool ids",
                   ev().MessageStart()
                       .ToolUse(0, "t", "a", {"{}"})
                       .ToolUse(1, "t", "b", {"{}"})
                       .MessageDelta("tool_use", 1)
                       .MessageStop(),
                   "invalid completed tool use"});
  for (const char* bad : {"-1", "1.5", "null", "\"3\""}) {
    cases.push_back({std::string("usage ") + bad,
                     ev().MessageStart().Event(
                         "", R"({"type":"message_delta","delta":{},"usage":{"output_tokens":)" +
                                 std::string(bad) + "}}"),
                     "invalid usage count"});
  }
  cases.push_back({"no final blank line",
                   ev().MessageStart()
                       .Text(0, {"a"})
                       .MessageDelta("end_turn", 1)
                       .Raw("event: message_stop\ndata: {\"type\":\"message_stop\"}\n"),
                   "unexpected EOF before message_stop"});
  for (const Case& c : cases) {
    Read r = ReadAll(c.events.Bytes());
    ASSERT_FALSE(r.resp.ok()) << c.name;
    EXPECT_EQ(Detail(r.resp.err()), c.want) << c.name;
  }
}

TEST(AnthropicStreamTest, EventAfterMessageStop) {
  anthropicAccumulator acc(kSecrets);
  ASSERT_TRUE(acc.event("message_start", R"({"type":"message_start","message":{"type":"message",)"
                                         R"("role":"assistant"}})")
                  .ok());
  ASSERT_TRUE(acc.event("", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})").ok());
  Result<std::optional<StreamChunk>> last = acc.event("message_stop", R"({"type":"message_stop"})");
  ASSERT_TRUE(last.ok()) << last.err().Message();
  ASSERT_TRUE(last->has_value());
  EXPECT_TRUE((*last)->Done);
  EXPECT_TRUE(acc.done());
  EXPECT_EQ(Detail(acc.event("ping", R"({"type":"ping"})").err()), "event after message_stop");
}

TEST(AnthropicStreamTest, BytesAfterMessageStopAreNotRead) {
  AnthropicEvents ev;
  ev.MessageStart().Text(0, {"a"}).MessageDelta("end_turn", 1).MessageStop();
  ByteReader reader{ev.Bytes() + "garbage that would fail\n\n", 1};
  Result<Response> resp = readAnthropicSSE(reader.Fn(), nullptr, nullptr, kSecrets);
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  EXPECT_EQ(reader.pos, ev.Bytes().size());
}

TEST(AnthropicStreamTest, FramingCommentsCRLFAndMultilineData) {
  std::string bytes =
      ": keep-alive\r\n"
      "event:message_start\r\n"
      "data: {\"type\":\"message_start\",\r\n"
      "data: \"message\":{\"type\":\"message\",\"role\":\"assistant\",\"content\":[]}}\r\n"
      "id: 7\r\n\r\n";
  AnthropicEvents rest;
  rest.Text(0, {"x"}).MessageDelta("end_turn", 1).MessageStop();
  Read r = ReadAll(bytes + rest.Bytes());
  ASSERT_TRUE(r.resp.ok()) << r.resp.err().Message();
  EXPECT_EQ(r.resp->Content, "x");
}

TEST(AnthropicStreamTest, ReadFailureAndEmitFailure) {
  anthropicBodyRead broken = [](std::span<char>) -> Result<size_t> {
    return NewError("connection reset by peer");
  };
  Result<Response> resp = readAnthropicSSE(broken, nullptr, nullptr, kSecrets);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.err().Message(), "read stream: connection reset by peer");

  AnthropicEvents ev;
  ev.MessageStart().Text(0, {"a", "b"});
  ByteReader reader{ev.Bytes()};
  const Error stop = NewError("consumer gone");
  int emitted = 0;
  resp = readAnthropicSSE(
      reader.Fn(),
      [&](StreamChunk) {
        ++emitted;
        return emitted == 2 ? stop : Error();
      },
      nullptr, kSecrets);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.err(), stop));
  EXPECT_EQ(emitted, 2);
}

TEST(AnthropicStreamTest, ErrorEvents) {
  AnthropicEvents ev;
  ev.MessageStart().Text(0, {"partial"}).Error("overloaded_error", "Overloaded");
  Read r = ReadAll(ev.Bytes());
  ASSERT_FALSE(r.resp.ok());
  const AnthropicStreamError* serr = As<AnthropicStreamError>(r.resp.err());
  ASSERT_NE(serr, nullptr) << r.resp.err().Message();
  EXPECT_EQ(serr->Type, "overloaded_error");
  ASSERT_NE(As<APIError>(r.resp.err()), nullptr);
  EXPECT_EQ(As<ProtocolError>(r.resp.err()), nullptr);
  // The fragments before the failure stay with the consumer.
  ASSERT_GE(r.chunks.size(), 2u);
  EXPECT_EQ(r.chunks[1].Content, "partial");

  EXPECT_FALSE(IsModelRefusal(r.resp.err()));

  AnthropicEvents refusal;
  refusal.MessageStart().Error("model_refusal", "no");
  EXPECT_TRUE(IsModelRefusal(ReadAll(refusal.Bytes()).resp.err()));

  AnthropicEvents quota;
  quota.MessageStart().Error("insufficient_quota", "Your credit balance is too low");
  r = ReadAll(quota.Bytes());
  EXPECT_TRUE(IsQuotaError(r.resp.err())) << r.resp.err().Message();
  EXPECT_EQ(As<AnthropicStreamError>(r.resp.err()), nullptr);

  // The key never shows, whatever the event echoes.
  AnthropicEvents echo;
  echo.MessageStart().Error("authentication_error", "invalid x-api-key " + kSecrets[0]);
  r = ReadAll(echo.Bytes());
  EXPECT_TRUE(IsAuthError(r.resp.err()));
  EXPECT_EQ(r.resp.err().Message().find(kSecrets[0]), std::string::npos) << r.resp.err().Message();

  // An error event before message_start is reported too.
  AnthropicEvents early;
  early.Error("api_error", "boom");
  r = ReadAll(early.Bytes());
  serr = As<AnthropicStreamError>(r.resp.err());
  ASSERT_NE(serr, nullptr);
  EXPECT_EQ(serr->Type, "api_error");
}

// Token counts near the 64-bit limit add up to the limit instead of overflowing.
TEST(AnthropicStreamTest, HugeUsageCountsSaturate) {
  const std::string max = "9223372036854775807";
  Result<Response> resp = decodeAnthropicResponse(
      R"({"id":"m","type":"message","role":"assistant","model":"x","stop_reason":"end_turn",)"
      R"("content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":)" +
          max + R"(,"cache_creation_input_tokens":)" + max +
          R"(,"cache_read_input_tokens":1,)"
          R"("output_tokens":)" +
          max + "}}",
      kSecrets);
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  EXPECT_EQ(resp->Usage->PromptTokens, INT64_MAX);
  EXPECT_EQ(resp->Usage->CompletionTokens, INT64_MAX);
  EXPECT_EQ(resp->Usage->TotalTokens, INT64_MAX);
}

TEST(AnthropicStreamTest, DecodeJSONMessage) {
  Result<Response> resp = decodeAnthropicResponse(
      R"({"id":"m","type":"message","role":"assistant","model":"x","stop_reason":"end_turn",)"
      R"("content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":3,)"
      R"("cache_creation_input_tokens":2,"cache_read_input_tokens":5,"output_tokens":4}})",
      kSecrets);
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  EXPECT_EQ(resp->Content, "hi");
  EXPECT_EQ(resp->Usage->PromptTokens, 10);
  EXPECT_EQ(resp->Usage->CacheTokens, 5);
  EXPECT_EQ(resp->Usage->TotalTokens, 14);
  EXPECT_EQ(resp->Usage->Anthropic.at("cache_read_input_tokens").bytes, "5");
  EXPECT_FALSE(resp->Extras.contains("stop_sequence"));

  EXPECT_EQ(Detail(decodeAnthropicResponse("[1]", kSecrets).err()), "invalid JSON message");
  EXPECT_EQ(
      Detail(decodeAnthropicResponse(
                 R"({"type":"message","role":"assistant","stop_reason":"end_turn"})", kSecrets)
                 .err()),
      "incomplete assistant message");
  Result<Response> err = decodeAnthropicResponse(
      R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", kSecrets);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(As<APIError>(err.err()), nullptr);
}

}  // namespace
}  // namespace quelt::provider
