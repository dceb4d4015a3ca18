// The expiry of approvals nobody decided: only the hosted service lets an approval lapse, 5
// minutes after it was asked; the run that waits for it is interrupted and a late answer is
// refused as gone. In the desktop and server modes nothing ever expires.
#include <chrono>

#include "agent/agent.h"
#include "frontend/appserver/approval_hook.h"
#include "frontend/appserver/approval_recovery.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "protocol/turn_events.h"
#include "session/ids.h"

namespace quelt::appserver {

namespace {

// Decides when an undecided approval has lapsed, and ends the run that waits for it. One predicate
// serves both the status of a late answer and the two Server methods. expireRunApproval looks for
// a lapsed approval, then asks the agent to interrupt the run; if the agent does not know the run,
// retireExpiredRunApproval cancels the stored records instead. Where both mutexes are taken,
// approvalLifecycleMu comes before durableApprovalMu, and neither is held during the agent
// request.
constexpr auto kInterruptBudget = std::chrono::seconds(5);

}  // namespace

// A cancelled or decided approval never lapses, nor does one without a creation time. The limit is
// inclusive: an approval created at 1000 lapses at exactly 1000 + kApprovalExpiryMillis.
bool durableApprovalExpirable(bool web_mode, int64_t now_ms, const durablePendingApproval& r) {
  return web_mode && r.CancelledAt == 0 && !r.Decision.has_value() && r.CreatedAt > 0 &&
         now_ms - r.CreatedAt >= kApprovalExpiryMillis;
}

// Here 200 only means that expiry does not stand in the way; the token has not been checked in
// that case. Once lapsed, a wrong token gets 403, so only the holder of the right one learns that
// the approval is gone.
int expiredApprovalStatus(bool web_mode, std::string_view token, int64_t now_ms,
                          const durablePendingApproval& record) {
  if (!durableApprovalExpirable(web_mode, now_ms, record)) return 200;
  return durableApprovalTokenMatches(record.ResponseToken, token) ? 410 : 403;
}

// Returns true when the run was interrupted or its approvals retired, false without an error when
// nothing has lapsed, and false with an error when a step failed.
std::pair<bool, Error> Server::expireRunApproval(const Context& ctx,
                                                 const std::string& agent_session_id,
                                                 const std::string& run_id) {
  Result<std::string> folder = session::SessionDir(sessionsDir_, agent_session_id);
  if (!folder.ok()) return {false, folder.err()};
  bool found = false;
  {
    // Released before the agent request: handleToolApproval takes this mutex too and would
    // otherwise stall for up to the whole interrupt budget.
    MutexLock lifecycle(approvalLifecycleMu);
    Result<std::vector<durablePendingApproval>> records = NewError("not read");
    {
      MutexLock lock(durableApprovalMu);
      records = interactions_->loadDurablePendingApprovals(*folder);
    }
    if (!records.ok()) return {false, records.err()};
    const int64_t now = interactions_->nowMillis();
    // One lapsed approval is enough to stop the whole run.
    for (const durablePendingApproval& r : *records) {
      found = found || (r.SessionID == agent_session_id && r.OpID == run_id &&
                        durableApprovalExpirable(WebMode(), now, r));
    }
  }
  if (!found) return {false, Error()};
  if (!agent_) return {false, NewError("approval expiry requires an agent")};
  auto stop = std::make_unique<protocol::OpInterrupt>();
  stop->ID = nextOpID("approval_timeout");
  stop->SessionID = agent_session_id;
  stop->RunID = run_id;
  stop->Source = "approval_timeout";
  stop->Reason = "approval_timeout";
  auto [budget, cancel] = WithTimeout(ctx, kInterruptBudget);
  Result<agent::EventPtr> answer = agent_->Request(budget, std::move(stop));
  cancel();
  if (!answer.ok()) return {false, answer.err()};
  // With no such run in the agent there is nothing to interrupt, so only the stored approvals are
  // left to close.
  if (const auto* failed = dynamic_cast<const protocol::EventError*>(answer->get())) {
    if (failed->Code == "RUN_NOT_FOUND") {
      return retireExpiredRunApproval(*folder, agent_session_id, run_id);
    }
    return {false, Errorf("approval cancellation: %s", failed->Code)};
  }
  if (dynamic_cast<const protocol::EventRunState*>(answer->get())) return {true, Error()};
  return {false, Errorf("approval cancellation: unexpected response %s",
                        std::string(protocol::EventType(answer->get())))};
}

std::pair<bool, Error> Server::retireExpiredRunApproval(const std::string& folder,
                                                        const std::string& session_id,
                                                        const std::string& run_id) {
  {
    MutexLock lifecycle(approvalLifecycleMu);
    MutexLock lock(durableApprovalMu);
    Result<std::vector<durablePendingApproval>> loaded =
        interactions_->loadDurablePendingApprovals(folder);
    if (!loaded.ok()) return {false, loaded.err()};
    std::vector<durablePendingApproval>& records = *loaded;
    // Checked again from a fresh load, because a decision may have arrived while no lock was held.
    const int64_t now = interactions_->nowMillis();
    bool expired = false;
    for (const durablePendingApproval& r : records) {
      expired = expired || (r.SessionID == session_id && r.OpID == run_id &&
                            durableApprovalExpirable(WebMode(), now, r));
    }
    if (!expired) return {false, Error()};
    for (durablePendingApproval& r : records) {
      // Closes the run's other approvals too, whether decided or not yet lapsed; an earlier
      // cancellation keeps its time.
      if (r.OpID == run_id && r.CancelledAt == 0) r.CancelledAt = now;
    }
    if (Error err = interactions_->writeDurablePendingApprovals(folder, records)) {
      return {false, err};
    }
  }
  // Reached only after the cancellation is stored, so a failed write leaves the entries in memory
  // untouched.
  clearPendingApprovalsForRun(session_id, run_id);
  return {true, Error()};
}

}  // namespace quelt::appserver
