// The events the agent emits while it runs turns and serves conversation operations: streamed
// text and reasoning, status lines, tool and sub-agent progress, background commands, approval
// and question requests, and the answers to the conversation operations.
//
// Every record carries `ID`, the id of the operation it answers or belongs to, stamped by the
// agent with SetEventID; it is left out of the JSON when empty, except where a record says
// otherwise. Members without kOmitEmpty are always written, an unset list, object or optional
// value then as null. Records are written with MarshalEvent (their members and "type", sorted).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/conversation_records.h"
#include "protocol/protocol.h"
#include "protocol/provider_records.h"
#include "protocol/run_records.h"
#include "protocol/translation.h"
#include "protocol/workflow_draft.h"

namespace quelt::protocol {

// --- Streamed text and status -------------------------------------------------------------------

// "agent_message_delta": a piece of the assistant's streamed answer.
struct EventAgentMessageDelta : Event {
  std::string ID;
  std::string Delta;
};
QUELT_JSON_RECORD(EventAgentMessageDelta, (ID, "id", kOmitEmpty), (Delta, "delta"));
QUELT_JSON_EXTERN(EventAgentMessageDelta);

// "agent_message": a whole assistant message.
struct EventAgentMessage : Event {
  std::string ID;
  std::string Text;
};
QUELT_JSON_RECORD(EventAgentMessage, (ID, "id", kOmitEmpty), (Text, "text"));
QUELT_JSON_EXTERN(EventAgentMessage);

// "agent_reasoning_delta": a piece of streamed reasoning.
struct EventAgentReasoningDelta : Event {
  std::string ID;
  std::string Delta;
};
QUELT_JSON_RECORD(EventAgentReasoningDelta, (ID, "id", kOmitEmpty), (Delta, "delta"));
QUELT_JSON_EXTERN(EventAgentReasoningDelta);

// "agent_reasoning": a whole reasoning text.
struct EventAgentReasoning : Event {
  std::string ID;
  std::string Text;
};
QUELT_JSON_RECORD(EventAgentReasoning, (ID, "id", kOmitEmpty), (Text, "text"));
QUELT_JSON_EXTERN(EventAgentReasoning);

// "agent_status": a transient status line (retries, waits); `Clear` removes it. The kinds are
// those of the components that emit them.
struct EventAgentStatus : Event {
  std::string ID;
  std::string Kind;
  std::string Message;
  int64_t Attempt = 0;
  int64_t MaxAttempts = 0;
  bool Clear = false;
};
QUELT_JSON_RECORD(EventAgentStatus, (ID, "id", kOmitEmpty), (Kind, "kind", kOmitEmpty),
                  (Message, "message"), (Attempt, "attempt", kOmitEmpty),
                  (MaxAttempts, "max_attempts", kOmitEmpty), (Clear, "clear", kOmitEmpty));
QUELT_JSON_EXTERN(EventAgentStatus);

// "context_usage_updated": new token and context usage.
struct EventContextUsageUpdated : Event {
  std::string ID;
  std::optional<protocol::Usage> Usage;
};
QUELT_JSON_RECORD(EventContextUsageUpdated, (ID, "id", kOmitEmpty), (Usage, "usage", kOmitEmpty));
QUELT_JSON_EXTERN(EventContextUsageUpdated);

// "context_compaction": the context is being or was compacted.
struct EventContextCompaction : Event {
  std::string ID;
  std::string Message;
};
QUELT_JSON_RECORD(EventContextCompaction, (ID, "id", kOmitEmpty), (Message, "message", kOmitEmpty));
QUELT_JSON_EXTERN(EventContextCompaction);

// "external_session_changed": a session changed outside this front end.
struct EventExternalSessionChanged : Event {
  std::string ID;
  std::string SessionID;
  std::string Text;
};
QUELT_JSON_RECORD(EventExternalSessionChanged, (ID, "id", kOmitEmpty),
                  (SessionID, "session_id", kOmitEmpty), (Text, "text", kOmitEmpty));
QUELT_JSON_EXTERN(EventExternalSessionChanged);

// "turn_complete": the turn ended. `CompletedAt` is epoch milliseconds; `Reason` is "error" after
// a failure, its other values and those of `Outcome` are the turn loop's.
struct EventTurnComplete : Event {
  std::string ID;
  int64_t CompletedAt = 0;
  std::string Reason;
  std::string Outcome;
  std::string ProviderStopReason;
  std::string FinalText;
  std::optional<protocol::Usage> Usage;
};
QUELT_JSON_RECORD(EventTurnComplete, (ID, "id", kOmitEmpty),
                  (CompletedAt, "completed_at", kOmitEmpty), (Reason, "reason", kOmitEmpty),
                  (Outcome, "outcome", kOmitEmpty),
                  (ProviderStopReason, "provider_stop_reason", kOmitEmpty),
                  (FinalText, "final_text", kOmitEmpty), (Usage, "usage", kOmitEmpty));
QUELT_JSON_EXTERN(EventTurnComplete);

// "steer_ack": the answer to "steer". `Folded` is always written: a refusal says false.
struct EventSteerAck : Event {
  std::string ID;
  std::string RunID;
  std::string InstanceID;
  std::string Status;
  std::string Code;
  bool Folded = false;
  bool Visible = false;
  std::string ClientMessageID;
};
QUELT_JSON_RECORD(EventSteerAck, (ID, "id", kOmitEmpty), (RunID, "run_id", kOmitEmpty),
                  (InstanceID, "instance_id", kOmitEmpty), (Status, "status", kOmitEmpty),
                  (Code, "code", kOmitEmpty), (Folded, "folded"), (Visible, "visible", kOmitEmpty),
                  (ClientMessageID, "client_message_id", kOmitEmpty));
QUELT_JSON_EXTERN(EventSteerAck);

// "steer_applied": a steering message was folded into the running turn.
struct EventSteerApplied : Event {
  std::string ID;
  std::string Text;
  std::vector<Attachment> Attachments;
  std::string ClientMessageID;
};
QUELT_JSON_RECORD(EventSteerApplied, (ID, "id", kOmitEmpty), (Text, "text", kOmitEmpty),
                  (Attachments, "attachments", kOmitEmpty),
                  (ClientMessageID, "client_message_id", kOmitEmpty));
QUELT_JSON_EXTERN(EventSteerApplied);

// "error": a failure. `Code` is machine-readable (snake_case), `Message` the text for the user;
// `ProviderRevision` is the provider settings revision the failure belongs to, `ProfileBlockers`
// what blocked an agent profile switch.
struct EventError : Event {
  std::string ID;
  std::string Code;
  std::string Message;
  std::optional<uint64_t> ProviderRevision;
  std::vector<AgentProfileBlocker> ProfileBlockers;
};
QUELT_JSON_RECORD(EventError, (ID, "id", kOmitEmpty), (Code, "code", kOmitEmpty),
                  (Message, "message"), (ProviderRevision, "provider_revision", kOmitEmpty),
                  (ProfileBlockers, "profile_blockers", kOmitEmpty));
QUELT_JSON_EXTERN(EventError);

// --- Tool calls ---------------------------------------------------------------------------------

// "tool_call_begin": a tool call starts; `Input` is the call's argument JSON as text.
struct EventToolCallBegin : Event {
  std::string ID;
  std::string CallID;
  std::string Name;
  std::string Input;
};
QUELT_JSON_RECORD(EventToolCallBegin, (ID, "id", kOmitEmpty), (CallID, "call_id"), (Name, "name"),
                  (Input, "input"));
QUELT_JSON_EXTERN(EventToolCallBegin);

// "tool_call_end": a tool call ended.
struct EventToolCallEnd : Event {
  std::string ID;
  std::string CallID;
  std::string Name;
  std::string Output;
  bool IsError = false;
};
QUELT_JSON_RECORD(EventToolCallEnd, (ID, "id", kOmitEmpty), (CallID, "call_id"),
                  (Name, "name", kOmitEmpty), (Output, "output"),
                  (IsError, "is_error", kOmitEmpty));
QUELT_JSON_EXTERN(EventToolCallEnd);

// "tool_call_output_delta": streamed output of a running tool call.
struct EventToolCallOutputDelta : Event {
  std::string ID;
  std::string CallID;
  std::string Delta;
};
QUELT_JSON_RECORD(EventToolCallOutputDelta, (ID, "id", kOmitEmpty), (CallID, "call_id"),
                  (Delta, "delta"));
QUELT_JSON_EXTERN(EventToolCallOutputDelta);

// --- Sub-agents ---------------------------------------------------------------------------------
// `SubagentID` names the sub-agent run, `Agent` its agent name; `ID` is the operation id as
// everywhere else, though not the first member.

// "subagent_begin": a sub-agent starts; `ParentCallID` is the tool call that started it.
struct EventSubagentBegin : Event {
  std::string SubagentID;
  std::string ParentCallID;
  std::string ID;
  std::string Agent;
  std::string Task;
};
QUELT_JSON_RECORD(EventSubagentBegin, (SubagentID, "subagent_id", kOmitEmpty),
                  (ParentCallID, "parent_call_id", kOmitEmpty), (ID, "id", kOmitEmpty),
                  (Agent, "agent"), (Task, "task"));
QUELT_JSON_EXTERN(EventSubagentBegin);

// "subagent_delta": streamed text of a sub-agent.
struct EventSubagentDelta : Event {
  std::string SubagentID;
  std::string ID;
  std::string Agent;
  std::string Delta;
};
QUELT_JSON_RECORD(EventSubagentDelta, (SubagentID, "subagent_id", kOmitEmpty),
                  (ID, "id", kOmitEmpty), (Agent, "agent"), (Delta, "delta"));
QUELT_JSON_EXTERN(EventSubagentDelta);

// "subagent_tool_call_begin": a sub-agent's tool call starts.
struct EventSubagentToolCallBegin : Event {
  std::string SubagentID;
  std::string ID;
  std::string Agent;
  std::string CallID;
  std::string Name;
  std::string Input;
};
QUELT_JSON_RECORD(EventSubagentToolCallBegin, (SubagentID, "subagent_id", kOmitEmpty),
                  (ID, "id", kOmitEmpty), (Agent, "agent"), (CallID, "call_id"), (Name, "name"),
                  (Input, "input"));
QUELT_JSON_EXTERN(EventSubagentToolCallBegin);

// "subagent_tool_call_end": a sub-agent's tool call ended.
struct EventSubagentToolCallEnd : Event {
  std::string SubagentID;
  std::string ID;
  std::string Agent;
  std::string CallID;
  std::string Name;
  std::string Output;
  bool IsError = false;
};
QUELT_JSON_RECORD(EventSubagentToolCallEnd, (SubagentID, "subagent_id", kOmitEmpty),
                  (ID, "id", kOmitEmpty), (Agent, "agent"), (CallID, "call_id"),
                  (Name, "name", kOmitEmpty), (Output, "output"),
                  (IsError, "is_error", kOmitEmpty));
QUELT_JSON_EXTERN(EventSubagentToolCallEnd);

// "subagent_end": a sub-agent ended.
struct EventSubagentEnd : Event {
  std::string SubagentID;
  std::string ID;
  std::string Agent;
  std::string Result;
  bool IsError = false;
  std::string Outcome;
};
QUELT_JSON_RECORD(EventSubagentEnd, (SubagentID, "subagent_id", kOmitEmpty), (ID, "id", kOmitEmpty),
                  (Agent, "agent"), (Result, "result", kOmitEmpty),
                  (IsError, "is_error", kOmitEmpty), (Outcome, "outcome", kOmitEmpty));
QUELT_JSON_EXTERN(EventSubagentEnd);

// "subagents_snapshot": the sub-agent runs of a session, the answer to "list_subagents".
struct EventSubagentsSnapshot : Event {
  std::string ID;
  std::vector<SubagentState> Runs;
};
QUELT_JSON_RECORD(EventSubagentsSnapshot, (ID, "id", kOmitEmpty), (Runs, "runs"));
QUELT_JSON_EXTERN(EventSubagentsSnapshot);

// --- Task list and edited files -----------------------------------------------------------------

// "task_snapshot": the agent's task list.
struct EventTaskSnapshot : Event {
  std::string ID;
  std::vector<TaskItem> Tasks;
};
QUELT_JSON_RECORD(EventTaskSnapshot, (ID, "id", kOmitEmpty), (Tasks, "tasks"));
QUELT_JSON_EXTERN(EventTaskSnapshot);

// "edited_files": files changed by the turn.
struct EventEditedFiles : Event {
  std::string ID;
  std::vector<EditedFile> Files;
};
QUELT_JSON_RECORD(EventEditedFiles, (ID, "id", kOmitEmpty), (Files, "files"));
QUELT_JSON_EXTERN(EventEditedFiles);

// --- Background commands ------------------------------------------------------------------------

// "bg_task_started": a background command started. Times are epoch milliseconds.
struct EventBgTaskStarted : Event {
  std::string ID;
  std::string TaskID;
  std::string Command;
  int64_t PID = 0;
  std::string CWD;
  std::string LogPath;
  int64_t StartedAt = 0;
  std::string OriginatingSession;
  std::string OwnerID;
  std::string AgentName;
  std::string AgentType;
  int64_t AgentDepth = 0;
  bool OwnerDetached = false;
};
QUELT_JSON_RECORD(EventBgTaskStarted, (ID, "id", kOmitEmpty), (TaskID, "task_id"),
                  (Command, "command"), (PID, "pid"), (CWD, "cwd", kOmitEmpty),
                  (LogPath, "log_path", kOmitEmpty), (StartedAt, "started_at"),
                  (OriginatingSession, "originating_session", kOmitEmpty),
                  (OwnerID, "owner_id", kOmitEmpty), (AgentName, "agent_name", kOmitEmpty),
                  (AgentType, "agent_type", kOmitEmpty), (AgentDepth, "agent_depth", kOmitEmpty),
                  (OwnerDetached, "owner_detached", kOmitEmpty));
QUELT_JSON_EXTERN(EventBgTaskStarted);

// "bg_task_output": output of a background command.
struct EventBgTaskOutput : Event {
  std::string ID;
  std::string TaskID;
  std::string Delta;
};
QUELT_JSON_RECORD(EventBgTaskOutput, (ID, "id", kOmitEmpty), (TaskID, "task_id"), (Delta, "delta"));
QUELT_JSON_EXTERN(EventBgTaskOutput);

// "bg_task_state_change": a background command changed state. "exit_code" is always written, 0
// included; "finished_at" only once the command has finished.
struct EventBgTaskStateChange : Event {
  std::string ID;
  std::string TaskID;
  std::string Status;
  int64_t ExitCode = 0;
  std::optional<int64_t> FinishedAt;
  std::string Error;
  bool Detached = false;
};
QUELT_JSON_RECORD(EventBgTaskStateChange, (ID, "id", kOmitEmpty), (TaskID, "task_id"),
                  (Status, "status"), (ExitCode, "exit_code"),
                  (FinishedAt, "finished_at", kOmitEmpty), (Error, "error", kOmitEmpty),
                  (Detached, "detached", kOmitEmpty));
QUELT_JSON_EXTERN(EventBgTaskStateChange);

// --- Approvals ----------------------------------------------------------------------------------

// "tool_approval_request": a tool call waits for the user's approval. `CallID` is the id of the
// waiting interaction, `ToolCallID` the model's own id of the call.
struct EventToolApprovalRequest : Event {
  std::string ID;
  std::string CallID;
  std::string BatchID;
  int64_t BatchSize = 0;
  std::string ToolCallID;
  std::string ToolName;
  std::string Args;
  std::string ResponseToken;
};
QUELT_JSON_RECORD(EventToolApprovalRequest, (ID, "id", kOmitEmpty), (CallID, "call_id"),
                  (BatchID, "batch_id", kOmitEmpty), (BatchSize, "batch_size", kOmitEmpty),
                  (ToolCallID, "tool_call_id", kOmitEmpty), (ToolName, "tool_name"), (Args, "args"),
                  (ResponseToken, "response_token", kOmitEmpty));
QUELT_JSON_EXTERN(EventToolApprovalRequest);

// "ask_user_request": the agent asks the user questions. `ExpiresAtMS` is epoch milliseconds.
// `LiveOnly` never leaves the process: the request is valid only while its waiter lives, so it
// must not be offered again after a restart (the cloud-computer upgrade question).
struct EventAskUserRequest : Event {
  std::string ID;
  std::string CallID;
  std::string ToolCallID;
  std::vector<AskUserQuestion> Questions;
  std::string ResponseToken;
  int64_t ExpiresAtMS = 0;
  bool LiveOnly = false;
};
QUELT_JSON_RECORD(EventAskUserRequest, (ID, "id", kOmitEmpty), (CallID, "call_id"),
                  (ToolCallID, "tool_call_id", kOmitEmpty), (Questions, "questions"),
                  (ResponseToken, "response_token", kOmitEmpty),
                  (ExpiresAtMS, "expires_at_ms", kOmitEmpty), (LiveOnly, kInProcessOnly));
QUELT_JSON_EXTERN(EventAskUserRequest);

// --- Runs ---------------------------------------------------------------------------------------

// "run_state": the durable state of a run, the answer to "get_run_state". The values of
// `Disposition` are the run control component's.
struct EventRunState : Event {
  std::string ID;
  RunState Run;
  std::string Disposition;
};
QUELT_JSON_RECORD(EventRunState, (ID, "id", kOmitEmpty), (Run, "run"),
                  (Disposition, "disposition", kOmitEmpty));
QUELT_JSON_EXTERN(EventRunState);

// "run_interaction": the answer to "commit_run_interaction".
struct EventRunInteraction : Event {
  std::string ID;
  RunInteractionResult Result;
};
QUELT_JSON_RECORD(EventRunInteraction, (ID, "id", kOmitEmpty), (Result, "result"));
QUELT_JSON_EXTERN(EventRunInteraction);

// --- Answers to conversation operations ---------------------------------------------------------

// "session_list_update": the session list, the answer to "list_sessions".
struct EventSessionListUpdate : Event {
  std::string ID;
  std::vector<Session> Sessions;
};
QUELT_JSON_RECORD(EventSessionListUpdate, (ID, "id", kOmitEmpty), (Sessions, "sessions"));
QUELT_JSON_EXTERN(EventSessionListUpdate);

// "session_forked": the answer to "fork_session". `Messages` are the new session's messages in
// the message form of the conversation store, each kept as the JSON it was given as.
struct EventSessionForked : Event {
  std::string ID;
  std::string SourceSessionID;
  struct Session Session;
  std::vector<json::RawMessage> Messages;
};
QUELT_JSON_RECORD(EventSessionForked, (ID, "id", kOmitEmpty),
                  (SourceSessionID, "source_session_id"), (Session, "session"),
                  (Messages, "messages"));
QUELT_JSON_EXTERN(EventSessionForked);

// "messages_snapshot": the answer to "get_messages": a window of a session's messages (in the
// message form of the conversation store, kept as given), or only its outline in `Routes`.
struct EventMessagesSnapshot : Event {
  std::string ID;
  std::string SessionID;
  std::vector<json::RawMessage> Messages;
  std::optional<protocol::Usage> Usage;
  std::optional<MessageWindowInfo> Window;
  std::vector<MessageRoute> Routes;
};
QUELT_JSON_RECORD(EventMessagesSnapshot, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (Messages, "messages"), (Usage, "usage", kOmitEmpty),
                  (Window, "window", kOmitEmpty), (Routes, "routes", kOmitEmpty));
QUELT_JSON_EXTERN(EventMessagesSnapshot);

// "session_goal_update": a session's goal, the answer to the goal operations; "goal" is null when
// the session has none.
struct EventSessionGoalUpdate : Event {
  std::string ID;
  std::string SessionID;
  std::optional<SessionGoal> Goal;
};
QUELT_JSON_RECORD(EventSessionGoalUpdate, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (Goal, "goal"));
QUELT_JSON_EXTERN(EventSessionGoalUpdate);

// "session_metadata": a session's metadata document as stored, after a change or on request.
struct EventSessionMetadata : Event {
  std::string ID;
  std::string SessionID;
  std::string MutationID;
  uint64_t CommittedRevision = 0;
  json::RawMessage Metadata;
};
QUELT_JSON_RECORD(EventSessionMetadata, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (MutationID, "mutation_id", kOmitEmpty),
                  (CommittedRevision, "committed_revision", kOmitEmpty), (Metadata, "metadata"));
QUELT_JSON_EXTERN(EventSessionMetadata);

// "session_workflow": a session's workflow draft, the answer to "session_workflow"; "workflow"
// is null when the session has no draft.
struct EventSessionWorkflow : Event {
  std::string ID;
  std::string SessionID;
  std::optional<SessionWorkflowDraft> Workflow;
};
QUELT_JSON_RECORD(EventSessionWorkflow, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (Workflow, "workflow"));
QUELT_JSON_EXTERN(EventSessionWorkflow);

// "session_compacted": the answer to "compact_session".
struct EventSessionCompacted : Event {
  std::string ID;
  std::string SessionID;
  bool Compacted = false;
  int64_t TokensBefore = 0;
  int64_t TokensAfter = 0;
};
QUELT_JSON_RECORD(EventSessionCompacted, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (Compacted, "compacted"), (TokensBefore, "tokens_before"),
                  (TokensAfter, "tokens_after"));
QUELT_JSON_EXTERN(EventSessionCompacted);

// "collaboration_mode": a session's collaboration mode changed.
struct EventCollaborationMode : Event {
  std::string ID;
  std::string SessionID;
  std::string Mode;
};
QUELT_JSON_RECORD(EventCollaborationMode, (ID, "id", kOmitEmpty), (SessionID, "session_id"),
                  (Mode, "collaboration_mode"));
QUELT_JSON_EXTERN(EventCollaborationMode);

// "legacy_history": the state of the one-time import of an older installation's history.
struct EventLegacyHistory : Event {
  std::string ID;
  LegacyHistoryState State;
};
QUELT_JSON_RECORD(EventLegacyHistory, (ID, "id", kOmitEmpty), (State, "state"));
QUELT_JSON_EXTERN(EventLegacyHistory);

// "agent_profile_switch_check": the answer to "check_agent_profile_switch"; no blockers means
// the switch may proceed. The id is always written: the answer is awaited by its id.
struct EventAgentProfileSwitchCheck : Event {
  std::string ID;
  std::vector<AgentProfileBlocker> Blockers;
};
QUELT_JSON_RECORD(EventAgentProfileSwitchCheck, (ID, "id"),
                  (Blockers, "profile_blockers", kOmitEmpty));
QUELT_JSON_EXTERN(EventAgentProfileSwitchCheck);

// "agent_profile_changed": the agent profile changed; `Profile` is the new profile's name.
struct EventAgentProfileChanged : Event {
  std::string ID;
  std::string Profile;
};
QUELT_JSON_RECORD(EventAgentProfileChanged, (ID, "id", kOmitEmpty), (Profile, "profile"));
QUELT_JSON_EXTERN(EventAgentProfileChanged);

// "model_selection_resolved": the answer to "resolve_model_selection".
struct EventModelSelectionResolved : Event {
  std::string ID;
  ModelSelectionResolution Selection;
};
QUELT_JSON_RECORD(EventModelSelectionResolved, (ID, "id", kOmitEmpty), (Selection, "selection"));
QUELT_JSON_EXTERN(EventModelSelectionResolved);

// "model_catalog": the model catalogue view, the answer to "get_model_catalog".
struct EventModelCatalog : Event {
  std::string ID;
  CatalogView Catalog;
};
QUELT_JSON_RECORD(EventModelCatalog, (ID, "id", kOmitEmpty), (Catalog, "catalog"));
QUELT_JSON_EXTERN(EventModelCatalog);

// "model_catalog_changed": the catalogue changed and front ends should ask again. It answers no
// operation, so it has no id.
struct EventModelCatalogChanged : Event {};
QUELT_JSON_RECORD(EventModelCatalogChanged, );
QUELT_JSON_EXTERN(EventModelCatalogChanged);

// --- Reserved: registered under their tags, emitted by nothing ----------------------------------

struct EventExecApprovalRequest : Event {
  std::string ID;
  std::string CallID;
  std::vector<std::string> Command;
  std::string Cwd;
  std::string RiskLevel;
};
QUELT_JSON_RECORD(EventExecApprovalRequest, (ID, "id", kOmitEmpty), (CallID, "call_id"),
                  (Command, "command"), (Cwd, "cwd", kOmitEmpty),
                  (RiskLevel, "risk_level", kOmitEmpty));
QUELT_JSON_EXTERN(EventExecApprovalRequest);

struct EventApplyPatchApprovalRequest : Event {
  std::string ID;
  std::string CallID;
  std::string PatchSummary;
  std::vector<std::string> Files;
};
QUELT_JSON_RECORD(EventApplyPatchApprovalRequest, (ID, "id", kOmitEmpty), (CallID, "call_id"),
                  (PatchSummary, "patch_summary"), (Files, "files"));
QUELT_JSON_EXTERN(EventApplyPatchApprovalRequest);

namespace internal {

// One row of a start-up table: a tag and the record kind registered under it.
struct EventKind {
  std::string_view tag;
  // Registered so that the tag is known, but nothing in the system emits it.
  bool reserved = false;
  void (*add)(std::string_view tag) = nullptr;
  std::unique_ptr<Event> (*make)() = nullptr;
};

template <class T>
constexpr EventKind EventKindOf(std::string_view tag, bool reserved = false) {
  return EventKind{tag, reserved, &registerEvent<T>, &newRecord<T, Event>};
}

// The kinds registerTurnEvents adds, one row per record.
std::span<const EventKind> turnEventKinds();

}  // namespace internal
}  // namespace quelt::protocol
