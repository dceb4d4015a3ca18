/*
 * Answers questions about conversation records: their plain text, metadata strings, cached tokens
 * and what a finish reason means. The functions only read their record and turn absent or unusable
 * data into an empty string, zero or false. The record codecs are instantiated at the end.
 */
#include "provider/message.h"

#include "base/strings.h"

namespace quelt::provider {

std::string Message::TextContent() const {
  if (!Content.empty()) return Content;
  std::string out;
  bool first = true;
  for (const ContentPart& part : ContentParts) {
    // Skipped parts leave first untouched, so they add no separator: "a", an empty part and "b"
    // give "a", one line feed, "b".
    if (part.Type != "text" || part.Text.empty()) continue;
    if (!first) out.push_back('\n');
    first = false;
    out += part.Text;
  }
  return out;
}

std::string Message::MetadataString(std::string_view key) const {
  auto it = Metadata.find(std::string(key));
  if (it == Metadata.end()) return "";
  std::string value;
  // Unmarshal returns an error that is true on failure.
  if (json::Unmarshal(it->second.bytes, &value)) return "";
  return value;
}

int64_t CachedTokens(const Usage& usage) {
  if (usage.CacheTokens > 0) return usage.CacheTokens;
  return usage.PromptTokensDetails ? usage.PromptTokensDetails->CachedTokens : 0;
}

int64_t CachedTokens(const std::optional<Usage>& usage) { return usage ? CachedTokens(*usage) : 0; }

bool Response::Truncated() const {
  // Normalised first, so " MAX_TOKENS " also counts.
  const std::string reason = AsciiLower(TrimSpace(FinishReason));
  return reason == "length" || reason == "max_tokens" || reason == "max_output_tokens" ||
         reason == "model_context_window_exceeded";
}

bool Response::HasToolCalls() const {
  if (RawProtocol == kProtocolAnthropicMessages) {
    // Compared exactly, unlike in Truncated.
    return FinishReason == "tool_use" && !Extras.contains("unsupported_content") &&
           !ToolCalls.empty();
  }
  return !ToolCalls.empty();
}

// The JSON codecs of the records in "provider/message.h", compiled once here.
QUELT_JSON_INSTANTIATE(CacheControl);
QUELT_JSON_INSTANTIATE(ImageURL);
QUELT_JSON_INSTANTIATE(ContentPart);
QUELT_JSON_INSTANTIATE(FunctionCall);
QUELT_JSON_INSTANTIATE(ToolCall);
QUELT_JSON_INSTANTIATE(Message);
QUELT_JSON_INSTANTIATE(ToolFunction);
QUELT_JSON_INSTANTIATE(AnthropicToolOptions);
QUELT_JSON_INSTANTIATE(Tool);
QUELT_JSON_INSTANTIATE(PromptTokenDetails);
QUELT_JSON_INSTANTIATE(Usage);

}  // namespace quelt::provider
