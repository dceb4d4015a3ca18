// The server's approval and ask-user hooks: a tool call that needs the user waits here, in memory
// and durably, until the answer routes hand the decision over.
#include "frontend/appserver/approval_hook.h"

#include "agent/events/events.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "frontend/appserver/server.h"
#include "protocol/turn_events.h"
#include "session/ids.h"
#include "tools/approval_batch.h"
#include "tools/context_values.h"
#include "tools/file_change_set.h"

namespace quelt::appserver {

namespace {

// Blocks a tool call on a channel until the user decides, with a matching durable record wherever
// a session folder exists. handleToolApproval handles a single approval or a whole batch, and both
// end in awaitToolApprovalDecision; handleAskUser follows the same pattern for questions, with an
// optional time limit. In each path the entry is registered and stored under a lifecycle mutex,
// and the request event goes out only after the mutex is released, so a fast answer already finds
// its entry. This constant bounds the attempts to find an unused call id.
constexpr int kIDAttempts = 8;

// What the hooks read from a tool call's context.
struct callValues {
  std::string opID;
  std::string sessionID;
  // Stays empty without a session or when its folder cannot be resolved; approvals then live in
  // memory only.
  std::string sessionDir;
  std::string toolCallID;
  std::string workspace;
  std::string changeSet;
  std::string userID;
  std::string model;
};

callValues readCallValues(const Context& ctx, std::string_view sessions_dir) {
  callValues v;
  v.opID = agent::OpIDFromContext(ctx);
  v.sessionID = tools::SessionIDFromContext(ctx);
  v.toolCallID = tools::ToolCallIDFromContext(ctx);
  v.workspace = tools::SessionWorkspaceFromContext(ctx).value_or("");
  v.changeSet = tools::FileChangeSetIDFromContext(ctx);
  v.userID = tools::SandboxIdentityFromContext(ctx).UserID;
  v.model = agent::ActiveModelFromContext(ctx);
  if (!v.sessionID.empty()) {
    // The error is dropped here; handleAskUser, which cannot do without the folder, resolves it
    // again and reports the failure.
    if (Result<std::string> dir = session::SessionDir(sessions_dir, v.sessionID); dir.ok()) {
      v.sessionDir = *dir;
    }
  }
  return v;
}

agent::MutableEventPtr approvalRequestEvent(std::string call_id, const pendingApproval& e) {
  auto ev = std::make_shared<protocol::EventToolApprovalRequest>();
  ev->CallID = std::move(call_id);
  ev->BatchID = e.batchID;
  ev->BatchSize = e.batchSize;
  ev->ToolCallID = e.toolCallID;
  ev->ToolName = e.toolName;
  ev->Args = e.args;
  // The client has to send this token back with its decision.
  ev->ResponseToken = e.token;
  return ev;
}

}  // namespace

std::string Server::permissionModeFromContext(const Context& ctx) const {
  return std::string(tools::PermissionModeFromContext(
      ctx, permissionModeFromSettings(WebMode(), services_.DesktopSettings.get())));
}

// True means approved. A refusal, a cancelled run and any failure to register or store the request
// all return false, so the tool does not run in doubt.
bool Server::handleToolApproval(const Context& ctx, std::string_view name, std::string_view args) {
  if (ctx.Done()) return false;
  const callValues v = readCallValues(ctx, sessionsDir_);
  const std::string mode = permissionModeFromContext(ctx);
  Chan<bool> ch(1);
  auto [batch, has_batch] = tools::ApprovalBatchContextFromContext(ctx);
  const int64_t now = clock_->Now().UnixMilli();

  // A batch is kept in the session's durable record, so without a folder even a batched call is
  // handled as a single approval.
  if (!has_batch || batch.BatchID.empty() || v.sessionDir.empty()) {
    Result<std::string> token = newApprovalResponseToken();
    if (!token.ok()) return false;
    pendingApproval entry;
    entry.opID = v.opID;
    entry.sessionID = v.sessionID;
    entry.sessionDir = v.sessionDir;
    entry.toolCallID = v.toolCallID;
    entry.toolName = std::string(name);
    entry.args = std::string(args);
    entry.token = *token;
    entry.ch = ch;
    std::string call_id;
    {
      // Held over both registration and storing, so that expireRunApproval, which takes the same
      // mutex, cannot run between the two.
      MutexLock lock(approvalLifecycleMu);
      // The run may have ended while this thread waited for the mutex.
      if (ctx.Done()) return false;
      for (int i = 0; i < kIDAttempts && call_id.empty(); ++i) {
        Result<std::string> id = newInteractiveCallID("approval");
        if (!id.ok()) return false;
        // The id is already in use in memory: try another, with the same token and channel.
        if (!registerPendingApproval(*id, entry)) continue;
        if (v.sessionDir.empty()) {
          call_id = *id;
          break;
        }
        durablePendingApproval record;
        record.CallID = *id;
        record.SessionID = v.sessionID;
        record.UserID = v.userID;
        record.OpID = v.opID;
        record.ToolCallID = v.toolCallID;
        record.ToolName = entry.toolName;
        record.Args = entry.args;
        record.ResponseToken = entry.token;
        record.Model = v.model;
        record.WorkspaceOverride = v.workspace;
        record.ChangeSetID = v.changeSet;
        record.PermissionMode = mode;
        record.CreatedAt = now;
        Result<bool> inserted = interactions_->insertDurablePendingApproval(v.sessionDir, record);
        // Without its record the approval must not stay answerable, so the memory entry is taken
        // back.
        if (!inserted.ok()) {
          clearPendingApproval(*id);
          return false;
        }
        // The id is free in memory but taken in the stored record; undo the entry and draw a new
        // one.
        if (!*inserted) {
          clearPendingApproval(*id);
          continue;
        }
        call_id = *id;
      }
      if (call_id.empty()) return false;
    }
    // A run that has ended gets no event but still goes through the wait below, which deals with
    // the registered entry.
    if (!ctx.Done()) agent::emit(ctx, approvalRequestEvent(call_id, entry));
    return awaitToolApprovalDecision(ctx, ch, call_id, v.sessionDir, false, now);
  }

  // Lists every call of the batch, including those that need no approval.
  std::vector<durableApprovalManifestEntry> manifest;
  for (const tools::ApprovalBatchToolCall& c : batch.ToolCalls) {
    manifest.push_back({c.ToolCallID, c.ToolName, c.Arguments, c.ApprovalRequired});
  }
  durablePendingApproval tmpl;
  tmpl.SessionID = v.sessionID;
  tmpl.UserID = v.userID;
  tmpl.OpID = v.opID.empty() ? batch.OpID : v.opID;
  tmpl.BatchID = batch.BatchID;
  tmpl.Model = v.model;
  tmpl.WorkspaceOverride = v.workspace;
  tmpl.ChangeSetID = v.changeSet;
  tmpl.PermissionMode = mode;
  tmpl.CreatedAt = now;
  // Filled under the mutex and emitted after it is released.
  std::vector<agent::MutableEventPtr> queued;
  std::string call_id;
  int64_t created_at = now;
  bool refused = false;
  {
    MutexLock lock(approvalLifecycleMu);
    if (ctx.Done()) return false;
    Result<durableApprovalBatch> ensured =
        interactions_->ensureDurableApprovalBatch(v.sessionDir, manifest, tmpl);
    if (!ensured.ok()) return false;
    // Counts approvals, not calls: three calls of which two need approval give a size of 2.
    const int64_t size = static_cast<int64_t>(ensured->Approvals.size());
    for (const durablePendingApproval& r : ensured->Approvals) {
      pendingApproval entry;
      entry.opID = r.OpID;
      entry.sessionID = r.SessionID;
      entry.sessionDir = v.sessionDir;
      entry.batchID = r.BatchID;
      entry.batchSize = size;
      entry.toolCallID = r.ToolCallID;
      entry.toolName = r.ToolName;
      entry.args = r.Args;
      entry.token = r.ResponseToken;
      ensurePendingApproval(r.CallID, entry);
      // Each waiting call of a batch walks all its approvals, so the published mark keeps a
      // request from being announced once per call.
      if (markPendingApprovalPublished(r.CallID)) {
        queued.push_back(approvalRequestEvent(r.CallID, entry));
      }
    }
    auto own =
        std::find_if(ensured->Approvals.begin(), ensured->Approvals.end(),
                     [&](const durablePendingApproval& r) { return r.ToolCallID == v.toolCallID; });
    // Refused when this call has no approval in the batch or its channel cannot be attached as the
    // waiter.
    if (own == ensured->Approvals.end() || !attachPendingApprovalWaiter(own->CallID, ch).first) {
      refused = true;
    } else {
      call_id = own->CallID;
      // Taken from the stored record, whose approval may have been created before this call
      // arrived.
      created_at = own->CreatedAt;
    }
  }
  // The events queued above are announced even when this call is refused, so no approval of the
  // batch stays unannounced while its run waits for it.
  for (agent::MutableEventPtr& ev : queued) {
    if (ctx.Done()) break;
    agent::emit(ctx, std::move(ev));
  }
  if (refused) return false;
  return awaitToolApprovalDecision(ctx, ch, call_id, v.sessionDir, true, created_at);
}

bool Server::awaitToolApprovalDecision(const Context& ctx, const Chan<bool>& ch,
                                       std::string_view call_id, std::string_view session_dir,
                                       bool batched, int64_t created_at) {
  // Approvals expire only in web mode, which this build never constructs; the wait here lasts
  // until a decision arrives or the run's context ends.
  auto settle = [&](bool decision) {
    // Batch records stay in place after the decision, because the continuation of the batch still
    // needs them; a single approval is removed from both places.
    if (batched) {
      // If the start of execution cannot be recorded, an approved call is turned into a refusal. A
      // refused call gets no stamp.
      if (decision &&
          interactions_->updateDurableApprovalTimestamp(session_dir, call_id, "execution")) {
        return false;
      }
      return decision;
    }
    if (!session_dir.empty()) interactions_->removeDurablePendingApproval(session_dir, call_id);
    clearPendingApproval(call_id);
    return decision;
  };
  if (std::optional<bool> got = ch.Recv(ctx)) return settle(*got);
  // A decision may arrive just as the run ends. If one was taken, it is settled like any other;
  // otherwise the call is refused and this method leaves the durable record as it is.
  auto [decision, resolved] = takePendingApprovalOnCancel(call_id, ch);
  if (!resolved) return false;
  return settle(decision);
}

Result<std::map<std::string, std::string>> Server::handleAskUser(
    const Context& ctx, const std::vector<protocol::AskUserQuestion>& questions) {
  // Made before anything is registered, so a failure here leaves nothing to undo.
  QUELT_ASSIGN_OR_RETURN(std::string token, newApprovalResponseToken());
  callValues v = readCallValues(ctx, sessionsDir_);
  auto [batch, has_batch] = tools::ApprovalBatchContextFromContext(ctx);
  if (v.opID.empty() && has_batch) v.opID = batch.OpID;
  // Unlike an approval, a question has no memory-only form.
  if (TrimSpace(v.sessionID).empty()) {
    return NewError("ask_user requires a session context for durable recovery");
  }
  Result<std::string> folder = session::SessionDir(sessionsDir_, v.sessionID);
  if (!folder.ok()) return Errorf("resolve ask_user session directory: %w", folder.err());
  const std::string mode = permissionModeFromContext(ctx);
  pendingAskUser waiter;
  waiter.opID = v.opID;
  waiter.sessionID = v.sessionID;
  waiter.toolCallID = v.toolCallID;
  waiter.questions = questions;
  waiter.token = token;
  // Copied out before registration so that this thread waits on the same channels as the
  // registered entry.
  const Chan<std::map<std::string, std::string>> answers = waiter.ch;
  const Chan<bool> cancel = waiter.cancel;
  std::string call_id;
  {
    MutexLock lock(askUserLifecycleMu);
    if (ctx.Done()) return ctx.Err();
    for (int i = 0; i < kIDAttempts && call_id.empty(); ++i) {
      QUELT_ASSIGN_OR_RETURN(std::string id, newInteractiveCallID("askuser"));
      if (!registerPendingAskUser(id, waiter)) continue;
      durablePendingAskUser record;
      record.CallID = id;
      record.SessionID = v.sessionID;
      record.UserID = v.userID;
      record.OpID = v.opID;
      if (has_batch) {
        record.BatchID = batch.BatchID;
        record.BatchManifest = batch.ToolCalls;
      }
      record.ToolCallID = v.toolCallID;
      record.Questions = questions;
      record.ResponseToken = token;
      record.Model = v.model;
      record.WorkspaceOverride = v.workspace;
      record.ChangeSetID = v.changeSet;
      record.PermissionMode = mode;
      Result<bool> inserted = interactions_->insertDurablePendingAskUser(*folder, record);
      if (!inserted.ok()) {
        clearPendingAskUser(id);
        return Errorf("persist ask_user request: %w", inserted.err());
      }
      // As with approvals, an id already stored costs one attempt and its memory entry is removed
      // first.
      if (!*inserted) {
        clearPendingAskUser(id);
        continue;
      }
      call_id = id;
    }
    if (call_id.empty()) return NewError("could not allocate a unique ask_user request id");
  }
  auto ev = std::make_shared<protocol::EventAskUserRequest>();
  ev->CallID = call_id;
  ev->ToolCallID = v.toolCallID;
  ev->Questions = questions;
  ev->ResponseToken = token;
  agent::emit(ctx, ev);

  const std::chrono::milliseconds limit = askUserTimeout();
  Context wait_ctx = ctx;
  CancelFunc stop_timer = [] {};
  // A limit of zero or less means no timer. The derived context ends with the run or with the
  // timer, whichever comes first.
  if (limit.count() > 0) std::tie(wait_ctx, stop_timer) = WithTimeout(ctx, limit);
  std::optional<std::map<std::string, std::string>> got;
  bool cancelled = false;
  Select(wait_ctx,
         OnRecv(answers,
                [&](std::optional<std::map<std::string, std::string>> a) { got = std::move(a); }),
         OnRecv(cancel, [&](std::optional<bool>) { cancelled = true; }));
  stop_timer();
  // Done for every outcome, before the result is examined, so no entry outlives its waiter.
  clearPendingAskUser(call_id);
  if (got) {
    // A persisted answer is still needed in the record; otherwise the record has served its
    // purpose and is removed.
    if (!interactions_->durableAskUserAnswerPersisted(*folder, call_id)) {
      interactions_->removeDurablePendingAskUser(*folder, call_id).IgnoreError();
    }
    return *got;
  }
  if (cancelled) return Canceled;
  // Tests the run's own context, not wait_ctx, to tell an ended run from an expired timer. Neither
  // this return nor the cancel above touches the durable record.
  if (ctx.Done()) return ctx.Err();
  const Error timeout = Errorf("no answer within %s", FormatDuration(limit));
  bool in_approval_batch = false;
  if (has_batch && !TrimSpace(batch.BatchID).empty()) {
    // One call needing approval is enough for the question to belong to an approval batch.
    for (const tools::ApprovalBatchToolCall& c : batch.ToolCalls) {
      in_approval_batch = in_approval_batch || c.ApprovalRequired;
    }
  }
  if (in_approval_batch) {
    // The batch cannot continue until each of its calls has a result, so the question is resolved
    // with this text instead of being removed. The caller still receives the timeout error.
    interactions_
        ->markDurableAskUserResolved(
            *folder, call_id,
            Sprintf("The user did not answer (%v). Proceed using your best judgment and briefly "
                    "state the assumption you made.",
                    timeout.Message()))
        .IgnoreError();
  } else {
    interactions_->removeDurablePendingAskUser(*folder, call_id).IgnoreError();
  }
  return timeout;
}

}  // namespace quelt::appserver
