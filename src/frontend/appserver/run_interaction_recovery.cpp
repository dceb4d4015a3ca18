// What the run authority asks of the server when a run stops or cannot be told from its journal:
// tombstone the run's interactions, or find the run that still waits for the user.
#include <map>
#include <set>

#include "agent/run/run_control_errors.h"
#include "base/strings.h"
#include "frontend/appserver/approval_hook.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/server.h"
#include "session/ids.h"

namespace quelt::appserver {

// Cancels the stored records before it clears the entries in memory. A failed store call returns
// early and leaves the memory entries in place; if the second call fails, the approvals are
// already cancelled in the store while the questions may not be.
Error Server::cancelRunArtifacts(const std::string& session_id, const std::string& run_id) {
  QUELT_ASSIGN_OR_RETURN(std::string folder, session::SessionDir(sessionsDir_, session_id));
  if (run_id.empty()) return NewError("run id is required");
  // A batch the transcript shows but the store never recorded gets a cancelled record, so that
  // the start-up rehydration leaves the stopped run's batch alone.
  std::optional<durablePendingApproval> seed =
      approvalCancellationSeedFromTranscript(session_id, folder);
  // The four functions here take the approval lifecycle lock before the ask-user one. Keep that
  // order, since two threads taking them in opposite orders could deadlock. The durable mutexes
  // are taken inside them, one at a time.
  MutexLock lifecycle(approvalLifecycleMu);
  MutexLock asks(askUserLifecycleMu);
  QUELT_RETURN_IF_ERROR(interactions_->cancelDurablePendingApprovalsForRun(folder, run_id, seed));
  QUELT_RETURN_IF_ERROR(interactions_->cancelDurablePendingAskUsersForRun(folder, run_id));
  clearPendingApprovalsForRun(session_id, run_id);
  clearPendingAskUsersForRun(session_id, run_id);
  return {};
}

// Looks in the stored approvals, then the stored questions, then memory, and stops at the first
// hit. With an error set, the false means "unknown", not "nothing pending".
std::pair<bool, Error> Server::hasPendingRunInteractions(const std::string& session_id,
                                                         const std::string& run_id) {
  Result<std::string> folder = session::SessionDir(sessionsDir_, session_id);
  if (!folder.ok()) return {false, folder.err()};
  MutexLock lifecycle(approvalLifecycleMu);
  MutexLock asks(askUserLifecycleMu);
  // A placeholder that lets the result outlive the block, so the durable mutex is held only while
  // loading.
  Result<std::vector<durablePendingApproval>> approvals = NewError("not read");
  {
    MutexLock lock(durableApprovalMu);
    approvals = interactions_->loadDurablePendingApprovals(*folder);
  }
  if (!approvals.ok()) return {false, approvals.err()};
  for (const durablePendingApproval& a : *approvals) {
    // Only cancellation rules a record out: a decided approval still in the store counts as
    // pending here, and so does an answered question below.
    if (a.CancelledAt == 0 && a.SessionID == session_id && a.OpID == run_id) return {true, {}};
  }
  Result<std::vector<durablePendingAskUser>> questions = NewError("not read");
  {
    MutexLock lock(durableAskUserMu);
    questions = interactions_->loadDurablePendingAskUsers(*folder);
  }
  if (!questions.ok()) return {false, questions.err()};
  for (const durablePendingAskUser& q : *questions) {
    if (q.CancelledAt == 0 && q.SessionID == session_id && q.OpID == run_id) return {true, {}};
  }
  // Catches interactions that exist in memory without a matching stored record.
  return {
      hasPendingApprovalForRun(session_id, run_id) || hasPendingAskUserForRun(session_id, run_id),
      {}};
}

// Cancels only the named batches of a run, where cancelRunArtifacts takes the whole run. A
// repeated call is harmless: records cancelled earlier match again, keep their first time, and
// have their claims released once more.
Error Server::finishSubagentApprovals(const std::string& session_id, const std::string& run_id,
                                      const std::vector<std::string>& batches) {
  QUELT_ASSIGN_OR_RETURN(std::string folder, session::SessionDir(sessionsDir_, session_id));
  if (run_id.empty()) return NewError("run id is required");
  std::set<std::string> set;
  for (const std::string& b : batches) {
    if (!b.empty()) set.insert(b);
  }
  // Without a named batch there is nothing to finish, and no lock is taken or record written.
  if (set.empty()) return {};
  MutexLock lifecycle(approvalLifecycleMu);
  MutexLock asks(askUserLifecycleMu);
  const int64_t now = interactions_->nowMillis();
  {
    MutexLock lock(durableApprovalMu);
    QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> records,
                           interactions_->loadDurablePendingApprovals(folder));
    std::vector<const durablePendingApproval*> matched;
    for (durablePendingApproval& r : records) {
      if (r.SessionID != session_id || r.OpID != run_id || !set.count(r.BatchID)) continue;
      if (r.CancelledAt == 0) r.CancelledAt = now;
      // These pointers lead into records, which must not grow or shrink until the claims below are
      // released.
      matched.push_back(&r);
    }
    if (!matched.empty()) {
      // The whole list is written back, unmatched records included, so records of other runs
      // survive. On failure the function returns with the claims still held.
      QUELT_RETURN_IF_ERROR(interactions_->writeDurablePendingApprovals(folder, records));
    }
    for (const durablePendingApproval* r : matched) {
      claimedDurableApprovals.erase(r->CallID);
      claimedDurableApprovalBatches.erase(
          durableApprovalBatchClaimKey(folder, durableApprovalRef(*r)));
    }
  }
  // Collects call ids because both the question claims and the entries in memory are looked up by
  // them, while approvals in memory are cleared by batch.
  std::set<std::string> questions;
  {
    MutexLock lock(durableAskUserMu);
    QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingAskUser> records,
                           interactions_->loadDurablePendingAskUsers(folder));
    for (durablePendingAskUser& q : records) {
      if (q.SessionID != session_id || q.OpID != run_id || !set.count(q.BatchID)) continue;
      questions.insert(q.CallID);
      if (q.CancelledAt == 0) q.CancelledAt = now;
    }
    if (!questions.empty()) {
      QUELT_RETURN_IF_ERROR(interactions_->writeDurablePendingAskUsers(folder, records));
    }
    for (const std::string& id : questions) claimedDurableAskUsers.erase(id);
  }
  clearPendingApprovalsForBatches(session_id, run_id, set);
  dropPendingAskUsers(session_id, run_id, questions);
  return {};
}

// Rebuilds a run's state from its stored interactions alone. Each open record proposes a candidate
// under its OpID: undecided or unanswered ones as awaiting the user, settled but unfinished ones
// as paused. An answer is given only when exactly one run remains.
Result<protocol::RunState> Server::resolveLegacyRun(const std::string& session_id,
                                                    const std::string& run_id) {
  QUELT_ASSIGN_OR_RETURN(std::string folder, session::SessionDir(sessionsDir_, session_id));
  MutexLock lifecycle(approvalLifecycleMu);
  MutexLock asks(askUserLifecycleMu);
  InteractionStore& store = *interactions_;
  std::vector<durablePendingApproval> approvals;
  {
    MutexLock lock(durableApprovalMu);
    // Pruning comes before loading, under the same hold of the mutex, so resolved records it
    // removes do not become candidates.
    QUELT_RETURN_IF_ERROR(store.pruneResolvedDurablePendingApprovalsLockedErr(folder));
    QUELT_ASSIGN_OR_RETURN(approvals, store.loadDurablePendingApprovals(folder));
  }
  std::vector<durablePendingAskUser> questions;
  {
    MutexLock lock(durableAskUserMu);
    QUELT_RETURN_IF_ERROR(store.pruneResolvedDurablePendingAskUsersLockedErr(folder));
    QUELT_ASSIGN_OR_RETURN(questions, store.loadDurablePendingAskUsers(folder));
  }
  std::map<std::string, protocol::RunState> candidates;
  auto add = [&](const std::string& op_id, std::string state, std::string reason,
                 const std::string& model) -> Error {
    // One open record without a run id fails the whole lookup, since it could belong to whichever
    // run was asked for.
    if (TrimSpace(op_id).empty()) {
      return NewError("legacy pending interaction has no verifiable run identity");
    }
    auto it = candidates.find(op_id);
    // Waiting for the user outranks paused. If a decided approval first makes run A paused, a
    // later unanswered question turns it into awaiting_ask_user; in the opposite order the paused
    // proposal is ignored.
    if (it != candidates.end() && it->second.State != "paused") return {};
    protocol::RunState run;
    run.SessionID = session_id;
    run.RunID = op_id;
    run.State = std::move(state);
    run.Reason = std::move(reason);
    run.Model = model;
    candidates[op_id] = std::move(run);
    return {};
  };
  // Saves repeated work: with three decided calls in one batch, the first builds and checks the
  // batch and the other two reuse the answer.
  std::map<std::string, bool> finished;  // by batch claim key
  for (const durablePendingApproval& r : approvals) {
    if (r.CancelledAt != 0) continue;
    // Cancelled records are skipped before this check, so only a live record of another session
    // causes the error.
    if (r.SessionID != session_id) return NewError("legacy approval ownership mismatch");
    if (!r.Decision) {
      QUELT_RETURN_IF_ERROR(add(r.OpID, "awaiting_approval", "awaiting_approval", r.Model));
      continue;
    }
    if (!r.BatchID.empty()) {
      const durableApprovalBatchRef ref = durableApprovalRef(r);
      const std::string key = durableApprovalBatchClaimKey(folder, ref);
      auto seen = finished.find(key);
      if (seen == finished.end()) {
        QUELT_ASSIGN_OR_RETURN(builtApprovalBatch built,
                               buildDurableApprovalBatch(folder, approvals, ref));
        // Both checks must hold. Recorded results alone are not enough, because the run may have
        // stopped before the assistant went on, and it then counts as paused.
        const bool done =
            store.batchAllResultsRecorded(folder, built.batch) &&
            store.sessionTranscriptHasAssistantAfterApprovalBatch(folder, built.batch);
        seen = finished.emplace(key, done).first;
      }
      if (seen->second) continue;
    } else if (store.durablePendingApprovalResolved(folder, r)) {
      continue;
    }
    QUELT_RETURN_IF_ERROR(add(r.OpID, "paused", "awaiting_recovery", r.Model));
  }
  for (const durablePendingAskUser& q : questions) {
    // For questions the resolved check also precedes the ownership check, so a resolved record of
    // another session is passed over without an error.
    if (q.CancelledAt != 0 || store.durablePendingAskUserResolved(folder, q)) continue;
    if (q.SessionID != session_id) return NewError("legacy question ownership mismatch");
    if (q.AnsweredAt == 0) {
      QUELT_RETURN_IF_ERROR(add(q.OpID, "awaiting_ask_user", "awaiting_ask_user", q.Model));
    } else {
      QUELT_RETURN_IF_ERROR(add(q.OpID, "paused", "awaiting_recovery", q.Model));
    }
  }
  // Applies even when run_id names one of the candidates: with runs A and B both open, asking for
  // A is an error too.
  if (candidates.size() > 1) {
    return NewError("multiple legacy pending runs require explicit maintenance");
  }
  // An empty run_id accepts the single candidate; a given one must match it exactly, or the result
  // is ErrRunNotFound.
  if (run_id.empty() && candidates.size() == 1) return candidates.begin()->second;
  if (auto it = candidates.find(run_id); !run_id.empty() && it != candidates.end()) {
    return it->second;
  }
  return agent::ErrRunNotFound;
}

}  // namespace quelt::appserver
