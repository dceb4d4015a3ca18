// The records through which front ends see a session's scientific notebook: code cells run in
// per-session kernels, the output files of the cells recorded as versioned artifacts with a
// provenance graph, and the status of the notebook's ledger database and runtime. Times are
// integer time stamps set by the notebook service.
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

// One run of a code cell. "code", "code_sha256", "state" and "created_at" are always written; the
// captured output members only when they hold something.
struct BioCell {
  std::string ActionGroupID;
  std::string CellID;
  std::string AttemptID;
  std::string GenerationID;  // kernel generation it ran in
  std::string SessionID;
  std::string RuntimeOwnerID;
  std::string ProducerAgentID;
  std::string Language;
  std::string Code;
  std::string CodeSHA256;
  std::string State;
  std::string Stdout;
  std::string Stderr;
  int64_t StdoutBytes = 0;  // bytes produced, also those not captured
  int64_t StderrBytes = 0;
  bool Truncated = false;  // captured output was cut
  std::string Error;
  int64_t CreatedAt = 0;
  int64_t StartedAt = 0;
  int64_t EndedAt = 0;
  std::vector<std::string> ArtifactVersionIDs;
  bool CaptureIncomplete = false;
  std::string CaptureReason;

  friend bool operator==(const BioCell&, const BioCell&) = default;
};
QUELT_JSON_RECORD(BioCell, (ActionGroupID, "action_group_id"), (CellID, "cell_id"),
                  (AttemptID, "attempt_id", kOmitEmpty),
                  (GenerationID, "generation_id", kOmitEmpty), (SessionID, "session_id"),
                  (RuntimeOwnerID, "runtime_owner_id"),
                  (ProducerAgentID, "producer_agent_id", kOmitEmpty), (Language, "language"),
                  (Code, "code"), (CodeSHA256, "code_sha256"), (State, "state"),
                  (Stdout, "stdout", kOmitEmpty), (Stderr, "stderr", kOmitEmpty),
                  (StdoutBytes, "stdout_bytes", kOmitEmpty),
                  (StderrBytes, "stderr_bytes", kOmitEmpty), (Truncated, "truncated", kOmitEmpty),
                  (Error, "error", kOmitEmpty), (CreatedAt, "created_at"),
                  (StartedAt, "started_at", kOmitEmpty), (EndedAt, "ended_at", kOmitEmpty),
                  (ArtifactVersionIDs, "artifact_version_ids", kOmitEmpty),
                  (CaptureIncomplete, "capture_incomplete", kOmitEmpty),
                  (CaptureReason, "capture_reason", kOmitEmpty));
QUELT_JSON_EXTERN(BioCell);

// One generation of a session's kernel.
struct BioKernel {
  std::string GenerationID;
  std::string SessionID;
  std::string RuntimeOwnerID;
  std::string Language;
  int64_t PID = 0;
  std::string State;
  int64_t StartedAt = 0;
  std::string EndReason;

  friend bool operator==(const BioKernel&, const BioKernel&) = default;
};
QUELT_JSON_RECORD(BioKernel, (GenerationID, "generation_id"), (SessionID, "session_id"),
                  (RuntimeOwnerID, "runtime_owner_id"), (Language, "language"),
                  (PID, "pid", kOmitEmpty), (State, "state"), (StartedAt, "started_at", kOmitEmpty),
                  (EndReason, "end_reason", kOmitEmpty));
QUELT_JSON_EXTERN(BioKernel);

// A variable of a kernel with a preview of its value.
struct BioVariable {
  std::string Name;
  std::string Type;
  std::string Preview;
  bool Truncated = false;

  friend bool operator==(const BioVariable&, const BioVariable&) = default;
};
QUELT_JSON_RECORD(BioVariable, (Name, "name"), (Type, "type"), (Preview, "preview", kOmitEmpty),
                  (Truncated, "truncated", kOmitEmpty));
QUELT_JSON_EXTERN(BioVariable);

// One version of an artifact: its content and what produced it.
struct BioArtifactVersion {
  std::string VersionID;
  std::string ArtifactID;
  int64_t VersionOrdinal = 0;  // position among the artifact's versions
  std::string LogicalPath;
  std::string Filename;
  std::string SHA256;
  int64_t SizeBytes = 0;
  std::string MIMEType;
  std::string SourceKind;  // how the version was produced
  std::map<std::string, json::RawMessage> Source;
  std::string ProducingCellID;
  std::string ProducingAttemptID;
  std::string ProducingGenerationID;
  std::string ComputeJobID;
  std::string EnvironmentID;
  std::map<std::string, json::RawMessage> Environment;
  bool ProducedByFailedAttempt = false;
  int64_t CreatedAt = 0;

  friend bool operator==(const BioArtifactVersion&, const BioArtifactVersion&) = default;
};
QUELT_JSON_RECORD(BioArtifactVersion, (VersionID, "version_id"), (ArtifactID, "artifact_id"),
                  (VersionOrdinal, "version_ordinal"), (LogicalPath, "logical_path"),
                  (Filename, "filename"), (SHA256, "sha256"), (SizeBytes, "size_bytes"),
                  (MIMEType, "mime_type", kOmitEmpty), (SourceKind, "source_kind"),
                  (Source, "source", kOmitEmpty),
                  (ProducingCellID, "producing_cell_id", kOmitEmpty),
                  (ProducingAttemptID, "producing_attempt_id", kOmitEmpty),
                  (ProducingGenerationID, "producing_generation_id", kOmitEmpty),
                  (ComputeJobID, "compute_job_id", kOmitEmpty),
                  (EnvironmentID, "environment_id", kOmitEmpty),
                  (Environment, "environment", kOmitEmpty),
                  (ProducedByFailedAttempt, "produced_by_failed_attempt", kOmitEmpty),
                  (CreatedAt, "created_at"));
QUELT_JSON_EXTERN(BioArtifactVersion);

// An output file of the notebook with its versions.
struct BioArtifact {
  std::string ArtifactID;
  std::string SessionID;
  std::string ProjectID;
  std::string LogicalPath;
  std::string CurrentVersionID;
  int64_t CreatedAt = 0;
  std::vector<BioArtifactVersion> Versions;

  friend bool operator==(const BioArtifact&, const BioArtifact&) = default;
};
QUELT_JSON_RECORD(BioArtifact, (ArtifactID, "artifact_id"), (SessionID, "session_id"),
                  (ProjectID, "project_id", kOmitEmpty), (LogicalPath, "logical_path"),
                  (CurrentVersionID, "current_version_id"), (CreatedAt, "created_at"),
                  (Versions, "versions"));
QUELT_JSON_EXTERN(BioArtifact);

struct BioProvenanceNode {
  std::string ID;
  std::string Type;
  std::string Label;
  std::map<std::string, json::RawMessage> Metadata;

  friend bool operator==(const BioProvenanceNode&, const BioProvenanceNode&) = default;
};
QUELT_JSON_RECORD(BioProvenanceNode, (ID, "id"), (Type, "type"), (Label, "label"),
                  (Metadata, "metadata", kOmitEmpty));
QUELT_JSON_EXTERN(BioProvenanceNode);

struct BioProvenanceEdge {
  std::string From;
  std::string To;
  std::string Type;
  std::string Source;
  std::string Coverage;

  friend bool operator==(const BioProvenanceEdge&, const BioProvenanceEdge&) = default;
};
QUELT_JSON_RECORD(BioProvenanceEdge, (From, "from"), (To, "to"), (Type, "type"),
                  (Source, "source", kOmitEmpty), (Coverage, "coverage"));
QUELT_JSON_EXTERN(BioProvenanceEdge);

// The notebook's ledger database: its schema version and the settings it runs with.
struct BioStoreStatus {
  std::string Status;
  std::string Path;
  int64_t Version = 0;
  bool WAL = false;
  bool ForeignKeys = false;
  int64_t BusyTimeoutMS = 0;
  bool CASReady = false;
  std::string Error;

  friend bool operator==(const BioStoreStatus&, const BioStoreStatus&) = default;
};
QUELT_JSON_RECORD(BioStoreStatus, (Status, "status"), (Path, "path", kOmitEmpty),
                  (Version, "version"), (WAL, "wal"), (ForeignKeys, "foreign_keys"),
                  (BusyTimeoutMS, "busy_timeout_ms"), (CASReady, "cas_ready"),
                  (Error, "error", kOmitEmpty));
QUELT_JSON_EXTERN(BioStoreStatus);

// The notebook runtime: which languages it has and how its workers are sandboxed.
struct BioRuntimeStatus {
  std::string Status;
  bool Python = false;
  std::string PythonVersion;
  bool R = false;
  std::string RVersion;
  int64_t WorkerProtocol = 0;
  std::string WorkerDigest;
  std::string RuntimeBundle;
  std::string Sandbox;
  std::string Message;

  friend bool operator==(const BioRuntimeStatus&, const BioRuntimeStatus&) = default;
};
QUELT_JSON_RECORD(BioRuntimeStatus, (Status, "status"), (Python, "python"),
                  (PythonVersion, "python_version", kOmitEmpty), (R, "r"),
                  (RVersion, "r_version", kOmitEmpty), (WorkerProtocol, "worker_protocol"),
                  (WorkerDigest, "worker_digest", kOmitEmpty),
                  (RuntimeBundle, "runtime_bundle", kOmitEmpty), (Sandbox, "sandbox"),
                  (Message, "message", kOmitEmpty));
QUELT_JSON_EXTERN(BioRuntimeStatus);

struct BioMCPStatus {
  bool StructuredResults = false;
  bool Resources = false;

  friend bool operator==(const BioMCPStatus&, const BioMCPStatus&) = default;
};
QUELT_JSON_RECORD(BioMCPStatus, (StructuredResults, "structured_results"),
                  (Resources, "resources"));
QUELT_JSON_EXTERN(BioMCPStatus);

}  // namespace quelt::protocol
