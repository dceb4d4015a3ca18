// The agent's side of the gateway's model catalogue: one catalogRuntime per Agent keeps exactly
// one catalogue service running for the gateway origin and account credential of the current
// provider state, restarts it when the provider changes, tells front ends when the catalogue
// changes (model_catalog_changed) and answers get_model_catalog with a CatalogView. Which model a
// run gets from it is model_selection.h.
//
// Ownership: the program entry builds the runtime (NewCatalogRuntime) and hands it to the agent
// in Options::Catalog; the agent binds it to its event bus and provider state, starts it, and
// closes it on every Close and ShutdownContext. Its tasks (the loop, at most one catalogue run
// with its threshold timer) belong to the runtime and are joined by Close and by its destructor.
//
// Locks: the provider state's providerStateMu is taken (by ProviderState::signalCatalog) before
// mu_; mu_ is held only for short reads and writes and by callers of the *Locked methods (which
// read the service's view while holding it). The loop never holds mu_ while it waits, stops a run
// or builds a service; no event is emitted with mu_ held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/provider_state.h"
#include "agent/services/host_services.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "config/provider_config.h"
#include "modelcatalog/service.h"
#include "protocol/provider_records.h"

namespace quelt::agent {

// How long a run without a catalogue waits for the first refresh before it falls back, counted
// from the start of the catalogue run of its provider.
inline constexpr std::chrono::seconds kCatalogFirstRefreshWait{5};

// The catalogue origin of an API base: scheme "://" host[:port]; empty unless the base is a URL
// with a host, no user information, no query, no fragment, and a path of "", "/", "/v1" or "/v1/".
std::string catalogOrigin(std::string_view api_base);

// The credential the catalogue is fetched and called with: for the account provider the account
// record's token of the normalised settings (empty without a record), else the API key.
std::string catalogAccountKey(const config::ProviderConfig& cfg);

struct CatalogRuntimeOptions {
  // The program home; the disk cache lives in <home>/cache/modelcatalog.
  std::string HomePath;
  // When set, every origin's service gets a copy of these (their origin, transport, limiter and
  // clock), and the runtime keeps time by their clock. Tests point them at a loopback gateway.
  std::optional<modelcatalog::Options> Service;
};

// What the runtime needs of its agent; bound once, before Start.
struct CatalogRuntimeBinding {
  // "web": the hosted service has one catalogue origin (that of the injected options) for every
  // tenant.
  std::string runtimeProfile;
  // Offers model_catalog_changed to front ends without waiting (dropped when the queue is full).
  std::function<void()> notifyChanged;
};

class catalogRuntime final : public ModelCatalog {
 public:
  explicit catalogRuntime(CatalogRuntimeOptions options);
  ~catalogRuntime() override;
  catalogRuntime(const catalogRuntime&) = delete;
  catalogRuntime& operator=(const catalogRuntime&) = delete;

  void bind(CatalogRuntimeBinding binding);

  // Starts the loop task once; a runtime that was closed starts nothing.
  void Start() override QUELT_EXCLUDES(mu_);
  // Shuts the runtime down for good: later signals are ignored, the loop and its run end and are
  // joined. Calling it again does nothing.
  void Close() override QUELT_EXCLUDES(mu_);

  // Tells the runtime which catalogue the provider state in snapshot wants; the caller holds the
  // provider state's providerStateMu, so signals are seen in the order of the changes.
  void signal(const providerRuntimeSnapshot& snapshot, bool startup_open) QUELT_EXCLUDES(mu_);

  // The view front ends see (get_model_catalog).
  protocol::CatalogView catalogView() QUELT_EXCLUDES(mu_);

  struct CatalogState {
    // The published catalogue, when the view has one; shared read-only.
    std::shared_ptr<const modelcatalog::Snapshot> snapshot;
    protocol::CatalogView view;
  };
  CatalogState catalogStateLocked() QUELT_REQUIRES(mu_);

  // Whether the running catalogue belongs to the provider of snapshot.
  bool matchesProvider(const providerRuntimeSnapshot& snapshot) const QUELT_REQUIRES(mu_);
  // snapshot with catalogExecution and catalogSnapshot filled from the current view.
  providerRuntimeSnapshot withCatalogSnapshotLocked(providerRuntimeSnapshot snapshot)
      QUELT_REQUIRES(mu_);

  // The queue closed once the first refresh of the current generation has ended (or the
  // generation was abandoned).
  Chan<char> firstRefresh() const QUELT_EXCLUDES(mu_);

  // The injected clock's time, else the system time.
  Time now() const;
  const Clock& clock() const { return *clock_; }

  Mutex& mu() QUELT_RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  struct RunHandle;

  // How catalogue runs execute given the service's view (model_selection.cpp).
  protocol::CatalogExecution execution(const modelcatalog::Snapshot* snapshot,
                                       const modelcatalog::Status& status) const
      QUELT_REQUIRES(mu_);
  // Sets view.StateRevision, counting visible changes only.
  void versionView(protocol::CatalogView& view) QUELT_REQUIRES(mu_);
  std::shared_ptr<const modelcatalog::Snapshot> sharedSnapshot(modelcatalog::Snapshot snapshot)
      QUELT_REQUIRES(mu_);

  void catalogLoop() QUELT_EXCLUDES(mu_);
  void catalogRun(std::shared_ptr<modelcatalog::Service> service, Context run_ctx,
                  CancelFunc cancel, Chan<char> first_refresh, Chan<char> finished);
  void notifyChanged() const;
  modelcatalog::Options optionsFor(const std::string& origin) const;

  const CatalogRuntimeOptions options_;
  const Clock* clock_ = nullptr;
  const std::string epoch_;
  std::string publicOrigin_;  // set by bind, before Start
  std::function<void()> notify_;

  mutable Mutex mu_;
  Time firstStarted_ QUELT_GUARDED_BY(mu_);
  uint64_t stateRevision_ QUELT_GUARDED_BY(mu_) = 0;
  std::string viewSignature_ QUELT_GUARDED_BY(mu_);
  std::string desiredKey_ QUELT_GUARDED_BY(mu_);
  std::string desiredOrigin_ QUELT_GUARDED_BY(mu_);
  uint64_t generation_ QUELT_GUARDED_BY(mu_) = 0;
  CancelFunc runCancel_ QUELT_GUARDED_BY(mu_);
  Chan<char> firstRefresh_ QUELT_GUARDED_BY(mu_){1};
  std::shared_ptr<modelcatalog::Service> service_ QUELT_GUARDED_BY(mu_);
  std::string origin_ QUELT_GUARDED_BY(mu_);
  bool active_ QUELT_GUARDED_BY(mu_) = false;
  bool closed_ QUELT_GUARDED_BY(mu_) = false;
  bool started_ QUELT_GUARDED_BY(mu_) = false;
  // The last snapshot handed out, kept while the service publishes nothing newer.
  std::shared_ptr<const modelcatalog::Snapshot> lastSnapshot_ QUELT_GUARDED_BY(mu_);
  const modelcatalog::Service* lastSnapshotService_ QUELT_GUARDED_BY(mu_) = nullptr;

  const Chan<char> wake_{1};
  const Chan<char> done_{1};
  std::pair<Context, CancelFunc> loop_;
  TaskGroup tasks_;
};

std::shared_ptr<catalogRuntime> NewCatalogRuntime(CatalogRuntimeOptions options);

}  // namespace quelt::agent
