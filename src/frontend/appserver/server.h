// Server: the one object behind the HTTP app server of `quelt serve` and `quelt desktop`.
//
// NewServer builds it over the process's agent in one of three modes: "server" (a plain HTTP
// gateway, the default), "desktop" (the local daemon of the desktop application) or "web" (the
// hosted multi-tenant service, which this build cannot construct). With a start-up controller it
// starts nothing long-running: its recoveries and starters are registered and run when the
// program entry releases the controller once the listeners serve (startup_hooks.cpp). Every
// request passes Handler (middleware.cpp) before the route table (routes.cpp); Shutdown
// (shutdown.cpp) stops the workers in a fixed order within the caller's budget.
//
// Subsystems this build does not have yet (the desktop store, the skill market, connectors,
// terminals, approvals, the journal recorder, ...) are reached through the small interfaces of
// ServerServices; the program's own services are their nothing-installed forms: nothing stored,
// nothing running, every gate passes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events/events.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "base/task.h"
#include "config/config.h"
#include "desktop/installed.h"
#include "desktop/model_selection.h"
#include "desktop/projects.h"
#include "desktop/settings.h"
#include "desktop/store.h"
#include "frontend/appserver/approval_recovery.h"
#include "frontend/appserver/browser_runtime.h"
#include "frontend/appserver/chat_runs.h"
#include "frontend/appserver/closed_schedule_runs.h"
#include "frontend/appserver/cloud_schedules.h"
#include "frontend/appserver/drain.h"
#include "frontend/appserver/project_files.h"
#include "frontend/appserver/run_interactions.h"
#include "frontend/appserver/runtime_installer.h"
#include "frontend/appserver/skills_web_list.h"
#include "frontend/appserver/stream_slots.h"
#include "frontend/appserver/watchdog.h"
#include "frontend/appserver/web_stores.h"
#include "frontend/scheduler/scheduler.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "net/router.h"
#include "operation/lifecycle.h"
#include "protocol/conversation_ops.h"
#include "protocol/conversation_records.h"
#include "protocol/run_records.h"
#include "protocol/turn_events.h"
#include "startup/controller.h"
#include "tools/registry_services.h"

namespace quelt::agent {
class Agent;
}

namespace quelt::appserver {

class InteractionStore;
class terminalSessionManager;
class backgroundHTTPRuntimeAdapter;
class workspaceHTTPRuntimeAdapter;
class artifactHTTPRuntimeAdapter;
struct localAdapterAccess;
struct eventDeliveryManager;
class eventSubscription;
class eventWebSessionStore;
struct eventSource;

// The three capability switches of web mode.
struct WebFeatures {
  bool PluginLifecycle = false;
  bool Literature = false;
  bool Schedules = false;
};

// The desktop store's settings as the app server reads them: the stored permission mode.
class DesktopSettingsSource {
 public:
  virtual ~DesktopSettingsSource() = default;
  virtual Result<std::string> PermissionMode() = 0;
};

// The permission mode turns over HTTP run with: "confirm" in web mode; otherwise the stored
// "full", "readonly" or "confirm", and "confirm" for anything else, including settings that
// cannot be read (no desktop store).
std::string permissionModeFromSettings(bool web_mode, DesktopSettingsSource* settings);

class TenantSchedules;  // tenant_schedules.h

// Services of later subsystems that construction, start-up and shutdown call. An empty member
// is that subsystem's nothing-installed form.
struct ServerServices {
  // The schedule repository to stand for the desktop store's own (tests); none: the desktop
  // store's schedules, or no schedules at all without a program home.
  std::shared_ptr<desktop::ScheduleRepository> Schedules;
  // The durable approval and question records the closed-schedule scan reads; none: no waits.
  std::shared_ptr<PendingInteractionSource> PendingInteractions;
  // The clock of the schedule runner's ticks and queries; the real clock when unset (tests). It
  // must outlive the server.
  const Clock* SchedulerClock = nullptr;
  // The client of the signed-in account's cloud computer; unset: not available in this build.
  CloudComputerConnector CloudComputer;
  // The skill market's install lifecycle; none means nothing installed, nothing to reconcile.
  std::shared_ptr<SkillMarketLifecycle> SkillMarket;
  // The skills of web tenants' cloud sessions; none means no web login can be resolved.
  std::shared_ptr<CloudSkillSource> CloudSkills;
  // The desktop store's settings; none means they cannot be read.
  std::shared_ptr<DesktopSettingsSource> DesktopSettings;
  // The approvals and questions runs wait for; none means nothing waits.
  std::shared_ptr<RunInteractions> Interactions;
  // Web mode: the signed-in users' schedule stores and schedulers; none means the schedule
  // routes answer that they are unavailable.
  std::shared_ptr<TenantSchedules> TenantScheduleStores;
  // Web mode: the tenant store (none: logins cannot be checked) and the rolling-deployment
  // runtime (none: a single instance that serves every request itself).
  std::shared_ptr<cloudAuthStore> CloudAuthStore;
  std::shared_ptr<deploymentRuntime> Rollout;
};

// Construction options; see NewServer for the defaults applied.
struct ServerOptions {
  std::vector<std::string> AllowedFrontendOrigins;
  // Non-empty: a personal-space runtime of that account on an SSH host.
  std::string PersonalOwner;
  WebFeatures Web;
  startup::Controller Startup;
  std::string Mode;
  config::RuntimeConfig Runtime;
  std::string Version;
  std::string APIToken;
  std::string DeploymentSlot;
  std::string ExecutionRole;
  std::string ReleaseID;
  std::string WebSessionCookieName;
  int64_t MaxWebEventStreams = 0;
  ServerServices Services;
  // The environment read at construction (QUELT_DESKTOP_VERSION, QUELT_SSH_RUNTIME_INSTANCE_ID).
  EnvLookup Env = LookupEnv;
  // The clock of the watchdogs and of the chat runs (journal expiry, completion watchers); the
  // real clock when unset. It must outlive the server.
  const Clock* WatchdogClock = nullptr;
};

// The mode text of an option: trimmed, lower-cased, "cloud" read as "web", empty as "server".
std::string NormalizeMode(std::string_view mode);
// A cookie name: non-empty, every byte printable ASCII (33-126) and not a separator.
bool ValidCookieName(std::string_view name);

class Server : public std::enable_shared_from_this<Server> {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Mode() const { return mode_; }
  bool WebMode() const { return mode_ == "web"; }
  bool DesktopMode() const { return mode_ == "desktop"; }

  // --- Desktop runtime installer (runtime_routes.cpp) ----------------------------------------
  // Starts the runtime installer in desktop mode (at most once); nothing in other modes.
  void StartRuntimeInstaller(const Context& ctx);
  // The installer's status; "unknown" without an installer.
  desktopRuntimeStatus runtimeStatusSnapshot() const;
  // In desktop mode, an admission under a maintenance work lease; otherwise the bundle the
  // agent's tool registry holds.
  std::pair<RuntimeBundlePtr, Error> ensureDesktopRuntime(const Context& ctx);
  // The admission itself; the caller holds a maintenance work lease.
  std::pair<RuntimeBundlePtr, Error> ensureDesktopRuntimeAdmitted(const Context& ctx);
  // Writes the settings' saved form into the desktop section of config.json.
  Error saveDesktopRuntimeConfig(const config::RuntimeConfig& cfg);
  // Makes the settings the ones in force for this process.
  void applyDesktopRuntimeConfig(const config::RuntimeConfig& cfg);
  const std::string& DeploymentSlot() const { return deploymentSlot_; }
  const std::string& ExecutionRole() const { return executionRole_; }
  const std::string& ReleaseID() const { return releaseID_; }
  const std::string& WebSessionCookieName() const { return webSessionCookieName_; }
  int64_t MaxWebEventStreams() const { return maxWebEventStreams_; }
  const std::string& AppVersion() const { return appVersion_; }
  const std::string& SSHRuntimeInstanceID() const { return sshRuntimeInstanceID_; }
  const std::vector<std::string>& AllowedFrontendOrigins() const { return allowedOrigins_; }
  // Whether the start-up steps have run (the controller was released, or there is none).
  bool Activated() const { return activated_.load(); }
  bool Stopped() const { return stopped_.load(); }
  bool Closed() const { return closed_.load(); }
  // Whether this instance executes runs: always outside web mode.
  bool ExecutionActive() const;
  const startup::Controller& Startup() const { return startup_; }
  // The request stall watchdog; none without a controller.
  RequestStallWatchdog* StallWatchdog() const { return stallWatchdog_.get(); }
  // The names of the start-up steps in registration order ("recover:<name>", "start:<name>"),
  // for checking the order of the start-up work.
  std::vector<std::string> StartupSteps() const;

  // The desktop store over the agent's home, built at construction (the server is never built in
  // web mode); none when the agent has no home.
  const std::optional<desktop::Store>& DesktopStore() const { return desktopStore_; }

  // --- Closed schedules (closed_schedule_runs.cpp) -------------------------------------------
  // The schedule repository of the console routes, the scheduler and the schedule tools: the
  // desktop store's, stopping the runs of every schedule it closes.
  const std::shared_ptr<desktop::ScheduleRepository>& scheduleRepository() const {
    return scheduleRepository_;
  }
  Result<std::vector<protocol::RunState>> desktopInteractionRuns(
      const std::optional<std::string>& session_id) {
    return closedScheduleRuns_->desktopInteractionRuns(session_id);
  }
  Error stopDesktopRun(const Context& ctx, std::string_view session_id, std::string_view run_id) {
    return closedScheduleRuns_->stopDesktopRun(ctx, session_id, run_id);
  }
  Error guardDesktopScheduleRun(const protocol::RunState& run) {
    return closedScheduleRuns_->guardDesktopScheduleRun(run);
  }
  Error reconcileStoppedDesktopRuns(const Context& ctx,
                                    const std::optional<std::string>& session_id) {
    return closedScheduleRuns_->reconcileStoppedDesktopRuns(ctx, session_id);
  }
  bool reconcileStoppedDesktopRunsForDiscovery() {
    return closedScheduleRuns_->reconcileStoppedDesktopRunsForDiscovery();
  }
  // The schedule runner (desktop_scheduler.cpp); none in web mode or without an agent.
  const std::shared_ptr<scheduler::Scheduler>& desktopScheduler() const { return scheduler_; }

  // --- Schedule routes (schedule_routes.cpp) ---------------------------------------------------
  // The handler of a schedule route of the table; none for another name.
  net::Handler scheduleHandler(std::string_view handler);
  void handleSchedulesList(net::ResponseWriter& w, net::Request& r);
  void handleSchedulesCreate(net::ResponseWriter& w, net::Request& r);
  void handleSchedulesUpdate(net::ResponseWriter& w, net::Request& r);
  void handleSchedulesArchive(net::ResponseWriter& w, net::Request& r);
  void handleSchedulesDelete(net::ResponseWriter& w, net::Request& r);
  void handleSchedulesRun(net::ResponseWriter& w, net::Request& r);
  // This server's own schedule location: "cloud" in web mode, else "local".
  std::string scheduleLocation() const;
  // True when target is empty or this server's location; otherwise answers 409.
  bool validateScheduleLocation(net::ResponseWriter& w, std::string_view target);
  // The signed-in account's cloud schedules in their desktop view; none when signed out.
  Result<std::vector<json::Value>> readCloudSchedules(const Context& ctx);
  // Passes a request for a cloud schedule (or a cloud creation) on to the cloud computer and
  // answers it; false when the request is this server's to serve. body is the request's body.
  bool proxyCloudSchedule(net::ResponseWriter& w, net::Request& r, const std::string& body);

  // --- Routes (routes.cpp) ------------------------------------------------------------------
  // Registers the main API of the server's mode on mux.
  Error RegisterRoutes(net::ServeMux& mux);

  // --- Request middleware (middleware.cpp) --------------------------------------------------
  // The chain every request of the main listener passes before next.
  net::Handler Handler(net::Handler next);
  // The handler of the control listener of a personal-space runtime: health and the SSH
  // maintenance routes behind the same chain with the control flag set. verification, when
  // given, serves the SSH deployment verification.
  net::Handler ControlHandler(net::Handler verification = nullptr);

  // --- Shutdown and admission (shutdown.cpp) ------------------------------------------------
  // Stops the workers in order; ctx's deadline is the budget of every step. A step whose wait
  // outlasts it is logged and ends the shutdown early, leaving the later steps undone.
  void Shutdown(const Context& ctx);
  // The operation context of one mutating request that must outlive its connection; when not
  // accepted the 503 answer is written and the caller returns at once.
  struct AcceptedOperation {
    Context ctx;
    std::function<void()> done;
    bool accepted = false;
  };
  AcceptedOperation acceptOperation(net::ResponseWriter& w, const Context& request);

  // --- Stream drain (drain.cpp) -------------------------------------------------------------
  // Cancels every tracked stream; streams recognised afterwards are cancelled at once.
  void BeginStreamDrain() { streamDrain_.begin(); }
  StreamDrain& streamDrain() { return streamDrain_; }

  // --- Maintenance work lease (lease.cpp) ---------------------------------------------------
  // A lease of the agent's maintenance coordinator for work that must not overlap maintenance
  // of the runtime; the release gives it back (at most once). Servers that take part in no
  // maintenance get a release that does nothing. The error's text is the refusal code.
  Result<std::function<void()>> acquireMaintenanceWorkLease(const Context& ctx,
                                                            std::vector<std::string> kinds = {});

  // Takes the slots of a web-mode event stream; none after answering 429.
  std::optional<std::function<void()>> acquireWebEventStream(net::ResponseWriter& w,
                                                             const net::Request& r);

  // Closes the approval-ready signal (desktop mode with a controller); later calls do nothing.
  void markApprovalReady();
  // The approval-ready signal: a context that ends once the desktop is ready for approval
  // recovery; none outside desktop mode or without a controller.
  const std::optional<Context>& approvalReady() const { return approvalReady_; }

  // Enables the SSH maintenance gate (only on a runtime deployed over SSH); the request-exit
  // function asks the runner to stop.
  Error EnableSSHMaintenance(std::function<void()> request_exit);

  // --- Browser runtime (browser_runtime.cpp) ------------------------------------------------
  // Chooses, once at construction, what serves the agent's in-app browser.
  void configureBrowserRuntime();
  // Stops the cloud browser's jobs and closes the adapter (shutdown step 11).
  Error shutdownCloudInAppBrowser(const Context& ctx);
  // Brings the skill market runtime in line with its install ledger under a work lease.
  void reconcileSkillMarketRuntime();
  const std::shared_ptr<BrowserRuntimeAdapter>& browserRuntime() const { return browserRuntime_; }

  // --- Chat runs (chat_route.cpp, chat_run_routes.cpp) --------------------------------------
  // The active run registry, the run journals and their recorder.
  ChatRuns& chatRuns() const { return *chatRuns_; }
  // The handler of a route table entry that this build serves; none for the 501 placeholder.
  net::Handler chatRunHandler(std::string_view handler);
  void handleChat(net::ResponseWriter& w, net::Request& r);
  void handleChatRuns(net::ResponseWriter& w, net::Request& r);
  void handleChatEvents(net::ResponseWriter& w, net::Request& r);
  void handleChatSnapshot(net::ResponseWriter& w, net::Request& r);
  void handleNewSession(net::ResponseWriter& w, net::Request& r);
  void handleChatSteer(net::ResponseWriter& w, net::Request& r);
  void handleHealth(net::ResponseWriter& w, net::Request& r);
  void handleDesktopStatus(net::ResponseWriter& w, net::Request& r);
  void handleUploadImageReference(net::ResponseWriter& w, net::Request& r);
  // Keeps a run whose client went away under its next origin ("approval" while an approval of
  // it waits, "background" for a "local" run) and starts its completion watcher.
  void preserveChatRunAfterDisconnect(std::string_view op_id, const net::Request& r);

  // --- Run snapshots (run_snapshot.cpp) -----------------------------------------------------
  // The run authority's state of one run, or of the session's current run for an empty run id
  // (none when it has none). A run id it does not know is an error that wraps errRunNotFound.
  Result<std::optional<protocol::RunState>> queryRunState(const Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view run_id);
  struct scopedChatRuns {
    std::vector<activeChatRun> Runs;
    std::vector<protocol::RunState> RunStates;
  };
  // The session's runs that the run authority still executes or that wait for the user, once
  // per op id, with the states asked; settles what can be settled first. Bounded to 5 s.
  Result<scopedChatRuns> scopedChatRunSnapshot(const Context& ctx, std::string_view session_id,
                                               std::string_view expected_run_id);
  // The session is busy, or an approval or question of the run waits in memory or on disk.
  bool chatRunHasPendingWork(const activeChatRun& run);
  // Starts, once per op id, the watcher that finishes the run once it has no pending work.
  void finishActiveChatRunWhenComplete(std::string_view op_id);
  // Finishes the session's (every session's, for an empty id) runs that have ended.
  void pruneFinishedRuns(std::string_view session_id);
  // Prunes, then lists every registered run with the open waits of the sessions whose id
  // begins with prefix.
  std::vector<activeChatRun> activeChatRunSnapshotWithPrefix(std::string_view prefix);
  RunInteractions& runInteractions() const { return *runInteractions_; }

  // --- Conversations (conversation_*.cpp) ---------------------------------------------------
  // The handler of a conversation route of the table; none for a name it does not serve.
  net::Handler conversationHandler(std::string_view handler);
  void handleListSessions(net::ResponseWriter& w, net::Request& r);
  void handleGetMessages(net::ResponseWriter& w, net::Request& r);
  void handleGetMessageRoutes(net::ResponseWriter& w, net::Request& r);
  void handleGetSessionGoal(net::ResponseWriter& w, net::Request& r);
  void handleUpdateSessionGoal(net::ResponseWriter& w, net::Request& r);
  void handleDeleteSessionGoal(net::ResponseWriter& w, net::Request& r);
  void handleGetSessionMetadata(net::ResponseWriter& w, net::Request& r);
  void handleUpdateSessionMetadata(net::ResponseWriter& w, net::Request& r);
  void handleForkSession(net::ResponseWriter& w, net::Request& r);
  void handleDeleteSession(net::ResponseWriter& w, net::Request& r);
  void handleSearchSession(net::ResponseWriter& w, net::Request& r);
  void handleSessionLogsDownload(net::ResponseWriter& w, net::Request& r);

  // A route handler as a method of the server.
  using RouteMethod = void (Server::*)(net::ResponseWriter&, net::Request&);
  // The method a feature's table names for handler, bound to this server, which it holds weakly
  // (a request that arrives after the server is gone does nothing); none when the table lacks it.
  net::Handler boundHandler(std::span<const std::pair<std::string_view, RouteMethod>> table,
                            std::string_view handler);

  // --- Console routes (console_routes.cpp, provider_routes.cpp) -----------------------------
  // The handler of a provider, model, backend or voice route; none for a name it does not serve.
  net::Handler consoleHandler(std::string_view handler);
  void handleDesktopProviderSave(net::ResponseWriter& w, net::Request& r);
  void handleDesktopProviderKeyGet(net::ResponseWriter& w, net::Request& r);
  void handleDesktopProviderDelete(net::ResponseWriter& w, net::Request& r);
  void handleDesktopProviderHalvikAISession(net::ResponseWriter& w, net::Request& r);
  void handleDesktopProviderHalvikAIClear(net::ResponseWriter& w, net::Request& r);
  void handleModelCatalog(net::ResponseWriter& w, net::Request& r);
  void handleResolveModelSelection(net::ResponseWriter& w, net::Request& r);
  void handleHalvikAIModelOptions(net::ResponseWriter& w, net::Request& r);
  void handleOfficialModels(net::ResponseWriter& w, net::Request& r);
  void handleDeepSeekModels(net::ResponseWriter& w, net::Request& r);
  void handleBackendInfo(net::ResponseWriter& w, net::Request& r);
  void handleWebVoiceSession(net::ResponseWriter& w, net::Request& r);
  // The optional route groups this server offers, by name.
  json::Value apiCapabilities();
  // Answers (409) when provider settings of this runtime must change through the SSH provider
  // transaction; true when it answered.
  bool rejectSharedSSHLegacyProvider(net::ResponseWriter& w);
  // The refreshes that follow a provider change (SSH connections, peer authorisation).
  void afterProviderChange(bool has_credential, bool logged_in);
  // --- Skills and MCP servers (skills_mcp_routes.cpp, mcp_management.cpp, mcp_installed.cpp)
  // The handler of a skill or MCP server route of the table; none for a name it does not serve.
  net::Handler mcpHandler(std::string_view handler);
  void handleSkillsList(net::ResponseWriter& w, net::Request& r);
  void handleMCPList(net::ResponseWriter& w, net::Request& r);
  void handleMCPToggle(net::ResponseWriter& w, net::Request& r);
  void handleMCPAdd(net::ResponseWriter& w, net::Request& r);
  void handleMCPRemove(net::ResponseWriter& w, net::Request& r);
  // Writes the installed MCP index entry of a server the agent has registered (the install
  // recorder of the agent's tools, and the MCP add route); it replaces the entry whose slug or
  // server name matches.
  Error recordInstalledMCPFromTool(const Context& ctx, const tools::InstallMCPRecord& record);
  // Switches an installed server (by slug or server name) on or off: the agent first, then the
  // index; gives the entry now stored.
  Result<desktop::InstalledMCP> setInstalledMCPEnabled(std::string_view key, bool enabled);

  // A request error: body as given outside web mode; in web mode the generic text of the status,
  // its code (unless the body has one) and the request id. The short form writes
  // {"error": err's text}.
  void writeRequestError(net::ResponseWriter& w, int status, const Error& err,
                         json::Value body) const;
  void writeRequestError(net::ResponseWriter& w, int status, const Error& err) const;
  // The answer of a session metadata operation (an event) or its transport failure.
  void writeSessionMetadataResult(net::ResponseWriter& w, const Result<agent::EventPtr>& answer);
  // The remote reference of a conversation's metadata; none for a local one. Agent errors come
  // back as remoteProxyError values (404 for a missing or deleted conversation, else 500).
  Result<std::optional<protocol::RemoteSession>> localSessionRemote(const Context& ctx,
                                                                    std::string_view session_id);
  // The conversation must lie in the verified mirror scope (403 REMOTE_MIRROR_SCOPE_CHANGED).
  Error requireLocalSessionScope(const Context& ctx, std::string_view session_id);
  // Whether a conversation with this remote reference is visible in the current mirror scope.
  bool sessionMirrorVisible(const std::optional<protocol::RemoteSession>& remote) const;
  // The messages snapshot of a conversation, after its scope check; agent errors mapped.
  Result<protocol::EventMessagesSnapshot> requestMessagesSnapshot(
      const Context& ctx, std::unique_ptr<protocol::OpGetMessages> op);
  // The local project folder a conversation is bound to.
  struct ProjectWorkspace {
    std::string Folder;
    bool Bound = false;
    std::optional<desktop::Project> Project;
    Error Err;
  };
  ProjectWorkspace projectWorkspaceForSession(std::string_view session_id);
  // --- Project files (project_files.cpp) ---------------------------------------------------
  net::Handler projectHandler(std::string_view handler);
  // --- Desktop runtime (runtime_routes.cpp) ----------------------------------------------
  net::Handler runtimeHandler(std::string_view handler);
  void handleDesktopRuntimeGet(net::ResponseWriter& w, net::Request& r);
  void handleDesktopRuntimePatch(net::ResponseWriter& w, net::Request& r);
  void handleDesktopRuntimeEnsure(net::ResponseWriter& w, net::Request& r);
  void handleProjectFiles(net::ResponseWriter& w, net::Request& r);
  void handleProjectFile(net::ResponseWriter& w, net::Request& r);
  void handleProjectDownload(net::ResponseWriter& w, net::Request& r);
  // A project by id, hidden ones included; a mirror outside the verified scope is refused.
  Result<desktop::Project> projectByID(std::string_view project_id);
  bool projectMirrorVisible(const std::optional<desktop::RemoteProjectRef>& remote) const;
  // The checked target of a client path in a local project, and the project.
  Result<ProjectFileTarget> projectFileTarget(std::string_view project_id, std::string_view rel);
  Result<projectFilesResponse> scanProjectFiles(const Context& ctx, std::string_view project_id,
                                                std::string_view client_path);
  // --- Project routes (project_routes.cpp) -------------------------------------------------
  net::Handler projectRouteHandler(std::string_view handler);
  void handleProjectsList(net::ResponseWriter& w, net::Request& r);
  void handleHiddenRemoteProjectsList(net::ResponseWriter& w, net::Request& r);
  void handleHiddenRemoteProjectRestore(net::ResponseWriter& w, net::Request& r);
  void handleProjectsCreate(net::ResponseWriter& w, net::Request& r);
  void handleProjectsUpdate(net::ResponseWriter& w, net::Request& r);
  void handleProjectsDelete(net::ResponseWriter& w, net::Request& r);
  void handleProjectAddSession(net::ResponseWriter& w, net::Request& r);
  void handleDesktopAuthorizePath(net::ResponseWriter& w, net::Request& r);
  // The stored project of that id, hidden ones included; "project not found" otherwise.
  Result<desktop::Project> localProjectForScope(std::string_view project_id);
  // The resolver that re-resolves a stored model and effort through the agent under ctx.
  desktop::ModelResolver resolveStoredModel(const Context& ctx);
  // Tells the agent that the conversation belongs to project (under a context of its own).
  Error persistProjectSessionMetadata(std::string_view session_id, const desktop::Project& project);
  // Wakes the followers of the desktop's session catalogue (desktop mode only).
  void raiseDesktopCatalog();
  void writeProjectList(net::ResponseWriter& w, bool hidden);
  // --- AGENTS.md files and folders (agents_routes.cpp) ---------------------------------------
  net::Handler agentsFileHandler(std::string_view handler);
  void handleDesktopAgentsGet(net::ResponseWriter& w, net::Request& r);
  void handleDesktopAgentsPut(net::ResponseWriter& w, net::Request& r);
  void handleProjectAgentsInit(net::ResponseWriter& w, net::Request& r);
  void handleDirectoryCreate(net::ResponseWriter& w, net::Request& r);
  // The checked path of a project's AGENTS.md; none after answering the failure.
  std::optional<SafeProjectPath> projectAgentsPath(net::ResponseWriter& w,
                                                   std::string_view project_id);
  // --- Desktop settings (settings_routes.cpp) -------------------------------------------------
  net::Handler settingsHandler(std::string_view handler);
  void handleDesktopSettingsGet(net::ResponseWriter& w, net::Request& r);
  void handleDesktopSettingsPatch(net::ResponseWriter& w, net::Request& r);
  void handleDesktopTaskFolderPut(net::ResponseWriter& w, net::Request& r);
  void handleDesktopSessionRecovery(net::ResponseWriter& w, net::Request& r);
  void handleCollaborationModes(net::ResponseWriter& w, net::Request& r);
  // The runtime installer's status as the status and settings replies carry it
  // (session_status_routes.cpp).
  json::Value runtimeStatusJSON() const;
  // --- Agent profile (profile_routes.cpp) ----------------------------------------------------
  net::Handler profileHandler(std::string_view handler);
  void handleDesktopAgentProfileGet(net::ResponseWriter& w, net::Request& r);
  void handleDesktopAgentProfilePrepareSwitch(net::ResponseWriter& w, net::Request& r);
  // The running agent's profile, normalised.
  std::string runningProfile() const;
  // Sets the "agent" section's profile of config.json (creating the section).
  Error saveAgentProfile(const std::string& profile);
  // Ends the waits and runs of the drained conversations and of every conversation with an
  // active run or a durable approval or question; the first failure is returned.
  Error finalizeProfileSwitchConversations(const std::vector<std::string>& drained);
  // --- Search (search_route.cpp) -------------------------------------------------------------
  net::Handler searchHandler(std::string_view handler);
  void handleSearch(net::ResponseWriter& w, net::Request& r);
  // --- Official network and account proxy (cloud_proxy_routes.cpp) --------------------------
  net::Handler cloudProxyHandler(std::string_view handler);
  void handleDesktopCloudNetwork(net::ResponseWriter& w, net::Request& r);
  void handleDesktopCloudAuthRequest(net::ResponseWriter& w, net::Request& r);
  // --- Project preview (project_preview.cpp) -----------------------------------------------
  void handleProjectPreview(net::ResponseWriter& w, net::Request& r);
  // --- Workspace files and the folder picker (workspace_routes.cpp) --------------------------
  net::Handler workspaceHandler(std::string_view handler);
  void handleServeWorkspaceFile(net::ResponseWriter& w, net::Request& r);
  void handleWorkspaceFiles(net::ResponseWriter& w, net::Request& r);
  void handleWorkspaceDownload(net::ResponseWriter& w, net::Request& r);
  void handleDirectoryList(net::ResponseWriter& w, net::Request& r);
  // The local operations behind the adapters.
  void serveLocalWorkspaceArtifact(net::ResponseWriter& w, net::Request& r,
                                   const std::string& session_id, const std::string& path);
  void serveLocalWorkspaceDownload(net::ResponseWriter& w, net::Request& r,
                                   const std::string& session_id, const std::string& path);
  void listLocalWorkspaceFiles(net::ResponseWriter& w, net::Request& r,
                               const std::string& session_id);
  // The session's workspace root: the agent's answer, else the session folder's "workspace".
  std::string sessionWorkspaceRoot(std::string_view session_id, std::string_view session_dir);
  // The listing's and download's base: the workspace root when it exists, else the fallback
  // folder (the workspace joined with the session id).
  std::string workspaceBaseFolder(std::string_view session_id, std::string_view session_dir);
  // --- Approvals and questions (approval_hook.cpp, interaction_routes.cpp) ------------------
  // The durable approval and question records of this server's sessions.
  InteractionStore& interactions() const { return *interactions_; }
  // The registry's approval and ask-user callbacks.
  bool handleToolApproval(const Context& ctx, std::string_view name, std::string_view args);
  Result<std::map<std::string, std::string>> handleAskUser(
      const Context& ctx, const std::vector<protocol::AskUserQuestion>& questions);
  bool awaitToolApprovalDecision(const Context& ctx, const Chan<bool>& ch, std::string_view call_id,
                                 std::string_view session_dir, bool batched, int64_t created_at);
  // The mode a waiting tool call runs under.
  std::string permissionModeFromContext(const Context& ctx) const;
  // The handler of an approval or question route; none when the name is not one of them.
  net::Handler approvalHandler(std::string_view handler);
  // The committer the run authority calls back with an answer; every outcome is in the result.
  Result<protocol::RunInteractionResult> commitRunInteraction(
      const protocol::OpCommitRunInteraction& op);
  // Submits the answer through the run authority; none when the reply has been written.
  std::optional<protocol::RunInteractionResult> requestRunInteraction(
      net::ResponseWriter& w, net::Request& r, protocol::OpCommitRunInteraction op);
  void handleExactApprovalResponse(net::ResponseWriter& w, net::Request& r, bool batch);
  void handleExactAskUserResponse(net::ResponseWriter& w, net::Request& r);
  // Resumes the run of an answered question whose tool call no longer waits (its claim taken).
  void resumeAnsweredAskUser(const durablePendingAskUser& record, const std::string& folder);
  void handleRunPermission(net::ResponseWriter& w, net::Request& r);
  void handleChatInterruptRequest(net::ResponseWriter& w, net::Request& r, bool local_recovery);
  // The run authority's cancellation committer: tombstones a stopped run's interactions.
  Error cancelRunArtifacts(const std::string& session_id, const std::string& run_id);
  // The run authority's residual test: whether the run still has an approval or question.
  std::pair<bool, Error> hasPendingRunInteractions(const std::string& session_id,
                                                   const std::string& run_id);
  // Withdraws every approval and question of a sub-agent's finished approval batches.
  Error finishSubagentApprovals(const std::string& session_id, const std::string& run_id,
                                const std::vector<std::string>& batches);
  // The run authority's recovery resolver: the run that still waits for the user, from the
  // durable interactions alone.
  Result<protocol::RunState> resolveLegacyRun(const std::string& session_id,
                                              const std::string& run_id);
  // Withdraws the waits left over by the session's runs that have ended.
  Error reconcileTerminalRunInteractions(const Context& ctx, std::string_view session_id);

  // --- Approval batch continuation and recovery (approval_continuation.cpp,
  //     approval_rehydration.cpp, approval_startup.cpp) ----------------------------------------
  // Claims a ready batch and hands it to the agent; blocks until the continuation is admitted.
  // False without error when there was nothing to start (see approval_recovery.h).
  std::pair<bool, Error> claimAndStartDurableApprovalBatch(const std::string& folder,
                                                           const durableApprovalBatchRef& ref);
  // Starts the continuation task of a claimed batch; the signal is closed once the agent settled
  // its admission. On an error no task was started.
  Result<Chan<bool>> startDurableApprovalBatchWithResults(
      const std::vector<recoveredAskUserResult>& results, const durableApprovalBatch& batch);
  // Removes the batch's records, claim, rescan request, in-memory approvals and questions.
  Error completeDurableApprovalBatch(const std::string& folder, const std::string& session_id,
                                     const durableApprovalBatch& batch);
  // The answers of the batch's ask_user calls; false when one is not answered yet.
  std::pair<std::vector<recoveredAskUserResult>, bool> recoveredAskUserResultsForApprovalBatch(
      const std::string& folder, const durableApprovalBatch& batch);
  bool scopedApprovalBatchHasToolResult(const std::string& folder, const std::string& tool_call_id,
                                        const durableApprovalBatch& batch);
  // The compacted and the full transcript of the session, those that read whole.
  std::vector<std::vector<provider::Message>> readApprovalRecoveryMessageViews(
      const std::string& folder);
  approvalRunDisposition approvalRecoveryRunDisposition(const durableApprovalBatchRef& ref);
  // Starts a task that continues the batch once it is decided and its run is idle.
  void reconcileDurableApprovalBatchWhenIdle(const std::string& folder,
                                             const durableApprovalBatchRef& ref);
  // After 2 seconds, the same.
  void retryDurableApprovalBatch(const std::string& folder, const durableApprovalBatchRef& ref);
  // One pass over the ready batches of every session, on the caller's task.
  void recoverReadyApprovalBatches();
  // Opens the start-up recovery's readiness gate (desktop mode); only the first call counts.
  void NotifyDesktopReady() { markApprovalReady(); }
  bool waitForApprovalRecoveryReady(const Context& ctx);
  // Whether the start-up work is done and every MCP tool the continuation calls is registered.
  bool approvalDependenciesReady(const durableApprovalBatch& batch);
  // Tries the batches that could not start in the first pass every 15 seconds.
  void retryStartupApprovalRecovery(const Context& ctx);
  // Web mode: interrupts the run waiting for an expired approval; true when it was interrupted
  // or, unknown to the agent, its approvals were retired.
  std::pair<bool, Error> expireRunApproval(const Context& ctx, const std::string& agent_session_id,
                                           const std::string& run_id);
  std::pair<bool, Error> retireExpiredRunApproval(const std::string& folder,
                                                  const std::string& session_id,
                                                  const std::string& run_id);
  // Re-creates the records of approval batches that a transcript shows waiting without them,
  // and the question records stored batches lack.
  void rehydrateOrphanedApprovalBatches();
  std::pair<orphanApprovalBatch, bool> orphanApprovalBatchFromTranscripts(
      const std::string& folder);
  Error ensureOrphanAskUsers(const std::string& folder, const std::string& session_id,
                             const std::vector<durableApprovalManifestEntry>& manifest,
                             const orphanApprovalBatch& batch, const durablePendingApproval& seed);
  // The record describing the session's orphan batch, for a stopped run's cancellation.
  std::optional<durablePendingApproval> approvalCancellationSeedFromTranscript(
      const std::string& session_id, const std::string& folder);

  // --- Terminals (terminal_sessions.cpp, terminal_routes.cpp) -------------------------------
  // The terminal manager; none in web mode.
  const std::shared_ptr<terminalSessionManager>& terminalSessions() const {
    return terminalSessions_;
  }
  // The handler of a terminal route; none when this server has no terminals.
  net::Handler terminalHandler(std::string_view handler);

  // --- Background tasks and sub-agents (background_routes.cpp, local_runtime_adapter.h) -----
  net::Handler backgroundHandler(std::string_view handler);
  void handleSubagentsList(net::ResponseWriter& w, net::Request& r);

  // --- Event delivery (event_delivery.cpp, event_channel.cpp, event_sources.cpp) ------------
  net::Handler eventHandler(std::string_view handler);
  // The delivery state, made on first use.
  std::shared_ptr<eventDeliveryManager> deliveryManager();
  // The identity of the process's own user; "unavailable" when the provider settings fail.
  std::string eventIdentity();
  std::string eventRequestIdentity(const net::Request* r);
  std::string eventRequestOrigin(const net::Request& r);
  // The gate of the event routes; false after answering.
  bool eventEndpointAllowed(net::ResponseWriter& w, const net::Request& r);
  void handleEventTicket(net::ResponseWriter& w, net::Request& r);
  void handleEventChannel(net::ResponseWriter& w, net::Request& r);
  // The context bound to the relay configuration of identity (unchanged for an SSH device).
  Result<Context> bindEventRelay(const Context& ctx, std::string_view device_id,
                                 std::string_view identity);
  bool eventDeviceRevoked(std::string_view device_id, std::string_view identity);
  void revokeEventDevice(std::string_view device_id, std::string_view identity);
  // Runs one subscription's source until it is over; the subscription has its terminal frame by
  // then (or was discarded).
  void runEventSource(const Context& ctx, const std::shared_ptr<eventSubscription>& sub,
                      const std::string& identity, const net::Request& parent,
                      const eventSource& source);
  bool queuedEventReadable(std::string_view identity, const net::Request* r,
                           const eventSource& source);
  // The web store of the web-mode identity; none in this build.
  void setEventWebSessionStore(std::shared_ptr<eventWebSessionStore> store);

  // --- Web tenant (web_session.cpp) ---------------------------------------------------------
  // Installs the tenant store (also the event channel's login lookup) and the deployment runtime.
  void setWebStores(std::shared_ptr<cloudAuthStore> store,
                    std::shared_ptr<deploymentRuntime> rollout);
  const std::shared_ptr<cloudAuthStore>& webStore() const { return webStore_; }
  const std::shared_ptr<deploymentRuntime>& rollout() const { return rollout_; }
  // The caller's web login; none after answering 401 (no or an unknown session) or 503 (the
  // store failed or is missing). Outside web mode none, without answering.
  std::optional<webLogin> requireCloudWebSession(net::ResponseWriter& w, const net::Request& r);
  // What a web-mode chat turn runs as.
  struct webChatTenant {
    webLogin Login;
    std::string AgentSessionID;
    std::string PermissionMode;
  };
  // The tenant steps of a web-mode chat turn; none after answering.
  std::optional<webChatTenant> prepareWebChatTenant(net::ResponseWriter& w, net::Request& r,
                                                    const protocol::ChatRequest& req);
  // --- The web user's runs (web_runs.cpp) ---------------------------------------------------
  // The login and the agent session id of a conversation the user owns; none after answering
  // (404 for a conversation the user does not own, 503 when the store fails).
  std::optional<std::pair<std::string, webLogin>> requireCloudOwnedSession(
      net::ResponseWriter& w, const net::Request& r, std::string_view public_session_id);
  // Whether the signed-in user may read the run; answers the request when not (an unknown run
  // and another user's run alike: the plain 404).
  bool requireCloudRunRead(net::ResponseWriter& w, const net::Request& r, std::string_view op_id);
  // A finished run whose history is not confirmed saved yet is still cleaning up.
  void withCloudHistoryBarrier(protocol::RunState& state);
  // The runs of the user's sessions, as the user sees them.
  std::vector<activeChatRun> activeChatRunSnapshotForCloudUser(std::string_view user_id);
  // The catalogue-change stream of one account: a frame at once and one per change.
  void serveAccountCatalogEvents(net::ResponseWriter& w, net::Request& r, const std::string& key);
  // The clock of tickets, epochs and the channel's tickers.
  const Clock& eventClock() const { return *clock_; }

 private:
  friend Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<agent::Agent>, std::string,
                                                   std::string, std::vector<ServerOptions>);
  friend class Middleware;
  Server() = default;

  void registerStartupWork();
  void buildDesktopScheduler();
  // Sets the tool registry's permission mode from the settings (the "appserver state" recovery).
  void applyPermissionMode();
  void runFinalStartupStep(const Context& ctx);
  void goTask(const Context& ctx, std::function<void(const Context&)> run);
  void noteStep(std::string step);

  // Identity and settings, fixed at construction.
  std::string mode_;
  std::string apiToken_;
  std::vector<std::string> allowedOrigins_;
  WebFeatures webFeatures_;
  std::string deploymentSlot_;
  std::string executionRole_;
  std::string releaseID_;
  std::string webSessionCookieName_;
  int64_t maxWebEventStreams_ = 256;
  std::string appVersion_;
  std::string sshRuntimeInstanceID_;
  std::string personalOwner_;
  std::string cloudTenantRoot_;
  std::optional<desktop::Store> desktopStore_;
  std::string workspace_;
  std::string sessionsDir_;
  std::string home_;
  config::RuntimeConfig runtime_;
  // Outside web mode: the desktop runtime installer.
  std::shared_ptr<desktopRuntimeInstaller> runtimeInstaller_;
  runtimeInstallerHost installerHost();
  ServerServices services_;
  const Clock* clock_ = nullptr;

  std::shared_ptr<agent::Agent> agent_;
  startup::Controller startup_;
  std::shared_ptr<operation::Lifecycle> operations_ = std::make_shared<operation::Lifecycle>();
  StreamDrain streamDrain_;
  std::unique_ptr<RequestStallWatchdog> stallWatchdog_;
  // The web-mode stream pools, made on the first stream.
  std::once_flag webEventStreamOnce_;
  std::unique_ptr<EventStreamSlots> webEventStreamSlots_;
  std::shared_ptr<ClosedScheduleRuns> closedScheduleRuns_;
  std::shared_ptr<desktop::ScheduleRepository> scheduleRepository_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  CloudComputerConnector cloudComputer_;
  std::unique_ptr<ProjectFilesScans> projectFiles_ = std::make_unique<ProjectFilesScans>();
  std::shared_ptr<BrowserRuntimeAdapter> browserRuntime_;
  std::shared_ptr<ChatRuns> chatRuns_;
  std::shared_ptr<InteractionStore> interactions_;
  std::shared_ptr<terminalSessionManager> terminalSessions_;
  // The local adapter outside web mode; none (503) where no adapter is installed.
  std::shared_ptr<backgroundHTTPRuntimeAdapter> backgroundHTTPRuntime_;
  std::shared_ptr<workspaceHTTPRuntimeAdapter> workspaceHTTPRuntime_;
  std::shared_ptr<artifactHTTPRuntimeAdapter> artifactHTTPRuntime_;
  friend struct localAdapterAccess;
  std::shared_ptr<RunInteractions> runInteractions_;
  std::once_flag eventDeliveryOnce_;
  std::shared_ptr<eventDeliveryManager> eventDelivery_;
  std::shared_ptr<eventWebSessionStore> cloudAuthStore_;
  std::shared_ptr<cloudAuthStore> webStore_;
  std::shared_ptr<deploymentRuntime> rollout_;

  std::atomic<bool> activated_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> sshMaintenanceEnabled_{false};

  // Ends the approval recovery's waiters and timers at shutdown.
  Context recoveryCtx_ = Background();
  CancelFunc recoveryCancel_ = [] {};
  std::optional<Context> approvalReady_;
  CancelFunc approvalReadyClose_;
  std::once_flag approvalReadyOnce_;

  // Held exclusively by provider changes, shared by readers of the mirrored view.
  std::shared_mutex remoteMirrorMu_;
  // The gateway's model options, made on first use.
  std::once_flag halvikAIOptionsOnce_;
  std::shared_ptr<class ModelOptionsCache> halvikAIOptions_;
  // The voice sessions of the web console, made on first use.
  std::once_flag webVoiceOnce_;
  std::shared_ptr<class webVoiceSessions> webVoice_;

  // The prepared profile switch: one preparation at a time; the target is empty when none is
  // pending, and nothing clears it while the process lives.
  std::mutex profileSwitchMu_;
  std::string profileSwitchTarget_;
  int64_t profileSwitchInterrupted_ = 0;

  mutable std::mutex stepsMu_;
  std::vector<std::string> steps_;

  // Tasks the server starts itself (without a controller, and the steps of Shutdown that wait
  // on a task of their own). Declared last: joined before anything they use goes away.
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
};

// "RUN_NOT_FOUND": the run authority does not know the run.
inline const Error& errRunNotFound = *new Error(NewError("RUN_NOT_FOUND"));

// The busy rule of a new chat turn: a run state that has not ended, a listed run that is not
// one of the ended states, or a listed run that waits for the user.
bool chatSessionBusy(const Server::scopedChatRuns& scoped);

// The op id rule of the chat routes: 1 to 160 bytes of ASCII letters, digits, "-", ".", ":", "_".
bool validChatOpID(std::string_view op_id);
// Writes the replay, then live lines and a keep-alive comment every 15 s; true when the live
// channel closed (the run ended or the follower was dropped), false when ctx ended first.
bool streamChatRunJournal(const Context& ctx, net::ResponseWriter& w, journalSubscription& sub,
                          const Clock& clock);

// The permission mode of the desktop store's settings, read at every call.
std::shared_ptr<DesktopSettingsSource> desktopStoreSettings(const desktop::Store& store);
// The settings as replies show them: the remote-control secret "" and no browser tokens.
json::Value redactedSettings(const desktop::Settings& settings);
// The absolute URL of a forwarded account request, or none when the target, its base or the
// path is not allowed.
std::optional<std::string> desktopAuthURL(std::string_view target, std::string_view path);
// The preview of an open file: at most limit bytes of text, decoded to UTF-8.
struct projectTextPreview {
  std::string Text;
  std::string Encoding;  // "utf-8", "utf-16le" or "utf-16be"
  bool Truncated = false;
};
inline const Error& errProjectPreviewBinary = *new Error(NewError("file is not valid UTF-8 text"));
Result<projectTextPreview> readProjectTextPreview(int fd, int64_t limit);
// The folder the picker lists: the home folder for a blank path, "~" and "~/..." from the home
// folder, an absolute path cleaned; anything else "directory path must be absolute: %s".
Result<std::string> resolveDirectoryListPath(std::string_view raw, std::string_view fallback);
// Writes an AGENTS.md atomically: a temporary ".agents-<n>.tmp" beside it (0644), flushed, then
// renamed over path with replaceFileAtomically.
Error writeAgentsFile(const std::string& path, std::string_view content);
// Renames tmp over target and flushes the folder; a failed flush after the rename is an
// atomicCommitUnknownError (the new content is in place but may not be durable).
Error replaceFileAtomically(const std::string& tmp, const std::string& target);
// Answers a failed folder operation with its code and message (403, 404, 409, else 500).
void writeDirectoryError(net::ResponseWriter& w, const Error& err);

// Builds the server; see the file comment. options: only the first is read; empty means every
// default. Fails only for web mode, whose agent profile this build cannot construct.
Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<agent::Agent> agent,
                                          std::string workspace, std::string sessions_dir,
                                          std::vector<ServerOptions> options = {});

}  // namespace quelt::appserver
