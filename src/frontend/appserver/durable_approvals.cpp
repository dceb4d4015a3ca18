// The record of approvals a run waits for: "pending_approvals.json" of each session.
#include <algorithm>
#include <unordered_set>

#include "base/crypto.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "frontend/appserver/interactions.h"
#include "session/sqlite_store.h"

namespace quelt::appserver {

// Keeps the approvals a run waits for as one JSON list per session folder, read and rewritten as a
// whole. Insert and remove hold this mutex from load to write, so two changes in the process
// cannot overwrite each other; the load and write methods take no lock and leave that to the
// caller. The write step splits by backend, between a bound control store and the local session
// record. Claims live only in memory, beside the stored list.
Mutex durableApprovalMu;
// Keyed by call ID without a folder, so equal IDs in two sessions would share one claim.
std::set<std::string> claimedDurableApprovals;
std::set<std::string> claimedDurableApprovalBatches;

InteractionPersist& interactionPersistRecord() {
  static InteractionPersist* persist =
      new InteractionPersist([](const Context& ctx, std::string_view path, std::string_view data) {
        return session::WriteRecord(ctx, path, data);
      });
  return *persist;
}

// The call ID breaks ties: "b" then "a", both created at 10, end up as a, b whatever the insertion
// order.
void sortDurablePendingApprovals(std::vector<durablePendingApproval>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const durablePendingApproval& a, const durablePendingApproval& b) {
                     if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
                     return a.CallID < b.CallID;
                   });
}

// Returns the first failure found. IDs are trimmed only for the blank test and compared as given
// for duplicates, so "a" and "a " count as two tools.
Error validateDurableApprovalManifest(const std::vector<durableApprovalManifestEntry>& manifest) {
  if (manifest.empty()) return NewError("approval batch manifest is empty");
  std::unordered_set<std::string> seen;
  bool required = false;
  for (size_t i = 0; i < manifest.size(); ++i) {
    const durableApprovalManifestEntry& e = manifest[i];
    if (TrimSpace(e.ToolCallID).empty()) {
      return Errorf("approval batch manifest entry %d has no tool_call_id", i);
    }
    if (!seen.insert(e.ToolCallID).second) {
      return Errorf("approval batch manifest contains duplicate tool_call_id %q", e.ToolCallID);
    }
    required = required || e.ApprovalRequired;
  }
  if (!required) return NewError("approval batch manifest has no approval-required tools");
  return {};
}

Result<std::string> newInteractiveCallID(std::string_view prefix) {
  QUELT_ASSIGN_OR_RETURN(std::string hex, ReadRandomHex(16));
  return std::string(prefix) + "_" + hex;
}

Result<std::string> newApprovalResponseToken() { return ReadRandomHex(32); }

// Uniqueness holds only against the records passed in. A failing random source ends the attempts
// at once instead of using up the eight tries.
Result<std::string> newUniqueDurableApprovalCallID(
    const std::vector<durablePendingApproval>& records) {
  std::unordered_set<std::string> used;
  for (const durablePendingApproval& r : records) used.insert(r.CallID);
  for (int i = 0; i < 8; ++i) {
    QUELT_ASSIGN_OR_RETURN(std::string id, newInteractiveCallID("approval"));
    if (!used.count(id)) return id;
  }
  return NewError("could not allocate a unique durable approval id");
}

Result<std::vector<durablePendingApproval>> InteractionStore::loadDurablePendingApprovals(
    std::string_view folder) const {
  Result<std::string> data =
      controls_.ReadControl(filepath::Join(folder, session::kApprovalsRecord));
  std::vector<durablePendingApproval> records;
  if (!data.ok()) {
    // A missing record is normal, because writing an empty list locally deletes it. Other read
    // errors must surface, or an insert would replace a list it could not read.
    if (fileops::FileMissing(data.err())) return records;
    return Errorf("read pending approvals: %w", data.err());
  }
  if (Error err = json::Unmarshal(*data, &records)) {
    return Errorf("decode pending approvals: %w", err);
  }
  return records;
}

Error InteractionStore::writeDurablePendingApprovals(
    std::string_view folder, const std::vector<durablePendingApproval>& records) const {
  QUELT_ASSIGN_OR_RETURN(std::string data, json::Marshal(records));
  return writeControlRecord(filepath::Join(folder, session::kApprovalsRecord), records.empty(),
                            data);
}

// An empty list has two forms: a bound store keeps the text "[]", while the local record is
// deleted.
Error InteractionStore::writeControlRecord(const std::string& path, bool empty,
                                           const std::string& data) const {
  if (controls_.Bound()) return controls_.WriteBoundControl(path, empty ? "[]" : data).second;
  if (empty) return session::DeleteRecord(Background(), path);
  return interactionPersistRecord()(Background(), path, data);
}

Result<bool> InteractionStore::insertDurablePendingApproval(std::string_view folder,
                                                            durablePendingApproval record) const {
  if (folder.empty() || record.CallID.empty()) return false;
  if (record.CreatedAt == 0) record.CreatedAt = nowMillis();
  MutexLock lock(durableApprovalMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> records,
                         loadDurablePendingApprovals(folder));
  for (const durablePendingApproval& r : records) {
    // A duplicate is refused without an error and the stored record keeps its old values.
    if (r.CallID == record.CallID) return false;
  }
  records.push_back(std::move(record));
  sortDurablePendingApprovals(records);
  QUELT_RETURN_IF_ERROR(writeDurablePendingApprovals(folder, records));
  return true;
}

void InteractionStore::removeDurablePendingApproval(std::string_view folder,
                                                    std::string_view call_id) const {
  if (folder.empty() || call_id.empty()) return;
  MutexLock lock(durableApprovalMu);
  Result<std::vector<durablePendingApproval>> records = loadDurablePendingApprovals(folder);
  if (!records.ok()) return;
  std::vector<durablePendingApproval> kept;
  for (durablePendingApproval& r : *records) {
    if (r.CallID == call_id) {
      // A batch member cannot be removed alone; returning here skips the write and leaves its
      // claim in place.
      if (!r.BatchID.empty()) return;
      continue;
    }
    kept.push_back(std::move(r));
  }
  // A returned error counts as true, so the claim is released only after the shortened list has
  // been stored.
  if (writeDurablePendingApprovals(folder, kept)) return;
  claimedDurableApprovals.erase(std::string(call_id));
}

}  // namespace quelt::appserver
