/*
 * Carries a stopped run from its decided tool calls to its end. Agent::beginContinuation layers
 * run, steers, provider, model and permission onto one context; Agent::continueResolvedTools turns
 * that context and the session history into a single turn loop; Agent::finishContinuation closes
 * the run and resubmits steers left over. The free functions look up and store tool results by
 * call id and emit the closing events. Two mutexes matter: inFlightMu_ covers the owner and its
 * ledger, mu_ the replaceable services, and both are held just long enough to copy or set fields.
 * Once admission has succeeded, errors travel together with the owner, so finishContinuation is
 * needed on failure too.
 */
#include "agent/tool_call_continuation.h"

#include <algorithm>

#include "agent/agent.h"
#include "agent/run/run_execution.h"
#include "agent/run/run_session_id.h"
#include "agent/steer/steer_box.h"
#include "agent/turn/language.h"
#include "agent/turn/user_context.h"
#include "agent/turn_complete.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "protocol/turn_events.h"
#include "tools/context_values.h"

namespace quelt::agent {

namespace {

constexpr std::string_view kLegacyResumePrefix = "legacy_resume_";
// Applies when the context names no response language.
constexpr std::string_view kDefaultContinuationLanguage = "zh-CN";

bool isToolResultFor(const provider::Message& m, std::string_view call_id) {
  return m.Role == "tool" && m.ToolCallID == call_id;
}

// The pointer refers into the caller's vector, so it must not outlive that vector or a change to
// it. With several results for one call id the first wins.
const provider::Message* findToolResult(const std::vector<provider::Message>& messages,
                                        std::string_view call_id) {
  auto it = std::find_if(messages.begin(), messages.end(),
                         [&](const provider::Message& m) { return isToolResultFor(m, call_id); });
  return it == messages.end() ? nullptr : &*it;
}

void emitError(const Context& ctx, std::string code, std::string message) {
  emit(ctx, newErrorEvent("", std::move(code), std::move(message)));
}

class NoCapabilities final : public ContinuationCapabilities {
 public:
  Result<std::shared_ptr<TurnCapabilities>> turnCapabilitiesForMessages(
      const Context&, const std::vector<provider::Message>&) override {
    // A null pointer inside a successful Result: the caller's ok() check passes and the loop runs
    // with no turn capabilities.
    return std::shared_ptr<TurnCapabilities>();
  }
};

class NoGoals final : public ContinuationGoals {
 public:
  void settleRecoveredGoalTurn(const std::string&, const std::shared_ptr<inFlightTurn>&) override {}
};

}  // namespace

std::shared_ptr<ContinuationCapabilities> noContinuationCapabilities() {
  return std::make_shared<NoCapabilities>();
}

std::shared_ptr<ContinuationGoals> noContinuationGoals() { return std::make_shared<NoGoals>(); }

std::string continuationRunID(std::string_view op_id, std::vector<std::string> tool_call_ids) {
  if (std::string_view trimmed = TrimSpace(op_id); !trimmed.empty()) return std::string(trimmed);
  // The vector is the function's own copy, so sorting it leaves the caller's order alone. It makes
  // the id independent of the order in which the pending calls were listed.
  std::sort(tool_call_ids.begin(), tool_call_ids.end());
  std::string joined;
  for (size_t i = 0; i < tool_call_ids.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += tool_call_ids[i];
  }
  // The prefix has 14 characters and the digest is cut to 32, so a legacy id is 46 characters
  // long.
  return std::string(kLegacyResumePrefix) + Sha256Hex(joined).substr(0, 32);
}

// ---- stored tool results ----

Result<StoredToolResult> existingContinuationToolResult(const Context& ctx,
                                                        session::Session& session,
                                                        std::string_view tool_call_id) {
  // A history that cannot be loaded is an error and not "nothing stored"; otherwise the resume
  // would execute a call whose result may already exist.
  QUELT_RETURN_IF_ERROR(session.EnsureHistory(ctx));
  // Both views are fetched before the first is searched. The match points into the loop's list,
  // which is why it is copied into the return value.
  for (const std::vector<provider::Message>& view :
       {session.GetMessages(ctx), session.ArchivedMessages(ctx)}) {
    if (const provider::Message* found = findToolResult(view, tool_call_id)) {
      return StoredToolResult{true, *found};
    }
  }
  // Not found is a success, so callers must test found as well as ok().
  return StoredToolResult{};
}

Error persistContinuationToolResult(const Context& ctx, session::Session& session,
                                    provider::Message message) {
  QUELT_RETURN_IF_ERROR(session.EnsureHistory(ctx));
  // Stamped once, before the two copies are made, so both views carry the same time. A time set by
  // the caller is kept.
  if (message.Timestamp == 0) message.Timestamp = Time::Now().UnixMilli();
  std::vector<provider::Message> current = session.GetMessages(ctx);
  std::vector<provider::Message> archived = session.ArchivedMessages(ctx);
  // The views are checked separately: a result present in the archive but absent from the current
  // messages is added to the current ones alone. The first stored result stands, so a later
  // message with the same call id but other content is dropped.
  if (findToolResult(current, message.ToolCallID) == nullptr) current.push_back(message);
  if (findToolResult(archived, message.ToolCallID) == nullptr) archived.push_back(message);
  return session.ReplaceMessageViews(ctx, current, archived);
}

// ---- the end of a continued turn ----

Error emitContinuationComplete(const Context& ctx, session::Session& session,
                               const std::string& model, const std::optional<LoopResult>& result,
                               Error loop_err) {
  // Guarantees that a return without error implies a result; continueResolvedTools dereferences
  // the result on the strength of this.
  if (!result && !loop_err) loop_err = NewError("continuation returned no result");
  std::shared_ptr<protocol::EventTurnComplete> done =
      LoopTurnComplete(ctx, session, model, result, loop_err);
  // The context decides, not loop_err: once the context is cancelled, a loop that failed with some
  // other error still counts as cancelled and sends no error event.
  if (loop_err && !Is(ctx.Err(), Canceled)) {
    emitError(ctx, "continuation_failed", loop_err.Message());
  }
  // Sent after the error event, so that a listener that stops at turn complete has already seen
  // the failure.
  emit(ctx, std::move(done));
  return loop_err;
}

// ---- the Agent's side ----

void Agent::SetRunConfigurationServices(RunConfigurationServices services) {
  // Built before the lock is taken, so mu_ covers just the pointer swap.
  auto configurations = std::make_shared<RunConfigurations>(std::move(services));
  MutexLock lock(mu_);
  runConfigurations_ = std::move(configurations);
}

std::shared_ptr<RunConfigurations> Agent::runConfigurations() const {
  MutexLock lock(mu_);
  // The returned copy keeps the configurations alive for its holder even if they are replaced
  // meanwhile.
  return runConfigurations_;
}

void Agent::SetContinuationCapabilities(std::shared_ptr<ContinuationCapabilities> capabilities) {
  MutexLock lock(mu_);
  // Null becomes the do-nothing form, so continueResolvedTools can call through the pointer
  // without a check. SetContinuationGoals does the same for finishContinuation.
  continuationCapabilities_ = capabilities ? std::move(capabilities) : noContinuationCapabilities();
}

void Agent::SetContinuationGoals(std::shared_ptr<ContinuationGoals> goals) {
  MutexLock lock(mu_);
  continuationGoals_ = goals ? std::move(goals) : noContinuationGoals();
}

// Fails in two ways: refused admission returns an error without an owner, while any later failure
// returns the error with the owner set. The caller hands both kinds to finishContinuation, which
// tells them apart by the owner.
ContinuationStart Agent::beginContinuation(const Context& ctx, const std::string& session_id,
                                           const std::string& user_id, const std::string& run_id,
                                           const std::string& pending_model, CancelFunc cancel) {
  ContinuationStart out;
  out.ctx = ContextWithChatEvents(ctx, eventSource());
  // Set before admission because finishContinuation, when it has no owner, reads the run id back
  // from this context to report the refusal.
  out.ctx = ContextWithOpID(out.ctx, run_id);

  RunAdmissionResult admitted = runAdmission_->admitRun(session_id, run_id, std::move(cancel),
                                                        /*resume=*/true);
  // Admission may yield neither error nor owner; ErrRunEnded fills that gap, so a missing owner
  // always comes with an error.
  if (admitted.err || !admitted.owner) {
    out.err = admitted.err ? admitted.err : ErrRunEnded;
    return out;
  }
  out.owner = admitted.owner;
  // The journal's own id of the session; admission accepted it.
  const std::string sid = *canonicalRunSessionID(session_id);
  const std::string user(TrimSpace(user_id));
  {
    // finishContinuation reads userID under the same mutex when it builds the follow-up turn.
    MutexLock lock(inFlightMu_);
    runControl_->assertInFlightHeld();
    out.owner->userID = user;
  }

  // Joined early, since the later steps that record the provider and the model selection are
  // handed this context and no owner.
  out.ctx = contextWithRunExecution(out.ctx, *runLifecycle_, sid, out.owner, runConfigurations());
  auto hooks = std::make_shared<EmitHooks>();
  hooks->observeRunEvent = observeRunEvent;
  out.ctx = ContextWithEmitHooks(out.ctx, std::move(hooks));
  if (std::shared_ptr<steerBox> box = bindRunSteerBox(sid, out.owner)) {
    // Bound before the box joins the context, so that neither holds the other.
    bindSteerAttachmentContext(out.ctx, box, runtimeAdapter().get(), user, sid);
    out.ctx = contextWithSteerBox(out.ctx, box);
  }

  // The provider state as configured now. It is the fallback and the input for the restore below,
  // not yet what the run will use.
  providerRuntimeSnapshot snapshot = providerState_->providerRuntimeForContext(ctx);
  std::shared_ptr<const providerRuntimeSnapshot> held;
  protocol::RunState run;
  std::string reference;
  std::string journal_path;
  {
    // Everything needed from the owner is copied here in one go, so that restoring the
    // configuration happens outside the lock. A run missing from the ledger leaves run and
    // reference at their defaults.
    MutexLock lock(inFlightMu_);
    runControl_->assertInFlightHeld();
    held = out.owner->provider;
    if (auto it = out.owner->ledger.Runs->find(out.owner->runID);
        it != out.owner->ledger.Runs->end()) {
      run = it->second;
    }
    if (auto it = out.owner->ledger.Configurations.find(out.owner->runID);
        it != out.owner->ledger.Configurations.end()) {
      reference = it->second;
    }
    journal_path = out.owner->path;
  }
  if (held) {
    // The same run resumed within this process keeps the provider it has been using.
    snapshot = *held;
  } else {
    Result<providerRuntimeSnapshot> restored =
        runConfigurations()->restoreRunConfiguration(journal_path, reference, snapshot, run);
    if (!restored.ok()) {
      // The owner is already set, so the failed start can still be closed. The model reported is
      // the run's own, and the snapshot is the unrestored current one.
      out.model = std::string(TrimSpace(run.Model));
      out.err = restored.err();
      out.snapshot = std::move(snapshot);
      return out;
    }
    snapshot = std::move(*restored);
  }

  // The journal's model wins, then the pending interaction's, then the snapshot's. A run recorded
  // with "custom-model" therefore continues with it even if the settings now say "newer-model".
  std::string model(TrimSpace(run.Model));
  if (model.empty()) model = std::string(TrimSpace(pending_model));
  if (model.empty()) model = snapshot.model;
  snapshot = snapshot.forModel(model);

  if (snapshot.provider) out.ctx = contextWithActiveProvider(out.ctx, snapshot.provider);
  out.ctx = ContextWithActiveModel(out.ctx, model);
  out.ctx = provider::WithReasoningEffort(out.ctx, run.ReasoningEffort);
  recordRunProviderFromContext(out.ctx, snapshot);
  out.err = recordRunModelSelection(out.ctx, model, run.ReasoningEffort, model, run.ReasoningEffort,
                                    "", std::nullopt,
                                    /*preserve_requested=*/true);
  // Permission is bound only after the model selection was recorded, using the registry's mode at
  // the moment of resuming.
  if (!out.err) {
    Result<Context> bound = bindRunPermission(out.ctx, registry_->Mode());
    if (bound.ok()) {
      out.ctx = *bound;
    } else {
      out.err = bound.err();
    }
  }
  out.model = std::move(model);
  out.snapshot = std::move(snapshot);
  return out;
}

Error Agent::continueResolvedTools(const Context& ctx,
                                   const std::shared_ptr<session::Session>& session,
                                   const std::string& session_id, const std::string& workspace,
                                   const std::function<Error(const LoopResult&)>& commit,
                                   std::shared_ptr<provider::Provider> p, const std::string& model,
                                   std::vector<provider::Message> history) {
  const std::optional<protocol::RunModelCapabilities> capabilities =
      runSSHExecutionCapabilitiesFromContext(ctx);
  const int64_t window =
      capabilities ? capabilities->ContextWindow
                   : contextWindowForModelIn(providerState_->providerRuntimeForContext(ctx), model,
                                             defaults_.contextWindow);

  std::shared_ptr<ContinuationCapabilities> resolver;
  {
    // The pointer is copied so that the resolver runs without mu_, and replacing it meanwhile does
    // not destroy the one in use.
    MutexLock lock(mu_);
    resolver = continuationCapabilities_;
  }
  Result<std::shared_ptr<TurnCapabilities>> turn_capabilities =
      resolver->turnCapabilitiesForMessages(ctx, history);
  if (!turn_capabilities.ok()) {
    // This return bypasses emitContinuationComplete, so it sends its own error and turn-complete
    // events; listeners would otherwise wait for an end that never comes.
    emitError(ctx, "invalid_capability_selection", turn_capabilities.err().Message());
    emit(ctx, NewTurnComplete("", "error"));
    return turn_capabilities.err();
  }

  const std::string session_dir = session->Dir();
  agentctx::ManagerRuntime manager = newContextRuntime(session_dir, p, model, window);
  std::string language = responseLanguageFromContext(ctx);
  if (language.empty()) language = std::string(kDefaultContinuationLanguage);

  LoopConfig cfg = newTurnLoopConfig(ctx, nullptr, workspace, language, false);
  cfg.SSHExecutionCapabilities = capabilities;
  cfg.Provider = p;
  cfg.Model = model;
  // The history is moved away here, so the capability lookup, which reads it, has to come earlier.
  cfg.Messages = std::move(history);
  cfg.ContextManager = std::move(manager.Manager);
  cfg.Session = session;
  cfg.Workspace = session_dir;
  cfg.ContextWindow = window;
  cfg.TurnCapabilities = std::move(*turn_capabilities);

  std::optional<LoopResult> result;
  // Stands as the outcome when no turn loop is installed, and is then reported like a failed loop.
  Error loop_err = ErrNoTurnLoop;
  if (turnLoop_) std::tie(result, loop_err) = turnLoop_->runLoop(ctx, cfg);
  // The commit also sees a result that came with a loop error. If the commit fails, neither the
  // turn-complete event nor the post-turn step follows.
  if (result && commit) QUELT_RETURN_IF_ERROR(commit(*result));
  QUELT_RETURN_IF_ERROR(emitContinuationComplete(ctx, *session, model, result, loop_err));
  // Reached only without an error, which emitContinuationComplete grants only when a result
  // exists.
  runPostTurn(ctx, result->Messages, result->ToolCalls, {session_id});
  return {};
}

// Ends the run in a fixed order: take leftover steers, record why the run stops, finish it,
// resubmit the steers, settle the goal turn, signal that the turn is done.
void Agent::finishContinuation(const Context& ctx, const std::string& session_id,
                               const std::shared_ptr<inFlightTurn>& owner, const Error& err) {
  // Without an owner nothing was admitted, so there is no run to finish and no steer to return;
  // the error is just reported.
  if (!owner) {
    if (err) emitRunControlError(OpIDFromContext(ctx), err);
    return;
  }
  const std::string sid = canonicalRunSessionID(session_id).value_or(session_id);
  std::string run_id;
  std::shared_ptr<steerBox> box;
  std::string user_id;
  {
    MutexLock lock(inFlightMu_);
    runControl_->assertInFlightHeld();
    run_id = owner->runID;
    box = owner->steer;
    user_id = owner->userID;
  }
  // Read once, so a cancellation arriving during the steps below cannot switch branches halfway.
  const bool ended = static_cast<bool>(ctx.Err());
  // Plain steers left in the box are taken while the run still executes and become a new turn
  // once it has ended, so that the session is free to take them.
  std::vector<steerInput> stranded;
  protocol::OpUserTurn followup;
  followup.ID = run_id;
  followup.SessionID = sid;
  followup.ChatID = sid;
  followup.UserID = user_id;
  if (box) stranded = takeStrandedSteers(sid, box, owner);
  // Called after finishRun on both paths below. It moves the steers out, so it may run just once.
  auto resubmit = [&] {
    if (box) resubmitStrandedSteers(followup, std::move(stranded), ended);
  };

  // A cancelled context skips this block: the error is not reported and the run is not marked for
  // recovery.
  if (err && !ended) {
    // The run's own configuration could not be recovered, so waiting would not help. The run is
    // interrupted by its exact id and ends as cancelled with this reason.
    if (Is(err, errRecoveryConfiguration)) {
      protocol::OpInterrupt stop;
      stop.ID = run_id;
      stop.SessionID = sid;
      stop.RunID = run_id;
      stop.Reason = "recovery_configuration_unavailable";
      auto [stopped, interrupt_err] = runLifecycle_->interruptExactRun(stop);
      emitRunControlError(run_id, err);
      if (interrupt_err) emitRunControlError(run_id, interrupt_err);
      runLifecycle_->finishRun(sid, owner);
      resubmit();
      turnDoneCh_.TrySend(turnDoneSignal{sid, false, false});
      return;
    }
    {
      MutexLock lock(inFlightMu_);
      runControl_->assertInFlightHeld();
      // The owner may no longer hold the session, in which case its reason is left alone. An end
      // reason of "error" is kept as well. The write must precede finishRun, after which the run
      // is paused and can be resumed.
      if (runControl_->ownerLocked(sid) == owner && owner->endReason != "error") {
        owner->endReason = "awaiting_recovery";
      }
    }
    emitRunControlError(run_id, err);
  }

  runLifecycle_->finishRun(sid, owner);
  resubmit();
  std::shared_ptr<ContinuationGoals> goals;
  {
    // Copied under mu_ and called outside it, after finishRun, so the settling sees a finished
    // run.
    MutexLock lock(mu_);
    goals = continuationGoals_;
  }
  goals->settleRecoveredGoalTurn(sid, owner);
  turnDoneCh_.TrySend(turnDoneSignal{sid, false, false});
}

}  // namespace quelt::agent
