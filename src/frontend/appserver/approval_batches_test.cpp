// Approval batches: creation from concurrent calls, reuse, cancellation, refusals and claim keys.
#include <gtest/gtest.h>

#include <thread>

#include "frontend/appserver/interactions.h"
#include "frontend/appserver/interactions_test_support.h"

namespace quelt::appserver {
namespace {

using testing::SessionsRoot;

// The fixed manifest has two calls that need approval and one, tc_read, that does not. A batch
// built from it therefore carries three manifest entries but only two approvals, and the counts 2
// and 3 in the tests below rest on that.
std::vector<durableApprovalManifestEntry> ThreeCalls() {
  return {{"tc_exec", "exec", R"({"command":"x"})", true},
          {"tc_write", "write_file", R"({"path":"a"})", true},
          {"tc_read", "read_file", R"({"path":"b"})", false}};
}

// Session, operation and batch ids are the same in each template, so calls that use it land in one
// batch. Only the tool call id varies, and it may stay empty.
durablePendingApproval Template(std::string tool_call_id = "") {
  durablePendingApproval t;
  t.SessionID = "s1";
  t.OpID = "op1";
  t.BatchID = "batch1";
  t.PermissionMode = "confirm";
  t.ToolCallID = std::move(tool_call_id);
  return t;
}

class ApprovalBatchesTest : public ::testing::Test {
 protected:
  // The declaration order matters: store_ is built from root_ and a pointer to clock_, so both
  // must come before it and outlive it.
  SessionsRoot root_;
  FakeClock clock_{Time::UnixMilli(1000)};
  InteractionStore store_{{}, root_.root(), &clock_};
  std::string folder_ = root_.folder("s1");
};

TEST_F(ApprovalBatchesTest, ConcurrentCallsCreateTheBatchOnce) {
  // Each slot starts as an error, so a thread that never stored its result fails the ok() check
  // below. The threads write to separate slots and need no lock for the vector.
  std::vector<Result<durableApprovalBatch>> results(3, NewError("unset"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([this, i, &results] {
      // The three threads pass the same manifest but a different tool call id. The third one names
      // tc_read, which needs no approval, and still gets the whole batch back.
      results[i] = store_.ensureDurableApprovalBatch(folder_, ThreeCalls(),
                                                     Template(ThreeCalls()[i].ToolCallID));
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<durablePendingApproval> stored = store_.loadDurablePendingApprovals(folder_).value();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].CreatedAt, stored[1].CreatedAt);
  // The stored list is ordered by CallID here, while the returned batch follows the manifest,
  // tc_exec before tc_write. The two orders need not agree.
  EXPECT_LT(stored[0].CallID, stored[1].CallID);
  for (const Result<durableApprovalBatch>& r : results) {
    ASSERT_TRUE(r.ok()) << r.err().Message();
    ASSERT_EQ(r->Approvals.size(), 2u);
    EXPECT_EQ(r->Approvals[0].ToolCallID, "tc_exec");
    EXPECT_EQ(r->Approvals[1].ToolCallID, "tc_write");
    // Equal ids in all three results show that the threads share one creation instead of each
    // making its own approvals.
    EXPECT_EQ(r->Approvals[0].CallID, results[0]->Approvals[0].CallID);
    EXPECT_EQ(r->Approvals[1].ResponseToken.size(), 64u);
    EXPECT_EQ(r->Approvals[0].CallID.size(), std::string("approval_").size() + 32);
  }

  // A repeat after a decision keeps it, with the ids and tokens.
  stored[0].Decision = true;
  stored[0].DecidedAt = 5;
  {
    // The write happens with durableApprovalMu held, and the block ends before the next store call
    // so that the mutex is free again.
    MutexLock lock(durableApprovalMu);
    // An Error converts to true on failure, so ASSERT_FALSE here means that the write succeeded.
    ASSERT_FALSE(store_.writeDurablePendingApprovals(folder_, stored));
  }
  Result<durableApprovalBatch> again =
      store_.ensureDurableApprovalBatch(folder_, ThreeCalls(), Template("tc_write"));
  ASSERT_TRUE(again.ok());
  // stored[0] may belong to either tool, because it is first by CallID and not by manifest
  // position. The matching approval has to be found by its id.
  const durablePendingApproval& decided =
      again->Approvals[0].CallID == stored[0].CallID ? again->Approvals[0] : again->Approvals[1];
  EXPECT_EQ(decided.Decision, std::optional<bool>(true));
  EXPECT_EQ(decided.ResponseToken, stored[0].ResponseToken);

  std::vector<durablePendingApproval> records = store_.loadDurablePendingApprovals(folder_).value();
  Result<builtApprovalBatch> built =
      buildDurableApprovalBatch(folder_, records, durableApprovalRef(records[0]));
  ASSERT_TRUE(built.ok());
  // One approval is decided and the other is not, so the batch is not ready.
  EXPECT_FALSE(built->ready);
  // A refusal counts as a decision as well: with both set to false the batch becomes ready.
  for (durablePendingApproval& r : records) r.Decision = false;
  EXPECT_TRUE(buildDurableApprovalBatch(folder_, records, durableApprovalRef(records[0]))->ready);
}

TEST_F(ApprovalBatchesTest, CancelledBatchCreatesNothing) {
  ASSERT_TRUE(store_.ensureDurableApprovalBatch(folder_, ThreeCalls(), Template()).ok());
  std::vector<durablePendingApproval> records = store_.loadDurablePendingApprovals(folder_).value();
  records[1].CancelledAt = 9;
  // Only the cancelled record is left on disk, so one cancelled member has to stand for the whole
  // batch.
  records.erase(records.begin());
  {
    MutexLock lock(durableApprovalMu);
    ASSERT_FALSE(store_.writeDurablePendingApprovals(folder_, records));
  }
  Result<durableApprovalBatch> batch =
      store_.ensureDurableApprovalBatch(folder_, ThreeCalls(), Template());
  ASSERT_TRUE(batch.ok());
  // The call succeeds with no approvals but still returns the full manifest, and the missing
  // approval is not created again.
  EXPECT_TRUE(batch->Approvals.empty());
  EXPECT_EQ(batch->Manifest, ThreeCalls());
  EXPECT_EQ(store_.loadDurablePendingApprovals(folder_)->size(), 1u);
}

TEST_F(ApprovalBatchesTest, StoredConflictsAreRefused) {
  // An empty want means that the call must succeed; otherwise it is the exact error message.
  struct Case {
    std::string name;
    std::function<void(durablePendingApproval&)> change;
    std::string want;
  } cases[] = {
      {"other session", [](durablePendingApproval& r) { r.SessionID = "s2"; },
       "approval batch \"batch1\" is associated with multiple sessions"},
      {"empty session", [](durablePendingApproval& r) { r.SessionID = ""; }, ""},
      {"other run", [](durablePendingApproval& r) { r.OpID = "op2"; },
       "approval batch \"batch1\" is associated with multiple operations"},
      {"changed args", [](durablePendingApproval& r) { r.Args = "{}"; },
       "approval batch \"batch1\" metadata changed for tool_call_id \"tc_exec\""},
      {"other manifest", [](durablePendingApproval& r) { r.Manifest.pop_back(); },
       "approval batch \"batch1\" has inconsistent manifests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record agrees with ThreeCalls and Template in every field compared here until change
    // alters one, so each refusal can be traced to that single change.
    durablePendingApproval r = Template("tc_exec");
    r.CallID = "approval_1";
    r.ToolName = "exec";
    r.Args = ThreeCalls()[0].Args;
    r.Manifest = ThreeCalls();
    r.CreatedAt = 1;
    c.change(r);
    {
      MutexLock lock(durableApprovalMu);
      ASSERT_FALSE(store_.writeDurablePendingApprovals(folder_, {r}));
    }
    Result<durableApprovalBatch> batch =
        store_.ensureDurableApprovalBatch(folder_, ThreeCalls(), Template());
    EXPECT_EQ(batch.ok() ? "" : batch.err().Message(), c.want);
    // A refusal must leave the one stored record as it was. The accepted case is exempt, since the
    // stored record covers only tc_exec and the batch may be completed.
    if (!c.want.empty()) {
      EXPECT_EQ(store_.loadDurablePendingApprovals(folder_)->size(), 1u);
    }
  }
  // This manifest is also invalid, yet with an empty folder the message names the directory: the
  // folder is checked before the manifest.
  std::vector<durableApprovalManifestEntry> none = {{"a", "read_file", "{}", false}};
  EXPECT_EQ(store_.ensureDurableApprovalBatch("", none, Template()).err().Message(),
            "approval batch requires a session directory");
  EXPECT_EQ(store_.ensureDurableApprovalBatch(folder_, none, Template()).err().Message(),
            "approval batch manifest has no approval-required tools");
}

TEST(ApprovalBatchReadTest, PartialLegacyAndClaimKeys) {
  durablePendingApproval first;
  first.CallID = "approval_a";
  first.SessionID = "s1";
  first.OpID = "op1";
  first.BatchID = "b1";
  first.ToolCallID = "tc_exec";
  first.ToolName = "exec";
  first.Args = R"({"command":"x"})";
  first.Manifest = ThreeCalls();
  // Only one of the two required approvals is present, so the batch comes back without approvals
  // and not ready, but with its three manifest entries and no error.
  Result<builtApprovalBatch> partial =
      buildDurableApprovalBatch("/s/s1", {first}, durableApprovalRef(first));
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(partial->batch.Approvals.empty());
  EXPECT_EQ(partial->batch.Manifest.size(), 3u);
  EXPECT_FALSE(partial->ready);

  durablePendingApproval lone;
  lone.CallID = "approval_z";
  lone.CreatedAt = 1;
  // These records have no BatchID. Those with the same OpID, op9, form one batch, while lone has
  // no OpID either and is a batch by itself.
  durablePendingApproval legacyB = lone, legacyA = lone;
  legacyB.CallID = "b";
  legacyB.OpID = "op9";
  legacyA.CallID = "a";
  legacyA.OpID = "op9";
  // The input order is b, approval_z, a. With equal creation times the group comes back ordered by
  // CallID, so a is first.
  std::vector<durablePendingApproval> records = {legacyB, lone, legacyA};
  Result<builtApprovalBatch> legacy =
      buildDurableApprovalBatch("/s/s1", records, durableApprovalRef(legacyA));
  ASSERT_EQ(legacy->batch.Approvals.size(), 2u);
  EXPECT_EQ(legacy->batch.Approvals[0].CallID, "a");
  Result<builtApprovalBatch> alone =
      buildDurableApprovalBatch("/s/s1", records, durableApprovalRef(lone));
  ASSERT_EQ(alone->batch.Approvals.size(), 1u);
  EXPECT_EQ(alone->batch.Approvals[0].CallID, "approval_z");

  using namespace std::string_literals;
  // The folder is cleaned, so /a/b/../s1 gives /a/s1, and a batch id takes precedence over the
  // operation id. The s suffix keeps the text after the embedded zero byte, which a plain C string
  // would cut off.
  EXPECT_EQ(durableApprovalBatchClaimKey("/a/b/../s1", {"any", "b1", "op1", ""}),
            "/a/s1\0batch:b1"s);
  EXPECT_EQ(durableApprovalBatchClaimKey("/a/s1", {"", "", "op1", ""}), "/a/s1\0legacy-op:op1"s);
  EXPECT_EQ(durableApprovalBatchClaimKey("/a/s1", {"x", "", "", "c"}), "/a/s1\0legacy-call:c"s);
}

}  // namespace
}  // namespace quelt::appserver
