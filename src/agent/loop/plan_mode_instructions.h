// The instructions of a planning turn, sent as a system message after the agent instructions
// while plan mode is on. The shorter reminder that repeats in the history is a persistent
// reminder.
#pragma once

#include <string_view>

namespace quelt::agent {

extern const std::string_view planModeInstructions;

}  // namespace quelt::agent
