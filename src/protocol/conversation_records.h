// The records that conversation operations and events embed: sessions as listed, goals, metadata
// patches, usage, attachments, capability selections, message windows and outlines, edited
// files, task items, ask-user questions, profile-switch blockers, sub-agent states, the legacy
// history state and the body of the app server's chat request.
//
// Members are written in declaration order. A member without kOmitEmpty is always written, an
// unset list, object or optional value then as null; an optional member with kOmitEmpty is left
// out when unset and written whole (even with empty members) when set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "conversation/reference.h"

namespace quelt::protocol {

// Text kinds: plain text with a name of their own. Record fields of these kinds are declared as
// std::string where the field shares the kind's name.
using SessionID = std::string;
using ProjectID = std::string;
using ScheduleID = std::string;
using SkillID = std::string;
using CallID = std::string;  // id of a waiting approval or question
using ToolName = std::string;
using AgentName = std::string;
using CapabilityKind = std::string;  // "skill", "mcp" or "plugin"
using SubagentOutcome = std::string;
using ExecutionTarget = std::string;  // "local" or "cloud"

// `Valid` of `ExecutionTarget`: exactly "local" or "cloud" (letter case counts).
bool ValidExecutionTarget(std::string_view target);

// Exactly "default" or "plan". The empty mode is not valid: callers treat it as not given before
// they ask.
bool ValidCollaborationMode(std::string_view mode);

// A session's goal and what has been spent on it.
struct SessionGoal {
  std::string GoalID;
  std::string Objective;
  std::string Status;
  std::string Origin;
  std::string StopReason;
  int64_t TokenBudget = 0;
  int64_t TokensUsed = 0;
  int64_t TimeUsedSeconds = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t FinishedAt = 0;

  friend bool operator==(const SessionGoal&, const SessionGoal&) = default;
};
QUELT_JSON_RECORD(SessionGoal, (GoalID, "goal_id", kOmitEmpty), (Objective, "objective"),
                  (Status, "status"), (Origin, "origin", kOmitEmpty),
                  (StopReason, "stop_reason", kOmitEmpty),
                  (TokenBudget, "token_budget", kOmitEmpty),
                  (TokensUsed, "tokens_used", kOmitEmpty),
                  (TimeUsedSeconds, "time_used_seconds", kOmitEmpty),
                  (CreatedAt, "created_at", kOmitEmpty), (UpdatedAt, "updated_at", kOmitEmpty),
                  (FinishedAt, "finished_at", kOmitEmpty));
QUELT_JSON_EXTERN(SessionGoal);

// A session's project binding.
struct SessionProject {
  std::vector<std::string> AdditionalDirectories;
  std::string ProjectID;
  std::string ProjectTitle;
  bool Bound = false;

  friend bool operator==(const SessionProject&, const SessionProject&) = default;
};
QUELT_JSON_RECORD(SessionProject, (AdditionalDirectories, "additional_directories", kOmitEmpty),
                  (ProjectID, "project_id", kOmitEmpty),
                  (ProjectTitle, "project_title", kOmitEmpty), (Bound, "bound", kOmitEmpty));
QUELT_JSON_EXTERN(SessionProject);

// Where a session that lives on another device or SSH host is kept.
struct RemoteSession {
  std::string SpaceMode;
  std::string OwnerUsername;
  std::string DeviceID;
  std::string DeviceName;
  std::string ProjectID;
  std::string ProjectTitle;
  std::string SessionID;
  std::string DataHomeID;

  friend bool operator==(const RemoteSession&, const RemoteSession&) = default;
};
QUELT_JSON_RECORD(RemoteSession, (SpaceMode, "space_mode", kOmitEmpty),
                  (OwnerUsername, "owner_username", kOmitEmpty),
                  (DeviceID, "device_id", kOmitEmpty), (DeviceName, "device_name", kOmitEmpty),
                  (ProjectID, "project_id", kOmitEmpty),
                  (ProjectTitle, "project_title", kOmitEmpty),
                  (SessionID, "session_id", kOmitEmpty), (DataHomeID, "data_home_id", kOmitEmpty));
QUELT_JSON_EXTERN(RemoteSession);

// Token usage as front ends show it.
struct Usage {
  std::string Model;
  std::string RequestedModel;  // the model asked for, when another one ran
  std::string RunID;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheTokens = 0;
  int64_t ContextTokens = 0;
  int64_t ModelContextWindow = 0;
  int64_t AutoCompactTokens = 0;
  int64_t ContextPercent = 0;
  bool Estimated = false;

  friend bool operator==(const Usage&, const Usage&) = default;
};
QUELT_JSON_RECORD(
    Usage, (Model, "model", kOmitEmpty), (RequestedModel, "requested_model", kOmitEmpty),
    (RunID, "run_id", kOmitEmpty), (InputTokens, "input_tokens", kOmitEmpty),
    (OutputTokens, "output_tokens", kOmitEmpty), (TotalTokens, "total_tokens", kOmitEmpty),
    (CacheTokens, "cache_tokens", kOmitEmpty), (ContextTokens, "context_tokens", kOmitEmpty),
    (ModelContextWindow, "model_context_window", kOmitEmpty),
    (AutoCompactTokens, "auto_compact_tokens", kOmitEmpty),
    (ContextPercent, "context_percent", kOmitEmpty), (Estimated, "estimated", kOmitEmpty));
QUELT_JSON_EXTERN(Usage);

// A session as listed. Note the camel-case keys "createdAt" and "updatedAt", and "pinned", which
// is written as null when the session was never pinned or unpinned.
struct Session {
  std::string CollaborationMode;
  std::optional<bool> Pinned;
  std::string AgentProfile;
  std::string AccountID;
  std::string ExecutionTarget;
  bool CloudOnly = false;
  std::string ActivityMessageID;
  int64_t ActivityAt = 0;
  uint64_t ActivityRevision = 0;
  std::string ActivityRunID;
  uint64_t Revision = 0;  // metadata revision
  std::string MutationID;
  std::string ID;
  std::string Title;
  std::string LiteraturePaperID;
  std::string Model;
  std::string ReasoningEffort;
  std::string Preview;
  std::string ProjectID;
  std::string ForkedFromID;
  std::string ForkedFromTitle;
  std::string ForkRootID;
  std::optional<int64_t> ForkedFromMessageIndex;
  std::optional<SessionProject> Project;
  std::optional<RemoteSession> Remote;
  std::optional<protocol::Usage> Usage;
  std::optional<protocol::Usage> CumulativeUsage;
  int64_t TurnCount = 0;
  std::vector<std::string> Models;
  std::optional<SessionGoal> Goal;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool Archived = false;
  int64_t ArchivedAt = 0;

  friend bool operator==(const Session&, const Session&) = default;
};
QUELT_JSON_RECORD(
    Session, (CollaborationMode, "collaboration_mode", kOmitEmpty), (Pinned, "pinned"),
    (AgentProfile, "agent_profile", kOmitEmpty), (AccountID, "account_id", kOmitEmpty),
    (ExecutionTarget, "execution_target", kOmitEmpty), (CloudOnly, "cloud_only", kOmitEmpty),
    (ActivityMessageID, "activity_message_id", kOmitEmpty), (ActivityAt, "activity_at", kOmitEmpty),
    (ActivityRevision, "activity_revision", kOmitEmpty),
    (ActivityRunID, "activity_run_id", kOmitEmpty), (Revision, "revision", kOmitEmpty),
    (MutationID, "mutation_id", kOmitEmpty), (ID, "id"), (Title, "title"),
    (LiteraturePaperID, "literature_paper_id", kOmitEmpty), (Model, "model", kOmitEmpty),
    (ReasoningEffort, "reasoning_effort", kOmitEmpty), (Preview, "preview"),
    (ProjectID, "project_id", kOmitEmpty), (ForkedFromID, "forked_from_id", kOmitEmpty),
    (ForkedFromTitle, "forked_from_title", kOmitEmpty), (ForkRootID, "fork_root_id", kOmitEmpty),
    (ForkedFromMessageIndex, "forked_from_message_index", kOmitEmpty),
    (Project, "project", kOmitEmpty), (Remote, "remote", kOmitEmpty), (Usage, "usage", kOmitEmpty),
    (CumulativeUsage, "cumulative_usage", kOmitEmpty), (TurnCount, "turn_count", kOmitEmpty),
    (Models, "models", kOmitEmpty), (Goal, "goal", kOmitEmpty), (CreatedAt, "createdAt"),
    (UpdatedAt, "updatedAt"), (Archived, "archived", kOmitEmpty),
    (ArchivedAt, "archived_at", kOmitEmpty));
QUELT_JSON_EXTERN(Session);

// A partial update of a session's metadata: an absent member leaves its field unchanged, a
// present one (even empty) replaces it.
struct SessionMetadataPatch {
  bool NormalizeModelSelection = false;  // bring model and effort into their normal form
  std::optional<std::string> Title;
  std::optional<std::string> LiteraturePaperID;
  std::optional<std::string> Model;
  std::optional<std::string> ReasoningEffort;
  std::optional<bool> Archived;
  std::optional<int64_t> ArchivedAt;
  std::optional<SessionProject> Project;
  std::optional<RemoteSession> Remote;

  friend bool operator==(const SessionMetadataPatch&, const SessionMetadataPatch&) = default;
};
QUELT_JSON_RECORD(SessionMetadataPatch,
                  (NormalizeModelSelection, "normalize_model_selection", kOmitEmpty),
                  (Title, "title", kOmitEmpty),
                  (LiteraturePaperID, "literature_paper_id", kOmitEmpty),
                  (Model, "model", kOmitEmpty), (ReasoningEffort, "reasoning_effort", kOmitEmpty),
                  (Archived, "archived", kOmitEmpty), (ArchivedAt, "archived_at", kOmitEmpty),
                  (Project, "project", kOmitEmpty), (Remote, "remote", kOmitEmpty));
QUELT_JSON_EXTERN(SessionMetadataPatch);

// The conversation an attachment belongs to; the same record the conversation package keeps in
// its displayed attachments.
using AttachmentSource = conversation::AttachmentSource;

// An attachment that lives on an SSH host.
struct AttachmentSSHSource {
  std::string DeviceID;
  std::string DataHomeID;
  std::string SessionID;
  std::string ProjectID;
  std::string SpaceMode;
  std::string OwnerUsername;
  std::string RelativePath;

  friend bool operator==(const AttachmentSSHSource&, const AttachmentSSHSource&) = default;
};
QUELT_JSON_RECORD(AttachmentSSHSource, (DeviceID, "device_id"), (DataHomeID, "data_home_id"),
                  (SessionID, "session_id"), (ProjectID, "project_id"),
                  (SpaceMode, "space_mode", kOmitEmpty),
                  (OwnerUsername, "owner_username", kOmitEmpty), (RelativePath, "relative_path"));
QUELT_JSON_EXTERN(AttachmentSSHSource);

// A file or image attached to a turn: `Path` is a local path, `URL` a reference the server can
// resolve. `Kind` is for example "image" or "file".
struct Attachment {
  std::optional<AttachmentSSHSource> SSHSource;
  std::optional<AttachmentSource> Source;
  std::string Kind;
  std::string URL;
  std::string Path;
  std::string Name;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};
QUELT_JSON_RECORD(Attachment, (SSHSource, "ssh_source", kOmitEmpty), (Source, "source", kOmitEmpty),
                  (Kind, "kind"), (URL, "url", kOmitEmpty), (Path, "path", kOmitEmpty),
                  (Name, "name", kOmitEmpty));
QUELT_JSON_EXTERN(Attachment);

// A skill, MCP server or plugin chosen for one turn.
struct CapabilitySelection {
  std::string Kind;  // CapabilityKind
  std::string ID;

  friend bool operator==(const CapabilitySelection&, const CapabilitySelection&) = default;
};
QUELT_JSON_RECORD(CapabilitySelection, (Kind, "kind"), (ID, "id"));
QUELT_JSON_EXTERN(CapabilitySelection);

// What the user allows to be uploaded when a conversation moves to the cloud.
struct ConversationConsent {
  std::string AccountID;
  bool History = false;
  bool ToolResults = false;

  friend bool operator==(const ConversationConsent&, const ConversationConsent&) = default;
};
QUELT_JSON_RECORD(ConversationConsent, (AccountID, "account_id", kOmitEmpty), (History, "history"),
                  (ToolResults, "tool_results"));
QUELT_JSON_EXTERN(ConversationConsent);

struct MessageWindowRequest {
  std::optional<int64_t> Offset;
  int64_t Limit = 0;

  friend bool operator==(const MessageWindowRequest&, const MessageWindowRequest&) = default;
};
QUELT_JSON_RECORD(MessageWindowRequest, (Offset, "offset", kOmitEmpty),
                  (Limit, "limit", kOmitEmpty));
QUELT_JSON_EXTERN(MessageWindowRequest);

struct MessageWindowInfo {
  int64_t Offset = 0;
  int64_t Total = 0;
  bool HasMoreBefore = false;
  bool HasMoreAfter = false;

  friend bool operator==(const MessageWindowInfo&, const MessageWindowInfo&) = default;
};
QUELT_JSON_RECORD(MessageWindowInfo, (Offset, "offset"), (Total, "total"),
                  (HasMoreBefore, "has_more_before"), (HasMoreAfter, "has_more_after"));
QUELT_JSON_EXTERN(MessageWindowInfo);

// One entry of a conversation's outline.
struct MessageRoute {
  int64_t MessageIndex = 0;
  std::string Title;
  std::string Summary;
  std::string Files;

  friend bool operator==(const MessageRoute&, const MessageRoute&) = default;
};
QUELT_JSON_RECORD(MessageRoute, (MessageIndex, "message_index"), (Title, "title"),
                  (Summary, "summary", kOmitEmpty), (Files, "files", kOmitEmpty));
QUELT_JSON_EXTERN(MessageRoute);

struct EditedFile {
  std::string Status;
  std::string Path;
  std::string AbsolutePath;
  std::string Name;
  int64_t Size = 0;
  int64_t Modified = 0;
  bool IsDeleted = false;
  bool IsMissing = false;

  friend bool operator==(const EditedFile&, const EditedFile&) = default;
};
QUELT_JSON_RECORD(EditedFile, (Status, "status"), (Path, "path"), (AbsolutePath, "absolute_path"),
                  (Name, "name"), (Size, "size", kOmitEmpty), (Modified, "modified", kOmitEmpty),
                  (IsDeleted, "is_deleted", kOmitEmpty), (IsMissing, "is_missing", kOmitEmpty));
QUELT_JSON_EXTERN(EditedFile);

struct TaskItem {
  std::string Subject;
  std::string Description;
  std::string Status;

  friend bool operator==(const TaskItem&, const TaskItem&) = default;
};
QUELT_JSON_RECORD(TaskItem, (Subject, "subject"), (Description, "description", kOmitEmpty),
                  (Status, "status"));
QUELT_JSON_EXTERN(TaskItem);

struct AskUserOption {
  std::string TemplateID;
  std::string Label;
  std::string Description;
  std::string ImageURL;
  std::string ThumbnailURL;

  friend bool operator==(const AskUserOption&, const AskUserOption&) = default;
};
QUELT_JSON_RECORD(AskUserOption, (TemplateID, "template_id", kOmitEmpty), (Label, "label"),
                  (Description, "description", kOmitEmpty), (ImageURL, "image_url", kOmitEmpty),
                  (ThumbnailURL, "thumbnail_url", kOmitEmpty));
QUELT_JSON_EXTERN(AskUserOption);

// A question put to the user. "options" is always written (null when there are none).
struct AskUserQuestion {
  std::string Question;
  std::string Header;
  std::optional<bool> AllowOther;  // a free answer besides the options is allowed
  bool MultiSelect = false;
  std::string OptionSource;
  std::string Display;
  std::vector<AskUserOption> Options;

  friend bool operator==(const AskUserQuestion&, const AskUserQuestion&) = default;
};
QUELT_JSON_RECORD(AskUserQuestion, (Question, "question"), (Header, "header", kOmitEmpty),
                  (AllowOther, "allow_other", kOmitEmpty),
                  (MultiSelect, "multi_select", kOmitEmpty),
                  (OptionSource, "option_source", kOmitEmpty), (Display, "display", kOmitEmpty),
                  (Options, "options"));
QUELT_JSON_EXTERN(AskUserQuestion);

// One reason an agent profile switch cannot proceed now.
struct AgentProfileBlocker {
  std::string Kind;
  std::string SessionID;
  std::string RunID;

  friend bool operator==(const AgentProfileBlocker&, const AgentProfileBlocker&) = default;
};
QUELT_JSON_RECORD(AgentProfileBlocker, (Kind, "kind"), (SessionID, "session_id", kOmitEmpty),
                  (RunID, "run_id", kOmitEmpty));
QUELT_JSON_EXTERN(AgentProfileBlocker);

struct SubagentState {
  std::string ID;
  std::string SessionID;
  std::string RootRunID;
  std::string Agent;
  std::string Task;
  std::string Status;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  std::string Result;
  bool IsError = false;
  std::string Outcome;  // SubagentOutcome

  friend bool operator==(const SubagentState&, const SubagentState&) = default;
};
QUELT_JSON_RECORD(SubagentState, (ID, "id"), (SessionID, "session_id"), (RootRunID, "root_run_id"),
                  (Agent, "agent"), (Task, "task"), (Status, "status"), (StartedAt, "started_at"),
                  (FinishedAt, "finished_at", kOmitEmpty), (Result, "result", kOmitEmpty),
                  (IsError, "is_error", kOmitEmpty), (Outcome, "outcome", kOmitEmpty));
QUELT_JSON_EXTERN(SubagentState);

// The one-time import of an older installation's history; `Pending` while it runs.
struct LegacyHistoryState {
  bool Pending = false;
  std::string Error;

  friend bool operator==(const LegacyHistoryState&, const LegacyHistoryState&) = default;
};
QUELT_JSON_RECORD(LegacyHistoryState, (Pending, "pending"), (Error, "error", kOmitEmpty));
QUELT_JSON_EXTERN(LegacyHistoryState);

// A paper a chat message is about. `Source` is where the paper lives (ExecutionTarget: empty,
// "local" or "cloud"); `UploadConsent` allows a copy of a local paper to be uploaded for this
// conversation.
struct ChatLiteratureContext {
  std::string PaperID;
  std::string Title;
  std::string Source;
  std::string Username;
  std::string AccountID;
  bool UploadConsent = false;

  friend bool operator==(const ChatLiteratureContext&, const ChatLiteratureContext&) = default;
};
QUELT_JSON_RECORD(ChatLiteratureContext, (PaperID, "paper_id"), (Title, "title"),
                  (Source, "source", kOmitEmpty), (Username, "username", kOmitEmpty),
                  (AccountID, "account_id", kOmitEmpty),
                  (UploadConsent, "upload_consent", kOmitEmpty));
QUELT_JSON_EXTERN(ChatLiteratureContext);

// The JSON body of the app server's chat request, from which it builds a user turn. Every field
// has a JSON key, so encoding and decoding again copies a request completely. "message",
// "session_id" and "model" are always written.
struct ChatRequest {
  std::string CollaborationMode;
  std::string AgentProfile;
  std::string Language;
  bool RetryQuota = false;
  // References to attachments kept on another executor.
  std::vector<conversation::Reference> AttachmentReferences;
  std::string OpID;  // operation id chosen by the client
  std::string ContextHead;
  std::string ExecutionTarget;
  std::optional<ConversationConsent> CloudConsent;  // consent for a move to the cloud
  std::string Message;
  std::string SessionID;
  std::string SessionTitle;
  std::optional<ChatLiteratureContext> LiteratureContext;
  bool ModelIfEmpty = false;
  std::string Model;
  std::string ReasoningEffort;
  std::vector<Attachment> Attachments;
  std::vector<CapabilitySelection> CapabilitySelections;
  std::string RenderedMarkdown;
  std::optional<int64_t> EditUserMessageIndex;
  std::optional<int64_t> EditUserMessageFromEnd;
  bool GoalMode = false;
  std::string PermissionMode;

  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};
QUELT_JSON_RECORD(ChatRequest, (CollaborationMode, "collaboration_mode", kOmitEmpty),
                  (AgentProfile, "agent_profile", kOmitEmpty), (Language, "language", kOmitEmpty),
                  (RetryQuota, "retry_quota", kOmitEmpty),
                  (AttachmentReferences, "attachment_references", kOmitEmpty),
                  (OpID, "op_id", kOmitEmpty), (ContextHead, "context_head", kOmitEmpty),
                  (ExecutionTarget, "execution_target", kOmitEmpty),
                  (CloudConsent, "cloud_consent", kOmitEmpty), (Message, "message"),
                  (SessionID, "session_id"), (SessionTitle, "session_title", kOmitEmpty),
                  (LiteratureContext, "literature_context", kOmitEmpty),
                  (ModelIfEmpty, "model_if_empty", kOmitEmpty), (Model, "model"),
                  (ReasoningEffort, "reasoning_effort", kOmitEmpty),
                  (Attachments, "attachments", kOmitEmpty),
                  (CapabilitySelections, "capability_selections", kOmitEmpty),
                  (RenderedMarkdown, "rendered_markdown", kOmitEmpty),
                  (EditUserMessageIndex, "edit_user_message_index", kOmitEmpty),
                  (EditUserMessageFromEnd, "edit_user_message_from_end", kOmitEmpty),
                  (GoalMode, "goal_mode", kOmitEmpty),
                  (PermissionMode, "permission_mode", kOmitEmpty));
QUELT_JSON_EXTERN(ChatRequest);

}  // namespace quelt::protocol
