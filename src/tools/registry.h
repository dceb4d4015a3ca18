// Registry: the one table of tools that one agent may call, and the chain every call passes.
//
// For every tool name the registry holds the definition shown to the model, the handler and the
// options that steer the permission policy. Every call passes one execution chain: the read-only
// task constraint, the permission mode with the front end's approval callback, the cloud sandbox
// boundary, and the attribution of changed files to the call. The registry also carries the
// agent-wide settings of tool execution (permission mode and the front ends' callbacks) and the
// services tools share beyond one call: background tasks, the paper library, schedules, the
// runtime bundle and the installers.
//
// Ownership: the agent builds one registry per agent with `NewRegistry` and keeps it for the
// agent's life; a sub-agent runs on a `Subset`, which shares the parent's background tasks,
// callbacks and mode. The registry is shared (`std::shared_ptr`) because background tasks and
// subsets outlive single calls.
//
// Locks: `toolsMu_` over the table and its flags; `settingsMu_` over the public settings;
// `runtimeMu_`; the background mutex (shared with subsets); `literatureMu_`; one lock per hook.
// None of them is taken while another is held, except the background mutex, inside which a task's
// own mutex may be taken for a short read (and inside that, the task store's). The session
// background state's mutex (session_background.h) comes before all of these. No registry lock is
// held while a handler, a hook, a readiness function or the approval callback runs: calls work on
// copies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task.h"
#include "provider/message.h"
#include "startup/controller.h"
#include "tools/background_tasks.h"
#include "tools/context_values.h"
#include "tools/file_read_guard.h"
#include "tools/registry_services.h"
#include "tools/session_background.h"
#include "tools/tool_arguments.h"
#include "tools/tool_modules.h"
#include "tools/tool_types.h"
#include "tools/typed_result.h"

namespace quelt::tools {

struct TaskExecutionConstraint;
struct ExecOutput;
class execInputContract;
class execCapture;

// The use stamps of a deferred tool: values of the process-wide counter `deferredToolSeq` taken
// when the tool was last named or run (`used`) and last activated with its group (`activated`);
// 0 means never.
struct deferredToolUse {
  std::atomic<int64_t> used{0};
  std::atomic<int64_t> activated{0};
};

// One entry of the table. Entries are immutable once stored: registering a name again stores a
// new entry, so a copy taken for a call stays valid while the tool is replaced or removed.
struct registeredTool {
  provider::Tool def;
  ToolFunc fn;
  ToolOptions options;
  // Present only for deferred tools; shared with subsets.
  std::shared_ptr<deferredToolUse> use;
};

// One row of the deferred tool catalog.
struct DeferredToolInfo {
  std::string Name;
  std::string Description;
  // The property names of the tool's parameter schema, in byte order.
  std::vector<std::string> Parameters;
  std::string Group;
  bool Active = false;

  friend bool operator==(const DeferredToolInfo&, const DeferredToolInfo&) = default;
};
QUELT_JSON_RECORD(DeferredToolInfo, (Name, "name"), (Description, "description"),
                  (Parameters, "parameters", kOmitEmpty), (Group, "group", kOmitEmpty),
                  (Active, "active"));

// The public settings of tool execution, read as one snapshot per call.
struct RegistrySettings {
  PermissionMode Mode = PermissionMode(kPermissionFull);
  ApprovalFunc ApprovalFn;
  WorkspaceMutationLockFunc WorkspaceMutationLock;
  AskUserFunc AskUserFn;
  SandboxUpgradeFunc SandboxUpgradeFn;
  InAppBrowserFunc InAppBrowserFn;
};

// The outcome of a permission check.
enum class PermissionDecision { kAllow, kNeedsApproval, kDeny };

// A call prepared under the approval context: `run` (present on success) runs it under a tool
// context; on refusal `run` is empty and `text` is what the model is to see, `err` says why.
struct PreparedExecution {
  RunFunc run;
  std::string text;
  Error err;
};

struct PreparedTypedExecution {
  TypedRunFunc run;
  Result result;
  Error err;
};

class Registry;
// Applied to a new registry before anything else happens in NewRegistry.
using RegistryOption = std::function<void(Registry& registry)>;

// Builds the agent's registry: systemRoot is the program's home (background task files live below
// it), userRoot the default workspace folder of tool calls.
std::shared_ptr<Registry> NewRegistry(std::string systemRoot, std::string userRoot,
                                      std::vector<RegistryOption> options = {});

RegistryOption WithStartup(startup::Controller controller);
RegistryOption WithRuntimeBundle(std::shared_ptr<RuntimeBundle> bundle);
RegistryOption WithoutHostPersistence();
// Switches cloud tool modules on before the built-in tools register (web mode).
RegistryOption WithCloudToolModules();
// Opens the background task store at the system root in place of NewBackgroundTaskStore.
RegistryOption WithBackgroundTaskStoreOpener(BackgroundTaskStoreOpener opener);
// Replaces the guard made from QUELT_FILE_READ_GUARD (tests choose the mode and clock this way).
RegistryOption WithFileReadGuard(std::shared_ptr<fileReadGuard> guard);

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // --- Registration ---------------------------------------------------------------------------
  // Each kind registers a tool without a module; `parameters` is its JSON schema, sent to the
  // model unchanged. Built-in families register through a ModuleRegistrar (Module()).
  void Register(std::string name, std::string description, json::RawMessage parameters,
                ToolFunc fn);
  void RegisterReadOnly(std::string name, std::string description, json::RawMessage parameters,
                        ToolFunc fn);
  void RegisterSandbox(std::string name, std::string description, json::RawMessage parameters,
                       ToolFunc fn);
  void RegisterSandboxReadOnly(std::string name, std::string description,
                               json::RawMessage parameters, ToolFunc fn);
  void RegisterDeferred(std::string name, std::string description, json::RawMessage parameters,
                        ToolFunc fn, std::string group);
  void RegisterAutoApprovedDeferred(std::string name, std::string description,
                                    json::RawMessage parameters, ToolFunc fn, std::string group);
  void RegisterReadOnlyDeferred(std::string name, std::string description,
                                json::RawMessage parameters, ToolFunc fn, std::string group);
  // The one registration step every kind ends in: the module check, the allow-list, then the
  // entry replaces any earlier one of that name (a deferred tool starts with fresh stamps).
  void registerTool(std::string name, std::string description, json::RawMessage parameters,
                    ToolFunc fn, ToolOptions options);

  // --- Table ----------------------------------------------------------------------------------
  void Unregister(std::string_view name);
  // Keeps only the named tools (names trimmed, blanks skipped); when some are not registered,
  // changes nothing and gives them sorted.
  std::vector<std::string> RetainOnly(const std::vector<std::string>& names);
  // Installs an allow-list (names as given) and drops every tool not on it; later registrations
  // of other names are refused silently. An empty list removes every tool.
  void SetToolAllowlist(const std::vector<std::string>& names);
  // A registry holding only the named tools (unknown names skipped) that shares this one's
  // services, mode and callbacks; see the .cpp for what is and is not carried over.
  std::shared_ptr<Registry> Subset(const std::vector<std::string>& names) const;
  bool HasRegisteredTool(std::string_view name) const;
  // The entry of a tool, taken under the read lock; null when not registered.
  std::shared_ptr<const registeredTool> toolSnapshot(std::string_view name) const;
  const std::string& SystemRoot() const { return systemRoot_; }
  const std::string& UserRoot() const { return userRoot_; }
  // The stored session workspace when it is a non-empty text, else the user root.
  std::string EffectiveUserRoot(const Context& ctx) const;
  // A tool's path as a file: an absolute path unchanged; "USER.md" or "MEMORY.md" alone names the
  // file in the program home; anything else is joined to EffectiveUserRoot (file_paths.cpp).
  std::string resolvePathCtx(const Context& ctx, std::string_view path) const;
  // The canonical target key (canonicalFileTargetPath) of resolvePathCtx: the turn loop runs the
  // writes of one batch that name the same file one after another.
  quelt::Result<std::string> CanonicalFileTarget(const Context& ctx, std::string_view path) const;

  // --- Definitions and deferred tools ---------------------------------------------------------
  // The tool definitions of a model request, sorted by name in byte order. With deferral on, a
  // deferred tool is listed only when it is in `active`; names in `excluded` are left out.
  std::vector<provider::Tool> Definitions() const;
  std::vector<provider::Tool> DefinitionsForActive(const ToolNameSet* active) const;
  std::vector<provider::Tool> DefinitionsForActiveExcept(const ToolNameSet* active,
                                                         const ToolNameSet* excluded) const;
  void SetToolDeferralEnabled(bool enabled);
  bool ToolDeferralEnabled() const;
  // Activates the named deferred tools and their groups in `active` (a scratch set when null);
  // gives the names activated by this call, sorted. Unknown and non-deferred names are ignored.
  std::vector<std::string> ExpandDeferredActivations(ToolNameSet* active,
                                                     const std::vector<std::string>& names) const;
  std::vector<DeferredToolInfo> DeferredToolCatalog(bool include_active) const;
  std::vector<DeferredToolInfo> DeferredToolCatalogForActive(const ToolNameSet* active,
                                                             bool include_active) const;
  std::vector<DeferredToolInfo> DeferredToolCatalogForActiveExcept(
      const ToolNameSet* active, bool include_active, const ToolNameSet* excluded) const;

  // --- Public settings ------------------------------------------------------------------------
  // Written by the agent's setters, the front ends and the notebook runtime while wiring and when
  // the user switches mode or profile; read by every call as one snapshot.
  std::shared_ptr<const RegistrySettings> Settings() const;
  PermissionMode Mode() const;
  void SetMode(std::string_view mode);
  ApprovalFunc ApprovalFn() const;
  void SetApprovalFn(ApprovalFunc fn);
  WorkspaceMutationLockFunc WorkspaceMutationLock() const;
  void SetWorkspaceMutationLock(WorkspaceMutationLockFunc fn);
  AskUserFunc AskUserFn() const;
  void SetAskUserFn(AskUserFunc fn);
  SandboxUpgradeFunc SandboxUpgradeFn() const;
  void SetSandboxUpgradeFn(SandboxUpgradeFunc fn);
  InAppBrowserFunc InAppBrowserFn() const;
  void SetInAppBrowserFn(InAppBrowserFunc fn);

  // --- Execution chain ------------------------------------------------------------------------
  // Checks a call under the approval context (asking the user where the mode says so) and gives
  // the function that runs it under a tool context, or the refusal.
  PreparedExecution PrepareExecution(const Context& approval_ctx, std::string_view name,
                                     std::string_view arguments) const;
  TextResult Execute(const Context& ctx, std::string_view name, std::string_view arguments) const;
  TextResult ExecuteWithToolContext(const Context& approval_ctx, const Context& tool_ctx,
                                    std::string_view name, std::string_view arguments) const;
  // Runs a call approved earlier (a resumed approval batch) without asking again; "readonly"
  // still refuses what it would refuse.
  TextResult ExecuteApproved(const Context& ctx, std::string_view name,
                             std::string_view arguments) const;
  std::pair<PermissionDecision, PermissionMode> checkPermission(const Context& ctx,
                                                                std::string_view name) const;
  bool RequiresApproval(const Context& ctx, std::string_view name,
                        std::string_view arguments) const;
  bool RequiresSandbox(std::string_view name) const;
  bool RequiresSandboxForCall(std::string_view name, std::string_view arguments) const;
  // The calls with the arguments their tools' preparers give for approval, for the calls that
  // need approval; on an error, the copy as processed so far and the error.
  std::pair<std::vector<provider::ToolCall>, Error> PrepareDetailedArguments(
      const Context& ctx, const std::vector<provider::ToolCall>& calls) const;

  // Typed forms of the chain.
  PreparedTypedExecution PrepareTypedExecution(const Context& approval_ctx, std::string_view name,
                                               std::string_view arguments) const;
  TypedResult ExecuteTyped(const Context& ctx, std::string_view name,
                           std::string_view arguments) const;
  TypedResult ExecuteApprovedTyped(const Context& ctx, std::string_view name,
                                   std::string_view arguments) const;

  // The read-only task constraint of the call's context: the constraint found, and whether it
  // blocks this call.
  std::pair<TaskExecutionConstraint, bool> taskConstraintApplies(const Context& ctx,
                                                                 std::string_view name,
                                                                 std::string_view arguments) const;
  // The constraint's refusal of the call; success when it may run.
  Error CheckTaskExecutionConstraint(const Context& ctx, std::string_view name,
                                     std::string_view arguments) const;
  // Whether plan mode offers the tool to the model.
  bool PlanningToolAvailable(std::string_view name) const;

  // --- Sandbox boundary and file-change attribution -------------------------------------------
  void SetSandboxRequired(bool required);
  bool SandboxRequired() const;
  // Refusal text and error when the call may not run in this runtime; both empty otherwise.
  TextResult enforceSandboxBoundary(const Context& ctx, std::string_view name,
                                    const ToolArguments& arguments,
                                    const registeredTool& entry) const;
  // Runs the handler with the deferred-use stamp, the workspace lease and the change recording.
  TextResult runToolWithFileAttribution(const Context& ctx, std::string_view name,
                                        const ToolArguments& arguments, const registeredTool& entry,
                                        const RegistrySettings& settings) const;

  // --- Capability modules ---------------------------------------------------------------------
  ModuleRegistrar Module(ToolModule module);
  // Switches cloud tool modules on (for good): tools without a complete module are refused and
  // recorded, host-only tools dropped, and a sandbox is required from then on.
  void SetCloudToolModules();
  // The module check of a registration; the caller holds the table write lock. A refused
  // declaration is recorded and also given in *rejected, for the caller to log once the lock is
  // released.
  bool acceptModuleLocked(std::string_view name, const ToolModule& module, Error* rejected);
  // The recorded module declaration errors joined; success when there are none.
  Error ValidateToolModules() const;
  // Also reports every module in use that is neither disabled nor ready.
  Error ValidateCloudToolBindings(const std::vector<ToolModule>& disabled) const;
  // The tools to hide from the model for this request.
  ToolNameSet HiddenTools(const Context& ctx) const;
  // Binds (or, with null, unbinds) the registry-wide sandbox workspace.
  void SetSandboxBinding(std::shared_ptr<SandboxWorkspace> workspace);
  std::shared_ptr<SandboxWorkspace> SandboxBinding() const;

  // --- Background tasks -----------------------------------------------------------------------
  Error addBackgroundTask(std::shared_ptr<tools::backgroundTask> task);
  std::shared_ptr<tools::backgroundTask> backgroundTask(std::string_view id) const;
  std::shared_ptr<tools::BackgroundTaskStore> BackgroundTaskStore() const;
  std::pair<Chan<BackgroundBroadcaster::EventPtr>, std::function<void()>>
  SubscribeBackgroundEvents() const;
  std::shared_ptr<BackgroundBroadcaster> backgroundBroadcaster() const;
  std::vector<BackgroundTaskInfo> ListBackgroundTasks() const;
  std::optional<BackgroundTaskInfo> GetBackgroundTask(std::string_view id) const;
  bool HasRunningBackgroundTasksForChangeSet(std::string_view change_set_id) const;
  bool HasBackgroundTasksForChangeSet(std::string_view change_set_id) const;
  quelt::Result<BackgroundTaskInfo> StopBackgroundTask(std::string_view id);
  quelt::Result<size_t> SendBackgroundStdin(const Context& ctx, std::string_view id,
                                            std::string_view data);
  // The last bytes of the task's log, at most max_bytes (0 or less: 65536).
  quelt::Result<std::string> ReadBackgroundTaskLog(std::string_view id, int64_t max_bytes) const;
  Error DeleteBackgroundTask(std::string_view id);
  void StopAllBackgroundTasks();
  void StopBackgroundTasksByOwner(std::string_view owner_id);
  // The failure of opening the background task store at construction, if any.
  Error BackgroundInitErr() const;
  // The registry's one read-before-write guard, shared with subsets; it guards itself.
  fileReadGuard& ReadGuard() const;
  // Work admission of background work: installed by the agent; a drain stops what is added while
  // it lasts.
  void SetWorkAdmission(WorkAdmissionFunc acquire);
  quelt::Result<ReleaseFunc> acquireBackgroundWork() const;
  // Marks a maintenance drain and asks every live task to stop; gives the last stop error.
  Error RequestMaintenanceDrain();
  // Starts a managed local background task: `sh -c command` in cwd, its output in a private log.
  // A positive time limit closes its standard input at once and stops it once the limit passes.
  // Gives the start reply for the model; on failure nothing stays registered or stored.
  quelt::Result<std::string> startBackgroundTaskChecked(const Context& ctx,
                                                        std::string_view command,
                                                        std::string_view cwd,
                                                        std::shared_ptr<execInputContract> inputs,
                                                        std::chrono::milliseconds time_limit,
                                                        std::vector<ExecOutput> outputs);
  // The exec tool's action ("status", "tail", "send" or "stop") on a local background task; the
  // answer for the model, or the refusal.
  quelt::Result<std::string> handleBackgroundTaskAction(const Context& ctx, std::string_view action,
                                                        std::string_view task_id,
                                                        std::string_view input);

  // --- Session background work and maintenance ------------------------------------------------
  // Admits one background start in the context's session: the session's wake generation and the
  // release of the admission, or ErrSessionBackgroundStopping while the session is being stopped.
  quelt::Result<std::pair<uint64_t, ReleaseFunc>> beginSessionBackgroundStart(
      const Context& ctx) const;
  // The session's open stop, opened when there is none; from then on its starts are refused.
  std::shared_ptr<SessionBackgroundStop> BeginSessionBackgroundStop(std::string_view session_id);
  uint64_t BackgroundWakeGeneration(std::string_view session_id) const;
  // The generation a live task that owns its process was started under; false otherwise.
  std::pair<uint64_t, bool> BackgroundTaskWakeGeneration(std::string_view task_id) const;
  // A start in progress or a task whose work is not complete; true for every session when the
  // task store could not be opened.
  bool HasSessionBackgroundWork(std::string_view session_id) const;
  // A start in progress or a live task whose completion has not been signalled yet.
  bool SessionBackgroundTasksPending(std::string_view session_id) const;
  // The live tasks of the session whose work is not complete, read under the background mutex.
  std::vector<std::shared_ptr<tools::backgroundTask>> incompleteSessionTasks(
      std::string_view session_id) const;
  // What background work is still going on, and the error of inspecting it.
  std::pair<MaintenanceWorkObservation, Error> ObserveMaintenanceWork() const;
  // ErrManagedWorkBusy while work is going on; the observation's error when it has one.
  Error CheckMaintenanceIdle() const;

  // --- Paper library, schedules, runtime, installers ------------------------------------------
  void SetLiteratureStoreResolver(LiteratureStoreResolver resolver);
  void SetLiteraturePDFPublisher(LiteraturePDFPublisher publisher);
  void SetLiteraturePDFExtractor(LiteraturePDFExtractor extractor);
  LiteraturePDFExtractor literaturePDFExtractor() const;
  bool hasLiteratureStoreResolver() const;
  quelt::Result<std::shared_ptr<tools::LiteratureStore>> literatureStoreForContext(
      const Context& ctx, std::shared_ptr<tools::LiteratureStore> fallback) const;
  quelt::Result<std::shared_ptr<const LiteratureAsset>> publishLiteraturePDF(
      const Context& ctx, std::string_view paper_id, std::string_view file_name,
      std::string_view data) const;
  // The registry's own paper library store (set by the literature tools when they open it).
  std::shared_ptr<tools::LiteratureStore> LiteratureStore() const;
  void setLiteratureStore(std::shared_ptr<tools::LiteratureStore> store, Error init_err);
  void StartLiteratureExtractionWorker();
  void StartLiteratureExtractionWorkerIfQueued();

  void SetScheduleStoreResolver(ScheduleStoreResolver resolver);
  bool hasScheduleStoreResolver() const;
  quelt::Result<std::shared_ptr<ScheduleRepository>> scheduleStoreForContext(
      const Context& ctx, std::shared_ptr<ScheduleRepository> fallback) const;

  void SetRuntimeBundle(std::shared_ptr<tools::RuntimeBundle> bundle);
  std::shared_ptr<tools::RuntimeBundle> RuntimeBundle() const;
  // The environment of a shell command a tool runs in folder (command_env.h).
  std::vector<std::string> commandEnv(const Context& ctx, std::string_view folder) const;

  void SetInstallSkillInstaller(InstallSkillInstaller installer);
  quelt::Result<InstallSkillResult> installSkill(const Context& ctx,
                                                 const InstallSkillRequest& request) const;
  void SetInstallMCPRecorder(InstallMCPRecorder recorder);
  Error recordInstalledMCP(const Context& ctx, const InstallMCPRecord& record) const;
  void SetMarketplacePluginDownloader(std::shared_ptr<MarketplacePluginDownloader> downloader);
  std::shared_ptr<MarketplacePluginDownloader> marketplacePluginDownloader() const;

  // --- Tool output spill folder (tool_output.cpp) ----------------------------------------------
  // A capture file for a foreground command of the call: in the session's spill folder under the
  // system root, or a private temporary file; "create output capture: %w" when neither works.
  quelt::Result<execCapture> newExecCapture(const Context& ctx) const;
  // Removes the session's spill folder (when the session is deleted); failures are logged.
  void RemoveSessionToolOutputs(std::string_view session_id) const;
  // Sweeps the spill folder now and then every 24 hours until ctx ends; nothing without a system
  // root.
  void RunToolOutputSweeper(const Context& ctx) const;
  // Saves a long tool output where the model can read it and gives its path (the cloud-service
  // tools install the saver; without one nothing is saved: an empty path and no error).
  void SetToolOutputSaver(ToolOutputSaver saver);
  quelt::Result<std::string> saveToolOutput(const Context& ctx, std::string_view text) const;

  // Stops the background tasks, then the paper library's worker and store.
  void Close();

 private:
  friend std::shared_ptr<Registry> NewRegistry(std::string, std::string,
                                               std::vector<RegistryOption>);
  friend RegistryOption WithStartup(startup::Controller);
  friend RegistryOption WithRuntimeBundle(std::shared_ptr<tools::RuntimeBundle>);
  friend RegistryOption WithoutHostPersistence();
  friend RegistryOption WithBackgroundTaskStoreOpener(BackgroundTaskStoreOpener);
  friend RegistryOption WithFileReadGuard(std::shared_ptr<fileReadGuard>);

  // What a subset shares with its parent.
  struct backgroundServices {
    std::mutex mu;  // the background mutex: guards tasks only
    std::map<std::string, std::shared_ptr<tools::backgroundTask>, std::less<>> tasks;
    workAdmissionState admission;
    std::shared_ptr<sessionBackgroundState> sessions;
    std::shared_ptr<tools::BackgroundTaskStore> store;
    std::shared_ptr<BackgroundBroadcaster> broadcaster;
    std::shared_ptr<fileReadGuard> readGuard;
    Error initErr;
    // The completions and time limits of started commands.
    TaskGroup completions;
    // Maintenance stops of tasks added during a drain run here, so adding never waits for them.
    // Declared last, so it is joined before the table and the store go.
    TaskGroup stoppers;
  };

  Registry(std::string systemRoot, std::string userRoot);

  void updateSettings(const std::function<void(RegistrySettings&)>& change);
  std::vector<std::shared_ptr<tools::backgroundTask>> liveTasks() const;
  bool hasBackgroundTasksForChangeSet(std::string_view id, bool running_only) const;
  void stopTasks(const std::function<bool(const tools::backgroundTask::State&)>& selected);
  void recoverBackgroundTasks();
  std::shared_ptr<tools::backgroundTask> hydrateRecoveredTask(const BackgroundTaskInfo& info) const;
  PreparedExecution prepare(const Context& approval_ctx, std::string_view name,
                            const ToolArguments& arguments) const;

  const std::string systemRoot_;
  const std::string userRoot_;

  mutable std::shared_mutex toolsMu_;
  std::map<std::string, std::shared_ptr<const registeredTool>, std::less<>> tools_;
  std::optional<ToolNameSet> allowedTools_;
  bool cloudModules_ = false;
  std::vector<Error> moduleErrors_;
  std::shared_ptr<SandboxWorkspace> sandboxBinding_;
  bool toolDeferralEnabled_ = false;
  bool sandboxRequired_ = false;

  mutable std::mutex settingsMu_;
  std::shared_ptr<const RegistrySettings> settings_;

  mutable std::shared_mutex runtimeMu_;
  std::shared_ptr<tools::RuntimeBundle> runtime_;

  std::shared_ptr<backgroundServices> bg_;
  startup::Controller startup_;
  bool hostPersistence_ = true;
  BackgroundTaskStoreOpener storeOpener_;

  mutable std::mutex literatureMu_;
  std::shared_ptr<tools::LiteratureStore> literatureStore_;
  Error literatureInitErr_;
  std::shared_ptr<LiteratureExtractionWorker> literatureWorker_;

  mutable std::shared_mutex literatureResolverMu_;
  LiteratureStoreResolver literatureResolver_;
  LiteraturePDFPublisher literaturePDFPublisher_;
  LiteraturePDFExtractor literaturePDFExtractor_;

  mutable std::shared_mutex scheduleResolverMu_;
  ScheduleStoreResolver scheduleResolver_;

  mutable std::shared_mutex installSkillMu_;
  InstallSkillInstaller installSkillInstaller_;
  mutable std::shared_mutex installMCPMu_;
  InstallMCPRecorder installMCPRecorder_;
  mutable std::shared_mutex marketplaceDownloadMu_;
  std::shared_ptr<MarketplacePluginDownloader> marketplaceDownloader_;
  mutable std::shared_mutex toolOutputSaverMu_;
  ToolOutputSaver toolOutputSaver_;
};

// The process-wide counter of deferred-tool stamps; gives the next value (the first is 1).
int64_t nextDeferredToolSeq();
// The property names of a parameter schema's "properties" object, in byte order; empty when the
// schema has none.
std::vector<std::string> parameterNames(const json::RawMessage& schema);

// True when image_gen's arguments refer to an image that lives in the sandbox workspace.
bool imageGenArgsRequireSandbox(const ToolArguments& arguments);
// True when img2pptx's img_urls refer to an image that lives in the sandbox workspace.
bool img2pptxArgsRequireSandbox(const ToolArguments& arguments);
// A local image reference: anything but a blank or an http(s) address (a file or data URL
// counts as local here; the reference check refuses it later).
bool imageReferenceStringRequiresSandbox(std::string_view text);
// For a string the string test; for a list, true when any string element passes it.
bool imageReferenceValueRequiresSandbox(const json::Value& value);

}  // namespace quelt::tools
