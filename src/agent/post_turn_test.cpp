/*
 * Runs whole turns through an agent whose loop is scripted and whose memory only records calls, to
 * check when extraction starts and what it is given. A test builds the agent, runs turns one after
 * another, then resets the agent before looking at the recorded values. That reset matters:
 * extraction runs in background tasks, and destroying the agent waits for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/testing/agent_test_home.h"
#include "agent/turn/user_context.h"
#include "protocol/turn_events.h"
#include "provider/construct.h"
#include "session/sqlite_store.h"

namespace quelt::agent {
namespace {

// The recording runs on the agent's background task, hence the mutex and atomics. Tests read the
// plain fields without the lock, which is sound only after the agent has been destroyed.
class RecordingMemory final : public MemoryHandle {
 public:
  bool Enabled() const override { return enabled; }
  std::string LoadMemory() override { return ""; }
  void SetEnabled(bool on) override { enabled = on; }
  // The fixed 7 lets a test see that the epoch read when the turn ended is the one handed to the
  // extraction.
  std::pair<uint64_t, bool> writeEpoch() override { return {7, enabled.load()}; }
  int64_t StoredSizeBytes() override { return 42; }
  Error DeleteStoredFiles() override { return Error(); }
  void autoPersistMemoryAtEpoch(const Context& ctx, std::shared_ptr<provider::Provider>,
                                const std::string& model, uint64_t epoch,
                                const std::vector<provider::Message>&,
                                const std::vector<std::string>& session_ids) override {
    std::lock_guard<std::mutex> lock(mu);
    models.push_back(model);
    epochs.push_back(epoch);
    // The session list and the effort keep only the latest call, while models and epochs grow by
    // one entry per extraction.
    sessions = session_ids;
    effort = provider::ReasoningEffortFromContext(ctx);
    extractions++;
  }

  // Starts off, so MemoryEnabled() can be true only if the agent switched the memory on through
  // SetEnabled.
  std::atomic<bool> enabled{false};
  std::atomic<int> extractions{0};
  std::mutex mu;
  std::vector<std::string> models;
  std::vector<uint64_t> epochs;
  std::vector<std::string> sessions;
  std::string effort;
};

// Ends every turn without error, except those whose text is "fail".
class CountingLoop : public TurnLoop {
 public:
  std::pair<std::optional<LoopResult>, Error> runLoop(const Context&,
                                                      const LoopConfig& cfg) override {
    if (!cfg.Messages.empty() && cfg.Messages.back().Content == "fail") {
      return {std::nullopt, NewError("loop failed")};
    }
    LoopResult result;
    result.Content = "ok";
    // The outcome is deliberately not a normal finish: a turn counts as long as it has no error.
    result.Outcome = "iteration_limit";
    return {result, Error()};
  }
};

class PostTurnTest : public testing::AgentHomeTest {
 protected:
  void Build(config::MemoryConfig memory_cfg, std::string profile = "client") {
    Options options;
    options.Loop = std::make_shared<CountingLoop>();
    options.RuntimeProfile = std::move(profile);
    // Reads the fixture's member when called, so a test that wants a fresh memory must replace it
    // before Build.
    options.Services.NewMemory = [this](const std::string&) { return memory; };
    cfg.Model = "m0";
    agent = NewAgentWithOptions(cfg, provider::NewProvider("k", "http://127.0.0.1:9", "openai"),
                                memory_cfg, {}, std::move(options));
  }
  void TearDown() override {
    // The agent goes first, since its tasks may still use the session store until they are joined.
    agent.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }
  // Runs one turn to its end through the agent.
  void Turn(const std::string& id, const std::string& text, Context ctx = Background()) {
    auto op = std::make_unique<protocol::OpUserTurn>();
    op->ID = id;
    op->Text = text;
    // Sent with each turn so that an empty recorded effort proves the extraction dropped it.
    op->ReasoningEffort = "high";
    auto answer = agent->Request(ctx, std::move(op));
    ASSERT_TRUE(answer.ok()) << answer.err().Message();
    // The answer is the admission; the post-turn work is done once the run stops executing.
    while (agent->IsSessionExecuting("web-ui")) std::this_thread::yield();
  }

  std::shared_ptr<RecordingMemory> memory = std::make_shared<RecordingMemory>();
  std::shared_ptr<Agent> agent;
};

TEST_F(PostTurnTest, EveryNthSuccessfulTurnStartsOneExtraction) {
  config::MemoryConfig mc;
  mc.Enabled = true;
  mc.AutoPersist.Enabled = true;
  mc.AutoPersist.EveryNTurns = 3;
  Build(mc);
  EXPECT_TRUE(agent->MemoryEnabled());
  EXPECT_EQ(agent->MemoryStatus().SizeBytes, 42);
  const std::vector<std::string> texts = {"a", "b", "fail", "c", "d", "e", "f"};
  for (size_t i = 0; i < texts.size(); ++i) Turn("run_" + std::to_string(i), texts[i]);
  agent.reset();  // joins the extraction tasks
  // Successful turns 3 and 6 ("c" and "f"); the failed turn does not count.
  EXPECT_EQ(memory->extractions.load(), 2);
  EXPECT_EQ(memory->models, (std::vector<std::string>{"m0", "m0"}));
  EXPECT_EQ(memory->epochs, (std::vector<uint64_t>{7, 7}));
  EXPECT_EQ(memory->sessions, std::vector<std::string>{"web-ui"});
  EXPECT_EQ(memory->effort, "") << "extraction runs without the turn's effort";
}

TEST_F(PostTurnTest, NothingStartsWhenPersistenceIsOffOrTheMemoryIsDisabled) {
  struct Case {
    bool memory_on, auto_persist;
  };
  // Each case closes one of two gates and leaves the other open. With EveryNTurns at 1 each turn
  // would otherwise be due, so zero extractions must come from the closed gate.
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    memory = std::make_shared<RecordingMemory>();
    config::MemoryConfig mc;
    mc.Enabled = c.memory_on;
    mc.AutoPersist.Enabled = c.auto_persist;
    mc.AutoPersist.EveryNTurns = 1;
    Build(mc);
    Turn("run_x", "a");
    Turn("run_y", "b");
    agent.reset();
    // The next case opens the same sessions directory, so the database is closed between the two.
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
    EXPECT_EQ(memory->extractions.load(), 0) << c.memory_on << c.auto_persist;
  }
}

TEST_F(PostTurnTest, HostedUsersCountTheirOwnTurnsWithTheirOwnMemory) {
  config::MemoryConfig mc;
  mc.Enabled = true;
  mc.AutoPersist.EveryNTurns = 0;  // stored as 5; the agent's flag is not consulted here
  Build(mc);
  auto user_memory = std::make_shared<RecordingMemory>();
  // Switched on by hand, because the agent's configuration reaches only the memory that NewMemory
  // returns.
  user_memory->enabled = true;
  Context ctx = WithUserContext(Background(), UserContext{"u1", "", "", user_memory});
  for (int i = 0; i < 10; ++i) Turn("run_u" + std::to_string(i), "t", ctx);
  // The second user has a separate count and no memory. The fifth turn is due, yet nothing may
  // start, and the agent's own memory must not step in.
  Context no_memory = WithUserContext(Background(), UserContext{"u2", "", "", nullptr});
  for (int i = 0; i < 5; ++i) Turn("run_v" + std::to_string(i), "t", no_memory);
  agent.reset();
  // With a setting of 0 the interval is 5, so ten turns give 10 / 5 = 2.
  EXPECT_EQ(user_memory->extractions.load(), 2) << "the 5th and 10th turns of u1";
  EXPECT_EQ(memory->extractions.load(), 0);
}

}  // namespace
}  // namespace quelt::agent
