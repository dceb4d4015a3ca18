// Orphan approval batches in transcripts, their rehydration at start-up, and the transcript reads
// the continuation shares with it.
#include "frontend/appserver/approval_recovery.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/interactions_test_support.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {
namespace {

using testing::SessionsRoot;

// Checks how an approval batch left waiting at the end of a transcript is recognised, how it gets
// its durable records back at start-up, and when a late answer is turned away. The first test
// feeds hand-built message lists straight to the rules. The rehydration tests write transcript
// files, build a Server, whose construction runs the recovery, and read the stored records back.
// This builder makes the tool calls and the metadata manifest of a message from one list, so the
// two agree unless a test alters one of them. The expiry table at the end needs no files, just a
// record, a time and a token.
provider::Message BatchMessage(std::vector<tools::ApprovalBatchToolCall> manifest,
                               std::string batch = "b1", std::string op = "", int64_t at = 1234) {
  provider::Message m;
  m.Role = "assistant";
  m.Timestamp = at;
  for (const tools::ApprovalBatchToolCall& c : manifest) {
    m.ToolCalls.push_back({c.ToolCallID, "function", {c.ToolName, c.Arguments}});
  }
  m.Metadata["approval_batch_id"] = json::RawMessage(*json::Marshal(batch));
  if (!op.empty()) m.Metadata["approval_batch_op_id"] = json::RawMessage(*json::Marshal(op));
  m.Metadata["approval_batch_manifest"] = json::RawMessage(*json::Marshal(manifest));
  return m;
}

// One call needs approval and the other does not, which lets the tests tell a result that settles
// the batch from one that does not. The ask_user arguments must decode to at least one question,
// or rehydration would report an error.
const std::vector<tools::ApprovalBatchToolCall> kTwo = {
    {"tc_exec", "exec", "{\"command\":\"true\"}", true},
    {"tc_ask", "ask_user", R"({"questions":[{"question":"Q?","header":"H"}]})", false}};

TEST(OrphanApprovalBatchTest, TheRulesOfOneMessageList) {
  provider::Message user;
  user.Role = "user";
  provider::Message reply;
  reply.Role = "assistant";
  reply.Content = "answered";
  // The manifest in the metadata still says "true" while the tool call now says "false", so the
  // message no longer vouches for its own batch.
  provider::Message mismatched = BatchMessage(kTwo);
  mismatched.ToolCalls[0].Function.Arguments = "{\"command\":\"false\"}";
  std::vector<tools::ApprovalBatchToolCall> none_required = kTwo;
  none_required[0].ApprovalRequired = false;
  struct Case {
    std::string name;
    std::vector<provider::Message> messages;
    bool orphan;
  } cases[] = {
      {"waiting", {user, BatchMessage(kTwo)}, true},
      {"the approval-required call has a result",
       {BatchMessage(kTwo), testing::ToolResult("tc_exec")},
       false},
      {"only the other call has a result",
       {BatchMessage(kTwo), testing::ToolResult("tc_ask")},
       true},
      {"arguments differ", {mismatched}, false},
      {"nothing needs approval", {BatchMessage(none_required)}, false},
      {"a later reply", {BatchMessage(kTwo), reply}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [orphan, found] = orphanApprovalBatchFromMessages(c.messages);
    EXPECT_EQ(found, c.orphan);
    if (found) {
      EXPECT_EQ(orphan.BatchID, "b1");
      EXPECT_EQ(orphan.CreatedAt, 1234);
    }
  }
  EXPECT_TRUE(approvalBatchResolvedInMessages({BatchMessage(kTwo), reply}, "b1", kTwo));
  EXPECT_TRUE(approvalBatchResolvedInMessages({BatchMessage(kTwo), testing::ToolResult("tc_exec")},
                                              "b1", kTwo));
  // A result for ask_user does not settle the batch, because that call is not approval-required.
  EXPECT_FALSE(approvalBatchResolvedInMessages({BatchMessage(kTwo), testing::ToolResult("tc_ask")},
                                               "b1", kTwo));
  // A reply follows here too, but no message carries batch b2, and without that anchor nothing
  // counts as resolved.
  EXPECT_FALSE(approvalBatchResolvedInMessages({BatchMessage(kTwo), reply}, "b2", kTwo));
}

class ApprovalRehydrationTest : public ::testing::Test {
 protected:
  // Called several times for one folder, so it relies on MkdirAll accepting a directory that
  // already exists.
  void Append(std::string_view file, const provider::Message& m) {
    ASSERT_FALSE(MkdirAll(folder_, 0700));
    ASSERT_FALSE(
        session::appendStoredMessage(Background(), filepath::Join(folder_, file), m).err());
  }
  // A server without a start-up controller runs its start-up recovery while it is built.
  std::shared_ptr<Server> Start() {
    ServerOptions o;
    o.Mode = "desktop";
    return NewServer(nullptr, "", root_.root(), {o}).value();
  }
  std::vector<durablePendingApproval> Approvals(Server& s) {
    MutexLock lock(durableApprovalMu);
    return s.interactions().loadDurablePendingApprovals(folder_).value();
  }
  // Question records have their own mutex, separate from the one for approvals.
  std::vector<durablePendingAskUser> Questions(Server& s) {
    MutexLock lock(durableAskUserMu);
    return s.interactions().loadDurablePendingAskUsers(folder_).value();
  }

  // folder_ is computed from root_, so root_ has to be declared first.
  SessionsRoot root_;
  std::string folder_ = root_.folder("s1");
};

TEST_F(ApprovalRehydrationTest, AnOrphanBatchGetsItsRecordsOnce) {
  provider::Message user;
  user.Role = "user";
  user.Content = "go";
  // The batch appears in both the full and the compact transcript, yet it must give one set of
  // records, not two.
  for (std::string_view file : {"messages.jsonl", "messages.compact.jsonl"}) {
    Append(file, user);
    Append(file, BatchMessage(kTwo));
  }
  std::shared_ptr<Server> s = Start();
  std::vector<durablePendingApproval> approvals = Approvals(*s);
  // Only tc_exec needs approval; the ask_user call gets a question record instead of an approval
  // record.
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].ToolCallID, "tc_exec");
  // The message names no run, so the run id is built from the batch id: "approval_orphan_" plus
  // "b1".
  EXPECT_EQ(approvals[0].OpID, "approval_orphan_b1");
  EXPECT_EQ(approvals[0].BatchID, "b1");
  // The time is the transcript message's, not that of the restart, so the age of the approval
  // survives it.
  EXPECT_EQ(approvals[0].CreatedAt, 1234);
  EXPECT_FALSE(approvals[0].Decision.has_value());
  std::vector<durablePendingAskUser> questions = Questions(*s);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].ToolCallID, "tc_ask");
  EXPECT_EQ(questions[0].OpID, "approval_orphan_b1");
  EXPECT_EQ(questions[0].CallID.rfind("askuser_", 0), 0u);
  EXPECT_EQ(questions[0].CallID.size(), std::string("askuser_").size() + 32);
  ASSERT_EQ(questions[0].Questions.size(), 1u);
  EXPECT_EQ(questions[0].Questions[0].Question, "Q?");

  // The transcript reads of the continuation see the same batch.
  Result<builtApprovalBatch> built =
      buildDurableApprovalBatch(folder_, approvals, durableApprovalRef(approvals[0]));
  ASSERT_TRUE(built.ok());
  EXPECT_FALSE(s->scopedApprovalBatchHasToolResult(folder_, "tc_ask", built->batch));
  auto [answers, complete] = s->recoveredAskUserResultsForApprovalBatch(folder_, built->batch);
  EXPECT_FALSE(complete);  // the question is not answered yet
  // This server has no agent to resume with, so the continuation ends in an error instead of
  // running the calls.
  EXPECT_EQ(s->claimAndStartDurableApprovalBatch(folder_, built->batch.Ref).second.Message(),
            "approval batch recovery requires an agent");
  s.reset();

  // A second start writes nothing more.
  s = Start();
  // The approval is already stored under b1, and ensureOrphanAskUsers finds tc_ask among the
  // batch's questions and skips it.
  EXPECT_EQ(Approvals(*s).size(), 1u);
  EXPECT_EQ(Questions(*s).size(), 1u);
}

// The batch names run op_stopped, and a cancelled record of that run is stored before the server
// starts, so rehydration passes the session over.
TEST_F(ApprovalRehydrationTest, AStoppedRunsBatchIsLeftAlone) {
  Append("messages.jsonl", BatchMessage(kTwo, "b1", "op_stopped"));
  durablePendingApproval marker;
  // The marker has no batch id, so the match can be made on the run id alone.
  marker.CallID = "approval_00000000000000000000000000000000";
  marker.SessionID = "s1";
  marker.OpID = "op_stopped";
  marker.CancelledAt = 5;
  marker.CreatedAt = 5;
  {
    // The marker must be on disk before Start, because recovery runs while the server is built.
    // The block also releases the mutex, which that recovery takes itself and would otherwise wait
    // for.
    InteractionStore store(session::ControlFiles{}, root_.root(), &RealClock());
    MutexLock lock(durableApprovalMu);
    ASSERT_FALSE(store.writeDurablePendingApprovals(folder_, {marker}));
  }
  std::shared_ptr<Server> s = Start();
  std::vector<durablePendingApproval> approvals = Approvals(*s);
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].CallID, marker.CallID);
  EXPECT_TRUE(Questions(*s).empty());
  // The stopped run's cancellation seed describes the batch the transcript shows.
  std::optional<durablePendingApproval> seed =
      s->approvalCancellationSeedFromTranscript("s1", folder_);
  // The seed is read from the transcript alone, so the stored marker does not suppress it.
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->OpID, "op_stopped");
  EXPECT_EQ(seed->BatchID, "b1");
  EXPECT_EQ(seed->Manifest.size(), 2u);
}

}  // namespace
}  // namespace quelt::appserver

namespace quelt::appserver {
namespace {

// The limit is inclusive: asked at 1000, an approval still answers 200 at 300999 and has expired
// at 301000. From then on the token decides between 410 and 403.
TEST(ApprovalExpiryTest, OnlyAnUndecidedWebApprovalLapsesAfterFiveMinutes) {
  durablePendingApproval open;
  open.CreatedAt = 1000;
  open.ResponseToken = std::string(64, 'a');
  durablePendingApproval decided = open;
  decided.Decision = true;
  durablePendingApproval cancelled = open;
  cancelled.CancelledAt = 5;
  durablePendingApproval undated = open;
  // Counted from zero, the age would be 900000 ms, well past the limit; a missing creation time
  // must exempt the record instead.
  undated.CreatedAt = 0;
  durablePendingApproval tokenless = open;
  // Pairs an empty stored token with an empty given one, which must give 403 although the two
  // strings are equal.
  tokenless.ResponseToken.clear();
  const std::string right(64, 'a'), wrong(64, 'b');
  struct Case {
    std::string name;
    bool web;
    int64_t now;
    durablePendingApproval record;
    std::string token;
    int want;
  } cases[] = {
      {"299999 ms old", true, 1000 + 299999, open, right, 200},
      {"300000 ms old, its own token", true, 1000 + 300000, open, right, 410},
      {"expired, another token", true, 1000 + 300000, open, wrong, 403},
      {"expired, no token given", true, 1000 + 300000, open, "", 403},
      {"expired, stored without a token", true, 1000 + 300000, tokenless, "", 403},
      {"decided", true, 1000 + 900000, decided, right, 200},
      {"cancelled", true, 1000 + 900000, cancelled, right, 200},
      {"no creation time", true, 900000, undated, right, 200},
      {"desktop mode", false, 1000 + 900000, open, right, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expiredApprovalStatus(c.web, c.token, c.now, c.record), c.want);
  }
}

}  // namespace
}  // namespace quelt::appserver
