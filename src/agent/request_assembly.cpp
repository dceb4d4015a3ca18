/*
 * Builds the list of messages sent to the model for one call. System prompt, agent instructions,
 * runtime instructions and the plan-mode text come first, then the projected history, then those
 * reminders that are not kept in history. The image strip and the image budget run over the joined
 * list, so they cover instructions and reminders too, and cache marks go on last because they
 * depend on final positions. prepareMessagesForCall wraps the build and also hands back the
 * reminders it added, while refreshRuntimeAgentInstructions fills the config field that later
 * builds read.
 */
#include "agent/request_assembly.h"

#include "agent/agentctx/agent_instructions.h"
#include "agent/diff_summaries.h"
#include "agent/image_describer.h"
#include "agent/image_request_budget.h"
#include "agent/persistent_reminders.h"
#include "agent/plan_mode_instructions.h"
#include "base/strings.h"
#include "provider/anthropic.h"
#include "provider/history_hygiene.h"
#include "provider/openai.h"
#include "tools/context_values.h"
#include "tools/project_agents_reader.h"

namespace quelt::agent {
namespace {

bool IsAnthropic(const LoopConfig& cfg) {
  return dynamic_cast<const provider::AnthropicProvider*>(cfg.Provider.get()) != nullptr;
}

// The history as the provider's protocol carries it, diffs condensed and settled images left out.
std::vector<provider::Message> ProjectedHistory(const LoopConfig& cfg,
                                                const std::vector<provider::Message>& messages) {
  std::vector<provider::Message> condensed = summarizeToolDiffs(messages);
  // The cut may carry no list of its own; Or then falls back to condensed, so both locals must
  // outlive the history reference.
  imageCut settled = omitSettledToolImages(condensed);
  const std::vector<provider::Message>& history = settled.Or(condensed);
  const provider::Provider* p = cfg.Provider.get();
  if (dynamic_cast<const provider::OpenAIProvider*>(p) != nullptr) {
    return provider::ProjectMessagesForProtocol(history, provider::kProtocolOpenAIChatCompletions);
  }
  if (dynamic_cast<const provider::AnthropicProvider*>(p) != nullptr) {
    return provider::ProjectMessagesForProtocol(history, provider::kProtocolAnthropicMessages);
  }
  // Neither protocol matched, so the list goes out unprojected.
  if (settled.messages.has_value()) return std::move(*settled.messages);
  return condensed;
}

// A tool result can carry a mark even when empty, an assistant message cannot, and a user or
// system message needs non-blank text or at least one content part.
bool CanCarryBreakpoint(const provider::Message& m) {
  if (m.Role == "tool") return true;
  if (m.Role != "user" && m.Role != "system") return false;
  return !TrimSpace(m.Content).empty() || !m.ContentParts.empty();
}

void Mark(provider::Message& m) { m.CacheControl = provider::CacheControl{.Type = "ephemeral"}; }

}  // namespace

std::vector<provider::Message> buildMessagesForCall(
    const LoopConfig& cfg, const std::vector<provider::Message>& messages) {
  std::vector<provider::Message> list;
  list.reserve(messages.size() + 3);
  if (cfg.BuildSystemPrompt) {
    if (std::string prompt = cfg.BuildSystemPrompt(); !prompt.empty()) {
      list.push_back(provider::Message{.Role = "system", .Content = std::move(prompt)});
    }
  }
  if (cfg.BuildAgentInstructions) {
    for (provider::Message& m : cfg.BuildAgentInstructions()) list.push_back(std::move(m));
  }
  list.insert(list.end(), cfg.runtimeAgentInstructions.begin(), cfg.runtimeAgentInstructions.end());
  if (cfg.PlanMode) {
    list.push_back(
        provider::Message{.Role = "system", .Content = std::string(planModeInstructions)});
  }
  std::vector<provider::Message> history = ProjectedHistory(cfg, messages);
  list.insert(list.end(), std::make_move_iterator(history.begin()),
              std::make_move_iterator(history.end()));
  // Reminders are worked out from the raw messages, not the projected list. In the other mode they
  // are already part of messages, and adding them here would send them twice.
  if (!cfg.remindersInHistory) {
    for (keyedReminder& r : persistentReminders(cfg, messages)) {
      list.push_back(std::move(r.message));
    }
  }
  std::optional<bool> supports_images;
  // Left unset without SSH capabilities, which keeps "not stated" apart from "no image input".
  if (cfg.SSHExecutionCapabilities.has_value()) {
    supports_images = cfg.SSHExecutionCapabilities->SupportsImageInput;
  }
  StrippedMessages stripped = stripImagesForTextModel(cfg.Model, list, supports_images);
  if (stripped.removed) list = std::move(stripped.messages);
  // Runs after the strip, so images already removed do not use up the budget.
  imageCut budgeted = applyImageRequestBudget(
      list, cfg.requestTooLarge ? strictImageRequestBudget : defaultImageRequestBudget);
  if (budgeted.messages.has_value()) list = std::move(*budgeted.messages);
  if (IsAnthropic(cfg) && cfg.remindersInHistory) markAnthropicCacheBreakpoints(list, list.size());
  return list;
}

std::pair<std::vector<provider::Message>, std::vector<provider::Message>> prepareMessagesForCall(
    const LoopConfig& cfg, const std::vector<provider::Message>& messages) {
  if (!cfg.remindersInHistory) return {buildMessagesForCall(cfg, messages), {}};
  std::vector<provider::Message> pending = pendingReminders(cfg, messages);
  if (pending.empty()) return {buildMessagesForCall(cfg, messages), {}};
  std::vector<provider::Message> with_reminders;
  with_reminders.reserve(messages.size() + pending.size());
  with_reminders.insert(with_reminders.end(), messages.begin(), messages.end());
  with_reminders.insert(with_reminders.end(), pending.begin(), pending.end());
  // The build is evaluated first and works on copies, so moving pending out afterwards is fine.
  // The caller's messages stay unchanged; the second list tells it what was added.
  return {buildMessagesForCall(cfg, with_reminders), std::move(pending)};
}

Error refreshRuntimeAgentInstructions(const Context& ctx, LoopConfig& cfg) {
  // Cleared before anything can return, so a failed read, a missing reader or an empty block
  // leaves no instructions from an earlier refresh.
  cfg.runtimeAgentInstructions.clear();
  std::shared_ptr<tools::SandboxWorkspace> workspace = tools::SandboxWorkspaceFromContext(ctx);
  auto* reader = dynamic_cast<tools::ProjectAgentsReader*>(workspace.get());
  if (reader == nullptr) return {};
  auto [file, err] = reader->ReadProjectAgents(ctx);
  if (err) return err;
  std::string block = agentctx::cloudProjectAgentInstruction(file.content, file.root);
  if (block.empty()) return {};
  cfg.runtimeAgentInstructions.push_back(
      provider::Message{.Role = "user", .Content = std::move(block)});
  return {};
}

// Sets at most three marks within the first history_end messages: the last system message, the
// newest later message that can carry one, and the message before the nearest preceding assistant
// message. For system, user, assistant, tool the marks fall on 0, 3 and 1.
void markAnthropicCacheBreakpoints(std::vector<provider::Message>& list, size_t history_end) {
  history_end = std::min(history_end, list.size());
  // Signed positions: -1 stands for "no system message".
  std::ptrdiff_t last_system = -1;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(history_end) - 1; i >= 0; --i) {
    if (list[static_cast<size_t>(i)].Role == "system") {
      last_system = i;
      break;
    }
  }
  if (last_system >= 0 && CanCarryBreakpoint(list[static_cast<size_t>(last_system)])) {
    Mark(list[static_cast<size_t>(last_system)]);
  }
  std::ptrdiff_t newest = -1;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(history_end) - 1; i > last_system; --i) {
    if (CanCarryBreakpoint(list[static_cast<size_t>(i)])) {
      newest = i;
      break;
    }
  }
  if (newest < 0) return;
  Mark(list[static_cast<size_t>(newest)]);
  // Only the nearest assistant message is tried. If another assistant message stands right before
  // it, no third mark is set.
  for (std::ptrdiff_t k = newest - 1; k > last_system; --k) {
    if (list[static_cast<size_t>(k)].Role != "assistant") continue;
    if (k - 1 > last_system && CanCarryBreakpoint(list[static_cast<size_t>(k - 1)])) {
      Mark(list[static_cast<size_t>(k - 1)]);
    }
    return;
  }
}

}  // namespace quelt::agent
