// Saving the model provider settings a user edits on a local install (the chat terminal, the
// desktop daemon): "save_provider_config". The edited settings are checked, API keys the front
// end did not send back are kept, the account provider's model is corrected by the catalogue of
// the provider running now, and the settings are written to the user configuration before the new
// provider is put in force (a local commit: revision 0, not canonical).
//
// What a user-declared custom model of an API-key provider can do (image input, context window)
// is answered by model_capabilities.h.
//
// The agent's handler (Agent::dispatchLocalProviderConfig) holds the provider state's change lock
// for the whole save and the configuration lock while it commits; the functions here take no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/model/provider_state.h"
#include "base/error.h"
#include "base/result.h"
#include "config/provider_config.h"
#include "protocol/provider_records.h"

namespace quelt::agent {

// The answer to any commit failure: the refusal while the account transaction owns the stored
// provider state, a catalogue refusal, a preparation or a write failure.
inline constexpr std::string_view kProviderUpdateFailedMessage =
    "模型配置保存失败，请检查目录或刷新后重试";

// The stored settings of the front end's form, read as the settings file is read (custom models
// strictly). The error's text is the message of the "invalid_provider_config" answer: "invalid
// provider config" when the form cannot be written as JSON, else the reader's own text.
Result<config::ProviderConfig> providerConfigFromForm(const protocol::ProviderConfig& form);

// Gives back the keys the front end left out. A third-party entry of the candidate without a key
// takes the key of the current entry with the same id, when that entry has exactly the same API
// type and the same API base once trailing "/" are removed from both. Then, for an "api_key"
// candidate, the top-level key becomes the key of the entry its active_provider_id names (the
// first such; unchanged without one). `current` is the agent's settings in normal form.
void preserveProviderAPIKeys(config::ProviderConfig& candidate,
                             const config::ProviderConfig& current);

// What a save knows of the catalogue of the provider that runs now.
struct LocalProviderCatalog {
  // The running provider's snapshot with its catalogue state filled in.
  std::function<providerRuntimeSnapshot()> running;
  // The id of the catalogue model that `model` stands for in s's catalogue, chosen with an empty
  // effort (a model the catalogue does not list is replaced), or the catalogue's refusal.
  std::function<Result<std::string>(const providerRuntimeSnapshot& s, std::string_view model)>
      choose;
};

// Corrects the model of the settings a save is about to write. For the account provider the
// catalogue chooses the model, unless (without normalize_model_selection) the running provider
// has no catalogue snapshot or runs its "auto_fallback"; the catalogue's refusal aborts the save.
// Any other provider fails with normalize_model_selection ("current provider does not use a
// catalog") and is left alone without it.
Error normalizeLocalProviderModel(config::ProviderConfig& cfg, bool normalize_model_selection,
                                  const LocalProviderCatalog& catalog);

}  // namespace quelt::agent
