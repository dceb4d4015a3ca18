/*
 * Cuts the size of a history by swapping old bulky tool results and call arguments for short
 * placeholders, keeping the number and order of messages. ccMicrocompactIfChanged finds the
 * protected tail, lets clearingOf classify each message before it, and copies the list only once
 * there is something to change. ccMicrocompact wraps it for callers that need a list either way.
 */
#include "agent/agentctx/microcompact.h"

#include <array>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/agentctx/tool_pairs.h"
#include "base/json.h"
#include "provider/history_hygiene.h"

namespace quelt::agentctx {
namespace {

// One more than the protected tail: with 8 messages or fewer nothing lies before it, and from 9 on
// the cutoff passed to completeToolBoundary is at least 1.
constexpr size_t kMinMessages = 9;
constexpr int64_t kProtectedTail = 8;
constexpr size_t kBulkyBytes = 100;

constexpr std::array<std::string_view, 9> kCompactableTools = {
    "read_file",  "write_file", "edit_file", "exec", "list_dir",
    "web_search", "web_fetch",  "search",    "grep"};

std::string clearedArguments(const std::string& tool) {
  // Marshalling quotes and escapes the name, so the arguments remain valid JSON. For the longest
  // listed names the result is 37 bytes, below kBulkyBytes, so a second pass leaves it alone.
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

namespace {

bool bulkyCompactableCall(const provider::ToolCall& call) {
  return compactableTool(call.Function.Name) && call.Function.Arguments.size() > kBulkyBytes;
}

// What microcompaction does to one message before the protected tail.
enum class clearing { kNone, kResult, kArguments };

clearing clearingOf(const provider::Message& m,
                    const std::unordered_map<std::string, std::string>& call_names) {
  if (m.Role == "tool" && m.Content.size() > kBulkyBytes) {
    std::string_view name = m.Name;
    // A result without a name takes it from the call with the same ID. If no call matches, the
    // name stays empty and the result is kept.
    if (name.empty()) {
      auto it = call_names.find(m.ToolCallID);
      if (it != call_names.end()) name = it->second;
    }
    if (!compactableTool(name)) return clearing::kNone;
  } else if (m.Role == "assistant") {
    bool bulky = false;
    for (const provider::ToolCall& call : m.ToolCalls) bulky = bulky || bulkyCompactableCall(call);
    if (!bulky) return clearing::kNone;
  } else {
    return clearing::kNone;
  }
  // Checked last: it parses the raw payload, and only messages that would change need it.
  if (provider::HasSignedThinking(m)) return clearing::kNone;
  return m.Role == "tool" ? clearing::kResult : clearing::kArguments;
}

}  // namespace

std::optional<std::vector<provider::Message>> ccMicrocompactIfChanged(
    const std::vector<provider::Message>& messages) {
  if (messages.size() < kMinMessages) return std::nullopt;
  const int64_t cutoff =
      completeToolBoundary(messages, static_cast<int64_t>(messages.size()) - kProtectedTail);
  std::unordered_map<std::string, std::string> call_names;
  for (const provider::Message& m : messages) {
    // The whole list is scanned, tail included. If an ID occurs twice, the later call's name wins.
    for (const provider::ToolCall& call : m.ToolCalls) call_names[call.ID] = call.Function.Name;
  }
  std::vector<std::pair<int64_t, clearing>> changes;
  for (int64_t i = 0; i < cutoff; ++i) {
    clearing c = clearingOf(messages[i], call_names);
    if (c != clearing::kNone) changes.emplace_back(i, c);
  }
  if (changes.empty()) return std::nullopt;
  std::vector<provider::Message> out = messages;
  for (auto [i, c] : changes) {
    provider::Message& m = out[i];
    if (c == clearing::kResult) {
      // Building a fresh message also drops content parts, the timestamp and other data of the old
      // result. The call ID must survive, since it ties the result to its call.
      provider::Message cleared;
      cleared.Role = "tool";
      cleared.Content = std::string(kClearedToolResult);
      cleared.ToolCallID = m.ToolCallID;
      cleared.Name = m.Name;
      cleared.ToolResultError = m.ToolResultError;
      m = std::move(cleared);
      continue;
    }
    // The raw payload would still hold the long arguments, so it is dropped before they are
    // replaced. Small or unlisted calls in the same batch keep theirs.
    provider::InvalidateRaw(m);
    for (provider::ToolCall& call : m.ToolCalls) {
      if (bulkyCompactableCall(call))
        call.Function.Arguments = clearedArguments(call.Function.Name);
    }
  }
  return out;
}

std::vector<provider::Message> ccMicrocompact(const std::vector<provider::Message>& messages) {
  std::optional<std::vector<provider::Message>> changed = ccMicrocompactIfChanged(messages);
  return changed ? std::move(*changed) : messages;
}

}  // namespace quelt::agentctx
