// The run authority's two questions to the server: which run still waits for the user (from the
// durable records alone), and the tombstoning of a stopped run's interactions.
#include <gtest/gtest.h>

#include "agent/run/run_control_errors.h"
#include "frontend/appserver/approval_hook.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/interactions_test_support.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {
namespace {

using testing::SessionsRoot;

// Writes durable approvals and questions into the folder of session "s1" under a temporary root,
// then asks the server what they mean. Records flow from the two builders through Store to disk,
// and each check reads either the server's answer or the records loaded back. The server has no
// agent, so its answers come from those records and from in-memory claims and waits. The table of
// cases relies on each Store replacing the records of the one before.
durablePendingApproval Approval(std::string call, std::string op, std::optional<bool> decision) {
  durablePendingApproval a;
  a.CallID = std::move(call);
  a.SessionID = "s1";
  a.OpID = std::move(op);
  a.ToolCallID = "tc_" + a.CallID;
  a.ToolName = "exec";
  a.Args = "{}";
  a.Decision = decision;
  a.CreatedAt = 1;
  a.Model = "m1";
  return a;
}

// The flag becomes a timestamp: AnsweredAt is 5 for an answered question, and 0 marks one still
// open.
durablePendingAskUser Question(std::string call, std::string op, bool answered) {
  durablePendingAskUser q;
  q.CallID = std::move(call);
  q.SessionID = "s1";
  q.OpID = std::move(op);
  q.ToolCallID = "tc_" + q.CallID;
  q.AnsweredAt = answered ? 5 : 0;
  q.CreatedAt = 1;
  return q;
}

class RunInteractionRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.Mode = "desktop";
    server_ = NewServer(nullptr, "", root_.root(), {o}).value();
  }
  // The two locks are taken one after the other and never held together; the inner scope releases
  // the approval lock first. A failed ASSERT here leaves only Store, so the calling test carries
  // on with whatever was written.
  void Store(const std::vector<durablePendingApproval>& approvals,
             const std::vector<durablePendingAskUser>& questions) {
    {
      MutexLock lock(durableApprovalMu);
      ASSERT_FALSE(server_->interactions().writeDurablePendingApprovals(folder_, approvals));
    }
    MutexLock lock(durableAskUserMu);
    ASSERT_FALSE(server_->interactions().writeDurablePendingAskUsers(folder_, questions));
  }
  SessionsRoot root_;
  std::shared_ptr<Server> server_;
  // The initializer reads root_, so root_ has to stay declared above it. That order also destroys
  // the server before the root.
  std::string folder_ = root_.folder("s1");
};

TEST_F(RunInteractionRecoveryTest, LegacyResolution) {
  // Stored in the folder of "s1" while naming "s2", which must be refused as an ownership mismatch
  // rather than skipped.
  durablePendingApproval other_session = Approval("x", "op1", std::nullopt);
  other_session.SessionID = "s2";
  // A blank run id, not just an empty one, has to count as no identity.
  durablePendingApproval no_run = Approval("y", " ", std::nullopt);
  durablePendingApproval cancelled = Approval("z", "op9", std::nullopt);
  cancelled.CancelledAt = 3;
  // An empty want_err means success is expected; the wanted state and reason are compared only
  // then. An empty run_id asks for whichever single run the records point to.
  struct Case {
    std::string name;
    std::vector<durablePendingApproval> approvals;
    std::vector<durablePendingAskUser> questions;
    std::string run_id;
    std::string want_state, want_reason, want_err;
  } cases[] = {
      {"undecided approval",
       {Approval("a", "op1", std::nullopt)},
       {},
       "op1",
       "awaiting_approval",
       "awaiting_approval",
       ""},
      {"decided single", {Approval("a", "op1", true)}, {}, "", "paused", "awaiting_recovery", ""},
      {"waiting wins over paused",
       {Approval("a", "op1", true), Approval("b", "op1", std::nullopt)},
       {},
       "op1",
       "awaiting_approval",
       "awaiting_approval",
       ""},
      {"unanswered question",
       {},
       {Question("q", "op2", false)},
       "op2",
       "awaiting_ask_user",
       "awaiting_ask_user",
       ""},
      {"answered question",
       {},
       {Question("q", "op2", true)},
       "",
       "paused",
       "awaiting_recovery",
       ""},
      {"two runs",
       {Approval("a", "op1", std::nullopt)},
       {Question("q", "op2", false)},
       "op1",
       "",
       "",
       "multiple legacy pending runs require explicit maintenance"},
      {"another session", {other_session}, {}, "op1", "", "", "legacy approval ownership mismatch"},
      {"no run identity",
       {no_run},
       {},
       "",
       "",
       "",
       "legacy pending interaction has no verifiable run identity"},
      {"only tombstones", {cancelled}, {}, "op9", "", "", "run was not found"},
      {"other run asked",
       {Approval("a", "op1", std::nullopt)},
       {},
       "op7",
       "",
       "",
       "run was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.approvals, c.questions);
    Result<protocol::RunState> got = server_->resolveLegacyRun("s1", c.run_id);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(got->State, c.want_state);
    EXPECT_EQ(got->Reason, c.want_reason);
    EXPECT_EQ(got->SessionID, "s1");
  }
  Store({}, {});
  // The table compares message texts; this checks that the error also matches the sentinel callers
  // test for, here with no records left at all.
  EXPECT_TRUE(Is(server_->resolveLegacyRun("s1", "").err(), agent::ErrRunNotFound));
}

TEST_F(RunInteractionRecoveryTest, CancellationTombstonesTheRunOnly) {
  Store({Approval("a", "op1", std::nullopt), Approval("b", "op2", std::nullopt)},
        {Question("q1", "op1", true), Question("q2", "op2", false)});
  // Claims q1 so that the cancellation has something to release; the claim must be gone afterwards
  // although q1 was already answered.
  markDurableAskUserClaimed("q1");
  ASSERT_FALSE(server_->cancelRunArtifacts("s1", "op1"));
  ASSERT_FALSE(server_->cancelRunArtifacts("s1", "op1"));  // repeatable
  EXPECT_FALSE(durableAskUserClaimed("q1"));
  const std::vector<durablePendingApproval> approvals =
      server_->interactions().loadDurablePendingApprovals(folder_).value();
  for (const durablePendingApproval& a : approvals) {
    // Compares two booleans, so it fails both ways: when "a" of op1 lacks its tombstone, and when
    // "b" of op2 has gained one.
    EXPECT_EQ(a.CancelledAt != 0, a.OpID == "op1") << a.CallID;
  }
  const std::vector<durablePendingAskUser> questions =
      server_->interactions().loadDurablePendingAskUsers(folder_).value();
  for (const durablePendingAskUser& q : questions) {
    EXPECT_EQ(q.CancelledAt != 0, q.OpID == "op1") << q.CallID;
  }
  EXPECT_EQ(server_->cancelRunArtifacts("s1", "").Message(), "run id is required");
  // With op1 still counted this would be the error for multiple runs, so the answer shows that
  // tombstones are ignored. op2 has both an open approval and an open question, and the approval
  // decides the state.
  EXPECT_EQ(server_->resolveLegacyRun("s1", "op2")->State, "awaiting_approval");
}

TEST_F(RunInteractionRecoveryTest, ResidualWorkAndSubagentBatches) {
  durablePendingApproval sub = Approval("a", "op1", std::nullopt);
  sub.BatchID = "sub_batch";
  durablePendingAskUser sub_q = Question("q", "op1", false);
  sub_q.BatchID = "sub_batch";
  durablePendingApproval own = Approval("b", "op2", true);
  Store({sub, own}, {sub_q});
  EXPECT_EQ(server_->hasPendingRunInteractions("s1", "op1"), (std::pair<bool, Error>{true, {}}));
  EXPECT_TRUE(server_->hasPendingRunInteractions("s1", "op2").first);  // decided, not cancelled
  EXPECT_FALSE(server_->hasPendingRunInteractions("s1", "op3").first);
  EXPECT_FALSE(server_->hasPendingRunInteractions("../x", "op1").second.Message().empty());

  ASSERT_FALSE(server_->finishSubagentApprovals("s1", "op1", {"", "sub_batch"}));
  // Holds only if the approval and the question of the batch were both settled, since either one
  // alone would keep op1 pending.
  EXPECT_FALSE(server_->hasPendingRunInteractions("s1", "op1").first);
  EXPECT_TRUE(server_->hasPendingRunInteractions("s1", "op2").first);
  ASSERT_FALSE(server_->finishSubagentApprovals("s1", "op2", {}));  // nothing named: no change
  EXPECT_TRUE(server_->hasPendingRunInteractions("s1", "op2").first);

  // An in-memory wait of the run counts too.
  pendingApproval live;
  live.sessionID = "s1";
  live.opID = "op5";
  // No stored record names op5, so the positive answer can come only from memory. The entry is
  // registered through a free function, not through server_, so the test clears it itself.
  ASSERT_TRUE(registerPendingApproval("approval_live", live));
  EXPECT_TRUE(server_->hasPendingRunInteractions("s1", "op5").first);
  clearPendingApproval("approval_live");
  EXPECT_FALSE(server_->hasPendingRunInteractions("s1", "op5").first);
}

}  // namespace
}  // namespace quelt::appserver
