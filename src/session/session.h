// Session: the in-memory object of one conversation, handed out by the Manager. It holds the
// current view (what the model sees next) and the archived view (the full transcript), loaded on
// first use from the session's records, and the metadata document with its commit protocol.
//
// Every reader and writer takes the session mutex for its whole run; results are copies, so a
// caller can keep and change them. Storage calls run with the mutex held, so the writes of one
// conversation reach sessions.db in the order they were made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "conversation/replica.h"
#include "provider/message.h"
#include "session/metadata.h"
#include "session/training.h"

namespace quelt::session {

class Internals;
class Manager;
class historyBudget;

inline const Error ErrMetadataConflict = NewError("session metadata snapshot is stale");
inline const Error ErrUsageModelChanged = NewError("session model changed before usage was saved");
// A workflow draft saved over a revision that is no longer the stored one.
inline const Error ErrWorkflowDraftConflict = NewError("工作流草稿已更新，请重新读取后合并修改");

// A metadata write whose outcome cannot be known; never retried automatically.
class MetadataCommitUncertainError final : public ErrorBase {
 public:
  explicit MetadataCommitUncertainError(Error err) : Err(std::move(err)) {}
  std::string Message() const override {
    return "session metadata commit requires reconciliation: " + Err.Message();
  }
  std::vector<Error> Unwrap() const override { return {Err}; }
  Error Err;
};

// Changes the proposed document in place.
using MetadataUpdate = std::function<Error(SessionMetadata* proposed)>;
// Writes the encoded metadata record; returns whether the write was applied.
using MetadataPersist =
    std::function<std::pair<bool, Error>(const std::string& path, const std::string& data)>;

// A metadata document with the outcome of the operation that produced it.
struct MetadataResult {
  SessionMetadata Metadata;
  Error Err;
};

// Both views and the metadata, as ReadMessageViews gives them.
struct MessageViews {
  std::vector<provider::Message> Current;
  std::vector<provider::Message> Archived;
  SessionMetadata Metadata;
  Error Err;
};

// Lifetime: a Session is shared (std::shared_ptr) and may outlive the Manager that handed it out.
// It keeps a share of the Manager's history budget, whose link back to the Manager is cut when the
// Manager is destroyed; from then on the session still reads and writes its conversation, and
// only its history no longer counts towards trimming. The clock it was built with must outlive
// it (RealClock() always does).
//
// Locking: `mu` guards every field below except the atomics and the fields fixed at construction.
// The lock order of the whole package is written in manager.h.
class Session {
 public:
  // A session of the folder dir (empty for one that is never stored). A budget of null counts
  // nothing.
  Session(std::string dir, std::string session_key, std::shared_ptr<historyBudget> budget = nullptr,
          const Clock& clock = RealClock());
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- accessors ----
  const std::string& Dir() const { return sessionDir; }
  std::string WorkspacePath() const;
  std::string WorkspaceRoot() QUELT_EXCLUDES(mu);
  SessionMetadata Metadata() QUELT_EXCLUDES(mu);
  std::optional<UsageMetadata> Usage() QUELT_EXCLUDES(mu);
  const std::string& SessionKey() const { return sessionKey; }

  // ---- readers (each loads the history first) ----
  std::vector<provider::Message> GetMessages(const Context& ctx) QUELT_EXCLUDES(mu);
  Result<std::vector<provider::Message>> ReadMessages(const Context& ctx) QUELT_EXCLUDES(mu);
  std::vector<provider::Message> ArchivedMessages(const Context& ctx) QUELT_EXCLUDES(mu);
  Result<std::vector<provider::Message>> ReadArchivedMessages(const Context& ctx)
      QUELT_EXCLUDES(mu);
  MessageViews ReadMessageViews(const Context& ctx) QUELT_EXCLUDES(mu);
  Error EnsureHistory(const Context& ctx) QUELT_EXCLUDES(mu);

  // ---- writers ----
  Error Append(const Context& ctx, provider::Message msg) QUELT_EXCLUDES(mu);
  Error ReplaceMessages(const Context& ctx, const std::vector<provider::Message>& current)
      QUELT_EXCLUDES(mu);
  Error ReplaceMessagesAndArchive(const Context& ctx, const std::vector<provider::Message>& both)
      QUELT_EXCLUDES(mu);
  Error ReplaceMessageViews(const Context& ctx, const std::vector<provider::Message>& current,
                            const std::vector<provider::Message>& archived) QUELT_EXCLUDES(mu);
  MetadataResult ReplaceMessageViewsIfRevision(const Context& ctx, uint64_t revision,
                                               const std::vector<provider::Message>& current,
                                               const std::vector<provider::Message>& archived,
                                               const MetadataUpdate& prepare) QUELT_EXCLUDES(mu);
  Result<bool> RestoreMessagesIfEmpty(const Context& ctx,
                                      const std::vector<provider::Message>& messages)
      QUELT_EXCLUDES(mu);
  Error Clear(const Context& ctx) QUELT_EXCLUDES(mu);

  // ---- metadata ----
  MetadataResult ReadMetadata(const Context& ctx) QUELT_EXCLUDES(mu);
  Error ReloadMetadata(const Context& ctx) QUELT_EXCLUDES(mu);
  MetadataResult UpdateMetadata(const Context& ctx, std::string_view mutation_id,
                                const MetadataUpdate& update) QUELT_EXCLUDES(mu);
  Error SetMetadata(const Context& ctx, const SessionMetadata& metadata) QUELT_EXCLUDES(mu);
  Error SetUsage(const Context& ctx, std::optional<UsageMetadata> usage) QUELT_EXCLUDES(mu);
  Error SetUsageForModel(const Context& ctx, std::string_view model, UsageMetadata usage)
      QUELT_EXCLUDES(mu);
  std::optional<uint64_t> MetadataMutationRevision(std::string_view mutation_id) QUELT_EXCLUDES(mu);
  // Stores draft as the conversation's workflow draft, based on the stored draft's revision (0:
  // the caller saw none). The first save fixes the draft's id and source; a save that keeps the
  // steps and edges carries the stored canvas positions over to steps given without one. A stale
  // revision gives ErrWorkflowDraftConflict and changes nothing.
  Result<protocol::SessionWorkflowDraft> SaveWorkflowDraft(
      const Context& ctx, std::string_view id, uint64_t revision,
      const protocol::WorkflowDraft& draft,
      const std::optional<protocol::WorkflowDraftSource>& source) QUELT_EXCLUDES(mu);
  // Installs a writer in place of the record store (tests of uncertain outcomes use it).
  void SetMetadataPersist(MetadataPersist persist) QUELT_EXCLUDES(mu);

  // ---- activity ----
  // Projects an activity fact (a user message or a run start at Unix milliseconds at) into the
  // metadata and confirms it is durable.
  Error RecordActivity(const Context& ctx, std::string_view id, int64_t at, std::string_view run_id)
      QUELT_EXCLUDES(mu);
  // Replays the facts of the stored transcript and run control record, once per load.
  Error RecoverActivity(const Context& ctx) QUELT_EXCLUDES(mu);

  // ---- quarantine ----
  // Replaces, in the current view, every Anthropic answer the program cannot replay by a
  // placeholder and drops the tool results answering it, after making sure the archive still holds
  // the originals. changed is true when the current view was replaced; the error of the final
  // metadata touch comes with changed true.
  std::pair<bool, Error> QuarantineUnsupportedAnthropicHistory(const Context& ctx)
      QUELT_EXCLUDES(mu);

  // ---- training contexts (training.h) ----
  // Stores the context (once per content) and makes its id the one the next assistant message
  // takes; the id, or why it could not be stored (the pending id is then unchanged).
  Result<std::string> SetNextAssistantTrainingContext(TrainingContext context) QUELT_EXCLUDES(mu);
  Result<TrainingContext> ReadTrainingContext(std::string_view id) const;

  // The bytes of loaded history counted for the memory limit.
  int64_t HistoryBytes() const { return historyBytes.load(); }

 private:
  friend class Manager;
  friend class Internals;

  struct LoadResult {
    bool backed = false;
    bool archiveMissing = false;
    Error err;
  };

  int64_t nowMilli() const { return clock.Now().UnixMilli(); }
  void fenceLocked(const Error& err) QUELT_REQUIRES(mu);
  // Fences the session under its mutex, with err also as its metadata load error when load_err
  // is set.
  void fence(const Error& err, bool load_err = false) QUELT_EXCLUDES(mu);
  Error sessionFolderErr() const;
  LoadResult load(const Context& ctx) QUELT_REQUIRES(mu);
  Error ensureHistoryLocked(const Context& ctx) QUELT_REQUIRES(mu);
  Error writableHistoryLocked(const Context& ctx) QUELT_REQUIRES(mu);
  Error replaceableHistoryLocked(const Context& ctx) QUELT_REQUIRES(mu);
  void noteHistorySizeLocked(const Context& ctx) QUELT_REQUIRES(mu);
  void noteHistoryGrowthLocked(int64_t stored) QUELT_REQUIRES(mu);
  // Drops a clean, idle history from memory; gives the freed bytes and whether it dropped. Only
  // tries the mutex: a busy session keeps its history.
  std::pair<int64_t, bool> dropHistory(int64_t used_before) QUELT_EXCLUDES(mu);
  std::pair<int64_t, bool> dropHistoryLocked(int64_t used_before) QUELT_REQUIRES(mu);
  int64_t LastUsed() const { return lastUsed.load(); }
  // A copy of the transcript (or of the current view when it is empty), when loaded.
  std::optional<std::vector<provider::Message>> loadedHistory() QUELT_EXCLUDES(mu);
  // Whether the cache may evict the session now: it is idle (its mutex is free) and holds no
  // write whose durability is unconfirmed (dropping it then could lose the write).
  bool evictable() QUELT_EXCLUDES(mu);

  std::pair<bool, Error> quarantineLocked(const Context& ctx) QUELT_REQUIRES(mu);
  Error replaceCurrentLocked(const Context& ctx, const std::vector<provider::Message>& current)
      QUELT_REQUIRES(mu);
  Error replaceMessageViewsLocked(const Context& ctx, const std::vector<provider::Message>& current,
                                  const std::vector<provider::Message>& archived)
      QUELT_REQUIRES(mu);
  Error storeMessageViewsLocked(const Context& ctx, const std::vector<provider::Message>& current,
                                const std::vector<provider::Message>& archived) QUELT_REQUIRES(mu);
  // Append's store and metadata touch in one transaction, when nothing can come between them.
  bool canTouchWithAppendLocked(const provider::Message& msg) const QUELT_REQUIRES(mu);
  std::optional<Error> appendWithTouchLocked(const Context& ctx, provider::Message& msg)
      QUELT_REQUIRES(mu);
  void installMetadataLocked(SessionMetadata next, std::map<std::string, uint64_t> mutations)
      QUELT_REQUIRES(mu);

  Error touchMetadataLocked(const Context& ctx, int64_t ts) QUELT_REQUIRES(mu);
  MetadataResult commitMetadataLocked(const Context& ctx, std::string_view mutation_id,
                                      const MetadataUpdate& update, bool skip_unchanged)
      QUELT_REQUIRES(mu);
  Error reloadMetadataLocked(const Context& ctx) QUELT_REQUIRES(mu);
  Error confirmMetadataDurabilityLocked(const Context& ctx) QUELT_REQUIRES(mu);
  std::pair<bool, Error> persistMetadataRecord(const Context& ctx, const metadataRecord& record)
      QUELT_REQUIRES(mu);
  std::pair<bool, Error> writeMetadataAtomic(const Context& ctx, const std::string& data);
  Error projectActivityLocked(const Context& ctx, std::string_view id, int64_t at,
                              std::string_view run_id, bool acknowledge) QUELT_REQUIRES(mu);
  Error recoverActivityLocked(const Context& ctx) QUELT_REQUIRES(mu);

  Mutex mu;
  std::string creationProfile QUELT_GUARDED_BY(mu);
  std::vector<provider::Message> Messages QUELT_GUARDED_BY(mu);  // the current view
  std::vector<provider::Message> archived QUELT_GUARDED_BY(mu);
  const std::string filePath;
  const std::string archivePath;
  const std::string metadataPath;
  const std::string trainingContextDir;
  const std::string sessionDir;
  const std::string sessionKey;
  SessionMetadata metadata QUELT_GUARDED_BY(mu);
  std::map<std::string, uint64_t> metadataMutations QUELT_GUARDED_BY(mu);
  Error metadataLoadErr QUELT_GUARDED_BY(mu);
  bool metadataDurabilityPending QUELT_GUARDED_BY(mu) = false;
  MetadataPersist metadataPersist QUELT_GUARDED_BY(mu);
  // Set while a metadata commit is staged into an append's transaction: the encoded record goes
  // here instead of to storage.
  std::string* stagedMetadata QUELT_GUARDED_BY(mu) = nullptr;
  bool activityRecovered QUELT_GUARDED_BY(mu) = false;
  std::string pendingTrainingContextID QUELT_GUARDED_BY(mu);
  // The share of the owner's history budget; null for a session that counts nothing.
  const std::shared_ptr<historyBudget> budget;
  const Clock& clock;
  bool historyLoaded QUELT_GUARDED_BY(mu) = false;
  bool cloudHistory QUELT_GUARDED_BY(mu) = false;
  bool historyDirty QUELT_GUARDED_BY(mu) = false;
  std::atomic<int64_t> historyBytes{0};
  std::atomic<int64_t> lastUsed{0};
  std::shared_ptr<const conversation::Snapshot> cloudBase QUELT_GUARDED_BY(mu);
  bool readFailed QUELT_GUARDED_BY(mu) = false;
  Error fenced QUELT_GUARDED_BY(mu);
};

// The binding of a document to a project or a remote origin; a change raises BindingRevision.
std::string sessionBindingKey(const SessionMetadata& metadata);
// Sets CreatedAt when unset and UpdatedAt always to ts (Unix milliseconds).
void touchMetadata(SessionMetadata* metadata, int64_t ts);

// Reads a messages record: its messages (undecodable lines skipped) and whether it exists.
struct Transcript {
  std::vector<provider::Message> messages;
  bool exists = false;
};
Result<Transcript> readTranscript(const Context& ctx, std::string_view path);
// Visits the messages of a messages record in order until the visitor returns false; lines that
// do not decode are skipped. Whether the read succeeded, and its error (a missing record gives
// the not-found error).
std::pair<bool, Error> visitMessagesJSONL(const Context& ctx, std::string_view path,
                                          const std::function<bool(provider::Message&)>& visitor);
// The messages of a messages record and whether the read succeeded; the error itself is dropped.
std::pair<std::vector<provider::Message>, bool> readMessagesJSONL(const Context& ctx,
                                                                  std::string_view path);
// Writes messages as one record, one JSON line each.
Error writeMessagesJSONLAtomic(const Context& ctx, std::string_view path,
                               const std::vector<provider::Message>& messages);
// Renames source over destination and flushes the destination's folder.
Error replaceSessionFileAtomically(std::string_view source, std::string_view destination);

}  // namespace quelt::session
