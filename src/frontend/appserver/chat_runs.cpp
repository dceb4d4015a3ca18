/*
 * Keeps the registry of active chat runs, writes agent events into their journals and counts
 * catalogue changes. A run is registered and given a journal in one step; a recorder task then
 * looks up each event's run by op id, translates the event and appends it, and completion closes
 * the journal with a terminal line. In web mode a user's run closes only after a separate task has
 * tried to confirm its history. Registration must precede a run's events, because the recorder
 * drops those it cannot place, and shutdown waits for the tasks before closing the journals.
 */
#include "frontend/appserver/chat_runs.h"

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/web_runs.h"
#include "protocol/run_records.h"
#include "protocol/turn_events.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

// If the recorder falls behind by more than the queue holds, recorderLoop breaks the open journals
// and subscribes again.
constexpr int kRecorderQueue = 256;

// A terminal state alone is not enough: "completed" with CleanupPending set still counts as
// running, as it does in chatSessionBusy.
bool FinishedState(const protocol::RunState& run) {
  return (run.State == "completed" || run.State == "cancelled" || run.State == "failed") &&
         !run.ExecutionActive && !run.CleanupPending;
}

}  // namespace

// --- Account catalogue ------------------------------------------------------------------------

void accountCatalogEvents::changed(std::string_view key) {
  if (key.empty()) return;
  MutexLock lock(mu_);
  auto v = versions_.find(key);
  if (v == versions_.end()) v = versions_.emplace(std::string(key), 0).first;
  ++v->second;
  if (auto l = listeners_.find(key); l != listeners_.end()) {
    // Each channel holds one signal and a full one is left as it is. Three changes before a
    // listener looks give one wake-up, and the listener then reads the version with all three
    // counted.
    for (auto& [id, ch] : l->second) ch.TrySend(true);
  }
}

// Returns the signal channel and the function that removes it. That function holds a plain `this`,
// so it must not be called after the catalogue is destroyed.
std::pair<Chan<bool>, std::function<void()>> accountCatalogEvents::subscribe(std::string_view key) {
  Chan<bool> ch(1);
  MutexLock lock(mu_);
  uint64_t id = nextID_++;
  auto l = listeners_.find(key);
  if (l == listeners_.end())
    l = listeners_.emplace(std::string(key), std::map<uint64_t, Chan<bool>>{}).first;
  l->second.emplace(id, ch);
  std::string k(key);
  return {ch, [this, k, id] {
            MutexLock lock(mu_);
            if (auto it = listeners_.find(k); it != listeners_.end()) {
              it->second.erase(id);
              // The last listener takes the key's entry along, but versions_ is untouched, so a
              // later subscriber goes on from the same count.
              if (it->second.empty()) listeners_.erase(it);
            }
          }};
}

uint64_t accountCatalogEvents::version(std::string_view key) {
  MutexLock lock(mu_);
  auto v = versions_.find(key);
  return v == versions_.end() ? 0 : v->second;
}

// Sends the version as it is at the time of writing, so one event can stand for several changes.
// The scope is added only for the desktop's shared key.
void writeAccountCatalogEvent(net::ResponseWriter& w, accountCatalogEvents& catalog,
                              std::string_view key, bool desktop_mode) {
  json::Value data = {{"version", catalog.version(key)}};
  if (desktop_mode && key == kDesktopSessionCatalog) data["scope"] = "desktop";
  writeSSE(w, json::Value{{"event", "session_catalog_changed"}, {"data", data}});
}

// Extracts the alias behind the "ssh:" prefix; the bool is false for any other id or when nothing
// follows the four prefix bytes. The rest is read as unpadded URL-safe base64 and, failing that,
// taken literally: "ssh:Ym94" gives "box", while "ssh:my.host" gives "my.host" because "." is not
// in that alphabet.
std::pair<std::string, bool> sshAliasFromDeviceID(std::string_view device_id) {
  if (!device_id.starts_with("ssh:") || device_id.size() == 4) return {"", false};
  std::string_view rest = device_id.substr(4);
  auto decoded = base64::RawURLEncoding.DecodeString(rest);
  if (decoded.ok()) return {*decoded, true};
  return {std::string(rest), true};
}

// --- Registry ---------------------------------------------------------------------------------

ChatRuns::ChatRuns(Options options)
    : mode_(std::move(options.Mode)),
      sshRuntimeInstanceID_(std::move(options.SSHRuntimeInstanceID)),
      clock_(options.RunClock ? options.RunClock : &RealClock()),
      journals_(std::make_unique<chatRunJournalManager>(*clock_, options.Budgets)),
      confirmHistory_(std::move(options.ConfirmHistory)) {
  // One context serves the recorder loop and the history confirmations, so a single stop_()
  // reaches both.
  auto [ctx, cancel] = WithCancel(Background());
  stopCtx_ = ctx;
  stop_ = cancel;
}

ChatRuns::~ChatRuns() { stopChatRunJournalRecorder(); }

// Reserves the journal while activeRunMu_ is held, so the registry and the journals take an op id
// together or not at all. An empty id, a registered one, or one the journals refuse gives an error
// and leaves the registry unchanged.
Error ChatRuns::startActiveChatRun(activeChatRun run) {
  if (run.OpID.empty()) return NewError("chat run op_id is required");
  MutexLock lock(activeRunMu_);
  if (activeRuns_.count(run.OpID)) return errChatRunAlreadyReserved;
  // Runs that come from an approval or a question get a journal marked as not resumable from the
  // start, so followers are told so instead of being given a partial replay.
  Error err = run.Origin == kOriginApproval || run.Origin == kOriginAskUser
                  ? journals_->reserveBroken(kRunNotResumable, run)
                  : journals_->reserve(run);
  if (err) return err;
  run.reservedAt = clock_->Now();
  // The id is copied first because the right side of the assignment moves `run`, and its OpID with
  // it, before the map key is read.
  std::string op = run.OpID;
  activeRuns_[op] = std::move(run);
  return {};
}

// Changes the registry alone. A caller that wants the journal's copy to agree must follow with
// updateRun, as the disconnect path does for runs not waiting for an approval.
void ChatRuns::updateActiveChatRunOrigin(std::string_view op_id, std::string_view origin) {
  if (op_id.empty() || origin.empty()) return;
  MutexLock lock(activeRunMu_);
  if (auto it = activeRuns_.find(op_id); it != activeRuns_.end()) {
    it->second.Origin = std::string(origin);
  }
}

// Takes the run out of the registry and leaves the journal open; an unknown id does nothing.
void ChatRuns::leaveActiveChatRuns(std::string_view op_id) {
  MutexLock lock(activeRunMu_);
  if (auto it = activeRuns_.find(op_id); it != activeRuns_.end()) activeRuns_.erase(it);
}

void ChatRuns::finishActiveChatRun(std::string_view op_id) {
  // The run leaves the registry before its followers see the end, so that a follower that asks
  // once its stream ended no longer finds it active.
  leaveActiveChatRuns(op_id);
  journals_->markFinishedWithoutTerminal(op_id);
}

// Matches the public SessionID, not the agent's id. The ids are collected under the lock and the
// journals are marked after it is released, with the runs already out of the registry as in
// finishActiveChatRun.
void ChatRuns::finishActiveChatRunsForSession(std::string_view session_id) {
  if (session_id.empty()) return;
  std::vector<std::string> removed;
  {
    MutexLock lock(activeRunMu_);
    for (auto it = activeRuns_.begin(); it != activeRuns_.end();) {
      if (it->second.SessionID == session_id) {
        removed.push_back(it->first);
        it = activeRuns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& op : removed) journals_->markFinishedWithoutTerminal(op);
}

std::vector<std::string> ChatRuns::activeChatRunOpIDsForSession(std::string_view session_id) {
  std::vector<std::string> out;
  if (session_id.empty()) return out;
  MutexLock lock(activeRunMu_);
  for (const auto& [op, run] : activeRuns_) {
    if (!op.empty() && run.SessionID == session_id) out.push_back(op);
  }
  return out;
}

// Returns a copy, so the caller can read it without the lock, but changes to it do not reach the
// registry.
std::optional<activeChatRun> ChatRuns::activeChatRunFor(std::string_view op_id) {
  MutexLock lock(activeRunMu_);
  auto it = activeRuns_.find(op_id);
  if (it == activeRuns_.end()) return std::nullopt;
  return it->second;
}

std::vector<activeChatRun> ChatRuns::activeChatRuns() {
  MutexLock lock(activeRunMu_);
  std::vector<activeChatRun> out;
  for (const auto& [op, run] : activeRuns_) out.push_back(run);
  return out;
}

// An unadmitted run still holds its place while its admission is awaited, or afterwards as long as
// its journal does not call for reconciliation.
bool ChatRuns::unadmittedRunHolds(const Time& now, const activeChatRun& run) {
  return run.awaitingAdmission(now) || !journals_->needsDetachedReconciliation(run.OpID);
}

// Merges three sources into one list: registered runs with their live interactions, then stored
// approvals, then stored questions not yet seen. session_id is compared with the agent's session
// id, and empty means all. It filters registered runs only, so the caller must pass approvals and
// questions already limited to the session it wants.
std::vector<activeChatRun> ChatRuns::activeChatRunSnapshotWithInteractions(
    std::string_view session_id, const std::vector<durableApprovalRow>& approvals,
    const std::vector<durableAskUserRow>& questions, RunInteractions& interactions,
    std::string_view sessions_dir) {
  std::vector<activeChatRun> rows;
  std::map<std::string, size_t, std::less<>> index;  // agent session, NUL, op id -> row
  std::set<std::string, std::less<>> seen;           // call ids already in a row
  // The NUL keeps pairs apart that would join to the same text: session "a" with op "bc" and
  // session "ab" with op "c" would both read "abc".
  auto key = [](std::string_view session, std::string_view op) {
    std::string k(session);
    k.push_back('\0');
    k.append(op);
    return k;
  };
  {
    MutexLock lock(activeRunMu_);
    for (const auto& [op, registered] : activeRuns_) {
      if (!session_id.empty() && registered.agentSessionID() != session_id) continue;
      activeChatRun run = registered;
      // Runs of the cloud computer keep what its bridge stored.
      if (run.ExecutionTarget != "cloud") {
        run.PendingApprovals = interactions.pendingApprovalsForRun(run.agentSessionID(), op);
        run.PendingAskUsers = interactions.pendingAskUsersForRun(run.agentSessionID(), op);
      }
      // Live interactions are noted first, so a stored record of the same call is skipped below
      // and shows up once.
      for (const auto& a : run.PendingApprovals) seen.insert(a.CallID);
      for (const auto& q : run.PendingAskUsers) seen.insert(q.CallID);
      // The position is taken before push_back, when rows.size() is still the index the row is
      // about to get.
      index[key(run.agentSessionID(), op)] = rows.size();
      rows.push_back(std::move(run));
    }
  }
  for (const durableApprovalRow& record : approvals) {
    // Approvals that are decided, already shown, or claimed alone or with their batch have nothing
    // left for the user to answer.
    if (record.Decided || seen.count(record.CallID) || record.Claimed || record.BatchClaimed) {
      continue;
    }
    // A record whose session id yields no session directory is dropped.
    if (!session::SessionDir(sessions_dir, record.SessionID).ok()) continue;
    pendingApprovalSnapshot snap;
    snap.CallID = record.CallID;
    snap.BatchID = record.BatchID;
    snap.BatchSize = record.BatchSize;
    snap.ToolCallID = record.ToolCallID;
    snap.ToolName = record.ToolName;
    snap.Args = record.Args;
    snap.ResponseToken = record.ResponseToken;
    // An approval goes to its own run's row if there is one, else to the row of its batch, else to
    // a new row. Three calls of one batch without a registered run therefore give one row with
    // three approvals: the first makes it and files it under the claim key, and the other two find
    // it there.
    if (auto it = index.find(key(record.SessionID, record.OpID)); it != index.end()) {
      rows[it->second].PendingApprovals.push_back(std::move(snap));
    } else if (auto batch = index.find(record.BatchClaimKey);
               !record.BatchClaimKey.empty() && batch != index.end()) {
      rows[batch->second].PendingApprovals.push_back(std::move(snap));
    } else {
      activeChatRun row;
      row.Origin = std::string(kOriginApproval);
      row.OpID = record.OpID;
      row.SessionID = record.SessionID;
      row.StartedAt = record.CreatedAt;
      row.PendingApprovals.push_back(std::move(snap));
      // The claim key cannot collide with a run's key, which holds a NUL byte.
      if (!record.BatchClaimKey.empty()) index[record.BatchClaimKey] = rows.size();
      rows.push_back(std::move(row));
    }
    seen.insert(record.CallID);
  }
  // Questions are not merged into existing rows; each one left makes a row of its own with the
  // ask-user origin.
  for (const durableAskUserRow& record : questions) {
    if (seen.count(record.CallID) || record.Claimed) continue;
    activeChatRun row;
    row.Origin = std::string(kOriginAskUser);
    row.OpID = record.OpID;
    row.SessionID = record.SessionID;
    row.StartedAt = record.CreatedAt;
    pendingAskUserSnapshot snap;
    snap.CallID = record.CallID;
    snap.ToolCallID = record.ToolCallID;
    snap.Questions = record.Questions;
    snap.ResponseToken = record.ResponseToken;
    row.PendingAskUsers.push_back(std::move(snap));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns true to the first caller for an op id and false to others until endFinishing, so one
// caller at a time can do the finishing work.
bool ChatRuns::beginFinishing(const std::string& op_id) {
  MutexLock lock(finishingMu_);
  return finishingRuns_.insert(op_id).second;
}

void ChatRuns::endFinishing(const std::string& op_id) {
  MutexLock lock(finishingMu_);
  finishingRuns_.erase(op_id);
}

// The agent is held weakly and the result may be null. A non-null result keeps the agent alive for
// as long as the caller holds it.
std::shared_ptr<agent::Agent> ChatRuns::agent() {
  MutexLock lock(agentMu_);
  return agent_.lock();
}

void ChatRuns::setAgent(const std::shared_ptr<agent::Agent>& agent) {
  MutexLock lock(agentMu_);
  agent_ = agent;
}

// --- Runs no request started -----------------------------------------------------------------

void ChatRuns::wakeRunStarted(const std::string& op_id, const std::string& session_id,
                              const std::string& user_id, const std::string& message) {
  activeChatRun run;
  run.OpID = op_id;
  // A web user's run is known by the public id of the user's session.
  std::optional<std::string> public_id;
  // If no public id is found, the agent's session id stands in for it.
  if (!user_id.empty()) public_id = cloudPublicSessionIDForAgent(user_id, session_id);
  run.SessionID = public_id ? *public_id : session_id;
  run.AgentSessionID = session_id;
  run.UserID = user_id;
  run.Origin = std::string(kOriginBackground);
  run.Title = "后台任务完成";
  run.Message = message;
  run.Replayable = op_id.starts_with("bgwake_");
  run.StartedAt = clock_->Now().UnixMilli();
  if (Error err = startActiveChatRun(run)) {
    log::Warn("failed to register background chat run", "op", op_id, "error", err);
    return;
  }
  if (op_id.empty()) return;
  // Announced only after registration, so that whoever receives the event can already find the
  // run.
  if (auto a = agent()) a->EmitChatRunStarted(op_id);
}

void ChatRuns::wakeRunFinished(const std::string& op_id) {
  // The autonomous run's receipt is settled only by a rollout worker, which this build has none
  // of.
  MutexLock lock(timersMu_);
  // The run stays registered for five more seconds, because the recorder would ignore its late
  // events once it has left. The callback holds a plain `this`; stopChatRunJournalRecorder stops
  // these timers.
  finishTimers_.push_back(
      clock_->AfterFunc(std::chrono::seconds(5), [this, op_id] { finishActiveChatRun(op_id); }));
}

void ChatRuns::scheduleRunStarted(const std::string& op_id, const std::string& session_id,
                                  const std::string& title, const std::string& message) {
  activeChatRun run;
  run.OpID = op_id;
  run.SessionID = session_id;
  run.Origin = std::string(kOriginSchedule);
  run.Title = title;
  run.Message = message;
  run.StartedAt = clock_->Now().UnixMilli();
  // A failed registration is only logged. The scheduled run itself is not stopped here, but its
  // events find no entry and are not journalled.
  if (Error err = startActiveChatRun(run)) {
    log::Warn("failed to register scheduled chat run", "op", op_id, "error", err);
  }
}

// Unlike a wake run, a scheduled run leaves the registry at once.
void ChatRuns::scheduleRunFinished(const std::string& op_id) { finishActiveChatRun(op_id); }

void ChatRuns::installWakeRunHook(const std::shared_ptr<agent::Agent>& agent) {
  if (!agent) return;
  setAgent(agent);
  // The agent keeps the hook, so the hook holds the registry weakly and does nothing once it is
  // gone. The registry must be owned by a shared_ptr for weak_from_this to give a usable pointer.
  std::weak_ptr<ChatRuns> weak = weak_from_this();
  agent::WakeRunHook hook;
  hook.OnStart = [weak](const std::string& op, const std::string& session, const std::string& user,
                        const std::string& message) {
    if (auto self = weak.lock()) self->wakeRunStarted(op, session, user, message);
  };
  hook.OnFinish = [weak](const std::string& op) {
    if (auto self = weak.lock()) self->wakeRunFinished(op);
  };
  agent->SetWakeRunHook(std::move(hook));
}

// --- Recorder ---------------------------------------------------------------------------------

std::optional<UIEvent> ChatRuns::translateChatRunEventForRun(const protocol::Event& event,
                                                             const activeChatRun& run) {
  // A web user's events carry the agent's session id, which is swapped for the public one. An
  // event that names another session is dropped. The change is made on a copy because the event is
  // const here.
  if (!run.UserID.empty()) {
    if (auto* rs = dynamic_cast<const protocol::EventRunState*>(&event)) {
      if (rs->Run.SessionID != run.agentSessionID()) return std::nullopt;
      protocol::EventRunState copy = *rs;
      copy.Run.SessionID = run.SessionID;
      // While the history is not confirmed as saved, a terminal state goes out as still cleaning
      // up, so a client does not take the session as free too early.
      if (copy.Run.IsTerminal() && journals_->historyPending(run.OpID)) {
        copy.Run.CleanupPending = true;
        copy.Run.Reason = "session_history_save_pending";
      }
      return translateEvent(&copy);
    }
    if (auto* goal = dynamic_cast<const protocol::EventSessionGoalUpdate*>(&event)) {
      if (goal->SessionID != run.agentSessionID()) return std::nullopt;
      protocol::EventSessionGoalUpdate copy = *goal;
      copy.SessionID = run.SessionID;
      return translateEvent(&copy);
    }
  }
  std::optional<UIEvent> ui = translateEvent(&event);
  if (ui && !sshRuntimeInstanceID_.empty()) {
    // On an SSH runtime a sign-in error also names the instance it comes from. If the data is not
    // a JSON object, the event goes out unchanged.
    if (auto* e = dynamic_cast<const protocol::EventError*>(&event);
        e && e->Code == "auth_required") {
      json::Value data;
      if (!json::Unmarshal(ui->Data.bytes, &data) && data.is_object()) {
        data["instance_id"] = sshRuntimeInstanceID_;
        ui->Data = json::RawMessage(*json::Marshal(data));
      }
    }
  }
  return ui;
}

// Runs on the recorder task for each agent event. The desktop part comes first, since some of its
// events concern the catalogue and no journal; the rest finds the run, updates what the registry
// and the journal know of it, and appends a line.
void ChatRuns::recordChatRunJournalEvent(const protocol::Event& event) {
  if (mode_ == "desktop") {
    if (auto* rs = dynamic_cast<const protocol::EventRunState*>(&event)) {
      // A finished run of this kind signals the catalogue and then goes on to be journalled like
      // any other.
      if (rs->Run.SessionID.starts_with("wechat_") && rs->Run.RunID.starts_with("wechat_") &&
          rs->ID == rs->Run.RunID && FinishedState(rs->Run)) {
        catalog_.changed(kDesktopSessionCatalog);
      }
    }
    if (auto* ext = dynamic_cast<const protocol::EventExternalSessionChanged*>(&event)) {
      if (!ext->ID.empty() && !ext->SessionID.empty()) {
        activeChatRun run;
        run.OpID = ext->ID;
        run.SessionID = ext->SessionID;
        run.Origin = std::string(kOriginWechat);
        run.Message = ext->Text;
        // An empty Error means success, so the start marker is sent only for the event that
        // registered the id; a repeat still signals the catalogue below.
        if (!startActiveChatRun(run)) {
          if (auto agent = this->agent()) {
            auto marker = std::make_shared<protocol::EventChatRunStarted>();
            marker->ID = ext->ID;
            agent->eventSource().Send(Background(), std::move(marker)).IgnoreError();
          }
        }
      }
      catalog_.changed(kDesktopSessionCatalog);
      return;
    }
    // A goal change without an op id belongs to no run and only signals the catalogue; with one it
    // is journalled below.
    if (auto* goal = dynamic_cast<const protocol::EventSessionGoalUpdate*>(&event)) {
      if (goal->ID.empty()) {
        catalog_.changed(kDesktopSessionCatalog);
        return;
      }
    }
  }

  std::string op = protocol::EventID(&event);
  // An event without an op id, or of a run not registered, ends here without a journal line.
  if (op.empty()) return;
  std::optional<activeChatRun> found = activeChatRunFor(op);
  if (!found) return;
  activeChatRun run = std::move(*found);
  UIEvent closing;
  closing.Event = "done";
  // `complete` says that the run is over; `terminal` says that this event's own line may be the
  // journal's last. When only the first holds, a separate "done" line has to follow.
  bool complete = false;
  bool terminal = false;
  if (auto* end = dynamic_cast<const protocol::EventTurnComplete*>(&event)) {
    if (end->CompletedAt > 0) closing.CompletedAt = end->CompletedAt;
    complete = true;
    // A completion that carries usage is written as an ordinary line followed by "done", two lines
    // in all; without usage its own line closes the journal.
    terminal = !end->Usage.has_value();
  } else if (auto* fork = dynamic_cast<const protocol::EventSessionForked*>(&event)) {
    if (!fork->Session.ID.empty()) {
      // The run follows its session into the fork, both in this copy and in the registry, so later
      // lookups by session find it under the new id.
      run.SessionID = fork->Session.ID;
      MutexLock lock(activeRunMu_);
      if (auto it = activeRuns_.find(op); it != activeRuns_.end())
        it->second.SessionID = run.SessionID;
    }
  } else if (auto* rs = dynamic_cast<const protocol::EventRunState*>(&event)) {
    // The state must name this run and its agent session; otherwise it alters neither the start
    // time nor the completion.
    if (rs->Run.RunID == op && rs->Run.SessionID == run.agentSessionID()) {
      if (rs->Run.StartedAt > 0) {
        run.StartedAt = rs->Run.StartedAt;
        MutexLock lock(activeRunMu_);
        if (auto it = activeRuns_.find(op); it != activeRuns_.end()) {
          it->second.StartedAt = run.StartedAt;
        }
      }
      // A state with revision 0 does not decide completion, however terminal it looks.
      if (rs->Run.Revision != 0) complete = FinishedState(rs->Run);
    }
  }
  // Edited files would start a checkpoint of the cloud workspace, which only web mode has.
  journals_->updateRun(run);
  std::optional<UIEvent> payload = translateChatRunEventForRun(event, run);
  if (!payload) return;
  if (!complete) {
    journals_->append(op, *payload, false);
    return;
  }
  if (mode_ == "web" && confirmHistory_ && !run.UserID.empty()) {
    // A signed-in user's run ends for its followers only once its history is known saved.
    if (!terminal && !journals_->append(op, *payload, false) && journals_->isTerminal(op)) return;
    finalizeCloudChatDelivery(closing, run);
    return;
  }
  bool appended = journals_->append(op, *payload, terminal);
  // A second completion of the same run stops here, so it adds no second "done" and no second
  // catalogue signal.
  if (!appended && journals_->isTerminal(op)) return;
  if (appended && !terminal) journals_->append(op, closing, true);
  if (mode_ == "desktop" && run.Origin == kOriginRemote) catalog_.changed(kDesktopSessionCatalog);
  // No open request waits for a detached run, so the recorder itself takes it out of the registry.
  if (run.Origin == kOriginDetached) finishActiveChatRun(op);
}

void ChatRuns::startChatRunJournalRecorder(std::shared_ptr<agent::Agent> agent) {
  // The null test comes first, so a call without an agent does not use up the one permitted start.
  if (!agent || recorderStarted_.exchange(true)) return;
  setAgent(agent);
  Context stop = stopCtx_;
  recorderTask_.Go([this, agent, stop] { recorderLoop(agent, stop); });
}

void ChatRuns::recorderLoop(std::shared_ptr<agent::Agent> agent, Context stop) {
  std::shared_ptr<agent::LossAwareSubscription> sub = agent->subscribeLossAware(kRecorderQueue);
  agent.reset();  // the agent's own shutdown must not wait on this task
  for (;;) {
    std::optional<agent::EventPtr> event = sub->Events().Recv(stop);
    // Checked before the event is handled: once stopping has begun, an event received in the same
    // moment is dropped.
    if (stop.Done()) {
      sub->Unsubscribe();
      return;
    }
    if (event) {
      if (*event) recordChatRunJournalEvent(**event);
      continue;
    }
    // An empty result means that the feed was closed. Overflow is the one cause to recover from;
    // any other ends the recorder.
    if (!Is(sub->Err(), agent::ErrSubscriberOverflow)) return;
    // Events were lost: every open journal must be reloaded by its followers.
    journals_->markAllBroken(kSourceEventGap);
    // The loop owns no agent, so it has to be fetched again, and the recorder ends if it is gone.
    std::shared_ptr<agent::Agent> again = this->agent();
    if (!again) return;
    sub = again->subscribeLossAware(kRecorderQueue);
  }
}

// Ends a web user's run in a task of its own, so that the recorder does not wait for the save.
// beginFinalization lets one completion through; a later one for the same run returns at once.
void ChatRuns::finalizeCloudChatDelivery(const UIEvent& closing, const activeChatRun& run) {
  if (!confirmHistory_ || !journals_->beginFinalization(run.OpID)) return;
  // The closing event and the run are captured by value, since both belong to a recorder call that
  // returns before the task is done.
  finalizeTasks_.Go([this, closing, run] {
    if (Error err = confirmHistory_(stopCtx_, run)) {
      log::Warn("chat history save not confirmed", "op", run.OpID, "error", err);
      UIEvent failed;
      failed.Event = "error";
      failed.Data = json::RawMessage(*json::Marshal(
          json::Value{{"code", "session_history_save_failed"},
                      {"message", "对话已结束，但历史保存未确认。请稍后刷新或重试。"}}));
      // An unconfirmed save is reported as an error line, and the closing line still follows, so
      // followers are not left waiting.
      journals_->append(run.OpID, failed, false);
    } else {
      journals_->confirmRunHistory(run.UserID, run.SessionID, run.OpID);
    }
    // As in finishActiveChatRun: out of the registry before the followers read the end.
    if (run.Origin == kOriginDetached) leaveActiveChatRuns(run.OpID);
    journals_->append(run.OpID, closing, true);
    // The run has already left the registry; this second call still marks the journal finished if
    // the closing line could not be appended.
    if (run.Origin == kOriginDetached) finishActiveChatRun(run.OpID);
    catalog_.changed(run.UserID);
  });
}

// Runs once, however often it is called, the destructor included. The context is cancelled first
// so that the tasks wake up. The recorder is waited for before the finalizers because it is what
// starts them, and the journals close last because both append to them.
void ChatRuns::stopChatRunJournalRecorder() {
  std::call_once(stopOnce_, [this] {
    stop_();
    {
      MutexLock lock(timersMu_);
      for (auto& t : finishTimers_) t->Stop();
    }
    recorderTask_.Wait();
    finalizeTasks_.Wait();
    journals_->close();
  });
}

}  // namespace quelt::appserver
