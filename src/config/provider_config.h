// The model provider settings: which endpoint the agent talks to and with which credential, one
// stored profile per auth kind ("api_key" and the account session "halvikai") and the user's list
// of third-party providers.
//
// Every caller that builds a provider from the settings, shows them or compares them first takes
// their normal form (`Normalized`); two settings that mean the same thing then hold the same
// fields, and the accessors below are defined on it. The normal form is a fixed point: normalising
// it again gives it back unchanged, and it does not depend on the order in which the stored
// profiles were written.
//
// A ProviderConfig is a value; `Normalized` and the accessors return new records. Sub-objects are
// copied, so neither side sees the other's changes. `CloneProviderConfig` is the copy that crosses
// tasks and transactions. Credentials (API keys, the account token) never go to logs or summaries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/regexp.h"
#include "base/result.h"
#include "config/custom_models.h"

namespace quelt::config {

// The two auth kinds, which are also the keys of the stored profiles.
inline constexpr std::string_view kAuthTypeAPIKey = "api_key";
inline constexpr std::string_view kAuthTypeHalvikAI = "halvikai";

inline constexpr std::string_view kAPITypeOpenAI = "openai";
inline constexpr std::string_view kAPITypeAnthropic = "anthropic";

// The maker's model gateway, used by the account profile.
inline constexpr std::string_view kHalvikAIAPIBase = "https://api.halvikai.com/v1";
// Anthropic's public Messages API, the base of an "anthropic" third-party entry without one.
inline constexpr std::string_view kAnthropicDefaultAPIBase = "https://api.anthropic.com/v1";
// DeepSeek is used without a version path, so its bare host is never given "/v1".
inline constexpr std::string_view kDeepSeekAPIHost = "api.deepseek.com";

inline constexpr size_t kMaxThirdPartyProviders = 128;
inline constexpr size_t kMaxThirdPartyProviderNameBytes = 100;

// Members added to, or replacing, the top level of every request body: a JSON object. Absent and
// empty differ in memory (a copy keeps an empty body present), but both are left out when the
// settings are written.
struct ExtraBodyObject : std::optional<std::map<std::string, json::RawMessage>> {
  using Base = std::optional<std::map<std::string, json::RawMessage>>;
  using Base::Base;
  using Base::operator=;

  friend bool operator==(const ExtraBodyObject& a, const ExtraBodyObject& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};
void EncodeJSON(json::Writer& w, const ExtraBodyObject& v);
void DecodeJSON(json::Reader& r, ExtraBodyObject& v);
bool IsEmptyJSON(const ExtraBodyObject& v);

// The user's session with the maker's gateway.
struct HalvikAIAuthConfig {
  std::string Token;  // a secret
  std::string Username;
  int64_t LoginAt = 0;  // milliseconds since the Unix epoch

  friend bool operator==(const HalvikAIAuthConfig&, const HalvikAIAuthConfig&) = default;
};
QUELT_JSON_RECORD(HalvikAIAuthConfig, (Token, "token", kOmitEmpty),
                  (Username, "username", kOmitEmpty), (LoginAt, "login_at", kOmitEmpty));
QUELT_JSON_EXTERN(HalvikAIAuthConfig);

// One entry of the user's third-party provider list.
struct ThirdPartyProvider {
  std::string ID;
  std::string Name;
  std::string ConnectionMode;  // "official" (a known vendor endpoint) or "custom"
  std::string APIKey;          // a secret
  std::string APIBase;
  std::string APIType;  // "openai" or "anthropic"
  std::string Model;
  ExtraBodyObject ExtraBody;
  std::vector<CustomModel> CustomModels;

  friend bool operator==(const ThirdPartyProvider&, const ThirdPartyProvider&) = default;
};
QUELT_JSON_RECORD(ThirdPartyProvider, (ID, "id"), (Name, "name"),
                  (ConnectionMode, "connection_mode", kOmitEmpty), (APIKey, "api_key", kOmitEmpty),
                  (APIBase, "api_base"), (APIType, "api_type"), (Model, "model"),
                  (ExtraBody, "extra_body", kOmitEmpty),
                  (CustomModels, "custom_models", kOmitEmpty));
QUELT_JSON_EXTERN(ThirdPartyProvider);

// The model provider settings. A stored profile is a ProviderConfig without ActiveProfile,
// ProviderProfiles, ActiveProviderID and ThirdPartyProviders (`withoutProviderProfiles`).
struct ProviderConfig {
  // When false the account profile always uses the gateway; never stored, kept by copies.
  bool AllowCustomHalvikAIBase = false;
  bool PublicNetworkOnly = false;
  std::string AuthType;  // "api_key" or "halvikai"; anything else counts as neither
  std::string ActiveProfile;
  std::string APIKey;  // a secret
  std::optional<HalvikAIAuthConfig> HalvikAI;
  std::string APIBase;
  std::string APIType;  // "openai" or "anthropic"
  std::string Model;
  ExtraBodyObject ExtraBody;
  std::vector<CustomModel> CustomModels;
  std::map<std::string, ProviderConfig> ProviderProfiles;
  std::string ActiveProviderID;
  std::vector<config::ThirdPartyProvider> ThirdPartyProviders;

  // The normal form. Never fails.
  ProviderConfig Normalized() const;
  // The stored profile of an auth kind (" api_key " is trimmed; letter case counts).
  std::optional<ProviderConfig> Profile(std::string_view auth_type) const;
  std::optional<ProviderConfig> APIKeyProfile() const;
  std::optional<ProviderConfig> HalvikAIProfile() const;
  // The credential requests carry: the session token for the account, else the API key.
  std::string EffectiveAPIKey() const;
  // Whether the normal form holds a usable credential.
  bool HasCredential() const;
  // The settings after signing out of the account.
  ProviderConfig WithoutHalvikAISession() const;
  // The third-party entry with exactly this id (not trimmed).
  std::optional<config::ThirdPartyProvider> ThirdPartyProvider(std::string_view id) const;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};
QUELT_JSON_RECORD(ProviderConfig, (AllowCustomHalvikAIBase, kInProcessOnly),
                  (PublicNetworkOnly, "public_network_only", kOmitEmpty),
                  (AuthType, "auth_type", kOmitEmpty),
                  (ActiveProfile, "active_profile", kOmitEmpty), (APIKey, "api_key", kOmitEmpty),
                  (HalvikAI, "halvikai", kOmitEmpty), (APIBase, "api_base"), (APIType, "api_type"),
                  (Model, "model"), (ExtraBody, "extra_body", kOmitEmpty),
                  (CustomModels, "custom_models", kOmitEmpty),
                  (ProviderProfiles, "provider_profiles", kOmitEmpty),
                  (ActiveProviderID, "active_provider_id", kOmitEmpty),
                  (ThirdPartyProviders, "third_party_providers", kOmitEmpty));
QUELT_JSON_EXTERN(ProviderConfig);

// What the provider summary shows of a third-party entry: never its key, only whether it has one.
// Members are declared in key order, so the record is written as a sorted object.
struct ThirdPartyProviderSummary {
  std::string APIBase;
  std::string APIType;
  std::string ConnectionMode;
  std::vector<CustomModel> CustomModels;
  bool HasAPIKey = false;
  std::string ID;
  std::string Model;
  std::string Name;

  friend bool operator==(const ThirdPartyProviderSummary&,
                         const ThirdPartyProviderSummary&) = default;
};
QUELT_JSON_RECORD(ThirdPartyProviderSummary, (APIBase, "api_base"), (APIType, "api_type"),
                  (ConnectionMode, "connection_mode"), (CustomModels, "custom_models"),
                  (HasAPIKey, "has_api_key"), (ID, "id"), (Model, "model"), (Name, "name"));
QUELT_JSON_EXTERN(ThirdPartyProviderSummary);

// One summary per entry, in list order.
std::vector<ThirdPartyProviderSummary> ThirdPartyProviderSummaries(
    const std::vector<ThirdPartyProvider>& providers);

// An independent, normalised deep copy through the settings' JSON. Fails (with an empty record)
// when the settings cannot be written or read back, such as a custom model the strict reader
// refuses.
Result<ProviderConfig> CloneProviderConfig(const ProviderConfig& cfg);

// The coded failure of provider validation and provider transactions; its text is the code.
class ProviderMutationError final : public ErrorBase {
 public:
  explicit ProviderMutationError(std::string code) : Code(std::move(code)) {}
  std::string Code;
  std::string Message() const override { return Code; }
};
Error NewProviderMutationError(std::string code);

// Whether the settings, exactly as given, may be used to build a provider.
Error ValidateProviderRuntimeConfig(const ProviderConfig& cfg);
// The rules of the third-party list and its selected id.
Error ValidateThirdPartyProviders(const std::vector<ThirdPartyProvider>& providers,
                                  std::string_view active_provider_id);

// ---- Steps of the normal form, shared with the stored settings and provider transactions ----

// One vendor endpoint and the API type it speaks.
struct OfficialProviderAPIBase {
  std::string_view APIBase;
  std::string_view APIType;
};
// The official vendor endpoints, each without a trailing "/". Constant-initialised, like every
// table that code running at start-up may read.
extern const std::span<const OfficialProviderAPIBase> officialProviderAPIBaseTypes;
// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$
const Regexp& thirdPartyIDPattern();

// A profile trimmed and completed: auth type from the credential, API type and, for the account,
// the gateway base.
ProviderConfig normalizedProfile(ProviderConfig cfg);
// The trimmed text when it is "api_key" or "halvikai", else "".
std::string normalizeProviderProfileKey(std::string_view key);
// The kind of credential a profile holds, "" when none.
std::string profileKey(const ProviderConfig& cfg);
bool hasProviderProfileData(const ProviderConfig& cfg);
// The profile form of the settings.
ProviderConfig withoutProviderProfiles(ProviderConfig cfg);
// The stored profiles of a raw table, under their kinds. When several raw entries end under one
// kind, the one whose raw key names the kind exactly wins, then one whose trimmed raw key does,
// then the first in byte order of the raw keys.
std::map<std::string, ProviderConfig> normalizeProviderProfiles(
    const std::map<std::string, ProviderConfig>& raw, bool allow_custom_halvikai_base);
std::vector<ThirdPartyProvider> normalizeThirdPartyProviders(std::vector<ThirdPartyProvider> list);
// A base trimmed of blanks and trailing "/"; a bare host of an "openai" or "anthropic" endpoint
// gets the path "/v1" (except DeepSeek's).
std::string normalizeProviderAPIBase(std::string_view api_type, std::string_view base);
// Whether the base names the maker's gateway, with or without its "/v1".
bool isHalvikAIProviderAPIBase(std::string_view base);
// Keeps present-but-empty extra bodies of `src` present in its JSON copy `dst`.
void preserveEmptyProviderBodies(const ProviderConfig& src, ProviderConfig& dst);

}  // namespace quelt::config
