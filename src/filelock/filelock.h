// Exclusive advisory locks on open lock files, guarding state that several quelt processes share
// (the user configuration, the model catalogue cache, install ledgers).
//
// A lock is a whole-file BSD flock held by an open file description: the caller opens the lock
// file, keeps that File open for the whole critical section and closes it afterwards (closing, or
// the process ending, also releases the lock). Two separate opens of the same file compete even
// inside one process, so keep one open lock file per guarded resource. The locks are advisory:
// only code that takes them is excluded.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace quelt::filelock {

// What LockWithin returns when the lock stayed held elsewhere until the time was up. Callers
// compare against it with Is and word it for the user.
inline const Error ErrLockTimeout = NewError("file is locked by another process");

// Requests the exclusive lock without waiting. Contention is not an error: true when the lock was
// granted, false when it is held elsewhere, an error for any other failure. A null file makes
// the request on descriptor -1 and so fails with "bad file descriptor".
Result<bool> TryLock(const File* file);

// Waits up to timeout for the lock, retrying after 5, 10, 20, 40, 80, 160 ms and then every
// 320 ms. The deadline is checked only after a failed attempt, so the last attempt may come up to
// one wait after it (and a lock it gets counts). Returns ErrLockTimeout when the time is up, at
// once any failure of TryLock other than contention, and ctx's error when ctx ends first. The
// waits run on clock, so tests can drive them with a FakeClock.
Error LockWithin(const Context& ctx, const File* file, std::chrono::nanoseconds timeout,
                 const Clock& clock = RealClock());

// Releases the lock. A null file uses descriptor -1, as TryLock does.
Error Unlock(const File* file);

}  // namespace quelt::filelock
