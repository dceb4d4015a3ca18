/*
 * Remembers, per session, what each file looked like when it was last recorded, and compares that
 * with its present state before a write. The snapshot functions make the fingerprints, record
 * stores them under the caller's key, and checkWrite looks one up and decides. The order is
 * therefore record after a read, checkWrite before a change, and record again with
 * snapshotWritten, or the session's next write would be refused as a foreign change.
 */
#include "tools/file_read_guard.h"

#include <chrono>
#include <cstdlib>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "tools/context_values.h"

namespace quelt::tools {
namespace {

constexpr size_t kMaxRecordsPerSession = 2000;
constexpr std::chrono::hours kSessionIdle(24);

Time modTimeOf(const FileInfo& info) { return Time::Unix(info.mtime_sec, info.mtime_nsec); }

}  // namespace

std::string fileReadGuardMode(std::string_view value) {
  // " Strict " gives "strict", while an empty or unknown value such as "on" gives "stale".
  std::string mode = AsciiLower(TrimSpace(value));
  if (mode == "off" || mode == "strict") return mode;
  return "stale";
}

std::string fileReadGuardModeFromEnv() {
  const char* v = std::getenv("QUELT_FILE_READ_GUARD");
  return fileReadGuardMode(v ? v : "");
}

bool fileSnapshot::matches(const fileSnapshot& other) const {
  if (size != other.size) return false;
  // Digests outrank times: a file that was touched but holds the same bytes still matches. If
  // either side has no digest, the times decide.
  if (hashed && other.hashed) return sum == other.sum;
  return modTime == other.modTime;
}

fileSnapshot snapshotBytes(std::string_view bytes, Time modTime) {
  return fileSnapshot{.size = static_cast<int64_t>(bytes.size()),
                      .modTime = modTime,
                      .sum = Sha256(bytes),
                      .hashed = true};
}

quelt::Result<fileSnapshot> snapshotFile(std::string_view path) {
  QUELT_ASSIGN_OR_RETURN(File f, File::Open(path));
  QUELT_ASSIGN_OR_RETURN(FileInfo info, f.Stat());
  fileSnapshot snap{.size = info.size, .modTime = modTimeOf(info)};
  if (info.size > readGuardHashBytes) return snap;
  Hasher hasher;
  int64_t hashed = 0;
  std::string buf(64 << 10, '\0');
  for (;;) {
    quelt::Result<size_t> n = f.Read(buf);
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    hasher.Write(std::string_view(buf.data(), *n));
    hashed += static_cast<int64_t>(*n);
  }
  // Takes the count of bytes read, not the earlier Stat size, so size and digest describe the same
  // content even if the file grew in between.
  snap.size = hashed;
  snap.sum = hasher.Sum();
  snap.hashed = true;
  return snap;
}

fileSnapshot snapshotWritten(std::string_view path, std::string_view bytes) {
  // A failed Stat is no error here. The time matters for files above readGuardHashBytes, whose
  // later snapshotFile has no digest to compare.
  quelt::Result<FileInfo> info = Stat(path);
  return snapshotBytes(bytes, info.ok() ? modTimeOf(*info) : Time());
}

fileReadGuard::fileReadGuard(std::string mode, const Clock& clock)
    : mode_(std::move(mode)), now_(clock) {}

void fileReadGuard::record(const Context& ctx, std::string_view key, const fileSnapshot& snap) {
  if (!enabled() || key.empty()) return;
  const std::string session = SessionIDFromContext(ctx);
  std::lock_guard lock(mu_);
  const Time now = now_.Now();
  // Idle sessions are swept only here; the calling session is exempt because it is in use now.
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.first != session && now.Sub(entry.second.used) > kSessionIdle;
  });
  sessionFileReads& reads = sessions_[session];
  reads.used = now;
  reads.files.insert_or_assign(std::string(key), fileReadRecord{snap, now});
  // One call adds at most one record, so dropping one is enough: 2001 becomes 2000. The scan for
  // the oldest runs only then.
  if (reads.files.size() <= kMaxRecordsPerSession) return;
  auto oldest = reads.files.begin();
  for (auto it = reads.files.begin(); it != reads.files.end(); ++it) {
    if (it->second.at < oldest->second.at) oldest = it;
  }
  reads.files.erase(oldest);
}

void fileReadGuard::forget(const Context& ctx, std::string_view key) {
  if (!enabled() || key.empty()) return;
  const std::string session = SessionIDFromContext(ctx);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  if (auto file = it->second.files.find(key); file != it->second.files.end()) {
    it->second.files.erase(file);
  }
}

std::optional<fileSnapshot> fileReadGuard::lookup(const Context& ctx, std::string_view key) const {
  const std::string session = SessionIDFromContext(ctx);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::nullopt;
  auto file = it->second.files.find(key);
  if (file == it->second.files.end()) return std::nullopt;
  // Hands out a copy, which stays valid once the lock is released.
  return file->second.snap;
}

Error fileReadGuard::checkWrite(const Context& ctx, std::string_view tool, std::string_view display,
                                std::string_view key, const fileSnapshot& current,
                                unreadPolicy policy) const {
  if (!enabled() || key.empty()) return {};
  std::optional<fileSnapshot> read = lookup(ctx, key);
  if (!read) {
    // In mode "stale" only unreadRefused stops the write of an unread file; "strict" adds
    // unreadRefusedInStrict.
    if (policy == unreadRefused || (policy == unreadRefusedInStrict && mode_ == "strict")) {
      return Errorf(
          "%s refused: %s already exists and has not been read in this session. Read it with "
          "read_file first, even if you intend to replace it completely",
          tool, display);
    }
    return {};
  }
  // From here the policy no longer counts: a record that does not match refuses the write even
  // under unreadAllowed.
  if (read->matches(current)) return {};
  return Errorf(
      "%s refused: %s changed since you last read it (by another process, a command or the "
      "user). Read it again with read_file, then retry the change against its current content",
      tool, display);
}

}  // namespace quelt::tools
