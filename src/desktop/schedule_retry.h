// The pure rules behind the schedule store: the normal forms of a schedule's cadence, time of day,
// time zone and permission mode, the next occurrence of a schedule, the retry delays of a failed
// attempt, the upkeep of a schedule's run history and the form in which schedules are read.
//
// They take values and return values: no state, no files, no locks. Instants are epoch
// milliseconds; 0 means none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/schedule_records.h"

namespace quelt::desktop {

// "invalid schedule time zone"; validateScheduleTimeZone wraps it with the name.
inline const Error& ErrInvalidScheduleTimeZone = *new Error(NewError("invalid schedule time zone"));

// "once", "daily" or "weekly" (trimmed, any letter case); anything else is "daily".
std::string normalizeCadence(std::string_view cadence);

// "H:M[:...]" with each of the first two parts padded with "0" to two characters; fewer than
// two parts give "09:00". Digits and ranges are not checked: nextScheduleRun reads a value that
// is not a valid time of day as 09:00.
std::string normalizeClock(std::string_view clock);

// The stored form of a permission mode: trimmed "confirm" and "readonly" stay, anything else
// (the empty text included) is "full". Callers that take a mode from outside check it first
// (tools::normalizeSchedulePermissionMode), so that a miscased mode is never widened here.
std::string normalizeStoredPermissionMode(std::string_view mode);

// The empty name (the local zone) passes; "Local" and names the zone database cannot load fail
// with ErrInvalidScheduleTimeZone: `invalid schedule time zone: "<name>"`. The name is not
// trimmed.
Error validateScheduleTimeZone(std::string_view zone);

// The next occurrence of the schedule's time of day strictly after `reference`, in its zone (the
// local zone when the zone is empty or does not load). A weekly schedule with a next_run_at keeps
// that weekday. Days are calendar days of the zone, so the wall-clock time holds across
// daylight-saving changes.
int64_t nextScheduleRun(int64_t reference, const tools::Schedule& schedule);

// The delay before retry number retry_count + 1 (60, 300 and 900 seconds), in milliseconds;
// 0 when no further retry is allowed.
int64_t scheduleRetryDelay(int64_t retry_count);
inline constexpr int64_t kMaxScheduleRetries = 3;

// One entry per session id (the first wins), session ids trimmed, empty statuses "done"; a last
// session the history lacks is put first as a "done" entry finished at last_run_at.
std::vector<tools::ScheduleRun> normalizeScheduleRunHistory(
    const std::vector<tools::ScheduleRun>& history, std::string_view last_session_id,
    int64_t last_run_at);

// The history with `run` first, replacing any older entry of its session.
std::vector<tools::ScheduleRun> appendScheduleRunHistory(
    const std::vector<tools::ScheduleRun>& history, const tools::ScheduleRun& run);

// The form in which the store lists a schedule: running while a run is active, the stored
// permission mode, the normalised history, and no next or retry time once archived.
tools::Schedule normalizeScheduleForRead(tools::Schedule schedule);

// True when the schedule is archived by either of its two fields.
inline bool scheduleArchived(const tools::Schedule& s) { return s.Archived || s.ArchivedAt > 0; }

// The time the schedule is next due: a pending retry that comes before the next regular run (or
// without one), else the next regular run; 0 when neither is set.
int64_t scheduleDueTime(const tools::Schedule& s);

}  // namespace quelt::desktop
