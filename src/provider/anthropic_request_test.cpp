/*
 * Checks the request helpers by comparing whole encoded bodies and exact error texts, so a changed
 * member, key order or message shows up as a failure. The cases build small bodies by hand, run
 * one helper or two in a row, and encode the result through BodyJSON. Tables hold the refusals and
 * the cache rules, with ErrText turning success into "ok" so that both outcomes fit one column.
 * Several values sit right at a limit, such as 0.95 for top_p and 1024 for the token limit.
 */
#include "provider/anthropic_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "provider/anthropic_encode.h"

namespace quelt::provider {
namespace {

// The default schema is a minimal one that passes; the refusal cases hand in null, empty text or
// an array instead.
Tool MakeTool(std::string name, std::string params = R"({"type":"object"})") {
  Tool t;
  t.Type = "function";
  t.Function = ToolFunction{std::move(name), "does it", json::RawMessage(std::move(params))};
  return t;
}

// Members come out in byte order of their keys, so the expected strings do not follow the order of
// assignment.
std::string BodyJSON(const anthropicBody& body) { return anthropicBlockJSON(body); }

std::string ErrText(const Error& err) { return err ? err.Message() : "ok"; }

TEST(AnthropicRequestTest, TemperatureAndTools) {
  anthropicBody body;
  ASSERT_FALSE(applyAnthropicOptions(&body, {}, 0));
  // A zero temperature and an empty tool list both write nothing.
  EXPECT_EQ(BodyJSON(body), "{}");

  ASSERT_FALSE(applyAnthropicOptions(&body, {}, 0.7));
  EXPECT_EQ(BodyJSON(body), R"({"temperature":0.7})");

  Tool custom = MakeTool("b");
  // The values are the type, the cache marker, strict and eager input streaming. The last is false
  // and must still appear in the output, which proves that a set flag is told apart from an unset
  // one.
  custom.Anthropic = AnthropicToolOptions{"custom", CacheControl{"ephemeral", "1h"}, true, false};
  // Needed because a temperature of 0 does not erase the member: the 0.7 from the call above would
  // otherwise stay in the body.
  body.clear();
  ASSERT_FALSE(applyAnthropicOptions(&body, {MakeTool("a"), custom}, 0));
  EXPECT_EQ(BodyJSON(body),
            R"({"tools":[{"description":"does it","input_schema":{"type":"object"},"name":"a"},)"
            R"({"cache_control":{"type":"ephemeral","ttl":"1h"},"description":"does it",)"
            R"("eager_input_streaming":false,"input_schema":{"type":"object"},"name":"b",)"
            R"("strict":true,"type":"custom"}]})");

  Tool other_type = MakeTool("c");
  // This one fails on the type in its Anthropic options. The next tool fails earlier, on its own
  // Type, where "custom" is not accepted although the options accept it.
  other_type.Anthropic = AnthropicToolOptions{.Type = "bash_20250124"};
  Tool not_function = MakeTool("d");
  not_function.Type = "custom";
  struct Case {
    std::vector<Tool> tools;
    double temperature;
    std::string want;
  };
  const Case cases[] = {
      {{}, 1.5, "anthropic protocol: sampling value outside [0,1]"},
      {{}, -0.1, "anthropic protocol: sampling value outside [0,1]"},
      {{MakeTool("a"), MakeTool("a")}, 0, "anthropic protocol: invalid or duplicate client tool"},
      {{MakeTool("")}, 0, "anthropic protocol: invalid or duplicate client tool"},
      {{not_function}, 0, "anthropic protocol: invalid or duplicate client tool"},
      {{MakeTool("a", "null")}, 0, "anthropic protocol: tool schema must be an object"},
      {{MakeTool("a", "")}, 0, "anthropic protocol: tool schema must be an object"},
      {{MakeTool("a", "[]")}, 0, "anthropic protocol: tool schema must be an object"},
      {{other_type}, 0, "anthropic protocol: unsupported tool type"},
  };
  for (const Case& c : cases) {
    anthropicBody b;
    EXPECT_EQ(ErrText(applyAnthropicOptions(&b, c.tools, c.temperature)), c.want);
  }
}

TEST(AnthropicRequestTest, CustomThinkingMeetsTokenLimit) {
  // Starts top_p at 0.95, the lowest value that is kept, so the case that lowers it to 0.9 shows
  // the other side of the limit.
  auto body_with = [](std::string thinking) {
    anthropicBody body;
    body["thinking"] = json::RawMessage(std::move(thinking));
    body["temperature"] = json::RawMessage("0.5");
    body["top_k"] = json::RawMessage("40");
    body["top_p"] = json::RawMessage("0.95");
    return body;
  };
  const std::string enabled = R"({"type":"enabled","budget_tokens":8000})";

  anthropicBody body = body_with(enabled);
  ASSERT_FALSE(normalizeCustomAnthropicThinking(&body, 4096));
  // 8000 is not below 4096, so the budget becomes 4095. The rewritten object also has its keys in
  // byte order, with budget_tokens ahead of type.
  EXPECT_EQ(BodyJSON(body), R"({"thinking":{"budget_tokens":4095,"type":"enabled"},"top_p":0.95})");

  body = body_with(enabled);
  body["top_p"] = json::RawMessage("0.9");
  // The limit in the body is a quoted number and still beats the argument 4096, so the budget ends
  // at 2048 - 1 = 2047.
  body["max_tokens"] = json::RawMessage("\"2048\"");
  ASSERT_FALSE(normalizeCustomAnthropicThinking(&body, 4096));
  EXPECT_EQ(BodyJSON(body),
            R"({"max_tokens":"2048","thinking":{"budget_tokens":2047,"type":"enabled"}})");

  // Too small a limit for any budget: thinking goes, sampling stays.
  body = body_with(enabled);
  // 1024 - 1 = 1023 is under the smallest budget of 1024.
  ASSERT_FALSE(normalizeCustomAnthropicThinking(&body, 1024));
  EXPECT_EQ(BodyJSON(body), R"({"temperature":0.5,"top_k":40,"top_p":0.95})");

  // A budget under the limit is kept; sampling members still go.
  body = body_with(R"({"type":"enabled","budget_tokens":2000})");
  ASSERT_FALSE(normalizeCustomAnthropicThinking(&body, 4096));
  // The thinking object was not rewritten, so type still comes before budget_tokens as in the
  // input.
  EXPECT_EQ(BodyJSON(body), R"({"thinking":{"type":"enabled","budget_tokens":2000},"top_p":0.95})");

  // Three early exits: a disabled type, a value that is not an object, and an object without a
  // type.
  for (const char* untouched :
       {R"({"type":"disabled"})", R"("enabled")", R"({"budget_tokens":1})"}) {
    body = body_with(untouched);
    const anthropicBody before = body;
    ASSERT_FALSE(normalizeCustomAnthropicThinking(&body, 4096));
    EXPECT_EQ(body, before) << untouched;
  }
}

TEST(AnthropicRequestTest, IntValues) {
  // Blanks are allowed both around the JSON string and inside its quotes.
  EXPECT_EQ(anthropicIntValue(json::RawMessage(" \" 42 \"")), 42);
  EXPECT_EQ(anthropicIntValue(json::RawMessage("42")), 42);
  EXPECT_EQ(anthropicIntValue(json::RawMessage("4.2e1")), 42);
  EXPECT_EQ(anthropicIntValue(json::RawMessage("-7")), -7);
  EXPECT_EQ(anthropicIntValue(json::RawMessage("4.5")), std::nullopt);
  EXPECT_EQ(anthropicIntValue(json::RawMessage("\"4.5\"")), std::nullopt);
  EXPECT_EQ(anthropicIntValue(json::RawMessage("true")), std::nullopt);
  EXPECT_EQ(anthropicIntValue(json::RawMessage("null")), std::nullopt);
  // Whole numbers beyond 64 bits are not integers; converting them would be undefined.
  EXPECT_EQ(anthropicIntValue(json::RawMessage("-9.223372036854775808e18")), INT64_MIN);
  for (const char* out_of_range : {"9.223372036854775808e18", "1e300", "-1e19", "-1e300"}) {
    EXPECT_EQ(anthropicIntValue(json::RawMessage(out_of_range)), std::nullopt) << out_of_range;
  }
  // A huge budget or token limit is then no budget or limit at all.
  anthropicBody body;
  body["thinking"] = json::RawMessage(R"({"type":"enabled","budget_tokens":1e300})");
  body["max_tokens"] = json::RawMessage("1e300");
  ASSERT_FALSE(normalizeCustomAnthropicThinking(&body, 4096));
  // The limit falls back to 4096 and the budget counts as absent, so neither number is rewritten.
  EXPECT_EQ(BodyJSON(body),
            R"({"max_tokens":1e300,"thinking":{"type":"enabled","budget_tokens":1e300}})");
}

// A NaN temperature is sent as nothing else: the body cannot be encoded, unless a custom
// model's thinking settings remove the temperature first.
TEST(AnthropicRequestTest, NaNTemperature) {
  anthropicBody body;
  // The range check does not catch NaN, so this call succeeds and the failure shows only when the
  // body is encoded.
  ASSERT_FALSE(applyAnthropicOptions(&body, {}, std::nan("")));
  EXPECT_FALSE(json::Marshal(body).ok());
  body["thinking"] = json::RawMessage(R"({"type":"enabled","budget_tokens":2000})");
  ASSERT_FALSE(normalizeCustomAnthropicThinking(&body, 4096));
  EXPECT_EQ(BodyJSON(body), R"({"thinking":{"type":"enabled","budget_tokens":2000}})");
}

TEST(AnthropicRequestTest, CacheMarkers) {
  // The marker is pasted in as raw JSON, which lets a case pass a string or a wrong type in place
  // of an object.
  auto text = [](std::string marker) {
    return R"({"type":"text","text":"x","cache_control":)" + marker + "}";
  };
  // The system member is plain text here, so each body built this way also shows that a system
  // without blocks is accepted.
  auto body = [](std::vector<std::string> blocks) {
    std::string content;
    for (const std::string& b : blocks) content += (content.empty() ? "" : ",") + b;
    return R"({"system":"plain","messages":[{"role":"user","content":[)" + content + "]}]}";
  };
  // Without a ttl the marker counts as 5m, so it must not come before m1h.
  const std::string m5 = R"({"type":"ephemeral"})";
  const std::string m1h = R"({"type":"ephemeral","ttl":"1h"})";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"four pass", body({text(m5), text(m5), text(m5), text(m5)}), "ok"},
      {"five fail", body({text(m5), text(m5), text(m5), text(m5), text(m5)}),
       "anthropic protocol: cache breakpoint limit exceeded"},
      {"1h then 5m", body({text(m1h), text(m5)}), "ok"},
      {"5m then 1h", body({text(R"({"type":"ephemeral","ttl":"5m"})"), text(m1h)}),
       "anthropic protocol: 1h cache must precede 5m cache"},
      {"bad ttl", body({text(R"({"type":"ephemeral","ttl":"10m"})")}),
       "anthropic protocol: invalid cache_control"},
      {"bad type", body({text(R"({"type":"persistent"})")}),
       "anthropic protocol: invalid cache_control"},
      {"not an object", body({text(R"("ephemeral")")}),
       "anthropic protocol: invalid cache_control"},
      {"on thinking",
       body({R"({"type":"thinking","thinking":"t","signature":"s","cache_control":)" + m5 + "}"}),
       "anthropic protocol: content block cannot be cached"},
      {"on empty text", body({R"({"type":"text","text":"","cache_control":)" + m5 + "}"}),
       "anthropic protocol: content block cannot be cached"},
      {"inside tool result",
       body({R"({"type":"tool_result","tool_use_id":"a","content":[)" + text(m5) + "]}"}),
       "anthropic protocol: cache marker must be on tool_result, not its children"},
      {"on tool result",
       body({R"({"type":"tool_result","tool_use_id":"a","content":"r","cache_control":)" + m5 +
             "}"}),
       "ok"},
      {"tools and system count too",
       R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral","ttl":"5m"}}],)"
       R"("system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral","ttl":"1h"}}]})",
       "anthropic protocol: 1h cache must precede 5m cache"},
      {"not an object", "[]", "anthropic protocol: invalid request"},
  };
  // The case name is printed on a mismatch, as the bodies alone are hard to tell apart.
  for (const Case& c : cases) EXPECT_EQ(ErrText(validateAnthropicCache(c.body)), c.want) << c.name;
}

}  // namespace
}  // namespace quelt::provider
