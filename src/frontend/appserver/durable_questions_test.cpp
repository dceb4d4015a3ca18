// The question record: answer commits and their statuses, removal, listing and claims.
#include <gtest/gtest.h>

#include "frontend/appserver/interactions.h"
#include "frontend/appserver/interactions_test_support.h"
#include "session/sqlite_store.h"

namespace quelt::appserver {
namespace {

using testing::SessionsRoot;

// Runs the question record on local session storage, with the clock held at 50 so that filled-in
// times are known. The first test sends answers in a fixed sequence and checks each status and the
// stored text, then adds the tool result to the transcript to see the question disappear. The
// second follows removal by ID, batch and session, together with the claims. Question builds a
// record with one option, "red", and by default no response token.
durablePendingAskUser Question(std::string call_id, int64_t created_at, std::string token = "") {
  durablePendingAskUser q;
  q.CallID = std::move(call_id);
  q.SessionID = "s1";
  q.OpID = "op1";
  q.ToolCallID = "tc_" + q.CallID;
  protocol::AskUserQuestion question;
  question.Question = "Which colour?";
  question.Options.push_back({});
  question.Options.back().Label = "red";
  q.Questions = {question};
  q.ResponseToken = std::move(token);
  q.CreatedAt = created_at;
  return q;
}

class DurableQuestionsTest : public ::testing::Test {
 protected:
  // Gives the stored text itself, so that a step which should change nothing can be checked byte
  // for byte.
  std::string Raw() {
    return session::ReadRecord(Background(), filepath::Join(folder_, "pending_ask_users.json"))
        .value();
  }
  // Members are initialized in this order: the store needs the root and the clock, and the folder
  // comes from the root.
  SessionsRoot root_;
  FakeClock clock_{Time::UnixMilli(50)};
  InteractionStore store_{{}, root_.root(), &clock_};
  std::string folder_ = root_.folder("s1");
  std::string token_ = std::string(64, 'a');
};

TEST_F(DurableQuestionsTest, AnswerCommitStatuses) {
  ASSERT_TRUE(
      store_.insertDurablePendingAskUser(folder_, Question("askuser_1", 0, token_)).value());
  ASSERT_TRUE(store_.insertDurablePendingAskUser(folder_, Question("askuser_2", 0)).value());
  durablePendingAskUser cancelled = Question("askuser_3", 0, token_);
  // Insertion accepts a record that is already cancelled, which provides the tombstone for the 404
  // step.
  cancelled.CancelledAt = 7;
  ASSERT_TRUE(store_.insertDurablePendingAskUser(folder_, cancelled).value());
  const std::map<std::string, std::string> red = {{"Which colour?", "red"}};
  const std::map<std::string, std::string> blue = {{"Which colour?", "blue"}};
  // The steps share one store and depend on their order: the first 200 stores the answer, the next
  // is its replay through a blank session ID, and only then can a different answer give 409.
  struct Step {
    std::string session, call, token;
    std::map<std::string, std::string> answers;
    int status;
    bool replayed;
  } steps[] = {
      {"s1", "askuser_1", "", red, 403, false},
      {"s1", "askuser_1", token_ + "a", red, 403, false},
      {"s1", "askuser_2", token_, red, 403, false},  // stored without a token
      {"s1", "askuser_3", token_, red, 404, false},
      {"s1", "askuser_9", token_, red, 404, false},
      {"../up", "askuser_1", token_, red, 404, false},
      {"s1", "askuser_1", token_, red, 200, false},
      {"  ", "askuser_1", token_, red, 200, true},
      {"s1", "askuser_1", token_, blue, 409, false},
      {"s1", "askuser_1", token_, {{"Which colour?", "red"}, {"x", "y"}}, 409, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.call + " " + std::to_string(s.status));
    const std::string before = Raw();
    askUserCommitResult out = store_.submitDurableAskUserAnswerForSession(
        root_.root(), s.session, s.call, s.token, s.answers);
    EXPECT_EQ(out.status, s.status);
    EXPECT_EQ(out.replayed, s.replayed);
    if (s.status == 200) {
      EXPECT_EQ(out.record.Answers, red);
      EXPECT_EQ(out.record.AnsweredAt, 50);
      EXPECT_NE(out.record.ResultContent.find("red"), std::string::npos);
    }
    // Only the first accepted answer may change the record; refusals and the replay must leave the
    // text as it was.
    if (s.status != 200 || s.replayed) {
      EXPECT_EQ(Raw(), before);
    }
  }
  EXPECT_TRUE(store_.durableAskUserAnswerPersisted(folder_, "askuser_1"));
  // Answered questions leave the listing, but still count as pending.
  std::vector<durablePendingAskUser> listed =
      store_.listDurablePendingAskUsersWithPrefix(root_.root(), "s");
  // Of three questions, the first is answered and the third cancelled, so one remains to be
  // listed.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].CallID, "askuser_2");
  EXPECT_TRUE(store_.hasDurablePendingAskUsersForSession(folder_));

  // Once the ask_user result is in the transcript, the answer is no longer taken.
  ASSERT_FALSE(session::appendStoredMessage(Background(), filepath::Join(folder_, "messages.jsonl"),
                                            testing::ToolResult("tc_askuser_1"))
                   .err());
  // The token and answers that were accepted as a replay above now give 404, because the
  // transcript is checked before either of them.
  EXPECT_EQ(
      store_.submitDurableAskUserAnswerForSession(root_.root(), "s1", "askuser_1", token_, red)
          .status,
      404);
  // The lookup prunes askuser_1 before searching, while askuser_2 has no result yet and is still
  // found.
  EXPECT_FALSE(store_.findDurablePendingAskUser(root_.root(), "askuser_1").found);
  EXPECT_TRUE(store_.findDurablePendingAskUser(root_.root(), "askuser_2").found);
}

TEST_F(DurableQuestionsTest, RemovalOrderAndClaims) {
  for (std::string id : {"q_b", "q_a", "q_c"}) {
    ASSERT_TRUE(store_.insertDurablePendingAskUser(folder_, Question(id, 5)).value());
  }
  std::vector<durablePendingAskUser> got = store_.loadDurablePendingAskUsers(folder_).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].CallID, "q_b");  // equal times keep insertion order
  EXPECT_EQ(got[2].CallID, "q_c");

  // After this, q_a is a tombstone, q_c belongs to batch B and q_b stays plain, one record for
  // each removal rule.
  got[1].CancelledAt = 3;
  got[2].BatchID = "B";
  {
    MutexLock lock(durableAskUserMu);
    ASSERT_FALSE(store_.writeDurablePendingAskUsers(folder_, got));
  }
  EXPECT_TRUE(tryClaimDurableAskUser("q_a"));
  EXPECT_FALSE(tryClaimDurableAskUser("q_a"));
  EXPECT_FALSE(tryClaimDurableAskUser(""));
  ASSERT_FALSE(store_.removeDurablePendingAskUser(folder_, "q_a"));  // a tombstone stays
  // The record stayed but the claim did not: removal releases it even for a tombstone.
  EXPECT_FALSE(durableAskUserClaimed("q_a"));
  EXPECT_EQ(store_.loadDurablePendingAskUsers(folder_)->size(), 3u);
  EXPECT_EQ(store_.durablePendingAskUsersForBatch(folder_, "B").size(), 1u);
  ASSERT_FALSE(store_.removeDurablePendingAskUsersForBatch(folder_, "B"));
  // The batch removal took only q_c and left q_b and the cancelled q_a.
  EXPECT_EQ(store_.loadDurablePendingAskUsers(folder_)->size(), 2u);
  ASSERT_FALSE(store_.markDurableAskUserResolved(folder_, "q_b", "no answer"));
  got = store_.loadDurablePendingAskUsers(folder_).value();
  EXPECT_EQ(got[0].ResultContent, "no answer");
  // Closing with a result text marks the question as answered without inventing answers.
  EXPECT_TRUE(got[0].Answers.empty());
  markDurableAskUserClaimed("q_b");
  ASSERT_FALSE(store_.removeDurablePendingAskUsersForSession(folder_));
  // Clearing the session removes the q_a tombstone as well, which the two narrower removals had
  // kept.
  EXPECT_TRUE(store_.loadDurablePendingAskUsers(folder_)->empty());
  EXPECT_FALSE(durableAskUserClaimed("q_b"));
  EXPECT_FALSE(store_.hasDurablePendingAskUsersForSession(folder_));
}

}  // namespace
}  // namespace quelt::appserver
