/*
 * Fills in and checks parts of an Anthropic Messages request, held as a map from member name to
 * raw JSON. Temperature and tools are written first; the thinking step then edits the same map, so
 * it has to run after the temperature is set or that member would stay beside the thinking
 * setting. The cache check works on encoded text instead: it parses the body again and walks its
 * blocks with one CacheCheck, whose limits apply across the whole request. Refusals come back as
 * protocol errors, while the thinking step returns success on every path.
 */
#include "provider/anthropic_request.h"

#include <cmath>
#include <set>
#include <utility>

#include "base/strconv.h"
#include "base/strings.h"
#include "provider/anthropic_encode.h"

namespace quelt::provider {

namespace {

// Tells the kind of a JSON value without parsing it, such as '[' for an array. Blank input gives
// '\0', which matches no kind tested here.
char FirstByte(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  return t.empty() ? '\0' : t.front();
}

// Looks at one character only, so callers still have to check the result of the conversion that
// follows.
bool IsNumber(std::string_view raw) {
  char c = FirstByte(raw);
  return c == '-' || (c >= '0' && c <= '9');
}

std::optional<double> NumberValue(const json::RawMessage& raw) {
  if (!IsNumber(raw.bytes)) return std::nullopt;
  Result<double> v = json::Number(std::string(TrimSpace(raw.bytes))).Float64();
  if (!v.ok()) return std::nullopt;
  return *v;
}

// The JSON of v. A NaN has none: it is kept as its name, which the encoder refuses, so the body
// fails to encode as a whole ("request cannot be encoded") unless a later step removes it.
json::RawMessage FloatJSON(double v) {
  Result<std::string> out = json::Marshal(v);
  return json::RawMessage(out.ok() ? std::move(out).value() : "NaN");
}

// v as a 64-bit integer when it is a whole number in range; converting anything else is
// undefined.
std::optional<int64_t> WholeInt64(double v) {
  // 2^63 is exact as a double, while INT64_MAX would round up to it, so the upper bound is
  // exclusive and the lower one inclusive. The negated test also turns NaN away, as comparisons
  // with it are false.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(v >= -kTwo63 && v < kTwo63) || v != std::trunc(v)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

// Tools gather in wire and are stored together once the last one passes. A refused tool does not
// undo a temperature already written to body.
Error applyAnthropicOptions(anthropicBody* body, const std::vector<Tool>& tools,
                            double temperature) {
  // NaN is not equal to 0 and passes both range comparisons, so it reaches FloatJSON.
  if (temperature != 0) {
    if (temperature < 0 || temperature > 1) return NewProtocolError("sampling value outside [0,1]");
    (*body)["temperature"] = FloatJSON(temperature);
  }
  std::vector<anthropicBlock> wire;
  std::set<std::string> names;
  for (const Tool& tool : tools) {
    const std::string& name = tool.Function.Name;
    if (tool.Type != "function" || name.empty() || names.contains(name)) {
      return NewProtocolError("invalid or duplicate client tool");
    }
    names.insert(name);
    if (!anthropicIsObject(tool.Function.Parameters.bytes)) {
      return NewProtocolError("tool schema must be an object");
    }
    anthropicBlock entry;
    entry["name"] = anthropicRawString(name);
    entry["description"] = anthropicRawString(tool.Function.Description);
    entry["input_schema"] = tool.Function.Parameters;
    if (const std::optional<AnthropicToolOptions>& options = tool.Anthropic) {
      if (!options->Type.empty()) {
        if (options->Type != "custom") return NewProtocolError("unsupported tool type");
        entry["type"] = anthropicRawString(options->Type);
      }
      if (options->CacheControl) {
        Result<std::string> marker = json::Marshal(*options->CacheControl);
        if (marker.ok()) entry["cache_control"] = json::RawMessage(std::move(marker).value());
      }
      // An unset flag writes no member, while a flag set to false is written as false.
      if (options->Strict) entry["strict"] = anthropicRawBool(*options->Strict);
      if (options->EagerInputStreaming) {
        entry["eager_input_streaming"] = anthropicRawBool(*options->EagerInputStreaming);
      }
    }
    wire.push_back(std::move(entry));
  }
  if (!wire.empty()) (*body)["tools"] = json::RawMessage(anthropicBlocksJSON(wire));
  return {};
}

std::optional<int64_t> anthropicIntValue(const json::RawMessage& value) {
  const char first = FirstByte(value.bytes);
  if (first == '"') {
    std::string text;
    if (!anthropicStringValue(value, &text)) return std::nullopt;
    // Quoted text has to be a plain decimal integer: "42" gives 42 and "4.5" gives nothing, as the
    // route through double below serves bare numbers only.
    Result<int64_t> v = ParseInt(TrimSpace(text), 10, 64);
    if (!v.ok()) return std::nullopt;
    return *v;
  }
  if (!IsNumber(value.bytes)) return std::nullopt;
  const std::string text(TrimSpace(value.bytes));
  // The integer reading comes first because a double cannot hold every whole number above 2^53:
  // 9007199254740993 would change. The double then serves forms such as 4.2e1, which gives 42.
  if (Result<int64_t> v = json::Number(text).Int64(); v.ok()) return *v;
  Result<double> d = json::Number(text).Float64();
  if (!d.ok()) return std::nullopt;
  return WholeInt64(*d);
}

Error normalizeCustomAnthropicThinking(anthropicBody* body, int64_t max_tokens) {
  auto thinking_it = body->find("thinking");
  if (thinking_it == body->end() || !anthropicIsObject(thinking_it->second.bytes)) return {};
  anthropicBlock thinking;
  if (json::Unmarshal(thinking_it->second.bytes, &thinking)) return {};
  const std::string type = anthropicStringMember(thinking, "type");
  if (type.empty() || type == "disabled") return {};

  int64_t limit = max_tokens;
  if (auto it = body->find("max_tokens"); it != body->end()) {
    std::optional<int64_t> v = anthropicIntValue(it->second);
    // A positive max_tokens in the body wins over the argument. One that cannot be read as an
    // integer, such as 1e300, leaves the argument in force.
    if (v && *v > 0) limit = *v;
  }
  if (type == "enabled") {
    std::optional<int64_t> budget;
    if (auto it = thinking.find("budget_tokens"); it != thinking.end()) {
      budget = anthropicIntValue(it->second);
    }
    // A budget of 8000 under a limit of 4096 becomes 4095. Under a limit of 1024 it would become
    // 1023, so thinking is erased and the early return keeps the sampling members. A budget below
    // 1024 or one that cannot be read is left as written.
    if (budget && *budget >= 1024 && *budget >= limit) {
      if (limit - 1 < 1024) {
        body->erase("thinking");
        return {};
      }
      thinking["budget_tokens"] = anthropicRawInt(limit - 1);
      (*body)["thinking"] = json::RawMessage(anthropicBlockJSON(thinking));
    }
  }
  // Reached for every type except an empty one or "disabled", whether or not the budget was
  // changed.
  body->erase("temperature");
  body->erase("top_k");
  if (auto it = body->find("top_p"); it != body->end()) {
    std::optional<double> top_p = NumberValue(it->second);
    if (top_p && *top_p < 0.95) body->erase(it);
  }
  return {};
}

namespace {

// The walk over every block that may carry a cache marker.
class CacheCheck {
 public:
  // Expects blocks in request order, since it appends each marker's TTL to markers_. Rules that
  // span several blocks wait for Finish.
  Error Visit(const anthropicBlock& block) {
    const std::string type = anthropicStringMember(block, "type");
    bool cacheable = type != "thinking" && type != "redacted_thinking";
    // Missing, empty or non-string text is no error in itself; the flag counts only if the block
    // also has a marker.
    if (type == "text") {
      std::string text;
      auto it = block.find("text");
      if (it == block.end() || !anthropicStringValue(it->second, &text) || text.empty()) {
        cacheable = false;
      }
    }
    if (auto it = block.find("cache_control"); it != block.end()) {
      anthropicBlock marker;
      std::string ttl;
      // The order of the chain matters: Unmarshal fills marker before its type and TTL are read.
      const bool ok = anthropicIsObject(it->second.bytes) &&
                      !json::Unmarshal(it->second.bytes, &marker) &&
                      anthropicStringMember(marker, "type") == "ephemeral" && TTLOf(marker, &ttl);
      if (!ok) return NewProtocolError("invalid cache_control");
      if (!cacheable) return NewProtocolError("content block cannot be cached");
      markers_.push_back(ttl);
    }
    if (type == "tool_result") {
      if (auto it = block.find("content"); it != block.end()) {
        if (auto inner = anthropicParseBlocks(it->second.bytes)) {
          for (const anthropicBlock& child : *inner) {
            if (child.contains("cache_control")) {
              return NewProtocolError("cache marker must be on tool_result, not its children");
            }
          }
        }
      }
    }
    return {};
  }

  // Call once all blocks are visited. The TTLs 1h, 5m pass and 5m, 1h fail, even when the two
  // markers sit in different parts of the request.
  Error Finish() const {
    if (markers_.size() > 4) return NewProtocolError("cache breakpoint limit exceeded");
    bool seen_5m = false;
    for (const std::string& ttl : markers_) {
      if (ttl == "1h" && seen_5m) return NewProtocolError("1h cache must precede 5m cache");
      seen_5m = seen_5m || ttl == "5m";
    }
    return {};
  }

 private:
  // The marker's TTL ("5m" when absent or empty); false for any other value.
  static bool TTLOf(const anthropicBlock& marker, std::string* ttl) {
    auto it = marker.find("ttl");
    if (it == marker.end()) {
      *ttl = "5m";
      return true;
    }
    if (!anthropicStringValue(it->second, ttl)) return false;
    if (ttl->empty()) *ttl = "5m";
    return *ttl == "5m" || *ttl == "1h";
  }

  // One TTL for each accepted marker, in visiting order: the size gives the breakpoint count and
  // the order serves the 1h rule.
  std::vector<std::string> markers_;
};

}  // namespace

Error validateAnthropicCache(std::string_view body) {
  anthropicBody parsed;
  if (!anthropicIsObject(body) || json::Unmarshal(body, &parsed)) {
    return NewProtocolError("invalid request");
  }
  CacheCheck check;
  auto visit_list = [&](std::string_view key) -> Error {
    auto it = parsed.find(std::string(key));
    if (it == parsed.end()) return {};
    std::optional<std::vector<anthropicBlock>> blocks = anthropicParseBlocks(it->second.bytes);
    if (!blocks) return {};
    for (const anthropicBlock& block : *blocks) QUELT_RETURN_IF_ERROR(check.Visit(block));
    return {};
  };
  // Tools, system, then messages is the order markers are compared in, whatever the key order in
  // the text. A 5m marker on a tool therefore rules out a 1h marker in system.
  QUELT_RETURN_IF_ERROR(visit_list("tools"));
  QUELT_RETURN_IF_ERROR(visit_list("system"));
  if (auto it = parsed.find("messages"); it != parsed.end()) {
    std::vector<anthropicMessage> messages;
    if (FirstByte(it->second.bytes) == '[' && !json::Unmarshal(it->second.bytes, &messages)) {
      for (const anthropicMessage& message : messages) {
        std::optional<std::vector<anthropicBlock>> blocks =
            anthropicParseBlocks(message.Content.bytes);
        if (!blocks) continue;
        for (const anthropicBlock& block : *blocks) QUELT_RETURN_IF_ERROR(check.Visit(block));
      }
    }
  }
  return check.Finish();
}

}  // namespace quelt::provider
