/*
 * Keeps, for each session, a count of background starts in progress, the stop in force if there is
 * one, and a generation that rises with each new stop. A start calls beginStart and later its
 * release function; a stop goes through beginStop, StopAndWait and Release, and new starts are
 * refused until Release succeeds. These records share one mutex, and waiters sleep on a channel
 * that is closed and replaced when they change. The registry methods combine this state with its
 * task table and the literature store to tell whether work is still unfinished.
 */
#include "tools/session_background.h"

#include <chrono>

#include "base/format.h"
#include "base/scope_exit.h"
#include "tools/background_tasks.h"
#include "tools/context_values.h"
#include "tools/registry.h"

namespace quelt::tools {

const Error ErrSessionBackgroundStopping = NewError("session background work is stopping");

namespace {

constexpr auto kLiteratureQuestionLimit = std::chrono::seconds(1);

// Waits until the channel is closed or ctx ends; false when ctx ended.
bool waitClosed(const Context& ctx, const Chan<char>& ch) {
  // A closed channel is ready at once, so a change signalled before the wait begins is still seen.
  return Select(ctx, OnRecv(ch, [](std::optional<char>) {})) == 0;
}

}  // namespace

// --- Session state --------------------------------------------------------------------------

void sessionBackgroundState::signalLocked() {
  // Call with mu_ held. Closing wakes all waiters that copied this channel; a new one is needed
  // because a closed channel would wake later waiters immediately.
  changed_.Close();
  changed_ = Chan<char>(1);
}

// The caller must run the returned release once its task is registered or the start has failed;
// until then a stop of the session keeps waiting.
quelt::Result<std::pair<uint64_t, ReleaseFunc>> sessionBackgroundState::beginStart(
    const std::string& session_id) {
  uint64_t generation = 0;
  {
    MutexLock lock(mu_);
    if (stops_.contains(session_id)) return ErrSessionBackgroundStopping;
    // A count, as starts can overlap: two starts give 2, the first release leaves 1 and the second
    // removes the entry.
    ++starting_[session_id];
    if (auto it = generation_.find(session_id); it != generation_.end()) generation = it->second;
  }
  // Shared by all copies of the release function, so calling it twice lowers the count only once.
  auto once = std::make_shared<std::once_flag>();
  ReleaseFunc release = [self = shared_from_this(), once, session_id] {
    std::call_once(*once, [&] {
      MutexLock lock(self->mu_);
      auto it = self->starting_.find(session_id);
      // The entry must go at zero, because starting() and StopAndWait test only whether it exists.
      if (it != self->starting_.end() && --it->second <= 0) self->starting_.erase(it);
      self->signalLocked();
    });
  };
  return std::pair<uint64_t, ReleaseFunc>{generation, std::move(release)};
}

std::shared_ptr<SessionBackgroundStop> sessionBackgroundState::beginStop(
    std::weak_ptr<Registry> registry, const std::string& session_id) {
  MutexLock lock(mu_);
  // Callers that stop the same session share one stop, and joining it does not raise the
  // generation: the first stop makes it 1, and only a new stop after Release makes it 2.
  if (auto it = stops_.find(session_id); it != stops_.end()) return it->second;
  ++generation_[session_id];
  // The stop refers back weakly, since stops_ owns it and a strong pointer would form a cycle.
  auto stop =
      std::make_shared<SessionBackgroundStop>(std::move(registry), weak_from_this(), session_id);
  stops_.emplace(session_id, stop);
  signalLocked();
  return stop;
}

uint64_t sessionBackgroundState::generation(std::string_view session_id) const {
  MutexLock lock(mu_);
  auto it = generation_.find(session_id);
  return it == generation_.end() ? 0 : it->second;
}

bool sessionBackgroundState::starting(std::string_view session_id) const {
  MutexLock lock(mu_);
  return starting_.contains(session_id);
}

// --- Session stop ---------------------------------------------------------------------------

SessionBackgroundStop::SessionBackgroundStop(std::weak_ptr<Registry> registry,
                                             std::weak_ptr<sessionBackgroundState> sessions,
                                             std::string session_id)
    : registry_(std::move(registry)),
      sessions_(std::move(sessions)),
      sessionID_(std::move(session_id)) {}

// Can be called again after a failure or an ended ctx; a list of tasks already captured is kept
// and waited for again.
Error SessionBackgroundStop::StopAndWait(const Context& ctx) {
  // The channel serves as a lock whose wait can end with ctx.
  if (Error err = serial_.Send(ctx, 0)) return ctx.Err() ? ctx.Err() : err;
  ScopeExit release{[this] { serial_.TryRecv().reset(); }};

  std::shared_ptr<Registry> registry = registry_.lock();
  std::shared_ptr<sessionBackgroundState> sessions = sessions_.lock();
  if (!captured_ && registry && sessions) {
    // Starts admitted before the stop finish first, so the task each one registers is captured.
    for (;;) {
      // Capturing happens under mu_, and incompleteSessionTasks then locks bg_->mu, so code
      // holding bg_->mu must not lock mu_.
      MutexLock lock(sessions->mu_);
      if (!sessions->starting_.contains(sessionID_)) {
        tasks_ = registry->incompleteSessionTasks(sessionID_);
        captured_ = true;
        break;
      }
      // Copied before unlocking: a release that runs between the unlock and the wait closes this
      // very channel, so the wake-up is not lost.
      Chan<char> changed = sessions->changed_;
      lock.Unlock();
      if (!waitClosed(ctx, changed)) return ctx.Err();
    }
  }

  // All tasks are asked to stop before the first wait, so they wind down side by side. A task that
  // fails its check is not asked; its error goes to the wait instead.
  std::vector<Error> stop_errs;
  stop_errs.reserve(tasks_.size());
  for (const auto& task : tasks_) {
    Error err = task->checkRecoveredWork();
    stop_errs.push_back(err ? err : task->requestMaintenanceStop());
  }
  std::vector<Error> failures;
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (Error err = tasks_[i]->waitBackgroundStopped(ctx, stop_errs[i])) {
      failures.push_back(Errorf("task %s: %w", tasks_[i]->id(), err));
    }
  }
  // If startup failed, the task table may be incomplete, so the stop cannot count as complete.
  if (registry && registry->BackgroundInitErr()) {
    failures.push_back(NewError("background registry startup was not verifiable"));
  }
  if (!failures.empty()) return Join(failures);
  if (sessions) {
    MutexLock lock(sessions->mu_);
    complete_ = true;
  }
  return {};
}

bool SessionBackgroundStop::Release() {
  std::shared_ptr<sessionBackgroundState> sessions = sessions_.lock();
  if (!sessions) return false;
  MutexLock lock(sessions->mu_);
  auto it = sessions->stops_.find(sessionID_);
  // The pointer comparison keeps an old handle from lifting a newer stop of the same session.
  if (!complete_ || it == sessions->stops_.end() || it->second.get() != this) return false;
  sessions->stops_.erase(it);
  sessions->signalLocked();
  return true;
}

// --- Registry -------------------------------------------------------------------------------

quelt::Result<std::pair<uint64_t, ReleaseFunc>> Registry::beginSessionBackgroundStart(
    const Context& ctx) const {
  if (Error err = ctx.Err()) return err;
  return bg_->sessions->beginStart(SessionIDFromContext(ctx));
}

std::shared_ptr<SessionBackgroundStop> Registry::BeginSessionBackgroundStop(
    std::string_view session_id) {
  return bg_->sessions->beginStop(weak_from_this(), std::string(session_id));
}

uint64_t Registry::BackgroundWakeGeneration(std::string_view session_id) const {
  return bg_->sessions->generation(session_id);
}

// The flag separates "no generation for this task" from a real generation of 0.
std::pair<uint64_t, bool> Registry::BackgroundTaskWakeGeneration(std::string_view task_id) const {
  std::shared_ptr<tools::backgroundTask> task = backgroundTask(task_id);
  if (!task) return {0, false};
  const tools::backgroundTask::State st = task->state();
  if (!st.ownsProcess || st.recovered) return {0, false};
  return {task->wakeGeneration(), true};
}

std::vector<std::shared_ptr<tools::backgroundTask>> Registry::incompleteSessionTasks(
    std::string_view session_id) const {
  std::vector<std::shared_ptr<tools::backgroundTask>> out;
  std::lock_guard<std::mutex> lock(bg_->mu);
  for (const auto& [id, task] : bg_->tasks) {
    const tools::backgroundTask::State st = task->state();
    if (st.sessionID == session_id && !st.workComplete) out.push_back(task);
  }
  return out;
}

bool Registry::HasSessionBackgroundWork(std::string_view session_id) const {
  // Without a verified startup nothing can be ruled out, so the answer is yes for any session.
  if (bg_->initErr) return true;
  // Starts are checked before tasks: a start that ends in between has already registered its task,
  // which the second check then finds.
  if (bg_->sessions->starting(session_id)) return true;
  return !incompleteSessionTasks(session_id).empty();
}

bool Registry::SessionBackgroundTasksPending(std::string_view session_id) const {
  if (session_id.empty()) return false;
  if (bg_->sessions->starting(session_id)) return true;
  for (const auto& task : liveTasks()) {
    const tools::backgroundTask::State st = task->state();
    if (st.sessionID == session_id && st.completionPending) return true;
  }
  return false;
}

std::pair<MaintenanceWorkObservation, Error> Registry::ObserveMaintenanceWork() const {
  // Returned as an error, since an empty observation would read as idle.
  if (bg_->initErr) return {{}, NewError("background registry startup was not verifiable")};
  std::shared_ptr<tools::LiteratureStore> literature;
  {
    std::lock_guard<std::mutex> lock(literatureMu_);
    if (literatureInitErr_) {
      return {{}, NewError("literature registry startup was not verifiable")};
    }
    literature = literatureStore_;
  }
  if (bg_->store->maintenanceDurabilityError()) {
    return {{}, NewError("background registry write was not confirmed")};
  }

  MaintenanceWorkObservation obs;
  Error inspect;
  for (const auto& task : liveTasks()) {
    bool unverified = false;
    // Busy only means that the work still runs, so it does not make the task unverified.
    if (Error err = task->checkRecoveredWork(); err && !Is(err, ErrManagedWorkBusy)) {
      unverified = true;
      inspect = err;
    }
    const tools::backgroundTask::State st = task->state();
    if (st.workComplete) continue;
    const bool recovered = !st.ownsProcess || st.recovered || st.residuePending;
    obs.Busy = true;
    obs.Recovered = obs.Recovered || recovered;
    obs.Tasks.push_back({st.sessionID, recovered, unverified});
  }
  if (literature) {
    // The question runs outside literatureMu_ and with a one-second limit.
    auto [ctx, cancel] = WithTimeout(Background(), kLiteratureQuestionLimit);
    quelt::Result<bool> waiting = literature->HasRecoverableExtractions(ctx);
    cancel();
    if (!waiting.ok()) {
      // Without an answer Busy is not set by this branch; the error returned beside the
      // observation carries the doubt.
      obs.OtherWork = true;
      inspect = NewError("literature work state is not verifiable");
    } else if (*waiting) {
      obs.Busy = obs.Recovered = obs.OtherWork = true;
    }
  }
  // Both parts can be filled, and a later inspection error replaces an earlier one.
  return {std::move(obs), inspect};
}

Error Registry::CheckMaintenanceIdle() const {
  auto [obs, err] = ObserveMaintenanceWork();
  // The error goes first: with one running and one unverifiable task the caller gets the
  // inspection error, not ErrManagedWorkBusy.
  if (err) return err;
  if (obs.Busy) return ErrManagedWorkBusy;
  return {};
}

}  // namespace quelt::tools
