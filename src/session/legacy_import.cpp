// The one-time import of a session folder's legacy record files into sessions.db.
#include <sys/stat.h>

#include "base/format.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "session/cache.h"
#include "session/errors.h"
#include "session/ids.h"
#include "session/recovery.h"
#include "session/sqlite_store.h"

namespace quelt::session {
namespace {

// The legacy files in the order they are stamped, read and stored.
constexpr std::string_view kLegacyFiles[] = {kMetadataRecord,  kRunControlRecord, kApprovalsRecord,
                                             kQuestionsRecord, kArchiveRecord,    kContextRecord};

// Drops the row result, so that a statement can be used directly with QUELT_RETURN_IF_ERROR.
template <class... A>
Error Exec(const Context& ctx, sqlite::DB& db, std::string_view sql, const A&... args) {
  Result<sqlite::ExecResult> r = db.ExecParams(ctx, sql, args...);
  return r.ok() ? Error() : r.err();
}

}  // namespace

// True when the folder carries the sentinel, state.json in the "session-recovery" folder beside
// the root names this root as active, and one of its listed sources still holds a database file.
// Anything missing or unreadable on the way counts as no pending restore.
bool restorePending(std::string_view dir) {
  if (!Lstat(filepath::Join(dir, kSessionSentinel)).ok()) return false;
  Result<std::string> root = filepath::Abs(filepath::Dir(dir));
  if (!root.ok()) return false;
  const std::string recovery = filepath::Join(filepath::Dir(*root), "session-recovery");
  Result<std::string> data = ReadFile(filepath::Join(recovery, "state.json"));
  DesktopRecoveryStatus status;
  if (!data.ok() || json::Unmarshal(*data, &status)) return false;
  if (status.ActiveRoot != *root) return false;
  for (const std::string& source : status.Sources) {
    const std::string clean = filepath::Clean(source);
    // Only direct children of the recovery folder named "damaged-..." count. Cleaning the path
    // first makes "x/../damaged-1" compare as "damaged-1".
    if (filepath::Dir(clean) != recovery || !filepath::Base(clean).starts_with("damaged-")) {
      continue;
    }
    if (Stat(filepath::Join(clean, kDatabaseName)).ok()) return true;
  }
  return false;
}

// Joins name, size, modification time and octal mode of each legacy file into one string. A file
// that is absent adds nothing, so adding, removing or changing a file gives a different stamp.
std::string legacyStamp(std::string_view dir) {
  std::string stamp;
  for (std::string_view name : kLegacyFiles) {
    Result<FileInfo> info = Lstat(filepath::Join(dir, name));
    if (!info.ok()) continue;
    const int64_t mtime = fileTimeNanos(info->mtime_sec, info->mtime_nsec);
    stamp += Sprintf("%s:%d:%d:%o;", name, info->size, mtime, info->mode);
  }
  return stamp;
}

// Reads one JSON message per line and skips blank lines and lines that do not decode, so one bad
// line does not lose the rest.
std::vector<provider::Message> decodeLegacyMessages(std::string_view data) {
  std::vector<provider::Message> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    // A last line without a newline still counts; pos then becomes data.size() + 1 and ends the
    // loop.
    if (nl == std::string_view::npos) nl = data.size();
    const std::string_view line = TrimSpace(data.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    provider::Message msg;
    if (json::Unmarshal(line, &msg)) continue;
    out.push_back(std::move(msg));
  }
  return out;
}

void writeSessionSentinel(std::string_view dir) {
  const std::string sentinel = filepath::Join(dir, kSessionSentinel);
  if (Lstat(sentinel).ok()) return;
  // Taken before the write, because creating a file in the folder changes the folder's
  // modification time.
  Result<FileInfo> folder = Stat(dir);
  if (!folder.ok()) return;
  if (WriteFile(sentinel, "", 0600)) return;
  // Adding the marker must not make the folder look recently changed.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {folder->mtime_sec, folder->mtime_nsec}};
  ::utimensat(AT_FDCWD, std::string(dir).c_str(), times, 0);
}

bool sqliteStore::deleted(std::string_view id) {
  MutexLock lock(importMu);
  return deletedIDs.contains(std::string(id));
}

void sqliteStore::reviveSession(std::string_view id) {
  MutexLock lock(importMu);
  deletedIDs.erase(std::string(id));
}

void sqliteStore::markImported(std::string_view id) {
  MutexLock lock(importMu);
  importedIDs.insert(std::string(id));
}

// Only a positive answer is remembered. A negative one is asked again each time, since the session
// may be imported in the meantime.
Result<bool> sqliteStore::imported(const Context& ctx, std::string_view id) {
  {
    MutexLock lock(importMu);
    if (importedIDs.contains(std::string(id))) return true;
  }
  QUELT_ASSIGN_OR_RETURN(bool held, DatabaseHasSession(ctx, *rdb, id));
  if (held) markImported(id);
  return held;
}

// Lets one import per ID run at a time in this store, while other IDs go on in parallel. The
// caller must call the returned function exactly once. users counts the holder and those waiting:
// with one of each it is 2, the first release makes it 1 and the entry stays for the waiter, and
// the last release erases it.
std::function<void()> sqliteStore::lockImport(std::string_view id) {
  std::shared_ptr<importLock> lock;
  {
    MutexLock guard(importMu);
    std::shared_ptr<importLock>& slot = importLocks[std::string(id)];
    if (!slot) slot = std::make_shared<importLock>();
    ++slot->users;
    lock = slot;
  }
  // Locked after importMu is released, so waiting for a long import does not block the other users
  // of importMu.
  lock->Mutex.lock();
  // The captured shared_ptr keeps the mutex alive after its map entry is erased; the captured this
  // means the store must outlive the function.
  return [this, lock, key = std::string(id)] {
    lock->Mutex.unlock();
    MutexLock guard(importMu);
    if (--lock->users == 0) importLocks.erase(key);
  };
}

std::optional<importFailure> sqliteStore::failedImport(std::string_view id) {
  MutexLock lock(importMu);
  auto it = importFailures.find(std::string(id));
  if (it == importFailures.end()) return std::nullopt;
  // Returns a copy, since the entry may change as soon as importMu is released.
  return it->second;
}

// Remembers only errors in a record's content, which stay until the files change. Other failures
// may pass, so they clear the entry and the next call tries again.
void sqliteStore::noteImport(std::string_view id, std::string stamp, const Error& err) {
  MutexLock lock(importMu);
  if (err && As<recordContentError>(err) != nullptr) {
    importFailures[std::string(id)] = importFailure{std::move(stamp), err};
  } else {
    importFailures.erase(std::string(id));
  }
}

// Imports the session unless the database already has it. The checks run first without the import
// lock, to keep the usual case cheap, and again under it, because another thread may have imported
// or deleted the session during the wait.
Error sqliteStore::ensureSession(const Context& ctx, std::string_view dir) {
  QUELT_ASSIGN_OR_RETURN(std::string id, ValidateSessionID(filepath::Base(dir)));
  if (deleted(id)) return ErrSessionDeleted;
  QUELT_ASSIGN_OR_RETURN(bool done, imported(ctx, id));
  if (done) return {};
  std::function<void()> release = lockImport(id);
  ScopeExit releaser{[&release] { release(); }};
  if (deleted(id)) return ErrSessionDeleted;
  QUELT_ASSIGN_OR_RETURN(done, imported(ctx, id));
  if (done) return {};
  // Returns before anything is noted, so a later call looks at the recovery state afresh.
  if (restorePending(dir)) return errRestorePending;
  // Taken before the files are read: if one changes during the import, the next stamp differs and
  // a failed import is tried again.
  std::string stamp = legacyStamp(dir);
  if (std::optional<importFailure> failure = failedImport(id); failure && failure->stamp == stamp) {
    return failure->err;
  }
  Error err = importLegacy(ctx, dir, id);
  noteImport(id, std::move(stamp), err);
  return err;
}

// Reads all the files first and then stores them in a single transaction, so a failure leaves no
// half-imported session.
Error sqliteStore::importLegacy(const Context& ctx, std::string_view dir, std::string_view id) {
  std::map<std::string_view, std::string> files;
  for (std::string_view name : kLegacyFiles) {
    Result<std::string> data = ReadFile(filepath::Join(dir, name));
    // A missing file is normal, but any other read error stops the import; otherwise the session
    // would be marked imported without that file's content.
    if (data.ok()) {
      files[name] = std::move(*data);
    } else if (!Is(data.err(), ErrNotExist)) {
      return data.err();
    }
  }
  const bool has_archive = files.contains(kArchiveRecord);
  const bool has_compact = files.contains(kContextRecord);
  std::vector<provider::Message> archive =
      has_archive ? decodeLegacyMessages(files[kArchiveRecord]) : std::vector<provider::Message>{};
  // Each view stands in for the other. With only the archive file, the current view is a copy of
  // it; when the archive is missing or has no readable message, it takes the current view.
  std::vector<provider::Message> current =
      has_compact ? decodeLegacyMessages(files[kContextRecord]) : archive;
  if (archive.empty()) archive = current;

  // Ends the transaction without a change when another process imported the session meanwhile.
  static const Error kImportedElsewhere = NewError("session imported by another process");
  Error err = WriteTx(ctx, [&](sqlite::DB& tx) -> Error {
    Result<sqlite::Row> row = tx.QueryRow(ctx, "SELECT imported FROM sessions WHERE id=?", id);
    // Checked again inside the transaction, because the import lock does not reach other
    // processes.
    if (row.ok() && (*row)[0].Int64() == 1) return kImportedElsewhere;
    if (!row.ok() && !Is(row.err(), sqlite::ErrNoRows)) return row.err();
    QUELT_RETURN_IF_ERROR(
        Exec(ctx, tx, "INSERT INTO sessions(id) VALUES(?) ON CONFLICT(id) DO NOTHING", id));
    for (std::string_view name :
         {kMetadataRecord, kRunControlRecord, kApprovalsRecord, kQuestionsRecord}) {
      auto it = files.find(name);
      if (it == files.end()) continue;
      if ((name == kMetadataRecord || name == kRunControlRecord) && !json::Valid(it->second)) {
        // Kept as written, so nothing of an unreadable record is lost.
        QUELT_RETURN_IF_ERROR(Exec(ctx, tx,
                                   name == kMetadataRecord
                                       ? "UPDATE sessions SET metadata_json=? WHERE id=?"
                                       : "UPDATE sessions SET run_header_json=? WHERE id=?",
                                   it->second, id));
        continue;
      }
      // Wrapping with %w lets noteImport still find a recordContentError inside.
      if (Error err = writeRecordTx(ctx, tx, id, name, it->second)) {
        return Errorf("import %s/%s: %w", id, name, err);
      }
    }
    // With neither message file, no message rows are touched.
    if (has_archive || has_compact) {
      QUELT_RETURN_IF_ERROR(replaceArchiveTx(ctx, tx, id, archive));
      QUELT_RETURN_IF_ERROR(replaceContextTx(ctx, tx, id, current));
    }
    // Set last in the same transaction, so the flag appears only together with all the imported
    // rows.
    return Exec(ctx, tx, "UPDATE sessions SET imported=1 WHERE id=?", id);
  });
  if (err == kImportedElsewhere) {
    markImported(id);
    return {};
  }
  QUELT_RETURN_IF_ERROR(err);
  markImported(id);
  // Written after the commit, so the marker does not appear for an import that was rolled back.
  writeSessionSentinel(dir);
  return {};
}

Result<std::map<std::string, Error>> importSessionDirectories(const Context& ctx,
                                                              std::string_view root) {
  QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, root));
  QUELT_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(root));
  std::map<std::string, Error> failures;
  for (const DirEntry& entry : entries) {
    if (!entry.IsDir() || entry.name.starts_with(".") || !IsCanonicalSessionID(entry.name)) {
      continue;
    }
    const std::string dir = filepath::Join(root, entry.name);
    // One folder's failure is recorded under its name and the loop goes on; only failing to open
    // the store or list the root ends the whole call.
    if (Error err = store->ensureSession(ctx, dir)) {
      failures[entry.name] = err;
    } else {
      // Also gives the marker to sessions that were imported earlier without one, as ensureSession
      // returns early for those.
      writeSessionSentinel(dir);
    }
  }
  return failures;
}

// The JSON codecs of the records in "session/recovery.h", compiled once here.
QUELT_JSON_INSTANTIATE(DesktopRecoveryStatus);

}  // namespace quelt::session
