/*
 * Gives each conversation folder one shared Session, holds loaded histories near a memory limit,
 * and moves deleted conversations aside before their database rows go. A lookup searches the
 * published sessions, checks the data folder by its marker file, makes the session folder,
 * publishes the Session and loads it from SQLite while still holding the session's lock. A failure
 * on the way gives a fenced Session carrying the error, or an error to some callers that asked for
 * an existing conversation. Deletion needs moveToDeleted first, then deleteMovedSession, which
 * ends by sweeping the folders set aside.
 */
#include "session/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/time.h"
#include "fileops/fileops.h"
#include "session/errors.h"
#include "session/ids.h"

namespace quelt::session {

const std::string_view kDataMarkerText =
    "Quelt keeps this file to recognize its data folder, so that a folder made\n"
    "while the drive or network share holding it is away is never taken for it.\n";

namespace {

Error Unavailable(const Error& cause) {
  return Errorf("%w: %w", errSessionFolderUnavailable, cause);
}

// Digits come out lowest first, so each is put in front: 71 gives 'z' (35), then '1', making "1z".
// Zero needs its own case because the loop would leave the text empty.
std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

std::optional<uint64_t> ParseBase36(std::string_view text) {
  // Thirteen digits are enough for every uint64_t, since 36^12 is below 2^64 and 36^13 above it.
  // Longer text cannot have come from Base36.
  if (text.empty() || text.size() > 13) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 36 + static_cast<uint64_t>(digit);
  }
  return v;
}

bool IsDiskFull(const Error& err) {
  if (const auto* s = As<sqlite::Error>(err); s && s->Code() == sqlite::kFull) return true;
  const auto* e = As<ErrnoError>(err);
  return e && e->code() == ENOSPC;
}

// The session ID of a moved-aside folder name "<id>.<base36 nanoseconds>".
std::optional<std::string> MovedSessionID(std::string_view name) {
  // The last dot is the separator because an ID may hold dots itself: "web_x.jsonl.1z" gives
  // "web_x.jsonl". A missing ID, a missing stamp or a stamp that is not lowercase base 36 gives
  // nothing, so unrelated entries are left alone by the sweep.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  if (!ParseBase36(name.substr(dot + 1))) return std::nullopt;
  std::string id(name.substr(0, dot));
  if (!IsCanonicalSessionID(id)) return std::nullopt;
  return id;
}

}  // namespace

Manager::Manager(std::string data_dir) : dataDir(std::move(data_dir)) {}

std::unique_ptr<Manager> NewManager(std::string data_dir) {
  auto manager = std::make_unique<Manager>(std::move(data_dir));
  // Looks at the data folder early, so its identity can be remembered before the first session is
  // opened. The error can be dropped here because get asks again for each session it has to build.
  manager->StorageErr().IgnoreError();
  return manager;
}

void Manager::SetAgentProfileResolver(std::function<std::string()> resolver) {
  agentProfile = std::move(resolver);
}

Result<std::string> Manager::SessionPath(std::string_view raw_id) const {
  return SessionDir(dataDir, raw_id);
}

void Manager::rememberDataFolder(const FileInfo& info) {
  // Zero device and inode numbers identify nothing; remembering them would make every other folder
  // without numbers look like the same one.
  if (info.dev == 0 && info.ino == 0) return;
  std::lock_guard lock(storageMu);
  if (!dataFolder) dataFolder = info;
}

bool Manager::sameDataFolder(const FileInfo& info) {
  std::lock_guard lock(storageMu);
  return dataFolder && dataFolder->dev == info.dev && dataFolder->ino == info.ino;
}

// The marker file decides first: where it can be read, the folder is accepted even if its device
// or inode numbers differ from the remembered ones. Without it the answer depends on whether a
// data folder was seen before in this process.
Error Manager::StorageErr() {
  const std::string marker = filepath::Join(dataDir, kDataMarker);
  Result<FileInfo> marked = Stat(marker);
  if (marked.ok()) {
    bool known;
    {
      std::lock_guard lock(storageMu);
      known = dataFolder.has_value();
    }
    if (!known) {
      if (Result<FileInfo> folder = Stat(dataDir); folder.ok()) rememberDataFolder(*folder);
    }
    dataSeen = true;
    return {};
  }
  // Only a marker that is plainly absent leads on to the folder checks; any other failure, such as
  // a permission error, says nothing about which folder this is.
  if (!Is(marked.err(), ErrNotExist)) return Unavailable(marked.err());
  Result<FileInfo> folder = Stat(dataDir);
  if (!folder.ok()) {
    // A folder that does not exist yet is fine on first use, as makeSessionFolder will create it.
    // Once one has been seen, its absence means the storage went away.
    if (Is(folder.err(), ErrNotExist) && !dataSeen) return {};
    return Unavailable(folder.err());
  }
  if (!folder->IsDir()) return Unavailable(Errorf("%s is not a folder", dataDir));
  // A folder that lost its marker is accepted again only with the remembered device and inode
  // numbers, and then gets a new marker. A different folder at the same path is refused before
  // anything is written to it.
  if (dataSeen && !sameDataFolder(*folder)) return Unavailable(marked.err());
  // When the marker cannot be written the folder still counts as usable, but dataSeen stays as it
  // was and the next call tries again.
  if (!WriteFile(marker, kDataMarkerText, 0644)) {
    rememberDataFolder(*folder);
    dataSeen = true;
  }
  return {};
}

Error Manager::makeSessionFolder(const std::string& dir) {
  if (dataSeen) {
    // Only the session folder: a vanished data folder must not be recreated empty.
    Error err = Mkdir(dir, 0755);
    if (err && !Is(err, ErrExist)) return err;
    return {};
  }
  // On first use the data folder itself may be missing, so parents are created too. StorageErr
  // then writes the marker and remembers the folder, which switches later calls to the single
  // Mkdir above.
  QUELT_RETURN_IF_ERROR(MkdirAll(dir, 0755));
  return StorageErr();
}

void Manager::migrateOldSession(const std::string& key, const std::string& compact_path,
                                const std::string& archive_path) {
  // Only a regular file is a flat transcript: a folder of that name is another session's (an ID
  // may well be "web_x.jsonl") and must never be moved into this one.
  auto move = [](const std::string& from, const std::string& to) {
    Result<FileInfo> info = Lstat(from);
    // An existing target is never overwritten. A failed rename leaves the old file where it was.
    if (info.ok() && info->IsRegular() && !Lstat(to).ok()) Rename(from, to).IgnoreError();
  };
  move(filepath::Join(dataDir, key + ".jsonl"), compact_path);
  move(filepath::Join(dataDir, key + ".archive.jsonl"), archive_path);
}

std::shared_ptr<Session> Manager::publishedLocked(const std::string& id, const std::string& dir) {
  if (auto it = sessions.find(id); it != sessions.end()) return it->second;
  // Different IDs can lead to the same folder. The Session found by folder is then also stored
  // under the new ID, so one object may appear under several keys, and code that adds up sessions
  // must skip repeats.
  for (const auto& [key, session] : sessions) {
    if (session->Dir() == dir) {
      sessions[id] = session;
      return session;
    }
  }
  return nullptr;
}

std::shared_ptr<Session> Manager::fencedSession(std::string dir, std::string key,
                                                const Error& err) {
  // The result is not entered in sessions, so a later lookup starts afresh instead of finding this
  // failure.
  auto session = std::make_shared<Session>(std::move(dir), std::move(key), this);
  session->fenced = err;
  session->metadataLoadErr = err;
  return session;
}

void Manager::BeginDeleting(std::string_view dir) {
  std::lock_guard lock(mu);
  // A count rather than a flag, so overlapping deletions of one folder keep it blocked until the
  // last one ends. The path is cleaned because get looks it up in that form.
  ++deleting[filepath::Clean(dir)];
}

void Manager::EndDeleting(std::string_view dir) {
  std::lock_guard lock(mu);
  auto it = deleting.find(filepath::Clean(dir));
  if (it != deleting.end() && --it->second <= 0) deleting.erase(it);
}

std::shared_ptr<Session> Manager::Get(const Context& ctx, std::string_view channel,
                                      std::string_view id) {
  Result<std::shared_ptr<Session>> session = get(ctx, channel, id, false);
  if (session.ok()) return *session;
  return fencedSession("", std::string(channel) + "_" + std::string(id), session.err());
}

Result<std::shared_ptr<Session>> Manager::GetExisting(const Context& ctx, std::string_view channel,
                                                      std::string_view id) {
  QUELT_ASSIGN_OR_RETURN(std::string dir, SessionDir(dataDir, id));
  // Checked before get so that a missing folder is reported as its own not-found error.
  QUELT_RETURN_IF_ERROR(Stat(dir).err());
  return get(ctx, channel, id, true);
}

Result<std::shared_ptr<Session>> Manager::get(const Context& ctx, std::string_view channel,
                                              std::string_view raw_id, bool existing) {
  // Callers validate outside IDs first; one that slipped through creates nothing.
  QUELT_ASSIGN_OR_RETURN(std::string id, ValidateSessionID(raw_id));
  QUELT_ASSIGN_OR_RETURN(std::string dir, SessionDir(dataDir, id));
  dir = filepath::Clean(dir);
  const std::string key = std::string(channel) + "_" + id;

  std::unique_lock lock(mu);
  // Quick path for a session already published. The lock is released before the storage check, so
  // another thread may publish the same conversation meanwhile; the search is repeated once both
  // locks are held.
  if (auto found = publishedLocked(id, dir)) return found;
  lock.unlock();
  Error storage = StorageErr();
  // The new session is locked before the manager is locked again: a session's lock comes
  // before the manager's (Append reports history growth to the manager under its own lock).
  auto session = std::make_shared<Session>(dir, key, this);
  std::unique_lock session_lock(session->mu);
  lock.lock();
  if (auto found = publishedLocked(id, dir)) return found;

  if (auto it = deleting.find(dir); it != deleting.end() && it->second >= 1) {
    lock.unlock();
    // A lookup during a deletion must not create the folder again: GetExisting gets an error, Get
    // a fenced Session that is not published.
    if (existing) return errSessionGone;
    session->fenced = ErrSessionDeleted;
    return session;
  }
  std::string profile;
  // The profile is asked for only when the conversation is new, with neither a folder nor old flat
  // files. This must come before makeSessionFolder, after which the folder would exist in any
  // case.
  if (!existing && agentProfile && !Lstat(dir).ok() &&
      !Lstat(filepath::Join(dataDir, key + ".jsonl")).ok() &&
      !Lstat(filepath::Join(dataDir, key + ".archive.jsonl")).ok()) {
    profile = agentProfile();
  }
  if (!storage && !existing) {
    if (Error err = makeSessionFolder(dir)) storage = Unavailable(err);
  }
  if (storage) {
    lock.unlock();
    session->fenced = storage;
    session->metadataLoadErr = storage;
    return session;
  }
  migrateOldSession(key, session->filePath, session->archivePath);

  // Published before loading, with the session's own lock still held, so a second caller gets this
  // same object and waits on that lock instead of loading a copy. Releasing mu here lets lookups
  // of other conversations go on during the database work.
  sessions[id] = session;
  lock.unlock();

  Error err;
  Result<StoreRef> store = openSQLite(ctx, dataDir);
  if (!store.ok()) {
    err = store.err();
  } else {
    if (!existing) (*store)->reviveSession(id);
    err = (*store)->ensureSession(ctx, dir);
  }
  if (err) {
    session->fenced = err;
    session->metadataLoadErr = err;
    {
      std::lock_guard relock(mu);
      // Erased only if the entry is still this object, since another thread may have replaced it
      // while mu was free. Callers that already hold the object see the fence.
      if (auto it = sessions.find(id); it != sessions.end() && it->second == session) {
        sessions.erase(it);
      }
    }
    session_lock.unlock();
    if (existing && Is(err, ErrSessionDeleted)) return errSessionGone;
    return session;
  }
  session->metadataLoadErr = session->reloadMetadataLocked(ctx);
  if (!profile.empty() && !session->metadataLoadErr) {
    session->creationProfile = profile;
    session->metadata.AgentProfile = profile;
  }
  if (!session->ensureHistoryLocked(ctx)) session->recoverActivityLocked(ctx).IgnoreError();
  return session;
}

void Manager::SetHistoryInUse(std::function<bool(const std::string&)> in_use) {
  std::lock_guard lock(mu);
  historyInUse = std::move(in_use);
}

bool Manager::IsLoaded(std::string_view id) {
  std::lock_guard lock(mu);
  return sessions.contains(std::string(id));
}

bool Manager::overHistoryLimit() {
  std::lock_guard lock(mu);
  // Growth noted while counting may or may not be in the count; the base counts it once more,
  // which only errs high.
  const int64_t growth_before = historyGrowth.load();
  std::set<const Session*> seen;
  int64_t total = 0;
  for (const auto& [key, session] : sessions) {
    if (seen.insert(session.get()).second) total += session->HistoryBytes();
  }
  historyBase.store(total - growth_before);
  return total > historyLimit.load();
}

bool Manager::historyGrew(int64_t grown) {
  // Shrinking is not subtracted, so the bound can only be too high until the next exact count
  // corrects it.
  grown = std::max<int64_t>(grown, 0);
  // The base is read first: a count that lands in between then pairs an older base with a newer
  // growth, which errs high, never low.
  const int64_t base = historyBase.load();
  const int64_t growth = historyGrowth.fetch_add(grown) + grown;
  if (base + growth <= historyLimit.load()) return false;
  return overHistoryLimit();
}

void Manager::startTrimming() {
  tasks.Go([this] { trimHistories(); });
}

void Manager::trimHistories() {
  // The request is noted before trying to become the trimmer, so a caller that loses the exchange
  // can leave at once. The outer loop looks again after trimming is cleared, because a request may
  // arrive between the last inner check and that moment.
  trimPending = true;
  bool idle = false;
  while (trimPending && trimming.compare_exchange_strong(idle, true)) {
    while (trimPending.exchange(false)) trimHistoriesOnce(Time::Now().UnixNano());
    trimming = false;
    idle = false;
  }
}

void Manager::trimHistoriesOnce(int64_t now_unix_nano) {
  struct Candidate {
    std::shared_ptr<Session> session;
    int64_t bytes;
    int64_t used;
  };
  std::vector<Candidate> candidates;
  int64_t total = 0;
  int64_t limit;
  std::function<bool(const std::string&)> in_use;
  {
    std::lock_guard lock(mu);
    std::set<const Session*> seen;
    for (const auto& [key, session] : sessions) {
      if (!seen.insert(session.get()).second) continue;
      const int64_t bytes = session->HistoryBytes();
      // Empty histories are left out, so they do not use up any of the four protected places.
      if (bytes <= 0) continue;
      candidates.push_back({session, bytes, session->LastUsed()});
      total += bytes;
    }
    limit = historyLimit.load();
    // The hook is copied so that it, and dropHistory on each session, run after mu is released; a
    // session's lock must not be waited for under the manager's.
    in_use = historyInUse;
  }
  if (total <= limit) return;
  // Oldest use first. With six candidates the loop below reaches only indexes 0 and 1; adding 4 to
  // i rather than taking it from the size keeps the unsigned size from wrapping when there are
  // fewer than four.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
  const int64_t cutoff = now_unix_nano - int64_t{120} * 1000000000;
  // The four most recently used histories are never dropped.
  for (size_t i = 0; i + 4 < candidates.size() && total > limit; ++i) {
    const std::shared_ptr<Session>& session = candidates[i].session;
    if (in_use && in_use(filepath::Base(session->Dir()))) continue;
    auto [freed, dropped] = session->dropHistory(cutoff);
    // A history that was not dropped still counts, so the loop goes on to the next oldest.
    if (dropped) total -= freed;
  }
}

Result<std::string> Manager::moveToDeleted(std::string_view id, std::string_view dir) {
  const std::string deleted = filepath::Join(dataDir, kDeletedFolder);
  if (Error err = Mkdir(deleted, 0700); err && !Is(err, ErrExist)) return err;
  // Lstat does not follow links, so a symbolic link in place of the folder is refused rather than
  // moved into.
  QUELT_ASSIGN_OR_RETURN(FileInfo info, Lstat(deleted));
  if (!info.IsDir()) return Errorf("%s is not a folder", deleted);
  // The time stamp keeps repeated deletions of one ID apart, and MovedSessionID reads the ID back
  // from this name.
  const std::string target = filepath::Join(
      deleted, std::string(id) + "." + Base36(static_cast<uint64_t>(Time::Now().UnixNano())));
  if (Error err = Rename(dir, target)) {
    if (IsDiskFull(err)) return Errorf("%w: %w", ErrDiskFull, err);
    return Errorf("move the session folder aside: %w", err);
  }
  return target;
}

Error Manager::deleteMovedSession(const Context& ctx, sqliteStore& store, std::string_view id,
                                  std::string_view dir, std::string_view moved) {
  const std::string folder(dir), aside(moved);
  // Builds the check handed to deleteSession, which stops the deletion if the moved copy is gone.
  // With empty_first it also deletes the contents of that copy to free disk space, but keeps the
  // folder itself, whose presence marks the move.
  auto ready = [&](bool empty_first) -> TxCheck {
    return [&, empty_first](const Context&, sqlite::DB&) -> Error {
      if (!Lstat(aside).ok()) return errDeleteUndone;
      if (empty_first) {
        Result<std::vector<DirEntry>> entries = ReadDir(aside);
        if (entries.ok()) {
          for (const DirEntry& e : *entries) RemoveAll(filepath::Join(aside, e.name)).IgnoreError();
        }
      }
      if (!Lstat(folder).ok()) return {};
      // The folder reappeared while the moved copy is aside: move it aside too, one tick older.
      const std::string name = filepath::Base(aside);
      const size_t dot = name.rfind('.');
      std::optional<uint64_t> stamp =
          dot == std::string::npos ? std::nullopt : ParseBase36(name.substr(dot + 1));
      // Zero is refused because subtracting one would wrap to the largest value. Otherwise
      // "web_a.1z" (71) leads to "web_a.1y" (70), a name the sweep also recognizes.
      if (!stamp || *stamp == 0) return Errorf("%s is not a moved session folder", aside);
      const std::string again =
          filepath::Join(filepath::Dir(aside), name.substr(0, dot) + "." + Base36(*stamp - 1));
      return Rename(folder, again);
    };
  };
  Error err = store.deleteSession(ctx, id, ready(false));
  if (err && IsDiskFull(err)) {
    // The first try ran out of disk space, so the second gives up the moved contents to make room.
    err = store.deleteSession(ctx, id, ready(true));
    if (err && IsDiskFull(err)) err = Errorf("%w: %w", ErrDiskFull, err);
  }
  // On errDeleteUndone there is no moved copy to put back. For other errors the folder returns to
  // its place, and a failure to do so is joined to the first error.
  if (err && err != errDeleteUndone) {
    if (Error back = Rename(aside, folder)) err = Join(err, back);
  }
  removeDeleted(ctx, store);
  return err;
}

void Manager::removeDeleted(const Context& ctx, sqliteStore& store) {
  const std::string deleted = filepath::Join(dataDir, kDeletedFolder);
  Result<std::vector<DirEntry>> entries = ReadDir(deleted);
  if (!entries.ok()) return;
  for (const DirEntry& entry : *entries) {
    if (ctx.Err()) return;
    std::optional<std::string> id = MovedSessionID(entry.name);
    if (!id) continue;
    Result<sqlite::PooledDB> conn = store.rdb->Acquire(ctx);
    if (!conn.ok()) return;
    Result<sqlite::Row> row = (*conn)->QueryRow(ctx, "SELECT 1 FROM sessions WHERE id=?", *id);
    // Only a definite "no such row" allows removal. A row that exists, or a query that failed,
    // keeps the folder, since its conversation may still be needed.
    if (row.ok() || !Is(row.err(), sqlite::ErrNoRows)) continue;
    const std::string path = filepath::Join(deleted, entry.name);
    // A folder that cannot be removed stays under its name, so a later sweep tries it again.
    if (Error err = RemoveAll(path)) {
      log::Warn("deleted session folder is not removed yet", "path", path, "error", err);
    }
  }
}

}  // namespace quelt::session
