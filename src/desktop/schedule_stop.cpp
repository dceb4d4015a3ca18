/*
 * Looks for the run as the active one, then in the history, then as the last session, and compares
 * its start with the stop time.
 */
#include "desktop/schedule_stop.h"

#include <algorithm>

#include "desktop/schedule_retry.h"

namespace quelt::desktop {

bool ScheduleRunStopped(std::string_view session_id, std::string_view run_id, int64_t run_start,
                        const tools::Schedule& s) {
  int64_t cutoff = s.StoppedAt;
  if (cutoff == 0) {
    if (s.Enabled && !scheduleArchived(s)) return false;
    // Without a recorded stop, the latest known activity stands in for it.
    cutoff = std::max({s.UpdatedAt, s.ActiveStartedAt, s.LastRunAt});
  }
  if (!s.ActiveRunID.empty() && session_id == s.ActiveSessionID && run_id == s.ActiveRunID) {
    return scheduleArchived(s) || s.ActiveStartedAt <= cutoff;
  }
  bool session_known = false;
  for (const tools::ScheduleRun& entry : s.RunHistory) {
    if (entry.SessionID != session_id) continue;
    if (!entry.RunID.empty() && entry.RunID != run_id) {
      // Same session but another run: keep searching, and rule out the last-session fallback
      // below.
      session_known = true;
      continue;
    }
    if (entry.RunID.empty() && run_start > cutoff) continue;
    return entry.StartedAt <= cutoff;
  }
  if (session_known) return false;
  return !session_id.empty() && session_id == s.LastRunSessionID && run_start <= cutoff &&
         s.LastRunAt <= cutoff;
}

}  // namespace quelt::desktop
