// Continuation evidence: whether a stored transcript shows that an approval batch was already
// continued (its tool results are there and the model answered after them), so that the approval
// recovery continues a decided batch at most once.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quelt::session {

// One call of an approval batch, as the approval store keeps it.
struct ContinuationCall {
  std::string ToolCallID;
  std::string ToolName;
  std::string Args;  // the raw JSON arguments
  bool ApprovalRequired = false;

  friend bool operator==(const ContinuationCall&, const ContinuationCall&) = default;
};
QUELT_JSON_RECORD(ContinuationCall, (ToolCallID, "tool_call_id"), (ToolName, "tool_name"),
                  (Args, "args"), (ApprovalRequired, "approval_required"));

struct ContinuationEvidence {
  // Calls of the batch with a tool result after the latest matching assistant message (anywhere,
  // in results-only mode).
  std::set<std::string> ToolResults;
  // An assistant message follows the batch's assistant message.
  bool AssistantAfter = false;
};

// Scans a transcript of JSON messages (JSON Lines as the session store writes them). The batch ID
// may be empty; with no batch ID and calls that all lack a tool name, results count wherever they
// appear and the scan stops once all are present. A value that does not decode ends the scan with
// the evidence gathered so far and the decoder's error.
std::pair<ContinuationEvidence, Error> ReadContinuationEvidence(
    std::string_view transcript, std::string_view batch_id,
    const std::vector<ContinuationCall>& calls);

}  // namespace quelt::session
