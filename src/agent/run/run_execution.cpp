/*
 * Ties a run to the context it executes under and guards the choices frozen into its journal. The
 * session id, the owner and a lifecycle reference are stored in the context; later calls read them
 * back, enter the lifecycle, take the in-flight mutex and check that the owner is still the
 * session's before touching the ledger. The model selection and the permission mode are committed
 * once, then compared or read back. The run's events pass through observeRunEvent, which stamps
 * their usage, commits a wait for the user before the request goes out and answers whether the
 * event may be delivered.
 */
#include "agent/run/run_execution.h"

#include "base/crypto.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "protocol/turn_events.h"
#include "tools/context_values.h"
#include "tools/execution_limiter.h"
#include "tools/web_fetch_guard.h"

namespace quelt::agent {

namespace {

// Only the addresses of these objects serve as context keys; being separate objects keeps the
// three values apart although each holds 0.
const char runExecutionKey = 0;
const char nestingDepthKey = 0;
const char independentCapabilitiesKey = 0;

// The owner is still the session's and its run the journal's current run (inFlightMu held).
bool currentLocked(RunControl& control, const runExecutionContext& rec) {
  control.assertInFlightHeld();
  // A replaced owner fails the first comparison; an owner whose journal has moved on to another
  // run fails the second. The turn must not be null.
  return control.ownerLocked(rec.sid) == rec.turn &&
         rec.turn->runID == rec.turn->ledger.CurrentRunID;
}

// The pointer leads into the ledger's map, so it is good only while the mutex is held and no
// commit has changed the map. Callers copy the run before they alter and commit it.
const protocol::RunState* currentRunLocked(const inFlightTurn& owner) {
  auto it = owner.ledger.Runs->find(owner.runID);
  return it == owner.ledger.Runs->end() ? nullptr : &it->second;
}

// A snapshot from which a run configuration can be frozen.
bool configurable(const providerRuntimeSnapshot& snapshot) {
  return snapshot.catalogModel != nullptr ||
         (snapshot.authType == "api_key" && snapshot.config.HasCredential());
}

// An empty requested model means that no separate request was recorded, so the run's own model
// counts as the requested one.
std::string requestedModelOf(const protocol::RunState& run) {
  return run.RequestedModel.empty() ? run.Model : run.RequestedModel;
}

// Decided by the requested model, not by the effort itself: once a model was requested, an empty
// requested effort is a real value and is returned as it is.
std::string requestedEffortOf(const protocol::RunState& run) {
  return run.RequestedModel.empty() ? run.ReasoningEffort : run.RequestedReasoningEffort;
}

// The run's provider snapshot bound to the run's model; none when nothing can be frozen (no
// freezer, no snapshot, or one that is not configurable).
std::optional<providerRuntimeSnapshot> freezableSnapshot(const runExecutionContext& rec,
                                                         const std::string& model) {
  if (!rec.freezer || !rec.turn->provider || !configurable(*rec.turn->provider)) {
    return std::nullopt;
  }
  // The owner's snapshot is shared and constant, so the model is set on a copy.
  providerRuntimeSnapshot snapshot = *rec.turn->provider;
  snapshot.model = model;
  return snapshot;
}

// A live-only question counts here too: it is dropped in the same cases as the others, though
// observeRunEvent records no wait for it.
bool isInteraction(const protocol::Event& event) {
  return dynamic_cast<const protocol::EventToolApprovalRequest*>(&event) != nullptr ||
         dynamic_cast<const protocol::EventAskUserRequest*>(&event) != nullptr;
}

}  // namespace

Context contextWithRunExecution(const Context& ctx, RunLifecycle& lifecycle, std::string sid,
                                std::shared_ptr<inFlightTurn> owner,
                                std::shared_ptr<RunConfigurationFreezer> freezer) {
  Context out = ctx;
  // Without an owner the value is still attached, with a null turn, and the functions below treat
  // that like a context without a run.
  if (owner) {
    bool holds_slot = false;
    std::shared_ptr<tools::WebFetchGuard> guard;
    {
      MutexLock lock(lifecycle.control().inFlightMu());
      lifecycle.control().assertInFlightHeld();
      holds_slot = static_cast<bool>(owner->releaseExecution);
      // The guard belongs to one run: contexts made for the same run share it, and an owner that
      // has moved on to another run id gets a new one.
      if (!owner->webFetchGuard || owner->webFetchGuardRunID != owner->runID) {
        owner->webFetchGuard = std::make_shared<tools::WebFetchGuard>();
        owner->webFetchGuardRunID = owner->runID;
      }
      guard = owner->webFetchGuard;
    }
    out = tools::WithWebFetchGuard(out, std::move(guard));
    if (holds_slot) {
      // The slot check asks again on every call. It answers false once the owner is gone, the
      // lifecycle can no longer be entered, another owner has the session or the slot was
      // released. The session id is copied into it because the original is moved into the context
      // value below.
      std::weak_ptr<inFlightTurn> weak = owner;
      out = tools::WithExecutionSlot(out, [ref = lifecycle.ref(), sid, weak] {
        std::shared_ptr<inFlightTurn> o = weak.lock();
        if (!o) return false;
        return ref->With(false, [&](RunLifecycle& lc) {
          MutexLock lock(lc.control().inFlightMu());
          lc.control().assertInFlightHeld();
          return lc.control().ownerLocked(sid) == o && static_cast<bool>(o->releaseExecution);
        });
      });
    }
  }
  return WithValue(out, &runExecutionKey,
                   std::make_shared<const runExecutionContext>(runExecutionContext{
                       lifecycle.ref(), std::move(sid), std::move(owner), std::move(freezer)}));
}

// The result points into a value the context owns, so it must not outlive the context and its
// copies.
const runExecutionContext* runExecutionFromContext(const Context& ctx) {
  const auto* rec = ctx.ValueAs<std::shared_ptr<const runExecutionContext>>(&runExecutionKey);
  return rec == nullptr ? nullptr : rec->get();
}

Context contextWithRunNestingDepth(const Context& ctx, int depth) {
  return WithValue(ctx, &nestingDepthKey, depth);
}

// A context without a depth counts as the root, at 0. Only at that level does observeRunEvent let
// an error event mark the run as failed.
int runNestingDepthFromContext(const Context& ctx) {
  const int* depth = ctx.ValueAs<int>(&nestingDepthKey);
  return depth == nullptr ? 0 : *depth;
}

// Call this before the first model selection of a run: a configuration can be frozen only from the
// snapshot stored here.
void recordRunProviderFromContext(const Context& ctx, const providerRuntimeSnapshot& snapshot) {
  const runExecutionContext* rec = runExecutionFromContext(ctx);
  if (rec == nullptr || !rec->turn) return;
  auto copy = std::make_shared<const providerRuntimeSnapshot>(snapshot);
  rec->lifecycle->Do([&](RunLifecycle& lifecycle) {
    MutexLock lock(lifecycle.control().inFlightMu());
    lifecycle.control().assertInFlightHeld();
    // The pointer is swapped whole, so a holder of the earlier snapshot keeps reading consistent
    // data. An owner that has lost the session is left as it was.
    if (lifecycle.control().ownerLocked(rec->sid) == rec->turn) rec->turn->provider = copy;
  });
}

// ---- model selection ----

Error recordRunModelSelection(const Context& ctx, const std::string& requested_model,
                              const std::string& requested_effort,
                              const std::string& effective_model,
                              const std::string& effective_effort,
                              const std::string& fallback_reason,
                              const std::optional<protocol::RunModelCapabilities>& capabilities,
                              bool preserve_requested) {
  // The first call for a run commits the selection, and later calls have to agree with it. With
  // preserve_requested, a later call is compared by effective model and effort alone, leaving the
  // stored request, fallback reason and capabilities as they are.
  const runExecutionContext* rec = runExecutionFromContext(ctx);
  if (rec == nullptr || !rec->turn) return {};
  if (capabilities && capabilities->ContextWindow < 0) {
    return NewError("run execution context window must not be negative");
  }
  // ErrRunEnded is also the answer when the lifecycle can no longer be entered.
  return rec->lifecycle->With(Error(ErrRunEnded), [&](RunLifecycle& lifecycle) -> Error {
    RunControl& control = lifecycle.control();
    MutexLock lock(control.inFlightMu());
    control.assertInFlightHeld();
    inFlightTurn& owner = *rec->turn;
    if (!currentLocked(control, *rec)) return ErrRunEnded;
    const protocol::RunState* stored = currentRunLocked(owner);
    if (stored == nullptr) return ErrRunEnded;
    // Tested ahead of the checks below so that a stopping run answers Canceled, not ErrRunEnded.
    if (stored->State == kStateStopping) return Canceled;
    if (!isLiveRunState(stored->State) || !owner.executing || owner.rootFinished)
      return ErrRunEnded;

    // An empty model marks a run whose selection has not been made yet.
    if (stored->Model.empty()) {
      protocol::RunState run = *stored;
      run.Model = effective_model;
      run.ReasoningEffort = effective_effort;
      run.RequestedModel = requested_model;
      run.RequestedReasoningEffort = requested_effort;
      run.ModelFallbackReason = fallback_reason;
      run.SSHExecutionCapabilities = capabilities;
      // Stays empty when there is nothing to freeze, and the commit then carries the model
      // selection alone.
      std::string digest;
      if (std::optional<providerRuntimeSnapshot> snapshot =
              freezableSnapshot(*rec, effective_model)) {
        QUELT_ASSIGN_OR_RETURN(std::string bytes,
                               rec->freezer->newRunConfiguration(*snapshot, effective_effort));
        // Saved beside the journal before the commit, so a configuration that could not be saved
        // is never named in the journal.
        QUELT_ASSIGN_OR_RETURN(digest, rec->freezer->saveRunConfiguration(filepath::Dir(owner.path),
                                                                          *snapshot, bytes));
      }
      return owner.commitRun(false, digest, std::move(run));
    }
    // A run frozen with one effort refuses another even for the same model; neither value can
    // change after the first commit.
    if (effective_model != stored->Model || effective_effort != stored->ReasoningEffort) {
      return NewError("run execution model and reasoning effort are already frozen");
    }
    if (!preserve_requested) {
      // Compared through the helpers, so a run stored with model A and no requested model accepts
      // a repeated request for A.
      if (requested_model != requestedModelOf(*stored) ||
          requested_effort != requestedEffortOf(*stored) ||
          fallback_reason != stored->ModelFallbackReason) {
        return NewError("run requested model and fallback decision are already frozen");
      }
      if (capabilities != stored->SSHExecutionCapabilities) {
        return NewError("run execution capabilities are already frozen");
      }
      if (std::optional<providerRuntimeSnapshot> snapshot =
              freezableSnapshot(*rec, effective_model)) {
        QUELT_ASSIGN_OR_RETURN(std::string bytes,
                               rec->freezer->newRunConfiguration(*snapshot, effective_effort));
        // The configuration is built again from the present snapshot and its SHA-256 compared with
        // the recorded digest, so a changed provider setup is noticed without reading the saved
        // file. A run that recorded no digest is refused as well if its snapshot can be frozen
        // now.
        auto frozen = owner.ledger.Configurations.find(owner.runID);
        if (frozen == owner.ledger.Configurations.end() || frozen->second != Sha256Hex(bytes)) {
          return NewError("run execution configuration is already frozen");
        }
      }
    }
    // Nothing new is committed, but an earlier write of uncertain outcome has to be settled before
    // the caller relies on the frozen selection.
    return owner.confirmDurability();
  });
}

Error recordRunModelSelectionFromContext(
    const Context& ctx, const std::string& requested_model, const std::string& requested_effort,
    const std::string& effective_model, const std::string& effective_effort,
    const std::string& fallback_reason,
    const std::optional<protocol::RunModelCapabilities>& capabilities) {
  // The strict form: the request, fallback reason, capabilities and configuration are compared as
  // well.
  return recordRunModelSelection(ctx, requested_model, requested_effort, effective_model,
                                 effective_effort, fallback_reason, capabilities, false);
}

Context contextWithIndependentCapabilities(const Context& ctx,
                                           protocol::RunModelCapabilities capabilities) {
  return WithValue(ctx, &independentCapabilitiesKey, capabilities);
}

std::optional<protocol::RunModelCapabilities> runSSHExecutionCapabilitiesFromContext(
    const Context& ctx) {
  // Capabilities set on the context win over those of the run and are returned without entering
  // the lifecycle or taking the mutex.
  if (const auto* own = ctx.ValueAs<protocol::RunModelCapabilities>(&independentCapabilitiesKey)) {
    return *own;
  }
  const runExecutionContext* rec = runExecutionFromContext(ctx);
  if (rec == nullptr || !rec->turn) return std::nullopt;
  using Capabilities = std::optional<protocol::RunModelCapabilities>;
  // An empty result covers a vanished agent, a replaced owner, a missing run and a run that
  // recorded no capabilities; callers cannot tell these apart.
  return rec->lifecycle->With(Capabilities(), [&](RunLifecycle& lifecycle) -> Capabilities {
    RunControl& control = lifecycle.control();
    MutexLock lock(control.inFlightMu());
    control.assertInFlightHeld();
    if (!currentLocked(control, *rec)) return std::nullopt;
    const protocol::RunState* run = currentRunLocked(*rec->turn);
    return run == nullptr ? std::nullopt : run->SSHExecutionCapabilities;
  });
}

// ---- usage ----

std::pair<protocol::RunState, bool> runUsageStateLocked(RunControl& control, const std::string& sid,
                                                        const inFlightTurn& owner,
                                                        const std::string& effective_model) {
  control.assertInFlightHeld();
  const protocol::RunState* run = currentRunLocked(owner);
  if (run == nullptr) return {protocol::RunState{}, false};
  // Usage may be credited to the run only while the session's owner is executing it, nothing
  // blocks it and the reported model is the one it was frozen with. The copy of the run is
  // returned even when this is false, so callers must look at the flag first.
  const bool usable =
      control.ownerLocked(sid).get() == &owner && owner.runID == owner.ledger.CurrentRunID &&
      owner.executing && !owner.rootFinished && !owner.blockedErr && isLiveRunState(run->State) &&
      run->State != kStateStopping && TrimSpace(run->Model) == TrimSpace(effective_model);
  return {*run, usable};
}

// The session's metadata is compared with what was requested, not with what runs. If B was
// requested and the run fell back to A, metadata naming B still matches.
bool runSelectionMatchesMetadata(const protocol::RunState& run,
                                 const session::SessionMetadata& metadata) {
  return TrimSpace(metadata.Model) == TrimSpace(requestedModelOf(run)) &&
         TrimSpace(metadata.ReasoningEffort) == TrimSpace(requestedEffortOf(run));
}

bool runUsageMatchesCurrentSelection(const Context& ctx, session::Session& session,
                                     const std::string& effective_model) {
  const runExecutionContext* rec = runExecutionFromContext(ctx);
  if (rec == nullptr || !rec->turn) {
    // With no run there is no frozen selection, so the session's model is compared with the
    // effective one directly.
    return TrimSpace(session.Metadata().Model) == TrimSpace(effective_model);
  }
  return rec->lifecycle->With(false, [&](RunLifecycle& lifecycle) {
    RunControl& control = lifecycle.control();
    MutexLock lock(control.inFlightMu());
    control.assertInFlightHeld();
    auto [run, usable] = runUsageStateLocked(control, rec->sid, *rec->turn, effective_model);
    return usable && runSelectionMatchesMetadata(run, session.Metadata());
  });
}

Error setRunUsageFromContext(const Context& ctx, session::Session& session,
                             const std::string& effective_model,
                             const std::optional<protocol::Usage>& usage) {
  const runExecutionContext* rec = runExecutionFromContext(ctx);
  if (rec == nullptr || !rec->turn) {
    // Without a run, missing usage changes nothing, whereas for a run it clears the stored usage
    // further down.
    if (!usage) return {};
    return session.SetUsageForModel(ctx, effective_model, *usage);
  }
  return rec->lifecycle->With(
      Error(session::ErrUsageModelChanged), [&](RunLifecycle& lifecycle) -> Error {
        RunControl& control = lifecycle.control();
        MutexLock lock(control.inFlightMu());
        control.assertInFlightHeld();
        // Not a structured binding: clang lets no lambda capture one.
        const std::pair<protocol::RunState, bool> state =
            runUsageStateLocked(control, rec->sid, *rec->turn, effective_model);
        if (!state.second) return session::ErrUsageModelChanged;
        const protocol::RunState& run = state.first;
        return session
            .UpdateMetadata(ctx, "",
                            [&](session::SessionMetadata* md) -> Error {
                              // Checked inside the update, against the metadata about to be
                              // changed, so a selection made since an earlier read is noticed.
                              if (!runSelectionMatchesMetadata(run, *md)) {
                                return session::ErrUsageModelChanged;
                              }
                              if (!usage) {
                                md->Usage.reset();
                                return {};
                              }
                              // The caller's usage is constant, so a copy is stamped. Model and
                              // run id come from the journal, whatever the caller had filled in.
                              protocol::Usage stamped = *usage;
                              stamped.Model = run.Model;
                              stamped.RequestedModel = requestedModelOf(run);
                              stamped.RunID = run.RunID;
                              md->Usage = std::move(stamped);
                              return {};
                            })
            .Err;
      });
}

bool prepareRunUsageEventLocked(RunControl& control, const std::string& sid,
                                const inFlightTurn& owner, std::optional<protocol::Usage>& usage) {
  control.assertInFlightHeld();
  // An event without usage has nothing to verify or stamp, which counts as success.
  if (!usage) return true;
  const protocol::RunState* stored = currentRunLocked(owner);
  // Usage that names no model takes the stored run's, so the model comparison passes and the other
  // conditions decide.
  const std::string model = !usage->Model.empty() ? usage->Model
                            : stored != nullptr   ? stored->Model
                                                  : std::string();
  auto [run, usable] = runUsageStateLocked(control, sid, owner, model);
  if (!usable) return false;
  if (session::Manager* sessions = control.sessions(); sessions != nullptr) {
    auto [s, release] = sessions->Acquire(Background(), "web", sid);
    // The comparison is made before the session is released, and the release runs whether or not
    // it matched.
    const bool matches = runSelectionMatchesMetadata(run, s->Metadata());
    if (release) release();
    if (!matches) return false;
  }
  // Written only after all checks have passed, so a false result leaves the usage untouched for
  // the caller to drop.
  usage->Model = run.Model;
  usage->RequestedModel = requestedModelOf(run);
  usage->RunID = run.RunID;
  return true;
}

// ---- observing the run's events ----

bool observeRunEvent(const Context& ctx, protocol::Event& event) {
  const runExecutionContext* rec = runExecutionFromContext(ctx);
  // The result tells the caller whether to deliver the event; outside a run everything is
  // delivered unchanged.
  if (rec == nullptr || !rec->turn) return true;
  auto* done = dynamic_cast<protocol::EventTurnComplete*>(&event);
  auto* usage_update = dynamic_cast<protocol::EventContextUsageUpdated*>(&event);
  const bool interaction = isInteraction(event);
  // An empty optional means that the lifecycle could not be entered, since the function passed in
  // returns true or false on every path.
  std::optional<bool> delivered = rec->lifecycle->With(
      std::optional<bool>(), [&](RunLifecycle& lifecycle) -> std::optional<bool> {
        RunControl& control = lifecycle.control();
        inFlightTurn& owner = *rec->turn;

        std::string waiting_state;
        Error commit_err;
        CancelFunc cancel;
        {
          MutexLock lock(control.inFlightMu());
          control.assertInFlightHeld();
          if (control.ownerLocked(rec->sid) != rec->turn) {
            // A replaced owner may no longer ask the user anything or report usage, but its other
            // events still go out, a completion without its usage.
            if (interaction || usage_update != nullptr) return false;
            if (done != nullptr) done->Usage.reset();
            return true;
          }
          // A completion is worth delivering without its usage, while a usage update that fails
          // the same check is dropped whole.
          if (done != nullptr &&
              !prepareRunUsageEventLocked(control, rec->sid, owner, done->Usage)) {
            done->Usage.reset();
          }
          if (usage_update != nullptr &&
              !prepareRunUsageEventLocked(control, rec->sid, owner, usage_update->Usage)) {
            return false;
          }
          const protocol::RunState* run = currentRunLocked(owner);
          // Ordinary events of a stopping run still go out, but they no longer touch the end
          // reason or failure code.
          if (run != nullptr && run->State == kStateStopping) return !interaction;
          // This also protects the code below, which copies the run for a waiting state: only
          // interactions set one, and here they are turned away if the run is missing.
          if (interaction && (ctx.Err() || owner.rootFinished || run == nullptr ||
                              !isLiveRunState(run->State) || owner.blockedErr)) {
            return false;
          }
          if (dynamic_cast<const protocol::EventToolApprovalRequest*>(&event) != nullptr) {
            waiting_state = kStateAwaitingApproval;
          } else if (const auto* ask = dynamic_cast<const protocol::EventAskUserRequest*>(&event);
                     ask != nullptr && !ask->LiveOnly) {
            waiting_state = kStateAwaitingAskUser;
          } else if (done != nullptr) {
            // A completion without a reason must not hide an earlier error: after an error event
            // the end reason stays "error", while a completion that gives a reason replaces it.
            if (!(done->Reason.empty() && owner.endReason == "error"))
              owner.endReason = done->Reason;
          } else if (const auto* failure = dynamic_cast<const protocol::EventError*>(&event);
                     failure != nullptr && runNestingDepthFromContext(ctx) <= 0) {
            owner.endReason = "error";
            // An error without a code keeps the code of an earlier one.
            if (!failure->Code.empty()) owner.failureCode = failure->Code;
          }
          if (!waiting_state.empty()) {
            protocol::RunState next = *run;
            next.State = waiting_state;
            // The wait is committed before the request is delivered, so the user is not asked a
            // question the journal knows nothing about. If the commit fails, the request is held
            // back and the owner is blocked.
            commit_err = owner.commitRun(false, "", std::move(next));
            if (commit_err) {
              owner.blockedErr = Errorf("persist run interaction state: %w", commit_err);
              owner.endReason = "awaiting_recovery";
              // Copied under the mutex but called after it is released, so the cancel function
              // does not run with the lock held.
              cancel = owner.cancel;
            }
          }
        }
        if (!commit_err) return true;
        if (cancel) cancel();
        log::Error("persist run waiting state failed", "session", rec->sid, "run", owner.runID,
                   "error", commit_err.Message());
        lifecycle.emitRunControlError(owner.runID, commit_err);
        return false;
      });
  if (delivered) return *delivered;
  // The agent is gone: the event is treated as one of a run whose owner was replaced.
  if (interaction || usage_update != nullptr) return false;
  if (done != nullptr) done->Usage.reset();
  return true;
}

// ---- permission ----

Result<Context> bindRunPermission(const Context& ctx, const std::string& registry_mode) {
  const runExecutionContext* rec = runExecutionFromContext(ctx);
  if (rec == nullptr || !rec->turn) return ctx;
  Error bound = rec->lifecycle->With(Error(ErrRunEnded), [&](RunLifecycle& lifecycle) -> Error {
    RunControl& control = lifecycle.control();
    MutexLock lock(control.inFlightMu());
    control.assertInFlightHeld();
    if (!currentLocked(control, *rec)) return ErrRunEnded;
    const protocol::RunState* stored = currentRunLocked(*rec->turn);
    if (stored == nullptr) return ErrRunEnded;
    // The first binding fixes the mode in the journal. Later ones keep the stored mode, whatever
    // the context or the registry says by then.
    if (stored->PermissionMode.empty()) {
      protocol::RunState run = *stored;
      run.PermissionMode = tools::PermissionModeFromContext(ctx, registry_mode);
      QUELT_RETURN_IF_ERROR(rec->turn->commitRun(false, "", std::move(run)));
    }
    return Error();
  });
  // If the mode could not be committed, the caller gets the error and no context to run tools
  // with.
  if (bound) return bound;
  std::weak_ptr<inFlightTurn> weak = rec->turn;
  const std::string sid = rec->sid;
  const std::string run_id = rec->turn->runID;
  // The context carries a lookup, not a fixed mode: each call reads the journal's current value,
  // so a committed change takes effect without binding again.
  return tools::WithLivePermissionMode(
      ctx, [ref = rec->lifecycle, weak, sid, run_id]() -> std::string {
        std::shared_ptr<inFlightTurn> owner = weak.lock();
        if (!owner) return "readonly";
        return ref->With(std::string("readonly"), [&](RunLifecycle& lifecycle) -> std::string {
          RunControl& rc = lifecycle.control();
          MutexLock lock(rc.inFlightMu());
          rc.assertInFlightHeld();
          // The lookup falls back to readonly when the session has another owner, the journal has
          // moved to another run or a write is still unconfirmed, since the mode in memory may
          // then not be the one on disk.
          if (rc.ownerLocked(sid) != owner || owner->ledger.CurrentRunID != run_id ||
              owner->durabilityPending) {
            return "readonly";
          }
          const protocol::RunState* run = currentRunLocked(*owner);
          return run == nullptr ? std::string("readonly") : run->PermissionMode;
        });
      });
}

}  // namespace quelt::agent
