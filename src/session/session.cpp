/*
 * Keeps one conversation in memory and in its stored records: the current messages, the fuller
 * archive, and the metadata with its revision. History is loaded on first use by
 * ensureHistoryLocked, may be dropped again when idle, and is written to storage before memory is
 * changed. Metadata changes go through commitMetadataLocked, which works on a copy, raises the
 * revision, persists the record and then installs it. The Locked methods expect mu to be held and
 * share the fence, the load error and the pending-durability flag, which decide whether a write
 * may go ahead. A write that fails because the session was deleted sets the fence, and later
 * history writes and metadata persists are refused with that first error.
 */
#include "session/session.h"

#include <limits>

#include "base/crypto.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "fileops/fileops.h"
#include "session/activity.h"
#include "session/errors.h"
#include "session/manager.h"
#include "session/sqlite_store.h"

namespace quelt::session {
namespace {

// Counted in bytes, and inclusive: commitMetadataLocked accepts an ID of exactly 256 bytes and
// refuses one of 257.
constexpr size_t kMaxMutationIDBytes = 256;

// "message:" and the client's message ID when the metadata carries one as a non-empty string.
std::string UserActivityID(const provider::Message& msg) {
  if (auto it = msg.Metadata.find("client_message_id"); it != msg.Metadata.end()) {
    std::string client_id;
    const std::string_view raw = TrimSpace(it->second.bytes);
    // Only a JSON string gets through: "abc" in quotes gives message:abc, while a null, a number,
    // a malformed value or an empty string falls through to a new ID.
    if (raw.starts_with("\"") && !json::Unmarshal(raw, &client_id) && !client_id.empty()) {
      return "message:" + client_id;
    }
  }
  return newActivityID();
}

}  // namespace

// ---- helpers ----

std::string sessionBindingKey(const SessionMetadata& md) {
  // The zero bytes keep neighbouring parts apart, so "ab" and "c" cannot give the same key as "a"
  // and "bc". The leading word keeps project and remote bindings distinct. commitMetadataLocked
  // compares two such keys to decide whether the binding revision rises.
  std::string key;
  if (!md.Remote) {
    key = std::string("project") + '\0';
    if (md.Project) key += Sprintf("%t:%s", md.Project->Bound, md.Project->ProjectID);
    return key;
  }
  const RemoteSessionMetadata& r = *md.Remote;
  key = std::string("remote") + '\0';
  for (const std::string* part :
       {&r.SpaceMode, &r.OwnerUsername, &r.DeviceID, &r.DataHomeID, &r.SessionID, &r.ProjectID}) {
    if (part != &r.SpaceMode) key += '\0';
    key += *part;
  }
  return key;
}

void touchMetadata(SessionMetadata* md, int64_t ts) {
  if (md->CreatedAt == 0) md->CreatedAt = ts;
  md->UpdatedAt = ts;
}

std::pair<bool, Error> visitMessagesJSONL(const Context& ctx, std::string_view path,
                                          const std::function<bool(provider::Message&)>& visitor) {
  Error err = VisitRecordMessages(ctx, path, false, [&visitor](std::string_view line) {
    provider::Message msg;
    // A line that does not decode is passed over without reaching the visitor, and it does not
    // turn the read into a failure.
    if (json::Unmarshal(TrimSpace(line), &msg)) return true;
    return visitor(msg);
  });
  return {!err, err};
}

// On failure the flag is false, but the messages gathered until then are still returned.
std::pair<std::vector<provider::Message>, bool> readMessagesJSONL(const Context& ctx,
                                                                  std::string_view path) {
  std::vector<provider::Message> messages;
  auto [ok, err] = visitMessagesJSONL(ctx, path, [&messages](provider::Message& msg) {
    messages.push_back(std::move(msg));
    return true;
  });
  return {std::move(messages), ok};
}

Result<Transcript> readTranscript(const Context& ctx, std::string_view path) {
  Transcript out;
  auto [ok, err] = visitMessagesJSONL(ctx, path, [&out](provider::Message& msg) {
    out.messages.push_back(std::move(msg));
    return true;
  });
  if (!ok) {
    // A missing record is a valid empty transcript with exists left false, and load depends on
    // telling that apart from a record that is there but holds no messages. Other read errors are
    // passed on.
    if (fileops::FileMissing(err)) return Transcript{};
    return err;
  }
  out.exists = true;
  return out;
}

Error writeMessagesJSONLAtomic(const Context& ctx, std::string_view path,
                               const std::vector<provider::Message>& messages) {
  // The whole body is encoded before anything is written, so a message that cannot be encoded
  // leaves the stored record as it was.
  std::string body;
  for (const provider::Message& m : messages) {
    QUELT_RETURN_IF_ERROR(json::AppendJSON(&body, m));
    body.push_back('\n');
  }
  return WriteRecord(ctx, path, body);
}

Error replaceSessionFileAtomically(std::string_view source, std::string_view destination) {
  // The directory is synced after the rename so that the new name itself survives a crash. An
  // error from the sync is returned although the rename has already taken place.
  QUELT_RETURN_IF_ERROR(Rename(source, destination));
  return fileops::SyncDirectory(filepath::Dir(destination));
}

// ---- construction and accessors ----

Session::Session(std::string dir, std::string session_key, std::shared_ptr<historyBudget> budget,
                 const Clock& clock)
    : filePath(dir.empty() ? "" : filepath::Join(dir, kContextRecord)),
      archivePath(dir.empty() ? "" : filepath::Join(dir, kArchiveRecord)),
      metadataPath(dir.empty() ? "" : filepath::Join(dir, kMetadataRecord)),
      trainingContextDir(dir.empty() ? "" : filepath::Join(dir, "training-contexts")),
      sessionDir(std::move(dir)),
      sessionKey(std::move(session_key)),
      budget(std::move(budget)),
      clock(clock) {}

std::string Session::WorkspacePath() const { return filepath::Join(sessionDir, "workspace"); }

std::string Session::WorkspaceRoot() {
  MutexLock lock(mu);
  const std::string_view workspace = TrimSpace(metadata.Workspace);
  return workspace.empty() ? WorkspacePath() : std::string(workspace);
}

SessionMetadata Session::Metadata() {
  MutexLock lock(mu);
  return metadata;
}

std::optional<UsageMetadata> Session::Usage() {
  MutexLock lock(mu);
  return metadata.Usage;
}

// An empty function brings back the default writer, writeMetadataAtomic. While one is set,
// canTouchWithAppendLocked is false and appends commit the message and the metadata separately.
void Session::SetMetadataPersist(MetadataPersist persist) {
  MutexLock lock(mu);
  metadataPersist = std::move(persist);
}

void Session::fenceLocked(const Error& err) {
  // The first reason wins; later ones do not replace it.
  if (!fenced) fenced = err;
}

void Session::fence(const Error& err, bool load_err) {
  MutexLock lock(mu);
  fenceLocked(err);
  // Unlike the fence, this overwrites an earlier load error. It makes commitMetadataLocked refuse
  // before it calls the update.
  if (load_err) metadataLoadErr = err;
}

Error Session::sessionFolderErr() const {
  // A session without a folder lives in memory only and passes. Otherwise both errors are wrapped,
  // so that commitMetadataLocked can recognise errSessionFolderUnavailable and try a reload later.
  if (sessionDir.empty()) return {};
  if (Result<FileInfo> info = Stat(sessionDir); !info.ok()) {
    return Errorf("%w: %w", errSessionFolderUnavailable, info.err());
  }
  return {};
}

// ---- history loading and accounting ----

Session::LoadResult Session::load(const Context& ctx) {
  LoadResult r;
  if ((r.err = sessionFolderErr())) return r;
  Result<Transcript> current = readTranscript(ctx, filePath);
  if (!current.ok()) return LoadResult{false, false, current.err()};
  Result<Transcript> archive = readTranscript(ctx, archivePath);
  if (!archive.ok()) return LoadResult{false, false, archive.err()};
  // With neither record found, the folder is checked again: had it vanished since the first check,
  // its missing records would look like a new, empty conversation.
  if (!current->exists && !archive->exists) {
    if ((r.err = sessionFolderErr())) return r;
  }
  Messages = std::move(current->messages);
  // Without archived messages the current ones stand in for the archive. That counts as backed
  // only when there are none; otherwise the archive in memory holds messages that its record
  // lacks.
  if (archive->messages.empty()) {
    archived = Messages;
    r.backed = Messages.empty();
    r.archiveMissing = !archive->exists;
  } else {
    archived = std::move(archive->messages);
    r.backed = true;
  }
  return r;
}

Error Session::ensureHistoryLocked(const Context& ctx) {
  // Stamped before the early return, so that using loaded history also keeps it from being dropped
  // as idle.
  lastUsed = clock.Now().UnixNano();
  if (historyLoaded) return {};
  Messages.clear();
  archived.clear();
  LoadResult r = load(ctx);
  if (r.err) {
    Messages.clear();
    archived.clear();
    return r.err;
  }
  historyLoaded = true;
  // A missing archive record is filled in from the current messages. A failed write does not fail
  // the load; it leaves backed false, which marks the history dirty below. An archive record that
  // exists but yielded no messages is not rewritten here, only marked dirty.
  if (!r.backed && r.archiveMissing && !fenced) {
    r.backed = !writeMessagesJSONLAtomic(ctx, archivePath, archived);
  }
  if (!r.backed) historyDirty = true;
  noteHistorySizeLocked(ctx);
  return {};
}

// Clears readFailed after a good load, which lets the replacing writers work again after
// GetMessages or ArchivedMessages had failed.
Error Session::EnsureHistory(const Context& ctx) {
  MutexLock lock(mu);
  QUELT_RETURN_IF_ERROR(ensureHistoryLocked(ctx));
  readFailed = false;
  return {};
}

Error Session::writableHistoryLocked(const Context& ctx) {
  // The fence blocks writers only. Readers call ensureHistoryLocked directly and can still get the
  // history of a fenced session.
  if (fenced) return fenced;
  QUELT_RETURN_IF_ERROR(sessionFolderErr());
  if (Error err = ensureHistoryLocked(ctx)) return Errorf("session history is unreadable: %w", err);
  return {};
}

Error Session::replaceableHistoryLocked(const Context& ctx) {
  QUELT_RETURN_IF_ERROR(writableHistoryLocked(ctx));
  // GetMessages and ArchivedMessages report a failed load as an empty list. A caller could build
  // its replacement on that list and overwrite the real history, so replacing stays blocked until
  // EnsureHistory, ReadMessageViews or Clear resets the flag.
  if (readFailed) {
    return NewError("session history failed to load earlier; reload it before replacing it");
  }
  return {};
}

void Session::noteHistorySizeLocked(const Context& ctx) {
  if (!historyLoaded) return;
  // The budget is told the difference, not the total: going from 900 to 400 bytes reports -500.
  const int64_t before = historyBytes.load();
  if (cloudHistory) {
    int64_t total = 0;
    if (Result<std::string> a = json::Marshal(Messages); a.ok()) total += a->size();
    if (Result<std::string> b = json::Marshal(archived); b.ok()) total += b->size();
    if (cloudBase) {
      if (Result<std::string> c = json::Marshal(*cloudBase); c.ok()) total += c->size();
    }
    historyBytes = total;
  } else {
    historyBytes = storedHistoryBytes(ctx, filePath);
  }
  if (budget) budget->noteGrowth(historyBytes.load() - before);
}

void Session::noteHistoryGrowthLocked(int64_t stored) {
  if (!historyLoaded) return;
  // An appended message is held twice, in Messages and in archived, so 300 stored bytes count as
  // 600. This saves measuring the whole history after each append.
  historyBytes += 2 * stored;
  if (budget) budget->noteGrowth(2 * stored);
}

std::pair<int64_t, bool> Session::dropHistory(int64_t used_before) {
  // Does not wait for a session in use; {0, false} tells the caller that nothing was released.
  if (!mu.TryLock()) return {0, false};
  const std::pair<int64_t, bool> dropped = dropHistoryLocked(used_before);
  mu.Unlock();
  return dropped;
}

bool Session::evictable() {
  // A session busy with an operation is skipped rather than waited for.
  if (!mu.TryLock()) return false;
  // A session whose metadata write is still unconfirmed must stay, because the pending flag and
  // the metadata to be rewritten are held in this object.
  const bool pending = metadataDurabilityPending;
  mu.Unlock();
  return !pending;
}

std::pair<int64_t, bool> Session::dropHistoryLocked(int64_t used_before) {
  // Dirty history and history without a file could not be read back in full, so both stay. The
  // time limit is strict: with used_before at 100, a session last used at 100 is kept and one last
  // used at 99 is dropped.
  if (!historyLoaded || historyDirty || filePath.empty() || lastUsed.load() >= used_before) {
    return {0, false};
  }
  // The freed size goes back to the caller; the budget is not told here.
  const int64_t freed = historyBytes.exchange(0);
  Messages.clear();
  // Clearing alone keeps the capacity allocated, so the memory is asked back separately.
  Messages.shrink_to_fit();
  archived.clear();
  archived.shrink_to_fit();
  cloudBase.reset();
  historyLoaded = false;
  return {freed, true};
}

std::optional<std::vector<provider::Message>> Session::loadedHistory() {
  MutexLock lock(mu);
  if (!historyLoaded) return std::nullopt;
  // An empty archive falls back to the current messages, as in the archive readers below.
  return archived.empty() ? Messages : archived;
}

// ---- readers ----

std::vector<provider::Message> Session::GetMessages(const Context& ctx) {
  MutexLock lock(mu);
  if (ensureHistoryLocked(ctx)) {
    // The empty result looks the same as an empty conversation, so the failure is remembered for
    // replaceableHistoryLocked. ReadMessages returns the error itself and leaves the flag alone.
    readFailed = true;
    return {};
  }
  return Messages;
}

Result<std::vector<provider::Message>> Session::ReadMessages(const Context& ctx) {
  MutexLock lock(mu);
  QUELT_RETURN_IF_ERROR(ensureHistoryLocked(ctx));
  return Messages;
}

std::vector<provider::Message> Session::ArchivedMessages(const Context& ctx) {
  MutexLock lock(mu);
  if (ensureHistoryLocked(ctx)) {
    readFailed = true;
    return {};
  }
  return archived.empty() ? Messages : archived;
}

Result<std::vector<provider::Message>> Session::ReadArchivedMessages(const Context& ctx) {
  MutexLock lock(mu);
  QUELT_RETURN_IF_ERROR(ensureHistoryLocked(ctx));
  return archived.empty() ? Messages : archived;
}

MessageViews Session::ReadMessageViews(const Context& ctx) {
  MutexLock lock(mu);
  MessageViews views;
  views.Metadata = metadata;
  // The metadata is already filled in, so the caller still gets it when the history cannot be
  // loaded.
  if (Error err = ensureHistoryLocked(ctx)) {
    views.Err = err;
    return views;
  }
  readFailed = false;
  views.Current = Messages;
  views.Archived = archived;
  // A metadata load error is reported beside usable messages, so an error here does not mean that
  // the views are empty.
  views.Err = metadataLoadErr;
  return views;
}

// ---- writers ----

Error Session::Append(const Context& ctx, provider::Message msg) {
  MutexLock lock(mu);
  QUELT_RETURN_IF_ERROR(writableHistoryLocked(ctx));
  // The pending ID goes to the first assistant message that has none of its own, and is then used
  // up. This happens before the write, so a failed append does not bring it back.
  if (msg.Role == "assistant" && msg.TrainingContextID.empty() &&
      !pendingTrainingContextID.empty()) {
    msg.TrainingContextID = std::move(pendingTrainingContextID);
    pendingTrainingContextID.clear();
  }
  if (msg.Timestamp == 0) msg.Timestamp = nowMilli();
  if (msg.Role == "user" && msg.ActivityID.empty()) msg.ActivityID = UserActivityID(msg);
  if (canTouchWithAppendLocked(msg)) {
    // No result means that nothing was stored, and the two-commit path below starts afresh with
    // the same message. An error in the result is final, since trying again could store the
    // message twice.
    if (std::optional<Error> done = appendWithTouchLocked(ctx, msg)) return *done;
  }
  // The message must be stored before memory takes it, so a failed append leaves both lists
  // unchanged.
  Result<int64_t> stored = appendStoredMessage(ctx, archivePath, msg);
  if (!stored.ok()) {
    if (Is(stored.err(), ErrSessionDeleted)) fenceLocked(ErrSessionDeleted);
    return stored.err();
  }
  noteHistoryGrowthLocked(*stored);
  // These values are copied out because msg is moved into archived before they are needed.
  const int64_t ts = msg.Timestamp;
  const bool user = msg.Role == "user";
  const std::string activity_id = msg.ActivityID;
  const std::string activity_run = msg.ActivityRunID;
  Messages.push_back(msg);
  archived.push_back(std::move(msg));
  // A user message's activity is recorded before the touch; a failure of either is returned
  // with the message stored. A crash before the projection is repaired by the activity recovery
  // of the next load.
  if (user) QUELT_RETURN_IF_ERROR(projectActivityLocked(ctx, activity_id, ts, activity_run, true));
  return touchMetadataLocked(ctx, ts);
}

// Appending and touching the metadata are two commits of the same conversation made back to back
// under the mutex; storing them in one transaction saves a commit (and its flush) per message.
// Only when nothing can come between them: a user message records its activity in between, and
// a pending load error, durability rewrite or writer override belongs to the separate commit.
bool Session::canTouchWithAppendLocked(const provider::Message& msg) const {
  return msg.Role != "user" && !metadataPath.empty() && !metadataPersist && !metadataLoadErr &&
         !metadataDurabilityPending && !fenced;
}

// The touch is staged first (the commit protocol computes and installs the next document), then
// stored together with the message. Gives no result when the touch refused before anything was
// written: the caller then takes the two-commit way, which reports that refusal after storing the
// message.
std::optional<Error> Session::appendWithTouchLocked(const Context& ctx, provider::Message& msg) {
  // The touch below installs its result in memory although nothing has been stored yet, so the
  // state it changes is kept for putting back.
  const SessionMetadata before = metadata;
  const std::string before_profile = creationProfile;
  std::string staged;
  // While this pointer is set, persistMetadataRecord puts the encoded record into staged and
  // reports success. It must be reset right after the touch, since staged is local and a later
  // commit would write into it instead of storage.
  stagedMetadata = &staged;
  const Error touch_err = touchMetadataLocked(ctx, msg.Timestamp);
  stagedMetadata = nullptr;
  // An empty mutation ID leaves the mutation table as it was; only these two change.
  const SessionMetadata touched = metadata;
  // The old state returns until the joint commit succeeds. Otherwise a failed commit would leave a
  // revision in memory that storage does not have.
  metadata = before;
  creationProfile = before_profile;
  if (touch_err || staged.empty()) return std::nullopt;
  Result<StoredAppend> stored = appendStoredMessageWithMetadata(ctx, archivePath, msg, staged);
  if (!stored.ok()) {
    const Error err = stored.err();
    if (Is(err, ErrSessionDeleted)) {
      fenceLocked(ErrSessionDeleted);
      return err;
    }
    // A failed commit may still have landed; the metadata record tells, since both went together.
    Result<std::string> back = ReadRecord(WithoutCancel(ctx), metadataPath);
    if (back.ok() && *back == staged) {
      // The failed call gave no stored size, so the length of the message's JSON stands in for it.
      noteHistoryGrowthLocked(static_cast<int64_t>(json::Marshal(msg).value_or("").size()));
      metadata = touched;
      creationProfile.clear();
      // The caller still gets an error, but memory follows what was found in storage. The flag
      // makes the next metadata commit rewrite this record first.
      metadataDurabilityPending = true;
      Messages.push_back(msg);
      archived.push_back(std::move(msg));
      return MakeError<MetadataCommitUncertainError>(err);
    }
    // When the record cannot be read either, the outcome is unknown, and the load error blocks
    // further metadata commits until a reload succeeds. A missing or different record means that
    // the commit did not land, so the plain error is enough.
    if (!back.ok() && !fileops::FileMissing(back.err())) {
      metadataDurabilityPending = true;
      metadataLoadErr = MakeError<MetadataCommitUncertainError>(Join(err, back.err()));
    }
    return err;
  }
  noteHistoryGrowthLocked(stored->size);
  const int64_t ts = msg.Timestamp;
  Messages.push_back(msg);
  archived.push_back(std::move(msg));
  // The message was stored but its metadata was not, so the touch is made again as a commit of its
  // own. Memory already holds the message at this point.
  if (stored->metadataErr) return touchMetadataLocked(ctx, ts);
  metadata = touched;
  creationProfile.clear();
  return Error();
}

Error Session::ReplaceMessages(const Context& ctx, const std::vector<provider::Message>& current) {
  MutexLock lock(mu);
  QUELT_RETURN_IF_ERROR(replaceableHistoryLocked(ctx));
  const Error err = replaceCurrentLocked(ctx, current);
  noteHistorySizeLocked(ctx);
  return err;
}

Error Session::replaceCurrentLocked(const Context& ctx,
                                    const std::vector<provider::Message>& current) {
  // Messages are values: a copy shares nothing writable with the caller.
  std::vector<provider::Message> copy = current;
  // Only the current view is written; the archive keeps its messages. Messages changes after the
  // write has succeeded, so a failure leaves the old view in place.
  if (Error err = writeMessagesJSONLAtomic(ctx, filePath, copy)) {
    if (Is(err, ErrSessionDeleted)) fenceLocked(ErrSessionDeleted);
    return Errorf("replace current messages: %w", err);
  }
  Messages = std::move(copy);
  return touchMetadataLocked(ctx, nowMilli());
}

Error Session::replaceMessageViewsLocked(const Context& ctx,
                                         const std::vector<provider::Message>& current,
                                         const std::vector<provider::Message>& archive) {
  QUELT_RETURN_IF_ERROR(replaceableHistoryLocked(ctx));
  const Error err = storeMessageViewsLocked(ctx, current, archive);
  // Measured on failure as well, because the views may have been stored and only the touch after
  // them have failed.
  noteHistorySizeLocked(ctx);
  return err;
}

Error Session::storeMessageViewsLocked(const Context& ctx,
                                       const std::vector<provider::Message>& current,
                                       const std::vector<provider::Message>& archive) {
  std::vector<provider::Message> current_copy = current;
  std::vector<provider::Message> archive_copy = archive;
  // Both views go to storage in one call, and memory takes the copies only once it succeeds.
  if (Error err = replaceStoredViews(ctx, archivePath, current_copy, archive_copy)) {
    if (Is(err, ErrSessionDeleted)) fenceLocked(ErrSessionDeleted);
    return Errorf("replace message views: %w", err);
  }
  Messages = std::move(current_copy);
  archived = std::move(archive_copy);
  historyDirty = false;
  return touchMetadataLocked(ctx, nowMilli());
}

Error Session::ReplaceMessagesAndArchive(const Context& ctx,
                                         const std::vector<provider::Message>& both) {
  MutexLock lock(mu);
  return replaceMessageViewsLocked(ctx, both, both);
}

Error Session::ReplaceMessageViews(const Context& ctx,
                                   const std::vector<provider::Message>& current,
                                   const std::vector<provider::Message>& archive) {
  MutexLock lock(mu);
  return replaceMessageViewsLocked(ctx, current, archive);
}

MetadataResult Session::ReplaceMessageViewsIfRevision(const Context& ctx, uint64_t revision,
                                                      const std::vector<provider::Message>& current,
                                                      const std::vector<provider::Message>& archive,
                                                      const MetadataUpdate& prepare) {
  MutexLock lock(mu);
  // Checked before prepare is committed, so that a metadata change is not stored for a history
  // that cannot be replaced.
  if (Error err = replaceableHistoryLocked(ctx)) return {SessionMetadata{}, err};
  if (metadata.Revision != revision) return {SessionMetadata{}, ErrMetadataConflict};
  if (prepare) {
    // This commit raises the revision by itself and stands even if replacing the views fails
    // afterwards. Starting at revision 7, prepare gives 8 and the touch after the views gives 9;
    // the caller gets that newest metadata for its next call.
    if (Error err = commitMetadataLocked(ctx, "", prepare, false).Err) {
      return {SessionMetadata{}, err};
    }
  }
  Error err = replaceMessageViewsLocked(ctx, current, archive);
  return {metadata, err};
}

Result<bool> Session::RestoreMessagesIfEmpty(const Context& ctx,
                                             const std::vector<provider::Message>& messages) {
  MutexLock lock(mu);
  if (metadataLoadErr) return metadataLoadErr;
  QUELT_RETURN_IF_ERROR(ensureHistoryLocked(ctx));
  // A message in either view is enough to refuse, so existing history is not overwritten. False
  // without an error means that nothing was changed.
  if (messages.empty() || !Messages.empty() || !archived.empty()) return false;
  QUELT_RETURN_IF_ERROR(replaceMessageViewsLocked(ctx, messages, messages));
  return true;
}

Error Session::Clear(const Context& ctx) {
  MutexLock lock(mu);
  QUELT_RETURN_IF_ERROR(writableHistoryLocked(ctx));
  if (Error err = clearStoredSession(ctx, archivePath)) {
    if (Is(err, ErrSessionDeleted)) fenceLocked(ErrSessionDeleted);
    return err;
  }
  Messages.clear();
  archived.clear();
  // Empty is now the known state, so the next use need not read the records again.
  historyLoaded = true;
  historyDirty = false;
  readFailed = false;
  historyBytes = 0;
  pendingTrainingContextID.clear();
  SessionMetadata fresh;
  // The agent profile alone outlives the clearing; the other metadata fields, the revision among
  // them, start from their defaults.
  fresh.AgentProfile = metadata.AgentProfile;
  metadata = std::move(fresh);
  // With the table emptied, a mutation ID used before the clearing counts as new again.
  metadataMutations.clear();
  metadataDurabilityPending = false;
  activityRecovered = false;
  // Comes last: if removing the folder fails, the error is returned but the conversation is
  // already cleared.
  return RemoveAll(trainingContextDir);
}

// ---- metadata ----

MetadataResult Session::commitMetadataLocked(const Context& ctx, std::string_view mutation_id,
                                             const MetadataUpdate& update, bool skip_unchanged) {
  // An unavailable folder may come back, so this one kind of load error is retried on each commit.
  // Other kinds stay until ReloadMetadata succeeds.
  if (metadataLoadErr && Is(metadataLoadErr, errSessionFolderUnavailable)) {
    metadataLoadErr = reloadMetadataLocked(ctx);
  }
  if (metadataLoadErr) return {metadata, metadataLoadErr};
  // An earlier write with an unknown outcome must be settled first, so that a new revision is not
  // built on a record that may not be in storage.
  if (Error err = confirmMetadataDurabilityLocked(ctx)) return {metadata, err};
  if (mutation_id.size() > kMaxMutationIDBytes || TrimSpace(mutation_id) != mutation_id) {
    return {metadata, NewError("invalid metadata mutation ID")};
  }
  const std::string id(mutation_id);
  // A repeated ID counts as done: the update is not called, and the current metadata is returned,
  // which may be newer than the revision that ID produced.
  if (!id.empty() && metadataMutations.contains(id)) return {metadata, {}};
  if (!update) return {metadata, NewError("metadata update is required")};
  // Without this check the increment below would wrap to 0, and later records would look older
  // than earlier ones.
  if (metadata.Revision == std::numeric_limits<uint64_t>::max()) {
    return {metadata, NewError("session metadata revision exhausted")};
  }
  SessionMetadata baseline = metadata;
  // The creation time derived here goes into the baseline, not only into the proposal, so filling
  // it in does not by itself count as a change below.
  if (baseline.CreatedAt == 0 && !sessionDir.empty()) {
    baseline.CreatedAt = session::legacyTranscriptTime(sessionDir);
  }
  // The update works on a copy, so when it returns an error the metadata in memory is untouched.
  SessionMetadata proposed = baseline;
  if (Error err = update(&proposed)) return {metadata, err};
  if (proposed.AgentProfile.empty()) proposed.AgentProfile = baseline.AgentProfile;
  // A call with a mutation ID is stored even when it changes nothing, because the ID itself must
  // be recorded. A waiting creationProfile also forces the write.
  if (skip_unchanged && id.empty() && creationProfile.empty() && proposed == baseline) {
    return {metadata, {}};
  }
  SessionMetadata next = proposed;
  // Both revisions are computed from the installed metadata, so values that the update put there
  // are overwritten.
  next.Revision = metadata.Revision + 1;
  next.BindingRevision =
      metadata.BindingRevision + (sessionBindingKey(next) != sessionBindingKey(metadata) ? 1 : 0);
  next.MutationID = id;
  const int64_t now = nowMilli();
  // CreatedAt has to be settled first, since ActivityAt falls back to it.
  if (next.CreatedAt == 0) next.CreatedAt = now;
  if (next.ActivityAt == 0) next.ActivityAt = next.CreatedAt;
  // A time chosen by the update is kept. With 100 installed and now at 250, an update that leaves
  // 100 gets 250, while a touch with 180 keeps 180.
  if (next.UpdatedAt == metadata.UpdatedAt) next.UpdatedAt = now;
  // A copy again: if persisting fails, the new ID must not be in the table, or a retry would be
  // taken for a repeat.
  std::map<std::string, uint64_t> mutations = metadataMutations;
  if (!id.empty()) mutations[id] = next.Revision;

  if (metadataPath.empty()) {
    installMetadataLocked(std::move(next), std::move(mutations));
    return {metadata, {}};
  }
  auto [applied, err] = persistMetadataRecord(ctx, metadataRecord{next, mutations});
  if (!err) {
    installMetadataLocked(std::move(next), std::move(mutations));
    return {metadata, {}};
  }
  // Applied means that the new record was found in storage, so memory follows it although the
  // error is still returned. Otherwise the stored state is unknown, and the load error stops later
  // commits until a reload.
  if (As<MetadataCommitUncertainError>(err) != nullptr) {
    metadataDurabilityPending = true;
    if (applied) {
      installMetadataLocked(std::move(next), std::move(mutations));
      return {metadata, err};
    }
    metadataLoadErr = err;
  }
  return {metadata, err};
}

void Session::installMetadataLocked(SessionMetadata next,
                                    std::map<std::string, uint64_t> mutations) {
  metadata = std::move(next);
  metadataMutations = std::move(mutations);
  // The installed metadata replaces what was waiting from creation, so the next unchanged update
  // can be skipped.
  creationProfile.clear();
}

std::pair<bool, Error> Session::persistMetadataRecord(const Context& ctx,
                                                      const metadataRecord& record) {
  if (fenced) return {false, fenced};
  Result<std::string> encoded = encodeMetadataRecord(record);
  if (!encoded.ok()) return {false, Errorf("encode session metadata: %w", encoded.err())};
  std::string data = std::move(*encoded);
  data.push_back('\n');
  // Staging counts as applied, so commitMetadataLocked installs the metadata;
  // appendWithTouchLocked undoes that until the real commit.
  if (stagedMetadata) {
    *stagedMetadata = std::move(data);
    return {true, {}};
  }
  auto result =
      metadataPersist ? metadataPersist(metadataPath, data) : writeMetadataAtomic(ctx, data);
  if (Is(result.second, ErrSessionDeleted)) fenceLocked(ErrSessionDeleted);
  return result;
}

std::pair<bool, Error> Session::writeMetadataAtomic(const Context& ctx, const std::string& data) {
  Error write_err = WriteRecord(ctx, metadataPath, data);
  if (!write_err) return {true, {}};
  // A failed write may still have reached storage, so the record is read back, even after
  // cancellation. Equal bytes mean applied but uncertain, an unreadable record means unknown, and
  // a missing or different one means that the write failed.
  Result<std::string> back = ReadRecord(WithoutCancel(ctx), metadataPath);
  if (back.ok() && *back == data) {
    return {true, MakeError<MetadataCommitUncertainError>(write_err)};
  }
  if (!back.ok() && !fileops::FileMissing(back.err())) {
    return {false, MakeError<MetadataCommitUncertainError>(Join(write_err, back.err()))};
  }
  return {false, write_err};
}

Error Session::confirmMetadataDurabilityLocked(const Context& ctx) {
  if (!metadataDurabilityPending || metadataPath.empty()) return {};
  // Writes the installed metadata again at its present revision, so confirming does not show up as
  // a change.
  auto [applied, err] = persistMetadataRecord(ctx, metadataRecord{metadata, metadataMutations});
  if (!err) {
    metadataDurabilityPending = false;
    return {};
  }
  if (As<MetadataCommitUncertainError>(err) != nullptr || Is(err, ErrSessionDeleted) ||
      Is(err, errSessionFolderUnavailable)) {
    return err;
  }
  // A failed rewrite leaves the earlier doubt open, so other errors are reported as uncertain too,
  // and the pending flag stays set.
  return MakeError<MetadataCommitUncertainError>(err);
}

Error Session::reloadMetadataLocked(const Context& ctx) {
  if (metadataPath.empty()) return {};
  Result<std::string> data = ReadRecord(ctx, metadataPath);
  if (!data.ok()) {
    // A missing record is normal only for a session that has no revision yet and whose folder is
    // there. At a later revision it means that a stored record is gone.
    if (fileops::FileMissing(data.err()) && metadata.Revision == 0) {
      if (Error folder = sessionFolderErr()) return Errorf("read session metadata: %w", folder);
      return {};
    }
    return Errorf("read session metadata: %w", data.err());
  }
  metadataRecord record;
  if (Error err = json::Unmarshal(*data, &record)) {
    return Errorf("decode session metadata: %w", err);
  }
  // Storage may be equal or newer, but not older: with revision 5 in memory, a stored 4 is a
  // conflict and a stored 5 is taken.
  if (record.Metadata.Revision < metadata.Revision) return ErrMetadataConflict;
  metadata = std::move(record.Metadata);
  metadataMutations = std::move(record.Mutations);
  // Having read a record does not show that it was flushed, so it is written once more before the
  // next change builds on it.
  if (metadata.Revision > 0) metadataDurabilityPending = true;
  return {};
}

// Passes false for skip_unchanged, so each successful touch makes a new revision, even with an
// unchanged timestamp. A zero or negative ts becomes the current time.
Error Session::touchMetadataLocked(const Context& ctx, int64_t ts) {
  if (ts <= 0) ts = nowMilli();
  return commitMetadataLocked(
             ctx, "",
             [ts](SessionMetadata* md) {
               touchMetadata(md, ts);
               return Error();
             },
             false)
      .Err;
}

MetadataResult Session::ReadMetadata(const Context& ctx) {
  MutexLock lock(mu);
  return {metadata, metadataLoadErr};
}

Error Session::ReloadMetadata(const Context& ctx) {
  MutexLock lock(mu);
  // A successful reload clears the old load error, which opens metadata commits again. The
  // confirmation after it can still fail, and then leaves the pending flag set.
  metadataLoadErr = reloadMetadataLocked(ctx);
  if (metadataLoadErr) return metadataLoadErr;
  return confirmMetadataDurabilityLocked(ctx);
}

MetadataResult Session::UpdateMetadata(const Context& ctx, std::string_view mutation_id,
                                       const MetadataUpdate& update) {
  MutexLock lock(mu);
  return commitMetadataLocked(ctx, mutation_id, update, true);
}

Error Session::SetMetadata(const Context& ctx, const SessionMetadata& replacement) {
  MutexLock lock(mu);
  // The replacement must come from the installed revision: one read at 3 is refused once the
  // session is at 4, so a change made in between is not lost.
  if (replacement.Revision != metadata.Revision) return ErrMetadataConflict;
  return commitMetadataLocked(
             ctx, "",
             [&replacement](SessionMetadata* md) {
               *md = replacement;
               return Error();
             },
             false)
      .Err;
}

Error Session::SetUsage(const Context& ctx, std::optional<UsageMetadata> usage) {
  return UpdateMetadata(ctx, "",
                        [&usage](SessionMetadata* md) {
                          md->Usage = usage;
                          return Error();
                        })
      .Err;
}

Error Session::SetUsageForModel(const Context& ctx, std::string_view model, UsageMetadata usage) {
  return UpdateMetadata(ctx, "",
                        [&](SessionMetadata* md) {
                          // The check runs under the same lock as the change, so the model cannot
                          // switch in between. The error ends the commit before anything is
                          // stored.
                          if (TrimSpace(md->Model) != TrimSpace(model)) return ErrUsageModelChanged;
                          md->Usage = usage;
                          return Error();
                        })
      .Err;
}

// Gives the revision which that ID produced, not the present one. No value means that the ID is
// not in the table, which also holds for IDs used before Clear.
std::optional<uint64_t> Session::MetadataMutationRevision(std::string_view mutation_id) {
  MutexLock lock(mu);
  auto it = metadataMutations.find(std::string(mutation_id));
  if (it == metadataMutations.end()) return std::nullopt;
  return it->second;
}

}  // namespace quelt::session
