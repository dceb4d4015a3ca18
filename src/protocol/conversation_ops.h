// The operations that drive conversations: user turns and their control (interrupt, steer), the
// session life cycle (create, fork, delete, list, messages, goals, metadata, compaction, workflow
// drafts, sub-agents, legacy history), run interactions, the agent profile switch and model
// selection. A front end builds one, gives it a fresh id and submits it to the agent.
//
// Operations have no envelope: where one is written as JSON it is the record's own JSON, members
// in declaration order, a member without kOmitEmpty always written (an unset list, object or
// optional value as null). Fields marked in-process only travel with the record inside the
// process and are never written or read.
//
// The reserved operations at the end are registered with their tags, but nothing submits or
// handles them: approvals and answers travel as OpCommitRunInteraction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/conversation_records.h"
#include "protocol/protocol.h"
#include "protocol/run_records.h"
#include "protocol/translation.h"
#include "protocol/workflow_draft.h"

namespace quelt::protocol {

// "user_turn": a user message that starts a turn in a session, or edits an earlier user message
// and restarts from it. `Params` holds free-form turn parameters ("bg_wake": true marks a
// background wake turn, which never runs with a quota-retry permit).
struct OpUserTurn : Op {
  std::string CollaborationMode;  // "default" or "plan"
  std::string ContextHead;        // head of the conversation replica the submitter saw
  // The message revision the submitter expects; in-process only.
  std::optional<uint64_t> ExpectedMessageRevision;
  bool ModelIfEmpty = false;  // apply `Model` only when the session has no model yet
  bool RetryQuota = false;
  // Set by the app server of a runtime serving an SSH host; selects that runtime's model policy.
  // In-process only.
  bool SSHModelPolicy = false;
  std::string ID;
  std::string SessionID;
  std::string Text;
  std::string Language;
  std::string Model;  // a model id or "auto"
  std::string ReasoningEffort;
  std::string PermissionMode;  // "full", "readonly" or "confirm"
  std::vector<Attachment> Attachments;
  // Skills, MCP servers or plugins chosen for this turn.
  std::vector<CapabilitySelection> CapabilitySelections;
  std::string RenderedMarkdown;  // the message as the front end rendered it, kept for display
  std::optional<int64_t> EditUserMessageIndex;
  std::optional<int64_t> EditUserMessageFromEnd;
  bool GoalMode = false;
  bool RequireExistingWorkspace = false;
  std::string WorkspaceOverride;
  std::string Channel;
  std::string ChatID;
  std::string UserID;
  std::string PeerKind;
  std::map<std::string, json::RawMessage> Params;
};
QUELT_JSON_RECORD(
    OpUserTurn, (CollaborationMode, "collaboration_mode", kOmitEmpty),
    (ContextHead, "context_head", kOmitEmpty), (ExpectedMessageRevision, kInProcessOnly),
    (ModelIfEmpty, "model_if_empty", kOmitEmpty), (RetryQuota, "retry_quota", kOmitEmpty),
    (SSHModelPolicy, kInProcessOnly), (ID, "id"), (SessionID, "session_id"), (Text, "text"),
    (Language, "language", kOmitEmpty), (Model, "model", kOmitEmpty),
    (ReasoningEffort, "reasoning_effort", kOmitEmpty),
    (PermissionMode, "permission_mode", kOmitEmpty), (Attachments, "attachments", kOmitEmpty),
    (CapabilitySelections, "capability_selections", kOmitEmpty),
    (RenderedMarkdown, "rendered_markdown", kOmitEmpty),
    (EditUserMessageIndex, "edit_user_message_index", kOmitEmpty),
    (EditUserMessageFromEnd, "edit_user_message_from_end", kOmitEmpty),
    (GoalMode, "goal_mode", kOmitEmpty),
    (RequireExistingWorkspace, "require_existing_workspace", kOmitEmpty),
    (WorkspaceOverride, "workspace_override", kOmitEmpty), (Channel, "channel", kOmitEmpty),
    (ChatID, "chat_id", kOmitEmpty), (UserID, "user_id", kOmitEmpty),
    (PeerKind, "peer_kind", kOmitEmpty), (Params, "params", kOmitEmpty));
QUELT_JSON_EXTERN(OpUserTurn);

// "interrupt": stop the running turn of a session. `Source` and `Reason` are free text for logs.
struct OpInterrupt : Op {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string Source;
  std::string Reason;
};
QUELT_JSON_RECORD(OpInterrupt, (ID, "id"), (SessionID, "session_id"), (RunID, "run_id"),
                  (Source, "source", kOmitEmpty), (Reason, "reason", kOmitEmpty));
QUELT_JSON_EXTERN(OpInterrupt);

// "steer": a message folded into a running turn, or with `QueryOnly` only the question whether
// steering is possible now (nothing is folded).
struct OpSteer : Op {
  std::string ID;
  std::string SessionID;
  std::string RunID;       // run the message is meant for
  std::string InstanceID;  // runtime instance the submitter addressed
  bool QueryOnly = false;
  std::string Text;
  std::vector<Attachment> Attachments;
  std::vector<CapabilitySelection> CapabilitySelections;
  std::string RenderedMarkdown;
  bool Visible = false;         // show the folded message in the transcript
  std::string ClientMessageID;  // the front end's id, echoed in the acknowledgement
  std::string Channel;
  std::string ChatID;
};
QUELT_JSON_RECORD(OpSteer, (ID, "id"), (SessionID, "session_id"), (RunID, "run_id", kOmitEmpty),
                  (InstanceID, "instance_id", kOmitEmpty), (QueryOnly, "query_only", kOmitEmpty),
                  (Text, "text"), (Attachments, "attachments", kOmitEmpty),
                  (CapabilitySelections, "capability_selections", kOmitEmpty),
                  (RenderedMarkdown, "rendered_markdown", kOmitEmpty),
                  (Visible, "visible", kOmitEmpty),
                  (ClientMessageID, "client_message_id", kOmitEmpty),
                  (Channel, "channel", kOmitEmpty), (ChatID, "chat_id", kOmitEmpty));
QUELT_JSON_EXTERN(OpSteer);

// "create_session": a new session, in `ProjectID` when set, started from `Workflow` when set.
struct OpCreateSession : Op {
  std::string ID;
  std::string ProjectID;
  std::optional<WorkflowDraftImport> Workflow;
};
QUELT_JSON_RECORD(OpCreateSession, (ID, "id"), (ProjectID, "project_id", kOmitEmpty),
                  (Workflow, "workflow", kOmitEmpty));
QUELT_JSON_EXTERN(OpCreateSession);

// "fork_session": a new session with the messages of the source up to one cut point; exactly one
// way of naming the cut point is used. `BeforeUserMessageIndex` is always written, also as 0.
struct OpForkSession : Op {
  std::string ID;
  std::string SourceSessionID;
  std::string NewSessionID;  // empty: the agent chooses
  int64_t BeforeUserMessageIndex = 0;
  std::optional<int64_t> BeforeUserMessageFromEnd;
  std::optional<int64_t> AfterAssistantMessageIndex;
  std::optional<int64_t> AfterUserTurnFromEnd;
  std::string Title;
};
QUELT_JSON_RECORD(OpForkSession, (ID, "id"), (SourceSessionID, "source_session_id"),
                  (NewSessionID, "new_session_id", kOmitEmpty),
                  (BeforeUserMessageIndex, "before_user_message_index"),
                  (BeforeUserMessageFromEnd, "before_user_message_from_end", kOmitEmpty),
                  (AfterAssistantMessageIndex, "after_assistant_message_index", kOmitEmpty),
                  (AfterUserTurnFromEnd, "after_user_turn_from_end", kOmitEmpty),
                  (Title, "title", kOmitEmpty));
QUELT_JSON_EXTERN(OpForkSession);

// "delete_session".
struct OpDeleteSession : Op {
  std::string ID;
  std::string SessionID;
};
QUELT_JSON_RECORD(OpDeleteSession, (ID, "id"), (SessionID, "session_id"));
QUELT_JSON_EXTERN(OpDeleteSession);

// "list_sessions": the session list, only of `ProjectID` when it is set.
struct OpListSessions : Op {
  std::string ID;
  std::string ProjectID;
};
QUELT_JSON_RECORD(OpListSessions, (ID, "id"), (ProjectID, "project_id", kOmitEmpty));
QUELT_JSON_EXTERN(OpListSessions);

// "get_messages": a window of a session's messages (all of them without `Window`), or with
// `RoutesOnly` only their outline.
struct OpGetMessages : Op {
  std::string ID;
  std::string SessionID;
  std::optional<MessageWindowRequest> Window;
  bool RoutesOnly = false;
};
QUELT_JSON_RECORD(OpGetMessages, (ID, "id"), (SessionID, "session_id"),
                  (Window, "window", kOmitEmpty), (RoutesOnly, "routes_only", kOmitEmpty));
QUELT_JSON_EXTERN(OpGetMessages);

// "get_session_goal".
struct OpGetSessionGoal : Op {
  std::string ID;
  std::string SessionID;
};
QUELT_JSON_RECORD(OpGetSessionGoal, (ID, "id"), (SessionID, "session_id"));
QUELT_JSON_EXTERN(OpGetSessionGoal);

// "update_session_goal": an absent `Objective` or `TokenBudget`, or an empty `Status`, leaves that
// part of the goal as it is; `ClearTokenBudget` removes the budget, `Clear` the whole goal.
struct OpUpdateSessionGoal : Op {
  std::string ID;
  std::string SessionID;
  std::optional<std::string> Objective;
  std::string Status;
  std::optional<int64_t> TokenBudget;
  bool ClearTokenBudget = false;
  bool Clear = false;
};
QUELT_JSON_RECORD(OpUpdateSessionGoal, (ID, "id"), (SessionID, "session_id"),
                  (Objective, "objective", kOmitEmpty), (Status, "status", kOmitEmpty),
                  (TokenBudget, "token_budget", kOmitEmpty),
                  (ClearTokenBudget, "clear_token_budget", kOmitEmpty),
                  (Clear, "clear", kOmitEmpty));
QUELT_JSON_EXTERN(OpUpdateSessionGoal);

// "compact_session": compact a session's context now.
struct OpCompactSession : Op {
  std::string ID;
  std::string SessionID;
};
QUELT_JSON_RECORD(OpCompactSession, (ID, "id"), (SessionID, "session_id"));
QUELT_JSON_EXTERN(OpCompactSession);

// "get_run_state": the durable state of one run, or of the session's current run when `RunID` is
// empty.
struct OpGetRunState : Op {
  std::string ID;
  std::string SessionID;
  std::string RunID;
};
QUELT_JSON_RECORD(OpGetRunState, (ID, "id"), (SessionID, "session_id"),
                  (RunID, "run_id", kOmitEmpty));
QUELT_JSON_EXTERN(OpGetRunState);

// "commit_run_interaction": commit a user's approval of one call, a batch of approvals, or the
// answers to an ask-user request into the run that waits for them; `Kind` names which. The
// result comes back as "run_interaction". `ReplayOnly` (in-process only) marks a replayed commit.
struct OpCommitRunInteraction : Op {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string Kind;
  std::string CallID;
  std::string BatchID;
  std::optional<bool> Approved;
  std::string ResponseToken;                   // the token the request event carried
  std::map<std::string, std::string> Answers;  // by question
  std::vector<RunBatchApproval> Approvals;
  bool ReplayOnly = false;
};
QUELT_JSON_RECORD(OpCommitRunInteraction, (ID, "id"), (SessionID, "session_id"), (RunID, "run_id"),
                  (Kind, "kind"), (CallID, "call_id", kOmitEmpty),
                  (BatchID, "batch_id", kOmitEmpty), (Approved, "approved", kOmitEmpty),
                  (ResponseToken, "response_token", kOmitEmpty), (Answers, "answers", kOmitEmpty),
                  (Approvals, "approvals", kOmitEmpty), (ReplayOnly, kInProcessOnly));
QUELT_JSON_EXTERN(OpCommitRunInteraction);

// "update_session_metadata": change the fields `Patch` holds. `MutationID` is echoed in
// "session_metadata" so that a repeat is recognised. `SSHModelPolicy` (in-process only) is set by
// the app server of a runtime serving an SSH host.
struct OpUpdateSessionMetadata : Op {
  bool SSHModelPolicy = false;
  std::string ID;
  std::string SessionID;
  std::string MutationID;
  SessionMetadataPatch Patch;
};
QUELT_JSON_RECORD(OpUpdateSessionMetadata, (SSHModelPolicy, kInProcessOnly), (ID, "id"),
                  (SessionID, "session_id"), (MutationID, "mutation_id", kOmitEmpty),
                  (Patch, "patch"));
QUELT_JSON_EXTERN(OpUpdateSessionMetadata);

// "get_session_metadata".
struct OpGetSessionMetadata : Op {
  std::string ID;
  std::string SessionID;
};
QUELT_JSON_RECORD(OpGetSessionMetadata, (ID, "id"), (SessionID, "session_id"));
QUELT_JSON_EXTERN(OpGetSessionMetadata);

// "list_subagents": the sub-agent runs of a session.
struct OpListSubagents : Op {
  std::string ID;
  std::string SessionID;
};
QUELT_JSON_RECORD(OpListSubagents, (ID, "id"), (SessionID, "session_id"));
QUELT_JSON_EXTERN(OpListSubagents);

// "session_workflow": read a session's workflow draft, or with `Draft` replace the one at
// `Revision`. "revision" is always written.
struct OpSessionWorkflow : Op {
  std::string ID;
  std::string SessionID;
  std::optional<WorkflowDraft> Draft;
  uint64_t Revision = 0;
};
QUELT_JSON_RECORD(OpSessionWorkflow, (ID, "id"), (SessionID, "session_id"),
                  (Draft, "draft", kOmitEmpty), (Revision, "revision"));
QUELT_JSON_EXTERN(OpSessionWorkflow);

// "ensure_legacy_history": start the one-time import of an older installation's history.
struct OpEnsureLegacyHistory : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpEnsureLegacyHistory, (ID, "id"));
QUELT_JSON_EXTERN(OpEnsureLegacyHistory);

// "get_legacy_history": the state of that import.
struct OpGetLegacyHistory : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpGetLegacyHistory, (ID, "id"));
QUELT_JSON_EXTERN(OpGetLegacyHistory);

// "check_agent_profile_switch": what blocks switching the agent profile now.
struct OpCheckAgentProfileSwitch : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpCheckAgentProfileSwitch, (ID, "id"));
QUELT_JSON_EXTERN(OpCheckAgentProfileSwitch);

// "switch_agent_profile": switch to the profile named `Profile`.
struct OpSwitchAgentProfile : Op {
  std::string ID;
  std::string Profile;
};
QUELT_JSON_RECORD(OpSwitchAgentProfile, (ID, "id"), (Profile, "profile"));
QUELT_JSON_EXTERN(OpSwitchAgentProfile);

// "resolve_model_selection": resolve a requested model (an id or "auto") and reasoning effort
// against the model catalogue.
struct OpResolveModelSelection : Op {
  std::string ID;
  std::string Model;
  std::string ReasoningEffort;
};
QUELT_JSON_RECORD(OpResolveModelSelection, (ID, "id"), (Model, "model"),
                  (ReasoningEffort, "reasoning_effort"));
QUELT_JSON_EXTERN(OpResolveModelSelection);

// "get_model_catalog": the model catalogue view.
struct OpGetModelCatalog : Op {
  std::string ID;
};
QUELT_JSON_RECORD(OpGetModelCatalog, (ID, "id"));
QUELT_JSON_EXTERN(OpGetModelCatalog);

// Reserved: "tool_approval_response".
struct OpToolApprovalResponse : Op {
  std::string ID;
  std::string CallID;
  bool Approved = false;
  std::string ResponseToken;
};
QUELT_JSON_RECORD(OpToolApprovalResponse, (ID, "id"), (CallID, "call_id"), (Approved, "approved"),
                  (ResponseToken, "response_token", kOmitEmpty));
QUELT_JSON_EXTERN(OpToolApprovalResponse);

// Reserved: "approve_exec".
struct OpApproveExec : Op {
  std::string ID;
  std::string CallID;
  std::string Decision;
};
QUELT_JSON_RECORD(OpApproveExec, (ID, "id"), (CallID, "call_id"), (Decision, "decision"));
QUELT_JSON_EXTERN(OpApproveExec);

// Reserved: "approve_apply_patch".
struct OpApproveApplyPatch : Op {
  std::string ID;
  std::string CallID;
  std::string Decision;
};
QUELT_JSON_RECORD(OpApproveApplyPatch, (ID, "id"), (CallID, "call_id"), (Decision, "decision"));
QUELT_JSON_EXTERN(OpApproveApplyPatch);

// Reserved: "amend_exec_policy".
struct OpAmendExecPolicy : Op {
  std::string ID;
  json::RawMessage PolicyDelta;
};
QUELT_JSON_RECORD(OpAmendExecPolicy, (ID, "id"), (PolicyDelta, "policy_delta"));
QUELT_JSON_EXTERN(OpAmendExecPolicy);

// Reserved: "amend_network_policy".
struct OpAmendNetworkPolicy : Op {
  std::string ID;
  json::RawMessage PolicyDelta;
};
QUELT_JSON_RECORD(OpAmendNetworkPolicy, (ID, "id"), (PolicyDelta, "policy_delta"));
QUELT_JSON_EXTERN(OpAmendNetworkPolicy);

namespace internal {

// One operation kind of a start-up table: its tag, how to register it and how to make a
// zero-valued record of it. `reserved`: registered, but nothing submits or handles it.
struct OpKind {
  std::string_view tag;
  void (*add)(std::string_view tag);
  opFactory make;
  bool reserved = false;
};

template <class T>
constexpr OpKind KindOf(std::string_view tag, bool reserved = false) {
  return OpKind{tag, &registerOp<T>, &newRecord<T, Op>, reserved};
}

// The operation kinds registered by registerConversationOps, in table order.
std::span<const OpKind> ConversationOpKinds();

}  // namespace internal
}  // namespace quelt::protocol
