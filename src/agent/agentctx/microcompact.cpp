#include "agent/agentctx/microcompact.h"

#include <array>
#include <string>
#include <unordered_map>

#include "agent/agentctx/tool_pairs.h"
#include "base/json.h"
#include "provider/history_hygiene.h"

namespace quelt::agentctx {
namespace {

constexpr size_t kMinMessages = 9;
constexpr int64_t kProtectedTail = 8;
constexpr size_t kBulkyBytes = 100;

constexpr std::array<std::string_view, 9> kCompactableTools = {
    "read_file",  "write_file", "edit_file", "exec", "list_dir",
    "web_search", "web_fetch",  "search",    "grep"};

std::string clearedArguments(const std::string& tool) {
  Result<std::string> name = json::Marshal(tool);
  return "{\"_cleared\":true,\"tool\":" + (name.ok() ? *name : std::string("\"\"")) + "}";
}

}  // namespace

bool compactableTool(std::string_view name) {
  for (std::string_view t : kCompactableTools) {
    if (t == name) return true;
  }
  return false;
}

std::vector<provider::Message> ccMicrocompact(const std::vector<provider::Message>& messages) {
  if (messages.size() < kMinMessages) return messages;
  const int64_t cutoff =
      completeToolBoundary(messages, static_cast<int64_t>(messages.size()) - kProtectedTail);
  std::unordered_map<std::string, std::string> call_names;
  for (const provider::Message& m : messages) {
    for (const provider::ToolCall& call : m.ToolCalls) call_names[call.ID] = call.Function.Name;
  }
  std::vector<provider::Message> out = messages;
  for (int64_t i = 0; i < cutoff; ++i) {
    provider::Message& m = out[i];
    if (provider::HasSignedThinking(m)) continue;
    if (m.Role == "tool" && m.Content.size() > kBulkyBytes) {
      std::string name = m.Name;
      if (name.empty()) {
        auto it = call_names.find(m.ToolCallID);
        if (it != call_names.end()) name = it->second;
      }
      if (!compactableTool(name)) continue;
      provider::Message cleared;
      cleared.Role = "tool";
      cleared.Content = std::string(kClearedToolResult);
      cleared.ToolCallID = m.ToolCallID;
      cleared.Name = m.Name;
      cleared.ToolResultError = m.ToolResultError;
      m = std::move(cleared);
    } else if (m.Role == "assistant" && !m.ToolCalls.empty()) {
      bool bulky = false;
      for (const provider::ToolCall& call : m.ToolCalls) {
        bulky = bulky || (compactableTool(call.Function.Name) &&
                          call.Function.Arguments.size() > kBulkyBytes);
      }
      if (!bulky) continue;
      provider::InvalidateRaw(m);
      for (provider::ToolCall& call : m.ToolCalls) {
        if (compactableTool(call.Function.Name) && call.Function.Arguments.size() > kBulkyBytes) {
          call.Function.Arguments = clearedArguments(call.Function.Name);
        }
      }
    }
  }
  return out;
}

}  // namespace quelt::agentctx
