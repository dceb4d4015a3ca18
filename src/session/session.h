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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "conversation/replica.h"
#include "provider/message.h"
#include "session/metadata.h"

namespace quelt::session {

class Manager;

inline const Error ErrMetadataConflict = NewError("session metadata snapshot is stale");
inline const Error ErrUsageModelChanged = NewError("session model changed before usage was saved");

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

class Session {
 public:
  Session(std::string dir, std::string session_key, Manager* owner);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- accessors ----
  const std::string& Dir() const { return sessionDir; }
  std::string WorkspacePath() const;
  std::string WorkspaceRoot();
  SessionMetadata Metadata();
  std::optional<UsageMetadata> Usage();
  const std::string& SessionKey() const { return sessionKey; }

  // ---- readers (each loads the history first) ----
  std::vector<provider::Message> GetMessages(const Context& ctx);
  Result<std::vector<provider::Message>> ReadMessages(const Context& ctx);
  std::vector<provider::Message> ArchivedMessages(const Context& ctx);
  Result<std::vector<provider::Message>> ReadArchivedMessages(const Context& ctx);
  MessageViews ReadMessageViews(const Context& ctx);
  Error EnsureHistory(const Context& ctx);

  // ---- writers ----
  Error Append(const Context& ctx, provider::Message msg);
  Error ReplaceMessages(const Context& ctx, const std::vector<provider::Message>& current);
  Error ReplaceMessagesAndArchive(const Context& ctx, const std::vector<provider::Message>& both);
  Error ReplaceMessageViews(const Context& ctx, const std::vector<provider::Message>& current,
                            const std::vector<provider::Message>& archived);
  MetadataResult ReplaceMessageViewsIfRevision(const Context& ctx, uint64_t revision,
                                               const std::vector<provider::Message>& current,
                                               const std::vector<provider::Message>& archived,
                                               const MetadataUpdate& prepare);
  Result<bool> RestoreMessagesIfEmpty(const Context& ctx,
                                      const std::vector<provider::Message>& messages);
  Error Clear(const Context& ctx);

  // ---- metadata ----
  MetadataResult ReadMetadata(const Context& ctx);
  Error ReloadMetadata(const Context& ctx);
  MetadataResult UpdateMetadata(const Context& ctx, std::string_view mutation_id,
                                const MetadataUpdate& update);
  Error SetMetadata(const Context& ctx, const SessionMetadata& metadata);
  Error SetUsage(const Context& ctx, std::optional<UsageMetadata> usage);
  Error SetUsageForModel(const Context& ctx, std::string_view model, UsageMetadata usage);
  std::optional<uint64_t> MetadataMutationRevision(std::string_view mutation_id);
  // Installs a writer in place of the record store (tests of uncertain outcomes use it).
  void SetMetadataPersist(MetadataPersist persist);

  // ---- activity ----
  // Projects an activity fact (a user message or a run start at Unix milliseconds at) into the
  // metadata and confirms it is durable.
  Error RecordActivity(const Context& ctx, std::string_view id, int64_t at,
                       std::string_view run_id);
  // Replays the facts of the stored transcript and run control record, once per load.
  Error RecoverActivity(const Context& ctx);

  // The bytes of loaded history counted for the memory limit.
  int64_t HistoryBytes() const { return historyBytes.load(); }

  // ---- used by the Manager and the store's other parts; the caller holds mu ----
  std::mutex mu;
  void fenceLocked(const Error& err);
  Error ensureHistoryLocked(const Context& ctx);
  Error writableHistoryLocked(const Context& ctx);
  Error replaceableHistoryLocked(const Context& ctx);
  void noteHistorySizeLocked(const Context& ctx);
  void noteHistoryGrowthLocked(int64_t stored);
  // Drops a clean, idle history from memory; gives the freed bytes and whether it dropped.
  std::pair<int64_t, bool> dropHistory(int64_t used_before);
  int64_t LastUsed() const { return lastUsed.load(); }
  // A copy of the transcript (or of the current view when it is empty), when loaded.
  std::optional<std::vector<provider::Message>> loadedHistory();
  Error touchMetadataLocked(const Context& ctx, int64_t ts);
  MetadataResult commitMetadataLocked(const Context& ctx, std::string_view mutation_id,
                                      const MetadataUpdate& update, bool skip_unchanged);
  Error reloadMetadataLocked(const Context& ctx);
  Error confirmMetadataDurabilityLocked(const Context& ctx);
  Error sessionFolderErr() const;
  Error projectActivityLocked(const Context& ctx, std::string_view id, int64_t at,
                              std::string_view run_id, bool acknowledge);
  Error recoverActivityLocked(const Context& ctx);
  // A write whose durability is not yet confirmed: dropping the session now could lose it.
  bool unsafeToDropLocked() const { return metadataDurabilityPending; }

  // Fields set by the Manager while it builds the session.
  std::string creationProfile;
  SessionMetadata metadata;
  Error metadataLoadErr;
  Error fenced;

 private:
  struct LoadResult {
    bool backed = false;
    bool archiveMissing = false;
    Error err;
  };
  LoadResult load(const Context& ctx);
  Error replaceMessageViewsLocked(const Context& ctx, const std::vector<provider::Message>& current,
                                  const std::vector<provider::Message>& archived);
  std::pair<bool, Error> persistMetadataRecord(const Context& ctx, const metadataRecord& record);
  std::pair<bool, Error> writeMetadataAtomic(const Context& ctx, const std::string& data);
  // Append's store and metadata touch in one transaction, when nothing can come between them.
  bool canTouchWithAppendLocked(const provider::Message& msg) const;
  std::optional<Error> appendWithTouchLocked(const Context& ctx, provider::Message& msg);
  int64_t legacyTranscriptTime() const;

  std::vector<provider::Message> Messages;  // the current view
  std::vector<provider::Message> archived;
  const std::string filePath;
  const std::string archivePath;
  const std::string metadataPath;
  const std::string trainingContextDir;
  const std::string sessionDir;
  const std::string sessionKey;
  std::map<std::string, uint64_t> metadataMutations;
  bool metadataDurabilityPending = false;
  MetadataPersist metadataPersist;
  // Set while a metadata commit is staged into an append's transaction: the encoded record goes
  // here instead of to storage.
  std::string* stagedMetadata = nullptr;
  std::string pendingTrainingContextID;
  Manager* const owner;
  bool historyLoaded = false;
  bool cloudHistory = false;
  bool historyDirty = false;
  std::atomic<int64_t> historyBytes{0};
  std::atomic<int64_t> lastUsed{0};
  std::shared_ptr<const conversation::Snapshot> cloudBase;
  bool readFailed = false;
  bool activityRecovered = false;

  friend class Manager;
};

// The binding of a document to a project or a remote origin; a change raises BindingRevision.
std::string sessionBindingKey(const SessionMetadata& metadata);
// Sets CreatedAt when unset and UpdatedAt always to ts (0 or less: now).
void touchMetadata(SessionMetadata* metadata, int64_t ts);

// Reads a messages record: its messages (undecodable lines skipped) and whether it exists.
struct Transcript {
  std::vector<provider::Message> messages;
  bool exists = false;
};
Result<Transcript> readTranscript(const Context& ctx, std::string_view path);
// Writes messages as one record, one JSON line each.
Error writeMessagesJSONLAtomic(const Context& ctx, std::string_view path,
                               const std::vector<provider::Message>& messages);
// Renames source over destination and flushes the destination's folder.
Error replaceSessionFileAtomically(std::string_view source, std::string_view destination);

}  // namespace quelt::session
