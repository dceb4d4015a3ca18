/*
 * Settles which model and reasoning effort a turn on the remote runtime gets. resolveSSHExecution
 * asks remoteModelCapabilities whether the model is known, swaps an unknown one for "auto", and
 * then checks the effort against the model that came out. requestedSSHEffort is a separate step
 * that only checks the spelling of an effort; resolveSSHExecution does not call it and uses the
 * effort exactly as passed. Refusals are modelPolicyError values, which carry a code beside the
 * message.
 */
#include "agent/model/model_policy.h"

#include <array>

#include "base/strings.h"
#include "modelinfo/modelinfo.h"
#include "provider/reasoning_effort.h"

namespace quelt::agent {

namespace {

constexpr std::array<std::string_view, 8> kSSHEfforts = {"",     "minimal", "low", "medium",
                                                         "high", "xhigh",   "max", "off"};

}  // namespace

Error newModelPolicyError(std::string code, std::string message) {
  return Error(std::make_shared<modelPolicyError>(std::move(code), std::move(message)));
}

Result<std::string> requestedSSHEffort(std::string_view effort) {
  std::string normalised = ToLower(TrimSpace(effort));
  for (std::string_view known : kSSHEfforts) {
    if (normalised == known) return normalised;
  }
  return newModelPolicyError("model_parameter_unsupported",
                             "服务器无法识别所选思考强度，请升级服务器或重新选择");
}

std::optional<RemoteModelCapability> remoteModelCapabilities(
    std::string_view model, const providerRuntimeSnapshot& snapshot) {
  const std::string name = modelinfo::NormalizeName(model);
  if (const modelinfo::Capabilities* row = modelinfo::Lookup(name)) {
    return RemoteModelCapability{row->Input, row->Output, row->ContextWindow};
  }
  for (const config::CustomModel& custom : snapshot.config.CustomModels) {
    // Without the blank check, an entry with an empty ID could match a request that names no
    // model.
    if (TrimSpace(custom.ID).empty() || modelinfo::NormalizeName(custom.ID) != name) continue;
    // Unlike a local custom model, "text,image" is not a declaration a remote host understands.
    const bool input_ok = custom.Input.empty() || custom.Input == "text" || custom.Input == "image";
    const bool output_ok = custom.Output.empty() || custom.Output == "text";
    // An unusable entry is skipped, not final: a later entry with the same normal name can still
    // answer. A window of 0 passes and is returned as 0.
    if (!input_ok || !output_ok || custom.ContextWindow < 0) continue;
    RemoteModelCapability caps{{"text"}, {"text"}, custom.ContextWindow};
    if (custom.Input == "image") caps.input.push_back("image");
    return caps;
  }
  return std::nullopt;
}

SshExecution resolveSSHExecution(std::string_view model, std::string_view effort, bool enabled,
                                 const providerRuntimeSnapshot& snapshot) {
  SshExecution out{std::string(model), std::string(effort), "", Error()};
  if (!enabled || snapshot.authType != config::kAuthTypeHalvikAI) return out;
  if (!remoteModelCapabilities(model, snapshot)) {
    // "auto" must have its own row before it may stand in; otherwise the refusal leaves the
    // requested model in place.
    if (modelinfo::Lookup("auto") == nullptr) {
      out.err = newModelPolicyError("model_capability_unavailable",
                                    "服务器缺少 auto 能力信息，请升级服务器");
      return out;
    }
    out.model = "auto";
    out.reason = "remote_model_unregistered";
  }
  // Runs after the swap, so an unknown model with "high" is judged by what "auto" takes. On
  // refusal the model, effort and any reason stay filled in beside the error.
  if (!out.effort.empty() && !provider::IsReasoningEffortSupported(out.model, out.effort)) {
    out.err = newModelPolicyError(
        "model_parameter_unsupported",
        Sprintf("服务器无法为 %s 使用所选思考强度，请升级服务器或重新选择", out.model));
  }
  return out;
}

}  // namespace quelt::agent
