// Agent: the one agent runtime of the process, which every front end drives the same way.
//
// Front ends submit protocol operations (Submit, Request) and listen to protocol events
// (Subscribe, Events, SubscribeLossAware); each operation runs in a task of its own through
// dispatchOp. The agent owns its collaborators for its whole life: the tool registry, the session
// manager, the agent profile, the execution limiter, the event bus, and the host services of
// host_services.h that its runtime profile allows.
//
// Ownership: the program entry builds one agent per mode with NewAgentWithOptions (a shared_ptr,
// since operation tasks and collaborators' callbacks reach it), calls ShutdownContext and Close
// when the mode ends, and drops it. The destructor closes the agent and joins every operation
// task before any member goes away.
//
// Lock order, outermost first: profileChangeMu_ (held by Close and by profile switches), then
// inFlightMu_ (the state lock most of the agent shares), then mu_ or profileMu_ or bioMu_. The
// event bus's locks are its own and are never taken with one of these held. No lock is held while
// an event is sent, a turn runs or a service is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/events.h"
#include "agent/host_services.h"
#include "agentprofile/profile.h"
#include "base/context.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "provider/provider.h"
#include "session/manager.h"
#include "startup/controller.h"
#include "tools/execution_limiter.h"
#include "tools/registry.h"

namespace quelt::agent {

// "client": the agent serves the user's own machine and owns host services. "web": the engine of
// the hosted multi-tenant service; every turn runs in a cloud sandbox and no host service runs.
using RuntimeProfile = std::string;
inline constexpr std::string_view kRuntimeProfileClient = "client";
inline constexpr std::string_view kRuntimeProfileWeb = "web";

// The host services a runtime profile starts: all for every profile but "web", none for "web".
struct runtimeBootstrapPolicy {
  bool hostRuntime = false;
  bool hostBackgroundStore = false;
  bool hostLiteratureWorker = false;
  bool hostSkills = false;
  bool hostMCP = false;
  bool hostBio = false;
  bool hostInstallTools = false;

  friend bool operator==(const runtimeBootstrapPolicy&, const runtimeBootstrapPolicy&) = default;
};
runtimeBootstrapPolicy runtimeBootstrapPolicyFor(std::string_view profile);

struct Options {
  // When present, slow start-up work is registered with it and runs once the server listens.
  startup::Controller Startup;
  // When present (and the profile is not "web"), the session manager opens its active store.
  std::shared_ptr<agent::DesktopRecovery> DesktopRecovery;
  // When present, started once the agent is built.
  std::shared_ptr<ModelCatalog> Catalog;
  agent::RuntimeProfile RuntimeProfile = std::string(kRuntimeProfileClient);
  // Above 0: an execution limiter with that many slots.
  int64_t MaxConcurrentRuns = 0;
  // In the "web" profile: the per-tenant limit of the execution limiter.
  int64_t MaxConcurrentRunsPerUser = 0;
  // Factories of the host services; absent ones are not installed.
  HostServices Services;
};

// Turn settings fixed at construction and read without a lock by the turn preparation.
struct TurnDefaults {
  std::string titleModel;
  int64_t maxTokens = 4096;
  int64_t contextWindow = 0;
  int64_t autoCompactTokens = 0;
  double temperature = 0;
  // The configured iteration limit, unchanged; 0 or less: the active profile's default applies.
  int64_t profileMaxOverride = 0;
  // Zero: no time-out.
  std::chrono::milliseconds toolTimeout{0};
  std::chrono::milliseconds subAgentTimeout{0};
  std::string thinking;
  std::string contextManagerName;
  bool goalAutoContinue = false;
};

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // --- Bus (events.h) ---------------------------------------------------------------------------
  Error Submit(const Context& ctx, OpPtr op) { return bus_->Submit(ctx, std::move(op)); }
  Result<EventPtr> Request(const Context& ctx, OpPtr op) {
    return bus_->Request(ctx, std::move(op));
  }
  std::pair<Chan<EventPtr>, std::function<void()>> Subscribe() { return bus_->Subscribe(); }
  Chan<EventPtr> Events() { return bus_->Events(); }
  std::shared_ptr<LossAwareSubscription> SubscribeLossAware() { return bus_->SubscribeLossAware(); }
  std::shared_ptr<LossAwareSubscription> subscribeLossAware(int size) {
    return bus_->subscribeLossAware(size);
  }
  // Puts an agent-wide event on the bus; dropped once the agent has closed.
  void emitToGlobal(MutableEventPtr event) { bus_->emitToGlobal(std::move(event)); }
  // The queue turn contexts carry for emit.
  Chan<MutableEventPtr> eventSource() const { return bus_->eventSource(); }

  // Stops the model catalogue (every call); the first call also raises the closed signal (ending
  // Submit, Request and subscriptions), pauses the legacy history import, cancels maintenance
  // workers and closes the notebook service. Always succeeds.
  Error Close() QUELT_EXCLUDES(profileChangeMu_);
  // Closes the start-up controller (waiting for its tasks while ctx allows; its error is returned
  // at once), then the catalogue, maintenance workers, notebook, skills watcher, tool registry
  // and MCP servers.
  Error ShutdownContext(const Context& ctx);
  void Shutdown() { ShutdownContext(Background()).IgnoreError(); }

  // --- Accessors --------------------------------------------------------------------------------
  const std::string& Name() const { return name_; }
  const agent::RuntimeProfile& RuntimeProfile() const { return runtimeProfile_; }
  bool personalContent() const { return personalContent_; }
  const std::string& HomePath() const { return homePath_; }
  const std::string& workspacePath() const { return workspacePath_; }
  std::string ProfileName() const QUELT_EXCLUDES(profileMu_);
  int64_t maxToolIterations() const QUELT_EXCLUDES(profileMu_);
  const TurnDefaults& turnDefaults() const { return defaults_; }
  std::string Model() const QUELT_EXCLUDES(mu_);
  bool ProviderConfigured() const QUELT_EXCLUDES(mu_);
  config::MemoryConfig memoryConfig() const QUELT_EXCLUDES(mu_);
  bool MemoryEnabled() const { return memoryEnabled_; }
  const std::shared_ptr<tools::Registry>& ToolsRegistry() const { return registry_; }
  session::Manager& sessions() const { return *sessions_; }
  tools::ExecutionLimiter ExecutionLimiter() const { return executionLimiter_; }
  std::shared_ptr<tools::RuntimeBundle> RuntimeBundle() const { return runtimeBundle_; }
  const std::shared_ptr<MCPManager>& mcpManager() const { return mcpMgr_; }
  const std::shared_ptr<SkillsService>& skillsLoader() const { return skillsLoader_; }
  std::shared_ptr<NotebookService> bioService() const QUELT_EXCLUDES(bioMu_);

  // Installs the legacy history importer that Close pauses.
  void SetLegacyHistoryImporter(std::shared_ptr<LegacyHistoryImporter> importer)
      QUELT_EXCLUDES(inFlightMu_);

 private:
  friend std::shared_ptr<Agent> NewAgentWithOptions(const config::AgentConfig&,
                                                    std::shared_ptr<provider::Provider>,
                                                    const config::MemoryConfig&,
                                                    const config::MCPServerMap&, Options);
  Agent() = default;

  // Runs one submitted operation; called by the bus in a task of its own with the submitter's
  // context. Defined in dispatcher.cpp, where the routing by operation kind lives.
  void dispatchOp(const Context& ctx, std::shared_ptr<protocol::Op> op);
  // Whether the agent drains for a restart; user turns are then refused at submission.
  bool drainingForRestart() const QUELT_EXCLUDES(inFlightMu_);
  void closeCatalog();
  void cancelMaintenanceWorkers() QUELT_EXCLUDES(inFlightMu_);
  void closeBioService() QUELT_EXCLUDES(bioMu_);

  // Identity and mode; set once.
  std::string name_;
  agent::RuntimeProfile runtimeProfile_;
  bool personalContent_ = false;
  startup::Controller startup_;
  std::string homePath_;
  std::string workspacePath_;
  TurnDefaults defaults_;
  bool memoryEnabled_ = false;

  mutable Mutex mu_;
  std::string model_ QUELT_GUARDED_BY(mu_);
  std::shared_ptr<provider::Provider> provider_ QUELT_GUARDED_BY(mu_);
  config::MemoryConfig memoryCfg_ QUELT_GUARDED_BY(mu_);

  mutable Mutex profileMu_;
  std::shared_ptr<const agentprofile::Profile> profile_ QUELT_GUARDED_BY(profileMu_);
  int64_t maxToolIterations_ QUELT_GUARDED_BY(profileMu_) = 0;
  Mutex profileChangeMu_;

  mutable Mutex inFlightMu_;
  bool draining_ QUELT_GUARDED_BY(inFlightMu_) = false;
  std::map<uint64_t, CancelFunc> maintenanceWorkerCancels_ QUELT_GUARDED_BY(inFlightMu_);
  std::shared_ptr<LegacyHistoryImporter> legacyHistory_ QUELT_GUARDED_BY(inFlightMu_);

  mutable Mutex bioMu_;
  std::shared_ptr<NotebookService> bioService_ QUELT_GUARDED_BY(bioMu_);

  // Collaborators; set during construction, then only read.
  std::shared_ptr<tools::RuntimeBundle> runtimeBundle_;
  std::shared_ptr<tools::Registry> registry_;
  std::unique_ptr<session::Manager> sessions_;
  std::shared_ptr<SkillsService> skillsLoader_;
  std::shared_ptr<MCPManager> mcpMgr_;
  std::shared_ptr<ModelCatalog> catalog_;
  tools::ExecutionLimiter executionLimiter_;
  int64_t maxConcurrentRuns_ = 0;

  // Last: destroyed first, after the destructor has joined its tasks.
  std::shared_ptr<EventBus> bus_;
};

// Builds the agent. Never fails: problems are logged or recorded with the start-up controller.
std::shared_ptr<Agent> NewAgentWithOptions(const config::AgentConfig& cfg,
                                           std::shared_ptr<provider::Provider> provider,
                                           const config::MemoryConfig& memory,
                                           const config::MCPServerMap& mcp_servers,
                                           Options options);
// NewAgentWithOptions with the given start-up controller (or none) and the "client" profile.
std::shared_ptr<Agent> NewAgent(const config::AgentConfig& cfg,
                                std::shared_ptr<provider::Provider> provider,
                                const config::MemoryConfig& memory,
                                const config::MCPServerMap& mcp_servers,
                                startup::Controller controller = {});

}  // namespace quelt::agent
