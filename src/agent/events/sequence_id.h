// Sequence ids: process-unique operation ids for work the agent starts on its own (background
// wake turns, goal continuations, sub-agents), where no front end supplies an id.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace quelt::agent {

// "<prefix>_<t as Unix nanoseconds>_<n>", n the process-wide counter after one more increment
// (the first id of a process ends in "_1"). Two calls never give the same id, whatever the time.
std::string timeSequenceID(std::string_view prefix, const Time& t);

}  // namespace quelt::agent
