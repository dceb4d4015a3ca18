// approval_hook: the in-memory side of the approvals and questions a run waits for.
//
// The tool registry calls the server's approval hook for a call that needs consent and its
// ask-user hook for ask_user. Each wait is one entry of a process-wide registry (a one-slot
// channel the tool call blocks on) beside its durable record; the answer routes hand decisions
// and answers over through deliverToolApproval and resolveAskUser.
//
// Lock order: approvalLifecycleMu, askUserLifecycleMu, the durable record locks, then
// pendingApprovalsMu / pendingAskUsersMu (held for single map operations only).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "frontend/appserver/active_run.h"
#include "frontend/appserver/interactions.h"
#include "protocol/conversation_records.h"

namespace quelt::appserver {

extern Mutex approvalLifecycleMu;
extern Mutex askUserLifecycleMu;

// One waiting approval.
struct pendingApproval {
  std::string opID;
  std::string sessionID;
  std::string sessionDir;
  std::string batchID;
  int64_t batchSize = 0;
  std::string toolCallID;
  std::string toolName;
  std::string args;
  std::string token;
  std::optional<Chan<bool>> ch;
  bool published = false;
  bool resolved = false;
  bool decision = false;
};

enum class deliverOutcome { kUnknown, kBadToken, kRepeat, kConflict, kDelivered };

bool registerPendingApproval(std::string_view call_id, pendingApproval entry);
pendingApproval ensurePendingApproval(std::string_view call_id, pendingApproval entry);
std::pair<bool, pendingApproval> attachPendingApprovalWaiter(std::string_view call_id,
                                                             const Chan<bool>& ch);
bool markPendingApprovalPublished(std::string_view call_id);
deliverOutcome deliverToolApproval(std::string_view call_id, std::string_view token, bool approved);
// The outcome when the waiter's context ended: {decision, resolved}.
std::pair<bool, bool> takePendingApprovalOnCancel(std::string_view call_id, const Chan<bool>& ch);
void clearPendingApproval(std::string_view call_id);
void clearAllPendingApprovalsForSession(std::string_view session_id);
void clearPendingApprovalsForRun(std::string_view session_id, std::string_view run_id);
void clearResolvedPendingApprovalsForBatch(std::string_view session_id, std::string_view batch_id,
                                           std::string_view op_id);
bool hasPendingApprovalForOp(std::string_view op_id);
// Any in-memory approval of the session's run, resolved or not.
bool hasPendingApprovalForRun(std::string_view session_id, std::string_view run_id);
// Drops the run's in-memory approvals of those batches; their waiters end with their turn.
void clearPendingApprovalsForBatches(std::string_view session_id, std::string_view run_id,
                                     const std::set<std::string>& batches);
std::vector<pendingApprovalSnapshot> pendingApprovalsForRun(std::string_view session_id,
                                                            std::string_view op_id);

// ---- questions ----

struct pendingAskUser {
  bool liveOnly = false;
  std::string userID;
  Time expires;
  std::string opID;
  std::string sessionID;
  std::string toolCallID;
  std::vector<protocol::AskUserQuestion> questions;
  std::string token;
  Chan<std::map<std::string, std::string>> ch{1};
  Chan<bool> cancel{1};  // closed to cancel the wait; nothing is ever sent on it
};

// The time limit of an ask-user wait from QUELT_ASK_USER_TIMEOUT_MS; 0 means none.
std::chrono::milliseconds askUserTimeout();
bool registerPendingAskUser(std::string_view call_id, pendingAskUser waiter);
void clearPendingAskUser(std::string_view call_id);
void cancelPendingAskUsersForSession(std::string_view session_id);
void clearPendingAskUsersForRun(std::string_view session_id, std::string_view run_id);
bool hasPendingAskUserForRun(std::string_view session_id, std::string_view run_id);
// Drops the run's in-memory questions with those call ids, without waking their waiters.
void dropPendingAskUsers(std::string_view session_id, std::string_view run_id,
                         const std::set<std::string>& call_ids);
std::vector<pendingAskUserSnapshot> pendingAskUsersForRun(std::string_view session_id,
                                                          std::string_view op_id, Time now);
// Hands answers to a live waiter; false when none took them.
bool resolveAskUser(std::string_view call_id, std::string_view token,
                    const std::map<std::string, std::string>& answers);
// The batch a question sits in when that batch has approval-required calls.
std::pair<durableApprovalBatchRef, bool> mixedApprovalBatchForAskUser(
    const durablePendingAskUser& record);

}  // namespace quelt::appserver
