// When the start-up approval recovery may begin (the desktop's ready file, the start-up work, the
// MCP tools a continuation calls), the retry of batches that could not start at once, and the
// withdrawal of waits that ended runs left behind.
#include <chrono>
#include <set>

#include "agent/agent.h"
#include "base/strings.h"
#include "frontend/appserver/approval_recovery.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "protocol/turn_events.h"
#include "session/ids.h"
#include "tools/registry.h"

namespace quelt::appserver {

namespace {

// Decides when stored approval batches may resume and settles waits whose run has ended. The retry
// scans the ready batches once, then after each pause builds every waiting batch again, checks its
// run and its MCP tools, and tries to claim and start it. Reconciliation works on one session: it
// collects run ids from stored approvals and questions under their locks, then asks the agent
// about each run and interrupts those that have ended.
constexpr auto kStartupRetryPeriod = std::chrono::seconds(15);

}  // namespace

bool Server::waitForApprovalRecoveryReady(const Context& ctx) {
  if (approvalReady_) {
    // The gate and the caller's context are separate signals; whichever ends first decides.
    auto [either, cancel] = WithCancel(ctx);
    AfterDoneHandle opened = approvalReady_->AfterDone(cancel);
    // Both signals end the derived context, so this wait cannot tell which one came; the check of
    // ctx below can.
    either.Wait();
    cancel();
    if (ctx.Done()) return false;
  }
  return !ctx.Done();
}

bool Server::approvalDependenciesReady(const durableApprovalBatch& batch) {
  if (!startup_) return true;
  if (!startup_.IsOpen()) return false;
  std::vector<durableApprovalManifestEntry> entries = batch.Manifest;
  // Without a manifest the approvals stand in for it, one entry each.
  if (entries.empty()) {
    for (const durablePendingApproval& a : batch.Approvals) {
      entries.push_back({a.ToolCallID, a.ToolName, a.Args, true});
    }
  }
  for (const durableApprovalManifestEntry& e : entries) {
    if (!e.ToolName.starts_with("mcp_")) continue;
    const durablePendingApproval* record = nullptr;
    for (const durablePendingApproval& a : batch.Approvals) {
      if (a.ToolCallID == e.ToolCallID) record = &a;
    }
    // A call that has a result, has begun or was decided with false no longer waits for its tool.
    // An undecided call, or an entry without an approval record, goes on to the checks below.
    if (record && (record->ResultRecordedAt != 0 || record->ExecutionStartedAt != 0 ||
                   (record->Decision && !*record->Decision))) {
      continue;
    }
    if (scopedApprovalBatchHasToolResult(batch.SessionDir, e.ToolCallID, batch)) continue;
    const std::shared_ptr<tools::Registry>& registry =
        agent_ ? agent_->ToolsRegistry() : std::shared_ptr<tools::Registry>();
    // One missing tool holds back the entire batch; so does having no agent, which leaves no
    // registry to ask.
    if (!registry || !registry->toolSnapshot(e.ToolName)) return false;
  }
  return true;
}

void Server::retryStartupApprovalRecovery(const Context& ctx) {
  Result<std::vector<durableApprovalBatch>> scanned =
      interactions_->scanReadyDurableApprovalBatches(sessionsDir_);
  if (!scanned.ok()) return;
  std::vector<durableApprovalBatch> waiting = std::move(*scanned);
  while (!waiting.empty()) {
    // The pause comes before the first attempt too, so a scanned batch starts here after 15
    // seconds at the earliest.
    if (SleepFor(ctx, kStartupRetryPeriod)) return;
    std::vector<durableApprovalBatch> kept;
    for (const durableApprovalBatch& batch : waiting) {
      if (ctx.Done()) return;
      // The scanned copy may be stale after the pause, so the later checks use this newly built
      // batch.
      Result<builtApprovalBatch> built =
          interactions_->durableApprovalBatchBarrier(batch.SessionDir, batch.Ref);
      if (!built.ok()) {
        kept.push_back(batch);
        continue;
      }
      // No longer being ready drops the batch for good, while an error keeps it for the next
      // round.
      if (!built->ready) continue;
      approvalRunDisposition run = approvalRecoveryRunDisposition(batch.Ref);
      if (run.err || run.busy || !approvalDependenciesReady(built->batch)) {
        kept.push_back(batch);
        continue;
      }
      auto [started, err] = claimAndStartDurableApprovalBatch(batch.SessionDir, batch.Ref);
      if (err || !started) kept.push_back(batch);
    }
    waiting = std::move(kept);
  }
}

Error Server::reconcileTerminalRunInteractions(const Context& ctx, std::string_view session_id) {
  if (!agent_) return NewError("terminal interaction recovery requires an agent");
  QUELT_ASSIGN_OR_RETURN(std::string folder, session::SessionDir(sessionsDir_, session_id));
  // A set, so a run with two approvals and a question is queried once.
  std::set<std::string> runs;
  {
    // Released before the questions' lock is taken, so this function holds neither lock during the
    // agent requests below.
    MutexLock lock(durableApprovalMu);
    QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingApproval> approvals,
                           interactions_->loadDurablePendingApprovals(folder));
    for (const durablePendingApproval& a : approvals) {
      if (a.CancelledAt == 0 && a.SessionID == session_id && !a.OpID.empty()) runs.insert(a.OpID);
    }
  }
  {
    MutexLock lock(durableAskUserMu);
    QUELT_ASSIGN_OR_RETURN(std::vector<durablePendingAskUser> questions,
                           interactions_->loadDurablePendingAskUsers(folder));
    for (const durablePendingAskUser& q : questions) {
      if (q.CancelledAt == 0 && q.SessionID == session_id && !q.OpID.empty()) runs.insert(q.OpID);
    }
  }
  for (const std::string& run_id : runs) {
    auto query = std::make_unique<protocol::OpGetRunState>();
    query->ID = nextOpID("terminal_interaction_state");
    query->SessionID = std::string(session_id);
    query->RunID = run_id;
    QUELT_ASSIGN_OR_RETURN(agent::EventPtr answer, agent_->Request(ctx, std::move(query)));
    const auto* state = dynamic_cast<const protocol::EventRunState*>(answer.get());
    if (!state) {
      return Errorf("cannot confirm terminal interaction owner: %s",
                    std::string(protocol::EventType(answer.get())));
    }
    const protocol::RunState& run = state->Run;
    const bool ended =
        run.State == "failed" || run.State == "cancelled" || run.State == "completed";
    // A "completed" run that still has ExecutionActive or CleanupPending set is left alone.
    if (run.RunID != run_id || run.ExecutionActive || run.CleanupPending || !ended) continue;
    auto stop = std::make_unique<protocol::OpInterrupt>();
    stop->ID = nextOpID("terminal_interaction_cleanup");
    stop->SessionID = std::string(session_id);
    stop->RunID = run_id;
    // An error here ends the loop, leaving the remaining runs unasked.
    QUELT_ASSIGN_OR_RETURN(agent::EventPtr stopped, agent_->Request(ctx, std::move(stop)));
    if (const auto* failed = dynamic_cast<const protocol::EventError*>(stopped.get())) {
      return Errorf("%s: %s", failed->Code, failed->Message);
    }
  }
  return Error();
}

}  // namespace quelt::appserver
