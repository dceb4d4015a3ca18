/*
 * Runs metadata commits of a session through a Manager built on the fixture's data folder. An
 * update is a callback that edits a SessionMetadata; the commit around it settles the revision,
 * the mutation ID and other computed fields. The tests then compare the returned document, the
 * session's own copy or the stored JSON with those rules. Two of them replace the persist function
 * to imitate writes whose outcome is unknown, and two read the data back through a second Manager.
 */
#include "session/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "base/file.h"
#include "base/path.h"
#include "base/time.h"
#include "session/errors.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;

MetadataUpdate Set(std::function<void(SessionMetadata*)> fn) {
  return [fn = std::move(fn)](SessionMetadata* md) {
    fn(md);
    return Error();
  };
}

class SessionMetadataTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> Get(std::string_view id) { return manager_->Get(ctx_, "web", id); }
  // Goes through ReadRecord and not the file system, because the record sits in the database once
  // the session is imported. A failure comes back as its message in angle brackets, so one string
  // comparison also covers an absent record.
  std::string Stored(std::string_view id) {
    Result<std::string> r = ReadRecord(ctx_, data_.Path(std::string(id) + "/metadata.json"));
    return r.ok() ? *r : "<" + r.err().Message() + ">";
  }

  Context ctx_ = Background();
  // Declared before manager_, since members are initialised in this order and NewManager needs
  // data_.root(); on teardown the manager goes first.
  DataDir data_;
  std::unique_ptr<Manager> manager_ = NewManager(data_.root());
};

TEST_F(SessionMetadataTest, MutationIDsMakeCommitsIdempotent) {
  std::shared_ptr<Session> s = Get("s1");
  // With an empty mutation ID, an edit that changes nothing commits nothing and leaves no record.
  // The same no-op with the ID m1 below does commit, because the ID has to be recorded: revision 0
  // becomes 1.
  MetadataResult unchanged = s->UpdateMetadata(ctx_, "", Set([](SessionMetadata*) {}));
  ASSERT_FALSE(unchanged.Err);
  EXPECT_EQ(unchanged.Metadata.Revision, 0u);
  EXPECT_EQ(Stored("s1"), "<no such file or directory>");

  const int64_t before = Time::Now().UnixMilli();
  MetadataResult first = s->UpdateMetadata(ctx_, "m1", Set([](SessionMetadata*) {}));
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(first.Metadata.Revision, 1u);
  EXPECT_EQ(first.Metadata.MutationID, "m1");
  EXPECT_GE(first.Metadata.UpdatedAt, before);

  int calls = 0;
  // A repeated ID is recognised before the callback runs, so calls stays 0, the title is not
  // applied and the revision is still that of the first commit.
  MetadataResult replay = s->UpdateMetadata(ctx_, "m1", [&calls](SessionMetadata* md) {
    ++calls;
    md->Title = "again";
    return Error();
  });
  ASSERT_FALSE(replay.Err);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(replay.Metadata.Revision, 1u);
  ASSERT_FALSE(
      s->UpdateMetadata(ctx_, "m2", Set([](SessionMetadata* md) { md->Title = "t"; })).Err);
  // The table keeps the revision a mutation produced, not the latest one: m1 still maps to 1 after
  // m2 has moved the session to 2. An unknown ID yields no value instead of 0.
  EXPECT_EQ(s->MetadataMutationRevision("m1"), 1u);
  EXPECT_EQ(s->MetadataMutationRevision("m2"), 2u);
  EXPECT_FALSE(s->MetadataMutationRevision("m3").has_value());
}

TEST_F(SessionMetadataTest, MutationIDRules) {
  std::shared_ptr<Session> s = Get("s1");
  // 256 characters is the longest accepted ID; 257 is refused, and so are a leading space and a
  // trailing newline.
  EXPECT_FALSE(s->UpdateMetadata(ctx_, std::string(256, 'a'), Set([](SessionMetadata*) {})).Err);
  for (const std::string& bad : {std::string(257, 'a'), std::string(" x"), std::string("x\n")}) {
    EXPECT_EQ(s->UpdateMetadata(ctx_, bad, Set([](SessionMetadata*) {})).Err.Message(),
              "invalid metadata mutation ID");
  }
  EXPECT_EQ(s->UpdateMetadata(ctx_, "m", nullptr).Err.Message(), "metadata update is required");
  EXPECT_EQ(
      s->UpdateMetadata(ctx_, "m", [](SessionMetadata*) { return NewError("no"); }).Err.Message(),
      "no");
}

TEST_F(SessionMetadataTest, ProtectedFieldsAreComputed) {
  manager_->SetAgentProfileResolver([] { return std::string("writer"); });
  std::shared_ptr<Session> s = Get("s1");
  // The callback may write to computed fields, but the commit overrides them: Revision 40 becomes
  // 1, BindingRevision 40 goes back to 0 as nothing was bound, and the mutation ID is the empty
  // one of this call.
  MetadataResult r = s->UpdateMetadata(ctx_, "", Set([](SessionMetadata* md) {
                                         md->AgentProfile = "";
                                         md->Revision = 40;
                                         md->BindingRevision = 40;
                                         md->MutationID = "forged";
                                         md->UpdatedAt = 12345;
                                       }));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Metadata.AgentProfile, "writer");
  EXPECT_EQ(r.Metadata.Revision, 1u);
  EXPECT_EQ(r.Metadata.BindingRevision, 0u);
  EXPECT_EQ(r.Metadata.MutationID, "");
  EXPECT_EQ(r.Metadata.UpdatedAt, 12345);  // a new value set by the update stays
  EXPECT_EQ(r.Metadata.ActivityAt, r.Metadata.CreatedAt);
}

// The steps run on one session and build on each other, so their order matters and binding is the
// running total, not the increment. A new project ID, the Bound flag, a new remote and a changed
// device ID take it to 1, 2, 3 and 4. A project title or device name adds nothing, and neither
// does a project change while a remote is set.
TEST_F(SessionMetadataTest, BindingRevisionCountsBindingChanges) {
  std::shared_ptr<Session> s = Get("s1");
  struct Step {
    std::string name;
    std::function<void(SessionMetadata*)> change;
    uint64_t binding;
  };
  const std::vector<Step> steps = {
      {"project id",
       [](SessionMetadata* md) {
         md->Project = SessionProjectMetadata{{}, "p"};
       },
       1},
      {"project title", [](SessionMetadata* md) { md->Project->ProjectTitle = "T"; }, 1},
      {"bound", [](SessionMetadata* md) { md->Project->Bound = true; }, 2},
      {"remote", [](SessionMetadata* md) { md->Remote = RemoteSessionMetadata{}; }, 3},
      {"device name", [](SessionMetadata* md) { md->Remote->DeviceName = "laptop"; }, 3},
      {"device id", [](SessionMetadata* md) { md->Remote->DeviceID = "d"; }, 4},
      {"project under remote", [](SessionMetadata* md) { md->Project->ProjectID = "q"; }, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    MetadataResult r = s->UpdateMetadata(ctx_, "", Set(step.change));
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Metadata.BindingRevision, step.binding);
  }
}

TEST_F(SessionMetadataTest, CreationTimeFromTheLegacyTranscript) {
  ASSERT_FALSE(MkdirAll(data_.Path("old"), 0755));
  ASSERT_FALSE(WriteFile(data_.Path("old/messages.jsonl"), ""));
  // Both file times are set after the write, which would otherwise move them. 1600000000 s plus
  // 500000000 ns is 1600000000500 ms, so the half second shows that the creation time keeps its
  // millisecond part.
  const struct timespec t[2] = {{1600000000, 500000000}, {1600000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, data_.Path("old/messages.jsonl").c_str(), t, 0), 0);
  MetadataResult r = Get("old")->UpdateMetadata(ctx_, "m", Set([](SessionMetadata*) {}));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Metadata.CreatedAt, 1600000000500);
  EXPECT_EQ(r.Metadata.ActivityAt, 1600000000500);
}

TEST_F(SessionMetadataTest, StoredDocumentFormat) {
  std::shared_ptr<Session> s = Get("s1");
  // Commits b before a, so the expected table shows that its keys are sorted by ID and not by
  // commit order, with the revisions as values: b is 1 and a is 2.
  ASSERT_FALSE(s->UpdateMetadata(ctx_, "b", Set([](SessionMetadata* md) {
                                   md->Title = "T";
                                   md->CreatedAt = 1;
                                   md->UpdatedAt = 2;
                                   md->Goal = GoalMetadata{};
                                 }))
                   .Err);
  ASSERT_FALSE(
      s->UpdateMetadata(ctx_, "a", Set([](SessionMetadata* md) { md->UpdatedAt = 3; })).Err);
  // The comparison is on exact text, so member order, indentation and the final newline are part
  // of the stored format. activity_at is 1 because it follows the created_at set by the first
  // commit.
  EXPECT_EQ(Stored("s1"), R"({
  "activity_at": 1,
  "revision": 2,
  "mutation_id": "a",
  "title": "T",
  "created_at": 1,
  "updated_at": 3,
  "goal": {
    "objective": "",
    "status": ""
  },
  "metadata_mutations": {
    "a": 2,
    "b": 1
  }
}
)");
  // A new process reads the same document and table back.
  std::unique_ptr<Manager> again_manager = NewManager(data_.root());
  std::shared_ptr<Session> again = again_manager->Get(ctx_, "web", "s1");
  EXPECT_EQ(again->Metadata(), s->Metadata());
  EXPECT_EQ(again->MetadataMutationRevision("b"), 1u);
}

TEST_F(SessionMetadataTest, WorkflowDraftIsKeptWhole) {
  std::shared_ptr<Session> s = Get("s1");
  protocol::SessionWorkflowDraft draft;
  draft.ID = "wf-1";
  draft.Revision = 3;
  draft.Draft.Name = "Pipeline";
  draft.Source = protocol::WorkflowDraftSource{"src", "Name", "user", "me", "", 2};
  ASSERT_FALSE(
      s->UpdateMetadata(ctx_, "", Set([&](SessionMetadata* md) { md->WorkflowDraft = draft; }))
          .Err);
  SessionMetadata copy = s->Metadata();
  copy.WorkflowDraft->Draft.Name = "changed";  // a copy shares nothing with the session
  EXPECT_EQ(s->Metadata().WorkflowDraft, draft);
  std::unique_ptr<Manager> again_manager = NewManager(data_.root());
  std::shared_ptr<Session> again = again_manager->Get(ctx_, "web", "s1");
  EXPECT_EQ(again->Metadata().WorkflowDraft, draft);
}

TEST_F(SessionMetadataTest, UncertainWritesAreReportedAndConfirmedFirst) {
  std::shared_ptr<Session> s = Get("s1");
  int writes = 0;
  bool fail_next = true;
  const std::string path = data_.Path("s1/metadata.json");
  // A persist function returns whether the document took effect, and the error. The first call
  // does write and then reports a failed flush as applied but uncertain; later calls report what
  // WriteRecord returned.
  s->SetMetadataPersist([&](const std::string& p, const std::string& data) {
    ++writes;
    EXPECT_EQ(p, path);
    Error err = WriteRecord(Background(), p, data);
    if (fail_next) {
      fail_next = false;
      return std::make_pair(true,
                            MakeError<MetadataCommitUncertainError>(NewError("flush failed")));
    }
    return std::make_pair(!err, err);
  });
  MetadataResult r =
      s->UpdateMetadata(ctx_, "m1", Set([](SessionMetadata* md) { md->Title = "x"; }));
  ASSERT_NE(As<MetadataCommitUncertainError>(r.Err), nullptr);
  EXPECT_EQ(r.Err.Message(), "session metadata commit requires reconciliation: flush failed");
  EXPECT_EQ(r.Metadata.Title, "x");  // applied: visible
  EXPECT_EQ(s->Metadata().Revision, 1u);

  // The next commit rewrites the pending document first, then applies its own change.
  MetadataResult next =
      s->UpdateMetadata(ctx_, "m2", Set([](SessionMetadata* md) { md->Model = "m"; }));
  ASSERT_FALSE(next.Err) << next.Err.Message();
  // One write for m1, one that repeats the pending document and one for m2. The repeat raises no
  // revision, so m2 gets 2.
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(next.Metadata.Revision, 2u);
}

// A caller that gave up before the write leaves nothing uncertain: the read-back that tells
// whether a failed write landed is not the caller's to cancel.
TEST_F(SessionMetadataTest, ACancelledCallerLeavesTheSessionUsable) {
  std::shared_ptr<Session> s = Get("s1");
  auto [cancelled, cancel] = WithCancel(ctx_);
  // Cancelled before the first call, so the failure is a definite one: neither the update nor the
  // append may report it with the uncertain type, and both must work again with a live context.
  cancel();
  MetadataResult r =
      s->UpdateMetadata(cancelled, "m1", Set([](SessionMetadata* md) { md->Title = "x"; }));
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(As<MetadataCommitUncertainError>(r.Err), nullptr) << r.Err.Message();
  provider::Message msg;
  msg.Role = "user";
  msg.Content = "hello";
  Error appended = s->Append(cancelled, msg);
  ASSERT_TRUE(appended);
  EXPECT_EQ(As<MetadataCommitUncertainError>(appended), nullptr) << appended.Message();

  ASSERT_FALSE(s->Append(ctx_, msg));
  MetadataResult next =
      s->UpdateMetadata(ctx_, "m2", Set([](SessionMetadata* md) { md->Title = "y"; }));
  ASSERT_FALSE(next.Err) << next.Err.Message();
  EXPECT_EQ(next.Metadata.Title, "y");
}

TEST_F(SessionMetadataTest, UnappliedUncertainWriteBlocksCommitsUntilReload) {
  std::shared_ptr<Session> s = Get("s1");
  // False with an uncertain error means that the outcome is unknown and the session did not take
  // the document over, so the title stays empty and later commits get this same error.
  s->SetMetadataPersist([](const std::string&, const std::string&) {
    return std::make_pair(false, MakeError<MetadataCommitUncertainError>(NewError("lost")));
  });
  MetadataResult r =
      s->UpdateMetadata(ctx_, "m1", Set([](SessionMetadata* md) { md->Title = "x"; }));
  EXPECT_NE(As<MetadataCommitUncertainError>(r.Err), nullptr);
  EXPECT_EQ(r.Metadata.Title, "");
  EXPECT_EQ(s->UpdateMetadata(ctx_, "m2", Set([](SessionMetadata*) {})).Err, r.Err);
  s->SetMetadataPersist(nullptr);
  // The reload reads what the store holds, and that lifts the block. m1 left no trace there, so m2
  // becomes revision 1.
  ASSERT_FALSE(s->ReloadMetadata(ctx_));
  EXPECT_FALSE(
      s->UpdateMetadata(ctx_, "m2", Set([](SessionMetadata* md) { md->Title = "y"; })).Err);
  EXPECT_EQ(s->Metadata().Revision, 1u);
}

TEST_F(SessionMetadataTest, UsageModelAndWholeDocumentChecks) {
  std::shared_ptr<Session> s = Get("s1");
  ASSERT_FALSE(
      s->UpdateMetadata(ctx_, "", Set([](SessionMetadata* md) { md->Model = " gpt "; })).Err);
  UsageMetadata usage;
  usage.TotalTokens = 7;
  // A count for a model other than the session's is refused and leaves the usage unset. Blanks
  // around the name do not matter: " gpt " matches "gpt".
  EXPECT_EQ(s->SetUsageForModel(ctx_, "other", usage), ErrUsageModelChanged);
  EXPECT_FALSE(s->Usage().has_value());
  ASSERT_FALSE(s->SetUsageForModel(ctx_, "gpt", usage));
  EXPECT_EQ(s->Usage()->TotalTokens, 7);

  SessionMetadata copy = s->Metadata();
  copy.Title = "whole";
  SessionMetadata stale = copy;
  // A whole-document write needs the session's current revision, which keeps it from overwriting a
  // newer commit. The subtraction cannot wrap, as the first commit already made the revision at
  // least 1.
  stale.Revision -= 1;
  EXPECT_EQ(s->SetMetadata(ctx_, stale), ErrMetadataConflict);
  ASSERT_FALSE(s->SetMetadata(ctx_, copy));
  EXPECT_EQ(s->Metadata().Title, "whole");
}

TEST_F(SessionMetadataTest, ReloadRefusesOlderAndBrokenRecords) {
  std::shared_ptr<Session> s = Get("s1");
  const std::string path = data_.Path("s1/metadata.json");
  ASSERT_FALSE(s->UpdateMetadata(ctx_, "a", Set([](SessionMetadata*) {})).Err);
  ASSERT_FALSE(s->UpdateMetadata(ctx_, "b", Set([](SessionMetadata*) {})).Err);
  // Written straight to the store, past the session. That one is at revision 2 after a and b, so a
  // record with revision 1 is older and the reload refuses it.
  ASSERT_FALSE(WriteRecord(ctx_, path, R"({"revision":1})"));
  EXPECT_EQ(s->ReloadMetadata(ctx_), ErrMetadataConflict);
  // The largest unsigned 64-bit number still loads, but adding one would wrap to 0, so the next
  // commit has to fail instead.
  ASSERT_FALSE(WriteRecord(ctx_, path, R"({"revision":18446744073709551615})"));
  ASSERT_FALSE(s->ReloadMetadata(ctx_));
  EXPECT_EQ(s->UpdateMetadata(ctx_, "c", Set([](SessionMetadata*) {})).Err.Message(),
            "session metadata revision exhausted");
  // A legacy record that is not JSON is imported as it was and refused when loaded; commits
  // wait until it is readable.
  ASSERT_FALSE(MkdirAll(data_.Path("s2"), 0755));
  ASSERT_FALSE(WriteFile(data_.Path("s2/metadata.json"), "not json"));
  std::shared_ptr<Session> other = Get("s2");
  Error err = other->ReadMetadata(ctx_).Err;
  EXPECT_TRUE(err.Message().starts_with("decode session metadata: ")) << err.Message();
  EXPECT_EQ(other->UpdateMetadata(ctx_, "m", Set([](SessionMetadata*) {})).Err, err);
}

TEST_F(SessionMetadataTest, DeletedConversationFencesMetadataWrites) {
  std::shared_ptr<Session> s = Get("s1");
  // Deletes through the store, so the session object learns of it when its own write fails.
  // deleteSession marks the ID as deleted even when there was no row yet.
  StoreRef store = *openSQLite(ctx_, data_.root());
  ASSERT_FALSE(store->deleteSession(ctx_, "s1"));
  EXPECT_TRUE(
      Is(s->UpdateMetadata(ctx_, "m", Set([](SessionMetadata*) {})).Err, ErrSessionDeleted));
  EXPECT_EQ(Internals::fenced(*s), ErrSessionDeleted);
  EXPECT_EQ(s->Metadata().Revision, 0u);
}

}  // namespace
}  // namespace quelt::session
