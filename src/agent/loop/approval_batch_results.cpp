/*
 * Pairs call ids with tool messages in one forward scan, filtered by the batch's ids.
 */
#include "agent/loop/approval_batch_results.h"

#include <set>

namespace quelt::agent {

std::map<std::string, const provider::Message*> existingApprovalBatchResults(
    const std::vector<provider::Message>& messages, size_t position,
    const std::vector<provider::ToolCall>& calls) {
  std::map<std::string, const provider::Message*> out;
  std::set<std::string_view> ids;
  for (const provider::ToolCall& c : calls) ids.insert(c.ID);
  for (size_t i = position + 1; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    if (m.Role == "assistant") break;
    if (m.Role != "tool" || !ids.contains(m.ToolCallID)) continue;
    // emplace leaves an existing entry alone, so when two tool messages answer one id, the earlier
    // stays.
    out.emplace(m.ToolCallID, &m);
  }
  return out;
}

}  // namespace quelt::agent
