// Manager: owns every conversation of one data folder. It hands out exactly one Session per
// conversation folder, creates folders for new conversations, imports a folder's legacy records
// into sessions.db on first use, and refuses a data folder that is not the one it first saw (an
// empty folder made at the same path while the drive holding the real one is detached).
//
// Lifetime: the agent keeps one Manager for the life of the process, but a Session it handed out
// may outlive it. Sessions share the Manager's history budget (historyBudget below), not the
// Manager: its destructor cuts the budget's link back to it before anything else goes, and waits
// for a count or trimming start that is using the link. The Manager joins its trimming task
// before its members die. The clock given to SetClock must outlive the Manager and every Session
// it handed out.
//
// Lock order of the session package. A thread holding one of these locks takes only locks listed
// after it (a lock of the same kind only where said):
//   1. Manager::catalogMu        one listing at a time
//   2. Session::mu               a fork holds its source's and takes its new branch's; get takes
//                                a new session's before Manager::mu, before anyone can see it
//   3. historyBudget::mu         held while the budget counts through, or starts trimming of, the
//                                Manager
//   4. Manager::mu               the published sessions, deletions in progress and the cache;
//                                under it a Session::mu is only tried (cache eviction)
//   5. Manager::storageMu, Manager::contextEstimateMu, the registry of open sqliteStores
//   6. a session's import lock of sqliteStore, then sqliteStore::importMu
// No lock of the package is held while calling a hook of the caller (profile resolver aside: it is
// called under Manager::mu and must not call back into the Manager).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "protocol/conversation_records.h"
#include "session/cache.h"
#include "session/catalog.h"
#include "session/listing.h"
#include "session/session.h"
#include "session/sqlite_store.h"

namespace quelt::session {

inline constexpr std::string_view kDataMarker = ".quelt-data";
inline constexpr std::string_view kDeletedFolder = ".deleted";
extern const std::string_view kDataMarkerText;  // 149 bytes
inline constexpr int64_t kHistoryLimit = 268435456;

// One message of a display window and the message that follows it in the transcript, shown or
// not (none for the last message).
struct DisplayMessage {
  provider::Message Message;
  std::optional<provider::Message> Next;
};
struct DisplayMessageWindow {
  std::vector<DisplayMessage> Messages;
  protocol::MessageWindowInfo Info;
};

struct TranscriptStampValue {
  FileStamp compact;
  FileStamp archive;
  friend bool operator==(const TranscriptStampValue&, const TranscriptStampValue&) = default;
};

using MessagePredicate = std::function<bool(const provider::Message&)>;
using MessageEstimator = std::function<int64_t(const provider::Message&)>;
using HistoryVisitor = std::function<bool(const provider::Message&)>;

// The memory budget of the loaded histories of one Manager, shared by the Manager and every
// Session it handed out, so that a session outliving its Manager still has one to report to.
// Growth is added up against the last exact count; only when that bound passes the limit is the
// total counted (through the Manager, while it lives), and trimming started when it is over.
class historyBudget {
 public:
  explicit historyBudget(Manager* owner) : owner_(owner) {}
  historyBudget(const historyBudget&) = delete;
  historyBudget& operator=(const historyBudget&) = delete;

  // A loaded history grew by grown bytes (a negative amount counts as 0). Counts the total when it
  // could be over the limit and starts a trimming pass of the Manager when it is. Once the
  // Manager is gone it only keeps the sums.
  void noteGrowth(int64_t grown) QUELT_EXCLUDES(mu_);
  // Adds the growth; true when the bound (last count plus growth since) passes the limit.
  bool grow(int64_t grown);
  // Cuts the link to the Manager; waits for a call that is using it.
  void detach() QUELT_EXCLUDES(mu_);

  std::atomic<int64_t> limit{kHistoryLimit};
  // Every growth so far, and the last counted total minus the growth at the start of that count:
  // their sum bounds the total from above (histories only shrink otherwise).
  std::atomic<int64_t> growth{0};
  std::atomic<int64_t> base{0};

 private:
  Mutex mu_;
  Manager* owner_ QUELT_GUARDED_BY(mu_);
};

class Manager {
 public:
  explicit Manager(std::string data_dir);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // None when the data folder may be used now; otherwise an error wrapping
  // "session folder is unavailable" and its cause.
  Error StorageErr() QUELT_EXCLUDES(storageMu);
  void SetAgentProfileResolver(std::function<std::string()> resolver);
  // The clock of every time the store takes (message and metadata times, history use, moves
  // aside); RealClock() unless set. Set it before the first session is opened.
  void SetClock(const Clock& clock) { clock_ = &clock; }
  Result<std::string> SessionPath(std::string_view raw_id) const;
  const std::string& DataDir() const { return dataDir; }

  // The conversation's Session; one that cannot be used comes back fenced. An ID that
  // ValidateSessionID refuses, or one too long to name a new folder, gives a fenced session with
  // that error and creates nothing.
  std::shared_ptr<Session> Get(const Context& ctx, std::string_view channel, std::string_view id)
      QUELT_EXCLUDES(mu);
  // The Session of an existing folder; the folder's not-found error otherwise.
  Result<std::shared_ptr<Session>> GetExisting(const Context& ctx, std::string_view channel,
                                               std::string_view id) QUELT_EXCLUDES(mu);

  // ---- history cache ----
  // Tells the trimmer which sessions have a turn in flight; their histories stay loaded.
  void SetHistoryInUse(std::function<bool(const std::string& session_id)> in_use)
      QUELT_EXCLUDES(mu);
  // Whether the manager holds a Session object for the ID (loaded history or not).
  bool IsLoaded(std::string_view id) QUELT_EXCLUDES(mu);
  void SetHistoryLimitForTesting(int64_t limit) { budget_->limit = limit; }

  // ---- history reads (none of them loads a history into its Session) ----
  // Streams the transcript, or the current view when the transcript is empty, in order.
  Error VisitHistory(const Context& ctx, std::string_view id, const HistoryVisitor& visitor);
  Result<TranscriptStampValue> TranscriptStamp(const Context& ctx, std::string_view id);
  Result<SessionMetadata> ReadMetadataSnapshot(const Context& ctx, std::string_view id);
  // One page of the messages the predicate accepts; the predicate must depend on the message
  // alone, since its verdict is stored with the message.
  Result<DisplayMessageWindow> ReadDisplayWindow(const Context& ctx, std::string_view id,
                                                 const protocol::MessageWindowRequest& request,
                                                 const MessagePredicate& shown);
  // The estimator summed over the current view, cached per history revision and projection key.
  Result<int64_t> EstimateContextTokens(const Context& ctx, std::string_view id,
                                        std::string_view projection,
                                        const MessageEstimator& estimate)
      QUELT_EXCLUDES(contextEstimateMu);
  Result<std::string> SessionDirectory(std::string_view id) const { return SessionPath(id); }

  // This installation's local executor: "local:" and 32 hexadecimal digits, created on first use
  // in sessions.db and never changed. Takes only storageMu and the store registry, in that order.
  Result<std::string> ExecutorID() QUELT_EXCLUDES(mu, storageMu);

  // ---- session cache ----
  // The conversation's Session and the function the caller runs exactly once when done with it
  // (later calls do nothing). The ID must have passed ValidateSessionID. Load failures travel
  // inside the Session. In the local modes this is Get, and the release does nothing.
  std::pair<std::shared_ptr<Session>, std::function<void()>> Acquire(const Context& ctx,
                                                                     std::string_view channel,
                                                                     std::string_view id);
  // Sets the cache's limit (sessions) and idle time to live. Only a Manager bound to an external
  // store keeps a cache; without one the call changes nothing.
  void ConfigureCache(int limit, std::chrono::nanoseconds ttl);
  // Runs a pruning pass as at now; the number of sessions evicted.
  int PruneIdle(Time now) QUELT_EXCLUDES(mu);
  struct CacheStats CacheStats() QUELT_EXCLUDES(mu);

  // ---- listing, deletion and fork ----
  // The conversation list: ordinary mode skips conversations that cannot be read; complete mode
  // (ReadWebSessions) fails instead. ListWebSessions answers an empty list on failure.
  Result<std::vector<WebSession>> LoadWebSessions(const Context& ctx) QUELT_EXCLUDES(catalogMu);
  Result<std::vector<WebSession>> ReadWebSessions(const Context& ctx) QUELT_EXCLUDES(catalogMu);
  std::vector<WebSession> ListWebSessions(const Context& ctx) QUELT_EXCLUDES(catalogMu);
  // Whether the conversation belongs in the list.
  bool WebSessionListed(const Context& ctx, std::string_view id);
  // Drops and fences the published objects of a conversation deleted elsewhere.
  void ForgetDeletedSession(std::string_view id) QUELT_EXCLUDES(mu);
  // Deletes a local conversation; a conversation that no longer exists gives the not-found error.
  Error DeleteWebSession(const Context& ctx, std::string_view id) QUELT_EXCLUDES(mu);
  // Branches the source before its archived message at options.CutIndex into new_id.
  Result<ForkWebSessionResult> ForkWebSessionBeforeMessage(const Context& ctx,
                                                           std::string_view source_id,
                                                           std::string_view new_id,
                                                           const ForkWebSessionOptions& options)
      QUELT_EXCLUDES(mu);

  // A deletion of the folder is in progress (the listing and deletion code marks it).
  void BeginDeleting(std::string_view dir) QUELT_EXCLUDES(mu);
  void EndDeleting(std::string_view dir) QUELT_EXCLUDES(mu);

 private:
  friend class historyBudget;
  friend class Internals;

  Result<std::shared_ptr<Session>> get(const Context& ctx, std::string_view channel,
                                       std::string_view id, bool existing) QUELT_EXCLUDES(mu);
  std::shared_ptr<Session> publishedLocked(const std::string& id, const std::string& dir)
      QUELT_REQUIRES(mu);
  Error makeSessionFolder(const std::string& dir);
  void migrateOldSession(const std::string& key, const std::string& compact_path,
                         const std::string& archive_path);
  void rememberDataFolder(const FileInfo& info) QUELT_EXCLUDES(storageMu);
  bool sameDataFolder(const FileInfo& info) QUELT_EXCLUDES(storageMu);
  std::shared_ptr<Session> newSession(std::string dir, std::string key) const;
  std::shared_ptr<Session> fencedSession(std::string dir, std::string key, const Error& err) const;
  // The already published session of the ID, without loading anything.
  std::shared_ptr<Session> loadedSession(const std::string& id) QUELT_EXCLUDES(mu);

  // ---- relocation of deleted folders ----
  Result<std::string> moveToDeleted(std::string_view id, std::string_view dir);
  // Deletes the session's row once its folder is aside; puts the folder back on failure.
  Error deleteMovedSession(const Context& ctx, sqliteStore& store, std::string_view id,
                           std::string_view dir, std::string_view moved);
  void removeDeleted(const Context& ctx, sqliteStore& store);

  // ---- history cache ----
  // Runs trimming passes until no request is pending; one caller trims at a time.
  void trimHistories() QUELT_EXCLUDES(mu);
  bool overHistoryLimit() QUELT_EXCLUDES(mu);
  // Notes that a loaded history grew by grown bytes and says whether the total is over the
  // limit. Counting the total walks every loaded session, so it is only done when the total
  // could be over: when the last count plus every growth since passes the limit.
  bool historyGrew(int64_t grown) QUELT_EXCLUDES(mu);
  // One pass: drops the least recently used clean histories, idle since before now - 120 s, while
  // the loaded total exceeds the limit, never touching the four most recently used.
  void trimHistoriesOnce() QUELT_EXCLUDES(mu);
  // Starts trimHistories as a task the manager joins when it ends.
  void startTrimming();

  // ---- catalog ----
  // One row per listable imported conversation, newest update first.
  Result<std::vector<WebSession>> sqliteCatalog(const Context& ctx);
  // Brings the activity of sessions whose messages or runs changed up to date.
  Error recoverCatalogActivity(const Context& ctx);
  // The cumulative usage of a listed session, re-read only when its usage.log stamp changed.
  std::optional<UsageMetadata> catalogUsageLocked(const Context& ctx, catalogEntry& entry,
                                                  std::string_view dir, FileStamp log)
      QUELT_REQUIRES(catalogMu);
  Result<std::vector<WebSession>> loadWebSessions(const Context& ctx, bool complete)
      QUELT_EXCLUDES(catalogMu);
  void retryImportsLocked(const Context& ctx) QUELT_REQUIRES(catalogMu);
  Result<std::vector<WebSession>> unimportedSessionRowsLocked(const Context& ctx,
                                                              const std::vector<WebSession>& listed,
                                                              bool complete)
      QUELT_REQUIRES(catalogMu);
  WebSession webSessionFromID(const Context& ctx, std::string_view id);
  // Deletes a stored conversation; whether it was found, and the outcome.
  std::pair<bool, Error> deleteStoredSession(const Context& ctx, sqliteStore& store,
                                             std::string_view id, std::string_view dir);
  std::vector<std::shared_ptr<Session>> unpublishLocked(const std::string& dir) QUELT_REQUIRES(mu);

  struct HistoryStore {
    StoreRef store;  // null: the legacy files are read directly
    std::string dir;
    std::string id;
  };
  Result<HistoryStore> readHistoryStore(const Context& ctx, std::string_view id);
  Result<DisplayMessageWindow> streamedWindow(const Context& ctx, std::string_view id,
                                              const protocol::MessageWindowRequest& request,
                                              const MessagePredicate& shown);

  Mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions QUELT_GUARDED_BY(mu);
  std::map<std::string, int> deleting QUELT_GUARDED_BY(mu);
  std::function<bool(const std::string&)> historyInUse QUELT_GUARDED_BY(mu);
  CacheTable cache QUELT_GUARDED_BY(mu);
  int cacheLimit QUELT_GUARDED_BY(mu) = 0;
  std::chrono::nanoseconds cacheTTL QUELT_GUARDED_BY(mu){0};
  const std::string dataDir;
  // Set once while the agent is built, before any session is opened.
  std::function<std::string()> agentProfile;
  const Clock* clock_ = &RealClock();
  std::atomic<bool> dataSeen{false};
  Mutex storageMu;
  std::optional<FileInfo> dataFolder QUELT_GUARDED_BY(storageMu);
  const std::shared_ptr<historyBudget> budget_;
  std::atomic<bool> trimming{false};
  std::atomic<bool> trimPending{false};
  Mutex catalogMu;  // one listing at a time
  std::unordered_map<std::string, catalogEntry> catalog QUELT_GUARDED_BY(catalogMu);
  bool catalogLoaded QUELT_GUARDED_BY(catalogMu) = false;
  std::map<std::string, Error> importFailed QUELT_GUARDED_BY(catalogMu);
  struct contextTokenEstimate {
    int64_t revision = 0;
    int64_t tokens = 0;
    std::string projection;
  };
  Mutex contextEstimateMu;  // held across each estimate
  std::map<std::string, contextTokenEstimate> contextEstimates QUELT_GUARDED_BY(contextEstimateMu);
  // Last, so the trimming task is joined before anything it uses goes away.
  TaskGroup tasks;
};

std::unique_ptr<Manager> NewManager(std::string data_dir);

}  // namespace quelt::session
