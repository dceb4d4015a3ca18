/*
 * Ends the agent runs that a closed schedule or an archived session leaves behind.
 * ClosedScheduleRuns gathers candidate runs from the durable waiting records and the schedules'
 * active occurrences, lets desktop::ScheduleRunStopped decide which ones a close covers, and sends
 * an interrupt for each, accepting only a receipt that names the same run.
 * stoppingScheduleRepository forwards to the desktop store and, after a closing change is stored,
 * stops the runs while still holding scheduleEditMu, so that no claim made through it slips in
 * between. The order matters: the stop decision reads the schedule as it stands after the change.
 */
#include "frontend/appserver/closed_schedule_runs.h"

#include <chrono>
#include <map>
#include <set>

#include "agent/run/run_control_errors.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "frontend/appserver/reply.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::appserver {
namespace {

constexpr std::string_view kApprovalRecord = "pending_approvals.json";
constexpr std::string_view kAskUserRecord = "pending_ask_users.json";
// Shared by all the interrupts of one close, not granted to each of them.
constexpr auto kStopBudget = std::chrono::seconds(10);
// Covers a whole reconciliation pass: the schedule listing, the metadata requests and the
// interrupts.
constexpr auto kReconcileBudget = std::chrono::seconds(5);

// Enabled is tested for presence before its value, so a patch that leaves it unset, such as a
// rename, does not count as switching the schedule off.
bool closesSchedule(const desktop::ScheduleUpdate& patch) {
  return (patch.Enabled && !*patch.Enabled) || patch.Archived || patch.ArchivedAt > 0;
}

// Only errScheduleStopPending is wrapped and can be matched with Is. The cause is flattened to its
// text, so callers cannot test for agent::ErrRunNotFound through this error.
Error stopPending(const Error& cause) {
  return Errorf("%w: %v", errScheduleStopPending, cause.Message());
}

// Fills just the three fields that the stop decision and the interrupt work with.
protocol::RunState candidate(std::string session, std::string run, int64_t start) {
  protocol::RunState r;
  r.SessionID = std::move(session);
  r.RunID = std::move(run);
  r.StartedAt = start;
  return r;
}

// The part of a session's metadata this needs.
struct ArchivedFlag {
  // Stays false when the metadata has no "archived" key, which reads as a session still open.
  bool Archived = false;
};
QUELT_JSON_RECORD(ArchivedFlag, (Archived, "archived"));

}  // namespace

Result<std::vector<protocol::RunState>> ClosedScheduleRuns::desktopInteractionRuns(
    const std::optional<std::string>& session_id) {
  // Keyed by session and run, so a run with several waiting records yields one candidate. The
  // earliest time is kept because the stop decision compares it with the close: records created at
  // 10 and 5 give a start of 5.
  std::map<std::pair<std::string, std::string>, int64_t> earliest;
  if (deps_.interactions) {
    for (std::string_view record : {kApprovalRecord, kAskUserRecord}) {
      std::vector<std::string> sessions;
      if (session_id) {
        sessions.push_back(*session_id);
      } else {
        // A failed listing or load abandons the scan, so callers do not mistake a partial list for
        // a complete one.
        QUELT_ASSIGN_OR_RETURN(sessions, deps_.interactions->SessionIDs(record));
      }
      for (const std::string& session : sessions) {
        QUELT_ASSIGN_OR_RETURN(std::vector<PendingInteractionRecord> records,
                               deps_.interactions->Load(session, record));
        for (const PendingInteractionRecord& rec : records) {
          // Cancelled waits no longer hold a run, and without both ids there is nothing to
          // interrupt. OpID serves as the run id from here on.
          if (rec.CancelledAt != 0 || rec.SessionID.empty() || rec.OpID.empty()) continue;
          auto key = std::make_pair(rec.SessionID, rec.OpID);
          auto [it, inserted] = earliest.emplace(key, rec.CreatedAt);
          if (!inserted && rec.CreatedAt < it->second) it->second = rec.CreatedAt;
        }
      }
    }
  }
  std::vector<protocol::RunState> out;
  for (const auto& [key, start] : earliest) out.push_back(candidate(key.first, key.second, start));
  return out;
}

Error ClosedScheduleRuns::stopDesktopRun(const Context& ctx, std::string_view session_id,
                                         std::string_view run_id) {
  // Reported as an unknown run, which reconciliation and non-deleting closes tolerate.
  if (!deps_.request) return agent::ErrRunNotFound;
  auto op = std::make_unique<protocol::OpInterrupt>();
  op->ID = nextOpID("schedule_stop");
  op->SessionID = std::string(session_id);
  op->RunID = std::string(run_id);
  op->Source = "schedule_lifecycle";
  op->Reason = "schedule_closed";
  QUELT_ASSIGN_OR_RETURN(agent::EventPtr answer, deps_.request(ctx, std::move(op)));
  if (auto* e = dynamic_cast<const protocol::EventError*>(answer.get())) {
    // The agent's code becomes the sentinel error, because callers decide with Is whether a
    // forgotten run is acceptable. Other codes become plain text and count as failures.
    if (e->Code == "RUN_NOT_FOUND") return agent::ErrRunNotFound;
    return Errorf("%s: %s", e->Code, e->Message);
  }
  if (auto* rs = dynamic_cast<const protocol::EventRunState*>(answer.get())) {
    // Both ids must match. A receipt for another run falls through to the error below, as does any
    // other kind of event.
    if (rs->Run.RunID == run_id && rs->Run.SessionID == session_id) return Error();
  }
  return NewError("stop returned no exact run receipt");
}

Error ClosedScheduleRuns::stopScheduleOccurrences(bool deleting, const desktop::Schedule& s) {
  if (!deps_.request) return Error();
  // Based on Background() instead of a caller's context, so a client that gives up does not cut
  // the stops short after the close has been stored.
  auto [ctx, cancel] = WithTimeout(Background(), kStopBudget);
  // The same session may be named as active, as last run and in the history; the set makes sure
  // its records are loaded once.
  std::set<std::string> sessions;
  if (!s.ActiveSessionID.empty()) sessions.insert(s.ActiveSessionID);
  if (!s.LastRunSessionID.empty()) sessions.insert(s.LastRunSessionID);
  for (const desktop::ScheduleRun& run : s.RunHistory) {
    if (!run.SessionID.empty()) sessions.insert(run.SessionID);
  }
  std::vector<protocol::RunState> candidates;
  for (const std::string& session : sessions) {
    Result<std::vector<protocol::RunState>> runs = desktopInteractionRuns(session);
    if (!runs.ok()) {
      cancel();
      return runs.err();
    }
    candidates.insert(candidates.end(), runs->begin(), runs->end());
  }
  // The active occurrence may be running without any waiting record, so the scan above would miss
  // it. Its ids may be empty when nothing is active; the loop below drops such an entry.
  candidates.push_back(candidate(s.ActiveSessionID, s.ActiveRunID, s.ActiveStartedAt));
  Error result;
  std::set<std::pair<std::string, std::string>> stopped;
  for (const protocol::RunState& c : candidates) {
    if (c.RunID.empty() || !desktop::ScheduleRunStopped(c.SessionID, c.RunID, c.StartedAt, s)) {
      continue;
    }
    // Recorded only after the stop decision has passed. If a run appears twice and its first entry
    // is not covered by the close, the second entry, with another start time, is still considered.
    if (!stopped.emplace(c.SessionID, c.RunID).second) continue;  // one stop per run
    Error err = stopDesktopRun(ctx, c.SessionID, c.RunID);
    if (!err) continue;
    // A disable or archive accepts that the agent no longer knows the run. A deletion does not,
    // since the record that would allow another attempt is about to go.
    if (Is(err, agent::ErrRunNotFound) && !deleting) continue;
    result = err;
    // The first real failure ends the loop, leaving later candidates without an interrupt; the
    // caller reports the stop as pending.
    break;
  }
  cancel();
  return result;
}

Error ClosedScheduleRuns::guardDesktopScheduleRun(const protocol::RunState& run) {
  // The prefix test comes first, so runs of ordinary sessions cost no read of the store.
  if (!deps_.schedules || run.SessionID.rfind("schedule_", 0) != 0) return Error();
  Result<std::vector<desktop::Schedule>> list = deps_.schedules->ListSchedules(Background());
  // An unreadable store yields an error too, so the guard refuses the run when it cannot tell
  // whether its schedule is closed.
  if (!list.ok()) return Errorf("check schedule lifecycle: %w", list.err());
  // The run carries no schedule id, so it is compared with each listed schedule.
  for (const desktop::Schedule& s : *list) {
    if (desktop::ScheduleRunStopped(run.SessionID, run.RunID, run.StartedAt, s)) {
      return agent::ErrRunEnded;
    }
  }
  return Error();
}

Error ClosedScheduleRuns::reconcileStoppedDesktopRuns(
    const Context& parent, const std::optional<std::string>& session_id) {
  if (!deps_.schedules || !deps_.request) return Error();
  std::pair<Context, CancelFunc> budget = WithTimeout(parent, kReconcileBudget);
  const Context& ctx = budget.first;
  const CancelFunc& cancel = budget.second;
  // Every exit after the timeout is created goes through this, so the context is released on
  // failures as well.
  auto done = [&cancel](Error err) {
    cancel();
    return err;
  };
  Result<std::vector<desktop::Schedule>> list = deps_.schedules->ListSchedules(ctx);
  if (!list.ok()) return done(list.err());
  Result<std::vector<protocol::RunState>> waiting = desktopInteractionRuns(session_id);
  if (!waiting.ok()) return done(waiting.err());
  std::vector<protocol::RunState> candidates = *waiting;
  for (const desktop::Schedule& s : *list) {
    // Active occurrences are added only if their schedule already covers them, since they may have
    // no waiting record to reveal them.
    if (!s.ActiveRunID.empty() &&
        desktop::ScheduleRunStopped(s.ActiveSessionID, s.ActiveRunID, s.ActiveStartedAt, s)) {
      candidates.push_back(candidate(s.ActiveSessionID, s.ActiveRunID, s.ActiveStartedAt));
    }
  }
  // Session -> run id -> start.
  std::map<std::string, std::map<std::string, int64_t>> by_session;
  for (const protocol::RunState& c : candidates) {
    // The waiting runs were already limited to the requested session, but the active ones come
    // from all schedules.
    if (session_id && c.SessionID != *session_id) continue;
    // Grouping by session means one metadata request per session, however many runs it holds. For
    // a run found twice, emplace keeps the first start, the one from the waiting records.
    by_session[c.SessionID].emplace(c.RunID, c.StartedAt);
  }
  for (const auto& [session, runs] : by_session) {
    auto op = std::make_unique<protocol::OpGetSessionMetadata>();
    op->ID = nextOpID("archive_recovery");
    op->SessionID = session;
    Result<agent::EventPtr> answer = deps_.request(ctx, std::move(op));
    if (!answer.ok()) return done(answer.err());
    auto* meta = dynamic_cast<const protocol::EventSessionMetadata*>(answer->get());
    // Without a metadata answer the archived state is unknown, so the pass fails instead of
    // treating the session as open.
    if (!meta) return done(Errorf("cannot confirm archived session %s", session));
    ArchivedFlag flag;
    if (!meta->Metadata.empty()) {
      if (Error err = json::Unmarshal(meta->Metadata.bytes, &flag)) return done(err);
    }
    for (const auto& [run_id, start] : runs) {
      // An archived session stops all its candidate runs, whatever the schedules say; otherwise
      // one schedule that covers the run is enough.
      bool stop = flag.Archived;
      for (size_t i = 0; !stop && i < list->size(); ++i) {
        stop = desktop::ScheduleRunStopped(session, run_id, start, (*list)[i]);
      }
      if (!stop) continue;
      Error err = stopDesktopRun(ctx, session, run_id);
      // A run the agent has forgotten is already settled, so the pass goes on to the next.
      if (err && !Is(err, agent::ErrRunNotFound)) return done(err);
    }
  }
  return done(Error());
}

bool ClosedScheduleRuns::reconcileStoppedDesktopRunsForDiscovery() {
  if (Error err = reconcileStoppedDesktopRuns(Background(), std::nullopt)) {
    log::Warn("closed schedule recovery deferred", "error", err.Message());
    return false;
  }
  return true;
}

// --- stoppingScheduleRepository --------------------------------------------------------------

Error stoppingScheduleRepository::present() const {
  if (!runs_->schedules()) {
    return NewError("the desktop schedule store is not available without a program home");
  }
  return Error();
}

Error stoppingScheduleRepository::check() const {
  // An empty stopped_ means the server is never reported as stopping; the test also avoids calling
  // an empty std::function, which would throw.
  if (stopped_ && stopped_()) return NewError("app server is stopping");
  return present();
}

Result<std::vector<desktop::Schedule>> stoppingScheduleRepository::ListSchedules(
    const Context& ctx) {
  // Listing without a store gives an empty list, not an error. The test must precede repo(), which
  // dereferences the pointer.
  if (!runs_->schedules()) return std::vector<desktop::Schedule>{};
  return repo().ListSchedules(ctx);
}

Result<desktop::Schedule> stoppingScheduleRepository::CreateSchedule(
    const Context& ctx, const desktop::Schedule& request) {
  QUELT_RETURN_IF_ERROR(check());
  return repo().CreateSchedule(ctx, request);
}

Result<desktop::Schedule> stoppingScheduleRepository::UpdateSchedule(
    const Context& ctx, std::string_view id, const desktop::ScheduleUpdate& update) {
  QUELT_RETURN_IF_ERROR(check());
  // Held from the stored change until the stops finish, so ClaimScheduleRun waits meanwhile. The
  // mutex is not recursive: nothing called under it may come back through a wrapper method that
  // locks it.
  std::lock_guard guard(runs_->scheduleEditMu());
  QUELT_ASSIGN_OR_RETURN(desktop::Schedule updated, repo().UpdateSchedule(ctx, id, update));
  if (closesSchedule(update)) {
    // The schedule stays closed even when its runs could not be stopped.
    if (Error err = runs_->stopScheduleOccurrences(false, updated)) return stopPending(err);
  }
  return updated;
}

Result<desktop::Schedule> stoppingScheduleRepository::ArchiveSchedule(const Context& ctx,
                                                                      std::string_view id,
                                                                      int64_t archived_at) {
  QUELT_RETURN_IF_ERROR(check());
  std::lock_guard guard(runs_->scheduleEditMu());
  QUELT_ASSIGN_OR_RETURN(desktop::Schedule archived, repo().ArchiveSchedule(ctx, id, archived_at));
  // The archive is already stored when this error is returned, so the caller may simply archive
  // again to retry the stops.
  if (Error err = runs_->stopScheduleOccurrences(false, archived)) return stopPending(err);
  return archived;
}

Error stoppingScheduleRepository::DeleteSchedule(const Context& ctx, std::string_view id) {
  QUELT_RETURN_IF_ERROR(check());
  std::lock_guard guard(runs_->scheduleEditMu());
  // Archived first, so that a failed stop leaves the record (archived) to delete again.
  Result<desktop::Schedule> archived = repo().ArchiveSchedule(ctx, id, 0);
  if (!archived.ok()) return archived.err();
  if (Error err = runs_->stopScheduleOccurrences(true, *archived)) return stopPending(err);
  // Reached only once the stops have succeeded.
  return repo().DeleteSchedule(ctx, id);
}

Result<desktop::Schedule> stoppingScheduleRepository::ClaimScheduleRun(const Context& ctx,
                                                                       std::string_view id,
                                                                       int64_t expected_due,
                                                                       bool due) {
  // Uses present() and not check(), so the stopping flag does not refuse a claim here.
  QUELT_RETURN_IF_ERROR(present());
  std::lock_guard guard(runs_->scheduleEditMu());
  return repo().ClaimScheduleRun(ctx, id, expected_due, due);
}

Result<desktop::Schedule> stoppingScheduleRepository::FinishScheduleAttempt(
    const Context& ctx, std::string_view id, std::string_view run_id,
    const desktop::ScheduleAttemptResult& result) {
  // Takes no edit lock, so an attempt's outcome can be recorded while a close is still waiting for
  // its interrupts, and the stopping flag does not block it either. The Mark methods below follow
  // the same rule.
  QUELT_RETURN_IF_ERROR(present());
  return repo().FinishScheduleAttempt(ctx, id, run_id, result);
}

Result<desktop::Schedule> stoppingScheduleRepository::MarkScheduleDone(
    const Context& ctx, std::string_view id, std::string_view session_id) {
  QUELT_RETURN_IF_ERROR(present());
  return repo().MarkScheduleDone(ctx, id, session_id);
}

Result<desktop::Schedule> stoppingScheduleRepository::MarkScheduleError(const Context& ctx,
                                                                        std::string_view id,
                                                                        std::string_view message) {
  QUELT_RETURN_IF_ERROR(present());
  return repo().MarkScheduleError(ctx, id, message);
}

Result<desktop::Schedule> stoppingScheduleRepository::MarkScheduleErrorWithSession(
    const Context& ctx, std::string_view id, std::string_view message,
    std::string_view session_id) {
  QUELT_RETURN_IF_ERROR(present());
  return repo().MarkScheduleErrorWithSession(ctx, id, message, session_id);
}

Error stoppingScheduleRepository::SkipInterruptedScheduleRuns(const Context& ctx, int64_t now) {
  QUELT_RETURN_IF_ERROR(present());
  return repo().SkipInterruptedScheduleRuns(ctx, now);
}

}  // namespace quelt::appserver
