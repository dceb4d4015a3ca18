// The message list of every model request of the turn loop.
//
// A request is assembled from the run's LoopConfig and the turn's history: the system prompt, the
// agent instructions, a cloud workspace's project instructions, the plan-mode instructions, the
// history (edit diffs condensed, settled tool images left out, projected to the provider's wire
// protocol), the persistent reminders, the image limits and, for Anthropic, prompt-cache
// breakpoints. The history itself is never changed: the loop keeps it and sends the copy.
//
// Everything runs on the loop's task and takes no lock.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "agent/loop/loop_config.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"

namespace quelt::agent {

// The request for messages, and the reminders it carries that the caller records in the history
// (recordReminders) once the model call succeeded. Without remindersInHistory the request carries
// the whole current set and nothing is pending.
std::pair<std::vector<provider::Message>, std::vector<provider::Message>> prepareMessagesForCall(
    const LoopConfig& cfg, const std::vector<provider::Message>& messages);

// The request for messages as they are (reminders appended only without remindersInHistory).
std::vector<provider::Message> buildMessagesForCall(const LoopConfig& cfg,
                                                    const std::vector<provider::Message>& messages);

// The request for messages followed by reminders already chosen for this call: a retry of the
// same call (with fewer images, after a forced compaction) carries exactly the reminders the
// caller will record once it succeeds.
std::vector<provider::Message> buildMessagesWithPending(
    const LoopConfig& cfg, const std::vector<provider::Message>& messages,
    const std::vector<provider::Message>& pending);

// Reads a cloud workspace's AGENTS.md again into runtimeAgentInstructions (empty without a
// sandbox workspace that can read one, or for a blank file); the read error is returned as it is.
Error refreshRuntimeAgentInstructions(const Context& ctx, LoopConfig& cfg);

// Marks at most three prompt-cache breakpoints in list before history_end: the last system
// message, the newest message that can carry one, and the one just before the latest assistant
// reply below it.
void markAnthropicCacheBreakpoints(std::vector<provider::Message>& list, size_t history_end);

}  // namespace quelt::agent
