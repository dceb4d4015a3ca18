// interactions: the durable side of the approvals and questions a run waits for.
//
// Every waiting approval and ask_user question is kept, beside its in-memory waiter, in the
// session's "pending_approvals.json" and "pending_ask_users.json" records, so a wait outlives a
// restart. `InteractionStore` is the one reader and writer of those records; the Server owns one
// and hands it to the hook, the answer routes, continuation and recovery. All records pass the
// server's `ControlFiles`: the session store locally, a bound control store in a hosted process.
//
// Lock order: approvalLifecycleMu, then askUserLifecycleMu, then durableApprovalMu, then
// durableAskUserMu. The absence caches have their own mutex, never held with a record lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "protocol/conversation_records.h"
#include "session/control_files.h"
#include "tools/approval_batch.h"

namespace quelt::appserver {

// A write whose new content is in place but whose durability is unknown (the rename succeeded,
// the folder flush did not). The answer paths report it as 503 so the client reconciles.
class atomicCommitUnknownError final : public ErrorBase {
 public:
  explicit atomicCommitUnknownError(Error err) : Err(std::move(err)) {}
  std::string Message() const override {
    return "atomic commit requires reconciliation: " + Err.Message();
  }
  std::vector<Error> Unwrap() const override { return {Err}; }
  Error Err;
};

// A control store that can list just the sessions holding one record.
class RecordControlLister {
 public:
  virtual ~RecordControlLister() = default;
  virtual Result<std::vector<std::string>> ListControlSessionsForRecord(const Context& ctx,
                                                                        std::string_view name) = 0;
};

// Session folders recently found without records: a folder whose modification time is unchanged
// is skipped for 10 seconds after it was last seen empty. Never more than 4097 entries.
class pendingFileAbsence {
 public:
  bool known(std::string_view folder, int64_t mtime_ns, Time now);
  void record(std::string_view folder, int64_t mtime_ns, Time now);

 private:
  struct entry {
    int64_t mtime_ns = 0;
    Time seen;
  };
  Mutex mu_;
  std::map<std::string, entry, std::less<>> entries_ QUELT_GUARDED_BY(mu_);
};

// ---- the approval record ----

struct durableApprovalManifestEntry {
  std::string ToolCallID;
  std::string ToolName;
  std::string Args;
  bool ApprovalRequired = false;
  friend bool operator==(const durableApprovalManifestEntry&,
                         const durableApprovalManifestEntry&) = default;
};
QUELT_JSON_RECORD(durableApprovalManifestEntry, (ToolCallID, "tool_call_id"),
                  (ToolName, "tool_name"), (Args, "args"), (ApprovalRequired, "approval_required"));

// One entry of "pending_approvals.json": a single approval, a batch member, or a cancellation
// marker (only call id, session, cancelled_at, created_at and, for a stopped run, op id). Times
// are Unix milliseconds; 0 means not yet.
struct durablePendingApproval {
  std::string CallID;
  std::string SessionID;
  std::string UserID;
  std::string OpID;
  std::string BatchID;
  std::vector<durableApprovalManifestEntry> Manifest;
  std::string ToolCallID;
  std::string ToolName;
  std::string Args;
  std::string ResponseToken;
  std::optional<bool> Decision;
  int64_t DecidedAt = 0;
  int64_t ExecutionStartedAt = 0;
  int64_t ResultRecordedAt = 0;
  int64_t ContinuationStartedAt = 0;
  int64_t CancelledAt = 0;
  std::string Model;
  std::string WorkspaceOverride;
  std::string ChangeSetID;
  std::string PermissionMode;
  int64_t CreatedAt = 0;
};
QUELT_JSON_RECORD(durablePendingApproval, (CallID, "call_id"), (SessionID, "session_id"),
                  (UserID, "user_id", kOmitEmpty), (OpID, "op_id"),
                  (BatchID, "batch_id", kOmitEmpty), (Manifest, "manifest", kOmitEmpty),
                  (ToolCallID, "tool_call_id"), (ToolName, "tool_name"), (Args, "args"),
                  (ResponseToken, "response_token", kOmitEmpty), (Decision, "decision", kOmitEmpty),
                  (DecidedAt, "decided_at", kOmitEmpty),
                  (ExecutionStartedAt, "execution_started_at", kOmitEmpty),
                  (ResultRecordedAt, "result_recorded_at", kOmitEmpty),
                  (ContinuationStartedAt, "continuation_started_at", kOmitEmpty),
                  (CancelledAt, "cancelled_at", kOmitEmpty), (Model, "model", kOmitEmpty),
                  (WorkspaceOverride, "workspace_override", kOmitEmpty),
                  (ChangeSetID, "change_set_id", kOmitEmpty),
                  (PermissionMode, "permission_mode", kOmitEmpty), (CreatedAt, "created_at"));

// Ascending by created_at, ties by call id; stable.
void sortDurablePendingApprovals(std::vector<durablePendingApproval>& records);
// The first failing check of a batch manifest.
Error validateDurableApprovalManifest(const std::vector<durableApprovalManifestEntry>& manifest);
// A call id ("approval_" and 32 hex digits) that none of records uses; 8 tries.
Result<std::string> newUniqueDurableApprovalCallID(
    const std::vector<durablePendingApproval>& records);
// prefix, "_" and 32 lowercase hex digits from the secure random source.
Result<std::string> newInteractiveCallID(std::string_view prefix);
// 64 lowercase hex digits from the secure random source.
Result<std::string> newApprovalResponseToken();
// Whether this process claimed the approval for continuation (no step claims single approvals).
bool durableApprovalClaimed(std::string_view call_id);

// ---- approval batches ----

// Which batch a record belongs to: its batch id, else its run, else (a lone legacy approval) its
// own call id. An empty SessionID matches every session.
struct durableApprovalBatchRef {
  std::string SessionID;
  std::string BatchID;
  std::string OpID;
  std::string LegacyCallID;  // only when BatchID and OpID are both empty
};
durableApprovalBatchRef durableApprovalRef(const durablePendingApproval& r);
// Whether r is a member of ref (cancelled records included when with_cancelled).
bool durableApprovalBelongs(const durablePendingApproval& r, const durableApprovalBatchRef& ref,
                            bool with_cancelled);

// One batch as read from the records. Approvals are in manifest order, or for a legacy batch by
// creation time and call id; empty when the batch is cancelled or not fully written yet.
struct durableApprovalBatch {
  durableApprovalBatchRef Ref;
  std::string SessionDir;
  std::vector<durableApprovalManifestEntry> Manifest;
  std::vector<durablePendingApproval> Approvals;
};

struct builtApprovalBatch {
  durableApprovalBatch batch;
  bool ready = false;
};
Result<builtApprovalBatch> buildDurableApprovalBatch(
    std::string_view folder, const std::vector<durablePendingApproval>& records,
    const durableApprovalBatchRef& ref);
// The cleaned folder, a zero byte, then "batch:", "legacy-op:" or "legacy-call:" and the id.
std::string durableApprovalBatchClaimKey(std::string_view folder,
                                         const durableApprovalBatchRef& ref);

// ---- decisions and batch progress ----

// One item of a batch decision body.
struct durableApprovalBatchDecision {
  std::string CallID;
  std::string ResponseToken;
};
QUELT_JSON_RECORD(durableApprovalBatchDecision, (CallID, "call_id"),
                  (ResponseToken, "response_token"));

// What a single decision did; all but status are empty unless status is 200.
struct approvalDecisionOutcome {
  int status = 0;
  durablePendingApproval record;
  std::string folder;
  durableApprovalBatch batch;
  bool batchReady = false;
  bool idempotent = false;
};
struct approvalBatchDecisionOutcome {
  int status = 0;
  std::string folder;
  durableApprovalBatch batch;
  bool idempotent = false;
};

void releaseDurableApprovalBatchClaim(std::string_view folder, const durableApprovalBatchRef& ref);
bool durableApprovalBatchClaimed(std::string_view folder, const durableApprovalBatchRef& ref);
// True once per rescan a scan requested while the batch was claimed.
bool takeApprovalRescan(std::string_view key);
// Whether a stored and a given token match (both non-empty; constant time).
bool durableApprovalTokenMatches(std::string_view stored, std::string_view given);

// ---- the question record ----

// One entry of "pending_ask_users.json": an ask_user question waiting for, or holding, the
// user's answer (Answers keyed by question text). Times are Unix milliseconds.
struct durablePendingAskUser {
  std::string CallID;
  std::string SessionID;
  std::string UserID;
  std::string OpID;
  std::string BatchID;
  std::vector<tools::ApprovalBatchToolCall> BatchManifest;
  std::string ToolCallID;
  std::vector<protocol::AskUserQuestion> Questions;
  std::string ResponseToken;
  std::map<std::string, std::string> Answers;
  int64_t AnsweredAt = 0;
  int64_t CancelledAt = 0;
  std::string ResultContent;
  std::string Model;
  std::string WorkspaceOverride;
  std::string ChangeSetID;
  std::string PermissionMode;
  int64_t CreatedAt = 0;
};
QUELT_JSON_RECORD(durablePendingAskUser, (CallID, "call_id"), (SessionID, "session_id"),
                  (UserID, "user_id", kOmitEmpty), (OpID, "op_id"),
                  (BatchID, "batch_id", kOmitEmpty), (BatchManifest, "batch_manifest", kOmitEmpty),
                  (ToolCallID, "tool_call_id"), (Questions, "questions"),
                  (ResponseToken, "response_token", kOmitEmpty), (Answers, "answers", kOmitEmpty),
                  (AnsweredAt, "answered_at", kOmitEmpty),
                  (CancelledAt, "cancelled_at", kOmitEmpty),
                  (ResultContent, "result_content", kOmitEmpty), (Model, "model", kOmitEmpty),
                  (WorkspaceOverride, "workspace_override", kOmitEmpty),
                  (ChangeSetID, "change_set_id", kOmitEmpty),
                  (PermissionMode, "permission_mode", kOmitEmpty), (CreatedAt, "created_at"));

// What an answer commit did; record and folder are empty unless status is 200.
struct askUserCommitResult {
  int status = 0;
  durablePendingAskUser record;
  std::string folder;
  bool replayed = false;
};

bool tryClaimDurableAskUser(std::string_view call_id);
void markDurableAskUserClaimed(std::string_view call_id);
void releaseDurableAskUserClaim(std::string_view call_id);
bool durableAskUserClaimed(std::string_view call_id);

// ---- process-wide state ----

// Held for every read-modify-write of any session's approval record and for the claim sets.
extern Mutex durableApprovalMu;
// Approval call ids claimed for continuation in this process.
extern std::set<std::string> claimedDurableApprovals QUELT_GUARDED_BY(durableApprovalMu);
// Batch claim keys whose continuation this process owns.
extern std::set<std::string> claimedDurableApprovalBatches QUELT_GUARDED_BY(durableApprovalMu);
// Held for every read-modify-write of any session's question record and for its claim set.
// Never held together with durableApprovalMu.
extern Mutex durableAskUserMu;
extern std::set<std::string> claimedDurableAskUsers QUELT_GUARDED_BY(durableAskUserMu);
// Claim keys a scan found ready while they were claimed.
extern std::set<std::string> approvalRescanKeys QUELT_GUARDED_BY(durableApprovalMu);
// Persists a non-empty interaction list when no control store is bound (tests replace it).
using InteractionPersist =
    std::function<Error(const Context&, std::string_view path, std::string_view data)>;
InteractionPersist& interactionPersistRecord();
pendingFileAbsence& approvalFileAbsence();
pendingFileAbsence& askUserFileAbsence();

// The durable interaction records of one server.
class InteractionStore {
 public:
  InteractionStore(session::ControlFiles controls, std::string sessions_dir, const Clock* clock)
      : controls_(std::move(controls)), sessionsDir_(std::move(sessions_dir)), clock_(clock) {}

  const session::ControlFiles& controls() const { return controls_; }
  const std::string& sessionsDir() const { return sessionsDir_; }
  const Clock& clock() const { return *clock_; }
  int64_t nowMillis() const { return clock_->Now().UnixMilli(); }
  // The session folder of id under the sessions root.
  Result<std::string> sessionFolder(std::string_view id) const;

  // ---- scans ----
  Result<std::vector<std::string>> controlSessionIDs(const Context& ctx, std::string_view root,
                                                     std::string_view record) const;
  Result<std::vector<std::string>> controlEntryIDs(std::string_view root) const;
  // The folders of the conversations under root (their control entries that are folders with a
  // valid session id); the control listing's error when it cannot be read.
  Result<std::vector<std::string>> sessionFolders(std::string_view root) const;
  // The found set is valid with an error too: what was found before the failure.
  std::pair<std::set<std::string>, Error> findControlToolResults(
      const Context& ctx, std::string_view transcript, const std::set<std::string>& wanted) const;
  bool sessionFileHasToolResult(const Context& ctx, std::string_view transcript,
                                std::string_view tool_call_id) const;
  // Hands each non-empty line (with its line feed) to visit; false stops with success.
  Error visitJSONLLines(std::string_view transcript,
                        const std::function<bool(std::string_view line)>& visit) const;

  // ---- approvals ----
  Result<std::vector<durablePendingApproval>> loadDurablePendingApprovals(
      std::string_view folder) const;
  // Stores one control record's list (encoded as data): through the bound store, where an
  // empty list is written as "[]", or as the local record, which an empty list removes.
  Error writeControlRecord(const std::string& path, bool empty, const std::string& data) const;
  Error writeDurablePendingApprovals(std::string_view folder,
                                     const std::vector<durablePendingApproval>& records) const;
  Result<bool> insertDurablePendingApproval(std::string_view folder,
                                            durablePendingApproval record) const;
  void removeDurablePendingApproval(std::string_view folder, std::string_view call_id) const;

  // ---- batches ----
  // Writes one record per approval-required call of the manifest, reusing existing ones by tool
  // call id, so every call of a batch (and the same calls after a restart) gets the same ids.
  Result<durableApprovalBatch> ensureDurableApprovalBatch(
      std::string_view folder, const std::vector<durableApprovalManifestEntry>& manifest,
      durablePendingApproval tmpl) const;
  // Whether every call of the batch has a result (its record's stamp, or either transcript).
  bool batchAllResultsRecorded(std::string_view folder, const durableApprovalBatch& batch) const;

  // ---- queries, pruning and cancellation ----
  Error cancelDurablePendingApprovalsForRun(std::string_view folder, std::string_view run_id,
                                            std::optional<durablePendingApproval> seed) const;
  // target_run empty: the whole session. Stopped runs without a cancelled record get a marker.
  Error cancelDurablePendingApprovalsScoped(std::string_view folder, std::string_view target_run,
                                            std::optional<durablePendingApproval> seed,
                                            const std::vector<std::string>& stopped_ops) const;
  bool hasDurablePendingApprovalsForSession(std::string_view folder) const;
  struct foundApproval {
    std::string folder;
    durablePendingApproval record;
    bool found = false;
  };
  foundApproval findDurablePendingApproval(std::string_view root, std::string_view call_id) const;
  foundApproval findDurablePendingApprovalLocked(std::string_view root,
                                                 std::string_view call_id) const
      QUELT_REQUIRES(durableApprovalMu);
  std::vector<durablePendingApproval> listDurablePendingApprovalsWithPrefix(
      std::string_view root, std::string_view prefix) const;
  Error tombstoneDurableBioCellApprovals(std::string_view root) const;
  Error pruneResolvedDurablePendingApprovalsLockedErr(std::string_view folder) const
      QUELT_REQUIRES(durableApprovalMu);
  bool durablePendingApprovalResolved(std::string_view folder,
                                      const durablePendingApproval& record) const;
  bool sessionTranscriptHasAssistantAfterApprovalBatch(std::string_view folder,
                                                       const durableApprovalBatch& batch) const;
  bool transcriptFileHasAssistantAfterApprovalBatch(std::string_view transcript,
                                                    const durableApprovalBatch& batch) const;

  // ---- decisions and batch progress ----
  approvalDecisionOutcome submitDurableApprovalDecisionForSession(std::string_view root,
                                                                  std::string_view session_id,
                                                                  std::string_view call_id,
                                                                  std::string_view token,
                                                                  bool approved) const;
  approvalDecisionOutcome submitDurableApprovalDecision(std::string_view root,
                                                        std::string_view call_id,
                                                        std::string_view token,
                                                        bool approved) const;
  approvalDecisionOutcome submitDurableApprovalDecisionInSessionLocked(
      std::string_view folder, std::vector<durablePendingApproval>& records,
      std::string_view call_id, std::string_view token, bool approved) const
      QUELT_REQUIRES(durableApprovalMu);
  approvalBatchDecisionOutcome submitDurableApprovalBatchDecisionForSession(
      std::string_view root, std::string_view session_id, std::string_view batch_id, bool approved,
      const std::vector<durableApprovalBatchDecision>& items) const;
  approvalBatchDecisionOutcome submitDurableApprovalBatchDecision(
      std::string_view root, std::string_view batch_id,
      const std::vector<durableApprovalBatchDecision>& items, bool approved) const;
  Result<builtApprovalBatch> durableApprovalBatchBarrier(std::string_view folder,
                                                         const durableApprovalBatchRef& ref) const;
  struct claimedBatch {
    durableApprovalBatch batch;
    bool claimed = false;
    Error err;
  };
  claimedBatch claimReadyDurableApprovalBatch(std::string_view folder,
                                              const durableApprovalBatchRef& ref) const;
  // phase: "execution" or "result"; a stamp already set stays.
  Error updateDurableApprovalTimestamp(std::string_view folder, std::string_view call_id,
                                       std::string_view phase) const;
  Error markDurableApprovalContinuationStarted(std::string_view folder,
                                               const durableApprovalBatchRef& ref) const;
  Error removeDurableApprovalBatch(std::string_view folder,
                                   const durableApprovalBatchRef& ref) const;
  // Ready batches of every session not claimed here, oldest first.
  Result<std::vector<durableApprovalBatch>> scanReadyDurableApprovalBatches(
      std::string_view root) const;

  // ---- questions ----
  Result<std::vector<durablePendingAskUser>> loadDurablePendingAskUsers(
      std::string_view folder) const;
  Error writeDurablePendingAskUsers(std::string_view folder,
                                    const std::vector<durablePendingAskUser>& records) const;
  Result<bool> insertDurablePendingAskUser(std::string_view folder,
                                           durablePendingAskUser record) const;
  Error removeDurablePendingAskUser(std::string_view folder, std::string_view call_id) const;
  Error removeDurablePendingAskUsersForBatch(std::string_view folder,
                                             std::string_view batch_id) const;
  Error removeDurablePendingAskUsersForSession(std::string_view folder) const;
  bool hasDurablePendingAskUsersForSession(std::string_view folder) const;
  struct foundAskUser {
    std::string folder;
    durablePendingAskUser record;
    bool found = false;
  };
  foundAskUser findDurablePendingAskUser(std::string_view root, std::string_view call_id) const;
  foundAskUser findDurablePendingAskUserLocked(std::string_view root,
                                               std::string_view call_id) const
      QUELT_REQUIRES(durableAskUserMu);
  askUserCommitResult submitDurableAskUserAnswer(
      std::string_view root, std::string_view call_id, std::string_view token,
      const std::map<std::string, std::string>& answers) const;
  askUserCommitResult submitDurableAskUserAnswerForSession(
      std::string_view root, std::string_view session_id, std::string_view call_id,
      std::string_view token, const std::map<std::string, std::string>& answers) const;
  askUserCommitResult submitDurableAskUserAnswerInSessionLocked(
      std::string_view folder, std::string_view call_id, std::string_view token,
      const std::map<std::string, std::string>& answers) const QUELT_REQUIRES(durableAskUserMu);
  Error markDurableAskUserResolved(std::string_view folder, std::string_view call_id,
                                   std::string_view result) const;
  bool durableAskUserAnswerPersisted(std::string_view folder, std::string_view call_id) const;
  std::vector<durablePendingAskUser> durablePendingAskUsersForBatch(
      std::string_view folder, std::string_view batch_id) const;
  std::vector<durablePendingAskUser> listDurablePendingAskUsersWithPrefix(
      std::string_view root, std::string_view prefix) const;
  Error pruneResolvedDurablePendingAskUsersLockedErr(std::string_view folder) const
      QUELT_REQUIRES(durableAskUserMu);
  bool durablePendingAskUserResolved(std::string_view folder,
                                     const durablePendingAskUser& record) const;
  // Stamps every question of the run cancelled (answered or not) and drops their claims.
  Error cancelDurablePendingAskUsersForRun(std::string_view folder, std::string_view run_id) const;

 private:
  // The batch decision of steps after the seed is found, on one session's records.
  approvalBatchDecisionOutcome decideBatchLocked(
      std::string_view folder, std::vector<durablePendingApproval>& records,
      const durablePendingApproval& seed, const std::vector<durableApprovalBatchDecision>& items,
      bool approved) const QUELT_REQUIRES(durableApprovalMu);

  session::ControlFiles controls_;
  std::string sessionsDir_;
  const Clock* clock_;
};

}  // namespace quelt::appserver
