// Queries across the sessions' approval records, their cancellation and their pruning once the
// transcript answers them.
#include <algorithm>
#include <map>
#include <set>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "frontend/appserver/interactions.h"
#include "session/continuation_evidence.h"
#include "session/ids.h"
#include "session/sqlite_store.h"

namespace quelt::appserver {

namespace {

// Pruning accepts a tool result found in either of these two transcripts, but treats a batch as
// continued only when both show it.
constexpr std::string_view kArchive = "messages.jsonl";
constexpr std::string_view kContext = "messages.compact.jsonl";

// Joins seconds and nanoseconds into one integer, so 2 s and 5 ns become 2000000005 and two
// changes within the same second still differ.
int64_t folderMtime(const FileInfo& info) { return info.mtime_sec * 1000000000 + info.mtime_nsec; }

}  // namespace

bool durableApprovalClaimed(std::string_view call_id) {
  MutexLock lock(durableApprovalMu);
  return claimedDurableApprovals.count(std::string(call_id)) > 0;
}

// A blank run id is refused because an empty target means the whole folder in the scoped call
// below. A seed that belongs to another run is dropped, so it cannot add a record for that run.
Error InteractionStore::cancelDurablePendingApprovalsForRun(
    std::string_view folder, std::string_view run_id,
    std::optional<durablePendingApproval> seed) const {
  if (TrimSpace(run_id).empty()) return NewError("run id is required");
  if (seed && seed->OpID != run_id) seed.reset();
  return cancelDurablePendingApprovalsScoped(folder, run_id, std::move(seed),
                                             {std::string(run_id)});
}

// An empty target_run cancels every record of the folder, otherwise only that run's. The order is:
// stamp loaded records, add one for an unrecorded seed batch, make sure each stopped run has a
// cancelled record, write, and only then release claims. A failed write therefore leaves the
// claims in place.
Error InteractionStore::cancelDurablePendingApprovalsScoped(
    std::string_view folder, std::string_view target_run,
    std::optional<durablePendingApproval> seed, const std::vector<std::string>& stopped_ops) const {
  if (folder.empty()) return {};
  const bool run_scope = !target_run.empty();
  MutexLock lock(durableApprovalMu);
  const int64_t now = nowMillis();
  bool changed = false;
  bool undecodable = false;
  std::vector<durablePendingApproval> records;
  if (Result<std::vector<durablePendingApproval>> loaded = loadDurablePendingApprovals(folder);
      loaded.ok()) {
    records = std::move(*loaded);
  } else {
    // Cancelling one run must not overwrite records of other runs that could not be loaded. A
    // whole-folder cancel may replace them, provided the raw record can at least be read; if that
    // fails too, nothing is written.
    if (run_scope) return loaded.err();
    if (!controls_.ReadControl(filepath::Join(folder, session::kApprovalsRecord)).ok()) {
      return loaded.err();
    }
    undecodable = changed = true;
  }
  auto inScope = [&](const durablePendingApproval& r) {
    return !run_scope || r.OpID == target_run;
  };
  for (durablePendingApproval& r : records) {
    // Records cancelled earlier keep their first timestamp.
    if (inScope(r) && r.CancelledAt == 0) {
      r.CancelledAt = now;
      changed = true;
    }
  }
  // The seed describes a batch that may have no stored record yet. It is stored as a single
  // cancelled record with a fresh call id and without token, decision or progress times, so it
  // cannot be answered.
  if (seed && !TrimSpace(seed->BatchID).empty() &&
      std::none_of(records.begin(), records.end(),
                   [&](const durablePendingApproval& r) { return r.BatchID == seed->BatchID; })) {
    durablePendingApproval r = *seed;
    QUELT_ASSIGN_OR_RETURN(r.CallID, newUniqueDurableApprovalCallID(records));
    r.ResponseToken.clear();
    r.Decision.reset();
    r.DecidedAt = r.ExecutionStartedAt = r.ResultRecordedAt = r.ContinuationStartedAt = 0;
    r.CancelledAt = now;
    if (r.CreatedAt == 0) r.CreatedAt = now;
    // The first manifest entry that needs approval supplies the tool fields: with read_file
    // (false) then exec (true), exec is taken. If none needs it, the seed's own fields stay.
    for (const durableApprovalManifestEntry& e : r.Manifest) {
      if (!e.ApprovalRequired) continue;
      r.ToolCallID = e.ToolCallID;
      r.ToolName = e.ToolName;
      r.Args = e.Args;
      break;
    }
    records.push_back(std::move(r));
    changed = true;
  }
  // Clean drops a trailing slash first, so "/r/s1/" gives "s1".
  const std::string folder_id = filepath::Base(filepath::Clean(folder));
  std::string marker_session = folder_id;
  if (seed && !TrimSpace(seed->SessionID).empty()) {
    marker_session = std::string(TrimSpace(seed->SessionID));
  }
  // Appends a cancelled record that names only a session and a run. Pruning skips cancelled
  // records, so it stays in the list. Pushing at once matters, since the next unique call id is
  // chosen against records.
  auto marker = [&](std::string session_id, std::string op_id) -> Error {
    durablePendingApproval m;
    QUELT_ASSIGN_OR_RETURN(m.CallID, newUniqueDurableApprovalCallID(records));
    m.SessionID = std::move(session_id);
    m.OpID = std::move(op_id);
    m.CancelledAt = now;
    m.CreatedAt = now;
    records.push_back(std::move(m));
    changed = true;
    return {};
  };
  std::set<std::string> seen_ops;
  // Blank and repeated ids are skipped, and a run already covered by a record stamped above needs
  // no marker: {"op1", " op1 ", ""} adds one marker at most.
  for (const std::string& raw : stopped_ops) {
    std::string op(TrimSpace(raw));
    if (op.empty() || !seen_ops.insert(op).second) continue;
    const bool marked = std::any_of(records.begin(), records.end(), [&](const auto& r) {
      return r.OpID == op && r.CancelledAt != 0;
    });
    if (!marked) QUELT_RETURN_IF_ERROR(marker(marker_session, op));
  }
  // Nothing could be decoded and no run was named, so a marker without a run id keeps the
  // replacement from being an empty list.
  if (undecodable && records.empty() && !seed) QUELT_RETURN_IF_ERROR(marker(folder_id, ""));
  if (changed || run_scope) {
    sortDurablePendingApprovals(records);
    QUELT_RETURN_IF_ERROR(writeDurablePendingApprovals(folder, records));
  }
  // The NUL ends the folder part of a batch claim key, so the prefix for "/r/s1" does not match
  // keys of "/r/s10".
  const std::string prefix = filepath::Clean(folder) + std::string(1, '\0');
  for (const durablePendingApproval& r : records) {
    if (!inScope(r)) continue;
    claimedDurableApprovals.erase(r.CallID);
    if (run_scope) {
      claimedDurableApprovalBatches.erase(
          durableApprovalBatchClaimKey(folder, durableApprovalRef(r)));
    }
  }
  // A whole-folder cancel goes by key prefix rather than by record, because claims may belong to
  // batches whose records could not be decoded.
  if (!run_scope) {
    for (auto it = claimedDurableApprovalBatches.begin();
         it != claimedDurableApprovalBatches.end();) {
      it = it->rfind(prefix, 0) == 0 ? claimedDurableApprovalBatches.erase(it) : std::next(it);
    }
  }
  return {};
}

// Records that cannot be loaded count as pending, so the caller does not take an unreadable
// session for an idle one. A failed prune is ignored; it can only leave more records to count.
bool InteractionStore::hasDurablePendingApprovalsForSession(std::string_view folder) const {
  if (folder.empty()) return false;
  MutexLock lock(durableApprovalMu);
  pruneResolvedDurablePendingApprovalsLockedErr(folder).IgnoreError();
  Result<std::vector<durablePendingApproval>> records = loadDurablePendingApprovals(folder);
  if (!records.ok()) return true;
  return std::any_of(records->begin(), records->end(),
                     [](const durablePendingApproval& r) { return r.CancelledAt == 0; });
}

InteractionStore::foundApproval InteractionStore::findDurablePendingApproval(
    std::string_view root, std::string_view call_id) const {
  if (root.empty() || call_id.empty()) return {};
  MutexLock lock(durableApprovalMu);
  return findDurablePendingApprovalLocked(root, call_id);
}

// The caller must hold durableApprovalMu, which pruning needs. Each folder is pruned before the
// search, so an approval the transcript has already settled is not returned; unreadable folders
// are passed over and cancelled records do not match.
InteractionStore::foundApproval InteractionStore::findDurablePendingApprovalLocked(
    std::string_view root, std::string_view call_id) const {
  Result<std::vector<std::string>> folders = sessionFolders(root);
  if (!folders.ok()) return {};
  for (const std::string& folder : *folders) {
    pruneResolvedDurablePendingApprovalsLockedErr(folder).IgnoreError();
    Result<std::vector<durablePendingApproval>> records = loadDurablePendingApprovals(folder);
    if (!records.ok()) continue;
    for (durablePendingApproval& r : *records) {
      if (r.CallID == call_id && r.CancelledAt == 0) return {folder, std::move(r), true};
    }
  }
  return {};
}

// The prefix applies to session ids, and an empty one matches them all. Sessions that fail to load
// are left out, so an empty result does not prove that nothing is pending.
std::vector<durablePendingApproval> InteractionStore::listDurablePendingApprovalsWithPrefix(
    std::string_view root, std::string_view prefix) const {
  std::vector<durablePendingApproval> out;
  if (root.empty()) return out;
  Result<std::vector<std::string>> ids =
      controlSessionIDs(Background(), root, session::kApprovalsRecord);
  if (!ids.ok()) return out;
  const Time now = clock_->Now();
  const bool has_db = session::HasDatabase(root);
  for (const std::string& id : *ids) {
    if (id.rfind(prefix, 0) != 0) continue;
    Result<std::string> folder = session::SessionDir(root, id);
    if (!folder.ok()) continue;
    Result<FileInfo> info = Stat(*folder);
    // The folder's modification time can only vouch for records kept as files, so this shortcut is
    // off when the root has a database.
    if (!has_db && info.ok() && approvalFileAbsence().known(*folder, folderMtime(*info), now)) {
      continue;
    }
    // Declared outside the block so the lock covers one folder's prune and load, not the whole
    // scan; the placeholder error is always overwritten.
    Result<std::vector<durablePendingApproval>> records = NewError("not read");
    {
      MutexLock lock(durableApprovalMu);
      pruneResolvedDurablePendingApprovalsLockedErr(*folder).IgnoreError();
      records = loadDurablePendingApprovals(*folder);
    }
    if (!records.ok()) continue;
    // The time stored was taken before the load, so a file added in between gives the folder a
    // different time than the one remembered as empty.
    if (!controls_.Bound() && records->empty() && info.ok()) {
      approvalFileAbsence().record(*folder, folderMtime(*info), now);
    }
    for (durablePendingApproval& r : *records) {
      if (r.CancelledAt == 0) out.push_back(std::move(r));
    }
  }
  sortDurablePendingApprovals(out);
  return out;
}

// Cancels the live bio_cell_execute records of every listed session under one lock. It stops at
// the first load or write error; sessions already written stay cancelled, and a rerun skips them
// since their records are stamped.
Error InteractionStore::tombstoneDurableBioCellApprovals(std::string_view root) const {
  if (root.empty()) return {};
  MutexLock lock(durableApprovalMu);
  Result<std::vector<std::string>> ids =
      controlSessionIDs(Background(), root, session::kApprovalsRecord);
  // A missing listing means there is nothing to cancel. Other failures fall back to scanning all
  // entries, because a skipped session would keep its live records.
  if (!ids.ok() && !fileops::FileMissing(ids.err())) {
    log::Default().Warn("approval record listing failed; scanning every session", "error",
                        ids.err().Message());
    ids = controlEntryIDs(root);
  }
  if (!ids.ok()) {
    if (fileops::FileMissing(ids.err())) return {};
    return ids.err();
  }
  const int64_t now = nowMillis();
  for (const std::string& id : *ids) {
    Result<std::string> folder = session::SessionDir(root, id);
    if (!folder.ok()) continue;
    QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> records,
                           loadDurablePendingApprovals(*folder));
    bool changed = false;
    for (durablePendingApproval& r : records) {
      if (r.ToolName == "bio_cell_execute" && r.CancelledAt == 0) {
        r.CancelledAt = now;
        changed = true;
      }
    }
    if (!changed) continue;
    sortDurablePendingApprovals(records);
    QUELT_RETURN_IF_ERROR(writeDurablePendingApprovals(*folder, records));
  }
  return {};
}

// Expects durableApprovalMu to be held. Undecided batch records whose call already has a result
// are cancelled first. Then single approvals with a result are removed, and batches are removed
// whole, once all results are recorded and an assistant message follows.
Error InteractionStore::pruneResolvedDurablePendingApprovalsLockedErr(
    std::string_view folder) const {
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> records,
                         loadDurablePendingApprovals(folder));
  if (records.empty()) return {};
  std::set<std::string> wanted;
  for (const durablePendingApproval& r : records) {
    if (r.CancelledAt != 0 || r.ToolCallID.empty()) continue;
    // A decided batch record needs no lookup here; its results are checked for the whole batch
    // further down.
    if (r.Decision.has_value() && !r.BatchID.empty()) continue;
    wanted.insert(r.ToolCallID);
  }
  std::set<std::string> answered;
  if (!wanted.empty()) {
    for (std::string_view name : {kArchive, kContext}) {
      auto [found, err] =
          findControlToolResults(Background(), filepath::Join(folder, name), wanted);
      // An unreadable transcript only means less evidence, so records are kept rather than
      // removed.
      if (err) continue;
      answered.insert(found.begin(), found.end());
    }
  }
  bool stamped = false;
  const int64_t now = nowMillis();
  for (durablePendingApproval& r : records) {
    if (!r.BatchID.empty() && r.CancelledAt == 0 && !r.Decision.has_value() &&
        answered.count(r.ToolCallID)) {
      r.CancelledAt = now;
      stamped = true;
    }
  }
  if (stamped) QUELT_RETURN_IF_ERROR(writeDurablePendingApprovals(folder, records));

  std::set<std::string> removed, keys, seen_keys;
  for (const durablePendingApproval& r : records) {
    // Cancelled records are never put up for removal and so survive the rewrite below.
    if (r.CancelledAt != 0) continue;
    if (r.BatchID.empty()) {
      if (answered.count(r.ToolCallID)) removed.insert(r.CallID);
      continue;
    }
    const durableApprovalBatchRef ref = durableApprovalRef(r);
    const std::string key = durableApprovalBatchClaimKey(folder, ref);
    // Records of one batch share a key, so a batch with two approvals is built and checked once.
    if (!seen_keys.insert(key).second) continue;
    Result<builtApprovalBatch> built = buildDurableApprovalBatch(folder, records, ref);
    if (!built.ok()) continue;
    if (batchAllResultsRecorded(folder, built->batch) &&
        sessionTranscriptHasAssistantAfterApprovalBatch(folder, built->batch)) {
      for (const durablePendingApproval& a : built->batch.Approvals) removed.insert(a.CallID);
      keys.insert(key);
    }
  }
  if (removed.empty()) return {};
  std::vector<durablePendingApproval> kept;
  for (durablePendingApproval& r : records) {
    if (!removed.count(r.CallID)) kept.push_back(std::move(r));
  }
  QUELT_RETURN_IF_ERROR(writeDurablePendingApprovals(folder, kept));
  // Claims go only after the shortened list is written; on a failed write both records and claims
  // remain.
  for (const std::string& id : removed) claimedDurableApprovals.erase(id);
  for (const std::string& key : keys) claimedDurableApprovalBatches.erase(key);
  return {};
}

bool InteractionStore::durablePendingApprovalResolved(std::string_view folder,
                                                      const durablePendingApproval& record) const {
  if (record.ToolCallID.empty()) return false;
  return sessionFileHasToolResult(Background(), filepath::Join(folder, kArchive),
                                  record.ToolCallID) ||
         sessionFileHasToolResult(Background(), filepath::Join(folder, kContext),
                                  record.ToolCallID);
}

// Both transcripts must show the continuation. An empty manifest is refused up front, as the
// per-entry check below would pass with nothing to test.
bool InteractionStore::sessionTranscriptHasAssistantAfterApprovalBatch(
    std::string_view folder, const durableApprovalBatch& batch) const {
  if (batch.Manifest.empty()) return false;
  if (!transcriptFileHasAssistantAfterApprovalBatch(filepath::Join(folder, kContext), batch)) {
    return false;
  }
  return transcriptFileHasAssistantAfterApprovalBatch(filepath::Join(folder, kArchive), batch);
}

bool InteractionStore::transcriptFileHasAssistantAfterApprovalBatch(
    std::string_view transcript, const durableApprovalBatch& batch) const {
  Result<std::unique_ptr<session::ControlReader>> reader =
      controls_.ControlTranscriptReader(transcript);
  if (!reader.ok()) return false;
  std::vector<session::ContinuationCall> calls;
  for (const durableApprovalManifestEntry& e : batch.Manifest) {
    calls.push_back({e.ToolCallID, e.ToolName, e.Args, e.ApprovalRequired});
  }
  auto [evidence, err] =
      session::ReadContinuationEvidence((*reader)->Rest(), batch.Ref.BatchID, calls);
  (*reader)->Close();
  if (err || !evidence.AssistantAfter) return false;
  // Calls that needed no approval count as well: if exec and write_file have results but read_file
  // has none, the batch is not finished.
  for (const durableApprovalManifestEntry& e : batch.Manifest) {
    if (!evidence.ToolResults.count(e.ToolCallID)) return false;
  }
  return true;
}

}  // namespace quelt::appserver
