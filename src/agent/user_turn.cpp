#include "agent/user_turn.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "agent/agent.h"
#include "agent/chat_log.h"
#include "agent/file_change_set.h"
#include "agent/fork_session.h"
#include "agent/run_admission.h"
#include "agent/run_session_id.h"
#include "agent/session_store.h"
#include "agent/user_message.h"
#include "agentprofile/profile.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "protocol/turn_events.h"
#include "provider/provider.h"
#include "provider/quota_gate.h"
#include "session/errors.h"
#include "session/ids.h"
#include "tools/context_values.h"
#include "tools/file_change_set.h"

namespace quelt::agent {

namespace {

// The fields the message hash covers, in the order the stored hashes were taken with.
struct userTurnHashInput {
  std::string SessionID;
  std::string Text;
  std::vector<protocol::Attachment> Attachments;
  std::optional<int64_t> EditIndex;
  std::optional<int64_t> EditFromEnd;
};
QUELT_JSON_RECORD(userTurnHashInput, (SessionID, "session_id"), (Text, "text"),
                  (Attachments, "attachments", kOmitEmpty), (EditIndex, "edit_index", kOmitEmpty),
                  (EditFromEnd, "edit_from_end", kOmitEmpty));

constexpr std::string_view kOpIDConflictMessage = "运行标识已绑定到其他输入，请使用新的运行标识";
constexpr std::chrono::seconds kCancelAllWait{1};
constexpr std::chrono::milliseconds kCancelAllPoll{10};

bool paramIsTrue(const std::map<std::string, json::RawMessage>& params, std::string_view key) {
  auto it = params.find(std::string(key));
  return it != params.end() && it->second.bytes == "true";
}

MutableEventPtr errorEvent(std::string id, std::string code, std::string message) {
  auto e = std::make_shared<protocol::EventError>();
  e->ID = std::move(id);
  e->Code = std::move(code);
  e->Message = std::move(message);
  return e;
}

MutableEventPtr turnCompleteError(std::string id) {
  auto e = std::make_shared<protocol::EventTurnComplete>();
  e->ID = std::move(id);
  e->Reason = "error";
  return e;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string userTurnMessageHash(const protocol::OpUserTurn& op) {
  userTurnHashInput in{op.SessionID, op.Text, op.Attachments, op.EditUserMessageIndex,
                       op.EditUserMessageFromEnd};
  Result<std::string> encoded = json::Marshal(in);
  if (!encoded.ok()) return "";
  return Sha256Hex(*encoded);
}

Result<std::string> userTurnInputHash(const protocol::OpUserTurn& op) {
  QUELT_ASSIGN_OR_RETURN(std::string encoded, json::Marshal(op));
  return Sha256Hex(encoded);
}

std::string runControlErrorCode(const Error& err) {
  if (const auto* m = As<maintenanceError>(err)) return m->code;
  if (Is(err, ErrAgentDraining)) return "agent_draining";
  if (Is(err, ErrSessionBusy)) return "SESSION_BUSY";
  if (Is(err, ErrRunEnded) || Is(err, session::ErrSessionDeleted)) return "RUN_ENDED";
  if (Is(err, ErrSessionArchived)) return "session_archived";
  if (Is(err, ErrRunCapacity)) return "RUN_CAPACITY_REACHED";
  if (Is(err, agentprofile::ErrCloudProfileBusy)) return "cloud_profile_busy";
  if (isRunCommitUnknown(err)) return "RUN_CONTROL_COMMIT_UNKNOWN";
  return "RUN_CONTROL_PERSIST_FAILED";
}

std::pair<std::string, std::string> finalRunStateLocked(const inFlightTurn& owner, bool cancelled) {
  if (!owner.failureCode.empty()) return {std::string(kStateFailed), owner.failureCode};
  if (owner.processInterrupted || owner.drainStopped || cancelled) {
    return {std::string(kStateCancelled), owner.processInterrupted ? "process_interrupted" : ""};
  }
  if (owner.endReason == "error") return {std::string(kStateFailed), ""};
  return {std::string(kStateCompleted), ""};
}

// ---------------------------------------------------------------------------------------------
// Admission

void Agent::emitRunControlError(const std::string& id, const Error& err) {
  emitToGlobal(errorEvent(id, runControlErrorCode(err), err.Message()));
}

void Agent::refuseUserTurn(const std::string& id, const Error& err) {
  emitRunControlError(id, err);
  emitToGlobal(turnCompleteError(id));
}

void Agent::handleUserTurn(const Context& submit_ctx, const protocol::OpUserTurn& received,
                           const std::string& op_id) {
  // 1. The operation id is the run id of the turn and of every event it emits.
  protocol::OpUserTurn op = received;
  op.ID = op_id.empty() ? newRunID() : op_id;
  const std::string id = op.ID;

  // 2-4. The session: the chat id selects it when no session id was given; both must agree.
  Result<std::string> sid = canonicalRunSessionID(op.SessionID);
  if (sid.ok()) {
    if (std::string chat(TrimSpace(op.ChatID)); !chat.empty()) {
      Result<std::string> chat_id = session::ValidateSessionID(chat);
      if (!chat_id.ok()) {
        sid = chat_id.err();
      } else if (!op.SessionID.empty() && op.SessionID != *chat_id) {
        sid = NewError("session_id and chat_id must identify the same session");
      } else if (op.SessionID.empty()) {
        sid = *chat_id;
      }
    }
  }
  if (!sid.ok()) return refuseUserTurn(id, sid.err());

  // 5. The turn's own cancellation: the end of the submitter's request does not stop it.
  op.SessionID = *sid;
  auto turn_cancel = WithCancel(WithoutCancel(submit_ctx));
  Context turn_ctx = turn_cancel.first;
  const CancelFunc cancel = turn_cancel.second;

  const bool wake = paramIsTrue(op.Params, "bg_wake");
  // 6. A quota retry lets the turn's first request probe a closed quota gate once.
  if (op.RetryQuota && !wake) turn_ctx = provider::WithQuotaRetry(turn_ctx);

  // 8-9. What the run id is bound to: in the hosted profile the whole request, else the message.
  std::string input_hash;
  if (runtimeProfile_ == kRuntimeProfileWeb) {
    Result<std::string> hash = userTurnInputHash(op);
    if (!hash.ok()) {
      cancel();
      emitRunControlError(id, hash.err());
      return;
    }
    input_hash = *hash;
  }
  // 10-11. Admission under the session's run journal.
  const std::string message_hash = userTurnMessageHash(op);
  std::function<void()> release_exempt;
  if (TenantLimitExemptFromContext(submit_ctx)) release_exempt = exemptSessionFromTenantLimit(*sid);
  RunAdmissionResult admitted = runAdmission_->admitRunWithActivity(
      *sid, id, cancel, false, false, BackgroundWakeGenerationFromContext(submit_ctx));
  if (release_exempt) release_exempt();
  if (admitted.err) {
    cancel();
    return refuseUserTurn(id, admitted.err);
  }

  // 13. A repeated operation id: the stored run answers, unless it was another message's.
  if (admitted.duplicate) {
    cancel();
    const std::string& stored = admitted.run.MessageHash;
    const bool conflict = runtimeProfile_ == kRuntimeProfileWeb
                              ? admitted.run.InputHash != input_hash
                              : !stored.empty() && stored != message_hash;
    if (conflict) {
      log::Warn("user turn refused: op id already names another message's run", "session", *sid,
                "op", id, "run_state", admitted.run.State);
      emitToGlobal(errorEvent(id, "op_id_conflict", std::string(kOpIDConflictMessage)));
      emitToGlobal(turnCompleteError(id));
      return;
    }
    auto replayed = std::make_shared<protocol::EventRunState>();
    replayed->ID = id;
    replayed->Run = admitted.run;
    replayed->Disposition = "replayed";
    emitToGlobal(std::move(replayed));
    return;
  }

  // 15. The turn's file change set.
  const bool continuation = wake || paramIsTrue(op.Params, kFileChangeSetContinuationParam);
  const std::string change_set = setUserTurnFileChangeSet(op.Params, continuation);

  std::shared_ptr<inFlightTurn> owner = admitted.owner;
  // 17. Whatever happens from here, the run ends when the turn returns.
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } end_run{[&] {
    // Interrupted is what cancelled the turn before its own end did.
    const bool interrupted = static_cast<bool>(turn_ctx.Err());
    cancel();
    clearInFlight(*sid, owner, interrupted);
    // The wake watcher continues the session's background work once the session is free.
    signalTurnDone(*sid, wake || paramIsTrue(op.Params, "goal_continuation"));
  }};

  // 19. The message the run id is bound to.
  {
    Error err;
    {
      MutexLock lock(inFlightMu_);
      runControl_->assertInFlightHeld();
      auto it = owner->ledger.Runs->find(owner->runID);
      if (it == owner->ledger.Runs->end()) {
        err = ErrRunEnded;
      } else {
        protocol::RunState run = it->second;
        run.MessageHash = message_hash;
        if (runtimeProfile_ == kRuntimeProfileWeb) {
          run.InputHash = input_hash;
          run.ContextHead = op.ContextHead;
        }
        err = owner->commitRun(false, "", std::move(run));
      }
    }
    if (err) return refuseUserTurn(id, err);
  }

  // 20. The turn context: where its events go, under which id, with its change set and mode.
  Context ctx = ContextWithChatEvents(turn_ctx, eventSource());
  ctx = ContextWithOpID(ctx, id);
  auto hooks = std::make_shared<EmitHooks>();
  std::weak_ptr<inFlightTurn> weak_owner = owner;
  hooks->observeRunEvent = [this, weak_owner](const Context&, const protocol::Event& event) {
    const auto* done = dynamic_cast<const protocol::EventTurnComplete*>(&event);
    if (done != nullptr && done->Reason == "error") {
      if (auto o = weak_owner.lock()) {
        MutexLock lock(inFlightMu_);
        runControl_->assertInFlightHeld();
        if (o->endReason.empty()) o->endReason = "error";
      }
    }
    return true;
  };
  ctx = ContextWithEmitHooks(ctx, std::move(hooks));
  ctx = provider::WithReasoningEffort(ctx, op.ReasoningEffort);
  ctx = tools::WithFileChangeSetID(ctx, change_set);
  // Only the modes the tools know; anything else leaves the agent's mode in force.
  if (std::string_view mode = TrimSpace(op.PermissionMode);
      mode == "full" || mode == "confirm" || mode == "readonly") {
    ctx = tools::WithPermissionMode(ctx, mode);
  }

  // 21. The body.
  InboundMessage msg;
  msg.CollaborationMode = op.CollaborationMode;
  msg.ModelIfEmpty = op.ModelIfEmpty;
  msg.SSHModelPolicy = op.SSHModelPolicy;
  msg.RequireExistingWorkspace = op.RequireExistingWorkspace;
  msg.Channel = op.Channel.empty() ? "web" : op.Channel;
  msg.ChatID = op.ChatID.empty() ? *sid : op.ChatID;
  msg.UserID = op.UserID.empty() ? "web-user" : op.UserID;
  msg.PeerKind = op.PeerKind.empty() ? "dm" : op.PeerKind;
  msg.Text = op.Text;
  msg.Language = op.Language;
  msg.Attachments = op.Attachments;
  msg.CapabilitySelections = op.CapabilitySelections;
  msg.EditUserMessageIndex = op.EditUserMessageIndex;
  msg.EditUserMessageFromEnd = op.EditUserMessageFromEnd;
  msg.Params = op.Params;
  if (!op.RenderedMarkdown.empty()) {
    msg.Params["rendered_markdown"] = json::RawMessage(*json::Marshal(op.RenderedMarkdown));
  }
  if (op.GoalMode) msg.Params["goal_mode_requested"] = json::RawMessage("true");
  msg.onWorkspaceReady = [this, sid = *sid, owner, id, cancel = cancel] {
    Result<protocol::RunState> run = runAdmission_->publishRunActivity(sid, owner);
    if (!run.ok()) {
      cancel();
      emitRunControlError(id, run.err());
      return;
    }
    auto admitted_event = std::make_shared<protocol::EventRunState>();
    admitted_event->ID = id;
    admitted_event->Run = *run;
    admitted_event->Disposition = "admitted";
    emitToGlobal(std::move(admitted_event));
  };
  handleMessage(ctx, std::move(msg), op.WorkspaceOverride, op.Model);
}

// ---------------------------------------------------------------------------------------------
// The end of a run, drain and cancellation

void Agent::clearInFlight(const std::string& sid, const std::shared_ptr<inFlightTurn>& owner,
                          bool cancelled) {
  if (!owner) return;
  std::function<void()> release_slot;
  protocol::RunState final_run;
  Error err;
  {
    MutexLock lock(inFlightMu_);
    runControl_->assertInFlightHeld();
    if (!owner->executing) return;
    owner->executing = false;
    owner->rootFinished = true;
    release_slot = std::exchange(owner->releaseExecution, nullptr);
    auto it = owner->ledger.Runs->find(owner->runID);
    if (it != owner->ledger.Runs->end()) {
      final_run = it->second;
      auto [state, reason] = finalRunStateLocked(*owner, cancelled);
      final_run.State = state;
      final_run.Reason = reason;
      err = owner->commitRun(false, "", final_run);
      if (!err) final_run = ownerRunState(*owner, owner->runID).first;
    }
    maybeFinishRestartDrainLocked();
  }
  if (release_slot) release_slot();
  if (err) {
    log::Error("finish run failed", "session", sid, "run", owner->runID, "error", err.Message());
    return;
  }
  if (final_run.RunID.empty()) return;
  auto done = std::make_shared<protocol::EventRunState>();
  done->ID = final_run.RunID;
  done->Run = std::move(final_run);
  emitToGlobal(std::move(done));
}

bool Agent::isSessionBusy(std::string_view session_id) {
  Result<std::string> sid = canonicalRunSessionID(session_id);
  if (!sid.ok()) return true;
  MutexLock lock(inFlightMu_);
  runControl_->assertInFlightHeld();
  if (draining_) return true;
  auto [owner, err] = runControl_->runOwnerLocked(*sid);
  if (err || !owner || owner->blockedErr) return true;
  auto current = owner->ledger.Runs->find(owner->ledger.CurrentRunID);
  return current != owner->ledger.Runs->end() && isLiveRunState(current->second.State);
}

void Agent::cancelInFlight(std::string_view session_id) {
  Result<std::string> sid = canonicalRunSessionID(session_id);
  if (!sid.ok()) return;
  CancelFunc cancel;
  {
    MutexLock lock(inFlightMu_);
    runControl_->assertInFlightHeld();
    std::shared_ptr<inFlightTurn> owner = runControl_->ownerLocked(*sid);
    if (!owner || owner->runID.empty() || !owner->executing) return;
    cancel = owner->cancel;
  }
  if (cancel) cancel();
}

void Agent::cancelAllInFlight() {
  std::vector<CancelFunc> cancels;
  {
    MutexLock lock(inFlightMu_);
    runControl_->assertInFlightHeld();
    for (const auto& [sid, owner] : runControl_->ownersLocked()) {
      if (!owner->executing || !owner->cancel) continue;
      owner->processInterrupted = true;
      cancels.push_back(owner->cancel);
    }
  }
  if (cancels.empty()) return;
  for (CancelFunc& cancel : cancels) cancel();
  const auto deadline = std::chrono::steady_clock::now() + kCancelAllWait;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      MutexLock lock(inFlightMu_);
      runControl_->assertInFlightHeld();
      bool executing = false;
      for (const auto& [sid, owner] : runControl_->ownersLocked()) executing |= owner->executing;
      if (!executing) return;
    }
    std::this_thread::sleep_for(kCancelAllPoll);
  }
}

// ---------------------------------------------------------------------------------------------
// The body of an admitted turn

std::string Agent::failTurn(const Context& ctx, std::string code, std::string message,
                            std::string final_text) {
  emit(ctx, errorEvent("", std::move(code), message));
  auto done = std::make_shared<protocol::EventTurnComplete>();
  done->Reason = "error";
  done->FinalText = std::move(final_text);
  emit(ctx, std::move(done));
  return message;
}

std::string Agent::failMetadata(const Context& ctx, const InboundMessage& msg,
                                std::string_view action, const Error& err) {
  std::string message = Sprintf("无法%s：%v", action, err);
  log::Error("prepare session metadata failed", "session", msg.ChatID, "action", action, "error",
             err.Message());
  return failTurn(ctx, "session_metadata_persist_failed", message, message);
}

std::string Agent::handleMessage(const Context& turn_ctx, InboundMessage msg,
                                 const std::string& workspace_override,
                                 const std::string& model_override) {
  Context ctx = turn_ctx;
  // 1. Collaboration mode.
  if (!msg.CollaborationMode.empty() && msg.CollaborationMode != "default" &&
      msg.CollaborationMode != "plan") {
    failTurn(ctx, "invalid_collaboration_mode", "不支持的协作模式", "");
    return "不支持的协作模式";
  }
  // 4. A bound project folder must still be there.
  if (msg.RequireExistingWorkspace && !isDirectory(workspace_override)) {
    std::string text = "项目工作目录已不可用，运行已停止。请检查目录或重新绑定项目。";
    failTurn(ctx, "workspace_unavailable", text, "");
    return text;
  }

  // 7. The session stays pinned for the whole turn.
  auto [session, release] = sessions_->Acquire(ctx, msg.Channel, msg.ChatID);
  struct releaser {
    std::function<void()> fn;
    ~releaser() {
      if (fn) fn();
    }
  } release_session{release};

  // 13. History.
  if (Error err = session->EnsureHistory(ctx)) return failMetadata(ctx, msg, "读取会话记录", err);

  // 16-18. Working directory.
  const std::string session_dir = session->Dir();
  const std::string default_workspace = session_dir.empty() ? "" : session_dir + "/workspace";
  std::string workdir = workspace_override;
  if (workdir.empty()) {
    Result<std::string> ws = noProjectWorkspace(ctx, *session);
    if (!ws.ok()) return failMetadata(ctx, msg, "保存任务文件夹", ws.err());
    workdir = *ws;
  }
  if (!msg.RequireExistingWorkspace && runtimeProfile_ != kRuntimeProfileWeb) {
    if (!default_workspace.empty()) MkdirAll(default_workspace, 0755).IgnoreError();
    if (!workdir.empty()) {
      if (Error err = MkdirAll(workdir, 0755); err && workdir != default_workspace) {
        std::string text =
            Sprintf("任务文件夹不可用（%s），运行已停止。请检查该位置是否仍可访问。", workdir);
        failTurn(ctx, "workspace_unavailable", text, "");
        return text;
      }
    }
  }

  // 19. File change set.
  std::string change_set = tools::FileChangeSetIDFromContext(ctx);
  if (change_set.empty()) change_set = newFileChangeSetID();
  ctx = attachFileChangeSet(ctx, session_dir, change_set, workdir);
  // 20. An interrupted turn stops here without a word.
  if (ctx.Err()) return "";

  // 24. Tool calls the turn leaves without a result get one on the way out, unless the process
  // itself is stopping (the next start recovers those runs).
  struct padder {
    Agent* self;
    const Context& ctx;
    session::Session* session;
    ~padder() {
      if (!self->turnProcessInterrupted(ctx)) padOrphanToolResults(ctx, session);
    }
  } pad{this, ctx, session.get()};

  // 25-28. The user message, stored before the model sees it.
  const std::string content = literatureContextMessage(msg.Text, msg.Params);
  chatLog(runtimeProfile_ == kRuntimeProfileWeb ? "" : session_dir, "USER", content);
  provider::Message user = buildUserMessageForWorkspace(content, msg.Attachments, session_dir);
  if (!msg.Attachments.empty()) {
    if (auto display = userDisplayMetadata(msg.Text, msg.Attachments)) user.Metadata = *display;
  }
  const bool wake = paramIsTrue(msg.Params, "bg_wake");
  const bool goal_continuation = paramIsTrue(msg.Params, "goal_continuation");
  if (wake || goal_continuation) {
    user.Metadata["loop_synthetic_reminder"] = json::RawMessage("true");
  }
  if (auto it = msg.Params.find("rendered_markdown"); it != msg.Params.end()) {
    user.Metadata["rendered_markdown"] = it->second;
  }
  user.Metadata["collaboration_mode"] =
      json::RawMessage(msg.CollaborationMode == "plan" ? "\"plan\"" : "\"default\"");
  if (paramIsTrue(msg.Params, "goal_mode_requested")) {
    user.Metadata["goal_mode"] = json::RawMessage("true");
  }
  stampRunActivity(ctx, user);
  if (Error err = persistTurnInput(ctx, *session, std::move(user))) {
    return failMetadata(ctx, msg, "保存会话状态", err);
  }
  // 30. The run is announced once its input is safe.
  if (msg.onWorkspaceReady) msg.onWorkspaceReady();

  // 42-43. The loop.
  LoopConfig cfg;
  cfg.Model = model_override.empty() ? Model() : model_override;
  cfg.AgentName = name_;
  cfg.MaxTokens = defaults_.maxTokens;
  cfg.Temperature = defaults_.temperature;
  cfg.MaxIterations = maxToolIterations();
  cfg.Messages = session->GetMessages(ctx);
  cfg.Session = session;
  cfg.Workspace = session_dir;
  cfg.IsBackgroundWake = wake;
  cfg.IsGoalContinuation = goal_continuation;
  cfg.ResponseLanguage = msg.Language;
  std::optional<LoopResult> result;
  Error loop_err = ErrNoTurnLoop;
  if (turnLoop_) std::tie(result, loop_err) = turnLoop_->runLoop(ctx, cfg);
  if (!result) result.emplace();

  // 44. The end of the turn.
  auto done = std::make_shared<protocol::EventTurnComplete>();
  done->FinalText = result->Content;
  done->Outcome = result->Outcome;
  done->ProviderStopReason = result->ProviderStopReason;
  if (!loop_err) {
    done->CompletedAt = result->PersistedReplyTime;
  } else if (ctx.Err()) {
    done->Reason = "cancelled";
    done->Outcome = "cancelled";
  } else {
    done->Reason = "error";
    if (done->Outcome.empty()) done->Outcome = "error";
  }
  done->Usage = result->Usage;
  emit(ctx, std::move(done));
  return result->Content;
}

bool Agent::turnProcessInterrupted(const Context& ctx) {
  const std::string id = OpIDFromContext(ctx);
  MutexLock lock(inFlightMu_);
  runControl_->assertInFlightHeld();
  for (const auto& [sid, owner] : runControl_->ownersLocked()) {
    if (owner->runID == id) return owner->processInterrupted;
  }
  return false;
}

void Agent::stampRunActivity(const Context& ctx, provider::Message& user) {
  const std::string id = OpIDFromContext(ctx);
  MutexLock lock(inFlightMu_);
  runControl_->assertInFlightHeld();
  for (const auto& [sid, owner] : runControl_->ownersLocked()) {
    if (owner->runID != id) continue;
    auto it = owner->ledger.Runs->find(id);
    if (it == owner->ledger.Runs->end()) return;
    const protocol::RunState& run = it->second;
    if (run.StartedAt != 0) user.Timestamp = run.StartedAt;
    user.ActivityID = "run:" + id;
    user.ActivityRunID = id;
    if (run.Executor) {
      user.ExecutionTarget = run.Executor->Target;
      user.ExecutorID = run.Executor->ID;
    }
    return;
  }
}

}  // namespace quelt::agent
