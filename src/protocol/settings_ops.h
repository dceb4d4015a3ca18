// The operations that are not about one conversation: skills and MCP servers, provider settings
// and the provider state, the desktop app's in-app browser host, the notebook of a session,
// runtime maintenance and work leases, and a group of reserved operations (workspace files,
// projects, schedules, skill market, desktop settings, search, connectors) that are registered
// with their tags but that nothing submits or handles.
//
// The JSON rules are those of "protocol/conversation_ops.h": no envelope, declaration order,
// members without kOmitEmpty always written, in-process fields never written or read.
// `OpSaveProviderConfig` and `OpMutateProviderState` carry credentials: never log them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/conversation_ops.h"
#include "protocol/protocol.h"
#include "protocol/provider_records.h"
#include "protocol/workspace_records.h"

namespace quelt::protocol {

// "list_skills": the skills the agent can use.
struct OpListSkills : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpListSkills, (ID, "id"));
QUELT_JSON_EXTERN(OpListSkills);

// "reload_skills": reload the skills from disk.
struct OpReloadSkills : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpReloadSkills, (ID, "id"));
QUELT_JSON_EXTERN(OpReloadSkills);

// "list_mcp_servers": the configured MCP servers and their state.
struct OpListMCPServers : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpListMCPServers, (ID, "id"));
QUELT_JSON_EXTERN(OpListMCPServers);

// "toggle_mcp_server": enable or disable the MCP server configured under `Name`.
struct OpToggleMCPServer : Op {
  std::string ID;
  std::string Name;
  bool Enabled = false;
};
QUELT_JSON_RECORD(OpToggleMCPServer, (ID, "id"), (Name, "name"), (Enabled, "enabled"));
QUELT_JSON_EXTERN(OpToggleMCPServer);

// "save_provider_config": save provider settings. `Config` is always written, also with all its
// members empty.
struct OpSaveProviderConfig : Op {
  // Bring the default model selection into its normal form before saving.
  bool NormalizeModelSelection = false;
  // Keep stored API keys where the new settings leave them empty.
  bool PreserveAPIKeys = false;
  std::string ID;
  ProviderConfig Config;
};
QUELT_JSON_RECORD(OpSaveProviderConfig,
                  (NormalizeModelSelection, "normalize_model_selection", kOmitEmpty),
                  (PreserveAPIKeys, "preserve_api_keys", kOmitEmpty), (ID, "id"),
                  (Config, "config"));
QUELT_JSON_EXTERN(OpSaveProviderConfig);

// "get_provider_state": the provider state summary.
struct OpGetProviderState : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpGetProviderState, (ID, "id"));
QUELT_JSON_EXTERN(OpGetProviderState);

// Checks, before a provider change is applied, that an account token belongs to the owner of a
// personal runtime; an error refuses the change.
using VerifyPersonalTokenFunc = std::function<Error(const Context& ctx, std::string_view token)>;

// "mutate_provider_state": a change of the account provider pushed to this runtime. `Mode` is
// "seed" or "replace". `PersonalOwner` and `VerifyPersonalToken` are set by the route that
// serves a personal runtime and are never written or read.
struct OpMutateProviderState : Op {
  std::string ID;
  std::string MutationID;  // echoed in "provider_state", so that a repeat is recognised
  std::string Mode;
  HalvikAIProviderPatch Patch;
  std::string PersonalOwner;
  VerifyPersonalTokenFunc VerifyPersonalToken;
};
QUELT_JSON_RECORD(OpMutateProviderState, (ID, "id"), (MutationID, "mutation_id"), (Mode, "mode"),
                  (Patch, "patch"), (PersonalOwner, kInProcessOnly),
                  (VerifyPersonalToken, kInProcessOnly));
QUELT_JSON_EXTERN(OpMutateProviderState);

// "in_app_browser_host_heartbeat": the desktop app's in-app browser host is alive and speaks
// command protocol `CommandVersion`.
struct OpInAppBrowserHostHeartbeat : Op {
  std::string ID;
  std::string HostID;
  int64_t CommandVersion = 0;
};
QUELT_JSON_RECORD(OpInAppBrowserHostHeartbeat, (ID, "id"), (HostID, "host_id"),
                  (CommandVersion, "command_version"));
QUELT_JSON_EXTERN(OpInAppBrowserHostHeartbeat);

// "in_app_browser_result": the result of the in-app browser command `RequestID`.
struct OpInAppBrowserResult : Op {
  std::string ID;
  std::string RequestID;
  bool OK = false;
  json::RawMessage Result;
  std::string ErrorCode;  // machine-readable code of a failure
  std::string Error;      // failure text
};
QUELT_JSON_RECORD(OpInAppBrowserResult, (ID, "id"), (RequestID, "request_id"), (OK, "ok"),
                  (Result, "result", kOmitEmpty), (ErrorCode, "error_code", kOmitEmpty),
                  (Error, "error", kOmitEmpty));
QUELT_JSON_EXTERN(OpInAppBrowserResult);

// "get_bio_status": the notebook status of a session.
struct OpGetBioStatus : Op {
  std::string ID;
  std::string SessionID;
};
QUELT_JSON_RECORD(OpGetBioStatus, (ID, "id"), (SessionID, "session_id"));
QUELT_JSON_EXTERN(OpGetBioStatus);

// "get_bio_notebook": notebook cells and kernels of a session, at most `Limit` cells.
struct OpGetBioNotebook : Op {
  std::string ID;
  std::string SessionID;
  int64_t Limit = 0;
};
QUELT_JSON_RECORD(OpGetBioNotebook, (ID, "id"), (SessionID, "session_id"),
                  (Limit, "limit", kOmitEmpty));
QUELT_JSON_EXTERN(OpGetBioNotebook);

// "restart_bio_kernel": restart a notebook kernel.
struct OpRestartBioKernel : Op {
  std::string ID;
  std::string SessionID;
  std::string RuntimeOwnerID;
  std::string Language;
  std::string CWD;
};
QUELT_JSON_RECORD(OpRestartBioKernel, (ID, "id"), (SessionID, "session_id"),
                  (RuntimeOwnerID, "runtime_owner_id", kOmitEmpty),
                  (Language, "language", kOmitEmpty), (CWD, "cwd", kOmitEmpty));
QUELT_JSON_EXTERN(OpRestartBioKernel);

// "inspect_bio_variables": the variables of a kernel.
struct OpInspectBioVariables : Op {
  std::string ID;
  std::string SessionID;
  std::string RuntimeOwnerID;
  std::string Language;
  int64_t Limit = 0;
};
QUELT_JSON_RECORD(OpInspectBioVariables, (ID, "id"), (SessionID, "session_id"),
                  (RuntimeOwnerID, "runtime_owner_id", kOmitEmpty),
                  (Language, "language", kOmitEmpty), (Limit, "limit", kOmitEmpty));
QUELT_JSON_EXTERN(OpInspectBioVariables);

// "list_bio_artifacts": the artifacts of a session.
struct OpListBioArtifacts : Op {
  std::string ID;
  std::string SessionID;
  int64_t Limit = 0;
};
QUELT_JSON_RECORD(OpListBioArtifacts, (ID, "id"), (SessionID, "session_id"),
                  (Limit, "limit", kOmitEmpty));
QUELT_JSON_EXTERN(OpListBioArtifacts);

// "get_bio_artifact": one artifact with its versions.
struct OpGetBioArtifact : Op {
  std::string ID;
  std::string SessionID;
  std::string ArtifactID;
};
QUELT_JSON_RECORD(OpGetBioArtifact, (ID, "id"), (SessionID, "session_id"),
                  (ArtifactID, "artifact_id"));
QUELT_JSON_EXTERN(OpGetBioArtifact);

// "restore_bio_artifact": write an artifact version back into the workspace, at `Path` (empty:
// the artifact's own path); `Overwrite` allows replacing an existing file.
struct OpRestoreBioArtifact : Op {
  std::string ID;
  std::string SessionID;
  std::string VersionID;
  std::string Path;
  bool Overwrite = false;
};
QUELT_JSON_RECORD(OpRestoreBioArtifact, (ID, "id"), (SessionID, "session_id"),
                  (VersionID, "version_id"), (Path, "path", kOmitEmpty),
                  (Overwrite, "overwrite", kOmitEmpty));
QUELT_JSON_EXTERN(OpRestoreBioArtifact);

// "get_bio_provenance": the provenance graph of an artifact version, bounded by `Depth` and
// `MaxNodes`.
struct OpGetBioProvenance : Op {
  std::string ID;
  std::string SessionID;
  std::string VersionID;
  int64_t Depth = 0;
  int64_t MaxNodes = 0;
};
QUELT_JSON_RECORD(OpGetBioProvenance, (ID, "id"), (SessionID, "session_id"),
                  (VersionID, "version_id"), (Depth, "depth", kOmitEmpty),
                  (MaxNodes, "max_nodes", kOmitEmpty));
QUELT_JSON_EXTERN(OpGetBioProvenance);

// "maintenance": read or drive the runtime's maintenance state. `Action` is "get", "begin",
// "begin_draining", "fence" or "abort"; an action whose `ExpectedWorkSnapshot` no longer matches
// the runtime's work is refused.
struct OpMaintenance : Op {
  std::string ID;
  std::string Action;
  std::string InstanceID;
  std::string OperationID;
  std::string LeaseID;
  std::string TargetVersion;
  std::string CandidateSHA256;
  std::string ExpectedWorkSnapshot;
};
QUELT_JSON_RECORD(OpMaintenance, (ID, "id"), (Action, "action"), (InstanceID, "instance_id"),
                  (OperationID, "operation_id", kOmitEmpty), (LeaseID, "lease_id", kOmitEmpty),
                  (TargetVersion, "target_version", kOmitEmpty),
                  (CandidateSHA256, "candidate_sha256", kOmitEmpty),
                  (ExpectedWorkSnapshot, "expected_work_snapshot", kOmitEmpty));
QUELT_JSON_EXTERN(OpMaintenance);

// "work_lease": acquire or release a lease that holds off maintenance. `Action` is "acquire" or
// "release", `Kind` empty, "http" or "terminal"; the caller chooses `LeaseID`.
struct OpWorkLease : Op {
  std::string ID;
  std::string Action;
  std::string LeaseID;
  std::string Kind;
};
QUELT_JSON_RECORD(OpWorkLease, (ID, "id"), (Action, "action"), (LeaseID, "lease_id"),
                  (Kind, "kind", kOmitEmpty));
QUELT_JSON_EXTERN(OpWorkLease);

// Reserved: "list_workspace_files".
struct OpListWorkspaceFiles : Op {
  std::string ID;
  std::string SessionID;
  std::string Path;
};
QUELT_JSON_RECORD(OpListWorkspaceFiles, (ID, "id"), (SessionID, "session_id"),
                  (Path, "path", kOmitEmpty));
QUELT_JSON_EXTERN(OpListWorkspaceFiles);

// Reserved: "list_projects".
struct OpListProjects : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpListProjects, (ID, "id"));
QUELT_JSON_EXTERN(OpListProjects);

// Reserved: "create_project".
struct OpCreateProject : Op {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string FolderMode;
  std::string FolderPath;
};
QUELT_JSON_RECORD(OpCreateProject, (ID, "id"), (Title, "title"),
                  (Description, "description", kOmitEmpty), (FolderMode, "folder_mode", kOmitEmpty),
                  (FolderPath, "folder_path", kOmitEmpty));
QUELT_JSON_EXTERN(OpCreateProject);

// Reserved: "update_project".
struct OpUpdateProject : Op {
  std::string ID;
  Project Patch;
};
QUELT_JSON_RECORD(OpUpdateProject, (ID, "id"), (Patch, "patch"));
QUELT_JSON_EXTERN(OpUpdateProject);

// Reserved: "delete_project".
struct OpDeleteProject : Op {
  std::string ID;
  std::string ProjectID;
};
QUELT_JSON_RECORD(OpDeleteProject, (ID, "id"), (ProjectID, "project_id"));
QUELT_JSON_EXTERN(OpDeleteProject);

// Reserved: "add_project_session".
struct OpAddProjectSession : Op {
  std::string ID;
  std::string ProjectID;
  std::string SessionID;
};
QUELT_JSON_RECORD(OpAddProjectSession, (ID, "id"), (ProjectID, "project_id"),
                  (SessionID, "session_id"));
QUELT_JSON_EXTERN(OpAddProjectSession);

// Reserved: "list_project_files".
struct OpListProjectFiles : Op {
  std::string ID;
  std::string ProjectID;
  std::string Path;
};
QUELT_JSON_RECORD(OpListProjectFiles, (ID, "id"), (ProjectID, "project_id"),
                  (Path, "path", kOmitEmpty));
QUELT_JSON_EXTERN(OpListProjectFiles);

// Reserved: "list_schedules".
struct OpListSchedules : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpListSchedules, (ID, "id"));
QUELT_JSON_EXTERN(OpListSchedules);

// Reserved: "create_schedule".
struct OpCreateSchedule : Op {
  std::string ID;
  struct Schedule Schedule;
};
QUELT_JSON_RECORD(OpCreateSchedule, (ID, "id"), (Schedule, "schedule"));
QUELT_JSON_EXTERN(OpCreateSchedule);

// Reserved: "update_schedule".
struct OpUpdateSchedule : Op {
  std::string ID;
  std::string ScheduleID;
  Schedule Patch;
};
QUELT_JSON_RECORD(OpUpdateSchedule, (ID, "id"), (ScheduleID, "schedule_id"), (Patch, "patch"));
QUELT_JSON_EXTERN(OpUpdateSchedule);

// Reserved: "delete_schedule".
struct OpDeleteSchedule : Op {
  std::string ID;
  std::string ScheduleID;
};
QUELT_JSON_RECORD(OpDeleteSchedule, (ID, "id"), (ScheduleID, "schedule_id"));
QUELT_JSON_EXTERN(OpDeleteSchedule);

// Reserved: "run_schedule".
struct OpRunSchedule : Op {
  std::string ID;
  std::string ScheduleID;
};
QUELT_JSON_RECORD(OpRunSchedule, (ID, "id"), (ScheduleID, "schedule_id"));
QUELT_JSON_EXTERN(OpRunSchedule);

// Reserved: "skill_market_status".
struct OpSkillMarketStatus : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpSkillMarketStatus, (ID, "id"));
QUELT_JSON_EXTERN(OpSkillMarketStatus);

// Reserved: "update_skill_market_config".
struct OpUpdateSkillMarketConfig : Op {
  std::string ID;
  DesktopSettings Patch;
};
QUELT_JSON_RECORD(OpUpdateSkillMarketConfig, (ID, "id"), (Patch, "patch"));
QUELT_JSON_EXTERN(OpUpdateSkillMarketConfig);

// Reserved: "skill_market_meta".
struct OpSkillMarketMeta : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpSkillMarketMeta, (ID, "id"));
QUELT_JSON_EXTERN(OpSkillMarketMeta);

// Reserved: "skill_market_collections".
struct OpSkillMarketCollections : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpSkillMarketCollections, (ID, "id"));
QUELT_JSON_EXTERN(OpSkillMarketCollections);

// Reserved: "skill_market_search".
struct OpSkillMarketSearch : Op {
  std::string ID;
  std::string Query;
  std::string Collection;
};
QUELT_JSON_RECORD(OpSkillMarketSearch, (ID, "id"), (Query, "query", kOmitEmpty),
                  (Collection, "collection", kOmitEmpty));
QUELT_JSON_EXTERN(OpSkillMarketSearch);

// Reserved: "skill_market_detail".
struct OpSkillMarketDetail : Op {
  std::string ID;
  std::string SkillID;
};
QUELT_JSON_RECORD(OpSkillMarketDetail, (ID, "id"), (SkillID, "skill_id"));
QUELT_JSON_EXTERN(OpSkillMarketDetail);

// Reserved: "skill_market_security".
struct OpSkillMarketSecurity : Op {
  std::string ID;
  std::string SkillID;
};
QUELT_JSON_RECORD(OpSkillMarketSecurity, (ID, "id"), (SkillID, "skill_id"));
QUELT_JSON_EXTERN(OpSkillMarketSecurity);

// Reserved: "list_installed_skill_market".
struct OpListInstalledSkillMarket : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpListInstalledSkillMarket, (ID, "id"));
QUELT_JSON_EXTERN(OpListInstalledSkillMarket);

// Reserved: "install_skill_market".
struct OpInstallSkillMarket : Op {
  std::string ID;
  std::string SkillID;
  bool Force = false;
  std::vector<std::string> ApprovedPermissions;
};
QUELT_JSON_RECORD(OpInstallSkillMarket, (ID, "id"), (SkillID, "skill_id"),
                  (Force, "force", kOmitEmpty),
                  (ApprovedPermissions, "approved_permissions", kOmitEmpty));
QUELT_JSON_EXTERN(OpInstallSkillMarket);

// Reserved: "desktop_status".
struct OpDesktopStatus : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpDesktopStatus, (ID, "id"));
QUELT_JSON_EXTERN(OpDesktopStatus);

// Reserved: "get_desktop_settings".
struct OpGetDesktopSettings : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpGetDesktopSettings, (ID, "id"));
QUELT_JSON_EXTERN(OpGetDesktopSettings);

// Reserved: "update_desktop_settings".
struct OpUpdateDesktopSettings : Op {
  std::string ID;
  DesktopSettings Patch;
};
QUELT_JSON_RECORD(OpUpdateDesktopSettings, (ID, "id"), (Patch, "patch"));
QUELT_JSON_EXTERN(OpUpdateDesktopSettings);

// Reserved: "delete_provider_config".
struct OpDeleteProviderConfig : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpDeleteProviderConfig, (ID, "id"));
QUELT_JSON_EXTERN(OpDeleteProviderConfig);

// Reserved: "search".
struct OpSearch : Op {
  std::string ID;
  std::string Query;
  std::string Scope;
};
QUELT_JSON_RECORD(OpSearch, (ID, "id"), (Query, "query"), (Scope, "scope", kOmitEmpty));
QUELT_JSON_EXTERN(OpSearch);

// Reserved: "list_connectors".
struct OpListConnectors : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpListConnectors, (ID, "id"));
QUELT_JSON_EXTERN(OpListConnectors);

namespace internal {

// The operation kinds registered by registerSettingsOps, in table order.
std::span<const OpKind> SettingsOpKinds();

}  // namespace internal
}  // namespace quelt::protocol
