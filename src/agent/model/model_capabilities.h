// What a user-defined model of an "api_key" provider says about itself: its input kinds and its
// context window, which override the built-in model facts for runs on that model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/provider_state.h"
#include "config/custom_models.h"
#include "protocol/run_records.h"

namespace quelt::agent {

struct CustomModelInputKinds {
  std::vector<std::string> kinds;  // "text", then "image" when declared
  bool declared = false;
  bool valid = false;
};
// The kinds of a custom model's trimmed input text: "" (none, valid), "text", "image" and
// "text,image" (exactly so); anything else is invalid.
CustomModelInputKinds customModelInput(std::string_view input);

// The first custom model whose trimmed id equals the trimmed id; none for an empty id.
std::optional<config::CustomModel> findCustomModel(const std::vector<config::CustomModel>& models,
                                                   std::string_view id);

// For an "api_key" snapshot with a valid custom model of that name: its window (else the built-in
// one, else the fallback) and whether it takes images. Not ok otherwise.
std::optional<protocol::RunModelCapabilities> apiKeyCustomModelCapabilities(
    std::string_view model, int64_t fallback_window, const providerRuntimeSnapshot& snapshot);

}  // namespace quelt::agent
