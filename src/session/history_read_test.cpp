/*
 * Checks the read side of a Manager: display windows, history visits, transcript stamps, metadata
 * snapshots and token estimates. Each test has its own fixture with a data folder and a Manager on
 * its root, seeds a session through the Session calls or by writing files into the folder, and
 * then compares what the reads return. Where the stored state matters more than what is in memory,
 * a test queries the SQLite database directly or opens a second Manager on the same root.
 */
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "session/errors.h"
#include "session/manager.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Line;
using testing::Msg;
using testing::QueryInt;

// The visibility rule passed to every window read here: a hidden message takes no place in Offset,
// Limit or Total, but it can still appear as the Next of a visible one.
bool Shown(const provider::Message& m) { return m.Role != "tool"; }

std::vector<std::string> Contents(const DisplayMessageWindow& w) {
  std::vector<std::string> out;
  for (const DisplayMessage& d : w.Messages) out.push_back(d.Message.Content);
  return out;
}

// Without an offset the window is taken from the end of the history, and a limit of 0 returns
// everything.
protocol::MessageWindowRequest Request(std::optional<int64_t> offset, int64_t limit) {
  protocol::MessageWindowRequest r;
  r.Offset = offset;
  r.Limit = limit;
  return r;
}

class SessionHistoryReadTest : public ::testing::Test {
 protected:
  // A conversation of n visible messages "m0".. with a hidden tool message after each tenth.
  void Conversation(std::string_view id, int n) {
    // For n = 120 this stores 132 rows: 120 visible ones and 12 tool messages, the first of them
    // t9, right after m9.
    std::vector<provider::Message> messages;
    for (int i = 0; i < n; ++i) {
      messages.push_back(Msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
      if (i % 10 == 9) messages.push_back(Msg("tool", "t" + std::to_string(i)));
    }
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded,
    // here and in the tests below.
    ASSERT_FALSE(manager_->Get(ctx_, "web", id)->ReplaceMessagesAndArchive(ctx_, messages));
  }

  Context ctx_ = Background();
  DataDir data_;
  // Must stay below data_: members are built in declaration order and this initializer needs
  // data_.root().
  std::unique_ptr<Manager> manager_ = NewManager(data_.root());
};

TEST_F(SessionHistoryReadTest, WindowsPageThroughVisibleMessages) {
  Conversation("s1", 120);
  struct Case {
    std::string name;
    protocol::MessageWindowRequest request;
    std::string first, last;
    size_t count;
    int64_t offset;
    bool before, after;
  };
  // The newest page of 50 starts at 120 - 50 = 70. An offset of 200 is clamped to 120, which gives
  // an empty window that still has messages before it, and -5 is clamped to 0.
  const std::vector<Case> cases = {
      {"newest page", Request(std::nullopt, 50), "m70", "m119", 50, 70, true, false},
      {"explicit offset", Request(10, 5), "m10", "m14", 5, 10, true, true},
      {"past the end", Request(200, 10), "", "", 0, 120, true, false},
      {"everything", Request(std::nullopt, 0), "m0", "m119", 120, 0, false, false},
      {"negative offset", Request(-5, 3), "m0", "m2", 3, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DisplayMessageWindow> w = manager_->ReadDisplayWindow(ctx_, "s1", c.request, Shown);
    ASSERT_TRUE(w.ok()) << w.err().Message();
    ASSERT_EQ(w->Messages.size(), c.count);
    // The empty window has no first or last message, and front() or back() on an empty vector is
    // undefined.
    if (c.count > 0) {
      EXPECT_EQ(w->Messages.front().Message.Content, c.first);
      EXPECT_EQ(w->Messages.back().Message.Content, c.last);
    }
    EXPECT_EQ(w->Info.Offset, c.offset);
    EXPECT_EQ(w->Info.Total, 120);
    EXPECT_EQ(w->Info.HasMoreBefore, c.before);
    EXPECT_EQ(w->Info.HasMoreAfter, c.after);
  }
  // Every row was projected by the first read.
  StoreRef store = *openSQLite(ctx_, data_.root());
  // A display_visible of -1 stands for a row whose visibility has not been worked out yet.
  EXPECT_EQ(QueryInt(*store,
                     "SELECT count(*) FROM messages WHERE session_id=? AND "
                     "display_visible=-1",
                     "s1"),
            0);
  // One hidden row for each ten visible messages: 120 / 10 = 12.
  EXPECT_EQ(QueryInt(*store,
                     "SELECT count(*) FROM messages WHERE session_id=? AND "
                     "display_visible=0",
                     "s1"),
            12);
}

TEST_F(SessionHistoryReadTest, NextIsTheFollowingDecodableMessage) {
  Conversation("s1", 10);  // m0..m9, then the hidden t9
  // A later row that cannot be decoded is skipped when choosing Next.
  Result<std::unique_ptr<sqlite::DB>> db = sqlite::Open(data_.Path("sessions.db"));
  ASSERT_TRUE(db.ok());
  // seq counts from 0 and no tool message comes before m5, so seq 5 is m5.
  ASSERT_TRUE((*db)
                  ->ExecParams(ctx_,
                               "UPDATE messages SET payload_json='not json' WHERE "
                               "session_id='s1' AND seq=5")
                  .ok());
  ASSERT_FALSE((*db)->Close());

  Result<DisplayMessageWindow> w =
      manager_->ReadDisplayWindow(ctx_, "s1", Request(std::nullopt, 0), Shown);
  ASSERT_TRUE(w.ok()) << w.err().Message();
  ASSERT_EQ(Contents(*w).back(), "m9");
  EXPECT_EQ(w->Messages.back().Next->Content, "t9");  // hidden, still its successor
  EXPECT_EQ(w->Messages[4].Message.Content, "m4");
  EXPECT_EQ(w->Messages[4].Next->Content, "m6");  // the undecodable row is skipped
  // Of the ten visible messages, the one that no longer decodes is not counted: 10 - 1 = 9.
  EXPECT_EQ(w->Info.Total, 9);
}

TEST_F(SessionHistoryReadTest, CurrentViewWithoutTranscriptAndUnknownSessions) {
  std::shared_ptr<Session> s = manager_->Get(ctx_, "web", "s1");
  // Only the compact record is written, so the window has to come from the current view.
  ASSERT_FALSE(
      WriteRecord(ctx_, data_.Path("s1/messages.compact.jsonl"),
                  Line(Msg("user", "a")) + Line(Msg("tool", "t")) + Line(Msg("user", "b"))));
  Result<DisplayMessageWindow> w =
      manager_->ReadDisplayWindow(ctx_, "s1", Request(std::nullopt, 1), Shown);
  ASSERT_TRUE(w.ok()) << w.err().Message();
  // The visible messages are a and b, so the newest page of one holds b, and the tool message is
  // left out of the total of 2.
  EXPECT_EQ(Contents(*w), std::vector<std::string>{"b"});
  EXPECT_EQ(w->Info.Total, 2);
  EXPECT_EQ(Contents(*manager_->ReadDisplayWindow(ctx_, "s1", Request(0, 1), Shown)),
            std::vector<std::string>{"a"});
  EXPECT_EQ(
      manager_->ReadDisplayWindow(ctx_, "s1", Request(0, 1), Shown)->Messages[0].Next->Content,
      "t");

  // A well-formed ID that no session has gives an empty window, not an error; only an ID that
  // fails validation is refused.
  Result<DisplayMessageWindow> unknown =
      manager_->ReadDisplayWindow(ctx_, "nobody", Request(std::nullopt, 10), Shown);
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->Messages.empty());
  EXPECT_EQ(manager_->ReadDisplayWindow(ctx_, "a/b", Request(0, 1), Shown).err().Message(),
            "invalid session_id");
}

TEST_F(SessionHistoryReadTest, LegacyFoldersAreWindowedFromTheirFiles) {
  ASSERT_FALSE(MkdirAll(data_.Path("old"), 0755));
  ASSERT_FALSE(WriteFile(
      data_.Path("old/messages.jsonl"),
      Line(Msg("user", "a")) + "junk\n" + Line(Msg("tool", "t")) + Line(Msg("user", "b"))));
  // Unimportable metadata keeps the folder on its legacy files.
  ASSERT_FALSE(WriteFile(data_.Path("old/metadata.json"), R"({"title":5})"));
  // The title is valid JSON of the wrong type, so the import does not store it as unreadable text
  // but fails on it.
  Result<DisplayMessageWindow> w =
      manager_->ReadDisplayWindow(ctx_, "old", Request(std::nullopt, 0), Shown);
  ASSERT_TRUE(w.ok()) << w.err().Message();
  EXPECT_EQ(Contents(*w), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w->Messages[0].Next->Content, "t");
  EXPECT_FALSE(w->Messages[1].Next.has_value());

  Result<TranscriptStampValue> stamp = manager_->TranscriptStamp(ctx_, "old");
  ASSERT_TRUE(stamp.ok());
  // The stamp follows the file on disk, and the compact file, which does not exist here, keeps the
  // default stamp.
  EXPECT_EQ(stamp->archive.Size, Stat(data_.Path("old/messages.jsonl"))->size);
  EXPECT_EQ(stamp->compact, FileStamp{});
}

TEST_F(SessionHistoryReadTest, VisitHistoryFallsBackToTheCurrentView) {
  std::shared_ptr<Session> s = manager_->Get(ctx_, "web", "s1");
  // The archive is left empty, so the visit can find this message only in the current view.
  ASSERT_FALSE(s->ReplaceMessageViews(ctx_, {Msg("user", "view")}, {}));
  std::unique_ptr<Manager> reader = NewManager(data_.root());  // nothing loaded there
  std::vector<std::string> seen;
  ASSERT_FALSE(reader->VisitHistory(ctx_, "s1", [&seen](const provider::Message& m) {
    seen.push_back(m.Content);
    return true;
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"view"});
  EXPECT_FALSE(reader->IsLoaded("s1"));

  // The callback always asks for more, so only the cancelled context can end this visit with
  // Canceled.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(
      Is(reader->VisitHistory(cancelled, "s1", [](const provider::Message&) { return true; }),
         Canceled));
}

TEST_F(SessionHistoryReadTest, StampsMetadataAndEstimates) {
  std::shared_ptr<Session> s = manager_->Get(ctx_, "web", "s1");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "abc")));
  const TranscriptStampValue before = manager_->TranscriptStamp(ctx_, "s1").value();
  ASSERT_FALSE(s->Append(ctx_, Msg("assistant", "de")));
  EXPECT_NE(manager_->TranscriptStamp(ctx_, "s1").value(), before);

  ASSERT_FALSE(s->UpdateMetadata(ctx_, "", [](SessionMetadata* md) {
                  md->Title = "T";
                  return Error();
                }).Err);
  // This Manager has not loaded s1, so the title has to come from storage.
  std::unique_ptr<Manager> reader = NewManager(data_.root());
  EXPECT_EQ(reader->ReadMetadataSnapshot(ctx_, "s1")->Title, "T");
  EXPECT_TRUE(Is(reader->ReadMetadataSnapshot(ctx_, "s2").err(), ErrNotExist));

  int calls = 0;
  // Counts one unit per character, so "abc" and "de" give 3 + 2 = 5, and calls shows how many
  // messages were really measured.
  auto chars = [&calls](const provider::Message& m) {
    ++calls;
    return static_cast<int64_t>(m.Content.size());
  };
  EXPECT_EQ(manager_->EstimateContextTokens(ctx_, "s1", "model-a", chars).value(), 5);
  EXPECT_EQ(manager_->EstimateContextTokens(ctx_, "s1", "model-a", chars).value(), 5);
  EXPECT_EQ(calls, 2);  // the second answer came from the cache
  // Another model does not share the cached answer: both messages are measured again, which takes
  // calls from 2 to 4.
  EXPECT_EQ(manager_->EstimateContextTokens(ctx_, "s1", "model-b", chars).value(), 5);
  EXPECT_EQ(calls, 4);
  // The append must make the cached 5 stale: 5 + 3 = 8.
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "fgh")));
  EXPECT_EQ(manager_->EstimateContextTokens(ctx_, "s1", "model-b", chars).value(), 8);
}

}  // namespace
}  // namespace quelt::session
