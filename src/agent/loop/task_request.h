// What counts as the user's real request, and where the current task begins.
//
// The loop keeps the model on the latest substantive user request. Many user-role messages are
// not that: reminders the loop wrote, conversation summaries, notices the system writes in the
// user's name (a background task finished, a goal continues) and skill reminders. The progress
// guard, the task reminders and the approval resume share this one definition.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace quelt::agent {

// The text of a user message that counts as its request: the text parts (leaving out attachment
// display tags and unclosed "<attachment-ref " parts) joined by line feeds, or the content; with
// attachment reference elements and the attachment-references block removed, and trimmed.
std::string userTaskText(const provider::Message& m);

// A notice the system writes in the user's name: a finished background task or an automatic
// goal continuation.
bool isSyntheticContinuationText(std::string_view text);

// Whether m is a real user request.
bool isTaskRequest(const provider::Message& m);

// The position just after the latest real request in history; 0 when there is none. The bound
// request is the message just before it.
size_t taskHistoryStart(const std::vector<provider::Message>& history);

}  // namespace quelt::agent
