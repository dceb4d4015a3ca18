// The events that answer the capability, settings, provider, notebook and maintenance operations,
// and the remaining notifications: skills and the skill market, MCP servers, the provider state,
// in-app browser commands, the notebook, maintenance and work leases.
//
// Every record but the two empty market notices carries `ID`, the id of the operation it answers,
// left out of the JSON when empty. Members without kOmitEmpty are always written, an unset list,
// object or optional value then as null. Records are written with MarshalEvent (their members
// and "type", sorted).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/notebook_records.h"
#include "protocol/protocol.h"
#include "protocol/provider_records.h"
#include "protocol/turn_events.h"
#include "protocol/workspace_records.h"

namespace quelt::protocol {

// --- Skills and MCP servers --------------------------------------------------------------------

// "skills_list_update": the skills the agent can use.
struct EventSkillsListUpdate : Event {
  std::string ID;
  std::vector<SkillInfo> Skills;
};
QUELT_JSON_RECORD(EventSkillsListUpdate, (ID, "id", kOmitEmpty), (Skills, "skills"));
QUELT_JSON_EXTERN(EventSkillsListUpdate);

// "mcp_servers_update": the MCP servers and their state.
struct EventMCPServersUpdate : Event {
  std::string ID;
  std::vector<MCPServer> Servers;
};
QUELT_JSON_RECORD(EventMCPServersUpdate, (ID, "id", kOmitEmpty), (Servers, "servers"));
QUELT_JSON_EXTERN(EventMCPServersUpdate);

// --- Skill market -------------------------------------------------------------------------------

// "skill_market_install_progress": progress of a market plugin or skill installation. `Plan` is
// the installation plan as the installer reports it.
struct EventSkillMarketInstallProgress : Event {
  json::RawMessage Plan;
  std::string ID;
  std::string SkillID;
  std::string PluginID;
  std::string PluginName;
  std::string Status;
  int64_t Current = 0;
  int64_t Total = 0;
  std::string Message;
};
QUELT_JSON_RECORD(EventSkillMarketInstallProgress, (Plan, "plan", kOmitEmpty),
                  (ID, "id", kOmitEmpty), (SkillID, "skill_id"),
                  (PluginID, "plugin_id", kOmitEmpty), (PluginName, "plugin_name", kOmitEmpty),
                  (Status, "status"), (Current, "current", kOmitEmpty),
                  (Total, "total", kOmitEmpty), (Message, "message", kOmitEmpty));
QUELT_JSON_EXTERN(EventSkillMarketInstallProgress);

// "skill_market_catalog_changed": the market catalogue changed. A notice, not an answer: no id.
struct EventSkillMarketCatalogChanged : Event {};
QUELT_JSON_RECORD(EventSkillMarketCatalogChanged, );
QUELT_JSON_EXTERN(EventSkillMarketCatalogChanged);

// "skill_market_ready": the market is prepared. A notice, not an answer: no id.
struct EventSkillMarketReady : Event {};
QUELT_JSON_RECORD(EventSkillMarketReady, );
QUELT_JSON_EXTERN(EventSkillMarketReady);

// --- Provider state -----------------------------------------------------------------------------

// "provider_state": the provider state, the answer to "get_provider_state" and
// "mutate_provider_state". `CommitUnknown`: whether the change was stored cannot be known; the
// change is never retried automatically.
struct EventProviderState : Event {
  std::string ID;
  std::string MutationID;
  uint64_t CommittedRevision = 0;
  bool Replayed = false;
  bool SeedSkipped = false;
  bool CommitUnknown = false;
  ProviderStateSummary Summary;
};
QUELT_JSON_RECORD(EventProviderState, (ID, "id", kOmitEmpty),
                  (MutationID, "mutation_id", kOmitEmpty),
                  (CommittedRevision, "committed_revision", kOmitEmpty),
                  (Replayed, "replayed", kOmitEmpty), (SeedSkipped, "seed_skipped", kOmitEmpty),
                  (CommitUnknown, "commit_unknown", kOmitEmpty), (Summary, "summary"));
QUELT_JSON_EXTERN(EventProviderState);

// --- In-app browser -----------------------------------------------------------------------------

// "in_app_browser_command": a command for the desktop app's in-app browser; its result comes
// back as "in_app_browser_result" carrying `RequestID`.
struct EventInAppBrowserCommand : Event {
  std::string ID;
  std::string RequestID;
  std::string SessionID;
  std::string Tool;
  json::RawMessage Args;
  int64_t DeadlineUnixMS = 0;
};
QUELT_JSON_RECORD(EventInAppBrowserCommand, (ID, "id", kOmitEmpty), (RequestID, "request_id"),
                  (SessionID, "session_id"), (Tool, "tool"), (Args, "args", kOmitEmpty),
                  (DeadlineUnixMS, "deadline_unix_ms"));
QUELT_JSON_EXTERN(EventInAppBrowserCommand);

// "in_app_browser_host_state": whether an in-app browser host is available.
struct EventInAppBrowserHostState : Event {
  std::string ID;
  std::string HostID;
  bool Available = false;
  int64_t CommandVersion = 0;
};
QUELT_JSON_RECORD(EventInAppBrowserHostState, (ID, "id", kOmitEmpty), (HostID, "host_id"),
                  (Available, "available"), (CommandVersion, "command_version"));
QUELT_JSON_EXTERN(EventInAppBrowserHostState);

// --- Notebook -----------------------------------------------------------------------------------

// "bio_status_snapshot": the answer to "get_bio_status". `RunningProfile` is the agent profile
// the runtime runs, `EffectiveProfile` that of the session; times are epoch milliseconds.
struct EventBioStatusSnapshot : Event {
  std::string ID;
  std::string SessionID;
  std::string RunningProfile;
  std::string EffectiveProfile;
  bool Enabled = false;
  bool DesktopOnly = false;
  std::string Mode;
  BioStoreStatus Store;
  BioRuntimeStatus Runtime;
  std::vector<std::string> Kernels;
  std::vector<std::string> ComputeProviders;
  BioMCPStatus MCP;
  int64_t UpdatedAt = 0;
};
QUELT_JSON_RECORD(EventBioStatusSnapshot, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (RunningProfile, "running_profile"), (EffectiveProfile, "effective_profile"),
                  (Enabled, "enabled"), (DesktopOnly, "desktop_only"), (Mode, "mode"),
                  (Store, "store"), (Runtime, "runtime"), (Kernels, "kernels"),
                  (ComputeProviders, "compute_providers"), (MCP, "mcp"), (UpdatedAt, "updated_at"));
QUELT_JSON_EXTERN(EventBioStatusSnapshot);

// "bio_notebook_snapshot": the answer to "get_bio_notebook".
struct EventBioNotebookSnapshot : Event {
  std::string ID;
  std::string SessionID;
  std::vector<BioCell> Cells;
  std::vector<BioKernel> Kernels;
  int64_t UpdatedAt = 0;
};
QUELT_JSON_RECORD(EventBioNotebookSnapshot, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (Cells, "cells"), (Kernels, "kernels"), (UpdatedAt, "updated_at"));
QUELT_JSON_EXTERN(EventBioNotebookSnapshot);

// "bio_cell_update": a notebook cell changed or produced output. `Kind` says what changed (its
// values are the notebook's); streamed output comes in `Text` with its `Sequence`.
struct EventBioCellUpdate : Event {
  std::string ID;
  std::string SessionID;
  std::string Kind;
  std::optional<BioCell> Cell;
  std::string CellID;
  std::string AttemptID;
  std::string GenerationID;
  int64_t Sequence = 0;
  std::string Text;
  bool Truncated = false;
};
QUELT_JSON_RECORD(EventBioCellUpdate, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (Kind, "kind"), (Cell, "cell", kOmitEmpty), (CellID, "cell_id"),
                  (AttemptID, "attempt_id", kOmitEmpty),
                  (GenerationID, "generation_id", kOmitEmpty), (Sequence, "sequence", kOmitEmpty),
                  (Text, "text", kOmitEmpty), (Truncated, "truncated", kOmitEmpty));
QUELT_JSON_EXTERN(EventBioCellUpdate);

// "bio_kernel_update": a kernel changed state.
struct EventBioKernelUpdate : Event {
  std::string ID;
  BioKernel Kernel;
};
QUELT_JSON_RECORD(EventBioKernelUpdate, (ID, "id", kOmitEmpty), (Kernel, "kernel"));
QUELT_JSON_EXTERN(EventBioKernelUpdate);

// "bio_variables_snapshot": the answer to "inspect_bio_variables".
struct EventBioVariablesSnapshot : Event {
  std::string ID;
  std::string SessionID;
  std::string GenerationID;
  std::string RuntimeOwnerID;
  std::string Language;
  std::vector<BioVariable> Variables;
  bool Truncated = false;
  int64_t UpdatedAt = 0;
};
QUELT_JSON_RECORD(EventBioVariablesSnapshot, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (GenerationID, "generation_id"), (RuntimeOwnerID, "runtime_owner_id"),
                  (Language, "language"), (Variables, "variables"), (Truncated, "truncated"),
                  (UpdatedAt, "updated_at"));
QUELT_JSON_EXTERN(EventBioVariablesSnapshot);

// "bio_artifact_snapshot": the artifacts of a session; `Artifact` is set when one artifact was
// asked for.
struct EventBioArtifactSnapshot : Event {
  std::string ID;
  std::string SessionID;
  std::vector<BioArtifact> Artifacts;
  std::optional<BioArtifact> Artifact;
  int64_t UpdatedAt = 0;
};
QUELT_JSON_RECORD(EventBioArtifactSnapshot, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (Artifacts, "artifacts"), (Artifact, "artifact", kOmitEmpty),
                  (UpdatedAt, "updated_at"));
QUELT_JSON_EXTERN(EventBioArtifactSnapshot);

// "bio_artifact_version_created": a new artifact version was recorded.
struct EventBioArtifactVersionCreated : Event {
  std::string ID;
  std::string SessionID;
  std::string ArtifactID;
  std::string VersionID;
  std::string SourceKind;
  std::string AttemptID;
  std::string GenerationID;
};
QUELT_JSON_RECORD(EventBioArtifactVersionCreated, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (ArtifactID, "artifact_id"), (VersionID, "version_id"),
                  (SourceKind, "source_kind"), (AttemptID, "attempt_id", kOmitEmpty),
                  (GenerationID, "generation_id", kOmitEmpty));
QUELT_JSON_EXTERN(EventBioArtifactVersionCreated);

// "bio_provenance_snapshot": the answer to "get_bio_provenance".
struct EventBioProvenanceSnapshot : Event {
  std::string ID;
  std::string SessionID;
  std::string RootVersionID;
  std::vector<BioProvenanceNode> Nodes;
  std::vector<BioProvenanceEdge> Edges;
  bool Truncated = false;
  int64_t UpdatedAt = 0;
};
QUELT_JSON_RECORD(EventBioProvenanceSnapshot, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (RootVersionID, "root_version_id"), (Nodes, "nodes"), (Edges, "edges"),
                  (Truncated, "truncated"), (UpdatedAt, "updated_at"));
QUELT_JSON_EXTERN(EventBioProvenanceSnapshot);

// "bio_artifact_restored": the answer to "restore_bio_artifact".
struct EventBioArtifactRestored : Event {
  std::string ID;
  std::string SessionID;
  std::string VersionID;
  std::string Path;
};
QUELT_JSON_RECORD(EventBioArtifactRestored, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (VersionID, "version_id"), (Path, "path"));
QUELT_JSON_EXTERN(EventBioArtifactRestored);

// --- Maintenance --------------------------------------------------------------------------------

// "maintenance": the maintenance state, the answer to "maintenance"; `Permit` is set when an
// action granted one.
struct EventMaintenance : Event {
  std::string ID;
  MaintenanceState State;
  std::optional<MaintenancePermit> Permit;
};
QUELT_JSON_RECORD(EventMaintenance, (ID, "id", kOmitEmpty), (State, "state"),
                  (Permit, "permit", kOmitEmpty));
QUELT_JSON_EXTERN(EventMaintenance);

// "work_lease": the answer to "work_lease"; "released" is always written, true once the lease no
// longer holds.
struct EventWorkLease : Event {
  std::string ID;
  std::string LeaseID;
  bool Released = false;
};
QUELT_JSON_RECORD(EventWorkLease, (ID, "id", kOmitEmpty), (LeaseID, "lease_id"),
                  (Released, "released"));
QUELT_JSON_EXTERN(EventWorkLease);

// --- Reserved: registered under their tags, emitted by nothing ----------------------------------

struct EventProjectListUpdate : Event {
  std::string ID;
  std::vector<Project> Projects;
};
QUELT_JSON_RECORD(EventProjectListUpdate, (ID, "id", kOmitEmpty), (Projects, "projects"));
QUELT_JSON_EXTERN(EventProjectListUpdate);

struct EventProjectFilesUpdate : Event {
  std::string ID;
  std::string ProjectID;
  std::string Path;
  std::vector<FileEntry> Entries;
};
QUELT_JSON_RECORD(EventProjectFilesUpdate, (ID, "id", kOmitEmpty), (ProjectID, "project_id"),
                  (Path, "path", kOmitEmpty), (Entries, "entries"));
QUELT_JSON_EXTERN(EventProjectFilesUpdate);

struct EventWorkspaceFilesUpdate : Event {
  std::string ID;
  std::string SessionID;
  std::string Path;
  std::vector<FileEntry> Entries;
};
QUELT_JSON_RECORD(EventWorkspaceFilesUpdate, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (Path, "path", kOmitEmpty), (Entries, "entries"));
QUELT_JSON_EXTERN(EventWorkspaceFilesUpdate);

struct EventScheduleListUpdate : Event {
  std::string ID;
  std::vector<Schedule> Schedules;
};
QUELT_JSON_RECORD(EventScheduleListUpdate, (ID, "id", kOmitEmpty), (Schedules, "schedules"));
QUELT_JSON_EXTERN(EventScheduleListUpdate);

struct EventScheduleStatusUpdate : Event {
  std::string ID;
  std::string ScheduleID;
  std::string Status;
  std::string LastError;
  int64_t LastRunAt = 0;
  int64_t NextRunAt = 0;
  std::string LastRunSessionID;
};
QUELT_JSON_RECORD(EventScheduleStatusUpdate, (ID, "id", kOmitEmpty), (ScheduleID, "schedule_id"),
                  (Status, "status"), (LastError, "last_error", kOmitEmpty),
                  (LastRunAt, "last_run_at", kOmitEmpty), (NextRunAt, "next_run_at", kOmitEmpty),
                  (LastRunSessionID, "last_run_session_id", kOmitEmpty));
QUELT_JSON_EXTERN(EventScheduleStatusUpdate);

// `Extra` holds any JSON values, kept as raw bytes so that this header needs no document model.
struct EventSkillMarketStatusUpdate : Event {
  std::string ID;
  std::string Status;
  std::string APIBase;
  std::string WebURL;
  std::map<std::string, json::RawMessage> Extra;
};
QUELT_JSON_RECORD(EventSkillMarketStatusUpdate, (ID, "id", kOmitEmpty), (Status, "status"),
                  (APIBase, "api_base", kOmitEmpty), (WebURL, "web_url", kOmitEmpty),
                  (Extra, "extra", kOmitEmpty));
QUELT_JSON_EXTERN(EventSkillMarketStatusUpdate);

struct EventSkillMarketSearchResults : Event {
  std::string ID;
  int64_t Total = 0;
  SkillMarketPayload Payload;
};
QUELT_JSON_RECORD(EventSkillMarketSearchResults, (ID, "id", kOmitEmpty), (Total, "total"),
                  (Payload, "payload"));
QUELT_JSON_EXTERN(EventSkillMarketSearchResults);

struct EventSkillMarketDetailResult : Event {
  std::string ID;
  SkillMarketPayload Payload;
};
QUELT_JSON_RECORD(EventSkillMarketDetailResult, (ID, "id", kOmitEmpty), (Payload, "payload"));
QUELT_JSON_EXTERN(EventSkillMarketDetailResult);

struct EventInstalledSkillMarketUpdate : Event {
  std::string ID;
  std::vector<InstalledSkillMarket> Installed;
};
QUELT_JSON_RECORD(EventInstalledSkillMarketUpdate, (ID, "id", kOmitEmpty),
                  (Installed, "installed"));
QUELT_JSON_EXTERN(EventInstalledSkillMarketUpdate);

struct EventDesktopStatusUpdate : Event {
  std::string ID;
  DesktopStatusInfo Status;
};
QUELT_JSON_RECORD(EventDesktopStatusUpdate, (ID, "id", kOmitEmpty), (Status, "status"));
QUELT_JSON_EXTERN(EventDesktopStatusUpdate);

struct EventDesktopSettingsUpdate : Event {
  std::string ID;
  DesktopSettings Settings;
};
QUELT_JSON_RECORD(EventDesktopSettingsUpdate, (ID, "id", kOmitEmpty), (Settings, "settings"));
QUELT_JSON_EXTERN(EventDesktopSettingsUpdate);

struct EventProviderConfigUpdate : Event {
  std::string ID;
  ProviderSummary Provider;
};
QUELT_JSON_RECORD(EventProviderConfigUpdate, (ID, "id", kOmitEmpty), (Provider, "provider"));
QUELT_JSON_EXTERN(EventProviderConfigUpdate);

struct EventSearchResults : Event {
  std::string ID;
  std::vector<SearchResult> Results;
};
QUELT_JSON_RECORD(EventSearchResults, (ID, "id", kOmitEmpty), (Results, "results"));
QUELT_JSON_EXTERN(EventSearchResults);

struct EventConnectorsUpdate : Event {
  std::string ID;
  std::vector<Connector> Connectors;
};
QUELT_JSON_RECORD(EventConnectorsUpdate, (ID, "id", kOmitEmpty), (Connectors, "connectors"));
QUELT_JSON_EXTERN(EventConnectorsUpdate);

namespace internal {

// The kinds registerSettingsEvents adds, one row per record.
std::span<const EventKind> settingsEventKinds();

}  // namespace internal
}  // namespace quelt::protocol
