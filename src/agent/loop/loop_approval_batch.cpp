/*
 * Gives each batch of tool calls an ID and a per-call record of whether approval is needed, and
 * closes the batches that made a sub-agent run wait for the user. A shared scope travels in the
 * context: building a batch adds its ID there if some call waits, and finishing the scope hands
 * the collected IDs to the run's lifecycle. The scope must therefore be in the context before
 * batches are built.
 */
#include "agent/loop/loop_approval_batch.h"

#include <atomic>
#include <utility>

#include "agent/events/events.h"
#include "agent/loop/loop_config.h"
#include "agent/loop/tool_call_run.h"
#include "agent/run/run_execution.h"
#include "base/crypto.h"
#include "base/time.h"
#include "tools/registry.h"

namespace quelt::agent {

namespace {

// Only the address serves as the context key; the value 0 is never read.
const int subagentApprovalScopeKey = 0;

std::atomic<uint64_t> approvalBatchFallbackSeq{0};

}  // namespace

void subagentApprovalScope::add(std::string batch_id) {
  MutexLock lock(mu_);
  batchIDs_.push_back(std::move(batch_id));
}

// Returns a copy made under the lock, so callers can walk it while other threads add.
std::vector<std::string> subagentApprovalScope::batchIDs() const {
  MutexLock lock(mu_);
  return batchIDs_;
}

Context contextWithSubagentApprovalScope(const Context& ctx,
                                         std::shared_ptr<subagentApprovalScope> scope) {
  return WithValue(ctx, &subagentApprovalScopeKey, std::move(scope));
}

std::shared_ptr<subagentApprovalScope> subagentApprovalScopeFromContext(const Context& ctx) {
  const auto* scope =
      ctx.ValueAs<std::shared_ptr<subagentApprovalScope>>(&subagentApprovalScopeKey);
  return scope ? *scope : nullptr;
}

Error finishSubagentApprovalScope(const Context& ctx) {
  std::shared_ptr<subagentApprovalScope> scope = subagentApprovalScopeFromContext(ctx);
  if (!scope) return Error();
  std::vector<std::string> batches = scope->batchIDs();
  const runExecutionContext* rec = runExecutionFromContext(ctx);
  // Nothing to close, or no complete run to close it in, counts as success.
  if (batches.empty() || rec == nullptr || !rec->lifecycle || !rec->turn || rec->sid.empty()) {
    return Error();
  }
  return rec->lifecycle->With(Error(), [&](RunLifecycle& lifecycle) {
    return lifecycle.finishSubagentApprovals(rec->sid, rec->turn, batches);
  });
}

std::string newApprovalBatchID() {
  Result<std::string> hex = ReadRandomHex(16);
  if (hex.ok()) return "approval_batch_" + *hex;
  // Without random bytes, the counter keeps IDs distinct within the process even when two clock
  // readings match; the first suffix is 1.
  return "approval_batch_" + std::to_string(Time::Now().UnixNano()) + "_" +
         std::to_string(approvalBatchFallbackSeq.fetch_add(1) + 1);
}

tools::ApprovalBatchContext newApprovalBatchContext(const Context& ctx, const LoopConfig& cfg,
                                                    const std::vector<provider::ToolCall>& calls) {
  tools::ApprovalBatchContext batch;
  // Approval is judged under the plan-mode constraint, which stays confined to this check.
  const Context check_ctx =
      tools::WithTaskExecutionConstraint(ctx, planModeTaskConstraint(cfg.PlanMode));
  bool waits_for_user = false;
  for (const provider::ToolCall& call : calls) {
    tools::ApprovalBatchToolCall entry{.ToolCallID = call.ID,
                                       .ToolName = call.Function.Name,
                                       .Arguments = call.Function.Arguments};
    if (cfg.Registry) {
      entry.ApprovalRequired =
          cfg.Registry->RequiresApproval(check_ctx, call.Function.Name, call.Function.Arguments);
    }
    // A question to the user holds up the batch even when it needs no approval.
    if (entry.ApprovalRequired || entry.ToolName == "ask_user") waits_for_user = true;
    batch.ToolCalls.push_back(std::move(entry));
  }
  batch.BatchID = newApprovalBatchID();
  if (waits_for_user) {
    if (auto scope = subagentApprovalScopeFromContext(ctx)) scope->add(batch.BatchID);
  }
  batch.OpID = OpIDFromContext(ctx);
  return batch;
}

}  // namespace quelt::agent
