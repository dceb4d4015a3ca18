// The app server's record of one chat run it follows, the snapshots of the interactions the run
// waits for, and the run origins that decide how a run's events reach clients.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "protocol/conversation_records.h"

namespace quelt::appserver {

// Who started a run and how its events are followed.
inline constexpr std::string_view kOriginLocal = "local";
inline constexpr std::string_view kOriginRemote = "remote";
inline constexpr std::string_view kOriginDetached = "detached";
inline constexpr std::string_view kOriginSchedule = "schedule";
inline constexpr std::string_view kOriginBackground = "background";
inline constexpr std::string_view kOriginApproval = "approval";
inline constexpr std::string_view kOriginAskUser = "ask_user";
inline constexpr std::string_view kOriginWechat = "wechat";

// A tool approval a run waits for.
struct pendingApprovalSnapshot {
  std::string CallID;
  std::string BatchID;
  int64_t BatchSize = 0;
  std::string ToolCallID;
  std::string ToolName;
  std::string Args;  // the tool arguments as raw JSON text
  std::string ResponseToken;
};
QUELT_JSON_RECORD(pendingApprovalSnapshot, (CallID, "call_id"), (BatchID, "batch_id", kOmitEmpty),
                  (BatchSize, "batch_size", kOmitEmpty), (ToolCallID, "tool_call_id", kOmitEmpty),
                  (ToolName, "tool_name"), (Args, "args"),
                  (ResponseToken, "response_token", kOmitEmpty));

// An ask_user question a run waits for.
struct pendingAskUserSnapshot {
  std::string CallID;
  std::string ToolCallID;
  std::vector<protocol::AskUserQuestion> Questions;
  std::string ResponseToken;
  int64_t ExpiresAtMS = 0;
};
QUELT_JSON_RECORD(pendingAskUserSnapshot, (CallID, "call_id"),
                  (ToolCallID, "tool_call_id", kOmitEmpty), (Questions, "questions"),
                  (ResponseToken, "response_token", kOmitEmpty),
                  (ExpiresAtMS, "expires_at_ms", kOmitEmpty));

// One chat run; held by value in the registry and copied out on every read.
struct activeChatRun {
  std::string OpID;
  // The id clients see; in web mode the user's public session id.
  std::string SessionID;
  // "cloud" for runs the desktop's cloud computer executes; empty for local runs.
  std::string ExecutionTarget;
  // The agent's own session id when it differs from SessionID.
  std::string AgentSessionID;
  // The owning web user; empty outside web mode.
  std::string UserID;
  std::string Origin;
  std::string Title;
  std::string Message;
  std::vector<protocol::Attachment> Attachments;
  int64_t StartedAt = 0;  // Unix ms, 0 when unknown
  std::vector<pendingApprovalSnapshot> PendingApprovals;
  std::vector<pendingAskUserSnapshot> PendingAskUsers;
  // When the run was registered; zero for records built from durable interactions.
  Time reservedAt;
  // The journal may be replayed although the origin is "background" (background wake turns).
  bool Replayable = false;

  // Everything that talks to the agent or to session folders uses this id.
  const std::string& agentSessionID() const {
    return AgentSessionID.empty() ? SessionID : AgentSessionID;
  }
  // Registered less than 120 s before now: the run authority may not know it yet, so it is not
  // taken for a finished run.
  bool awaitingAdmission(const Time& now) const;
};
QUELT_JSON_RECORD(activeChatRun, (OpID, "op_id"), (SessionID, "session_id"),
                  (ExecutionTarget, "execution_target", kOmitEmpty),
                  (AgentSessionID, kInProcessOnly), (UserID, kInProcessOnly), (Origin, "origin"),
                  (Title, "title", kOmitEmpty), (Message, "message", kOmitEmpty),
                  (Attachments, "attachments", kOmitEmpty), (StartedAt, "started_at"),
                  (PendingApprovals, "pending_approvals", kOmitEmpty),
                  (PendingAskUsers, "pending_ask_users", kOmitEmpty), (reservedAt, kInProcessOnly),
                  (Replayable, "replayable", kOmitEmpty));

}  // namespace quelt::appserver
