/*
 * Drives SaveWorkflowDraft against a real session store and checks its revision rule, what it
 * keeps from the stored draft, and what a refused save leaves alone. A save names the revision it
 * was based on, 0 for the first one, and succeeds only if that is still the stored one. Node and
 * Draft build input that passes validation, so a test changes just the part it is about.
 */
#include <gtest/gtest.h>

#include "session/manager.h"
#include "session/session.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;

// Positions are optional, so a step without one differs from a step placed at 0.
protocol::WorkflowDraftNode Node(std::string key, std::optional<double> x = std::nullopt,
                                 std::optional<double> y = std::nullopt) {
  return {.Key = key, .Title = "Step " + key, .Tool = "tool", .Category = "prep", .X = x, .Y = y};
}

protocol::WorkflowDraft Draft(std::vector<protocol::WorkflowDraftNode> nodes,
                              std::vector<protocol::WorkflowDraftEdge> edges = {}) {
  return {.Name = "Flow", .Nodes = std::move(nodes), .Edges = std::move(edges)};
}

class WorkflowDraftTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> session() { return manager_->Get(ctx_, "web", "s1"); }
  Context ctx_ = Background();
  DataDir data_;
  std::unique_ptr<Manager> manager_ = NewManager(data_.root());
};

TEST_F(WorkflowDraftTest, RevisionsIdentityAndOriginAreKept) {
  protocol::WorkflowDraftSource origin{.ID = "w1", .Name = "Origin", .Kind = "user"};
  auto s = session();
  // With no draft stored, 0 is the one revision accepted, so 3 conflicts and nothing is written.
  auto stale = s->SaveWorkflowDraft(ctx_, "wf-a", 3, Draft({Node("a")}), origin);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.err(), ErrWorkflowDraftConflict));
  EXPECT_FALSE(s->Metadata().WorkflowDraft);

  auto first = s->SaveWorkflowDraft(ctx_, "wf-a", 0, Draft({Node("a")}), origin);
  ASSERT_TRUE(first.ok()) << first.err().Message();
  EXPECT_EQ(first->Revision, 1u);
  EXPECT_EQ(first->ID, "wf-a");
  EXPECT_TRUE(first->UpdatedAt.ends_with("Z"));

  protocol::WorkflowDraftSource other{.ID = "w2", .Name = "Other", .Kind = "preset"};
  // Based on revision 1, so the result is 2. The new id and origin are ignored: both stay as the
  // first save set them.
  auto second = s->SaveWorkflowDraft(ctx_, "wf-b", 1, Draft({Node("a"), Node("b")}), other);
  ASSERT_TRUE(second.ok()) << second.err().Message();
  EXPECT_EQ(second->Revision, 2u);
  EXPECT_EQ(second->ID, "wf-a");
  ASSERT_TRUE(second->Source);
  EXPECT_EQ(second->Source->ID, "w1");

  // The same revision again lost the race.
  auto lost = s->SaveWorkflowDraft(ctx_, "wf-c", 1, Draft({Node("a")}), std::nullopt);
  // The stored revision is now 2, so a save based on 1 is refused.
  EXPECT_TRUE(Is(lost.err(), ErrWorkflowDraftConflict));
  // Stored, not only answered: a fresh manager reads the same draft.
  auto reread = NewManager(data_.root())->Get(ctx_, "web", "s1")->Metadata().WorkflowDraft;
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Revision, 2u);
  EXPECT_EQ(reread->Draft.Nodes.size(), 2u);
}

TEST_F(WorkflowDraftTest, PositionsCarryOverOnlyWhenTheGraphIsUnchanged) {
  auto s = session();
  ASSERT_TRUE(s->SaveWorkflowDraft(ctx_, "wf", 0,
                                   Draft({Node("a", 10, 20), Node("b", 30, 40)}, {{"a", "b"}}),
                                   std::nullopt)
                  .ok());
  // Renamed steps, no positions, one step given only an X.
  auto renamed = Draft({Node("a"), Node("b", 5)}, {{"a", "b"}});
  renamed.Nodes[0].Title = "Renamed";
  // A title is not part of the comparison. Both drafts have two steps and the same edge, so "a"
  // gets its stored 10 and 20 back.
  auto r = s->SaveWorkflowDraft(ctx_, "wf", 1, renamed, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->Draft.Nodes[0].X, 10);
  EXPECT_EQ(r->Draft.Nodes[0].Y, 20);
  EXPECT_EQ(r->Draft.Nodes[1].X, 5);
  // One given coordinate makes the step count as placed, so the stored 40 is not mixed with the
  // new X of 5.
  EXPECT_FALSE(r->Draft.Nodes[1].Y);

  // An added step: only the positions given stay.
  auto grown = s->SaveWorkflowDraft(
      ctx_, "wf", 2, Draft({Node("a"), Node("b"), Node("c")}, {{"a", "b"}}), std::nullopt);
  ASSERT_TRUE(grown.ok()) << grown.err().Message();
  // The edges are the same, but three steps against two is enough to carry nothing over.
  EXPECT_FALSE(grown->Draft.Nodes[0].X);
}

TEST_F(WorkflowDraftTest, InvalidDraftChangesNothing) {
  auto s = session();
  ASSERT_TRUE(s->SaveWorkflowDraft(ctx_, "wf", 0, Draft({Node("a")}), std::nullopt).ok());
  // This is the revision of the whole session metadata, a different counter from the draft's own.
  const uint64_t before = s->Metadata().Revision;
  auto bad = Draft({Node("a")});
  bad.Name = "  ";
  // Revision 1 is the right one here, so the blank name alone causes the refusal. Validation runs
  // before the metadata update, which is why neither counter moves.
  auto r = s->SaveWorkflowDraft(ctx_, "wf", 1, bad, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), protocol::ValidateWorkflowDraft(bad).Message());
  EXPECT_EQ(s->Metadata().Revision, before);
  EXPECT_EQ(s->Metadata().WorkflowDraft->Revision, 1u);
}

}  // namespace
}  // namespace quelt::session
