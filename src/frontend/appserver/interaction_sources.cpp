/*
 * Adapts one shared InteractionStore to two interfaces. The run side returns live waiters from the
 * approval hook unchanged and copies durable records into rows that also carry this process's
 * claim state; the scan side reduces the same records to ids and times. Direct loads hold the
 * mutex of the record kind they read and drop it before converting, and pruning takes the two
 * mutexes one after the other. Reconciling is handed to the two callbacks given at construction,
 * either of which may be empty.
 */
#include "frontend/appserver/interaction_sources.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/appserver/approval_hook.h"
#include "session/ids.h"
#include "session/sqlite_store.h"

namespace quelt::appserver {
namespace {

int64_t approvalRequiredCount(const std::vector<durableApprovalManifestEntry>& manifest) {
  return std::count_if(manifest.begin(), manifest.end(),
                       [](const durableApprovalManifestEntry& e) { return e.ApprovalRequired; });
}

durableApprovalRow approvalRow(std::string_view folder, const durablePendingApproval& r) {
  durableApprovalRow row;
  row.CallID = r.CallID;
  row.SessionID = r.SessionID;
  row.OpID = r.OpID;
  row.BatchID = r.BatchID;
  row.ToolCallID = r.ToolCallID;
  row.ToolName = r.ToolName;
  row.Args = r.Args;
  row.ResponseToken = r.ResponseToken;
  row.CreatedAt = r.CreatedAt;
  row.CancelledAt = r.CancelledAt;
  row.Decided = r.Decision.has_value();
  // A record without a manifest stands alone and counts as 1. Otherwise just the calls that need
  // approval count: three calls with two marked ApprovalRequired give 2.
  row.BatchSize = r.Manifest.empty() ? 1 : approvalRequiredCount(r.Manifest);
  // The ref falls back from batch id to run to call id, so records of one batch in one folder
  // share a claim key and their rows can be grouped by it.
  const durableApprovalBatchRef ref = durableApprovalRef(r);
  row.Claimed = durableApprovalClaimed(r.CallID);
  row.BatchClaimed = durableApprovalBatchClaimed(folder, ref);
  row.BatchClaimKey = durableApprovalBatchClaimKey(folder, ref);
  return row;
}

durableAskUserRow askUserRow(const durablePendingAskUser& r) {
  durableAskUserRow row;
  row.CallID = r.CallID;
  row.SessionID = r.SessionID;
  row.OpID = r.OpID;
  row.ToolCallID = r.ToolCallID;
  row.Questions = r.Questions;
  row.ResponseToken = r.ResponseToken;
  row.CreatedAt = r.CreatedAt;
  row.CancelledAt = r.CancelledAt;
  row.AnsweredAt = r.AnsweredAt;
  // A question is claimed by call id alone, so this row needs no folder, unlike an approval row.
  row.Claimed = durableAskUserClaimed(r.CallID);
  return row;
}

class serverRunInteractions final : public RunInteractions {
 public:
  serverRunInteractions(std::shared_ptr<InteractionStore> store, StoppedRunReconciler stopped,
                        TerminalRunReconciler terminal)
      : store_(std::move(store)), stopped_(std::move(stopped)), terminal_(std::move(terminal)) {}

  std::vector<pendingApprovalSnapshot> pendingApprovalsForRun(std::string_view session_id,
                                                              std::string_view op_id) override {
    // The qualifier matters: without it the name would find this member first and recurse without
    // end.
    return appserver::pendingApprovalsForRun(session_id, op_id);
  }
  std::vector<pendingAskUserSnapshot> pendingAskUsersForRun(std::string_view session_id,
                                                            std::string_view op_id) override {
    return appserver::pendingAskUsersForRun(session_id, op_id, store_->clock().Now());
  }
  bool hasPendingApprovalForOp(std::string_view op_id) override {
    return appserver::hasPendingApprovalForOp(op_id);
  }

  bool hasDurablePendingApprovalsForSession(std::string_view session_dir) override {
    return store_->hasDurablePendingApprovalsForSession(session_dir);
  }
  bool hasDurablePendingAskUsersForSession(std::string_view session_dir) override {
    return store_->hasDurablePendingAskUsersForSession(session_dir);
  }

  Result<std::vector<durableApprovalRow>> loadDurableApprovals(
      std::string_view session_dir) override {
    // Declared outside the lock scope so the list outlives it; the load replaces the placeholder
    // error.
    Result<std::vector<durablePendingApproval>> records = NewError("not read");
    {
      MutexLock lock(durableApprovalMu);
      records = store_->loadDurablePendingApprovals(session_dir);
    }
    if (!records.ok()) return records.err();
    std::vector<durableApprovalRow> rows;
    rows.reserve(records->size());
    // The claim sets are guarded by durableApprovalMu, and the lookups in approvalRow are not
    // declared to need it held, so rows are built after its release. A claim can therefore change
    // between the read and the row.
    for (const durablePendingApproval& r : *records) rows.push_back(approvalRow(session_dir, r));
    return rows;
  }
  Result<std::vector<durableAskUserRow>> loadDurableAskUsers(
      std::string_view session_dir) override {
    Result<std::vector<durablePendingAskUser>> records = NewError("not read");
    {
      MutexLock lock(durableAskUserMu);
      records = store_->loadDurablePendingAskUsers(session_dir);
    }
    if (!records.ok()) return records.err();
    std::vector<durableAskUserRow> rows;
    rows.reserve(records->size());
    for (const durablePendingAskUser& r : *records) rows.push_back(askUserRow(r));
    return rows;
  }

  std::vector<durableApprovalRow> listOpenDurableApprovalsWithPrefix(
      std::string_view sessions_dir, std::string_view prefix) override {
    std::vector<durableApprovalRow> rows;
    for (const durablePendingApproval& r :
         store_->listDurablePendingApprovalsWithPrefix(sessions_dir, prefix)) {
      // Decided approvals stay in the list, flagged by Decided; just cancelled ones drop out.
      if (r.CancelledAt != 0) continue;
      // The batch claim key is built from the folder, so a record whose session id gives none is
      // left out, without an error.
      Result<std::string> folder = session::SessionDir(sessions_dir, r.SessionID);
      if (!folder.ok()) continue;
      rows.push_back(approvalRow(*folder, r));
    }
    return rows;
  }
  std::vector<durableAskUserRow> listOpenDurableAskUsersWithPrefix(
      std::string_view sessions_dir, std::string_view prefix) override {
    std::vector<durableAskUserRow> rows;
    for (const durablePendingAskUser& r :
         store_->listDurablePendingAskUsersWithPrefix(sessions_dir, prefix)) {
      // Both stamps must be 0: an answered question no longer waits for the user, even while its
      // record is kept.
      if (r.CancelledAt == 0 && r.AnsweredAt == 0) rows.push_back(askUserRow(r));
    }
    return rows;
  }

  Error pruneResolvedDurableInteractions(std::string_view session_dir) override {
    {
      // The inner scope releases durableApprovalMu before durableAskUserMu is taken, so the two
      // are not held together. A failure here leaves the questions untouched; a later one does not
      // undo the pruned approvals.
      MutexLock lock(durableApprovalMu);
      if (Error err = store_->pruneResolvedDurablePendingApprovalsLockedErr(session_dir)) {
        return err;
      }
    }
    MutexLock lock(durableAskUserMu);
    return store_->pruneResolvedDurablePendingAskUsersLockedErr(session_dir);
  }

  Error reconcileStoppedDesktopRuns(const Context& ctx,
                                    const std::vector<std::string>& session_ids) override {
    // Looked up on each call and not cached; an empty callback or a null result counts as success.
    std::shared_ptr<ClosedScheduleRuns> runs = stopped_ ? stopped_() : nullptr;
    if (!runs) return Error();
    // An empty list is not a no-op: it makes one call without a session id.
    if (session_ids.empty()) return runs->reconcileStoppedDesktopRuns(ctx, std::nullopt);
    for (const std::string& id : session_ids) {
      // Stops at the first error: for ids a, b and c, a failure on b leaves a done and c untried.
      if (Error err = runs->reconcileStoppedDesktopRuns(ctx, id)) return err;
    }
    return Error();
  }
  Error reconcileTerminalRunInteractions(const Context& ctx, std::string_view session_id) override {
    return terminal_ ? terminal_(ctx, session_id) : Error();
  }

 private:
  std::shared_ptr<InteractionStore> store_;
  StoppedRunReconciler stopped_;
  TerminalRunReconciler terminal_;
};

class storePendingInteractions final : public PendingInteractionSource {
 public:
  explicit storePendingInteractions(std::shared_ptr<InteractionStore> store)
      : store_(std::move(store)) {}

  Result<std::vector<std::string>> SessionIDs(std::string_view record) override {
    return store_->controlSessionIDs(Background(), store_->sessionsDir(), record);
  }

  Result<std::vector<PendingInteractionRecord>> Load(std::string_view session_id,
                                                     std::string_view record) override {
    Result<std::string> folder = store_->sessionFolder(session_id);
    if (!folder.ok()) return folder.err();
    std::vector<PendingInteractionRecord> out;
    if (record == session::kApprovalsRecord) {
      Result<std::vector<durablePendingApproval>> records = NewError("not read");
      {
        MutexLock lock(durableApprovalMu);
        records = store_->loadDurablePendingApprovals(*folder);
      }
      // A failed load is reported as an error and not as an empty list, so the caller does not
      // take the session for one without waits.
      if (!records.ok()) return records.err();
      for (const durablePendingApproval& r : *records) {
        // The fields are filled by position, and the last two are both int64_t, so swapping them
        // could go unnoticed and mix up the times. Cancelled records are kept, with their stamp.
        out.push_back({r.SessionID, r.OpID, r.CancelledAt, r.CreatedAt});
      }
      return out;
    }
    if (record == session::kQuestionsRecord) {
      Result<std::vector<durablePendingAskUser>> records = NewError("not read");
      {
        MutexLock lock(durableAskUserMu);
        records = store_->loadDurablePendingAskUsers(*folder);
      }
      if (!records.ok()) return records.err();
      for (const durablePendingAskUser& r : *records) {
        out.push_back({r.SessionID, r.OpID, r.CancelledAt, r.CreatedAt});
      }
      return out;
    }
    return NewError("unknown interaction record " + std::string(record));
  }

 private:
  std::shared_ptr<InteractionStore> store_;
};

}  // namespace

std::shared_ptr<RunInteractions> newServerRunInteractions(std::shared_ptr<InteractionStore> store,
                                                          StoppedRunReconciler stopped,
                                                          TerminalRunReconciler terminal) {
  return std::make_shared<serverRunInteractions>(std::move(store), std::move(stopped),
                                                 std::move(terminal));
}

std::shared_ptr<PendingInteractionSource> newStorePendingInteractions(
    std::shared_ptr<InteractionStore> store) {
  return std::make_shared<storePendingInteractions>(std::move(store));
}

}  // namespace quelt::appserver
