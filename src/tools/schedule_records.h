// The records a schedule store hands the schedule tools: a schedule, one run of it, and a change.
//
// The store (the desktop's schedules.json, or a tenant's store in web mode) owns these records:
// it fills in identities, defaults, states and times and decides what a change does. The tools
// only build a new schedule or a change from the model's arguments and print what the store gives
// back, so the key order and omission rules here are the store's document format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quelt::tools {

// One finished run of a schedule (newest first in a schedule's history).
struct ScheduleRun {
  std::string RunID;
  std::string SessionID;
  int64_t StartedAt = 0;   // epoch milliseconds
  int64_t FinishedAt = 0;  // epoch milliseconds
  std::string Status;      // "done" or "error"
  std::string Error;

  friend bool operator==(const ScheduleRun&, const ScheduleRun&) = default;
};
QUELT_JSON_RECORD(ScheduleRun, (RunID, "run_id", kOmitEmpty), (SessionID, "session_id"),
                  (StartedAt, "started_at", kOmitEmpty), (FinishedAt, "finished_at", kOmitEmpty),
                  (Status, "status"), (Error, "error", kOmitEmpty));
QUELT_JSON_EXTERN(ScheduleRun);

// An automation schedule: a prompt the system runs by itself once, daily or weekly at a local
// time. All instants are epoch milliseconds; 0 means none.
struct Schedule {
  std::string ExecutionTarget;  // "local" or "cloud"; filled in replies only
  std::string AccountID;
  std::string ID;
  std::string Title;
  std::string Cadence;  // "once", "daily" or "weekly"
  std::string Time;     // "HH:MM"
  std::string TimeZone;
  std::string Prompt;
  std::string PermissionMode;  // "full", "confirm" or "readonly"
  bool Enabled = false;
  std::string Status;  // "idle", "running", "retrying", "done" or "error"
  std::string LastError;
  int64_t LastRunAt = 0;
  int64_t LastSkippedAt = 0;
  std::string LastSkippedReason;
  int64_t NextRunAt = 0;
  int64_t RetryAt = 0;
  int64_t RetryCount = 0;
  std::string ActiveRunID;
  std::string ActiveSessionID;
  int64_t ActiveStartedAt = 0;
  int64_t StoppedAt = 0;
  std::string LastRunSessionID;
  std::vector<ScheduleRun> RunHistory;
  bool Archived = false;
  int64_t ArchivedAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};
QUELT_JSON_RECORD(
    Schedule, (ExecutionTarget, "execution_target", kOmitEmpty),
    (AccountID, "account_id", kOmitEmpty), (ID, "id"), (Title, "title"), (Cadence, "cadence"),
    (Time, "time"), (TimeZone, "time_zone", kOmitEmpty), (Prompt, "prompt"),
    (PermissionMode, "permission_mode", kOmitEmpty), (Enabled, "enabled"), (Status, "status"),
    (LastError, "last_error", kOmitEmpty), (LastRunAt, "last_run_at", kOmitEmpty),
    (LastSkippedAt, "last_skipped_at", kOmitEmpty),
    (LastSkippedReason, "last_skipped_reason", kOmitEmpty), (NextRunAt, "next_run_at", kOmitEmpty),
    (RetryAt, "retry_at", kOmitEmpty), (RetryCount, "retry_count", kOmitEmpty),
    (ActiveRunID, "active_run_id", kOmitEmpty), (ActiveSessionID, "active_session_id", kOmitEmpty),
    (ActiveStartedAt, "active_started_at", kOmitEmpty), (StoppedAt, "stopped_at", kOmitEmpty),
    (LastRunSessionID, "last_run_session_id", kOmitEmpty), (RunHistory, "run_history", kOmitEmpty),
    (Archived, "archived", kOmitEmpty), (ArchivedAt, "archived_at", kOmitEmpty),
    (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));
QUELT_JSON_EXTERN(Schedule);

// A change of a stored schedule. Empty texts keep the stored values (title and prompt also when
// blank); an absent Enabled keeps the stored flag.
struct ScheduleUpdate {
  std::string Title;
  std::string Cadence;
  std::string Time;
  std::string TimeZone;
  std::string Prompt;
  std::string PermissionMode;
  std::optional<bool> Enabled;
  bool Archived = false;
  // Above 0 archives at that time; -1 takes an archived schedule out of the archive.
  int64_t ArchivedAt = 0;

  friend bool operator==(const ScheduleUpdate&, const ScheduleUpdate&) = default;
};
QUELT_JSON_RECORD(ScheduleUpdate, (Title, "title"), (Cadence, "cadence"), (Time, "time"),
                  (TimeZone, "time_zone"), (Prompt, "prompt"), (PermissionMode, "permission_mode"),
                  (Enabled, "enabled"), (Archived, "archived"), (ArchivedAt, "archived_at"));
QUELT_JSON_EXTERN(ScheduleUpdate);

}  // namespace quelt::tools
