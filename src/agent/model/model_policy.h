// The refusals of model selection and the policy for turns served by a remote runtime reached
// over SSH: there the account provider runs without a model catalogue, so the host's own built-in
// model table decides which models and reasoning efforts it can serve. A model the host does not
// know runs as "auto" (and the run says so); what it cannot serve is refused with a clear code.
//
// Free functions without state, safe on any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/provider_state.h"
#include "base/error.h"
#include "base/result.h"

namespace quelt::agent {

// A model or effort the turn may not run with; its text is the message, its code the machine code
// the front end sees.
class modelPolicyError final : public ErrorBase {
 public:
  modelPolicyError(std::string code, std::string message)
      : code(std::move(code)), message(std::move(message)) {}
  std::string Message() const override { return message; }

  const std::string code;
  const std::string message;
};
Error newModelPolicyError(std::string code, std::string message);

// Another device chose the session's model first.
inline const Error& errModelInitializationConflict =
    *new Error(NewError("会话模型已被另一设备更新，请确认最新模型后重新发送"));

// The effort trimmed and lower-cased when it is one the remote runtime knows ("", "minimal",
// "low", "medium", "high", "xhigh", "max", "off"); else "model_parameter_unsupported".
Result<std::string> requestedSSHEffort(std::string_view effort);

struct RemoteModelCapability {
  std::vector<std::string> input;
  std::vector<std::string> output;
  int64_t contextWindow = 0;
};
// What the remote runtime knows of the model: its built-in table row (by normal name), else the
// first usable custom model of the settings with the same normal name; none otherwise.
std::optional<RemoteModelCapability> remoteModelCapabilities(
    std::string_view model, const providerRuntimeSnapshot& snapshot);

struct SshExecution {
  std::string model;
  std::string effort;
  std::string reason;
  Error err;
};
// The model and effort the remote runtime runs for the request: unchanged when the policy is off
// or the provider is not the account's; an unknown model becomes "auto" with the reason
// "remote_model_unregistered"; an effort the model does not take is refused.
SshExecution resolveSSHExecution(std::string_view model, std::string_view effort, bool enabled,
                                 const providerRuntimeSnapshot& snapshot);

}  // namespace quelt::agent
