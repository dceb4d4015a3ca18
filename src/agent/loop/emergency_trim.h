// The blunt cuts of a request that summarising could not bring under its budget.
//
// When the preflight's compaction leaves a request too large, two cuts that need no model call
// remain: oversized message texts lose their middle (trimLargeMessageContent), then the history
// is cut to its newest messages (emergencyTruncateHistory), keeping a few of the user's own
// earlier requests as anchors so the model still knows what it was asked, and a reminder tells it
// that context was left out. trimMiddle is the one middle cut of a text; the task-scope reminders
// use it too.
//
// All of it is pure: input lists are never changed, a changed result is a new list, and nothing
// is stored or sent. Safe on any task.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/message.h"

namespace quelt::agent {

// Most user messages that count as anchors, those inside the kept tail included.
inline constexpr int kEmergencyAnchorPlaces = 5;
// Estimated tokens allowed for all anchors taken from the dropped part.
inline constexpr int64_t kEmergencyAnchorTokens = 10000;

inline constexpr std::string_view kEmergencyUserTruncatedMarker =
    "[user message truncated to fit emergency context budget]";
inline constexpr std::string_view kEmergencyOmittedFormat =
    "[Earlier conversation context was omitted by the harness because the request exceeded the "
    "context budget. The last %d messages are preserved below. If needed, inspect files or logs "
    "again before continuing.]";
// Openings of the messages the system writes in the user's name: a background task finished, a
// goal continues on its own.
inline constexpr std::string_view kBackgroundTaskDoneMarker =
    "[后台任务完成 · 系统自动触发，非用户消息]";
inline constexpr std::string_view kGoalAutoContinueMarker =
    "[目标自动继续 · 系统自动触发，非用户消息]";

// text shortened to at most max_bytes by cutting out its middle and putting marker, on lines of
// its own, in its place. Never splits a UTF-8 character; when the marker leaves no room, a plain
// prefix.
std::string trimMiddle(std::string_view text, int64_t max_bytes, std::string_view marker);

// Every Content longer than max_bytes trimmed in the middle, its raw payload and parts dropped.
// Messages with signed thinking and texts held only in parts are left alone. changed tells
// whether any message was cut.
std::pair<std::vector<provider::Message>, bool> trimLargeMessageContent(
    const std::vector<provider::Message>& messages, int64_t max_bytes);

// Makes the loop's synthetic reminder from a text (the request assembly's own constructor).
using SyntheticReminderFn = std::function<provider::Message(std::string_view text)>;

// The newest tail_size messages, preceded by the user anchors of the dropped part and a reminder
// that context was omitted. A list no longer than tail_size comes back unchanged. The tail may
// open with tool results whose calls were dropped; the caller repairs the transcript.
std::vector<provider::Message> emergencyTruncateHistory(
    const std::vector<provider::Message>& messages, int tail_size,
    const SyntheticReminderFn& reminder);

// The user requests of older worth keeping beside tail, oldest first: at most five distinct
// requests counting those already in tail, within 10000 estimated tokens.
std::vector<provider::Message> emergencyUserAnchors(std::span<const provider::Message> older,
                                                    std::span<const provider::Message> tail);

// A user message with text of its own: not a system reminder and not one the system wrote in the
// user's name.
bool isEmergencyUserMessage(const provider::Message& message);

// message with its text trimmed in the middle to max_tokens * 3 bytes; images are dropped.
provider::Message truncateEmergencyUserMessage(const provider::Message& message,
                                               int64_t max_tokens);

}  // namespace quelt::agent
