// The schedule runner: turns the stored schedules into agent turns.
//
// Every 30 seconds (on the injected clock) it lists the schedules, claims a run of each due one
// in the store, runs its prompt as one headless user turn in a session of its own, and records
// the outcome, asking the store for an automatic retry when the failure was transient and nothing
// had happened yet. It also runs a schedule at once on request, and settles, before its first
// tick or manual run, the runs a previous process left without a recorded outcome.
//
// Three states: open; paused (claims refused until resumed, running runs go on); closed (claims
// refused for good). A claim is made while dueMu_ is held, so a pause, a close or an idle test
// never interleaves with one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "desktop/schedule_store.h"
#include "frontend/exec/turn_runner.h"

namespace quelt::scheduler {

// "schedule runtime is stopped".
inline const Error& ErrSchedulerStopped = *new Error(NewError("schedule runtime is stopped"));

// What the runner needs of the agent, beyond what the headless runner needs.
class Agent : public exec::Agent {
 public:
  virtual bool ProviderConfigured() = 0;
  // Whether the provider of ctx is blocked by its quota.
  virtual bool QuotaBlocked(const Context& ctx) = 0;
};

// A schedule run in progress, as the hooks see it.
struct ActiveRun {
  std::string OpID;       // the claimed ActiveRunID
  std::string SessionID;  // the claimed ActiveSessionID
  std::string AgentSessionID;
  std::string UserID;
  std::string Title;
  std::string Message;
  desktop::Schedule Schedule;

  const std::string& effectiveAgentSessionID() const {
    return AgentSessionID.empty() ? SessionID : AgentSessionID;
  }
};

// The outcome of an interrupted run as a recovery decides it.
struct RecoveredOutcome {
  desktop::ScheduleAttemptResult Result;
  bool Waiting = false;
};

struct Hooks {
  std::function<void(const ActiveRun&)> onRunStart;
  std::function<void(const ActiveRun&)> onRunFinish;
  // The language preference of the task text.
  std::function<std::string(const Context&)> language;
  // May replace the run's context and fill AgentSessionID and UserID; replaces the provider check.
  std::function<Result<std::pair<Context, ActiveRun>>(const Context&, ActiveRun)> prepareRun;
  std::function<Result<RecoveredOutcome>(const Context&, const desktop::Schedule&)> recoverRun;
  std::function<std::string(std::string_view)> recoverySessionID;
  // The store's settings language ("auto" or a tag), when the store keeps settings.
  std::function<Result<std::string>()> storeLanguage;
};

// "请执行这个计划任务。..." in the language (any but the six other tags: Chinese), and the title.
std::pair<std::string, std::string> scheduledTaskText(std::string_view language,
                                                      const desktop::Schedule& schedule);
// "confirm" and "readonly" kept, anything else "full".
std::string schedulePermissionMode(std::string_view mode);
// Whether the schedule may start at now (Unix milliseconds).
bool scheduleDue(const desktop::Schedule& schedule, int64_t now);
// Whether the generic form of messages holds a tool call or result anywhere.
bool hasToolTrace(const json::Value& value);

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // clock paces the ticks and the 10-second query limits; the real clock when null.
  static std::shared_ptr<Scheduler> New(std::shared_ptr<desktop::ScheduleRepository> store,
                                        std::shared_ptr<Agent> agent, Hooks hooks = {},
                                        const Clock* clock = nullptr);
  ~Scheduler();

  // Starts the loop in a task of its own the first time; one tick at once, then every 30 s.
  void Start(const Context& ctx);
  // Ends the loop and waits for it (not for the runs it started; StopContextRuns waits for those).
  // Later calls, and a call before Start, do nothing more.
  void Stop();
  void RunDue() { RunDueContext(Background()); }
  void RunDueContext(const Context& ctx);
  // Runs the schedule at once: the turn under a context that never ends.
  Result<desktop::Schedule> RunNow(const Context& ctx, std::string_view id);
  // The same, the turn under ctx; ErrSchedulerStopped when ctx has ended.
  Result<desktop::Schedule> RunNowContext(const Context& ctx, std::string_view id);
  void PauseContextRuns();
  void ResumeContextRuns();
  bool ContextRunsIdle();
  bool StopIfIdle();
  // Closes the runner and waits for every run task (it does not cancel them).
  void StopContextRuns();
  Error RecoverAttempts(const Context& ctx);
  Error RecoverDesktop(const Context& ctx) { return RecoverAttempts(ctx); }

  // The recovery decision of a run a previous process left running.
  Result<RecoveredOutcome> recoverLocalRun(const Context& ctx, const desktop::Schedule& s);

 private:
  Scheduler() = default;
  Result<desktop::Schedule> runNow(const Context& settle, const Context& run, std::string_view id);
  Result<desktop::Schedule> startContextRun(const Context& ctx, bool due,
                                            const desktop::Schedule& listed);
  void runSchedule(const Context& ctx, const desktop::Schedule& claimed, bool manual);
  void finish(const desktop::Schedule& s, const std::string& run_id,
              desktop::ScheduleAttemptResult result);
  bool noToolCalls(const Context& ctx, const std::string& session_id);
  void recoverPending(const Context& ctx);
  Error recoverAttempts(const Context& ctx);
  std::string runLanguage(const Context& ctx);
  const Clock& clock() const { return clock_ ? *clock_ : RealClock(); }

  std::shared_ptr<desktop::ScheduleRepository> store_;
  std::shared_ptr<Agent> agent_;
  Hooks hooks_;
  const Clock* clock_ = nullptr;
  std::once_flag started_;
  CancelFunc loopCancel_;

  std::mutex dueMu_;
  bool dueClosed_ = false;
  bool duePaused_ = false;
  int64_t activeRuns_ = 0;
  std::set<std::string> ownedRuns_;
  std::map<std::string, desktop::ScheduleAttemptResult> pendingResults_;
  bool recoveryPending_ = true;
  TaskGroup dueRuns_;
  TaskGroup loopTask_;
  std::mutex recoveryMu_;
};

}  // namespace quelt::scheduler
