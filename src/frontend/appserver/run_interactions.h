// What the chat-run listing, the admission snapshot and the completion watcher read of the tool
// approvals and ask_user questions a run waits for: the in-memory waits, the open durable records
// of a session folder, their continuation claims, and the reconciliations that settle ended runs
// first. RunInteractions answers "none" for every question (nothing waits, nothing is claimed,
// nothing needs reconciling); the approval registries implement it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "frontend/appserver/active_run.h"

namespace quelt::appserver {

// A durable approval as the run listing reads it, with the answers of its claim sets.
struct durableApprovalRow {
  std::string CallID;
  std::string SessionID;
  std::string OpID;
  std::string BatchID;
  std::string ToolCallID;
  std::string ToolName;
  std::string Args;
  std::string ResponseToken;
  int64_t CreatedAt = 0;
  int64_t CancelledAt = 0;
  bool Decided = false;
  // The number of manifest entries that need approval.
  int64_t BatchSize = 0;
  // Claimed for continuation in this process (the call, or its batch).
  bool Claimed = false;
  bool BatchClaimed = false;
  // The key that groups the members of one batch.
  std::string BatchClaimKey;
};

// A durable ask_user question as the run listing reads it.
struct durableAskUserRow {
  std::string CallID;
  std::string SessionID;
  std::string OpID;
  std::string ToolCallID;
  std::vector<protocol::AskUserQuestion> Questions;
  std::string ResponseToken;
  int64_t CreatedAt = 0;
  int64_t CancelledAt = 0;
  int64_t AnsweredAt = 0;
  bool Claimed = false;
};

class RunInteractions {
 public:
  virtual ~RunInteractions() = default;

  // In memory.
  virtual std::vector<pendingApprovalSnapshot> pendingApprovalsForRun(std::string_view session_id,
                                                                      std::string_view op_id) {
    return {};
  }
  virtual std::vector<pendingAskUserSnapshot> pendingAskUsersForRun(std::string_view session_id,
                                                                    std::string_view op_id) {
    return {};
  }
  virtual bool hasPendingApprovalForOp(std::string_view op_id) { return false; }

  // Durable, by session folder; an unreadable record counts as open.
  virtual bool hasDurablePendingApprovalsForSession(std::string_view session_dir) { return false; }
  virtual bool hasDurablePendingAskUsersForSession(std::string_view session_dir) { return false; }
  // Every record of the folder, cancelled ones included.
  virtual Result<std::vector<durableApprovalRow>> loadDurableApprovals(
      std::string_view session_dir) {
    return std::vector<durableApprovalRow>{};
  }
  virtual Result<std::vector<durableAskUserRow>> loadDurableAskUsers(std::string_view session_dir) {
    return std::vector<durableAskUserRow>{};
  }
  // The open records of the sessions whose id begins with prefix.
  virtual std::vector<durableApprovalRow> listOpenDurableApprovalsWithPrefix(
      std::string_view sessions_dir, std::string_view prefix) {
    return {};
  }
  virtual std::vector<durableAskUserRow> listOpenDurableAskUsersWithPrefix(
      std::string_view sessions_dir, std::string_view prefix) {
    return {};
  }
  // Drops the resolved records of the folder.
  virtual Error pruneResolvedDurableInteractions(std::string_view session_dir) { return {}; }

  // Stops the desktop's schedule runs that were asked to stop; no session ids means all.
  virtual Error reconcileStoppedDesktopRuns(const Context& ctx,
                                            const std::vector<std::string>& session_ids) {
    return {};
  }
  // Withdraws the waits left over by runs of the session that have ended.
  virtual Error reconcileTerminalRunInteractions(const Context& ctx, std::string_view session_id) {
    return {};
  }
};

}  // namespace quelt::appserver
