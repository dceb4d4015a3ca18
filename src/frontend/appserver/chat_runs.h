// The chat runs the app server follows: the registry of active runs (each of which owns a run
// journal), the journal recorder that writes every agent event of a registered run into its
// journal, and the account catalogue's change signals that the recorder and the live stream
// share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "frontend/appserver/active_run.h"
#include "frontend/appserver/journal.h"
#include "frontend/appserver/run_interactions.h"
#include "frontend/appserver/ui_event.h"
#include "net/response_writer.h"

namespace quelt::agent {
class Agent;
}

namespace quelt::appserver {

// The catalogue key of the desktop's session list.
inline constexpr std::string_view kDesktopSessionCatalog = "desktop-session-catalog";

// Change counters of account catalogues, with listeners woken without waiting.
class accountCatalogEvents {
 public:
  // Raises the key's counter and wakes its listeners; nothing for an empty key.
  void changed(std::string_view key);
  // A one-slot channel signalled after each change of key, and its unsubscribe function.
  std::pair<Chan<bool>, std::function<void()>> subscribe(std::string_view key);
  uint64_t version(std::string_view key);

 private:
  Mutex mu_;
  uint64_t nextID_ QUELT_GUARDED_BY(mu_) = 1;
  std::map<std::string, uint64_t, std::less<>> versions_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, std::map<uint64_t, Chan<bool>>, std::less<>> listeners_
      QUELT_GUARDED_BY(mu_);
};

// One SSE frame {"event": "session_catalog_changed", "data": {"version", "scope"}}; "scope" is
// "desktop" for the desktop session catalogue in desktop mode.
void writeAccountCatalogEvent(net::ResponseWriter& w, accountCatalogEvents& catalog,
                              std::string_view key, bool desktop_mode);

// The registry of active chat runs over one journal manager, and the recorder.
class ChatRuns : public std::enable_shared_from_this<ChatRuns> {
 public:
  struct Options {
    std::string Mode;  // "desktop", "web" or another mode name
    std::string SSHRuntimeInstanceID;
    const quelt::Clock* RunClock = nullptr;  // the real clock when unset; must outlive this
    // Replaced in tests to drive the journal's budgets.
    journalBudgets Budgets;
    // Web mode with a tenant store: confirms that a signed-in user's run's conversation history
    // was saved before the run's end reaches its followers. Unset: runs end as they complete.
    std::function<Error(const Context&, const activeChatRun&)> ConfirmHistory;
  };
  explicit ChatRuns(Options options);
  ~ChatRuns();

  chatRunJournalManager& journals() { return *journals_; }
  accountCatalogEvents& accountCatalog() { return catalog_; }
  const Clock& clock() const { return *clock_; }

  // --- Registry -----------------------------------------------------------------------------
  // Registers the run and reserves its journal (broken for "approval" and "ask_user" runs).
  Error startActiveChatRun(activeChatRun run);
  void updateActiveChatRunOrigin(std::string_view op_id, std::string_view origin);
  // Marks an unended journal finished without a terminal line, then forgets the run.
  void finishActiveChatRun(std::string_view op_id);
  // Removes the run from the registry only (its journal is left as it is).
  void leaveActiveChatRuns(std::string_view op_id);
  void finishActiveChatRunsForSession(std::string_view session_id);
  std::vector<std::string> activeChatRunOpIDsForSession(std::string_view session_id);
  std::optional<activeChatRun> activeChatRunFor(std::string_view op_id);
  std::vector<activeChatRun> activeChatRuns();
  // The admission hold: the run still awaits admission, or its journal is healthy.
  bool unadmittedRunHolds(const Time& now, const activeChatRun& run);
  // Merges the registered runs of the session (every run for an empty id) with the waits they
  // hold in memory and with the open durable records: a record of a listed run joins its row,
  // the other approvals form one row per batch (origin "approval"), each question a row of its
  // own (origin "ask_user"). Records of sessions without a folder under sessions_dir are left out.
  std::vector<activeChatRun> activeChatRunSnapshotWithInteractions(
      std::string_view session_id, const std::vector<durableApprovalRow>& approvals,
      const std::vector<durableAskUserRow>& questions, RunInteractions& interactions,
      std::string_view sessions_dir);
  // The completion watchers' set: true when op_id was not in it and is now.
  bool beginFinishing(const std::string& op_id);
  void endFinishing(const std::string& op_id);
  // Ends when the recorder is stopped.
  const Context& journalStop() const { return stopCtx_; }

  // --- Runs no request started -------------------------------------------------------------
  // A background wake run: listed with origin "background", replayable for "bgwake_" ids, and
  // announced to followers with a run-start marker.
  void wakeRunStarted(const std::string& op_id, const std::string& session_id,
                      const std::string& user_id, const std::string& message);
  // Finishes the wake run 5 s later, so that followers still find it listed meanwhile.
  void wakeRunFinished(const std::string& op_id);
  // A desktop schedule run (origin "schedule") and its end.
  void scheduleRunStarted(const std::string& op_id, const std::string& session_id,
                          const std::string& title, const std::string& message);
  void scheduleRunFinished(const std::string& op_id);
  // Installs the wake-run hooks on the agent.
  void installWakeRunHook(const std::shared_ptr<agent::Agent>& agent);

  // --- Recorder -----------------------------------------------------------------------------
  // Starts recording the agent's events once; nothing without an agent.
  void startChatRunJournalRecorder(std::shared_ptr<agent::Agent> agent);
  // Stops the recorder, then closes the journal manager (every follower's channel closes).
  void stopChatRunJournalRecorder();
  // Handles one agent event (the recorder task's step; public for tests).
  void recordChatRunJournalEvent(const protocol::Event& event);
  // Delivers a web user's run end once: the history confirmation on a task of its own, an error
  // line when it fails, then the closing line as the terminal one.
  void finalizeCloudChatDelivery(const UIEvent& closing, const activeChatRun& run);
  // The run-aware UI form of an event.
  std::optional<UIEvent> translateChatRunEventForRun(const protocol::Event& event,
                                                     const activeChatRun& run);

 private:
  void recorderLoop(std::shared_ptr<agent::Agent> agent, Context stop);

  const std::string mode_;
  const std::string sshRuntimeInstanceID_;
  const Clock* clock_;
  std::unique_ptr<chatRunJournalManager> journals_;
  accountCatalogEvents catalog_;

  Mutex activeRunMu_;
  std::map<std::string, activeChatRun, std::less<>> activeRuns_ QUELT_GUARDED_BY(activeRunMu_);
  Mutex finishingMu_;
  std::set<std::string, std::less<>> finishingRuns_ QUELT_GUARDED_BY(finishingMu_);

  std::shared_ptr<agent::Agent> agent();
  void setAgent(const std::shared_ptr<agent::Agent>& agent);

  Mutex agentMu_;
  std::weak_ptr<agent::Agent> agent_ QUELT_GUARDED_BY(agentMu_);
  Mutex timersMu_;
  std::vector<std::unique_ptr<Timer>> finishTimers_ QUELT_GUARDED_BY(timersMu_);
  std::atomic<bool> recorderStarted_{false};
  std::once_flag stopOnce_;
  Context stopCtx_;
  CancelFunc stop_;
  TaskGroup recorderTask_;
  std::function<Error(const Context&, const activeChatRun&)> confirmHistory_;
  // The run-end deliveries in flight; waited for before the journals close.
  TaskGroup finalizeTasks_;
};

// 'sshAliasFromDeviceID': the alias of an "ssh:" device id, decoded from unpadded URL-safe
// Base64 when it is that, else as it is.
std::pair<std::string, bool> sshAliasFromDeviceID(std::string_view device_id);

}  // namespace quelt::appserver
