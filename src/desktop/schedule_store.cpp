/*
 * Turns each schedule operation into a lambda that edits the loaded list, while edit() supplies
 * the locks, the time and the save. A run lives in the Active fields: ClaimScheduleRun fills them,
 * and FinishScheduleAttempt moves them into the history and decides on a retry. The Mark
 * operations record an outcome for a schedule that has no claimed run. StoppedAt and
 * ActiveStartedAt are kept in step across these operations, because ScheduleRunStopped compares
 * them to tell a stopped run from a later one.
 */
#include "desktop/schedule_store.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/uuid.h"

namespace quelt::desktop {
namespace {

Error notFound(std::string_view id) { return Errorf("schedule not found: %s", std::string(id)); }

// The pointer refers into the list, so it must not be used after the list grows or shrinks.
Schedule* findSchedule(std::vector<Schedule>& list, std::string_view id) {
  for (Schedule& s : list) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// The latest of now, the old stop and the active run's start: a close covers the running run.
int64_t closedAt(const Schedule& s, int64_t now) {
  // The active start can lie ahead of now, since ClaimScheduleRun puts it past the old stop. With
  // a stop at 1000 and a claim at 1000 the run starts at 1001; closing at 1000 must then give
  // 1001, or the run would count as newer than the stop.
  return std::max({now, s.StoppedAt, s.ActiveStartedAt});
}

// Whether the listing's normal form changed what decides runs, so that it must be saved.
bool readFormChangedTiming(const Schedule& before, const Schedule& after) {
  // Changes to the permission mode or the run history are not compared: the listing shows them,
  // but they alone cause no write.
  return before.Status != after.Status || before.Archived != after.Archived ||
         before.ArchivedAt != after.ArchivedAt || before.NextRunAt != after.NextRunAt ||
         before.RetryAt != after.RetryAt;
}

}  // namespace

int64_t ScheduleStore::now() const { return (clock ? *clock : RealClock()).Now().UnixMilli(); }

Result<std::vector<Schedule>> ScheduleStore::load() const {
  QUELT_ASSIGN_OR_RETURN(std::string data, state->LoadSchedules());
  std::vector<Schedule> list;
  if (TrimSpace(data).empty()) return list;
  // Text that does not parse is an error rather than an empty list, so an edit stops here and
  // leaves the document as it is.
  QUELT_RETURN_IF_ERROR(json::Unmarshal(data, &list));
  return list;
}

Error ScheduleStore::save(const std::vector<Schedule>& list) const {
  QUELT_ASSIGN_OR_RETURN(std::string data, json::Marshal(list));
  data.push_back('\n');
  return state->SaveSchedules(data);
}

Error ScheduleStore::edit(const Edit& fn) {
  // The mutex is not recursive, so fn must not call another operation of a store that shares it.
  // Declared before the lock file, it is released after it.
  std::lock_guard guard(*mu);
  std::optional<File> held;
  if (lockFile) {
    QUELT_ASSIGN_OR_RETURN(File f, lockFile());
    held.emplace(std::move(f));
  }
  QUELT_ASSIGN_OR_RETURN(std::vector<Schedule> list, load());
  bool do_save = true;
  // An error from fn returns before the save, so fn may fail halfway: whatever it already changed
  // in the list is discarded.
  QUELT_RETURN_IF_ERROR(fn(list, now(), do_save));
  if (!do_save) return Error();
  return save(list);
}

Result<std::vector<Schedule>> ScheduleStore::ListSchedules(const Context& /*ctx*/) {
  std::lock_guard guard(*mu);
  auto normalise = [](std::vector<Schedule>& list) {
    bool changed = false;
    for (Schedule& s : list) {
      Schedule read = normalizeScheduleForRead(s);
      changed = changed || readFormChangedTiming(s, read);
      s = std::move(read);
    }
    return changed;
  };
  QUELT_ASSIGN_OR_RETURN(std::vector<Schedule> list, load());
  // The usual case: nothing that decides runs has changed, so the list is returned without taking
  // the lock file.
  if (!normalise(list)) return list;
  // Something to save: under the lock file, from a fresh load, so no other process's edit is
  // overwritten with this older read.
  std::optional<File> held;
  if (lockFile) {
    QUELT_ASSIGN_OR_RETURN(File f, lockFile());
    held.emplace(std::move(f));
  }
  QUELT_ASSIGN_OR_RETURN(list, load());
  // Another process may have saved the normal form since the first read; then nothing is left to
  // write.
  if (normalise(list)) QUELT_RETURN_IF_ERROR(save(list));
  return list;
}

Result<Schedule> ScheduleStore::CreateSchedule(const Context& /*ctx*/, const Schedule& input) {
  Schedule out;
  QUELT_RETURN_IF_ERROR(edit([&](std::vector<Schedule>& list, int64_t now, bool&) -> Error {
    Schedule s = input;
    s.ID = "schedule_" + NewUUIDv4().String();
    s.Title = std::string(TrimSpace(input.Title));
    if (s.Title.empty()) s.Title = "Untitled schedule";
    s.Cadence = normalizeCadence(input.Cadence);
    s.Time = normalizeClock(input.Time);
    // Only a blank zone takes the default. A given zone is kept untrimmed, so surrounding spaces
    // reach the check below.
    if (TrimSpace(input.TimeZone).empty()) s.TimeZone = defaultTimeZone;
    QUELT_RETURN_IF_ERROR(validateScheduleTimeZone(s.TimeZone));
    s.Prompt = std::string(TrimSpace(input.Prompt));
    s.PermissionMode = normalizeStoredPermissionMode(input.PermissionMode);
    // The request was copied whole, so the state of a run it may carry is reset before the
    // schedule is stored.
    s.Enabled = true;
    s.Status = "idle";
    s.RetryAt = 0;
    s.RetryCount = 0;
    s.ActiveRunID.clear();
    s.ActiveSessionID.clear();
    s.ActiveStartedAt = 0;
    s.StoppedAt = 0;
    s.CreatedAt = now;
    s.UpdatedAt = now;
    // Needs the cadence, time and zone set above. For a weekly schedule a NextRunAt in the request
    // still counts here: its weekday is the one kept.
    s.NextRunAt = nextScheduleRun(now, s);
    list.insert(list.begin(), s);
    out = std::move(s);
    return Error();
  }));
  return out;
}

Result<Schedule> ScheduleStore::UpdateSchedule(const Context& /*ctx*/, std::string_view id,
                                               const ScheduleUpdate& patch) {
  Schedule out;
  QUELT_RETURN_IF_ERROR(edit([&](std::vector<Schedule>& list, int64_t now, bool&) -> Error {
    Schedule* s = findSchedule(list, id);
    if (!s) return notFound(id);
    // The old values decide further down whether the next run has to be computed again.
    const bool was_enabled = s->Enabled;
    const std::string old_cadence = s->Cadence, old_time = s->Time, old_zone = s->TimeZone;
    // Empty fields of the patch mean "unchanged", so a title or prompt cannot be cleared this way.
    if (std::string_view t = TrimSpace(patch.Title); !t.empty()) s->Title = std::string(t);
    if (!patch.Cadence.empty()) s->Cadence = normalizeCadence(patch.Cadence);
    if (!patch.Time.empty()) s->Time = normalizeClock(patch.Time);
    if (!patch.TimeZone.empty()) {
      QUELT_RETURN_IF_ERROR(validateScheduleTimeZone(patch.TimeZone));
      // A new zone drops the next run, so that a weekly schedule takes the weekday of the change.
      if (patch.TimeZone != s->TimeZone) s->NextRunAt = 0;
      s->TimeZone = patch.TimeZone;
    }
    if (std::string_view p = TrimSpace(patch.Prompt); !p.empty()) s->Prompt = std::string(p);
    s->PermissionMode = normalizeStoredPermissionMode(
        patch.PermissionMode.empty() ? s->PermissionMode : patch.PermissionMode);
    // Enabling again leaves StoppedAt in place, so a run started at or before that stop still
    // counts as stopped.
    if (patch.Enabled) s->Enabled = *patch.Enabled;
    const bool archives = patch.Archived || patch.ArchivedAt > 0;
    if ((patch.Enabled && !*patch.Enabled) || archives) s->StoppedAt = closedAt(*s, now);
    if (archives) {
      s->Archived = true;
      s->Enabled = false;
      if (patch.ArchivedAt > 0) {
        s->ArchivedAt = patch.ArchivedAt;
      } else if (s->ArchivedAt == 0) {
        // Archiving again without a time keeps the first archive time.
        s->ArchivedAt = now;
      }
    } else if (scheduleArchived(*s) && patch.ArchivedAt == -1) {
      // -1 is the request to unarchive. Enabled stays as it is, and archiving had turned it off,
      // so the same patch must also enable the schedule for it to get a next run.
      s->Archived = false;
      s->ArchivedAt = 0;
    }
    if (scheduleArchived(*s)) {
      s->NextRunAt = 0;
      s->RetryAt = 0;
    } else if (s->Enabled && (!was_enabled || s->Cadence != old_cadence || s->Time != old_time ||
                              s->TimeZone != old_zone)) {
      // Reached only when the schedule was switched on or its timing changed; editing just the
      // title or prompt keeps the pending run and retry. The old NextRunAt is still set here
      // unless the zone changed, so going from daily to weekly takes the weekday of the pending
      // run.
      s->NextRunAt = nextScheduleRun(now, *s);
      s->RetryAt = 0;
      s->RetryCount = 0;
      if (s->Status == "retrying") s->Status = "idle";
    } else if (!s->Enabled) {
      s->NextRunAt = 0;
      s->RetryAt = 0;
    }
    s->UpdatedAt = now;
    out = *s;
    return Error();
  }));
  return out;
}

Result<Schedule> ScheduleStore::ArchiveSchedule(const Context& /*ctx*/, std::string_view id,
                                                int64_t archived_at) {
  Schedule out;
  QUELT_RETURN_IF_ERROR(edit([&](std::vector<Schedule>& list, int64_t now, bool&) -> Error {
    int64_t at = archived_at <= 0 ? now : archived_at;
    Schedule* s = findSchedule(list, id);
    if (!s) return notFound(id);
    s->Archived = true;
    s->ArchivedAt = at;
    // The Active fields stay filled, so that FinishScheduleAttempt can still record the run in
    // progress.
    s->StoppedAt = closedAt(*s, now);
    s->Enabled = false;
    s->NextRunAt = 0;
    s->RetryAt = 0;
    s->UpdatedAt = now;
    out = *s;
    return Error();
  }));
  return out;
}

Error ScheduleStore::DeleteSchedule(const Context& /*ctx*/, std::string_view id) {
  return edit([&](std::vector<Schedule>& list, int64_t, bool&) -> Error {
    // An unknown id is not an error: nothing is removed and the same list is saved.
    std::erase_if(list, [&](const Schedule& s) { return s.ID == id; });
    return Error();
  });
}

Result<Schedule> ScheduleStore::ClaimScheduleRun(const Context& /*ctx*/, std::string_view id,
                                                 int64_t expected_due, bool due) {
  Schedule out;
  QUELT_RETURN_IF_ERROR(edit([&](std::vector<Schedule>& list, int64_t now, bool&) -> Error {
    Schedule* s = findSchedule(list, id);
    if (!s) return notFound(id);
    // Holds for manual runs too, unlike the due checks below, which let a manual run start on a
    // disabled schedule.
    if (scheduleArchived(*s)) return ErrScheduleNotDue;
    if (s->Status == "running" || !s->ActiveRunID.empty()) return ErrScheduleAlreadyRunning;
    const int64_t due_at = scheduleDueTime(*s);
    // expected_due is the due time the caller saw. If an edit or another claim has moved it since,
    // the values differ and the claim is refused, so one occurrence is not started twice.
    if (due && (!s->Enabled || s->Prompt.empty() || due_at == 0 || due_at != expected_due ||
                now < due_at)) {
      return ErrScheduleNotDue;
    }
    const bool retry_claim = due && s->RetryAt > 0 && due_at == s->RetryAt;
    // Only a retry carries the count on; a regular or manual run starts with all its retries
    // again.
    if (!retry_claim) s->RetryCount = 0;
    s->ActiveSessionID = "schedule_" + s->ID + "_" + NewUUIDv4().String();
    s->ActiveRunID = "schedule_run_" + NewUUIDv4().String();
    // Without a stop time, ScheduleRunStopped would derive the cutoff of a disabled schedule from
    // fields that include this run's own start, and would count the new manual run as stopped.
    if (!s->Enabled && s->StoppedAt == 0) s->StoppedAt = now;
    // Strictly after the last stop, even within the same millisecond: with now and StoppedAt both
    // 5000 the run starts at 5001 and is not covered by that stop.
    s->ActiveStartedAt = std::max(now, s->StoppedAt + 1);
    s->RetryAt = 0;
    s->Status = "running";
    s->LastError.clear();
    // A retry leaves NextRunAt alone, since the regular run is still ahead. Otherwise the next run
    // is counted from now, so a late claim does not lead to a series of catch-up runs.
    if (!retry_claim && s->Enabled) {
      s->NextRunAt = s->Cadence == "once" ? 0 : nextScheduleRun(now, *s);
    }
    s->UpdatedAt = now;
    out = *s;
    return Error();
  }));
  return out;
}

Result<Schedule> ScheduleStore::FinishScheduleAttempt(const Context& /*ctx*/, std::string_view id,
                                                      std::string_view run_id,
                                                      const ScheduleAttemptResult& result) {
  if (result.Status != "done" && result.Status != "error") {
    return NewError("invalid schedule attempt outcome");
  }
  Schedule out;
  QUELT_RETURN_IF_ERROR(edit([&](std::vector<Schedule>& list, int64_t now, bool&) -> Error {
    Schedule* s = findSchedule(list, id);
    if (!s) return notFound(id);
    // Rejects a late result whose run was already finished, or was ended by
    // SkipInterruptedScheduleRuns.
    if (s->ActiveRunID != run_id || s->Status != "running") return ErrScheduleAttemptChanged;
    s->Status = result.Status;
    s->LastError = result.Error;
    // LastRunAt holds the start of the run, not its end, and must be read before the Active fields
    // are cleared.
    if (s->ActiveStartedAt > 0) s->LastRunAt = s->ActiveStartedAt;
    if (!s->ActiveSessionID.empty()) {
      s->LastRunSessionID = s->ActiveSessionID;
      s->RunHistory =
          appendScheduleRunHistory(s->RunHistory, ScheduleRun{.RunID = std::string(run_id),
                                                              .SessionID = s->ActiveSessionID,
                                                              .StartedAt = s->ActiveStartedAt,
                                                              .FinishedAt = now,
                                                              .Status = result.Status,
                                                              .Error = result.Error});
    }
    s->ActiveRunID.clear();
    s->ActiveSessionID.clear();
    s->ActiveStartedAt = 0;
    s->RetryAt = 0;
    if (s->RetryCount < 0) s->RetryCount = 0;
    bool retried = false;
    if (result.Status == "error" && result.Retry && s->Enabled && !scheduleArchived(*s) &&
        s->RetryCount < kMaxScheduleRetries) {
      // The count is the number of retries already used: the first failure waits 60 seconds and
      // raises it to 1, and with 3 used no further retry is planned.
      const int64_t retry_at = now + scheduleRetryDelay(s->RetryCount);
      // A retry that would come at or after the next regular run is dropped.
      if (s->NextRunAt == 0 || s->NextRunAt > retry_at) {
        s->RetryCount++;
        s->RetryAt = retry_at;
        s->Status = "retrying";
        retried = true;
      }
    }
    // While a retry is pending the schedule must stay enabled, because a due claim requires it; it
    // is switched off once no retry follows.
    if (!retried && s->Cadence == "once") {
      s->Enabled = false;
      s->NextRunAt = 0;
    }
    if (scheduleArchived(*s) || !s->Enabled) s->RetryAt = 0;
    s->UpdatedAt = now;
    out = *s;
    return Error();
  }));
  return out;
}

Result<Schedule> ScheduleStore::patchScheduleStatus(std::string_view id, std::string status,
                                                    std::string message,
                                                    std::string_view session_id) {
  Schedule out;
  QUELT_RETURN_IF_ERROR(edit([&](std::vector<Schedule>& list, int64_t now, bool&) -> Error {
    Schedule* s = findSchedule(list, id);
    if (!s) return notFound(id);
    // A claimed run has to end through FinishScheduleAttempt, which checks the run id.
    if (!s->ActiveRunID.empty()) return ErrScheduleAttemptChanged;
    s->Status = status;
    s->LastError = message;
    s->LastRunAt = now;
    if (!session_id.empty()) s->LastRunSessionID = std::string(session_id);
    s->PermissionMode = normalizeStoredPermissionMode(s->PermissionMode);
    if (!session_id.empty()) {
      // The entry has no run id, so ScheduleRunStopped matches it by session alone.
      s->RunHistory =
          appendScheduleRunHistory(s->RunHistory, ScheduleRun{.SessionID = std::string(session_id),
                                                              .StartedAt = now,
                                                              .FinishedAt = now,
                                                              .Status = status,
                                                              .Error = message});
    } else {
      // No session means no entry for this outcome; the history is only normalised, which may add
      // the last known session.
      s->RunHistory = normalizeScheduleRunHistory(s->RunHistory, s->LastRunSessionID, s->LastRunAt);
    }
    if (scheduleArchived(*s)) {
      s->NextRunAt = 0;
    } else if (s->Cadence == "once") {
      s->Enabled = false;
      s->NextRunAt = 0;
    } else if (s->Enabled) {
      s->NextRunAt = nextScheduleRun(now, *s);
    }
    s->UpdatedAt = now;
    out = *s;
    return Error();
  }));
  return out;
}

Result<Schedule> ScheduleStore::MarkScheduleDone(const Context& /*ctx*/, std::string_view id,
                                                 std::string_view session_id) {
  return patchScheduleStatus(id, "done", "", session_id);
}

Result<Schedule> ScheduleStore::MarkScheduleError(const Context& /*ctx*/, std::string_view id,
                                                  std::string_view message) {
  return patchScheduleStatus(id, "error", std::string(message), "");
}

Result<Schedule> ScheduleStore::MarkScheduleErrorWithSession(const Context& /*ctx*/,
                                                             std::string_view id,
                                                             std::string_view message,
                                                             std::string_view session_id) {
  return patchScheduleStatus(id, "error", std::string(message), session_id);
}

Error ScheduleStore::SkipInterruptedScheduleRuns(const Context& /*ctx*/, int64_t now) {
  return edit([&](std::vector<Schedule>& list, int64_t, bool& do_save) -> Error {
    // Nothing is written unless a schedule below is changed.
    do_save = false;
    for (Schedule& s : list) {
      if (scheduleArchived(s)) continue;
      // Any run still marked as running is taken as dead, so this must be called before new runs
      // are claimed; a result arriving later gets ErrScheduleAttemptChanged.
      const bool was_running = s.Status == "running" || !s.ActiveRunID.empty();
      // Only the regular run counts as missed. A pending retry survives if NextRunAt is 0 or still
      // ahead, and can be claimed late.
      const bool missed = s.Enabled && s.NextRunAt > 0 && now >= s.NextRunAt;
      if (!was_running && !missed) continue;
      // An interrupted run takes precedence when an occurrence was missed as well.
      const std::string reason(was_running ? kScheduleInterruptedReason : kScheduleMissedReason);
      s.LastSkippedAt = now;
      s.LastSkippedReason = reason;
      s.LastError = reason;
      s.Status = "error";
      s.ActiveRunID.clear();
      s.ActiveSessionID.clear();
      s.ActiveStartedAt = 0;
      s.RetryAt = 0;
      s.RetryCount = 0;
      if (s.Cadence == "once") {
        s.Enabled = false;
        s.NextRunAt = 0;
      } else if (s.Enabled) {
        // Counted from now, so a daily schedule that missed three days records one skip and goes
        // on with the next occurrence.
        s.NextRunAt = nextScheduleRun(now, s);
      }
      s.UpdatedAt = now;
      do_save = true;
    }
    return Error();
  });
}

}  // namespace quelt::desktop
