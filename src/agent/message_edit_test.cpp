// Edits of earlier messages and goal-mode turns, through the dispatcher with a real session store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/testing/agent_test_home.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

// Answers every turn with one stored reply.
class ReplyLoop : public TurnLoop {
 public:
  // Stands in for the model loop. It appends the reply to the session that cfg carries, so a test
  // can tell from the stored messages in which session the turn ran.
  std::pair<std::optional<LoopResult>, Error> runLoop(const Context& ctx,
                                                      const LoopConfig& cfg) override {
    if (block) {
      // Lets the test know that the turn is inside the loop; from here the run ends when its
      // context is cancelled.
      started.TrySend('x');
      ctx.Wait();
      return {std::nullopt, ctx.Err()};
    }
    provider::Message reply;
    reply.Role = "assistant";
    reply.Content = "reply";
    if (Error err = cfg.Session->Append(ctx, reply)) return {std::nullopt, err};
    LoopResult result;
    result.Content = "reply";
    result.Outcome = "completed";
    return {result, Error()};
  }
  // Set: the turn signals started and waits until it is cancelled.
  bool block = false;
  // One slot keeps the signal until the test gets round to receiving it.
  Chan<char> started{1};
};

class MessageEditTest : public testing::AgentHomeTest {
 protected:
  void SetUp() override {
    AgentHomeTest::SetUp();
    Options options;
    // The agent shares this loop with the fixture, so a test can set loop->block after the agent
    // is built.
    options.Loop = loop;
    agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
    // Subscribing before the first Submit means that the early events of a run are not missed.
    std::tie(events, unsubscribe) = agent->Subscribe();
  }
  void TearDown() override {
    unsubscribe();
    agent.reset();
    // The database is closed after the fixture has let go of the agent that uses it.
    session::CloseDatabase(home->Join("sessions")).IgnoreError();
  }
  // Writes straight to the session, without running a turn. A failed ASSERT leaves just this
  // helper, and the calling test goes on.
  void Store(const std::string& sid, const std::vector<std::pair<std::string, std::string>>& msgs) {
    auto s = agent->sessions().Get(Background(), "web", sid);
    for (const auto& [role, text] : msgs) {
      provider::Message m;
      m.Role = role;
      m.Content = text;
      ASSERT_FALSE(s->Append(Background(), m));
    }
  }
  std::vector<std::string> Archived(const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& m :
         agent->sessions().Get(Background(), "web", sid)->ArchivedMessages(Background())) {
      out.push_back(m.Role + ":" + m.Content);
    }
    return out;
  }
  std::vector<EventPtr> Run(std::unique_ptr<protocol::OpUserTurn> op) {
    // Copied first because op is moved into Submit.
    const std::string id = op->ID;
    EXPECT_FALSE(agent->Submit(Background(), std::move(op)));
    // Stops at a terminal run state with an empty Disposition. The branch test relies on that
    // state being the last element of the returned list.
    return testing::CollectEvents(events, id, [](const protocol::Event& e) {
      const auto* run = dynamic_cast<const protocol::EventRunState*>(&e);
      return run != nullptr && run->Disposition.empty() && run->Run.IsTerminal();
    });
  }
  static std::unique_ptr<protocol::OpUserTurn> Turn(std::string id, std::string sid,
                                                    std::string text) {
    auto op = std::make_unique<protocol::OpUserTurn>();
    op->ID = std::move(id);
    op->SessionID = std::move(sid);
    op->Text = std::move(text);
    return op;
  }
  // Gives the first event of type T, or null. The pointer refers to an event held by got, so got
  // must stay alive while it is used.
  template <class T>
  static const T* Find(const std::vector<EventPtr>& got) {
    for (const EventPtr& e : got) {
      if (const auto* t = dynamic_cast<const T*>(e.get())) return t;
    }
    return nullptr;
  }

  std::shared_ptr<ReplyLoop> loop = std::make_shared<ReplyLoop>();
  std::shared_ptr<Agent> agent;
  Chan<EventPtr> events;
  std::function<void()> unsubscribe;
};

TEST_F(MessageEditTest, EditOfTheLastMessageIsInPlace) {
  Store("e1", {{"user", "first"}});
  auto op = Turn("run_00000000000000000000000000000001", "e1", "first, corrected");
  // Counts back from the newest user message, so 0 is "first".
  op->EditUserMessageFromEnd = 0;
  auto got = Run(std::move(op));
  EXPECT_EQ(Find<protocol::EventSessionForked>(got), nullptr);
  EXPECT_EQ(Find<protocol::EventError>(got), nullptr);
  // Two entries, not three: the corrected text took the place of the old one, and the reply
  // follows it.
  EXPECT_EQ(Archived("e1"), (std::vector<std::string>{"user:first, corrected", "assistant:reply"}));
}

TEST_F(MessageEditTest, EditOfAnEarlierMessageContinuesInABranch) {
  Store("e2", {{"user", "a"}, {"assistant", "r1"}, {"user", "b"}, {"assistant", "r2"}});
  auto op = Turn("run_00000000000000000000000000000002", "e2", "b, again");
  // Counts user messages from 0 and skips the assistant's, so a is 0 and b is 1.
  op->EditUserMessageIndex = 1;
  auto got = Run(std::move(op));
  const auto* forked = Find<protocol::EventSessionForked>(got);
  ASSERT_NE(forked, nullptr);
  EXPECT_EQ(forked->SourceSessionID, "e2");
  const std::string branch = forked->Session.ID;
  ASSERT_FALSE(branch.empty());
  // The run ended in the branch; the source kept its history.
  const auto* last = dynamic_cast<const protocol::EventRunState*>(got.back().get());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Run.SessionID, branch);
  EXPECT_EQ(Archived("e2").size(), 4u);
  // The branch has what came before b, then the new text and its reply; r2 stays behind in the
  // source.
  EXPECT_EQ(Archived(branch), (std::vector<std::string>{"user:a", "assistant:r1", "user:b, again",
                                                        "assistant:reply"}));
}

TEST_F(MessageEditTest, GoalModeTurnStoresAndAnnouncesTheGoal) {
  auto op = Turn("run_00000000000000000000000000000003", "g1", "  ship the release  ");
  op->GoalMode = true;
  auto got = Run(std::move(op));
  const auto* update = Find<protocol::EventSessionGoalUpdate>(got);
  ASSERT_NE(update, nullptr);
  ASSERT_TRUE(update->Goal);
  EXPECT_EQ(update->Goal->Objective, "ship the release");
  EXPECT_EQ(update->Goal->Status, "active");
  EXPECT_EQ(update->Goal->Origin, "user");
  // Reads the session metadata as well, since the event alone would not show that the goal was
  // saved.
  auto [md, err] = agent->webSessionMetadata("g1");
  ASSERT_FALSE(err);
  ASSERT_TRUE(md.Goal);
  EXPECT_EQ(md.Goal->Status, "active");
}

TEST_F(MessageEditTest, DeletingARunningConversationStopsItsRunFirst) {
  Store("d1", {{"user", "a"}, {"assistant", "r"}});
  // Must be set before Submit, since the loop reads it when the turn starts.
  loop->block = true;
  const std::string run_id = "run_00000000000000000000000000000004";
  ASSERT_FALSE(agent->Submit(Background(), Turn(run_id, "d1", "long task")));
  // Without this wait the deletion could arrive before the loop has begun, and the test would not
  // cover stopping a turn in progress.
  ASSERT_TRUE(loop->started.Recv(Background()));
  auto del = std::make_unique<protocol::OpDeleteSession>();
  del->ID = "del-1";
  del->SessionID = "d1";
  auto answer = agent->Request(Background(), std::move(del));
  ASSERT_TRUE(answer.ok()) << answer.err().Message();
  EXPECT_NE(dynamic_cast<const protocol::EventSessionListUpdate*>(answer->get()), nullptr)
      << testing::EventJSON(*answer);
  // The run was told why it stopped, and ended cancelled.
  auto got = testing::CollectEvents(events, run_id, [](const protocol::Event& e) {
    const auto* run = dynamic_cast<const protocol::EventRunState*>(&e);
    return run != nullptr && run->Run.IsTerminal();
  });
  bool stopping = false;
  for (const EventPtr& e : got) {
    if (const auto* run = dynamic_cast<const protocol::EventRunState*>(e.get())) {
      // Looks for the intermediate stopping state with its reason; the final state checked below
      // is cancelled.
      if (run->Run.State == "stopping" && run->Run.Reason == "session_deleted") stopping = true;
    }
  }
  EXPECT_TRUE(stopping);
  const auto* last = dynamic_cast<const protocol::EventRunState*>(got.back().get());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Run.State, "cancelled");
  EXPECT_FALSE(agent->WebSessionListed("d1"));
  EXPECT_FALSE(agent->sessions().GetExisting(Background(), "web", "d1").ok());
}

TEST_F(MessageEditTest, PersonalDeletionRefusesUnarchivedConversations) {
  // SetUp built its agent before PersonalContent was set, so a second one is made with the changed
  // cfg. The first is taken down in the order TearDown uses, and agent, events and unsubscribe are
  // assigned again so that TearDown acts on the new agent.
  unsubscribe();
  agent.reset();
  session::CloseDatabase(home->Join("sessions")).IgnoreError();
  cfg.PersonalContent = true;
  Options options;
  options.Loop = loop;
  agent = NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
  std::tie(events, unsubscribe) = agent->Subscribe();
  Store("p1", {{"user", "a"}});
  EXPECT_EQ(agent->deletePersonalSession(Background(), "p1").Message(),
            "session must be archived before deletion");
  // Nothing stored under the id: nothing to delete, and success.
  EXPECT_FALSE(agent->deletePersonalSession(Background(), "p-unknown"));
  // Archiving goes through an ordinary request, and its answer is awaited so that the deletion
  // below finds the session archived.
  auto archive = std::make_unique<protocol::OpUpdateSessionMetadata>();
  archive->ID = "a1";
  archive->SessionID = "p1";
  archive->Patch.Archived = true;
  ASSERT_TRUE(agent->Request(Background(), std::move(archive)).ok());
  EXPECT_FALSE(agent->deletePersonalSession(Background(), "p1"));
  EXPECT_TRUE(agent->isSessionDeleted("p1"));
  // Asking again after a finished deletion succeeds at once.
  EXPECT_FALSE(agent->deletePersonalSession(Background(), "p1"));
}

}  // namespace
}  // namespace quelt::agent
