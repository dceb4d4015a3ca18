// Decisions on durable approvals, their statuses, and the progress stamps of a decided batch.
#include <gtest/gtest.h>

#include <thread>

#include "fileops/fileops.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/interactions_test_support.h"
#include "session/sqlite_store.h"

namespace quelt::appserver {
namespace {

using testing::FakeTenantStore;
using testing::SessionsRoot;

// Runs InteractionStore against a session folder under a temporary root and checks the status of
// each decision together with what reaches pending_approvals.json. MakeBatch creates the batch,
// the tests submit decisions with the call ids and tokens it returns, and Raw exposes the stored
// text so a refusal can be shown to have written nothing. The steps inside a test share one batch
// and depend on the state left by earlier steps, so their order matters. The last test follows a
// batch through its decisions, result stamps, claim, continuation and removal.
class ApprovalDecisionsTest : public ::testing::Test {
 protected:
  // A batch of three calls, two of which need approval; returns its approvals.
  std::vector<durablePendingApproval> MakeBatch(std::string batch_id = "B",
                                                std::string session = "s1") {
    // Only the fields common to the batch are filled in; the tool calls come from manifest_.
    durablePendingApproval t;
    t.SessionID = session;
    t.OpID = "op_" + batch_id;
    t.BatchID = batch_id;
    Result<durableApprovalBatch> batch =
        store_.ensureDurableApprovalBatch(root_.folder(session), manifest_, t);
    EXPECT_TRUE(batch.ok());
    return batch->Approvals;
  }
  std::string Raw() {
    return session::ReadRecord(Background(), filepath::Join(folder_, "pending_approvals.json"))
        .value();
  }

  // Members are initialised in declaration order, so root_ and clock_ have to stay above store_
  // and folder_, which use them.
  SessionsRoot root_;
  FakeClock clock_{Time::UnixMilli(100)};
  InteractionStore store_{{}, root_.root(), &clock_};
  std::string folder_ = root_.folder("s1");
  // Two entries need approval, so the batch has two approvals. tc3 needs none, yet its result
  // still counts before the continuation may start.
  std::vector<durableApprovalManifestEntry> manifest_ = {{"tc1", "exec", "{}", true},
                                                         {"tc2", "write_file", "{}", true},
                                                         {"tc3", "read_file", "{}", false}};
};

TEST_F(ApprovalDecisionsTest, SingleDecisionStatuses) {
  std::vector<durablePendingApproval> a = MakeBatch();
  const std::string& id0 = a[0].CallID;
  const std::string& id1 = a[1].CallID;
  // Rows run in order on one batch. Another approval's token and an empty token both give 403. The
  // first decision on id0 is not ready because id1 is still open, its repeat is idempotent, and
  // its reversal is a conflict. Deciding id1 then completes the batch. The last row has a valid
  // call and token, so its 404 comes from the session name alone.
  struct Step {
    std::string session, call, token;
    bool approved;
    int status;
    bool idempotent, ready;
  } steps[] = {
      {"s1", id0, a[1].ResponseToken, true, 403, false, false},
      {"s1", id0, "", true, 403, false, false},
      {"s1", "approval_nowhere", a[0].ResponseToken, true, 404, false, false},
      {"s1", id0, a[0].ResponseToken, true, 200, false, false},
      {"s1", id0, a[0].ResponseToken, true, 200, true, false},
      {"s1", id0, a[0].ResponseToken, false, 409, false, false},
      {"", id1, a[1].ResponseToken, false, 200, false, true},  // searched in every session
      {"../x", id1, a[1].ResponseToken, false, 404, false, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.call + " " + std::to_string(s.status));
    const std::string before = Raw();
    approvalDecisionOutcome out = store_.submitDurableApprovalDecisionForSession(
        root_.root(), s.session, s.call, s.token, s.approved);
    EXPECT_EQ(out.status, s.status);
    EXPECT_EQ(out.idempotent, s.idempotent);
    EXPECT_EQ(out.batchReady, s.ready);
    // Only a first accepted decision may change the record; refusals and repeats must leave it
    // identical.
    if (s.status != 200 || s.idempotent) {
      EXPECT_EQ(Raw(), before);
    }
    // The row with an empty session must report this folder too, which shows that the search found
    // s1.
    EXPECT_EQ(out.folder, s.status == 200 ? folder_ : "");
  }
  // An unreadable record elsewhere and the call id nowhere: 500.
  auto tenant = std::make_shared<FakeTenantStore>();
  InteractionStore bound(session::ControlFiles{tenant}, root_.root(), &clock_);
  // Truncated JSON in another session: the searched id might be in there, so the store cannot
  // honestly answer 404.
  tenant->records["s9/pending_approvals.json"] = "{";
  EXPECT_EQ(bound.submitDurableApprovalDecision(root_.root(), "approval_x", "t", true).status, 500);
}

TEST_F(ApprovalDecisionsTest, BatchDecisionStatuses) {
  std::vector<durablePendingApproval> a = MakeBatch();
  auto item = [](const durablePendingApproval& r) {
    return durableApprovalBatchDecision{r.CallID, r.ResponseToken};
  };
  // A batch decision has to cover both approvals; one of two is malformed.
  EXPECT_EQ(store_.submitDurableApprovalBatchDecision(root_.root(), "B", {item(a[0])}, true).status,
            400);
  // The batch id is not trimmed: a leading space makes the request malformed instead of matching
  // B.
  EXPECT_EQ(
      store_.submitDurableApprovalBatchDecision(root_.root(), " B", {item(a[0]), item(a[1])}, true)
          .status,
      400);
  // Two items match the expected count, but the same call twice leaves a[1] uncovered.
  EXPECT_EQ(
      store_.submitDurableApprovalBatchDecision(root_.root(), "B", {item(a[0]), item(a[0])}, true)
          .status,
      400);
  EXPECT_EQ(
      store_
          .submitDurableApprovalBatchDecision(root_.root(), "nope", {item(a[0]), item(a[1])}, true)
          .status,
      404);
  // The id of a[1] with the token of a[0]: one bad pair refuses the whole request.
  durableApprovalBatchDecision wrong = item(a[1]);
  wrong.ResponseToken = a[0].ResponseToken;
  EXPECT_EQ(store_.submitDurableApprovalBatchDecision(root_.root(), "B", {item(a[0]), wrong}, true)
                .status,
            403);
  // One decided the other way before: 409 and nothing written.
  ASSERT_EQ(store_
                .submitDurableApprovalDecisionForSession(root_.root(), "s1", a[0].CallID,
                                                         a[0].ResponseToken, false)
                .status,
            200);
  // The 200 just above also shows that the refused requests recorded nothing: had one stored true
  // for a[0], deciding it false would have been a 409.
  const std::string before = Raw();
  EXPECT_EQ(store_
                .submitDurableApprovalBatchDecisionForSession(root_.root(), "s1", "B", true,
                                                              {item(a[0]), item(a[1])})
                .status,
            409);
  EXPECT_EQ(Raw(), before);
  // a[0] is already false and a[1] is open, so this agrees with the earlier decision but still
  // writes one; that is why it is not idempotent. The repeat below finds both decided.
  approvalBatchDecisionOutcome out = store_.submitDurableApprovalBatchDecisionForSession(
      root_.root(), "s1", "B", false, {item(a[0]), item(a[1])});
  EXPECT_EQ(out.status, 200);
  EXPECT_FALSE(out.idempotent);
  out =
      store_.submitDurableApprovalBatchDecision(root_.root(), "B", {item(a[0]), item(a[1])}, false);
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(out.idempotent);
  ASSERT_EQ(out.batch.Approvals.size(), 2u);
  // Compared as an optional, so an approval with no decision cannot pass for a refused one.
  EXPECT_EQ(out.batch.Approvals[1].Decision, std::optional<bool>(false));
}

TEST_F(ApprovalDecisionsTest, ProgressClaimsAndRemoval) {
  std::vector<durablePendingApproval> a = MakeBatch();
  const durableApprovalBatchRef ref = durableApprovalRef(a[0]);
  // Progress can only be stamped on a decided approval, and likewise an undecided batch cannot be
  // claimed.
  EXPECT_EQ(store_.updateDurableApprovalTimestamp(folder_, a[0].CallID, "execution").Message(),
            "approval \"" + a[0].CallID + "\" has no decision");
  EXPECT_FALSE(store_.claimReadyDurableApprovalBatch(folder_, ref).claimed);
  for (const durablePendingApproval& r : a) {
    ASSERT_EQ(store_
                  .submitDurableApprovalDecisionForSession(root_.root(), "s1", r.CallID,
                                                           r.ResponseToken, true)
                  .status,
              200);
  }
  // Stamps are set once.
  ASSERT_FALSE(store_.updateDurableApprovalTimestamp(folder_, a[0].CallID, "result"));
  // A second stamp would now read 1100, so finding 100 below proves that the first one was kept.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(store_.updateDurableApprovalTimestamp(folder_, a[0].CallID, "result"));
  {
    const std::vector<durablePendingApproval> now =
        store_.loadDurablePendingApprovals(folder_).value();
    for (const durablePendingApproval& r : now) {
      // Zero means not stamped; a stamp on one approval must not spread to its sibling.
      EXPECT_EQ(r.ResultRecordedAt, r.CallID == a[0].CallID ? 100 : 0);
    }
  }
  EXPECT_EQ(store_.updateDurableApprovalTimestamp(folder_, a[0].CallID, "later").Message(),
            "unknown durable approval phase \"later\"");
  // Only a[0] has a result so far; a[1] and tc3 are still missing.
  EXPECT_EQ(store_.markDurableApprovalContinuationStarted(folder_, ref).Message(),
            "approval batch results are incomplete");

  // Two claimers: one wins. A scan meanwhile lists nothing and asks for one rescan.
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back(
        [&] { claimed += store_.claimReadyDurableApprovalBatch(folder_, ref).claimed; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_TRUE(durableApprovalBatchClaimed(folder_, ref));
  // The batch is decided and would be listed, but the claim hides it. The scan leaves a rescan
  // mark, which the first take consumes, so the second take finds none.
  EXPECT_TRUE(store_.scanReadyDurableApprovalBatches(root_.root()).value().empty());
  const std::string key = durableApprovalBatchClaimKey(folder_, ref);
  EXPECT_TRUE(takeApprovalRescan(key));
  EXPECT_FALSE(takeApprovalRescan(key));
  releaseDurableApprovalBatchClaim(folder_, ref);
  // After the release the scan lists the batch again. Listing does not claim it, as the successful
  // claim further down shows.
  EXPECT_EQ(store_.scanReadyDurableApprovalBatches(root_.root()).value().size(), 1u);

  // The call that needed no approval has its result only in the context view.
  ASSERT_FALSE(store_.updateDurableApprovalTimestamp(folder_, a[1].CallID, "result"));
  // tc3 has no approval record to stamp, so its result is looked up among the stored messages.
  ASSERT_FALSE(session::appendStoredMessage(Background(),
                                            filepath::Join(folder_, "messages.compact.jsonl"),
                                            testing::ToolResult("tc3"))
                   .err());
  ASSERT_FALSE(store_.markDurableApprovalContinuationStarted(folder_, ref));
  const std::vector<durablePendingApproval> started =
      store_.loadDurablePendingApprovals(folder_).value();
  for (const durablePendingApproval& r : started) {
    // The start at 100 ms plus the one second advanced above.
    EXPECT_EQ(r.ContinuationStartedAt, 1100);
  }
  ASSERT_TRUE(store_.claimReadyDurableApprovalBatch(folder_, ref).claimed);
  // Removing the batch also drops its claim, and since no other batch is in the record, the file
  // itself goes away.
  ASSERT_FALSE(store_.removeDurableApprovalBatch(folder_, ref));
  EXPECT_FALSE(durableApprovalBatchClaimed(folder_, ref));
  EXPECT_TRUE(fileops::FileMissing(
      session::ReadRecord(Background(), filepath::Join(folder_, "pending_approvals.json")).err()));
}

}  // namespace
}  // namespace quelt::appserver
