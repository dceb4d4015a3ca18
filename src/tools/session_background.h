// The background work of each conversation as a whole: starts in progress, stops of all of a
// session's tasks when the user interrupts a run, and the wake generations that keep a task
// started before an interrupt from waking the conversation after it. Also the observation of
// background work for maintenance.
//
// One sessionBackgroundState per registry (shared with its subsets). Lock order, outermost first:
// its mutex, the registry's background mutex, a task's mutex, the task store's mutex. Nothing
// waits while holding it: waiters take the current change signal and wait for it to close.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "tools/registry_services.h"

namespace quelt::tools {

class Registry;
class backgroundTask;
class sessionBackgroundState;

// "session background work is stopping"
extern const Error ErrSessionBackgroundStopping;

struct MaintenanceTaskObservation {
  std::string SessionID;
  bool Recovered = false;
  bool Unverified = false;

  friend bool operator==(const MaintenanceTaskObservation&,
                         const MaintenanceTaskObservation&) = default;
};

struct MaintenanceWorkObservation {
  bool Busy = false;
  bool Recovered = false;
  std::vector<MaintenanceTaskObservation> Tasks;
  bool OtherWork = false;
};

// The stop of every background task of one session. While it is open the session's background
// starts are refused; it closes only through Release after a StopAndWait that succeeded.
class SessionBackgroundStop {
 public:
  SessionBackgroundStop(std::weak_ptr<Registry> registry,
                        std::weak_ptr<sessionBackgroundState> sessions, std::string session_id);

  // Stops every task the session had when no start of it was in progress any more (captured once
  // per stop) and waits until each has ended and its end is stored. The failures are joined, one
  // line per task ("task %s: %w"); the stop then stays open and may be waited on again.
  Error StopAndWait(const Context& ctx);
  // Closes the stop when a StopAndWait succeeded; false leaves it open.
  bool Release();
  const std::string& SessionID() const { return sessionID_; }

 private:
  friend class sessionBackgroundState;

  const std::weak_ptr<Registry> registry_;
  const std::weak_ptr<sessionBackgroundState> sessions_;
  const std::string sessionID_;
  // Held while StopAndWait runs; it guards tasks_ and captured_.
  Chan<char> serial_{1};
  std::vector<std::shared_ptr<backgroundTask>> tasks_;
  bool captured_ = false;
  // Guarded by the session state's mutex.
  bool complete_ = false;
};

class sessionBackgroundState : public std::enable_shared_from_this<sessionBackgroundState> {
 public:
  // Admits one start in the session: its wake generation and the release of the admission, or
  // ErrSessionBackgroundStopping while the session has an open stop.
  quelt::Result<std::pair<uint64_t, ReleaseFunc>> beginStart(const std::string& session_id);
  // The session's open stop, opened (advancing the generation) when there is none.
  std::shared_ptr<SessionBackgroundStop> beginStop(std::weak_ptr<Registry> registry,
                                                   const std::string& session_id);
  uint64_t generation(std::string_view session_id) const;
  bool starting(std::string_view session_id) const;

 private:
  friend class SessionBackgroundStop;
  // Wakes every waiter for a change of stops or starts.
  void signalLocked() QUELT_REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<SessionBackgroundStop>, std::less<>> stops_
      QUELT_GUARDED_BY(mu_);
  std::map<std::string, int64_t, std::less<>> starting_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, uint64_t, std::less<>> generation_ QUELT_GUARDED_BY(mu_);
  Chan<char> changed_ QUELT_GUARDED_BY(mu_);
};

}  // namespace quelt::tools
