// The desktop provider routes: the save of provider settings (committed by the agent), the stored
// key, the removal of the settings, and the account login with its sign-out. The write routes run
// one at a time under remoteMirrorMu_, which readers of the mirrored view take shared. Keys and
// tokens reach only the key and account-login replies, which are never logged.
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "agent/agent.h"
#include "agent/model/provider_state.h"
#include "base/strings.h"
#include "config/provider_config.h"
#include "config/provider_store.h"
#include "fileops/fileops.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "protocol/settings_events.h"
#include "protocol/settings_ops.h"

namespace quelt::appserver {
namespace {

// Serves the desktop routes that save, reveal and remove model provider settings and the account
// login. A save merges the request with the stored settings, validates the result and hands it to
// the agent to commit, then builds its reply from a fresh read of the store. Delete and sign-out
// change the stored settings themselves and then update the agent's provider state, in that order,
// so a failed write leaves the running state as it was. The two read routes answer straight from
// the stored settings. All of them need desktop mode and an agent, and answer 404 otherwise.
constexpr std::string_view kDesktopOnly =
    "desktop provider config is only available in desktop mode";

// The body of a save request. The optional fields tell an absent value from an empty one: without
// third_party_providers the stored list is kept, while an empty array replaces it with nothing.
// APIKeySaved asks for the stored key to be used in place of one in the request.
struct providerSaveRequest {
  bool NormalizeModelSelection = false;
  std::string AuthType;
  std::string APIKey;
  bool APIKeySaved = false;
  std::optional<config::HalvikAIAuthConfig> HalvikAI;
  std::string APIBase;
  std::string APIType;
  std::string Model;
  config::ExtraBodyObject ExtraBody;
  std::optional<std::vector<config::CustomModel>> CustomModels;
  std::string ActiveProviderID;
  std::optional<std::vector<config::ThirdPartyProvider>> ThirdPartyProviders;
};
QUELT_JSON_RECORD(providerSaveRequest, (NormalizeModelSelection, "normalize_model_selection"),
                  (AuthType, "auth_type"), (APIKey, "api_key"), (APIKeySaved, "api_key_encrypted"),
                  (HalvikAI, "halvikai"), (APIBase, "api_base"), (APIType, "api_type"),
                  (Model, "model"), (ExtraBody, "extra_body"), (CustomModels, "custom_models"),
                  (ActiveProviderID, "active_provider_id"),
                  (ThirdPartyProviders, "third_party_providers"));

// Converts a record to a JSON value by encoding and parsing it again. A failed encoding is not
// reported; the default value is returned.
template <class T>
json::Value valueOf(const T& v) {
  json::Value out;
  Result<std::string> data = json::Marshal(v);
  if (data.ok()) json::Unmarshal(*data, &out).IgnoreError();
  return out;
}

// An empty list is sent as null, not as an empty array.
json::Value customModelsValue(const std::vector<config::CustomModel>& models) {
  return models.empty() ? json::Value(nullptr) : valueOf(models);
}

// Reduces spellings of one endpoint to a common form: outer spaces go first, then the trailing
// slashes, so a base ending in "/v1// " compares equal to one ending in "/v1".
std::string trimmedEndpoint(std::string_view base) {
  std::string_view s = TrimSpace(base);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}
// Decides whether a stored key or extra body may be carried over to a submitted entry. Only the
// API type and base count, so a changed name or model still matches.
bool sameEndpoint(const config::ThirdPartyProvider& a, const config::ThirdPartyProvider& b) {
  return a.APIType == b.APIType && trimmedEndpoint(a.APIBase) == trimmedEndpoint(b.APIBase);
}

// The stored profile for an auth type: its profile, else the settings themselves when their kind
// matches.
std::optional<config::ProviderConfig> storedProfileFor(const config::ProviderConfig& stored,
                                                       std::string_view auth_type) {
  if (auto p = stored.Profile(auth_type)) return p;
  if (stored.AuthType == auth_type) return stored;
  return std::nullopt;
}

// The account login of settings: the "halvikai" profile's, else the settings' own.
std::optional<config::HalvikAIAuthConfig> accountLogin(const config::ProviderConfig& cfg) {
  if (auto p = cfg.HalvikAIProfile(); p && p->HalvikAI) return p->HalvikAI;
  return cfg.HalvikAI;
}

// Looks past the active settings into the API key profile, so a key kept there is reported while
// the account login is in use. Keys held by third-party entries are not looked at here.
bool hasAnyAPIKey(const config::ProviderConfig& cfg) {
  if (!cfg.APIKey.empty()) return true;
  auto p = cfg.APIKeyProfile();
  return p && !p->APIKey.empty();
}

// Maps the agent's provider summary to the field names of the sign-out reply. Keys the summary
// lacks get a fixed fallback, so the reply has the same set of fields either way.
json::Value signOutReply(const json::Value& summary) {
  auto field = [&](const char* key, json::Value fallback) {
    auto it = summary.find(key);
    return it == summary.end() ? fallback : *it;
  };
  return json::Value{{"ok", true},
                     {"provider_configured", field("configured", false)},
                     {"provider_auth_type", field("auth_type", "")},
                     {"provider_api_type", field("api_type", "")},
                     {"provider_api_base", field("api_base", "")},
                     {"model", field("model", "")},
                     {"has_api_key", field("has_api_key", false)},
                     {"halvikai_logged_in", field("halvikai_logged_in", false)},
                     {"halvikai_username", field("halvikai_username", "")}};
}

}  // namespace

// This build has no SSH remote manager, no remote control, no account sync and no approval
// recovery service attached to provider changes: the refusal of a shared SSH runtime never
// answers, and the refreshes after a change have nothing to refresh.
bool Server::rejectSharedSSHLegacyProvider(net::ResponseWriter&) { return false; }
void Server::afterProviderChange(bool has_credential, bool logged_in) {
  (void)has_credential;
  (void)logged_in;
  // Batches that could not continue without a provider may continue now; not awaited.
  std::weak_ptr<Server> weak = weak_from_this();
  // The task holds a weak reference, so waiting in the queue does not keep the server alive, and
  // it does nothing if the server is gone when it runs.
  tasks_->Go([weak] {
    if (std::shared_ptr<Server> self = weak.lock()) self->recoverReadyApprovalBatches();
  });
}

// Fills the gaps in the request from the stored settings in a fixed order: auth type, provider
// list, key, login, then the remaining fields. Later steps rely on earlier ones, and each refusal
// before the agent request leaves the stored settings untouched. The lock is held through the
// commit and the reread, so another write route cannot slip in between.
void Server::handleDesktopProviderSave(net::ResponseWriter& w, net::Request& r) {
  std::unique_lock lock(remoteMirrorMu_);
  setCORSHeaders(w);
  if (rejectSharedSSHLegacyProvider(w)) return;
  if (!DesktopMode() || !agent_) {
    return writeJSON(w, 404, json::Value{{"error", std::string(kDesktopOnly)}});
  }
  auto bad = [&](int status, std::string text) {
    writeJSON(w, status, json::Value{{"error", std::move(text)}});
  };
  Result<std::string> body = r.ReadAll(r.Context());
  providerSaveRequest req;
  if (!body.ok() || json::Unmarshal(*body, &req)) return bad(400, "invalid request body");
  // A normalize request ignores the other fields: the agent picks the default model and the reply
  // returns it. An error and an answer of another event type both end in 409.
  if (req.NormalizeModelSelection) {
    auto op = std::make_unique<protocol::OpSaveProviderConfig>();
    op->ID = nextOpID("provider_normalize");
    op->NormalizeModelSelection = true;
    Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
    if (answer.ok()) {
      if (auto* st = dynamic_cast<const protocol::EventProviderState*>(answer->get())) {
        return writeJSON(w, 200, json::Value{{"ok", true}, {"model", st->Summary.DefaultModel}});
      }
    }
    return bad(409, "默认模型保存失败，请刷新重试");
  }
  // Trimming comes before the checks below, so a value made only of spaces counts as missing.
  req.APIKey = std::string(TrimSpace(req.APIKey));
  req.APIBase = std::string(TrimSpace(req.APIBase));
  req.APIType = std::string(TrimSpace(req.APIType));
  req.Model = std::string(TrimSpace(req.Model));
  req.AuthType = std::string(TrimSpace(req.AuthType));

  const std::string& home = agent_->HomePath();
  Result<config::ProviderConfig> loaded = config::LoadDesktopProviderConfig(home);
  // A failed load, as when no settings file exists yet, does not stop the save; it starts from
  // empty settings, and the flag turns off fallbacks that need stored data.
  const bool stored_loaded = loaded.ok();
  config::ProviderConfig stored = stored_loaded ? loaded->Normalized() : config::ProviderConfig{};
  std::optional<config::ProviderConfig> profile = storedProfileFor(stored, req.AuthType);
  if (req.AuthType.empty()) req.AuthType = stored.AuthType.empty() ? "api_key" : stored.AuthType;
  if (req.AuthType != config::kAuthTypeAPIKey && req.AuthType != config::kAuthTypeHalvikAI) {
    return bad(400, "认证方式必须是 api_key 或 halvikai");
  }
  // The auth type may have just been filled in from the stored settings, so the profile is looked
  // up again. If nothing is found, the earlier result stands.
  if (auto again = storedProfileFor(stored, req.AuthType)) profile = std::move(again);
  const bool api_key_kind = req.AuthType == config::kAuthTypeAPIKey;
  if (req.ActiveProviderID.empty()) req.ActiveProviderID = stored.ActiveProviderID;
  // Choosing the account login while sending an empty list drops the third-party setup. The active
  // ID has to be cleared after the fallback above, which may have just restored the ID of a
  // provider that is no longer listed.
  if (!api_key_kind && req.ThirdPartyProviders && req.ThirdPartyProviders->empty()) {
    req.ActiveProviderID.clear();
    stored.ProviderProfiles.erase(std::string(config::kAuthTypeAPIKey));
  }

  // Set when an entry has no key in the request or in its stored twin. Such a save is still passed
  // on: the runtime validation is skipped and the agent is told to preserve the keys.
  bool keys_missing = false;
  const bool sent_list = req.ThirdPartyProviders.has_value();
  if (sent_list) {
    for (config::ThirdPartyProvider& entry : *req.ThirdPartyProviders) {
      std::optional<config::ThirdPartyProvider> twin = stored.ThirdPartyProvider(entry.ID);
      if (!entry.ExtraBody && twin && sameEndpoint(entry, *twin)) entry.ExtraBody = twin->ExtraBody;
      if (entry.APIKey.empty() && twin) {
        // A blank key is filled from the stored entry with the same ID only if the endpoint is
        // unchanged, so a saved key does not follow an entry to another host. Changing the type
        // from openai to anthropic with a blank key gives 400, while adding a trailing slash to
        // the base does not.
        if (!sameEndpoint(entry, *twin)) {
          return bad(400, "API 类型或 API Base 已变化，请重新输入 API Key");
        }
        entry.APIKey = twin->APIKey;
      }
      if (entry.APIKey.empty()) keys_missing = true;
    }
    // With a submitted list, the active entry overrides the flat fields, so both describe the same
    // provider. If no entry has the active ID, the flat fields stay as sent.
    if (api_key_kind) {
      for (const config::ThirdPartyProvider& entry : *req.ThirdPartyProviders) {
        if (entry.ID != req.ActiveProviderID) continue;
        req.APIKey = entry.APIKey;
        req.APIBase = entry.APIBase;
        req.APIType = entry.APIType;
        req.Model = entry.Model;
        req.ExtraBody = entry.ExtraBody;
        req.CustomModels = entry.CustomModels;
        // The entry's key is already resolved; leaving the flag set would let the block below
        // replace it with the profile's key.
        req.APIKeySaved = false;
        break;
      }
    }
  } else {
    // From here on the list holds a value in both branches, which the later dereferences depend
    // on.
    req.ThirdPartyProviders = stored.ThirdPartyProviders;
  }

  // The key of the matching profile is preferred over the one in the settings themselves.
  if (api_key_kind && req.APIKeySaved) {
    if (profile && !profile->APIKey.empty()) {
      req.APIKey = profile->APIKey;
    } else if (!stored.APIKey.empty()) {
      req.APIKey = stored.APIKey;
    } else {
      return bad(400, "API Key 尚未配置");
    }
  }
  // An empty key passes only when a listed entry also lacks one, since that save asks the agent to
  // preserve keys.
  if (api_key_kind && req.APIKey.empty() && !keys_missing) return bad(400, "API Key 不能为空");
  // Saving under the account login keeps the stored API key in the new settings, so it is not lost
  // by switching the auth type.
  if (!api_key_kind && req.APIKey.empty() && stored_loaded) {
    auto key_profile = stored.APIKeyProfile();
    req.APIKey = key_profile ? key_profile->APIKey : stored.APIKey;
  }
  // A request without a login inherits one: first from the profile chosen above, then from the
  // account profile, or from the settings themselves if there is no such profile.
  if (!req.HalvikAI) {
    if (profile && profile->HalvikAI) {
      req.HalvikAI = profile->HalvikAI;
    } else if (stored_loaded) {
      auto account = stored.HalvikAIProfile();
      req.HalvikAI = account ? account->HalvikAI : stored.HalvikAI;
    }
  }
  if (req.HalvikAI) req.HalvikAI->Token = std::string(TrimSpace(req.HalvikAI->Token));
  if (!api_key_kind) {
    if (!req.HalvikAI || req.HalvikAI->Token.empty()) return bad(400, "请先登录 HalvikAI 账号");
    // The account login uses a fixed type and base, whatever the request sent. Only the model is
    // open: the request's, then the profile's, then the stored one, then "auto".
    req.APIType = std::string(config::kAPITypeOpenAI);
    req.APIBase = std::string(config::kHalvikAIAPIBase);
    if (req.Model.empty()) req.Model = profile && !profile->Model.empty() ? profile->Model : "";
    if (req.Model.empty()) req.Model = stored.Model.empty() ? "auto" : stored.Model;
  } else {
    // An omitted type is taken from the profile, then from the stored settings, and last becomes
    // openai. The base rule below depends on this result, so a request with neither type nor base
    // may still be refused.
    if (req.APIType.empty()) {
      req.APIType = profile && !profile->APIType.empty() ? profile->APIType : stored.APIType;
      if (req.APIType.empty()) req.APIType = std::string(config::kAPITypeOpenAI);
    }
    if (req.APIType != config::kAPITypeAnthropic && req.APIType != config::kAPITypeOpenAI) {
      return bad(400, "API 类型必须是 anthropic 或 openai");
    }
    if (req.APIType == config::kAPITypeOpenAI && req.APIBase.empty()) {
      return bad(400, "第三方 OpenAI 兼容服务必须填写 API Base，例如 https://api.example.com/v1");
    }
    if (req.Model.empty()) return bad(400, "主模型不能为空");
  }
  // Done after the active entry was copied in, so only values that are still unset are inherited.
  // CustomModels holds a value from here on, even if that is an empty list.
  if (!req.ExtraBody) req.ExtraBody = profile ? profile->ExtraBody : stored.ExtraBody;
  if (!req.CustomModels) req.CustomModels = profile ? profile->CustomModels : stored.CustomModels;
  // A request without a list edits the active provider through the flat fields, so they are copied
  // back into its entry; otherwise the kept list would still hold the old values.
  if (api_key_kind && !sent_list) {
    for (config::ThirdPartyProvider& entry : *req.ThirdPartyProviders) {
      if (entry.ID != req.ActiveProviderID) continue;
      entry.APIKey = req.APIKey;
      entry.APIBase = req.APIBase;
      entry.APIType = req.APIType;
      entry.Model = req.Model;
      entry.ExtraBody = req.ExtraBody;
      entry.CustomModels = *req.CustomModels;
    }
  }

  config::ProviderConfig next;
  next.AuthType = req.AuthType;
  next.ActiveProfile = req.AuthType;
  next.APIKey = req.APIKey;
  next.HalvikAI = req.HalvikAI;
  next.APIBase = req.APIBase;
  next.APIType = req.APIType;
  next.Model = req.Model;
  next.ExtraBody = req.ExtraBody;
  next.CustomModels = *req.CustomModels;
  next.ProviderProfiles = stored.ProviderProfiles;
  next.ActiveProviderID = req.ActiveProviderID;
  next.ThirdPartyProviders = *req.ThirdPartyProviders;
  config::ProviderConfig normal = next.Normalized();
  // Normalized may settle on another active ID. When the client sent the list, a requested ID that
  // does not survive is refused instead of being silently swapped.
  if (sent_list && !req.ActiveProviderID.empty() &&
      req.ActiveProviderID != normal.ActiveProviderID) {
    return bad(400, "当前第三方供应商不存在");
  }
  if (!keys_missing) {
    if (Error err = config::ValidateProviderRuntimeConfig(normal)) return bad(400, err.Message());
  }
  // The agent takes the protocol's own config type, so the normalized settings are converted by
  // way of their JSON form.
  protocol::ProviderConfig record;
  Result<std::string> encoded = json::Marshal(normal);
  if (!encoded.ok() || json::Unmarshal(*encoded, &record)) {
    return bad(400, "invalid provider config");
  }
  // The last point at which a client's cancellation stops the save. The request below runs without
  // that cancellation, so a dropped connection does not abandon a commit already under way.
  if (r.Context().Done()) return bad(409, "模型配置保存已取消");

  auto op = std::make_unique<protocol::OpSaveProviderConfig>();
  op->ID = nextOpID("provider_save");
  op->Config = std::move(record);
  op->PreserveAPIKeys = keys_missing;
  Result<agent::EventPtr> answer = agent_->Request(WithoutCancel(r.Context()), std::move(op));
  // Null both for a failed request and for an answer of another event type. It points into the
  // answer, which must outlive its use below.
  const protocol::EventProviderState* state =
      answer.ok() ? dynamic_cast<const protocol::EventProviderState*>(answer->get()) : nullptr;
  if (!state) {
    return bad(409, keys_missing ? "已保存的 API Key 无法恢复，请重新输入后保存"
                                 : "模型配置保存失败，请检查目录或刷新后重试");
  }
  // The reply describes what was stored, which can differ from the request when keys were
  // preserved. If the reread fails, the submitted settings stand in; the model comes from the
  // agent's answer in both cases.
  Result<config::ProviderConfig> reread = config::LoadDesktopProviderConfig(home);
  config::ProviderConfig committed = reread.ok() ? reread->Normalized() : normal;
  committed.Model = state->Summary.DefaultModel;
  std::optional<config::HalvikAIAuthConfig> login = accountLogin(committed);
  const bool logged_in = login && !login->Token.empty();
  afterProviderChange(committed.HasCredential(), logged_in);

  json::Value providers = json::Value::array();
  for (const config::ThirdPartyProvider& p : committed.ThirdPartyProviders) {
    providers.push_back(json::Value{{"id", p.ID},
                                    {"name", p.Name},
                                    {"api_type", p.APIType},
                                    {"connection_mode", p.ConnectionMode},
                                    {"api_base", p.APIBase},
                                    {"model", p.Model},
                                    {"has_api_key", !p.APIKey.empty()},
                                    {"custom_models", customModelsValue(p.CustomModels)}});
  }
  writeJSON(w, 200,
            json::Value{{"ok", true},
                        {"provider_configured", true},
                        {"provider_auth_type", committed.AuthType},
                        {"model", committed.Model},
                        {"provider_api_type", committed.APIType},
                        {"provider_api_base", committed.APIBase},
                        {"has_api_key", hasAnyAPIKey(committed)},
                        {"halvikai_logged_in", logged_in},
                        {"halvikai_username", login ? login->Username : ""},
                        {"custom_models", customModelsValue(committed.CustomModels)},
                        {"provider_profiles", agent::providerProfileSummaries(committed)},
                        {"active_provider_id", committed.ActiveProviderID},
                        {"third_party_providers", std::move(providers)}});
}

// Returns one stored key in plain form. With provider_id, only that entry's key is considered,
// with no fallback to another; without it, the API key profile's key wins over the settings' own.
// An unknown ID and an empty key both give 404, with different messages.
void Server::handleDesktopProviderKeyGet(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  if (rejectSharedSSHLegacyProvider(w)) return;
  if (!DesktopMode() || !agent_) {
    return writeJSON(w, 404, json::Value{{"error", std::string(kDesktopOnly)}});
  }
  const json::Value not_configured{{"error", "API Key 尚未配置"}};
  Result<config::ProviderConfig> loaded = config::LoadDesktopProviderConfig(agent_->HomePath());
  if (!loaded.ok()) {
    // A missing file means nothing was configured and gives 404; other load errors are reported as
    // 500.
    if (fileops::FileMissing(loaded.err())) return writeJSON(w, 404, not_configured);
    return writeRequestError(w, 500, loaded.err());
  }
  config::ProviderConfig cfg = loaded->Normalized();
  std::string key = cfg.APIKey;
  std::string id(TrimSpace(r.Query().Get("provider_id")));
  if (!id.empty()) {
    std::optional<config::ThirdPartyProvider> entry = cfg.ThirdPartyProvider(id);
    if (!entry) return writeJSON(w, 404, json::Value{{"error", "供应商已不存在"}});
    key = entry->APIKey;
  } else if (auto p = cfg.APIKeyProfile(); p && !p->APIKey.empty()) {
    key = p->APIKey;
  }
  if (key.empty()) return writeJSON(w, 404, not_configured);
  writeJSON(w, 200, json::Value{{"api_key", key}});
}

void Server::handleDesktopProviderDelete(net::ResponseWriter& w, net::Request&) {
  std::unique_lock lock(remoteMirrorMu_);
  setCORSHeaders(w);
  if (rejectSharedSSHLegacyProvider(w)) return;
  if (!DesktopMode() || !agent_) {
    return writeJSON(w, 404, json::Value{{"error", std::string(kDesktopOnly)}});
  }
  if (Error err = config::DeleteDesktopProviderConfig(agent_->HomePath())) {
    return writeRequestError(w, 500, err);
  }
  // Cleared only after the stored settings are gone, so a failed delete does not leave the agent
  // without a provider that is still on disk.
  agent_->providerState().ClearProvider();
  afterProviderChange(false, false);
  writeJSON(w, 200, json::Value{{"ok", true}, {"provider_configured", false}});
}

// Returns the stored account login with its token. A missing settings file, a missing login and an
// empty token all count as signed out and answer 200, not an error.
void Server::handleDesktopProviderHalvikAISession(net::ResponseWriter& w, net::Request&) {
  setCORSHeaders(w);
  if (rejectSharedSSHLegacyProvider(w)) return;
  if (!DesktopMode() || !agent_) {
    return writeJSON(w, 404, json::Value{{"error", std::string(kDesktopOnly)}});
  }
  Result<config::ProviderConfig> loaded = config::LoadDesktopProviderConfig(agent_->HomePath());
  if (!loaded.ok()) {
    if (fileops::FileMissing(loaded.err())) {
      return writeJSON(w, 200, json::Value{{"logged_in", false}});
    }
    return writeRequestError(w, 500, loaded.err());
  }
  config::ProviderConfig cfg = loaded->Normalized();
  std::optional<config::HalvikAIAuthConfig> login = accountLogin(cfg);
  if (!login || login->Token.empty()) return writeJSON(w, 200, json::Value{{"logged_in", false}});
  writeJSON(w, 200,
            json::Value{{"logged_in", true},
                        {"token", login->Token},
                        {"username", login->Username},
                        {"login_at", login->LoginAt}});
}

// Removes the account login but keeps other usable credentials. Settings that still hold a
// credential are saved again; otherwise they are deleted.
void Server::handleDesktopProviderHalvikAIClear(net::ResponseWriter& w, net::Request&) {
  std::unique_lock lock(remoteMirrorMu_);
  setCORSHeaders(w);
  if (rejectSharedSSHLegacyProvider(w)) return;
  if (!DesktopMode() || !agent_) {
    return writeJSON(w, 404, json::Value{{"error", std::string(kDesktopOnly)}});
  }
  const std::string& home = agent_->HomePath();
  Result<config::ProviderConfig> loaded = config::LoadDesktopProviderConfig(home);
  if (!loaded.ok()) {
    if (!fileops::FileMissing(loaded.err())) return writeRequestError(w, 500, loaded.err());
    // Without a file there is nothing to rewrite, so the reply comes from the agent's current
    // summary, with the login fields forced to signed out.
    json::Value reply = signOutReply(agent_->providerState().ProviderSummary());
    reply["halvikai_logged_in"] = false;
    reply["halvikai_username"] = "";
    return writeJSON(w, 200, reply);
  }
  config::ProviderConfig cfg = loaded->Normalized();
  // The profile is a copy, so removing its login changes nothing in cfg until it is written back.
  // It goes back only if it still has a credential; otherwise its entry is erased.
  if (std::optional<config::ProviderConfig> account = cfg.HalvikAIProfile()) {
    account->HalvikAI.reset();
    if (!cfg.ProviderProfiles.empty()) {
      config::ProviderConfig kept = account->Normalized();
      if (kept.HasCredential()) {
        cfg.ProviderProfiles[std::string(config::kAuthTypeHalvikAI)] = kept;
      } else {
        cfg.ProviderProfiles.erase(std::string(config::kAuthTypeHalvikAI));
      }
    }
  }
  cfg = cfg.WithoutHalvikAISession();
  // When the account login was the active type, a usable API key profile takes over. The profile
  // map is copied into it before it replaces cfg, or the other profiles would be lost.
  if (cfg.AuthType == config::kAuthTypeHalvikAI) {
    if (auto key_profile = cfg.APIKeyProfile(); key_profile && key_profile->HasCredential()) {
      config::ProviderConfig fallback = *key_profile;
      fallback.ProviderProfiles = cfg.ProviderProfiles;
      fallback.ActiveProfile = std::string(config::kAuthTypeAPIKey);
      cfg = fallback.Normalized();
    }
  }
  if (cfg.HasCredential()) {
    if (Error err = config::SaveDesktopProviderConfig(home, cfg)) {
      return writeRequestError(w, 500, err);
    }
    // The running provider is switched only after the save succeeded, and the reply below reads
    // the summary after that switch.
    agent_->providerState().ConfigureProvider(cfg);
    afterProviderChange(true, false);
  } else {
    if (Error err = config::DeleteDesktopProviderConfig(home)) {
      return writeRequestError(w, 500, err);
    }
    agent_->providerState().ClearProvider();
    afterProviderChange(false, false);
  }
  writeJSON(w, 200, signOutReply(agent_->providerState().ProviderSummary()));
}

}  // namespace quelt::appserver
