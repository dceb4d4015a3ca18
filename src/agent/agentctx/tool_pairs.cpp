/*
 * Matches tool calls with their results by id, first to find a place where a history can be cut
 * and then to rebuild a history whose pairs were broken; neither function changes its input.
 */
#include "agent/agentctx/tool_pairs.h"

#include <string>
#include <unordered_set>

namespace quelt::agentctx {

int64_t completeToolBoundary(const std::vector<provider::Message>& messages, int64_t cutoff) {
  if (cutoff <= 0) return cutoff;
  std::unordered_set<std::string> pending;
  int64_t batch_start = 0;
  const int64_t n = static_cast<int64_t>(messages.size());
  for (int64_t i = 0; i < cutoff && i < n; ++i) {
    const provider::Message& m = messages[i];
    if (m.Role == "assistant" && !m.ToolCalls.empty()) {
      // The start moves only when nothing is open, so a batch that begins inside another keeps the
      // earlier start: with A opened at 0 and still unanswered and B opened at 2, a cutoff of 5
      // gives 0.
      if (pending.empty()) batch_start = i;
      for (const provider::ToolCall& call : m.ToolCalls) pending.insert(call.ID);
    } else if (m.Role == "tool") {
      pending.erase(m.ToolCallID);
    }
  }
  return pending.empty() ? cutoff : batch_start;
}

std::vector<provider::Message> fixOrphanPairsInMessages(
    const std::vector<provider::Message>& messages) {
  std::unordered_set<std::string> calls;
  std::unordered_set<std::string> answered;
  // Ids are gathered over the whole list first, because whether a call needs a placeholder depends
  // on results that come after it.
  for (const provider::Message& m : messages) {
    for (const provider::ToolCall& call : m.ToolCalls) calls.insert(call.ID);
    if (m.Role == "tool" && !m.ToolCallID.empty()) answered.insert(m.ToolCallID);
  }
  std::vector<provider::Message> out;
  out.reserve(messages.size());
  for (const provider::Message& m : messages) {
    if (m.Role == "tool" && !m.ToolCallID.empty() && !calls.contains(m.ToolCallID)) continue;
    out.push_back(m);
    if (m.Role != "assistant") continue;
    for (const provider::ToolCall& call : m.ToolCalls) {
      if (answered.contains(call.ID)) continue;
      provider::Message placeholder;
      placeholder.Role = "tool";
      placeholder.ToolCallID = call.ID;
      placeholder.Name = call.Function.Name;
      placeholder.Content = std::string(kOrphanCallPlaceholder);
      out.push_back(std::move(placeholder));
    }
  }
  return out;
}

}  // namespace quelt::agentctx
