// Tool call ids and tool images in replayed history.
//
// An assistant message keeps the provider's own form of its reply (RawAssistant) so the next
// request can send it back unchanged. When the turn loop renames a repeated tool call id, the
// raw form must carry the new ids too; when tools return images, the chat completions format
// cannot hold them inside a "tool" message, so they move into a "user" message after the block
// of tool results.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/json_types.h"
#include "provider/message.h"

namespace quelt::provider {

// raw (an OpenAI-style assistant message) with its "tool_calls" replaced by calls, members in
// byte order of their names; empty when raw is not a JSON object.
json::RawMessage RawAssistantWithToolCalls(const json::RawMessage& raw,
                                           const std::vector<ToolCall>& calls);

// raw rewritten for protocol so that its tool calls carry the ids of calls (the reply's calls,
// in the order of the raw form); ok false when it cannot be rewritten, in which case the caller
// keeps the reply as it was. Empty raw data is returned unchanged.
std::pair<json::RawMessage, bool> RawAssistantWithToolCallIDs(const json::RawMessage& raw,
                                                              std::string_view protocol,
                                                              const std::vector<ToolCall>& calls);

// An Anthropic assistant message with its tool-use blocks given the ids of calls, matched by
// position and name; other blocks stay byte for byte.
std::pair<json::RawMessage, bool> anthropicRawWithToolUseIDs(const json::RawMessage& raw,
                                                             const std::vector<ToolCall>& calls);

// The history with the images of tool results moved into "user" messages, each placed after the
// complete block of results answering one assistant message and led by a marker text saying the
// images are tool output. Tool messages lose their result parts. Images of a block whose calls
// are not all answered are not sent.
std::vector<Message> projectOpenAIToolImages(const std::vector<Message>& messages);

}  // namespace quelt::provider
