// Manager: owns every conversation of one data folder. It hands out exactly one Session per
// conversation folder, creates folders for new conversations, imports a folder's legacy records
// into sessions.db on first use, and refuses a data folder that is not the one it first saw (an
// empty folder made at the same path while the drive holding the real one is detached).
//
// Sessions refer back to their Manager, which must outlive every Session it handed out (the agent
// keeps one Manager for the life of the process).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "base/task.h"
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

class Manager {
 public:
  explicit Manager(std::string data_dir);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // None when the data folder may be used now; otherwise an error wrapping
  // "session folder is unavailable" and its cause.
  Error StorageErr();
  void SetAgentProfileResolver(std::function<std::string()> resolver);
  Result<std::string> SessionPath(std::string_view raw_id) const;
  const std::string& DataDir() const { return dataDir; }

  // The conversation's Session; one that cannot be used comes back fenced. An ID that
  // ValidateSessionID refuses gives a fenced session with that error and creates nothing.
  std::shared_ptr<Session> Get(const Context& ctx, std::string_view channel, std::string_view id);
  // The Session of an existing folder; the folder's not-found error otherwise.
  Result<std::shared_ptr<Session>> GetExisting(const Context& ctx, std::string_view channel,
                                               std::string_view id);
  Result<std::shared_ptr<Session>> get(const Context& ctx, std::string_view channel,
                                       std::string_view id, bool existing);

  // ---- relocation of deleted folders ----
  Result<std::string> moveToDeleted(std::string_view id, std::string_view dir);
  // Deletes the session's row once its folder is aside; puts the folder back on failure.
  Error deleteMovedSession(const Context& ctx, sqliteStore& store, std::string_view id,
                           std::string_view dir, std::string_view moved);
  void removeDeleted(const Context& ctx, sqliteStore& store);

  // ---- history cache ----
  // Tells the trimmer which sessions have a turn in flight; their histories stay loaded.
  void SetHistoryInUse(std::function<bool(const std::string& session_id)> in_use);
  // Whether the manager holds a Session object for the ID (loaded history or not).
  bool IsLoaded(std::string_view id);
  // Runs trimming passes until no request is pending; one caller trims at a time.
  void trimHistories();
  bool overHistoryLimit();
  // Notes that a loaded history grew by grown bytes and says whether the total is over the
  // limit. Counting the total walks every loaded session, so it is only done when the total
  // could be over: when the last count plus every growth since passes the limit.
  bool historyGrew(int64_t grown);
  // One pass: drops the least recently used clean histories, idle since before now - 120 s, while
  // the loaded total exceeds the limit, never touching the four most recently used.
  void trimHistoriesOnce(int64_t now_unix_nano);
  // Starts trimHistories as a task the manager joins when it ends.
  void startTrimming();
  void SetHistoryLimitForTesting(int64_t limit) { historyLimit = limit; }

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
                                        const MessageEstimator& estimate);
  Result<std::string> SessionDirectory(std::string_view id) const { return SessionPath(id); }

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
  int PruneIdle(Time now);
  struct CacheStats CacheStats();
  // The already published session of the ID, without loading anything.
  std::shared_ptr<Session> loadedSession(const std::string& id);
  // The cumulative usage of a listed session, re-read only when its usage.log stamp changed. The
  // caller holds catalogMu.
  std::optional<UsageMetadata> catalogUsageLocked(const Context& ctx, catalogEntry& entry,
                                                  std::string_view dir, FileStamp log);

  // ---- catalog ----
  // One row per listable imported conversation, newest update first.
  Result<std::vector<WebSession>> sqliteCatalog(const Context& ctx);
  // Brings the activity of sessions whose messages or runs changed up to date.
  Error recoverCatalogActivity(const Context& ctx);

  // ---- listing, deletion and fork ----
  // The conversation list: ordinary mode skips conversations that cannot be read; complete mode
  // (ReadWebSessions) fails instead. ListWebSessions answers an empty list on failure.
  Result<std::vector<WebSession>> LoadWebSessions(const Context& ctx);
  Result<std::vector<WebSession>> ReadWebSessions(const Context& ctx);
  std::vector<WebSession> ListWebSessions(const Context& ctx);
  Result<std::vector<WebSession>> loadWebSessions(const Context& ctx, bool complete);
  // Whether the conversation belongs in the list.
  bool WebSessionListed(const Context& ctx, std::string_view id);
  // Drops and fences the published objects of a conversation deleted elsewhere.
  void ForgetDeletedSession(std::string_view id);
  // Deletes a local conversation; a conversation that no longer exists gives the not-found error.
  Error DeleteWebSession(const Context& ctx, std::string_view id);
  // Branches the source before its archived message at options.CutIndex into new_id.
  Result<ForkWebSessionResult> ForkWebSessionBeforeMessage(const Context& ctx,
                                                           std::string_view source_id,
                                                           std::string_view new_id,
                                                           const ForkWebSessionOptions& options);
  WebSession webSessionFromID(const Context& ctx, std::string_view id);
  // Deletes a stored conversation; whether it was found, and the outcome.
  std::pair<bool, Error> deleteStoredSession(const Context& ctx, sqliteStore& store,
                                             std::string_view id, std::string_view dir);

  // A deletion of the folder is in progress (the listing and deletion code marks it).
  void BeginDeleting(std::string_view dir);
  void EndDeleting(std::string_view dir);

 private:
  std::shared_ptr<Session> publishedLocked(const std::string& id, const std::string& dir);
  Error makeSessionFolder(const std::string& dir);
  void migrateOldSession(const std::string& key, const std::string& compact_path,
                         const std::string& archive_path);
  void rememberDataFolder(const FileInfo& info);
  bool sameDataFolder(const FileInfo& info);
  std::shared_ptr<Session> fencedSession(std::string dir, std::string key, const Error& err);

  std::mutex mu;  // guards sessions, deleting and the cache
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::map<std::string, int> deleting;
  const std::string dataDir;
  std::function<std::string()> agentProfile;
  std::atomic<bool> dataSeen{false};
  std::mutex storageMu;  // guards dataFolder
  std::optional<FileInfo> dataFolder;
  std::atomic<int64_t> historyLimit{kHistoryLimit};
  // Every growth of a loaded history so far, and the last counted total minus the growth at the
  // start of that count: their sum bounds the total from above (histories only shrink otherwise).
  std::atomic<int64_t> historyGrowth{0};
  std::atomic<int64_t> historyBase{0};
  std::atomic<bool> trimming{false};
  std::atomic<bool> trimPending{false};
  std::function<bool(const std::string&)> historyInUse;  // guarded by mu
  CacheTable cache;                                      // guarded by mu
  int cacheLimit = 0;                                    // guarded by mu
  std::chrono::nanoseconds cacheTTL{0};                  // guarded by mu
  std::mutex catalogMu;                                  // one listing at a time; guards catalog
  std::unordered_map<std::string, catalogEntry> catalog;
  bool catalogLoaded = false;                 // guarded by catalogMu
  std::map<std::string, Error> importFailed;  // guarded by catalogMu
  void retryImportsLocked(const Context& ctx);
  Result<std::vector<WebSession>> unimportedSessionRowsLocked(const Context& ctx,
                                                              const std::vector<WebSession>& listed,
                                                              bool complete);
  std::vector<std::shared_ptr<Session>> unpublishLocked(const std::string& dir);
  struct contextTokenEstimate {
    int64_t revision = 0;
    int64_t tokens = 0;
    std::string projection;
  };
  std::mutex contextEstimateMu;  // guards contextEstimates, held across each estimate
  std::map<std::string, contextTokenEstimate> contextEstimates;

  struct HistoryStore {
    StoreRef store;  // null: the legacy files are read directly
    std::string dir;
    std::string id;
  };
  Result<HistoryStore> readHistoryStore(const Context& ctx, std::string_view id);
  Result<DisplayMessageWindow> streamedWindow(const Context& ctx, std::string_view id,
                                              const protocol::MessageWindowRequest& request,
                                              const MessagePredicate& shown);
  // Last, so the trimming task is joined before anything it uses goes away.
  TaskGroup tasks;
};

std::unique_ptr<Manager> NewManager(std::string data_dir);

}  // namespace quelt::session
