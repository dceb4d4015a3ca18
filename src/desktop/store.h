// The desktop store: the small state documents of the local desktop mode, kept as JSON files in
// <home>/desktop/ (projects, catalogues, small user documents, installed skills and MCP servers,
// schedules), with the default folders of new local projects under <home>/projects/.
//
// Every operation reads a whole document, changes it in memory and writes it back whole through
// one atomic, durable file write. Nothing is cached: the file is the only copy, so every read sees
// the latest committed version, whichever store object or process wrote it.
//
// Files of <home>/desktop/ that this package owns or touches:
//
//   projects.json, hidden-remote-projects.json, authorized-project-folders.json,
//   remote-mirror-catalogs.json, onboarding.json, loadout.json, skill-defaults.json,
//   saved-domains.json, installed-halvikskills.json, installed-halvikmcps.json
//                               writeJSON (writeFileAtomic), store lock
//   remote-session-links.json   WriteAtomicFile, store lock
//   settings.json               legacy settings, read once and migrated into config.json
//   schedules.json              WriteAtomicFile, the process-wide schedule lock of its path, then
//                               the lock file (schedule_store.h)
//   .desktop-store.lock         the lock file of all the documents above (lock only, no data)
//   .<name>-<digits>.tmp        temporary file of a writeFileAtomic in progress
//   .install-state-<digits>.tmp temporary file of a WriteAtomicFile in progress
//
// Locking. Several store objects exist on one home in a process (the daemon's, and those the
// chat, exec and skill-market code build for themselves) and other processes open their own.
// So that none of them loses another's update, every store object on the same canonical home
// shares one mutex, and an operation that may write takes, after that mutex, the exclusive lock
// file .desktop-store.lock and holds it from its read to the end of its write. Operations that
// only read take the mutex but no lock file: the atomic replacement already gives them one whole
// version, a new home's reads create no file, and a home whose desktop folder cannot hold the
// lock file still reads.
//
// Lock order: the home's mutex, then the lock file, then the configuration's own locks
// (.config.lock, then the in-process configuration mutex). The lock file is never held together
// with .install-state.lock or .profile-marketplace-state.lock. While a settings write waits (up to
// 15 s) for .config.lock, the lock file is held and other processes wait on every desktop
// document. The mutex is not re-entrant: an operation that needs another's work inside its
// critical section calls the inner form ending in `Locked`.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/schedule_store.h"

namespace quelt::desktop {

// The lock file of the store's documents inside <home>/desktop/.
inline constexpr std::string_view kStoreLockName = ".desktop-store.lock";

// How long a writing operation waits for another process's hold of the lock file.
inline constexpr std::chrono::seconds kStoreLockTimeout{60};

// Replaces the file at path with data, atomically and durably: a new exclusive temporary file
// ".<base>-<digits>.tmp" in the folder of path (which must exist), given perm, written, flushed,
// closed, renamed over path, then the folder flushed. Before the rename a failure removes the
// temporary file and leaves path untouched; after it the new content is in place even when the
// folder flush fails (which is still reported). Errors carry the file system's own texts.
Error writeFileAtomic(std::string_view path, std::string_view data, mode_t perm);

// The sibling atomic write of the install ledgers, schedules and remote session links: creates the
// folder of path (0755), writes through ".install-state-<digits>.tmp" with perm, and flushes the
// folder. Not interchangeable with writeFileAtomic, whose temporary files are named differently.
Error WriteAtomicFile(std::string_view path, std::string_view data, mode_t perm);

// Takes the exclusive lock file .desktop-store.lock of the desktop folder dir (creating both when
// missing), waiting up to kStoreLockTimeout for another process; the lock is held until the file
// is destroyed. The one helper of the lock file: the document writes and the schedule store use it.
Result<File> lockStoreFile(const std::string& dir);

// The store is also the schedule repository of its home: its schedule operations are those of the
// embedded ScheduleStore (schedule_store.h), guarded by the process-wide lock of schedules.json's
// absolute path and the lock file, never by the store's own mutex.
class Store : public ScheduleRepository {
 public:
  // The program home exactly as given, and the two folders joined from it.
  const std::string& home() const { return home_; }
  const std::string& dir() const { return dir_; }
  const std::string& projectsDir() const { return projectsDir_; }
  ScheduleStore& schedules() { return schedules_; }
  const ScheduleStore& schedules() const { return schedules_; }

  Result<std::vector<Schedule>> ListSchedules(const Context& ctx) override {
    return schedules_.ListSchedules(ctx);
  }
  Result<Schedule> CreateSchedule(const Context& ctx, const Schedule& request) override {
    return schedules_.CreateSchedule(ctx, request);
  }
  Result<Schedule> UpdateSchedule(const Context& ctx, std::string_view id,
                                  const ScheduleUpdate& update) override {
    return schedules_.UpdateSchedule(ctx, id, update);
  }
  Error DeleteSchedule(const Context& ctx, std::string_view id) override {
    return schedules_.DeleteSchedule(ctx, id);
  }
  Result<Schedule> ArchiveSchedule(const Context& ctx, std::string_view id,
                                   int64_t archived_at) override {
    return schedules_.ArchiveSchedule(ctx, id, archived_at);
  }
  Result<Schedule> ClaimScheduleRun(const Context& ctx, std::string_view id, int64_t expected_due,
                                    bool due) override {
    return schedules_.ClaimScheduleRun(ctx, id, expected_due, due);
  }
  Result<Schedule> FinishScheduleAttempt(const Context& ctx, std::string_view id,
                                         std::string_view run_id,
                                         const ScheduleAttemptResult& result) override {
    return schedules_.FinishScheduleAttempt(ctx, id, run_id, result);
  }
  Result<Schedule> MarkScheduleDone(const Context& ctx, std::string_view id,
                                    std::string_view session_id) override {
    return schedules_.MarkScheduleDone(ctx, id, session_id);
  }
  Result<Schedule> MarkScheduleError(const Context& ctx, std::string_view id,
                                     std::string_view message) override {
    return schedules_.MarkScheduleError(ctx, id, message);
  }
  Result<Schedule> MarkScheduleErrorWithSession(const Context& ctx, std::string_view id,
                                                std::string_view message,
                                                std::string_view session_id) override {
    return schedules_.MarkScheduleErrorWithSession(ctx, id, message, session_id);
  }
  Error SkipInterruptedScheduleRuns(const Context& ctx, int64_t now) override {
    return schedules_.SkipInterruptedScheduleRuns(ctx, now);
  }

  // Reads <dir>/<name> into out. A missing or zero-byte file is success with out unchanged (so
  // callers give out its default first); any other read failure, and the decoder's error, are
  // returned unchanged. Takes no lock.
  template <class T>
  Error readJSON(std::string_view name, T* out) const {
    Result<std::string> data = ReadFile(docPath(name));
    if (!data.ok()) {
      if (Is(data.err(), ErrNotExist)) return {};
      return data.err();
    }
    if (data->empty()) return {};
    return json::Unmarshal(*data, out);
  }

  // Writes value as <dir>/<name>: two-space indentation, one trailing newline, "<", ">" and "&"
  // escaped, mode 0600, creating the folder (0755) first. Takes no lock.
  template <class T>
  Error writeJSON(std::string_view name, const T& value) const {
    QUELT_RETURN_IF_ERROR(MkdirAll(dir_, 0755));
    QUELT_ASSIGN_OR_RETURN(std::string data, json::MarshalIndent(value, "", "  "));
    data.push_back('\n');
    return writeFileAtomic(docPath(name), data, 0600);
  }

  // The hold of an operation that may write: the home's mutex and the lock file, released on
  // destruction in the reverse order.
  class WriteLock {
   public:
    WriteLock(WriteLock&&) = default;
    WriteLock& operator=(WriteLock&&) = delete;
    ~WriteLock();

   private:
    friend class Store;
    WriteLock(std::unique_lock<std::mutex> mu, File file)
        : mu_(std::move(mu)), file_(std::move(file)) {}
    std::unique_lock<std::mutex> mu_;
    File file_;
  };

  // Takes the home's mutex alone, for operations that only read.
  std::unique_lock<std::mutex> lockForRead() const { return std::unique_lock(*mu_); }
  // Takes the home's mutex, then the lock file (waiting up to kStoreLockTimeout for another
  // process). Fails when the folder or the lock file cannot be made or the wait runs out.
  Result<WriteLock> lockForWrite() const;

 private:
  friend Store NewStore(std::string home);
  Store() = default;
  std::string docPath(std::string_view name) const;

  std::string home_;
  std::string dir_;
  std::string projectsDir_;
  std::shared_ptr<std::mutex> mu_;
  ScheduleStore schedules_;
};

// Builds the store of a program home. Never fails: the desktop and projects folders are created
// (0755) when possible, and failures show up later at the first write.
Store NewStore(std::string home);

}  // namespace quelt::desktop
