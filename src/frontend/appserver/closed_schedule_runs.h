// Stopping the runs of closed schedules.
//
// A schedule starts agent runs in sessions of its own. When the user disables, archives or deletes
// it, the runs it already started end too: the running one and those parked on a tool approval or
// a question. The schedule repository the server hands out (stoppingScheduleRepository) follows
// every closing change, under one lock, by an interrupt of each occurrence that started before the
// close; the run admission guard refuses any further step of such an occurrence; and the
// reconciliation settles, whenever runs are listed or approvals are about to continue, the parked
// runs that a closed schedule or an archived session still leaves behind. Never in web mode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "desktop/schedule_store.h"
#include "protocol/run_records.h"

namespace quelt::appserver {

// "schedule is closed; stopping its previous run is not yet confirmed"; failures to stop are
// wrapped around it as "<its text>: <cause>".
inline const Error& errScheduleStopPending =
    *new Error(NewError("schedule is closed; stopping its previous run is not yet confirmed"));

// What the scan reads of one durable waiting interaction (an approval or a question).
struct PendingInteractionRecord {
  std::string SessionID;
  std::string OpID;
  int64_t CancelledAt = 0;
  int64_t CreatedAt = 0;
};

// The durable approval and question records of the sessions, read under the locks of their
// writers. The server's own form, until approval records are kept, has none.
class PendingInteractionSource {
 public:
  virtual ~PendingInteractionSource() = default;
  // The sessions that may hold the record ("pending_approvals.json" or
  // "pending_ask_users.json"); a missing sessions folder gives none.
  virtual Result<std::vector<std::string>> SessionIDs(std::string_view record) = 0;
  // The records of one session's record file; a missing file gives none.
  virtual Result<std::vector<PendingInteractionRecord>> Load(std::string_view session_id,
                                                             std::string_view record) = 0;
};

// Sends an operation to the agent and waits for its answer.
using AgentRequester = std::function<Result<agent::EventPtr>(const Context& ctx, agent::OpPtr op)>;

class ClosedScheduleRuns {
 public:
  struct Deps {
    // The desktop store's schedule repository; none without a desktop store.
    std::shared_ptr<desktop::ScheduleRepository> schedules;
    // The agent's request-and-wait; empty without an agent.
    AgentRequester request;
    // The durable waits; none reads as no waits.
    std::shared_ptr<PendingInteractionSource> interactions;
  };
  explicit ClosedScheduleRuns(Deps deps) : deps_(std::move(deps)) {}

  // The candidate runs (session, run id, start) waiting on the user in one session or all.
  Result<std::vector<protocol::RunState>> desktopInteractionRuns(
      const std::optional<std::string>& session_id);
  // Interrupts one run (source "schedule_lifecycle", reason "schedule_closed") and insists on
  // the run-state receipt of exactly that run; agent::ErrRunNotFound when the agent does not
  // know it.
  Error stopDesktopRun(const Context& ctx, std::string_view session_id, std::string_view run_id);
  // Stops every occurrence of the closed schedule that started before its close; a deletion
  // needs an exact receipt for each, a disable or archive accepts runs the agent forgot.
  Error stopScheduleOccurrences(bool deleting, const desktop::Schedule& schedule);
  // The run admission guard: refuses a run of a "schedule_" session whose schedule stopped it.
  Error guardDesktopScheduleRun(const protocol::RunState& run);
  // Stops the parked runs of closed schedules and of archived sessions (one session or all).
  Error reconcileStoppedDesktopRuns(const Context& ctx,
                                    const std::optional<std::string>& session_id);
  // The reconciliation of all sessions before an approval recovery pass; false (and a warning)
  // when it failed, so that the pass is deferred.
  bool reconcileStoppedDesktopRunsForDiscovery();

  // Serialises the wrapper's update, archive, delete and claim with the stops that follow them.
  std::mutex& scheduleEditMu() { return scheduleEditMu_; }
  const std::shared_ptr<desktop::ScheduleRepository>& schedules() const { return deps_.schedules; }

 private:
  Deps deps_;
  std::mutex scheduleEditMu_;
};

// The schedule repository the server hands out: the desktop store's, with every closing change
// followed by the stop of the closed schedule's runs, and claims serialised with those changes.
class stoppingScheduleRepository final : public desktop::ScheduleRepository {
 public:
  // stopped: whether the server is stopping, which refuses every change.
  stoppingScheduleRepository(std::shared_ptr<ClosedScheduleRuns> runs,
                             std::function<bool()> stopped)
      : runs_(std::move(runs)), stopped_(std::move(stopped)) {}

  Result<std::vector<desktop::Schedule>> ListSchedules(const Context& ctx) override;
  Result<desktop::Schedule> CreateSchedule(const Context& ctx,
                                           const desktop::Schedule& request) override;
  Result<desktop::Schedule> UpdateSchedule(const Context& ctx, std::string_view id,
                                           const desktop::ScheduleUpdate& update) override;
  Error DeleteSchedule(const Context& ctx, std::string_view id) override;
  Result<desktop::Schedule> ArchiveSchedule(const Context& ctx, std::string_view id,
                                            int64_t archived_at) override;
  Result<desktop::Schedule> ClaimScheduleRun(const Context& ctx, std::string_view id,
                                             int64_t expected_due, bool due) override;
  Result<desktop::Schedule> FinishScheduleAttempt(
      const Context& ctx, std::string_view id, std::string_view run_id,
      const desktop::ScheduleAttemptResult& result) override;
  Result<desktop::Schedule> MarkScheduleDone(const Context& ctx, std::string_view id,
                                             std::string_view session_id) override;
  Result<desktop::Schedule> MarkScheduleError(const Context& ctx, std::string_view id,
                                              std::string_view message) override;
  Result<desktop::Schedule> MarkScheduleErrorWithSession(const Context& ctx, std::string_view id,
                                                         std::string_view message,
                                                         std::string_view session_id) override;
  Error SkipInterruptedScheduleRuns(const Context& ctx, int64_t now) override;

 private:
  // The tools' changes are refused once the server stops; every operation needs a store.
  Error check() const;
  Error present() const;
  desktop::ScheduleRepository& repo() const { return *runs_->schedules(); }

  std::shared_ptr<ClosedScheduleRuns> runs_;
  std::function<bool()> stopped_;
};

}  // namespace quelt::appserver
