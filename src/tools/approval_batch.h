// Approval batches: the tool calls of one model answer that are shown to the user for approval
// together. The turn loop puts the batch into the request context and records it in the metadata
// of the stored assistant message ("approval_batch_id", "approval_batch_op_id",
// "approval_batch_manifest"), where runs and approvals find it again after a restart.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace quelt::tools {

struct ApprovalBatchToolCall {
  std::string ToolCallID;
  std::string ToolName;
  std::string Arguments;
  // Whether the registry said the call needs approval.
  bool ApprovalRequired = false;

  friend bool operator==(const ApprovalBatchToolCall&, const ApprovalBatchToolCall&) = default;
};
QUELT_JSON_RECORD(ApprovalBatchToolCall, (ToolCallID, "tool_call_id"), (ToolName, "tool_name"),
                  (Arguments, "arguments"), (ApprovalRequired, "approval_required"));

struct ApprovalBatchContext {
  std::string BatchID;
  // The operation id of the turn.
  std::string OpID;
  std::vector<ApprovalBatchToolCall> ToolCalls;

  friend bool operator==(const ApprovalBatchContext&, const ApprovalBatchContext&) = default;
};
QUELT_JSON_RECORD(ApprovalBatchContext, (BatchID, "batch_id"), (OpID, "op_id", kOmitEmpty),
                  (ToolCalls, "tool_calls"));

// Message metadata as the session store keeps it: each value is raw JSON.
using MessageMetadata = std::map<std::string, json::RawMessage>;

// Stores a copy of the batch.
Context WithApprovalBatchContext(const Context& ctx, ApprovalBatchContext batch);
// A copy of the stored batch and true, or an empty batch and false.
std::pair<ApprovalBatchContext, bool> ApprovalBatchContextFromContext(const Context& ctx);

// The text under "approval_batch_id", or empty (also when it is not a text).
std::string ApprovalBatchIDFromMetadata(const MessageMetadata& metadata);
// The calls under "approval_batch_manifest" and true when the entry decodes as a list of calls
// (an empty list or null included); else none and false.
std::pair<std::vector<ApprovalBatchToolCall>, bool> ApprovalBatchManifestFromMetadata(
    const MessageMetadata& metadata);
// The batch recorded in a message's metadata: its id (not trimmed) must be non-empty and the
// manifest present; "approval_batch_op_id" is empty when absent or not a text.
std::pair<ApprovalBatchContext, bool> ApprovalBatchContextFromMetadata(
    const MessageMetadata& metadata);

}  // namespace quelt::tools
