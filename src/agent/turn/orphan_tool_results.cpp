/*
 * Searches the history backwards for the last assistant message with tool calls, collects the ids
 * answered after it and appends a stopped result for each call left over.
 */
#include "agent/turn/orphan_tool_results.h"

#include <set>
#include <string>
#include <vector>

#include "base/log.h"

namespace quelt::agent {

void padOrphanToolResults(const Context& ctx, session::Session* session) {
  if (session == nullptr) return;
  Result<std::vector<provider::Message>> current = session->ReadMessages(ctx);
  if (!current.ok()) return;
  const std::vector<provider::Message>& messages = *current;
  // The size stands for "none found", since a real index is smaller.
  size_t last = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].Role == "assistant" && !messages[i].ToolCalls.empty()) {
      last = i;
      break;
    }
  }
  if (last == messages.size()) return;
  std::set<std::string, std::less<>> answered;
  for (size_t i = last + 1; i < messages.size(); ++i) {
    if (messages[i].Role == "tool" && !messages[i].ToolCallID.empty()) {
      answered.insert(messages[i].ToolCallID);
    }
  }
  // The loop walks the list read above, not the session's own, so the appends below do not disturb
  // it. A call without an id counts as unanswered, because empty ids are not collected.
  for (const provider::ToolCall& call : messages[last].ToolCalls) {
    if (answered.contains(call.ID)) continue;
    log::Warn("padding orphan tool_use", "toolCallID", call.ID, "tool", call.Function.Name);
    provider::Message padded;
    padded.Role = "tool";
    padded.ToolCallID = call.ID;
    padded.Name = call.Function.Name;
    padded.Content = std::string(kOrphanToolResultText);
    session->Append(ctx, std::move(padded)).IgnoreError();
  }
}

}  // namespace quelt::agent
