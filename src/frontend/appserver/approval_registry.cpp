// The process-wide registries of waiting approvals and questions.
#include <cstdlib>

#include "base/crypto.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "frontend/appserver/approval_hook.h"

namespace quelt::appserver {

// Two process-wide maps, each behind its own mutex, hold the approvals and the questions that runs
// are waiting on, keyed by call id. A waiter registers an entry, and an answer is checked against
// the entry's token and passed on through its channel. The two kinds end differently: a delivered
// approval stays in its map marked as resolved, so that a repeated answer can be told from a
// contradicting one, while an answered question is taken out at once. The other functions query
// the maps or erase entries by session, run or batch.
Mutex approvalLifecycleMu;
Mutex askUserLifecycleMu;

namespace {

Mutex pendingApprovalsMu;
// The map is allocated once and not freed, so no destructor runs at exit while another thread may
// still use it. The transparent comparator lets find take a string_view without building a string.
std::map<std::string, pendingApproval, std::less<>>& pendingApprovals()
    QUELT_REQUIRES(pendingApprovalsMu) {
  static auto* m = new std::map<std::string, pendingApproval, std::less<>>();
  return *m;
}

Mutex pendingAskUsersMu;
std::map<std::string, pendingAskUser, std::less<>>& pendingAskUsers()
    QUELT_REQUIRES(pendingAskUsersMu) {
  static auto* m = new std::map<std::string, pendingAskUser, std::less<>>();
  return *m;
}

}  // namespace

// False for an empty id or one already present; emplace leaves the existing entry as it was.
bool registerPendingApproval(std::string_view call_id, pendingApproval entry) {
  if (call_id.empty()) return false;
  MutexLock lock(pendingApprovalsMu);
  return pendingApprovals().emplace(std::string(call_id), std::move(entry)).second;
}

// When the id is already known, the earlier entry wins and the given one is ignored. The result is
// a copy, so it can be used after the lock is released.
pendingApproval ensurePendingApproval(std::string_view call_id, pendingApproval entry) {
  MutexLock lock(pendingApprovalsMu);
  auto [it, added] = pendingApprovals().emplace(std::string(call_id), std::move(entry));
  return it->second;
}

std::pair<bool, pendingApproval> attachPendingApprovalWaiter(std::string_view call_id,
                                                             const Chan<bool>& ch) {
  if (call_id.empty()) return {false, {}};
  MutexLock lock(pendingApprovalsMu);
  auto it = pendingApprovals().find(call_id);
  if (it == pendingApprovals().end()) return {false, {}};
  pendingApproval& e = it->second;
  // Attaching the same channel again is fine, but a second, different waiter is refused, so a
  // decision has one receiver.
  if (e.ch && !(*e.ch == ch)) return {false, {}};
  e.ch = ch;
  // A decision delivered before the waiter attached is not lost.
  if (e.resolved) ch.TrySend(e.decision);
  return {true, e};
}

// True for the first caller alone as long as the entry lives, which lets that caller do the
// publishing and the others skip it.
bool markPendingApprovalPublished(std::string_view call_id) {
  MutexLock lock(pendingApprovalsMu);
  auto it = pendingApprovals().find(call_id);
  if (it == pendingApprovals().end() || it->second.published) return false;
  it->second.published = true;
  return true;
}

// The token is checked before the state, so a wrong token gets kBadToken whether or not a decision
// exists. The first decision stands: after an approval, another approval gives kRepeat and a
// denial gives kConflict.
deliverOutcome deliverToolApproval(std::string_view call_id, std::string_view token,
                                   bool approved) {
  MutexLock lock(pendingApprovalsMu);
  auto it = pendingApprovals().find(call_id);
  if (it == pendingApprovals().end()) return deliverOutcome::kUnknown;
  pendingApproval& e = it->second;
  if (!durableApprovalTokenMatches(e.token, token)) return deliverOutcome::kBadToken;
  if (e.resolved)
    return e.decision == approved ? deliverOutcome::kRepeat : deliverOutcome::kConflict;
  // The decision is stored before it is sent, because there may be no channel yet;
  // attachPendingApprovalWaiter then sends it on.
  e.resolved = true;
  e.decision = approved;
  if (e.ch) e.ch->TrySend(approved);
  return deliverOutcome::kDelivered;
}

// Returns the decision and whether there was one. The entry is taken out only if it still holds
// this waiter's channel, so a cancelled waiter does not remove an entry that another one owns.
std::pair<bool, bool> takePendingApprovalOnCancel(std::string_view call_id, const Chan<bool>& ch) {
  {
    MutexLock lock(pendingApprovalsMu);
    auto it = pendingApprovals().find(call_id);
    if (it != pendingApprovals().end() && it->second.ch && *it->second.ch == ch) {
      pendingApproval e = std::move(it->second);
      pendingApprovals().erase(it);
      return {e.decision, e.resolved};
    }
  }
  // The entry may have been cleared after its decision was sent, in which case the answer is still
  // sitting in the channel.
  if (std::optional<bool> v = ch.TryRecv()) return {*v, true};
  return {false, false};
}

void clearPendingApproval(std::string_view call_id) {
  MutexLock lock(pendingApprovalsMu);
  auto it = pendingApprovals().find(call_id);
  if (it != pendingApprovals().end()) pendingApprovals().erase(it);
}

void clearAllPendingApprovalsForSession(std::string_view session_id) {
  MutexLock lock(pendingApprovalsMu);
  std::erase_if(pendingApprovals(),
                [&](const auto& kv) { return kv.second.sessionID == session_id; });
}

void clearPendingApprovalsForRun(std::string_view session_id, std::string_view run_id) {
  MutexLock lock(pendingApprovalsMu);
  std::erase_if(pendingApprovals(), [&](const auto& kv) {
    return kv.second.sessionID == session_id && kv.second.opID == run_id;
  });
}

// Unresolved entries stay. A given batch id decides alone and op_id is not looked at; without one,
// entries of that run that have no batch are matched. An empty session id, or both other ids
// empty, clears nothing.
void clearResolvedPendingApprovalsForBatch(std::string_view session_id, std::string_view batch_id,
                                           std::string_view op_id) {
  if (session_id.empty() || (batch_id.empty() && op_id.empty())) return;
  MutexLock lock(pendingApprovalsMu);
  std::erase_if(pendingApprovals(), [&](const auto& kv) {
    const pendingApproval& e = kv.second;
    if (e.sessionID != session_id || !e.resolved) return false;
    if (!batch_id.empty()) return e.batchID == batch_id;
    return e.batchID.empty() && e.opID == op_id;
  });
}

// Resolved entries count as well, since they stay in the map until cleared; the session is not
// considered.
bool hasPendingApprovalForOp(std::string_view op_id) {
  MutexLock lock(pendingApprovalsMu);
  for (const auto& [id, e] : pendingApprovals()) {
    if (e.opID == op_id) return true;
  }
  return false;
}

bool hasPendingApprovalForRun(std::string_view session_id, std::string_view run_id) {
  MutexLock lock(pendingApprovalsMu);
  for (const auto& [id, e] : pendingApprovals()) {
    if (e.sessionID == session_id && e.opID == run_id) return true;
  }
  return false;
}

void clearPendingApprovalsForBatches(std::string_view session_id, std::string_view run_id,
                                     const std::set<std::string>& batches) {
  MutexLock lock(pendingApprovalsMu);
  std::erase_if(pendingApprovals(), [&](const auto& kv) {
    const pendingApproval& e = kv.second;
    return e.sessionID == session_id && e.opID == run_id && batches.count(e.batchID) > 0;
  });
}

// Lists unresolved entries in call id order. An empty session_id matches every session, while
// op_id must match exactly.
std::vector<pendingApprovalSnapshot> pendingApprovalsForRun(std::string_view session_id,
                                                            std::string_view op_id) {
  std::vector<pendingApprovalSnapshot> out;
  MutexLock lock(pendingApprovalsMu);
  for (const auto& [id, e] : pendingApprovals()) {
    if (e.resolved || e.opID != op_id) continue;
    if (!session_id.empty() && e.sessionID != session_id) continue;
    out.push_back({id, e.batchID, e.batchSize, e.toolCallID, e.toolName, e.args, e.token});
  }
  return out;
}

// ---- questions ----

std::chrono::milliseconds askUserTimeout() {
  // Unset, unparsable, zero and negative values all come out as 0: "abc" and "-5" give 0, "1500"
  // gives 1500 ms.
  const char* raw = std::getenv("QUELT_ASK_USER_TIMEOUT_MS");
  if (!raw) return std::chrono::milliseconds(0);
  Result<int64_t> ms = ParseInt(raw, 10, 64);
  if (!ms.ok() || *ms <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(*ms);
}

bool registerPendingAskUser(std::string_view call_id, pendingAskUser waiter) {
  if (call_id.empty()) return false;
  MutexLock lock(pendingAskUsersMu);
  return pendingAskUsers().emplace(std::string(call_id), std::move(waiter)).second;
}

// Erases without closing the cancel channel, unlike the session and run variants below.
void clearPendingAskUser(std::string_view call_id) {
  MutexLock lock(pendingAskUsersMu);
  auto it = pendingAskUsers().find(call_id);
  if (it != pendingAskUsers().end()) pendingAskUsers().erase(it);
}

void cancelPendingAskUsersForSession(std::string_view session_id) {
  MutexLock lock(pendingAskUsersMu);
  std::erase_if(pendingAskUsers(), [&](const auto& kv) {
    if (kv.second.sessionID != session_id) return false;
    // Closing the channel wakes a waiter that listens on it, and has to happen here, before the
    // entry that holds it is erased.
    kv.second.cancel.Close();
    return true;
  });
}

void clearPendingAskUsersForRun(std::string_view session_id, std::string_view run_id) {
  MutexLock lock(pendingAskUsersMu);
  std::erase_if(pendingAskUsers(), [&](const auto& kv) {
    if (kv.second.sessionID != session_id || kv.second.opID != run_id) return false;
    kv.second.cancel.Close();
    return true;
  });
}

bool hasPendingAskUserForRun(std::string_view session_id, std::string_view run_id) {
  MutexLock lock(pendingAskUsersMu);
  for (const auto& [id, w] : pendingAskUsers()) {
    if (w.sessionID == session_id && w.opID == run_id) return true;
  }
  return false;
}

// Removes the named questions of one run and leaves their cancel channels open, so a waiter is not
// signalled from here.
void dropPendingAskUsers(std::string_view session_id, std::string_view run_id,
                         const std::set<std::string>& call_ids) {
  MutexLock lock(pendingAskUsersMu);
  std::erase_if(pendingAskUsers(), [&](const auto& kv) {
    return kv.second.sessionID == session_id && kv.second.opID == run_id &&
           call_ids.count(kv.first) > 0;
  });
}

std::vector<pendingAskUserSnapshot> pendingAskUsersForRun(std::string_view session_id,
                                                          std::string_view op_id, Time now) {
  std::vector<pendingAskUserSnapshot> out;
  MutexLock lock(pendingAskUsersMu);
  for (const auto& [id, w] : pendingAskUsers()) {
    if (w.opID != op_id) continue;
    if (!session_id.empty() && w.sessionID != session_id) continue;
    int64_t expires = 0;
    // Live-only questions are left out from the very millisecond they expire; the others have no
    // deadline and report 0.
    if (w.liveOnly) {
      if (!(now < w.expires)) continue;
      expires = w.expires.UnixMilli();
    }
    out.push_back({id, w.toolCallID, w.questions, w.token, expires});
  }
  return out;
}

bool resolveAskUser(std::string_view call_id, std::string_view token,
                    const std::map<std::string, std::string>& answers) {
  std::optional<pendingAskUser> waiter;
  {
    MutexLock lock(pendingAskUsersMu);
    auto it = pendingAskUsers().find(call_id);
    if (it == pendingAskUsers().end() || !durableApprovalTokenMatches(it->second.token, token)) {
      return false;
    }
    // Taking the entry out under the lock lets one answer win: a second caller finds nothing and
    // gets false. A wrong token returned earlier and left the question waiting.
    waiter = std::move(it->second);
    pendingAskUsers().erase(it);
  }
  // The claim is made before the send, so it is already in place when the waiter wakes. A failed
  // send gives the claim back.
  markDurableAskUserClaimed(call_id);
  if (waiter->ch.TrySend(answers)) return true;
  releaseDurableAskUserClaim(call_id);
  return false;
}

// True when the question's batch also holds a call that needs approval. A question without a
// batch, or in a batch with no such call, gives false and an empty reference.
std::pair<durableApprovalBatchRef, bool> mixedApprovalBatchForAskUser(
    const durablePendingAskUser& record) {
  if (TrimSpace(record.BatchID).empty()) return {{}, false};
  for (const tools::ApprovalBatchToolCall& call : record.BatchManifest) {
    if (call.ApprovalRequired) {
      return {{record.SessionID, record.BatchID, record.OpID, ""}, true};
    }
  }
  return {{}, false};
}

}  // namespace quelt::appserver
