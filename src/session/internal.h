// Internals: the package's own way into the private parts of Session, Manager and sqliteStore,
// for the package's free functions, its tests and its benchmark. Nothing outside the session
// package includes this header. Each accessor takes the locks its target expects, unless its name
// ends in Locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/sqlite_store.h"

namespace quelt::session {

class Internals {
 public:
  // ---- Session ----
  static Error fenced(Session& s) QUELT_EXCLUDES(s.mu) {
    MutexLock lock(s.mu);
    return s.fenced;
  }
  // The session's mutex, for tests that hold it to make the session look busy.
  static Mutex& mutex(Session& s) { return s.mu; }
  static std::pair<int64_t, bool> dropHistory(Session& s, int64_t used_before) {
    return s.dropHistory(used_before);
  }
  static bool evictable(Session& s) { return s.evictable(); }

  // ---- Manager ----
  static Result<std::shared_ptr<Session>> get(Manager& m, const Context& ctx,
                                              std::string_view channel, std::string_view id,
                                              bool existing) {
    return m.get(ctx, channel, id, existing);
  }
  static std::shared_ptr<Session> loadedSession(Manager& m, const std::string& id) {
    return m.loadedSession(id);
  }
  static void trimHistoriesOnce(Manager& m) { m.trimHistoriesOnce(); }
  static void trimHistories(Manager& m) { m.trimHistories(); }
  static bool overHistoryLimit(Manager& m) { return m.overHistoryLimit(); }
  static bool historyGrew(Manager& m, int64_t grown) { return m.historyGrew(grown); }
  static Result<std::string> moveToDeleted(Manager& m, std::string_view id, std::string_view dir) {
    return m.moveToDeleted(id, dir);
  }
  static Error deleteMovedSession(Manager& m, const Context& ctx, sqliteStore& store,
                                  std::string_view id, std::string_view dir,
                                  std::string_view moved) {
    return m.deleteMovedSession(ctx, store, id, dir, moved);
  }
  static void removeDeleted(Manager& m, const Context& ctx, sqliteStore& store) {
    m.removeDeleted(ctx, store);
  }
  static Result<std::vector<WebSession>> sqliteCatalog(Manager& m, const Context& ctx) {
    return m.sqliteCatalog(ctx);
  }
  static Error recoverCatalogActivity(Manager& m, const Context& ctx) {
    return m.recoverCatalogActivity(ctx);
  }
  // catalogUsageLocked under the catalog mutex.
  static std::optional<UsageMetadata> catalogUsage(Manager& m, const Context& ctx,
                                                   catalogEntry& entry, std::string_view dir,
                                                   FileStamp log) QUELT_EXCLUDES(m.catalogMu) {
    MutexLock lock(m.catalogMu);
    return m.catalogUsageLocked(ctx, entry, dir, log);
  }

  // ---- sqliteStore ----
  static size_t importLockCount(sqliteStore& store) QUELT_EXCLUDES(store.importMu) {
    MutexLock lock(store.importMu);
    return store.importLocks.size();
  }
};

}  // namespace quelt::session
