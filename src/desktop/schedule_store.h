// The schedule store: every schedule of a home as one JSON document (schedules.json, a compact
// array with one trailing line feed, mode 0600), each change one locked read-modify-write.
//
// It decides when a run may start, claims a run so that it starts only once, ends an attempt in
// done, error or a bounded retry (60, 300, 900 seconds), and settles the runs a restart cut short.
//
// Locking. Every operation holds `mu` (one mutex per absolute path of the document, shared by all
// stores of the process) from the load to the save. Every operation that may save also holds the
// desktop store's lock file (`lockFile`, the same one the other desktop documents use) from the
// load to the end of the save, so that another process on the same home (a `quelt serve` beside
// `quelt desktop`) neither loses an edit nor claims the same run twice. Lock order: `mu`, then the
// lock file; the schedule operations never take the desktop store's own mutex. ListSchedules reads
// without the lock file and takes it only when its normalisation has something to save, loading
// and normalising again under it. A store without `lockFile` (a tenant's) takes no lock file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "desktop/schedule_file_state.h"
#include "desktop/schedule_retry.h"
#include "desktop/schedule_stop.h"
#include "tools/registry_services.h"
#include "tools/schedule_records.h"

namespace quelt::desktop {

using tools::Schedule;
using tools::ScheduleRun;
using tools::ScheduleUpdate;

inline const Error& ErrScheduleNotDue = *new Error(NewError("schedule is no longer due"));
inline const Error& ErrScheduleAlreadyRunning = *new Error(NewError("schedule is already running"));
inline const Error& ErrScheduleAttemptChanged = *new Error(NewError("schedule attempt changed"));

// The outcome of one attempt: Status "done" or "error"; Retry says the failure may be retried.
struct ScheduleAttemptResult {
  std::string Status;
  std::string Error;
  bool Retry = false;
};

// The whole set of schedule operations: the tools' four and those of the runner, the console
// routes and the app server's stopping wrapper.
class ScheduleRepository : public tools::ScheduleRepository {
 public:
  // Archives at archived_at (0 or less: now), disabling the schedule and recording the stop.
  virtual Result<Schedule> ArchiveSchedule(const Context& ctx, std::string_view id,
                                           int64_t archived_at) = 0;
  // Starts one run: a due run (due) expected at expected_due, or a manual run.
  virtual Result<Schedule> ClaimScheduleRun(const Context& ctx, std::string_view id,
                                            int64_t expected_due, bool due) = 0;
  virtual Result<Schedule> FinishScheduleAttempt(const Context& ctx, std::string_view id,
                                                 std::string_view run_id,
                                                 const ScheduleAttemptResult& result) = 0;
  virtual Result<Schedule> MarkScheduleDone(const Context& ctx, std::string_view id,
                                            std::string_view session_id) = 0;
  virtual Result<Schedule> MarkScheduleError(const Context& ctx, std::string_view id,
                                             std::string_view message) = 0;
  virtual Result<Schedule> MarkScheduleErrorWithSession(const Context& ctx, std::string_view id,
                                                        std::string_view message,
                                                        std::string_view session_id) = 0;
  // After a restart: ends the runs it cut short and skips the occurrences it made miss.
  virtual Error SkipInterruptedScheduleRuns(const Context& ctx, int64_t now) = 0;
};

// The reasons SkipInterruptedScheduleRuns records.
inline constexpr std::string_view kScheduleInterruptedReason =
    "服务中断前的执行结果未确认，未自动重试";
inline constexpr std::string_view kScheduleMissedReason = "服务停机期间错过执行，已跳过";

class ScheduleStore : public ScheduleRepository {
 public:
  std::shared_ptr<std::mutex> mu;
  std::string path;  // the document's absolute path, for a file-backed store
  std::shared_ptr<ScheduleState> state;
  // The zone of schedules created without one; empty is the local zone.
  std::string defaultTimeZone;
  // Takes the cross-process lock file, held until the returned file is destroyed; none: no lock.
  std::function<Result<File>()> lockFile;
  // The source of "now"; the real clock when unset. It must outlive the store.
  const Clock* clock = nullptr;

  Result<std::vector<Schedule>> ListSchedules(const Context& ctx) override;
  Result<Schedule> CreateSchedule(const Context& ctx, const Schedule& request) override;
  Result<Schedule> UpdateSchedule(const Context& ctx, std::string_view id,
                                  const ScheduleUpdate& update) override;
  Error DeleteSchedule(const Context& ctx, std::string_view id) override;
  Result<Schedule> ArchiveSchedule(const Context& ctx, std::string_view id,
                                   int64_t archived_at) override;
  Result<Schedule> ClaimScheduleRun(const Context& ctx, std::string_view id, int64_t expected_due,
                                    bool due) override;
  Result<Schedule> FinishScheduleAttempt(const Context& ctx, std::string_view id,
                                         std::string_view run_id,
                                         const ScheduleAttemptResult& result) override;
  Result<Schedule> MarkScheduleDone(const Context& ctx, std::string_view id,
                                    std::string_view session_id) override;
  Result<Schedule> MarkScheduleError(const Context& ctx, std::string_view id,
                                     std::string_view message) override;
  Result<Schedule> MarkScheduleErrorWithSession(const Context& ctx, std::string_view id,
                                                std::string_view message,
                                                std::string_view session_id) override;
  Error SkipInterruptedScheduleRuns(const Context& ctx, int64_t now) override;

 private:
  // One change: fn edits the list at `now` and says whether to save.
  using Edit = std::function<Error(std::vector<Schedule>& list, int64_t now, bool& save)>;
  Error edit(const Edit& fn);
  Result<Schedule> patchScheduleStatus(std::string_view id, std::string status, std::string message,
                                       std::string_view session_id);
  int64_t now() const;
  Result<std::vector<Schedule>> load() const;
  Error save(const std::vector<Schedule>& list) const;
};

}  // namespace quelt::desktop
