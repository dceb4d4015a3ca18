// The records through which front ends read and change the model provider settings and the
// provider state, see the model catalogue and the model a selection resolves to.
//
// They are the front-end form of the settings the `config` package keeps, not those settings
// themselves: `ProviderConfig` here is its own record, whose third-party list travels as the raw
// JSON it was stored as. Members are written in declaration order; a member without kOmitEmpty is
// always written, an unset list, object or optional value then as null.
//
// `ProviderConfig`, `ProviderHalvikAIAuth`, `ProviderStateSummary` and `HalvikAIProviderPatch`
// carry credentials (an API key, the account token): never log them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace quelt::protocol {

// The account session with the maker's gateway. `LoginAt` is in milliseconds since the Unix
// epoch.
struct ProviderHalvikAIAuth {
  std::string Token;  // a secret
  std::string Username;
  int64_t LoginAt = 0;

  friend bool operator==(const ProviderHalvikAIAuth&, const ProviderHalvikAIAuth&) = default;
};
QUELT_JSON_RECORD(ProviderHalvikAIAuth, (Token, "token", kOmitEmpty),
                  (Username, "username", kOmitEmpty), (LoginAt, "login_at", kOmitEmpty));
QUELT_JSON_EXTERN(ProviderHalvikAIAuth);

// A user-defined model: its input and output modalities and its reasoning settings as stored.
struct ProviderCustomModel {
  std::string ID;
  std::string Input;
  std::string Output;
  int64_t ContextWindow = 0;
  json::RawMessage Reasoning;

  friend bool operator==(const ProviderCustomModel&, const ProviderCustomModel&) = default;
};
QUELT_JSON_RECORD(ProviderCustomModel, (ID, "id"), (Input, "input", kOmitEmpty),
                  (Output, "output", kOmitEmpty), (ContextWindow, "context_window", kOmitEmpty),
                  (Reasoning, "reasoning", kOmitEmpty));
QUELT_JSON_EXTERN(ProviderCustomModel);

// Provider settings as exchanged with front ends; `ProviderProfiles` holds the saved settings of
// each profile in the same form.
struct ProviderConfig {
  std::string AuthType;  // "api_key" or "halvikai"
  std::string ActiveProfile;
  std::optional<ProviderHalvikAIAuth> HalvikAI;
  std::vector<ProviderCustomModel> CustomModels;
  std::map<std::string, ProviderConfig> ProviderProfiles;
  std::string ActiveProviderID;
  json::RawMessage ThirdPartyProviders;  // the user's provider list as stored
  std::string APIKey;                    // a secret
  std::string APIBase;
  std::string APIType;  // "openai" or "anthropic"
  std::string Model;
  // Members added to every request body, each value kept as the JSON it was given as.
  std::map<std::string, json::RawMessage> ExtraBody;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};
QUELT_JSON_RECORD(ProviderConfig, (AuthType, "auth_type", kOmitEmpty),
                  (ActiveProfile, "active_profile", kOmitEmpty), (HalvikAI, "halvikai", kOmitEmpty),
                  (CustomModels, "custom_models", kOmitEmpty),
                  (ProviderProfiles, "provider_profiles", kOmitEmpty),
                  (ActiveProviderID, "active_provider_id", kOmitEmpty),
                  (ThirdPartyProviders, "third_party_providers", kOmitEmpty),
                  (APIKey, "api_key", kOmitEmpty), (APIBase, "api_base", kOmitEmpty),
                  (APIType, "api_type", kOmitEmpty), (Model, "model", kOmitEmpty),
                  (ExtraBody, "extra_body", kOmitEmpty));
QUELT_JSON_EXTERN(ProviderConfig);

// What a front end may show of the provider: never a credential.
struct ProviderSummary {
  bool Configured = false;
  std::string APIType;
  std::string APIBase;
  std::string Model;

  friend bool operator==(const ProviderSummary&, const ProviderSummary&) = default;
};
QUELT_JSON_RECORD(ProviderSummary, (Configured, "configured"), (APIType, "api_type", kOmitEmpty),
                  (APIBase, "api_base", kOmitEmpty), (Model, "model", kOmitEmpty));
QUELT_JSON_EXTERN(ProviderSummary);

// The provider state of a runtime. `Canonical` says its provider settings were committed through
// a provider transaction and change only through such transactions.
struct ProviderStateSummary {
  bool QuotaBlocked = false;
  std::string ModelSelectionMode;
  bool Configured = false;
  bool Canonical = false;
  uint64_t Revision = 0;
  std::string AuthType;
  std::string APIType;
  std::string APIBase;
  std::string DefaultModel;
  std::string Username;
  std::vector<ProviderCustomModel> CustomModels;

  friend bool operator==(const ProviderStateSummary&, const ProviderStateSummary&) = default;
};
QUELT_JSON_RECORD(ProviderStateSummary, (QuotaBlocked, "quota_blocked", kOmitEmpty),
                  (ModelSelectionMode, "model_selection_mode"), (Configured, "configured"),
                  (Canonical, "canonical"), (Revision, "revision"),
                  (AuthType, "auth_type", kOmitEmpty), (APIType, "api_type", kOmitEmpty),
                  (APIBase, "api_base", kOmitEmpty), (DefaultModel, "default_model"),
                  (Username, "username", kOmitEmpty), (CustomModels, "custom_models", kOmitEmpty));
QUELT_JSON_EXTERN(ProviderStateSummary);

// A change of the account provider pushed to a runtime: an absent member leaves its value
// unchanged, a present one (even empty) replaces it.
struct HalvikAIProviderPatch {
  std::optional<std::string> Token;  // a secret
  std::optional<std::string> Username;
  std::optional<std::string> APIBase;
  std::optional<std::string> DefaultModel;
  std::optional<std::vector<ProviderCustomModel>> CustomModels;

  friend bool operator==(const HalvikAIProviderPatch&, const HalvikAIProviderPatch&) = default;
};
QUELT_JSON_RECORD(HalvikAIProviderPatch, (Token, "token", kOmitEmpty),
                  (Username, "username", kOmitEmpty), (APIBase, "api_base", kOmitEmpty),
                  (DefaultModel, "default_model", kOmitEmpty),
                  (CustomModels, "custom_models", kOmitEmpty, kPointer));
QUELT_JSON_EXTERN(HalvikAIProviderPatch);

// A label in Chinese and in English.
struct CatalogLabel {
  std::string ZH;
  std::string EN;

  friend bool operator==(const CatalogLabel&, const CatalogLabel&) = default;
};
QUELT_JSON_RECORD(CatalogLabel, (ZH, "zh"), (EN, "en"));
QUELT_JSON_EXTERN(CatalogLabel);

struct CatalogReasoningLevel {
  std::string ID;
  CatalogLabel Label;

  friend bool operator==(const CatalogReasoningLevel&, const CatalogReasoningLevel&) = default;
};
QUELT_JSON_RECORD(CatalogReasoningLevel, (ID, "id"), (Label, "label"));
QUELT_JSON_EXTERN(CatalogReasoningLevel);

// A catalogue model as front ends see it. `Protocol` is its wire protocol
// ("openai_chat_completions" or "anthropic_messages"); `RateBadge` is written as null when the
// model has no price badge.
struct CatalogModel {
  bool Callable = false;
  std::string ID;
  std::string DisplayName;
  std::optional<std::string> RateBadge;
  int64_t ContextWindow = 0;
  std::vector<std::string> InputModalities;
  std::vector<std::string> OutputModalities;
  std::string Protocol;
  std::string ReasoningDefault;
  // Engaged (written as [] when empty) for every model the agent describes.
  std::optional<std::vector<CatalogReasoningLevel>> ReasoningLevels;
  bool Streaming = false;
  bool FunctionTools = false;

  friend bool operator==(const CatalogModel&, const CatalogModel&) = default;
};
QUELT_JSON_RECORD(CatalogModel, (Callable, "callable"), (ID, "id"), (DisplayName, "display_name"),
                  (RateBadge, "rate_badge"), (ContextWindow, "context_window"),
                  (InputModalities, "input_modalities"), (OutputModalities, "output_modalities"),
                  (Protocol, "protocol"), (ReasoningDefault, "reasoning_default"),
                  (ReasoningLevels, "reasoning_levels"), (Streaming, "streaming"),
                  (FunctionTools, "function_tools"));
QUELT_JSON_EXTERN(CatalogModel);

// How catalogue models execute now, with the model used instead when the chosen one cannot run.
struct CatalogExecution {
  std::string Mode;
  std::string Reason;
  int64_t WaitRemainingMS = 0;
  std::optional<CatalogModel> FallbackModel;

  friend bool operator==(const CatalogExecution&, const CatalogExecution&) = default;
};
QUELT_JSON_RECORD(CatalogExecution, (Mode, "mode"), (Reason, "reason", kOmitEmpty),
                  (WaitRemainingMS, "wait_remaining_ms", kOmitEmpty),
                  (FallbackModel, "fallback_model", kOmitEmpty));
QUELT_JSON_EXTERN(CatalogExecution);

// The model catalogue as shown to front ends. `Models` is unset (null) or a list; a view without
// a catalogue holds an engaged empty list, written as [].
struct CatalogView {
  std::optional<CatalogExecution> Execution;
  uint64_t StateRevision = 0;
  std::string Epoch;
  bool Active = false;
  bool HasSnapshot = false;
  int64_t SchemaVersion = 0;
  std::string ConfigVersion;
  uint64_t Revision = 0;
  Time FetchedAt;
  std::string Source;
  std::optional<std::vector<CatalogModel>> Models;
  std::string FetchError;
  std::string CacheError;
  bool Persisted = false;
  std::string PersistenceReason;

  friend bool operator==(const CatalogView&, const CatalogView&) = default;
};
QUELT_JSON_RECORD(CatalogView, (Execution, "execution", kOmitEmpty),
                  (StateRevision, "state_revision", kOmitEmpty), (Epoch, "epoch"),
                  (Active, "active"), (HasSnapshot, "has_snapshot"),
                  (SchemaVersion, "schema_version"), (ConfigVersion, "config_version"),
                  (Revision, "revision"), (FetchedAt, "fetched_at"), (Source, "source"),
                  (Models, "models"), (FetchError, "fetch_error", kOmitEmpty),
                  (CacheError, "cache_error", kOmitEmpty), (Persisted, "persisted"),
                  (PersistenceReason, "persistence_reason", kOmitEmpty));
QUELT_JSON_EXTERN(CatalogView);

// The model and reasoning effort a requested selection resolves to, and whether it can run.
struct ModelSelectionResolution {
  std::string ExecutionMode;
  uint64_t StateRevision = 0;
  bool Available = false;
  std::string Model;
  std::string ReasoningEffort;
  std::string CatalogEpoch;
  uint64_t CatalogRevision = 0;
  std::string Reason;

  friend bool operator==(const ModelSelectionResolution&,
                         const ModelSelectionResolution&) = default;
};
QUELT_JSON_RECORD(ModelSelectionResolution, (ExecutionMode, "execution_mode", kOmitEmpty),
                  (StateRevision, "state_revision", kOmitEmpty), (Available, "available"),
                  (Model, "model"), (ReasoningEffort, "reasoning_effort"),
                  (CatalogEpoch, "catalog_epoch"), (CatalogRevision, "catalog_revision"),
                  (Reason, "reason"));
QUELT_JSON_EXTERN(ModelSelectionResolution);

}  // namespace quelt::protocol
