/*
 * Works out which model, effort, provider and capabilities a turn runs with, and puts the outcome
 * into a context. The request built first fixes one provider snapshot and a policy. The selection
 * step reads both: the SSH policy may replace or refuse the stored model, then the result is
 * either bound to the catalogue or given a snapshot of its own. Capabilities come last because
 * they depend on the final model and snapshot. A failure at any step returns before a selection
 * exists.
 */
#include "agent/model/turn_model.h"

#include <algorithm>

#include "agent/model/model_capabilities.h"
#include "agent/model/model_policy.h"
#include "agent/model/model_selection.h"
#include "base/strings.h"
#include "modelinfo/modelinfo.h"
#include "provider/provider.h"

namespace quelt::agent {

namespace {

bool hasImage(const std::vector<std::string>& kinds) {
  return std::find(kinds.begin(), kinds.end(), "image") != kinds.end();
}

}  // namespace

// Nothing can fail here. A blank override leaves requestedModel empty instead of filling in the
// default, which is kept apart in defaultModel; " m1 " becomes "m1".
TurnModelRequest resolveTurnModelRequest(const Context& ctx, providerRuntimeSnapshot snapshot,
                                         std::string_view model_override,
                                         std::string_view collaboration_mode, bool model_if_empty,
                                         bool ssh_model_policy) {
  TurnModelRequest r;
  r.defaultModel = snapshot.model;
  r.authType = snapshot.authType;
  r.requestedModel = std::string(TrimSpace(model_override));
  r.requestedEffort = std::string(TrimSpace(provider::ReasoningEffortFromContext(ctx)));
  r.policy.collaborationMode = std::string(collaboration_mode);
  r.policy.ifEmpty = model_if_empty;
  // With the catalogue enabled this stays false, so a request built here never mixes the SSH rules
  // with a catalogue binding.
  r.policy.sshHalvikAI = ssh_model_policy && snapshot.authType == config::kAuthTypeHalvikAI &&
                         !snapshot.catalogEnabled;
  // The policy needs its own copy, taken before the next line moves the snapshot away; in the
  // other order it would hold a moved-from state.
  r.policy.runtime = snapshot;
  r.snapshot = std::move(snapshot);
  return r;
}

namespace {

// Whether a catalogue turn still runs on the provider its stage 1 saw: the same credential type,
// settings revision, effective credential and API base.
bool sameCatalogProvider(const providerRuntimeSnapshot& a, const providerRuntimeSnapshot& b) {
  return a.authType == b.authType && a.revision == b.revision &&
         a.config.Normalized().EffectiveAPIKey() == b.config.Normalized().EffectiveAPIKey() &&
         a.config.APIBase == b.config.APIBase;
}

}  // namespace

Result<TurnModelSelection> resolveTurnModelSelection(
    const TurnModelRequest& request, std::string_view stored_model, std::string_view stored_effort,
    int64_t configured_window, const std::function<providerRuntimeSnapshot()>& current_state,
    std::string* failed_action) {
  // The action label is written only on failure, so after a success the caller's string is
  // untouched.
  auto fail = [failed_action](std::string_view action, Error err) {
    if (failed_action) *failed_action = std::string(action);
    return err;
  };
  const bool ssh = request.policy.sshHalvikAI;
  SshExecution execution = resolveSSHExecution(stored_model, stored_effort, ssh, request.snapshot);
  if (execution.err) return fail("确认执行模型", execution.err);

  TurnModelSelection s;
  s.model = execution.model;
  s.effort = execution.effort;
  s.fallbackReason = execution.reason;
  if (request.snapshot.catalogEnabled) {
    // The account provider runs the catalogue model the request resolves to, or the built-in
    // "auto" model while the catalogue cannot be had, on the state as it is now, provided the
    // provider is still the one the turn started with.
    providerRuntimeSnapshot bound = current_state ? current_state() : request.snapshot;
    // Compared before binding, so a turn begun with one credential or settings revision cannot
    // carry on with another.
    if (!sameCatalogProvider(bound, request.snapshot)) {
      return fail("确认执行模型",
                  newModelPolicyError("catalog_unavailable", "模型服务已变化，请重新发送"));
    }
    std::string effort;
    // Binding works on the fresh state; the model to run is read back from bound afterwards, since
    // it can differ from the one passed in.
    if (Error err = bindCatalog(bound, s.model, s.effort, &effort)) {
      return fail("读取目录模型配置", err);
    }
    const std::string requested = s.model;
    s.model = bound.model;
    s.effort = std::move(effort);
    // An auto fallback brings its own reason, which replaces the one from the SSH step.
    if (bound.catalogExecution && bound.catalogExecution->Mode == "auto_fallback") {
      s.fallbackReason = bound.catalogExecution->Reason;
    } else if (s.model != stored_model) {
      s.fallbackReason = "model_not_registered";
    }
    s.snapshot = std::move(bound);
  } else {
    s.snapshot = request.snapshot.forModel(s.model);
  }

  s.contextWindow = configured_window;
  // Points into s.snapshot, so that snapshot must not be replaced while the pointer is in use.
  const modelcatalog::Model* catalog_model = s.snapshot.catalogModel.get();
  if (!catalog_model) {
    const modelinfo::Capabilities& facts = modelinfo::ForModel(s.model);
    // A window of 0 must not overwrite the configured one: an unknown model with 5000 configured
    // keeps 5000.
    if (facts.ContextWindow > 0) s.contextWindow = facts.ContextWindow;
    s.supportsImages = hasImage(facts.Input);
    // Runs after the built-in facts so that a custom model wins over them: one declaring 64000
    // ends with 64000 even when 5000 was configured.
    if (auto custom = apiKeyCustomModelCapabilities(s.model, s.contextWindow, s.snapshot)) {
      s.executionCapabilities = custom;
      s.contextWindow = custom->ContextWindow;
      s.supportsImages = custom->SupportsImageInput;
    }
  }
  if (ssh) {
    if (auto remote = remoteModelCapabilities(s.model, s.snapshot)) {
      s.supportsImages = hasImage(remote->input);
      if (remote->contextWindow > 0) s.contextWindow = remote->contextWindow;
    }
    // Set even when the remote host reports nothing about the model; the run is then told the
    // values gathered so far.
    s.executionCapabilities = protocol::RunModelCapabilities{s.supportsImages, s.contextWindow};
  }
  if (catalog_model) {
    // The catalogue's own facts about its model decide alone.
    s.executionCapabilities = protocol::RunModelCapabilities{
        hasImage(catalog_model->InputModalities), catalog_model->ContextWindow.value};
    s.supportsImages = s.executionCapabilities->SupportsImageInput;
    s.contextWindow = s.executionCapabilities->ContextWindow;
  }
  return s;
}

Context contextWithTurnModel(const Context& ctx, const TurnModelRequest& request,
                             const TurnModelSelection& selection) {
  Context out = contextWithActiveProvider(ctx, selection.snapshot.provider);
  if (!selection.effort.empty() && selection.effort != "default") {
    out = provider::WithReasoningEffort(out, selection.effort);
  }
  // Tests the credential type of the request, not that of the selection's snapshot.
  if (request.authType == config::kAuthTypeAPIKey) {
    for (const config::CustomModel& custom : selection.snapshot.config.CustomModels) {
      if (custom.ID != selection.model) continue;
      if (custom.Reasoning)
        out = provider::WithCustomModelReasoning(out, custom.ID, custom.Reasoning);
      // The first entry with this ID decides, even if it has no reasoning levels; a later
      // duplicate is not looked at.
      break;
    }
  }
  return out;
}

}  // namespace quelt::agent
