// The last model call's token counts as the session's usage log recorded them, for sessions whose
// usage was never saved with their metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/loop/loop_config.h"

namespace quelt::agent {

// The decimal digits right after the first occurrence of marker; none when there are none or
// they do not fit 64 bits.
std::optional<int64_t> intFieldAfter(std::string_view line, std::string_view marker);
// The counts of the last per-call line of "usage.log" in dir; none without one.
std::optional<tokenUsageState> usageStateFromLog(std::string_view dir);

}  // namespace quelt::agent
