/*
 * Settles which model, effort and provider state a turn runs with. resolveTurnModelRequest gathers
 * what was asked for, resolveTurnModelSelection combines that with the session's stored choice
 * into what really runs, and contextWithTurnModel puts the outcome into the turn's context. They
 * are used in that order, and one provider snapshot travels through them, so a turn does not mix
 * two provider states.
 */
#include "agent/turn_model.h"

#include <algorithm>

#include "agent/model_capabilities.h"
#include "agent/model_policy.h"
#include "agent/model_selection.h"
#include "base/strings.h"
#include "modelinfo/modelinfo.h"
#include "provider/provider.h"

namespace quelt::agent {

namespace {

// The match is exact, and an empty list means no image support.
bool hasImage(const std::vector<std::string>& kinds) {
  return std::find(kinds.begin(), kinds.end(), "image") != kinds.end();
}

}  // namespace

turnModelRequest resolveTurnModelRequest(const Context& ctx, providerRuntimeSnapshot snapshot,
                                         std::string_view model_override,
                                         std::string_view collaboration_mode, bool model_if_empty,
                                         bool ssh_model_policy) {
  turnModelRequest r;
  r.defaultModel = snapshot.model;
  r.authType = snapshot.authType;
  r.requestedModel = std::string(TrimSpace(model_override));
  r.requestedEffort = std::string(TrimSpace(provider::ReasoningEffortFromContext(ctx)));
  r.policy.collaborationMode = std::string(collaboration_mode);
  r.policy.ifEmpty = model_if_empty;
  // Needs the catalogue to be off, so for a request built here the catalogue and SSH branches of
  // the selection never both run.
  r.policy.sshHalvikAI = ssh_model_policy && snapshot.authType == config::kAuthTypeHalvikAI &&
                         !snapshot.catalogEnabled;
  // This copy must come before the move on the next line, which leaves snapshot without its
  // contents.
  r.policy.runtime = snapshot;
  r.snapshot = std::move(snapshot);
  return r;
}

Result<turnModelSelection> resolveTurnModelSelection(const turnModelRequest& request,
                                                     std::string_view stored_model,
                                                     std::string_view stored_effort,
                                                     int64_t configured_window) {
  const bool ssh = request.policy.sshHalvikAI;
  sshExecution execution = resolveSSHExecution(stored_model, stored_effort, ssh, request.snapshot);
  if (execution.err) return execution.err;

  turnModelSelection s;
  s.model = execution.model;
  s.effort = execution.effort;
  s.fallbackReason = execution.reason;
  if (request.snapshot.catalogEnabled) {
    // The account provider runs the catalogue model the request resolves to, or the built-in
    // "auto" model while the catalogue cannot be had.
    providerRuntimeSnapshot bound = request.snapshot;
    // bindCatalog works on the copy in bound, so the request keeps its own snapshot; model and
    // effort are taken over only once it succeeds.
    std::string effort;
    if (Error err = bindCatalog(bound, s.model, s.effort, &effort)) return err;
    s.model = bound.model;
    s.effort = std::move(effort);
    if (bound.catalogExecution && bound.catalogExecution->Mode == "auto_fallback") {
      s.fallbackReason = bound.catalogExecution->Reason;
    }
    s.snapshot = std::move(bound);
  } else {
    s.snapshot = request.snapshot.forModel(s.model);
  }

  // The window starts as the configured one, and later sources replace it. With 100000 configured,
  // nothing in the table and 200000 in the catalogue, it ends as 200000.
  s.contextWindow = configured_window;
  const modelinfo::Capabilities& facts = modelinfo::ForModel(s.model);
  if (facts.ContextWindow > 0) s.contextWindow = facts.ContextWindow;
  s.supportsImages = hasImage(facts.Input);
  if (const modelcatalog::Model* catalog_model = s.snapshot.catalogModel.get()) {
    // The catalogue's own facts about its model win over the built-in table.
    if (catalog_model->ContextWindow.value > 0) s.contextWindow = catalog_model->ContextWindow.value;
    // Replaced even when the catalogue gives no window, so the image flag and the window can come
    // from different sources.
    s.supportsImages = hasImage(catalog_model->InputModalities);
    s.executionCapabilities = protocol::RunModelCapabilities{s.supportsImages, s.contextWindow};
  }
  // Gets the window found so far as input, so it has to run after the table and the catalogue.
  if (auto custom = apiKeyCustomModelCapabilities(s.model, s.contextWindow, s.snapshot)) {
    s.executionCapabilities = custom;
    s.contextWindow = custom->ContextWindow;
    s.supportsImages = custom->SupportsImageInput;
  }
  if (ssh) {
    if (auto remote = remoteModelCapabilities(s.model, s.snapshot)) {
      s.supportsImages = hasImage(remote->input);
      if (remote->contextWindow > 0) s.contextWindow = remote->contextWindow;
    }
    // Set after the remote facts are merged, so that it carries the final values; it also replaces
    // what a custom model set above.
    s.executionCapabilities = protocol::RunModelCapabilities{s.supportsImages, s.contextWindow};
  }
  return s;
}

Context contextWithTurnModel(const Context& ctx, const turnModelRequest& request,
                             const turnModelSelection& selection) {
  Context out = contextWithActiveProvider(ctx, selection.snapshot.provider);
  // An empty or "default" effort leaves the one already in the context in force.
  if (!selection.effort.empty() && selection.effort != "default") {
    out = provider::WithReasoningEffort(out, selection.effort);
  }
  if (request.authType == config::kAuthTypeAPIKey) {
    for (const config::CustomModel& custom : selection.snapshot.config.CustomModels) {
      if (custom.ID != selection.model) continue;
      if (custom.Reasoning)
        out = provider::WithCustomModelReasoning(out, custom.ID, custom.Reasoning);
      // IDs are taken as unique: the search ends at the first match, even if that entry has no
      // reasoning settings.
      break;
    }
  }
  return out;
}

}  // namespace quelt::agent
