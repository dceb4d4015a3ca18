// approval_recovery: how a decided approval batch becomes the continuation of its run, once, also
// after a restart.
//
// A ready batch (every approval decided) is claimed inside the process, the agent is asked for its
// run's state, a continuation that already happened before a restart is recognised from the
// transcript, the answers of the batch's ask_user calls are collected, and the decided calls are
// handed to the agent's batch resume, whose hooks stamp each step in the durable record. The
// claim keeps the recovery pass, the idle waiter, the start-up retry and the answer routes from
// continuing one batch twice; the stamps say how far a batch had got when the process died.
//
// The same transcript rules find orphan batches at start-up: an assistant message that asked for
// approvals whose records were never written, or lost.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "frontend/appserver/interactions.h"
#include "provider/message.h"
#include "tools/approval_batch.h"

namespace quelt::appserver {

// The answer of one ask_user call of a batch, handed to the resume with the decisions.
struct recoveredAskUserResult {
  std::string ToolCallID;
  std::string Content;
};

// What the agent says of a batch's run: still executing (or another run is current), over, or
// neither; or an error.
struct approvalRunDisposition {
  bool busy = false;
  bool terminal = false;
  Error err;
};

// A batch found at the end of a transcript without its durable records.
struct orphanApprovalBatch {
  std::string BatchID;
  std::string OpID;
  std::vector<tools::ApprovalBatchToolCall> ToolCalls;
  int64_t CreatedAt = 0;
};

// An approval of the hosted service lapses this long after it was asked (inclusive).
inline constexpr int64_t kApprovalExpiryMillis = 300000;
// Undecided, not cancelled, with a creation time, asked at least the limit ago, in web mode.
bool durableApprovalExpirable(bool web_mode, int64_t now_ms, const durablePendingApproval& r);
// What a late answer gets: 200 unless the record has expired; then 410 with its own token, else
// 403 (also when either token is empty).
int expiredApprovalStatus(bool web_mode, std::string_view token, int64_t now_ms,
                          const durablePendingApproval& record);

// Whether m is the assistant message that carries batch: same batch id, and a tool-call list
// equal to the manifest entry by entry (arguments compared trimmed).
bool isApprovalBatchAnchor(const provider::Message& m, const durableApprovalBatch& batch);

// The orphan batch of one message list: the last assistant message's batch, when it has an
// approval-required call without a result after it.
std::pair<orphanApprovalBatch, bool> orphanApprovalBatchFromMessages(
    const std::vector<provider::Message>& messages);
// Whether a message list shows the batch answered: an assistant message, or a result of one of its
// approval-required calls, after its last message.
bool approvalBatchResolvedInMessages(const std::vector<provider::Message>& messages,
                                     const std::string& batch_id,
                                     const std::vector<tools::ApprovalBatchToolCall>& calls);

}  // namespace quelt::appserver
