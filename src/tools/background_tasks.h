// Background tasks as the registry keeps them: the stored record of a task, the store of those
// records, the broadcaster of task events, the live task, and the identity of a task's process.
//
// A background task is a command that exec starts and does not wait for. Its record outlives the
// process in the store; its live `backgroundTask` sits in the registry's table for as long as this
// process runs. Lock order, outermost first: the registry's background mutex, a task's mutex, the
// store's mutex; the broadcaster never blocks and is called without a task mutex held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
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
#include "protocol/protocol.h"
#include "tools/registry_services.h"

namespace quelt::tools {

// The stored record of one background task (one entry of the task store).
struct BackgroundTaskInfo {
  std::string ID;
  std::string Command;
  std::string CWD;
  std::string LogPath;
  // The shell's process id, which is also the id of its process group.
  int64_t PID = 0;
  Time StartedAt;
  std::optional<Time> FinishedAt;
  // "running", "done", "failed", "stopped" or "lost".
  std::string Status;
  int64_t ExitCode = 0;
  std::string Error;
  // Taken over from the store after a restart: no process of this run owns it.
  bool Detached = false;
  std::string SessionID;
  std::string PermissionMode;
  std::string OwnerID;
  std::string AgentName;
  std::string AgentType;
  int64_t AgentDepth = 0;
  bool OwnerDetached = false;
  std::string ChangeSetID;
  bool OutputsVerified = false;
  // A process of the task may still live after a restart and has not been settled.
  bool ResiduePending = false;

  friend bool operator==(const BackgroundTaskInfo&, const BackgroundTaskInfo&) = default;
};
QUELT_JSON_RECORD(BackgroundTaskInfo, (ID, "id"), (Command, "command"), (CWD, "cwd"),
                  (LogPath, "log_path"), (PID, "pid"), (StartedAt, "started_at"),
                  (FinishedAt, "finished_at", kOmitEmpty), (Status, "status"),
                  (ExitCode, "exit_code"), (Error, "error", kOmitEmpty),
                  (Detached, "detached", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (PermissionMode, "permission_mode", kOmitEmpty),
                  (OwnerID, "owner_id", kOmitEmpty), (AgentName, "agent_name", kOmitEmpty),
                  (AgentType, "agent_type", kOmitEmpty), (AgentDepth, "agent_depth", kOmitEmpty),
                  (OwnerDetached, "owner_detached", kOmitEmpty),
                  (ChangeSetID, "change_set_id", kOmitEmpty),
                  (OutputsVerified, "outputs_verified", kOmitEmpty),
                  (ResiduePending, "residue_pending", kOmitEmpty));

// The agent (the root agent or a sub-agent) that owns the background work started under a context.
struct BackgroundOwner {
  std::string ID;
  std::string AgentName;
  std::string AgentType;
  // Nesting depth: 0 for the root agent.
  int64_t Depth = 0;
  // The agent runs detached from its parent.
  bool Detached = false;
};
// Carries the owner under "background_owner"; unchanged when ID, AgentName and AgentType are all
// empty.
Context ContextWithBackgroundOwner(const Context& ctx, BackgroundOwner owner);
std::optional<BackgroundOwner> BackgroundOwnerFromContext(const Context& ctx);

inline constexpr std::string_view kBackgroundRunning = "running";
inline constexpr std::string_view kBackgroundStopped = "stopped";
inline constexpr std::string_view kBackgroundLost = "lost";

// The store of task records. Implementations are safe for concurrent use.
class BackgroundTaskStore {
 public:
  virtual ~BackgroundTaskStore() = default;
  // Every record, newest start first.
  virtual std::vector<BackgroundTaskInfo> Snapshot() const = 0;
  virtual std::optional<BackgroundTaskInfo> Get(std::string_view id) const = 0;
  // Stores the record under its ID; gives the write's error (the record stays either way).
  virtual Error Upsert(const BackgroundTaskInfo& info) = 0;
  // Removes the record if present, then its log file when it had one; gives the write's error.
  virtual Error Delete(std::string_view id) = 0;
  // The folder of the task logs; empty for a store kept in memory only.
  virtual std::string LogsDir() const = 0;
  // True when the records are kept in a file.
  virtual bool Persistent() const = 0;
  // The error of the last write of the records; none after a successful one (or before any).
  virtual Error maintenanceDurabilityError() const = 0;
};

// A store kept in memory only: what a registry without host persistence uses.
std::shared_ptr<BackgroundTaskStore> NewMemoryBackgroundTaskStore();

// The store of a registry's system root: the records in <root>/background/registry.json, the logs
// in <root>/background/logs. Both folders and every file there are private to the user, since
// commands and their output may hold secrets. An empty root gives a store kept in memory only.
quelt::Result<std::shared_ptr<BackgroundTaskStore>> NewBackgroundTaskStore(std::string_view root);

// Opens the task store of a registry at its system root (an empty root: memory only).
using BackgroundTaskStoreOpener =
    std::function<quelt::Result<std::shared_ptr<BackgroundTaskStore>>(std::string_view root)>;

// Fans background task events out to their followers. Publishing never blocks: a follower whose
// queue is full misses the event.
class BackgroundBroadcaster {
 public:
  using EventPtr = std::shared_ptr<const protocol::Event>;

  // A new queue of 256 events and the function that ends the subscription (closing the queue);
  // calling it again does nothing.
  std::pair<Chan<EventPtr>, std::function<void()>> Subscribe();
  void Publish(EventPtr event);
  size_t SubscriberCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<uint64_t, Chan<EventPtr>> subscribers_;
  uint64_t next_ = 0;
};

// The live process of a task this process started (the exec tool provides it).
class backgroundProcess {
 public:
  virtual ~backgroundProcess() = default;
  // Kills the task's whole process group at once; a group already gone is no error.
  virtual Error KillGroup() = 0;
  // Writes to the task's standard input; ctx ending during the write closes the input for good.
  // errNoOpenStdin when the input is closed.
  virtual quelt::Result<size_t> WriteInput(const Context& ctx, std::string_view data) = 0;
  // Closes the standard input for good; a write in progress ends with an error.
  virtual void CloseInput() = 0;
};

// What WriteInput gives once the task's standard input is closed.
extern const Error errNoOpenStdin;

// Admits background work; a maintenance drain stops work that is added while it lasts.
class workAdmissionState {
 public:
  void set(WorkAdmissionFunc acquire);
  // One unit of admitted work, or the admission's refusal.
  quelt::Result<ReleaseFunc> acquire() const;
  void beginDrain();
  bool draining() const;

 private:
  mutable std::shared_mutex mu_;
  WorkAdmissionFunc acquire_;
  bool draining_ = false;
};

// "managed background work is not complete"
extern const Error ErrManagedWorkBusy;

// The live record of one background task. Created by the exec tool when it starts a command, or
// from a stored record after a restart (`hydrate`); shared by the registry's table and whoever
// follows the task.
class backgroundTask {
 public:
  // A task whose process this process started: `process` is its handle and `process_identity`
  // the identity of that process read right after the start (backgroundProcessIdentity).
  // `wake_generation` is the session's wake generation the start was admitted under.
  backgroundTask(BackgroundTaskInfo info, std::string process_identity,
                 std::shared_ptr<backgroundProcess> process,
                 std::shared_ptr<BackgroundTaskStore> store,
                 std::shared_ptr<BackgroundBroadcaster> broadcaster, uint64_t wake_generation = 0);

  // A task recovered from a stored record: detached, no process handle, complete unless residue
  // is pending. With residue pending, `probe` reads the recorded pid's identity again; its first
  // answer is kept as the residue identity.
  static std::shared_ptr<backgroundTask> hydrate(
      const BackgroundTaskInfo& info, std::function<quelt::Result<std::string>()> probe,
      std::shared_ptr<BackgroundTaskStore> store,
      std::shared_ptr<BackgroundBroadcaster> broadcaster);

  const std::string& id() const { return id_; }
  // Set at construction: the session's wake generation when the start was admitted.
  uint64_t wakeGeneration() const { return wakeGeneration_; }
  // The record, read under the task's mutex.
  BackgroundTaskInfo snapshot() const;

  // What the registry reads at once under the task's mutex.
  struct State {
    std::string status;
    int64_t pid = 0;
    std::string ownerID;
    bool ownerDetached = false;
    bool workComplete = false;
    std::string processIdentity;
    std::string sessionID;
    // Recovered from the store after a restart: no process of this run owns it.
    bool recovered = false;
    bool residuePending = false;
    // The completion signal exists and is not closed yet.
    bool completionPending = false;
    // The task holds a handle of its process.
    bool ownsProcess = false;
  };
  State state() const;

  // Stops a running task this process owns: kills its process group, marks it "stopped" with the
  // reason as error, stores and announces it, and answers with its description with output tail.
  // A task that is no longer running: "Task %s is already %s.". A running task without a live
  // owner: "background task has no live cancellation owner"; a failed kill: "stop background
  // task: %w".
  quelt::Result<std::string> stopWithReason(std::string_view reason);
  // The text the exec tool shows for the task, with the last 20000 bytes of its log on request.
  std::string describe(bool with_tail) const;

  // Takes one of the agent's status checks of a running task, or refuses with a
  // BackgroundPollLimitedError.
  Error reserveAgentPoll(const Time& now);
  // Writes the input unchanged to the task's standard input and answers for the model.
  quelt::Result<std::string> send(const Context& ctx, std::string_view input);
  // Writes to the task's standard input, one write at a time; a task that is not running takes
  // nothing (0 bytes).
  quelt::Result<size_t> sendBytes(const Context& ctx, std::string_view data);

  // Stops an owned live task for maintenance; complete work needs nothing; anything else:
  // "recovered background work has no live cancellation owner".
  Error requestMaintenanceStop();
  // Settles the residue of a recovered task: still alive gives ErrManagedWorkBusy; gone (or the
  // pid reused) clears the residue in the store and completes the work.
  Error checkRecoveredWork();
  // Waits until the task's work is complete; stop_err (why the stop request failed) is reported
  // with the wait's failure and forgotten when the work completed anyway.
  Error waitBackgroundStopped(const Context& ctx, Error stop_err);
  Error waitBackgroundComplete(const Context& ctx);

  // Records the end of the task's process (a "stopped" task keeps its status), stores and
  // announces it, and signals completion; the work is complete when the store write succeeded.
  void complete(std::string status, int64_t exit_code, std::string error_text);
  // The two halves of complete() for the completion of a started command: finish() settles the
  // record and gives the snapshot to store; settle() stores it, announces it, runs
  // before_signal and signals completion.
  BackgroundTaskInfo finish(std::string status, int64_t exit_code, std::string error_text,
                            bool outputs_verified);
  void settle(const BackgroundTaskInfo& finished,
              const std::function<void()>& before_signal = nullptr);
  // Waits until the task's completion was signalled; returns at once for complete work and for
  // records without a completion signal.
  void waitForCompletion() const;

  // The process-group watch's latest answer: its error (none clears it) and whether the group was
  // seen empty.
  void recordGroupWatch(Error err, bool exited);
  bool processExited() const;
  // Cancels the context of the checks and scans that run after the process ended; a stop calls
  // it so they end early.
  void setScanCancel(CancelFunc cancel);
  // Closes the standard input now and waits for a write in progress to return.
  void closeInput();

 private:
  backgroundTask() = default;
  void publishState(const BackgroundTaskInfo& info) const;

  // Set at construction, then read only.
  std::string id_;
  std::string processIdentity_;
  std::shared_ptr<BackgroundTaskStore> store_;
  std::shared_ptr<BackgroundBroadcaster> broadcaster_;
  // Closed once when completion has been processed; absent for recovered records.
  std::optional<Chan<char>> workDone_;
  uint64_t wakeGeneration_ = 0;

  mutable std::mutex mu_;
  BackgroundTaskInfo info_;  // status, times, exit code, error and flags live here
  bool workComplete_ = false;
  Error workErr_;
  bool processExited_ = false;
  Error persistErr_;
  std::shared_ptr<backgroundProcess> process_;
  std::string residueIdentity_;
  std::function<quelt::Result<std::string>()> residueProbe_;
  CancelFunc scanCancel_;
  int64_t agentPollCount_ = 0;
  Time nextAgentPollAt_;
  bool agentPollExhausted_ = false;

  // Serialises writes to standard input; the completion passes it once after closing the input,
  // so it ends only after a write in progress returned.
  Chan<char> stdinGate_{1};
};

// The state-change event of a task record (task id, status, exit code, end time in Unix
// milliseconds when finished, error, detached).
std::shared_ptr<const protocol::Event> backgroundStateChangeEvent(const BackgroundTaskInfo& info);

// The last `limit` bytes of a file (more when it grew meanwhile); open, stat, seek and read errors
// are returned.
quelt::Result<std::string> readExecOutputTail(std::string_view path, int64_t limit);

// The identity "<start seconds>:<start microseconds>" of the live process with that id; empty
// (no error) when the id is not positive, no such process exists or it is a zombie. Two readings
// with the same id and identity denote the same process.
quelt::Result<std::string> backgroundProcessIdentity(int64_t pid);

// Kills the process group of pid (and the process itself when the group signal fails), but only
// when the live process holding pid is the one recorded: its identity equals `identity`. A pid
// reused by an unrelated process, an unknown identity or a process already gone is never
// signalled. True when a kill signal was sent.
bool killRecordedProcessTree(int64_t pid, std::string_view identity);

}  // namespace quelt::tools
