// The history entries front ends show for stored messages: which messages have one, the shape of
// each (user, tool result, assistant), the display text and attachments of a user message, the
// cut of long tool output, and the notices of replies that failed or stopped early. This is also
// the system's one definition of a visible message: history windows, edits, forks and content
// search all count what these functions project.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"

namespace quelt::agent {

inline constexpr int kHistoryToolResultLimit = 12000;
inline constexpr int kHistoryToolArgumentsLimit = 6000;

// The entry of one stored message; none for a message that is not shown. interrupted marks an
// assistant reply that a visible steering message followed.
std::optional<json::Value> webChatEntry(bool interrupted, const provider::Message& message);
// The text and attachments the user saw for a user message.
std::pair<std::string, std::vector<protocol::Attachment>> userMessageDisplay(
    const provider::Message& message);
// Whether messages[index] is a steering message the user saw.
bool nextMessageIsVisibleSteer(const std::vector<provider::Message>& messages, size_t index);
bool isVisibleSteer(const provider::Message& message);
// The text shown for a tool result.
std::string toolHistoryText(const provider::Message& message);
// The text cut to limit characters with a notice of the original length, when it is longer.
std::string truncateHistoricalText(std::string_view text, int limit);
std::vector<protocol::EditedFile> metadataEditedFiles(const provider::Message& message);
std::vector<protocol::Attachment> metadataDisplayAttachments(const provider::Message& message);
// The assistant's stored content with the notice of its outcome appended, if any.
std::string assistantReplyText(const provider::Message& message);
// A visible user message: not hidden, and with display text or attachments.
bool isVisibleUserMessage(const provider::Message& message);
// The role and text of a message as search reads it; none for messages search passes over.
std::optional<std::pair<std::string, std::string>> searchableChatText(
    const provider::Message& message);
// The boolean under key in the message's metadata; false when absent or of another type.
bool metadataBool(const provider::Message& message, std::string_view key);

}  // namespace quelt::agent
