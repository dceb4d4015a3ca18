// Background tasks inside a session's cloud sandbox: the contract between the exec tool and the
// session sandbox manager that starts, watches, bills and ends them, and the hosted store that
// keeps their records.
//
// These tasks are no local processes: the manager runs them in the sandbox, enforces their
// maximum run time and publishes their events per user. The exec tool starts them through the
// sandbox workspace bound to the call (when it also implements SandboxBackgroundWorkspace) and
// answers status, tail, stop and send for them with handleSandboxBackgroundAction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace quelt::tools {

// Which workspace folder a session is bound to in the hosted service.
struct WorkspaceBinding {
  std::string UserID;
  std::string SessionID;
  std::string DirectoryID;
  std::string ProjectID;
  std::string RelativePath;
  std::string SourceDirectoryID;
  std::string State;
  int64_t Revision = 0;

  friend bool operator==(const WorkspaceBinding&, const WorkspaceBinding&) = default;
};
QUELT_JSON_RECORD(WorkspaceBinding, (UserID, "user_id"), (SessionID, "session_id"),
                  (DirectoryID, "directory_id"), (ProjectID, "project_id", kOmitEmpty),
                  (RelativePath, "relative_path"),
                  (SourceDirectoryID, "source_directory_id", kOmitEmpty), (State, "state"),
                  (Revision, "revision"));

// The record of one background task in a cloud sandbox, as the hosted service's background routes
// return it.
struct SandboxBackgroundTask {
  // The manager cannot currently confirm the running task's process.
  bool Unconfirmed = false;
  // Only stopping the sandbox can settle the task.
  bool RecoveryRequiresSandboxStop = false;
  // The session's wake generation when the start was admitted.
  uint64_t WakeGeneration = 0;
  std::string ID;
  std::string UserID;
  std::string SessionID;
  std::string SandboxID;
  std::string PermissionMode;
  std::string Command;
  std::string CWD;
  std::string LogPath;
  // The process id inside the sandbox; 0 until known.
  int64_t PID = 0;
  Time StartedAt;
  std::optional<Time> FinishedAt;
  // "running", "done", "failed", "stopped" or "lost".
  std::string Status;
  // -1 when no exit status is known.
  int64_t ExitCode = 0;
  std::string Error;
  bool StdinSupported = false;
  int64_t MaxRuntimeSeconds = 0;
  int64_t CPU = 0;
  int64_t MemoryMiB = 0;
  int64_t PointsPerHour = 0;
  // When present, the store refuses to create the record unless the session's current binding
  // equals it.
  std::optional<WorkspaceBinding> ExpectedWorkspace;

  friend bool operator==(const SandboxBackgroundTask&, const SandboxBackgroundTask&) = default;
};
QUELT_JSON_RECORD(SandboxBackgroundTask, (Unconfirmed, "unconfirmed", kOmitEmpty),
                  (RecoveryRequiresSandboxStop, "recovery_requires_sandbox_stop", kOmitEmpty),
                  (WakeGeneration, kInProcessOnly), (ID, "id"), (UserID, kInProcessOnly),
                  (SessionID, "session_id", kOmitEmpty), (SandboxID, kInProcessOnly),
                  (PermissionMode, kInProcessOnly), (Command, "command"), (CWD, "cwd"),
                  (LogPath, "log_path"), (PID, "pid"), (StartedAt, "started_at"),
                  (FinishedAt, "finished_at", kOmitEmpty), (Status, "status"),
                  (ExitCode, "exit_code"), (Error, "error", kOmitEmpty),
                  (StdinSupported, "stdin_supported"),
                  (MaxRuntimeSeconds, "max_runtime_seconds", kOmitEmpty), (CPU, "cpu", kOmitEmpty),
                  (MemoryMiB, "memory_mib", kOmitEmpty),
                  (PointsPerHour, "points_per_hour", kOmitEmpty),
                  (ExpectedWorkspace, kInProcessOnly));

// A partial update of a record: each present value replaces the stored one.
struct SandboxBackgroundTaskPatch {
  std::optional<std::string> SandboxID;
  std::optional<int64_t> PID;
  std::optional<std::string> Status;
  std::optional<int64_t> ExitCode;
  std::optional<std::string> Error;
  std::optional<Time> FinishedAt;
};

// A live event of a task: "started" after a start, "output" with the new output in Delta, "state"
// after the task ended.
struct SandboxBackgroundEvent {
  std::string Kind;
  SandboxBackgroundTask Task;
  std::string Delta;
};

// A running task that has printed nothing for a long time. Whoever acts on the notice later asks
// StillStalled first: it is true while the task still runs without new output since the notice.
struct SandboxBackgroundStall {
  SandboxBackgroundTask Task;
  std::string Log;
  std::function<bool()> StillStalled;
};

// The background side of a cloud sandbox workspace, implemented by the session sandbox manager,
// which reads the user and session from the context's sandbox identity. Safe for concurrent use.
class SandboxBackgroundWorkspace {
 public:
  virtual ~SandboxBackgroundWorkspace() = default;
  // The record as observed now and its recent output.
  virtual quelt::Result<std::pair<SandboxBackgroundTask, std::string>> GetBackground(
      const Context& ctx, std::string_view task_id) = 0;
  // The user's records, newest first.
  virtual quelt::Result<std::vector<SandboxBackgroundTask>> ListBackground(const Context& ctx) = 0;
  virtual quelt::Result<SandboxBackgroundTask> StartBackground(const Context& ctx,
                                                               std::string_view command) = 0;
  // The record after the stop; a task no longer running is returned as it is.
  virtual quelt::Result<SandboxBackgroundTask> StopBackground(const Context& ctx,
                                                              std::string_view task_id) = 0;
  // The events of the user's tasks and the function that ends the subscription.
  virtual std::pair<Chan<SandboxBackgroundEvent>, std::function<void()>> SubscribeBackground(
      std::string_view user_id) = 0;
};

// The records of cloud background tasks, kept per user by the hosted store.
class SandboxBackgroundTaskStore {
 public:
  virtual ~SandboxBackgroundTaskStore() = default;
  virtual quelt::Result<SandboxBackgroundTask> CreateSandboxBackgroundTask(
      const Context& ctx, const SandboxBackgroundTask& task) = 0;
  virtual quelt::Result<SandboxBackgroundTask> GetSandboxBackgroundTask(
      const Context& ctx, std::string_view user_id, std::string_view task_id) = 0;
  // The user's records, newest first.
  virtual quelt::Result<std::vector<SandboxBackgroundTask>> ListSandboxBackgroundTasks(
      const Context& ctx, std::string_view user_id) = 0;
  // Marks every running record lost (after a server restart).
  virtual Error MarkRunningSandboxBackgroundTasksLost(const Context& ctx) = 0;
  // The record with the patch's present fields applied.
  virtual quelt::Result<SandboxBackgroundTask> UpdateSandboxBackgroundTask(
      const Context& ctx, std::string_view user_id, std::string_view task_id,
      const SandboxBackgroundTaskPatch& patch) = 0;
};

// The sandbox workspace bound to the call when it also runs background tasks; null otherwise.
std::shared_ptr<SandboxBackgroundWorkspace> SandboxBackgroundWorkspaceFromContext(
    const Context& ctx);

inline constexpr std::chrono::hours kSandboxBackgroundDefaultMaxRuntime{6};
inline constexpr std::chrono::hours kSandboxBackgroundMaxRuntimeLimit{24};

Context WithSandboxBackgroundMaxRuntime(const Context& ctx, std::chrono::nanoseconds max_runtime);
// The effective maximum run time of a start: 6 hours when none or no positive one was set, at
// most 24 hours.
std::chrono::nanoseconds SandboxBackgroundMaxRuntime(const Context& ctx);

Context WithSandboxBackgroundWakeGeneration(const Context& ctx, uint64_t generation);
// The wake generation of the start, 0 when none was set.
uint64_t SandboxBackgroundWakeGeneration(const Context& ctx);

// Answers the exec actions other than "run" for a cloud task: "status", "tail" and "stop"; "send"
// is refused, as cloud tasks take no input.
quelt::Result<std::string> handleSandboxBackgroundAction(const Context& ctx,
                                                         SandboxBackgroundWorkspace& workspace,
                                                         std::string_view action,
                                                         std::string_view task_id,
                                                         std::string_view input);

// The description of a record for the model; with_tail adds the end of the recent output.
std::string describeSandboxBackgroundTask(bool with_tail, std::string_view recent_output,
                                          const SandboxBackgroundTask& task);

}  // namespace quelt::tools
