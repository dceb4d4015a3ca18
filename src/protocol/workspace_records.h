// The records that workspace, capability, settings and maintenance operations and events embed:
// projects and schedules, file and search entries, skills and skill-market records, MCP servers,
// connectors, desktop settings and status, and the maintenance state. Some serve only reserved
// operations and events; they are part of the vocabulary all the same.
//
// Members are written in declaration order. A member without kOmitEmpty is always written, an
// unset list or object then as null. Members that hold any JSON value keep it as raw bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace quelt::protocol {

struct Project {
  bool Hidden = false;  // not shown in lists
  std::string ID;
  std::string Title;
  std::string Description;
  std::string DefaultModel;
  std::string DefaultReasoningEffort;
  std::string FolderPath;
  std::string FolderMode;  // how the folder is used
  std::string Color;
  std::vector<std::string> SessionIDs;
  bool Pinned = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  friend bool operator==(const Project&, const Project&) = default;
};
QUELT_JSON_RECORD(Project, (Hidden, "hidden", kOmitEmpty), (ID, "id"), (Title, "title"),
                  (Description, "description", kOmitEmpty),
                  (DefaultModel, "default_model", kOmitEmpty),
                  (DefaultReasoningEffort, "default_reasoning_effort", kOmitEmpty),
                  (FolderPath, "folder_path", kOmitEmpty), (FolderMode, "folder_mode", kOmitEmpty),
                  (Color, "color", kOmitEmpty), (SessionIDs, "session_ids", kOmitEmpty),
                  (Pinned, "pinned", kOmitEmpty), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"));
QUELT_JSON_EXTERN(Project);

// One past run of a schedule.
struct ScheduleRun {
  std::string SessionID;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  std::string Status;
  std::string Error;

  friend bool operator==(const ScheduleRun&, const ScheduleRun&) = default;
};
QUELT_JSON_RECORD(ScheduleRun, (SessionID, "session_id"), (StartedAt, "started_at", kOmitEmpty),
                  (FinishedAt, "finished_at", kOmitEmpty), (Status, "status"),
                  (Error, "error", kOmitEmpty));
QUELT_JSON_EXTERN(ScheduleRun);

// A prompt submitted at each run of a repeating schedule.
struct Schedule {
  std::string ID;
  std::string Title;
  std::string Cadence;  // repetition
  std::string Time;     // time of day
  std::string Prompt;
  std::string PermissionMode;
  bool Enabled = false;
  std::string Status;
  std::string LastError;
  int64_t LastRunAt = 0;
  int64_t NextRunAt = 0;
  std::string LastRunSessionID;
  std::vector<ScheduleRun> RunHistory;
  bool Archived = false;
  int64_t ArchivedAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};
QUELT_JSON_RECORD(Schedule, (ID, "id"), (Title, "title"), (Cadence, "cadence"), (Time, "time"),
                  (Prompt, "prompt"), (PermissionMode, "permission_mode", kOmitEmpty),
                  (Enabled, "enabled"), (Status, "status"), (LastError, "last_error", kOmitEmpty),
                  (LastRunAt, "last_run_at", kOmitEmpty), (NextRunAt, "next_run_at", kOmitEmpty),
                  (LastRunSessionID, "last_run_session_id", kOmitEmpty),
                  (RunHistory, "run_history", kOmitEmpty), (Archived, "archived", kOmitEmpty),
                  (ArchivedAt, "archived_at", kOmitEmpty), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"));
QUELT_JSON_EXTERN(Schedule);

struct FileEntry {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  int64_t Size = 0;
  int64_t Modified = 0;
  std::string URL;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};
QUELT_JSON_RECORD(FileEntry, (Name, "name"), (Path, "path"), (IsDir, "is_dir"), (Size, "size"),
                  (Modified, "modified"), (URL, "url", kOmitEmpty));
QUELT_JSON_EXTERN(FileEntry);

struct SearchResult {
  std::string Type;
  std::string ID;
  std::string Title;
  std::string Description;
  std::string FolderPath;
  int64_t UpdatedAt = 0;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};
QUELT_JSON_RECORD(SearchResult, (Type, "type"), (ID, "id"), (Title, "title"),
                  (Description, "description", kOmitEmpty), (FolderPath, "folder_path", kOmitEmpty),
                  (UpdatedAt, "updated_at"));
QUELT_JSON_EXTERN(SearchResult);

// A skill; `Always` marks one whose content is always in the prompt.
struct SkillInfo {
  bool Builtin = false;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Content;
  bool Always = false;

  friend bool operator==(const SkillInfo&, const SkillInfo&) = default;
};
QUELT_JSON_RECORD(SkillInfo, (Builtin, "builtin", kOmitEmpty), (Slug, "slug", kOmitEmpty),
                  (Name, "name"), (Description, "description"), (Content, "content"),
                  (Always, "always"));
QUELT_JSON_EXTERN(SkillInfo);

struct SkillMarketPayload {
  std::string Kind;
  json::RawMessage Payload;

  friend bool operator==(const SkillMarketPayload&, const SkillMarketPayload&) = default;
};
QUELT_JSON_RECORD(SkillMarketPayload, (Kind, "kind", kOmitEmpty), (Payload, "payload", kOmitEmpty));
QUELT_JSON_EXTERN(SkillMarketPayload);

// A skill installed from a skill market.
struct InstalledSkillMarket {
  std::string Slug;
  std::string Name;
  std::string Version;
  std::string Source;
  std::string SourceURL;
  int64_t InstalledAt = 0;
  int64_t UpdatedAt = 0;
  std::vector<std::string> PermissionsGranted;
  std::vector<std::string> Capabilities;
  std::string PackageChecksum;
  std::string SecurityStatus;
  bool Enabled = false;

  friend bool operator==(const InstalledSkillMarket&, const InstalledSkillMarket&) = default;
};
QUELT_JSON_RECORD(InstalledSkillMarket, (Slug, "slug"), (Name, "name"), (Version, "version"),
                  (Source, "source"), (SourceURL, "source_url", kOmitEmpty),
                  (InstalledAt, "installed_at"), (UpdatedAt, "updated_at"),
                  (PermissionsGranted, "permissions_granted"),
                  (Capabilities, "capabilities", kOmitEmpty), (PackageChecksum, "package_checksum"),
                  (SecurityStatus, "security_status", kOmitEmpty), (Enabled, "enabled"));
QUELT_JSON_EXTERN(InstalledSkillMarket);

// An MCP server with the tools it offers; "tools" is always written (null when there are none).
struct MCPServer {
  std::string Name;
  std::string Type;  // transport
  bool Enabled = false;
  std::vector<std::string> Tools;  // ToolName
  std::string Health;
  std::string Error;  // last connection error
  std::string ProtocolVersion;
  json::RawMessage Capabilities;  // as the server announced them

  friend bool operator==(const MCPServer&, const MCPServer&) = default;
};
QUELT_JSON_RECORD(MCPServer, (Name, "name"), (Type, "type"), (Enabled, "enabled"), (Tools, "tools"),
                  (Health, "health", kOmitEmpty), (Error, "error", kOmitEmpty),
                  (ProtocolVersion, "protocol_version", kOmitEmpty),
                  (Capabilities, "capabilities", kOmitEmpty));
QUELT_JSON_EXTERN(MCPServer);

struct Connector {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Status;
  std::string Description;
  std::vector<json::RawMessage> Items;  // any JSON values

  friend bool operator==(const Connector&, const Connector&) = default;
};
QUELT_JSON_RECORD(Connector, (ID, "id"), (Name, "name"), (Kind, "kind"), (Status, "status"),
                  (Description, "description"), (Items, "items", kOmitEmpty));
QUELT_JSON_EXTERN(Connector);

struct DesktopSettings {
  std::string UpdateChannel;   // release channel of the desktop app
  std::string PermissionMode;  // "full", "readonly" or "confirm"
  bool MemoryEnabled = false;
  std::string DefaultModel;
  std::string DefaultReasoningEffort;
  std::map<std::string, bool> Permissions;            // switches by name
  std::map<std::string, std::string> ConnectorNotes;  // notes by connector
  std::string HalvikSkillsAPIBase;
  std::string HalvikSkillsWebURL;

  friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};
QUELT_JSON_RECORD(DesktopSettings, (UpdateChannel, "update_channel"),
                  (PermissionMode, "permission_mode"), (MemoryEnabled, "memory_enabled"),
                  (DefaultModel, "default_model", kOmitEmpty),
                  (DefaultReasoningEffort, "default_reasoning_effort", kOmitEmpty),
                  (Permissions, "permissions"), (ConnectorNotes, "connector_notes", kOmitEmpty),
                  (HalvikSkillsAPIBase, "halvikskills_api_base", kOmitEmpty),
                  (HalvikSkillsWebURL, "halvikskills_web_url", kOmitEmpty));
QUELT_JSON_EXTERN(DesktopSettings);

struct DesktopStatusInfo {
  std::string Mode;
  bool Configured = false;
  std::string Agent;
  std::string Model;

  friend bool operator==(const DesktopStatusInfo&, const DesktopStatusInfo&) = default;
};
QUELT_JSON_RECORD(DesktopStatusInfo, (Mode, "mode"), (Configured, "configured"), (Agent, "agent"),
                  (Model, "model"));
QUELT_JSON_EXTERN(DesktopStatusInfo);

// Work of one kind that blocks maintenance, with how much of it there is.
struct MaintenanceBlocker {
  std::string Kind;
  int64_t Count = 0;

  friend bool operator==(const MaintenanceBlocker&, const MaintenanceBlocker&) = default;
};
QUELT_JSON_RECORD(MaintenanceBlocker, (Kind, "kind"), (Count, "count"));
QUELT_JSON_EXTERN(MaintenanceBlocker);

// The maintenance state of a runtime instance. `WorkSnapshot` is a digest of the work in
// progress, always written (also when empty): an action that names another snapshot is refused.
struct MaintenanceState {
  std::string InstanceID;
  std::string State;
  std::string OperationID;      // maintenance operation in progress
  std::string TargetVersion;    // version the runtime is to be replaced by
  std::string CandidateSHA256;  // SHA-256 of the replacement
  int64_t ExpiresAt = 0;        // when the maintenance hold expires
  std::string WorkSnapshot;
  std::vector<MaintenanceBlocker> Blockers;
  std::string DrainError;

  friend bool operator==(const MaintenanceState&, const MaintenanceState&) = default;
};
QUELT_JSON_RECORD(MaintenanceState, (InstanceID, "instance_id"), (State, "state"),
                  (OperationID, "operation_id", kOmitEmpty),
                  (TargetVersion, "target_version", kOmitEmpty),
                  (CandidateSHA256, "candidate_sha256", kOmitEmpty),
                  (ExpiresAt, "expires_at", kOmitEmpty), (WorkSnapshot, "work_snapshot"),
                  (Blockers, "blockers", kOmitEmpty), (DrainError, "drain_error", kOmitEmpty));
QUELT_JSON_EXTERN(MaintenanceState);

struct MaintenancePermit {
  std::string InstanceID;
  std::string OperationID;
  std::string LeaseID;
  std::string TargetVersion;
  std::string CandidateSHA256;
  int64_t ExpiresAt = 0;

  friend bool operator==(const MaintenancePermit&, const MaintenancePermit&) = default;
};
QUELT_JSON_RECORD(MaintenancePermit, (InstanceID, "instance_id"), (OperationID, "operation_id"),
                  (LeaseID, "lease_id"), (TargetVersion, "target_version"),
                  (CandidateSHA256, "candidate_sha256"), (ExpiresAt, "expires_at"));
QUELT_JSON_EXTERN(MaintenancePermit);

}  // namespace quelt::protocol
