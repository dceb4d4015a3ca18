// The request and reply bodies of the schedule routes, shared by the desktop's handlers and the
// web tenant's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_record.h"
#include "desktop/schedule_store.h"

namespace quelt::appserver {

// The JSON bodies the schedule routes decode into and answer with. The request types are filled
// from the body and then copied or passed field by field to the schedule repository, while the
// reply wraps the schedule that came back; its fields are marked to be left out when empty, so
// only a started run carries "ok".
struct scheduleReply {
  bool OK = false;
  std::optional<desktop::Schedule> Schedule;
};
QUELT_JSON_RECORD(scheduleReply, (OK, "ok", kOmitEmpty), (Schedule, "schedule", kOmitEmpty));

struct scheduleUpdateRequest {
  std::string Title, Cadence, Time, TimeZone, Prompt, PermissionMode;
  // Optional so that a missing value stays distinct from an explicit false.
  std::optional<bool> Enabled;
  bool Archived = false;
  int64_t ArchivedAt = 0;
  std::string ExecutionTarget;
};
QUELT_JSON_RECORD(scheduleUpdateRequest, (Title, "title"), (Cadence, "cadence"), (Time, "time"),
                  (TimeZone, "time_zone"), (Prompt, "prompt"), (PermissionMode, "permission_mode"),
                  (Enabled, "enabled"), (Archived, "archived"), (ArchivedAt, "archived_at"),
                  (ExecutionTarget, "execution_target"));

struct scheduleArchiveRequest {
  int64_t ArchivedAt = 0;
};
QUELT_JSON_RECORD(scheduleArchiveRequest, (ArchivedAt, "archived_at"));

}  // namespace quelt::appserver
