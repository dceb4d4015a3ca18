// The runner against the real agent: a turn that starts a background task is followed by the
// continuation turn the agent starts when the task ends, and the runner returns that turn's
// answer.
#include <gtest/gtest.h>

#include <mutex>

#include "agent/agent.h"
#include "agent/testing/agent_test_home.h"
#include "base/json.h"
#include "frontend/exec/turn_runner.h"
#include "protocol/conversation_ops.h"
#include "protocol/run_records.h"
#include "protocol/turn_events.h"
#include "provider/message.h"
#include "session/sqlite_store.h"
#include "startup/controller.h"
#include "tools/context_values.h"
#include "tools/exec_artifacts.h"

namespace quelt::exec {
namespace {

using namespace std::chrono_literals;

// The session the runner submits to, the loop starts its task in and the port is asked about. They
// must agree, or the task's wake would belong to a session the runner does not follow.
constexpr std::string_view kSession = "exec-s1";

// The first turn starts a short background task; a wake turn answers "continued".
class TaskLoop : public agent::TurnLoop {
 public:
  std::pair<std::optional<agent::LoopResult>, Error> runLoop(
      const Context& ctx, const agent::LoopConfig& cfg) override {
    agent::LoopResult result;
    if (cfg.IsBackgroundWake) {
      result.Content = "continued";
      return {result, Error()};
    }
    // Holds the agent only for the length of this turn. The agent is given this loop in its
    // options, so a strong pointer stored here could keep both alive for good.
    std::shared_ptr<agent::Agent> a;
    {
      std::lock_guard lock(mu);
      a = agent.lock();
    }
    if (!a) return {std::nullopt, NewError("no agent")};
    // The turn does not wait for the command to end, so its own answer is "started" and
    // "continued" can only come from a wake.
    Result<std::string> started = a->ToolsRegistry()->startBackgroundTaskChecked(
        tools::WithSessionID(ctx, std::string(kSession)), "sleep 0.2",
        a->SessionWorkspaceRoot(kSession), nullptr, {}, {});
    if (!started.ok()) return {std::nullopt, started.err()};
    result.Content = "started";
    return {result, Error()};
  }

  std::mutex mu;
  std::weak_ptr<agent::Agent> agent;
};

class RunnerAgentTest : public agent::testing::AgentHomeTest {
 protected:
  // The order matters: tasks are stopped while there is still an agent to ask, the agent is
  // dropped next, and the session database is closed after that. The check covers a test that
  // ended before the agent was built.
  void TearDown() override {
    if (agent_) agent_->ToolsRegistry()->StopAllBackgroundTasks();
    agent_.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }

  void Build() {
    agent::Options options;
    options.Loop = loop_;
    startup::Controller controller = startup::New();
    options.Startup = controller;
    agent_ = agent::NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
    {
      // Set before a test submits its turn; with an empty pointer runLoop would fail with "no
      // agent".
      std::lock_guard lock(loop_->mu);
      loop_->agent = agent_;
    }
    ASSERT_FALSE(controller.Release([] { return Error(); }));
  }

  std::shared_ptr<TaskLoop> loop_ = std::make_shared<TaskLoop>();
  std::shared_ptr<agent::Agent> agent_;
};

TEST_F(RunnerAgentTest, WaitsForTheContinuationOfTheTurnsBackgroundTask) {
  Build();
  AgentPort port(agent_);
  TurnOptions opts;
  opts.AwaitBackground = true;
  // Only an upper bound: the task itself sleeps 0.2 s.
  opts.BackgroundTimeout = 120s;
  auto [text, err] = RunTurnWithOptions(Background(), &port, kSession, "start a task", opts);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(text, "continued");
}

// The task may still be sleeping when this test ends; TearDown stops it.
TEST_F(RunnerAgentTest, WithoutWaitingTheTurnsOwnAnswerComesBack) {
  Build();
  AgentPort port(agent_);
  auto [text, err] = RunTurnWithOptions(Background(), &port, kSession, "start a task", {});
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(text, "started");
}

// What the runner asks after lost events: the run's state goes to the agent; the stored
// messages, which the agent does not answer yet, come from the agent's session store.
TEST_F(RunnerAgentTest, PortAnswersTheRunStateAndTheStoredMessages) {
  Build();
  AgentPort port(agent_);
  TurnOptions opts;
  // A fixed id, because the turn's operation id is also its run id, and both the state question
  // and the stored messages are checked against it.
  opts.OpID = "op_asked";
  auto [text, err] = RunTurnWithOptions(Background(), &port, kSession, "start a task", opts);
  ASSERT_TRUE(err.ok()) << err.Message();

  auto state = std::make_unique<protocol::OpGetRunState>();
  state->ID = "q_state";
  state->SessionID = std::string(kSession);
  state->RunID = "op_asked";
  Result<agent::EventPtr> run = port.Request(Background(), std::move(state));
  ASSERT_TRUE(run.ok()) << run.err().Message();
  const auto* run_state = dynamic_cast<const protocol::EventRunState*>(run->get());
  ASSERT_NE(run_state, nullptr);
  EXPECT_EQ(run_state->Run.State, "completed");

  auto get = std::make_unique<protocol::OpGetMessages>();
  get->ID = "q_messages";
  get->SessionID = std::string(kSession);
  Result<agent::EventPtr> answer = port.Request(Background(), std::move(get));
  ASSERT_TRUE(answer.ok()) << answer.err().Message();
  const auto* snapshot = dynamic_cast<const protocol::EventMessagesSnapshot*>(answer->get());
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->ID, "q_messages");
  ASSERT_FALSE(snapshot->Messages.empty());
  provider::Message first;
  // An error that tests false means success. The oldest stored message is the user's own text,
  // stamped with the run id that tells the messages of one run from those of another.
  ASSERT_FALSE(json::Unmarshal(snapshot->Messages.front().bytes, &first));
  EXPECT_EQ(first.Role, "user");
  EXPECT_EQ(first.Content, "start a task");
  EXPECT_EQ(first.ActivityRunID, "op_asked");
}

TEST_F(RunnerAgentTest, ClosedAgentRefusesTheTurn) {
  Build();
  // The port is built on an agent that has already closed. Is looks through wrapping, so the test
  // accepts the bare error as well as a wrapped one.
  agent_->Close().IgnoreError();
  AgentPort port(agent_);
  auto [text, err] = RunTurnWithOptions(Background(), &port, kSession, "hi", {});
  EXPECT_TRUE(Is(err, agent::ErrAgentClosed)) << err.Message();
}

}  // namespace
}  // namespace quelt::exec
