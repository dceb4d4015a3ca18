// The refusals of run control. Callers tell them apart by identity (Is), never by text.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace quelt::agent {

inline const Error ErrRunEnded = NewError("run has already ended");
inline const Error ErrRunNotFound = NewError("run was not found");
inline const Error ErrSessionBusy = NewError("session is busy");
inline const Error ErrSessionArchived =
    NewError("session is archived; restore it before continuing");
inline const Error ErrRunCleanupPending = NewError("run cancellation cleanup is pending");
inline const Error ErrRunCapacity = NewError("web concurrent run limit reached");
// A run whose frozen configuration cannot be built, stored, read or trusted: it cannot go on.
inline const Error errRecoveryConfiguration =
    NewError("这次任务无法继续，聊天记录已保留，可以发送新消息");

// A refusal by the maintenance gate or a profile fence; its text is its code.
class maintenanceError final : public ErrorBase {
 public:
  explicit maintenanceError(std::string code) : code(std::move(code)) {}
  std::string Message() const override { return code; }

  const std::string code;
};
inline Error newMaintenanceError(std::string code) {
  return Error(std::make_shared<maintenanceError>(std::move(code)));
}

}  // namespace quelt::agent
