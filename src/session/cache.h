// The session cache of a Manager bound to an external store, and the small readers the listing,
// history and catalog code share: file stamps, the cached usage sums of a session's usage.log and
// the stored metadata record of a folder.
//
// A cache entry counts the acquisitions of one conversation whose release has not run yet; an
// unreferenced conversation is evicted when the Manager holds more sessions than its limit (least
// recently used first) or when it has been idle for the time to live. Referenced sessions and
// sessions whose state is not yet safe to drop are never evicted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "session/metadata.h"

namespace quelt::session {

class Session;

// Size and modification time (Unix nanoseconds, or a revision for histories in the database).
struct FileStamp {
  int64_t Size = 0;
  int64_t ModTime = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Unix nanoseconds (and milliseconds) of a file time as the file system gives it, held at the
// ends of the 64-bit range: file systems keep times past 2262 (ext4 until 2446), which
// nanoseconds cannot count.
int64_t fileTimeNanos(int64_t sec, int64_t nsec);
int64_t fileTimeMillis(int64_t sec, int64_t nsec);

inline const Error errMetadataUndecodable = NewError("metadata.json cannot be decoded");

struct CacheStats {
  int64_t Entries = 0;  // loaded sessions
  int64_t Pinned = 0;   // cache entries with a reference
  int64_t Idle = 0;     // Entries - Pinned
  friend bool operator==(const CacheStats&, const CacheStats&) = default;
};

struct cacheEntry {
  int64_t refs = 0;
  Time used;
};

// The cached usage sums of one session's usage.log, valid while the log's stamp is unchanged.
struct catalogUsage {
  FileStamp Log;
  std::optional<UsageMetadata> Total;
};
struct catalogEntry {
  std::shared_ptr<const catalogUsage> Usage;
};

using CacheTable = std::map<std::string, cacheEntry>;
using SessionTable = std::map<std::string, std::shared_ptr<Session>>;

// Adds one reference to the entry of key, creating it.
void acquireCacheEntry(CacheTable& cache, const std::string& key, Time now);
// Takes one reference back. With a limit the pruning pass runs (its eviction count is returned);
// without, an entry left unreferenced is dropped and the session stays loaded.
int releaseCacheEntry(CacheTable& cache, SessionTable& sessions, const std::string& key, int limit,
                      std::chrono::nanoseconds ttl, Time now);
// One pruning pass; the caller holds the Manager mutex. Returns the number of sessions evicted.
int pruneCache(CacheTable& cache, SessionTable& sessions, int limit, std::chrono::nanoseconds ttl,
               Time now);
CacheStats cacheStats(const CacheTable& cache, const SessionTable& sessions);

// A function that runs body on its first call only, whichever task calls it.
std::function<void()> releaseOnce(std::function<void()> body);

// Size and modification time of path; false (and the zero stamp) when it cannot be examined.
std::pair<FileStamp, bool> stampFile(std::string_view path);

// The stored metadata record of a session folder; the empty record when it has none. A record
// that does not decode fails with errMetadataUndecodable.
Result<metadataRecord> readMetadataRecord(const Context& ctx, std::string_view dir);

// The sums of the per-call lines of the folder's usage.log; none without such lines, without the
// file, or when a line is longer than 64 KiB.
Result<std::optional<UsageMetadata>> readCumulativeUsage(const Context& ctx, std::string_view dir);
// The decimal number right after the first occurrence of marker in line.
std::optional<int64_t> usageLogField(std::string_view line, std::string_view marker);

}  // namespace quelt::session
