/*
 * Turns finished or stalled background tasks into automatic user turns, and keeps a session's goal
 * going when no wake is due. Producers push into channels and one watcher task receives from them,
 * so its maps are used without a lock. Task signals are gathered into per-session groups, a
 * debounce timer leads to tryWake, and each call submits at most one group; the end of that turn
 * gives the next its chance. Goals continue only after wakes, with refused submissions retried on
 * a timer. A generation number per session voids work from before a stop.
 */
#include "agent/background_wake.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "agent/agent.h"
#include "agent/background_wake_watcher.h"
#include "agent/events/sequence_id.h"
#include "agent/wake_text.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "protocol/turn_events.h"
#include "provider/quota_gate.h"
#include "tools/context_values.h"

namespace quelt::agent {

namespace {

// Only the address matters: it serves as a context key that no other object can equal, whatever
// the value.
const char backgroundWakeGenerationKey = 0;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure helpers

std::string normalizeWakePermissionMode(std::string_view value) {
  // Anything that is not a valid mode becomes empty, which the merge below reads as no stated
  // preference.
  std::string_view mode = TrimSpace(value);
  if (tools::IsValidPermissionMode(mode)) return std::string(mode);
  return "";
}

// The stricter of two modes wins, so a turn that reports several tasks gets no more rights than
// its most limited task stated: full with confirm gives confirm, and confirm with read-only gives
// read-only. An empty or invalid mode does not restrict; it yields to the other one.
std::string mergeWakePermissionMode(std::string_view current, std::string_view next) {
  const std::string a = normalizeWakePermissionMode(current);
  const std::string b = normalizeWakePermissionMode(next);
  if (a.empty()) return b;
  if (b.empty() || a == b) return a;
  if (a == tools::kPermissionReadOnly || b == tools::kPermissionReadOnly) {
    return std::string(tools::kPermissionReadOnly);
  }
  if (a == tools::kPermissionConfirm || b == tools::kPermissionConfirm) {
    return std::string(tools::kPermissionConfirm);
  }
  return std::string(tools::kPermissionFull);
}

backgroundWakeGroup liveStallGroup(const backgroundWakeGroup& group) {
  backgroundWakeGroup live = group;
  live.summaries.clear();
  live.alive.clear();
  live.taskIDs.clear();
  for (size_t i = 0; i < group.summaries.size(); ++i) {
    const std::function<bool()>* alive = i < group.alive.size() ? &group.alive[i] : nullptr;
    // A missing callback counts like one that returns false. The lists are refilled in step so
    // that an index still means the same task in each.
    if (alive == nullptr || !*alive || !(*alive)()) continue;
    live.summaries.push_back(group.summaries[i]);
    live.alive.push_back(*alive);
    if (i < group.taskIDs.size()) live.taskIDs.push_back(group.taskIDs[i]);
  }
  return live;
}

protocol::OpUserTurn newBackgroundWakeOp(const std::string& op_id, const std::string& session_id,
                                         const backgroundWakeGroup& group) {
  protocol::OpUserTurn op;
  op.ID = op_id;
  op.SessionID = session_id;
  op.UserID = group.userID;
  op.Text = wakeText(group);
  op.WorkspaceOverride = group.workspace;
  // Only a group that names a workspace can insist that it exists; otherwise the override stays
  // empty.
  op.RequireExistingWorkspace = !group.workspace.empty();
  op.Channel = "background";
  op.PeerKind = "system";
  op.Params["bg_wake"] = json::RawMessage("true");
  // Marshalling quotes and escapes the id, since a raw message must already be valid JSON.
  op.Params["file_change_set_id"] = json::RawMessage(*json::Marshal(group.changeSetID));
  op.Params["file_change_set_continuation"] = json::RawMessage("true");
  return op;
}

std::chrono::nanoseconds goalRetryDelay(int attempts) {
  std::chrono::nanoseconds delay = goalRetryBaseDelay;
  // Zero attempts give the base delay, one gives twice and two give four times that, up to the
  // maximum. The loop ends once the maximum is reached, so a large count cannot overflow, and the
  // final min cuts an overshoot from the last doubling.
  for (int i = 0; i < attempts && delay < goalRetryMaxDelay; ++i) delay *= 2;
  return std::min<std::chrono::nanoseconds>(delay, goalRetryMaxDelay);
}

// Refusals are told apart by exact text, which relies on submitAndCheck using the event's code as
// the error message. The listed cases are those that another try would not change; everything else
// counts as temporary.
bool goalSubmitRetryable(const Error& err) {
  if (Is(err, ErrAgentClosed)) return false;
  const std::string text = err.Message();
  return text != "op_id_conflict" && text != "session_not_found" && text != "session_archived";
}

std::string wakeRunLabel(const backgroundWakeGroup& group) {
  if (group.stall) return "[后台任务无进展] 自动检查";
  if (group.limitStopped) return "[后台任务完成 · 已到最长运行时长] 已停止";
  return "[后台任务完成] 自动继续";
}

Context ContextWithBackgroundWakeGeneration(const Context& ctx, uint64_t generation) {
  return WithValue(ctx, &backgroundWakeGenerationKey, generation);
}

// An absent value stays distinct from generation 0, which BackgroundWakeGeneration can return.
std::optional<uint64_t> BackgroundWakeGenerationFromContext(const Context& ctx) {
  const uint64_t* generation = ctx.ValueAs<uint64_t>(&backgroundWakeGenerationKey);
  if (generation == nullptr) return std::nullopt;
  return *generation;
}

// ---------------------------------------------------------------------------------------------
// The agent's side

void Agent::NotifySandboxBackgroundCompletion(std::string log, tools::SandboxBackgroundTask task) {
  // The ids are copied first because the task is moved into the channel call and the warning still
  // needs them. TrySend does not hold up the caller: a full queue drops the signal, which then
  // brings no wake.
  const std::string task_id = task.ID;
  const std::string sid = task.SessionID;
  if (!sandboxBackgroundDoneCh_.TrySend({std::move(task), std::move(log)})) {
    log::Warn("sandbox background completion queue is full", "task", task_id, "session", sid);
  }
}

void Agent::NotifySandboxBackgroundStall(tools::SandboxBackgroundStall stall) {
  const std::string task_id = stall.Task.ID;
  const std::string sid = stall.Task.SessionID;
  if (!sandboxBackgroundStallCh_.TrySend(std::move(stall))) {
    log::Warn("sandbox background stall queue is full", "task", task_id, "session", sid);
  }
}

uint64_t Agent::BackgroundWakeGeneration(std::string_view session_id) const {
  return registry_ ? registry_->BackgroundWakeGeneration(session_id) : 0;
}

void Agent::SetGoalContinuationHere(std::function<bool(const std::string& sid)> here) {
  MutexLock lock(mu_);
  goalContinuationHere_ = std::move(here);
}

std::function<bool(const std::string& sid)> Agent::goalContinuationHere() const {
  // Returned by copy so that the caller runs the callback without holding mu_.
  MutexLock lock(mu_);
  return goalContinuationHere_;
}

void Agent::signalTurnDone(const std::string& sid, bool is_wake) {
  // The turn that has just ended does not wait for the watcher; without room in the queue the
  // signal is dropped.
  turnDoneCh_.TrySend(turnDoneSignal{sid, is_wake, false});
}

void Agent::startBackgroundWakeWatcher() {
  if (!registry_ || wakeClosed_.Closed()) return;
  // The flag is taken last: a call made before the registry exists must not use up the single
  // start.
  if (bgWakeWatcherStarted_.exchange(true)) return;
  wakeTasks_.Go([this] { runBackgroundWakeWatcher(); });
}

// ---------------------------------------------------------------------------------------------
// The watcher task

void Agent::runBackgroundWakeWatcher() {
  if (!registry_) return;
  auto [events, unsubscribe] = registry_->SubscribeBackgroundEvents();
  // Set only after subscribing, so whoever sees the flag knows that the event subscription is in
  // place.
  bgWakeWatcherActive_.store(true);
  ScopeExit exit_guard{[this, unsubscribe = unsubscribe] {
    // The flag falls first so that new callers skip the query; the done channel closes last and
    // frees those already waiting for a reply.
    bgWakeWatcherActive_.store(false);
    unsubscribe();
    bgWakeWatcherDone_.Close();
  }};
  BackgroundWakeWatcher(*this, events).run();
}

void BackgroundWakeWatcher::run() {
  bool running = true;
  while (running) {
    // Chosen anew on each pass, because arming replaces the timer. While a timer is unarmed,
    // never_ takes its place and its case stays silent.
    const Chan<Time>& debounce = debounceArmed_ ? debounce_->C : never_;
    const Chan<Time>& goal_timer = goalTimerArmed_ ? goalTimer_->C : never_;
    Select(Background(),
           OnRecv(a_.turnDoneCh_,
                  [&](std::optional<turnDoneSignal> s) {
                    if (s) onTurnDone(*s);
                  }),
           OnRecv(goal_timer, [&](std::optional<Time>) { onGoalRetryDue(); }),
           OnRecv(debounce,
                  [&](std::optional<Time>) {
                    debounceArmed_ = false;
                    wakeAll();
                  }),
           OnRecv(a_.sandboxBackgroundStallCh_,
                  [&](std::optional<tools::SandboxBackgroundStall> s) {
                    if (s) onSandboxStall(*s);
                  }),
           OnRecv(a_.sandboxBackgroundDoneCh_,
                  [&](std::optional<sandboxBackgroundDoneSignal> s) {
                    if (s) onSandboxDone(*s);
                  }),
           OnRecv(a_.bgWakeQueryCh_,
                  [&](std::optional<bgWakeQuery> q) {
                    if (q) onQuery(*q);
                  }),
           OnRecv(events_,
                  [&](std::optional<tools::BackgroundBroadcaster::EventPtr> e) {
                    // An empty value means the event channel has closed, which ends the watcher
                    // too.
                    if (!e) {
                      running = false;
                      return;
                    }
                    onLocalEvent(*e);
                  }),
           OnRecv(a_.wakeClosed_, [&](std::optional<char>) { running = false; }),
           OnRecv(a_.maintenanceWakeCh_, [&](std::optional<char>) { wakeAll(); }));
  }
}

void BackgroundWakeWatcher::armDebounce() {
  // Later signals do not push the timer back: what arrives within bgWakeDebounce of the first is
  // handled together, and a steady stream cannot postpone the wake.
  if (debounceArmed_) return;
  debounce_ = a_.wakeClock_->NewTimer(bgWakeDebounce);
  debounceArmed_ = true;
}

void BackgroundWakeWatcher::wakeAll() {
  std::vector<std::string> sessions;
  // tryWake may erase from pending_, so the ids are copied before the first call.
  for (const auto& [sid, groups] : pending_) sessions.push_back(sid);
  for (const std::string& sid : sessions) tryWake(sid);
}

// A goal kick goes straight to the goal with a fresh retry count. For other signals the wake comes
// first, and one that is still pending or running makes continueGoal stand back, so news of
// finished tasks precedes goal work.
void BackgroundWakeWatcher::onTurnDone(const turnDoneSignal& signal) {
  if (signal.goalKick) {
    dropGoalRetry(signal.sid);
    continueGoal(signal.sid);
    return;
  }
  if (signal.isWake) {
    // An id is stored here only after OnStart was called, so OnFinish is paired with a start. Goal
    // turns are stored in the same map.
    if (auto it = wakeRun_.find(signal.sid); it != wakeRun_.end()) {
      if (auto on_finish = a_.wakeRunHookSnapshot().OnFinish) on_finish(it->second);
      wakeRun_.erase(it);
    }
  } else {
    // The user's own turn ended: automatic turns may chain again.
    depth_[signal.sid] = 0;
    dropGoalRetry(signal.sid);
  }
  tryWake(signal.sid);
  continueGoal(signal.sid);
}

void BackgroundWakeWatcher::onLocalEvent(const tools::BackgroundBroadcaster::EventPtr& event) {
  const tools::Registry& registry = *a_.registry_;
  // Where a sandbox is required, local task events cause no wakes; its completions come through
  // onSandboxDone.
  if (registry.SandboxRequired()) return;
  const auto* change = dynamic_cast<const protocol::EventBgTaskStateChange*>(event.get());
  if (change == nullptr || (change->Status != "done" && change->Status != "failed")) return;
  std::shared_ptr<tools::BackgroundTaskStore> store = registry.BackgroundTaskStore();
  if (!store) return;
  std::optional<tools::BackgroundTaskInfo> task = store->Get(change->TaskID);
  if (!task || task->SessionID.empty()) return;
  // A stop moves the session to another generation; a task that belongs to an older one must not
  // wake it, even if it finishes later.
  auto [generation, known] = registry.BackgroundTaskWakeGeneration(task->ID);
  if (!known || generation != registry.BackgroundWakeGeneration(task->SessionID)) return;

  std::vector<backgroundWakeGroup>& groups = groupsOf(task->SessionID);
  backgroundWakeGroup* group = nullptr;
  // One turn carries a single change set and workspace, so tasks share a group only when both
  // match. Two tasks from one directory but with different change sets give two groups, hence two
  // turns.
  for (backgroundWakeGroup& g : groups) {
    if (!g.stall && g.generation == generation && g.changeSetID == task->ChangeSetID &&
        g.workspace == task->CWD) {
      group = &g;
      break;
    }
  }
  if (group == nullptr) {
    backgroundWakeGroup fresh;
    fresh.generation = generation;
    fresh.changeSetID = task->ChangeSetID;
    fresh.workspace = task->CWD;
    groups.push_back(std::move(fresh));
    group = &groups.back();
  }
  group->summaries.push_back(a_.summarizeFinishedTask(*task));
  group->permission = mergeWakePermissionMode(group->permission, task->PermissionMode);
  armDebounce();
}

void BackgroundWakeWatcher::onSandboxDone(const sandboxBackgroundDoneSignal& signal) {
  const tools::SandboxBackgroundTask& task = signal.task;
  if (task.Status != "done" && task.Status != "failed") return;
  if (task.SessionID.empty() || task.UserID.empty()) return;
  if (task.WakeGeneration != a_.BackgroundWakeGeneration(task.SessionID)) {
    log::Info("sandbox background wake cancelled by session stop", "task", task.ID, "session",
              task.SessionID);
    return;
  }
  std::vector<backgroundWakeGroup>& groups = groupsOf(task.SessionID);
  backgroundWakeGroup* group = nullptr;
  for (backgroundWakeGroup& g : groups) {
    // The empty workspace keeps sandbox results out of groups made for local tasks with a
    // directory, and the user must match because the run gets that user's context.
    if (!g.stall && g.generation == task.WakeGeneration && g.userID == task.UserID &&
        g.workspace.empty()) {
      group = &g;
      break;
    }
  }
  if (group == nullptr) {
    backgroundWakeGroup fresh;
    fresh.generation = task.WakeGeneration;
    fresh.userID = task.UserID;
    groups.push_back(std::move(fresh));
    group = &groups.back();
  }
  group->summaries.push_back(summarizeSandboxBackgroundTask(signal.log, task));
  group->permission = mergeWakePermissionMode(group->permission, task.PermissionMode);
  // One task whose error starts with this text marks the whole group, which changes the label of
  // the run.
  if (task.Error.starts_with("已到最长运行时长")) group->limitStopped = true;
  armDebounce();
}

void BackgroundWakeWatcher::onSandboxStall(const tools::SandboxBackgroundStall& stall) {
  const tools::SandboxBackgroundTask& task = stall.Task;
  // Without StillStalled the entry could not be checked again before the wake, and liveStallGroup
  // would drop it.
  if (task.SessionID.empty() || task.UserID.empty() || !stall.StillStalled) return;
  if (task.WakeGeneration != a_.BackgroundWakeGeneration(task.SessionID)) return;
  std::vector<backgroundWakeGroup>& groups = groupsOf(task.SessionID);
  backgroundWakeGroup* group = nullptr;
  for (backgroundWakeGroup& g : groups) {
    if (g.stall && g.generation == task.WakeGeneration && g.userID == task.UserID) {
      group = &g;
      break;
    }
  }
  if (group == nullptr) {
    backgroundWakeGroup fresh;
    fresh.generation = task.WakeGeneration;
    fresh.userID = task.UserID;
    fresh.stall = true;
    groups.push_back(std::move(fresh));
    group = &groups.back();
  }
  std::string summary = summarizeSandboxBackgroundTask(stall.Log, task);
  bool replaced = false;
  // A task reported twice before the wake keeps one entry, with the newer log. taskIDs, summaries
  // and alive must grow together, since an index found in the first is used in the other two.
  for (size_t i = 0; i < group->taskIDs.size(); ++i) {
    if (group->taskIDs[i] != task.ID) continue;
    group->summaries[i] = summary;
    group->alive[i] = stall.StillStalled;
    replaced = true;
  }
  if (!replaced) {
    group->summaries.push_back(std::move(summary));
    group->alive.push_back(stall.StillStalled);
    group->taskIDs.push_back(task.ID);
  }
  group->permission = mergeWakePermissionMode(group->permission, task.PermissionMode);
  armDebounce();
}

void BackgroundWakeWatcher::onQuery(const bgWakeQuery& query) {
  // Events already waiting are counted first, so a task that has just finished is queued.
  while (auto event = events_.TryRecv()) onLocalEvent(*event);
  bool queued = false;
  if (auto it = pending_.find(query.sid); it != pending_.end()) {
    const uint64_t current = a_.BackgroundWakeGeneration(query.sid);
    // Groups of an older generation do not count, because tryWake would discard them.
    for (const backgroundWakeGroup& group : it->second) queued |= group.generation == current;
  }
  query.reply.TrySend(queued);
}

// With a required sandbox, a missing identity or resolver is an error, so such a run does not fall
// back to the plain background context. Elsewhere that context serves when no resolver is set.
Result<Context> BackgroundWakeWatcher::runContextFor(const std::string& user_id,
                                                     const std::string& sid) {
  AutonomousRunContextResolver resolver = a_.autonomousRunContextResolver();
  if (a_.registry_->SandboxRequired()) {
    if (TrimSpace(user_id).empty() || TrimSpace(sid).empty()) {
      return NewError("web autonomous run requires tenant and session identity");
    }
    if (!resolver) return NewError("web autonomous run requires tenant authority resolver");
  }
  if (!resolver) return Background();
  return resolver(Background(), user_id, sid);
}

// Submits at most one group for the session. The early returns differ: a quota block, a busy
// session, refused maintenance and an unresolved context leave live groups pending, while stale
// groups and a reached depth limit remove them.
void BackgroundWakeWatcher::tryWake(const std::string& sid) {
  // 1. A quota-blocked provider keeps everything pending.
  if (provider::QuotaBlocked(a_.providerState().providerRuntime().first.get())) return;

  // 2. Only what can still be woken stays.
  auto pending_it = pending_.find(sid);
  if (pending_it == pending_.end()) return;
  const uint64_t current = a_.BackgroundWakeGeneration(sid);
  const bool sandbox = a_.registry_->SandboxRequired();
  std::vector<backgroundWakeGroup> kept;
  for (backgroundWakeGroup& group : pending_it->second) {
    // Groups can be moved out because the list is either erased or replaced by kept below, with no
    // return in between that leaves it. Stall groups are asked again now, since a task may have
    // made progress during the debounce.
    backgroundWakeGroup g = group.stall ? liveStallGroup(group) : std::move(group);
    if (g.stall && g.summaries.empty()) continue;
    if (g.generation != current) continue;
    if (sandbox && TrimSpace(g.userID).empty()) continue;
    kept.push_back(std::move(g));
  }
  if (kept.empty()) {
    pending_.erase(pending_it);
    return;
  }
  pending_it->second = std::move(kept);
  std::vector<backgroundWakeGroup>& groups = pending_it->second;

  // 3-4. A busy session or refused maintenance waits for the next signal.
  if (a_.isSessionBusy(sid)) return;
  MaintenanceWork work = a_.takeMaintenanceWork();
  if (!work.refusal.empty()) return;
  // Runs when this function returns, so the submission below still falls within the maintenance
  // permit.
  ScopeExit release{[fn = std::move(work.release)] {
    if (fn) fn();
  }};

  // 5. A chain of automatic turns stops until the user's own next turn.
  if (depth_[sid] >= bgWakeMaxDepth) {
    log::Warn("background wake depth limit reached; leaving tasks for the user to resume",
              "session", sid, "pending_groups", static_cast<int64_t>(groups.size()));
    pending_.erase(pending_it);
    return;
  }

  // 6. The run's context: the tenant's for a sandbox group.
  backgroundWakeGroup group = groups.front();
  Context run_ctx = Background();
  if (!group.userID.empty()) {
    Result<Context> resolved = runContextFor(group.userID, sid);
    if (!resolved.ok()) {
      log::Warn("background wake tenant authority is unavailable", "session", sid, "user",
                group.userID, "error", resolved.err().Message());
      // Nothing has been counted or removed yet, so the group stays first in line for the next
      // signal.
      return;
    }
    run_ctx = *resolved;
  }

  // 7-9. The wake is tracked before it is submitted.
  const std::string op_id = timeSequenceID("bgwake", a_.wakeClock_->Now());
  // A state call made while the request is under way must already find the id; a refusal takes it
  // out again.
  a_.recordTrackedWake(sid, op_id);
  groups.erase(groups.begin());
  // After this erase the reference groups is dangling, so the failure path below looks the list up
  // again.
  if (groups.empty()) pending_.erase(sid);
  depth_[sid]++;

  // 10. The operation.
  auto op = std::make_unique<protocol::OpUserTurn>(newBackgroundWakeOp(op_id, sid, group));
  std::string mode = group.permission;
  // Sessions with this prefix get full rights only when no task stated a mode; a stated read-only
  // or confirm stands.
  if (mode.empty() && sid.starts_with("schedule_")) mode = "full";
  if (!mode.empty()) op->PermissionMode = mode;

  // 11. The hook learns about the run before it starts.
  WakeRunHook hook = a_.wakeRunHookSnapshot();
  if (hook.OnStart) {
    hook.OnStart(op_id, sid, op->UserID, wakeRunLabel(group));
    wakeRun_[sid] = op_id;
  }

  // 12-13. Submit and wait for the first answer; an error event is a refusal.
  Error failure =
      submitAndCheck(ContextWithBackgroundWakeGeneration(run_ctx, group.generation), std::move(op));
  if (!failure) return;

  // 14. A failed wake is tried again later; its depth stays counted.
  log::Warn("background wake submit failed", "session", sid, "error", failure.Message());
  a_.forgetTrackedWake(sid, op_id);
  // The group returns only if no stop came meanwhile, and to the front, so it keeps its place
  // before the others. Because the raised depth is kept, a wake that is refused again and again
  // ends at the limit instead of repeating forever.
  if (group.generation == a_.BackgroundWakeGeneration(sid)) {
    std::vector<backgroundWakeGroup>& again = groupsOf(sid);
    again.insert(again.begin(), std::move(group));
  }
  armDebounce();
  if (hook.OnFinish) hook.OnFinish(op_id);
  wakeRun_.erase(sid);
}

Error BackgroundWakeWatcher::submitAndCheck(const Context& ctx,
                                            std::unique_ptr<protocol::OpUserTurn> op) {
  Result<EventPtr> reply = a_.Request(ctx, std::move(op));
  if (!reply.ok()) return reply.err();
  // A refusal comes as an event inside a successful reply. An empty result speaks for this first
  // answer only, not for how the turn ends.
  if (const auto* refused = dynamic_cast<const protocol::EventError*>(reply->get())) {
    return NewError(refused->Code);
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Goal continuation

void BackgroundWakeWatcher::continueGoal(const std::string& sid) {
  // 1-2. Only an idle session without pending wakes continues its goal.
  if (!a_.turnDefaults().goalAutoContinue) return;
  // The wake or running turn has priority, and its end calls continueGoal again, so no retry timer
  // is needed meanwhile.
  if (wakeRun_.contains(sid) || pending_.contains(sid) || a_.isSessionBusy(sid)) {
    dropGoalRetry(sid);
    return;
  }
  // 3-4. The goal's next turn, when this process is the one to run it.
  std::shared_ptr<GoalContinuations> goals = a_.goalContinuations();
  std::optional<protocol::OpUserTurn> next = goals ? goals->goalContinuationOp(sid) : std::nullopt;
  if (!next) {
    dropGoalRetry(sid);
    return;
  }
  // An unset callback means that this process may run the goal.
  if (auto here = a_.goalContinuationHere(); here && !here(sid)) {
    log::Info("goal continuation left to the worker taking the session over", "session", sid);
    dropGoalRetry(sid);
    return;
  }
  // 5-7. Maintenance, the tenant's context and the quota gate.
  MaintenanceWork work = a_.takeMaintenanceWork();
  if (!work.refusal.empty()) {
    // A refused wake waits for the next signal, but a goal gets its own timer, since an idle
    // session may produce no further signal.
    scheduleGoalRetry(sid, NewError(work.refusal));
    return;
  }
  ScopeExit release{[fn = std::move(work.release)] {
    if (fn) fn();
  }};
  Context run_ctx = Background();
  if (!next->UserID.empty()) {
    Result<Context> resolved = runContextFor(next->UserID, sid);
    if (!resolved.ok()) {
      log::Warn("goal continuation tenant authority is unavailable", "session", sid, "user",
                next->UserID, "error", resolved.err().Message());
      scheduleGoalRetry(sid, resolved.err());
      return;
    }
    run_ctx = *resolved;
  }
  // A quota block sets no retry timer and counts no attempt; the goal waits for a later turn end
  // or kick.
  if (a_.providerState().QuotaBlocked(run_ctx)) {
    dropGoalRetry(sid);
    return;
  }
  // 8-11. Submit; a refused turn is retried unless retrying cannot help.
  const std::string op_id = next->ID;
  const std::string user_id = next->UserID;
  WakeRunHook hook = a_.wakeRunHookSnapshot();
  if (hook.OnStart) {
    hook.OnStart(op_id, sid, user_id, "[目标自动继续 · 系统自动触发，非用户消息]");
    wakeRun_[sid] = op_id;
  }
  Error failure = submitAndCheck(run_ctx, std::make_unique<protocol::OpUserTurn>(std::move(*next)));
  if (!failure) {
    dropGoalRetry(sid);
    return;
  }
  log::Warn("goal continuation submit failed", "session", sid, "error", failure.Message());
  // Only this turn's own entry is closed, and it exists only if OnStart was called, so the two
  // hooks stay paired.
  if (auto it = wakeRun_.find(sid); it != wakeRun_.end() && it->second == op_id) {
    if (hook.OnFinish) hook.OnFinish(op_id);
    wakeRun_.erase(it);
  }
  if (goalSubmitRetryable(failure)) {
    scheduleGoalRetry(sid, failure);
  } else {
    dropGoalRetry(sid);
  }
}

void BackgroundWakeWatcher::scheduleGoalRetry(const std::string& sid, const Error& cause) {
  auto it = goalRetries_.find(sid);
  // The first refusal finds no entry, waits goalRetryDelay(0) and stores 1; the next waits
  // goalRetryDelay(1) and stores 2. Once the stored count equals goalRetryMaxAttempts, the entry
  // is removed and the goal is blocked. A dropGoalRetry in between erases the entry, so counting
  // starts again from 0.
  const int attempts = it == goalRetries_.end() ? 0 : it->second.attempts;
  if (attempts < goalRetryMaxAttempts) {
    const std::chrono::nanoseconds delay = goalRetryDelay(attempts);
    goalRetries_[sid] = goalRetry{attempts + 1, a_.wakeClock_->Now().Add(delay)};
    log::Warn("goal continuation will be retried", "session", sid, "attempt",
              static_cast<int64_t>(attempts + 1), "delay", delay, "error", cause.Message());
    rearmGoalRetry();
    return;
  }
  goalRetries_.erase(sid);
  rearmGoalRetry();
  log::Warn("goal continuation still refused after retries; blocking the goal", "session", sid,
            "attempts", static_cast<int64_t>(attempts), "error", cause.Message());
  if (std::shared_ptr<GoalContinuations> goals = a_.goalContinuations()) {
    goals->blockRefusedGoal(sid);
  }
}

void BackgroundWakeWatcher::dropGoalRetry(const std::string& sid) {
  if (goalRetries_.erase(sid) > 0) rearmGoalRetry();
}

// One timer serves all sessions, so it is rebuilt for the earliest due time whenever goalRetries_
// changes.
void BackgroundWakeWatcher::rearmGoalRetry() {
  goalTimerArmed_ = false;
  goalTimer_.reset();
  if (goalRetries_.empty()) return;
  Time earliest = goalRetries_.begin()->second.due;
  for (const auto& [sid, retry] : goalRetries_) {
    if (retry.due.Before(earliest)) earliest = retry.due;
  }
  // A due time that has already passed gives a zero wait rather than a negative one.
  goalTimer_ = a_.wakeClock_->NewTimer(
      std::max(a_.wakeClock_->Until(earliest), std::chrono::nanoseconds(0)));
  goalTimerArmed_ = true;
}

void BackgroundWakeWatcher::onGoalRetryDue() {
  goalTimerArmed_ = false;
  const Time now = a_.wakeClock_->Now();
  std::vector<std::string> due;
  // The due ids are collected first, because continueGoal erases and rewrites entries of this map.
  // It also asks for the goal's next operation afresh, so a retry does not replay the refused one.
  for (const auto& [sid, retry] : goalRetries_) {
    if (!retry.due.After(now)) due.push_back(sid);
  }
  for (const std::string& sid : due) continueGoal(sid);
  if (!goalTimerArmed_) rearmGoalRetry();
}

std::optional<int> BackgroundWakeWatcher::goalRetryAttempts(std::string_view sid) const {
  auto it = goalRetries_.find(sid);
  if (it == goalRetries_.end()) return std::nullopt;
  return it->second.attempts;
}

}  // namespace quelt::agent
