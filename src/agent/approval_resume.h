// The resumes of runs that stopped to wait for the user, driven by the app server's durable
// records after the waiting turn is gone (a restart, a turn that gave up):
//
// - the batch resume gives every tool call of the stopped assistant message exactly one result
//   (one already stored, one the caller recovered, the output of an approved call, or a fixed
//   text that says why it did not run), writes each into both message views as soon as it is
//   known, and continues the turn loop;
// - the single-approval and ask_user resumes store the result of one pending call and continue.
//
// Nothing is kept in memory between the waiting turn and the resume: everything comes from the
// pending value and the session's stored views. The functions below take and return copies; only
// the Agent methods (declared in agent.h) write a view.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/loop/tool_batch.h"
#include "agent/run/run_control_errors.h"
#include "base/error.h"
#include "base/result.h"
#include "protocol/conversation_records.h"
#include "provider/message.h"
#include "tools/approval_batch.h"

namespace quelt::agent {

// The session already runs another run; a test for ErrSessionBusy succeeds on it too.
inline const Error ErrApprovalBatchSessionBusy = Wrap(ErrSessionBusy, "approval batch");
inline const Error ErrApprovalBatchProviderUnavailable =
    NewError("approval batch provider is unavailable");

// One call of a batch that needed approval, with the user's decision.
struct PendingApprovalBatchCall {
  std::string ToolCallID;
  std::string ToolName;
  std::string Args;
  bool Approved = false;
  // The caller had recorded that the call began to run.
  bool ExecutionStarted = false;
};

// A result the caller holds for a call of the batch that needed no approval (an ask_user answer).
struct PendingApprovalBatchResult {
  std::string ToolCallID;
  std::string ToolName;
  std::string Content;
  bool IsError = false;
  std::vector<provider::ContentPart> ContentParts;
};

// Callbacks into the caller's durable record; each optional.
struct ApprovalBatchResumeHooks {
  // Right before an approved call runs; an error keeps it from running.
  std::function<Error(const PendingApprovalBatchCall&)> BeforeExecute;
  // After a call's result is in both views.
  std::function<Error(const std::string& tool_call_id, const std::string& content, bool is_error)>
      ResultRecorded;
  // Once, after every result is written and right before the turn loop continues.
  std::function<Error()> BeforeContinue;
};

struct PendingApprovalBatch {
  std::string SessionID;
  std::string UserID;
  std::string OpID;
  // Empty: the batch message is matched by its calls alone.
  std::string BatchID;
  std::string Model;
  // Empty: the session's own "workspace" folder.
  std::string WorkspaceOverride;
  std::string ChangeSetID;
  std::vector<PendingApprovalBatchCall> Calls;
  std::vector<PendingApprovalBatchResult> RecoveredResults;
  ApprovalBatchResumeHooks Hooks;
};

// One pending approval of a single call; ToolCallID may be empty (found from the history).
struct PendingApprovalContinuation {
  std::string SessionID;
  std::string UserID;
  std::string OpID;
  std::string ToolCallID;
  std::string ToolName;
  std::string Args;
  std::string Model;
  std::string WorkspaceOverride;
  std::string ChangeSetID;
};

// One pending ask_user call; ToolCallID may be empty (the newest unanswered ask_user call).
struct PendingAskUserContinuation {
  std::string SessionID;
  std::string UserID;
  std::string OpID;
  std::string ToolCallID;
  std::vector<protocol::AskUserQuestion> Questions;
  std::string Model;
  std::string WorkspaceOverride;
  std::string ChangeSetID;
};

// What running one approved call of a resumed batch gave.
struct RecoveredToolOutcome {
  std::string content;
  std::vector<provider::ContentPart> parts;
  bool isError = false;
  Error err;
};

// The shared form of the single-approval and ask_user resumes (askUser set for the latter).
struct singleContinuation {
  std::string sessionID;
  std::string userID;
  std::string opID;
  std::string toolCallID;
  std::string model;
  std::string workspaceOverride;
  std::string changeSetID;
  std::string toolName;
  std::string args;
  bool approved = false;
  const PendingAskUserContinuation* askUser = nullptr;
  std::map<std::string, std::string> answers;
};

// Where a batch's assistant message is: its index (-1 when not found), the pending calls by
// trimmed id, and the message.
struct LocatedApprovalBatch {
  int index = -1;
  std::map<std::string, PendingApprovalBatchCall> pending;
  bool found = false;
  provider::Message message;
};
LocatedApprovalBatch locateApprovalBatch(const std::vector<provider::Message>& messages,
                                         const std::string& batch_id,
                                         const std::vector<PendingApprovalBatchCall>& calls);

bool approvalBatchManifestMatches(const std::vector<provider::ToolCall>& calls,
                                  const std::vector<tools::ApprovalBatchToolCall>& manifest,
                                  const std::map<std::string, PendingApprovalBatchCall>& pending);

// One slot per call of a batch that was already continued: the first source's stored result,
// else the second's, else the "already answered" text. An index below 0: no such source.
std::vector<approvalBatchResult> completedApprovalBatchResults(
    const std::vector<provider::ToolCall>& calls, const std::vector<provider::Message>& first,
    int first_index, const std::vector<provider::Message>& second, int second_index);

approvalBatchResult newApprovalBatchSyntheticResult(const provider::ToolCall& call,
                                                    const std::string& content);

Result<std::map<std::string, PendingApprovalBatchResult>> validateRecoveredApprovalBatchResults(
    const std::vector<provider::ToolCall>& calls,
    const std::map<std::string, PendingApprovalBatchCall>& pending,
    const std::vector<PendingApprovalBatchResult>& recovered);

// The view with the batch's results right after its message (index t) and every other result
// of its calls before the next assistant message dropped.
std::vector<provider::Message> canonicalizeApprovalBatchTranscript(
    const std::vector<provider::Message>& messages, int t,
    const std::vector<provider::ToolCall>& calls, const std::vector<approvalBatchResult>& slots);

// The first unanswered call of the newest assistant messages with this name and (trimmed)
// arguments; empty when none.
std::string inferPendingToolCallID(const std::vector<provider::Message>& messages,
                                   const std::string& tool_name, const std::string& args);

// The synthetic results' texts (the model reads them as failed tool results).
std::string approvalStartedBeforeRestartText(const std::string& tool);
std::string approvalDeniedText(const std::string& tool);
std::string approvalSameBatchText(const std::string& tool);
std::string approvalAlreadyAnsweredText(const std::string& tool);

}  // namespace quelt::agent
