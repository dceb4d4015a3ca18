// The continuation of decided approval batches: claim, run disposition, the agent's batch resume
// with its durable stamps, completion, the idle waiter and the recovery pass.
#include <chrono>
#include <map>
#include <set>

#include "agent/agent.h"
#include "agent/approval_resume.h"
#include "agent/run/run_control_errors.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/time.h"
#include "frontend/appserver/approval_hook.h"
#include "frontend/appserver/approval_recovery.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "protocol/turn_events.h"
#include "tools/ask_user.h"

namespace quelt::appserver {

namespace {

// Both transcripts are consulted, the compact one first, and evidence found in either is enough.
constexpr std::string_view kCompactTranscript = "messages.compact.jsonl";
constexpr std::string_view kFullTranscript = "messages.jsonl";
// Pause between two rounds of the idle waiter.
constexpr auto kIdlePoll = std::chrono::milliseconds(50);
// Pause after a failed continuation or cleanup before the batch goes back to the idle waiter.
constexpr auto kRetryDelay = std::chrono::seconds(2);
// A continued run stays registered as active for this long after its records are removed.
constexpr auto kFinishedRunLinger = std::chrono::seconds(5);
// Upper limit for one run state query, so that an agent that does not answer cannot hold up
// recovery.
constexpr auto kRunStateBudget = std::chrono::seconds(5);

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The session id of a batch: its first record's, else the reference's.
std::string batchSessionID(const durableApprovalBatch& batch) {
  // The emptiness test guards front(). A first record with a blank session id also falls through
  // to the reference.
  std::string sid = batch.Approvals.empty() ? "" : trimmed(batch.Approvals.front().SessionID);
  return sid.empty() ? trimmed(batch.Ref.SessionID) : sid;
}

// The first value of the records that is not blank, trimmed.
template <class F>
std::string firstNonBlank(const durableApprovalBatch& batch, F field) {
  // Records are tried in batch order, so for the values "", " m1 " and "m2" the result is "m1".
  for (const durablePendingApproval& a : batch.Approvals) {
    std::string v = trimmed(field(a));
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

// An anchor is the assistant message whose metadata describes exactly this batch. The batch id
// alone is not enough: the calls must match the manifest position by position, so the same calls
// in another order are no match.
bool isApprovalBatchAnchor(const provider::Message& m, const durableApprovalBatch& batch) {
  if (m.Role != "assistant") return false;
  auto [context, ok] = tools::ApprovalBatchContextFromMetadata(m.Metadata);
  if (!ok || context.BatchID != batch.Ref.BatchID) return false;
  // The lengths must agree before the loop, which indexes both lists with the same i.
  if (context.ToolCalls.size() != batch.Manifest.size()) return false;
  for (size_t i = 0; i < batch.Manifest.size(); ++i) {
    const tools::ApprovalBatchToolCall& c = context.ToolCalls[i];
    const durableApprovalManifestEntry& e = batch.Manifest[i];
    // Arguments are compared without leading and trailing white space; a difference inside them
    // still counts.
    if (c.ToolCallID != e.ToolCallID || c.ToolName != e.ToolName ||
        TrimSpace(c.Arguments) != TrimSpace(e.Args) || c.ApprovalRequired != e.ApprovalRequired) {
      return false;
    }
  }
  return true;
}

// Returns up to two views, one for each transcript that could be read and held at least one
// message. They stay separate because an anchor's position has meaning only within its own file.
std::vector<std::vector<provider::Message>> Server::readApprovalRecoveryMessageViews(
    const std::string& folder) {
  std::vector<std::vector<provider::Message>> views;
  for (std::string_view name : {kCompactTranscript, kFullTranscript}) {
    std::vector<provider::Message> view;
    // A line that does not parse is skipped and the visit goes on. A read error drops the whole
    // view, including messages already parsed from it.
    Error err =
        interactions_->visitJSONLLines(filepath::Join(folder, name), [&](std::string_view line) {
          provider::Message m;
          if (!json::Unmarshal(line, &m)) view.push_back(std::move(m));
          return true;
        });
    if (!err && !view.empty()) views.push_back(std::move(view));
  }
  return views;
}

// Tells whether a call of this batch already has its result in a transcript. Only the stretch
// between the batch's anchor and the next assistant message counts, so a tool message with the
// same id elsewhere is not taken for this one.
bool Server::scopedApprovalBatchHasToolResult(const std::string& folder,
                                              const std::string& tool_call_id,
                                              const durableApprovalBatch& batch) {
  for (const std::vector<provider::Message>& view : readApprovalRecoveryMessageViews(folder)) {
    int anchor = -1;
    // The search runs backwards to find the latest anchor. The index is signed so that the loop
    // can end at -1.
    for (int i = static_cast<int>(view.size()) - 1; i >= 0; --i) {
      if (isApprovalBatchAnchor(view[static_cast<size_t>(i)], batch)) {
        anchor = i;
        break;
      }
    }
    // Without an anchor this view says nothing about the batch; the other one may still hold it.
    if (anchor < 0) continue;
    for (size_t i = static_cast<size_t>(anchor) + 1; i < view.size(); ++i) {
      if (view[i].Role == "assistant") break;
      if (view[i].Role == "tool" && view[i].ToolCallID == tool_call_id) return true;
    }
  }
  return false;
}

// Asks the agent for the state of the batch's run and reduces it to err, busy or terminal. If none
// of them is set, the run is idle and the batch may be continued.
approvalRunDisposition Server::approvalRecoveryRunDisposition(const durableApprovalBatchRef& ref) {
  approvalRunDisposition out;
  if (!agent_) {
    out.err = NewError("approval recovery requires an agent");
    return out;
  }
  auto query = std::make_unique<protocol::OpGetRunState>();
  query->ID = nextOpID("approval_recovery_state");
  query->SessionID = ref.SessionID;
  query->RunID = ref.OpID;
  auto [ctx, cancel] = WithTimeout(Background(), kRunStateBudget);
  Result<agent::EventPtr> answer = agent_->Request(ctx, std::move(query));
  cancel();
  if (!answer.ok()) {
    out.err = answer.err();
    return out;
  }
  // An error event is an answer, not a failed request. RUN_NOT_FOUND becomes the shared error
  // value so that it can be compared with Is; other codes are kept in the message text.
  if (const auto* failed = dynamic_cast<const protocol::EventError*>(answer->get())) {
    out.err = failed->Code == "RUN_NOT_FOUND" ? agent::ErrRunNotFound
                                              : Errorf("%s: %s", failed->Code, failed->Message);
    return out;
  }
  const auto* state = dynamic_cast<const protocol::EventRunState*>(answer->get());
  if (!state) {
    out.err = Errorf("unexpected approval recovery response %s",
                     std::string(protocol::EventType(answer->get())));
    return out;
  }
  // The session is occupied by another run. That is reported as busy, so the batch waits instead
  // of being given up.
  if (!ref.OpID.empty() && state->Run.RunID != ref.OpID) {
    out.busy = true;
    return out;
  }
  const std::string& s = state->Run.State;
  // A run that is still stopping counts as terminal too, so no continuation is started on it.
  if (s == "failed" || s == "stopping" || s == "cancelled" || s == "completed") {
    out.terminal = true;
    return out;
  }
  out.busy = state->Run.ExecutionActive;
  return out;
}

std::pair<std::vector<recoveredAskUserResult>, bool>
Server::recoveredAskUserResultsForApprovalBatch(const std::string& folder,
                                                const durableApprovalBatch& batch) {
  // The second value is false when a question of the batch is still unanswered, and the list is
  // then empty even if other answers were already collected.
  std::vector<recoveredAskUserResult> results;
  if (batch.Manifest.empty()) return {results, true};
  std::map<std::string, durablePendingAskUser> questions;
  for (durablePendingAskUser& q :
       interactions_->durablePendingAskUsersForBatch(folder, batch.Ref.BatchID)) {
    // emplace keeps the first question if two share a tool call id.
    questions.emplace(q.ToolCallID, std::move(q));
  }
  for (const durableApprovalManifestEntry& e : batch.Manifest) {
    if (e.ToolName != "ask_user") continue;
    // A question whose result is already in the transcript is left out, or the resumed batch would
    // be handed the same result twice.
    if (scopedApprovalBatchHasToolResult(folder, e.ToolCallID, batch)) continue;
    auto it = questions.find(e.ToolCallID);
    // One open question holds back the whole batch. AnsweredAt of 0 means not answered yet.
    if (it == questions.end() || it->second.AnsweredAt == 0) return {{}, false};
    std::string content = it->second.ResultContent;
    // The stored result text is preferred; only without it is the text formed again from questions
    // and answers.
    if (content.empty())
      content = tools::FormatAskUserAnswers(it->second.Questions, it->second.Answers);
    results.push_back({e.ToolCallID, std::move(content)});
  }
  return {results, true};
}

// The approval records go first. If that fails, nothing else is cleared and the caller can try
// again. Success also erases the batch claim and its rescan key, so callers need no separate
// release afterwards.
Error Server::completeDurableApprovalBatch(const std::string& folder, const std::string& session_id,
                                           const durableApprovalBatch& batch) {
  QUELT_RETURN_IF_ERROR(interactions_->removeDurableApprovalBatch(folder, batch.Ref));
  if (!batch.Approvals.empty()) {
    clearResolvedPendingApprovalsForBatch(session_id, batch.Ref.BatchID,
                                          batch.Approvals.front().OpID);
  }
  // The approvals are already gone at this point, so a failure to remove the questions does not
  // undo the completion.
  interactions_->removeDurablePendingAskUsersForBatch(folder, batch.Ref.BatchID).IgnoreError();
  return Error();
}

// Claims a ready batch, checks that it may still be continued, and starts it. The bool is true
// only if a continuation was started. False without an error covers a batch that is not ready,
// claimed elsewhere, on a busy or ended run, already continued, or waiting for answers. Once the
// claim is taken, each exit must release it, complete the batch or hand it to the started task.
std::pair<bool, Error> Server::claimAndStartDurableApprovalBatch(
    const std::string& folder, const durableApprovalBatchRef& ref) {
  if (!agent_) return {false, NewError("approval batch recovery requires an agent")};
  if (Error err = reconcileStoppedDesktopRuns(Background(), ref.SessionID)) return {false, err};
  InteractionStore::claimedBatch claim = interactions_->claimReadyDurableApprovalBatch(folder, ref);
  // No claim is held yet on this exit, so there is nothing to release.
  if (claim.err || !claim.claimed) return {false, claim.err};
  const durableApprovalBatch batch = claim.batch;
  const std::string key = durableApprovalBatchClaimKey(folder, batch.Ref);
  bool started = false;
  std::weak_ptr<Server> weak = weak_from_this();
  // A scan that meets this batch while it is claimed skips it and leaves a rescan key. If the
  // claim is then given up without a start, this schedules a new scan so the batch is not
  // forgotten. It runs after release(), so that scan finds the claim free. When started is set the
  // key is left alone; completing the batch removes it.
  ScopeExit epilogue{[&] {
    if (started || !takeApprovalRescan(key)) return;
    tasks_->Go([weak] {
      if (std::shared_ptr<Server> self = weak.lock()) self->recoverReadyApprovalBatches();
    });
  }};
  auto release = [&] { releaseDurableApprovalBatchClaim(folder, batch.Ref); };

  // The run is queried with the claim already held, so no second caller can start the batch
  // between the check and the start.
  approvalRunDisposition run = approvalRecoveryRunDisposition(batch.Ref);
  if (run.err || run.busy) {
    release();
    // The claim is released before the waiter is scheduled, because the waiter has to claim the
    // batch again.
    if (run.busy) reconcileDurableApprovalBatchWhenIdle(folder, batch.Ref);
    return {false, run.err};
  }
  // This comes before the terminal test so that a run which has ended after its continuation still
  // gets its records removed.
  if (interactions_->sessionTranscriptHasAssistantAfterApprovalBatch(folder, batch)) {
    // Continued before a restart: only the records are left to remove.
    if (Error err = completeDurableApprovalBatch(folder, batchSessionID(batch), batch)) {
      release();
      return {false, err};
    }
    return {false, Error()};
  }
  // An ended run without a continuation is not resumed; its records stay in place.
  if (run.terminal) {
    release();
    return {false, Error()};
  }
  auto [answers, complete] = recoveredAskUserResultsForApprovalBatch(folder, batch);
  if (!complete || !approvalDependenciesReady(batch)) {
    release();
    return {false, Error()};
  }
  Result<Chan<bool>> signal = startDurableApprovalBatchWithResults(answers, batch);
  if (!signal.ok()) {
    release();
    return {false, signal.err()};
  }
  // From here on the task owns the claim, so the epilogue must not act.
  started = true;
  // Blocks without a time limit until the channel delivers or is closed. The value is not used.
  signal->Recv(Background());
  return {true, Error()};
}

// Turns the records into a pending batch for the agent and resumes it in a background task. The
// caller must hold the batch claim. On an error return the caller still has to release it; once
// the task is launched, the task does so. The returned channel is the one handed to the agent.
Result<Chan<bool>> Server::startDurableApprovalBatchWithResults(
    const std::vector<recoveredAskUserResult>& results, const durableApprovalBatch& batch) {
  Chan<bool> signal(1);
  const std::string folder = batch.SessionDir;
  // There is nothing to resume, so the claim is given back here and the closed channel lets a
  // waiting caller go on at once.
  if (!agent_ || batch.Approvals.empty()) {
    signal.Close();
    releaseDurableApprovalBatchClaim(folder, batch.Ref);
    return signal;
  }
  const std::string session_id = batchSessionID(batch);
  const std::string run_id = trimmed(batch.Approvals.front().OpID);
  // The continuation is registered and resumed under the original run id, so it cannot go on
  // without one.
  if (run_id.empty()) return NewError("approval recovery requires a persisted original run id");

  // Outside web mode the continuation runs in a plain context of its own, with no user.
  std::map<std::string, durablePendingApproval> by_call;
  // The agent reports tool call ids while the store stamps by CallID; this map leads from one to
  // the other. The hooks hold copies because they outlive this call.
  for (const durablePendingApproval& a : batch.Approvals) by_call.emplace(a.ToolCallID, a);
  agent::PendingApprovalBatch pending;
  pending.SessionID = session_id;
  pending.OpID = run_id;
  pending.BatchID = batch.Ref.BatchID;
  pending.Model = firstNonBlank(batch, [](const durablePendingApproval& a) { return a.Model; });
  pending.WorkspaceOverride =
      firstNonBlank(batch, [](const durablePendingApproval& a) { return a.WorkspaceOverride; });
  pending.ChangeSetID =
      firstNonBlank(batch, [](const durablePendingApproval& a) { return a.ChangeSetID; });
  for (const durablePendingApproval& a : batch.Approvals) {
    if (!a.Decision) continue;
    // The last value tells the agent that the call had already begun executing in an earlier
    // attempt, as shown by its stored stamp.
    pending.Calls.push_back(
        {a.ToolCallID, a.ToolName, a.Args, *a.Decision, a.ExecutionStartedAt != 0});
  }
  for (const recoveredAskUserResult& r : results) {
    pending.RecoveredResults.push_back({r.ToolCallID, "ask_user", r.Content, false, {}});
  }

  activeChatRun run;
  run.OpID = run_id;
  run.SessionID = session_id;
  run.Origin = "approval";
  run.StartedAt = Time::Now().UnixMilli();
  // Registration comes before the task is launched, so a failure here leaves nothing running and
  // the caller only has to release the claim.
  if (Error err = chatRuns_->startActiveChatRun(run)) {
    return Wrap(err, "register approval recovery run");
  }

  // The hooks share the store and do not refer to the server, so stamps can still be written after
  // the server is gone.
  std::shared_ptr<InteractionStore> store = interactions_;
  const durableApprovalBatchRef ref = batch.Ref;
  // The execution stamp must be on disk before the tool runs, so that a later attempt can tell
  // that the call was begun. The store also returns an error for an approval that was cancelled or
  // has no decision.
  pending.Hooks.BeforeExecute = [store, folder,
                                 by_call](const agent::PendingApprovalBatchCall& call) -> Error {
    auto it = by_call.find(call.ToolCallID);
    if (it == by_call.end()) {
      return Errorf("approval state missing for tool call %q", call.ToolCallID);
    }
    return store->updateDurableApprovalTimestamp(folder, it->second.CallID, "execution");
  };
  // A call without an approval record, such as a recovered ask_user answer, has nothing to stamp
  // and counts as success. BeforeExecute treats the same situation as an error.
  pending.Hooks.ResultRecorded = [store, folder, by_call](const std::string& tool_call_id,
                                                          const std::string&, bool) -> Error {
    auto it = by_call.find(tool_call_id);
    if (it == by_call.end()) return Error();
    return store->updateDurableApprovalTimestamp(folder, it->second.CallID, "result");
  };
  // Marking the continuation fails unless the batch is ready and all its results are recorded.
  pending.Hooks.BeforeContinue = [store, folder, ref]() -> Error {
    return store->markDurableApprovalContinuationStarted(folder, ref);
  };

  std::weak_ptr<Server> weak = weak_from_this();
  std::shared_ptr<agent::Agent> agent = agent_;
  // The task holds the agent strongly, since the resume needs it throughout, but the server only
  // weakly, so a long resume does not keep the server alive.
  tasks_->Go([weak, agent, pending = std::move(pending), signal, batch, session_id, run_id] {
    Error err = agent->ResumeApprovalBatchWithStarted(Background(), pending, signal);
    std::shared_ptr<Server> self = weak.lock();
    if (!self) return;
    const std::string& folder = batch.SessionDir;
    const bool busy = Is(err, agent::ErrApprovalBatchSessionBusy);
    // A resume that failed after the assistant had already replied counts as continued, because
    // repeating it would produce a second reply. A busy session is excluded, as this attempt did
    // not get to run.
    const bool continued =
        !err || (!busy && self->interactions_->sessionTranscriptHasAssistantAfterApprovalBatch(
                              folder, batch));
    bool retry = false;
    if (continued) {
      Error done = self->completeDurableApprovalBatch(folder, session_id, batch);
      if (!done) {
        // The finished run is unregistered only after the linger time. The sleep ends early when
        // recovery is cancelled, and the run is unregistered then as well.
        self->tasks_->Go([weak, run_id] {
          std::shared_ptr<Server> s = weak.lock();
          if (!s) return;
          SleepFor(s->recoveryCtx_, kFinishedRunLinger).IgnoreError();
          s->chatRuns_->finishActiveChatRun(run_id);
        });
        // A recovery pass starts at most one batch per session, so another one of this session may
        // have been waiting for this to finish.
        self->tasks_->Go([weak] {
          if (std::shared_ptr<Server> s = weak.lock()) s->recoverReadyApprovalBatches();
        });
        return;
      }
      // The reply exists but the records could not be removed. The retry will find the assistant
      // message and only repeat the removal.
      if (!err) {
        releaseDurableApprovalBatchClaim(folder, batch.Ref);
        self->chatRuns_->finishActiveChatRun(run_id);
        log::Error("durable approval batch cleanup failed", "session", session_id, "op", run_id,
                   "batch", batch.Ref.BatchID, "error", done);
        self->retryDurableApprovalBatch(folder, batch.Ref);
        return;
      }
      retry = true;
    } else {
      // A busy session is left to the idle waiter below. The three named errors are not retried on
      // a timer.
      retry = !busy && !Is(err, agent::ErrApprovalBatchProviderUnavailable) &&
              !Is(err, agent::ErrRunEnded) && !Is(err, agent::ErrRunNotFound);
    }
    // The claim is released before the waiter or the retry is scheduled, since both lead to a new
    // claim on the same batch.
    releaseDurableApprovalBatchClaim(folder, batch.Ref);
    self->chatRuns_->finishActiveChatRun(run_id);
    if (busy) self->reconcileDurableApprovalBatchWhenIdle(folder, batch.Ref);
    log::Error("durable approval batch recovery failed", "session", session_id, "op", run_id,
               "batch", batch.Ref.BatchID, "error", err);
    if (retry) self->retryDurableApprovalBatch(folder, batch.Ref);
  });
  return signal;
}

// Polls in the background until the batch's run is idle or ended, then tries to claim the batch.
// It holds no claim while waiting, so another caller may get there first; the claim call then
// simply reports that nothing was started.
void Server::reconcileDurableApprovalBatchWhenIdle(const std::string& folder,
                                                   const durableApprovalBatchRef& ref) {
  if (!agent_ || TrimSpace(ref.SessionID).empty()) return;
  std::weak_ptr<Server> weak = weak_from_this();
  tasks_->Go([weak, folder, ref] {
    while (true) {
      // The server is locked anew in each round, so the waiter ends once it is gone or recovery is
      // cancelled.
      std::shared_ptr<Server> self = weak.lock();
      if (!self || self->recoveryCtx_.Done()) return;
      Result<builtApprovalBatch> built =
          self->interactions_->durableApprovalBatchBarrier(folder, ref);
      // The records are read again in each round. A batch that was completed in the meantime is no
      // longer ready, and that ends the wait.
      if (!built.ok() || !built->ready) return;
      approvalRunDisposition run = self->approvalRecoveryRunDisposition(ref);
      if (run.err) {
        log::Error("query approval recovery run failed", "session", ref.SessionID, "error",
                   run.err);
        return;
      }
      // The claim call does not start an ended run, but it removes the records if the transcript
      // shows that the batch was continued.
      if (run.terminal) {
        self->claimAndStartDurableApprovalBatch(folder, ref);
        return;
      }
      if (!run.busy) {
        auto [started, err] = self->claimAndStartDurableApprovalBatch(folder, ref);
        if (err) {
          log::Error("failed to reconcile completed live approval batch", "session", ref.SessionID,
                     "batch", ref.BatchID, "error", err);
        }
        return;
      }
      const Context ctx = self->recoveryCtx_;
      // The strong reference is dropped before the pause so that waiting does not keep the server
      // alive. The context was copied for the same reason.
      self.reset();
      if (SleepFor(ctx, kIdlePoll)) return;
    }
  });
}

// Waits once and then goes through the idle waiter instead of claiming directly, so a run that
// became busy in the meantime is waited for. The claim must already be released.
void Server::retryDurableApprovalBatch(const std::string& folder,
                                       const durableApprovalBatchRef& ref) {
  std::weak_ptr<Server> weak = weak_from_this();
  tasks_->Go([weak, folder, ref] {
    Context ctx;
    {
      std::shared_ptr<Server> self = weak.lock();
      if (!self) return;
      ctx = self->recoveryCtx_;
    }
    if (SleepFor(ctx, kRetryDelay)) return;
    if (std::shared_ptr<Server> self = weak.lock()) {
      self->reconcileDurableApprovalBatchWhenIdle(folder, ref);
    }
  });
}

// One pass over all ready batches, oldest first. It does nothing without an agent or after
// closing, and ends early if the stopped runs cannot be reconciled.
void Server::recoverReadyApprovalBatches() {
  if (!agent_ || closed_.load()) return;
  if (!reconcileStoppedDesktopRunsForDiscovery()) return;
  Result<std::vector<durableApprovalBatch>> ready =
      interactions_->scanReadyDurableApprovalBatches(sessionsDir_);
  if (!ready.ok()) {
    log::Error("failed to scan durable approval batches", "error", ready.err());
    return;
  }
  // Sessions that were given a continuation or a waiter in this pass. With two ready batches in
  // s1, the older one starts and the other is skipped until a later pass, such as the one
  // scheduled on completion.
  std::set<std::string> handled;
  for (const durableApprovalBatch& batch : *ready) {
    const std::string key = trimmed(batch.Ref.SessionID);
    if (key.empty() || handled.contains(key)) continue;
    approvalRunDisposition run = approvalRecoveryRunDisposition(batch.Ref);
    if (run.err) {
      log::Error("query startup approval recovery failed", "session", key, "error", run.err);
      continue;
    }
    // An ended run does not mark its session as handled, so a later batch of the same session is
    // still considered.
    if (run.terminal) continue;
    if (run.busy) {
      reconcileDurableApprovalBatchWhenIdle(batch.SessionDir, batch.Ref);
      handled.insert(key);
      continue;
    }
    auto [started, err] = claimAndStartDurableApprovalBatch(batch.SessionDir, batch.Ref);
    if (err) {
      log::Error("failed to start durable approval batch", "session", key, "batch",
                 batch.Ref.BatchID, "error", err);
    }
    // If nothing was started, the next ready batch of the session gets its turn in this pass.
    if (started) handled.insert(key);
  }
}

}  // namespace quelt::appserver
