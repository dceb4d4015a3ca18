// The agent's goal runtime: the goal-run counters over the session store, the accountant of each
// turn, the settlement of finished turns, and the continuations the wake watcher asks for.
#include <memory>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "agent/protocol_views.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "session/ids.h"

namespace quelt::agent {
namespace {

// The goal runtime as the wake watcher and the continuation of resolved tool calls see it.
class AgentGoals final : public GoalContinuations, public ContinuationGoals {
 public:
  AgentGoals(
      Agent& agent,
      std::function<void(const std::string&, std::shared_ptr<inFlightTurn>)> settle_recovered)
      : agent_(agent), settleRecovered_(std::move(settle_recovered)) {}

  std::optional<protocol::OpUserTurn> goalContinuationOp(const std::string& sid) override {
    return agent_.goalRuns().goalContinuationOp(sid);
  }
  void blockRefusedGoal(const std::string& sid) override {
    agent_.goalRuns().blockRefusedGoal(sid);
  }
  void settleRecoveredGoalTurn(const std::string& sid,
                               const std::shared_ptr<inFlightTurn>& owner) override {
    // The settlement callback reads the owner's end state without a null check of its own, so a
    // turn with no owner record is dropped here and nothing is settled for it.
    if (owner) settleRecovered_(sid, owner);
  }

 private:
  // Held by reference, so this object must not be used after the agent is gone.
  Agent& agent_;
  std::function<void(const std::string&, std::shared_ptr<inFlightTurn>)> settleRecovered_;
};

// Copies the choices the turn ran with, so that its settlement carries them along. The workspace
// is the override sent with the op, not the one stored in the session's metadata.
session::GoalRunSettings settingsOf(const protocol::OpUserTurn& op) {
  return {.Workspace = op.WorkspaceOverride,
          .PermissionMode = op.PermissionMode,
          .UserID = op.UserID,
          .Model = op.Model,
          .ReasoningEffort = op.ReasoningEffort,
          .Language = op.Language};
}

// Compares the raw bytes of the parameter after trimming: " true " counts, while a missing key,
// "True", "1" or a quoted "true" do not.
bool paramTrue(const protocol::OpUserTurn& op, std::string_view key) {
  auto it = op.Params.find(std::string(key));
  return it != op.Params.end() && TrimSpace(it->second.bytes) == "true";
}

}  // namespace

// Opens the session by runtime profile, after the id check. Every success carries a callable
// release, a no-op outside the web profile, so callers can release without asking which profile
// runs. Unlike webContentSession it takes no inFlightMu_ and does not look at deletingSessions_.
Result<Agent::ContentSession> Agent::goalSession(std::string_view sid) {
  Result<std::string> id = session::ValidateSessionID(sid);
  if (!id.ok()) return id.err();
  if (runtimeProfile_ == kRuntimeProfileWeb) {
    auto [s, release] = sessions_->Acquire(Background(), "web", *id);
    return ContentSession{std::move(s), std::move(release)};
  }
  if (personalContent_) {
    Result<std::shared_ptr<session::Session>> s = sessions_->GetExisting(Background(), "web", *id);
    if (!s.ok()) return s.err();
    return ContentSession{std::move(*s), [] {}};
  }
  return ContentSession{sessions_->Get(Background(), "web", *id), [] {}};
}

// Gives GoalRuns its access to sessions, events and the wake channel through callbacks, then
// installs the adapter through which others reach it. The callbacks capture this, so they may run
// only while the agent lives.
void Agent::installGoalRuntime() {
  const Clock& clock = RealClock();
  GoalRuntimeStore store;
  // An invalid id, a session that cannot be opened and a failed read all give nullopt, so the goal
  // runtime cannot tell them apart.
  store.Metadata = [this](std::string_view sid) -> std::optional<session::SessionMetadata> {
    Result<ContentSession> s = goalSession(sid);
    if (!s.ok() || !s->session) return std::nullopt;
    // The read is wrapped in a Result so that one release below serves both success and failure;
    // an early return between opening and release would leave an acquired web session held.
    Result<session::SessionMetadata> meta = [&]() -> Result<session::SessionMetadata> {
      session::MetadataResult r = s->session->ReadMetadata(Background());
      if (r.Err) return r.Err;
      return r.Metadata;
    }();
    s->release();
    if (!meta.ok()) return std::nullopt;
    return *meta;
  };
  store.Update = [this, &clock](std::string_view sid, const GoalUpdateFn& fn) {
    Result<ContentSession> s = goalSession(sid);
    if (!s.ok()) return session::MetadataResult{{}, s.err()};
    session::MetadataResult r = patchGoalUsage(Background(), *s->session, clock, fn);
    s->release();
    return r;
  };
  store.Emit = [this](std::string_view sid, const session::GoalMetadata& goal) {
    auto ev = std::make_shared<protocol::EventSessionGoalUpdate>();
    ev->SessionID = std::string(sid);
    ev->Goal = sessionGoalToProtocol(goal);
    emitToGlobal(std::move(ev));
  };
  // The task runs after this call has returned, so it owns copies of the id and the goal; the view
  // and the reference it was called with may be dead by then.
  store.EmitLater = [this, emit = store.Emit](std::string_view sid,
                                              const session::GoalMetadata& goal) {
    postTurnTasks_.Go([emit, id = std::string(sid), goal] { emit(id, goal); });
  };
  store.Kick = [this](std::string_view sid) {
    turnDoneCh_.TrySend(turnDoneSignal{std::string(sid), false, true});
  };
  goalRuns_ = std::make_shared<GoalRuns>(std::move(store), turnDefaults().goalAutoContinue,
                                         runtimeProfile_ == kRuntimeProfileWeb, clock);
  auto goals = std::make_shared<AgentGoals>(
      *this, [this](const std::string& sid, std::shared_ptr<inFlightTurn> owner) {
        // No op is at hand for a recovered turn, so the trigger is set to "other" and the settings
        // and activity keep their defaults.
        GoalTurnOutcome outcome{.sessionID = sid, .trigger = goalTriggerOther};
        {
          // The end state is shared with the running turn and is copied under the lock. The scope
          // closes first, so the settlement itself runs without inFlightMu_ held.
          MutexLock lock(inFlightMu_);
          outcome.endReason = owner->endReason;
          outcome.failureCode = owner->failureCode;
          // A turn stopped by a drain counts as interrupted by the process, just like one marked
          // so directly.
          outcome.processInterrupted = owner->processInterrupted || owner->drainStopped;
        }
        goalRuns_->settleGoalTurn(outcome);
      });
  // A goal continuation object that is already set stays in place; the new adapter still goes to
  // SetContinuationGoals in either case.
  if (!goals_) goals_ = goals;
  SetContinuationGoals(goals);
}

// Returns a context that carries both the turn's accountant and the goal controller for its tools.
// The callbacks capture sid by value because the context outlives this call. They open the session
// through acquireContentSession, so outside the web profile, with personal content on, a
// conversation being deleted is refused.
Context Agent::withGoalRuntime(const Context& ctx, const std::string& sid) {
  GoalAccountantStore store;
  store.Current = [this, sid]() -> std::optional<session::GoalMetadata> {
    Result<ContentSession> s = acquireContentSession(sid);
    if (!s.ok() || !s->session) return std::nullopt;
    session::MetadataResult r = s->session->ReadMetadata(Background());
    s->release();
    if (r.Err) return std::nullopt;
    // An empty answer means either that the session has no goal or that it could not be read.
    return r.Metadata.Goal;
  };
  store.Patch = [this, sid](const GoalUpdateFn& fn) {
    Result<ContentSession> s = acquireContentSession(sid);
    if (!s.ok()) return session::MetadataResult{{}, s.err()};
    session::MetadataResult r = patchGoalUsage(Background(), *s->session, RealClock(), fn);
    s->release();
    return r;
  };
  store.Emit = [this, sid](const Context&, const session::GoalMetadata& goal) {
    auto ev = std::make_shared<protocol::EventSessionGoalUpdate>();
    ev->SessionID = sid;
    ev->Goal = sessionGoalToProtocol(goal);
    emitToGlobal(std::move(ev));
  };
  Context with_accountant =
      withGoalAccountant(ctx, std::make_shared<GoalAccountant>(sid, std::move(store), RealClock()));
  return tools::WithGoalController(with_accountant, sessionGoalController(sid));
}

// Gathers what the finished turn left behind (trigger, end state, tool activity, settings) into
// one outcome for GoalRuns. Nothing is settled when goals do not continue by themselves or the
// turn has no owner.
void Agent::settleTurnGoal(const protocol::OpUserTurn& op, const std::string& sid,
                           const std::shared_ptr<inFlightTurn>& owner,
                           const std::shared_ptr<GoalTurnObservation>& observation) {
  if (!goalRuns_ || !goalRuns_->AutoContinue() || !owner) return;
  GoalTurnOutcome outcome{.sessionID = sid};
  // The continuation mark is tested first, so an op carrying both marks counts as a continuation.
  // With neither mark the trigger keeps its default.
  if (paramTrue(op, "goal_continuation")) {
    outcome.trigger = goalTriggerContinuation;
  } else if (paramTrue(op, "bg_wake")) {
    outcome.trigger = goalTriggerOther;
  }
  {
    MutexLock lock(inFlightMu_);
    outcome.endReason = owner->endReason;
    outcome.failureCode = owner->failureCode;
    outcome.processInterrupted = owner->processInterrupted || owner->drainStopped;
  }
  // Without an observation the activity and execution fields keep their defaults.
  if (observation) {
    outcome.activity = observation->count();
    std::tie(outcome.toolSucceeded, outcome.execFailed) = observation->execution();
  }
  outcome.settings = settingsOf(op);
  goalRuns_->settleGoalTurn(outcome);
}

void Agent::onSessionGoalUpdated(const std::string& sid,
                                 const std::optional<session::GoalMetadata>& goal) {
  if (!goal || goal->Status != "active" || !goalRuns_ || !goalRuns_->AutoContinue()) return;
  // The order matters: the continuation is armed before the signal goes out, so whoever receives
  // it from turnDoneCh_ finds the goal already armed.
  leavePlanModeForGoal(sid);
  goalRuns_->armGoalContinuation(sid);
  turnDoneCh_.TrySend(turnDoneSignal{sid, false, true});
}

}  // namespace quelt::agent

namespace quelt::agent {

// The common path of goal changes by users, tools and direct setting. It returns the metadata as
// stored after the update, or empty metadata with the error.
std::pair<session::SessionMetadata, Error> Agent::patchWebSessionGoal(std::string_view raw_id,
                                                                      std::string_view mutation_id,
                                                                      const GoalChange& change) {
  Result<std::string> sid = session::ValidateSessionID(raw_id);
  if (!sid.ok()) return {{}, sid.err()};
  Result<ContentSession> s = acquireContentSession(*sid);
  if (!s.ok()) return {{}, s.err()};
  session::MetadataResult r =
      s->session->UpdateMetadata(Background(), mutation_id, [&](session::SessionMetadata* md) {
        // The change is worked out inside the update, from the goal in the very metadata being
        // written, not from a copy read earlier. If it fails, md->Goal is left untouched.
        Result<OptionalGoal> next = change(md->Goal);
        if (!next.ok()) return next.err();
        // An empty result clears the goal and needs no finishing, so no time or new id is drawn
        // for it.
        if (!*next) {
          md->Goal.reset();
          return Error();
        }
        Result<session::GoalMetadata> finished =
            finishGoalChange(**next, Time::Now().UnixMilli(), [] { return NewUUIDv4().String(); });
        if (!finished.ok()) return finished.err();
        md->Goal = std::move(*finished);
        return Error();
      });
  s->release();
  if (r.Err) return {{}, r.Err};
  return {std::move(r.Metadata), Error()};
}

std::pair<session::SessionMetadata, Error> Agent::setWebSessionGoal(
    std::string_view session_id, const session::GoalMetadata& goal) {
  return patchWebSessionGoal(session_id, "", [&goal](const OptionalGoal&) -> Result<OptionalGoal> {
    return OptionalGoal(goal);
  });
}

// The op's own id serves as the mutation id; the tool and direct paths pass an empty one.
std::pair<session::SessionMetadata, Error> Agent::updateSessionGoalFromOp(
    const protocol::OpUpdateSessionGoal& op) {
  return patchWebSessionGoal(op.SessionID, op.ID, [&op](const OptionalGoal& current) {
    return userGoalChange(op, current);
  });
}

tools::GoalController Agent::sessionGoalController(const std::string& sid) {
  tools::GoalController controller;
  controller.Get = [this, sid](const Context&) -> Result<std::optional<tools::GoalSnapshot>> {
    auto [md, err] = webSessionMetadata(sid);
    if (err) return err;
    return goalMetadataToToolSnapshot(sid, md.Goal);
  };
  // The event is emitted only once the change is stored, and through the turn's own context,
  // unlike the accountant's events, which go straight to the global stream.
  controller.Set =
      [this, sid](const Context& ctx,
                  const tools::GoalUpdate& update) -> Result<std::optional<tools::GoalSnapshot>> {
    auto [md, err] = patchWebSessionGoal(sid, "", [&update](const OptionalGoal& current) {
      return toolGoalChange(update, current);
    });
    if (err) return err;
    auto event = std::make_shared<protocol::EventSessionGoalUpdate>();
    event->SessionID = sid;
    event->Goal = sessionGoalToProtocol(md.Goal);
    emit(ctx, std::move(event));
    return goalMetadataToToolSnapshot(sid, md.Goal);
  };
  return controller;
}

}  // namespace quelt::agent
