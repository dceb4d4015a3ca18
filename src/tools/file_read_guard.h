// The read-before-write guard of the file tools: a write tool refuses a file that changed since
// the conversation last read or wrote it, and, depending on the mode and the tool, a file the
// conversation never read. read_file records a fingerprint of what it showed; every write tool
// checks before it changes a file and records what it wrote afterwards.
//
// The registry makes one guard (`NewRegistry`) and shares it with its subsets. It lives in memory
// only: a restart forgets every record. One mutex guards all sessions; `checkWrite` holds it only
// for its lookup, so a check and the write after it are not one atomic step.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace quelt::tools {

// "off" or "strict" as given (trimmed, any case); anything else "stale".
std::string fileReadGuardMode(std::string_view value);
// fileReadGuardMode of QUELT_FILE_READ_GUARD.
std::string fileReadGuardModeFromEnv();

// Snapshots of files on disk are hashed up to this size; larger files are compared by size and
// modification time.
inline constexpr int64_t readGuardHashBytes = 20 << 20;

// The fingerprint of a file's content at one moment.
struct fileSnapshot {
  int64_t size = 0;  // bytes of the file (of the hashed content when hashed)
  Time modTime;      // the zero time where none is known (sandbox files, extracted text)
  std::string sum;   // SHA-256 of the content (32 bytes) when hashed
  bool hashed = false;

  // Equal sizes and, when both are hashed, equal digests; otherwise the same modification time.
  bool matches(const fileSnapshot& other) const;
};

// What a missing read record means for one write.
enum unreadPolicy : int {
  unreadRefusedInStrict = 0,  // refused only in mode "strict"
  unreadRefused = 1,          // always refused
  unreadAllowed = 2,          // never refused
};

// The size, the given time and the SHA-256 of bytes, hashed.
fileSnapshot snapshotBytes(std::string_view bytes, Time modTime);
// The file's size and modification time, and its digest when it holds at most readGuardHashBytes.
quelt::Result<fileSnapshot> snapshotFile(std::string_view path);
// The bytes just written to path with the file's modification time after the write (the zero time
// when it cannot be read).
fileSnapshot snapshotWritten(std::string_view path, std::string_view bytes);

class fileReadGuard {
 public:
  // mode is "off", "strict" or "stale"; clock gives the time of each record and must outlive the
  // guard.
  explicit fileReadGuard(std::string mode, const Clock& clock = RealClock());
  fileReadGuard(const fileReadGuard&) = delete;
  fileReadGuard& operator=(const fileReadGuard&) = delete;

  const std::string& mode() const { return mode_; }
  // False in mode "off"; write tools take a snapshot of the present file only when true.
  bool enabled() const { return mode_ != "off"; }

  // Remembers the snapshot of key for the context's session. Drops other sessions idle for more
  // than 24 hours, and the session's oldest record when it passes 2000.
  void record(const Context& ctx, std::string_view key, const fileSnapshot& snap)
      QUELT_EXCLUDES(mu_);
  // Drops the session's record of key (files deleted or moved away).
  void forget(const Context& ctx, std::string_view key) QUELT_EXCLUDES(mu_);
  // The session's record of key.
  std::optional<fileSnapshot> lookup(const Context& ctx, std::string_view key) const
      QUELT_EXCLUDES(mu_);
  // The refusal of a write of the file named display (key in the guard) by tool, whose present
  // state is current; none when the write may go ahead. An empty key allows.
  Error checkWrite(const Context& ctx, std::string_view tool, std::string_view display,
                   std::string_view key, const fileSnapshot& current, unreadPolicy policy) const
      QUELT_EXCLUDES(mu_);

 private:
  struct fileReadRecord {
    fileSnapshot snap;
    Time at;
  };
  struct sessionFileReads {
    std::map<std::string, fileReadRecord, std::less<>> files;
    Time used;
  };

  const std::string mode_;
  const Clock& now_;
  mutable std::mutex mu_;
  std::map<std::string, sessionFileReads, std::less<>> sessions_ QUELT_GUARDED_BY(mu_);
};

}  // namespace quelt::tools
