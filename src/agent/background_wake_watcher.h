// The background wake watcher of an Agent: the task that turns finished, stopped-at-limit and
// stalled background tasks into wake turns of their sessions.
//
// One watcher runs per agent (Agent::runBackgroundWakeWatcher). It alone owns the pending wake
// groups, the wake depths and the wake-run table, so they take no lock; other tasks reach it only
// through the agent's queues. Submitting a wake waits for the turn's first answer, during which
// the watcher handles nothing else.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/background_wake.h"
#include "base/chan.h"
#include "base/clock.h"
#include "tools/background_tasks.h"

namespace quelt::agent {

// The state of one agent's watcher task. Only that task touches it, so nothing here is locked.
class BackgroundWakeWatcher {
 public:
  BackgroundWakeWatcher(Agent& agent, Chan<tools::BackgroundBroadcaster::EventPtr> events)
      : a_(agent), events_(std::move(events)) {}

  // The task body: returns when the agent closes or the broadcaster subscription closes.
  void run();

  // One step per input; run() calls them, and tests drive them one by one.
  void onTurnDone(const turnDoneSignal& signal);
  void onLocalEvent(const tools::BackgroundBroadcaster::EventPtr& event);
  void onSandboxDone(const sandboxBackgroundDoneSignal& signal);
  void onSandboxStall(const tools::SandboxBackgroundStall& stall);
  void onQuery(const bgWakeQuery& query);
  void wakeAll();
  void tryWake(const std::string& sid);
  void continueGoal(const std::string& sid);
  void onGoalRetryDue();
  // The retries scheduled for the session's goal turn; none without a pending retry.
  std::optional<int> goalRetryAttempts(std::string_view sid) const;
  // The groups waiting for a wake of the session, oldest first.
  const std::vector<backgroundWakeGroup>* pendingGroups(std::string_view sid) const {
    auto it = pending_.find(sid);
    return it == pending_.end() ? nullptr : &it->second;
  }

 private:
  std::vector<backgroundWakeGroup>& groupsOf(const std::string& sid) { return pending_[sid]; }
  void armDebounce();
  Result<Context> runContextFor(const std::string& user_id, const std::string& sid);
  // Submits and waits for the first answer; an error event is a refusal with its code as text.
  Error submitAndCheck(const Context& ctx, std::unique_ptr<protocol::OpUserTurn> op);
  void scheduleGoalRetry(const std::string& sid, const Error& cause);
  void dropGoalRetry(const std::string& sid);
  void rearmGoalRetry();

  struct goalRetry {
    int attempts = 0;
    Time due;
  };

  Agent& a_;
  Chan<tools::BackgroundBroadcaster::EventPtr> events_;
  std::map<std::string, std::vector<backgroundWakeGroup>, std::less<>> pending_;
  std::map<std::string, int, std::less<>> depth_;
  std::map<std::string, std::string, std::less<>> wakeRun_;
  std::map<std::string, goalRetry, std::less<>> goalRetries_;
  std::unique_ptr<Timer> debounce_;
  bool debounceArmed_ = false;
  std::unique_ptr<Timer> goalTimer_;
  bool goalTimerArmed_ = false;
  // Stands in for an unarmed timer: never written, never closed.
  const Chan<Time> never_{1};
};

}  // namespace quelt::agent
