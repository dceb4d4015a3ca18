/*
 * Tests the conversation list and deletion through a manager working on a data directory, and the
 * sort and preview helpers directly. Conversations are made by appending messages and setting
 * metadata, or by writing legacy files that the import refuses. The tests then compare what the
 * tolerant and the complete listing return. The deletion tests keep pointers to sessions after
 * removal, to see that late writes are turned away.
 */
#include "session/listing.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "fileops/fileops.h"
#include "session/errors.h"
#include "session/manager.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Msg;

class SessionListingTest : public testing::ManagerTest {
 protected:
  // Covers both modes. A failed listing marks the test as failed and gives an empty vector, so the
  // checks that follow can still run.
  std::vector<WebSession> List(bool complete = false) {
    Result<std::vector<WebSession>> rows =
        complete ? manager_->ReadWebSessions(ctx_) : manager_->LoadWebSessions(ctx_);
    EXPECT_TRUE(rows.ok()) << rows.err().Message();
    return rows.ok() ? *rows : std::vector<WebSession>{};
  }
  static std::vector<std::string> IDs(const std::vector<WebSession>& rows) {
    std::vector<std::string> ids;
    for (const WebSession& r : rows) ids.push_back(r.ID);
    return ids;
  }
};

TEST(SessionListingSortTest, NewestFirstThenByID) {
  auto row = [](std::string id, int64_t updated) {
    WebSession r;
    r.ID = std::move(id);
    r.UpdatedAt = updated;
    // The title is derived from the ID, so the joined text shows that a row was moved whole and
    // not just its ID.
    r.Title = "t" + r.ID;
    return r;
  };
  auto ids = [](const std::vector<WebSession>& rows) {
    std::vector<std::string> out;
    for (const WebSession& r : rows) out.push_back(r.ID + "/" + r.Title);
    return out;
  };
  // Already in order, which takes the early return in sortWebSessions.
  std::vector<WebSession> sorted = {row("b", 9), row("a", 5), row("c", 5)};
  sortWebSessions(sorted);
  EXPECT_EQ(ids(sorted), (std::vector<std::string>{"b/tb", "a/ta", "c/tc"}));
  // Out of order, so this goes through the index sort: the positions come out as 3, 2, 0, 1, and
  // the equal times of a and c are settled by ID.
  std::vector<WebSession> mixed = {row("c", 5), row("z", 1), row("a", 5), row("m", 7)};
  sortWebSessions(mixed);
  EXPECT_EQ(ids(mixed), (std::vector<std::string>{"m/tm", "a/ta", "c/tc", "z/tz"}));
  std::vector<WebSession> none;
  sortWebSessions(none);
  EXPECT_TRUE(none.empty());
}

TEST_F(SessionListingTest, OrderTitlesPreviewsAndUsage) {
  std::shared_ptr<Session> b = Get("b");
  // Blank text gives no preview, so the next user message supplies it, but it still counts as a
  // turn: b ends with 2.
  ASSERT_FALSE(b->Append(ctx_, Msg("user", "   ")));
  // A command with nothing after it is kept as the preview, while "/review  check this" below
  // loses its command.
  ASSERT_FALSE(b->Append(ctx_, Msg("user", "/deploy")));
  std::shared_ptr<Session> a = Get("a");
  ASSERT_FALSE(a->Append(ctx_, Msg("user", "/review  check this")));
  std::shared_ptr<Session> later = Get("later");
  ASSERT_FALSE(later->Append(ctx_, Msg("user", "hi")));
  // Times are set after the appends, so these values decide the order. Both a and b get 1000 and
  // are ordered by ID.
  SetMeta(b, [](SessionMetadata* md) { md->UpdatedAt = 1000; });
  SetMeta(a, [](SessionMetadata* md) {
    md->UpdatedAt = 1000;
    // This is the default title, which gives way to the preview in the list; "Kept" below is an
    // ordinary title and stays.
    md->Title = "新对话";
  });
  SetMeta(later, [](SessionMetadata* md) {
    md->UpdatedAt = 2000;
    md->Title = "Kept";
  });
  // Has neither messages nor a title, so it must be absent from the list.
  Get("empty");
  std::shared_ptr<Session> titled = Get("titled");
  SetMeta(titled, [](SessionMetadata* md) {
    md->UpdatedAt = 1;
    md->Title = "Only a title";
  });
  // The iterations add up to 10+20 input, 5+5 output, 15+25 total and 0+3 cache tokens, the same
  // as the turn total line. The expected 30, 10, 40 and 3 show that the two are not added
  // together, which would double them.
  ASSERT_FALSE(WriteFile(filepath::Join(a->Dir(), "usage.log"),
                         "[t] iter=1  prompt=10 completion=5 total=15 cache=0  |  cum_prompt=10\n"
                         "[t] iter=2  prompt=20 completion=5 total=25 cache=3  |  cum_prompt=30\n"
                         "turn total prompt=30 completion=10 total=40 cache=3\n"));

  std::vector<WebSession> rows = List();
  EXPECT_EQ(IDs(rows), (std::vector<std::string>{"later", "a", "b", "titled"}));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Title, "Kept");
  EXPECT_EQ(rows[1].Title, "check this");
  EXPECT_EQ(rows[1].Preview, "check this");
  EXPECT_EQ(rows[2].Preview, "/deploy");
  EXPECT_EQ(rows[2].TurnCount, 2);
  EXPECT_EQ(rows[3].Title, "Only a title");
  ASSERT_TRUE(rows[1].CumulativeUsage);
  EXPECT_EQ(
      *rows[1].CumulativeUsage,
      (UsageMetadata{.InputTokens = 30, .OutputTokens = 10, .TotalTokens = 40, .CacheTokens = 3}));
  // Without a usage log the value is absent, not a set of zeros.
  EXPECT_FALSE(rows[0].CumulativeUsage);

  // These answers must agree with the list above, which reaches them by another path.
  EXPECT_TRUE(manager_->WebSessionListed(ctx_, "a"));
  EXPECT_TRUE(manager_->WebSessionListed(ctx_, "titled"));
  EXPECT_FALSE(manager_->WebSessionListed(ctx_, "empty"));
  EXPECT_FALSE(manager_->WebSessionListed(ctx_, "missing"));
  // The folder exists, so it is the leading dot alone that keeps it out.
  ASSERT_FALSE(MkdirAll(data_.Path(".hidden"), 0755));
  EXPECT_FALSE(manager_->WebSessionListed(ctx_, ".hidden"));
  EXPECT_EQ(manager_->ListWebSessions(ctx_).size(), 4u);
}

TEST_F(SessionListingTest, FailedImportListsFromLegacyFilesOnlyInOrdinaryMode) {
  const std::string dir = data_.Path("legacy");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "messages.jsonl"),
                         testing::Line(Msg("user", "from the old files", 5))));
  // A title that is a number makes the import fail, while the message file stays readable.
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "metadata.json"), R"({"title":5})"));
  std::vector<WebSession> rows = List();
  ASSERT_EQ(IDs(rows), (std::vector<std::string>{"legacy"}));
  EXPECT_EQ(rows[0].Preview, "from the old files");
  // The metadata cannot be read, so the title comes from the preview.
  EXPECT_EQ(rows[0].Title, "from the old files");
  EXPECT_GT(rows[0].CreatedAt, 0);

  // The complete listing retries the import first; the file is unchanged, so it fails again and
  // the error names the session.
  Result<std::vector<WebSession>> complete = manager_->ReadWebSessions(ctx_);
  ASSERT_FALSE(complete.ok());
  EXPECT_NE(complete.err().Message().find("import session legacy"), std::string::npos)
      << complete.err().Message();

  // Repaired files are imported by the next complete listing.
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "metadata.json"), R"({"title":"Fixed"})"));
  rows = List(true);
  ASSERT_EQ(IDs(rows), (std::vector<std::string>{"legacy"}));
  EXPECT_EQ(rows[0].Title, "Fixed");
}

TEST_F(SessionListingTest, DeletionFencesRemovesAndReportsNotFoundTheSecondTime) {
  std::shared_ptr<Session> s = Get("gone");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "bye")));
  std::shared_ptr<Session> kept = Get("kept");
  ASSERT_FALSE(kept->Append(ctx_, Msg("user", "stay")));

  ASSERT_FALSE(manager_->DeleteWebSession(ctx_, "gone"));
  EXPECT_FALSE(Lstat(data_.Path("gone")).ok());
  // The test still holds the old session, and the fence makes its late append fail instead of
  // writing to a deleted conversation.
  EXPECT_TRUE(Is(s->Append(ctx_, Msg("user", "late")), ErrSessionDeleted));
  EXPECT_FALSE(manager_->IsLoaded("gone"));
  EXPECT_FALSE(manager_->GetExisting(ctx_, "web", "gone").ok());
  Result<StoreRef> store = openSQLite(ctx_, data_.root());
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(*(*store)->hasSession(ctx_, "gone"));
  // The folder is moved to .deleted before it is removed, so an empty .deleted shows that both
  // steps were done.
  Result<std::vector<DirEntry>> parked = ReadDir(data_.Path(".deleted"));
  EXPECT_TRUE(parked.ok() && parked->empty());
  EXPECT_EQ(IDs(List()), (std::vector<std::string>{"kept"}));

  // With folder and row gone, the deletion falls through to the web_ files, and the missing one
  // gives this error.
  Error again = manager_->DeleteWebSession(ctx_, "gone");
  EXPECT_TRUE(fileops::FileMissing(again)) << again.Message();
  // An ID that would lead out of its place is refused, and the checks below show that the session
  // it points at is untouched.
  EXPECT_TRUE(manager_->DeleteWebSession(ctx_, "../kept"));
  EXPECT_TRUE(Lstat(data_.Path("kept")).ok());
  EXPECT_EQ(kept->GetMessages(ctx_).size(), 1u);

  // A row whose folder is already gone is still deleted.
  ASSERT_FALSE(RemoveAll(data_.Path("kept")));
  // A new manager has not loaded the session, so the row in the database is all that is left to
  // delete.
  manager_ = NewManager(data_.root());
  ASSERT_FALSE(manager_->DeleteWebSession(ctx_, "kept"));
  EXPECT_FALSE(*(*store)->hasSession(ctx_, "kept"));
}

TEST_F(SessionListingTest, ForgetDeletedSessionFencesWithoutTouchingStorage) {
  std::shared_ptr<Session> s = Get("s1");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "u")));
  manager_->ForgetDeletedSession("s1");
  EXPECT_FALSE(manager_->IsLoaded("s1"));
  EXPECT_TRUE(Is(s->Append(ctx_, Msg("user", "late")), ErrSessionDeleted));
  // Loading the session again finds the one stored message: forgetting left the storage alone, and
  // the late append was not saved.
  EXPECT_EQ(Get("s1")->GetMessages(ctx_).size(), 1u);
}

// A complete listing names a failed import whose folder is no folder any more by the import's
// own error.
TEST_F(SessionListingTest, FailedImportWhoseFolderWentAwayFailsACompleteListing) {
  const std::string dir = data_.Path("legacy");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "metadata.json"), R"({"title":5})"));
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "messages.jsonl"), testing::Line(Msg("user", "x"))));
  EXPECT_EQ(IDs(List()), std::vector<std::string>{"legacy"});
  Result<std::vector<WebSession>> complete = manager_->ReadWebSessions(ctx_);
  ASSERT_FALSE(complete.ok());
  const std::string prefix = "import session legacy: ";
  ASSERT_TRUE(complete.err().Message().starts_with(prefix)) << complete.err().Message();
  // Keeps the import's own error text, so the check below can demand the same cause behind a
  // different opening.
  const std::string import_err = complete.err().Message().substr(prefix.size());

  // With a plain file in the folder's place the retry skips the entry, so the earlier import error
  // is still the one reported.
  ASSERT_FALSE(RemoveAll(dir));
  ASSERT_FALSE(WriteFile(dir, "now a file"));
  complete = manager_->ReadWebSessions(ctx_);
  ASSERT_FALSE(complete.ok());
  EXPECT_EQ(complete.err().Message(), "session legacy is unavailable: " + import_err);
  // The ordinary listing passes over the entry without a row and without an error.
  EXPECT_TRUE(List().empty());
}

TEST_F(SessionListingTest, PreviewReadsTheFirstUserText) {
  std::shared_ptr<Session> s = Get("p");
  // The assistant's text and the blank user message are both passed over, and the command is cut
  // from the third message.
  ASSERT_FALSE(s->Append(ctx_, Msg("assistant", "hi")));
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "  ")));
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "/plan  hello")));
  auto [text, err] = readSessionPreview(ctx_, data_.Path("p/messages.jsonl"));
  EXPECT_FALSE(err);
  EXPECT_EQ(text, "hello");

  // A missing record counts as an empty conversation, so no error is expected.
  auto [none, missing] = readSessionPreview(ctx_, data_.Path("nosuch/messages.jsonl"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(none, "");
  // A record that cannot be read gives its error, with the (empty) text found before it.
  ASSERT_FALSE(MkdirAll(data_.Path("broken/messages.jsonl"), 0755));
  // The path exists as a directory, so the failure to read it is not taken for a missing record.
  auto [partial, unreadable] = readSessionPreview(ctx_, data_.Path("broken/messages.jsonl"));
  EXPECT_TRUE(unreadable);
  EXPECT_EQ(partial, "");
}

}  // namespace
}  // namespace quelt::session
