// Run control: the run owner of each session (`inFlightTurn`) and the component that keeps them
// (`RunControl`). A session's owner holds its journal as last committed, commits runs into it
// (copy, change, write, install) and projects stored runs into what clients see.
//
// Locking: everything here runs under the Agent's `inFlightMu`, which the Agent lends to its
// RunControl at construction; functions ending in Locked expect it held, and so does every member
// of an `inFlightTurn`. The journal write itself happens under that lock, so one commit is
// serialised with every other run-control decision. Hooks are called with the lock held and
// must not call back into run control. Below `inFlightMu` come the session store's own locks
// (see session/manager.h); nothing here takes another lock of the agent.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/run/run_control_errors.h"
#include "agent/run/run_control_journal.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "protocol/run_records.h"
#include "session/manager.h"

namespace quelt::tools {
class WebFetchGuard;
}  // namespace quelt::tools

namespace quelt::agent {

class steerBox;

// How long a session whose journal could not be read or trusted answers with that failure before
// the journal is read again.
inline constexpr std::chrono::seconds journalRetryDelay{2};

using RunControlWriter = std::function<Error(std::string_view path, std::string_view data)>;

class RunBackgroundStop;         // run_lifecycle.h
struct providerRuntimeSnapshot;  // provider_state.h

// The run owner of one session. Shared with the tasks of its run; a task whose owner is no longer
// the one in RunControl's map is stale. Every member is guarded by the Agent's inFlightMu.
class inFlightTurn {
 public:
  bool restartPending = false;  // loaded from storage; the first recovery pass reconciles it
  bool processInterrupted = false;
  bool drainStopped = false;
  CancelFunc cancel;
  std::string runID;
  std::string userID;
  bool executing = false;
  bool rootFinished = false;
  int64_t toolWork = 0;
  // Raised when the process gives up on the tool work still counted (the agent closes while a
  // tool ignores its cancellation): a release of a unit admitted before then does nothing.
  uint64_t toolWorkEpoch = 0;
  std::shared_ptr<RunBackgroundStop> backgroundStop;
  bool backgroundStopping = false;
  bool backgroundStopRunning = false;
  std::function<void()> releaseExecution;
  std::function<void()> releaseSession;
  std::string endReason;
  std::string failureCode;
  runControlRecord ledger;
  std::string path;  // empty: nothing is ever written
  Error loadErr;
  Error blockedErr;
  std::optional<protocol::RunState> terminalCommitPending;
  bool durabilityPending = false;
  RunControlWriter persist;  // empty: writeRunControlAtomic
  // The provider settings the run works with, once the turn has taken them.
  std::shared_ptr<const providerRuntimeSnapshot> provider;
  const Clock* clock = &RealClock();
  // The run's steer box (steer_box.h); kept when the same run is admitted again, so steers queued
  // while it waited reach the resumed turn.
  std::shared_ptr<steerBox> steer;
  // The web fetch guard of the run named by webFetchGuardRunID: every tool call of that run
  // shares it, and a new run starts with a new one.
  std::shared_ptr<tools::WebFetchGuard> webFetchGuard;
  std::string webFetchGuardRunID;

  // Writes one run record at the next revision, optionally recording its configuration digest
  // and making it the current run. On a plain failure the ledger stays as it was; after a
  // run-commit-unknown error the new ledger is installed and durabilityPending set.
  Error commitRun(bool make_current, std::string_view configuration, protocol::RunState run);
  // Rewrites the ledger unchanged while an earlier write is of unknown durability.
  Error confirmDurability();
  Error writeRecord(const runControlRecord& record);
};

// The client's view of one run and whether the journal holds it. Never writes.
std::pair<protocol::RunState, bool> ownerRunState(const inFlightTurn& owner,
                                                  std::string_view run_id);

struct RunControlOptions {
  // The session store; without one nothing is read or written.
  session::Manager* Sessions = nullptr;
  std::string HomePath;
  bool PersonalContent = false;
  const Clock* clock = &RealClock();
};

// The run owners of every session of one Agent, and the read-failure embargo.
class RunControl {
 public:
  RunControl(Mutex& in_flight_mu, RunControlOptions options);
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  using OwnerResult = std::pair<std::shared_ptr<inFlightTurn>, Error>;

  // ---- hooks of the Agent, each called with inFlightMu held ----
  // The session ownership guard of hosted sessions; its error refuses the lookup.
  void setSessionOwnershipGuardLocked(std::function<Error(const std::string& sid)> guard)
      QUELT_REQUIRES(inFlightMu_);
  // Whether the Agent has deleted the session (personal-content mode).
  void setSessionDeletedLocked(std::function<bool(const std::string& sid)> deleted)
      QUELT_REQUIRES(inFlightMu_);
  // Recovery of a session's runs after a restart, with the requested run or none.
  using RunRecovery = std::function<Error(const std::string& sid, inFlightTurn& owner,
                                          const std::string& requested_run)>;
  void setRunRecoveryLocked(RunRecovery recover) QUELT_REQUIRES(inFlightMu_);

  // The run owner of a session, loading it if needed.
  OwnerResult runOwnerLocked(const std::string& sid) QUELT_REQUIRES(inFlightMu_);
  // The loading step alone.
  OwnerResult readRunOwnerLocked(const std::string& sid) QUELT_REQUIRES(inFlightMu_);
  // Reconciles the session's runs after a restart (the installed recovery; nothing without).
  Error recoverRunLocked(const std::string& sid, inFlightTurn& owner,
                         const std::string& requested_run) QUELT_REQUIRES(inFlightMu_);
  // Loads and recovers the journal of every session folder.
  Error loadPersistedRunOwnersLocked() QUELT_REQUIRES(inFlightMu_);

  // The owner in the map, without loading; null when none.
  std::shared_ptr<inFlightTurn> ownerLocked(const std::string& sid) const
      QUELT_REQUIRES(inFlightMu_);
  // Installs the owner of a new run in place of the session's previous one.
  void installOwnerLocked(const std::string& sid, std::shared_ptr<inFlightTurn> owner)
      QUELT_REQUIRES(inFlightMu_);
  // Drops a session's owner and its read-failure embargo (web-session eviction).
  void evictOwnerLocked(const std::string& sid) QUELT_REQUIRES(inFlightMu_);
  // Every owner, for capacity counting.
  const std::map<std::string, std::shared_ptr<inFlightTurn>, std::less<>>& ownersLocked() const
      QUELT_REQUIRES(inFlightMu_) {
    return inFlight_;
  }

  Mutex& inFlightMu() const QUELT_RETURN_CAPABILITY(inFlightMu_) { return inFlightMu_; }
  // Tells the thread-safety analysis that the caller holds the in-flight lock, which it took
  // under the name of the lock's owner (the agent) and the analysis cannot tell is the same
  // mutex. Checks nothing at run time.
  void assertInFlightHeld() const QUELT_ASSERT_CAPABILITY(inFlightMu_) {}
  const Clock& clock() const { return *options_.clock; }
  session::Manager* sessions() const { return options_.Sessions; }

 private:
  struct journalReadFailure {
    Error err;
    Time retryAt;
  };

  std::shared_ptr<inFlightTurn> freshOwner() const;
  // Forgets the owner and answers with err until the embargo ends.
  OwnerResult failRead(const std::string& sid, std::shared_ptr<inFlightTurn> owner, Error err)
      QUELT_REQUIRES(inFlightMu_);

  Mutex& inFlightMu_;
  const RunControlOptions options_;
  std::map<std::string, std::shared_ptr<inFlightTurn>, std::less<>> inFlight_
      QUELT_GUARDED_BY(inFlightMu_);
  std::map<std::string, journalReadFailure, std::less<>> journalReadFailures_
      QUELT_GUARDED_BY(inFlightMu_);
  std::function<Error(const std::string&)> ownershipGuard_ QUELT_GUARDED_BY(inFlightMu_);
  std::function<bool(const std::string&)> sessionDeleted_ QUELT_GUARDED_BY(inFlightMu_);
  RunRecovery recoverRun_ QUELT_GUARDED_BY(inFlightMu_);
};

}  // namespace quelt::agent
