/*
 * Formats a sub-agent's system prompt in one step and flattens the parent's messages into labelled
 * text in one pass. Long tool results and call arguments are cut singly first, then the whole text
 * is cut once at the end.
 */
#include "agent/subagent/subagent_prompt.h"

#include "agent/loop/subagent_partial.h"
#include "agent/loop/tool_call_repair.h"
#include "agent/subagent/subagent_states.h"
#include "base/format.h"

namespace quelt::agent {
namespace {

constexpr std::string_view kScopeRule =
    "Scope: accept only a small, bounded task that can return a concrete conclusion in one "
    "assignment. If the assignment is too broad, say so without starting it, explain which part "
    "is too large, and suggest smaller tasks. Nested delegation may only narrow the assigned "
    "scope.";

}  // namespace

std::string buildSubAgentSystemPrompt(std::string_view base, std::string_view workspace,
                                      std::string_view language) {
  return Sprintf("%s\n\nWorking directory: %s\n\n%s\n\n%s", base, workspace,
                 subAgentResponseLanguageSection(language), kScopeRule);
}

std::string inheritParentContext(const std::vector<provider::Message>& messages) {
  constexpr size_t kLimit = 100000;
  std::string out;
  for (const provider::Message& m : messages) {
    // Checked before adding, so the message that crosses the limit goes in whole and is trimmed
    // after the loop: 99,000 bytes plus a 2,500-byte message is cut back to 100,000.
    if (out.size() > kLimit) break;
    if (m.Role == "user") {
      if (!m.Content.empty()) out += Sprintf("[User]\n%s\n\n", m.Content);
    } else if (m.Role == "tool") {
      std::string content = m.Content;
      // A result of exactly 3000 bytes stays whole; the marker comes on top of the limit.
      if (content.size() > 3000) content = cutAtCharBoundary(content, 3000) + "...[truncated]";
      out += Sprintf("[Tool Result: %s (%s)]\n%s\n\n", m.Name,
                     toolMessageFailed(m) ? "error" : "ok", content);
    } else if (m.Role == "assistant") {
      // A message with only tool calls has no text, so its label is left out but its calls are
      // still listed.
      if (!m.Content.empty()) out += Sprintf("[Assistant]\n%s\n", m.Content);
      for (const provider::ToolCall& c : m.ToolCalls) {
        std::string args = c.Function.Arguments;
        if (args.size() > 2000) args = cutAtCharBoundary(args, 2000) + "...";
        out += Sprintf("[Tool Call: %s]\n%s\n", c.Function.Name, args);
      }
      out += "\n";
    }
  }
  if (out.size() > kLimit) {
    out = cutAtCharBoundary(out, kLimit) + "\n...[context truncated due to length]";
  }
  return out;
}

}  // namespace quelt::agent
