// Whether a run of a schedule counts as stopped by the user: the app server refuses to continue
// such a run and ends it.
#pragma once

#include <cstdint>
#include <string_view>

#include "tools/schedule_records.h"

namespace quelt::desktop {

// True when the run (session, run id, start in epoch milliseconds) is an occurrence of the
// schedule that started no later than the schedule was closed (disabled, archived or stopped).
// An open schedule (enabled, not archived, no stopped_at) stops nothing. Works on the copy given;
// takes no lock.
bool ScheduleRunStopped(std::string_view session_id, std::string_view run_id, int64_t run_start,
                        const tools::Schedule& schedule);

}  // namespace quelt::desktop
