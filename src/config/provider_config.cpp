/*
 * Brings provider settings into one normal form and validates them. Normalized() cleans the
 * top-level fields, builds a table with one profile per credential kind, lets the active profile
 * take over the top level, and then lets the selected third-party entry supply an API key's
 * connection. The accessors work on a fresh normalised copy and leave the object unchanged, so
 * they cost a full pass per call. Validation is a separate step that reads most fields as given,
 * so settings should be normalised first. Cloning goes through JSON and restores what the encoding
 * drops.
 */
#include "config/provider_config.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace quelt::config {

namespace {

constexpr std::string_view kLegacyProviderID = "legacy";
constexpr std::string_view kLegacyProviderName = "第三方供应商";
constexpr std::string_view kConnectionModeOfficial = "official";
constexpr std::string_view kConnectionModeCustom = "custom";
constexpr std::string_view kCodeInvalidAPIType = "invalid_provider_api_type";
constexpr std::string_view kCodeInvalidEndpoint = "invalid_provider_endpoint";

using ExtraBodyMap = std::map<std::string, json::RawMessage>;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A base without surrounding blanks and trailing "/".
std::string TrimmedBase(std::string_view base) {
  return std::string(TrimTrailingSlashes(TrimSpace(base)));
}

bool IsOnlySlashes(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) { return c == '/'; });
}

// The suffix is cut by length without a check, so kHalvikAIAPIBase must end in "/v1".
std::string_view HalvikAIGatewayWithoutVersion() {
  std::string_view base = kHalvikAIAPIBase;
  base.remove_suffix(std::string_view("/v1").size());
  return base;
}

std::string DeepSeekBase() { return Sprintf("https://%s", kDeepSeekAPIHost); }

bool IsKnownAPIType(std::string_view api_type) {
  return api_type == kAPITypeOpenAI || api_type == kAPITypeAnthropic;
}

bool HasSessionToken(const ProviderConfig& cfg) {
  return cfg.HalvikAI.has_value() && !cfg.HalvikAI->Token.empty();
}

// A body that is present but empty counts as having no entries. The difference from an absent body
// matters only to preserveEmptyProviderBodies.
bool HasExtraBodyEntries(const ExtraBodyObject& body) { return body.has_value() && !body->empty(); }

// A stored profile's claim to its kind: a raw key naming the kind exactly beats one that does so
// after trimming, which beats a kind taken from the profile's own credential.
enum class KeyRank { kExact = 0, kTrimmed = 1, kDerived = 2 };

// The third-party entry the legacy settings stand for: the stored API-key profile's connection.
ThirdPartyProvider LegacyThirdPartyProvider(const ProviderConfig& profile) {
  ThirdPartyProvider entry;
  entry.ID = std::string(kLegacyProviderID);
  entry.Name = std::string(kLegacyProviderName);
  entry.APIKey = profile.APIKey;
  entry.APIBase = profile.APIBase;
  entry.APIType = profile.APIType;
  entry.Model = profile.Model;
  entry.ExtraBody = profile.ExtraBody;
  entry.CustomModels = profile.CustomModels;
  return entry;
}

// Takes an entry's connection (key, base, type, model, extra body, custom models) into settings.
void TakeConnection(ProviderConfig& cfg, const ThirdPartyProvider& entry) {
  cfg.APIKey = entry.APIKey;
  cfg.APIBase = entry.APIBase;
  cfg.APIType = entry.APIType;
  cfg.Model = entry.Model;
  cfg.ExtraBody = entry.ExtraBody;
  cfg.CustomModels = entry.CustomModels;
}

bool HasUserInfo(const url::URL& u) { return u.User.has_value(); }

}  // namespace

// ---- Extra body ----

void EncodeJSON(json::Writer& w, const ExtraBodyObject& v) {
  // The cast picks the codec of the base type; writing v itself would select this overload again
  // and recurse without end.
  w.Write(static_cast<const ExtraBodyObject::Base&>(v));
}

void DecodeJSON(json::Reader& r, ExtraBodyObject& v) {
  r.Read(static_cast<ExtraBodyObject::Base&>(v));
}

// Absent and {} both count as empty here, so a field omitted when empty loses the difference on a
// round trip.
bool IsEmptyJSON(const ExtraBodyObject& v) { return !HasExtraBodyEntries(v); }

// ---- Tables ----

constexpr OfficialProviderAPIBase kOfficialProviderAPIBaseTypes[] = {
    {"https://api.deepseek.com", kAPITypeOpenAI},
    {"https://api.deepseek.com/v1", kAPITypeOpenAI},
    {"https://api.moonshot.cn/v1", kAPITypeOpenAI},
    {"https://api.siliconflow.cn/v1", kAPITypeOpenAI},
    {"https://api.openai.com/v1", kAPITypeOpenAI},
    {kAnthropicDefaultAPIBase, kAPITypeAnthropic},
    {"https://api.mistral.ai/v1", kAPITypeOpenAI},
    {"https://api.x.ai/v1", kAPITypeOpenAI},
    {"https://api.groq.com/openai/v1", kAPITypeOpenAI},
};
constexpr std::span<const OfficialProviderAPIBase> officialProviderAPIBaseTypes =
    kOfficialProviderAPIBaseTypes;

// Allows 1 to 128 ASCII characters, the first a letter or digit. The pattern is compiled on first
// use and then shared.
const Regexp& thirdPartyIDPattern() {
  static const Regexp pattern = Regexp::MustCompile(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$)");
  return pattern;
}

// ---- Steps of the normal form ----

bool isHalvikAIProviderAPIBase(std::string_view base) {
  const std::string trimmed = TrimmedBase(base);
  return trimmed == kHalvikAIAPIBase || trimmed == HalvikAIGatewayWithoutVersion();
}

std::string normalizeProviderAPIBase(std::string_view api_type, std::string_view base) {
  std::string trimmed = TrimmedBase(base);
  if (trimmed.empty() || !IsKnownAPIType(api_type)) return trimmed;
  Result<url::URL> parsed = url::Parse(trimmed);
  if (!parsed.ok()) return trimmed;
  url::URL u = *std::move(parsed);
  if (u.Scheme.empty() || u.Host.empty() || !IsOnlySlashes(u.Path)) return trimmed;
  // This host is accepted without a version over https, so its bare base must stay as it is;
  // normalizeThirdPartyProviders recognises both spellings.
  if (u.Scheme == "https" && u.Host == kDeepSeekAPIHost) return trimmed;
  u.Path = "/v1";
  // Cleared along with the path, so that no encoded form of the old path is left beside the new
  // one.
  u.RawPath.clear();
  return std::string(TrimTrailingSlashes(u.String()));
}

// Only the two known kinds are accepted, compared with case. Anything else gives "", which callers
// read as "no kind".
std::string normalizeProviderProfileKey(std::string_view key) {
  std::string_view trimmed = TrimSpace(key);
  if (trimmed == kAuthTypeAPIKey || trimmed == kAuthTypeHalvikAI) return std::string(trimmed);
  return "";
}

// A named kind wins over the credentials. Without one, a session token beats an API key when both
// are present.
std::string profileKey(const ProviderConfig& cfg) {
  std::string key = normalizeProviderProfileKey(cfg.AuthType);
  if (!key.empty()) return key;
  if (HasSessionToken(cfg)) return std::string(kAuthTypeHalvikAI);
  if (!cfg.APIKey.empty()) return std::string(kAuthTypeAPIKey);
  return "";
}

bool hasProviderProfileData(const ProviderConfig& cfg) {
  return !cfg.AuthType.empty() || !cfg.APIKey.empty() || !cfg.APIBase.empty() ||
         !cfg.APIType.empty() || !cfg.Model.empty() || cfg.HalvikAI.has_value() ||
         HasExtraBodyEntries(cfg.ExtraBody) || !cfg.CustomModels.empty();
}

// Table entries are stripped this way so that profiles never nest. AllowCustomHalvikAIBase is
// kept, as later normalisation still depends on it.
ProviderConfig withoutProviderProfiles(ProviderConfig cfg) {
  cfg.ActiveProfile.clear();
  cfg.ProviderProfiles.clear();
  cfg.ActiveProviderID.clear();
  cfg.ThirdPartyProviders.clear();
  return cfg;
}

// The order matters: trimming comes first so that a blank key is not taken for a credential, the
// kind then decides the API type, and the base comes last because "/v1" is added only for a known
// type. An unknown AuthType is kept for others to judge.
ProviderConfig normalizedProfile(ProviderConfig cfg) {
  cfg.APIKey = Trimmed(cfg.APIKey);
  cfg.APIType = Trimmed(cfg.APIType);
  cfg.Model = Trimmed(cfg.Model);
  cfg.AuthType = Trimmed(cfg.AuthType);
  cfg.APIBase = TrimmedBase(cfg.APIBase);
  if (cfg.HalvikAI.has_value()) {
    cfg.HalvikAI->Token = Trimmed(cfg.HalvikAI->Token);
    // A session without a token is dropped only if it also has no user name and no login time;
    // otherwise those details are kept.
    if (cfg.HalvikAI->Token.empty() && cfg.HalvikAI->Username.empty() &&
        cfg.HalvikAI->LoginAt == 0) {
      cfg.HalvikAI.reset();
    }
  }
  if (cfg.AuthType.empty()) {
    if (HasSessionToken(cfg)) {
      cfg.AuthType = std::string(kAuthTypeHalvikAI);
    } else if (!cfg.APIKey.empty()) {
      cfg.AuthType = std::string(kAuthTypeAPIKey);
    }
  }
  if (cfg.AuthType == kAuthTypeHalvikAI) {
    cfg.APIType = std::string(kAPITypeOpenAI);
    // An account gets the gateway base when its own is empty or, unless custom bases are allowed,
    // foreign. This keeps a base left from an API-key connection from being used with the session
    // token.
    if (cfg.APIBase.empty() ||
        (!cfg.AllowCustomHalvikAIBase && !isHalvikAIProviderAPIBase(cfg.APIBase))) {
      cfg.APIBase = std::string(kHalvikAIAPIBase);
    }
  } else if (cfg.AuthType == kAuthTypeAPIKey && cfg.APIType.empty()) {
    cfg.APIType = std::string(kAPITypeOpenAI);
  }
  cfg.APIBase = normalizeProviderAPIBase(cfg.APIType, cfg.APIBase);
  return cfg;
}

std::map<std::string, ProviderConfig> normalizeProviderProfiles(
    const std::map<std::string, ProviderConfig>& raw, bool allow_custom_halvikai_base) {
  std::map<std::string, ProviderConfig> table;
  std::map<std::string, KeyRank> ranks;
  // The raw table is visited in byte order of its keys and an entry only replaces one of a weaker
  // claim, so the survivor of a collision does not depend on how the table was built.
  for (const auto& [raw_key, raw_profile] : raw) {
    ProviderConfig profile = raw_profile;
    // Set before normalizedProfile runs, which would otherwise replace a permitted custom account
    // base with the gateway.
    profile.AllowCustomHalvikAIBase = allow_custom_halvikai_base;
    profile.ProviderProfiles.clear();
    profile.ActiveProfile.clear();
    profile = normalizedProfile(std::move(profile));

    std::string key = normalizeProviderProfileKey(raw_key);
    // An empty raw key also compares equal here, but the branch below then ranks it as derived.
    KeyRank rank = key == raw_key ? KeyRank::kExact : KeyRank::kTrimmed;
    if (key.empty()) {
      key = profileKey(profile);
      rank = KeyRank::kDerived;
    }
    if (key.empty() || !hasProviderProfileData(profile)) continue;
    // Ties keep the earlier entry. With " api_key" and "api_key", the blank sorts first and is
    // stored as kTrimmed, then the exact key replaces it; in the other order of claims the weaker
    // one is skipped.
    if (auto it = ranks.find(key); it != ranks.end() && it->second <= rank) continue;

    // The kind was known only from the table key, so the first pass could not fill in its
    // defaults. The second pass adds the API type and, for an account, the base.
    if (profile.AuthType.empty()) {
      profile.AuthType = key;
      profile = normalizedProfile(std::move(profile));
    }
    table[key] = withoutProviderProfiles(std::move(profile));
    ranks[key] = rank;
  }
  return table;
}

std::vector<ThirdPartyProvider> normalizeThirdPartyProviders(std::vector<ThirdPartyProvider> list) {
  const std::string deepseek = DeepSeekBase();
  const std::string deepseek_v1 = deepseek + "/v1";
  for (ThirdPartyProvider& entry : list) {
    entry.ID = Trimmed(entry.ID);
    entry.Name = Trimmed(entry.Name);
    entry.APIKey = Trimmed(entry.APIKey);
    entry.APIType = Trimmed(entry.APIType);
    if (entry.APIType.empty()) entry.APIType = std::string(kAPITypeOpenAI);
    // Needs the API type settled above, since an empty one would count as unknown and the base
    // would not get its "/v1".
    entry.APIBase = normalizeProviderAPIBase(entry.APIType, entry.APIBase);
    if (entry.APIBase.empty() && entry.APIType == kAPITypeAnthropic) {
      entry.APIBase = std::string(kAnthropicDefaultAPIBase);
    }
    // A stored mode is never overruled. The mode is derived after the base is normalised, so that
    // a trailing slash does not turn an official address into a custom one.
    if (entry.ConnectionMode.empty()) {
      const bool official = entry.APIBase == deepseek || entry.APIBase == deepseek_v1;
      entry.ConnectionMode =
          std::string(official ? kConnectionModeOfficial : kConnectionModeCustom);
    }
    entry.Model = Trimmed(entry.Model);
  }
  return list;
}

// Restores {} where the source had it and the copy has nothing. Profiles are matched by their raw
// table key, so this must run before the copy is normalised and its keys change.
void preserveEmptyProviderBodies(const ProviderConfig& src, ProviderConfig& dst) {
  if (src.ExtraBody.has_value() && !dst.ExtraBody.has_value()) dst.ExtraBody = ExtraBodyMap{};
  for (auto& [key, profile] : dst.ProviderProfiles) {
    auto it = src.ProviderProfiles.find(key);
    if (it != src.ProviderProfiles.end()) preserveEmptyProviderBodies(it->second, profile);
  }
}

// ---- The normal form and its accessors ----

ProviderConfig ProviderConfig::Normalized() const {
  std::vector<config::ThirdPartyProvider> list = normalizeThirdPartyProviders(ThirdPartyProviders);
  std::string selected = Trimmed(ActiveProviderID);
  std::string active_key = normalizeProviderProfileKey(ActiveProfile);

  ProviderConfig work = withoutProviderProfiles(*this);
  work = normalizedProfile(std::move(work));
  std::map<std::string, ProviderConfig> table =
      normalizeProviderProfiles(ProviderProfiles, work.AllowCustomHalvikAIBase);

  // The top-level fields replace a stored profile of the same kind.
  const std::string own_key = profileKey(work);
  if (!own_key.empty() && hasProviderProfileData(work)) {
    table[own_key] = withoutProviderProfiles(work);
  }
  if (active_key.empty()) active_key = own_key;
  if (!active_key.empty()) {
    // The stored active profile takes over the top level. It carries no lists, which is why the
    // third-party list and the selection were taken out at the start.
    auto it = table.find(active_key);
    if (it != table.end() && hasProviderProfileData(it->second)) work = it->second;
  }
  // Computed again because the top level may now hold another profile; ActiveProfile has to name
  // the kind in use.
  const std::string work_key = profileKey(work);
  if (!work_key.empty() && hasProviderProfileData(work)) {
    table[work_key] = withoutProviderProfiles(work);
    active_key = work_key;
  }
  work.ActiveProfile = active_key;

  if (list.empty()) {
    auto it = table.find(std::string(kAuthTypeAPIKey));
    if (it != table.end() && !it->second.APIKey.empty()) {
      // Normalised like every other entry, so that a second normalisation finds nothing to do.
      list = normalizeThirdPartyProviders({LegacyThirdPartyProvider(it->second)});
    }
  }
  if (list.empty()) {
    work.ActiveProviderID = selected;
  } else {
    if (selected.empty()) selected = list.front().ID;
    auto entry = std::find_if(list.begin(), list.end(), [&](const config::ThirdPartyProvider& p) {
      return p.ID == selected;
    });
    // A selection that names no entry falls back to the first one.
    if (entry == list.end()) entry = list.begin();
    selected = entry->ID;
    // For an API key the entry wins over the profile: with "m3" at the top level and "m2" in the
    // entry, the result is "m2". A model change must therefore reach the entry as well. An account
    // keeps its own connection and only records the selection.
    if (work.AuthType == kAuthTypeAPIKey) {
      TakeConnection(work, *entry);
      table[std::string(kAuthTypeAPIKey)] = withoutProviderProfiles(work);
    }
    work.ActiveProviderID = selected;
  }
  work.ThirdPartyProviders = std::move(list);
  work.ProviderProfiles = std::move(table);
  return work;
}

// An unknown kind and a missing profile both give nullopt. The entry can be moved out because the
// normal form is a local copy.
std::optional<ProviderConfig> ProviderConfig::Profile(std::string_view auth_type) const {
  const std::string key = normalizeProviderProfileKey(auth_type);
  if (key.empty()) return std::nullopt;
  ProviderConfig normal = Normalized();
  auto it = normal.ProviderProfiles.find(key);
  if (it == normal.ProviderProfiles.end()) return std::nullopt;
  return normalizedProfile(std::move(it->second));
}

std::optional<ProviderConfig> ProviderConfig::APIKeyProfile() const {
  return Profile(kAuthTypeAPIKey);
}

std::optional<ProviderConfig> ProviderConfig::HalvikAIProfile() const {
  return Profile(kAuthTypeHalvikAI);
}

// An account without a session gives "", even if an API key is also stored.
std::string ProviderConfig::EffectiveAPIKey() const {
  ProviderConfig normal = Normalized();
  if (normal.AuthType == kAuthTypeHalvikAI) {
    return normal.HalvikAI.has_value() ? normal.HalvikAI->Token : "";
  }
  return normal.APIKey;
}

bool ProviderConfig::HasCredential() const {
  ProviderConfig normal = Normalized();
  if (normal.AuthType == kAuthTypeHalvikAI) return HasSessionToken(normal);
  return !normal.APIKey.empty();
}

// Falls back to the stored API-key profile if that has a key, else to what the top level still
// holds. Whether an account was in use is read from the normal form, before the session is
// removed.
ProviderConfig ProviderConfig::WithoutHalvikAISession() const {
  ProviderConfig cfg = Normalized();
  const bool was_account = cfg.AuthType == kAuthTypeHalvikAI;
  cfg.ProviderProfiles.erase(std::string(kAuthTypeHalvikAI));
  cfg.HalvikAI.reset();
  // The account profile is gone; naming it as the active one would point at nothing.
  if (cfg.ActiveProfile == kAuthTypeHalvikAI) cfg.ActiveProfile.clear();
  if (!was_account) return cfg.Normalized();

  auto api_key = cfg.ProviderProfiles.find(std::string(kAuthTypeAPIKey));
  if (api_key != cfg.ProviderProfiles.end() && !api_key->second.APIKey.empty()) {
    // The user's third-party list and selection stay: signing out must not lose them.
    ProviderConfig next = api_key->second;
    // The profile was copied into next first, because api_key points into the table that is moved
    // here.
    next.ProviderProfiles = std::move(cfg.ProviderProfiles);
    next.ActiveProfile = std::string(kAuthTypeAPIKey);
    next.ThirdPartyProviders = std::move(cfg.ThirdPartyProviders);
    next.ActiveProviderID = std::move(cfg.ActiveProviderID);
    return next.Normalized();
  }

  // Left as an account, the settings would get the gateway base back from normalizedProfile.
  cfg.AuthType.clear();
  if (cfg.APIBase == kHalvikAIAPIBase) cfg.APIBase.clear();
  // A leftover key stays only if it has a connection to go with. With the gateway base just
  // cleared and no entries, key "k" is dropped, or normalisation would make it an API-key setup
  // without a base.
  if (!cfg.APIKey.empty()) {
    if (!cfg.APIBase.empty() || cfg.APIType == kAPITypeAnthropic ||
        !cfg.ThirdPartyProviders.empty()) {
      cfg.AuthType = std::string(kAuthTypeAPIKey);
    } else {
      cfg.APIKey.clear();
    }
  }
  return cfg.Normalized();
}

std::optional<ThirdPartyProvider> ProviderConfig::ThirdPartyProvider(std::string_view id) const {
  ProviderConfig normal = Normalized();
  for (config::ThirdPartyProvider& entry : normal.ThirdPartyProviders) {
    // The given id is compared untrimmed with trimmed IDs, so surrounding blanks find nothing.
    if (entry.ID == id) return std::move(entry);
  }
  return std::nullopt;
}

// ---- Summaries and copies ----

std::vector<ThirdPartyProviderSummary> ThirdPartyProviderSummaries(
    const std::vector<ThirdPartyProvider>& providers) {
  std::vector<ThirdPartyProviderSummary> out;
  out.reserve(providers.size());
  for (const ThirdPartyProvider& p : providers) {
    // Only the presence of the key is passed on, never the key. Entries are taken as given,
    // without normalising them. Designated initialisers must follow the order in which the fields
    // are declared.
    out.push_back(ThirdPartyProviderSummary{
        .APIBase = p.APIBase,
        .APIType = p.APIType,
        .ConnectionMode = p.ConnectionMode,
        .CustomModels = p.CustomModels,
        .HasAPIKey = !p.APIKey.empty(),
        .ID = p.ID,
        .Model = p.Model,
        .Name = p.Name,
    });
  }
  return out;
}

// The result is the normal form of the settings, not a verbatim copy. Encoding and decoding errors
// are returned.
Result<ProviderConfig> CloneProviderConfig(const ProviderConfig& cfg) {
  Result<std::string> encoded = json::Marshal(cfg);
  if (!encoded.ok()) return encoded.err();
  ProviderConfig copy;
  if (Error err = json::Unmarshal(*encoded, &copy)) return err;
  // Carried over by hand before Normalized() runs, which would otherwise replace a custom account
  // base.
  copy.AllowCustomHalvikAIBase = cfg.AllowCustomHalvikAIBase;
  preserveEmptyProviderBodies(cfg, copy);
  return copy.Normalized();
}

// ---- Validation ----

Error NewProviderMutationError(std::string code) {
  return MakeError<ProviderMutationError>(std::move(code));
}

// The credential is judged on the normal form, but the type and base are checked as given: a
// base-less Anthropic key fails here unless it was normalised first. Without a credential the type
// and endpoint are not checked, while the third-party list and custom models still are.
Error ValidateProviderRuntimeConfig(const ProviderConfig& cfg) {
  const bool has_credential = cfg.HasCredential();
  if (has_credential && !IsKnownAPIType(cfg.APIType)) {
    return NewProviderMutationError(std::string(kCodeInvalidAPIType));
  }
  if (!cfg.ThirdPartyProviders.empty()) {
    if (Error err = ValidateThirdPartyProviders(cfg.ThirdPartyProviders, cfg.ActiveProviderID)) {
      return err;
    }
  }
  if (Error err = validateCustomModels(cfg.CustomModels)) return err;
  if (!has_credential) return {};
  Result<url::URL> u = url::Parse(cfg.APIBase);
  if (!u.ok() || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https") ||
      HasUserInfo(*u)) {
    return NewProviderMutationError(std::string(kCodeInvalidEndpoint));
  }
  return {};
}

namespace {

// The limit counts bytes, so a Chinese character in UTF-8 usually uses three of it.
bool IsValidProviderName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxThirdPartyProviderNameBytes &&
         name.find_first_of("\r\n") == std::string_view::npos;
}

bool MatchesOfficialBase(const ThirdPartyProvider& entry) {
  const std::string_view base = TrimTrailingSlashes(entry.APIBase);
  return std::any_of(officialProviderAPIBaseTypes.begin(), officialProviderAPIBaseTypes.end(),
                     [&](const OfficialProviderAPIBase& official) {
                       return official.APIBase == base && official.APIType == entry.APIType;
                     });
}

Error ValidateThirdPartyProvider(const ThirdPartyProvider& entry) {
  // Reports the ID, as the name is what failed; later messages can use the name.
  if (!IsValidProviderName(entry.Name)) return Errorf("供应商 %s 的名称无效", entry.ID);
  if (!IsKnownAPIType(entry.APIType)) return Errorf("供应商 %s 的 API 类型无效", entry.Name);
  if (!entry.ConnectionMode.empty() && entry.ConnectionMode != kConnectionModeOfficial &&
      entry.ConnectionMode != kConnectionModeCustom) {
    return Errorf("供应商 %s 的连接方式无效", entry.Name);
  }
  if (entry.ConnectionMode == kConnectionModeOfficial && !MatchesOfficialBase(entry)) {
    return Errorf("供应商 %s 的官方地址与 API 类型不匹配", entry.Name);
  }
  if (entry.APIKey.empty() || entry.Model.empty()) {
    return Errorf("供应商 %s 缺少 API Key 或主模型", entry.Name);
  }
  Error err;
  // An entry may lack a base, which the endpoint check would reject, so only its custom models are
  // checked. Otherwise the connection is validated as settings with an empty list, which ends the
  // mutual recursion.
  if (entry.APIBase.empty()) {
    err = validateCustomModels(entry.CustomModels);
  } else {
    ProviderConfig connection;
    TakeConnection(connection, entry);
    err = ValidateProviderRuntimeConfig(connection);
  }
  if (err) return Errorf("供应商 %s: %w", entry.Name, err);
  return {};
}

}  // namespace

Error ValidateThirdPartyProviders(const std::vector<ThirdPartyProvider>& providers,
                                  std::string_view active_provider_id) {
  if (providers.size() > kMaxThirdPartyProviders) {
    return NewError("第三方供应商数量不能超过 128");
  }
  // The views point into the entries of providers, which outlive the set.
  std::set<std::string_view> seen;
  bool selection_found = false;
  for (const ThirdPartyProvider& entry : providers) {
    // The account kind's name is reserved and cannot be an entry ID. IDs are compared as given, so
    // they must be trimmed beforehand.
    if (!thirdPartyIDPattern().MatchString(entry.ID) || entry.ID == kAuthTypeHalvikAI ||
        !seen.insert(entry.ID).second) {
      return NewError("第三方供应商 ID 无效或重复");
    }
    if (entry.ID == active_provider_id) selection_found = true;
    if (Error err = ValidateThirdPartyProvider(entry)) return err;
  }
  // An empty selection is allowed. One that names no entry is an error here, whereas Normalized()
  // would fall back to the first.
  if (!active_provider_id.empty() && !selection_found) return NewError("当前第三方供应商不存在");
  return {};
}

// The JSON codecs of the records in "config/provider_config.h", compiled once here.
QUELT_JSON_INSTANTIATE(HalvikAIAuthConfig);
QUELT_JSON_INSTANTIATE(ThirdPartyProvider);
QUELT_JSON_INSTANTIATE(ProviderConfig);
QUELT_JSON_INSTANTIATE(ThirdPartyProviderSummary);

}  // namespace quelt::config
