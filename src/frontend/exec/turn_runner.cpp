#include "frontend/exec/turn_runner.h"

#include <map>
#include <optional>

#include "agent/agent.h"
#include "base/chan.h"
#include "base/format.h"
#include "protocol/conversation_ops.h"
#include "protocol/run_records.h"
#include "protocol/turn_events.h"

namespace quelt::exec {

// --- AgentPort ---------------------------------------------------------------------------------

AgentPort::AgentPort(std::shared_ptr<agent::Agent> agent) : agent_(std::move(agent)) {}

Error AgentPort::Submit(const Context& ctx, std::unique_ptr<protocol::Op> op) {
  return agent_->Submit(ctx, std::move(op));
}

std::shared_ptr<agent::LossAwareSubscription> AgentPort::SubscribeLossAware() {
  return agent_->SubscribeLossAware();
}

std::function<void()> AgentPort::TrackBackgroundContinuations(std::string_view session_id) {
  return agent_->TrackBackgroundContinuations(session_id);
}

Result<agent::BackgroundContinuationState> AgentPort::BackgroundContinuationState(
    const Context& ctx, std::string_view session_id) {
  return agent_->BackgroundContinuationState(ctx, session_id);
}

// --- TurnError ---------------------------------------------------------------------------------

namespace {

struct codeClass {
  std::string_view code;
  bool retryable;
  bool admission;
};

// The failures worth another attempt, and which of them are refusals to admit the turn.
constexpr codeClass kCodeClasses[] = {
    {"stream_incomplete", true, false},           {"REMOTE_MAINTENANCE", true, true},
    {"stream_idle_timeout", true, false},         {"stream_invalid_json", true, false},
    {"RUN_CAPACITY_REACHED", true, true},         {"empty_model_response", true, false},
    {"provider_unreachable", true, false},        {"stream_connection_lost", true, false},
    {"provider_transient_error", true, false},    {"agent_profile_unavailable", true, true},
    {"agent_profile_switch_pending", true, true},
};

const codeClass* classOf(const TurnError& e) {
  // A turn whose tools began may have changed things; a cancelled one was stopped on purpose.
  if (e.ToolsStarted || e.Reason == "cancelled") return nullptr;
  for (const codeClass& c : kCodeClasses) {
    if (c.code == e.Code) return &c;
  }
  return nullptr;
}

}  // namespace

std::string TurnError::Error() const {
  return Sprintf("frontend/exec: turn %s [%s]: %s", Reason, Code, Message);
}

bool TurnError::Retryable() const {
  const codeClass* c = classOf(*this);
  return c != nullptr && c->retryable;
}

bool TurnError::AdmissionRejected() const {
  const codeClass* c = classOf(*this);
  return c != nullptr && c->admission;
}

quelt::Error MakeTurnError(TurnError turn) { return MakeError<TurnFailure>(std::move(turn)); }

const TurnError* AsTurnError(const quelt::Error& err) {
  const TurnFailure* failure = As<TurnFailure>(err);
  return failure ? &failure->turn() : nullptr;
}

// --- The runner --------------------------------------------------------------------------------

namespace {

using Outcome = std::pair<std::string, quelt::Error>;

// The follower of one operation's events.
struct turnWatch {
  std::string partial;
  quelt::Error reportedError;
  std::string failureCode;
  bool toolsStarted = false;
  bool done = false;
  int64_t seq = 0;
  std::string text;
  quelt::Error err;

  void finish(std::string final_text, quelt::Error outcome) {
    done = true;
    text = std::move(final_text);
    err = std::move(outcome);
  }

  quelt::Error turnError(std::string reason, std::string message) const {
    return MakeTurnError(
        TurnError{failureCode, std::move(reason), std::move(message), toolsStarted});
  }

  // Applies one event of the operation id (which run-state events must carry as their run).
  void observe(const protocol::Event& event, std::string_view id, std::string_view session_id) {
    if (auto* delta = dynamic_cast<const protocol::EventAgentMessageDelta*>(&event)) {
      partial += delta->Delta;
    } else if (dynamic_cast<const protocol::EventToolCallBegin*>(&event) != nullptr) {
      toolsStarted = true;
    } else if (auto* error = dynamic_cast<const protocol::EventError*>(&event)) {
      failureCode = error->Code;
      if (error->Code == "rollout_transport_lost") {
        finish(partial,
               Errorf("frontend/exec: remote execution state unknown: %s", error->Message));
        return;
      }
      reportedError = Errorf("frontend/exec: agent error: %s", error->Message);
    } else if (auto* state = dynamic_cast<const protocol::EventRunState*>(&event)) {
      observeRunState(state->Run, id, session_id);
    } else if (auto* complete = dynamic_cast<const protocol::EventTurnComplete*>(&event)) {
      observeTurnComplete(*complete);
    }
  }

  void observeRunState(const protocol::RunState& run, std::string_view id,
                       std::string_view session_id) {
    if (run.RunID != id || run.SessionID != session_id) return;
    if (run.ExecutionActive || run.CleanupPending) return;
    if (run.State != "failed" && run.State != "cancelled") return;
    if (failureCode.empty()) failureCode = run.Reason;
    std::string message = reportedError ? reportedError.Message() : run.Reason;
    finish(partial, turnError(run.State, std::move(message)));
  }

  void observeTurnComplete(const protocol::EventTurnComplete& complete) {
    const bool failed = complete.Reason == "error" || complete.Reason == "cancelled" ||
                        (!complete.Outcome.empty() && complete.Outcome != "completed");
    if (failed) {
      std::string message = reportedError ? reportedError.Message()
                                          : Sprintf("%s (%s)", complete.Reason, complete.Outcome);
      finish(complete.FinalText, turnError(complete.Reason, std::move(message)));
    } else if (!reportedError) {
      finish(complete.FinalText, quelt::Error());
    } else {
      finish(complete.FinalText, turnError(complete.Reason, reportedError.Message()));
    }
  }
};

// One call of the runner: the subscription, the watch table and the way back to the agent.
class turnRun {
 public:
  turnRun(Agent* agent, std::string session_id, std::shared_ptr<agent::LossAwareSubscription> sub,
          const Clock& clock)
      : agent_(agent), sessionID_(std::move(session_id)), sub_(std::move(sub)), clock_(clock) {}

  void setTracking(bool tracking) { tracking_ = tracking; }

  turnWatch& addPrimary(const std::string& id) {
    primaryID_ = id;
    return watches_[id];
  }

  // Follows events until the primary watch is done; an outcome when the run ends before that.
  std::optional<Outcome> followPrimary(const Context& ctx) {
    turnWatch& primary = watches_[primaryID_];
    while (!primary.done) {
      std::optional<EventPtrOrClosed> got;
      const int fired = Select(ctx, OnRecv(sub_->Events(), [&](std::optional<agent::EventPtr> ev) {
                                 got.emplace(std::move(ev));
                               }));
      if (fired < 0) {
        interrupt(primaryID_, "caller_context_canceled");
        return Outcome{primary.partial, ctx.Err()};
      }
      if (!*got) {
        if (streamLost()) {
          interrupt(primaryID_, "event_stream_lost");
          return Outcome{primary.partial, ErrEventStreamLost};
        }
        return Outcome{"", agent::ErrAgentClosed};
      }
      handleEvent(**got);
    }
    return std::nullopt;
  }

  Outcome awaitBackgroundContinuations(const Context& ctx, BackgroundContinuationSource* source) {
    std::unique_ptr<Ticker> ticker = clock_.NewTicker(backgroundContinuationPoll);
    const turnWatch* latest = &watches_[primaryID_];
    std::optional<Time> stall_since;
    std::vector<std::string> unfinished;
    for (;;) {
      // Poll.
      Result<agent::BackgroundContinuationState> state =
          source->BackgroundContinuationState(ctx, sessionID_);
      if (!state.ok()) {
        return {latest->text, Errorf("frontend/exec: await background work: %w", state.err())};
      }
      unfinished.clear();
      const turnWatch* failed = nullptr;
      for (const std::string& id : state->WakeRunIDs) {
        auto it = watches_.find(id);
        if (it == watches_.end() || !it->second.done) {
          unfinished.push_back(id);
          continue;
        }
        if (it->second.seq > latest->seq) latest = &it->second;
        if (it->second.err && failed == nullptr) failed = &it->second;
      }
      if (failed != nullptr) {
        for (const std::string& id : unfinished) interrupt(id, "caller_context_canceled");
        return {failed->text, failed->err};
      }
      if (!unfinished.empty() || state->TasksRunning) {
        stall_since.reset();
      } else if (state->WakeQueued) {
        if (!stall_since) {
          stall_since = clock_.Now();
        } else if (clock_.Since(*stall_since) >= backgroundContinuationStall) {
          return {latest->text,
                  MakeTurnError(TurnError{
                      "background_continuation_stalled", "error",
                      "background work finished but its continuation turn did not start", true})};
        }
      } else {
        return {latest->text, quelt::Error()};
      }

      // Wait for a tick, or an event that ends a watch.
      bool poll = false;
      while (!poll) {
        bool ticked = false;
        std::optional<EventPtrOrClosed> got;
        const int fired =
            Select(ctx, OnRecv(ticker->C, [&](std::optional<Time>) { ticked = true; }),
                   OnRecv(sub_->Events(),
                          [&](std::optional<agent::EventPtr> ev) { got.emplace(std::move(ev)); }));
        if (fired < 0) {
          for (const std::string& id : unfinished) interrupt(id, "caller_context_canceled");
          return {latest->text, ctx.Err()};
        }
        if (ticked) break;
        if (!*got) {
          if (streamLost()) {
            for (const std::string& id : unfinished) interrupt(id, "event_stream_lost");
            return {latest->text, ErrEventStreamLost};
          }
          return {latest->text, agent::ErrAgentClosed};
        }
        poll = handleEvent(**got);
      }
    }
  }

 private:
  using EventPtrOrClosed = std::optional<agent::EventPtr>;

  // Applies one event to its watch; true when it ended that watch.
  bool handleEvent(const agent::EventPtr& event) {
    if (!event) return false;
    const std::string id = protocol::EventID(event.get());
    auto it = watches_.find(id);
    if (it == watches_.end()) {
      // Continuation turns (and any other work of the agent) are followed only while waiting for
      // them is on; their ids become known only when they are listed later.
      if (!tracking_ || id.empty()) return false;
      it = watches_.emplace(id, turnWatch{}).first;
    }
    turnWatch& watch = it->second;
    if (watch.done) return false;
    watch.observe(*event, id, sessionID_);
    if (!watch.done) return false;
    watch.seq = ++completions_;
    return true;
  }

  // The subscription was closed because it had to drop events (not because the agent closed).
  bool streamLost() const { return Is(sub_->Err(), agent::ErrSubscriberOverflow); }

  // Asks the agent to stop an operation; sent with a context that never ends so that it reaches
  // the agent although the caller's context has ended. Its result does not matter.
  void interrupt(const std::string& id, std::string reason) {
    auto op = std::make_unique<protocol::OpInterrupt>();
    op->ID = id + "_intr";
    op->SessionID = sessionID_;
    op->RunID = id;
    op->Source = "exec_context";
    op->Reason = std::move(reason);
    agent_->Submit(Background(), std::move(op)).IgnoreError();
  }

  Agent* const agent_;
  const std::string sessionID_;
  const std::shared_ptr<agent::LossAwareSubscription> sub_;
  const Clock& clock_;
  bool tracking_ = false;
  std::string primaryID_;
  // Node-based, so pointers to watches stay valid while new ones are added.
  std::map<std::string, turnWatch> watches_;
  int64_t completions_ = 0;
};

// Runs fn when the scope ends, on every return path.
class scopeExit {
 public:
  explicit scopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~scopeExit() {
    if (fn_) fn_();
  }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

std::pair<std::string, quelt::Error> RunTurnWithOptions(const Context& ctx, Agent* agent,
                                                        std::string_view session_id,
                                                        std::string_view text,
                                                        const TurnOptions& opts) {
  return RunTurnWithClock(ctx, agent, session_id, text, opts, RealClock());
}

std::pair<std::string, quelt::Error> RunTurnWithClock(const Context& ctx, Agent* agent,
                                                      std::string_view session_id,
                                                      std::string_view text,
                                                      const TurnOptions& opts, const Clock& clock) {
  if (agent == nullptr) return {"", NewError("frontend/exec: nil agent")};

  // Subscribed before anything is submitted, so no event of the turn is missed.
  std::shared_ptr<agent::LossAwareSubscription> sub = agent->SubscribeLossAware();
  scopeExit unsubscribe([sub] { sub->Unsubscribe(); });

  auto* source = dynamic_cast<BackgroundContinuationSource*>(agent);
  const bool tracking = opts.AwaitBackground && source != nullptr;
  std::function<void()> release;
  if (tracking) release = source->TrackBackgroundContinuations(session_id);
  scopeExit release_tracking(std::move(release));

  const std::string op_id =
      !opts.OpID.empty() ? opts.OpID : Sprintf("exec_%d_%s", clock.Now().UnixNano(), session_id);
  auto turn = std::make_unique<protocol::OpUserTurn>();
  turn->ID = op_id;
  turn->SessionID = std::string(session_id);
  turn->Text = std::string(text);
  turn->RetryQuota = opts.RetryQuota;
  turn->Language = opts.Language;
  turn->UserID = opts.UserID;
  turn->PermissionMode = opts.PermissionMode;
  turn->Model = opts.Model;
  turn->WorkspaceOverride = opts.WorkspaceOverride;
  turn->CapabilitySelections = opts.CapabilitySelections;
  if (quelt::Error err = agent->Submit(ctx, std::move(turn))) {
    return {"", Errorf("frontend/exec: submit user turn: %w", err)};
  }

  turnRun run(agent, std::string(session_id), sub, clock);
  run.setTracking(tracking);
  const turnWatch& primary = run.addPrimary(op_id);
  if (std::optional<Outcome> ended = run.followPrimary(ctx)) return std::move(*ended);
  if (primary.err || !tracking) return {primary.text, primary.err};

  Context wait_ctx = ctx;
  CancelFunc cancel_wait = [] {};
  if (opts.BackgroundTimeout.count() > 0) {
    std::tie(wait_ctx, cancel_wait) = WithTimeout(ctx, opts.BackgroundTimeout);
  }
  Outcome waited = run.awaitBackgroundContinuations(wait_ctx, source);
  cancel_wait();
  if (Is(waited.second, DeadlineExceeded) && !ctx.Err()) {
    waited.second = MakeTurnError(TurnError{
        "background_wait_timeout", "error",
        Sprintf("background work did not finish within %s", FormatDuration(opts.BackgroundTimeout)),
        true});
  }
  return waited;
}

}  // namespace quelt::exec
