#include "agent/agent.h"

#include "agent/session_store.h"
#include "base/file.h"
#include "base/log.h"
#include "tools/ask_user.h"
#include "tools/goal.h"
#include "tools/spawn_agent.h"
#include "tools/tasks.h"
#include "tools/tool_deferral.h"

namespace quelt::agent {

namespace {

constexpr int64_t kDefaultMaxTokens = 4096;
constexpr int64_t kDefaultEveryNTurns = 5;

std::string resolveWorkspace(const config::AgentConfig& cfg, const std::string& home) {
  if (!cfg.Workspace.empty()) return cfg.Workspace;
  if (auto env = LookupEnv("QUELT_WORKSPACE"); env && !env->empty()) return *env;
  return home + "/workspace";
}

TurnDefaults turnDefaultsOf(const config::AgentConfig& cfg) {
  TurnDefaults d;
  d.titleModel = cfg.TitleModel;
  d.maxTokens = cfg.MaxTokens > 0 ? cfg.MaxTokens : kDefaultMaxTokens;
  d.contextWindow = cfg.ContextWindow;
  d.autoCompactTokens = cfg.AutoCompactTokens;
  d.temperature = cfg.Temperature;
  d.profileMaxOverride = cfg.MaxToolIterations;
  d.toolTimeout = std::chrono::milliseconds(std::max<int64_t>(cfg.ToolTimeoutMs, 0));
  d.subAgentTimeout = std::chrono::milliseconds(std::max<int64_t>(cfg.SubAgentTimeoutMs, 0));
  d.thinking = cfg.Thinking;
  d.contextManagerName = cfg.ContextManager.empty() ? cfg.ContextStrategy : cfg.ContextManager;
  d.goalAutoContinue = cfg.GoalAutoContinue;
  return d;
}

}  // namespace

runtimeBootstrapPolicy runtimeBootstrapPolicyFor(std::string_view profile) {
  const bool host = profile != kRuntimeProfileWeb;
  return runtimeBootstrapPolicy{host, host, host, host, host, host, host};
}

std::shared_ptr<Agent> NewAgent(const config::AgentConfig& cfg,
                                std::shared_ptr<provider::Provider> provider,
                                const config::MemoryConfig& memory,
                                const config::MCPServerMap& mcp_servers,
                                startup::Controller controller) {
  Options options;
  options.Startup = std::move(controller);
  return NewAgentWithOptions(cfg, std::move(provider), memory, mcp_servers, std::move(options));
}

std::shared_ptr<Agent> NewAgentWithOptions(const config::AgentConfig& cfg,
                                           std::shared_ptr<provider::Provider> provider,
                                           const config::MemoryConfig& memory,
                                           const config::MCPServerMap& mcp_servers,
                                           Options options) {
  std::shared_ptr<Agent> a(new Agent());
  const startup::Controller& controller = options.Startup;
  const bool web = options.RuntimeProfile == kRuntimeProfileWeb;
  const runtimeBootstrapPolicy policy = runtimeBootstrapPolicyFor(options.RuntimeProfile);
  const HostServices& services = options.Services;

  a->name_ = cfg.Name;
  a->runtimeProfile_ = options.RuntimeProfile;
  a->personalContent_ = cfg.PersonalContent;
  a->startup_ = controller;
  a->homePath_ = cfg.Home.empty() ? config::HomeDir() : cfg.Home;
  a->workspacePath_ = resolveWorkspace(cfg, a->homePath_);
  a->defaults_ = turnDefaultsOf(cfg);
  // Long-term memory belongs to the user's own machine; the hosted engine keeps none.
  a->memoryEnabled_ = memory.Enabled && !web;
  a->providerState_ = std::make_unique<ProviderState>(a->homePath_, std::move(provider), cfg.Model);
  {
    MutexLock lock(a->mu_);
    a->memoryCfg_ = memory;
    if (a->memoryCfg_.AutoPersist.EveryNTurns == 0) {
      a->memoryCfg_.AutoPersist.EveryNTurns = kDefaultEveryNTurns;
    }
  }

  // Runtime bundle. A deferred start must not install anything before the server listens.
  std::shared_ptr<tools::RuntimeBundle> runtime_bundle;
  if (policy.hostRuntime && services.EnsureRuntimeBundle) {
    config::RuntimeConfig runtime = cfg.Runtime;
    if (controller) runtime.AutoInstall = false;
    auto [bundle, err] = services.EnsureRuntimeBundle(runtime);
    if (err) log::Default().Warn("bundled runtime auto-install failed", "error", err);
    runtime_bundle = std::move(bundle);
  }

  // Tool registry.
  std::vector<tools::RegistryOption> registry_options;
  if (runtime_bundle) registry_options.push_back(tools::WithRuntimeBundle(runtime_bundle));
  if (controller) registry_options.push_back(tools::WithStartup(controller));
  if (web) registry_options.push_back(tools::WithCloudToolModules());
  if (!policy.hostBackgroundStore) registry_options.push_back(tools::WithoutHostPersistence());
  a->registry_ = tools::NewRegistry(a->homePath_, a->workspacePath_, std::move(registry_options));
  if (policy.hostLiteratureWorker) {
    std::weak_ptr<tools::Registry> weak = a->registry_;
    controller.Start([weak](const Context&) {
      if (auto registry = weak.lock()) registry->StartLiteratureExtractionWorkerIfQueued();
    });
  }

  if (services.NewSkills) {
    a->skillsLoader_ = services.NewSkills(a->homePath_, policy.hostSkills, controller);
  }

  // Conversation-control tools.
  if (services.SubAgents) tools::RegisterSpawnAgent(*a->registry_, services.SubAgents);
  tools::RegisterTasks(*a->registry_);
  tools::RegisterGoals(*a->registry_);
  tools::RegisterAskUser(*a->registry_);

  // MCP servers: a manager only when there is something to connect now or later.
  if (policy.hostMCP && services.NewMCPManager && (!mcp_servers.empty() || controller)) {
    MCPManagerSpec spec;
    spec.Servers = mcp_servers;
    spec.Prepared = static_cast<bool>(controller);
    spec.Ctx = controller.Context();
    a->mcpMgr_ = services.NewMCPManager(spec);
  }

  if (cfg.ToolDeferral) {
    tools::RegisterFindTools(*a->registry_);
    a->registry_->SetToolDeferralEnabled(true);
  }

  // Agent profile and the iteration limit that follows it.
  {
    agentprofile::Deps deps;
    deps.Home = a->homePath_;
    deps.Workspace = a->workspacePath_;
    deps.Thinking = cfg.Thinking;
    auto profile = agentprofile::New(cfg.Profile, deps);
    MutexLock lock(a->profileMu_);
    a->maxToolIterations_ =
        cfg.MaxToolIterations >= 1 ? cfg.MaxToolIterations : profile->DefaultMaxToolIterations();
    a->profile_ = std::move(profile);
  }

  // Session manager.
  if (options.DesktopRecovery && !web) {
    a->sessions_ = session::NewManager(options.DesktopRecovery->ActiveStoreDir());
  } else {
    a->sessions_ = session::NewManager(a->homePath_ + "/sessions");
  }

  Agent* self = a.get();
  if (options.MaxConcurrentRuns > 0) {
    a->executionLimiter_ = tools::NewExecutionLimiter(options.MaxConcurrentRuns);
  }
  a->maxConcurrentRuns_ = options.MaxConcurrentRuns;
  if (web) a->executionLimiter_.SetPerTenantLimit(options.MaxConcurrentRunsPerUser);

  if (!web) {
    // The manager is a member of the agent, so the agent outlives every call of its resolver.
    a->sessions_->SetAgentProfileResolver([self] { return self->ProfileName(); });
  }

  // Run control: the in-flight registry under inFlightMu_ and the admission of runs into it.
  {
    RunControlOptions rc;
    rc.Sessions = a->sessions_.get();
    rc.HomePath = a->homePath_;
    rc.PersonalContent = a->personalContent_;
    a->runControl_ = std::make_unique<RunControl>(a->inFlightMu_, std::move(rc));
    RunAdmissionHooks hooks;
    hooks.PersonalContent = a->personalContent_;
    hooks.WebRuntime = web;
    hooks.MaxConcurrentRuns = static_cast<int>(options.MaxConcurrentRuns);
    hooks.Limiter = a->executionLimiter_;
    hooks.ProfileName = [self] { return self->ProfileName(); };
    // The hooks below run with inFlightMu_ held by the admission.
    hooks.SessionDeleted = [self](const std::string& sid) QUELT_NO_THREAD_SAFETY_ANALYSIS {
      return self->deletingSessions_.contains(sid);
    };
    hooks.DrainingForRestart = [self]() QUELT_NO_THREAD_SAFETY_ANALYSIS {
      return self->draining_ ? ErrAgentDraining : Error();
    };
    hooks.MaintenanceAdmission = [self] {
      const bool closed = self->bus_ && self->bus_->IsClosed();
      return closed ? newMaintenanceError("MAINTENANCE_UNAVAILABLE") : Error();
    };
    hooks.BackgroundWakeGeneration = [self](const std::string& sid) -> std::optional<uint64_t> {
      return self->registry_->BackgroundWakeGeneration(sid);
    };
    hooks.BioIdleCleanup = [self](const std::string& sid) QUELT_NO_THREAD_SAFETY_ANALYSIS {
      return self->bioIdleCleanup_.contains(sid);
    };
    hooks.TenantLimitExempt = [self](const std::string& sid) QUELT_NO_THREAD_SAFETY_ANALYSIS {
      auto it = self->tenantLimitExempt_.find(sid);
      return it == self->tenantLimitExempt_.end() ? 0 : it->second;
    };
    hooks.RecordSessionActivity = [self](const std::string& sid, const std::string& key, int64_t at,
                                         const std::string& run_id) {
      return recordSessionActivity(Background(), *self->sessions_, sid, key, at, run_id);
    };
    a->runAdmission_ = std::make_unique<RunAdmission>(*a->runControl_, std::move(hooks));
    a->turnLoop_ = std::move(options.Loop);
  }

  if (policy.hostBio && services.NewNotebook) {
    auto notebook = services.NewNotebook(controller);
    MutexLock lock(a->bioMu_);
    a->bioService_ = std::move(notebook);
  }

  // The bus: the broadcaster, then the dispatcher. Its tasks are joined by the destructor
  // before any member they reach goes away.
  a->bus_ = NewEventBus(
      [self](const Context& ctx, std::shared_ptr<protocol::Op> op) {
        self->dispatchOp(ctx, std::move(op));
      },
      [self] { return self->drainingForRestart(); });
  a->bus_->Start();

  if (options.Catalog) {
    a->catalog_ = std::move(options.Catalog);
    a->catalog_->Start();
  }

  if (controller) {
    if (Error err = a->registry_->ValidateToolModules()) controller.Fail("tool modules", err);
  }

  // The wake watcher starts once start-up is complete; the agent joins it before it goes away.
  a->goals_ = services.Goals;
  a->wakeClock_ = options.WakeClock != nullptr ? options.WakeClock : &RealClock();
  std::weak_ptr<Agent> weak_agent = a;
  controller.Start([weak_agent](const Context&) {
    if (auto agent = weak_agent.lock()) agent->startBackgroundWakeWatcher();
  });
  return a;
}

Agent::~Agent() {
  Close().IgnoreError();
  wakeTasks_.Wait();
  if (bus_) bus_->Wait();
}

Error Agent::Close() {
  MutexLock lock(profileChangeMu_);
  closeCatalog();
  wakeClosed_.Close();
  if (!bus_ || !bus_->raiseClosed()) return Error();
  std::shared_ptr<LegacyHistoryImporter> legacy;
  {
    MutexLock in_flight(inFlightMu_);
    legacy = legacyHistory_;
  }
  if (legacy) legacy->Pause();
  cancelMaintenanceWorkers();
  cancelAllInFlight();
  closeBioService();
  return Error();
}

Error Agent::ShutdownContext(const Context& ctx) {
  if (Error err = startup_.CloseContext(ctx)) return err;
  closeCatalog();
  cancelMaintenanceWorkers();
  closeBioService();
  if (skillsLoader_) skillsLoader_->StopWatching();
  registry_->Close();
  if (mcpMgr_) mcpMgr_->Close();
  return Error();
}

void Agent::closeCatalog() {
  if (catalog_) catalog_->Close();
}

void Agent::cancelMaintenanceWorkers() {
  std::map<uint64_t, CancelFunc> cancels;
  {
    MutexLock lock(inFlightMu_);
    cancels.swap(maintenanceWorkerCancels_);
  }
  for (auto& [id, cancel] : cancels) cancel();
}

void Agent::closeBioService() {
  std::shared_ptr<NotebookService> notebook;
  {
    MutexLock lock(bioMu_);
    notebook = bioService_;
  }
  if (notebook) notebook->Close();
}

bool Agent::drainingForRestart() const {
  MutexLock lock(inFlightMu_);
  return draining_;
}

std::string Agent::ProfileName() const {
  MutexLock lock(profileMu_);
  return profile_ ? profile_->Name() : std::string("general");
}

int64_t Agent::maxToolIterations() const {
  MutexLock lock(profileMu_);
  return maxToolIterations_;
}

config::MemoryConfig Agent::memoryConfig() const {
  MutexLock lock(mu_);
  return memoryCfg_;
}

std::shared_ptr<NotebookService> Agent::bioService() const {
  MutexLock lock(bioMu_);
  return bioService_;
}

void Agent::SetLegacyHistoryImporter(std::shared_ptr<LegacyHistoryImporter> importer) {
  MutexLock lock(inFlightMu_);
  legacyHistory_ = std::move(importer);
}

}  // namespace quelt::agent
