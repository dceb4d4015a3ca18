/*
 * Runs scheduled tasks as agent turns. A loop settles leftover attempts on each tick, lists the
 * schedules and claims the due ones; a manual run takes the same path without the due test. Each
 * claim starts its own task, which runs the turn and stores the outcome, and an outcome that could
 * not be stored waits in pendingResults_ for the next recovery pass. dueMu_ guards the run count,
 * the flags and the waiting outcomes; recoveryMu_ admits one recovery pass at a time and is taken
 * before dueMu_.
 */
#include "frontend/scheduler/scheduler.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "localization/localization.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"

namespace quelt::scheduler {
namespace {

// Schedules are looked at only on a tick, so one that falls due a second after a tick starts about
// 29 seconds late.
constexpr auto kTick = std::chrono::seconds(30);
// Bounds each single question to the agent. Recovering one failed run may ask two, its state and
// then its messages, so it can take twice this long.
constexpr auto kQueryLimit = std::chrono::seconds(10);

// The three texts of a run that a restart cut short.
constexpr std::string_view kUnconfirmed = "上次执行被中断，结果尚未确认；请检查运行记录后手动继续";
constexpr std::string_view kStopped = "上次任务已被停止，未自动重试";
constexpr std::string_view kRetryPending = "上次执行中断或暂时失败，尚未调用工具，等待自动重试";
// Stored when a quota block keeps a due run from starting; a manual run skips that test.
constexpr std::string_view kQuotaBlocked = "模型服务额度不足，已暂停自动请求。充值后请手动恢复。";

// The task text and the title prefix; Chinese is the source of both catalogue entries.
constexpr std::string_view kTaskText = "请执行这个计划任务。\n\n任务：%s\n频率：%s\n\n%s";
constexpr std::string_view kTitlePrefix = "自动化 · ";

desktop::ScheduleAttemptResult result(std::string status, std::string_view message, bool retry) {
  return {.Status = std::move(status), .Error = std::string(message), .Retry = retry};
}

// Makes the ids of repeated queries about the same run or session differ.
std::string nanos() { return std::to_string(Time::Now().UnixNano()); }

bool ended(const Context& ctx) { return ctx.Done(); }

}  // namespace

// The translated text is itself the format string, so each catalogue entry must keep three %s in
// the order title, frequency, prompt. A cadence "daily" with time "09:00" gives the frequency
// "daily 09:00".
std::pair<std::string, std::string> scheduledTaskText(std::string_view language,
                                                      const desktop::Schedule& s) {
  const std::string tag = localization::Normalize(language);
  const std::string frequency = s.Cadence + " " + s.Time;
  std::string text = Sprintf(localization::Translate(tag, kTaskText), s.Title, frequency, s.Prompt);
  return {text, localization::Translate(tag, kTitlePrefix) + s.Title};
}

// An empty or unknown mode becomes "full", so a new narrower mode has to be added here before
// schedules can use it.
std::string schedulePermissionMode(std::string_view mode) {
  if (mode == "confirm" || mode == "readonly") return std::string(mode);
  return "full";
}

bool scheduleDue(const desktop::Schedule& s, int64_t now) {
  if (desktop::scheduleArchived(s) || !s.Enabled || s.Prompt.empty()) return false;
  const int64_t due = desktop::scheduleDueTime(s);
  // A due time of 0 means there is none; without the first test such a schedule would count as
  // long overdue.
  return due != 0 && now >= due;
}

// Searches the whole tree for signs of tool use. In
// {"role":"assistant","content":[{"type":"tool_use"}]} the outer object has no sign, so the search
// goes down into content and finds one in its first element. An empty tool_calls array does not
// count, nor does plain text that mentions a tool.
bool hasToolTrace(const json::Value& v) {
  if (v.is_array()) {
    for (const json::Value& e : v) {
      if (hasToolTrace(e)) return true;
    }
    return false;
  }
  if (!v.is_object()) return false;
  auto str = [&](const char* key, std::string_view want) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() && it->get<std::string>() == want;
  };
  if (str("role", "tool") || str("type", "tool_use") || str("type", "tool_result")) return true;
  if (auto it = v.find("tool_calls"); it != v.end() && it->is_array() && !it->empty()) {
    return true;
  }
  for (const auto& [key, member] : v.items()) {
    if (hasToolTrace(member)) return true;
  }
  return false;
}

// The runner has to be owned by a shared_ptr, because Start and startContextRun call
// weak_from_this and shared_from_this.
std::shared_ptr<Scheduler> Scheduler::New(std::shared_ptr<desktop::ScheduleRepository> store,
                                          std::shared_ptr<Agent> agent, Hooks hooks,
                                          const Clock* clock) {
  std::shared_ptr<Scheduler> s(new Scheduler());
  s->store_ = std::move(store);
  s->agent_ = std::move(agent);
  s->hooks_ = std::move(hooks);
  s->clock_ = clock;
  return s;
}

Scheduler::~Scheduler() {
  Stop();
  dueRuns_.Wait();
}

// Waits for the loop but not for the runs it started. Those carry the loop's context, so the
// cancel reaches them too, while runs begun by RunNow go on. If a Start is under way, call_once
// waits for it, so loopCancel_ is set before it is read.
void Scheduler::Stop() {
  std::call_once(started_, [] {});  // a Start after this starts nothing
  if (loopCancel_) loopCancel_();
  loopTask_.Wait();
}

void Scheduler::Start(const Context& ctx) {
  std::call_once(started_, [&] {
    auto [loop_ctx, cancel] = WithCancel(ctx);
    loopCancel_ = cancel;
    std::weak_ptr<Scheduler> weak = weak_from_this();
    const Clock* clock = &this->clock();
    Context c = loop_ctx;
    // The loop holds the runner only for a tick, so dropping the runner ends the loop.
    loopTask_.Go([weak, c, clock] {
      std::unique_ptr<Ticker> ticker = clock->NewTicker(kTick);
      // The first pass runs at once, without waiting for a tick, so schedules that fell due
      // earlier are picked up at start.
      for (bool first = true; !c.Done(); first = false) {
        if (!first && !ticker->C.Recv(c)) break;
        std::shared_ptr<Scheduler> s = weak.lock();
        if (!s) break;
        s->RunDueContext(c);
      }
      ticker->Stop();
    });
  });
}

void Scheduler::RunDueContext(const Context& ctx) {
  if (ended(ctx)) return;
  // Comes before the listing, so that a schedule settled here is listed with its new state and can
  // be claimed in the same pass.
  recoverPending(ctx);
  Result<std::vector<desktop::Schedule>> list = store_->ListSchedules(ctx);
  if (!list.ok()) {
    log::Warn("load desktop schedules failed", "error", list.err().Message());
    return;
  }
  const int64_t now = clock().Now().UnixMilli();
  for (const desktop::Schedule& s : *list) {
    if (ended(ctx)) return;
    if (!scheduleDue(s, now)) continue;
    Result<desktop::Schedule> claimed = startContextRun(ctx, true, s);
    if (claimed.ok()) continue;
    const Error& err = claimed.err();
    // The same refusal would meet the remaining schedules, so the pass ends. The two errors below
    // concern one schedule only and are normal when its state has changed since it was listed.
    if (Is(err, ErrSchedulerStopped)) return;
    if (Is(err, desktop::ErrScheduleAlreadyRunning) || Is(err, desktop::ErrScheduleNotDue)) {
      continue;
    }
    log::Warn("claim schedule run failed", "schedule", s.ID, "error", err.Message());
  }
}

Result<desktop::Schedule> Scheduler::RunNow(const Context& ctx, std::string_view id) {
  // The run gets a background context, so it goes on after the caller's context ends; ctx covers
  // only the recovery and the listing.
  return runNow(ctx, Background(), id);
}

Result<desktop::Schedule> Scheduler::RunNowContext(const Context& ctx, std::string_view id) {
  if (ended(ctx)) return ErrSchedulerStopped;
  return runNow(ctx, ctx, id);
}

// settle bounds the preparation, run bounds the claim and the turn itself. Neither the enabled
// flag nor the due time is tested here, so a disabled schedule can still be started by hand.
Result<desktop::Schedule> Scheduler::runNow(const Context& settle, const Context& run,
                                            std::string_view id) {
  recoverPending(settle);
  QUELT_ASSIGN_OR_RETURN(std::vector<desktop::Schedule> list, store_->ListSchedules(settle));
  for (const desktop::Schedule& s : list) {
    if (s.ID != id) continue;
    if (desktop::scheduleArchived(s)) return Errorf("schedule is archived: %s", std::string(id));
    return startContextRun(run, false, s);
  }
  return Errorf("schedule not found: %s", std::string(id));
}

Result<desktop::Schedule> Scheduler::startContextRun(const Context& ctx, bool due,
                                                     const desktop::Schedule& listed) {
  // The lock spans the flag test, the claim and the counting. Pausing or closing therefore cannot
  // slip in between, and a recovery pass that sees the claimed run in the store also finds it in
  // ownedRuns_ and leaves it alone.
  std::unique_lock lock(dueMu_);
  if (dueClosed_ || duePaused_ || ended(ctx)) return ErrSchedulerStopped;
  QUELT_ASSIGN_OR_RETURN(
      desktop::Schedule claimed,
      store_->ClaimScheduleRun(ctx, listed.ID, desktop::scheduleDueTime(listed), due));
  activeRuns_++;
  ownedRuns_.insert(claimed.ActiveRunID);
  lock.unlock();
  std::shared_ptr<Scheduler> self = shared_from_this();
  Context run_ctx = ctx;
  dueRuns_.Go([self, run_ctx, claimed, due] {
    // By the time runSchedule returns, finish has stored the outcome or parked it. Counting down
    // only afterwards keeps ContextRunsIdle from reporting idle while an outcome is still on its
    // way.
    self->runSchedule(run_ctx, claimed, !due);
    std::lock_guard guard(self->dueMu_);
    self->activeRuns_--;
    self->ownedRuns_.erase(claimed.ActiveRunID);
  });
  return claimed;
}

// The language hook wins over the stored setting, which is not read when the hook exists. A failed
// read, an empty preference or no hook at all gives "zh-CN".
std::string Scheduler::runLanguage(const Context& ctx) {
  std::string preference;
  if (hooks_.language) {
    preference = hooks_.language(ctx);
  } else if (hooks_.storeLanguage) {
    Result<std::string> lang = hooks_.storeLanguage();
    if (!lang.ok()) return "zh-CN";
    preference = *lang;
  } else {
    return "zh-CN";
  }
  if (preference.empty()) return "zh-CN";
  return localization::Resolve(preference, "");
}

void Scheduler::runSchedule(const Context& parent, const desktop::Schedule& s, bool manual) {
  const std::string run_id = s.ActiveRunID;
  if (ended(parent)) {
    return finish(s, run_id, result("error", "schedule runtime stopped before execution", true));
  }
  const std::string language = runLanguage(parent);
  auto [text, title] = scheduledTaskText(language, s);
  ActiveRun run{.OpID = run_id,
                .SessionID = s.ActiveSessionID,
                .Title = title,
                .Message = text,
                .Schedule = s};
  Context ctx = parent;
  // The hook may replace both the context and the run, and it takes the place of the provider
  // test: with a hook set, ProviderConfigured is not asked.
  if (hooks_.prepareRun) {
    Result<std::pair<Context, ActiveRun>> prepared = hooks_.prepareRun(ctx, run);
    if (!prepared.ok()) {
      log::Warn("prepare schedule run failed", "schedule", s.ID, "error", prepared.err().Message());
      return finish(s, run_id, result("error", prepared.err().Message(), false));
    }
    ctx = prepared->first;
    run = prepared->second;
  } else if (!agent_->ProviderConfigured()) {
    return finish(s, run_id, result("error", "model provider is not configured", false));
  }
  if (ended(ctx)) {
    return finish(s, run_id, result("error", "schedule runtime stopped before execution", true));
  }
  // Only due runs stop at a quota block. A manual run goes ahead and passes RetryQuota to the
  // turn.
  if (!manual && agent_->QuotaBlocked(ctx)) {
    return finish(s, run_id, result("error", kQuotaBlocked, false));
  }
  // The early returns above call neither hook; from here on both branches lead to onRunFinish, so
  // the two calls stay paired.
  if (hooks_.onRunStart) hooks_.onRunStart(run);
  log::Info("schedule attempt started", "schedule", s.ID, "run", run_id, "session", run.SessionID,
            "manual", manual, "retry", s.RetryCount);
  exec::TurnOptions opts{.Language = language,
                         .RetryQuota = manual,
                         .OpID = run_id,
                         .PermissionMode = schedulePermissionMode(s.PermissionMode),
                         .UserID = run.UserID};
  Error err =
      exec::RunTurnWithClock(ctx, agent_.get(), run.effectiveAgentSessionID(), text, opts, clock())
          .second;
  // A turn can return without error although its context has ended; that counts as a failure, not
  // as done.
  if (!err && ended(ctx)) err = ctx.Err();
  if (err) {
    log::Warn("schedule run failed", "schedule", s.ID, "error", err.Message());
    bool retry = false;
    // A retry repeats the whole task, so a retryable error is not enough: the turn must have been
    // refused admission, or the history must show no tool call whose effects would happen twice.
    // The history is asked for only when the first two tests leave the matter open.
    if (const exec::TurnError* turn = exec::AsTurnError(err); turn && turn->Retryable()) {
      retry = turn->AdmissionRejected() || noToolCalls(ctx, run.effectiveAgentSessionID());
    }
    finish(s, run_id, result("error", err.Message(), retry));
  } else {
    finish(s, run_id, result("done", "", false));
  }
  if (hooks_.onRunFinish) hooks_.onRunFinish(run);
}

void Scheduler::finish(const desktop::Schedule& s, const std::string& run_id,
                       desktop::ScheduleAttemptResult outcome) {
  Result<desktop::Schedule> stored =
      store_->FinishScheduleAttempt(Background(), s.ID, run_id, outcome);
  if (stored.ok()) return;
  log::Error("persist schedule attempt failed", "schedule", s.ID, "run", run_id, "error",
             stored.err().Message());
  // The schedule has moved on from this attempt, so the outcome no longer applies and is not kept.
  if (Is(stored.err(), desktop::ErrScheduleAttemptChanged)) return;
  std::lock_guard guard(dueMu_);
  // Kept in memory under the run id; the raised flag makes the next tick or manual run try to
  // store it again.
  pendingResults_[run_id] = std::move(outcome);
  recoveryPending_ = true;
}

// True only when the complete history was read and shows no tool use. A timeout, an error, another
// kind of answer, another session or an empty history gives false, which means "not shown" and so
// prevents a retry. The whole session counts, so a tool call from an earlier run in it also gives
// false.
bool Scheduler::noToolCalls(const Context& parent, const std::string& session_id) {
  if (ended(parent)) return false;
  auto [ctx, cancel] = WithTimeout(parent, kQueryLimit);
  auto op = std::make_unique<protocol::OpGetMessages>();
  op->ID = "schedule_history_" + nanos();
  op->SessionID = session_id;
  Result<agent::EventPtr> answer = agent_->Request(ctx, std::move(op));
  cancel();
  if (!answer.ok()) return false;
  auto* snap = dynamic_cast<const protocol::EventMessagesSnapshot*>(answer->get());
  if (!snap || snap->SessionID != session_id || snap->Messages.empty()) return false;
  // A tool call may lie in the part left out, so a partial history proves nothing.
  if (snap->Window && (snap->Window->HasMoreBefore || snap->Window->HasMoreAfter)) return false;
  // Goes through JSON to turn the typed messages into the generic tree that hasToolTrace walks.
  Result<std::string> encoded = json::Marshal(snap->Messages);
  if (!encoded.ok()) return false;
  json::Value generic;
  if (json::Unmarshal(*encoded, &generic)) return false;
  return !hasToolTrace(generic);
}

// Refuses new claims, due and manual alike, with ErrSchedulerStopped; runs already claimed go on.
void Scheduler::PauseContextRuns() {
  std::lock_guard guard(dueMu_);
  duePaused_ = true;
}

// Lifts a pause only; a scheduler closed through dueClosed_ stays closed.
void Scheduler::ResumeContextRuns() {
  std::lock_guard guard(dueMu_);
  duePaused_ = false;
}

bool Scheduler::ContextRunsIdle() {
  std::lock_guard guard(dueMu_);
  // An outcome not yet stored counts as work, since it exists only in memory.
  return activeRuns_ == 0 && pendingResults_.empty();
}

// Tests and closes under one lock, so no run can be claimed in between. When it returns false, the
// scheduler stays open.
bool Scheduler::StopIfIdle() {
  std::lock_guard guard(dueMu_);
  if (activeRuns_ != 0 || !pendingResults_.empty()) return false;
  dueClosed_ = true;
  return true;
}

void Scheduler::StopContextRuns() {
  {
    std::lock_guard guard(dueMu_);
    dueClosed_ = true;
  }
  // The lock must be released before this wait, because each run takes dueMu_ to count itself down
  // as it ends.
  dueRuns_.Wait();
}

// Saves reading the store when nothing is pending. A failure is only logged, since recoverAttempts
// raises the flag again and the next call retries.
void Scheduler::recoverPending(const Context& ctx) {
  std::lock_guard recovery(recoveryMu_);
  {
    std::lock_guard guard(dueMu_);
    if (!recoveryPending_) return;
  }
  if (Error err = recoverAttempts(ctx)) {
    log::Warn("schedule recovery deferred", "error", err.Message());
  }
}

// Runs a pass whether or not the flag is raised, and hands the errors to the caller.
Error Scheduler::RecoverAttempts(const Context& ctx) {
  std::lock_guard recovery(recoveryMu_);
  return recoverAttempts(ctx);
}

// The caller holds recoveryMu_. One schedule's failure does not stop the others: it is collected
// and the flag raised again, while a run that is merely still busy raises the flag without adding
// an error.
Error Scheduler::recoverAttempts(const Context& ctx) {
  std::map<std::string, desktop::ScheduleAttemptResult> pending;
  {
    std::lock_guard guard(dueMu_);
    // Cleared before the work starts, and merge only ever raises it, so a flag that finish raises
    // during the pass is not lost.
    recoveryPending_ = false;
    pending = pendingResults_;
  }
  bool still_pending = false;
  auto merge = [&] {
    std::lock_guard guard(dueMu_);
    if (still_pending) recoveryPending_ = true;
  };
  Result<std::vector<desktop::Schedule>> list = store_->ListSchedules(ctx);
  if (!list.ok()) {
    still_pending = true;
    merge();
    return list.err();
  }
  {
    std::lock_guard guard(dueMu_);
    // Drops outcomes whose run is no longer the active one of a listed schedule. The loop below
    // would not reach them, and they would keep ContextRunsIdle false.
    std::erase_if(pendingResults_, [&](const auto& entry) {
      for (const desktop::Schedule& s : *list) {
        if (s.ActiveRunID == entry.first) return false;
      }
      return true;
    });
  }
  std::vector<Error> failures;
  for (const desktop::Schedule& s : *list) {
    if (s.Status != "running") continue;
    if (ended(ctx)) {
      still_pending = true;
      failures.push_back(ctx.Err());
      break;
    }
    {
      std::lock_guard guard(dueMu_);
      // The task of this run is still at work here and will finish it itself; the pass only makes
      // sure someone looks again.
      if (ownedRuns_.contains(s.ActiveRunID)) {
        still_pending = true;
        continue;
      }
    }
    RecoveredOutcome outcome;
    // An outcome already known from finish is used as it is, without asking the hook or the agent.
    if (auto it = pending.find(s.ActiveRunID); it != pending.end()) {
      outcome.Result = it->second;
    } else {
      Result<RecoveredOutcome> decided =
          hooks_.recoverRun ? hooks_.recoverRun(ctx, s) : recoverLocalRun(ctx, s);
      if (!decided.ok()) {
        still_pending = true;
        failures.push_back(Errorf("recover schedule %s: %w", s.ID, decided.err()));
        continue;
      }
      outcome = *decided;
    }
    // Nothing is stored, so the schedule stays "running" and the next pass asks again.
    if (outcome.Waiting) {
      still_pending = true;
      continue;
    }
    Result<desktop::Schedule> stored =
        store_->FinishScheduleAttempt(ctx, s.ID, s.ActiveRunID, outcome.Result);
    // A changed attempt counts as settled, because someone else has already moved the schedule on;
    // only other errors are tried again.
    if (!stored.ok() && !Is(stored.err(), desktop::ErrScheduleAttemptChanged)) {
      still_pending = true;
      failures.push_back(Errorf("finish recovered schedule %s: %w", s.ID, stored.err()));
      continue;
    }
    {
      std::lock_guard guard(dueMu_);
      pendingResults_.erase(s.ActiveRunID);
    }
    log::Info("schedule attempt recovered", "schedule", s.ID, "run", s.ActiveRunID, "outcome",
              outcome.Result.Status);
  }
  merge();
  return Join(failures);
}

// Returns a final outcome, a waiting one, or an error; the last two leave the schedule running for
// a later pass.
Result<RecoveredOutcome> Scheduler::recoverLocalRun(const Context& parent,
                                                    const desktop::Schedule& s) {
  const RecoveredOutcome unconfirmed{result("error", kUnconfirmed, false), false};
  const RecoveredOutcome waiting{result("error", kUnconfirmed, false), true};
  // Without an agent or the two ids there is nothing to ask, now or later, so the attempt is
  // closed without a retry.
  if (!agent_ || s.ActiveRunID.empty() || s.ActiveSessionID.empty()) return unconfirmed;
  std::string session = s.ActiveSessionID;
  if (hooks_.recoverySessionID) session = hooks_.recoverySessionID(session);
  auto [ctx, cancel] = WithTimeout(parent, kQueryLimit);
  auto op = std::make_unique<protocol::OpGetRunState>();
  op->ID = "recover_" + s.ActiveRunID + "_" + nanos();
  op->SessionID = session;
  op->RunID = s.ActiveRunID;
  Result<agent::EventPtr> answer = agent_->Request(ctx, std::move(op));
  cancel();
  // A waiting answer with an error is the error; the pass keeps the schedule running.
  if (!answer.ok()) return answer.err();
  const protocol::Event* event = answer->get();
  if (auto* e = dynamic_cast<const protocol::EventError*>(event)) {
    // A definite answer that waiting cannot improve, so the attempt is closed; other error codes
    // may pass and are returned for another try.
    if (e->Code == "RUN_NOT_FOUND") return unconfirmed;
    return Errorf("run state: %s", e->Code);
  }
  auto* rs = dynamic_cast<const protocol::EventRunState*>(event);
  if (!rs) {
    return Errorf("unexpected schedule recovery event %s",
                  event ? std::string(typeid(*event).name()) : std::string("<nil>"));
  }
  const protocol::RunState& run = rs->Run;
  // An answer about another run or session must not settle this schedule.
  if (run.RunID != s.ActiveRunID || run.SessionID != session) {
    return NewError("schedule recovery returned mismatched run identity");
  }
  // Comes before the state tests: even a "completed" run is left waiting until its execution and
  // cleanup are over.
  if (run.ExecutionActive || run.CleanupPending) return waiting;
  if (run.State == "completed") return RecoveredOutcome{result("done", "", false), false};
  if (run.State == "cancelled") return RecoveredOutcome{result("error", kStopped, false), false};
  if (run.State == "failed") {
    // Built only to ask Retryable about the stored reason. With "process_interrupted" and no tool
    // use in the history the attempt is stored for retry; with a "tool" message there it ends as
    // unconfirmed.
    exec::TurnError probe{.Code = run.Reason};
    if ((run.Reason == "process_interrupted" || probe.Retryable()) &&
        noToolCalls(parent, session)) {
      return RecoveredOutcome{result("error", kRetryPending, true), false};
    }
    return unconfirmed;
  }
  // A state not named above is not taken as final, so the run is asked about again.
  return waiting;
}

}  // namespace quelt::scheduler
