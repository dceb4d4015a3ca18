// The desktop's single-instance lock: one desktop daemon per user account, whatever its program
// home. Holding an exclusive advisory lock on ~/.quelt-desktop/instance.lock means owning the
// desktop; instance.owner.json beside it names the last process that took it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace quelt::desktop {

inline const Error& ErrAlreadyRunning =
    *new Error(NewError("Quelt is already running in another process"));

// The process that holds (or last held) the lock. Written compact, keys in this order.
struct InstanceOwner {
  int64_t PID = 0;
  std::string Executable;
  Time StartedAt;
};
QUELT_JSON_RECORD(InstanceOwner, (PID, "pid"), (Executable, "executable"),
                  (StartedAt, "started_at"));

// The lock is held by another process (or another opening in this one). Owner is set only when
// the owner file describes a live process of the recorded executable.
class InstanceHeldError final : public ErrorBase {
 public:
  explicit InstanceHeldError(std::optional<InstanceOwner> owner) : owner_(std::move(owner)) {}
  const std::optional<InstanceOwner>& Owner() const { return owner_; }
  // "Quelt is already running in another process: <executable> (PID <pid>)", or the bare text
  // without an owner.
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {ErrAlreadyRunning}; }
  // "quelt-instance-held: " followed by the owner as compact JSON, or by null.
  std::string Marker() const;

 private:
  std::optional<InstanceOwner> owner_;
};

// <user home>/.quelt-desktop/instance.lock; fails only when the user's home is unknown.
Result<std::string> DesktopInstancePath();

// Takes the lock without waiting and returns the open lock file, which holds it until closed (or
// the process ends). Creates the folder (0700) and the file (0600), refuses a lock path that is
// not a regular file, and records this process in the owner file (failures there are ignored).
// Held elsewhere: an InstanceHeldError.
Result<File> AcquireDesktopInstance(std::string_view lock_path);

// Whether a and b name one executable: equal after cleaning, or the same file after following
// links.
bool sameExecutable(std::string_view a, std::string_view b);

// The executable of a running process from /proc/<pid>/exe, without a " (deleted)" suffix; empty
// when it cannot be determined.
std::string instanceProcessExecutable(int64_t pid);

}  // namespace quelt::desktop
