/*
 * Turns a user-defined model entry into the capabilities of a run. The entry is found by id, its
 * input text is parsed into kinds, and both are merged with the built-in facts, where the entry
 * wins over the facts and the facts win over the caller's fallback window. A missing entry, a
 * negative window or an unrecognised input text gives no result at all, not a partial one.
 */
#include "agent/model/model_capabilities.h"

#include <algorithm>

#include "base/strings.h"
#include "modelinfo/modelinfo.h"

namespace quelt::agent {

CustomModelInputKinds customModelInput(std::string_view input) {
  std::string_view in = TrimSpace(input);
  if (in.empty()) return {.valid = true};
  if (in == "text") return {.kinds = {"text"}, .declared = true, .valid = true};
  if (in == "image" || in == "text,image") {
    return {.kinds = {"text", "image"}, .declared = true, .valid = true};
  }
  return {};
}

std::optional<config::CustomModel> findCustomModel(const std::vector<config::CustomModel>& models,
                                                   std::string_view id) {
  std::string_view want = TrimSpace(id);
  if (want.empty()) return std::nullopt;
  for (const config::CustomModel& m : models) {
    if (TrimSpace(m.ID) == want) return m;
  }
  return std::nullopt;
}

std::optional<protocol::RunModelCapabilities> apiKeyCustomModelCapabilities(
    std::string_view model, int64_t fallback_window, const providerRuntimeSnapshot& snapshot) {
  if (snapshot.authType != config::kAuthTypeAPIKey) return std::nullopt;
  std::optional<config::CustomModel> custom = findCustomModel(snapshot.config.CustomModels, model);
  if (!custom || custom->ContextWindow < 0) return std::nullopt;
  CustomModelInputKinds input = customModelInput(custom->Input);
  if (!input.valid) return std::nullopt;
  const modelinfo::Capabilities* facts = modelinfo::Lookup(modelinfo::NormalizeName(model));

  // A window of 0 in the entry means unset. With 0 here and 128000 in the facts the result is
  // 128000; without facts it stays 0 and fallback_window is returned.
  int64_t window =
      custom->ContextWindow > 0 ? custom->ContextWindow : (facts ? facts->ContextWindow : 0);
  const std::vector<std::string> empty;
  const std::vector<std::string>& kinds =
      input.declared ? input.kinds : (facts ? facts->Input : empty);
  return protocol::RunModelCapabilities{
      .SupportsImageInput = std::find(kinds.begin(), kinds.end(), "image") != kinds.end(),
      .ContextWindow = window > 0 ? window : fallback_window,
  };
}

}  // namespace quelt::agent
