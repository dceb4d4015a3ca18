// The tool-call pairing rules every compaction path shares: where a history may be split without
// separating a tool-call batch from its results, and the repair after a summary so that every
// call has a result and no result is left without its call.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace quelt::agentctx {

// The placeholder result of a call whose real result was summarised away.
inline constexpr std::string_view kOrphanCallPlaceholder =
    "[Result from earlier — see conversation summary above]";

// cutoff moved back to the assistant message that opened the run of tool calls still unanswered
// at cutoff, so that batch stays whole in the kept tail; cutoff itself when nothing is pending.
// A cutoff of 0 or less is returned unchanged.
int64_t completeToolBoundary(const std::vector<provider::Message>& messages, int64_t cutoff);

// A new list without the tool results whose call is in no message, and with a placeholder result
// (directly after its assistant message) for every call that has none. Tool results without a
// call id stay.
std::vector<provider::Message> fixOrphanPairsInMessages(
    const std::vector<provider::Message>& messages);

}  // namespace quelt::agentctx
