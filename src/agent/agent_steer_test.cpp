/*
 * Drives an agent through a scripted turn loop and checks what becomes of steers sent before,
 * during and at the end of a run. Test and loop move in step over two channels: the loop announces
 * a stop, the test sends its steers and then gives a go, so each steer lands on a known side of
 * the drain. Plain steers are judged by their acks, the applied event, the follow-up turn and the
 * stored messages. Exact steers, which name a run and an instance, are judged by the status in
 * their receipts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/loop/loop_config.h"
#include "agent/loop/steer_messages.h"
#include "agent/steer/steer_box.h"
#include "agent/testing/agent_test_home.h"
#include "base/chan.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"

namespace quelt::agent {
namespace {

// A loop that folds steers as the real loop does, at points the test chooses: it announces each
// stop on `stops` and waits for a go on `go`. The first run drains at the start of its iteration,
// then returns with steers still queued; later runs (the follow-up turns) just note their input.
class SteeringLoop : public TurnLoop {
 public:
  // Notes the last message of each run's input before anything else, so follow-up turns are
  // recorded too. An empty history is noted as "".
  std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                      const LoopConfig& cfg) override {
    std::vector<provider::Message> history = cfg.Messages;
    {
      std::lock_guard lock(mu);
      inputs.push_back(history.empty() ? "" : history.back().TextContent());
    }
    // The count is read before it is raised: the first run sees 0 and follows the script, while
    // later runs return at once and need no go from the test.
    if (runs++ > 0) return {LoopResult{.Content = "ok"}, Error()};
    stops.TrySend("started");
    go.Recv(ctx);
    std::vector<provider::Message> steers = cfg.DrainSteer();
    if (Error err = appendSteerMessages(ctx, cfg.Session.get(), history, steers)) {
      return {std::nullopt, err};
    }
    // Set before "drained" is announced, so a test that has received that stop reads the finished
    // count.
    folded = steers.size();
    stops.TrySend("drained");
    go.Recv(ctx);
    return {LoopResult{.Content = "done", .Messages = history}, Error()};
  }

  // The script uses two stops and two goes, so four places are enough for TrySend to find room
  // even if the other side is not waiting yet.
  Chan<std::string> stops{4};
  Chan<char> go{4};
  std::atomic<int> runs{0};
  std::atomic<size_t> folded{0};
  // Guards inputs, which the loop appends to and the test reads.
  std::mutex mu;
  std::vector<std::string> inputs;
};

class AgentSteerTest : public testing::AgentHomeTest {
 protected:
  // Subscribes before a test submits anything, so the events of its first turn can still be
  // awaited.
  void SetUp() override {
    AgentHomeTest::SetUp();
    Options options;
    options.Loop = loop;
    agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
    std::tie(events, unsubscribe) = agent->Subscribe();
  }
  // The subscription ends first, then the fixture lets go of its agent, and the session database
  // is closed last, after its user.
  void TearDown() override {
    unsubscribe();
    agent.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }
  // Sends a visible plain steer to session "s1" and returns a copy of the ack. A failed request or
  // another kind of answer fails the test and yields a default ack, so callers can go on checking
  // without a null pointer.
  protocol::EventSteerAck Steer(std::string id, std::string text, std::string cm = "") {
    auto op = std::make_unique<protocol::OpSteer>();
    op->ID = std::move(id);
    op->SessionID = "s1";
    op->Text = std::move(text);
    op->ClientMessageID = std::move(cm);
    op->Visible = true;
    Result<EventPtr> answer = agent->Request(Background(), std::move(op));
    EXPECT_TRUE(answer.ok());
    const auto* ack =
        answer.ok() ? dynamic_cast<const protocol::EventSteerAck*>(answer->get()) : nullptr;
    EXPECT_NE(ack, nullptr);
    return ack ? *ack : protocol::EventSteerAck{};
  }
  // Waits for an event of the operation for which pick gives true.
  template <typename Pick>
  EventPtr Await(const std::string& id, Pick pick) {
    // Events passed over on the way are consumed, so awaits must follow the order in which events
    // arrive. Null means the channel ended without a match.
    while (auto event = events.Recv(Background())) {
      if (protocol::EventID(event->get()) == id && pick(**event)) return *event;
    }
    return nullptr;
  }

  std::shared_ptr<SteeringLoop> loop = std::make_shared<SteeringLoop>();
  std::shared_ptr<Agent> agent;
  Chan<EventPtr> events;
  std::function<void()> unsubscribe;
};

// Follows steers through one turn: refused without a turn, folded while it runs, and turned into a
// new turn when queued after the drain.
TEST_F(AgentSteerTest, SteersFoldIntoTheRunningTurnAndStrandedOnesBecomeAFollowUp) {
  EXPECT_FALSE(Steer("s0", "nobody listens").Folded);

  auto turn = std::make_unique<protocol::OpUserTurn>();
  turn->ID = "u1";
  turn->SessionID = "s1";
  turn->Text = "write the report";
  ASSERT_FALSE(agent->Submit(Background(), std::move(turn)));
  // From here the run is waiting inside the loop and has not drained, so steers sent now are still
  // ahead of its drain.
  ASSERT_EQ(loop->stops.Recv(Background()), "started");

  // Refused for its blank text although a turn is running; the count of two folded steers below
  // confirms that it was not queued.
  EXPECT_FALSE(Steer("s1", "   ").Folded);
  protocol::EventSteerAck first = Steer("s2", "use the 2025 figures", " cm-1 ");
  EXPECT_TRUE(first.Folded);
  EXPECT_EQ(first.ClientMessageID, "cm-1");
  EXPECT_TRUE(Steer("s3", "and keep it short").Folded);
  loop->go.TrySend(1);
  ASSERT_EQ(loop->stops.Recv(Background()), "drained");
  EXPECT_EQ(loop->folded.load(), 2u);
  EventPtr applied = Await("u1", [](const protocol::Event& e) {
    return dynamic_cast<const protocol::EventSteerApplied*>(&e) != nullptr;
  });
  ASSERT_TRUE(applied);
  EXPECT_EQ(dynamic_cast<const protocol::EventSteerApplied*>(applied.get())->Text,
            "use the 2025 figures");

  // Queued after the turn's last look: the turn ends without it, and it comes back as a turn.
  EXPECT_TRUE(Steer("s4", "one more thing").Folded);
  // Two are left behind on purpose, to show that they return as one turn with their texts joined
  // by a blank line.
  EXPECT_TRUE(Steer("s5", "and another").Folded);
  loop->go.TrySend(1);
  ASSERT_TRUE(Await("steer_followup_u1", [](const protocol::Event& e) {
    return dynamic_cast<const protocol::EventTurnComplete*>(&e) != nullptr;
  }));
  std::lock_guard lock(loop->mu);
  // One input for the first run and one for the follow-up; a turn per stranded steer would make
  // three.
  ASSERT_EQ(loop->inputs.size(), 2u);
  EXPECT_EQ(loop->inputs[1], "one more thing\n\nand another");
  // The session holds the folded steers in order after the user's message.
  std::vector<provider::Message> stored =
      agent->sessions().Get(Background(), "web", "s1")->GetMessages(Background());
  std::vector<std::string> texts;
  for (const provider::Message& m : stored) texts.push_back(m.TextContent());
  // The follow-up turn may have added messages by now, so only the first three are compared.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(
      std::vector<std::string>(texts.begin(), texts.begin() + 3),
      (std::vector<std::string>{"write the report", "use the 2025 figures", "and keep it short"}));
}

// No coordinator is set, so the instance named by the steer cannot match. The request itself
// succeeds; the refusal is in the ack, which still names the run that was asked for.
TEST_F(AgentSteerTest, ExactSteerWithoutMaintenanceControlIsNotThisRuntimes) {
  auto op = std::make_unique<protocol::OpSteer>();
  op->ID = "x1";
  op->SessionID = "s1";
  op->RunID = "run_1";
  op->InstanceID = "inst-1";
  op->Text = "hi";
  op->ClientMessageID = "cm-1";
  Result<EventPtr> answer = agent->Request(Background(), std::move(op));
  ASSERT_TRUE(answer.ok());
  const auto* ack = dynamic_cast<const protocol::EventSteerAck*>(answer->get());
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->Code, "RUNTIME_MISMATCH");
  EXPECT_EQ(ack->Status, "unknown");
  EXPECT_EQ(ack->RunID, "run_1");
  EXPECT_FALSE(ack->Folded);
}

TEST_F(AgentSteerTest, ExactSteerReachesTheRunOfThisRuntimeAndReportsItsReceipt) {
  // Gives this runtime the instance ID that the exact steers below name; without it they would end
  // as in the test above.
  ASSERT_FALSE(agent->SetMaintenanceCoordinator(
      "inst-1", [](const protocol::MaintenancePermit&) { return Error(); }));
  auto turn = std::make_unique<protocol::OpUserTurn>();
  turn->ID = "u1";
  turn->SessionID = "s1";
  turn->Text = "write the report";
  ASSERT_FALSE(agent->Submit(Background(), std::move(turn)));
  // The run ID is made by the agent, so the test has to learn it from the admission event before
  // it can address the run.
  EventPtr admitted = Await("u1", [](const protocol::Event& e) {
    const auto* run = dynamic_cast<const protocol::EventRunState*>(&e);
    return run != nullptr && run->Disposition == "admitted";
  });
  ASSERT_TRUE(admitted);
  const std::string run_id =
      dynamic_cast<const protocol::EventRunState*>(admitted.get())->Run.RunID;
  ASSERT_EQ(loop->stops.Recv(Background()), "started");

  // Every call uses the client message ID "cm-9" with a new operation ID, so a query asks about
  // the steer sent first and does not add another. Queries carry no text.
  auto exact = [&](std::string id, bool query) {
    auto op = std::make_unique<protocol::OpSteer>();
    op->ID = std::move(id);
    op->SessionID = "s1";
    op->RunID = run_id;
    op->InstanceID = "inst-1";
    op->QueryOnly = query;
    if (!query) op->Text = "cite the sources";
    op->ClientMessageID = "cm-9";
    op->Visible = true;
    Result<EventPtr> answer = agent->Request(Background(), std::move(op));
    EXPECT_TRUE(answer.ok());
    const auto* ack =
        answer.ok() ? dynamic_cast<const protocol::EventSteerAck*>(answer->get()) : nullptr;
    return ack ? *ack : protocol::EventSteerAck{};
  };
  protocol::EventSteerAck sent = exact("x1", false);
  EXPECT_TRUE(sent.Folded);
  EXPECT_EQ(sent.Status, "accepted");
  EXPECT_EQ(sent.InstanceID, "inst-1");
  loop->go.TrySend(1);
  ASSERT_EQ(loop->stops.Recv(Background()), "drained");
  EXPECT_EQ(loop->folded.load(), 1u);
  // The same steer moves from "accepted" while queued to "applied" once the loop has drained it.
  EXPECT_EQ(exact("x2", true).Status, "applied");
  loop->go.TrySend(1);
  ASSERT_TRUE(Await("u1", [](const protocol::Event& e) {
    return dynamic_cast<const protocol::EventTurnComplete*>(&e) != nullptr;
  }));
  // The run has ended; its receipt is still kept.
  protocol::EventSteerAck after = exact("x3", true);
  EXPECT_EQ(after.Status, "applied");
  EXPECT_TRUE(after.Folded);
}

}  // namespace
}  // namespace quelt::agent
