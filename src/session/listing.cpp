/*
 * Builds the conversation list from the session database, fills it up from legacy files where an
 * import failed, and deletes conversations. A listing holds catalogMu throughout: it imports the
 * folders once, recovers activity, reads the rows, adds the unimported ones, sorts, and then
 * attaches usage sums from a cache. Deletion works under the other mutex, mu, only while it takes
 * the loaded sessions out of the manager; it fences them and changes the storage after releasing
 * it. Methods ending in Locked expect the caller to hold the mutex that guards what they touch.
 */
#include "session/listing.h"

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/task.h"
#include "fileops/fileops.h"
#include "session/errors.h"
#include "session/ids.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/sqlite_store.h"

namespace quelt::session {
namespace {

// The models of a run control record, as far as the listing reads it.
struct runModelView {
  std::string Model;
};
QUELT_JSON_RECORD(runModelView, (Model, "model", kOmitEmpty));
struct runModelsView {
  std::map<std::string, runModelView> Runs;
};
QUELT_JSON_RECORD(runModelsView, (Runs, "runs", kOmitEmpty));

// Lstat does not follow links, so a link to a directory is no folder here, and neither is a path
// that cannot be examined.
bool IsFolder(std::string_view path) {
  Result<FileInfo> info = Lstat(path);
  return info.ok() && info->IsDir();
}

}  // namespace

// ---- helpers ----

std::pair<std::string, bool> sessionMessageFile(const Context& ctx, std::string_view root,
                                                std::string_view id) {
  const std::string dir = filepath::Join(root, id);
  const std::string compact = filepath::Join(dir, kContextRecord);
  const std::string archive = filepath::Join(dir, kArchiveRecord);
  // Only an existing database is opened; a root that has just legacy files goes straight to the
  // file checks below. A failed open or a failed Acquire ends there too.
  if (HasDatabase(root)) {
    if (Result<StoreRef> store = openSQLite(ctx, root); store.ok()) {
      if (Result<sqlite::PooledDB> conn = (*store)->rdb->Acquire(ctx); conn.ok()) {
        Result<sqlite::Row> row = (*conn)->QueryRow(
            ctx,
            "SELECT context_generation,archive_exists,imported,(SELECT count(*) FROM "
            "context_messages WHERE session_id=sessions.id AND "
            "generation=sessions.context_generation) FROM sessions WHERE id=?",
            id);
        if (row.ok() && (*row)[2].Int64() == 1) {
          // The columns are context generation, archive flag, imported flag and the number of
          // messages in the current generation. Generation 2 with 5 messages gives the context
          // record; generation 1 with 0 messages gives the archive, found only if its flag is set.
          if ((*row)[0].Int64() > 0 && (*row)[3].Int64() > 0) return {compact, true};
          return {archive, (*row)[1].Int64() > 0};
        }
        // Having no row, or a row not yet imported, leaves the answer to the files. Any other
        // query error answers "not found", since the files may not match what the database holds.
        if (!row.ok() && !Is(row.err(), sqlite::ErrNoRows)) return {"", false};
      }
    }
  }
  // With both files there the context record wins, even if it is empty.
  if (Lstat(compact).ok()) return {compact, true};
  if (Lstat(archive).ok()) return {archive, true};
  return {"", false};
}

SessionMetadata readSessionMetadata(const Context& ctx, std::string_view dir) {
  Result<metadataRecord> record = readMetadataRecord(ctx, dir);
  return record.ok() ? record->Metadata : SessionMetadata{};
}

std::pair<std::string, Error> readSessionPreview(const Context& ctx, std::string_view path) {
  std::string preview;
  // Returning true asks for the next message, so other roles and user messages without preview
  // text are passed over and the visit stops at the first usable text.
  auto [ok, err] = visitMessagesJSONL(ctx, path, [&preview](provider::Message& msg) {
    if (msg.Role != "user") return true;
    preview = previewText(msg);
    return preview.empty();
  });
  if (!ok && fileops::FileMissing(err)) return {std::move(preview), Error()};
  return {std::move(preview), err};
}

Result<std::vector<std::string>> readRunModels(const Context& ctx, std::string_view dir) {
  Result<std::string> data = ReadRecord(ctx, filepath::Join(dir, kRunControlRecord));
  if (!data.ok()) {
    if (fileops::FileMissing(data.err())) return std::vector<std::string>{};
    return data.err();
  }
  runModelsView view;
  // A record that does not parse gives an empty list just as a missing one does; only other read
  // failures reach the caller as errors.
  if (json::Unmarshal(*data, &view)) return std::vector<std::string>{};
  // The set both sorts and removes duplicates: " m2 ", "m1" and "m2" come out as m1, m2.
  std::set<std::string> models;
  for (const auto& [key, run] : view.Runs) {
    std::string model(TrimSpace(run.Model));
    if (!model.empty()) models.insert(std::move(model));
  }
  return std::vector<std::string>(models.begin(), models.end());
}

// ---- listing ----

void sortWebSessions(std::vector<WebSession>& rows) {
  // Compares the time in descending and the ID in ascending order, so rows with distinct IDs have
  // exactly one valid order.
  auto before = [](const WebSession& a, const WebSession& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID < b.ID;
  };
  // The store already answers in this order, so the common case costs one pass. Otherwise the
  // order is found on indexes and each row moved once: a row is large and a merge sort would
  // move every row about log2(n) times.
  if (std::is_sorted(rows.begin(), rows.end(), before)) return;
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return before(rows[a], rows[b]); });
  std::vector<WebSession> sorted;
  sorted.reserve(rows.size());
  // Moving starts only after the sort is done, because the comparisons read the rows in place.
  // Each index occurs once, so no row is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// The tolerant form: a failed import is shown from its legacy files where possible, and a failed
// activity recovery is only logged.
Result<std::vector<WebSession>> Manager::LoadWebSessions(const Context& ctx) {
  return loadWebSessions(ctx, false);
}

// The strict form: it retries earlier failed imports and returns an error when a session remains
// unimported or activity recovery fails.
Result<std::vector<WebSession>> Manager::ReadWebSessions(const Context& ctx) {
  return loadWebSessions(ctx, true);
}

// An error looks the same as an empty list here; callers that must tell them apart use
// LoadWebSessions.
std::vector<WebSession> Manager::ListWebSessions(const Context& ctx) {
  Result<std::vector<WebSession>> rows = LoadWebSessions(ctx);
  return rows.ok() ? std::move(*rows) : std::vector<WebSession>{};
}

Result<std::vector<WebSession>> Manager::loadWebSessions(const Context& ctx, bool complete) {
  MutexLock lock(catalogMu);
  QUELT_RETURN_IF_ERROR(StorageErr());
  if (!catalogLoaded) {
    // Failures of single folders arrive in the map. If the call itself fails, the function returns
    // with catalogLoaded still false, so the next listing tries the whole import again.
    QUELT_ASSIGN_OR_RETURN(importFailed, importSessionDirectories(ctx, dataDir));
    for (const auto& [id, err] : importFailed) {
      if (!Is(err, errRestorePending)) {
        log::Warn("session import failed; listing it from its legacy files", "session", id, "error",
                  err);
      }
    }
    catalogLoaded = true;
    catalog.clear();
  } else if (complete) {
    // Not needed on the first load, where the import above has just tried every folder.
    retryImportsLocked(ctx);
  }
  if (Error err = recoverCatalogActivity(ctx)) {
    if (complete) return err;
    log::Warn("session activity recovery failed", "error", err);
  }
  QUELT_ASSIGN_OR_RETURN(std::vector<WebSession> rows, sqliteCatalog(ctx));
  // The rows already read are passed along so that a session the database lists is not added a
  // second time.
  QUELT_ASSIGN_OR_RETURN(std::vector<WebSession> extra,
                         unimportedSessionRowsLocked(ctx, rows, complete));
  for (WebSession& row : extra) rows.push_back(std::move(row));
  // Must come before the arrays below are filled, since they refer to rows by position.
  sortWebSessions(rows);
  // The cached usage sums stay valid while a log's size and modification time do. Taking those
  // is one status call per conversation, the slowest step of a long list, so the calls and the
  // comparisons with the cache run in shares on several threads (which only read the cache, under
  // the catalog mutex this thread holds); the cache is filled here for the logs that changed. The
  // IDs come from the store or from folder names the import accepted: each is one path element.
  const std::string prefix = sessionPathPrefix(dataDir);
  std::vector<FileStamp> logs(rows.size());
  // Bytes and not vector<bool>, which packs its elements into shared words: threads writing
  // neighbouring flags would then race.
  std::vector<uint8_t> changed(rows.size(), 0);
  // A pointer to const allows find but not operator[], which could insert while other threads
  // read.
  const std::unordered_map<std::string, catalogEntry>* cache = &catalog;
  ForEachShare(rows.size(), 256, [&](size_t begin, size_t end) {
    std::string path = prefix;
    for (size_t i = begin; i < end; ++i) {
      WebSession& row = rows[i];
      // Cuts the buffer back to the prefix so that one string serves all rows of the share.
      path.resize(prefix.size());
      path += row.ID;
      path += "/usage.log";
      logs[i] = stampFile(path).first;
      auto cached = cache->find(row.ID);
      // A row without a cache entry, or with an entry that has no usage yet, counts as changed and
      // is read below.
      if (cached != cache->end() && cached->second.Usage && cached->second.Usage->Log == logs[i]) {
        row.CumulativeUsage = cached->second.Usage->Total;
      } else {
        changed[i] = 1;
      }
    }
  });
  std::string dir = prefix;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!changed[i]) continue;
    dir.resize(prefix.size());
    dir += rows[i].ID;
    // operator[] may insert and rearrange the table, so this runs on one thread after the shares
    // have finished with it.
    rows[i].CumulativeUsage = catalogUsageLocked(ctx, catalog[rows[i].ID], dir, logs[i]);
  }
  return rows;
}

// Requires catalogMu. A success removes the entry and a new failure replaces the old error, so
// importFailed holds the latest reason for each session. If the store cannot be opened, the
// entries stay as they are.
void Manager::retryImportsLocked(const Context& ctx) {
  if (importFailed.empty()) return;
  Result<StoreRef> store = openSQLite(ctx, dataDir);
  if (!store.ok()) return;
  for (auto it = importFailed.begin(); it != importFailed.end();) {
    const std::string dir = filepath::Join(dataDir, it->first);
    // Entries without a folder are kept with their old error; unimportedSessionRowsLocked decides
    // whether to drop or report them.
    if (!IsFolder(dir)) {
      ++it;
      continue;
    }
    if (Error err = (*store)->ensureSession(ctx, dir)) {
      it->second = err;
      ++it;
    } else {
      it = importFailed.erase(it);
    }
  }
}

// Requires catalogMu. Goes through the failed imports and drops those that are settled. For the
// rest, a complete listing stops with an error, while an ordinary one builds a row from the legacy
// files if there is something to show.
Result<std::vector<WebSession>> Manager::unimportedSessionRowsLocked(
    const Context& ctx, const std::vector<WebSession>& listed, bool complete) {
  std::vector<WebSession> rows;
  if (importFailed.empty()) return rows;
  std::set<std::string> ids;
  for (const WebSession& row : listed) ids.insert(row.ID);
  for (auto it = importFailed.begin(); it != importFailed.end();) {
    const std::string& id = it->first;
    const Error import_err = it->second;
    const std::string dir = filepath::Join(dataDir, id);
    Result<FileInfo> info = Lstat(dir);
    // Settled either because the database lists the session or because the folder is gone. The id
    // reference ends with the erased entry, so nothing may use it afterwards.
    if (ids.contains(id) || (!info.ok() && Is(info.err(), ErrNotExist))) {
      it = importFailed.erase(it);
      continue;
    }
    if (!info.ok() || !info->IsDir()) {
      if (complete) {
        return Errorf("session %s is unavailable: %w", id, import_err);
      }
      ++it;
      continue;
    }
    if (complete) {
      QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, dataDir));
      // An imported session without text or title can be absent from the listed rows, so the store
      // is asked before the old failure is reported.
      QUELT_ASSIGN_OR_RETURN(bool imported, store->imported(ctx, id));
      if (imported) {
        it = importFailed.erase(it);
        continue;
      }
      return Errorf("import session %s: %w", id, import_err);
    }
    // Advances first so that the skips below need no step of their own; id stays valid, as the map
    // entry itself remains.
    ++it;
    if (Is(import_err, errRestorePending)) continue;
    Result<metadataRecord> record = readMetadataRecord(ctx, dir);
    // Unreadable metadata does not hide the conversation: a title of the wrong type is treated as
    // empty metadata, and the messages can still supply a preview.
    const SessionMetadata meta = record.ok() ? record->Metadata : SessionMetadata{};
    Result<std::string> body = json::Marshal(meta);
    std::string preview;
    if (auto [path, found] = sessionMessageFile(ctx, dataDir, id); found) {
      preview = readSessionPreview(ctx, path).first;
    }
    if (preview.empty() && !metadataListable(meta)) continue;
    rows.push_back(webSessionRow(dir, id, body.ok() ? *body : "{}", meta, record.ok() && body.ok(),
                                 preview, 0));
  }
  return rows;
}

// Applies the listing's rule to one conversation: its metadata must be listable or its messages
// must give a preview. The metadata is tried first because it can spare reading the messages.
bool Manager::WebSessionListed(const Context& ctx, std::string_view raw_id) {
  Result<std::string> id = ValidateSessionID(raw_id);
  if (!id.ok() || id->starts_with(".")) return false;
  Result<std::string> dir = SessionDir(dataDir, *id);
  if (!dir.ok() || !IsFolder(*dir)) return false;
  SessionMetadata meta;
  if (std::shared_ptr<Session> session = loadedSession(*id)) {
    meta = session->Metadata();
  } else {
    meta = readSessionMetadata(ctx, *dir);
  }
  if (metadataListable(meta)) return true;
  auto [path, found] = sessionMessageFile(ctx, dataDir, *id);
  if (!found) return false;
  return !readSessionPreview(ctx, path).first.empty();
}

WebSession Manager::webSessionFromID(const Context& ctx, std::string_view id) {
  Result<std::shared_ptr<Session>> session = get(ctx, "web", id, false);
  // Recovery is best effort; the row is still looked up if loading or recovering fails.
  if (session.ok()) (*session)->RecoverActivity(ctx).IgnoreError();
  Result<std::vector<WebSession>> rows = sqliteCatalog(ctx);
  if (rows.ok()) {
    for (WebSession& row : *rows) {
      if (row.ID != id) continue;
      const std::string dir = filepath::Join(dataDir, row.ID);
      Result<std::optional<UsageMetadata>> usage = readCumulativeUsage(ctx, dir);
      row.CumulativeUsage = usage.ok() ? *usage : std::nullopt;
      Result<std::vector<std::string>> models = readRunModels(ctx, dir);
      row.Models = models.ok() ? *models : std::vector<std::string>{};
      // Without models from the run control record, the row's own model is the only entry.
      if (row.Models.empty() && !row.Model.empty()) row.Models = {row.Model};
      return row;
    }
  }
  // An unknown ID and an unreadable catalog both end here, with a row that has just the ID and the
  // default title.
  WebSession row;
  row.ID = std::string(id);
  row.Title = "新对话";
  return row;
}

// ---- deletion ----

std::vector<std::shared_ptr<Session>> Manager::unpublishLocked(const std::string& dir) {
  // The same session may be stored under several keys. All of them are erased, but it is returned
  // once, so the caller fences it once.
  std::vector<std::shared_ptr<Session>> removed;
  for (auto it = sessions.begin(); it != sessions.end();) {
    // The stored path is cleaned before the comparison, so the caller must pass a cleaned path
    // too.
    if (filepath::Clean(it->second->Dir()) == dir) {
      if (std::find(removed.begin(), removed.end(), it->second) == removed.end()) {
        removed.push_back(it->second);
      }
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::shared_ptr<Session>& s : removed) cache.erase(filepath::Base(s->Dir()));
  return removed;
}

// Drops the loaded session without touching its folder or its row, and fences it so that a pointer
// still held elsewhere cannot append.
void Manager::ForgetDeletedSession(std::string_view id) {
  Result<std::string> dir = SessionDir(dataDir, id);
  if (!dir.ok()) return;
  std::vector<std::shared_ptr<Session>> removed;
  {
    MutexLock lock(mu);
    removed = unpublishLocked(filepath::Clean(*dir));
  }
  for (const std::shared_ptr<Session>& s : removed) s->fence(ErrSessionDeleted);
}

Error Manager::DeleteWebSession(const Context& ctx, std::string_view raw_id) {
  QUELT_ASSIGN_OR_RETURN(std::string id, ValidateSessionID(raw_id));
  QUELT_ASSIGN_OR_RETURN(std::string dir, SessionDir(dataDir, id));
  QUELT_RETURN_IF_ERROR(StorageErr());
  dir = filepath::Clean(dir);
  std::vector<std::shared_ptr<Session>> removed;
  {
    MutexLock lock(mu);
    // Marked under the same lock that unpublishes the session, leaving no gap between the two. It
    // is a count, so overlapping deletions of one folder each end their own mark.
    ++deleting[dir];
    removed = unpublishLocked(dir);
  }
  ScopeExit done{[this, &dir] { EndDeleting(dir); }};
  for (const std::shared_ptr<Session>& s : removed) s->fence(ErrSessionDeleted);
  Result<FileInfo> info = Lstat(dir);
  if (!info.ok() && !Is(info.err(), ErrNotExist)) return info.err();
  // A missing folder may still have a row, so the store is asked whenever a database exists.
  // Anything other than a folder at this path goes on to the web_ files.
  if ((info.ok() && info->IsDir()) || (!info.ok() && HasDatabase(dataDir))) {
    QUELT_ASSIGN_OR_RETURN(StoreRef store, openSQLite(ctx, dataDir));
    // Held until the deletion is over, so an import of the same ID cannot run in between. The
    // guard is declared after the store and therefore unlocks while the store is still alive.
    std::function<void()> unlock = store->lockImport(id);
    ScopeExit release{[&unlock] {
      if (unlock) unlock();
    }};
    auto [found, err] = deleteStoredSession(ctx, *store, id, dir);
    if (found || err) return err;
  }
  const std::string key = filepath::Join(dataDir, "web_" + id);
  Remove(key + ".archive.jsonl").IgnoreError();
  // This result is the caller's answer: when nothing was stored and the file is missing too, the
  // deletion reports a missing file.
  return Remove(key + ".jsonl");
}

// The flag says that the session was found in the store or its folder, even if deleting it failed.
// False without an error sends the caller on to the web_ files.
std::pair<bool, Error> Manager::deleteStoredSession(const Context& ctx, sqliteStore& store,
                                                    std::string_view id, std::string_view dir) {
  Result<FileInfo> info = Lstat(dir);
  if (info.ok() && info->IsDir()) {
    Result<std::string> moved = moveToDeleted(id, dir);
    if (moved.ok()) return {true, deleteMovedSession(ctx, store, id, dir, *moved)};
    // The folder may vanish between the check and the move. Only if it is really gone does the
    // deletion go on with the row alone; a missing-file error with the folder still there is
    // returned.
    if (!fileops::FileMissing(moved.err())) return {true, moved.err()};
    if (Lstat(dir).ok()) return {true, moved.err()};
  } else if (!info.ok() && !Is(info.err(), ErrNotExist)) {
    return {true, info.err()};
  } else if (info.ok()) {
    return {false, {}};
  }
  Result<bool> has = store.hasSession(ctx, id);
  if (!has.ok()) return {false, has.err()};
  if (!*has) return {false, {}};
  const std::string folder(dir);
  // Looks again during the row's deletion: if the folder has come back, the error stops the
  // deletion, so the folder does not lose its row.
  Error err = store.deleteSession(ctx, id, [&folder](const Context&, sqlite::DB&) -> Error {
    return Lstat(folder).ok() ? errDeleteUndone : Error();
  });
  if (err) return {true, err};
  const std::string key = filepath::Join(dataDir, "web_" + std::string(id));
  // The session is already deleted at this point, so leftovers that cannot be removed do not turn
  // success into failure.
  Remove(key + ".archive.jsonl").IgnoreError();
  Remove(key + ".jsonl").IgnoreError();
  removeDeleted(ctx, store);
  return {true, {}};
}

}  // namespace quelt::session
