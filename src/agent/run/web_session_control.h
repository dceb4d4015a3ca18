// What the hosted web service asks of run control for the sessions it moves between instances
// and the cloud computers it bills and retires: handing an idle session over (quiesce and
// eviction), whether a sandbox run is active, whether a session has been idle since a time
// (answered together with the reservation of its retirement), and stopping the running run when
// the user's balance is exhausted. Also the host's two plug-in points: the session ownership
// guard and the goal continuation gate.
//
// The Agent holds one WebSessionControl over its run control. Every decision runs under the
// Agent's inFlightMu; the reserve function and the ownership guard are called with it held and
// must not call back into the agent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/run/run_lifecycle.h"
#include "base/time.h"

namespace quelt::agent {

// What the web-session hooks ask of the rest of the agent; "held" hooks run under inFlightMu.
struct WebSessionHooks {
  bool WebRuntime = false;
  // held: the session's deletion began.
  std::function<bool(const std::string& sid)> SessionDeleted;
  // held: when the session's deletion completed; none while it has not.
  std::function<std::optional<Time>(const std::string& sid)> DeletionCompletedAt;
  // Drops the session store's cached objects of the session.
  std::function<void(const std::string& sid)> ForgetSession;
  // Forgets the session's goal run state.
  std::function<void(const std::string& sid)> ForgetGoalRun;
};

class WebSessionControl {
 public:
  WebSessionControl(RunLifecycle& lifecycle, WebSessionHooks hooks);

  // A missing guard: every session is owned here.
  void SetOwnershipGuard(std::function<Error(const std::string& sid)> guard);
  // A missing gate: goals continue here.
  void SetGoalContinuationGate(std::function<bool(const std::string& sid)> gate);
  bool goalContinuationHere(const std::string& sid) const;
  void SetIdleWhileAwaitingUser(bool enabled);

  // Forgets an idle session in this instance so another can take it over.
  Error QuiesceWebSession(std::string_view session_id);
  Error evictIdleWebSession(const std::string& sid);
  // The session's owner (id as given) executes or has tool work.
  bool SandboxRunActive(std::string_view session_id);
  // True, after calling reserve under the lock, when the session has been idle since before.
  bool WithIdleSession(std::string_view session_id, Time before,
                       const std::function<void()>& reserve);
  Error StopSandboxRunForBalance(std::string_view session_id);

 private:
  RunLifecycle& lifecycle_;
  RunControl& control_;
  const WebSessionHooks hooks_;
  std::function<bool(const std::string&)> goalGate_;  // set while the host starts
  bool idleWhileAwaitingUser_ = false;                // guarded by inFlightMu
};

}  // namespace quelt::agent
