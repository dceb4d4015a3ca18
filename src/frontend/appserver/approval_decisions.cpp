// Decisions on durable approvals and the progress of a decided batch while it is continued.
#include <algorithm>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "frontend/appserver/interactions.h"
#include "session/ids.h"

namespace quelt::appserver {

// Claim keys of batches that a scan found ready but already claimed. The set is guarded by
// durableApprovalMu. A key is used up by takeApprovalRescan or dropped when the batch is removed.
std::set<std::string> approvalRescanKeys;

namespace {

// 503 when the write landed but its durability is unknown, else 500.
int writeFailureStatus(const Error& err) { return As<atomicCommitUnknownError>(err) ? 503 : 500; }

// Lets callers answer 404 for a missing file or folder and 500 for other read errors.
bool isNotFound(const Error& err) { return fileops::FileMissing(err); }

// A creation time of 0 means unset and is passed over: 0, 30 and 20 give 20. If none is set the
// result is 0, which sorts the batch first in the scan.
int64_t earliestCreation(const durableApprovalBatch& batch) {
  int64_t least = 0;
  for (const durablePendingApproval& a : batch.Approvals) {
    if (a.CreatedAt != 0 && (least == 0 || a.CreatedAt < least)) least = a.CreatedAt;
  }
  return least;
}

bool hasEdgeSpace(std::string_view s) { return TrimSpace(s).size() != s.size(); }

}  // namespace

// An empty token matches nothing, so a record stored without a token cannot be decided. Tokens of
// equal length are compared in constant time, so the duration does not show where they differ.
bool durableApprovalTokenMatches(std::string_view stored, std::string_view given) {
  if (stored.empty() || given.empty() || stored.size() != given.size()) return false;
  return ConstantTimeEqual(stored, given);
}

// Applies one decision to records already loaded from folder. The caller must hold
// durableApprovalMu from the load until this returns, or a concurrent decision could be
// overwritten. The token is checked before the decision, so a conflict is reported only to a
// caller who holds the right token.
approvalDecisionOutcome InteractionStore::submitDurableApprovalDecisionInSessionLocked(
    std::string_view folder, std::vector<durablePendingApproval>& records, std::string_view call_id,
    std::string_view token, bool approved) const {
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const durablePendingApproval& r) { return r.CallID == call_id; });
  // A cancelled approval is reported just like an unknown one.
  if (it == records.end() || it->CancelledAt != 0) return {404};
  if (!durableApprovalTokenMatches(it->ResponseToken, token)) return {403};
  bool idempotent = false;
  if (it->Decision.has_value()) {
    // A decision is final: repeating it is accepted, the opposite answer is a conflict.
    if (*it->Decision != approved) return {409};
    idempotent = true;
    // Nothing changed, yet the records are written again, so that a 200 for a repeat also rests on
    // a successful write. This matters when the first attempt ended in 503 and its durability was
    // unknown.
    if (Error err = writeDurablePendingApprovals(folder, records)) {
      return {writeFailureStatus(err)};
    }
  } else {
    it->Decision = approved;
    it->DecidedAt = nowMillis();
  }
  // The batch is built with the new decision in memory before that decision is written. If the
  // records do not form a consistent batch, the answer is 500 and the file still lacks the
  // decision.
  Result<builtApprovalBatch> built =
      buildDurableApprovalBatch(folder, records, durableApprovalRef(*it));
  if (!built.ok()) return {500};
  if (!idempotent) {
    if (Error err = writeDurablePendingApprovals(folder, records)) {
      return {writeFailureStatus(err)};
    }
  }
  return {200, *it, std::string(folder), built->batch, built->ready, idempotent};
}

// With a session id only that session's folder is read; a blank one falls back to searching all
// sessions under root.
approvalDecisionOutcome InteractionStore::submitDurableApprovalDecisionForSession(
    std::string_view root, std::string_view session_id, std::string_view call_id,
    std::string_view token, bool approved) const {
  if (TrimSpace(session_id).empty()) {
    return submitDurableApprovalDecision(root, call_id, token, approved);
  }
  if (root.empty() || call_id.empty()) return {404};
  Result<std::string> folder = session::SessionDir(root, session_id);
  if (!folder.ok()) return {404};
  // Load, check and write form one step under this lock, so two decisions arriving together cannot
  // each write back a stale list.
  MutexLock lock(durableApprovalMu);
  Result<std::vector<durablePendingApproval>> records = loadDurablePendingApprovals(*folder);
  if (!records.ok()) return {isNotFound(records.err()) ? 404 : 500};
  return submitDurableApprovalDecisionInSessionLocked(*folder, *records, call_id, token, approved);
}

approvalDecisionOutcome InteractionStore::submitDurableApprovalDecision(std::string_view root,
                                                                        std::string_view call_id,
                                                                        std::string_view token,
                                                                        bool approved) const {
  if (root.empty() || call_id.empty()) return {404};
  MutexLock lock(durableApprovalMu);
  Result<std::vector<std::string>> folders = sessionFolders(root);
  if (!folders.ok()) return {isNotFound(folders.err()) ? 404 : 500};
  bool load_failed = false;
  for (const std::string& folder : *folders) {
    Result<std::vector<durablePendingApproval>> records = loadDurablePendingApprovals(folder);
    if (!records.ok()) {
      // An unreadable folder does not stop the search, but the approval might be in it. If it is
      // found nowhere else, the answer is therefore 500 and not 404.
      load_failed = true;
      continue;
    }
    approvalDecisionOutcome out =
        submitDurableApprovalDecisionInSessionLocked(folder, *records, call_id, token, approved);
    // Any status but 404 means that the approval was found here, so a wrong token ends the search
    // too.
    if (out.status != 404) return out;
  }
  return {load_failed ? 500 : 404};
}

namespace {

// Checks the request by itself before anything is read. Ids with white space at either end are
// refused, not trimmed, since they are compared exactly with stored ids later.
bool batchItemsMalformed(std::string_view root, std::string_view batch_id,
                         const std::vector<durableApprovalBatchDecision>& items) {
  if (TrimSpace(root).empty() || TrimSpace(batch_id).empty() || hasEdgeSpace(batch_id)) {
    return true;
  }
  // A batch decision needs at least two approvals.
  if (items.size() < 2) return true;
  std::set<std::string> seen;
  for (const durableApprovalBatchDecision& item : items) {
    if (item.CallID.empty() || hasEdgeSpace(item.CallID) || TrimSpace(item.ResponseToken).empty()) {
      return true;
    }
    // Distinct ids are needed later, where equal counts are taken as part of the proof that the
    // items cover the whole batch.
    if (!seen.insert(item.CallID).second) return true;
  }
  return false;
}

}  // namespace

// Decides all approvals of the seed's batch or none. The items are checked completely before a
// record is changed, and the write comes last. The caller must hold durableApprovalMu.
approvalBatchDecisionOutcome InteractionStore::decideBatchLocked(
    std::string_view folder, std::vector<durablePendingApproval>& records,
    const durablePendingApproval& seed, const std::vector<durableApprovalBatchDecision>& items,
    bool approved) const {
  const durableApprovalBatchRef ref = durableApprovalRef(seed);
  Result<builtApprovalBatch> built = buildDurableApprovalBatch(folder, records, ref);
  if (!built.ok()) return {500};
  // Together with the lookup below this proves that the items are exactly the batch's approvals,
  // as their ids are distinct. For approvals a and b, the items a and c pass the count, but b is
  // not found and the answer is 409.
  if (items.size() != built->batch.Approvals.size()) return {409};
  std::map<std::string, std::string> tokens;
  for (const durableApprovalBatchDecision& item : items) tokens[item.CallID] = item.ResponseToken;
  for (const durablePendingApproval& a : built->batch.Approvals) {
    auto it = tokens.find(a.CallID);
    if (it == tokens.end()) return {409};
    if (!durableApprovalTokenMatches(a.ResponseToken, it->second)) return {403};
    // Approvals that already carry the same answer are accepted, so a batch that was partly
    // decided one by one can be finished here.
    if (a.Decision.has_value() && *a.Decision != approved) return {409};
  }
  std::set<std::string> members;
  for (const durablePendingApproval& a : built->batch.Approvals) members.insert(a.CallID);
  // The time is taken once, so approvals decided together share the same DecidedAt.
  const int64_t now = nowMillis();
  bool changed = false;
  for (durablePendingApproval& r : records) {
    // An approval decided earlier keeps its own decision time.
    if (!members.count(r.CallID) || r.Decision.has_value()) continue;
    r.Decision = approved;
    r.DecidedAt = now;
    changed = true;
  }
  // The batch is built again from the changed records and must now be ready. Otherwise the answer
  // is 500 and nothing has been written.
  Result<builtApprovalBatch> after = buildDurableApprovalBatch(folder, records, ref);
  if (!after.ok() || !after->ready) return {500};
  // The write happens even if nothing changed, so that a repeat after an unknown commit is
  // confirmed by a write of its own.
  if (Error err = writeDurablePendingApprovals(folder, records)) {
    return {writeFailureStatus(err)};
  }
  return {200, std::string(folder), after->batch, !changed};
}

// Here approved comes before items, while the search across sessions that it falls back to takes
// them the other way round.
approvalBatchDecisionOutcome InteractionStore::submitDurableApprovalBatchDecisionForSession(
    std::string_view root, std::string_view session_id, std::string_view batch_id, bool approved,
    const std::vector<durableApprovalBatchDecision>& items) const {
  if (TrimSpace(session_id).empty()) {
    return submitDurableApprovalBatchDecision(root, batch_id, items, approved);
  }
  if (batchItemsMalformed(root, batch_id, items)) return {400};
  Result<std::string> folder = session::SessionDir(root, session_id);
  if (!folder.ok()) return {404};
  MutexLock lock(durableApprovalMu);
  Result<std::vector<durablePendingApproval>> records = loadDurablePendingApprovals(*folder);
  if (!records.ok()) return {isNotFound(records.err()) ? 404 : 500};
  auto seed = std::find_if(records->begin(), records->end(),
                           [&](const durablePendingApproval& r) { return r.BatchID == batch_id; });
  if (seed == records->end() || seed->CancelledAt != 0) return {404};
  // The seed is copied because records is passed on for modification and the iterator points into
  // it.
  const durablePendingApproval seed_copy = *seed;
  return decideBatchLocked(*folder, *records, seed_copy, items, approved);
}

approvalBatchDecisionOutcome InteractionStore::submitDurableApprovalBatchDecision(
    std::string_view root, std::string_view batch_id,
    const std::vector<durableApprovalBatchDecision>& items, bool approved) const {
  if (batchItemsMalformed(root, batch_id, items)) return {400};
  MutexLock lock(durableApprovalMu);
  Result<std::vector<std::string>> folders = sessionFolders(root);
  if (!folders.ok()) return {isNotFound(folders.err()) ? 404 : 500};
  bool load_failed = false;
  for (const std::string& folder : *folders) {
    Result<std::vector<durablePendingApproval>> records = loadDurablePendingApprovals(folder);
    if (!records.ok()) {
      load_failed = true;
      continue;
    }
    auto seed = std::find_if(records->begin(), records->end(),
                             [&](const auto& r) { return r.BatchID == batch_id; });
    if (seed == records->end()) continue;
    // A cancelled batch ends the search at once, unlike the search for a single approval, which
    // goes on to the next folder.
    if (seed->CancelledAt != 0) return {404};
    const durablePendingApproval seed_copy = *seed;
    return decideBatchLocked(folder, *records, seed_copy, items, approved);
  }
  return {load_failed ? 500 : 404};
}

// Reads the current state of a batch without claiming it. The answer may be out of date as soon as
// the lock is released, so it only serves to decide whether a claim is worth trying.
Result<builtApprovalBatch> InteractionStore::durableApprovalBatchBarrier(
    std::string_view folder, const durableApprovalBatchRef& ref) const {
  MutexLock lock(durableApprovalMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> records,
                         loadDurablePendingApprovals(folder));
  return buildDurableApprovalBatch(folder, records, ref);
}

// The readiness check and the claim happen under one lock, so of several callers only one gets
// claimed set to true. A batch that is not ready or is already claimed comes back with false and
// no error. Claims live in memory only and are not written to the session folder.
InteractionStore::claimedBatch InteractionStore::claimReadyDurableApprovalBatch(
    std::string_view folder, const durableApprovalBatchRef& ref) const {
  MutexLock lock(durableApprovalMu);
  Result<std::vector<durablePendingApproval>> records = loadDurablePendingApprovals(folder);
  if (!records.ok()) return {{}, false, records.err()};
  Result<builtApprovalBatch> built = buildDurableApprovalBatch(folder, *records, ref);
  if (!built.ok()) return {{}, false, built.err()};
  if (!built->ready) return {built->batch, false, Error()};
  // The key is formed from the reference in the built batch, so the claim should be released with
  // that reference and not with the one passed in.
  const std::string key = durableApprovalBatchClaimKey(folder, built->batch.Ref);
  // insert reports false in second when the key was already present, that is, when someone else
  // holds the claim.
  if (!claimedDurableApprovalBatches.insert(key).second) return {built->batch, false, Error()};
  return {built->batch, true, Error()};
}

// Releasing a claim that is not held has no effect.
void releaseDurableApprovalBatchClaim(std::string_view folder, const durableApprovalBatchRef& ref) {
  MutexLock lock(durableApprovalMu);
  claimedDurableApprovalBatches.erase(durableApprovalBatchClaimKey(folder, ref));
}

bool durableApprovalBatchClaimed(std::string_view folder, const durableApprovalBatchRef& ref) {
  MutexLock lock(durableApprovalMu);
  return claimedDurableApprovalBatches.count(durableApprovalBatchClaimKey(folder, ref)) > 0;
}

// Reads and clears the key in one step, so a noted rescan is handed out once.
bool takeApprovalRescan(std::string_view key) {
  MutexLock lock(durableApprovalMu);
  return approvalRescanKeys.erase(std::string(key)) > 0;
}

// Records how far a decided call has got: phase "execution" before it runs, "result" once its
// result is stored. Only a record that still exists, is not cancelled and has a decision can be
// stamped; otherwise the caller gets an error.
Error InteractionStore::updateDurableApprovalTimestamp(std::string_view folder,
                                                       std::string_view call_id,
                                                       std::string_view phase) const {
  if (folder.empty() || call_id.empty()) {
    return NewError("approval state update requires session directory and call id");
  }
  MutexLock lock(durableApprovalMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> records,
                         loadDurablePendingApprovals(folder));
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const durablePendingApproval& r) { return r.CallID == call_id; });
  if (it == records.end()) return Errorf("approval %q is no longer pending", call_id);
  if (it->CancelledAt != 0) return Errorf("approval %q was cancelled", call_id);
  if (!it->Decision.has_value()) return Errorf("approval %q has no decision", call_id);
  int64_t* stamp = nullptr;
  if (phase == "result") {
    stamp = &it->ResultRecordedAt;
  } else if (phase == "execution") {
    stamp = &it->ExecutionStartedAt;
  } else {
    return Errorf("unknown durable approval phase %q", phase);
  }
  // The first stamp stays. Reporting the same phase again succeeds without a write, so a repeated
  // attempt does not move the time.
  if (*stamp != 0) return {};
  *stamp = nowMillis();
  return writeDurablePendingApprovals(folder, records);
}

// Stamps the start of the continuation on the records of a batch, provided that it is ready and
// all its results are recorded.
Error InteractionStore::markDurableApprovalContinuationStarted(
    std::string_view folder, const durableApprovalBatchRef& ref) const {
  MutexLock lock(durableApprovalMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> records,
                         loadDurablePendingApprovals(folder));
  QUELT_ASSIGN_OR_RETURN(builtApprovalBatch built, buildDurableApprovalBatch(folder, records, ref));
  if (!built.ready) return NewError("approval batch is not ready");
  if (!batchAllResultsRecorded(folder, built.batch)) {
    return NewError("approval batch results are incomplete");
  }
  // A start that is already stored is reused, the earliest one if there are several: stamps 0, 70
  // and 50 give 50, which goes to the record with 0. The clock is read only if no approval has a
  // stamp.
  int64_t start = 0;
  for (const durablePendingApproval& a : built.batch.Approvals) {
    if (a.ContinuationStartedAt != 0 && (start == 0 || a.ContinuationStartedAt < start)) {
      start = a.ContinuationStartedAt;
    }
  }
  if (start == 0) start = nowMillis();
  bool changed = false;
  for (durablePendingApproval& r : records) {
    if (!durableApprovalBelongs(r, built.batch.Ref, true) || r.ContinuationStartedAt != 0) {
      continue;
    }
    r.ContinuationStartedAt = start;
    changed = true;
  }
  // Every record was stamped before, so a repeated call leaves the file alone.
  if (!changed) return {};
  return writeDurablePendingApprovals(folder, records);
}

// Removes the records of a batch and then its traces in memory. An empty folder is accepted and
// does nothing.
Error InteractionStore::removeDurableApprovalBatch(std::string_view folder,
                                                   const durableApprovalBatchRef& ref) const {
  if (folder.empty()) return {};
  MutexLock lock(durableApprovalMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> records,
                         loadDurablePendingApprovals(folder));
  std::vector<durablePendingApproval> rest;
  std::vector<std::string> removed;
  for (durablePendingApproval& r : records) {
    if (durableApprovalBelongs(r, ref, true)) {
      removed.push_back(r.CallID);
    } else {
      rest.push_back(std::move(r));
    }
  }
  // The file is written before the claims are dropped. If the write fails, the claims stay in
  // place and the caller still holds the batch.
  if (!removed.empty()) {
    QUELT_RETURN_IF_ERROR(writeDurablePendingApprovals(folder, rest));
    for (const std::string& id : removed) claimedDurableApprovals.erase(id);
  }
  // This runs even when no record matched, so a repeated removal still clears the claim and the
  // rescan key.
  const std::string key = durableApprovalBatchClaimKey(folder, ref);
  claimedDurableApprovalBatches.erase(key);
  approvalRescanKeys.erase(key);
  return {};
}

// Collects the batches under root that are ready and not claimed, oldest first. The lock is held
// for the whole scan, so claims and records cannot change in between. An error in one session
// folder ends the scan without a result.
Result<std::vector<durableApprovalBatch>> InteractionStore::scanReadyDurableApprovalBatches(
    std::string_view root) const {
  std::vector<durableApprovalBatch> out;
  if (root.empty()) return out;
  MutexLock lock(durableApprovalMu);
  Result<std::vector<std::string>> folders = sessionFolders(root);
  if (!folders.ok()) {
    // A root that does not exist yet simply has no batches.
    if (isNotFound(folders.err())) return out;
    return folders.err();
  }
  for (const std::string& folder : *folders) {
    // Resolved approvals are pruned before the load, so that they are not offered for recovery
    // again.
    QUELT_RETURN_IF_ERROR(pruneResolvedDurablePendingApprovalsLockedErr(folder));
    QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> records,
                           loadDurablePendingApprovals(folder));
    std::set<std::string> seen;
    for (const durablePendingApproval& r : records) {
      if (r.CancelledAt != 0) continue;
      const durableApprovalBatchRef ref = durableApprovalRef(r);
      const std::string key = durableApprovalBatchClaimKey(folder, ref);
      // Records of one batch share a key, so the batch is built once, at its first record that is
      // not cancelled.
      if (!seen.insert(key).second) continue;
      QUELT_ASSIGN_OR_RETURN(builtApprovalBatch built,
                             buildDurableApprovalBatch(folder, records, ref));
      if (!built.ready) continue;
      // Someone else holds this batch. The key is noted so that the holder scans again if it gives
      // the batch up without starting it.
      if (claimedDurableApprovalBatches.count(key)) {
        approvalRescanKeys.insert(key);
        continue;
      }
      // If a member approval is claimed by itself, the whole batch is left out and no rescan is
      // noted.
      bool single_claimed = false;
      for (const durablePendingApproval& a : built.batch.Approvals) {
        single_claimed = single_claimed || claimedDurableApprovals.count(a.CallID) > 0;
      }
      if (single_claimed) continue;
      out.push_back(std::move(built.batch));
    }
  }
  // Batches with equal creation times stay in the order in which the folders and records were
  // read.
  std::stable_sort(out.begin(), out.end(),
                   [](const durableApprovalBatch& a, const durableApprovalBatch& b) {
                     return earliestCreation(a) < earliestCreation(b);
                   });
  return out;
}

}  // namespace quelt::appserver
