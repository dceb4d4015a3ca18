// now: the current time where the run's commands execute.
//
// A run on a cloud computer reports the cloud zone (TZ of the service, Asia/Shanghai by default);
// a local run reports the process's local zone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

// Registers now in the core module as a read-only tool.
void RegisterNow(Registry& registry);

// The time zone name of cloud executions: TZ trimmed when it is not empty, else "Asia/Shanghai".
// TZ is read once per process.
std::string CloudTimeZone();
// The same rule for a given TZ value (absent: TZ is not set).
std::string cloudTimeZoneFor(std::optional<std::string_view> tz);

// "+08:00", "-03:30", "+00:00" for an offset east of UTC in seconds.
std::string formatUTCOffset(int offset_seconds);

// The handler of now with its sources passed in: the clock, and the zone name used when the call
// runs on a cloud computer (UTC when that name cannot be loaded).
ToolFunc nowHandler(std::function<Time()> clock, std::string cloud_zone);

}  // namespace quelt::tools
