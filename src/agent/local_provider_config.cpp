/*
 * Carries out a "save_provider_config" request from front-end form to running provider. The
 * agent's handler takes a maintenance lease, then runs the save under the provider state's change
 * lock. The save decodes and checks the form, then hands the commit two callbacks: one corrects
 * the model by the running catalogue, the other prepares the new provider state. The reply is
 * built under the lock but sent after the lock and the lease are gone.
 */
#include "agent/local_provider_config.h"

#include <memory>
#include <optional>
#include <utility>

#include "agent/agent.h"
#include "agent/model/model_catalog_runtime.h"
#include "agent/model/model_selection.h"
#include "base/json.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "config/provider_commit.h"
#include "protocol/settings_events.h"
#include "protocol/turn_events.h"

namespace quelt::agent {

namespace {

// The save itself, under the provider state's change lock; its answer is emitted by the caller
// once every lock is released.
MutableEventPtr saveLocalProviderLocked(ProviderState& state, std::string_view home,
                                        const LocalProviderCatalog& catalog,
                                        const protocol::OpSaveProviderConfig& op,
                                        const std::string& id) {
  // Stays empty for a normalise request: the form is then ignored and the commit works on the
  // settings already stored.
  std::optional<config::ProviderConfig> candidate;
  if (!op.NormalizeModelSelection) {
    Result<config::ProviderConfig> decoded = providerConfigFromForm(op.Config);
    if (!decoded.ok()) return newErrorEvent(id, "invalid_provider_config", decoded.err().Message());
    // Keys go back before validation, which refuses a third-party entry that has no key.
    if (op.PreserveAPIKeys) {
      preserveProviderAPIKeys(*decoded, state.snapshotProviderRuntime().config.Normalized());
    }
    if (Error err = config::ValidateProviderRuntimeConfig(*decoded)) {
      return newErrorEvent(id, "invalid_provider_config", err.Message());
    }
    candidate = std::move(*decoded);
  }

  const bool normalize_selection = op.NormalizeModelSelection;
  // The callbacks capture locals by reference, so they are valid only while this call runs.
  config::LocalProviderNormalize normalize = [&](config::ProviderConfig& cfg) {
    return normalizeLocalProviderModel(cfg, normalize_selection, catalog);
  };
  config::LocalProviderPrepare prepare =
      [&state](config::ProviderConfig cfg) -> Result<config::ProviderPublish> {
    Result<ProviderStatePublish> publish = state.prepareProviderState(0, /*canonical=*/false, cfg);
    if (!publish.ok()) return publish.err();
    return config::ProviderPublish(std::move(*publish));
  };
  Result<config::ProviderConfig> committed =
      config::CommitLocalProvider(home, candidate, normalize, prepare);
  if (!committed.ok()) {
    // The reason stays in the log; the front end gets one text for every commit failure.
    log::Default().Warn("provider settings not saved", "error", committed.err().Message());
    return newErrorEvent(id, "provider_update_failed", std::string(kProviderUpdateFailedMessage));
  }
  auto event = std::make_shared<protocol::EventProviderState>();
  event->ID = id;
  // Read after the commit, so the summary describes the provider now in force, not the submitted
  // form.
  event->Summary = providerStateSummary(state.snapshotProviderRuntime());
  return event;
}

}  // namespace

Result<config::ProviderConfig> providerConfigFromForm(const protocol::ProviderConfig& form) {
  // The form passes through JSON so that the settings reader applies its own rules to it.
  // Marshalling can fail because parts of the form are raw JSON text, such as a provider list of
  // "[{not json".
  Result<std::string> data = json::Marshal(form);
  if (!data.ok()) return NewError("invalid provider config");
  config::ProviderConfig cfg;
  if (Error err = json::Unmarshal(*data, &cfg)) return err;
  return cfg;
}

void preserveProviderAPIKeys(config::ProviderConfig& candidate,
                             const config::ProviderConfig& current) {
  for (config::ThirdPartyProvider& entry : candidate.ThirdPartyProviders) {
    if (!entry.APIKey.empty()) continue;
    for (const config::ThirdPartyProvider& stored : current.ThirdPartyProviders) {
      if (stored.ID != entry.ID) continue;
      // A key only goes back to the endpoint it was given for.
      if (stored.APIType == entry.APIType &&
          TrimTrailingSlashes(stored.APIBase) == TrimTrailingSlashes(entry.APIBase)) {
        entry.APIKey = stored.APIKey;
      }
      // The first stored entry with this id decides, even when its endpoint differs and no key was
      // given back.
      break;
    }
  }
  // This runs after the loop above, so a key just restored to the selected entry also becomes the
  // top-level key.
  if (candidate.AuthType != config::kAuthTypeAPIKey) return;
  for (const config::ThirdPartyProvider& entry : candidate.ThirdPartyProviders) {
    if (entry.ID == candidate.ActiveProviderID) {
      candidate.APIKey = entry.APIKey;
      return;
    }
  }
}

Error normalizeLocalProviderModel(config::ProviderConfig& cfg, bool normalize_model_selection,
                                  const LocalProviderCatalog& catalog) {
  if (cfg.AuthType != config::kAuthTypeHalvikAI) {
    if (normalize_model_selection) return NewError("current provider does not use a catalog");
    return {};
  }
  // Without a running callback the default snapshot stands in, and the checks below treat it like
  // a provider with no catalogue state.
  providerRuntimeSnapshot s = catalog.running ? catalog.running() : providerRuntimeSnapshot{};
  if (!normalize_model_selection) {
    // A model typed while the catalogue cannot judge it is kept as typed.
    const bool fallback = s.catalogExecution && s.catalogExecution->Mode == "auto_fallback";
    if (!s.catalogEnabled || !s.catalogSnapshot || fallback) return {};
  }
  if (!catalog.choose) return NewError("model catalog is unavailable");
  Result<std::string> chosen = catalog.choose(s, cfg.Model);
  if (!chosen.ok()) return chosen.err();
  // Assigned only after a successful choice, so a refusal leaves the typed model in cfg.
  cfg.Model = std::move(*chosen);
  return {};
}

void Agent::dispatchLocalProviderConfig(const protocol::OpSaveProviderConfig& op,
                                        const std::string& id) {
  ProviderStateHooks hooks = providerStateHooks();
  // Taken before any provider state is touched; a refusal is answered here and nothing is saved.
  Result<std::function<void()>> lease = hooks.acquireMaintenanceWork();
  if (!lease.ok()) {
    hooks.emitMaintenanceError(Background(), id, lease.err());
    return;
  }
  ProviderState& state = providerState();
  catalogRuntime* runtime = modelCatalogRuntime();
  LocalProviderCatalog catalog{
      // The catalogue state of the provider that runs now, not of the settings being saved.
      .running =
          [&state, runtime] {
            return withCatalogSnapshot(runtime, state.snapshotProviderRuntime());
          },
      .choose = [](const providerRuntimeSnapshot& s,
                   std::string_view model) -> Result<std::string> {
        Result<CatalogChoice> choice =
            selectCatalogModel(s.catalogSnapshot, model, "", uniformIndex);
        if (!choice.ok()) return choice.err();
        return choice->model->ID;
      },
  };
  // Declared outside the block so that the reply outlives the lock and the lease and is sent after
  // both are released.
  MutableEventPtr reply;
  {
    // Leaving, also by an exception: the change lock first, then the catalogue follows the
    // provider now in force, then the maintenance work ends.
    ScopeExit on_exit{[&state, release = std::move(*lease)] {
      // Runs after a refused save too; the catalogue then simply follows the provider that was
      // already in force.
      state.signalCatalog();
      if (release) release();
    }};
    reply = state.withProviderStateLocked(
        [&] { return saveLocalProviderLocked(state, homePath_, catalog, op, id); });
  }
  answer(std::move(reply));
}

}  // namespace quelt::agent
