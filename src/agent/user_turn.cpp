#include "agent/user_turn.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "agent/agent.h"
#include "agent/agentctx/context_manager.h"
#include "agent/agentctx/history_compaction.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/logs/chat_log.h"
#include "agent/loop/context_preflight.h"
#include "agent/loop/context_usage.h"
#include "agent/model/model_policy.h"
#include "agent/model/model_selection.h"
#include "agent/model/turn_metadata.h"
#include "agent/model/turn_model.h"
#include "agent/protocol_views.h"
#include "agent/run/run_admission.h"
#include "agent/run/run_execution.h"
#include "agent/run/run_session_id.h"
#include "agent/steer/steer_box.h"
#include "agent/turn/attachment_preprocess.h"
#include "agent/turn/file_change_set.h"
#include "agent/turn/image_describer.h"
#include "agent/turn/language.h"
#include "agent/turn/orphan_tool_results.h"
#include "agent/turn/research_image_uploader.h"
#include "agent/turn/session_store.h"
#include "agent/turn/user_context.h"
#include "agent/turn/user_message.h"
#include "agent/turn_complete.h"
#include "agentprofile/profile.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "conversation/reference.h"
#include "localization/localization.h"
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

MutableEventPtr turnCompleteError(std::string id) {
  return NewTurnComplete(std::move(id), "error");
}

// The paper a chat is bound to, as an attachment the front ends show; none without a paper id.
std::optional<protocol::Attachment> literaturePaper(
    const std::map<std::string, json::RawMessage>& params) {
  auto it = params.find("literature_context");
  if (it == params.end()) return std::nullopt;
  std::map<std::string, json::RawMessage> fields;
  if (!json::Unmarshal(it->second.bytes, &fields).ok()) return std::nullopt;
  auto text = [&fields](const std::string& key) {
    std::string value;
    auto f = fields.find(key);
    if (f != fields.end() && !json::Unmarshal(f->second.bytes, &value).ok()) value.clear();
    return value;
  };
  const std::string paper = text("paper_id");
  if (paper.empty()) return std::nullopt;
  protocol::Attachment attachment;
  attachment.Kind = "literature";
  attachment.Path = paper;
  attachment.Name = text("title");
  return attachment;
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

// ---------------------------------------------------------------------------------------------
// Admission

void Agent::emitRunControlError(const std::string& id, const Error& err) {
  runLifecycle_->emitRunControlError(id, err);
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
      emitToGlobal(newErrorEvent(id, "op_id_conflict", std::string(kOpIDConflictMessage)));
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
  // 16. What the turn does for the session's goal, and the goal's accountant.
  auto goal_observation = std::make_shared<GoalTurnObservation>();
  turn_ctx = withGoalRuntime(withGoalTurnObservation(turn_ctx, goal_observation), *sid);
  // Steers sent while the turn runs are queued in the run's box.
  std::shared_ptr<steerBox> steer_box = bindRunSteerBox(*sid, owner);
  // Set when a message edit moved the turn into a branch: the session it left.
  std::string forked_from;
  // 17. Whatever happens from here, the run ends when the turn returns.
  ScopeExit end_run{[&] {
    // Steers of a turn that something else cancelled are dropped, not resubmitted.
    const bool interrupted = static_cast<bool>(turn_ctx.Err());
    cancel();
    std::vector<steerInput> stranded = takeStrandedSteers(*sid, steer_box, owner);
    runLifecycle_->finishRun(*sid, owner);
    resubmitStrandedSteers(op, std::move(stranded), interrupted);
    settleTurnGoal(op, *sid, owner, goal_observation);
    // The wake watcher continues the session's background work once the session is free.
    signalTurnDone(*sid, wake || paramIsTrue(op.Params, "goal_continuation"));
    if (!forked_from.empty()) signalTurnDone(forked_from, false);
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
  ctx = contextWithRunExecution(ctx, *runLifecycle_, *sid, owner, runConfigurations());
  auto hooks = std::make_shared<EmitHooks>();
  hooks->observeRunEvent = observeRunEvent;
  ctx = ContextWithEmitHooks(ctx, std::move(hooks));
  ctx = provider::WithReasoningEffort(ctx, op.ReasoningEffort);
  ctx = tools::WithFileChangeSetID(ctx, change_set);
  if (steer_box) {
    // Bound before the box joins the context: a box holding a context that holds the box would
    // never be freed.
    bindSteerAttachmentContext(ctx, steer_box, nullptr, op.UserID, *sid);
    ctx = contextWithSteerBox(ctx, steer_box);
  }
  // Only the modes the tools know; anything else leaves the agent's mode in force.
  if (std::string_view mode = TrimSpace(op.PermissionMode); tools::IsValidPermissionMode(mode)) {
    ctx = tools::WithPermissionMode(ctx, mode);
  }
  // The run's tools act under the mode its journal holds from here on.
  if (Result<Context> bound = bindRunPermission(ctx, registry_->Mode()); bound.ok()) {
    ctx = *bound;
  } else {
    return refuseUserTurn(id, bound.err());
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
  // A message edit that branches takes the run, still unstarted, into the new session.
  msg.onSessionForked = [&](const Context& turn,
                            const std::string& target) -> std::pair<Context, Error> {
    Result<std::shared_ptr<inFlightTurn>> moved =
        runAdmission_->transferUnstartedRun(*sid, target, owner);
    if (!moved.ok()) return {turn, moved.err()};
    {
      MutexLock lock(inFlightMu_);
      steerRegistry_->assertInFlightHeld();
      steerRegistry_->moveRunSteerBoxLocked(*sid, target, **moved);
    }
    forked_from = *sid;
    *sid = target;
    op.SessionID = target;
    op.ChatID = target;
    owner = *moved;
    return {contextWithRunExecution(turn, *runLifecycle_, target, owner, runConfigurations()),
            Error()};
  };
  handleMessage(ctx, std::move(msg), op.WorkspaceOverride, op.Model);
}

// ---------------------------------------------------------------------------------------------
// The end of a run, drain and cancellation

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
  std::vector<std::pair<std::string, std::shared_ptr<inFlightTurn>>> cancelled;
  {
    MutexLock lock(inFlightMu_);
    runControl_->assertInFlightHeld();
    for (const auto& [sid, owner] : runControl_->ownersLocked()) {
      if (!owner->executing || !owner->cancel) continue;
      owner->processInterrupted = true;
      cancels.push_back(owner->cancel);
      cancelled.emplace_back(sid, owner);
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
  // A tool that ignored its cancellation ends with this process; recovery leaves a stopping run
  // alone, so a run left executing for it would keep its session busy for good.
  for (const auto& [sid, owner] : cancelled) runLifecycle_->abandonToolWork(sid, owner);
}

// ---------------------------------------------------------------------------------------------
// The body of an admitted turn

std::string Agent::failTurn(const Context& ctx, std::string code, std::string message,
                            std::string final_text) {
  emit(ctx, newErrorEvent("", std::move(code), message));
  emit(ctx, NewTurnComplete("", "error", std::move(final_text)));
  return message;
}

std::string Agent::failMetadata(const Context& ctx, const InboundMessage& msg,
                                std::string_view action, const Error& err) {
  std::string message = Sprintf("无法%s：%v", action, err);
  log::Error("prepare session metadata failed", "session", msg.ChatID, "action", action, "error",
             err.Message());
  return failTurn(ctx, "session_metadata_persist_failed", message, message);
}

std::string Agent::failModelPolicy(const Context& ctx, const InboundMessage& msg,
                                   const Error& err) {
  if (Is(err, errModelInitializationConflict)) {
    failTurn(ctx, "model_initialization_conflict", err.Message(), "");
    return err.Message();
  }
  if (const auto* refusal = As<modelPolicyError>(err)) {
    failTurn(ctx, refusal->code, refusal->message, "");
    return err.Message();
  }
  return failMetadata(ctx, msg, "保存会话模型设置", err);
}

std::string Agent::failWithoutCode(const Context& ctx, std::string message, bool reason) {
  emit(ctx, newErrorEvent("", "", message));
  emit(ctx, NewTurnComplete("", reason ? "error" : "", message));
  return message;
}

LoopConfig Agent::newTurnLoopConfig(const Context& ctx,
                                    std::shared_ptr<const agentprofile::Profile> selected,
                                    std::string prompt_workspace, std::string language,
                                    bool images_stripped) const {
  auto sources = std::make_shared<PromptSources>(promptSources());
  LoopConfig cfg;
  cfg.BuildSystemPrompt = [sources, ctx, selected, workspace = prompt_workspace, language,
                           images_stripped] {
    return turnSystemPrompt(sources.get(), ctx, selected, workspace, language, images_stripped);
  };
  cfg.BuildAgentInstructions = [sources, ctx, workspace = prompt_workspace] {
    return buildAgentInstructionsForContext(sources.get(), ctx, workspace);
  };
  cfg.DrainSteer = [ctx] { return drainSteerFromContext(ctx, false); };
  cfg.FinalizeSteer = [ctx] { return drainSteerFromContext(ctx, true); };
  cfg.MaxTokens = defaults_.maxTokens;
  cfg.Temperature = defaults_.temperature;
  cfg.ToolTimeout = defaults_.toolTimeout;
  cfg.AutoCompact = defaults_.autoCompactTokens;
  cfg.MaxIterations = maxToolIterations();
  cfg.Registry = registry_;
  cfg.BioRuntime = bioService();
  cfg.AgentName = name_;
  cfg.ToolDefinitions = [registry = registry_, ctx](const std::set<std::string>& active) {
    tools::ToolNameSet active_set;
    for (const std::string& name : active) active_set[name] = true;
    const tools::ToolNameSet hidden = registry->HiddenTools(ctx);
    return registry->DefinitionsForActiveExcept(&active_set, &hidden);
  };
  cfg.ResponseLanguage = std::move(language);
  cfg.TimeReminder = timeReminderForTurn(ctx);
  return cfg;
}

ResponseLanguageSources Agent::languageSources() const {
  return ResponseLanguageSources{runtimeProfile_, homePath_, nullptr};
}

PromptSources Agent::promptSources() const {
  PromptSources sources;
  sources.currentProfile = [this] {
    MutexLock lock(profileMu_);
    return profile_;
  };
  sources.runtimeProfile = runtimeProfile_;
  sources.runtimeAdapter = runtimeAdapter();
  sources.language = languageSources();
  sources.contextWindow = defaults_.contextWindow;
  return sources;
}

agentctx::ManagerRuntime Agent::newContextRuntime(const std::string& log_dir,
                                                  std::shared_ptr<provider::Provider> p,
                                                  const std::string& model,
                                                  int64_t context_window) const {
  agentctx::ManagerDeps deps;
  deps.StrategyName = defaults_.contextManagerName;
  deps.Provider = p;
  deps.Model = model;
  deps.Workspace = log_dir;
  deps.ContextWindow = context_window;
  deps.AutoCompact = defaults_.autoCompactTokens;
  deps.StrategyDeps.Provider = std::move(p);
  deps.StrategyDeps.Model = model;
  deps.StrategyDeps.ContextWindow = context_window;
  deps.StrategyDeps.HomePath = homePath_;
  deps.StrategyDeps.LogDir = log_dir;
  deps.StrategyDeps.LogFunc = [](const std::string& dir, const std::string& section,
                                 const std::string& content) { chatLog(dir, section, content); };
  return agentctx::NewContextManagerRuntime(defaults_.contextManagerName, deps);
}

std::string Agent::handleMessage(const Context& turn_ctx, InboundMessage msg,
                                 const std::string& workspace_override,
                                 const std::string& model_override) {
  Context ctx = turn_ctx;
  const bool web = runtimeProfile_ == kRuntimeProfileWeb;
  // 1. Collaboration mode.
  if (!msg.CollaborationMode.empty() && msg.CollaborationMode != "default" &&
      msg.CollaborationMode != "plan") {
    failTurn(ctx, "invalid_collaboration_mode", "不支持的协作模式", "");
    return "不支持的协作模式";
  }
  // 2. A hosted account's turn runs under the account's agent profile.
  std::shared_ptr<const agentprofile::Profile> selected;
  CloudProfileResolver resolver;
  if (web) {
    MutexLock lock(mu_);
    resolver = cloudProfileResolver_;
  }
  if (resolver) {
    Result<CloudProfileResolution> resolved = resolver(ctx, msg.UserID, msg.ChatID);
    if (!resolved.ok()) {
      failTurn(ctx, "agent_profile_unavailable", "账号模式暂时不可用，请重试", "");
      return "账号模式暂时不可用";
    }
    ctx = resolved->ctx;
    agentprofile::Deps deps;
    deps.Home = homePath_;
    deps.Thinking = defaults_.thinking;
    selected = agentprofile::New(resolved->profile, deps);
  }
  // 3. The language of the answer travels with the turn.
  const ResponseLanguageSources language_sources = languageSources();
  const std::string language = responseLanguageForContext(&language_sources, ctx, msg.Language);
  ctx = contextWithResponseLanguage(ctx, language);
  // 4. A bound project folder must still be there.
  if (msg.RequireExistingWorkspace && !isDirectory(workspace_override)) {
    std::string text = "项目工作目录已不可用，运行已停止。请检查目录或重新绑定项目。";
    failTurn(ctx, "workspace_unavailable", text, "");
    return text;
  }

  // 5. Installed skills still being mounted get a bounded wait.
  waitForSkillMounts(ctx);
  // 6. The capabilities the user picked for this turn; the stored selections are the
  // normalised ones.
  Result<CapabilityResolution> capabilities =
      resolveCapabilitySelections(ctx, msg.CapabilitySelections);
  if (!capabilities.ok()) {
    std::string text = capabilities.err().Message();
    failTurn(ctx, "invalid_capability_selection", text, "");
    return text;
  }
  msg.CapabilitySelections = capabilities->Selections;

  // 7. The session stays pinned for the whole turn.
  auto [session, release] = sessions_->Acquire(ctx, msg.Channel, msg.ChatID);
  ScopeExit release_session{[fn = release] {
    if (fn) fn();
  }};

  // 8. A conversation belongs to the profile it was started in.
  if (selected) {
    session::MetadataResult stored = session->ReadMetadata(ctx);
    if (stored.Err || (!stored.Metadata.AgentProfile.empty() &&
                       stored.Metadata.AgentProfile != selected->Name())) {
      failTurn(ctx, "session_agent_profile_mismatch", "此对话属于另一种模式，请先切换模式", "");
      return "此对话属于另一种模式";
    }
  }

  // 9. Model stage 1: one consistent copy of the provider state for the whole turn.
  const TurnModelRequest model_request =
      resolveTurnModelRequest(ctx, executionCatalogSnapshot(ctx), model_override,
                              msg.CollaborationMode, msg.ModelIfEmpty, msg.SSHModelPolicy);
  recordRunProviderFromContext(ctx, model_request.snapshot);
  // 10. A title for a session that has none.
  std::string title;
  if (auto it = msg.Params.find("session_title"); it != msg.Params.end()) {
    std::string decoded;
    if (json::Unmarshal(it->second.bytes, &decoded).ok()) title = std::move(decoded);
  }
  // 11. An edit of an earlier message: in place, or in a branch when replies follow it.
  std::optional<session::SessionMetadata> edited;
  std::function<void()> release_forked;
  ScopeExit release_fork{[&release_forked] {
    if (release_forked) release_forked();
  }};
  if (msg.EditUserMessageIndex || msg.EditUserMessageFromEnd) {
    Result<userMessageEditPlan> plan = planUserMessageEdit(
        msg.Channel, msg.ChatID, msg.EditUserMessageFromEnd, msg.EditUserMessageIndex);
    if (!plan.ok()) {
      std::string text = plan.err().Message();
      return failTurn(ctx, "edit_message", text, text);
    }
    MetadataPrepare prepare = [&](session::SessionMetadata* md) -> Error {
      if (Error err = updateSessionTurnMetadata(
              *md, model_request.defaultModel, model_request.requestedModel,
              model_request.requestedEffort, title, {model_request.policy})) {
        return err;
      }
      edited = *md;
      return Error();
    };
    BranchCallback on_branch = [&](const std::string& new_id) -> Error {
      if (!msg.onSessionForked) return Error();
      auto [next, err] = msg.onSessionForked(ctx, new_id);
      ctx = next;
      return err;
    };
    Result<std::string> forked =
        commitUserMessageEdit(ctx, msg.Channel, msg.ChatID, prepare, on_branch, *plan);
    if (!forked.ok()) {
      const Error& err = forked.err();
      if (Is(err, errModelInitializationConflict) || As<modelPolicyError>(err)) {
        return failModelPolicy(ctx, msg, err);
      }
      if (Is(err, session::ErrMetadataConflict)) {
        failTurn(ctx, "edit_conflict", "会话已变化，请刷新后重新编辑发送", "");
        return err.Message();
      }
      std::string text = err.Message();
      return failTurn(ctx, "edit_message", text, text);
    }
    if (!forked->empty()) {
      msg.ChatID = *forked;
      auto [branch, release_branch] = sessions_->Acquire(ctx, msg.Channel, msg.ChatID);
      session = branch;
      release_forked = release_branch;
    }
    msg.EditUserMessageIndex.reset();
    msg.EditUserMessageFromEnd.reset();
  }
  // 12. The session's model choice, committed before the turn runs.
  Result<session::SessionMetadata> metadata =
      edited ? Result<session::SessionMetadata>(*edited)
             : resolveSessionTurnMetadata(
                   ctx, *session, model_request.defaultModel, model_request.requestedModel,
                   model_request.requestedEffort, title, {model_request.policy});
  if (!metadata.ok()) return failModelPolicy(ctx, msg, metadata.err());

  // 13. History.
  if (Error err = session->EnsureHistory(ctx)) return failMetadata(ctx, msg, "读取会话记录", err);

  // 14. What tools read from the context: the account and the session.
  ctx = WithHalvikAIAuth(ctx, model_request.snapshot.halvikAIAuth);
  if (!msg.ChatID.empty()) ctx = tools::WithSessionID(ctx, msg.ChatID);

  // 15. Model stage 2: what really runs, from the model the session now stores.
  std::string selection_action;
  Result<TurnModelSelection> selection = resolveTurnModelSelection(
      model_request, metadata->Model, metadata->ReasoningEffort, defaults_.contextWindow,
      [&] {
        return withCatalogSnapshot(catalogRuntime_.get(),
                                   providerState_->providerRuntimeForContext(ctx));
      },
      &selection_action);
  if (!selection.ok()) return failMetadata(ctx, msg, selection_action, selection.err());
  recordRunProviderFromContext(ctx, selection->snapshot);
  ctx = contextWithTurnModel(ctx, model_request, *selection);
  if (Error err = recordRunModelSelectionFromContext(
          ctx, metadata->Model, metadata->ReasoningEffort, selection->model, selection->effort,
          selection->fallbackReason, selection->executionCapabilities)) {
    return failMetadata(ctx, msg, "保存本轮模型快照", err);
  }

  // 16-18. Working directory.
  const std::string session_dir = session->Dir();
  const std::string default_workspace = session_dir.empty() ? "" : session_dir + "/workspace";
  std::string workdir = workspace_override;
  if (workdir.empty()) {
    Result<std::string> ws = noProjectWorkspace(ctx, *session);
    if (!ws.ok()) return failMetadata(ctx, msg, "保存任务文件夹", ws.err());
    workdir = *ws;
  }
  if (!msg.RequireExistingWorkspace && !web) {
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
  ctx = withProjectDirectoryContext(ctx, session.get());
  ctx = attachFileChangeSet(ctx, session_dir, change_set, workdir);
  // 20. An interrupted turn stops here without a word.
  if (ctx.Err()) return "";

  // 21. The turn's workspace and its runtime.
  ctx = tools::WithSessionWorkspace(ctx, workdir);
  const std::shared_ptr<const RuntimeAdapter> adapter = runtimeAdapter();
  if (adapter) ctx = adapter->BindTurnContext(ctx, msg.UserID, msg.ChatID);
  // 23. The cloud sandbox's skills.
  if (Error err = tools::PrepareSandbox(ctx)) {
    return failWithoutCode(ctx, Sprintf("无法准备云端 Sandbox Skill：%v", err), true);
  }

  // 24. Tool calls the turn leaves without a result get one on the way out, unless the process
  // itself is stopping (the next start recovers those runs).
  ScopeExit pad{[&ctx, padded = session.get()] {
    if (!runProcessInterruptedFromContext(ctx)) padOrphanToolResults(ctx, padded);
  }};

  // 25-27. The user message, stored before the model sees it.
  const std::string content = literatureContextMessage(msg.Text, msg.Params);
  chatLog(web ? "" : session_dir, "USER", content);
  TextModelImageServices image_services;
  if (adapter) {
    image_services.prepare_runtime = [adapter](const Context& c, AttachmentList attachments) {
      return adapter->PrepareAttachments(c, std::move(attachments));
    };
  }
  image_services.account = [this] { return providerState_->halvikAIAuthSnapshot(); };
  image_services.uploader = NewResearchImageUploader();
  Result<AttachmentList> attachments = prepareImageAttachmentsForTextModel(
      ctx, image_services, selection->model, msg.Attachments, selection->supportsImages);
  if (!attachments.ok()) {
    return failWithoutCode(ctx, Sprintf("无法准备图片附件：%v", attachments.err()), false);
  }
  provider::Message user = buildUserMessageForWorkspace(content, *attachments, session_dir);
  std::vector<protocol::Attachment> display = msg.Attachments;
  if (auto literature = literaturePaper(msg.Params)) display.push_back(*literature);
  if (!display.empty()) {
    if (auto shown = userDisplayMetadata(msg.Text, display)) user.Metadata = *shown;
  }
  const bool wake = paramIsTrue(msg.Params, "bg_wake");
  const bool goal_continuation = paramIsTrue(msg.Params, "goal_continuation");
  if (wake || goal_continuation) {
    user.Metadata["loop_synthetic_reminder"] = json::RawMessage("true");
  }
  stampRunActivity(ctx, user);
  if (auto it = msg.Params.find("attachment_references"); it != msg.Params.end()) {
    std::vector<conversation::Reference> refs;
    if (!json::Unmarshal(it->second.bytes, &refs).ok() ||
        conversation::AddReferences(&user, refs)) {
      return failWithoutCode(ctx, "附件引用无效", true);
    }
  }
  if (!msg.CapabilitySelections.empty()) {
    user.Metadata["capability_selections"] =
        json::RawMessage(json::Marshal(msg.CapabilitySelections).value_or(std::string("null")));
  }
  if (auto it = msg.Params.find("rendered_markdown"); it != msg.Params.end()) {
    std::string markdown;
    if (json::Unmarshal(it->second.bytes, &markdown).ok() && !markdown.empty()) {
      user.Metadata["rendered_markdown"] = it->second;
    }
  }
  const bool plan = metadata->CollaborationMode == "plan";
  user.Metadata["collaboration_mode"] = json::RawMessage(plan ? "\"plan\"" : "\"default\"");
  if (paramIsTrue(msg.Params, "goal_mode_requested")) {
    user.Metadata["goal_mode"] = json::RawMessage("true");
  }
  // 28. The input is safe before anything answers it.
  if (Error err = persistTurnInput(ctx, *session, std::move(user))) {
    return failMetadata(ctx, msg, "保存会话状态", err);
  }

  // 29. A chat bridge's message shows up in the other front ends.
  if (msg.Channel == "wechat" && !web) {
    auto changed = std::make_shared<protocol::EventExternalSessionChanged>();
    changed->ID = OpIDFromContext(ctx);
    changed->SessionID = msg.ChatID;
    changed->Text = msg.Text;
    emitToGlobal(std::move(changed));
  }
  // 30. The run is announced once its input is safe.
  if (msg.onWorkspaceReady) msg.onWorkspaceReady();
  // 31. The session's collaboration mode.
  if (!metadata->CollaborationMode.empty()) {
    auto mode = std::make_shared<protocol::EventCollaborationMode>();
    mode->SessionID = msg.ChatID;
    mode->Mode = plan ? "plan" : "default";
    emit(ctx, std::move(mode));
  }
  // 32. A turn sent in goal mode makes its text the session's active goal.
  if (paramIsTrue(msg.Params, "goal_mode_requested") && !plan) {
    std::string objective(TrimSpace(msg.Text));
    if (objective.empty()) objective = "处理本条消息中的附件";
    session::GoalMetadata goal{
        .Objective = std::move(objective), .Status = "active", .Origin = "user"};
    auto [stored, err] = setWebSessionGoal(msg.ChatID, goal);
    if (err) return failMetadata(ctx, msg, "保存本轮目标", err);
    auto update = std::make_shared<protocol::EventSessionGoalUpdate>();
    update->SessionID = msg.ChatID;
    update->Goal = sessionGoalToProtocol(stored.Goal);
    emit(ctx, std::move(update));
  }

  // 33. Large texts of the history are stored aside.
  ExternalizedMessages externalized =
      externalizeLargeContentParts(session_dir, session->GetMessages(ctx));
  if (externalized.changed) {
    if (Error err = session->ReplaceMessages(ctx, externalized.messages)) {
      return failMetadata(ctx, msg, "保存附件整理后的会话状态", err);
    }
  }
  // 34. Replies the provider cannot replay move to the archive.
  auto [quarantined, quarantine_err] = session->QuarantineUnsupportedAnthropicHistory(ctx);
  if (quarantine_err) return failMetadata(ctx, msg, "保存已隔离的历史", quarantine_err);
  if (quarantined) {
    auto status = std::make_shared<protocol::EventAgentStatus>();
    status->Kind = "history_recovery";
    status->Message = localization::Translate(
        language, "上一轮不支持的响应已隔离，原件仍在历史归档中，可以继续对话。");
    emit(ctx, std::move(status));
  }
  // 35. A text-only model sees no images.
  StrippedMessages stripped = stripImagesForTextModel(selection->model, session->GetMessages(ctx),
                                                      selection->supportsImages);
  std::vector<provider::Message> messages = std::move(stripped.messages);
  const bool images_stripped = stripped.removed;
  // 36. An older strategy compacts the stored history once before the run.
  const std::shared_ptr<provider::Provider> run_provider = selection->snapshot.provider;
  agentctx::ManagerRuntime manager =
      newContextRuntime(session_dir, run_provider, selection->model, selection->contextWindow);
  if (manager.runsLegacyInitialCompaction) {
    const int64_t threshold =
        contextPreflightThreshold(selection->contextWindow, 0, defaults_.autoCompactTokens);
    if (agentctx::EstimateTokensForProvider(messages, run_provider.get()) >= threshold) {
      emitContextCompaction(ctx, language);
    }
    Result<agentctx::CompactResult> compacted = agentctx::CompactMessagesWithThresholdContext(
        ctx, messages, homePath_, run_provider, selection->model, threshold);
    if (!compacted.ok()) {
      log::Warn("compaction error", "agent", name_, "error", compacted.err());
    } else if (summaryFailureBlocksTruncation(ctx, compacted->SummaryErr)) {
      log::Warn("initial compaction skipped: summary unavailable", "agent", name_, "error",
                compacted->SummaryErr);
    } else if (compacted->Pruned) {
      // A history without its images is the model's view only; the store keeps them.
      if (!images_stripped) {
        if (Error err = session->ReplaceMessages(ctx, compacted->Messages)) {
          return failMetadata(ctx, msg, "保存压缩后的会话状态", err);
        }
      }
      messages = std::move(compacted->Messages);
      log::Info("context compacted", "agent", name_);
    }
  }

  // 37-39. What the model is told besides the conversation, read again before every request.
  std::string prompt_workspace = adapter ? adapter->PromptWorkspace(workdir) : workdir;
  Result<std::string> shown_workspace = promptWorkspaceForContext(ctx, prompt_workspace);
  if (!shown_workspace.ok()) return failMetadata(ctx, msg, "读取工作目录", shown_workspace.err());
  // 40. Steers queued while the turn runs reach the loop through the configuration's drains.
  LoopConfig cfg = newTurnLoopConfig(ctx, selected, *shown_workspace, language, images_stripped);

  // 42-43. The loop.
  cfg.Provider = run_provider;
  cfg.ProviderAuth = model_request.authType;
  cfg.Model = selection->model;
  cfg.SSHExecutionCapabilities = selection->executionCapabilities;
  cfg.ContextWindow = selection->contextWindow;
  cfg.Messages = std::move(messages);
  // 41. A hosted profile brings its own iteration limit unless one is configured.
  if (selected && defaults_.profileMaxOverride <= 0) {
    cfg.MaxIterations = selected->DefaultMaxToolIterations();
  }
  cfg.ContextManager = std::move(manager.Manager);
  cfg.Session = session;
  cfg.Workspace = session_dir;
  cfg.IsBackgroundWake = wake;
  cfg.IsGoalContinuation = goal_continuation;
  if (!capabilities->Capabilities.empty()) {
    auto turn_capabilities = std::make_shared<TurnCapabilities>();
    turn_capabilities->Items = std::move(capabilities->Capabilities);
    cfg.TurnCapabilities = std::move(turn_capabilities);
  }
  std::optional<LoopResult> result;
  Error loop_err = ErrNoTurnLoop;
  if (turnLoop_) std::tie(result, loop_err) = turnLoop_->runLoop(ctx, cfg);
  if (!result) result.emplace();

  // 44. The end of the turn.
  emit(ctx, LoopTurnComplete(ctx, *session, selection->model, result, loop_err));
  // 45. Only a turn whose loop did not fail counts for the post-turn work.
  if (!loop_err) runPostTurn(ctx, result->Messages, result->ToolCalls, {msg.ChatID});
  return result->Content;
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
