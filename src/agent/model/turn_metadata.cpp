/*
 * Works out the model, reasoning effort, title and collaboration mode a session keeps for a turn,
 * and clears its usage counters when the model changes. The request is checked against the policy
 * first; the model is then chosen, and its effort is settled either by the catalogue or by
 * provider rules, custom model declarations and the remote check. The committing function runs the
 * same rules inside the session's metadata update, so an error from them abandons the whole
 * change.
 */
#include "agent/model/turn_metadata.h"

#include "agent/model/model_capabilities.h"
#include "agent/model/model_policy.h"
#include "agent/model/model_selection.h"
#include "base/strings.h"
#include "provider/reasoning_effort.h"

namespace quelt::agent {

Error updateSessionTurnMetadata(session::SessionMetadata& metadata, std::string_view default_model,
                                std::string_view requested_model, std::string_view requested_effort,
                                std::string_view title,
                                const std::vector<sessionModelPolicy>& policies) {
  const std::string model_req(TrimSpace(requested_model));
  const std::string effort_req(TrimSpace(requested_effort));
  const sessionModelPolicy policy = policies.empty() ? sessionModelPolicy{} : policies.front();

  if (!policy.collaborationMode.empty()) {
    if (policy.collaborationMode != "default" && policy.collaborationMode != "plan") {
      return NewError("invalid collaboration mode");
    }
    metadata.CollaborationMode = policy.collaborationMode;
  }
  // The comparison is exact, so "Auto" and an empty request are refused too.
  if (policy.ifEmpty && (model_req != "auto" || !effort_req.empty())) {
    return newModelPolicyError("invalid_model_initialization",
                               "条件初始化只支持 auto 且不携带思考强度");
  }
  const std::string previous(TrimSpace(metadata.Model));
  if (policy.ifEmpty && !previous.empty()) return errModelInitializationConflict;

  const std::string fallback(TrimSpace(default_model));
  const std::string model =
      !model_req.empty() ? model_req : (!previous.empty() ? previous : fallback);
  std::string effort = effort_req;
  // The stored effort carries over only when the request names neither model nor effort. Asking
  // for "m2" alone therefore does not inherit the effort chosen for "m1".
  if (model_req.empty() && effort_req.empty()) effort = metadata.ReasoningEffort;

  if (TrimSpace(metadata.Title).empty() && !TrimSpace(title).empty()) {
    metadata.Title = std::string(TrimSpace(title));
  }
  // A session's first model is not a change here, so its counters stay; the catalogue branch below
  // clears them in that case too.
  if (!previous.empty() && previous != model) metadata.Usage.reset();
  metadata.Model = model;

  if (policy.runtime.catalogEnabled) {
    // The catalogue decides what would run. Selectors ("auto", a model the catalogue lacks) and
    // the choice made while the built-in model stands in stay the session's own choice.
    Result<CatalogChoice> choice = selectExecutionModel(policy.runtime, model, effort);
    if (!choice.ok()) return choice.err();
    const bool fallback =
        policy.runtime.catalogExecution && policy.runtime.catalogExecution->Mode == "auto_fallback";
    if (fallback || choice->model->ID != model) {
      metadata.ReasoningEffort = effort;
      // The counters also go when the model that would run differs from the one chosen, as with
      // "auto" resolving to a concrete model.
      if (choice->model->ID != model) metadata.Usage.reset();
    } else {
      metadata.Model = choice->model->ID;
      metadata.ReasoningEffort = choice->effort;
    }
    if (metadata.Model != previous) metadata.Usage.reset();
    return Error();
  }

  // Without the catalogue the model's effort follows the provider's rules and the user's custom
  // model declarations.
  metadata.ReasoningEffort = provider::NormalizeReasoningEffort(model, effort);
  for (const config::CustomModel& custom : policy.runtime.config.CustomModels) {
    if (custom.ID != model) continue;
    if (!custom.Reasoning) {
      metadata.ReasoningEffort.clear();
    } else {
      // Looks up the effort as requested, not the normalised one, so a level such as "deep" that
      // the user declared is kept.
      metadata.ReasoningEffort =
          custom.Reasoning->Levels.contains(effort) ? effort : custom.Reasoning->Default;
    }
    break;
  }

  if (policy.sshHalvikAI) {
    // Checks the raw effort again and overrides the result above: "medium" on deepseek-v4 is
    // refused here, not raised to "high".
    Result<std::string> ssh_effort = requestedSSHEffort(effort);
    if (!ssh_effort.ok()) return ssh_effort.err();
    metadata.ReasoningEffort = *ssh_effort;
    // Used just for its error; metadata.Model keeps the session's choice even if another model
    // would run.
    SshExecution execution = resolveSSHExecution(model, *ssh_effort, true, policy.runtime);
    if (execution.err) return execution.err;
  }
  return Error();
}

Result<session::SessionMetadata> resolveSessionTurnMetadata(
    const Context& ctx, session::Session& session, std::string_view default_model,
    std::string_view requested_model, std::string_view requested_effort, std::string_view title,
    const std::vector<sessionModelPolicy>& policies) {
  session::MetadataResult updated =
      session.UpdateMetadata(ctx, "", [&](session::SessionMetadata* proposed) {
        return updateSessionTurnMetadata(*proposed, default_model, requested_model,
                                         requested_effort, title, policies);
      });
  if (updated.Err) return updated.Err;
  return updated.Metadata;
}

}  // namespace quelt::agent
