// Keeping a conversation's tool calls valid for the next request.
//
// A provider needs every tool call of an assistant message answered by exactly one tool result,
// and call ids unique across the history. Models break both: they write arguments that are not
// JSON, reuse the ids of earlier calls, and runs stop between a call and its result. These pure
// functions detect and repair that; none keeps state or changes its inputs, so any task that owns
// its message list may call them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "provider/message.h"

namespace quelt::agent {

// The result that stands in for a call whose result never came.
inline constexpr std::string_view kInterruptedToolResultText =
    "(aborted: execution was interrupted before the tool returned)";

// The arguments given to a malformed call when its sanitized form cannot be written.
inline constexpr std::string_view kMalformedToolCallFallbackArguments =
    "{\"_malformed_tool_call\":true}";

// Whether a tool-result message reports a failure: the error flag, else the boolean "is_error"
// metadata (which wins over the content either way), else a content that begins "[tool_error]",
// or whose first line is the cancel or time-out line of the tool batch.
bool toolMessageFailed(const provider::Message& m);

// Why arguments are not a usable JSON object; empty when they are ("{}" is).
Error toolArgumentsError(std::string_view arguments);

// Whether any call's arguments fail toolArgumentsError.
bool hasMalformedToolCall(const std::vector<provider::ToolCall>& calls);

// A copy of calls with every malformed call's arguments replaced by the sanitized object, the
// error of the first malformed call (empty when all are well formed) and that call as received.
std::tuple<std::vector<provider::ToolCall>, Error, provider::ToolCall> sanitizeMalformedToolCalls(
    const std::vector<provider::ToolCall>& calls);

// calls with the arguments of every call whose id is id rewritten to the sanitized object of raw
// (trimmed) and parse_error.
std::vector<provider::ToolCall> sanitizedToolCallsWithError(std::vector<provider::ToolCall> calls,
                                                            std::string_view id,
                                                            std::string_view raw,
                                                            const Error& parse_error);

// A text for the model that shows where arguments stopped being JSON.
std::string describeMalformedArguments(std::string_view arguments, const Error& parse_error);

// The user-visible text that ends a run after count malformed replies in a row, in language.
std::string malformedToolCallMessage(std::string_view language, int count);

// messages rebuilt so that each assistant call is directly followed by its one result (a
// synthesized interrupted result where none exists), and whether that differs from messages.
// Run before every request: a caller that moves its list in gets a valid transcript back
// without any message copied.
std::pair<std::vector<provider::Message>, bool> normalizeToolCallTranscript(
    std::vector<provider::Message> messages);

// reply with the ids of its calls that collide with the history's (or repeat within the reply)
// renamed to "<id>_<n>", and the changes as "old -> new". When the raw payload cannot be
// rewritten with the new ids, the reply is kept as received and no change is reported.
std::pair<provider::Response, std::vector<std::string>> uniqueReplyToolCallIDs(
    const std::vector<provider::Message>& history, const provider::Response& reply);

}  // namespace quelt::agent
