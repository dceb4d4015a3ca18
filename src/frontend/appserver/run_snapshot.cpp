// The authoritative picture of a session's runs: the run authority's states (asked through the
// agent), the registered runs and the waits they hold, merged and settled; the pending-work test
// and the completion watcher that finishes a run once nothing of it is left; and the pruning and
// listing of the registry.
#include <map>
#include <typeinfo>

#include "agent/agent.h"
#include "base/log.h"
#include "base/strings.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

// Decides which runs of a session are live, and removes from the registry those that are over.
// Questions to the run authority go through queryRunState, which marks an unknown run with
// errRunNotFound; the snapshot and the pruning combine that mark with the run's reservation to
// tell a run awaiting admission from one that never got in. The completion watcher and the pruning
// share one test for pending work, but the watcher repeats it after a pause. The scoped snapshot
// reconciles the durable records before it loads them, and the prefix listing prunes first, so
// neither starts from stale waits.
bool StateEnded(const protocol::RunState& s) {
  // The name of the state is not enough: a run that is "cancelled" with CleanupPending still set
  // has not ended, so it stays listed and is not finished.
  return (s.State == "completed" || s.State == "cancelled" || s.State == "failed") &&
         !s.ExecutionActive && !s.CleanupPending;
}

}  // namespace

// An empty run_id asks for the session's current run, and having none is a success with an empty
// optional. A named run that is unknown is an error wrapping errRunNotFound, so a successful
// answer for a named run holds a state.
Result<std::optional<protocol::RunState>> Server::queryRunState(const Context& ctx,
                                                                std::string_view session_id,
                                                                std::string_view run_id) {
  if (ctx.Done()) return ctx.Err();
  if (!agent_) return NewError("run authority unavailable");
  auto op = std::make_unique<protocol::OpGetRunState>();
  op->ID = nextOpID("scoped_run_state");
  op->SessionID = std::string(session_id);
  op->RunID = std::string(run_id);
  Result<agent::EventPtr> answer = agent_->Request(ctx, std::move(op));
  if (!answer.ok()) return answer.err();
  const protocol::Event* event = answer->get();
  // A null event passes through both casts as null and ends in the last error, printed as "<nil>".
  if (auto* rs = dynamic_cast<const protocol::EventRunState*>(event)) {
    // The run id must be present even when none was asked for, because callers use it as the key
    // for matching rows with states.
    if (rs->Run.SessionID != session_id || rs->Run.RunID.empty() ||
        (!run_id.empty() && rs->Run.RunID != run_id)) {
      return NewError("run authority returned mismatched identity");
    }
    return std::optional<protocol::RunState>(rs->Run);
  }
  if (auto* e = dynamic_cast<const protocol::EventError*>(event)) {
    if (e->Code == "RUN_NOT_FOUND") {
      if (run_id.empty()) return std::optional<protocol::RunState>();
      return WrapWithText("RUN_NOT_FOUND: " + e->Message, {errRunNotFound});
    }
    return NewError(e->Code + ": " + e->Message);
  }
  return NewError("unexpected run authority response " +
                  std::string(event ? protocol::EventType(event) : "<nil>"));
}

// Builds Runs, the rows still to be shown, and RunStates, what the authority said about them. An
// ended run can appear in RunStates without a row in Runs. Any failed step fails the whole
// snapshot, except a run not found that is still awaiting admission or whose hold has just run
// out.
Result<Server::scopedChatRuns> Server::scopedChatRunSnapshot(const Context& parent,
                                                             std::string_view session_id,
                                                             std::string_view expected_run_id) {
  // The five seconds cover the whole snapshot, including one query for each row that needs it, not
  // each query separately.
  auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
  // Cancels the timeout on every return path, of which there are many below.
  struct Cancel {
    CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancel_on_return{cancel};
  const std::string session(session_id);
  // 1-4. Settle what can be settled before reading.
  if (Error err = runInteractions_->reconcileStoppedDesktopRuns(ctx, {session})) return err;
  Result<std::string> dir = session::SessionDir(sessionsDir_, session);
  if (!dir.ok()) return dir.err();
  if (Error err = runInteractions_->pruneResolvedDurableInteractions(*dir)) return err;
  if (Error err = runInteractions_->reconcileTerminalRunInteractions(ctx, session)) return err;
  // 5-6. The open records, all of this session.
  Result<std::vector<durableApprovalRow>> loaded_approvals =
      runInteractions_->loadDurableApprovals(*dir);
  if (!loaded_approvals.ok()) return loaded_approvals.err();
  std::vector<durableApprovalRow> approvals;
  for (durableApprovalRow& a : *loaded_approvals) {
    // Checked before the cancelled rows are dropped, so even a tombstone of another session fails
    // the snapshot.
    if (a.SessionID != session) return NewError("approval session ownership mismatch");
    if (a.CancelledAt == 0) approvals.push_back(std::move(a));
  }
  Result<std::vector<durableAskUserRow>> loaded_questions =
      runInteractions_->loadDurableAskUsers(*dir);
  if (!loaded_questions.ok()) return loaded_questions.err();
  std::vector<durableAskUserRow> questions;
  for (durableAskUserRow& q : *loaded_questions) {
    if (q.SessionID != session) return NewError("question session ownership mismatch");
    // Answered questions are dropped here, whereas a decided approval passes the filter above and
    // is left for the merge to judge.
    if (q.CancelledAt == 0 && q.AnsweredAt == 0) questions.push_back(std::move(q));
  }
  // 7. The current run.
  Result<std::optional<protocol::RunState>> current = queryRunState(ctx, session, "");
  if (!current.ok()) return current.err();
  scopedChatRuns out;
  // Answers by run id, so that a run whose state is already known is not asked about again in the
  // row loop.
  std::map<std::string, protocol::RunState, std::less<>> asked;
  if (*current) {
    out.RunStates.push_back(**current);
    asked[(*current)->RunID] = **current;
  }
  // 8. The run the caller expects, which may still await its admission.
  const std::string expected(expected_run_id);
  if (!expected.empty() && (!*current || (*current)->RunID != expected)) {
    Result<std::optional<protocol::RunState>> state = queryRunState(ctx, session, expected);
    bool on_hold = false;
    // Only "not found" can be excused, and only for a registered run of this session with a
    // reservation that still holds. Such a run adds no state here; its row is handled in the loop
    // below.
    if (!state.ok() && Is(state.err(), errRunNotFound)) {
      std::optional<activeChatRun> run = chatRuns_->activeChatRunFor(expected);
      on_hold = run && run->agentSessionID() == session && !run->reservedAt.IsZero() &&
                chatRuns_->unadmittedRunHolds(chatRuns_->clock().Now(), *run);
    }
    if (!on_hold) {
      if (!state.ok()) return state.err();
      if (*state) {
        asked[expected] = **state;
        out.RunStates.push_back(**state);
      }
    }
  }
  // 9-10. The rows, settled against the authority.
  std::vector<activeChatRun> rows = chatRuns_->activeChatRunSnapshotWithInteractions(
      session, approvals, questions, *runInteractions_, sessionsDir_);
  // Holds positions in out.Runs rather than pointers, which a later push_back could invalidate.
  std::map<std::string, size_t, std::less<>> listed;
  for (activeChatRun& row : rows) {
    // The current run's row needs no further query and is kept whatever its state, which is
    // already in RunStates.
    const bool is_current = *current && row.OpID == (*current)->RunID;
    if (!is_current) {
      // An empty id must not reach queryRunState, which would answer for the current run instead.
      if (row.OpID.empty()) return NewError("transport run identity unavailable");
      std::optional<protocol::RunState> state;
      if (auto it = asked.find(row.OpID); it != asked.end()) {
        state = it->second;
      } else {
        Result<std::optional<protocol::RunState>> got = queryRunState(ctx, session, row.OpID);
        if (!got.ok()) {
          // A row without a reservation, such as one built only from a durable record, has no
          // admission to wait for, so an unknown run is an error there. With a reservation the row
          // is either still held and listed without a state, or its hold is over and it is
          // finished and skipped.
          if (!Is(got.err(), errRunNotFound) || row.reservedAt.IsZero()) return got.err();
          if (!chatRuns_->unadmittedRunHolds(chatRuns_->clock().Now(), row)) {
            chatRuns_->finishActiveChatRun(row.OpID);
            continue;
          }
        } else if (*got) {
          state = **got;
          asked[row.OpID] = **got;
          out.RunStates.push_back(**got);
        }
      }
      if (state) {
        if (StateEnded(*state)) continue;
        // The authority's start time replaces the row's own; zero means it gave none, and the row
        // keeps what it had.
        if (state->StartedAt > 0) row.StartedAt = state->StartedAt;
      }
    }
    // Several rows can belong to one run, since the merge makes one row per question. Two rows of
    // the same run with one question each become one entry with two questions; the other fields
    // stay those of the first row.
    if (auto it = listed.find(row.OpID); it != listed.end()) {
      activeChatRun& entry = out.Runs[it->second];
      for (auto& a : row.PendingApprovals) entry.PendingApprovals.push_back(std::move(a));
      for (auto& q : row.PendingAskUsers) entry.PendingAskUsers.push_back(std::move(q));
      continue;
    }
    // The size before the push is the index the new entry will get, and the id has to be read
    // before the row is moved away.
    listed[row.OpID] = out.Runs.size();
    out.Runs.push_back(std::move(row));
  }
  // 11. A current run nobody registered.
  if (*current && !listed.count((*current)->RunID) && !StateEnded(**current)) {
    activeChatRun run;
    run.OpID = (*current)->RunID;
    run.SessionID = session;
    run.StartedAt = (*current)->StartedAt;
    // A run known to the journals as detached keeps its recorded origin; any other is shown as a
    // background run.
    std::optional<activeChatRun> detached = chatRuns_->journals().detachedRun(run.OpID);
    run.Origin = detached ? detached->Origin : std::string(kOriginBackground);
    out.Runs.push_back(std::move(run));
  }
  return out;
}

// Errs towards keeping the run: the busy test and the durable tests are per session, so an open
// record of another run in the same session also counts as work. Only the two in-memory tests look
// at the run's own id.
bool Server::chatRunHasPendingWork(const activeChatRun& run) {
  const std::string& session = run.agentSessionID();
  if (agent_ && agent_->IsSessionBusy(session)) return true;
  if (!runInteractions_->pendingApprovalsForRun("", run.OpID).empty()) return true;
  if (!runInteractions_->pendingAskUsersForRun("", run.OpID).empty()) return true;
  Result<std::string> dir = session::SessionDir(sessionsDir_, session);
  if (!dir.ok()) return false;
  return runInteractions_->hasDurablePendingApprovalsForSession(*dir) ||
         runInteractions_->hasDurablePendingAskUsersForSession(*dir);
}

void Server::finishActiveChatRunWhenComplete(std::string_view op_id) {
  if (op_id.empty() || !agent_) return;
  const std::string op(op_id);
  // Admits one watcher per run id; a second call returns here. Whatever this begins must be ended
  // by endFinishing, which the task does when it leaves.
  if (!chatRuns_->beginFinishing(op)) return;
  // Subscribed before the task is started, so the subscription is already in place when this
  // method returns.
  std::pair<Chan<agent::EventPtr>, std::function<void()>> sub = agent_->Subscribe();
  Chan<agent::EventPtr> events = sub.first;
  std::function<void()> unsubscribe = sub.second;
  // The task holds the server weakly and locks it only for the length of one check, so a waiting
  // watcher does not keep it alive. ChatRuns is held strongly, because its clock and endFinishing
  // are needed to the last.
  std::weak_ptr<Server> weak = weak_from_this();
  std::shared_ptr<ChatRuns> runs = chatRuns_;
  tasks_->Go([weak, runs, op, events, unsubscribe] {
    std::unique_ptr<Ticker> ticker = runs->clock().NewTicker(std::chrono::seconds(1));
    // Runs on every return of the task, so the subscription is dropped and a new watcher for this
    // run becomes possible.
    struct Leave {
      std::shared_ptr<ChatRuns> runs;
      const std::string& op;
      std::function<void()> unsubscribe;
      ~Leave() {
        unsubscribe();
        runs->endFinishing(op);
      }
    } leave{runs, op, unsubscribe};
    const Context& stop = runs->journalStop();
    auto has_work = [&weak](const activeChatRun& run) {
      std::shared_ptr<Server> self = weak.lock();
      // A server that is gone counts as having work, so the watcher never finishes a run it can no
      // longer check.
      return !self || self->chatRunHasPendingWork(run);
    };
    for (;;) {
      std::optional<activeChatRun> run = runs->activeChatRunFor(op);
      if (!run) return;
      if (!run->SessionID.empty() && !has_work(*run)) {
        // One idle moment is not trusted. If a check at second 1 finds nothing, the next comes at
        // second 6, and an approval that appeared at second 3 and still waits then keeps the run.
        // The run is fetched again because it may have been removed during the sleep.
        if (runs->clock().Sleep(stop, std::chrono::seconds(5))) return;
        run = runs->activeChatRunFor(op);
        if (!run) return;
        if (!has_work(*run)) {
          runs->finishActiveChatRun(op);
          return;
        }
      }
      // Until an event of this run, a tick, or the end of either source.
      for (;;) {
        // Events of other runs only go round this inner loop, without repeating the pending-work
        // test, which may read the disk.
        bool closed = false, again = false;
        int fired = Select(stop,
                           OnRecv(events,
                                  [&](std::optional<agent::EventPtr> e) {
                                    if (!e) {
                                      closed = true;
                                    } else if (*e && protocol::EventID(e->get()) == op) {
                                      again = true;
                                    }
                                  }),
                           OnRecv(ticker->C, [&](std::optional<Time>) { again = true; }));
        // A stop or a closed event channel ends the watcher but leaves the run registered.
        if (fired < 0 || closed) return;
        if (again) break;
      }
    }
  });
}

void Server::pruneFinishedRuns(std::string_view session_id) {
  // The ids are collected first and each run is looked up again below, because finishing a run
  // changes the registry being walked.
  std::vector<std::string> candidates;
  if (session_id.empty()) {
    for (const activeChatRun& run : chatRuns_->activeChatRuns()) candidates.push_back(run.OpID);
  } else {
    candidates = chatRuns_->activeChatRunOpIDsForSession(session_id);
  }
  for (const std::string& op : candidates) {
    std::optional<activeChatRun> run = chatRuns_->activeChatRunFor(op);
    if (!run) continue;
    if (run->Origin == kOriginDetached) {
      // A detached run has no front end to see its end: only the run authority can tell.
      if (!chatRuns_->journals().needsDetachedReconciliation(op)) continue;
      // The limit applies to each detached run in turn. A timeout is neither an ended state nor
      // "not found", so the run stays registered.
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(500));
      Result<std::optional<protocol::RunState>> state = queryRunState(ctx, run->SessionID, op);
      cancel();
      const bool ended = state.ok() && *state && StateEnded(**state);
      const bool never_admitted = !state.ok() && Is(state.err(), errRunNotFound) &&
                                  !run->reservedAt.IsZero() &&
                                  !chatRuns_->unadmittedRunHolds(chatRuns_->clock().Now(), *run);
      if (ended || never_admitted) chatRuns_->finishActiveChatRun(op);
      continue;
    }
    // Unlike the watcher, this finishes the run after a single check, with no pause.
    if (!chatRunHasPendingWork(*run)) chatRuns_->finishActiveChatRun(op);
  }
}

// The prefix narrows only the durable records. Registered runs are listed under an empty session
// id, which takes them all, so rows of other sessions can be in the result.
std::vector<activeChatRun> Server::activeChatRunSnapshotWithPrefix(std::string_view prefix) {
  pruneFinishedRuns("");
  std::vector<durableApprovalRow> approvals =
      runInteractions_->listOpenDurableApprovalsWithPrefix(sessionsDir_, prefix);
  std::vector<durableAskUserRow> questions =
      runInteractions_->listOpenDurableAskUsersWithPrefix(sessionsDir_, prefix);
  return chatRuns_->activeChatRunSnapshotWithInteractions("", approvals, questions,
                                                          *runInteractions_, sessionsDir_);
}

}  // namespace quelt::appserver
