/*
 * Checks who may commit a decision into a run and who may change its permission mode. Runs are
 * stored or admitted through the fixture, and a recording committer stands in for the hosting
 * server. A refusal is compared by its message; an accepted decision is compared with what the
 * committer received. The journal revision shows whether the lifecycle wrote anything, and the
 * events show what clients were told.
 */
#include <gtest/gtest.h>

#include "agent/testing/run_lifecycle_test_fixture.h"

namespace quelt::agent {
namespace {

using testing::StoredRun;

class RunInteractionsTest : public testing::RunLifecycleTest {
 protected:
  // Installs a committer that records what it was asked and answers with its call id.
  void InstallCommitter() {
    lifecycle->SetRunInteractionCommitter(
        [this](
            const protocol::OpCommitRunInteraction& op) -> Result<protocol::RunInteractionResult> {
          committed.push_back(op);
          // The replay flag is left unset here, so a true value in the final answer must come from
          // commitRunInteraction itself.
          protocol::RunInteractionResult result;
          result.StatusCode = 200;
          result.CallID = op.CallID;
          return result;
        },
        nullptr);
  }
  protocol::OpCommitRunInteraction Op(std::string run_id) {
    protocol::OpCommitRunInteraction op;
    op.ID = "op1";
    op.SessionID = "s1";
    op.RunID = std::move(run_id);
    op.Kind = "approval";
    op.CallID = "call_1";
    op.ReplayOnly = true;  // callers cannot set it
    return op;
  }

  // The operations as the committer received them, after the ids were trimmed and the replay flag
  // was decided.
  std::vector<protocol::OpCommitRunInteraction> committed;
};

// Besides the plain refusals, the rows show which check wins: a completed run is replayed but
// still needs a committer, and a run that is no longer current is refused even though its stored
// state is waiting.
TEST_F(RunInteractionsTest, CommitRefusalsAndReplays) {
  struct Case {
    std::string name;
    std::vector<StoredRun> stored;  // first is current
    std::string run_id;
    bool committer;
    std::string want_err;  // empty: the committer answered
    bool replay;
  };
  const Case cases[] = {
      {"blank run id",
       {{"r1", "awaiting_approval", ""}},
       " ",
       true,
       "RUN_ID_REQUIRED: explicit run_id is required",
       false},
      {"unknown run", {{"r1", "awaiting_approval", ""}}, "r9", true, "run was not found", false},
      {"stopping", {{"r1", "stopping", "x"}}, "r1", true, "run has already ended", false},
      {"cancelled", {{"r1", "cancelled", ""}}, "r1", true, "run has already ended", false},
      {"completed while the user answered", {{"r1", "completed", ""}}, "r1", true, "", true},
      {"completed without a store",
       {{"r1", "completed", ""}},
       "r1",
       false,
       "run interaction store is unavailable",
       false},
      {"no longer current",
       {{"r2", "awaiting_ask_user", ""}, {"r1", "awaiting_approval", ""}},
       "r1",
       true,
       "run has already ended",
       false},
      {"waiting, without a store",
       {{"r1", "awaiting_approval", ""}},
       "r1",
       false,
       "run interaction store is unavailable",
       false},
      {"waiting", {{"r1", "awaiting_approval", ""}}, " r1 ", true, "", false},
      {"paused for a question", {{"r1", "paused", "awaiting_ask_user"}}, "r1", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The list belongs to this class and the fixture's SetUp does not reset it, so calls from
    // earlier rows would break the size check.
    committed.clear();
    Store("s1", c.stored);
    Build();
    // The committer is kept by the lifecycle that Build has just made, so it must be installed
    // afterwards, for every row.
    if (c.committer) InstallCommitter();
    const uint64_t revision = Journal("s1").Revision;
    Result<protocol::RunInteractionResult> result = lifecycle->commitRunInteraction(Op(c.run_id));
    EXPECT_EQ(result.ok() ? "" : result.err().Message(), c.want_err);
    if (!c.want_err.empty()) continue;
    ASSERT_EQ(committed.size(), 1u);
    // The "waiting" row sends " r1 ", so this also shows that the committer gets the trimmed id.
    EXPECT_EQ(committed[0].RunID, "r1");
    EXPECT_EQ(committed[0].ReplayOnly, c.replay);
    // The operation always asks for a replay, so false in the waiting rows shows that the caller's
    // flag was dropped.
    EXPECT_EQ(result->ReplayOnly, c.replay);
    EXPECT_EQ(result->CallID, "call_1");
    EXPECT_LE(Journal("s1").Revision, revision) << "the agent commits nothing itself";
  }
}

TEST_F(RunInteractionsTest, BlockedRunRefusesDecisions) {
  Build();
  InstallCommitter();
  std::shared_ptr<inFlightTurn> owner = Admit("s1", "r1");
  // The same decision is sent twice, once with the blocking error and once without it, so that
  // error is the one difference between refusal and success.
  WithOwner(owner, [](inFlightTurn& o) { o.blockedErr = NewError("finish run: disk"); });
  lifecycle->dispatchRunInteraction(Op("r1"));
  WithOwner(owner, [](inFlightTurn& o) { o.blockedErr = Error(); });
  lifecycle->dispatchRunInteraction(Op("r1"));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"error:RUN_CONTROL_PERSIST_FAILED:finish run: disk",
                                               "run_interaction"}));
  // One call for two dispatches: the blocked decision was refused before it reached the committer.
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].SessionID, "s1");
}

TEST_F(RunInteractionsTest, PermissionUpdate) {
  struct Case {
    std::string session, run, mode, want;
    bool writes = false;
  };
  // The rows share one journal and their order matters: the first "readonly" row makes the change
  // that the second finds already in place. Modes must match exactly, so "Full" and " full" are
  // refused, and "../x" fails as a session id.
  const Case cases[] = {
      {"s1", "r1", "Full", "invalid permission mode"},
      {"s1", "r1", " full", "invalid permission mode"},
      {"s1", "", "full", "run was not found"},
      {"../x", "r1", "full", "run was not found"},
      {"s1", "r0", "full", "run was not found"},  // not the current run
      {"s1", "r1", "readonly", "", true},
      {"s1", "r1", "readonly", "", false},  // unchanged: nothing written, still announced
  };
  Store("s1", {{"r1", "awaiting_approval", ""}, {"r0", "completed", ""}});
  Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + "/" + c.run + "/" + c.mode);
    ClearEvents();
    const uint64_t revision = Journal("s1").Revision;
    Result<protocol::RunState> run =
        lifecycle->UpdateRunPermission(Background(), c.session, c.run, c.mode);
    EXPECT_EQ(run.ok() ? "" : run.err().Message(), c.want);
    if (!run.ok()) {
      // A refused change announces nothing; its error goes to the caller alone.
      EXPECT_TRUE(Kinds().empty());
      continue;
    }
    EXPECT_EQ(run->PermissionMode, "readonly");
    EXPECT_EQ(Stored("s1", "r1").PermissionMode, "readonly");
    EXPECT_EQ(Kinds(), std::vector<std::string>{"run_state:awaiting_approval:"});
    // The first "readonly" raises the revision by 1. The repeat leaves it alone, yet sends the
    // same event.
    EXPECT_EQ(Journal("s1").Revision, revision + (c.writes ? 1 : 0));
  }
  // A separate session supplies a current run that is already stopping: it is found, but its mode
  // can no longer be changed.
  Store("s2", {{"r1", "stopping", "x"}});
  EXPECT_EQ(lifecycle->UpdateRunPermission(Background(), "s2", "r1", "full").err().Message(),
            "run has already ended");
}

}  // namespace
}  // namespace quelt::agent
