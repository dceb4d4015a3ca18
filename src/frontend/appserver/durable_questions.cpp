// The record of ask_user questions a run waits for: "pending_ask_users.json" of each session.
#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "frontend/appserver/interactions.h"
#include "session/ids.h"
#include "session/sqlite_store.h"
#include "tools/ask_user.h"

namespace quelt::appserver {

// Keeps each session's ask_user questions as one JSON list, which this mutex guards from load to
// write. A question is inserted, may be answered or cancelled, and is pruned once its tool result
// shows up in a transcript. Cancelled records stay in the list as tombstones that lookups and
// answers pass over. Methods with Locked in their name, and the plain load and write, expect the
// caller to hold the mutex. Claims exist only in memory and are released when a question is
// removed, pruned or cancelled.
Mutex durableAskUserMu;
std::set<std::string> claimedDurableAskUsers;

namespace {

constexpr std::string_view kArchive = "messages.jsonl";
constexpr std::string_view kContext = "messages.compact.jsonl";

// There is no tie-break on the call ID, unlike for approvals: questions with equal times keep the
// order they were inserted in.
void sortByCreation(std::vector<durablePendingAskUser>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const durablePendingAskUser& a, const durablePendingAskUser& b) {
                     return a.CreatedAt < b.CreatedAt;
                   });
}

// After either status the same answers can be sent again: if the first write did land, they count
// as a replay, otherwise they are stored then.
int writeFailureStatus(const Error& err) { return As<atomicCommitUnknownError>(err) ? 503 : 500; }

// Nanoseconds are kept so that two folder changes within one second still differ: 2 s and 5 ns
// give 2000000005.
int64_t folderMtime(const FileInfo& info) { return info.mtime_sec * 1000000000 + info.mtime_nsec; }

}  // namespace

// Test and insert happen under one lock, so of several callers racing for an ID exactly one gets
// true. An empty ID gives false, just like a taken one.
bool tryClaimDurableAskUser(std::string_view call_id) {
  if (call_id.empty()) return false;
  MutexLock lock(durableAskUserMu);
  return claimedDurableAskUsers.insert(std::string(call_id)).second;
}

// Sets the claim without telling whether someone already held it; use tryClaimDurableAskUser where
// that matters.
void markDurableAskUserClaimed(std::string_view call_id) {
  if (call_id.empty()) return;
  MutexLock lock(durableAskUserMu);
  claimedDurableAskUsers.insert(std::string(call_id));
}

void releaseDurableAskUserClaim(std::string_view call_id) {
  MutexLock lock(durableAskUserMu);
  claimedDurableAskUsers.erase(std::string(call_id));
}

// The answer can be out of date as soon as the lock is released, so it must not be used as a check
// before claiming.
bool durableAskUserClaimed(std::string_view call_id) {
  MutexLock lock(durableAskUserMu);
  return claimedDurableAskUsers.count(std::string(call_id)) > 0;
}

Result<std::vector<durablePendingAskUser>> InteractionStore::loadDurablePendingAskUsers(
    std::string_view folder) const {
  Result<std::string> data =
      controls_.ReadControl(filepath::Join(folder, session::kQuestionsRecord));
  std::vector<durablePendingAskUser> records;
  if (!data.ok()) {
    // No record means no questions. Other errors go back to the caller, so that read-modify-write
    // methods stop before replacing a list they could not read.
    if (fileops::FileMissing(data.err())) return records;
    return data.err();
  }
  QUELT_RETURN_IF_ERROR(json::Unmarshal(*data, &records));
  return records;
}

Error InteractionStore::writeDurablePendingAskUsers(
    std::string_view folder, const std::vector<durablePendingAskUser>& records) const {
  QUELT_ASSIGN_OR_RETURN(std::string data, json::Marshal(records));
  return writeControlRecord(filepath::Join(folder, session::kQuestionsRecord), records.empty(),
                            data);
}

Result<bool> InteractionStore::insertDurablePendingAskUser(std::string_view folder,
                                                           durablePendingAskUser record) const {
  if (folder.empty() || record.CallID.empty()) return false;
  if (record.CreatedAt == 0) record.CreatedAt = nowMillis();
  MutexLock lock(durableAskUserMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingAskUser> records,
                         loadDurablePendingAskUsers(folder));
  for (const durablePendingAskUser& r : records) {
    // Cancelled records are compared too, so the ID of a cancelled question cannot be inserted
    // again while its tombstone is stored.
    if (r.CallID == record.CallID) return false;
  }
  records.push_back(std::move(record));
  sortByCreation(records);
  QUELT_RETURN_IF_ERROR(writeDurablePendingAskUsers(folder, records));
  return true;
}

Error InteractionStore::removeDurablePendingAskUser(std::string_view folder,
                                                    std::string_view call_id) const {
  if (folder.empty() || call_id.empty()) return {};
  MutexLock lock(durableAskUserMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingAskUser> records,
                         loadDurablePendingAskUsers(folder));
  std::vector<durablePendingAskUser> kept;
  for (durablePendingAskUser& r : records) {
    // A cancelled record survives removal by ID, yet its claim is still released below.
    if (r.CallID != call_id || r.CancelledAt != 0) kept.push_back(std::move(r));
  }
  QUELT_RETURN_IF_ERROR(writeDurablePendingAskUsers(folder, kept));
  claimedDurableAskUsers.erase(std::string(call_id));
  return {};
}

Error InteractionStore::removeDurablePendingAskUsersForBatch(std::string_view folder,
                                                             std::string_view batch_id) const {
  // Questions outside a batch have an empty BatchID, so an empty argument would match and remove
  // them all.
  if (folder.empty() || batch_id.empty()) return {};
  MutexLock lock(durableAskUserMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingAskUser> records,
                         loadDurablePendingAskUsers(folder));
  std::vector<durablePendingAskUser> kept;
  for (durablePendingAskUser& r : records) {
    if (r.BatchID != batch_id || r.CancelledAt != 0) {
      kept.push_back(std::move(r));
    } else {
      claimedDurableAskUsers.erase(r.CallID);
    }
  }
  return writeDurablePendingAskUsers(folder, kept);
}

// Empties the whole list, tombstones included.
Error InteractionStore::removeDurablePendingAskUsersForSession(std::string_view folder) const {
  if (folder.empty()) return {};
  MutexLock lock(durableAskUserMu);
  // Loaded first because the call IDs are needed for the claims. A failed load does not stop the
  // clearing, so an undecodable record is removed as well; its claims then stay set.
  Result<std::vector<durablePendingAskUser>> records = loadDurablePendingAskUsers(folder);
  QUELT_RETURN_IF_ERROR(writeDurablePendingAskUsers(folder, {}));
  if (records.ok()) {
    for (const durablePendingAskUser& r : *records) claimedDurableAskUsers.erase(r.CallID);
  }
  return {};
}

// An answered question still counts as pending until its tool result is in a transcript and the
// prune drops it.
bool InteractionStore::hasDurablePendingAskUsersForSession(std::string_view folder) const {
  if (folder.empty()) return false;
  MutexLock lock(durableAskUserMu);
  pruneResolvedDurablePendingAskUsersLockedErr(folder).IgnoreError();
  Result<std::vector<durablePendingAskUser>> records = loadDurablePendingAskUsers(folder);
  // A record that cannot be read is reported as pending, so the caller does not take the session
  // for one without questions.
  if (!records.ok()) return true;
  return std::any_of(records->begin(), records->end(),
                     [](const durablePendingAskUser& r) { return r.CancelledAt == 0; });
}

InteractionStore::foundAskUser InteractionStore::findDurablePendingAskUser(
    std::string_view root, std::string_view call_id) const {
  if (root.empty() || call_id.empty()) return {};
  MutexLock lock(durableAskUserMu);
  return findDurablePendingAskUserLocked(root, call_id);
}

// Prunes each folder before looking in it, so this lookup can rewrite records. Folders whose
// record cannot be read are passed over, and the first live match wins.
InteractionStore::foundAskUser InteractionStore::findDurablePendingAskUserLocked(
    std::string_view root, std::string_view call_id) const {
  Result<std::vector<std::string>> folders = sessionFolders(root);
  if (!folders.ok()) return {};
  for (const std::string& folder : *folders) {
    pruneResolvedDurablePendingAskUsersLockedErr(folder).IgnoreError();
    Result<std::vector<durablePendingAskUser>> records = loadDurablePendingAskUsers(folder);
    if (!records.ok()) continue;
    for (durablePendingAskUser& r : *records) {
      if (r.CallID == call_id && r.CancelledAt == 0) return {folder, std::move(r), true};
    }
  }
  return {};
}

// The order of the checks decides the status: 404 for an unknown, cancelled or resolved question,
// then 403 for a wrong token, then 409 for an answer that differs from the stored one.
askUserCommitResult InteractionStore::submitDurableAskUserAnswerInSessionLocked(
    std::string_view folder, std::string_view call_id, std::string_view token,
    const std::map<std::string, std::string>& answers) const {
  Result<std::vector<durablePendingAskUser>> records = loadDurablePendingAskUsers(folder);
  if (!records.ok()) return {500};
  auto it = std::find_if(records->begin(), records->end(),
                         [&](const durablePendingAskUser& r) { return r.CallID == call_id; });
  if (it == records->end() || it->CancelledAt != 0) return {404};
  // The transcript is checked here directly because this path does not prune; an answer arriving
  // after the tool result would have no effect.
  if (durablePendingAskUserResolved(folder, *it)) return {404};
  if (!durableApprovalTokenMatches(it->ResponseToken, token)) return {403};
  bool replayed = false;
  if (it->AnsweredAt != 0) {
    // The maps must be equal, so one extra key is a conflict. A question closed by
    // markDurableAskUserResolved without answers also ends here when real ones arrive.
    if (it->Answers != answers) return {409};
    replayed = true;
  } else {
    it->Answers = answers;
    it->AnsweredAt = nowMillis();
    it->ResultContent = tools::FormatAskUserAnswers(it->Questions, it->Answers);
  }
  // A replay writes the unchanged list again, so a 200 means that a write succeeded during this
  // very call.
  if (Error err = writeDurablePendingAskUsers(folder, *records)) {
    return {writeFailureStatus(err)};
  }
  return {200, *it, std::string(folder), replayed};
}

askUserCommitResult InteractionStore::submitDurableAskUserAnswer(
    std::string_view root, std::string_view call_id, std::string_view token,
    const std::map<std::string, std::string>& answers) const {
  if (root.empty() || call_id.empty()) return {404};
  MutexLock lock(durableAskUserMu);
  Result<std::vector<std::string>> folders = sessionFolders(root);
  // A root that does not exist holds no questions, hence 404 and not 500.
  if (!folders.ok()) return {fileops::FileMissing(folders.err()) ? 404 : 500};
  for (const std::string& folder : *folders) {
    askUserCommitResult out =
        submitDurableAskUserAnswerInSessionLocked(folder, call_id, token, answers);
    // Only 404 moves the search on. Any other status, such as a 403 for a wrong token, is final.
    if (out.status != 404) return out;
  }
  return {404};
}

askUserCommitResult InteractionStore::submitDurableAskUserAnswerForSession(
    std::string_view root, std::string_view session_id, std::string_view call_id,
    std::string_view token, const std::map<std::string, std::string>& answers) const {
  // This branch must come before the lock, since the method it calls takes the same mutex.
  if (TrimSpace(session_id).empty()) {
    return submitDurableAskUserAnswer(root, call_id, token, answers);
  }
  if (root.empty() || call_id.empty()) return {404};
  Result<std::string> folder = session::SessionDir(root, session_id);
  // A session ID that SessionDir rejects, such as "../up", looks the same to the caller as an
  // unknown question.
  if (!folder.ok()) return {404};
  MutexLock lock(durableAskUserMu);
  return submitDurableAskUserAnswerInSessionLocked(*folder, call_id, token, answers);
}

// Closes a question with a given result text and leaves Answers as it was. An earlier result is
// overwritten; if no live record matches, nothing is written and the call succeeds.
Error InteractionStore::markDurableAskUserResolved(std::string_view folder,
                                                   std::string_view call_id,
                                                   std::string_view result) const {
  if (folder.empty() || call_id.empty()) return {};
  MutexLock lock(durableAskUserMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingAskUser> records,
                         loadDurablePendingAskUsers(folder));
  for (durablePendingAskUser& r : records) {
    if (r.CallID != call_id || r.CancelledAt != 0) continue;
    r.AnsweredAt = nowMillis();
    r.ResultContent = std::string(result);
    return writeDurablePendingAskUsers(folder, records);
  }
  return {};
}

bool InteractionStore::durableAskUserAnswerPersisted(std::string_view folder,
                                                     std::string_view call_id) const {
  if (folder.empty() || call_id.empty()) return false;
  MutexLock lock(durableAskUserMu);
  Result<std::vector<durablePendingAskUser>> records = loadDurablePendingAskUsers(folder);
  if (!records.ok()) return false;
  for (const durablePendingAskUser& r : *records) {
    // Cancelled records are not skipped here: one that was answered before its cancellation still
    // gives true.
    if (r.CallID == call_id) return r.AnsweredAt != 0;
  }
  return false;
}

// Returns answered and unanswered members alike. A failed load gives an empty list, which the
// caller cannot tell from a batch without questions.
std::vector<durablePendingAskUser> InteractionStore::durablePendingAskUsersForBatch(
    std::string_view folder, std::string_view batch_id) const {
  std::vector<durablePendingAskUser> out;
  if (folder.empty() || batch_id.empty()) return out;
  MutexLock lock(durableAskUserMu);
  Result<std::vector<durablePendingAskUser>> records = loadDurablePendingAskUsers(folder);
  if (!records.ok()) return out;
  for (durablePendingAskUser& r : *records) {
    if (r.BatchID == batch_id && r.CancelledAt == 0) out.push_back(std::move(r));
  }
  return out;
}

std::vector<durablePendingAskUser> InteractionStore::listDurablePendingAskUsersWithPrefix(
    std::string_view root, std::string_view prefix) const {
  std::vector<durablePendingAskUser> out;
  if (root.empty()) return out;
  Result<std::vector<std::string>> ids =
      controlSessionIDs(Background(), root, session::kQuestionsRecord);
  if (!ids.ok()) return out;
  const Time now = clock_->Now();
  // An entry of the absence cache is tied to the folder's modification time, which says something
  // only about records kept as plain files in that folder.
  const bool cached = !controls_.Bound() && !session::HasDatabase(root);
  for (const std::string& id : *ids) {
    // Matches at position 0 only, so an empty prefix accepts every session.
    if (id.rfind(prefix, 0) != 0) continue;
    Result<std::string> folder = session::SessionDir(root, id);
    if (!folder.ok()) continue;
    // The time is taken before the record is read. A file created in between changes the folder's
    // time, so the absence noted below under the old time no longer matches.
    Result<FileInfo> info = Stat(*folder);
    if (cached && info.ok() && askUserFileAbsence().known(*folder, folderMtime(*info), now)) {
      continue;
    }
    Result<std::vector<durablePendingAskUser>> records = NewError("not read");
    {
      // Locked per folder and not around the whole loop, so answers and inserts can get in between
      // sessions.
      MutexLock lock(durableAskUserMu);
      pruneResolvedDurablePendingAskUsersLockedErr(*folder).IgnoreError();
      records = loadDurablePendingAskUsers(*folder);
    }
    if (!records.ok()) continue;
    if (cached && records->empty() && info.ok()) {
      askUserFileAbsence().record(*folder, folderMtime(*info), now);
    }
    for (durablePendingAskUser& r : *records) {
      // An answered question needs no more input, so it is left out here although it may still be
      // in the record.
      if (r.AnsweredAt == 0 && r.CancelledAt == 0) out.push_back(std::move(r));
    }
  }
  sortByCreation(out);
  return out;
}

Error InteractionStore::pruneResolvedDurablePendingAskUsersLockedErr(
    std::string_view folder) const {
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingAskUser> records,
                         loadDurablePendingAskUsers(folder));
  std::vector<durablePendingAskUser> kept;
  std::vector<std::string> removed;
  for (durablePendingAskUser& r : records) {
    if (r.CancelledAt == 0 && durablePendingAskUserResolved(folder, r)) {
      removed.push_back(r.CallID);
    } else {
      kept.push_back(std::move(r));
    }
  }
  // Lookups and listings prune on each pass; leaving here spares them a rewrite when nothing was
  // resolved.
  if (removed.empty()) return {};
  QUELT_RETURN_IF_ERROR(writeDurablePendingAskUsers(folder, kept));
  // Claims go only after the write, so a failed prune leaves records and claims as they were.
  for (const std::string& id : removed) claimedDurableAskUsers.erase(id);
  return {};
}

bool InteractionStore::durablePendingAskUserResolved(std::string_view folder,
                                                     const durablePendingAskUser& record) const {
  // Without a tool call ID there is nothing to look for, so such a question is never pruned.
  if (record.ToolCallID.empty()) return false;
  // The result may be in either transcript; the second is scanned only if the first does not have
  // it. A scan that fails counts as not found, which keeps the question pending.
  return sessionFileHasToolResult(Background(), filepath::Join(folder, kArchive),
                                  record.ToolCallID) ||
         sessionFileHasToolResult(Background(), filepath::Join(folder, kContext),
                                  record.ToolCallID);
}

// Marks the run's questions in place instead of removing them, which leaves the tombstones that
// the other methods skip.
Error InteractionStore::cancelDurablePendingAskUsersForRun(std::string_view folder,
                                                           std::string_view run_id) const {
  MutexLock lock(durableAskUserMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingAskUser> records,
                         loadDurablePendingAskUsers(folder));
  const int64_t now = nowMillis();
  std::vector<std::string> ids;
  for (durablePendingAskUser& r : records) {
    if (r.OpID != run_id) continue;
    ids.push_back(r.CallID);
    // An earlier cancellation keeps its time, though its claim is released again below.
    if (r.CancelledAt == 0) r.CancelledAt = now;
  }
  if (!ids.empty()) QUELT_RETURN_IF_ERROR(writeDurablePendingAskUsers(folder, records));
  for (const std::string& id : ids) claimedDurableAskUsers.erase(id);
  return {};
}

}  // namespace quelt::appserver
