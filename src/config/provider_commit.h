// Provider changes that start in the runtime itself: a save of new settings by the user
// (CommitLocalProvider) and the agent's correction of a default model that can no longer be used
// (NormalizeProviderModel). Both follow the shape of a remote commit: the caller prepares the new
// provider before anything is written, the document is written, and only then does the returned
// publish action put the provider in force. Both remove the legacy desktop file once the settings
// are in config.json.
//
// Each holds the cross-process lock file and userConfigMu from its load to its publish; the
// callbacks run inside that section and must not load or update the document themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "config/provider_config.h"
#include "config/provider_mutations.h"

namespace quelt::config {

// May change the settings being committed (for example pick a catalogue model); an error aborts.
using LocalProviderNormalize = std::function<Error(ProviderConfig& cfg)>;
// Given a copy of the final settings, builds the provider without putting it in force.
using LocalProviderPrepare = std::function<Result<ProviderPublish>(ProviderConfig cfg)>;

// Commits the candidate, or without one the settings in force again. Refused on a canonical
// runtime (ErrProviderTransactionRequired). Any failure of the save, an uncertain outcome
// included, is returned and nothing is published. The result is the committed settings.
Result<ProviderConfig> CommitLocalProvider(std::string_view home,
                                           const std::optional<ProviderConfig>& candidate,
                                           const LocalProviderNormalize& normalize,
                                           const LocalProviderPrepare& prepare);

// Given a copy of the new settings, the revision they will carry and whether the runtime is
// canonical, builds the provider without putting it in force.
using ModelChangePrepare =
    std::function<Result<ProviderPublish>(ProviderConfig cfg, uint64_t revision, bool canonical)>;

struct NormalizeModelResult {
  bool Changed = false;
  Error Err;
};

// Replaces the model of the settings in force, but only while they still match the expected
// settings (auth type, base, model and credential) and, on a canonical runtime, the expected
// revision; a stale expectation changes nothing and is no error. On a canonical runtime an
// uncertain save is published and reported with Changed true; on a legacy one it is reported
// with Changed false and nothing published.
NormalizeModelResult NormalizeProviderModel(std::string_view home, const ProviderConfig& expected,
                                            uint64_t expected_revision,
                                            std::string_view replacement_model,
                                            const ModelChangePrepare& prepare);

}  // namespace quelt::config
