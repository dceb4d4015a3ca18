// Remote provider mutations: the account provider of a runtime that another installation owns
// (a runtime the desktop deployed on an SSH host, or an account's personal space) is pushed by
// that owner as mutations, each applied to config.json as one transaction.
//
// A mutation is validated before anything is read, is idempotent by its id (a repeat is answered
// from its receipt, another payload under a used id is refused) and gets a revision one higher
// than the last. The caller's prepare callback builds the new provider before anything is
// written; the publish action it returns puts it in force after the document is written, or when
// the outcome of the write cannot be known (CommitUncertainError: reported as "commit_unknown",
// never retried here). The first applied mutation makes the runtime canonical.
//
// A commit holds the cross-process lock file and userConfigMu from its load to its publish, so
// commits of several processes on one home never lose each other's receipts. The callbacks run
// inside that section and must not load or update the document themselves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/regexp.h"
#include "base/result.h"
#include "config/custom_models.h"
#include "config/provider_config.h"

namespace quelt::config {

// The account provider fields a mutation changes: an absent member (or a JSON null) changes
// nothing, a present one replaces.
struct HalvikAIProviderPatch {
  std::optional<std::string> Token;  // a secret
  std::optional<std::string> Username;
  std::optional<std::string> APIBase;  // must name the gateway; never applied
  std::optional<std::string> DefaultModel;
  std::optional<std::vector<CustomModel>> CustomModels;  // an empty list clears the list

  friend bool operator==(const HalvikAIProviderPatch&, const HalvikAIProviderPatch&) = default;
};
QUELT_JSON_RECORD(HalvikAIProviderPatch, (Token, "token", kOmitEmpty),
                  (Username, "username", kOmitEmpty), (APIBase, "api_base", kOmitEmpty),
                  (DefaultModel, "default_model", kOmitEmpty),
                  (CustomModels, "custom_models", kOmitEmpty, kPointer));
QUELT_JSON_EXTERN(HalvikAIProviderPatch);

// One push. Its JSON form is what the receipt's payload digest covers, so the encoding is part of
// the stored format.
struct ProviderMutation {
  std::string MutationID;
  std::string Mode;  // "seed" or "replace"
  HalvikAIProviderPatch Patch;
};
QUELT_JSON_RECORD(ProviderMutation, (MutationID, "mutation_id"), (Mode, "mode"), (Patch, "patch"));
QUELT_JSON_EXTERN(ProviderMutation);

// The outcome of a commit or of reading the commit state.
struct ProviderCommitResult {
  ProviderConfig Config;
  uint64_t Revision = 0;
  uint64_t CommittedRevision = 0;
  bool Canonical = false;
  bool Replayed = false;
  bool SeedSkipped = false;
};

// A commit's result with its error: on an uncertain outcome (IsCommitUncertain) both are set.
struct ProviderCommitReply {
  ProviderCommitResult Result;
  Error Err;
};

// What the caller knows about a push to a personal space.
struct PersonalProviderAuthorization {
  std::string Owner;  // must not be empty
  std::array<uint8_t, 32> TokenHash{};
  bool TokenVerified = false;
  bool ReceiptOnly = false;
};

inline const Error ErrProviderTokenVerificationRequired =
    NewError("personal provider token needs verification");
inline const Error ErrProviderReceiptNotFound = NewError("provider receipt not found");

// Puts a prepared provider in force.
using ProviderPublish = std::function<void()>;
// Given a deep copy of the candidate settings and the revision they will carry, validates them
// and builds the new provider without putting it in force.
using ProviderPrepare =
    std::function<Result<ProviderPublish>(ProviderConfig candidate, uint64_t revision)>;

// ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$
const Regexp& providerMutationIDPattern();

Error validateHalvikAIPatch(const HalvikAIProviderPatch& patch);
// The account settings after the patch: the current settings' account profile (or a new one)
// made active, with the patch applied, in normal form.
Result<ProviderConfig> mergeHalvikAIPatch(const ProviderConfig& current,
                                          const HalvikAIProviderPatch& patch, bool personal);

// A push from the owning desktop. startup_baseline holds at most one entry, the provider
// section the process started with; when empty, the default configuration's.
ProviderCommitReply CommitRemoteProvider(std::string_view home, const ProviderMutation& mutation,
                                         const ProviderPrepare& prepare,
                                         const std::vector<ProviderConfig>& startup_baseline = {});
// A push to a personal space.
ProviderCommitReply CommitPersonalRemoteProvider(
    std::string_view home, const ProviderMutation& mutation,
    const PersonalProviderAuthorization& authorization, const ProviderPrepare& prepare,
    const std::vector<ProviderConfig>& startup_baseline = {});
ProviderCommitReply commitRemoteProvider(
    std::string_view home, const ProviderMutation& mutation,
    const std::optional<PersonalProviderAuthorization>& authorization,
    const ProviderPrepare& prepare, const std::vector<ProviderConfig>& startup_baseline);

// The settings in force and the commit state (Revision and Canonical; the other counters zero).
Result<ProviderCommitResult> ReadProviderCommitState(std::string_view home);

}  // namespace quelt::config
