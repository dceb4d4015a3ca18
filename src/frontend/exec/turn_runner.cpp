#include "frontend/exec/turn_runner.h"

#include <map>
#include <optional>
#include <set>

#include "base/chan.h"
#include "base/format.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "protocol/conversation_ops.h"
#include "protocol/run_records.h"
#include "protocol/turn_events.h"
#include "provider/message.h"

namespace quelt::exec {

// --- AgentPort ---------------------------------------------------------------------------------

AgentPort::AgentPort(std::shared_ptr<agent::FrontDoor> agent) : agent_(std::move(agent)) {}

Error AgentPort::Submit(const Context& ctx, std::unique_ptr<protocol::Op> op) {
  return agent_->Submit(ctx, std::move(op));
}

std::shared_ptr<agent::LossAwareSubscription> AgentPort::SubscribeLossAware() {
  return agent_->SubscribeLossAware();
}

Result<agent::EventPtr> AgentPort::Request(const Context& ctx, std::unique_ptr<protocol::Op> op) {
  const auto* get = dynamic_cast<const protocol::OpGetMessages*>(op.get());
  if (get == nullptr) return agent_->Request(ctx, std::move(op));
  auto snapshot = std::make_shared<protocol::EventMessagesSnapshot>();
  snapshot->ID = get->ID;
  snapshot->SessionID = get->SessionID;
  Error encode_err;
  Error err = agent_->VisitStoredMessages(ctx, get->SessionID, [&](const provider::Message& m) {
    Result<std::string> encoded = json::Marshal(m);
    if (!encoded.ok()) {
      encode_err = encoded.err();
      return false;
    }
    snapshot->Messages.emplace_back(std::move(*encoded));
    return true;
  });
  if (err) return err;
  if (encode_err) return encode_err;
  return agent::EventPtr(std::move(snapshot));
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

struct CodeClass {
  std::string_view code;
  bool retryable;
  bool admission;
};

// The failures worth another attempt, and which of them are refusals to admit the turn.
constexpr CodeClass kCodeClasses[] = {
    {"stream_incomplete", true, false},           {"REMOTE_MAINTENANCE", true, true},
    {"stream_idle_timeout", true, false},         {"stream_invalid_json", true, false},
    {"RUN_CAPACITY_REACHED", true, true},         {"empty_model_response", true, false},
    {"provider_unreachable", true, false},        {"stream_connection_lost", true, false},
    {"provider_transient_error", true, false},    {"agent_profile_unavailable", true, true},
    {"agent_profile_switch_pending", true, true},
};

const CodeClass* classOf(const TurnError& e) {
  // A turn whose tools began may have changed things; a cancelled one was stopped on purpose.
  if (e.ToolsStarted || e.Reason == "cancelled") return nullptr;
  for (const CodeClass& c : kCodeClasses) {
    if (c.code == e.Code) return &c;
  }
  return nullptr;
}

}  // namespace

std::string TurnError::Error() const {
  return Sprintf("frontend/exec: turn %s [%s]: %s", Reason, Code, Message);
}

bool TurnError::Retryable() const {
  const CodeClass* c = classOf(*this);
  return c != nullptr && c->retryable;
}

bool TurnError::AdmissionRejected() const {
  const CodeClass* c = classOf(*this);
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

bool terminalState(std::string_view state) {
  return state == "completed" || state == "failed" || state == "cancelled";
}

// Whether a run whose events were lost has ended its turn: it is terminal, no longer executes,
// or only waits for tool work that outlived the turn.
bool turnEnded(const protocol::RunState& run) {
  return terminalState(run.State) || !run.ExecutionActive ||
         (run.State == "stopping" && run.Reason == "tool_execution_pending");
}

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
      if (state->Run.RunID != id || state->Run.SessionID != session_id) return;
      if (state->Run.ExecutionActive || state->Run.CleanupPending) return;
      observeRunState(state->Run);
    } else if (auto* complete = dynamic_cast<const protocol::EventTurnComplete*>(&event)) {
      observeTurnComplete(*complete);
    }
  }

  // A failed or cancelled run ends the watch with its TurnError; other states do not.
  void observeRunState(const protocol::RunState& run) {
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
class TurnRun {
 public:
  TurnRun(Agent* agent, std::string session_id, const Clock& clock)
      : agent_(agent),
        sessionID_(std::move(session_id)),
        sub_(agent->SubscribeLossAware()),
        clock_(clock) {}
  ~TurnRun() { sub_->Unsubscribe(); }
  TurnRun(const TurnRun&) = delete;
  TurnRun& operator=(const TurnRun&) = delete;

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
      bool ticked = false;
      const int fired =
          Select(ctx,
                 OnRecv(sub_->Events(),
                        [&](std::optional<agent::EventPtr> ev) { got.emplace(std::move(ev)); }),
                 OnRecv(ticks(), [&](std::optional<Time>) { ticked = true; }));
      if (fired < 0) {
        interrupt(primaryID_, "caller_context_canceled");
        return Outcome{primary.partial, ctx.Err()};
      }
      if (ticked) {
        askRunState(ctx, primaryID_);
        continue;
      }
      if (!*got) {
        if (!recoverLostEvents()) return Outcome{"", agent::ErrAgentClosed};
        askRunState(ctx, primaryID_);
        continue;
      }
      handleEvent(ctx, **got);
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
      // Once events were lost, the continuations not seen to end are asked about directly.
      if (lost_) {
        for (const std::string& id : state->WakeRunIDs) askRunState(ctx, id);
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
          if (!recoverLostEvents()) return {latest->text, agent::ErrAgentClosed};
          break;
        }
        poll = handleEvent(ctx, **got);
      }
    }
  }

 private:
  using EventPtrOrClosed = std::optional<agent::EventPtr>;

  // Applies one event to its watch; true when it ended that watch.
  bool handleEvent(const Context& ctx, const agent::EventPtr& event) {
    if (!event) return false;
    const std::string id = protocol::EventID(event.get());
    // The answers to the runner's own questions belong to no turn.
    if (questions_.contains(id)) return false;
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
    ended(ctx, id, watch);
    return true;
  }

  // Numbers a watch that just ended; after a loss its tool calls are told by the stored messages,
  // since its tool-call events may be among the lost ones.
  void ended(const Context& ctx, const std::string& id, turnWatch& watch) {
    watch.seq = ++completions_;
    if (!lost_) return;
    const TurnError* failure = AsTurnError(watch.err);
    if (failure == nullptr || failure->ToolsStarted) return;
    Result<std::vector<provider::Message>> messages = runMessages(ctx, id);
    bool tools = !messages.ok();
    if (messages.ok()) {
      for (const provider::Message& m : *messages) tools |= !m.ToolCalls.empty();
    }
    if (!tools) return;
    TurnError with_tools = *failure;
    with_tools.ToolsStarted = true;
    watch.toolsStarted = true;
    watch.err = MakeTurnError(std::move(with_tools));
  }

  // The subscription was closed because it had to drop events (not because the agent closed):
  // follow the agent on a new one and from now on ask about the runs not seen to end. False when
  // the agent has closed.
  bool recoverLostEvents() {
    if (!Is(sub_->Err(), agent::ErrSubscriberOverflow)) return false;
    sub_->Unsubscribe();
    sub_ = agent_->SubscribeLossAware();
    if (!lost_) {
      lost_ = true;
      ticker_ = clock_.NewTicker(backgroundContinuationPoll);
    }
    return true;
  }

  // The ticks of the run-state questions; a channel that never delivers before any loss.
  Chan<Time> ticks() const { return ticker_ ? ticker_->C : noTicks_; }

  // Asks the agent for the state of run id, whose events were lost, and ends its watch when its
  // turn has ended. Nothing happens when the question fails or the run is not known yet: the
  // runner asks again at the next tick.
  void askRunState(const Context& ctx, const std::string& id) {
    turnWatch& watch = watches_[id];
    if (watch.done) return;
    auto op = std::make_unique<protocol::OpGetRunState>();
    op->ID = question(id + "_state");
    op->SessionID = sessionID_;
    op->RunID = id;
    Result<agent::EventPtr> answer = agent_->Request(ctx, std::move(op));
    if (!answer.ok()) return;
    const auto* state = dynamic_cast<const protocol::EventRunState*>(answer->get());
    if (state == nullptr || state->Run.RunID != id || !turnEnded(state->Run)) return;
    const protocol::RunState& run = state->Run;
    if (run.State == "failed" || run.State == "cancelled") {
      watch.observeRunState(run);
    } else if (run.State == "completed" ||
               (run.State == "stopping" && run.Reason == "tool_execution_pending")) {
      Result<std::vector<provider::Message>> messages = runMessages(ctx, id);
      if (!messages.ok()) {
        watch.finish(watch.partial,
                     Errorf("frontend/exec: read the answer of run %s: %w", id, messages.err()));
      } else {
        std::string answer_text;
        for (const provider::Message& m : *messages) {
          if (m.Role == "assistant") answer_text = m.Content;
        }
        watch.finish(std::move(answer_text),
                     watch.reportedError ? watch.turnError(run.State, watch.reportedError.Message())
                                         : quelt::Error());
      }
    } else {
      watch.finish(watch.partial, watch.turnError(run.State, run.Reason));
    }
    ended(ctx, id, watch);
  }

  // The stored messages of run id, in order.
  Result<std::vector<provider::Message>> runMessages(const Context& ctx, const std::string& id) {
    auto op = std::make_unique<protocol::OpGetMessages>();
    op->ID = question(id + "_messages");
    op->SessionID = sessionID_;
    QUELT_ASSIGN_OR_RETURN(agent::EventPtr answer, agent_->Request(ctx, std::move(op)));
    if (const auto* failure = dynamic_cast<const protocol::EventError*>(answer.get())) {
      return Errorf("get_messages: %s", failure->Message);
    }
    const auto* snapshot = dynamic_cast<const protocol::EventMessagesSnapshot*>(answer.get());
    if (snapshot == nullptr) return NewError("get_messages: unexpected answer");
    std::vector<provider::Message> out;
    for (const json::RawMessage& raw : snapshot->Messages) {
      provider::Message m;
      QUELT_RETURN_IF_ERROR(json::Unmarshal(raw.bytes, &m));
      if (m.ActivityRunID == id) out.push_back(std::move(m));
    }
    return out;
  }

  // A fresh operation id for one of the runner's own questions.
  std::string question(const std::string& base) {
    std::string id = Sprintf("%s_%d", base, ++questionSeq_);
    questions_.insert(id);
    return id;
  }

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
  std::shared_ptr<agent::LossAwareSubscription> sub_;
  const Clock& clock_;
  bool tracking_ = false;
  // Events were lost at least once; the ticker of the run-state questions runs from then on.
  bool lost_ = false;
  std::unique_ptr<Ticker> ticker_;
  const Chan<Time> noTicks_{0};
  std::string primaryID_;
  // Node-based, so pointers to watches stay valid while new ones are added.
  std::map<std::string, turnWatch> watches_;
  int64_t completions_ = 0;
  std::set<std::string> questions_;
  int64_t questionSeq_ = 0;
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
  TurnRun run(agent, std::string(session_id), clock);

  auto* source = dynamic_cast<BackgroundContinuationSource*>(agent);
  const bool tracking = opts.AwaitBackground && source != nullptr;
  std::function<void()> release;
  if (tracking) release = source->TrackBackgroundContinuations(session_id);
  ScopeExit release_tracking{[&release] {
    if (release) release();
  }};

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
