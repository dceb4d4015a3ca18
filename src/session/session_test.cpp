/*
 * Drives sessions through a Manager over each test's own data folder and checks what the current
 * view, the archive, the metadata and the stored records hold afterwards. Persistence is checked
 * by opening a second Manager, or a Session built directly, on the same folder, so the answer
 * comes from storage and not from the first object's memory. Storage failures are produced from
 * outside, by renaming sessions.db or deleting rows through a separate connection. An Error
 * converts to true when it holds a failure, so ASSERT_FALSE around a call means that the call must
 * succeed.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "base/regexp.h"
#include "base/time.h"
#include "fileops/fileops.h"
#include "session/errors.h"
#include "session/manager.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::Contents;
using testing::DataDir;
using testing::Line;
using testing::Msg;
using testing::QueryInt;

class SessionMessagesTest : public ::testing::Test {
 protected:
  // Tests that need a second object for the same conversation build it by hand from the folder s1
  // and the key web_s1, which must match this channel and id.
  std::shared_ptr<Session> Get(std::string_view id) { return manager_->Get(ctx_, "web", id); }

  Context ctx_ = Background();
  DataDir data_;
  // Must stay declared after data_: the initializer reads data_.root(), and members are destroyed
  // in reverse order, so the Manager goes before the folder object.
  std::unique_ptr<Manager> manager_ = NewManager(data_.root());
};

TEST_F(SessionMessagesTest, AppendedMessagesSurviveARestart) {
  std::shared_ptr<Session> s = Get("s1");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "one")));
  ASSERT_FALSE(s->Append(ctx_, Msg("assistant", "two")));
  EXPECT_EQ(Contents(s->GetMessages(ctx_)), (std::vector<std::string>{"one", "two"}));

  std::unique_ptr<Manager> restarted = NewManager(data_.root());
  std::shared_ptr<Session> again = restarted->Get(ctx_, "web", "s1");
  // Without a distinct object the checks below could pass from memory alone, since the first
  // Manager and its session are still alive.
  EXPECT_NE(again.get(), s.get());
  EXPECT_EQ(Contents(again->GetMessages(ctx_)), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Contents(again->ArchivedMessages(ctx_)), (std::vector<std::string>{"one", "two"}));
  // Each append touches the metadata; the user message also projects its activity.
  EXPECT_EQ(again->Metadata().Revision, 3u);
}

TEST_F(SessionMessagesTest, AppendFillsTimestampAndActivityIDs) {
  std::shared_ptr<Session> s = Get("s1");
  const int64_t before = Time::Now().UnixMilli();
  provider::Message client = Msg("user", "a");
  // The raw value is JSON, so the inner quotes make this a string, which is carried over as
  // message:c-42. The bare 42 further down is a number; it is not used as an id, and that message
  // gets 32 generated hex digits instead.
  client.Metadata["client_message_id"] = json::RawMessage("\"c-42\"");
  provider::Message numeric = Msg("user", "b");
  numeric.Metadata["client_message_id"] = json::RawMessage("42");
  ASSERT_FALSE(s->Append(ctx_, client));
  ASSERT_FALSE(s->Append(ctx_, numeric));
  ASSERT_FALSE(s->Append(ctx_, Msg("assistant", "c", 77)));
  std::vector<provider::Message> got = s->GetMessages(ctx_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ActivityID, "message:c-42");
  EXPECT_TRUE(Regexp::MustCompile("^message:[0-9a-f]{32}$").MatchString(got[1].ActivityID))
      << got[1].ActivityID;
  EXPECT_EQ(got[2].ActivityID, "");
  EXPECT_GE(got[0].Timestamp, before);
  EXPECT_EQ(got[2].Timestamp, 77);
  // UpdatedAt follows the timestamp of the last appended message even when that moves it back: the
  // two user messages were stamped with the current time, yet it ends at 77.
  EXPECT_EQ(s->Metadata().UpdatedAt, 77);
}

TEST_F(SessionMessagesTest, AppendCountsTwiceTheStoredSize) {
  std::shared_ptr<Session> s = Get("s1");
  // Loads the history first, so the difference measured below comes from the append alone.
  ASSERT_FALSE(s->EnsureHistory(ctx_));
  const int64_t before = s->HistoryBytes();
  // The timestamp and ActivityID are preset so that Append has neither to fill in; otherwise the
  // stored line would be longer than Line(m).
  provider::Message m = Msg("user", "twelve bytes", 5);
  m.ActivityID = "a";
  ASSERT_FALSE(s->Append(ctx_, m));
  // The message sits in both views, hence the factor 2, and the newline ending Line(m) is not
  // counted: a line of 101 bytes would add 200.
  EXPECT_EQ(s->HistoryBytes() - before, 2 * static_cast<int64_t>(Line(m).size() - 1));
}

TEST_F(SessionMessagesTest, CompactOnlyFolderGetsItsArchiveWrittenOnce) {
  ASSERT_FALSE(MkdirAll(data_.Path("s1"), 0755));
  ASSERT_FALSE(WriteFile(data_.Path("s1/messages.compact.jsonl"),
                         Line(Msg("user", "a")) + "garbage\n" + Line(Msg("assistant", "b"))));
  std::shared_ptr<Session> s = Get("s1");
  // This read triggers the load, which builds the missing archive from the compact record. The
  // undecodable line is dropped, so it does not reach the new messages.jsonl either.
  EXPECT_EQ(Contents(s->ArchivedMessages(ctx_)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadRecord(ctx_, data_.Path("s1/messages.jsonl")).value(),
            Line(Msg("user", "a")) + Line(Msg("assistant", "b")));

  Session orphan(data_.Path("missing"), "web_missing");
  EXPECT_TRUE(Is(orphan.EnsureHistory(ctx_), errSessionFolderUnavailable));
}

TEST_F(SessionMessagesTest, FailedLoadBlocksReplacementUntilReloaded) {
  ASSERT_FALSE(Get("s1")->Append(ctx_, Msg("user", "kept")));
  // A second object whose history is not loaded yet, reading while the database is away.
  Session s(data_.Path("s1"), "web_s1");
  ASSERT_FALSE(Rename(data_.Path("sessions.db"), data_.Path("away.db")));
  // GetMessages has no way to report an error, so an empty result does not prove that the
  // conversation is empty.
  EXPECT_TRUE(s.GetMessages(ctx_).empty());
  ASSERT_FALSE(Rename(data_.Path("away.db"), data_.Path("sessions.db")));
  // The failed load is remembered although the database is back. A replacement computed from that
  // empty view would otherwise overwrite history the caller never saw.
  EXPECT_EQ(s.ReplaceMessages(ctx_, {}).Message(),
            "session history failed to load earlier; reload it before replacing it");
  EXPECT_EQ(Contents(Get("s1")->GetMessages(ctx_)), std::vector<std::string>{"kept"});
  // A successful load lifts the block. The replacement then changes the current view only, and the
  // archive keeps the original message.
  ASSERT_FALSE(s.EnsureHistory(ctx_));
  EXPECT_FALSE(s.ReplaceMessages(ctx_, {Msg("system", "summary")}));
  EXPECT_EQ(Contents(s.GetMessages(ctx_)), std::vector<std::string>{"summary"});
  EXPECT_EQ(Contents(s.ArchivedMessages(ctx_)), std::vector<std::string>{"kept"});
}

TEST_F(SessionMessagesTest, ReplaceViewsChecksTheMetadataRevision) {
  std::shared_ptr<Session> s = Get("s1");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "a")));
  const uint64_t revision = s->Metadata().Revision;
  // The revision is compared before anything is written, so the empty views passed here do not
  // wipe the conversation.
  MetadataResult stale = s->ReplaceMessageViewsIfRevision(ctx_, revision - 1, {}, {}, nullptr);
  EXPECT_EQ(stale.Err, ErrMetadataConflict);
  EXPECT_EQ(Contents(s->GetMessages(ctx_)), std::vector<std::string>{"a"});

  MetadataResult ok = s->ReplaceMessageViewsIfRevision(ctx_, revision, {Msg("user", "b")},
                                                       {Msg("user", "a"), Msg("user", "b")},
                                                       [](SessionMetadata* md) {
                                                         md->Title = "edited";
                                                         return Error();
                                                       });
  ASSERT_FALSE(ok.Err) << ok.Err.Message();
  EXPECT_EQ(ok.Metadata.Title, "edited");
  // One call raises the revision by two, so the base for a next call must come from the returned
  // metadata, not from adding one.
  EXPECT_EQ(ok.Metadata.Revision, revision + 2);
  EXPECT_EQ(Contents(s->GetMessages(ctx_)), std::vector<std::string>{"b"});
  EXPECT_EQ(Contents(s->ArchivedMessages(ctx_)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SessionMessagesTest, RestoreOnlyIntoAnEmptyConversation) {
  std::shared_ptr<Session> s = Get("s1");
  Result<bool> restored = s->RestoreMessagesIfEmpty(ctx_, {Msg("user", "r")});
  ASSERT_TRUE(restored.ok()) << restored.err().Message();
  EXPECT_TRUE(*restored);
  std::unique_ptr<Manager> other_manager = NewManager(data_.root());
  std::shared_ptr<Session> other = other_manager->Get(ctx_, "web", "s1");
  // A conversation that already has messages gives false, not an error, and its stored messages
  // stay.
  EXPECT_FALSE(other->RestoreMessagesIfEmpty(ctx_, {Msg("user", "x")}).value());
  EXPECT_EQ(Contents(other->GetMessages(ctx_)), std::vector<std::string>{"r"});
}

TEST_F(SessionMessagesTest, EmptyArchiveReadsAsTheCurrentView) {
  std::shared_ptr<Session> s = Get("s1");
  ASSERT_FALSE(s->ReplaceMessageViews(ctx_, {Msg("user", "a")}, {}));
  // ArchivedMessages falls back to the current view when the archive is empty, while
  // ReadMessageViews reports the archive as it is.
  EXPECT_EQ(Contents(s->ArchivedMessages(ctx_)), std::vector<std::string>{"a"});
  MessageViews views = s->ReadMessageViews(ctx_);
  ASSERT_FALSE(views.Err);
  EXPECT_TRUE(views.Archived.empty());
}

TEST_F(SessionMessagesTest, ClearKeepsTheProfileOnly) {
  manager_->SetAgentProfileResolver([] { return std::string("writer"); });
  std::shared_ptr<Session> s = Get("s1");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "a")));
  ASSERT_FALSE(s->UpdateMetadata(ctx_, "m1", [](SessionMetadata* md) {
                  md->Title = "t";
                  return Error();
                }).Err);
  // The nested folder makes sure that Clear removes the whole tree, not just an empty directory.
  ASSERT_FALSE(MkdirAll(filepath::Join(s->Dir(), "training-contexts/x"), 0755));
  ASSERT_FALSE(s->Clear(ctx_));
  EXPECT_TRUE(s->GetMessages(ctx_).empty());
  EXPECT_EQ(s->Metadata().AgentProfile, "writer");
  EXPECT_EQ(s->Metadata().Title, "");
  EXPECT_FALSE(s->MetadataMutationRevision("m1").has_value());
  EXPECT_FALSE(Lstat(filepath::Join(s->Dir(), "training-contexts")).ok());
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "after")));
  EXPECT_EQ(Contents(s->GetMessages(ctx_)), std::vector<std::string>{"after"});
}

TEST_F(SessionMessagesTest, DeletedElsewhereFencesTheSession) {
  std::shared_ptr<Session> s = Get("s1");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "a")));
  Result<std::unique_ptr<sqlite::DB>> other = sqlite::Open(data_.Path("sessions.db"));
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE((*other)->Exec(ctx_, "DELETE FROM sessions"));
  ASSERT_FALSE((*other)->Close());
  // The session learns of the deletion only when this write reaches storage. The write is refused
  // and the session is fenced.
  EXPECT_TRUE(Is(s->Append(ctx_, Msg("user", "b")), ErrSessionDeleted));
  EXPECT_EQ(Internals::fenced(*s), ErrSessionDeleted);
  // Reads still serve the loaded history, without the refused message.
  EXPECT_EQ(Contents(s->GetMessages(ctx_)), std::vector<std::string>{"a"});
  // A fenced session refuses full replacement too, which could otherwise bring a deleted
  // conversation back.
  EXPECT_TRUE(Is(s->ReplaceMessagesAndArchive(ctx_, {}), ErrSessionDeleted));
}

TEST_F(SessionMessagesTest, MessagesRecordsAreReadLineByLine) {
  // A folder that is not imported keeps its records as plain files.
  ASSERT_FALSE(MkdirAll(data_.Path("old"), 0755));
  const std::string path = data_.Path("old/messages.jsonl");
  ASSERT_FALSE(WriteFile(path, Line(Msg("user", "a")) + "not json\n  \n" +
                                   Line(Msg("assistant", "b")) + Line(Msg("user", "c"))));
  auto [all, read] = readMessagesJSONL(ctx_, path);
  EXPECT_TRUE(read);
  EXPECT_EQ(Contents(all), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> seen;
  auto [visited, err] = visitMessagesJSONL(ctx_, path, [&seen](provider::Message& m) {
    seen.push_back(m.Content);
    // True after "a" (1 < 2) and false after "b" (2 < 2), so "c" is never visited. Stopping early
    // still counts as a successful read.
    return seen.size() < 2;
  });
  EXPECT_TRUE(visited);
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  const std::string missing = data_.Path("old/messages.compact.jsonl");
  auto [none, found] = readMessagesJSONL(ctx_, missing);
  EXPECT_FALSE(found);
  EXPECT_TRUE(none.empty());
  auto [missing_read, missing_err] =
      visitMessagesJSONL(ctx_, missing, [](provider::Message&) { return true; });
  EXPECT_FALSE(missing_read);
  EXPECT_TRUE(fileops::FileMissing(missing_err)) << missing_err.Message();

  // An imported conversation's records come from sessions.db.
  std::shared_ptr<Session> s = Get("s1");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "x")));
  ASSERT_FALSE(s->Append(ctx_, Msg("assistant", "y")));
  auto [stored, stored_read] = readMessagesJSONL(ctx_, data_.Path("s1/messages.jsonl"));
  EXPECT_TRUE(stored_read);
  EXPECT_EQ(Contents(stored), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace quelt::session
