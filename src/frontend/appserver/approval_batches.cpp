// Approval batches: the approval-required calls of one assistant turn, stored as one record each
// with the whole manifest, so whichever call reaches the hook first creates them all.
#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "frontend/appserver/interactions.h"

namespace quelt::appserver {

// Groups stored approval records into batches, creates the records a batch still lacks, and tells
// whether a batch is decided and whether its results exist. A ref names the group by batch id,
// else by op id, else by a single call id, and the same precedence drives matching and the claim
// key. Creation loads the folder's records under one mutex, completes them, writes them back and
// then assembles the batch from the same list. Assembly takes no lock and touches no file, so it
// trusts the list it is given. The result check works on an assembled batch and falls back to the
// message files.
durableApprovalBatchRef durableApprovalRef(const durablePendingApproval& r) {
  durableApprovalBatchRef ref{r.SessionID, r.BatchID, r.OpID, ""};
  // The call id is a last resort: a record with op id "op1" and no batch id leaves it empty, so
  // the records of that op yield the same ref.
  if (r.BatchID.empty() && r.OpID.empty()) ref.LegacyCallID = r.CallID;
  return ref;
}

bool durableApprovalBelongs(const durablePendingApproval& r, const durableApprovalBatchRef& ref,
                            bool with_cancelled) {
  if (!with_cancelled && r.CancelledAt != 0) return false;
  // An empty session id on either side counts as a match; two different non-empty ids do not.
  if (!ref.SessionID.empty() && !r.SessionID.empty() && ref.SessionID != r.SessionID) {
    return false;
  }
  if (!ref.BatchID.empty()) return r.BatchID == ref.BatchID;
  // A ref without a batch id does not pick up records that have one, even when their op ids agree.
  if (!r.BatchID.empty() || r.OpID != ref.OpID) return false;
  // Op ids are equal by now. If they are non-empty that is enough; if both are empty, the call id
  // must decide.
  return !ref.OpID.empty() || r.CallID == ref.LegacyCallID;
}

// Contradictory records give an error, while an incomplete batch is a normal result with no
// approvals and ready false. The member pointers refer into records, which must stay unchanged
// during the call.
Result<builtApprovalBatch> buildDurableApprovalBatch(
    std::string_view folder, const std::vector<durablePendingApproval>& records,
    const durableApprovalBatchRef& ref) {
  builtApprovalBatch out;
  out.batch.Ref = ref;
  out.batch.SessionDir = std::string(folder);
  std::vector<const durablePendingApproval*> members;
  for (const durablePendingApproval& r : records) {
    if (durableApprovalBelongs(r, ref, false)) members.push_back(&r);
  }
  if (members.empty()) return out;
  if (out.batch.Ref.SessionID.empty()) out.batch.Ref.SessionID = members.front()->SessionID;
  const std::vector<durableApprovalManifestEntry>* manifest = nullptr;
  for (const durablePendingApproval* m : members) {
    // A record without a manifest is an error under a batch id but tolerated for older op or call
    // groups.
    if (m->Manifest.empty()) {
      if (!ref.BatchID.empty()) {
        return Errorf("approval batch %q is missing its manifest", ref.BatchID);
      }
      continue;
    }
    if (!manifest) {
      manifest = &m->Manifest;
    } else if (*manifest != m->Manifest) {
      return Errorf("approval batch %q has inconsistent manifests", ref.BatchID);
    }
  }
  // Without any manifest the members are sorted; with one, the approvals follow the manifest's
  // order.
  if (!manifest) {
    for (const durablePendingApproval* m : members) out.batch.Approvals.push_back(*m);
    sortDurablePendingApprovals(out.batch.Approvals);
  } else {
    QUELT_RETURN_IF_ERROR(validateDurableApprovalManifest(*manifest));
    out.batch.Manifest = *manifest;
    std::map<std::string, const durablePendingApproval*> index;
    for (const durablePendingApproval* m : members) {
      if (!index.emplace(m->ToolCallID, m).second) {
        return Errorf("approval batch has duplicate record for tool_call_id %q", m->ToolCallID);
      }
    }
    for (const durableApprovalManifestEntry& e : *manifest) {
      auto it = index.find(e.ToolCallID);
      if (!e.ApprovalRequired) {
        if (it != index.end()) {
          return Errorf("approval batch contains a record for non-approval tool_call_id %q",
                        e.ToolCallID);
        }
        continue;
      }
      // One absent record empties the whole list, so a caller does not see half a batch. If A and
      // B need approval and just A is stored, Approvals comes back empty. Cancelled records were
      // filtered out above and count as absent.
      if (it == index.end()) {
        out.batch.Approvals.clear();
        out.ready = false;
        return out;
      }
      if (it->second->ToolName != e.ToolName || it->second->Args != e.Args) {
        return Errorf("approval batch metadata differs for tool_call_id %q", e.ToolCallID);
      }
      out.batch.Approvals.push_back(*it->second);
      // Matched records leave the index, so whatever remains after the loop belongs to no manifest
      // entry.
      index.erase(it);
    }
    if (!index.empty()) return NewError("approval batch contains records absent from its manifest");
  }
  // The emptiness test is needed because all_of is true for an empty range. Readiness asks that
  // each decision exists, not what it says.
  out.ready = !out.batch.Approvals.empty() &&
              std::all_of(out.batch.Approvals.begin(), out.batch.Approvals.end(),
                          [](const durablePendingApproval& a) { return a.Decision.has_value(); });
  return out;
}

std::string durableApprovalBatchClaimKey(std::string_view folder,
                                         const durableApprovalBatchRef& ref) {
  // Cleaning makes different spellings of one folder share a key. The NUL is pushed as a character
  // because appending the literal "\0" would add nothing, and the prefixes keep batch "x" apart
  // from op "x".
  std::string key = filepath::Clean(folder);
  key.push_back('\0');
  if (!ref.BatchID.empty()) return key + "batch:" + ref.BatchID;
  if (!ref.OpID.empty()) return key + "legacy-op:" + ref.OpID;
  return key + "legacy-call:" + ref.LegacyCallID;
}

namespace {

// A call id unique in records and among those handed out before in the same change.
Result<std::string> freshCallID(const std::vector<durablePendingApproval>& records) {
  return newUniqueDurableApprovalCallID(records);
}

}  // namespace

// Repeated calls with the same batch id converge: the first creates a record for each
// approval-required entry, later ones find them and write nothing. Without a batch id, at most one
// record is added per call.
Result<durableApprovalBatch> InteractionStore::ensureDurableApprovalBatch(
    std::string_view folder, const std::vector<durableApprovalManifestEntry>& manifest,
    durablePendingApproval tmpl) const {
  if (TrimSpace(folder).empty()) return NewError("approval batch requires a session directory");
  QUELT_RETURN_IF_ERROR(validateDurableApprovalManifest(manifest));
  if (tmpl.CreatedAt == 0) tmpl.CreatedAt = nowMillis();
  tmpl.Manifest = manifest;
  // Held from load to write, so two calls of one turn cannot both find the records absent and add
  // them twice.
  MutexLock lock(durableApprovalMu);
  QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> records,
                         loadDurablePendingApprovals(folder));
  // One cancelled record is enough to treat the batch as cancelled. Returning it without approvals
  // keeps a late call from creating the records again.
  if (!tmpl.BatchID.empty()) {
    for (const durablePendingApproval& r : records) {
      if (r.BatchID == tmpl.BatchID && r.CancelledAt != 0) {
        durableApprovalBatch cancelled;
        cancelled.Ref = durableApprovalRef(r);
        cancelled.SessionDir = std::string(folder);
        cancelled.Manifest = r.Manifest;
        return cancelled;
      }
    }
  }
  // Sorting moves records, so positions saved in an index before this call no longer hold
  // afterwards.
  auto writeAndBuild = [&](const durableApprovalBatchRef& ref) -> Result<durableApprovalBatch> {
    sortDurablePendingApprovals(records);
    QUELT_RETURN_IF_ERROR(writeDurablePendingApprovals(folder, records));
    QUELT_ASSIGN_OR_RETURN(builtApprovalBatch built,
                           buildDurableApprovalBatch(folder, records, ref));
    return built.batch;
  };

  if (!TrimSpace(tmpl.BatchID).empty()) {
    const durableApprovalBatchRef ref = durableApprovalRef(tmpl);
    bool changed = false;
    // Holds positions rather than pointers, because push_back below may reallocate the vector.
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < records.size(); ++i) {
      durablePendingApproval& r = records[i];
      if (r.BatchID != tmpl.BatchID) continue;
      if (!tmpl.SessionID.empty() && !r.SessionID.empty() && r.SessionID != tmpl.SessionID) {
        return Errorf("approval batch %q is associated with multiple sessions", tmpl.BatchID);
      }
      if (!tmpl.OpID.empty() && !r.OpID.empty() && r.OpID != tmpl.OpID) {
        return Errorf("approval batch %q is associated with multiple operations", tmpl.BatchID);
      }
      // Gaps in stored records are filled from the template and mark the list as changed;
      // conflicting values are errors. An early return loses nothing on disk, since these edits
      // are still in memory.
      if (r.Manifest.empty()) {
        r.Manifest = manifest;
        changed = true;
      } else if (r.Manifest != manifest) {
        return Errorf("approval batch %q has inconsistent manifests", tmpl.BatchID);
      }
      if (r.PermissionMode.empty() && !tmpl.PermissionMode.empty()) {
        r.PermissionMode = tmpl.PermissionMode;
        changed = true;
      }
      if (!index.emplace(r.ToolCallID, i).second) {
        return Errorf("approval batch %q has duplicate record for tool_call_id %q", tmpl.BatchID,
                      r.ToolCallID);
      }
      if (r.CallID.empty()) {
        QUELT_ASSIGN_OR_RETURN(r.CallID, freshCallID(records));
        changed = true;
      }
      if (r.ResponseToken.empty()) {
        QUELT_ASSIGN_OR_RETURN(r.ResponseToken, newApprovalResponseToken());
        changed = true;
      }
    }
    for (const durableApprovalManifestEntry& e : manifest) {
      if (!e.ApprovalRequired) continue;
      auto it = index.find(e.ToolCallID);
      if (it != index.end()) {
        const durablePendingApproval& r = records[it->second];
        if (r.ToolName != e.ToolName || r.Args != e.Args) {
          return Errorf("approval batch %q metadata changed for tool_call_id %q", tmpl.BatchID,
                        e.ToolCallID);
        }
        continue;
      }
      durablePendingApproval r = tmpl;
      QUELT_ASSIGN_OR_RETURN(r.CallID, freshCallID(records));
      QUELT_ASSIGN_OR_RETURN(r.ResponseToken, newApprovalResponseToken());
      r.ToolCallID = e.ToolCallID;
      r.ToolName = e.ToolName;
      r.Args = e.Args;
      // The template may carry state of its own, so each new record starts undecided and with no
      // progress times.
      r.Decision.reset();
      r.DecidedAt = r.ExecutionStartedAt = r.ResultRecordedAt = r.ContinuationStartedAt = 0;
      // The size before the push is the position the record will get: with two records stored, the
      // new one is at 2.
      index.emplace(e.ToolCallID, records.size());
      // Must happen before the next pass, because the next fresh call id is checked against
      // records.
      records.push_back(std::move(r));
      changed = true;
    }
    if (!changed) {
      QUELT_ASSIGN_OR_RETURN(builtApprovalBatch built,
                             buildDurableApprovalBatch(folder, records, ref));
      return built.batch;
    }
    // Build before the write so a malformed batch writes nothing.
    QUELT_RETURN_IF_ERROR(buildDurableApprovalBatch(folder, records, ref).err());
    return writeAndBuild(ref);
  }

  // With no tool call named, the first entry needing approval stands in: for A without and B with
  // approval, B is used.
  if (TrimSpace(tmpl.ToolCallID).empty()) {
    for (const durableApprovalManifestEntry& e : manifest) {
      if (!e.ApprovalRequired) continue;
      tmpl.ToolCallID = e.ToolCallID;
      tmpl.ToolName = e.ToolName;
      tmpl.Args = e.Args;
      break;
    }
  }
  if (tmpl.CallID.empty()) {
    QUELT_ASSIGN_OR_RETURN(tmpl.CallID, freshCallID(records));
  }
  if (tmpl.ResponseToken.empty()) {
    QUELT_ASSIGN_OR_RETURN(tmpl.ResponseToken, newApprovalResponseToken());
  }
  // A repeated request gets its existing batch back, provided that both the tool call id and the
  // response token agree with the stored record.
  for (const durablePendingApproval& r : records) {
    if (r.CallID != tmpl.CallID) continue;
    if (r.ToolCallID != tmpl.ToolCallID || r.ResponseToken != tmpl.ResponseToken) {
      return Errorf("approval call id %q already belongs to another request", tmpl.CallID);
    }
    QUELT_ASSIGN_OR_RETURN(builtApprovalBatch built,
                           buildDurableApprovalBatch(folder, records, durableApprovalRef(r)));
    return built.batch;
  }
  // Taken before the move below, which may leave the template's strings empty.
  const durableApprovalBatchRef ref = durableApprovalRef(tmpl);
  records.push_back(std::move(tmpl));
  return writeAndBuild(ref);
}

bool InteractionStore::batchAllResultsRecorded(std::string_view folder,
                                               const durableApprovalBatch& batch) const {
  std::map<std::string, const durablePendingApproval*> byCall;
  for (const durablePendingApproval& a : batch.Approvals) byCall.emplace(a.ToolCallID, &a);
  std::vector<durableApprovalManifestEntry> manifest = batch.Manifest;
  // Older batches have no manifest, so their approvals serve as the list of calls.
  if (manifest.empty()) {
    for (const durablePendingApproval& a : batch.Approvals) {
      manifest.push_back({a.ToolCallID, a.ToolName, a.Args, true});
    }
  }
  // Nothing to check means false, so an empty batch does not pass as finished.
  if (manifest.empty()) return false;
  std::set<std::string> missing;
  for (const durableApprovalManifestEntry& e : manifest) {
    auto it = byCall.find(e.ToolCallID);
    // Calls that needed no approval have no record in the batch, so they land here too and must be
    // found in the message files.
    if (it == byCall.end() || it->second->ResultRecordedAt == 0) missing.insert(e.ToolCallID);
  }
  for (std::string_view name : {"messages.jsonl", "messages.compact.jsonl"}) {
    if (missing.empty()) break;
    auto [found, err] = findControlToolResults(Background(), filepath::Join(folder, name), missing);
    // An unreadable file leaves its ids in the set, so a failure can lead to false but not to a
    // wrong true.
    if (err) continue;
    for (const std::string& id : found) missing.erase(id);
  }
  return missing.empty();
}

}  // namespace quelt::appserver
