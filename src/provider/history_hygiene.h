// The rules that keep a conversation history safe to send.
//
// An assistant message may keep the raw answer of the provider that produced it (RawAssistant
// with its protocol in RawProtocol) so that a later request to the same kind of provider replays
// it exactly, thinking signatures and tool-use blocks included. These functions copy histories,
// project them onto one wire protocol (raw payloads of another protocol are dropped), clear a raw
// payload when a message's content changes, tell other components which messages hold signed
// thinking and must not be rewritten, and isolate Anthropic answers with content that cannot be
// replayed.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "provider/message.h"

namespace quelt::provider {

// The answer that replaces a quarantined Anthropic reply.
inline constexpr std::string_view kQuarantinedAnswerText =
    "[A previous model response contained unsupported content and was isolated. Its tools were "
    "not executed. The original response remains in the conversation archive.]";

// A copy that shares no mutable memory with messages.
std::vector<Message> CloneMessages(const std::vector<Message>& messages);

// A copy of messages ready for protocol: raw payloads the protocol cannot replay are dropped and,
// for chat completions, tool images move into user messages. Other protocol names give a plain
// copy.
std::vector<Message> ProjectMessagesForProtocol(const std::vector<Message>& messages,
                                                std::string_view protocol);

// Clears the raw payload of m. Whatever changes what a message says calls it, so a stale raw
// answer is never replayed in place of the changed content.
void InvalidateRaw(Message& m);

// True when m's raw payload may be sent to a chat completions endpoint.
bool canReplayOpenAIRaw(const Message& m);

// True when m's raw payload holds a thinking or redacted thinking block; such a message is never
// shortened or rewritten.
bool HasSignedThinking(const Message& m);

// The history with every Anthropic answer that holds a content block the program cannot replay
// replaced by a placeholder answer, and the tool results answering its calls left out. changed
// is false (and messages come back as they were) when nothing needed isolating.
std::pair<std::vector<Message>, bool> QuarantineUnsupportedAnthropicHistory(
    std::vector<Message> messages);

}  // namespace quelt::provider
