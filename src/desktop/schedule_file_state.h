// Where a schedule document is kept, as bytes: the desktop's schedules.json, or (in the hosted
// service) a tenant's record. The schedule store reaches its document only through this.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace quelt::desktop {

class ScheduleState {
 public:
  virtual ~ScheduleState() = default;
  // The document's bytes; an empty text (no document) is an empty list.
  virtual Result<std::string> LoadSchedules() = 0;
  virtual Error SaveSchedules(std::string_view data) = 0;
};

// The document as a file: a missing file reads as no bytes; a save creates the folder (0755) and
// replaces the file atomically and durably with mode 0600 (WriteAtomicFile).
std::shared_ptr<ScheduleState> fileScheduleState(std::string path);

}  // namespace quelt::desktop
