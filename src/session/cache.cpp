/*
 * Tracks which cached sessions are in use, evicts idle ones, and reads the file stamps, metadata
 * records and token totals kept in conversation folders. The table functions work on the cache and
 * session tables passed to them and take no lock themselves; PruneIdle and CacheStats hold the
 * Manager's mu around them. An entry's reference count protects its session from eviction, and its
 * last use decides the order among idle ones. Token totals are remembered together with the log's
 * stamp, so an unchanged log is not read again.
 */
#include "session/cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "fileops/fileops.h"
#include "session/internal.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/sqlite_store.h"

namespace quelt::session {
namespace {

// The longest accepted log line in bytes; a longer one makes readCumulativeUsage give up on the
// total.
constexpr size_t kMaxUsageLine = 65536;

// a * unit + b, held at the ends of the 64-bit range.
int64_t Saturated(int64_t a, int64_t unit, int64_t b) {
  int64_t scaled, sum;
  // The sign of a picks the end of the range. As nanoseconds, 10000000000 seconds would be 10^19,
  // above the maximum of about 9.22 * 10^18, so the result is that maximum.
  if (__builtin_mul_overflow(a, unit, &scaled) || __builtin_add_overflow(scaled, b, &sum)) {
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return sum;
}

// Adds a counted amount to a sum, held at the top of the range: a log with absurd counts gives
// the largest sum rather than a wrapped one.
void AddTokens(int64_t* sum, int64_t n) {
  // The amounts come from usageLogField, which reads digits only, so they are not negative and a
  // sum can overflow only at the top.
  if (__builtin_add_overflow(*sum, n, sum)) *sum = std::numeric_limits<int64_t>::max();
}

}  // namespace

int64_t fileTimeNanos(int64_t sec, int64_t nsec) { return Saturated(sec, 1000000000, nsec); }

int64_t fileTimeMillis(int64_t sec, int64_t nsec) { return Saturated(sec, 1000, nsec / 1000000); }

// Creates the entry on first use. Each call needs a matching releaseCacheEntry, or the session
// stays pinned.
void acquireCacheEntry(CacheTable& cache, const std::string& key, Time now) {
  cacheEntry& entry = cache[key];
  ++entry.refs;
  entry.used = now;
}

int releaseCacheEntry(CacheTable& cache, SessionTable& sessions, const std::string& key, int limit,
                      std::chrono::nanoseconds ttl, Time now) {
  auto it = cache.find(key);
  if (it != cache.end()) {
    // A surplus release stops at zero rather than making the count negative.
    if (it->second.refs > 0) --it->second.refs;
    it->second.used = now;
  }
  // With a limit, a released session may stay for reuse until pruning removes it. Without one,
  // only the cache entry goes with its last user, and the sessions table is left alone. Pruning
  // may erase the entry, so the iterator is not used after it.
  if (limit > 0) return pruneCache(cache, sessions, limit, ttl, now);
  if (it != cache.end() && it->second.refs == 0) cache.erase(it);
  return 0;
}

int pruneCache(CacheTable& cache, SessionTable& sessions, int limit, std::chrono::nanoseconds ttl,
               Time now) {
  if (limit <= 0) return 0;
  // Keys are copied out first, so entries can be erased from the table while the list is walked.
  std::vector<std::pair<std::string, Time>> idle;
  for (const auto& [key, entry] : cache) {
    if (entry.refs == 0) idle.emplace_back(key, entry.used);
  }
  // The longest unused come first, so they are the ones to go when the table is over its limit.
  std::stable_sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) {
    return a.second.UnixNano() < b.second.UnixNano();
  });
  int evicted = 0;
  for (const auto& [key, used] : idle) {
    // Measured anew at each step, because evictions shrink the table. With limit 2, four sessions
    // and three of them idle, the two oldest idle ones go and the third stays unless it has
    // expired.
    const bool over_limit = sessions.size() > static_cast<size_t>(limit);
    // A time to live of zero or less turns expiry off; an age of exactly the time to live counts
    // as expired.
    const bool expired = ttl.count() > 0 && now.Sub(used) >= ttl;
    if (!over_limit && !expired) continue;
    auto found = sessions.find(key);
    // An entry without a session is dropped but not counted as an eviction.
    if (found == sessions.end()) {
      cache.erase(key);
      continue;
    }
    // A session that cannot be evicted now keeps its entry and the next one is tried, so the table
    // may remain above the limit.
    if (!Internals::evictable(*found->second)) continue;
    sessions.erase(found);
    cache.erase(key);
    ++evicted;
  }
  return evicted;
}

CacheStats cacheStats(const CacheTable& cache, const SessionTable& sessions) {
  CacheStats stats;
  stats.Entries = static_cast<int64_t>(sessions.size());
  for (const auto& [key, entry] : cache) {
    if (entry.refs > 0) ++stats.Pinned;
  }
  // Sessions without a cache entry count as idle too.
  stats.Idle = stats.Entries - stats.Pinned;
  return stats;
}

std::function<void()> releaseOnce(std::function<void()> body) {
  // Copies of the returned function share this flag, so the body runs once across all of them,
  // even when they are called from several threads.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, body = std::move(body)] {
    if (done->exchange(true)) return;
    body();
  };
}

std::pair<FileStamp, bool> stampFile(std::string_view path) {
  // Called once per conversation by every listing, where most logs do not exist: a plain stat
  // spares building an error for each.
  const std::string p(path);
  struct stat st;
  // A path with an embedded zero byte would be cut short by c_str() and could name a different
  // file.
  if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) {
    return {FileStamp{}, false};
  }
  return {FileStamp{st.st_size, fileTimeNanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)}, true};
}

Result<metadataRecord> readMetadataRecord(const Context& ctx, std::string_view dir) {
  Result<std::string> data = ReadRecord(ctx, filepath::Join(dir, kMetadataRecord));
  if (!data.ok()) {
    // A missing record reads as an empty one, whereas undecodable data is an error that wraps
    // errMetadataUndecodable and can be told apart.
    if (fileops::FileMissing(data.err())) return metadataRecord{};
    return data.err();
  }
  metadataRecord record;
  if (Error err = json::Unmarshal(*data, &record)) {
    return Errorf("%w: %v", errMetadataUndecodable, err);
  }
  return record;
}

// Reads the digits directly after the first occurrence of the marker: "prompt=" in "prompt=12
// total=20" gives 12. A sign, a space or the end of the line in that place gives no value.
std::optional<int64_t> usageLogField(std::string_view line, std::string_view marker) {
  const size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + marker.size();
  const size_t start = i;
  int64_t value = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    const int digit = line[i] - '0';
    // A number past the 64-bit range is no number.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++i;
  }
  if (i == start) return std::nullopt;
  return value;
}

// An empty result means that there is no total to show: the log is missing, no line counted, or a
// line was too long. Other failures to open or read the log are errors.
Result<std::optional<UsageMetadata>> readCumulativeUsage(const Context& ctx, std::string_view dir) {
  Result<File> file = fileops::OpenShared(filepath::Join(dir, "usage.log"));
  if (!file.ok()) {
    if (fileops::FileMissing(file.err())) return std::optional<UsageMetadata>();
    return file.err();
  }
  UsageMetadata sum;
  int64_t counted = 0;
  auto add_line = [&](std::string_view line) {
    if (line.find(" iter=") == std::string_view::npos) return;
    std::optional<int64_t> prompt = usageLogField(line, "prompt=");
    std::optional<int64_t> completion = usageLogField(line, "completion=");
    std::optional<int64_t> total = usageLogField(line, "total=");
    std::optional<int64_t> cache = usageLogField(line, "cache=");
    // All four counts are needed, so a half-written line adds nothing to any sum.
    if (!prompt || !completion || !total || !cache) return;
    AddTokens(&sum.InputTokens, *prompt);
    AddTokens(&sum.OutputTokens, *completion);
    AddTokens(&sum.TotalTokens, *total);
    AddTokens(&sum.CacheTokens, *cache);
    ++counted;
  };
  std::string pending;
  std::vector<char> buf(32 * 1024);
  for (;;) {
    QUELT_RETURN_IF_ERROR(ctx.Err());
    Result<size_t> n = file->Read(buf);
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    pending.append(buf.data(), *n);
    size_t start = 0;
    // Handles the complete lines and keeps the rest for the next read: after "ab\ncd" the line
    // "ab" is done and "cd" waits.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.size() > kMaxUsageLine) return std::optional<UsageMetadata>();
      add_line(line);
    }
    // Erased only after the loop, because the line views point into this buffer.
    pending.erase(0, start);
    // Also bounds memory when a log has no line breaks.
    if (pending.size() > kMaxUsageLine) return std::optional<UsageMetadata>();
  }
  // The last line counts even without a closing line break.
  if (!pending.empty()) add_line(pending);
  // Tells a log without usable lines from one whose counts add up to zero.
  if (counted == 0) return std::optional<UsageMetadata>();
  return std::optional<UsageMetadata>(sum);
}

std::pair<std::shared_ptr<Session>, std::function<void()>> Manager::Acquire(
    const Context& ctx, std::string_view channel, std::string_view id) {
  // Local store: sessions stay published for the life of the Manager, bounded by the history
  // trimming instead of by eviction.
  return {Get(ctx, channel, id), [] {}};
}

void Manager::ConfigureCache(int, std::chrono::nanoseconds) {
  // The limit and time to live bound the sessions of an external store; this Manager is never
  // bound to one, so it keeps no cache to configure.
}

int Manager::PruneIdle(Time now) {
  MutexLock lock(mu);
  return pruneCache(cache, sessions, cacheLimit, cacheTTL, now);
}

struct CacheStats Manager::CacheStats() {
  MutexLock lock(mu);
  return cacheStats(cache, sessions);
}

std::optional<UsageMetadata> Manager::catalogUsageLocked(const Context& ctx, catalogEntry& entry,
                                                         std::string_view dir, FileStamp log) {
  // An empty total is remembered as well, so a log without usable lines is not read again until
  // its stamp changes.
  if (entry.Usage && entry.Usage->Log == log) return entry.Usage->Total;
  Result<std::optional<UsageMetadata>> total = readCumulativeUsage(ctx, dir);
  // Failures are not remembered, so the next call tries the log again.
  if (!total.ok()) return std::nullopt;
  // The stamp was taken before the read. If the log grows in between, its next stamp differs and
  // the total is computed afresh.
  entry.Usage = std::make_shared<const catalogUsage>(catalogUsage{log, *total});
  return *total;
}

}  // namespace quelt::session
