// Repairs of a conversation's transcript around user turns.
#pragma once

#include <string_view>

#include "base/context.h"
#include "session/session.h"

namespace quelt::agent {

// The result given to a tool call that never returned.
inline constexpr std::string_view kOrphanToolResultText =
    "(stopped — execution was interrupted before the tool returned)";

// Gives every tool call of the last assistant message with tool calls that has no result yet a
// "tool" message with the stopped text, in call order, so that the next request to the model is
// well formed. Run when a user turn ends, unless the process itself was interrupted. Does nothing
// for a null session or an unreadable history; an append that fails is passed over.
void padOrphanToolResults(const Context& ctx, session::Session* session);

}  // namespace quelt::agent
