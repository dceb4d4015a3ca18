/*
 * Turns the stored conversation into the message list sent to the provider. assembleRequest works
 * on a private copy: instructions first, then the history, condensed and fitted to the provider's
 * protocol, then reminders, with image limits and Anthropic cache marks applied to the joined
 * list. With remindersInHistory off, reminders are worked out anew for each request; with it on,
 * pending ones are appended to the history copy and handed back by prepareMessagesForCall.
 * refreshRuntimeAgentInstructions has to run before a build for its project instructions to be
 * included.
 */
#include "agent/loop/request_assembly.h"

#include "agent/agentctx/agent_instructions.h"
#include "agent/loop/diff_summaries.h"
#include "agent/loop/persistent_reminders.h"
#include "agent/loop/plan_mode_instructions.h"
#include "agent/turn/image_describer.h"
#include "agent/turn/image_request_budget.h"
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
// Takes its own copy of the history, which it condenses in place.
std::vector<provider::Message> ProjectedHistory(const LoopConfig& cfg,
                                                std::vector<provider::Message> history) {
  std::vector<provider::Message> condensed = summarizeToolDiffs(std::move(history));
  ImageCut settled = omitSettledToolImages(condensed);
  // kept may refer to either list above, so neither can be moved from until the projection has
  // returned.
  const std::vector<provider::Message>& kept = settled.Or(condensed);
  const provider::Provider* p = cfg.Provider.get();
  if (dynamic_cast<const provider::OpenAIProvider*>(p) != nullptr) {
    return provider::ProjectMessagesForProtocol(kept, provider::kProtocolOpenAIChatCompletions);
  }
  if (dynamic_cast<const provider::AnthropicProvider*>(p) != nullptr) {
    return provider::ProjectMessagesForProtocol(kept, provider::kProtocolAnthropicMessages);
  }
  // Other providers get the list without projection, and here the locals are no longer needed and
  // can be given away.
  if (settled.messages.has_value()) return std::move(*settled.messages);
  return condensed;
}

bool CanCarryBreakpoint(const provider::Message& m) {
  // A tool result can take the mark whatever its content. User and system messages need text or a
  // part, since Anthropic does not accept a cache mark on empty text. Assistant messages are ruled
  // out.
  if (m.Role == "tool") return true;
  if (m.Role != "user" && m.Role != "system") return false;
  return !TrimSpace(m.Content).empty() || !m.ContentParts.empty();
}

// Whether any message of the list carries an image part; without one, neither the text-model
// stripping nor the image budget can change the request, and the list need not be copied.
bool HasImageParts(const std::vector<provider::Message>& list) {
  for (const provider::Message& m : list) {
    for (const provider::ContentPart& p : m.ContentParts) {
      if (isRequestImagePart(p)) return true;
    }
    // Tool results keep their images in a list of their own; looking at ContentParts alone would
    // let those images skip the budget.
    for (const provider::ContentPart& p : m.ToolResultParts) {
      if (isRequestImagePart(p)) return true;
    }
  }
  return false;
}

void Mark(provider::Message& m) { m.CacheControl = provider::CacheControl{.Type = "ephemeral"}; }

// The request over history, a private copy of the conversation that the assembly may consume.
std::vector<provider::Message> assembleRequest(const LoopConfig& cfg,
                                               std::vector<provider::Message> history) {
  std::vector<provider::Message> list;
  // The 3 is spare room for leading messages, not a limit; with more of them the vector grows.
  list.reserve(history.size() + 3);
  if (cfg.BuildSystemPrompt) {
    if (std::string prompt = cfg.BuildSystemPrompt(); !prompt.empty()) {
      list.push_back(provider::Message{.Role = "system", .Content = std::move(prompt)});
    }
  }
  if (cfg.BuildAgentInstructions) {
    for (provider::Message& m : cfg.BuildAgentInstructions()) list.push_back(std::move(m));
  }
  // Copied, not moved, because cfg keeps them for later requests.
  list.insert(list.end(), cfg.runtimeAgentInstructions.begin(), cfg.runtimeAgentInstructions.end());
  if (cfg.PlanMode) {
    list.push_back(
        provider::Message{.Role = "system", .Content = std::string(planModeInstructions)});
  }
  // The reminders are worked out from the history as it is, before it is condensed.
  std::vector<keyedReminder> reminders;
  // With remindersInHistory on, the reminders are part of the history already, and adding them
  // here would send them twice.
  if (!cfg.remindersInHistory) reminders = persistentReminders(cfg, history);
  std::vector<provider::Message> projected = ProjectedHistory(cfg, std::move(history));
  list.insert(list.end(), std::make_move_iterator(projected.begin()),
              std::make_move_iterator(projected.end()));
  for (keyedReminder& r : reminders) list.push_back(std::move(r.message));
  if (HasImageParts(list)) {
    // Unset is not the same as false: without known capabilities, stripImagesForTextModel has just
    // the model name to go by.
    std::optional<bool> supports_images;
    if (cfg.SSHExecutionCapabilities.has_value()) {
      supports_images = cfg.SSHExecutionCapabilities->SupportsImageInput;
    }
    // Stripping comes before the budget, so images that are dropped anyway do not use it up.
    StrippedMessages stripped = stripImagesForTextModel(cfg.Model, list, supports_images);
    if (stripped.removed) list = std::move(stripped.messages);
    ImageCut budgeted = applyImageRequestBudget(
        list, cfg.requestTooLarge ? strictImageRequestBudget : defaultImageRequestBudget);
    if (budgeted.messages.has_value()) list = std::move(*budgeted.messages);
  }
  // Marks go on last, as the steps above may replace the list. They depend on remindersInHistory
  // because reminders worked out for each request would sit at the end and disturb the stable
  // prefix that caching relies on.
  if (IsAnthropic(cfg) && cfg.remindersInHistory) markAnthropicCacheBreakpoints(list, list.size());
  return list;
}

}  // namespace

std::vector<provider::Message> buildMessagesForCall(
    const LoopConfig& cfg, const std::vector<provider::Message>& messages) {
  return assembleRequest(cfg, messages);
}

// The second list holds the reminders that the request carries and the history does not have yet,
// for the caller to record. It is empty when remindersInHistory is off.
std::pair<std::vector<provider::Message>, std::vector<provider::Message>> prepareMessagesForCall(
    const LoopConfig& cfg, const std::vector<provider::Message>& messages) {
  if (!cfg.remindersInHistory) return {buildMessagesForCall(cfg, messages), {}};
  std::vector<provider::Message> pending = pendingReminders(cfg, messages);
  std::vector<provider::Message> request = buildMessagesWithPending(cfg, messages, pending);
  return {std::move(request), std::move(pending)};
}

std::vector<provider::Message> buildMessagesWithPending(
    const LoopConfig& cfg, const std::vector<provider::Message>& messages,
    const std::vector<provider::Message>& pending) {
  if (pending.empty()) return buildMessagesForCall(cfg, messages);
  // A new list: the caller's history and its spare capacity are never written.
  std::vector<provider::Message> with_reminders;
  with_reminders.reserve(messages.size() + pending.size());
  with_reminders.insert(with_reminders.end(), messages.begin(), messages.end());
  with_reminders.insert(with_reminders.end(), pending.begin(), pending.end());
  // From here on the pending reminders count as history, so they go through the same projection
  // and can take the newest cache mark.
  return assembleRequest(cfg, std::move(with_reminders));
}

Error refreshRuntimeAgentInstructions(const Context& ctx, LoopConfig& cfg) {
  // Cleared before anything can fail, so an error or a missing workspace leaves no instructions
  // from an earlier refresh.
  cfg.runtimeAgentInstructions.clear();
  std::shared_ptr<tools::SandboxWorkspace> workspace = tools::SandboxWorkspaceFromContext(ctx);
  auto* reader = dynamic_cast<tools::ProjectAgentsReader*>(workspace.get());
  // Casting a null pointer gives null, so a missing workspace and one that cannot read project
  // files both end here, without an error.
  if (reader == nullptr) return {};
  auto [file, err] = reader->ReadProjectAgents(ctx);
  if (err) return err;
  std::string block = agentctx::cloudProjectAgentInstruction(file.content, file.root);
  if (block.empty()) return {};
  cfg.runtimeAgentInstructions.push_back(
      provider::Message{.Role = "user", .Content = std::move(block)});
  return {};
}

// Sets up to three marks: on the last system message, on the newest message after it that can
// carry one, and on the message before the last assistant reply, where an earlier request would
// have ended. For system, user, assistant, tool, user, the marks fall on positions 0, 4 and 1.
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
  // A blank last system message gets no mark but still bounds the searches below.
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
  for (std::ptrdiff_t k = newest - 1; k > last_system; --k) {
    // The nearest assistant message decides: if the message before it cannot take a mark, the
    // search stops without trying further back.
    if (list[static_cast<size_t>(k)].Role != "assistant") continue;
    if (k - 1 > last_system && CanCarryBreakpoint(list[static_cast<size_t>(k - 1)])) {
      Mark(list[static_cast<size_t>(k - 1)]);
    }
    return;
  }
}

}  // namespace quelt::agent
