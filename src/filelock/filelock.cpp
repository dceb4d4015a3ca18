#include "filelock/filelock.h"

#include <sys/file.h>

#include <cerrno>

namespace quelt::filelock {
namespace {

int FdOf(const File* file) { return file ? file->Fd() : -1; }

// flock is restarted by hand: a signal arriving during the call is not a failure of the lock.
int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

constexpr std::chrono::milliseconds kFirstDelay{5};
// Doubling stops once the delay reaches this, so the waits settle at 320 ms.
constexpr std::chrono::milliseconds kDelayDoublingLimit{200};

}  // namespace

Result<bool> TryLock(const File* file) {
  if (FlockRetry(FdOf(file), LOCK_EX | LOCK_NB) == 0) return true;
  int err = errno;
  if (err == EWOULDBLOCK) return false;
  return ErrnoErr(err);
}

Error LockWithin(const Context& ctx, const File* file, std::chrono::nanoseconds timeout,
                 const Clock& clock) {
  const Time deadline = clock.Now().Add(timeout);
  std::chrono::nanoseconds delay = kFirstDelay;
  for (;;) {
    QUELT_ASSIGN_OR_RETURN(bool acquired, TryLock(file));
    if (acquired) return Error();
    if (!clock.Now().Before(deadline)) return ErrLockTimeout;
    QUELT_RETURN_IF_ERROR(clock.Sleep(ctx, delay));
    if (delay < kDelayDoublingLimit) delay *= 2;
  }
}

Error Unlock(const File* file) {
  if (FlockRetry(FdOf(file), LOCK_UN) == 0) return Error();
  return ErrnoErr(errno);
}

}  // namespace quelt::filelock
