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
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/protocol.h"
#include "protocol/provider_records.h"
#include "protocol/turn_events.h"

namespace quelt::protocol {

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

// "skill_market_catalog_changed": the market catalogue changed. A notice, not an answer: no id.
struct EventSkillMarketCatalogChanged : Event {};
QUELT_JSON_RECORD(EventSkillMarketCatalogChanged, );

// "skill_market_ready": the market is prepared. A notice, not an answer: no id.
struct EventSkillMarketReady : Event {};
QUELT_JSON_RECORD(EventSkillMarketReady, );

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

// "in_app_browser_host_state": whether an in-app browser host is available.
struct EventInAppBrowserHostState : Event {
  std::string ID;
  std::string HostID;
  bool Available = false;
  int64_t CommandVersion = 0;
};
QUELT_JSON_RECORD(EventInAppBrowserHostState, (ID, "id", kOmitEmpty), (HostID, "host_id"),
                  (Available, "available"), (CommandVersion, "command_version"));

// --- Notebook -----------------------------------------------------------------------------------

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

// "bio_artifact_restored": the answer to "restore_bio_artifact".
struct EventBioArtifactRestored : Event {
  std::string ID;
  std::string SessionID;
  std::string VersionID;
  std::string Path;
};
QUELT_JSON_RECORD(EventBioArtifactRestored, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (VersionID, "version_id"), (Path, "path"));

// --- Maintenance --------------------------------------------------------------------------------

// "work_lease": the answer to "work_lease"; "released" is always written, true once the lease no
// longer holds.
struct EventWorkLease : Event {
  std::string ID;
  std::string LeaseID;
  bool Released = false;
};
QUELT_JSON_RECORD(EventWorkLease, (ID, "id", kOmitEmpty), (LeaseID, "lease_id"),
                  (Released, "released"));

// --- Reserved: registered under their tags, emitted by nothing ----------------------------------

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

struct EventProviderConfigUpdate : Event {
  std::string ID;
  ProviderSummary Provider;
};
QUELT_JSON_RECORD(EventProviderConfigUpdate, (ID, "id", kOmitEmpty), (Provider, "provider"));

namespace internal {

// The kinds registerSettingsEvents adds, one row per record.
std::span<const EventKind> settingsEventKinds();

}  // namespace internal
}  // namespace quelt::protocol
