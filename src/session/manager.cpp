#include "session/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "base/crypto.h"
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

std::string Base36(uint64_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

// A base-36 number that fits a signed 64-bit integer.
std::optional<uint64_t> ParseBase36(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : text) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (v > (kMax - digit) / 36) return std::nullopt;
    v = v * 36 + digit;
  }
  return v;
}

bool IsDiskFull(const Error& err) {
  if (const auto* s = As<sqlite::Error>(err); s && s->Code() == sqlite::kFull) return true;
  const auto* e = As<ErrnoError>(err);
  return e && e->code() == ENOSPC;
}

// A moved-aside folder is named "<id>.<base-36 Unix nanoseconds of the move>". When that would not
// fit the file system's name limit, the ID is cut to fit and followed by ".." and a digest of the
// whole ID: "<cut id>..<32 hex digits of its SHA-256>.<stamp>". No session ID holds "..", so the
// two forms never meet, and every session that exists can be moved aside.
constexpr size_t kMovedDigestHex = 32;
constexpr std::string_view kMovedDigestMark = "..";

std::string MovedDigest(std::string_view id) { return Sha256Hex(id).substr(0, kMovedDigestHex); }

std::string MovedName(std::string_view id, uint64_t stamp, size_t name_max) {
  const std::string tail = "." + Base36(stamp);
  if (id.size() + tail.size() <= name_max) return std::string(id) + tail;
  const size_t fixed = tail.size() + kMovedDigestMark.size() + kMovedDigestHex;
  size_t keep = std::min(id.size(), name_max > fixed ? name_max - fixed : 0);
  // Never cut a character in two.
  while (keep > 0 && keep < id.size() && (static_cast<unsigned char>(id[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return std::string(id.substr(0, keep)) + std::string(kMovedDigestMark) + MovedDigest(id) + tail;
}

// What a moved-aside folder name tells of its session: the whole ID, or the cut ID and the
// digest of the whole one.
struct MovedSession {
  std::string id;
  std::string digest;  // empty: id is the whole ID
};

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<MovedSession> ParseMovedName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  if (!ParseBase36(name.substr(dot + 1))) return std::nullopt;
  const std::string_view head = name.substr(0, dot);
  const size_t marked = kMovedDigestMark.size() + kMovedDigestHex;
  if (head.size() >= marked &&
      head.substr(head.size() - marked, kMovedDigestMark.size()) == kMovedDigestMark &&
      IsLowerHex(head.substr(head.size() - kMovedDigestHex))) {
    return MovedSession{std::string(head.substr(0, head.size() - marked)),
                        std::string(head.substr(head.size() - kMovedDigestHex))};
  }
  if (!IsCanonicalSessionID(head)) return std::nullopt;
  return MovedSession{std::string(head), ""};
}

// Whether the store still has a row for the moved session; an error when it cannot tell.
Result<bool> MovedSessionStored(const Context& ctx, sqliteStore& store, const MovedSession& s) {
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, store.rdb->Acquire(ctx));
  if (s.digest.empty()) {
    Result<sqlite::Row> row = conn->QueryRow(ctx, "SELECT 1 FROM sessions WHERE id=?", s.id);
    if (row.ok()) return true;
    if (Is(row.err(), sqlite::ErrNoRows)) return false;
    return row.err();
  }
  // Only a cut ID is known: every row that begins with it is a candidate, and the digest tells.
  QUELT_ASSIGN_OR_RETURN(
      sqlite::Rows rows,
      conn->Query(ctx, "SELECT id FROM sessions WHERE substr(CAST(id AS BLOB),1,?)=CAST(? AS BLOB)",
                  static_cast<int64_t>(s.id.size()), s.id));
  for (const sqlite::Row& row : rows.rows) {
    if (MovedDigest(row[0].Text()) == s.digest) return true;
  }
  return false;
}

}  // namespace

void historyBudget::noteGrowth(int64_t grown) {
  if (!grow(grown)) return;
  MutexLock lock(mu_);
  if (owner_ != nullptr && owner_->overHistoryLimit()) owner_->startTrimming();
}

bool historyBudget::grow(int64_t grown) {
  grown = std::max<int64_t>(grown, 0);
  // The base is read first: a count that lands in between then pairs an older base with a newer
  // growth, which errs high, never low.
  const int64_t counted = base.load();
  const int64_t grown_since = growth.fetch_add(grown) + grown;
  return counted + grown_since > limit.load();
}

void historyBudget::detach() {
  MutexLock lock(mu_);
  owner_ = nullptr;
}

Manager::Manager(std::string data_dir)
    : dataDir(std::move(data_dir)), budget_(std::make_shared<historyBudget>(this)) {}

Manager::~Manager() {
  // Sessions may outlive the Manager: from here on their growth reaches only the budget.
  budget_->detach();
  tasks.Wait();
}

std::unique_ptr<Manager> NewManager(std::string data_dir) {
  auto manager = std::make_unique<Manager>(std::move(data_dir));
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
  if (info.dev == 0 && info.ino == 0) return;
  MutexLock lock(storageMu);
  if (!dataFolder) dataFolder = info;
}

bool Manager::sameDataFolder(const FileInfo& info) {
  MutexLock lock(storageMu);
  return dataFolder && dataFolder->dev == info.dev && dataFolder->ino == info.ino;
}

Error Manager::StorageErr() {
  const std::string marker = filepath::Join(dataDir, kDataMarker);
  Result<FileInfo> marked = Stat(marker);
  if (marked.ok()) {
    bool known;
    {
      MutexLock lock(storageMu);
      known = dataFolder.has_value();
    }
    if (!known) {
      if (Result<FileInfo> folder = Stat(dataDir); folder.ok()) rememberDataFolder(*folder);
    }
    dataSeen = true;
    return {};
  }
  if (!Is(marked.err(), ErrNotExist)) return Unavailable(marked.err());
  Result<FileInfo> folder = Stat(dataDir);
  if (!folder.ok()) {
    if (Is(folder.err(), ErrNotExist) && !dataSeen) return {};
    return Unavailable(folder.err());
  }
  if (!folder->IsDir()) return Unavailable(Errorf("%s is not a folder", dataDir));
  if (dataSeen && !sameDataFolder(*folder)) return Unavailable(marked.err());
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
  QUELT_RETURN_IF_ERROR(MkdirAll(dir, 0755));
  return StorageErr();
}

void Manager::migrateOldSession(const std::string& key, const std::string& compact_path,
                                const std::string& archive_path) {
  // Only a regular file is a flat transcript: a folder of that name is another session's (an ID
  // may well be "web_x.jsonl") and must never be moved into this one.
  auto move = [](const std::string& from, const std::string& to) {
    Result<FileInfo> info = Lstat(from);
    if (info.ok() && info->IsRegular() && !Lstat(to).ok()) Rename(from, to).IgnoreError();
  };
  move(filepath::Join(dataDir, key + ".jsonl"), compact_path);
  move(filepath::Join(dataDir, key + ".archive.jsonl"), archive_path);
}

std::shared_ptr<Session> Manager::publishedLocked(const std::string& id, const std::string& dir) {
  if (auto it = sessions.find(id); it != sessions.end()) return it->second;
  for (const auto& [key, session] : sessions) {
    if (session->Dir() == dir) {
      sessions[id] = session;
      return session;
    }
  }
  return nullptr;
}

std::shared_ptr<Session> Manager::newSession(std::string dir, std::string key) const {
  return std::make_shared<Session>(std::move(dir), std::move(key), budget_, *clock_);
}

std::shared_ptr<Session> Manager::fencedSession(std::string dir, std::string key,
                                                const Error& err) const {
  std::shared_ptr<Session> session = newSession(std::move(dir), std::move(key));
  session->fence(err, true);
  return session;
}

void Manager::BeginDeleting(std::string_view dir) {
  MutexLock lock(mu);
  ++deleting[filepath::Clean(dir)];
}

void Manager::EndDeleting(std::string_view dir) {
  MutexLock lock(mu);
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

  {
    MutexLock lock(mu);
    if (auto found = publishedLocked(id, dir)) return found;
  }
  Error storage = StorageErr();
  // The new session's mutex is taken before the Manager's (the package's lock order); nobody
  // can see the session yet. It is published with the mutex held, so callers that find it wait
  // until it has loaded.
  std::shared_ptr<Session> session = newSession(dir, key);
  MutexLock session_lock(session->mu);
  MutexLock lock(mu);
  if (auto found = publishedLocked(id, dir)) return found;

  if (auto it = deleting.find(dir); it != deleting.end() && it->second >= 1) {
    lock.Unlock();
    if (existing) return errSessionGone;
    session->fenceLocked(ErrSessionDeleted);
    return session;
  }
  const bool missing = !Lstat(dir).ok();
  if (!existing && missing) {
    // Refused before anything is made: a folder of that name could never be made, or moved
    // aside and deleted.
    if (Error err = checkNewSessionID(dataDir, id)) return err;
  }
  std::string profile;
  if (!existing && agentProfile && missing &&
      !Lstat(filepath::Join(dataDir, key + ".jsonl")).ok() &&
      !Lstat(filepath::Join(dataDir, key + ".archive.jsonl")).ok()) {
    profile = agentProfile();
  }
  if (!storage && !existing) {
    if (Error err = makeSessionFolder(dir)) storage = Unavailable(err);
  }
  if (storage) {
    lock.Unlock();
    session->fenceLocked(storage);
    session->metadataLoadErr = storage;
    return session;
  }
  migrateOldSession(key, session->filePath, session->archivePath);
  sessions[id] = session;
  lock.Unlock();

  Error err;
  Result<StoreRef> store = openSQLite(ctx, dataDir);
  if (!store.ok()) {
    err = store.err();
  } else {
    if (!existing) (*store)->reviveSession(id);
    err = (*store)->ensureSession(ctx, dir);
  }
  if (err) {
    session->fenceLocked(err);
    session->metadataLoadErr = err;
    {
      MutexLock relock(mu);
      if (auto it = sessions.find(id); it != sessions.end() && it->second == session) {
        sessions.erase(it);
      }
    }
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
  MutexLock lock(mu);
  historyInUse = std::move(in_use);
}

bool Manager::IsLoaded(std::string_view id) {
  MutexLock lock(mu);
  return sessions.contains(std::string(id));
}

bool Manager::overHistoryLimit() {
  MutexLock lock(mu);
  // Growth noted while counting may or may not be in the count; the base counts it once more,
  // which only errs high.
  const int64_t growth_before = budget_->growth.load();
  std::set<const Session*> seen;
  int64_t total = 0;
  for (const auto& [key, session] : sessions) {
    if (seen.insert(session.get()).second) total += session->HistoryBytes();
  }
  budget_->base.store(total - growth_before);
  return total > budget_->limit.load();
}

bool Manager::historyGrew(int64_t grown) {
  if (!budget_->grow(grown)) return false;
  return overHistoryLimit();
}

void Manager::startTrimming() {
  tasks.Go([this] { trimHistories(); });
}

void Manager::trimHistories() {
  trimPending = true;
  bool idle = false;
  while (trimPending && trimming.compare_exchange_strong(idle, true)) {
    while (trimPending.exchange(false)) trimHistoriesOnce();
    trimming = false;
    idle = false;
  }
}

void Manager::trimHistoriesOnce() {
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
    MutexLock lock(mu);
    std::set<const Session*> seen;
    for (const auto& [key, session] : sessions) {
      if (!seen.insert(session.get()).second) continue;
      const int64_t bytes = session->HistoryBytes();
      if (bytes <= 0) continue;
      candidates.push_back({session, bytes, session->LastUsed()});
      total += bytes;
    }
    limit = budget_->limit.load();
    in_use = historyInUse;
  }
  if (total <= limit) return;
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.used < b.used; });
  const int64_t cutoff = clock_->Now().Add(-std::chrono::seconds(120)).UnixNano();
  // The four most recently used histories are never dropped.
  for (size_t i = 0; i + 4 < candidates.size() && total > limit; ++i) {
    const std::shared_ptr<Session>& session = candidates[i].session;
    if (in_use && in_use(filepath::Base(session->Dir()))) continue;
    auto [freed, dropped] = session->dropHistory(cutoff);
    if (dropped) total -= freed;
  }
}

Result<std::string> Manager::moveToDeleted(std::string_view id, std::string_view dir) {
  const std::string deleted = filepath::Join(dataDir, kDeletedFolder);
  if (Error err = Mkdir(deleted, 0700); err && !Is(err, ErrExist)) return err;
  QUELT_ASSIGN_OR_RETURN(FileInfo info, Lstat(deleted));
  if (!info.IsDir()) return Errorf("%s is not a folder", deleted);
  const int64_t now = clock_->Now().UnixNano();
  const std::string target = filepath::Join(
      deleted,
      MovedName(id, static_cast<uint64_t>(std::max<int64_t>(now, 1)), FileNameLimit(deleted)));
  if (Error err = Rename(dir, target)) {
    if (IsDiskFull(err)) return Errorf("%w: %w", ErrDiskFull, err);
    return Errorf("move the session folder aside: %w", err);
  }
  return target;
}

Error Manager::deleteMovedSession(const Context& ctx, sqliteStore& store, std::string_view id,
                                  std::string_view dir, std::string_view moved) {
  const std::string folder(dir), aside(moved);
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
      if (!stamp || *stamp == 0) return Errorf("%s is not a moved session folder", aside);
      const std::string again =
          filepath::Join(filepath::Dir(aside), name.substr(0, dot) + "." + Base36(*stamp - 1));
      return Rename(folder, again);
    };
  };
  Error err = store.deleteSession(ctx, id, ready(false));
  if (err && IsDiskFull(err)) {
    err = store.deleteSession(ctx, id, ready(true));
    if (err && IsDiskFull(err)) err = Errorf("%w: %w", ErrDiskFull, err);
  }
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
    std::optional<MovedSession> moved = ParseMovedName(entry.name);
    if (!moved) continue;
    Result<bool> stored = MovedSessionStored(ctx, store, *moved);
    if (!stored.ok() || *stored) continue;
    const std::string path = filepath::Join(deleted, entry.name);
    if (Error err = RemoveAll(path)) {
      log::Warn("deleted session folder is not removed yet", "path", path, "error", err);
    }
  }
}

}  // namespace quelt::session
