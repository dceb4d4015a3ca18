/*
 * Builds one agent from its configuration and host services, and takes it apart again in a fixed
 * order. Construction goes bottom up: paths and provider state, tool registry, skills, sub-agents,
 * MCP, memory and profile, sessions, run control, and then the event bus, catalogue and wake
 * watcher. The parts call each other through hooks that look up the agent's members when they run,
 * so a hook may name a member that is made later. Slow work is registered with the start-up
 * controller. Close ends the event side, ShutdownContext closes the outer services, and the
 * destructor joins the remaining tasks. Shared pointers are copied out under their mutex and used
 * after it is released.
 */
#include "agent/agent.h"

#include "agent/agent_turn_loop.h"
#include "agent/agentctx/system_prompt.h"
#include "agent/model/model_catalog_runtime.h"
#include "agent/model/model_selection.h"
#include "agent/services/mcp_result.h"
#include "agent/services/program_skills.h"
#include "agent/turn/session_store.h"
#include "base/file.h"
#include "base/log.h"
#include "tools/ask_user.h"
#include "tools/goal.h"
#include "tools/load_skill.h"
#include "tools/session_background.h"
#include "tools/spawn_agent.h"
#include "tools/tasks.h"
#include "tools/tool_deferral.h"

namespace quelt::agent {

namespace {

constexpr int64_t kDefaultMaxTokens = 4096;
// Replaces a configured persistence interval of exactly 0; a negative one passes through
// unchanged.
constexpr int64_t kDefaultEveryNTurns = 5;

// The tool registry's stop of a session's background tasks, as run control sees it.
class RegistryBackgroundStop final : public RunBackgroundStop {
 public:
  explicit RegistryBackgroundStop(std::shared_ptr<tools::SessionBackgroundStop> stop)
      : stop_(std::move(stop)) {}
  Error StopAndWait(const Context& ctx) override { return stop_->StopAndWait(ctx); }
  bool Release() override { return stop_->Release(); }

 private:
  // Not null: the hook that makes this wrapper returns a null pointer itself when the registry has
  // nothing to stop, so both calls can use it without a test.
  std::shared_ptr<tools::SessionBackgroundStop> stop_;
};

// Picks the first non-empty of the configured workspace, QUELT_WORKSPACE and a folder under home.
// A variable that is set but empty counts as unset: with no configured workspace and home
// "/home/u" the result is "/home/u/workspace".
std::string resolveWorkspace(const config::AgentConfig& cfg, const std::string& home) {
  if (!cfg.Workspace.empty()) return cfg.Workspace;
  if (auto env = LookupEnv("QUELT_WORKSPACE"); env && !env->empty()) return *env;
  return home + "/workspace";
}

// Normalises the settings once, so that turns can read them without a lock or further checks. A
// MaxTokens of 0 or less becomes 4096, and a ToolTimeoutMs of -5 becomes 0, which means no
// time-out.
TurnDefaults turnDefaultsOf(const config::AgentConfig& cfg) {
  TurnDefaults d;
  d.titleModel = cfg.TitleModel;
  d.maxTokens = cfg.MaxTokens > 0 ? cfg.MaxTokens : kDefaultMaxTokens;
  d.contextWindow = cfg.ContextWindow;
  d.autoCompactTokens = cfg.AutoCompactTokens;
  d.temperature = cfg.Temperature;
  // Kept as configured, even when 0 or negative, because the profile's own limit applies then; the
  // resolved number is stored separately in maxToolIterations_.
  d.profileMaxOverride = cfg.MaxToolIterations;
  d.toolTimeout = std::chrono::milliseconds(std::max<int64_t>(cfg.ToolTimeoutMs, 0));
  d.subAgentTimeout = std::chrono::milliseconds(std::max<int64_t>(cfg.SubAgentTimeoutMs, 0));
  d.thinking = cfg.Thinking;
  // ContextManager wins over ContextStrategy, which is read only when the former is empty.
  d.contextManagerName = cfg.ContextManager.empty() ? cfg.ContextStrategy : cfg.ContextManager;
  d.goalAutoContinue = cfg.GoalAutoContinue;
  return d;
}

}  // namespace

// Only the exact string "web" turns the host services off. An empty or unknown profile name gets
// all of them, just as "client" does.
runtimeBootstrapPolicy runtimeBootstrapPolicyFor(std::string_view profile) {
  const bool host = profile != kRuntimeProfileWeb;
  return runtimeBootstrapPolicy{host, host, host, host, host, host, host};
}

std::shared_ptr<Agent> NewAgent(const config::AgentConfig& cfg,
                                std::shared_ptr<provider::Provider> provider,
                                const config::MemoryConfig& memory,
                                const config::MCPServerMap& mcp_servers,
                                startup::Controller controller) {
  // Everything else in the options keeps its default: no host service factories, no catalogue, no
  // run limiter and the agent's own turn loop.
  Options options;
  options.Startup = std::move(controller);
  return NewAgentWithOptions(cfg, std::move(provider), memory, mcp_servers, std::move(options));
}

std::shared_ptr<Agent> NewAgentWithOptions(const config::AgentConfig& cfg,
                                           std::shared_ptr<provider::Provider> provider,
                                           const config::MemoryConfig& memory,
                                           const config::MCPServerMap& mcp_servers,
                                           Options options) {
  // The constructor is private and open to this function as a friend, so make_shared cannot be
  // used.
  std::shared_ptr<Agent> a(new Agent());
  // This and services below refer into the by-value options, which live until the function
  // returns. Loop and Catalog are moved out of it later, but Startup and Services must stay in
  // place.
  const startup::Controller& controller = options.Startup;
  const bool web = options.RuntimeProfile == kRuntimeProfileWeb;
  const runtimeBootstrapPolicy policy = runtimeBootstrapPolicyFor(options.RuntimeProfile);
  const HostServices& services = options.Services;

  a->name_ = cfg.Name;
  a->runtimeProfile_ = options.RuntimeProfile;
  a->personalContent_ = cfg.PersonalContent;
  a->startup_ = controller;
  a->homePath_ = cfg.Home.empty() ? config::HomeDir() : cfg.Home;
  // Needs homePath_ from the line above, which is its last fallback.
  a->workspacePath_ = resolveWorkspace(cfg, a->homePath_);
  a->defaults_ = turnDefaultsOf(cfg);
  // Long-term memory belongs to the user's own machine; the hosted engine keeps none.
  a->memoryEnabled_ = memory.Enabled && !web;
  // The provider is moved away here; later steps ask providerState_ for it.
  a->providerState_ = std::make_unique<ProviderState>(a->homePath_, std::move(provider), cfg.Model);
  {
    // No other task can reach the agent yet; the lock is taken because memoryCfg_ is declared as
    // guarded by mu_.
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
    // Changes the local copy only, so cfg keeps the user's setting. With a controller the bundle
    // is still looked up, just without installing.
    if (controller) runtime.AutoInstall = false;
    auto [bundle, err] = services.EnsureRuntimeBundle(runtime);
    // A failure is logged and construction goes on. Whatever bundle came back is used, and it may
    // be null, hence the tests before each later call on it.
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
    // The starter holds the registry weakly, so a pending start does not keep it alive, and it
    // does nothing if the registry is gone by then.
    std::weak_ptr<tools::Registry> weak = a->registry_;
    controller.Start([weak](const Context&) {
      if (auto registry = weak.lock()) registry->StartLiteratureExtractionWorkerIfQueued();
    });
  }

  // The sweeper of spilled tool outputs belongs to a host that keeps them, and only a deferred
  // start runs it: it starts once the server listens and stops when the controller closes or the
  // agent goes away.
  if (controller && policy.hostBackgroundStore) {
    // The controller keeps its starters until it is released; holding the agent weakly keeps
    // the two from keeping each other alive when it never is.
    std::weak_ptr<Agent> weak_agent = a;
    controller.Start([weak_agent](const Context& ctx) {
      std::shared_ptr<Agent> agent = weak_agent.lock();
      if (!agent) return;
      std::weak_ptr<tools::Registry> weak_registry = agent->registry_;
      // The stop context is copied out now so that the task itself never touches the agent. The
      // agent is held only while this starter runs, otherwise a running sweep would keep the
      // destructor from being reached.
      Context stop = agent->startupTasksStop_.first;
      agent->startup_.Go(
          ctx,
          [weak_registry, stop](const Context& run_ctx) {
            auto [sweep_ctx, cancel] = WithCancel(run_ctx);
            // The sweep ends on whichever comes first: run_ctx ending, or the agent's own stop
            // signal, which the destructor raises. The final cancel releases the derived context
            // when the sweep returns by itself.
            AfterDoneHandle on_stop = stop.AfterDone(cancel);
            if (auto registry = weak_registry.lock()) registry->RunToolOutputSweeper(sweep_ctx);
            cancel();
          },
          *agent->startupTasks_);
    });
  }

  if (services.NewSkills) {
    a->skillsLoader_ = services.NewSkills(a->homePath_, policy.hostSkills, controller);
  }
  // The cast gives null both when there is no loader and when the loader is not a SkillProvider,
  // so one test covers both and the tool is simply not registered.
  if (auto provider = std::dynamic_pointer_cast<const tools::SkillProvider>(a->skillsLoader_)) {
    tools::RegisterLoadSkill(*a->registry_, std::move(provider));
  }
  if (policy.hostInstallTools) {
    tools::RegisterInstallSkill(*a->registry_, tools::InstallSkillOptionsFromEnv());
  }

  // Conversation-control tools.
  // spawn_agent runs over the agent's own sub-agent runner unless a host service replaces it.
  {
    SubAgentRunnerOptions so;
    so.registry = a->registry_;
    so.maxTokens = cfg.MaxTokens;
    so.temperature = cfg.Temperature;
    so.toolTimeout = std::chrono::milliseconds(std::max<int64_t>(0, cfg.ToolTimeoutMs));
    so.defaultTimeout = std::chrono::milliseconds(std::max<int64_t>(0, cfg.SubAgentTimeoutMs));
    so.contextWindow = cfg.ContextWindow;
    so.autoCompact = cfg.AutoCompactTokens;
    // A sub-agent started outside a turn resolves its own execution model and counts as
    // maintenance work, which a drain may cancel.
    Agent* self = a.get();
    // Reads the provider state at each call, so a sub-agent started outside a turn sees the
    // settings in force at that moment. Without an enabled catalogue the snapshot is used for its
    // own model; with one, a failed binding is returned as the error.
    so.independentRuntime = [self](const Context& ctx) -> Result<providerRuntimeSnapshot> {
      providerRuntimeSnapshot snapshot = self->executionCatalogSnapshot(ctx);
      if (!snapshot.catalogEnabled) return snapshot.forModel(snapshot.model);
      QUELT_RETURN_IF_ERROR(bindCatalog(snapshot, snapshot.model, ""));
      return snapshot;
    };
    so.independentAdmission = [self](CancelFunc cancel) {
      return self->acquireMaintenanceWorkLease(std::move(cancel));
    };
    a->subAgents_ = std::make_shared<SubAgentRunner>(std::move(so));
    // The runner is made after the provider state, so the current provider and model are handed
    // over here. Without a provider it stays unconfigured, but the provider state still receives
    // it.
    auto [p, m] = a->providerState_->providerRuntime();
    if (p) a->subAgents_->ConfigureProvider(p, m);
    a->providerState_->SetSubAgentRunner(a->subAgents_);
  }
  // The cast gives both branches of the choice the same pointer type.
  tools::RegisterSpawnAgent(
      *a->registry_, services.SubAgents ? services.SubAgents
                                        : std::shared_ptr<tools::SubAgentExecutor>(a->subAgents_));
  tools::RegisterTasks(*a->registry_);
  tools::RegisterGoals(*a->registry_);
  tools::RegisterAskUser(*a->registry_);

  // MCP servers: a manager only when there is something to connect now or later.
  if (policy.hostMCP) {
    // Kept even if no manager is made below, since the first server registered at run time needs
    // the same factory and environment. The lambda shares ownership of the bundle, so it stays
    // valid after this function returns.
    a->mcpFactory_ = services.NewMCPManager;
    if (runtime_bundle) {
      a->mcpEnvFunc_ = [runtime_bundle](std::vector<std::string> env) {
        return runtime_bundle->ApplyToEnv(env);
      };
    }
  }
  // With an empty server map, a manager is made only if there is a controller; without one it
  // waits for the first registration. For example, no servers plus a controller gives an empty
  // manager with Prepared set.
  if (policy.hostMCP && services.NewMCPManager && (!mcp_servers.empty() || controller)) {
    MCPManagerSpec spec;
    spec.Servers = mcp_servers;
    spec.Prepared = static_cast<bool>(controller);
    spec.Ctx = controller.Context();
    if (runtime_bundle) {
      spec.Env = [runtime_bundle](std::vector<std::string> env) {
        return runtime_bundle->ApplyToEnv(env);
      };
    }
    std::shared_ptr<MCPManager> manager = services.NewMCPManager(spec);
    // The token provider is attached before the manager is published and its tools are installed.
    // A factory may return null; then only this step is skipped.
    if (manager) a->giveMCPBearerTokenProvider(*manager);
    {
      MutexLock lock(a->mcpMgrMu_);
      a->mcpMgr_ = manager;
    }
    installMCPTools(a->registry_, manager, controller);
  }
  {
    MutexLock lock(a->mu_);
    // Takes a plain pointer because the agent owns the result: a shared pointer back would form a
    // cycle and the destructor would never run. The registrar below takes a weak pointer for the
    // same reason.
    a->continuationCapabilities_ = newAgentContinuationCapabilities(a.get());
  }
  // install_mcp connects through the agent, which makes the manager on first use.
  if (policy.hostInstallTools) tools::RegisterInstallMCP(*a->registry_, newAgentMCPRegistrar(a));

  if (cfg.ToolDeferral) {
    tools::RegisterFindTools(*a->registry_);
    a->registry_->SetToolDeferralEnabled(true);
  }

  // The long-term memory comes before the profile, whose prompt reads it.
  if (services.NewMemory) {
    a->memory_ = services.NewMemory(a->homePath_);
    if (a->memory_) a->memory_->SetEnabled(a->memoryEnabled_.load());
  }

  // Agent profile and the iteration limit that follows it.
  {
    agentprofile::Deps deps;
    deps.Home = a->homePath_;
    deps.Workspace = a->workspacePath_;
    deps.Thinking = cfg.Thinking;
    deps.RuntimeBundle = runtime_bundle;
    deps.PromptContexts = agentctx::NewPromptContextServices();
    // Null when there is no memory service or when it does not implement MemoryReader.
    deps.Memory = std::dynamic_pointer_cast<agentctx::MemoryReader>(a->memory_);
    // The program's skill loader lists its skills in the system prompt.
    if (auto program = std::dynamic_pointer_cast<ProgramSkills>(a->skillsLoader_)) {
      deps.SkillsLoader = program->Loader();
      deps.PromptContexts = agentctx::NewPromptContextServices(SkillSummaryOf);
    }
    // The profile is built before profileMu_ is taken, so only the assignments happen under the
    // lock. Its default limit must be read before the pointer is moved into profile_. With
    // MaxToolIterations at 0 the profile's default applies; with 30 the limit is 30.
    auto profile = agentprofile::New(cfg.Profile, deps);
    MutexLock lock(a->profileMu_);
    a->maxToolIterations_ =
        cfg.MaxToolIterations >= 1 ? cfg.MaxToolIterations : profile->DefaultMaxToolIterations();
    a->profile_ = std::move(profile);
  }

  // Session manager.
  if (options.DesktopRecovery && !web) {
    // The "web" profile ignores a recovery store even when one is given and uses the sessions
    // folder under home.
    a->sessions_ = session::NewManager(options.DesktopRecovery->ActiveStoreDir());
  } else {
    a->sessions_ = session::NewManager(a->homePath_ + "/sessions");
  }

  Agent* self = a.get();
  if (options.MaxConcurrentRuns > 0) {
    a->executionLimiter_ = tools::NewExecutionLimiter(options.MaxConcurrentRuns);
  }
  a->maxConcurrentRuns_ = options.MaxConcurrentRuns;
  // Set even when no total limit was configured; the limiter is then the default-constructed one.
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
    // The order of the objects in this block matters, as each constructor takes references to
    // earlier ones: run control, steer registry, admission, life cycle, maintenance, web sessions.
    // The members are destroyed in reverse order of declaration, which keeps those references
    // valid.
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
    // maintenance_ is made further down. The lambda reads the member when called, so this works as
    // long as nobody asks for admission before the block ends.
    hooks.MaintenanceAdmission = [self] {
      return self->maintenance_->maintenanceAdmissionLocked();
    };
    hooks.BackgroundWakeGeneration = [self](const std::string& sid) -> std::optional<uint64_t> {
      return self->registry_->BackgroundWakeGeneration(sid);
    };
    hooks.BioIdleCleanup = [self](const std::string& sid) QUELT_NO_THREAD_SAFETY_ANALYSIS {
      return self->bioIdleCleanup_.contains(sid);
    };
    hooks.TenantLimitExempt = [self](const std::string& sid) QUELT_NO_THREAD_SAFETY_ANALYSIS {
      auto it = self->tenantLimitExempt_.find(sid);
      // The value is the number of holders of the exemption; a session without an entry has 0 and
      // is subject to the tenant limit.
      return it == self->tenantLimitExempt_.end() ? 0 : it->second;
    };
    hooks.RecordSessionActivity = [self](const std::string& sid, const std::string& key, int64_t at,
                                         const std::string& run_id) {
      return recordSessionActivity(Background(), *self->sessions_, sid, key, at, run_id);
    };
    hooks.SettleRunSteer =
        [self](const std::string&, inFlightTurn& owner)
            QUELT_NO_THREAD_SAFETY_ANALYSIS { self->steerRegistry_->settleRunSteerLocked(owner); };
    a->steerRegistry_ = std::make_unique<SteerRegistry>(*a->runControl_);
    hooks.RecoveryResolverInstalled = [self] {
      return self->runLifecycle_->recoveryResolverInstalledLocked();
    };
    RunLifecycleHooks life;
    // These three are copied out of hooks and must come before hooks is moved into the admission.
    // Both objects then apply the same maintenance check and the same settling of steers.
    life.PersonalContent = hooks.PersonalContent;
    life.WebRuntime = web;
    life.MaintenanceAdmission = hooks.MaintenanceAdmission;
    life.SettleRunSteer = hooks.SettleRunSteer;
    life.PauseGoalAfterRestart = [self](const std::string& sid) {
      // The goal runtime is installed only near the end of construction, hence the test for null.
      if (self->goalRuns_) self->goalRuns_->pauseGoalAfterRestartLocked(sid);
    };
    a->runAdmission_ = std::make_unique<RunAdmission>(*a->runControl_, std::move(hooks));
    life.Emit = [self](MutableEventPtr event) { self->emitToGlobal(std::move(event)); };
    life.MaybeFinishRestartDrain = [self]() QUELT_NO_THREAD_SAFETY_ANALYSIS {
      self->maybeFinishRestartDrainLocked();
    };
    if (!web) {
      // The edit changes nothing: the update is made for its effect on the store, and only its
      // error is passed on.
      life.EnsureSessionFolder = [self](const std::string& sid) {
        std::shared_ptr<session::Session> s = self->sessions_->Get(Background(), "web", sid);
        return s
            ->UpdateMetadata(Background(), "", [](session::SessionMetadata*) { return Error(); })
            .Err;
      };
    }
    life.BeginSessionBackgroundStop =
        [self](const std::string& sid) -> std::shared_ptr<RunBackgroundStop> {
      std::shared_ptr<tools::SessionBackgroundStop> stop =
          self->registry_->BeginSessionBackgroundStop(sid);
      // Returning null here lets the caller see that there is nothing to wait for, where a wrapper
      // around null would crash on its first call.
      if (!stop) return nullptr;
      return std::make_shared<RegistryBackgroundStop>(std::move(stop));
    };
    life.MaintenanceWorkChanged = [self] { self->maintenance_->noteRunWorkLocked(); };
    a->runLifecycle_ =
        std::make_unique<RunLifecycle>(*a->runControl_, *a->runAdmission_, std::move(life));
    MaintenanceHooks maintenance;
    // The bus is made after this coordinator, so until then the agent counts as not closed.
    maintenance.Closed = [self] { return self->bus_ && self->bus_->IsClosed(); };
    maintenance.StartupPending = [self] { return !self->startup_.IsOpen(); };
    maintenance.DrainWaitsForMaintenance = [self]() QUELT_NO_THREAD_SAFETY_ANALYSIS {
      return self->draining_ && self->drainWaitMaintenance_;
    };
    maintenance.PauseLegacyHistory = [self]() QUELT_NO_THREAD_SAFETY_ANALYSIS {
      if (self->legacyHistory_) self->legacyHistory_->Pause();
    };
    maintenance.ObserveRegistry = [self] { return self->registry_->ObserveMaintenanceWork(); };
    maintenance.RequestRegistryDrain = [self] {
      return self->registry_->RequestMaintenanceDrain();
    };
    maintenance.MaybeFinishRestartDrain = [self]() QUELT_NO_THREAD_SAFETY_ANALYSIS {
      self->maybeFinishRestartDrainLocked();
    };
    maintenance.Wake = [self] { self->maintenanceWakeCh_.TrySend(0); };
    maintenance.Emit = [self](MutableEventPtr event) { self->emitToGlobal(std::move(event)); };
    a->maintenance_ =
        std::make_shared<MaintenanceCoordinator>(*a->runLifecycle_, std::move(maintenance));
    WebSessionHooks web_hooks;
    web_hooks.WebRuntime = web;
    web_hooks.SessionDeleted = [self](const std::string& sid) QUELT_NO_THREAD_SAFETY_ANALYSIS {
      return self->deletingSessions_.contains(sid);
    };
    web_hooks.ForgetGoalRun = [self](const std::string& sid) {
      if (self->goalRuns_) self->goalRuns_->forgetGoalRun(sid);
    };
    web_hooks.ForgetSession = [self](const std::string& sid) {
      self->sessions_->ForgetDeletedSession(sid);
    };
    a->webSessions_ = std::make_unique<WebSessionControl>(*a->runLifecycle_, std::move(web_hooks));
    // The gate does not own the coordinator: the agent's member does, so it goes before the run
    // control it drains.
    a->SetMaintenanceGate(
        std::shared_ptr<MaintenanceGate>(std::shared_ptr<void>(), a->maintenance_.get()));
    {
      MutexLock lock(a->inFlightMu_);
      // runControl_ was built over this same mutex; the assertion states that it is held, which
      // the Locked call requires.
      a->runControl_->assertInFlightHeld();
      a->runControl_->setRunRecoveryLocked(
          [self](const std::string& sid, inFlightTurn& owner, const std::string& requested) {
            return self->runLifecycle_->recoverRunLocked(sid, owner, requested);
          });
    }
    // Comes last in the block because the default loop is built from the agent, whose run control
    // must exist by now.
    a->turnLoop_ = options.Loop ? std::move(options.Loop) : newAgentTurnLoop(*a);
  }

  // Null selects the default adapter of the runtime profile. Without this call runtimeAdapter()
  // would return null. It also updates the registry, so it has to follow the registry's creation.
  a->SetRuntimeAdapter(nullptr);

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
    // Null for a catalogue of another kind. Such a catalogue is still started and closed, but it
    // is not bound to the bus and receives no signals.
    a->catalogRuntime_ = std::dynamic_pointer_cast<catalogRuntime>(a->catalog_);
    if (a->catalogRuntime_) {
      // The runtime's tasks end before the bus goes away: every Close of the agent closes it.
      std::weak_ptr<EventBus> bus = a->bus_;
      // Binding comes before Start below, so the runtime has its profile and notification path
      // when its work begins. The bus is held weakly, and a change reported after it is gone is
      // dropped.
      a->catalogRuntime_->bind(CatalogRuntimeBinding{
          .runtimeProfile = a->runtimeProfile_,
          .notifyChanged =
              [bus] {
                if (auto b = bus.lock()) {
                  b->offerToGlobal(std::make_shared<protocol::EventModelCatalogChanged>());
                }
              },
      });
      ProviderState* state = a->providerState_.get();
      std::weak_ptr<catalogRuntime> runtime = a->catalogRuntime_;
      startup::Controller startup = a->startup_;
      // The second argument tells the runtime whether start-up is complete: true without a
      // controller, otherwise true only once the controller is open. The runtime is held weakly,
      // so the callback stored in the provider state does not keep it alive.
      a->providerState_->SetCatalog([state, runtime, startup] {
        if (auto r = runtime.lock()) {
          r->signal(state->snapshotProviderRuntime(), !startup || startup.IsOpen());
        }
      });
    }
    a->catalog_->Start();
    // Nothing is fetched before the server listens: with a start-up controller the first signal
    // waits for it.
    if (a->catalogRuntime_) {
      if (controller) {
        controller.Start([weak = std::weak_ptr<Agent>(a)](const Context&) {
          if (auto agent = weak.lock()) agent->providerState().signalCatalog();
        });
      } else {
        a->providerState_->signalCatalog();
      }
    }
  }

  if (controller) {
    // Without a controller there is nowhere to record the failure, so the modules are not
    // validated at all.
    if (Error err = a->registry_->ValidateToolModules()) controller.Fail("tool modules", err);
  }

  // The wake watcher starts once start-up is complete; the agent joins it before it goes away.
  a->goals_ = services.Goals;
  // Must follow the assignment of goals_, since continuations supplied by the host take precedence
  // over the agent's own.
  a->installGoalRuntime();
  a->wakeClock_ = options.WakeClock != nullptr ? options.WakeClock : &RealClock();
  std::weak_ptr<Agent> weak_agent = a;
  // Registered last, after the clock and goals the watcher reads are set. The weak pointer lets an
  // agent dropped before start-up completes go away without starting it.
  controller.Start([weak_agent](const Context&) {
    if (auto agent = weak_agent.lock()) agent->startBackgroundWakeWatcher();
  });
  return a;
}

// The order follows who starts what. Close raises the signals that let the watcher and the
// operations end. The bus is joined before postTurnTasks_, because a finishing turn can still add
// a memory extraction. The start-up tasks are cancelled before they are joined, as the sweeper
// could otherwise run on and block the wait.
Agent::~Agent() {
  Close().IgnoreError();
  wakeTasks_.Wait();
  if (bus_) bus_->Wait();
  postTurnTasks_.Wait();
  startupTasksStop_.second();
  startupTasks_->Wait();
  // Tool tasks belong to the process and may end later: from here on they find the run life
  // cycle gone, before the members its hooks reach go away.
  if (runLifecycle_) runLifecycle_->revoke();
}

// May be called repeatedly, and the destructor calls it again. profileChangeMu_ is held
// throughout, so a profile switch cannot overlap with closing.
Error Agent::Close() {
  MutexLock lock(profileChangeMu_);
  closeCatalog();
  wakeClosed_.Close();
  // raiseClosed returns true for one caller only, so a repeated call stops here and reports
  // success. The catalogue and wakeClosed_ above are closed on every call.
  if (!bus_ || !bus_->raiseClosed()) return Error();
  std::shared_ptr<LegacyHistoryImporter> legacy;
  {
    MutexLock in_flight(inFlightMu_);
    // Copied out so that Pause runs without inFlightMu_, which the cancelling calls below also
    // take for themselves.
    legacy = legacyHistory_;
  }
  if (legacy) legacy->Pause();
  cancelMaintenanceWorkers();
  cancelAllInFlight();
  closeBioService();
  return Error();
}

Error Agent::ShutdownContext(const Context& ctx) {
  // If ctx ends first, nothing below has been closed yet and the call can be repeated. This
  // function does not raise the bus's closed signal; that is left to Close.
  if (Error err = startup_.CloseContext(ctx)) return err;
  closeCatalog();
  cancelMaintenanceWorkers();
  closeBioService();
  if (skillsLoader_) skillsLoader_->StopWatching();
  registry_->Close();
  std::shared_ptr<MCPManager> manager;
  {
    MutexLock lock(mcpMgrMu_);
    // Set even when no manager exists, so that a later registration cannot create one after
    // shutdown. The manager is closed outside the lock.
    mcpClosed_ = true;
    manager = mcpMgr_;
  }
  if (manager) manager->Close();
  return Error();
}

providerRuntimeSnapshot Agent::executionCatalogSnapshot(const Context& ctx) {
  // The qualified name is needed: unqualified, it would find this member function instead of the
  // free one. The catalogue runtime passed may be null.
  return agent::executionCatalogSnapshot(ctx, *providerState_, catalogRuntime_.get());
}

protocol::CatalogView Agent::catalogView() const {
  if (!catalogRuntime_) {
    protocol::CatalogView empty;
    // Assigned explicitly so that the view carries an empty list instead of whatever a new view
    // starts with.
    empty.Models = std::vector<protocol::CatalogModel>{};
    return empty;
  }
  return catalogRuntime_->catalogView();
}

void Agent::closeCatalog() {
  if (catalog_) catalog_->Close();
}

void Agent::cancelMaintenanceWorkers() {
  std::map<uint64_t, CancelFunc> cancels;
  {
    MutexLock lock(inFlightMu_);
    // The swap empties the map in one step, so each callback is called once even if Close and
    // ShutdownContext both get here. They run after the lock is released, because a callback may
    // itself need inFlightMu_.
    cancels.swap(maintenanceWorkerCancels_);
  }
  for (auto& [id, cancel] : cancels) cancel();
  if (maintenance_) maintenance_->cancelMaintenanceWorkers();
}

void Agent::closeBioService() {
  std::shared_ptr<NotebookService> notebook;
  {
    MutexLock lock(bioMu_);
    // The member keeps its pointer, so bioService() still returns the service after it was closed,
    // and a second shutdown path calls Close on it again.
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

// The registry is updated first, then the prompt of the active profile. The prompt context is
// fetched under profileMu_ but changed after its release; without a profile only the registry
// changes.
void Agent::SetRuntimeBundle(std::shared_ptr<tools::RuntimeBundle> bundle) {
  registry_->SetRuntimeBundle(bundle);
  std::shared_ptr<agentprofile::PromptContext> prompt;
  {
    MutexLock lock(profileMu_);
    if (profile_) prompt = profile_->PromptContext();
  }
  if (prompt) prompt->SetRuntimeBundle(std::move(bundle));
}

int64_t Agent::maxToolIterations() const {
  MutexLock lock(profileMu_);
  return maxToolIterations_;
}

// Returns a copy taken under the lock, with an interval of 0 already replaced by 5.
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
