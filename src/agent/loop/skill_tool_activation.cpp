/*
 * Finds skill text in stored messages and activates the deferred tools it names. A caller passes
 * the text from skillTextInHistory to activateToolsNamedIn, which tests each catalog name with
 * containsIdentifier.
 */
#include "agent/loop/skill_tool_activation.h"

#include <vector>

#include "agent/loop/loop_config.h"
#include "agent/loop/tool_call_repair.h"
#include "tools/registry.h"

namespace quelt::agent {

namespace {

bool identifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool containsIdentifier(std::string_view text, std::string_view name) {
  // An empty name would otherwise match at the first position.
  if (name.empty()) return false;
  // A rejected match does not end the search. For "run" in "run_tests and run", the match at 0 is
  // followed by "_", so the search resumes at 1 and accepts the one at 14.
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    const bool open_before = at == 0 || !identifierByte(text[at - 1]);
    const bool open_after = end == text.size() || !identifierByte(text[end]);
    if (open_before && open_after) return true;
  }
  return false;
}

std::string skillTextInHistory(const provider::Message& m) {
  if (m.Role == "tool" && m.Name == "load_skill" && !toolMessageFailed(m)) return m.Content;
  if (m.Role == "user" && m.Content.find("<system-reminder>") != std::string::npos &&
      m.Content.find("<skill name=") != std::string::npos) {
    return m.Content;
  }
  return "";
}

void activateToolsNamedIn(const LoopConfig* cfg, tools::ToolNameSet* active,
                          std::string_view text) {
  if (cfg == nullptr || !cfg->Registry || active == nullptr || text.empty()) return;
  if (!cfg->Registry->ToolDeferralEnabled()) return;
  // Names are gathered before activation, because activating changes the set the catalog was
  // computed for.
  std::vector<std::string> named;
  for (const tools::DeferredToolInfo& info :
       cfg->Registry->DeferredToolCatalogForActiveExcept(active, false, nullptr)) {
    if (containsIdentifier(text, info.Name)) named.push_back(info.Name);
  }
  if (!named.empty()) cfg->Registry->ExpandDeferredActivations(active, named);
}

}  // namespace quelt::agent
