// The approval batch of one model reply: the id that ties the reply's tool calls together for
// approval and resume, the operation that produced them, and the manifest saying which call
// needs the user's approval. The turn loop stores the three in the reply's metadata and in the
// tools' context before the batch runs; a sub-agent run also collects the ids of its batches that
// wait for the user in its approval scope, which the sub-agent runner settles when the run ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "provider/message.h"
#include "tools/approval_batch.h"

namespace quelt::agent {

struct LoopConfig;

// The batch ids of one sub-agent run that asked the user something. Put into the context of the
// run by the sub-agent runner; the run's loop adds to it from its own task, the runner reads it
// when the run has ended.
class subagentApprovalScope {
 public:
  void add(std::string batch_id) QUELT_EXCLUDES(mu_);
  std::vector<std::string> batchIDs() const QUELT_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::string> batchIDs_ QUELT_GUARDED_BY(mu_);
};

Context contextWithSubagentApprovalScope(const Context& ctx,
                                         std::shared_ptr<subagentApprovalScope> scope);
// Null outside a sub-agent run.
std::shared_ptr<subagentApprovalScope> subagentApprovalScopeFromContext(const Context& ctx);

// Finishes the interactions a sub-agent run left open: the batches of the context's approval
// scope are handed, with the run of the context's execution record, to the hosting server's
// finaliser. No error without a scope holding batches, without a run, or without a finaliser; a
// failure also leaves the parent run awaiting recovery and cancels it.
Error finishSubagentApprovalScope(const Context& ctx);

// "approval_batch_" and 32 lower-case hex digits from the cryptographic random source; when the
// source fails, "approval_batch_<unix nanoseconds>_<n>" with a process-wide counter starting at 1.
std::string newApprovalBatchID();

// The batch id, the operation id of the context ("" when none) and one manifest entry per call in
// call order, each saying whether the registry would ask for approval under the plan-mode
// constraint of the configuration. A batch that waits for the user (an approval or "ask_user") is
// added once to the context's sub-agent approval scope.
tools::ApprovalBatchContext newApprovalBatchContext(const Context& ctx, const LoopConfig& cfg,
                                                    const std::vector<provider::ToolCall>& calls);

}  // namespace quelt::agent
