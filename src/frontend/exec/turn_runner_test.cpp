/*
 * Runs the headless runner against a scripted agent and checks the text and the error it returns.
 * The scripted agent sits on a real event bus: a submitted turn is recorded, dispatched in a task
 * of the bus and answered with events the test emits, which reach the runner through its own
 * subscription. Tests of lost events overfill that subscription before the runner can read it,
 * then answer its questions about runs and stored messages. Tests of background work answer the
 * runner's polls, some on a fake clock that moves once per poll. The hooks must be set before the
 * run starts, since no lock guards them.
 */
#include "frontend/exec/turn_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "protocol/conversation_ops.h"
#include "protocol/run_records.h"
#include "protocol/turn_events.h"
#include "provider/message.h"

namespace quelt::exec {
namespace {

using namespace std::chrono_literals;
using agent::MutableEventPtr;

// The id is the operation the event belongs to. The runner follows events by it, so a builder
// called with a foreign id makes an event the runner has to ignore.
MutableEventPtr Delta(const std::string& id, const std::string& text) {
  auto ev = std::make_shared<protocol::EventAgentMessageDelta>();
  ev->ID = id;
  ev->Delta = text;
  return ev;
}

// The beginning of a call is enough to set ToolsStarted, so no matching end event is ever sent.
MutableEventPtr ToolBegin(const std::string& id) {
  auto ev = std::make_shared<protocol::EventToolCallBegin>();
  ev->ID = id;
  ev->CallID = "c1";
  ev->Name = "exec";
  return ev;
}

MutableEventPtr ErrorEvent(const std::string& id, const std::string& code,
                           const std::string& message) {
  auto ev = std::make_shared<protocol::EventError>();
  ev->ID = id;
  ev->Code = code;
  ev->Message = message;
  return ev;
}

// With reason and outcome left empty and no error event before it, the runner takes this as a
// successful end, even when the final text is empty.
MutableEventPtr Complete(const std::string& id, const std::string& final_text,
                         const std::string& reason = "", const std::string& outcome = "") {
  auto ev = std::make_shared<protocol::EventTurnComplete>();
  ev->ID = id;
  ev->FinalText = final_text;
  ev->Reason = reason;
  ev->Outcome = outcome;
  return ev;
}

// One run state as a test writes it down. A "failed" state with active or cleanup set does not end
// a turn the runner follows live, and in LostRunAnswers an empty state stands for a run the agent
// does not know.
struct RunStateSpec {
  std::string run_id;
  std::string session_id;
  std::string state;
  std::string reason;
  bool active = false;
  bool cleanup = false;
};

// The event's id and the run id inside it are set apart: the first is the operation or question
// being answered, the second the run described. Tests let them differ to check that the runner
// compares both.
MutableEventPtr RunStateEvent(const std::string& id, const RunStateSpec& spec) {
  auto ev = std::make_shared<protocol::EventRunState>();
  ev->ID = id;
  ev->Run.RunID = spec.run_id;
  ev->Run.SessionID = spec.session_id;
  ev->Run.State = spec.state;
  ev->Run.Reason = spec.reason;
  ev->Run.ExecutionActive = spec.active;
  ev->Run.CleanupPending = spec.cleanup;
  return ev;
}

// An agent on a real event bus: operations run the test's script in tasks of their own, and the
// runner's subscription is a real loss-aware subscription of the bus.
class FakeAgent : public Agent {
 public:
  // The size is the number of unread events the runner's subscription can hold before it
  // overflows. Tests of lost events pass 2; the default leaves room for the short scripts.
  explicit FakeAgent(int subscription_size = 256) : subscriptionSize_(subscription_size) {
    bus_ = agent::NewEventBus(
        [this](const Context&, std::shared_ptr<protocol::Op> op) { dispatch(*op); },
        [] { return false; });
    bus_->Start();
  }
  // The bus calls back into this object, so it has to be closed and waited for before the lists
  // and channels that dispatch uses are destroyed.
  ~FakeAgent() override { Close(); }

  Error Submit(const Context& ctx, std::unique_ptr<protocol::Op> op) override {
    {
      // Recorded before the refusal below, so an operation that submitErr turns away still shows
      // up in Submitted and Turns. The turn is copied because the operation itself moves on to the
      // bus.
      std::lock_guard<std::mutex> lock(mu_);
      submitted_.emplace_back(protocol::OpType(op.get()));
      if (auto* turn = dynamic_cast<const protocol::OpUserTurn*>(op.get())) turns_.push_back(*turn);
    }
    if (submitErr) return submitErr;
    // Called without the lock, on the runner's task. Whatever the hook emits is therefore out
    // before the runner can go back to reading its events.
    if (beforeSubmit) beforeSubmit(*op);
    return bus_->Submit(ctx, std::move(op));
  }
  std::shared_ptr<agent::LossAwareSubscription> SubscribeLossAware() override {
    auto sub = bus_->subscribeLossAware(subscriptionSize_);
    {
      // The reference kept here lets AllUnsubscribed look at the subscription after the runner has
      // let go of it. Subscriptions from Observe are not recorded and do not count there.
      std::lock_guard<std::mutex> lock(mu_);
      subscriptions_.push_back(sub);
    }
    return sub;
  }

  // Answers from the test's function; without one every question fails.
  Result<agent::EventPtr> Request(const Context&, std::unique_ptr<protocol::Op> op) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::string(protocol::OpType(op.get())) + ":" + protocol::OpID(op.get()));
    }
    if (!onRequest) return NewError("no answer");
    return onRequest(*op);
  }

  void Emit(MutableEventPtr ev) { bus_->emitToGlobal(std::move(ev)); }
  void Close() {
    bus_->raiseClosed();
    bus_->Wait();
  }
  // Closes the agent from inside one of its operations (which Close would wait for).
  void RaiseClosed() { bus_->raiseClosed(); }
  // A subscription of the test itself, large enough never to drop what a test sends.
  std::shared_ptr<agent::LossAwareSubscription> Observe() { return bus_->subscribeLossAware(4096); }
  // Waits until a user turn was dispatched.
  void WaitForTurn() { turnStarted_.Recv(Background()); }

  // Returns a copy, so the caller can read it while tasks of the bus go on adding operations.
  std::vector<protocol::OpUserTurn> Turns() {
    std::lock_guard<std::mutex> lock(mu_);
    return turns_;
  }
  // The types of the operations submitted, in order.
  std::vector<std::string> Submitted() {
    std::lock_guard<std::mutex> lock(mu_);
    return submitted_;
  }
  // The questions asked, as "type:id".
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Interrupts in the order they reached the agent; waits for n of them.
  std::vector<protocol::OpInterrupt> Interrupts(size_t n) {
    // Takes one token per interrupt, so a second call would wait for n further ones. The wait has
    // no deadline: a missing interrupt shows as a hanging test, not as a short list.
    for (size_t i = 0; i < n; ++i) interruptSeen_.Recv(Background());
    std::lock_guard<std::mutex> lock(mu_);
    return interrupts_;
  }
  // Whether every subscription handed out was given back.
  bool AllUnsubscribed() {
    std::lock_guard<std::mutex> lock(mu_);
    // A closed event channel is the sign of a subscription given back. One that the bus closed
    // after an overflow passes as well.
    for (const auto& sub : subscriptions_) {
      if (!sub->Events().Closed()) return false;
    }
    return true;
  }

  // What a user turn does; runs in the turn's own task.
  std::function<void(FakeAgent&, const protocol::OpUserTurn&)> onTurn;
  // Runs in Submit before the operation is queued, on the runner's task.
  std::function<void(const protocol::Op&)> beforeSubmit;
  // Answers Request.
  std::function<Result<agent::EventPtr>(const protocol::Op&)> onRequest;
  // When set, Submit returns it before beforeSubmit runs, and nothing reaches the bus.
  Error submitErr;

 private:
  void dispatch(const protocol::Op& op) {
    if (auto* turn = dynamic_cast<const protocol::OpUserTurn*>(&op)) {
      // Sent before the script runs, so WaitForTurn returns when the turn starts, even if the
      // script takes long. TrySend drops the token when the channel is full instead of blocking
      // the bus task.
      turnStarted_.TrySend(0);
      if (onTurn) onTurn(*this, *turn);
    } else if (auto* intr = dynamic_cast<const protocol::OpInterrupt*>(&op)) {
      {
        // The interrupt is stored before its token is sent. The other way round, Interrupts could
        // wake up and return a list that still lacks it.
        std::lock_guard<std::mutex> lock(mu_);
        interrupts_.push_back(*intr);
      }
      interruptSeen_.TrySend(0);
    }
  }

  const int subscriptionSize_;
  std::shared_ptr<agent::EventBus> bus_;
  // Guards the vectors below, which the runner's task, the bus tasks and the test's own thread all
  // touch.
  std::mutex mu_;
  std::vector<protocol::OpUserTurn> turns_;
  std::vector<std::string> submitted_;
  std::vector<std::string> requests_;
  std::vector<protocol::OpInterrupt> interrupts_;
  std::vector<std::shared_ptr<agent::LossAwareSubscription>> subscriptions_;
  const Chan<char> interruptSeen_{64};
  const Chan<char> turnStarted_{64};
};

// A fake agent that also offers background continuations, answering polls from the test's
// function.
class FakeBackgroundAgent : public FakeAgent, public BackgroundContinuationSource {
 public:
  // Hands back the release function the runner must call when it stops waiting. Counting the calls
  // lets a test see both a forgotten and a repeated release.
  std::function<void()> TrackBackgroundContinuations(std::string_view session_id) override {
    tracked = std::string(session_id);
    return [this] { ++released; };
  }
  Result<agent::BackgroundContinuationState> BackgroundContinuationState(
      const Context& ctx, std::string_view) override {
    // Counted before state is called, so a state function that reads polls sees the current poll
    // included: 1 during the first poll.
    ++polls;
    // Signalled before the answer is worked out. A test that moves the clock on this signal may do
    // so while the runner is still inside the poll.
    pollSeen.TrySend(0);
    return state(ctx);
  }

  std::function<Result<agent::BackgroundContinuationState>(const Context&)> state;
  std::string tracked;
  std::atomic<int> released{0};
  std::atomic<int> polls{0};
  const Chan<char> pollSeen{1024};
};

// Emits events under the turn's own id (as the agent stamps them), in order.
std::function<void(FakeAgent&, const protocol::OpUserTurn&)> Script(
    std::function<std::vector<MutableEventPtr>(const std::string& id)> events) {
  // The event builder is copied into the returned function because the script runs later, when the
  // argument passed to Script is long gone.
  return [events](FakeAgent& agent, const protocol::OpUserTurn& turn) {
    for (MutableEventPtr& ev : events(turn.ID)) agent.Emit(std::move(ev));
  };
}

// With a known id a test can predict the ids derived from it, such as "op7_intr" for the interrupt
// of "op7".
TurnOptions WithID(std::string id) {
  TurnOptions opts;
  opts.OpID = std::move(id);
  return opts;
}

// Each case plays one script under the turn's id and checks three things: the text, which comes
// back on failure too, whether the run succeeded, and which kind of error it gave.
TEST(TurnRunnerTest, OutcomeOfTheTurnFollowsItsEvents) {
  struct Case {
    std::string name;
    std::function<std::vector<MutableEventPtr>(const std::string& id)> events;
    std::string text;
    bool ok = false;
    // For a TurnError.
    std::optional<TurnError> turn_error;
    // For any other error.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain answer",
       [](const std::string& id) {
         // The final text stands for the whole answer and is not added to the deltas: "Hel", "lo"
         // and "Hello" give "Hello".
         return std::vector{Delta(id, "Hel"), Delta(id, "lo"), Complete(id, "Hello")};
       },
       "Hello", true},
      {"empty answer",
       [](const std::string& id) { return std::vector{Complete(id, "", "", "completed")}; }, "",
       true},
      {"error event then a normal end",
       [](const std::string& id) {
         // An error event fails the turn even though its end looks normal. The code and message
         // come from the error event, the reason "stop" from the turn's end.
         return std::vector{ErrorEvent(id, "stream_incomplete", "stream cut"),
                            Complete(id, "partial answer", "stop")};
       },
       "partial answer", false,
       TurnError{"stream_incomplete", "stop", "frontend/exec: agent error: stream cut", false}},
      {"failed outcome without error event",
       [](const std::string& id) {
         // Without an error event the message is built from the end itself as "reason (outcome)",
         // here "max_iterations (failed)", and the code stays empty.
         return std::vector{Complete(id, "half", "max_iterations", "failed")};
       },
       "half", false, TurnError{"", "max_iterations", "max_iterations (failed)", false}},
      {"cancelled after a tool began",
       [](const std::string& id) {
         // The empty outcome leaves empty brackets in the message, "cancelled ()". The tool that
         // began before the end sets ToolsStarted.
         return std::vector{ToolBegin(id), Complete(id, "", "cancelled")};
       },
       "", false, TurnError{"", "cancelled", "cancelled ()", true}},
      {"error reason keeps the last error code",
       [](const std::string& id) {
         // Of several error events the last one counts, for the code and the message alike.
         return std::vector{ErrorEvent(id, "provider_unreachable", "first"),
                            ErrorEvent(id, "RUN_CAPACITY_REACHED", "full"),
                            Complete(id, "", "error")};
       },
       "", false,
       TurnError{"RUN_CAPACITY_REACHED", "error", "frontend/exec: agent error: full", false}},
      {"lost remote execution",
       [](const std::string& id) {
         // This code ends the run at once, so the turn end behind it is not used and the text is
         // the one delta. The result is not a TurnError, so AsTurnError finds nothing and callers
         // get no Retryable answer from it.
         return std::vector{Delta(id, "so far"),
                            ErrorEvent(id, "rollout_transport_lost", "worker gone"),
                            Complete(id, "never seen")};
       },
       "so far", false, std::nullopt, "frontend/exec: remote execution state unknown: worker gone"},
      {"failed run state",
       [](const std::string& id) {
         // A failed run state ends the turn without any turn end event. With no error event to
         // draw on, the run's reason serves as both code and message.
         return std::vector{Delta(id, "x"),
                            RunStateEvent(id, {id, "s1", "failed", "REMOTE_MAINTENANCE"})};
       },
       "x", false, TurnError{"REMOTE_MAINTENANCE", "failed", "REMOTE_MAINTENANCE", false}},
      {"cancelled run state after an error event",
       [](const std::string& id) {
         // Code and message are chosen separately: the error event has no code, so the run's
         // reason fills in "user_interrupt", while the message still comes from the event.
         return std::vector{ErrorEvent(id, "", "stopped by user"),
                            RunStateEvent(id, {id, "s1", "cancelled", "user_interrupt"})};
       },
       "", false,
       TurnError{"user_interrupt", "cancelled", "frontend/exec: agent error: stopped by user",
                 false}},
      {"run states that do not end the turn",
       [](const std::string& id) {
         // In order: another run, another session, a run still executing, one with cleanup
         // pending, and a completed one. None may end the turn. Had a failed one counted, the run
         // would fail; had the completed one, the final text "done" would be missed.
         return std::vector{RunStateEvent(id, {"other", "s1", "failed", "x"}),
                            RunStateEvent(id, {id, "s2", "failed", "x"}),
                            RunStateEvent(id, {id, "s1", "failed", "x", true, false}),
                            RunStateEvent(id, {id, "s1", "failed", "x", false, true}),
                            RunStateEvent(id, {id, "s1", "completed", ""}),
                            Complete(id, "done")};
       },
       "done", true},
      {"events of other operations are ignored",
       [](const std::string& id) {
         // The first event would end the turn with the wrong text and the second would turn it
         // into a failure if the runner did not compare ids.
         return std::vector{Complete("other-op", "not mine"), ErrorEvent("", "x", "global"),
                            Complete(id, "mine")};
       },
       "mine", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent;
    agent.onTurn = Script(c.events);
    auto [text, err] = RunTurnWithOptions(Background(), &agent, "s1", "hi", WithID("op1"));
    EXPECT_EQ(text, c.text);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.Message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    const TurnError* turn = AsTurnError(err);
    if (c.turn_error) {
      ASSERT_NE(turn, nullptr) << err.Message();
      EXPECT_EQ(turn->Code, c.turn_error->Code);
      EXPECT_EQ(turn->Reason, c.turn_error->Reason);
      EXPECT_EQ(turn->Message, c.turn_error->Message);
      EXPECT_EQ(turn->ToolsStarted, c.turn_error->ToolsStarted);
    } else {
      // An error of any other kind must not carry a TurnError, since callers base their retries on
      // finding one.
      EXPECT_EQ(turn, nullptr);
      EXPECT_EQ(err.Message(), c.message);
    }
  }
}

TEST(TurnRunnerTest, SubmitsOneUserTurnWithTheOptions) {
  FakeAgent agent;
  agent.onTurn = Script([](const std::string& id) { return std::vector{Complete(id, "ok")}; });
  TurnOptions opts;
  opts.Language = "de";
  opts.RetryQuota = true;
  opts.PermissionMode = "readonly";
  opts.UserID = "u1";
  opts.Model = "m1";
  opts.WorkspaceOverride = "/w";
  opts.CapabilitySelections = {{"skill", "pdf"}};
  auto [text, err] = RunTurnWithOptions(Background(), &agent, "sess-9", "do it", opts);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(text, "ok");
  std::vector<protocol::OpUserTurn> turns = agent.Turns();
  ASSERT_EQ(turns.size(), 1u);
  const protocol::OpUserTurn& t = turns[0];
  ASSERT_TRUE(t.ID.starts_with("exec_") && t.ID.ends_with("_sess-9")) << t.ID;
  // Cuts the middle out of the id: "exec_" has 5 characters and "_sess-9" has 7. For
  // "exec_17_sess-9", 14 characters long, 14 - 5 - 7 = 2 are left, the digits "17".
  const std::string nanos = t.ID.substr(5, t.ID.size() - 5 - 7);
  EXPECT_FALSE(nanos.empty());
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << t.ID;
  EXPECT_EQ(t.SessionID, "sess-9");
  EXPECT_EQ(t.Text, "do it");
  EXPECT_EQ(t.Language, "de");
  EXPECT_TRUE(t.RetryQuota);
  EXPECT_EQ(t.PermissionMode, "readonly");
  EXPECT_EQ(t.UserID, "u1");
  EXPECT_EQ(t.Model, "m1");
  EXPECT_EQ(t.WorkspaceOverride, "/w");
  ASSERT_EQ(t.CapabilitySelections.size(), 1u);
  EXPECT_EQ(t.CapabilitySelections[0].ID, "pdf");
  // Nothing else is set.
  protocol::OpUserTurn expected = t;
  // Clears exactly the fields checked above. What is left must encode like a fresh operation, so a
  // field the runner fills in besides these makes the comparison fail. A new option has to be
  // cleared here as well.
  expected.ID = expected.SessionID = expected.Text = expected.Language = "";
  expected.PermissionMode = expected.UserID = expected.Model = expected.WorkspaceOverride = "";
  expected.RetryQuota = false;
  expected.CapabilitySelections.clear();
  EXPECT_EQ(json::Marshal(expected).value(), json::Marshal(protocol::OpUserTurn{}).value());
  EXPECT_TRUE(agent.AllUnsubscribed());

  // A given id is used unchanged.
  FakeAgent second;
  second.onTurn = Script([](const std::string& id) { return std::vector{Complete(id, "again")}; });
  auto [text2, err2] = RunTurnWithOptions(Background(), &second, "sess-9", "x", WithID("fixed"));
  EXPECT_TRUE(err2.ok());
  EXPECT_EQ(text2, "again");
  EXPECT_EQ(second.Turns().back().ID, "fixed");
}

// Covers the two ways to fail before any event: no agent at all, and an agent that refuses the
// submit. The refusal is wrapped with a prefix but stays findable with Is, and the subscription
// taken beforehand must be given back.
TEST(TurnRunnerTest, RefusalsBeforeTheTurnRuns) {
  auto [text, err] = RunTurnWithOptions(Background(), nullptr, "s1", "hi", {});
  EXPECT_EQ(err.Message(), "frontend/exec: nil agent");

  FakeAgent agent;
  agent.submitErr = agent::ErrAgentDraining;
  auto [text2, err2] = RunTurnWithOptions(Background(), &agent, "s1", "hi", {});
  EXPECT_EQ(text2, "");
  EXPECT_EQ(err2.Message(), "frontend/exec: submit user turn: agent: preparing for restart");
  EXPECT_TRUE(Is(err2, agent::ErrAgentDraining));
  EXPECT_TRUE(agent.AllUnsubscribed());
}

TEST(TurnRunnerTest, CallerCancellationInterruptsTheTurn) {
  FakeAgent agent;
  auto [ctx, cancel] = WithCancel(Background());
  // The turn streams a little and then stalls; the caller gives up.
  agent.onTurn = [](FakeAgent& a, const protocol::OpUserTurn& turn) {
    a.Emit(Delta(turn.ID, "part"));
  };
  std::pair<std::string, Error> got;
  // The context is copied into the lambda while the rest is captured by reference. The result in
  // got may be read only after the join.
  std::thread runner(
      [&, ctx = ctx] { got = RunTurnWithOptions(ctx, &agent, "s1", "hi", WithID("op7")); });
  // Cancels only once the turn has been dispatched, so there is a running turn for the interrupt
  // to name.
  agent.WaitForTurn();
  cancel();
  runner.join();
  EXPECT_TRUE(Is(got.second, Canceled)) << got.second.Message();
  // The runner does not wait for the interrupt to be handled, so it may reach the agent after the
  // runner has returned; the call waits for it.
  std::vector<protocol::OpInterrupt> intr = agent.Interrupts(1);
  ASSERT_EQ(intr.size(), 1u);
  EXPECT_EQ(intr[0].ID, "op7_intr");
  EXPECT_EQ(intr[0].RunID, "op7");
  EXPECT_EQ(intr[0].SessionID, "s1");
  EXPECT_EQ(intr[0].Source, "exec_context");
  EXPECT_EQ(intr[0].Reason, "caller_context_canceled");
  EXPECT_TRUE(agent.AllUnsubscribed());
}

TEST(TurnRunnerTest, PartialTextComesBackWhenTheCallerGivesUp) {
  FakeAgent agent;
  auto [ctx, cancel] = WithCancel(Background());
  // The turn streams a delta, then the caller's context ends while the turn stalls. The
  // delta is followed by an event of another operation that cancels the caller: the runner
  // handles events in order, so it has the delta by then.
  agent.onTurn = [](FakeAgent& a, const protocol::OpUserTurn& turn) {
    a.Emit(Delta(turn.ID, "partial "));
    a.Emit(Delta(turn.ID, "text"));
    a.Emit(Complete("cancel-me", ""));
  };
  // The marker is seen through a subscription of the test.
  std::shared_ptr<agent::LossAwareSubscription> observer = agent.Observe();
  std::pair<std::string, Error> got;
  std::thread runner(
      [&, ctx = ctx] { got = RunTurnWithOptions(ctx, &agent, "s1", "hi", WithID("op8")); });
  // Events arrive in order, so once the marker is seen both deltas have been emitted. Depending on
  // how far the runner got, its text is then "", "partial " or "partial text".
  for (;;) {
    std::optional<agent::EventPtr> ev = observer->Events().Recv(Background());
    ASSERT_TRUE(ev.has_value());
    if (protocol::EventID(ev->get()) == "cancel-me") break;
  }
  observer->Unsubscribe();
  cancel();
  runner.join();
  EXPECT_TRUE(Is(got.second, Canceled));
  // The runner may have read both deltas or not yet; what it returns is a prefix of the stream.
  EXPECT_TRUE(std::string("partial text").starts_with(got.first)) << got.first;
}

// The script closes the agent from within its own turn. The test expects the agent's own error and
// an empty text, although a delta went out just before.
TEST(TurnRunnerTest, ClosedAgentEndsTheRun) {
  FakeAgent agent;
  agent.onTurn = [](FakeAgent& a, const protocol::OpUserTurn& turn) {
    a.Emit(Delta(turn.ID, "x"));
    a.RaiseClosed();
  };
  auto [text, err] = RunTurnWithOptions(Background(), &agent, "s1", "hi", WithID("op1"));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(Is(err, agent::ErrAgentClosed)) << err.Message();
}

// A stored message of a run.
json::RawMessage StoredMessage(const std::string& run_id, const std::string& role,
                               const std::string& content, bool tool_call = false) {
  // The run id stored with a message is what lets the runner pick one run's messages out of the
  // whole session.
  provider::Message m;
  m.ActivityRunID = run_id;
  m.Role = role;
  m.Content = content;
  // After a loss the runner cannot know which tool events it missed, so it is a stored call like
  // this one that decides ToolsStarted.
  if (tool_call) m.ToolCalls.push_back({"c1", "function", {"exec", "{}"}});
  return json::RawMessage(*json::Marshal(m));
}

// The agent's answers to the runner's questions after a loss: the run states in turn (the last
// one repeated) and the session's stored messages.
struct LostRunAnswers {
  // Must hold at least one entry, because Answer computes size() - 1 to find the last one.
  std::vector<RunStateSpec> states;
  std::vector<json::RawMessage> messages;
  // Counts the questions for a run state only; requests for stored messages leave it unchanged.
  std::atomic<size_t> asked{0};

  Result<agent::EventPtr> Answer(const protocol::Op& op) {
    if (const auto* get = dynamic_cast<const protocol::OpGetMessages*>(&op)) {
      auto ev = std::make_shared<protocol::EventMessagesSnapshot>();
      ev->ID = get->ID;
      ev->SessionID = get->SessionID;
      // Returns the messages of every run, so picking the right run is left to the runner.
      ev->Messages = messages;
      return agent::EventPtr(ev);
    }
    // A cast to a reference throws when the operation is of another type, so a question the tests
    // do not foresee cannot pass unnoticed.
    const auto& ask = dynamic_cast<const protocol::OpGetRunState&>(op);
    // With three states the questions numbered 0, 1 and 2 get one each, and a fourth gets min(3,
    // 2) = 2, the last state again.
    const RunStateSpec& spec = states[std::min(asked++, states.size() - 1)];
    if (spec.state.empty()) {
      return agent::EventPtr(ErrorEvent(ask.ID, "RUN_NOT_FOUND", "run was not found"));
    }
    return agent::EventPtr(RunStateEvent(ask.ID, spec));
  }
};

// Sends events past a runner subscription of 2 before the runner reads any, and waits until
// they are out.
void Flood(FakeAgent& agent, agent::LossAwareSubscription& observer,
           std::vector<MutableEventPtr> events) {
  for (MutableEventPtr& ev : events) agent.Emit(std::move(ev));
  // The marker has an id of its own, so the runner would ignore it. Once the observer sees it,
  // every event before it has gone out too.
  agent.Emit(Complete("fanned-out", ""));
  for (;;) {
    std::optional<agent::EventPtr> ev = observer.Events().Recv(Background());
    // An empty result means the observer's channel has closed; leaving then keeps the loop from
    // spinning.
    if (!ev || protocol::EventID(ev->get()) == "fanned-out") break;
  }
}

// The runner's stream drops events while the runner is busy, the turn's end among them. The
// turn goes on: the runner subscribes again, asks for the run's state until its turn has ended
// and takes the answer from the run's stored messages, interrupting nothing.
TEST(TurnRunnerTest, LostEventsNeitherStopNorFailTheTurn) {
  // The answer is the last assistant message of op1. The list also holds what must not be taken
  // for it: another run's answer, an earlier assistant message with a tool call, and a tool
  // result.
  const std::vector<json::RawMessage> stored = {
      StoredMessage("other", "assistant", "another run's answer"),
      StoredMessage("op1", "user", "hi"),
      StoredMessage("op1", "assistant", "looking", true),
      StoredMessage("op1", "tool", "result"),
      StoredMessage("op1", "assistant", "the answer"),
  };
  // The same run without a tool call, which is the one way ToolsStarted comes out false after a
  // loss.
  const std::vector<json::RawMessage> no_tools = {StoredMessage("op1", "user", "hi"),
                                                  StoredMessage("op1", "assistant", "plain")};
  struct Case {
    std::string name;
    std::vector<RunStateSpec> states;
    std::vector<json::RawMessage> messages;
    std::string text;
    std::optional<TurnError> turn_error;  // none: success
  };
  // The failing cases expect "dd" because two of the five one-letter deltas fit into the
  // subscription before it overflowed. The case with the empty first state is asked three times:
  // at once and after two pauses of 500 ms each.
  const std::vector<Case> cases = {
      {"completed", {{"op1", "s1", "completed"}}, stored, "the answer"},
      {"not admitted yet, then running, then completed",
       {{}, {"op1", "s1", "active", "", true}, {"op1", "s1", "completed"}},
       stored,
       "the answer"},
      {"stopping for tool work that outlived the turn",
       {{"op1", "s1", "stopping", "tool_execution_pending", true}},
       stored,
       "the answer"},
      {"failed after tools ran",
       {{"op1", "s1", "failed", "provider_unreachable"}},
       stored,
       "dd",
       TurnError{"provider_unreachable", "failed", "provider_unreachable", true}},
      {"failed without tool calls",
       {{"op1", "s1", "failed", "provider_unreachable"}},
       no_tools,
       "dd",
       TurnError{"provider_unreachable", "failed", "provider_unreachable", false}},
      {"cancelled",
       {{"op1", "s1", "cancelled", "user_stop"}},
       no_tools,
       "dd",
       TurnError{"user_stop", "cancelled", "user_stop", false}},
      {"waiting for approval",
       {{"op1", "s1", "paused", "awaiting_approval"}},
       stored,
       "dd",
       TurnError{"", "paused", "awaiting_approval", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent(/*subscription_size=*/2);
    std::shared_ptr<agent::LossAwareSubscription> observer = agent.Observe();
    LostRunAnswers answers{c.states, c.messages};
    agent.onRequest = [&](const protocol::Op& op) { return answers.Answer(op); };
    // The runner has already subscribed and is still inside Submit, so it cannot read while the
    // events pile up. The loss is therefore certain and not a matter of timing.
    agent.beforeSubmit = [&](const protocol::Op& op) {
      // Only the user turn sets off the flood; an interrupt passing through here would otherwise
      // repeat it.
      if (dynamic_cast<const protocol::OpUserTurn*>(&op) == nullptr) return;
      const std::string id = protocol::OpID(&op);
      std::vector<MutableEventPtr> events;
      // Five deltas, the turn's end and the marker make seven events for a queue of 2, so the end
      // is always among the lost ones.
      for (int i = 0; i < 5; ++i) events.push_back(Delta(id, "d"));
      events.push_back(Complete(id, c.text));
      Flood(agent, *observer, std::move(events));
    };
    auto [text, err] = RunTurnWithOptions(Background(), &agent, "s1", "hi", WithID("op1"));
    EXPECT_EQ(text, c.text);
    if (!c.turn_error) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      const TurnError* turn = AsTurnError(err);
      ASSERT_NE(turn, nullptr) << err.Message();
      EXPECT_EQ(turn->Code, c.turn_error->Code);
      EXPECT_EQ(turn->Reason, c.turn_error->Reason);
      EXPECT_EQ(turn->Message, c.turn_error->Message);
      EXPECT_EQ(turn->ToolsStarted, c.turn_error->ToolsStarted);
    }
    // One question per listed state: the runner went on asking after each state that does not end
    // the run and stopped at the first that does.
    EXPECT_EQ(answers.asked.load(), c.states.size());
    // No interrupt was submitted, so the loss did not disturb the turn.
    EXPECT_EQ(agent.Submitted(), std::vector<std::string>{"user_turn"});
    EXPECT_TRUE(agent.AllUnsubscribed());
    observer->Unsubscribe();
  }
}

TEST(TurnErrorTest, RetryAndAdmissionTests) {
  struct Case {
    TurnError e;
    bool retryable;
    bool admission;
  };
  // The fields are code, reason, message and ToolsStarted. A started tool or a cancelled turn
  // outweighs a transient code, a started tool also rules out AdmissionRejected, and codes are
  // compared with their case: "run_capacity_reached" matches nothing.
  const std::vector<Case> cases = {
      {{"stream_incomplete", "error", "", false}, true, false},
      {{"stream_incomplete", "error", "", true}, false, false},
      {{"stream_incomplete", "cancelled", "", false}, false, false},
      {{"RUN_CAPACITY_REACHED", "failed", "", false}, true, true},
      {{"REMOTE_MAINTENANCE", "error", "", false}, true, true},
      {{"agent_profile_unavailable", "error", "", false}, true, true},
      {{"agent_profile_switch_pending", "error", "", false}, true, true},
      {{"RUN_CAPACITY_REACHED", "error", "", true}, false, false},
      {{"provider_unreachable", "error", "", false}, true, false},
      {{"stream_idle_timeout", "error", "", false}, true, false},
      {{"stream_invalid_json", "error", "", false}, true, false},
      {{"empty_model_response", "error", "", false}, true, false},
      {{"stream_connection_lost", "error", "", false}, true, false},
      {{"provider_transient_error", "error", "", false}, true, false},
      {{"", "error", "", false}, false, false},
      {{"run_capacity_reached", "error", "", false}, false, false},
      {{"background_wait_timeout", "error", "", true}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e.Code + "/" + c.e.Reason);
    EXPECT_EQ(c.e.Retryable(), c.retryable);
    EXPECT_EQ(c.e.AdmissionRejected(), c.admission);
  }
  // The wrapper changes the printed text only; AsTurnError still reaches the failure inside, with
  // its bare message "busy".
  Error err = Wrap(MakeTurnError({"RUN_CAPACITY_REACHED", "failed", "busy", false}), "schedule");
  EXPECT_EQ(err.Message(), "schedule: frontend/exec: turn failed [RUN_CAPACITY_REACHED]: busy");
  ASSERT_NE(AsTurnError(err), nullptr);
  EXPECT_EQ(AsTurnError(err)->Message, "busy");
  EXPECT_EQ(AsTurnError(NewError("other")), nullptr);
}

// --- Waiting for background continuations ------------------------------------------------------

agent::BackgroundContinuationState State(bool tasks, bool queued,
                                         std::vector<std::string> ids = {}) {
  // In order: whether tasks still run, whether a wake is queued, and the ids of the continuation
  // runs. With both flags false and no ids there is nothing left to wait for.
  return {tasks, queued, std::move(ids)};
}

// FakeAgent does not offer background continuations, so asking for the wait is no error and simply
// has no effect.
TEST(TurnRunnerBackgroundTest, AgentWithoutTheCapabilityReturnsAfterTheTurn) {
  FakeAgent agent;
  agent.onTurn = Script([](const std::string& id) { return std::vector{Complete(id, "only")}; });
  TurnOptions opts = WithID("op1");
  opts.AwaitBackground = true;
  auto [text, err] = RunTurnWithOptions(Background(), &agent, "s1", "hi", opts);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(text, "only");
}

TEST(TurnRunnerBackgroundTest, NoWaitWithoutTheOption) {
  FakeBackgroundAgent agent;
  agent.onTurn = Script([](const std::string& id) { return std::vector{Complete(id, "only")}; });
  // This answer never lets a wait end, so a runner that polled despite the unset option would hang
  // here. The checks below also show that it did not start tracking.
  agent.state = [](const Context&) { return State(true, true); };
  auto [text, err] = RunTurnWithOptions(Background(), &agent, "s1", "hi", WithID("op1"));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(text, "only");
  EXPECT_EQ(agent.polls.load(), 0);
  EXPECT_EQ(agent.tracked, "");
}

TEST(TurnRunnerBackgroundTest, AnswerIsTheContinuationThatEndedLast) {
  FakeBackgroundAgent agent;
  // The continuations' events go out right behind the turn's own end, so they can arrive before
  // any poll has named their runs. The runner must not lose them for that.
  agent.onTurn = [](FakeAgent& a, const protocol::OpUserTurn& turn) {
    a.Emit(Complete(turn.ID, "started a task"));
    a.Emit(Delta("bgwake_2", "second listed"));
    a.Emit(Complete("bgwake_2", "second listed, ended first"));
    a.Emit(Complete("bgwake_1", "first listed, ended second"));
  };
  // The list names bgwake_1 first, but the events end it last. The expected answer follows the
  // order of the ends, not that of the list.
  agent.state = [](const Context&) { return State(false, false, {"bgwake_1", "bgwake_2"}); };
  TurnOptions opts = WithID("op1");
  opts.AwaitBackground = true;
  auto [text, err] = RunTurnWithOptions(Background(), &agent, "s1", "hi", opts);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(text, "first listed, ended second");
  EXPECT_EQ(agent.tracked, "s1");
  EXPECT_EQ(agent.released.load(), 1);
  EXPECT_TRUE(agent.AllUnsubscribed());
}

TEST(TurnRunnerBackgroundTest, FailedContinuationInterruptsTheUnfinishedOnes) {
  FakeBackgroundAgent agent;
  agent.onTurn = [](FakeAgent& a, const protocol::OpUserTurn& turn) {
    a.Emit(Complete(turn.ID, "first"));
    a.Emit(ErrorEvent("bgwake_1", "provider_unreachable", "no route"));
    a.Emit(Complete("bgwake_1", "wake text", "error"));
  };
  // The tasks flag stays true and bgwake_2 never ends, so only the failure of bgwake_1 can finish
  // this wait.
  agent.state = [](const Context&) { return State(true, false, {"bgwake_1", "bgwake_2"}); };
  TurnOptions opts = WithID("op1");
  opts.AwaitBackground = true;
  auto [text, err] = RunTurnWithOptions(Background(), &agent, "s1", "hi", opts);
  EXPECT_EQ(text, "wake text");
  const TurnError* turn = AsTurnError(err);
  ASSERT_NE(turn, nullptr) << err.Message();
  EXPECT_EQ(turn->Code, "provider_unreachable");
  EXPECT_EQ(turn->Message, "frontend/exec: agent error: no route");
  // Only the run that has not ended is interrupted; op1 and bgwake_1 are over and need none.
  std::vector<protocol::OpInterrupt> intr = agent.Interrupts(1);
  ASSERT_EQ(intr.size(), 1u);
  EXPECT_EQ(intr[0].ID, "bgwake_2_intr");
  EXPECT_EQ(intr[0].RunID, "bgwake_2");
  EXPECT_EQ(agent.released.load(), 1);
}

// Runs the runner on a task of its own and moves the fake clock on by step after every poll,
// until the runner returns.
std::pair<std::string, Error> RunDriven(FakeBackgroundAgent& agent, FakeClock& clock,
                                        const TurnOptions& opts, std::chrono::nanoseconds step) {
  std::pair<std::string, Error> got;
  // Closed, not sent to, when the runner returns. Receiving from a closed channel succeeds at
  // once, which ends the loop below.
  const Chan<char> done(1);
  std::thread runner([&] {
    got = RunTurnWithClock(Background(), &agent, "s1", "hi", opts, clock);
    done.Close();
  });
  for (bool finished = false; !finished;) {
    bool polled = false;
    // Waits for whichever comes first, a poll or the runner's return. Each poll token moves the
    // clock one step, so a runner that pauses on the clock never waits for real time to pass.
    Select(Background(), OnRecv(agent.pollSeen, [&](std::optional<char>) { polled = true; }),
           OnRecv(done, [&](std::optional<char>) { finished = true; }));
    if (!polled) continue;
    clock.Advance(step);
  }
  runner.join();
  return got;
}

TEST(TurnRunnerBackgroundTest, QueuedWakeWithoutContinuationStalls) {
  FakeClock clock;
  FakeBackgroundAgent agent;
  agent.onTurn = Script([](const std::string& id) { return std::vector{Complete(id, "t")}; });
  // No task runs and a wake stays queued, yet no continuation ever shows up. With steps of 60 s
  // the fake clock passes the 120 s limit after a few polls.
  agent.state = [](const Context&) { return State(false, true); };
  TurnOptions opts = WithID("op1");
  opts.AwaitBackground = true;
  auto [text, err] = RunDriven(agent, clock, opts, 60s);
  EXPECT_EQ(text, "t");
  const TurnError* turn = AsTurnError(err);
  ASSERT_NE(turn, nullptr) << err.Message();
  EXPECT_EQ(turn->Code, "background_continuation_stalled");
  EXPECT_EQ(turn->Reason, "error");
  EXPECT_EQ(turn->Message, "background work finished but its continuation turn did not start");
  // The turn itself began no tool. The runner sets the flag because background work did run, which
  // makes Retryable false and keeps a caller from starting that work twice.
  EXPECT_TRUE(turn->ToolsStarted);
  // Started at the first poll, the stall clock needs at least one more 60 s step after it.
  EXPECT_GE(agent.polls.load(), 2);
}

TEST(TurnRunnerBackgroundTest, RunningTasksKeepTheWaitGoingUntilTheyEnd) {
  FakeClock clock;
  FakeBackgroundAgent agent;
  agent.onTurn = Script([](const std::string& id) { return std::vector{Complete(id, "t")}; });
  // A wake stays queued while a task runs for four polls, but no stall is counted, though
  // every step is longer than the stall limit.
  agent.state = [&](const Context&) {
    // The count includes the current poll, so polls 1 to 4 report a running task and the fifth
    // reports that all is done.
    const bool running = agent.polls.load() < 5;
    return State(running, running);
  };
  TurnOptions opts = WithID("op1");
  opts.AwaitBackground = true;
  // Each step is 240 s against a stall limit of 120 s, so counting while a task runs would fail
  // the wait after a step or two.
  auto [text, err] = RunDriven(agent, clock, opts, 2 * backgroundContinuationStall);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(text, "t");
  EXPECT_EQ(agent.polls.load(), 5);
}

TEST(TurnRunnerBackgroundTest, WaitLimitGivesItsOwnError) {
  FakeBackgroundAgent agent;
  agent.onTurn = Script([](const std::string& id) { return std::vector{Complete(id, "t")}; });
  agent.state = [](const Context&) { return State(true, false); };
  TurnOptions opts = WithID("op1");
  opts.AwaitBackground = true;
  // Much shorter than the 500 ms between polls, so the limit has to cut a pause short and cannot
  // rely on the next poll to notice it.
  opts.BackgroundTimeout = 30ms;
  auto [text, err] = RunTurnWithOptions(Background(), &agent, "s1", "hi", opts);
  EXPECT_EQ(text, "t");
  const TurnError* turn = AsTurnError(err);
  ASSERT_NE(turn, nullptr) << err.Message();
  // The limit gets a code of its own, which is not among the retryable ones, and its message
  // prints the limit as "30ms".
  EXPECT_EQ(turn->Code, "background_wait_timeout");
  EXPECT_EQ(turn->Message, "background work did not finish within 30ms");
  EXPECT_TRUE(turn->ToolsStarted);
  EXPECT_EQ(agent.released.load(), 1);
}

TEST(TurnRunnerBackgroundTest, CallersOwnDeadlineIsReturnedAsIs) {
  FakeBackgroundAgent agent;
  agent.onTurn = Script([](const std::string& id) { return std::vector{Complete(id, "t")}; });
  agent.state = [](const Context&) { return State(true, false); };
  TurnOptions opts = WithID("op1");
  opts.AwaitBackground = true;
  opts.BackgroundTimeout = std::chrono::hours(1);
  // The caller's 200 ms run out long before the wait limit of an hour. The error must then be the
  // context's own, so that a caller can tell its deadline from the runner's limit.
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto [text, err] = RunTurnWithOptions(ctx, &agent, "s1", "hi", opts);
  cancel();
  EXPECT_EQ(text, "t");
  EXPECT_TRUE(Is(err, DeadlineExceeded)) << err.Message();
  EXPECT_EQ(AsTurnError(err), nullptr);
}

TEST(TurnRunnerBackgroundTest, FailedPollEndsTheWait) {
  FakeBackgroundAgent agent;
  agent.onTurn = Script([](const std::string& id) { return std::vector{Complete(id, "t")}; });
  // The return type is spelled out because the body returns a plain error, which has to become a
  // Result.
  agent.state = [](const Context&) -> Result<agent::BackgroundContinuationState> {
    return agent::ErrAgentClosed;
  };
  TurnOptions opts = WithID("op1");
  opts.AwaitBackground = true;
  auto [text, err] = RunTurnWithOptions(Background(), &agent, "s1", "hi", opts);
  EXPECT_EQ(text, "t");
  // One failed poll is enough to end the wait. The answer of the finished turn still comes back
  // beside the wrapped error.
  EXPECT_EQ(err.Message(), "frontend/exec: await background work: agent: closed");
}

// The turn end of a continuation is lost: the runner asks for that run's state and answers
// with the continuation's stored answer.
TEST(TurnRunnerBackgroundTest, LostTurnEndOfAContinuationIsAskedFor) {
  FakeBackgroundAgent agent;
  std::shared_ptr<agent::LossAwareSubscription> observer = agent.Observe();
  // The single state is repeated for every further question, so the number of questions does not
  // matter to this test.
  LostRunAnswers answers{{{"bgwake_1", "s1", "completed"}},
                         {StoredMessage("op1", "assistant", "t"),
                          StoredMessage("bgwake_1", "assistant", "wake answer")}};
  agent.onRequest = [&](const protocol::Op& op) { return answers.Answer(op); };
  std::atomic<int> polls{0};
  // On the first poll the wake's events flood past the runner's queue (256), its end among
  // them.
  agent.state = [&](const Context&) {
    // The runner starts no task of its own, so it is held up in this poll while 300 deltas, the
    // end and the marker fill its queue. Later polls skip this, or the runner's new subscription
    // would overflow as well.
    if (polls++ == 0) {
      std::vector<MutableEventPtr> events;
      for (int i = 0; i < 300; ++i) events.push_back(Delta("bgwake_1", "d"));
      events.push_back(Complete("bgwake_1", "wake answer"));
      Flood(agent, *observer, std::move(events));
    }
    // The run is named on every poll, which is how the runner learns that bgwake_1 is one to
    // follow and ask about.
    return State(false, false, {"bgwake_1"});
  };
  agent.onTurn = Script([](const std::string& id) { return std::vector{Complete(id, "t")}; });
  TurnOptions opts = WithID("op1");
  opts.AwaitBackground = true;
  auto [text, err] = RunTurnWithOptions(Background(), &agent, "s1", "hi", opts);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(text, "wake answer");
  EXPECT_GE(answers.asked.load(), 1u);
  // The first turn had already ended when the events were lost, so each question must be about
  // bgwake_1. Question ids start with the id of the run they concern.
  for (const std::string& asked : agent.Requests()) {
    EXPECT_TRUE(asked.starts_with("get_run_state:bgwake_1_") ||
                asked.starts_with("get_messages:bgwake_1_"))
        << asked;
  }
  EXPECT_EQ(agent.Submitted(), std::vector<std::string>{"user_turn"});
  EXPECT_TRUE(agent.AllUnsubscribed());
  observer->Unsubscribe();
}

}  // namespace
}  // namespace quelt::exec
