// Agent: the one agent runtime of the process, which every front end drives the same way.
//
// The package's rooms, bottom first; a room includes only itself and the rooms above it in this
// list, the folder itself may include them all, and only tests include testing/:
//   events/    the event bus, operation and event envelopes, sequence ids
//   services/  interfaces to other subsystems and their nothing-installed forms
//   logs/      the session's chat log and the request dump
//   model/     provider state, the model catalogue runtime, model selection, policy and metadata
//   turn/      the user message and its attachments, user context, session store, file changes
//   run/       run control: journal, admission, lifecycle, finish, recovery, maintenance
//   goal/      the session goal at work: token accounting, budgets, settlement, continuation
//   steer/     steer boxes and their registry
//   loop/      the turn loop and everything only it uses
//   history/   conversation management: history entries, fork cuts, usage log, search cache
//   subagent/  sub-agent types, the sub-agent runner, its partial findings and run states
//   (folder)   Agent and the units that define its members
//   testing/   shared test fixtures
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
// restartDrainMu_ (held through a drain call), then the process-wide file-binding lock, then
// sessionDeleteMu_ (deletions against metadata edits), then inFlightMu_ (the state lock most of the
// agent shares), then mu_ or profileMu_ or bioMu_. The event bus's locks are its own and are never
// taken with one of these held; so are the provider state's (provider_state.h). No lock is held
// while an event is sent, a turn runs or a service is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agent/agentctx/context_manager.h"
#include "agent/approval_resume.h"
#include "agent/background_wake.h"
#include "agent/capability_selection.h"
#include "agent/events/events.h"
#include "agent/events/front_door.h"
#include "agent/goal/goal_accounting.h"
#include "agent/goal/goal_continuation.h"
#include "agent/goal/session_goal_rules.h"
#include "agent/history/fork_cut.h"
#include "agent/history/search_text_cache.h"
#include "agent/model/provider_state.h"
#include "agent/run/maintenance_control.h"
#include "agent/run/run_admission.h"
#include "agent/run/run_config_freeze.h"
#include "agent/run/run_control.h"
#include "agent/run/run_lifecycle.h"
#include "agent/run/web_session_control.h"
#include "agent/services/host_services.h"
#include "agent/services/maintenance_gate.h"
#include "agent/services/runtime_adapter.h"
#include "agent/steer/steer_registry.h"
#include "agent/subagent/subagent_runner.h"
#include "agent/tool_call_continuation.h"
#include "agent/turn/user_context.h"
#include "agent/user_turn.h"
#include "agentprofile/profile.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "config/config.h"
#include "protocol/conversation_ops.h"
#include "protocol/settings_events.h"
#include "protocol/settings_ops.h"
#include "provider/provider.h"
#include "session/manager.h"
#include "session/message_search.h"
#include "session/session.h"
#include "startup/controller.h"
#include "tools/execution_limiter.h"
#include "tools/install_mcp.h"
#include "tools/install_skill.h"
#include "tools/registry.h"

namespace quelt::agent {

namespace testing {
class WakeTest;
}

class catalogRuntime;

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

// What a drain stopped: the number of turns interrupted and the sessions listed when it began.
struct RestartDrainResult {
  int InterruptedTurns = 0;
  std::vector<std::string> SessionIDs;
};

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
  // The loop that runs admitted user turns; without one the agent runs the real turn loop.
  std::shared_ptr<TurnLoop> Loop;
  // The clock of the background wake watcher's timers; the real clock when absent.
  const quelt::Clock* WakeClock = nullptr;
};

// Called by the background wake watcher around each turn it starts on its own (a background task
// finished or stalled, a goal continues); the app server records those turns as chat runs.
struct WakeRunHook {
  std::function<void(const std::string& op_id, const std::string& session_id,
                     const std::string& user_id, const std::string& title)>
      OnStart;
  std::function<void(const std::string& op_id)> OnFinish;
};

// Builds the tenant context (provider, identity) of a run the system starts in the "web" profile.
using AutonomousRunContextResolver = std::function<Result<Context>(
    const Context& ctx, const std::string& user_id, const std::string& session_id)>;

// The size of the long-term memory's files.
struct MemoryStatus {
  int64_t SizeBytes = 0;
};
QUELT_JSON_RECORD(MemoryStatus, (SizeBytes, "size_bytes"));

// The account-bound agent profile of a hosted turn: the turn's context to continue with and the
// profile's name.
struct CloudProfileResolution {
  Context ctx;
  std::string profile;
};
using CloudProfileResolver = std::function<Result<CloudProfileResolution>(
    const Context& ctx, const std::string& user_id, const std::string& session_id)>;

// A submit context whose user turn is exempt from the per-tenant run limit.
Context ContextWithTenantLimitExempt(const Context& ctx);
bool TenantLimitExemptFromContext(const Context& ctx);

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

class Agent : public FrontDoor {
 public:
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // --- Bus (events.h) ---------------------------------------------------------------------------
  Error Submit(const Context& ctx, OpPtr op) override { return bus_->Submit(ctx, std::move(op)); }
  Result<EventPtr> Request(const Context& ctx, OpPtr op) override {
    return bus_->Request(ctx, std::move(op));
  }
  std::pair<Chan<EventPtr>, std::function<void()>> Subscribe() override {
    return bus_->Subscribe();
  }
  Chan<EventPtr> Events() { return bus_->Events(); }
  std::shared_ptr<LossAwareSubscription> SubscribeLossAware() override {
    return bus_->SubscribeLossAware();
  }
  // The session's stored history through the session manager.
  Error VisitStoredMessages(const Context& ctx, std::string_view session_id,
                            const std::function<bool(const provider::Message&)>& visit) override;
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
  Error Close() override QUELT_EXCLUDES(profileChangeMu_);
  // Closes the start-up controller (waiting for its tasks while ctx allows; its error is returned
  // at once), then the catalogue, maintenance workers, notebook, skills watcher, tool registry
  // and MCP servers.
  Error ShutdownContext(const Context& ctx) override;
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
  std::string Model() const { return providerState_->providerRuntime().second; }
  bool ProviderConfigured() const { return providerState_->providerRuntime().first != nullptr; }
  // The provider in force, its settings and the provider-state operations (provider_state.h).
  ProviderState& providerState() const { return *providerState_; }
  // The model catalogue runtime (model_catalog_runtime.h); null when the agent has none.
  catalogRuntime* modelCatalogRuntime() const { return catalogRuntime_.get(); }
  // The provider state a run starts from, with the model catalogue's state for the account
  // provider; waits a few seconds at most while the catalogue loads (model_selection.h).
  providerRuntimeSnapshot executionCatalogSnapshot(const Context& ctx);
  // The model catalogue as front ends see it; an empty model list without a catalogue.
  protocol::CatalogView catalogView() const;
  config::MemoryConfig memoryConfig() const QUELT_EXCLUDES(mu_);
  // The memory's own flag; without a memory service, the setting the agent was built with.
  bool MemoryEnabled() const { return memory_ ? memory_->Enabled() : memoryEnabled_.load(); }
  const std::shared_ptr<tools::Registry>& ToolsRegistry() const { return registry_; }
  session::Manager& sessions() const { return *sessions_; }
  tools::ExecutionLimiter ExecutionLimiter() const { return executionLimiter_; }
  std::shared_ptr<tools::RuntimeBundle> RuntimeBundle() const { return registry_->RuntimeBundle(); }
  // The MCP manager; none until servers are configured or the first one is registered.
  std::shared_ptr<MCPManager> mcpManager() const QUELT_EXCLUDES(mcpMgrMu_);
  const std::shared_ptr<SkillsService>& skillsLoader() const { return skillsLoader_; }
  std::shared_ptr<NotebookService> bioService() const QUELT_EXCLUDES(bioMu_);

  void StartLiteratureExtractionWorker() { registry_->StartLiteratureExtractionWorker(); }
  // Zero without memory.
  agent::MemoryStatus MemoryStatus() const;
  // Nothing to delete without memory.
  Error DeleteStoredMemory();
  // The adapter turns bind to (never null once the agent is built).
  std::shared_ptr<const RuntimeAdapter> runtimeAdapter() const QUELT_EXCLUDES(mu_);

  // --- Session workspace and content sessions ---------------------------------------------------
  // The folder of the agent's own files of the session (its chat log): the session folder's
  // "workspace"; "" when the session cannot be opened.
  std::string SessionWorkspace(std::string_view session_id);
  // The workspace a front end shows: the one stored in the session's metadata, else the session
  // folder's "workspace"; "" when neither is known.
  std::string SessionWorkspaceRoot(std::string_view session_id);
  // The workspace of a turn without project and without workspace override.
  Result<std::string> noProjectWorkspace(const Context& ctx, session::Session& session);
  // Whether the session store lists the session.
  bool WebSessionListed(std::string_view session_id);
  // The session for content work: outside personal-content mode any valid id (a new, empty
  // session when nothing is stored); in it only stored sessions whose deletion has not begun.
  Result<std::shared_ptr<session::Session>> webContentSession(std::string_view session_id)
      QUELT_EXCLUDES(inFlightMu_);
  struct ContentSession {
    std::shared_ptr<session::Session> session;
    std::function<void()> release;
  };
  Result<ContentSession> acquireContentSession(std::string_view session_id)
      QUELT_EXCLUDES(inFlightMu_);
  // Switches the session from plan to default mode when a goal becomes active; true only when
  // the mode changed.
  bool leavePlanModeForGoal(std::string_view session_id) QUELT_EXCLUDES(inFlightMu_);

  // --- Hooks injected by front ends; a later call replaces an earlier one ------------------------
  void SetApprovalFunc(tools::ApprovalFunc fn) { registry_->SetApprovalFn(std::move(fn)); }
  void SetAskUserFunc(tools::AskUserFunc fn) { registry_->SetAskUserFn(std::move(fn)); }
  void SetSandboxUpgradeFunc(tools::SandboxUpgradeFunc fn) {
    registry_->SetSandboxUpgradeFn(std::move(fn));
  }
  void SetInAppBrowserFunc(tools::InAppBrowserFunc fn) {
    registry_->SetInAppBrowserFn(std::move(fn));
  }
  void SetPermissionMode(std::string_view mode) { registry_->SetMode(mode); }
  // The tools and the profile's prompt both describe the new bundle.
  void SetRuntimeBundle(std::shared_ptr<tools::RuntimeBundle> bundle) QUELT_EXCLUDES(profileMu_);
  void SetMemoryEnabled(bool enabled);
  // The account signed in on this computer ("" for none), which the local memory follows;
  // nothing without a local memory handle (agent_memory.cpp).
  void SetMemoryAccountResolver(std::function<std::string()> resolve);
  // In the "web" profile an adapter that needs no sandbox (or none) becomes a sandbox adapter
  // without workspace; elsewhere none becomes the local adapter. The registry follows the
  // adapter's sandbox requirement and workspace.
  void SetRuntimeAdapter(std::shared_ptr<const RuntimeAdapter> adapter) QUELT_EXCLUDES(mu_);
  // A sandbox adapter over the workspace; the local adapter without one.
  void SetSandboxWorkspace(std::shared_ptr<tools::SandboxWorkspace> workspace) QUELT_EXCLUDES(mu_);
  void SetInstallSkillInstaller(tools::InstallSkillInstaller installer) {
    registry_->SetInstallSkillInstaller(std::move(installer));
  }
  void SetInstallMCPRecorder(tools::InstallMCPRecorder recorder) {
    registry_->SetInstallMCPRecorder(std::move(recorder));
  }
  // MCP servers added, switched and removed while the program runs (agent_mcp_servers.cpp).
  // The first registration makes the MCP manager when the agent has none (after Close it fails
  // with "MCP manager is closed" and starts nothing). Without a manager, switching fails with
  // "no MCP servers configured" and unregistering does nothing. A user server is not
  // system-provided; a system one is.
  Error RegisterMCPServer(const std::string& name, const config::MCPServerConfig& config);
  Error RegisterSystemMCPServer(const std::string& name, const config::MCPServerConfig& config);
  // An unknown name is the error "unknown MCP server: <name>".
  Error SetMCPServerEnabled(const std::string& name, bool enabled);
  Error UnregisterMCPServer(const std::string& name);
  void SetMarketplacePluginDownloader(
      std::shared_ptr<tools::MarketplacePluginDownloader> downloader) {
    registry_->SetMarketplacePluginDownloader(std::move(downloader));
  }
  void SetWakeRunHook(WakeRunHook hook) QUELT_EXCLUDES(mu_);
  WakeRunHook wakeRunHookSnapshot() const QUELT_EXCLUDES(mu_);
  void SetAutonomousRunContextResolver(AutonomousRunContextResolver resolver) QUELT_EXCLUDES(mu_);
  AutonomousRunContextResolver autonomousRunContextResolver() const QUELT_EXCLUDES(mu_);
  // In the "web" profile, each turn runs under the profile the resolver gives; a later call
  // replaces an earlier one.
  void SetCloudProfileResolver(CloudProfileResolver resolver) QUELT_EXCLUDES(mu_);
  // The tenant context of a run the system starts; refused when a sandbox is required and the
  // identity, the resolver or (from it) the tenant provider is missing.
  Result<Context> autonomousRunContext(const Context& ctx, const std::string& user_id,
                                       const std::string& session_id) const QUELT_EXCLUDES(mu_);
  // Wakes the background wake watcher to retry the system-started turns it held back; signals
  // that arrive before it wakes merge into one.
  void RetryPendingAutonomousRuns() { maintenanceWakeCh_.TrySend(0); }
  Chan<char> maintenanceWakeCh() const { return maintenanceWakeCh_; }
  // Exempts the session from the per-tenant run limit until every holder has released; the
  // release acts once. An invalid id exempts nothing.
  std::function<void()> exemptSessionFromTenantLimit(std::string_view session_id)
      QUELT_EXCLUDES(inFlightMu_);
  bool sessionTenantLimitExempt(std::string_view session_id) const QUELT_EXCLUDES(inFlightMu_);

  // --- Background wakes (background_wake.cpp) ---------------------------------------------------
  // Hooks of the session sandbox manager: a sandbox background task ended or stalled. Offered to
  // the wake watcher without waiting; dropped with a warning when its queue is full.
  void NotifySandboxBackgroundCompletion(std::string log, tools::SandboxBackgroundTask task);
  void NotifySandboxBackgroundStall(tools::SandboxBackgroundStall stall);
  // The tool registry's wake generation of the session.
  uint64_t BackgroundWakeGeneration(std::string_view session_id) const;
  // Whether the wake watcher runs.
  bool backgroundWakeWatcherActive() const { return bgWakeWatcherActive_.load(); }
  // Where sessions are shared between processes: whether this one continues the session's goal.
  void SetGoalContinuationHere(std::function<bool(const std::string& sid)> here)
      QUELT_EXCLUDES(mu_);
  std::function<bool(const std::string& sid)> goalContinuationHere() const QUELT_EXCLUDES(mu_);
  const std::shared_ptr<GoalContinuations>& goalContinuations() const { return goals_; }

  // --- Headless continuations and Bio idle admission (background_continuations.cpp) ------------
  std::function<void()> TrackBackgroundContinuations(std::string_view session_id) override
      QUELT_EXCLUDES(bgWakeTrackMu_);
  Result<agent::BackgroundContinuationState> BackgroundContinuationState(
      const Context& ctx, std::string_view session_id) override QUELT_EXCLUDES(bgWakeTrackMu_);
  // Admits the notebook service's clean-up of an idle session's kernel: granted only while the
  // session is quiet, and then new runs of the session are refused until the release (which acts
  // once). Never an error: every obstacle is a refusal.
  std::pair<std::function<void()>, bool> acquireBioIdleCleanup(std::string_view session_id)
      QUELT_EXCLUDES(inFlightMu_);

  // --- Drain (drain.cpp): refuse new turns, stop or wait for the running ones ----------------
  // A restart drain that fails or whose context ends restores normal admission; the others keep
  // refusing turns until CancelRestartPreparation.
  Result<RestartDrainResult> PrepareForRestart(const Context& ctx) QUELT_EXCLUDES(inFlightMu_);
  Result<RestartDrainResult> PrepareForShutdown(const Context& ctx) QUELT_EXCLUDES(inFlightMu_);
  // Stops nothing: waits until the running turns have ended.
  Result<RestartDrainResult> PrepareForDeployment(const Context& ctx) QUELT_EXCLUDES(inFlightMu_);
  void CancelRestartPreparation() QUELT_EXCLUDES(inFlightMu_);

  // Whether the session cannot take a new turn now (an invalid id cannot).
  bool IsSessionBusy(std::string_view session_id) { return isSessionBusy(session_id); }
  // Stops the session's running turn, if any.
  void InterruptSession(std::string_view session_id) { cancelInFlight(session_id); }
  // The same, noting who asked and why in the log and the session's chat log.
  void InterruptSession(std::string_view session_id, std::string_view source,
                        std::string_view reason, std::string_view op_id);
  // Loads an existing session's metadata into the session cache, so that admitting its next turn
  // does not read it under the admission lock; nothing for an unknown session.
  void WarmSession(std::string_view session_id) {
    runAdmission_->warmRunSession(std::string(session_id));
  }
  // Whether the session's turn is executing or has tool work in progress.
  bool IsSessionExecuting(std::string_view session_id) QUELT_EXCLUDES(inFlightMu_);
  // Writes a titled section into the session's chat log; nothing for a blank id or title, and
  // nothing in the "web" profile.
  void LogSessionEvent(std::string_view session_id, std::string_view section,
                       std::string_view content);

  // --- Steering (agent_steer.cpp) ----------------------------------------------------------------
  // Opens the run's steer box for its turn and registers it; none when the owner is no longer the
  // session's current one. The turn carries the box in its context (contextWithSteerBox), drains
  // it through the loop's DrainSteer and FinalizeSteer (drainSteerFromContext) and hands it to
  // finishSteerTurn when it returns.
  std::shared_ptr<steerBox> bindRunSteerBox(const std::string& sid,
                                            const std::shared_ptr<inFlightTurn>& owner)
      QUELT_EXCLUDES(inFlightMu_);
  // The box of the turn now running in the session, if any.
  std::shared_ptr<steerBox> steerBoxFor(std::string_view sid) const;
  // Ends the turn's use of its box: a run's box is paused (exact steers stay for a resumed turn),
  // another box sealed. Plain steers still queued are dropped after an interrupt, else submitted
  // as one new turn "steer_followup_<op id>". A stale owner changes nothing.
  void finishSteerTurn(const protocol::OpUserTurn& op, const std::shared_ptr<steerBox>& box,
                       bool interrupted, const std::shared_ptr<inFlightTurn>& owner)
      QUELT_EXCLUDES(inFlightMu_);
  // finishSteerTurn in its two halves, for a turn whose run ends in between: the plain steers
  // are taken while the run still executes (its settling would drop them), and submitted as the
  // follow-up turn once the run has ended (so the session is free to take it).
  std::vector<steerInput> takeStrandedSteers(const std::string& sid,
                                             const std::shared_ptr<steerBox>& box,
                                             const std::shared_ptr<inFlightTurn>& owner)
      QUELT_EXCLUDES(inFlightMu_);
  void resubmitStrandedSteers(const protocol::OpUserTurn& op, std::vector<steerInput> taken,
                              bool interrupted);

  // --- Skills; without a loader registration fails and the rest does nothing --------------------
  Error RegisterSkillFromDir(std::string_view dir);
  Error RegisterSkillFromDirAs(std::string_view dir, std::string_view runtime_name);
  int UnregisterSkillsUnderDir(std::string_view dir);
  std::vector<Skill> SkillsSnapshot() const;
  void ReloadLocalSkills();
  void SetSkillReloadHook(std::function<void()> hook);

  // --- Events emitted for the app server ----------------------------------------------------
  // The in-process marker of a chat run's start; nothing for an empty id. Never answers a request.
  void EmitChatRunStarted(std::string_view op_id);
  void EmitSkillMarketInstallProgress(const protocol::EventSkillMarketInstallProgress& progress);
  // Dropped when the event source queue is full.
  void EmitSkillMarketCatalogChanged();
  void EmitSkillMarketReady();

  // --- Conversations: history, metadata, goals, forks, deletion --------------------------------
  // (session_history.cpp, session_metadata.cpp, session_delete.cpp, session_fork.cpp,
  // agent_goals.cpp)
 public:
  // The complete history of a session as history entries; "" means "web-ui".
  Result<std::vector<json::RawMessage>> webChatMessages(std::string_view session_id);
  // The same entries as the messages of an event; none when the history cannot be read.
  std::vector<json::RawMessage> webChatMessagesAsAny(std::string_view session_id);
  // A window of history entries, or all of them without a request.
  Result<protocol::EventMessagesSnapshot> readWebHistory(
      const Context& ctx, std::string_view session_id,
      const std::optional<protocol::MessageWindowRequest>& window);
  struct HistoryWindow {
    std::vector<json::RawMessage> entries;
    protocol::MessageWindowInfo info;
  };
  Result<HistoryWindow> webChatMessageWindow(const Context& ctx, std::string_view session_id,
                                             const protocol::MessageWindowRequest& request);
  // The outline of a conversation: one route per user message, no entries.
  Result<protocol::EventMessagesSnapshot> readWebMessageRoutes(const Context& ctx,
                                                               std::string_view session_id);
  // The stored metadata; outside personal-content mode a missing session has empty metadata.
  std::pair<session::SessionMetadata, Error> webSessionMetadata(std::string_view session_id);
  // How full the context window of a session at rest is; none when nothing is known.
  std::optional<protocol::Usage> webHistoryUsage(const Context& ctx, std::string_view session_id);
  // The same answer for any session (""means "web-ui"); a usage rebuilt from the usage log is
  // saved with the session unless a turn saved one meanwhile.
  std::optional<protocol::Usage> WebContextUsage(std::string_view session_id);
  // Occurrences of query in the session's messages: the first one, the total and the offset.
  struct ContentSearchResult {
    std::vector<session::SearchOccurrence> occurrences;
    int64_t total = 0;
    int64_t offset = 0;
  };
  Result<ContentSearchResult> SearchSessionContent(const Context& ctx, std::string_view session_id,
                                                   std::string_view query);

  // Goals: every change goes through patchWebSessionGoal under the mutation id (may be empty).
  using GoalChange = std::function<Result<std::optional<session::GoalMetadata>>(
      const std::optional<session::GoalMetadata>& current)>;
  std::pair<session::SessionMetadata, Error> patchWebSessionGoal(std::string_view session_id,
                                                                 std::string_view mutation_id,
                                                                 const GoalChange& change);
  std::pair<session::SessionMetadata, Error> setWebSessionGoal(std::string_view session_id,
                                                               const session::GoalMetadata& goal);
  std::pair<session::SessionMetadata, Error> updateSessionGoalFromOp(
      const protocol::OpUpdateSessionGoal& op);
  // The goal tools' controller of one session.
  tools::GoalController sessionGoalController(const std::string& session_id);

  // Deletion; the deleted set is kept for the agent's life.
  bool isSessionDeleted(std::string_view session_id) QUELT_EXCLUDES(inFlightMu_);
  using RemovalFunc = std::function<Error()>;
  Error deleteSessionWithRemoval(const Context& ctx, std::string_view session_id,
                                 const RemovalFunc& local, const RemovalFunc& remote)
      QUELT_EXCLUDES(inFlightMu_, sessionDeleteMu_);
  Error deletePersonalSession(const Context& ctx, std::string_view session_id)
      QUELT_EXCLUDES(inFlightMu_, sessionDeleteMu_);
  Error DeleteStoredSession(const Context& ctx, std::string_view session_id,
                            const RemovalFunc& removal);
  Error DeleteCloudReplica(const Context& ctx, std::string_view session_id,
                           const RemovalFunc& remote);
  // Content work on a stored, unarchived conversation (personal-content mode); the release may be
  // called any number of times.
  Result<std::function<void()>> acquirePersonalContentWork(std::string_view session_id)
      QUELT_EXCLUDES(inFlightMu_);
  Error checkSessionContentIdleLocked(const std::string& session_id) QUELT_REQUIRES(inFlightMu_);
  Error checkSessionContentOwnerIdleLocked(const std::string& session_id, const inFlightTurn& owner)
      QUELT_REQUIRES(inFlightMu_);

  // Edits and forks.
  struct userMessageEditPlan {
    uint64_t messageRevision = 0;
    int64_t cutIndex = 0;
    bool fork = false;
    int64_t ordinal = 0;
    uint64_t revision = 0;
    std::vector<provider::Message> current;
    std::vector<provider::Message> archived;
  };
  using MetadataPrepare = std::function<Error(session::SessionMetadata*)>;
  using BranchCallback = std::function<Error(const std::string& new_id)>;
  Result<userMessageEditPlan> planUserMessageEdit(std::string_view channel,
                                                  std::string_view session_id,
                                                  std::optional<int64_t> from_end,
                                                  std::optional<int64_t> ordinal);
  Result<std::string> commitUserMessageEdit(const Context& ctx, std::string_view channel,
                                            std::string_view session_id,
                                            const MetadataPrepare& prepare,
                                            const BranchCallback& on_branch,
                                            const userMessageEditPlan& plan);
  Result<std::string> forkSessionForEdit(const Context& ctx, std::string_view session_id,
                                         const MetadataPrepare& prepare,
                                         const BranchCallback& on_branch,
                                         const userMessageEditPlan& plan);
  std::optional<ForkCut> resolveForkCutIndex(session::Session* session,
                                             const protocol::OpForkSession& op);

 private:
  void dispatchCreateSession(const protocol::OpCreateSession& op);
  void dispatchSessionMetadataContext(const Context& ctx, const std::string& id,
                                      const std::string& session_id, const std::string& mutation_id,
                                      const protocol::SessionMetadataPatch* patch,
                                      const std::vector<bool>& ssh_model_policy);
  void markSessionDeletionComplete(const std::string& session_id) QUELT_EXCLUDES(inFlightMu_);
  // Removes the id from the deleted sets after a failed deletion.
  void unmarkSessionDeleted(const std::string& session_id) QUELT_EXCLUDES(inFlightMu_);

  // The ids of conversations whose deletion started or finished; deletingSessions_ (above) holds
  // the same ids for readers of the content path.
  std::set<std::string, std::less<>> deletedSessions_ QUELT_GUARDED_BY(inFlightMu_);
  std::map<std::string, Time, std::less<>> completedSessionDeletes_ QUELT_GUARDED_BY(inFlightMu_);
  struct personalDelete {
    std::shared_ptr<Chan<char>> done = std::make_shared<Chan<char>>(1);
    Error err;
  };
  std::map<std::string, std::shared_ptr<personalDelete>, std::less<>> personalDeletes_
      QUELT_GUARDED_BY(inFlightMu_);
  // Orders deletions against metadata edits; before inFlightMu_.
  Mutex sessionDeleteMu_;
  std::shared_ptr<searchTextCache> searchCache_ = std::make_shared<searchTextCache>();

 public:
  // --- Protocol views (protocol_views.cpp) ------------------------------------------------------
  // The session's full stored history (its archive, else its current messages), as a copy; the
  // session "web-ui" when the id is empty.
  std::vector<provider::Message> WebProviderMessages(std::string_view session_id);
  // Seeds an empty session (no messages, no archive) with the messages as both its current and
  // its archived history; true only when they were written.
  Result<bool> RestoreWebSessionMessagesIfEmpty(std::string_view session_id,
                                                const std::vector<provider::Message>& messages);

  // Installs the gate that maintenance-guarded operations pass (maintenance_gate.h).
  void SetMaintenanceGate(std::shared_ptr<MaintenanceGate> gate) QUELT_EXCLUDES(mu_);

  // Installs the legacy history importer that Close pauses.
  void SetLegacyHistoryImporter(std::shared_ptr<LegacyHistoryImporter> importer)
      QUELT_EXCLUDES(inFlightMu_);

  // --- Run control hooks of the hosting server (run_lifecycle.h, run_admission.h) --------------
  void SetRunAdmissionGuard(RunAdmission::AdmissionGuard guard) {
    runAdmission_->SetRunAdmissionGuard(std::move(guard));
  }
  void SetRunResidualChecker(RunAdmission::ResidualChecker checker) {
    runAdmission_->SetRunResidualChecker(std::move(checker));
  }
  void SetRunRecoveryResolver(RunLifecycle::RecoveryResolver resolver) {
    runLifecycle_->SetRunRecoveryResolver(std::move(resolver));
  }
  void SetRunInteractionCommitter(RunLifecycle::InteractionCommitter committer,
                                  RunLifecycle::CancellationCommitter cancellation,
                                  RunLifecycle::SubagentApprovalFinalizer finalizer = nullptr) {
    runLifecycle_->SetRunInteractionCommitter(std::move(committer), std::move(cancellation),
                                              std::move(finalizer));
  }
  // Changes the permission mode of the session's current live run; its state afterwards.
  Result<protocol::RunState> UpdateRunPermission(const Context& ctx, std::string_view session_id,
                                                 std::string_view run_id, std::string_view mode) {
    return runLifecycle_->UpdateRunPermission(ctx, session_id, run_id, mode);
  }
  // Stops exactly the named run of a session.
  std::pair<protocol::RunState, Error> interruptExactRun(const protocol::OpInterrupt& op) {
    return runLifecycle_->interruptExactRun(op);
  }

  // --- Frozen run configurations and continuations -----------------------------------------
  // (run_config_freeze.h, tool_call_continuation.h)
  // Replaces the freezer's services (catalogue limits, configuration writer, provider builders);
  // called while the agent is built. Runs admitted later freeze and restore through them.
  void SetRunConfigurationServices(RunConfigurationServices services) QUELT_EXCLUDES(mu_);
  std::shared_ptr<RunConfigurations> runConfigurations() const QUELT_EXCLUDES(mu_);
  // The capability and goal sides of continuations; none: nothing enabled.
  void SetContinuationCapabilities(std::shared_ptr<ContinuationCapabilities> capabilities)
      QUELT_EXCLUDES(mu_);
  void SetContinuationGoals(std::shared_ptr<ContinuationGoals> goals) QUELT_EXCLUDES(mu_);

  // --- Capability selections of a turn (agent_capabilities.cpp) -----------------------------
  // What the active profile has installed and enabled; none: only built-in skills can be
  // picked and every plugin counts as not installed.
  void SetCapabilitySelectionCatalog(std::shared_ptr<CapabilitySelectionCatalog> catalog)
      QUELT_EXCLUDES(mu_);
  // Closed once the installed skills are mounted; turns wait up to 10 s for it. None: no wait.
  void SetSkillMountsPending(std::shared_ptr<Chan<char>> pending) QUELT_EXCLUDES(mu_);
  void waitForSkillMounts(const Context& ctx) QUELT_EXCLUDES(mu_);
  Result<CapabilityResolution> resolveCapabilitySelections(
      const Context& ctx, const std::vector<protocol::CapabilitySelection>& selections)
      QUELT_EXCLUDES(mu_);
  // The MCP servers that are enabled and healthy.
  std::set<std::string> mcpRuntimeNames() const;
  // The capabilities of the current user turn of a stored history; none without selections.
  Result<std::shared_ptr<TurnCapabilities>> turnCapabilitiesForMessages(
      const Context& ctx, const std::vector<provider::Message>& messages) QUELT_EXCLUDES(mu_);
  // Re-admits a waiting run under its own id (resume) with its frozen provider and model, and
  // builds the continuation's context. pending_model is the model recorded with the pending
  // interaction (may be empty); cancel stops the continuation.
  ContinuationStart beginContinuation(const Context& ctx, const std::string& session_id,
                                      const std::string& user_id, const std::string& run_id,
                                      const std::string& pending_model, CancelFunc cancel)
      QUELT_EXCLUDES(inFlightMu_, mu_);
  // Runs the turn loop again over the history with the decided calls' results in it; commit
  // (when given) sees the loop's result before the turn-complete event is sent.
  Error continueResolvedTools(const Context& ctx, const std::shared_ptr<session::Session>& session,
                              const std::string& session_id, const std::string& workspace,
                              const std::function<Error(const LoopResult&)>& commit,
                              std::shared_ptr<provider::Provider> p, const std::string& model,
                              std::vector<provider::Message> history)
      QUELT_EXCLUDES(inFlightMu_, mu_);
  // Ends a continuation: its steers, the run's end reason after a failure, the run's finish and
  // the turn-done signal.
  void finishContinuation(const Context& ctx, const std::string& session_id,
                          const std::shared_ptr<inFlightTurn>& owner, const Error& err)
      QUELT_EXCLUDES(inFlightMu_, mu_);

  // --- Resumes of runs that waited for the user (approval_resume.h) ----------------------------
  // Continues a decided approval batch: every call of its assistant message gets exactly one
  // result, then the turn loop goes on. started (optional) is closed once admission is settled.
  Error ResumeApprovalBatchWithStarted(const Context& ctx, PendingApprovalBatch pending,
                                       std::optional<Chan<bool>> started)
      QUELT_EXCLUDES(inFlightMu_, mu_);
  void ResumeApprovalBatch(const Context& ctx, PendingApprovalBatch pending)
      QUELT_EXCLUDES(inFlightMu_, mu_);
  // Runs (or refuses) one approved call, stores its result and continues the turn.
  Error ResumeApprovalWithStarted(const Context& ctx, PendingApprovalContinuation pending,
                                  bool approved, std::optional<Chan<bool>> started)
      QUELT_EXCLUDES(inFlightMu_, mu_);
  void ResumeApproval(const Context& ctx, PendingApprovalContinuation pending, bool approved)
      QUELT_EXCLUDES(inFlightMu_, mu_);
  // Stores the answers as the pending ask_user call's result and continues the turn.
  Error ResumeAskUserWithStarted(const Context& ctx, PendingAskUserContinuation pending,
                                 std::map<std::string, std::string> answers,
                                 std::optional<Chan<bool>> started)
      QUELT_EXCLUDES(inFlightMu_, mu_);
  void ResumeAskUser(const Context& ctx, PendingAskUserContinuation pending,
                     std::map<std::string, std::string> answers) QUELT_EXCLUDES(inFlightMu_, mu_);
  // One approved call of a resumed batch under the tool time-out and run-work admission.
  RecoveredToolOutcome executeRecoveredApprovedToolTyped(const Context& ctx,
                                                         const provider::ToolCall& call);

  // --- Maintenance of the runtime instance (maintenance_control.h) -----------------------------
  Error SetMaintenanceCoordinator(const std::string& instance_id, MaintenanceFence fence) {
    return maintenance_->SetMaintenanceCoordinator(instance_id, std::move(fence));
  }
  Error SetMaintenanceDrainCoordinator(std::function<void()> stop_shell_work) {
    return maintenance_->SetMaintenanceDrainCoordinator(std::move(stop_shell_work));
  }
  // --- Hosted web sessions and their sandboxes (web_session_control.h) -------------------------
  void SetOwnershipGuard(std::function<Error(const std::string& sid)> guard) {
    webSessions_->SetOwnershipGuard(std::move(guard));
  }
  void SetGoalContinuationGate(std::function<bool(const std::string& sid)> gate) {
    webSessions_->SetGoalContinuationGate(std::move(gate));
  }
  void SetIdleWhileAwaitingUser(bool enabled) { webSessions_->SetIdleWhileAwaitingUser(enabled); }
  Error QuiesceWebSession(std::string_view session_id) {
    return webSessions_->QuiesceWebSession(session_id);
  }
  bool SandboxRunActive(std::string_view session_id) {
    return webSessions_->SandboxRunActive(session_id);
  }
  bool WithIdleSession(std::string_view session_id, Time before,
                       const std::function<void()>& reserve) {
    return webSessions_->WithIdleSession(session_id, before, reserve);
  }
  Error StopSandboxRunForBalance(std::string_view session_id) {
    return webSessions_->StopSandboxRunForBalance(session_id);
  }

  // One unit of work that maintenance waits for; cancel (when given) is called by a drain.
  Result<std::function<void()>> acquireMaintenanceWorkLease(CancelFunc cancel,
                                                            bool legacy_history = false) {
    return maintenance_->acquireMaintenanceWorkLease(std::move(cancel), legacy_history);
  }

 private:
  friend class BackgroundWakeWatcher;
  // Drives a watcher of its own, so it keeps the agent's from starting.
  friend class testing::WakeTest;
  friend std::shared_ptr<Agent> NewAgentWithOptions(const config::AgentConfig&,
                                                    std::shared_ptr<provider::Provider>,
                                                    const config::MemoryConfig&,
                                                    const config::MCPServerMap&, Options);
  Agent() = default;

  // The resumes' bodies once the run is admitted (approval_resume.cpp).
  Error resumeApprovalBatchBody(Context& run_ctx, const PendingApprovalBatch& pending,
                                const std::string& canonical, const std::string& sid,
                                const ContinuationStart& start,
                                std::function<void()>& release_session)
      QUELT_EXCLUDES(inFlightMu_, mu_);
  Error resumeSingleContinuation(const Context& ctx, const singleContinuation& single,
                                 std::optional<Chan<bool>> started)
      QUELT_EXCLUDES(inFlightMu_, mu_);
  Error resumeSingleBody(Context& run_ctx, const singleContinuation& single,
                         const std::string& canonical, const std::string& sid,
                         const std::string& call_id, const ContinuationStart& start,
                         const std::shared_ptr<session::Session>& session)
      QUELT_EXCLUDES(inFlightMu_, mu_);

  // Runs one submitted operation; called by the bus in a task of its own with the submitter's
  // context. Defined in dispatcher.cpp, where the routing by operation kind lives.
  void dispatchOp(const Context& ctx, std::shared_ptr<protocol::Op> op);
  // --- User turns (user_turn.cpp) ---------------------------------------------------------------
  // Admits one user turn, runs its body and ends its run; every outcome is an event.
  void handleUserTurn(const Context& submit_ctx, const protocol::OpUserTurn& op,
                      const std::string& id) QUELT_EXCLUDES(inFlightMu_);
  // The body of an admitted turn; the final answer or the failure's text.
  std::string handleMessage(const Context& ctx, InboundMessage msg,
                            const std::string& workspace_override,
                            const std::string& model_override) QUELT_EXCLUDES(inFlightMu_);
  // True while the agent drains, for an invalid id, for a session whose run owner cannot be read
  // or is blocked, and for one whose current run is busy.
  bool isSessionBusy(std::string_view session_id) QUELT_EXCLUDES(inFlightMu_);
  // Stops the running turn of one session; an invalid id or an idle session does nothing.
  void cancelInFlight(std::string_view session_id) QUELT_EXCLUDES(inFlightMu_);
  // Stops every running turn, marking it interrupted by the process, and waits at most 1 second
  // for them to end.
  void cancelAllInFlight() QUELT_EXCLUDES(inFlightMu_);
  void emitRunControlError(const std::string& id, const Error& err);
  void refuseUserTurn(const std::string& id, const Error& err);
  std::string failTurn(const Context& ctx, std::string code, std::string message,
                       std::string final_text);
  std::string failMetadata(const Context& ctx, const InboundMessage& msg, std::string_view action,
                           const Error& err);
  // A model policy refusal or initialisation conflict as its own error; anything else as a
  // metadata failure.
  std::string failModelPolicy(const Context& ctx, const InboundMessage& msg, const Error& err);
  // An error event without code and turn_complete carrying the message (and reason "error" when
  // reason is set); returns the message.
  std::string failWithoutCode(const Context& ctx, std::string message, bool reason);
  ResponseLanguageSources languageSources() const;
  PromptSources promptSources() const QUELT_EXCLUDES(mu_);
  // The loop configuration a user turn and the continuation of resolved tools start from: the
  // agent's limits, registry, services and name, the system prompt (of selected, or the
  // session's) and instructions for prompt_workspace and language, the tools offered, the steer
  // drains and the time reminder. The caller adds the provider, the model, the history, the
  // session and what else is its own.
  LoopConfig newTurnLoopConfig(const Context& ctx,
                               std::shared_ptr<const agentprofile::Profile> selected,
                               std::string prompt_workspace, std::string language,
                               bool images_stripped) const;
  // The context manager of a turn whose chat log is in log_dir.
  agentctx::ManagerRuntime newContextRuntime(const std::string& log_dir,
                                             std::shared_ptr<provider::Provider> p,
                                             const std::string& model,
                                             int64_t context_window) const;
  Result<RestartDrainResult> prepareForDrain(const Context& ctx, std::string_view reason,
                                             bool restore) QUELT_EXCLUDES(inFlightMu_);
  // Closes the drain's signal once no work is left; called by every change that can end a drain.
  void maybeFinishRestartDrainLocked() QUELT_REQUIRES(inFlightMu_);
  void resetRestartDrainLocked() QUELT_REQUIRES(inFlightMu_);
  // A run that waits for the user, of an idle owner, which a preserving drain leaves alone.
  bool preserveDrainedInteractionLocked(const inFlightTurn& owner,
                                        const protocol::RunState& run) const
      QUELT_REQUIRES(inFlightMu_);
  void stampRunActivity(const Context& ctx, provider::Message& user) QUELT_EXCLUDES(inFlightMu_);
  // --- Post-turn work (post_turn.cpp) -----------------------------------------------------------
  // Counts a turn that ended without error and, when due, starts the memory extraction task.
  void runPostTurn(const Context& ctx, const std::vector<provider::Message>& messages,
                   int64_t tool_calls, const std::vector<std::string>& session_ids)
      QUELT_EXCLUDES(mu_);
  // Counts one turn of a hosted user; whether that user's memory extraction is due.
  bool cloudMemoryTurnDue(const std::string& user_id) QUELT_EXCLUDES(mu_);
  void startMemoryExtraction(const Context& ctx, std::shared_ptr<MemoryHandle> memory,
                             std::vector<provider::Message> messages, uint64_t epoch,
                             std::vector<std::string> session_ids) QUELT_EXCLUDES(mu_);

  // --- Background wakes (background_wake.cpp, wake_text.cpp) -------------------------------------
  // Starts the watcher task once; a second call does nothing.
  void startBackgroundWakeWatcher();
  void runBackgroundWakeWatcher();
  // Offers the end of a session's turn to the watcher without waiting.
  void signalTurnDone(const std::string& sid, bool is_wake);
  std::string summarizeFinishedTask(const tools::BackgroundTaskInfo& task) const;
  void recordTrackedWake(const std::string& sid, const std::string& op_id)
      QUELT_EXCLUDES(bgWakeTrackMu_);
  void forgetTrackedWake(const std::string& sid, const std::string& op_id)
      QUELT_EXCLUDES(bgWakeTrackMu_);

  // --- Session goals at work (agent_goals.cpp) --------------------------------------------------
  // Builds the goal runtime at construction: the continuations the wake watcher asks (unless a
  // host service overrides them) and the settlement of continued runs.
  void installGoalRuntime();
  // The session whose goal the runtime reads or writes; takes none of the agent's locks, since run
  // recovery pauses goals with inFlightMu_ held.
  Result<ContentSession> goalSession(std::string_view sid);

 public:
  // The turn context with the session's goal accountant and the goal tools' controller of the
  // session (under "goal_controller").
  Context withGoalRuntime(const Context& ctx, const std::string& sid);
  // The per-session goal-run counters and their operations.
  GoalRuns& goalRuns() { return *goalRuns_; }
  // After a successful update of the session's goal (the update_session_goal handler calls it):
  // an active goal with auto-continue on leaves plan mode, arms the session and kicks the wake
  // watcher.
  void onSessionGoalUpdated(const std::string& sid,
                            const std::optional<session::GoalMetadata>& goal);
  // Settles a finished user, continuation or wake turn of op; owner is the run's owner.
  void settleTurnGoal(const protocol::OpUserTurn& op, const std::string& sid,
                      const std::shared_ptr<inFlightTurn>& owner,
                      const std::shared_ptr<GoalTurnObservation>& observation)
      QUELT_EXCLUDES(inFlightMu_);

 private:
  std::shared_ptr<GoalRuns> goalRuns_;
  // The runner behind spawn_agent and the sub-agent run states.
  std::shared_ptr<SubAgentRunner> subAgents_;

  // --- Dispatch (dispatcher.cpp, session_ops.cpp) -----------------------------------------------
  // Routes by kind; false when the kind has no handler yet.
  bool routeOp(const Context& ctx, const protocol::Op& op, const std::string& id);
  void answer(MutableEventPtr event) { emitToGlobal(std::move(event)); }
  void answerError(const std::string& id, std::string code, std::string message);
  void answerUnhandled(const std::string& id, std::string_view tag);
  // One unit of maintenance work, or the refusal's code.
  MaintenanceWork takeMaintenanceWork() QUELT_EXCLUDES(mu_);
  // One unit of maintenance work, or none after answering the refusal.
  std::optional<std::function<void()>> admitMaintenanceWork(const std::string& id)
      QUELT_EXCLUDES(mu_);
  // The session id checked by the session store's rules before anything looks it up; none after
  // answering "invalid_session_id".
  std::optional<std::string> admitSessionID(const std::string& id, std::string_view raw);
  void handleListSessions(const std::string& id);
  void handleDeleteSession(const protocol::OpDeleteSession& op, const std::string& id);
  void handleForkSession(const protocol::OpForkSession& op, const std::string& id);
  void handleGetMessages(const Context& ctx, const protocol::OpGetMessages& op,
                         const std::string& id);
  void handleGetSessionGoal(const protocol::OpGetSessionGoal& op, const std::string& id);
  void handleUpdateSessionGoal(const protocol::OpUpdateSessionGoal& op, const std::string& id);
  void handleListMCPServers(const std::string& id);
  void handleToggleMCPServer(const protocol::OpToggleMCPServer& op, const std::string& id);
  void handleListSkills(const std::string& id);
  void handleReloadSkills(const std::string& id);
  void handleListSubagents(const std::string& session_id, const std::string& id);
  // "steer": one "steer_ack" for every steer, plain or exact.
  void dispatchSteer(const protocol::OpSteer& op, const std::string& id);
  protocol::EventSteerAck exactSteerReceipt(const protocol::OpSteer& op, const std::string& id);
  SteerRuntime steerRuntimeInfo() const QUELT_EXCLUDES(inFlightMu_);
  // Summarises a session's history now, as a short run of its own (session_compaction.cpp).
  void dispatchCompactSession(const Context& submit_ctx, const protocol::OpCompactSession& op,
                              const std::string& id) QUELT_EXCLUDES(inFlightMu_);
  // Occupies the session's run slot for the agent's own work: a new run admitted with cancel, or
  // none and false when the session is busy or the id invalid.
  std::pair<std::shared_ptr<inFlightTurn>, bool> tryRegisterInFlight(std::string_view session_id,
                                                                     std::function<void()> cancel)
      QUELT_EXCLUDES(inFlightMu_);
  // How the provider-state operations take maintenance work and answer.
  ProviderStateHooks providerStateHooks();
  // "save_provider_config": saves the user's provider settings and puts them in force
  // (local_provider_config.cpp).
  void dispatchLocalProviderConfig(const protocol::OpSaveProviderConfig& op, const std::string& id);

  // --- Protocol views (protocol_views.cpp) ------------------------------------------------------
  // Every stored web session, most recently updated first (equal times by ascending id); in
  // personal-content mode a session that cannot be read fails the list.
  Result<std::vector<protocol::Session>> sessionListAsProtocol();
  protocol::Session webSessionToProtocol(const session::WebSession& stored) const;
  // In the manager's order; empty without a manager.
  std::vector<protocol::MCPServer> mcpServersAsProtocol() const;
  // In the loader's order; none without a loader.
  std::optional<std::vector<protocol::SkillInfo>> skillsAsProtocol() const;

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
  std::atomic<bool> memoryEnabled_{false};

  // Set once while the agent is built.
  std::unique_ptr<ProviderState> providerState_;

  mutable Mutex mu_;
  config::MemoryConfig memoryCfg_ QUELT_GUARDED_BY(mu_);
  WakeRunHook wakeRunHook_ QUELT_GUARDED_BY(mu_);
  std::shared_ptr<MaintenanceGate> maintenanceGate_ QUELT_GUARDED_BY(mu_);
  AutonomousRunContextResolver autonomousRunContextResolver_ QUELT_GUARDED_BY(mu_);
  std::shared_ptr<const RuntimeAdapter> runtimeAdapter_ QUELT_GUARDED_BY(mu_);
  CloudProfileResolver cloudProfileResolver_ QUELT_GUARDED_BY(mu_);
  // Turns ended without error since the agent started, in all and per hosted user.
  int64_t turnCount_ QUELT_GUARDED_BY(mu_) = 0;
  std::map<std::string, int64_t> userTurnCounts_ QUELT_GUARDED_BY(mu_);
  std::function<bool(const std::string& sid)> goalContinuationHere_ QUELT_GUARDED_BY(mu_);
  std::shared_ptr<RunConfigurations> runConfigurations_ QUELT_GUARDED_BY(mu_) =
      std::make_shared<RunConfigurations>(RunConfigurationServices{});
  std::shared_ptr<ContinuationCapabilities> continuationCapabilities_ QUELT_GUARDED_BY(mu_) =
      noContinuationCapabilities();
  std::shared_ptr<CapabilitySelectionCatalog> capabilitySelectionCatalog_ QUELT_GUARDED_BY(mu_);
  std::shared_ptr<Chan<char>> skillMountsPending_ QUELT_GUARDED_BY(mu_);
  std::shared_ptr<ContinuationGoals> continuationGoals_ QUELT_GUARDED_BY(mu_) =
      noContinuationGoals();

  mutable Mutex profileMu_;
  std::shared_ptr<const agentprofile::Profile> profile_ QUELT_GUARDED_BY(profileMu_);
  int64_t maxToolIterations_ QUELT_GUARDED_BY(profileMu_) = 0;
  Mutex profileChangeMu_;

  // Serialises drain calls; held through a drain's wait. Before inFlightMu_.
  Mutex restartDrainMu_;
  mutable Mutex inFlightMu_;
  bool draining_ QUELT_GUARDED_BY(inFlightMu_) = false;
  // Closed once when the drain is complete.
  std::shared_ptr<Chan<char>> drainDone_ QUELT_GUARDED_BY(inFlightMu_);
  bool drainDoneClosed_ QUELT_GUARDED_BY(inFlightMu_) = false;
  int drainInterruptedTurn_ QUELT_GUARDED_BY(inFlightMu_) = 0;
  std::vector<std::string> drainSessionIDs_ QUELT_GUARDED_BY(inFlightMu_);
  bool drainPreserveInteractions_ QUELT_GUARDED_BY(inFlightMu_) = false;
  // The drain also waits until no maintenance work is counted.
  bool drainWaitMaintenance_ QUELT_GUARDED_BY(inFlightMu_) = false;
  std::map<uint64_t, CancelFunc> maintenanceWorkerCancels_ QUELT_GUARDED_BY(inFlightMu_);
  uint64_t maintenanceWorkerSeq_ QUELT_GUARDED_BY(inFlightMu_) = 0;
  std::shared_ptr<LegacyHistoryImporter> legacyHistory_ QUELT_GUARDED_BY(inFlightMu_);
  std::map<std::string, int, std::less<>> tenantLimitExempt_ QUELT_GUARDED_BY(inFlightMu_);
  // Sessions whose deletion is in progress or done; content work refuses them.
  std::map<std::string, bool, std::less<>> deletingSessions_ QUELT_GUARDED_BY(inFlightMu_);

  mutable Mutex bioMu_;
  std::shared_ptr<NotebookService> bioService_ QUELT_GUARDED_BY(bioMu_);

  // Wakes pending autonomous runs; capacity 1, so repeated signals merge.
  const Chan<char> maintenanceWakeCh_{1};

  // The wake watcher's queues (background_wake.h), its task and the tracking of its wakes.
  const Chan<turnDoneSignal> turnDoneCh_{64};
  const Chan<sandboxBackgroundDoneSignal> sandboxBackgroundDoneCh_{64};
  const Chan<tools::SandboxBackgroundStall> sandboxBackgroundStallCh_{64};
  const Chan<bgWakeQuery> bgWakeQueryCh_{0};
  // Closed by Close; closed when the watcher task has ended.
  const Chan<char> wakeClosed_{1};
  const Chan<char> bgWakeWatcherDone_{1};
  std::atomic<bool> bgWakeWatcherActive_{false};
  std::atomic<bool> bgWakeWatcherStarted_{false};
  const quelt::Clock* wakeClock_ = nullptr;
  std::shared_ptr<GoalContinuations> goals_;
  TaskGroup wakeTasks_;
  mutable Mutex bgWakeTrackMu_;
  std::map<std::string, std::vector<std::string>, std::less<>> bgWakeTracked_
      QUELT_GUARDED_BY(bgWakeTrackMu_);
  // Sessions whose idle notebook clean-up is held; their new runs are refused meanwhile.
  std::map<std::string, bool, std::less<>> bioIdleCleanup_ QUELT_GUARDED_BY(inFlightMu_);

  // Collaborators; set during construction, then only read.
  std::shared_ptr<tools::Registry> registry_;
  std::unique_ptr<session::Manager> sessions_;
  std::shared_ptr<SkillsService> skillsLoader_;
  // Made at construction, or by the first registration of a server; then kept until the end.
  mutable Mutex mcpMgrMu_;
  std::shared_ptr<MCPManager> mcpMgr_ QUELT_GUARDED_BY(mcpMgrMu_);
  bool mcpClosed_ QUELT_GUARDED_BY(mcpMgrMu_) = false;
  // How a manager made on demand is made: the host's factory and the environment of stdio servers.
  std::function<std::shared_ptr<MCPManager>(const MCPManagerSpec&)> mcpFactory_;
  std::function<std::vector<std::string>(std::vector<std::string>)> mcpEnvFunc_;
  quelt::Result<std::shared_ptr<MCPManager>> ensureMCPManager() QUELT_EXCLUDES(mcpMgrMu_);
  // System-provided servers get the account's access token instead of their initial one.
  void giveMCPBearerTokenProvider(MCPManager& manager);
  std::shared_ptr<ModelCatalog> catalog_;
  // catalog_ when it is the agent's own catalogue runtime, which runs selection.
  std::shared_ptr<catalogRuntime> catalogRuntime_;
  tools::ExecutionLimiter executionLimiter_;
  int64_t maxConcurrentRuns_ = 0;
  // The run owners of every session (the in-flight registry) and the admission over them, both
  // under inFlightMu_.
  std::unique_ptr<RunControl> runControl_;
  std::unique_ptr<RunAdmission> runAdmission_;
  // The steer boxes of running turns and of runs whose receipts are kept; borrows inFlightMu_.
  std::unique_ptr<SteerRegistry> steerRegistry_;
  // How runs end, are interrupted, recovered and continued; over the two above.
  std::unique_ptr<RunLifecycle> runLifecycle_;
  // Maintenance admission, work leases and drain over the run owners; the default gate.
  std::shared_ptr<MaintenanceCoordinator> maintenance_;
  // The hosted service's hand-over, idle and billing questions about sessions.
  std::unique_ptr<WebSessionControl> webSessions_;
  std::shared_ptr<TurnLoop> turnLoop_;
  // Long-term memory of the home; null when the memory service is not installed.
  std::shared_ptr<MemoryHandle> memory_;
  // Memory extraction tasks, which outlive their turns; joined by the destructor.
  TaskGroup postTurnTasks_;
  // Tasks started through the start-up controller (the tool output sweeper); stopped and joined
  // by the destructor at the latest.
  std::shared_ptr<TaskGroup> startupTasks_ = std::make_shared<TaskGroup>();
  std::pair<Context, CancelFunc> startupTasksStop_ = WithCancel(Background());

  // Last: destroyed first, after the destructor has joined its tasks.
  std::shared_ptr<EventBus> bus_;
};

// The wire code of a store's refusal to delete a conversation; "" for any other failure.
std::string deleteRefusalCode(const Error& err);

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

// The agent's own continuation capabilities: its turnCapabilitiesForMessages.
std::shared_ptr<ContinuationCapabilities> newAgentContinuationCapabilities(Agent* agent);

// The registrar install_mcp connects through: the agent's RegisterMCPServer while it lives.
std::shared_ptr<tools::MCPRegistrar> newAgentMCPRegistrar(std::weak_ptr<Agent> agent);

}  // namespace quelt::agent
