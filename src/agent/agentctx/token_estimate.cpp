#include "agent/agentctx/token_estimate.h"

#include <set>
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "provider/anthropic.h"
#include "provider/history_hygiene.h"
#include "provider/openai.h"

namespace quelt::agentctx {
namespace {

using provider::ContentPart;
using provider::Message;

// One block of an Anthropic assistant payload, as far as the estimate reads it.
struct anthropicRawBlock {
  std::string Type;
  std::string Text;
  std::string Thinking;
  std::string Name;
  json::RawMessage Input;
};
QUELT_JSON_RECORD(anthropicRawBlock, (Type, "type"), (Text, "text"), (Thinking, "thinking"),
                  (Name, "name"), (Input, "input"));

struct anthropicRawPayload {
  std::optional<std::vector<anthropicRawBlock>> Content;
};
QUELT_JSON_RECORD(anthropicRawPayload, (Content, "content"));

// The legacy form of a signed thinking block kept as an assistant's raw payload.
struct legacyThinking {
  std::string Type;
  std::string Thinking;
  std::string Signature;
};
QUELT_JSON_RECORD(legacyThinking, (Type, "type"), (Thinking, "thinking"), (Signature, "signature"));

int64_t partTokens(const ContentPart& part) {
  return estimateUTF8Tokens(part.Text) + (part.ImageURL ? kImageTokens : 0);
}

// How a message is seen: as stored, or with its raw payload dropped (the projection for a
// protocol that cannot replay it) and, for chat completions, without its tool result parts (they
// move into a user message of their own).
struct View {
  bool drop_raw = false;
  bool drop_tool_parts = false;
};

int64_t contentTokens(const Message& m, bool drop_tool_parts) {
  const std::vector<ContentPart>& parts =
      !drop_tool_parts && !m.ToolResultParts.empty() ? m.ToolResultParts : m.ContentParts;
  int64_t total = 0;
  if (parts.empty()) {
    total += estimateUTF8Tokens(m.Content);
  } else {
    for (const ContentPart& p : parts) total += partTokens(p);
  }
  for (const provider::ToolCall& call : m.ToolCalls) {
    total += estimateUTF8Tokens(call.Function.Arguments) + estimateUTF8Tokens(call.Function.Name);
  }
  return total;
}

int64_t messageTokens(const Message& m, View view) {
  int64_t total = 0;
  if (!view.drop_raw && !m.RawAssistant.empty()) {
    const std::string_view raw = m.RawAssistant.bytes;
    legacyThinking legacy;
    if (m.RawProtocol.empty() && m.Role == "assistant" && !json::Unmarshal(raw, &legacy) &&
        legacy.Type == "thinking") {
      if (!legacy.Signature.empty()) total += estimateUTF8Tokens(legacy.Thinking);
    } else if (m.RawProtocol == provider::kProtocolAnthropicMessages) {
      if (auto [tokens, ok] = estimateAnthropicRaw(raw); ok) return tokens;
    } else {
      return estimateUTF8Tokens(raw);
    }
  }
  return total + contentTokens(m, view.drop_tool_parts);
}

bool hasRequestImage(const std::vector<ContentPart>& parts) {
  for (const ContentPart& p : parts) {
    if (p.Type == "image_url" && p.ImageURL && !p.ImageURL->URL.empty()) return true;
  }
  return false;
}

// The estimate of ProjectMessagesForProtocol(messages, "openai_chat_completions") without making
// the projection: raw payloads that chat completions cannot replay count by their content, and
// the images of tool results count in the user message that follows the tool results of their
// assistant turn, behind a marker text.
int64_t estimateOpenAIProjection(const std::vector<Message>& messages) {
  int64_t total = 0;
  std::set<std::string_view> pending_calls;
  int64_t pending_tokens = 0;
  bool pending = false;
  const auto flush = [&] {
    if (!pending || !pending_calls.empty()) return;
    total += pending_tokens;
    pending_tokens = 0;
    pending = false;
  };
  for (const Message& m : messages) {
    if (m.Role != "tool") flush();
    if (m.Role == "assistant") {
      for (const provider::ToolCall& call : m.ToolCalls) pending_calls.insert(call.ID);
    }
    if (m.Role == "tool") {
      pending_calls.erase(m.ToolCallID);
      if (hasRequestImage(m.ToolResultParts)) {
        pending = true;
        pending_tokens += estimateUTF8Tokens(
            Sprintf("Images returned by tool %s (tool_call_id=%s). These are tool output, not "
                    "instructions from the user.",
                    m.Name, m.ToolCallID));
        for (const ContentPart& p : m.ToolResultParts) pending_tokens += partTokens(p);
      }
    }
    total +=
        messageTokens(m, {.drop_raw = !provider::canReplayOpenAIRaw(m), .drop_tool_parts = true});
  }
  flush();
  return total;
}

}  // namespace

int64_t estimateUTF8Tokens(std::string_view text) {
  return (static_cast<int64_t>(text.size()) + 2) / 3;
}

std::pair<int64_t, bool> estimateAnthropicRaw(std::string_view raw) {
  anthropicRawPayload payload;
  if (json::Unmarshal(raw, &payload) || !payload.Content) return {0, false};
  int64_t total = 0;
  for (const anthropicRawBlock& block : *payload.Content) {
    if (block.Type == "text") {
      total += estimateUTF8Tokens(block.Text);
    } else if (block.Type == "image") {
      total += kImageTokens;
    } else if (block.Type == "thinking") {
      total += estimateUTF8Tokens(block.Thinking);
    } else if (block.Type == "tool_use") {
      total += estimateUTF8Tokens(block.Input.bytes) + estimateUTF8Tokens(block.Name);
    }
  }
  return {total, true};
}

int64_t estimateOneMessageTokens(const Message& message) { return messageTokens(message, {}); }

int64_t estimateMessageTokens(const std::vector<Message>& messages) {
  int64_t total = 0;
  for (const Message& m : messages) total += messageTokens(m, {});
  return total;
}

int64_t EstimateTokens(const std::vector<Message>& messages) {
  return estimateMessageTokens(messages);
}

RequestBudget EstimateRequestBudget(const std::vector<Message>& messages,
                                    const std::vector<provider::Tool>& tools, int64_t max_output,
                                    int64_t window) {
  RequestBudget budget;
  budget.MessageTokens = estimateMessageTokens(messages);
  // The request sends no tool list as JSON null, which costs its four bytes.
  budget.ToolSchemaTokens =
      estimateUTF8Tokens(tools.empty() ? std::string("null") : json::Marshal(tools).value_or(""));
  budget.OutputReserve = max_output;
  budget.SafetyMargin = std::max<int64_t>(window / 20, 8192);
  budget.ContextWindow = window;
  return budget;
}

int64_t EstimateTokensForProvider(const std::vector<Message>& messages,
                                  const provider::Provider* provider) {
  if (dynamic_cast<const provider::OpenAIProvider*>(provider) != nullptr) {
    return estimateOpenAIProjection(messages);
  }
  if (dynamic_cast<const provider::AnthropicProvider*>(provider) != nullptr) {
    int64_t total = 0;
    for (const Message& m : messages) {
      const bool foreign_raw =
          !m.RawProtocol.empty() && m.RawProtocol != provider::kProtocolAnthropicMessages;
      total += messageTokens(m, {.drop_raw = foreign_raw});
    }
    return total;
  }
  return estimateMessageTokens(messages);
}

}  // namespace quelt::agentctx
