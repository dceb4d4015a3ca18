/*
 * Makes stored conversation history fit to send again. One path copies the messages for a target
 * protocol and clears raw answers that cannot be replayed there; the other replaces Anthropic
 * answers holding unsupported blocks and drops the tool results that depended on them. Raw answers
 * are parsed into small records that hold only the members each check needs.
 */
#include "provider/history_hygiene.h"

#include <array>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "provider/tool_history.h"

namespace quelt::provider {
namespace {

// A block of any other type, or with an empty one, gets its whole answer quarantined.
constexpr std::array<std::string_view, 5> kReplayableAnthropicBlocks = {
    "text", "image", "thinking", "tool_use", "redacted_thinking"};

struct TypedBlock {
  std::string Type;
  std::string ID;
};
QUELT_JSON_RECORD(TypedBlock, (Type, "type"), (ID, "id"));

// Type is read as well because the raw value may itself be a single thinking block.
struct BlockList {
  std::string Type;
  std::vector<TypedBlock> Content;
};
QUELT_JSON_RECORD(BlockList, (Type, "type"), (Content, "content"));

struct ContentOnly {
  std::vector<TypedBlock> Content;
};
QUELT_JSON_RECORD(ContentOnly, (Content, "content"));

struct RoleAndType {
  std::string Role;
  std::string Type;
};
QUELT_JSON_RECORD(RoleAndType, (Role, "role"), (Type, "type"));

// Looks only at the first character after white space; json::Unmarshal still has to accept the
// rest.
bool IsObjectText(std::string_view raw) { return TrimSpace(raw).starts_with('{'); }

bool IsThinkingType(std::string_view type) {
  return type == "thinking" || type == "redacted_thinking";
}

bool Replayable(std::string_view type) {
  for (std::string_view t : kReplayableAnthropicBlocks) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

std::vector<Message> CloneMessages(const std::vector<Message>& messages) {
  // Every member of a Message is held by value (raw JSON as bytes, metadata as raw JSON values),
  // so a copy shares nothing with its source.
  return messages;
}

std::vector<Message> ProjectMessagesForProtocol(const std::vector<Message>& messages,
                                                std::string_view protocol) {
  std::vector<Message> out = CloneMessages(messages);
  if (protocol == kProtocolAnthropicMessages) {
    for (Message& m : out) {
      // An untagged raw answer is kept; only another protocol's tag clears it.
      if (!m.RawProtocol.empty() && m.RawProtocol != kProtocolAnthropicMessages) InvalidateRaw(m);
    }
    return out;
  }
  if (protocol == kProtocolOpenAIChatCompletions) {
    for (Message& m : out) {
      // Runs before the image projection, which then sees only replayable raw answers.
      if (!canReplayOpenAIRaw(m)) InvalidateRaw(m);
    }
    return projectOpenAIToolImages(out);
  }
  return out;
}

void InvalidateRaw(Message& m) {
  // Answer and tag go together, so no tag outlives its raw answer.
  m.RawAssistant = json::RawMessage();
  m.RawProtocol.clear();
}

bool canReplayOpenAIRaw(const Message& m) {
  // A tag settles the matter; only untagged answers are judged by shape. {"role":"assistant"}
  // passes, but adding "type":"message" makes it fail.
  if (!m.RawProtocol.empty()) return m.RawProtocol == kProtocolOpenAIChatCompletions;
  RoleAndType head;
  if (m.RawAssistant.empty() || !IsObjectText(m.RawAssistant.bytes) ||
      json::Unmarshal(m.RawAssistant.bytes, &head)) {
    return false;
  }
  return head.Role == "assistant" && head.Type.empty();
}

// Goes by block type alone and ignores RawProtocol.
bool HasSignedThinking(const Message& m) {
  BlockList raw;
  if (m.RawAssistant.empty() || !IsObjectText(m.RawAssistant.bytes) ||
      json::Unmarshal(m.RawAssistant.bytes, &raw)) {
    return false;
  }
  if (IsThinkingType(raw.Type)) return true;
  for (const TypedBlock& block : raw.Content) {
    if (IsThinkingType(block.Type)) return true;
  }
  return false;
}

std::pair<std::vector<Message>, bool> QuarantineUnsupportedAnthropicHistory(
    std::vector<Message> messages) {
  std::set<size_t> quarantined;
  std::set<std::string> dropped_calls;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    if (m.Role != "assistant" || m.RawProtocol != kProtocolAnthropicMessages) continue;
    ContentOnly raw;
    // Unmarshal yields an error, so true means failure; an unreadable answer stays as it is.
    if (!IsObjectText(m.RawAssistant.bytes) || json::Unmarshal(m.RawAssistant.bytes, &raw)) {
      continue;
    }
    bool unsupported = false;
    for (const TypedBlock& block : raw.Content) {
      if (!Replayable(block.Type)) unsupported = true;
    }
    if (!unsupported) continue;
    quarantined.insert(i);
    for (const TypedBlock& block : raw.Content) {
      if (block.Type == "tool_use") dropped_calls.insert(block.ID);
    }
    // Collects ids from the parsed calls too, so a result matching either source is dropped.
    for (const ToolCall& call : m.ToolCalls) dropped_calls.insert(call.ID);
  }
  if (quarantined.empty()) return {std::move(messages), false};

  std::vector<Message> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    Message& m = messages[i];
    if (quarantined.contains(i)) {
      // Holds the answer's place and time, so the turns around it keep their order.
      Message placeholder;
      placeholder.Role = "assistant";
      placeholder.Content = std::string(kQuarantinedAnswerText);
      placeholder.Timestamp = m.Timestamp;
      out.push_back(std::move(placeholder));
    } else if (m.Role == "tool" && dropped_calls.contains(m.ToolCallID)) {
      // Its call is gone, so the result would answer nothing: user, quarantined call t1, result
      // t1, user becomes user, placeholder, user.
      continue;
    } else {
      out.push_back(std::move(m));
    }
  }
  return {std::move(out), true};
}

}  // namespace quelt::provider
