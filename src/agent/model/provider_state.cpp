/*
 * Keeps the model provider in force together with its settings, hands out consistent copies, and
 * replaces it when settings change. A reader gets either the state carried by its context or a
 * snapshot copied under mu_, and then works without locks. A change takes providerStateMu_, does
 * its slow work first, swaps the fields under mu_, updates the sub-agent runner, and signals the
 * catalogue once the lock is free. Remote mutations go from dispatchProviderStateWithAccess
 * through mutateProviderState to commitMutationAttempt, which gives the config package
 * prepareProviderState as a callback, so a new provider is validated and built before it can be
 * published.
 */
#include "agent/model/provider_state.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/crypto.h"
#include "base/strings.h"
#include "config/provider_store.h"
#include "config/user_config.h"
#include "protocol/settings_events.h"
#include "protocol/turn_events.h"
#include "provider/anthropic.h"
#include "provider/construct.h"
#include "provider/quota_gate.h"

namespace quelt::agent {
namespace {

// A per-request provider state: the tenant provider of a hosted run, or a write order's.
struct providerOverride {
  // Null when the settings gave no provider; the override still counts as present and still hides
  // the agent's own state.
  std::shared_ptr<provider::Provider> Provider;
  std::string model;
  std::string authType;
  tools::HalvikAIAuth halvikAI;
  config::ProviderConfig config;
};
// Only the address of a key object identifies a context entry, so the content of tag has no
// meaning. Two separate objects keep the override and the active provider apart in one context.
struct ProviderOverrideKeyType {
  char tag = 0;
};
const ProviderOverrideKeyType providerOverrideKey;
struct ActiveProviderKeyType {
  char tag = 0;
};
const ActiveProviderKeyType activeProviderKey;

// The two gateway models that are served over the Messages protocol.
constexpr std::string_view kGatewayAnthropicModels[] = {"claude-opus-5", "claude-sonnet-5"};

// A value as its JSON document; records here always encode.
template <class T>
json::Value toValue(const T& v) {
  // Stays default-constructed when encoding fails, so a caller gets an empty value and no error.
  json::Value out;
  Result<std::string> data = json::Marshal(v);
  if (data.ok()) json::Unmarshal(*data, &out).IgnoreError();
  return out;
}

// The account credentials of normalised settings: the stored "halvikai" profile's when it has
// them, else the top-level ones; none without either.
std::optional<config::HalvikAIAuthConfig> accountCredentials(const config::ProviderConfig& normal) {
  std::optional<config::ProviderConfig> profile = normal.HalvikAIProfile();
  if (profile && profile->HalvikAI) return profile->HalvikAI;
  return normal.HalvikAI;
}

// Looks at the stored API-key profile as well as the top level, so a key counts as present even
// while another sign-in method is active.
bool hasAPIKey(const config::ProviderConfig& normal) {
  if (!normal.APIKey.empty()) return true;
  std::optional<config::ProviderConfig> profile = normal.APIKeyProfile();
  return profile && !profile->APIKey.empty();
}

// Copies the wire patch field by field and keeps absent fields absent. For custom models this
// separates two cases: no list leaves out.CustomModels unset, while an empty list sets it to an
// empty vector.
config::HalvikAIProviderPatch toConfigPatch(const protocol::HalvikAIProviderPatch& patch) {
  config::HalvikAIProviderPatch out;
  out.Token = patch.Token;
  out.Username = patch.Username;
  out.APIBase = patch.APIBase;
  out.DefaultModel = patch.DefaultModel;
  if (patch.CustomModels) {
    std::vector<config::CustomModel> models;
    models.reserve(patch.CustomModels->size());
    for (const protocol::ProviderCustomModel& m : *patch.CustomModels) {
      models.push_back(config::CustomModel{
          .ID = m.ID, .Input = m.Input, .Output = m.Output, .ContextWindow = m.ContextWindow});
    }
    out.CustomModels = std::move(models);
  }
  return out;
}

// The uncertain commit is tested first, so an error that matches both types is reported as
// commit_unknown. An error of neither type gets the general code, and its own text does not reach
// the client.
std::string mutationErrorCode(const Error& err) {
  if (As<config::CommitUncertainError>(err)) return "commit_unknown";
  if (const auto* coded = As<config::ProviderMutationError>(err)) return coded->Code;
  return "provider_update_failed";
}

}  // namespace

// ---- Snapshot values ---------------------------------------------------------------------------

providerRuntimeSnapshot providerRuntimeSnapshot::forModel(std::string_view model_id) const {
  // Catalogue-bound snapshots, other sign-in methods and snapshots without a provider leave here
  // as plain copies.
  if (catalogModel || authType != config::kAuthTypeHalvikAI || !provider) return *this;
  bool gateway_anthropic = false;
  // The match is exact: "claude-opus-5" qualifies, the same name with a suffix does not and keeps
  // the provider it had.
  for (std::string_view m : kGatewayAnthropicModels) gateway_anthropic |= model_id == m;
  if (!gateway_anthropic) return *this;

  config::ProviderConfig normal = config.Normalized();
  std::string key;
  // The sign-in method is read again after normalisation, since that may differ from the stored
  // authType tested above. An absent account record leaves the key empty.
  if (normal.AuthType == config::kAuthTypeHalvikAI) {
    if (normal.HalvikAI) key = normal.HalvikAI->Token;
  } else {
    key = normal.APIKey;
  }
  provider::ExtraBody extra_body;
  if (config.ExtraBody.has_value()) {
    // The map is copied into shared, immutable storage, so the new provider does not depend on the
    // lifetime of this snapshot.
    extra_body = std::make_shared<const std::map<std::string, json::RawMessage>>(*config.ExtraBody);
  }
  // Only the provider is replaced. The copy keeps its model, revision and settings, so out.model
  // is still the snapshot's model and not model_id.
  providerRuntimeSnapshot out = *this;
  out.provider = provider::NewProviderWithAnthropicConfig(
      std::move(key), config.APIBase, config::kAPITypeAnthropic,
      provider::AnthropicConfig{.BearerAuth = true}, std::move(extra_body));
  return out;
}

tools::HalvikAIAuth halvikAIAuthFromProviderConfig(const config::ProviderConfig& cfg) {
  config::ProviderConfig normal = cfg.Normalized();
  tools::HalvikAIAuth auth{.APIBase = normal.APIBase};
  if (normal.HalvikAI) {
    auth.Token = normal.HalvikAI->Token;
    auth.Username = normal.HalvikAI->Username;
  }
  std::optional<config::ProviderConfig> profile = normal.HalvikAIProfile();
  if (profile && profile->HalvikAI) {
    // Token, username and base are replaced as one set, so a profile's token is never paired with
    // the top-level base. An empty base in the profile replaces the top-level one too.
    auth.Token = profile->HalvikAI->Token;
    auth.Username = profile->HalvikAI->Username;
    auth.APIBase = profile->APIBase;
  }
  return auth;
}

bool hasProviderOverride(const Context& ctx) {
  return ctx.ValueAs<providerOverride>(&providerOverrideKey) != nullptr;
}

std::pair<std::shared_ptr<provider::Provider>, std::string> providerOverrideFromContext(
    const Context& ctx) {
  const auto* o = ctx.ValueAs<providerOverride>(&providerOverrideKey);
  if (!o) return {nullptr, ""};
  return {o->Provider, o->model};
}

Context WithProviderConfig(const Context& ctx, const config::ProviderConfig& cfg) {
  Result<config::ProviderConfig> copy = config::CloneProviderConfig(cfg);
  // After a failed copy the request still carries an override, one built from empty settings. It
  // therefore does not fall back to the agent's provider and credentials.
  config::ProviderConfig settings = copy.ok() ? std::move(*copy) : config::ProviderConfig{};
  providerOverride value{
      .Provider = provider::NewFromConfig(settings),
      .model = settings.Model,
      .authType = settings.AuthType,
      .halvikAI = halvikAIAuthFromProviderConfig(settings),
  };
  // Moved in last because the initialisers above still read settings; moving earlier would build
  // the provider from an emptied object.
  value.config = std::move(settings);
  return WithValue(ctx, &providerOverrideKey, std::move(value));
}

Context contextWithActiveProvider(const Context& ctx, std::shared_ptr<provider::Provider> p) {
  // With a null provider, an entry set further up the context chain stays visible to
  // activeProviderFromContext.
  if (!p) return ctx;
  return WithValue(ctx, &activeProviderKey, std::move(p));
}

std::shared_ptr<provider::Provider> activeProviderFromContext(const Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<provider::Provider>>(&activeProviderKey);
  return p ? *p : nullptr;
}

protocol::ProviderStateSummary providerStateSummary(const providerRuntimeSnapshot& snapshot) {
  config::ProviderConfig normal = snapshot.config.Normalized();
  protocol::ProviderStateSummary s;
  s.QuotaBlocked = provider::QuotaBlocked(snapshot.provider.get());
  // Needs both parts: SetProviderMetadata can record a credential without building a provider, and
  // the agent can start with a provider before any settings arrive. ProviderSummary tests the
  // provider alone, so the two can differ.
  s.Configured = snapshot.provider != nullptr && normal.HasCredential();
  s.Canonical = snapshot.canonical;
  s.Revision = snapshot.revision;
  s.AuthType = normal.AuthType;
  s.APIType = normal.APIType;
  // Uses the same fallback name that prepareProviderState stores for settings without a model.
  s.DefaultModel = snapshot.model.empty() ? "auto" : snapshot.model;
  // The later assignments win, so the order matters. An account sign-in with a catalogue ends as
  // "catalog", an API-key sign-in ends as "custom" whatever came before, and the rest stay
  // "fixed".
  s.ModelSelectionMode = "fixed";
  if (snapshot.catalogEnabled) s.ModelSelectionMode = "catalog";
  if (normal.AuthType == config::kAuthTypeAPIKey) s.ModelSelectionMode = "custom";
  if (normal.AuthType == config::kAuthTypeHalvikAI) {
    // Every user sees the one public gateway, whatever base the settings carry.
    s.APIBase = std::string(config::kHalvikAIAPIBase);
    if (normal.HalvikAI) s.Username = normal.HalvikAI->Username;
  }
  for (const config::CustomModel& m : normal.CustomModels) {
    s.CustomModels.push_back(protocol::ProviderCustomModel{
        .ID = m.ID, .Input = m.Input, .Output = m.Output, .ContextWindow = m.ContextWindow});
  }
  return s;
}

json::Value providerProfileSummaries(const config::ProviderConfig& cfg) {
  config::ProviderConfig normal = cfg.Normalized();
  // Gives JSON null and not an empty object, so a reader can tell "no profiles stored" by type.
  if (normal.ProviderProfiles.empty()) return nullptr;
  json::Value out = json::Value::object();
  for (const auto& [name, stored] : normal.ProviderProfiles) {
    // Each profile is normalised by itself, because its derived fields are read below as if it
    // were top-level settings.
    config::ProviderConfig profile = stored.Normalized();
    // An account record with an empty token counts as logged out, though its username is still
    // shown below.
    bool logged_in = profile.HalvikAI && !profile.HalvikAI->Token.empty();
    json::Value entry = json::Value::object();
    entry["configured"] = profile.HasCredential();
    entry["auth_type"] = profile.AuthType;
    entry["api_type"] = profile.APIType;
    entry["api_base"] = profile.APIBase;
    entry["model"] = profile.Model;
    entry["has_api_key"] = !profile.APIKey.empty();
    entry["halvikai_logged_in"] = logged_in;
    entry["halvikai_username"] = profile.HalvikAI ? profile.HalvikAI->Username : "";
    entry["custom_models"] = toValue(profile.CustomModels);
    out[name] = std::move(entry);
  }
  return out;
}

// ---- ProviderState -----------------------------------------------------------------------------

ProviderState::ProviderState(std::string home_path, std::shared_ptr<provider::Provider> initial,
                             std::string model)
    : homePath_(std::move(home_path)), provider_(std::move(initial)), model_(std::move(model)) {}

// Written without a lock, like the catalogue signal below. Both are read later without mu_, so
// setting them once other threads use this object would be a data race.
void ProviderState::SetSubAgentRunner(std::shared_ptr<SubAgentProviderTarget> runner) {
  subAgentRunner_ = std::move(runner);
}

void ProviderState::SetCatalog(std::function<void()> signal) { catalogSignal_ = std::move(signal); }

bool ProviderState::HasCatalog() const { return static_cast<bool>(catalogSignal_); }

std::pair<std::shared_ptr<provider::Provider>, std::string> ProviderState::providerRuntime() const {
  // One lock section for both fields prevents pairing an old provider with a new model. The
  // returned shared_ptr keeps the provider alive even if a change replaces it meanwhile.
  MutexLock lock(mu_);
  return {provider_, model_};
}

providerRuntimeSnapshot ProviderState::snapshotProviderRuntime() const {
  providerRuntimeSnapshot s;
  // A placeholder value, needed only because the result must outlive the lock scope below.
  Result<config::ProviderConfig> copy = config::ProviderConfig{};
  {
    MutexLock lock(mu_);
    copy = config::CloneProviderConfig(providerConfig_);
    s.provider = provider_;
    s.model = model_;
    s.revision = providerRevision_;
    s.canonical = providerCanonical_;
  }
  // If the copy failed, the settings stay empty, so authType is "" and the catalogue is off, while
  // provider, model and revision are still the real ones.
  if (copy.ok()) s.config = std::move(*copy);
  s.authType = s.config.AuthType;
  s.catalogEnabled = HasCatalog() && s.authType == config::kAuthTypeHalvikAI;
  s.halvikAIAuth.APIBase = s.config.APIBase;
  std::optional<config::ProviderConfig> profile = s.config.HalvikAIProfile();
  if (profile && profile->HalvikAI) {
    s.halvikAIAuth = tools::HalvikAIAuth{.Token = profile->HalvikAI->Token,
                                         .Username = profile->HalvikAI->Username,
                                         .APIBase = profile->APIBase};
  }
  return s;
}

providerRuntimeSnapshot ProviderState::providerRuntimeForContext(const Context& ctx) const {
  const auto* o = ctx.ValueAs<providerOverride>(&providerOverrideKey);
  if (!o) return snapshotProviderRuntime();
  // Nothing of the agent's own state is mixed in. Revision stays 0 and canonical stays false,
  // because an override was not published by a provider transaction.
  providerRuntimeSnapshot s;
  s.provider = o->Provider;
  s.model = o->model;
  s.authType = o->authType;
  s.halvikAIAuth = o->halvikAI;
  s.config = o->config;
  s.catalogEnabled = HasCatalog() && s.authType == config::kAuthTypeHalvikAI;
  return s;
}

json::Value ProviderState::ProviderSummary() const {
  config::ProviderConfig normal;
  bool configured = false;
  std::string model;
  {
    MutexLock lock(mu_);
    // Normalized returns a new object, so the lock covers just this copy and all JSON is built
    // after its release.
    normal = providerConfig_.Normalized();
    configured = provider_ != nullptr;
    model = model_;
  }
  std::optional<config::HalvikAIAuthConfig> account = accountCredentials(normal);
  const bool logged_in = account && !account->Token.empty();
  const std::string username = account ? account->Username : "";
  json::Value third_party = json::Value::array();
  for (const config::ThirdPartyProviderSummary& p :
       config::ThirdPartyProviderSummaries(normal.ThirdPartyProviders)) {
    third_party.push_back(toValue(p));
  }
  json::Value out = json::Value::object();
  out["configured"] = configured;
  out["auth_type"] = normal.AuthType;
  out["active_profile"] = normal.ActiveProfile;
  out["api_type"] = normal.APIType;
  out["api_base"] = normal.APIBase;
  // The raw model name, possibly empty; the "auto" fallback of providerStateSummary is not applied
  // here.
  out["model"] = model;
  out["has_api_key"] = hasAPIKey(normal);
  out["halvikai_logged_in"] = logged_in;
  out["halvikai_username"] = username;
  out["custom_models"] = toValue(normal.CustomModels);
  out["active_provider_id"] = normal.ActiveProviderID;
  out["third_party_providers"] = std::move(third_party);
  out["provider_profiles"] = providerProfileSummaries(normal);
  return out;
}

tools::HalvikAIAuth ProviderState::halvikAIAuthSnapshot() const {
  config::ProviderConfig normal;
  {
    MutexLock lock(mu_);
    normal = providerConfig_.Normalized();
  }
  // The base stays the top-level one even when the credentials below come from the stored profile,
  // unlike in halvikAIAuthFromProviderConfig.
  tools::HalvikAIAuth auth{.APIBase = normal.APIBase};
  if (std::optional<config::HalvikAIAuthConfig> account = accountCredentials(normal)) {
    auth.Token = account->Token;
    auth.Username = account->Username;
  }
  return auth;
}

bool ProviderState::QuotaBlocked(const Context& ctx) const {
  // The temporary snapshot lives until the end of this expression and so keeps the raw pointer
  // valid during the call.
  return provider::QuotaBlocked(providerRuntimeForContext(ctx).provider.get());
}

void ProviderState::ConfigureProvider(const config::ProviderConfig& cfg) {
  {
    MutexLock state(providerStateMu_);
    Result<config::ProviderConfig> copy = config::CloneProviderConfig(cfg);
    // Settings that cannot be copied change nothing, yet the catalogue is still signalled at the
    // end.
    if (copy.ok()) {
      // Built before mu_ is taken, so readers are not held up by the construction.
      std::shared_ptr<provider::Provider> p = provider::NewFromConfig(*copy);
      std::string model;
      {
        MutexLock lock(mu_);
        provider_ = p;
        // Must come before the move on the next line, which empties copy->Model. With "a" in
        // force, settings without a model keep "a" and settings naming "b" switch to it.
        if (!copy->Model.empty()) model_ = copy->Model;
        providerConfig_ = std::move(*copy);
        // Read back so that the runner gets the model really in force, even when the settings
        // named none.
        model = model_;
      }
      // Called after mu_ is released but still under providerStateMu_, so the runner sees changes
      // in the order in which they were made here.
      if (subAgentRunner_) subAgentRunner_->ConfigureProvider(std::move(p), std::move(model));
    }
  }
  // Stays outside the block above, because signalCatalog takes providerStateMu_ itself.
  signalCatalog();
}

void ProviderState::ClearProvider() {
  {
    MutexLock state(providerStateMu_);
    {
      MutexLock lock(mu_);
      provider_ = nullptr;
      // Revision and canonical flag are left as they were; only provider and settings are reset.
      providerConfig_ = config::ProviderConfig{};
    }
    if (subAgentRunner_) subAgentRunner_->ClearProvider();
  }
  signalCatalog();
}

void ProviderState::SetProviderMetadata(const config::ProviderConfig& cfg,
                                        const std::optional<config::ProviderConfig>& baseline) {
  // The lambda lets a failed copy return early and release the locks while signalCatalog below
  // still runs.
  [&] {
    MutexLock state(providerStateMu_);
    Result<config::ProviderConfig> copy = config::CloneProviderConfig(cfg);
    if (!copy.ok()) return;
    if (baseline) {
      Result<config::ProviderConfig> base = config::CloneProviderConfig(*baseline);
      // Both copies are made before anything is assigned, so a baseline that cannot be copied
      // leaves the old baseline and settings in place. An absent baseline also keeps the earlier
      // one.
      if (!base.ok()) return;
      providerStartupBaseline_ = std::move(*base);
    }
    // Reads the configuration file before mu_ is taken, which keeps file access out of the
    // readers' lock. If the read fails, the settings are still recorded and the previous revision
    // and flag remain.
    Result<config::ProviderCommitResult> commit = config::ReadProviderCommitState(homePath_);
    MutexLock lock(mu_);
    providerConfig_ = std::move(*copy);
    if (commit.ok()) {
      providerRevision_ = commit->Revision;
      providerCanonical_ = commit->Canonical;
    }
  }();
  signalCatalog();
}

Result<ProviderStatePublish> ProviderState::prepareProviderState(
    uint64_t revision, std::optional<bool> canonical, const config::ProviderConfig& cfg) {
  Result<config::ProviderConfig> copy = config::CloneProviderConfig(cfg);
  if (!copy.ok()) return NewError("provider configuration is not serializable");
  if (Error err = config::ValidateProviderRuntimeConfig(*copy)) return err;
  std::shared_ptr<provider::Provider> p;
  // Settings without a credential are valid and give a null provider, which clears the one in
  // force on publishing. A credential that yields no provider is an error.
  if (copy->HasCredential()) {
    p = provider::NewFromConfig(*copy);
    if (!p) return NewError("provider preparation failed");
  }
  std::string model = copy->Model.empty() ? "auto" : copy->Model;
  // Shared, because a std::function must be copyable: copies of the returned function then refer
  // to one settings object instead of duplicating it.
  auto settings = std::make_shared<config::ProviderConfig>(std::move(*copy));
  bool flag = canonical.value_or(true);
  // The function captures this, so it must not outlive the ProviderState. It takes mu_ but not
  // providerStateMu_, which its caller must already hold; commitMutationAttempt does so, and
  // locking it here as well would deadlock.
  return ProviderStatePublish([this, p, model, settings, revision, flag] {
    {
      MutexLock lock(mu_);
      provider_ = p;
      model_ = model;
      // Copied and not moved, so running the function again would publish the same settings.
      providerConfig_ = *settings;
      providerRevision_ = revision;
      providerCanonical_ = flag;
    }
    if (!subAgentRunner_) return;
    if (p) {
      subAgentRunner_->ConfigureProvider(p, model);
    } else {
      subAgentRunner_->ClearProvider();
    }
  });
}

void ProviderState::signalCatalog() {
  if (!catalogSignal_) return;
  // The callback runs under this lock. It may take a snapshot, which needs mu_ alone, but must not
  // call ConfigureProvider, ClearProvider or anything else that takes providerStateMu_.
  MutexLock state(providerStateMu_);
  catalogSignal_();
}

void ProviderState::dispatchProviderStateWithAccess(const Context& ctx, const std::string& op_id,
                                                    const std::string& mutation_id,
                                                    const std::string& mode,
                                                    const protocol::HalvikAIProviderPatch* patch,
                                                    const std::string& personal_owner,
                                                    const protocol::VerifyPersonalTokenFunc& verify,
                                                    const ProviderStateHooks& hooks) {
  if (!patch) {
    auto event = std::make_shared<protocol::EventProviderState>();
    event->ID = op_id;
    {
      // Waits for a running change, so the answer never describes a half-finished one. The event
      // goes out after the block has released the lock.
      MutexLock state(providerStateMu_);
      event->Summary = providerStateSummary(snapshotProviderRuntime());
    }
    if (hooks.emit) hooks.emit(std::move(event));
    return;
  }

  // Stays empty without a maintenance hook, and the mutation then runs ungated.
  std::function<void()> release;
  if (hooks.acquireMaintenanceWork) {
    Result<std::function<void()>> lease = hooks.acquireMaintenanceWork();
    if (!lease.ok()) {
      // A refusal ends the operation before any commit attempt, and no error event is sent besides
      // the one this hook may produce.
      if (hooks.emitMaintenanceError) hooks.emitMaintenanceError(ctx, op_id, lease.err());
      signalCatalog();
      return;
    }
    release = std::move(*lease);
  }
  config::ProviderMutation mutation{
      .MutationID = mutation_id, .Mode = mode, .Patch = toConfigPatch(*patch)};
  Error err = mutateProviderState(ctx, op_id, mutation, personal_owner, verify, hooks);
  // After an uncertain commit the client gets two events: the provider state already emitted by
  // the attempt, and this error.
  if (err && hooks.emit) {
    auto event = std::make_shared<protocol::EventError>();
    event->ID = op_id;
    event->Code = mutationErrorCode(err);
    event->Message = event->Code;
    // The text is derived from the code, so "commit_unknown" reads "commit unknown".
    std::replace(event->Message.begin(), event->Message.end(), '_', ' ');
    hooks.emit(std::move(event));
  }
  // Nothing releases the lease automatically, so an early return added between acquiring it and
  // this line would have to release it too.
  if (release) release();
  signalCatalog();
}

Error ProviderState::mutateProviderState(const Context& ctx, const std::string& op_id,
                                         const config::ProviderMutation& mutation,
                                         const std::string& personal_owner,
                                         const protocol::VerifyPersonalTokenFunc& verify,
                                         const ProviderStateHooks& hooks) {
  // Each attempt emits its own event, after commitMutationAttempt has released the lock. An
  // attempt refused for lack of verification leaves the event null and emits nothing.
  auto attempt = [&](const config::PersonalProviderAuthorization& authorization) {
    std::shared_ptr<protocol::Event> event;
    Error err = commitMutationAttempt(mutation, op_id, personal_owner, authorization, &event);
    if (event && hooks.emit) hooks.emit(std::move(event));
    return err;
  };

  config::PersonalProviderAuthorization authorization{.Owner = personal_owner};
  Error err = attempt(authorization);
  // Success and all other failures end here; only the demand for a verified token leads to a
  // second attempt.
  if (!Is(err, config::ErrProviderTokenVerificationRequired)) return err;

  // The token of a personal push must belong to the owner; the check may take a network call, so
  // it runs outside providerStateMu_ and outlives a cancelled request by at most ten seconds.
  const std::string token = mutation.Patch.Token.value_or("");
  Error verification;
  // Without a verifier the token counts as unverified, but the replay lookup below still gets its
  // chance.
  if (!verify) {
    verification = config::NewProviderMutationError("personal_verification_unavailable");
  } else {
    auto [vctx, cancel] = WithTimeout(WithoutCancel(ctx), std::chrono::seconds(10));
    verification = verify(vctx, token);
    cancel();
  }
  if (!verification) {
    authorization.TokenVerified = true;
    std::string digest = Sha256(token);
    // Binds the approval to the exact token that was checked. The copy length is the size of
    // TokenHash, so the digest must be at least that long.
    std::memcpy(authorization.TokenHash.data(), digest.data(), authorization.TokenHash.size());
    return attempt(authorization);
  }
  // An identical mutation committed earlier still answers as a replay.
  authorization.ReceiptOnly = true;
  err = attempt(authorization);
  // No earlier commit was found, so the caller gets the reason why verification failed and not the
  // failed lookup. Other errors of this attempt are passed on as they are.
  if (Is(err, config::ErrProviderReceiptNotFound)) return verification;
  return err;
}

Error ProviderState::commitMutationAttempt(
    const config::ProviderMutation& mutation, const std::string& op_id,
    const std::string& personal_owner, const config::PersonalProviderAuthorization& authorization,
    std::shared_ptr<protocol::Event>* event) {
  // Held over the whole transaction and the summary below, so no other change can slip in between
  // the commit and the state reported for it.
  MutexLock state(providerStateMu_);
  // Holds one element when SetProviderMetadata has recorded a baseline, otherwise none.
  std::vector<config::ProviderConfig> baseline;
  if (providerStartupBaseline_) baseline.push_back(*providerStartupBaseline_);
  config::ProviderPrepare prepare = [this](config::ProviderConfig candidate,
                                           uint64_t revision) -> Result<config::ProviderPublish> {
    // The absent canonical flag becomes true, marking the state as published by a provider
    // transaction. A failure here goes back to the config package in place of a publish function.
    Result<ProviderStatePublish> publish = prepareProviderState(revision, std::nullopt, candidate);
    if (!publish.ok()) return publish.err();
    return config::ProviderPublish(std::move(*publish));
  };
  // The owner chooses the path: an empty one commits without an authorization, any other passes on
  // the authorization that mutateProviderState built up.
  config::ProviderCommitReply reply =
      personal_owner.empty()
          ? config::commitRemoteProvider(homePath_, mutation, std::nullopt, prepare, baseline)
          : config::CommitPersonalRemoteProvider(homePath_, mutation, authorization, prepare,
                                                 baseline);
  if (!reply.Err) {
    auto ev = std::make_shared<protocol::EventProviderState>();
    ev->ID = op_id;
    ev->MutationID = mutation.MutationID;
    ev->CommittedRevision = reply.Result.CommittedRevision;
    ev->Replayed = reply.Result.Replayed;
    ev->SeedSkipped = reply.Result.SeedSkipped;
    ev->Summary = providerStateSummary(snapshotProviderRuntime());
    *event = std::move(ev);
  } else if (config::IsCommitUncertain(reply.Err)) {
    // The outcome on disk is unknown, so the event carries the state currently in force and no
    // committed revision.
    auto ev = std::make_shared<protocol::EventProviderState>();
    ev->MutationID = mutation.MutationID;
    ev->CommitUnknown = true;
    ev->Summary = providerStateSummary(snapshotProviderRuntime());
    *event = std::move(ev);
  }
  // Returned in the uncertain case too, next to the event. After any other failure the event stays
  // null and the error is the only answer.
  return reply.Err;
}

}  // namespace quelt::agent
