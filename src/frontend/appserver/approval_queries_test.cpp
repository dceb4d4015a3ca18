// Cancellation, pending checks, listings, tombstones and pruning of the approval records.
#include <gtest/gtest.h>

#include "frontend/appserver/interactions.h"
#include "frontend/appserver/interactions_test_support.h"

namespace quelt::appserver {
namespace {

using testing::FakeTenantStore;
using testing::SessionsRoot;

// Exercises InteractionStore's approval records over a test sessions root and a fake clock fixed
// at 777 ms, so a CancelledAt of 777 means the call under test did the stamping. A test writes a
// folder's records, runs the cancel, list, find, tombstone or prune call, and loads the records
// again to see what is left. Tests that need unreadable content or a transcript bind a second
// store to a FakeTenantStore and edit its maps directly. Writes and pruning run with
// durableApprovalMu held; the other store calls here are made without it.
durablePendingApproval Rec(std::string call_id, std::string op_id, int64_t created_at = 1) {
  durablePendingApproval r;
  r.CallID = std::move(call_id);
  r.SessionID = "s1";
  r.OpID = std::move(op_id);
  r.ToolCallID = "tc_" + r.CallID;
  r.ToolName = "exec";
  r.Args = "{}";
  r.CreatedAt = created_at;
  return r;
}

class ApprovalQueriesTest : public ::testing::Test {
 protected:
  // The write replaces the folder's whole list, so a second Store in a test discards what the
  // first left. It must run under durableApprovalMu, and a failed assertion here leaves this
  // helper but not the test that called it.
  void Store(std::string_view folder, const std::vector<durablePendingApproval>& records) {
    MutexLock lock(durableApprovalMu);
    ASSERT_FALSE(store_.writeDurablePendingApprovals(folder, records));
  }
  std::vector<durablePendingApproval> Load(std::string_view folder) {
    return store_.loadDurablePendingApprovals(folder).value();
  }

  // Members are initialised in declaration order: store_ takes the root and the clock's address,
  // and folder_ is derived from root_, so both must stay below them.
  SessionsRoot root_;
  FakeClock clock_{Time::UnixMilli(777)};
  InteractionStore store_{{}, root_.root(), &clock_};
  std::string folder_ = root_.folder("s1");
};

TEST_F(ApprovalQueriesTest, RunCancellation) {
  // No records: one marker for the run; again: nothing new.
  ASSERT_FALSE(store_.cancelDurablePendingApprovalsForRun(folder_, "op1", std::nullopt));
  ASSERT_FALSE(store_.cancelDurablePendingApprovalsForRun(folder_, "op1", std::nullopt));
  std::vector<durablePendingApproval> got = Load(folder_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].OpID, "op1");
  EXPECT_EQ(got[0].SessionID, "s1");
  EXPECT_EQ(got[0].CancelledAt, 777);
  // A run id of blanks counts as missing and is refused, rather than matching records whose OpID
  // is empty.
  EXPECT_EQ(store_.cancelDurablePendingApprovalsForRun(folder_, " ", std::nullopt).Message(),
            "run id is required");

  // Only the run's own records are stamped; a seed of a new batch is stored cancelled.
  Store(folder_, {Rec("a", "op2"), Rec("b", "op3")});
  // The seed has no CallID, so the store has to make one; the "approval_" prefix check below shows
  // that it did.
  durablePendingApproval seed = Rec("", "op2");
  seed.BatchID = "batch9";
  // Set so that the later empty-token check proves the token is stripped from a record stored
  // cancelled.
  seed.ResponseToken = "secret";
  // Only the second entry needs approval, so the stored record must take its tool call id and name
  // from "w", not from the first entry or from the seed's own "tc_" id.
  seed.Manifest = {{"r", "read_file", "{}", false}, {"w", "write_file", "{\"p\":1}", true}};
  ASSERT_FALSE(store_.cancelDurablePendingApprovalsForRun(folder_, "op2", seed));
  got = Load(folder_);
  ASSERT_EQ(got.size(), 3u);
  int stamped = 0;
  for (const durablePendingApproval& r : got) {
    if (r.OpID == "op3") {
      EXPECT_EQ(r.CancelledAt, 0);
    }
    if (r.CancelledAt) ++stamped;
    if (r.BatchID == "batch9") {
      EXPECT_EQ(r.ToolCallID, "w");
      EXPECT_EQ(r.ToolName, "write_file");
      EXPECT_TRUE(r.ResponseToken.empty());
      EXPECT_EQ(r.CallID.rfind("approval_", 0), 0u);
    }
  }
  // The two stamps are record "a" of op2 and the one added from the seed; "b" belongs to op3 and
  // keeps 0.
  EXPECT_EQ(stamped, 2);
  // A seed whose batch already has records adds nothing.
  ASSERT_FALSE(store_.cancelDurablePendingApprovalsForRun(folder_, "op2", seed));
  EXPECT_EQ(Load(folder_).size(), 3u);
  // A seed of another run is dropped.
  seed.BatchID = "batch10";
  // The batch id is new as well, so the duplicate-batch rule cannot be what drops this seed: the
  // mismatch between op5 and the cancelled op2 is.
  seed.OpID = "op5";
  ASSERT_FALSE(store_.cancelDurablePendingApprovalsForRun(folder_, "op2", seed));
  EXPECT_EQ(Load(folder_).size(), 3u);
}

TEST_F(ApprovalQueriesTest, UndecodableRecordsAndPendingCheck) {
  auto tenant = std::make_shared<FakeTenantStore>();
  InteractionStore bound(session::ControlFiles{tenant}, root_.root(), &clock_);
  const std::string key = "s1/pending_approvals.json";
  struct Case {
    std::vector<std::string> stopped;
    // Run ids are trimmed, repeats merged and empty ones dropped, so four entries give two
    // markers. With no stopped runs one marker with an empty OpID is still written.
    std::vector<std::string> want_ops;
  } cases[] = {{{"op1", " op2 ", "op1", ""}, {"op1", "op2"}}, {{}, {""}}};
  for (const Case& c : cases) {
    tenant->records[key] = "{broken";
    // Content that cannot be decoded counts as pending, so a damaged file is not mistaken for an
    // empty one.
    EXPECT_TRUE(bound.hasDurablePendingApprovalsForSession(folder_));
    // With an empty run id the call may replace unreadable content with cancelled markers, unlike
    // the run scope checked at the end of this test.
    ASSERT_FALSE(bound.cancelDurablePendingApprovalsScoped(folder_, "", std::nullopt, c.stopped));
    std::vector<durablePendingApproval> got = bound.loadDurablePendingApprovals(folder_).value();
    std::vector<std::string> ops;
    for (const durablePendingApproval& r : got) {
      ops.push_back(r.OpID);
      EXPECT_EQ(r.CancelledAt, 777);
      EXPECT_EQ(r.SessionID, "s1");
    }
    std::sort(ops.begin(), ops.end());
    EXPECT_EQ(ops, c.want_ops);
    // The markers are all cancelled, so nothing is pending any more.
    EXPECT_FALSE(bound.hasDurablePendingApprovalsForSession(folder_));
  }
  // A run scope does not replace what it cannot read.
  tenant->records[key] = "{broken";
  EXPECT_FALSE(bound.cancelDurablePendingApprovalsForRun(folder_, "op1", std::nullopt).ok());
  EXPECT_EQ(tenant->records[key], "{broken");
}

TEST_F(ApprovalQueriesTest, ListingFindAndTombstones) {
  // Stored out of time order and spread over two folders, so the expected x (1), b (2), c (3) can
  // come only from sorting the merged records by creation time.
  Store(folder_, {Rec("c", "op1", 3), Rec("x", "op1", 1)});
  std::vector<durablePendingApproval> other = {Rec("b", "op2", 2), Rec("dead", "op2", 0)};
  other[1].CancelledAt = 5;
  // A creation time inside the range of the others means that "dead" would show up in the listing
  // if its cancellation were not filtered out.
  other[1].CreatedAt = 1;
  Store(root_.folder("s2"), other);
  durablePendingApproval bio = Rec("bio", "op4", 4);
  bio.ToolName = "bio_cell_execute";
  durablePendingApproval bio_like = Rec("bio2", "op4", 4);
  // Differs from the real tool name by a suffix alone, so a prefix match in the tombstone pass
  // would fail the test.
  bio_like.ToolName = "bio_cell_execute_x";
  Store(root_.folder("t1"), {bio, bio_like});

  std::vector<std::string> ids;
  for (const durablePendingApproval& r :
       store_.listDurablePendingApprovalsWithPrefix(root_.root(), "s")) {
    ids.push_back(r.CallID);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "b", "c"}));
  // An empty prefix takes in all three folders: c, x, b, bio and bio2 make five, and the cancelled
  // "dead" is left out.
  EXPECT_EQ(store_.listDurablePendingApprovalsWithPrefix(root_.root(), "").size(), 5u);

  InteractionStore::foundApproval found = store_.findDurablePendingApproval(root_.root(), "b");
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.folder, root_.folder("s2"));
  EXPECT_FALSE(store_.findDurablePendingApproval(root_.root(), "dead").found);

  ASSERT_FALSE(store_.tombstoneDurableBioCellApprovals(root_.root()));
  std::vector<durablePendingApproval> t1 = Load(root_.folder("t1"));
  ASSERT_EQ(t1.size(), 2u);
  for (const durablePendingApproval& r : t1) {
    // Comparing two booleans checks both directions: the exact name must be stamped and the
    // similar one must not.
    EXPECT_EQ(r.CancelledAt != 0, r.ToolName == "bio_cell_execute") << r.ToolName;
  }
  // Listing, finding and tombstoning leave no process-wide claim on a record they passed over.
  EXPECT_FALSE(durableApprovalClaimed("x"));
}

// An empty batch_id leaves the metadata out, which makes a plain reply. The id is placed between
// quotes as raw JSON without escaping, so it must hold no quote or backslash.
provider::Message Assistant(std::string batch_id, std::vector<std::string> calls) {
  provider::Message m;
  m.Role = "assistant";
  for (const std::string& id : calls) {
    provider::ToolCall tc;
    tc.ID = id;
    tc.Type = "function";
    tc.Function.Name = "exec";
    tc.Function.Arguments = "{}";
    m.ToolCalls.push_back(tc);
  }
  if (!batch_id.empty()) m.Metadata["approval_batch_id"] = json::RawMessage{"\"" + batch_id + "\""};
  return m;
}

TEST_F(ApprovalQueriesTest, PruningFollowsTheTranscript) {
  auto Loaded = [this](const InteractionStore& s) {
    return s.loadDurablePendingApprovals(folder_).value();
  };
  auto tenant = std::make_shared<FakeTenantStore>();
  InteractionStore bound(session::ControlFiles{tenant}, root_.root(), &clock_);
  std::vector<durableApprovalManifestEntry> manifest = {{"tc_d1", "exec", "{}", true},
                                                        {"tc_d2", "exec", "{}", true}};
  std::vector<durablePendingApproval> records;
  for (std::string id : {"d1", "d2"}) {
    durablePendingApproval r = Rec(id, "op1");
    r.BatchID = "B";
    r.Manifest = manifest;
    // The decision is what separates these two from "q" below, which also belongs to a batch but
    // is undecided and so gets stamped.
    r.Decision = true;
    records.push_back(r);
  }
  durablePendingApproval question = Rec("q", "op2");
  question.BatchID = "Q";
  question.Manifest = {{"tc_q", "exec", "{}", true}};
  durablePendingApproval single = Rec("s", "op3");
  durablePendingApproval tomb = Rec("t", "op3");
  tomb.CancelledAt = 1;
  records.push_back(question);
  records.push_back(single);
  records.push_back(tomb);
  {
    MutexLock lock(durableApprovalMu);
    ASSERT_FALSE(bound.writeDurablePendingApprovals(folder_, records));
  }
  // Every record's tool call has a result here, so the different outcomes follow from batch,
  // decision and cancellation, not from a missing answer.
  tenant->transcripts["s1"] = {Assistant("B", {"tc_d1", "tc_d2"}), testing::ToolResult("tc_d1"),
                               testing::ToolResult("tc_d2"),       testing::ToolResult("tc_q"),
                               testing::ToolResult("tc_s"),        testing::ToolResult("tc_t")};
  {
    // The prune expects its caller to hold the mutex; the block ends the hold before the records
    // are read back.
    MutexLock lock(durableApprovalMu);
    ASSERT_FALSE(bound.pruneResolvedDurablePendingApprovalsLockedErr(folder_));
  }
  std::map<std::string, int64_t> left;
  for (const durablePendingApproval& r : Loaded(bound)) {
    left[r.CallID] = r.CancelledAt;
  }
  // The answered single leaves, the undecided batch question is stamped, the decided batch stays
  // until an assistant reply follows it, the tombstone stays.
  EXPECT_EQ(left, (std::map<std::string, int64_t>{{"d1", 0}, {"d2", 0}, {"q", 777}, {"t", 1}}));

  // A reply without calls or a batch is the assistant message that releases the decided batch, so
  // d1 and d2 go while both cancelled records stay.
  tenant->transcripts["s1"].push_back(Assistant("", {}));
  {
    MutexLock lock(durableApprovalMu);
    ASSERT_FALSE(bound.pruneResolvedDurablePendingApprovalsLockedErr(folder_));
  }
  // Without clearing, d1 and d2 would linger in the map from the first pass and hide whether they
  // were pruned.
  left.clear();
  for (const durablePendingApproval& r : Loaded(bound)) {
    left[r.CallID] = r.CancelledAt;
  }
  EXPECT_EQ(left, (std::map<std::string, int64_t>{{"q", 777}, {"t", 1}}));
}

}  // namespace
}  // namespace quelt::appserver
