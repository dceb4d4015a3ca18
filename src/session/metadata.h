// The metadata document of a conversation and its stored form with the applied mutation IDs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/conversation_records.h"
#include "protocol/workflow_draft.h"

namespace quelt::session {

// The project binding, remote origin and token usage of a conversation are stored exactly as the
// protocol shows them to front ends, so the store keeps the protocol's records.
using SessionProjectMetadata = protocol::SessionProject;
using RemoteSessionMetadata = protocol::RemoteSession;
using UsageMetadata = protocol::Usage;

// Settings held by GoalMetadata::RunSettings. An empty text means that the setting is absent: it
// is left out when written, so the stored form cannot tell the two apart.
struct GoalRunSettings {
  std::string Workspace;
  std::string PermissionMode;
  std::string UserID;
  std::string Model;
  std::string ReasoningEffort;
  std::string Language;
  friend bool operator==(const GoalRunSettings&, const GoalRunSettings&) = default;
};
// A new field has to be listed here as well as declared above, or it is not stored. The defaulted
// comparison picks it up by itself.
QUELT_JSON_RECORD(GoalRunSettings, (Workspace, "workspace", kOmitEmpty),
                  (PermissionMode, "permission_mode", kOmitEmpty), (UserID, "user_id", kOmitEmpty),
                  (Model, "model", kOmitEmpty), (ReasoningEffort, "reasoning_effort", kOmitEmpty),
                  (Language, "language", kOmitEmpty));
// Goes with the QUELT_JSON_INSTANTIATE line for this record in metadata.cpp, where the codec is
// compiled. One without the other leaves the codec undefined or built repeatedly.
QUELT_JSON_EXTERN(GoalRunSettings);

// The goal part of a conversation's metadata. Numbers at 0, flags at false and most empty texts
// are left out when stored, so each default has to mean the same as an absent key.
struct GoalMetadata {
  std::string GoalID;
  std::string Objective;
  std::string Status;
  std::string Origin;
  std::string StopReason;
  int64_t TokenBudget = 0;
  int64_t TokensUsed = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t CacheTokens = 0;
  int64_t TimeUsedSeconds = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t FinishedAt = 0;
  bool ReplacedObjective = false;
  bool ContinueArmed = false;
  // Without a value, no settings are recorded at all, which differs in memory from settings whose
  // texts are all empty.
  std::optional<GoalRunSettings> RunSettings;
  friend bool operator==(const GoalMetadata&, const GoalMetadata&) = default;
};
// Objective and Status carry no kOmitEmpty, so both keys are written even when their texts are
// empty. A goal with only the status "x" is stored with an empty "objective" and that status.
QUELT_JSON_RECORD(
    GoalMetadata, (GoalID, "goal_id", kOmitEmpty), (Objective, "objective"), (Status, "status"),
    (Origin, "origin", kOmitEmpty), (StopReason, "stop_reason", kOmitEmpty),
    (TokenBudget, "token_budget", kOmitEmpty), (TokensUsed, "tokens_used", kOmitEmpty),
    (PromptTokens, "prompt_tokens", kOmitEmpty),
    (CompletionTokens, "completion_tokens", kOmitEmpty), (CacheTokens, "cache_tokens", kOmitEmpty),
    (TimeUsedSeconds, "time_used_seconds", kOmitEmpty), (CreatedAt, "created_at", kOmitEmpty),
    (UpdatedAt, "updated_at", kOmitEmpty), (FinishedAt, "finished_at", kOmitEmpty),
    (ReplacedObjective, "replaced_objective", kOmitEmpty),
    (ContinueArmed, "continue_armed", kOmitEmpty), (RunSettings, "run_settings", kOmitEmpty));
QUELT_JSON_EXTERN(GoalMetadata);

// The metadata document of one conversation. Times are Unix milliseconds.
struct SessionMetadata {
  std::optional<protocol::SessionWorkflowDraft> WorkflowDraft;
  std::string CollaborationMode;
  std::string AgentProfile;
  std::string LegacySourceID;
  uint64_t BindingRevision = 0;
  std::string ActivityMessageID;
  int64_t ActivityAt = 0;
  uint64_t ActivityRevision = 0;
  std::string ActivityRunID;
  // Of the same type as the revisions in metadataRecord::Mutations, so the two can be compared
  // without conversion. At 0 it is left out.
  uint64_t Revision = 0;
  std::string MutationID;
  std::string Title;
  std::string LiteraturePaperID;
  std::string Model;
  std::string ReasoningEffort;
  std::string ForkedFromID;
  std::string ForkedFromTitle;
  std::string ForkRootID;
  // Optional because 0 is a valid index: a plain integer could not tell the first message from no
  // index.
  std::optional<int64_t> ForkedFromMessageIndex;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool Archived = false;
  int64_t ArchivedAt = 0;
  std::optional<SessionProjectMetadata> Project;
  std::optional<RemoteSessionMetadata> Remote;
  std::optional<UsageMetadata> Usage;
  std::optional<GoalMetadata> Goal;
  std::string Workspace;
  friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};
// These keys are the stored names. Changing one means that documents already written no longer
// match it, while renaming only the C++ field leaves them readable. Since every entry has
// kOmitEmpty, a default document is written without any of these keys.
QUELT_JSON_RECORD(
    SessionMetadata, (WorkflowDraft, "workflow_draft", kOmitEmpty),
    (CollaborationMode, "collaboration_mode", kOmitEmpty),
    (AgentProfile, "agent_profile", kOmitEmpty), (LegacySourceID, "legacy_source_id", kOmitEmpty),
    (BindingRevision, "binding_revision", kOmitEmpty),
    (ActivityMessageID, "activity_message_id", kOmitEmpty), (ActivityAt, "activity_at", kOmitEmpty),
    (ActivityRevision, "activity_revision", kOmitEmpty),
    (ActivityRunID, "activity_run_id", kOmitEmpty), (Revision, "revision", kOmitEmpty),
    (MutationID, "mutation_id", kOmitEmpty), (Title, "title", kOmitEmpty),
    (LiteraturePaperID, "literature_paper_id", kOmitEmpty), (Model, "model", kOmitEmpty),
    (ReasoningEffort, "reasoning_effort", kOmitEmpty), (ForkedFromID, "forked_from_id", kOmitEmpty),
    (ForkedFromTitle, "forked_from_title", kOmitEmpty), (ForkRootID, "fork_root_id", kOmitEmpty),
    (ForkedFromMessageIndex, "forked_from_message_index", kOmitEmpty),
    (CreatedAt, "created_at", kOmitEmpty), (UpdatedAt, "updated_at", kOmitEmpty),
    (Archived, "archived", kOmitEmpty), (ArchivedAt, "archived_at", kOmitEmpty),
    (Project, "project", kOmitEmpty), (Remote, "remote", kOmitEmpty), (Usage, "usage", kOmitEmpty),
    (Goal, "goal", kOmitEmpty), (Workspace, "workspace", kOmitEmpty));
QUELT_JSON_EXTERN(SessionMetadata);

// The stored document: the metadata's keys, then the applied mutation IDs with their revisions.
struct metadataRecord {
  // Embedded, so its keys stand at the top level of the stored document instead of under a key of
  // their own.
  SessionMetadata Metadata;
  // Each mutation ID appears once, with its revision. The map is ordered by ID, so equal contents
  // are walked in the same order whatever the order of insertion.
  std::map<std::string, uint64_t> Mutations;
};
// With the title "t" and mutation "m1" at revision 3, the document is
// {"title":"t","metadata_mutations":{"m1":3}} apart from its indentation. Because the levels are
// merged, no key of SessionMetadata may be named "metadata_mutations".
QUELT_JSON_RECORD(metadataRecord, (Metadata, kEmbed),
                  (Mutations, "metadata_mutations", kOmitEmpty));
QUELT_JSON_EXTERN(metadataRecord);

// The encoding of a stored record: indented by two spaces.
Result<std::string> encodeMetadataRecord(const metadataRecord& record);

}  // namespace quelt::session
