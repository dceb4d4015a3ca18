/*
 * Branches a stored session into a new one through the manager's fork call, then checks the
 * returned result, the branch read back by id, and the files left on disk. The fixture gives each
 * test its own data folder and manager, and Source builds the session "src" that Fork then cuts.
 * Refused forks are checked for what they leave behind as well as for their error. The goal rules
 * are tested on ForkedGoalMetadata alone, with no manager.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "session/listing.h"
#include "session/manager.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::Contents;
using testing::DataDir;
using testing::Msg;

class SessionForkTest : public ::testing::Test {
 protected:
  // Appends m0, m1 and so on, with even numbers from the user and odd ones from the assistant. An
  // empty title skips the metadata update, so the model stays unset too. The checks are EXPECT_*
  // because gtest's ASSERT_* macros cannot be used in a function that returns a value.
  std::shared_ptr<Session> Source(const std::string& title, int messages) {
    std::shared_ptr<Session> s = manager_->Get(ctx_, "web", "src");
    EXPECT_FALSE(Internals::fenced(*s));
    for (int i = 0; i < messages; ++i) {
      EXPECT_FALSE(s->Append(ctx_, Msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i))));
    }
    if (!title.empty()) {
      EXPECT_FALSE(s->UpdateMetadata(ctx_, "", [&](SessionMetadata* md) {
                      md->Title = title;
                      md->Model = "gpt";
                      return Error();
                    }).Err);
    }
    return s;
  }
  // The source is fixed to "src"; tests that need another source id call the manager directly.
  Result<ForkWebSessionResult> Fork(const std::string& id, ForkWebSessionOptions options) {
    return manager_->ForkWebSessionBeforeMessage(ctx_, "src", id, options);
  }

  Context ctx_ = Background();
  DataDir data_;
  // Built from data_.root(), so it must stay declared after data_. Members are destroyed in
  // reverse order, so the manager also goes before the folder it works in.
  std::unique_ptr<Manager> manager_ = NewManager(data_.root());
};

TEST_F(SessionForkTest, CutIndexDecidesWhatTheBranchKeeps) {
  std::shared_ptr<Session> src = Source("Plan", 3);
  // The current view is shorter than the transcript; the branch copies the transcript.
  ASSERT_FALSE(src->ReplaceMessages(ctx_, {Msg("user", "summary")}));

  // A cut at 0 keeps no messages, yet the title, the model and the link to the source still reach
  // the branch.
  Result<ForkWebSessionResult> none = Fork("b0", {.CutIndex = 0});
  ASSERT_TRUE(none.ok()) << none.err().Message();
  EXPECT_TRUE(none->Messages.empty());
  EXPECT_EQ(none->Session.ID, "b0");
  EXPECT_EQ(none->Session.Title, "分支 · Plan");
  EXPECT_EQ(none->Session.ForkedFromID, "src");
  EXPECT_EQ(none->Session.ForkRootID, "src");
  EXPECT_EQ(none->Session.Model, "gpt");

  // CutIndex counts the messages kept, so 3 keeps m0 to m2 and equals the whole transcript.
  // ForkedFromMessageIndex is recorded as given, and an explicit Title replaces the derived one.
  Result<ForkWebSessionResult> all =
      Fork("b3", {.CutIndex = 3, .ForkedFromMessageIndex = 2, .Title = "Mine"});
  ASSERT_TRUE(all.ok()) << all.err().Message();
  EXPECT_EQ(Contents(all->Messages), (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_EQ(all->Session.Title, "Mine");
  EXPECT_EQ(all->Session.ForkedFromMessageIndex, 2);
  std::shared_ptr<Session> branch = manager_->Get(ctx_, "web", "b3");
  EXPECT_EQ(Contents(branch->ArchivedMessages(ctx_)), (std::vector<std::string>{"m0", "m1", "m2"}));
  // The source's title is recorded even though the branch has its own, "Mine".
  EXPECT_EQ(branch->Metadata().ForkedFromTitle, "Plan");

  // A fork of the branch keeps the original root.
  Result<ForkWebSessionResult> nested =
      manager_->ForkWebSessionBeforeMessage(ctx_, "b3", "b3b", {.CutIndex = 1});
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->Session.ForkRootID, "src");

  struct Refusal {
    std::string source, target;
    ForkWebSessionOptions options;
    std::string want;
  };
  // With three archived messages, a cut of 4 is the first one too large, as 3 was accepted above.
  // The texts are compared whole, so rewording an error means changing this table.
  for (const Refusal& r : std::vector<Refusal>{
           {"src", "b4", {.CutIndex = 4}, "message cut index 4 is beyond the 3 archived messages"},
           {"src", "b5", {.CutIndex = -1}, "invalid message cut index -1"},
           {"src", "src", {}, "branch must use a distinct session id"},
           {"../x", "b6", {}, "invalid source session id"},
           {"src", ".b7", {}, "invalid new session id"},
           {"src", "b8", {.ExpectedSourceRevision = 999}, "session metadata snapshot is stale"},
       }) {
    Result<ForkWebSessionResult> got =
        manager_->ForkWebSessionBeforeMessage(ctx_, r.source, r.target, r.options);
    ASSERT_FALSE(got.ok()) << r.want;
    EXPECT_EQ(got.err().Message(), r.want);
  }
  // Lstat does not follow links, so a leftover of any kind under this name would be found.
  EXPECT_FALSE(Lstat(data_.Path("b4")).ok());
  EXPECT_FALSE(
      manager_->ForkWebSessionBeforeMessage(ctx_, "nosuch", "b9", {.ExistingSource = true}).ok());
}

TEST_F(SessionForkTest, UntitledSourceWithoutMessages) {
  // With no title to build on, the branch gets a fixed title instead of a bare prefix.
  Source("", 0);
  Result<ForkWebSessionResult> got = Fork("b1", {});
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->Session.Title, "分支对话");
}

// A title that is not blank passes to the branch exactly as the source has it.
TEST_F(SessionForkTest, SourceTitleIsKeptAsItIs) {
  Source("  Plan  ", 1);
  ASSERT_TRUE(Fork("b1", {.CutIndex = 1}).ok());
  const SessionMetadata md = manager_->Get(ctx_, "web", "b1")->Metadata();
  EXPECT_EQ(md.ForkedFromTitle, "  Plan  ");
  // Three spaces follow the dot: one belongs to the prefix and two to the source title.
  EXPECT_EQ(md.Title, "分支 ·   Plan  ");
}

TEST(SessionForkGoalTest, ForkedGoals) {
  EXPECT_EQ(ForkedGoalMetadata(std::nullopt, true), std::nullopt);
  struct Case {
    std::string status;
    bool pause;
    std::string want_status, want_origin, want_reason;
  };
  // Pausing changes only the active goal: it becomes "paused" with origin "system" and reason
  // "forked". A complete goal stays complete even when a pause is asked for, and an active one
  // stays active without it.
  for (const Case& c : std::vector<Case>{{"active", true, "paused", "system", "forked"},
                                         {"complete", true, "complete", "user", ""},
                                         {"active", false, "active", "user", ""}}) {
    GoalMetadata goal{.GoalID = "g1",
                      .Objective = "o",
                      .Status = c.status,
                      .Origin = "user",
                      .ContinueArmed = true};
    goal.RunSettings = GoalRunSettings{.Workspace = "/w", .Model = "m"};
    std::optional<GoalMetadata> got = ForkedGoalMetadata(goal, c.pause);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, c.want_status);
    EXPECT_EQ(got->Origin, c.want_origin);
    EXPECT_EQ(got->StopReason, c.want_reason);
    // The copy gets an id of its own, so the two goals can be told apart.
    EXPECT_NE(got->GoalID, "g1");
    EXPECT_EQ(got->GoalID.size(), 36u);
    // Disarmed in every case, also when the goal stays active.
    EXPECT_FALSE(got->ContinueArmed);
    // The workspace path belongs to the source, so it is emptied while the model setting is kept.
    EXPECT_EQ(got->RunSettings->Workspace, "");
    EXPECT_EQ(got->RunSettings->Model, "m");
  }
}

TEST_F(SessionForkTest, WorkspaceAndTrainingContextsAreCopied) {
  std::shared_ptr<Session> src = Source("Plan", 0);
  provider::Message answer = Msg("assistant", "a");
  answer.TrainingContextID = Sha256Hex("context");
  const std::string contexts = filepath::Join(src->Dir(), "training-contexts");
  ASSERT_FALSE(MkdirAll(contexts, 0755));
  // The context file is named after the id that the answer carries, which is how a message and its
  // context are matched.
  ASSERT_FALSE(WriteFile(filepath::Join(contexts, answer.TrainingContextID + ".json"), "{}"));
  ASSERT_FALSE(src->Append(ctx_, Msg("user", "q")));
  ASSERT_FALSE(src->Append(ctx_, answer));

  const std::string ws = src->WorkspacePath();
  ASSERT_FALSE(MkdirAll(filepath::Join(ws, "sub"), 0755));
  // The unusual mode 0750 shows that permissions are copied and not left at a default.
  ASSERT_FALSE(WriteFile(filepath::Join(ws, "sub/run.sh"), "echo hi", 0750));
  ASSERT_FALSE(Symlink("sub/run.sh", filepath::Join(ws, "link")));
  // Opening a FIFO to read blocks until a writer appears, so a copy that treated it as a plain
  // file would hang here. The branch must leave it out.
  ASSERT_EQ(::mkfifo(filepath::Join(ws, "pipe").c_str(), 0644), 0);

  // A cut of 2 keeps both the question and the answer, so the answer's context file has to come
  // along.
  Result<ForkWebSessionResult> got = Fork("b1", {.CutIndex = 2});
  ASSERT_TRUE(got.ok()) << got.err().Message();
  const std::string branch_ws = data_.Path("b1/workspace");
  EXPECT_EQ(*ReadFile(filepath::Join(branch_ws, "sub/run.sh")), "echo hi");
  EXPECT_EQ(Stat(filepath::Join(branch_ws, "sub/run.sh"))->Perm(), 0750u);
  // The link is copied as a link with its relative target, so in the branch it leads to the
  // branch's own script.
  EXPECT_EQ(*Readlink(filepath::Join(branch_ws, "link")), "sub/run.sh");
  EXPECT_FALSE(Lstat(filepath::Join(branch_ws, "pipe")).ok());
  EXPECT_EQ(*ReadFile(data_.Path("b1/training-contexts/" + answer.TrainingContextID + ".json")),
            "{}");
}

// A branch whose workspace would land on an existing folder is refused, and nothing of it is
// made: the fork never clears a folder it did not create.
TEST_F(SessionForkTest, ExistingTargetWorkspaceIsAConflictAndStaysUntouched) {
  std::shared_ptr<Session> src = Source("Plan", 2);
  const std::string projects = filepath::Join(data_.base(), "projects");
  const std::string source_ws = filepath::Join(projects, "src-ws");
  ASSERT_FALSE(MkdirAll(source_ws, 0755));
  ASSERT_FALSE(WriteFile(filepath::Join(source_ws, "notes.txt"), "source"));
  ASSERT_FALSE(src->UpdateMetadata(ctx_, "",
                                   [&](SessionMetadata* md) {
                                     md->Workspace = source_ws;
                                     return Error();
                                   })
                   .Err);
  // The branch's workspace is a sibling of the source's, named after the new id: projects/src-ws
  // gives projects/b1.
  const std::string taken = filepath::Join(projects, "b1");
  ASSERT_FALSE(MkdirAll(taken, 0755));
  ASSERT_FALSE(WriteFile(filepath::Join(taken, "precious.txt"), "keep me"));

  Result<ForkWebSessionResult> got = Fork("b1", {.CutIndex = 1});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.err(), ErrForkWorkspaceExists)) << got.err().Message();
  EXPECT_EQ(*ReadFile(filepath::Join(taken, "precious.txt")), "keep me");
  // No source file was mixed into the folder before the refusal.
  EXPECT_FALSE(Lstat(filepath::Join(taken, "notes.txt")).ok());
  EXPECT_FALSE(Lstat(data_.Path("b1")).ok());

  // The copy itself refuses an existing target too, and a free target gets the tree.
  EXPECT_TRUE(Is(copyWorkspace(source_ws, taken), ErrForkWorkspaceExists));
  // With the folder gone the same id can be used again, since the refused attempt left no session
  // behind.
  ASSERT_FALSE(RemoveAll(taken));
  Result<ForkWebSessionResult> ok = Fork("b1", {.CutIndex = 1});
  ASSERT_TRUE(ok.ok()) << ok.err().Message();
  EXPECT_EQ(manager_->Get(ctx_, "web", "b1")->Metadata().Workspace, taken);
  EXPECT_EQ(*ReadFile(filepath::Join(taken, "notes.txt")), "source");
  // A missing source is no error, even though the target exists again by now.
  EXPECT_FALSE(copyWorkspace(filepath::Join(projects, "missing"), taken));
}

}  // namespace
}  // namespace quelt::session
