/*
 * Drives manual compaction through a real agent, with a fake model server queuing the replies.
 * Tests build an agent, seed a history where one is needed, queue a reply and send the operation,
 * then inspect the answer, the stored messages and the requests the server saw. Build has to
 * precede Seed and Compact, since both use the agent it creates. The last test swaps in a loop
 * that blocks, so that a turn is surely running when the compaction arrives.
 */
#include "agent/session_compaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/agentctx/history_test_util.h"
#include "agent/agentctx/summary_content.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/testing/agent_test_home.h"
#include "agent/user_turn.h"
#include "base/file.h"
#include "protocol/turn_events.h"
#include "provider/openai.h"
#include "session/sqlite_store.h"
#include "testutil/fake_openai.h"

namespace quelt::agent {
namespace {

using provider::Message;

// A turn that waits for the test (or an interrupt) before it ends.
class HoldingLoop : public TurnLoop {
 public:
  // A promise can be fulfilled once, so one HoldingLoop serves a single turn; a second call would
  // throw at set_value.
  std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                      const LoopConfig&) override {
    entered.set_value();
    ctx.Wait();
    // Set after the wait, so a false value means the turn is still being held.
    returned = true;
    return {std::nullopt, ctx.Err()};
  }
  std::promise<void> entered;
  std::atomic<bool> returned{false};
};

class SessionCompactionTest : public testing::AgentHomeTest {
 protected:
  void SetUp() override {
    AgentHomeTest::SetUp();
    // Each test gets its own fake server, so its request list holds nothing from another test.
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    provider_ = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
    cfg.Model = "test-model";
  }
  void TearDown() override {
    // The fixture lets go of the agent before the database under it is closed.
    agent_.reset();
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }

  // The configuration is read here, so a test that changes cfg must do so before this call.
  Agent& Build(std::shared_ptr<provider::Provider> provider, Options options = {}) {
    agent_ = NewAgentWithOptions(cfg, std::move(provider), {}, {}, std::move(options));
    return *agent_;
  }

  // Writes through the agent's own session store, so the compaction finds this history under the
  // same id.
  std::shared_ptr<session::Session> Seed(std::string_view id, std::vector<Message> history) {
    std::shared_ptr<session::Session> s = agent_->sessions().Get(Background(), "web", id);
    EXPECT_TRUE(s);
    EXPECT_FALSE(s->ReplaceMessages(Background(), history));
    return s;
  }

  EventPtr Compact(std::string session_id, std::string op_id = "c1") {
    auto op = std::make_unique<protocol::OpCompactSession>();
    op->ID = std::move(op_id);
    op->SessionID = std::move(session_id);
    auto answer = agent_->Request(Background(), std::move(op));
    EXPECT_TRUE(answer.ok()) << answer.err().Message();
    // A failed request gives null, which the callers' dynamic_cast passes on as null, so the test
    // fails on its check and does not crash.
    return answer.ok() ? *answer : nullptr;
  }

  static void ExpectError(const EventPtr& event, std::string_view code, std::string_view message) {
    const auto* err = dynamic_cast<const protocol::EventError*>(event.get());
    // ASSERT leaves only this helper; the calling test carries on with its next statement.
    ASSERT_NE(err, nullptr) << protocol::EventType(event.get());
    EXPECT_EQ(err->Code, code);
    EXPECT_EQ(err->Message, message);
  }

  static testutil::OpenAIStream Answer(std::string_view text) {
    testutil::OpenAIStream s;
    s.Content(text).Finish("stop").Done();
    return s;
  }

  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<provider::Provider> provider_;
  std::shared_ptr<Agent> agent_;
};

TEST_F(SessionCompactionTest, CompactsAndStores) {
  Build(provider_);
  const std::vector<Message> history = agentctx::testing::GeneratedHistory(10, 3000);
  std::shared_ptr<session::Session> s = Seed("s1", history);
  // The reply is queued first because Compact waits for the answer, and the summary request is
  // made in the meantime.
  fake_->Enqueue(Answer("the work so far"));

  // The padded id shows that the session id is canonicalised: the event below carries it without
  // the spaces.
  const EventPtr answer = Compact(" s1 ");
  const auto* done = dynamic_cast<const protocol::EventSessionCompacted*>(answer.get());
  ASSERT_NE(done, nullptr) << protocol::EventType(answer.get());
  EXPECT_EQ(done->ID, "c1");
  EXPECT_EQ(done->SessionID, "s1");
  EXPECT_TRUE(done->Compacted);
  EXPECT_LT(done->TokensAfter, done->TokensBefore);
  // The estimate is recomputed from the seeded messages with the same provider, so the two figures
  // must match exactly.
  EXPECT_EQ(done->TokensBefore, agentctx::EstimateTokensForProvider(history, provider_.get()));

  const std::vector<Message> stored = s->GetMessages(Background());
  ASSERT_LT(stored.size(), history.size());
  // The opening message survives, the summary takes the second place, and the newest message is
  // still last.
  EXPECT_EQ(stored[0], history[0]);
  EXPECT_TRUE(agentctx::isContextSummaryContent(stored[1].Content));
  EXPECT_EQ(stored.back(), history.back());
  auto log = ReadFile(s->Dir() + "/chat.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find(Sprintf("Manual compaction: estimated tokens %d -> %d.", done->TokensBefore,
                              done->TokensAfter)),
            std::string::npos);

  // The run it ran as has ended: a second compaction is admitted (and has little left to do).
  fake_->Enqueue(Answer("again"));
  // The temporary answer lives until the end of the full expression, so the cast pointer is
  // compared while it is still valid.
  EXPECT_NE(dynamic_cast<const protocol::EventSessionCompacted*>(Compact("s1", "c2").get()),
            nullptr);
}

TEST_F(SessionCompactionTest, ShortHistoryIsLeftAlone) {
  Build(provider_);
  // With 19 messages the history is under the limit of 20, and the empty id in the request below
  // resolves to this session.
  Seed("web-ui", agentctx::testing::GeneratedHistory(3, 3000));  // 19 messages
  const EventPtr answer = Compact("");
  const auto* done = dynamic_cast<const protocol::EventSessionCompacted*>(answer.get());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->SessionID, "web-ui");
  EXPECT_FALSE(done->Compacted);
  EXPECT_EQ(done->TokensBefore, done->TokensAfter);
  // No request at the server shows that the length check returned before the summary was asked
  // for.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(SessionCompactionTest, SummaryFailureLeavesSessionUntouched) {
  Build(provider_);
  const std::vector<Message> history = agentctx::testing::GeneratedHistory(10, 3000);
  std::shared_ptr<session::Session> s = Seed("s1", history);
  fake_->Enqueue(testutil::OpenAIErrorAnswer(400, R"({"error":{"message":"rejected"}})"));
  const EventPtr answer = Compact("s1");
  const auto* err = dynamic_cast<const protocol::EventError*>(answer.get());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Code, "compact_failed");
  // Only the prefix is fixed by compactSessionNow; the rest of the text comes from the wrapped
  // provider error.
  EXPECT_TRUE(err->Message.starts_with("summary request failed: ")) << err->Message;
  EXPECT_EQ(s->GetMessages(Background()), history);
}

TEST_F(SessionCompactionTest, Refusals) {
  Build(nullptr);
  // The missing provider is noticed before the history is loaded, so nothing has to be seeded.
  ExpectError(Compact("s1"), "compact_failed", "no model is configured to summarize with");
  EXPECT_NE(dynamic_cast<const protocol::EventError*>(Compact("bad/id").get()), nullptr);

  Options web;
  web.RuntimeProfile = std::string(kRuntimeProfileWeb);
  // The first agent and its database are closed before a second agent is built on the same home
  // directory.
  agent_.reset();
  session::CloseDatabase(home->Join("sessions")).IgnoreError();
  Build(provider_, std::move(web));
  // Refused before the session id is looked at.
  ExpectError(Compact("bad/id"), "compact_unsupported",
              "manual compaction is not available for cloud sessions");
}

TEST_F(SessionCompactionTest, BusySessionIsRefusedAndTheTurnGoesOn) {
  auto loop = std::make_shared<HoldingLoop>();
  Options options;
  options.Loop = loop;
  Build(provider_, std::move(options));
  std::future<void> entered = loop->entered.get_future();
  auto turn = std::make_unique<protocol::OpUserTurn>();
  turn->ID = "t1";
  turn->SessionID = "s1";
  turn->Text = "hello";
  ASSERT_FALSE(agent_->Submit(Background(), std::move(turn)));
  // Waiting here guarantees that the turn is inside the loop. Without it the compaction could be
  // admitted before the turn and the test would be a race.
  entered.wait();

  ExpectError(Compact("s1"), "session_busy",
              "the session is running or waiting for approval; compact it once it is idle");
  // The refused compaction cancels only its own context, so the held turn must not have returned.
  EXPECT_FALSE(loop->returned);
  EXPECT_TRUE(fake_->Requests().empty());
  // Ends the loop's wait, so that the turn does not stay blocked when the test is over.
  agent_->InterruptSession("s1");
}

}  // namespace
}  // namespace quelt::agent
