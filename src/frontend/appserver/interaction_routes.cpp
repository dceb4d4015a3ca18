// The answers to approvals and questions: the routes that take them, the request through the run
// authority, and the committer it calls back, which stores an answer before it wakes a waiter.
#include <algorithm>
#include <set>

#include "agent/agent.h"
#include "agent/approval_resume.h"
#include "agent/run/run_control_errors.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/time.h"
#include "frontend/appserver/approval_hook.h"
#include "frontend/appserver/approval_recovery.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "protocol/turn_events.h"
#include "session/ids.h"

namespace quelt::appserver {

namespace {

// In bytes: 1 << 20 is 1,048,576.
constexpr int64_t kApprovalBodyLimit = 1 << 20;

// Gives the machine-readable code that goes with a failed status. A status outside the list, 200
// included, gives an empty string, so a new failure status needs a case here or the client gets an
// empty code.
std::string_view outcomeCode(int64_t status) {
  switch (status) {
    case 400:
      return "invalid_interaction";
    case 403:
      return "invalid_response_token";
    case 404:
      return "interaction_not_found";
    case 409:
      return "interaction_conflict";
    case 410:
      return "interaction_expired";
    case 500:
      return "interaction_commit_failed";
    case 503:
      return "commit_unknown";
    default:
      return "";
  }
}

// True when the string is not empty and has no white space at either end, found by comparing the
// length before and after trimming: "a1" passes, while " a1" (3 against 2) and "  " (2 against 0)
// fail. IDs are refused in that case rather than trimmed.
bool trimmedNonEmpty(std::string_view s) { return !s.empty() && TrimSpace(s).size() == s.size(); }

// Turns an error event of the run authority into an HTTP reply. The status is chosen here from the
// code, while code and message go to the client as they came.
void writeRunControlFailure(net::ResponseWriter& w, const protocol::EventError& ev) {
  // Codes answered with 503 instead of 409. The lookup is case-sensitive, which is why one of them
  // stands here in two spellings.
  static const std::set<std::string, std::less<>> unknown = {"COMMIT_UNKNOWN",
                                                             "commit_unknown",
                                                             "RUN_CONTROL_FAILED",
                                                             "RUN_CLEANUP_PENDING",
                                                             "RUN_CONTROL_COMMIT_UNKNOWN",
                                                             "RUN_CONTROL_PERSIST_FAILED"};
  // The default for a code that none of the branches below knows.
  int status = 409;
  if (ev.Code == "RUN_NOT_FOUND") {
    status = 404;
  } else if (ev.Code == "RUN_ID_REQUIRED" || ev.Code == "INVALID_SESSION_ID" ||
             ev.Code == "invalid_session_id") {
    status = 400;
  } else if (unknown.count(ev.Code)) {
    status = 503;
  }
  writeJSON(w, status, json::Value{{"code", ev.Code}, {"error", ev.Message}});
}

// The body of the run permission route.
struct runPermissionBody {
  std::string SessionID;
  std::string RunID;
  std::string PermissionMode;
};
// These keys are the whole vocabulary of the body: the decoder refuses unknown keys, so a field
// added to the struct has to be added here before a client may send it.
QUELT_JSON_RECORD(runPermissionBody, (SessionID, "session_id"), (RunID, "run_id"),
                  (PermissionMode, "permission_mode"));
struct runPermissionReply {
  protocol::RunState Run;
};
QUELT_JSON_RECORD(runPermissionReply, (Run, "run"));

}  // namespace

// The strict body decoder of the answer routes: at most 1 MiB, no unknown key, one JSON value.
template <class T>
Error decodeApprovalResponseJSON(net::Request& r, T* out) {
  // The limit has to be set before ReadAll, which is where the body is read.
  r.SetBodyLimit(kApprovalBodyLimit);
  QUELT_ASSIGN_OR_RETURN(std::string body, r.ReadAll(r.Context()));
  Error err = json::Unmarshal(body, out, json::DecodeOptions{.disallow_unknown_fields = true});
  // This recognises trailing data by the wording of the decoder's message. If that wording
  // changes, the original error is returned instead, and the body is still refused.
  if (err && err.Message().find("after top-level value") != std::string::npos) {
    return NewError("multiple JSON values are not allowed");
  }
  return err;
}

// Checks one answer against the stored questions or approvals, stores it, then wakes the waiter.
// Failures do not come back as an Error: each return is a result whose StatusCode is 200 or the
// reason for refusal, so callers must look at StatusCode even when the Result is ok.
Result<protocol::RunInteractionResult> Server::commitRunInteraction(
    const protocol::OpCommitRunInteraction& op) {
  protocol::RunInteractionResult res;
  res.CallID = op.CallID;
  res.BatchID = op.BatchID;
  // Fills in the shared result and returns a copy, so a refusal still carries the CallID and
  // BatchID set above.
  auto fail = [&res](int64_t status) {
    res.StatusCode = status;
    res.Code = std::string(outcomeCode(status));
    return res;
  };
  // A batch is known by its BatchID and the CallID of each entry, the other kinds by their own
  // CallID. An empty approval list gets through this loop and is refused by the size check further
  // down.
  if (op.Kind == "approval_batch") {
    if (!trimmedNonEmpty(op.BatchID)) return fail(400);
    for (const protocol::RunBatchApproval& a : op.Approvals) {
      if (!trimmedNonEmpty(a.CallID)) return fail(400);
    }
  } else if (!trimmedNonEmpty(op.CallID)) {
    return fail(400);
  }
  Result<std::string> folder = session::SessionDir(sessionsDir_, op.SessionID);
  if (!folder.ok()) return fail(400);
  // Both locks are held until the return, whatever the kind, so that checking, storing and waking
  // form one step. Code that needs both must take them in this order, or two threads could each
  // wait for the other.
  MutexLock lifecycle(approvalLifecycleMu);
  MutexLock asks(askUserLifecycleMu);
  InteractionStore& store = *interactions_;

  if (op.Kind == "ask_user") {
    // The placeholder error only lets the variable be declared outside the block, so that the
    // inner lock covers just the read.
    Result<std::vector<durablePendingAskUser>> records = NewError("not read");
    {
      MutexLock lock(durableAskUserMu);
      records = store.loadDurablePendingAskUsers(*folder);
    }
    if (!records.ok()) return fail(500);
    // Call, session and run must all match. A call that exists but belongs to another run is
    // reported as 404, as if it did not exist. The record keeps the run ID in OpID.
    auto own = std::find_if(records->begin(), records->end(), [&](const auto& q) {
      return q.CallID == op.CallID && q.SessionID == op.SessionID && q.OpID == op.RunID;
    });
    if (own == records->end()) return fail(404);
    // A replay asks whether this same answer was stored earlier, and writes nothing and wakes
    // nobody. The checks run in order: wrong token 403, not answered yet 410, answered differently
    // 409, otherwise 200.
    if (op.ReplayOnly) {
      // The search cannot come up empty, because the record found above has this CallID.
      auto first = std::find_if(records->begin(), records->end(),
                                [&](const auto& q) { return q.CallID == op.CallID; });
      if (!durableApprovalTokenMatches(first->ResponseToken, op.ResponseToken)) return fail(403);
      if (first->AnsweredAt == 0) return fail(410);
      if (first->Answers != op.Answers) return fail(409);
      res.StatusCode = 200;
      res.Idempotent = res.ReplayOnly = true;
      return res;
    }
    // The store must report 200 before the waiter is woken; otherwise a turn could go on with an
    // answer that a restart would lose.
    askUserCommitResult out = store.submitDurableAskUserAnswerForSession(
        sessionsDir_, op.SessionID, op.CallID, op.ResponseToken, op.Answers);
    if (out.status != 200) return fail(out.status);
    res.StatusCode = 200;
    res.Idempotent = out.replayed;
    // The waiter gets the answers from the stored record, not those of the request, so it acts on
    // what was kept.
    resolveAskUser(op.CallID, op.ResponseToken, out.record.Answers);
    return res;
  }
  // Approved is optional: a missing value is a bad request, while an explicit false is a valid
  // refusal of the tool call. Unknown kinds end here too.
  if ((op.Kind != "approval" && op.Kind != "approval_batch") || !op.Approved) return fail(400);
  const bool approved = *op.Approved;
  Result<std::vector<durablePendingApproval>> records = NewError("not read");
  {
    MutexLock lock(durableApprovalMu);
    records = store.loadDurablePendingApprovals(*folder);
  }
  if (!records.ok()) return fail(500);
  // Finds the record of a call within this session and run. The iterator points into records, so
  // that vector must not change while a result is in use.
  auto belongs = [&](std::string_view call_id) {
    return std::find_if(records->begin(), records->end(), [&](const durablePendingApproval& a) {
      return a.CallID == call_id && a.SessionID == op.SessionID && a.OpID == op.RunID;
    });
  };
  // Read once, so that all the calls of a batch are judged against the same moment.
  const int64_t now = store.nowMillis();
  if (op.Kind == "approval") {
    auto own = belongs(op.CallID);
    if (own == records->end()) return fail(404);
    // Approvals lapse only in web mode.
    if (int expired = expiredApprovalStatus(WebMode(), op.ResponseToken, now, *own);
        expired != 200) {
      return fail(expired);
    }
    // As with questions, a replay only compares. If true was stored, a replay with true gives 200,
    // one with false gives 409, and an undecided call gives 410.
    if (op.ReplayOnly) {
      if (!durableApprovalTokenMatches(own->ResponseToken, op.ResponseToken)) return fail(403);
      if (!own->Decision) return fail(410);
      if (*own->Decision != approved) return fail(409);
      res.StatusCode = 200;
      res.Idempotent = res.ReplayOnly = true;
      return res;
    }
    approvalDecisionOutcome out = store.submitDurableApprovalDecisionForSession(
        sessionsDir_, op.SessionID, op.CallID, op.ResponseToken, approved);
    if (out.status != 200) return fail(out.status);
    res.StatusCode = 200;
    res.Idempotent = out.idempotent;
    // A single decision may or may not complete its batch, so this comes from the store. The batch
    // ID does too, replacing whatever the request carried.
    res.BatchReady = out.batchReady;
    res.BatchID = out.batch.Ref.BatchID;
    deliverToolApproval(op.CallID, op.ResponseToken, approved);
    return res;
  }
  // A batch holds 2 to 512 calls; a lone call has to come as kind "approval".
  if (op.Approvals.size() < 2 || op.Approvals.size() > 512 || TrimSpace(op.BatchID).empty()) {
    return fail(400);
  }
  // All entries are checked before anything is stored, so one call that is foreign or has lapsed
  // refuses the whole batch and leaves the others undecided.
  std::vector<durableApprovalBatchDecision> items;
  for (const protocol::RunBatchApproval& a : op.Approvals) {
    auto own = belongs(a.CallID);
    if (own == records->end()) return fail(404);
    if (int expired = expiredApprovalStatus(WebMode(), a.ResponseToken, now, *own);
        expired != 200) {
      return fail(expired);
    }
    items.push_back({a.CallID, a.ResponseToken});
  }
  // A batch replay must name the same set of calls as the stored batch. The first loop checks that
  // each requested call is in the batch with this token and decision; the second checks that none
  // was left out.
  if (op.ReplayOnly) {
    std::set<std::string> asked;
    for (const protocol::RunBatchApproval& a : op.Approvals) {
      // Inserting fails on a repeated CallID, which makes the request invalid.
      if (!asked.insert(a.CallID).second) return fail(400);
      for (const durablePendingApproval& r : *records) {
        if (r.CallID != a.CallID) continue;
        if (r.BatchID != op.BatchID) return fail(409);
        if (!durableApprovalTokenMatches(r.ResponseToken, a.ResponseToken)) return fail(403);
        if (!r.Decision) return fail(410);
        if (*r.Decision != approved) return fail(409);
      }
    }
    // With a, b and c stored under the batch, a request naming only a and b passes the loop above
    // and gets 409 here.
    for (const durablePendingApproval& r : *records) {
      if (r.OpID == op.RunID && r.BatchID == op.BatchID && !asked.count(r.CallID)) {
        return fail(409);
      }
    }
    res.StatusCode = 200;
    res.Idempotent = res.ReplayOnly = true;
    return res;
  }
  // The whole batch goes to the store in one call, and no waiter has been woken at this point.
  approvalBatchDecisionOutcome out = store.submitDurableApprovalBatchDecisionForSession(
      sessionsDir_, op.SessionID, op.BatchID, approved, items);
  if (out.status != 200) return fail(out.status);
  res.StatusCode = 200;
  res.Idempotent = out.idempotent;
  res.BatchReady = true;
  // Waiters are woken one by one, each with the token of its own call, after the store has
  // reported 200 for the batch.
  for (const protocol::RunBatchApproval& a : op.Approvals) {
    deliverToolApproval(a.CallID, a.ResponseToken, approved);
  }
  return res;
}

// Sends an answer through the agent and returns a result only if its status is 200. On nullopt the
// HTTP reply has already been written, so the caller must return without writing another. The
// operation is taken by value because it gets its own ID here.
std::optional<protocol::RunInteractionResult> Server::requestRunInteraction(
    net::ResponseWriter& w, net::Request& r, protocol::OpCommitRunInteraction op) {
  if (TrimSpace(op.SessionID).empty() || TrimSpace(op.RunID).empty()) {
    writeJSON(
        w, 400,
        json::Value{{"code", "RUN_ID_REQUIRED"}, {"error", "session_id and run_id are required"}});
    return std::nullopt;
  }
  op.ID = nextOpID("interaction");
  // A server with no agent is turned into a failed request, so it shares the 503 reply below.
  Result<agent::EventPtr> answer =
      agent_ ? agent_->Request(r.Context(), std::make_unique<protocol::OpCommitRunInteraction>(op))
             : Result<agent::EventPtr>(NewError("no agent"));
  // A failed request does not tell whether the answer was stored, so the client is told that the
  // outcome is unknown, not that it was refused.
  if (!answer.ok()) {
    writeJSON(w, 503,
              json::Value{{"code", "commit_unknown"},
                          {"error", "interaction result needs reconciliation"}});
    return std::nullopt;
  }
  if (auto* err = dynamic_cast<const protocol::EventError*>(answer->get())) {
    writeRunControlFailure(w, *err);
    return std::nullopt;
  }
  auto* ev = dynamic_cast<const protocol::EventRunInteraction*>(answer->get());
  // An event of another type proves nothing about the outcome either, hence the same code.
  if (!ev) {
    writeJSON(w, 503, json::Value{{"code", "commit_unknown"}});
    return std::nullopt;
  }
  // The request itself worked but the answer was refused; the status set during the commit becomes
  // the HTTP status.
  if (ev->Result.StatusCode != 200) {
    writeJSON(w, static_cast<int>(ev->Result.StatusCode),
              json::Value{{"code", ev->Result.Code}, {"error", ev->Result.Code}});
    return std::nullopt;
  }
  return ev->Result;
}

void Server::handleExactApprovalResponse(net::ResponseWriter& w, net::Request& r, bool batch) {
  setCORSHeaders(w);
  protocol::OpCommitRunInteraction op;
  if (decodeApprovalResponseJSON(r, &op)) {
    return writeJSON(
        w, 400, json::Value{{"code", "invalid_interaction"}, {"error", "invalid request body"}});
  }
  // Set after decoding, so the route decides the kind whatever the body contained.
  op.Kind = batch ? "approval_batch" : "approval";
  const std::string session_id(TrimSpace(op.SessionID));
  const std::string run_id = op.RunID;
  std::optional<protocol::RunInteractionResult> res = requestRunInteraction(w, r, op);
  if (!res) return;
  // A replay stored nothing new, so there is no run to continue from here.
  if (res->ReplayOnly) {
    return writeJSON(w, 200, json::Value{{"ok", true}, {"terminal", true}, {"idempotent", true}});
  }
  // Without a waiting tool call (after a restart, or a turn that gave up) the stored decision is
  // what continues the run: the batch goes on once it is decided and its run is idle.
  std::string call_id = op.CallID;
  // Any call of the batch leads to the same batch record, so the first one is enough for the
  // lookup.
  if (batch && !op.Approvals.empty()) call_id = op.Approvals.front().CallID;
  InteractionStore::foundApproval found =
      interactions_->findDurablePendingApproval(sessionsDir_, call_id);
  if (found.found) {
    durableApprovalBatchRef ref{found.record.SessionID, found.record.BatchID, found.record.OpID,
                                ""};
    // Only a record with neither batch nor run ID is referred to by its call. With OpID "r1" and
    // no BatchID, LegacyCallID stays empty.
    if (ref.BatchID.empty() && ref.OpID.empty()) ref.LegacyCallID = found.record.CallID;
    reconcileDurableApprovalBatchWhenIdle(found.folder, ref);
  }
  // Reached even when no record was found, because the decision was already stored by then.
  writeJSON(w, 200,
            json::Value{{"ok", true},
                        {"session_id", session_id},
                        {"run_id", run_id},
                        {"decision_recorded", true}});
}

void Server::handleExactAskUserResponse(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  protocol::OpCommitRunInteraction op;
  if (decodeApprovalResponseJSON(r, &op)) {
    return writeJSON(
        w, 400, json::Value{{"code", "invalid_interaction"}, {"error", "invalid request body"}});
  }
  op.Kind = "ask_user";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "sandboxupgrade_7" matches, "my_sandboxupgrade_7" does not.
  if (op.CallID.rfind("sandboxupgrade_", 0) == 0) {
    // No cloud computer upgrade question is ever asked in this build, so none is found.
    return writeJSON(
        w, 404,
        json::Value{{"error", "这次升级确认已过期，云电脑保持原规格；资源仍不够时会再次提示。"}});
  }
  const std::string session_id(TrimSpace(op.SessionID));
  const std::string run_id = op.RunID;
  std::optional<protocol::RunInteractionResult> res = requestRunInteraction(w, r, op);
  if (!res) return;
  if (res->ReplayOnly) {
    return writeJSON(w, 200, json::Value{{"ok", true}, {"terminal", true}, {"idempotent", true}});
  }
  InteractionStore::foundAskUser found =
      interactions_->findDurablePendingAskUser(sessionsDir_, op.CallID);
  if (found.found) {
    // A question can belong to a batch that also holds approvals. It must then not be resumed
    // alone, as the run would continue before the rest of the batch is decided.
    auto [mixed_ref, mixed] = mixedApprovalBatchForAskUser(found.record);
    if (mixed) {
      // The batch's continuation carries the answer.
      reconcileDurableApprovalBatchWhenIdle(found.folder, mixed_ref);
    } else if (!durableAskUserClaimed(found.record.CallID) &&
               tryClaimDurableAskUser(found.record.CallID)) {
      // The claim taken in the condition passes to this call, which has to release it. If someone
      // else already holds the claim, nothing is started here.
      resumeAnsweredAskUser(found.record, found.folder);
    }
  }
  writeJSON(
      w, 200,
      json::Value{
          {"ok", true}, {"session_id", session_id}, {"run_id", run_id}, {"answer_recorded", true}});
}

// Continues the run of an answered question in a background task. The caller must hold the claim
// on the call, and each way out of this method or its task releases it.
void Server::resumeAnsweredAskUser(const durablePendingAskUser& record, const std::string& folder) {
  if (!agent_) {
    releaseDurableAskUserClaim(record.CallID);
    return;
  }
  // The task holds the server weakly, so waiting work does not keep it alive, but holds the agent
  // strongly, so the agent lasts until the task ends.
  std::weak_ptr<Server> weak = weak_from_this();
  std::shared_ptr<agent::Agent> agent = agent_;
  tasks_->Go([weak, agent, record, folder] {
    // Declared before the early returns so that they release the claim too. It is also destroyed
    // last, so the claim is held until the run has been handed to its finishing step.
    ScopeExit release{[&] { releaseDurableAskUserClaim(record.CallID); }};
    std::shared_ptr<Server> self = weak.lock();
    if (!self) return;
    activeChatRun run;
    run.OpID = record.OpID;
    run.SessionID = record.SessionID;
    run.Origin = "ask_user";
    run.StartedAt = Time::Now().UnixMilli();
    // A true result means the run was not started here. The task ends and leaves the stored
    // question in place.
    if (self->chatRuns_->startActiveChatRun(run)) return;
    agent::PendingAskUserContinuation pending{record.SessionID,
                                              "",
                                              record.OpID,
                                              record.ToolCallID,
                                              record.Questions,
                                              record.Model,
                                              record.WorkspaceOverride,
                                              record.ChangeSetID};
    // This uses a background context because the HTTP request that brought the answer may be over
    // long before the run is. The error can be dropped since the check below decides what happens
    // to the record.
    agent->ResumeAskUserWithStarted(Background(), pending, record.Answers, std::nullopt)
        .IgnoreError();
    // The record is removed only once the question counts as resolved; after a failed continuation
    // it stays on disk.
    if (self->interactions_->durablePendingAskUserResolved(folder, record)) {
      self->interactions_->removeDurablePendingAskUser(folder, record.CallID).IgnoreError();
    }
    self->finishActiveChatRunWhenComplete(record.OpID);
  });
}

// Changes the permission mode of one run and returns the state it then has.
void Server::handleRunPermission(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  runPermissionBody req;
  if (decodeApprovalResponseJSON(r, &req)) {
    return writeJSON(w, 400, json::Value{{"code", "invalid_request"}});
  }
  Result<std::string> sid = session::ValidateSessionID(req.SessionID);
  // Compared exactly, so "Full" or " full" is refused.
  const std::string& mode = req.PermissionMode;
  if (!sid.ok() || TrimSpace(req.RunID).empty() ||
      (mode != "full" && mode != "confirm" && mode != "readonly")) {
    return writeJSON(w, 400, json::Value{{"code", "invalid_run_permission"}});
  }
  if (!agent_) return writeJSON(w, 503, json::Value{{"code", "run_permission_update_failed"}});
  Result<protocol::RunState> state =
      agent_->UpdateRunPermission(r.Context(), *sid, req.RunID, mode);
  // The three failures share one code, so the client can tell them apart only by status: 409 for
  // an ended run, 404 for an unknown one, 503 for the rest.
  if (!state.ok()) {
    int status = 503;
    if (Is(state.err(), agent::ErrRunEnded)) {
      status = 409;
    } else if (Is(state.err(), agent::ErrRunNotFound)) {
      status = 404;
    }
    return writeJSON(w, status, json::Value{{"code", "run_permission_update_failed"}});
  }
  // The reply carries the validated session ID, whatever the returned state held.
  state->SessionID = *sid;
  writeJSON(w, 200, runPermissionReply{std::move(*state)});
}

namespace {

// RunID may be empty: for a local stop the handler then looks the run up by its session.
struct interruptBody {
  std::string SessionID;
  std::string RunID;
};
QUELT_JSON_RECORD(interruptBody, (SessionID, "session_id"), (RunID, "run_id"));

void writeRunIDRequired(net::ResponseWriter& w) {
  writeJSON(
      w, 400,
      json::Value{{"code", "RUN_ID_REQUIRED"}, {"error", "session_id and run_id are required"}});
}

}  // namespace

// Outside web mode the history of a stopped conversation is local and needs no confirmation, and
// no paper write order can run, so the route goes straight to the run authority.
void Server::handleChatInterruptRequest(net::ResponseWriter& w, net::Request& r,
                                        bool local_recovery) {
  setCORSHeaders(w);
  interruptBody body;
  // A body that cannot be decoded gets the same reply as one without a run ID.
  if (decodeApprovalResponseJSON(r, &body)) return writeRunIDRequired(w);
  Result<std::string> sid = session::ValidateSessionID(TrimSpace(body.SessionID));
  if (!sid.ok()) return writeJSON(w, 400, json::Value{{"code", "invalid_session_id"}});
  // The value is compared without regard to case, so "TRUE" counts. It changes the recorded source
  // and also rules out the lookup of a missing run ID below.
  const bool remote = AsciiEqualFold(r.Header().Get("X-Quelt-Remote-Control"), "true");
  std::string run_id(TrimSpace(body.RunID));
  std::string source = remote ? "remote_user_stop" : "user_stop";
  if (!agent_) {
    return writeJSON(
        w, 503,
        json::Value{{"code", "commit_unknown"}, {"error", "stop result needs reconciliation"}});
  }
  // Without a run ID, the session's current run is asked for first and then stopped by its ID. A
  // remote caller must name the run itself.
  if (run_id.empty()) {
    if (!local_recovery || remote) return writeRunIDRequired(w);
    // The lookup gets at most five seconds within the request's own context; the stop further down
    // is not bound by this limit.
    auto [ctx, cancel] = WithTimeout(r.Context(), std::chrono::seconds(5));
    auto query = std::make_unique<protocol::OpGetRunState>();
    query->ID = nextOpID("interrupt_state");
    query->SessionID = *sid;
    Result<agent::EventPtr> state = agent_->Request(ctx, std::move(query));
    cancel();
    // Both pointers are null when the request failed or brought some other event, and that case
    // ends in the 503 below.
    const auto* run =
        state.ok() ? dynamic_cast<const protocol::EventRunState*>(state->get()) : nullptr;
    const auto* missing =
        state.ok() ? dynamic_cast<const protocol::EventError*>(state->get()) : nullptr;
    // No run means nothing to stop, which counts as success with a null run, not as a 404. A state
    // with an empty RunID is treated the same way below.
    if (missing && missing->Code == "RUN_NOT_FOUND") {
      return writeJSON(w, 200, json::Value{{"run", nullptr}});
    }
    if (!run) {
      return writeJSON(
          w, 503,
          json::Value{{"code", "run_state_unknown"}, {"error", "run state needs reconciliation"}});
    }
    if (run->Run.RunID.empty()) return writeJSON(w, 200, json::Value{{"run", nullptr}});
    run_id = run->Run.RunID;
    // Marks a stop whose run was found by lookup, replacing the source chosen above.
    source = "local_residual_recovery";
  }
  auto op = std::make_unique<protocol::OpInterrupt>();
  op->ID = nextOpID("interrupt");
  op->SessionID = *sid;
  op->RunID = run_id;
  op->Source = source;
  op->Reason = "api_chat_interrupt";
  Result<agent::EventPtr> answer = agent_->Request(r.Context(), std::move(op));
  if (!answer.ok()) {
    return writeJSON(
        w, 503,
        json::Value{{"code", "commit_unknown"}, {"error", "stop result needs reconciliation"}});
  }
  if (auto* err = dynamic_cast<const protocol::EventError*>(answer->get())) {
    return writeRunControlFailure(w, *err);
  }
  // Success is a run state, sent back as the complete event; an event of any other type falls
  // through to the unknown outcome.
  if (auto* ev = dynamic_cast<const protocol::EventRunState*>(answer->get())) {
    return writeJSON(w, 200, *ev);
  }
  writeJSON(w, 503, json::Value{{"code", "commit_unknown"}});
}

// Looks up a route handler by name and returns nullptr for a name it does not know. The server
// must already be owned by a shared_ptr, since the handlers hold it weakly and do nothing once it
// is gone.
net::Handler Server::approvalHandler(std::string_view handler) {
  std::weak_ptr<Server> weak = weak_from_this();
  // Fits methods that take just the writer and the request. Those with an extra flag get their own
  // lambda below, where the flag is fixed.
  auto bind = [weak](void (Server::*method)(net::ResponseWriter&, net::Request&)) {
    return net::Handler([weak, method](net::ResponseWriter& w, net::Request& r) {
      if (std::shared_ptr<Server> s = weak.lock()) ((*s).*method)(w, r);
    });
  };
  if (handler == "handleToolApprovalResponse") {
    return [weak](net::ResponseWriter& w, net::Request& r) {
      if (std::shared_ptr<Server> s = weak.lock()) s->handleExactApprovalResponse(w, r, false);
    };
  }
  if (handler == "handleToolApprovalBatchResponse") {
    return [weak](net::ResponseWriter& w, net::Request& r) {
      if (std::shared_ptr<Server> s = weak.lock()) s->handleExactApprovalResponse(w, r, true);
    };
  }
  if (handler == "handleAskUserResponse") return bind(&Server::handleExactAskUserResponse);
  if (handler == "handleRunPermission") return bind(&Server::handleRunPermission);
  // Passing true allows this route to stop a local run without being given its ID.
  if (handler == "handleChatInterrupt") {
    return [weak](net::ResponseWriter& w, net::Request& r) {
      if (std::shared_ptr<Server> s = weak.lock()) s->handleChatInterruptRequest(w, r, true);
    };
  }
  return nullptr;
}

}  // namespace quelt::appserver
