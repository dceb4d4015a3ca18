// The agent's provider state: the one model provider in force, the settings it was built from,
// the model name, and the revision and canonical flag of the provider transaction that published
// them. Every run, title request, compaction and side request works on a consistent copy of it
// (`providerRuntimeSnapshot`), taken from here or from a per-request override in the context.
//
// Ownership: the Agent owns one ProviderState for its whole life and forwards its provider
// methods to it; the sub-agent runner and the catalogue are injected after construction.
//
// Locks, outermost first: providerStateMu_ (serialises every change of provider state, the two
// provider-state operations and the catalogue signal), then the user-configuration lock of the
// config package (taken inside provider transactions), then mu_ (the published state, held only
// to copy or replace it), then the sub-agent runner's own lock (after mu_ is released). No lock is
// held while an event is emitted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "config/provider_config.h"
#include "config/provider_mutations.h"
#include "protocol/protocol.h"
#include "protocol/provider_records.h"
#include "protocol/settings_ops.h"
#include "provider/provider.h"
#include "tools/halvikai_auth.h"

namespace quelt::modelcatalog {
struct Snapshot;  // a published model catalogue
struct Model;     // one model of the catalogue
}  // namespace quelt::modelcatalog

namespace quelt::agent {

// The provider state one run works with. A value: copies are independent, the settings are a
// private deep copy, and any task may use it without locks.
struct providerRuntimeSnapshot {
  // How catalogue models execute now; filled by model selection.
  std::shared_ptr<const protocol::CatalogExecution> catalogExecution;
  // The run resolves its model through the model catalogue.
  bool catalogEnabled = false;
  std::shared_ptr<const modelcatalog::Snapshot> catalogSnapshot;
  // The catalogue model bound to this snapshot by model selection.
  std::shared_ptr<const modelcatalog::Model> catalogModel;
  // Null when the settings hold no credential.
  std::shared_ptr<provider::Provider> provider;
  std::string model;
  std::string authType;  // "api_key", "halvikai" or "", as stored
  tools::HalvikAIAuth halvikAIAuth;
  uint64_t revision = 0;
  // Published by the account's provider transaction (true) or by a local save (false).
  bool canonical = false;
  config::ProviderConfig config;

  // For the account provider without a bound catalogue model, the two Anthropic models of the
  // gateway are called over the Messages protocol; every other snapshot is returned unchanged.
  providerRuntimeSnapshot forModel(std::string_view model_id) const;
};

// The account credentials of settings: the normalised settings' account record and API base,
// where a stored "halvikai" profile with an account record wins with its own record and base.
tools::HalvikAIAuth halvikAIAuthFromProviderConfig(const config::ProviderConfig& cfg);

// ctx with a provider state that replaces the agent's for this request only: the settings are
// copied (an uncopyable configuration becomes empty settings) and their provider built.
Context WithProviderConfig(const Context& ctx, const config::ProviderConfig& cfg);
// Whether ctx carries a provider state from WithProviderConfig.
bool hasProviderOverride(const Context& ctx);
// The provider and model of the context's provider state from WithProviderConfig; a null provider
// without one.
std::pair<std::shared_ptr<provider::Provider>, std::string> providerOverrideFromContext(
    const Context& ctx);
// ctx carrying the provider a turn really calls; ctx itself for a null provider.
Context contextWithActiveProvider(const Context& ctx, std::shared_ptr<provider::Provider> p);
// The provider stored by contextWithActiveProvider, or null.
std::shared_ptr<provider::Provider> activeProviderFromContext(const Context& ctx);

// The protocol summary of a snapshot: never a credential.
protocol::ProviderStateSummary providerStateSummary(const providerRuntimeSnapshot& snapshot);

// The display summary of the stored profiles of settings: null without stored profiles.
json::Value providerProfileSummaries(const config::ProviderConfig& cfg);

// The sub-agent runner's copy of provider and model, which follows every change made here.
class SubAgentProviderTarget {
 public:
  virtual ~SubAgentProviderTarget() = default;
  // Keeps its model when model is empty.
  virtual void ConfigureProvider(std::shared_ptr<provider::Provider> p, std::string model) = 0;
  virtual void ClearProvider() = 0;
};

// What the provider-state operations need of the agent around them.
struct ProviderStateHooks {
  // Admits one unit of maintenance-gated work and gives its release, or the maintenance error.
  std::function<Result<std::function<void()>>()> acquireMaintenanceWork;
  // Answers a maintenance refusal of the operation.
  std::function<void(const Context& ctx, const std::string& op_id, const Error& err)>
      emitMaintenanceError;
  // Puts an event on the agent's event queue; dropped once the agent is closed.
  std::function<void(std::shared_ptr<protocol::Event> event)> emit;
};

// Puts a prepared provider state in force.
using ProviderStatePublish = std::function<void()>;

class ProviderState {
 public:
  // The agent starts with the provider it was built with (possibly none) and the configured model;
  // settings arrive later through SetProviderMetadata or ConfigureProvider.
  ProviderState(std::string home_path, std::shared_ptr<provider::Provider> initial,
                std::string model);
  ProviderState(const ProviderState&) = delete;
  ProviderState& operator=(const ProviderState&) = delete;

  // The sub-agent runner, or null. Set while the agent is built, before any change.
  void SetSubAgentRunner(std::shared_ptr<SubAgentProviderTarget> runner);
  // The model catalogue's re-evaluation of its binding; an absent function means the agent has no
  // catalogue. Set while the agent is built.
  void SetCatalog(std::function<void()> signal);
  bool HasCatalog() const;

  // --- Reads (mu_ only) ---

  // Provider (or null) and model, read together.
  std::pair<std::shared_ptr<provider::Provider>, std::string> providerRuntime() const
      QUELT_EXCLUDES(mu_);
  providerRuntimeSnapshot snapshotProviderRuntime() const QUELT_EXCLUDES(mu_);
  // The override of ctx when it carries one, else snapshotProviderRuntime.
  providerRuntimeSnapshot providerRuntimeForContext(const Context& ctx) const QUELT_EXCLUDES(mu_);
  // The provider state for display: keys and tokens only as presence flags.
  json::Value ProviderSummary() const QUELT_EXCLUDES(mu_);
  // The account credentials of the current settings, with the settings' top-level API base.
  tools::HalvikAIAuth halvikAIAuthSnapshot() const QUELT_EXCLUDES(mu_);
  // Whether the provider of the context's state is held back by its quota gate.
  bool QuotaBlocked(const Context& ctx) const QUELT_EXCLUDES(mu_);

  // --- Changes (providerStateMu_, then mu_; the catalogue is signalled afterwards) ---

  // Builds and installs a provider from the settings (none without a credential); a named model
  // becomes the current one.
  void ConfigureProvider(const config::ProviderConfig& cfg) QUELT_EXCLUDES(providerStateMu_, mu_);
  // Removes provider and settings; the model name stays.
  void ClearProvider() QUELT_EXCLUDES(providerStateMu_, mu_);
  // Records the settings (and the start-up baseline) with the commit state of the home's
  // configuration file, without building a provider.
  void SetProviderMetadata(const config::ProviderConfig& cfg,
                           const std::optional<config::ProviderConfig>& baseline = std::nullopt)
      QUELT_EXCLUDES(providerStateMu_, mu_);

  // Validates the settings and builds their provider; nothing changes until the returned
  // function runs. canonical defaults to true.
  Result<ProviderStatePublish> prepareProviderState(uint64_t revision,
                                                    std::optional<bool> canonical,
                                                    const config::ProviderConfig& cfg)
      QUELT_EXCLUDES(mu_);

  // "get_provider_state" (no patch) and "mutate_provider_state" (with one).
  void dispatchProviderStateWithAccess(const Context& ctx, const std::string& op_id,
                                       const std::string& mutation_id, const std::string& mode,
                                       const protocol::HalvikAIProviderPatch* patch,
                                       const std::string& personal_owner,
                                       const protocol::VerifyPersonalTokenFunc& verify,
                                       const ProviderStateHooks& hooks)
      QUELT_EXCLUDES(providerStateMu_, mu_);

  // Tells the catalogue to re-evaluate its binding; nothing without a catalogue.
  void signalCatalog() QUELT_EXCLUDES(providerStateMu_);

  // Runs fn holding providerStateMu_ and returns its result, so that a change prepared outside
  // this class (the local save of settings) never interleaves with another change,
  // get_provider_state or a catalogue signal. fn may read the state and prepare and publish a new
  // one; it must not signal the catalogue.
  template <class Fn>
  auto withProviderStateLocked(Fn&& fn) QUELT_EXCLUDES(providerStateMu_) {
    MutexLock state(providerStateMu_);
    return std::forward<Fn>(fn)();
  }

 private:
  // One commit attempt of a mutation under providerStateMu_; its provider_state event (when
  // there is one) is returned for emitting after the lock is released.
  Error commitMutationAttempt(const config::ProviderMutation& mutation, const std::string& op_id,
                              const std::string& personal_owner,
                              const config::PersonalProviderAuthorization& authorization,
                              std::shared_ptr<protocol::Event>* event)
      QUELT_EXCLUDES(providerStateMu_, mu_);
  Error mutateProviderState(const Context& ctx, const std::string& op_id,
                            const config::ProviderMutation& mutation,
                            const std::string& personal_owner,
                            const protocol::VerifyPersonalTokenFunc& verify,
                            const ProviderStateHooks& hooks) QUELT_EXCLUDES(providerStateMu_, mu_);

  const std::string homePath_;

  // Serialises changes; taken before mu_.
  Mutex providerStateMu_;
  std::optional<config::ProviderConfig> providerStartupBaseline_ QUELT_GUARDED_BY(providerStateMu_);

  mutable Mutex mu_;
  std::shared_ptr<provider::Provider> provider_ QUELT_GUARDED_BY(mu_);
  std::string model_ QUELT_GUARDED_BY(mu_);
  config::ProviderConfig providerConfig_ QUELT_GUARDED_BY(mu_);
  uint64_t providerRevision_ QUELT_GUARDED_BY(mu_) = 0;
  bool providerCanonical_ QUELT_GUARDED_BY(mu_) = false;

  // Fixed once the agent is built.
  std::shared_ptr<SubAgentProviderTarget> subAgentRunner_;
  std::function<void()> catalogSignal_;
};

}  // namespace quelt::agent
