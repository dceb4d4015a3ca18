// The tool results already recorded for one assistant message's calls.
//
// A batch's results follow its assistant message and end at the next assistant message. The
// approval resume, the progress guard and the task-scope rules all ask which of a batch's calls
// already have a result there.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "provider/message.h"

namespace quelt::agent {

// From the message after position up to the next assistant message, the first tool message per
// id answering one of calls, by call id. Pointers into messages.
std::map<std::string, const provider::Message*> existingApprovalBatchResults(
    const std::vector<provider::Message>& messages, size_t position,
    const std::vector<provider::ToolCall>& calls);

}  // namespace quelt::agent
