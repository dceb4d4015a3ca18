/*
 * Checks that session records, addressed by the paths of their files, behave as files while being
 * stored as rows in SQLite. The tests write, read and delete through the path-based calls, then
 * query the tables of the same store to see what was kept. A session's first write imports it, and
 * until then its records are read from its own directory. Many tests therefore start with the
 * fixture's Imported and use the directory it returns. Refused writes are followed by a second
 * look at the data, since a failure must leave the earlier record in place.
 */
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "fileops/fileops.h"
#include "session/errors.h"
#include "session/sqlite_store.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Line;
using testing::Msg;
using testing::QueryInt;
using testing::QueryText;

// Each test gets its own DataDir, and the path-based calls and Store() both work under it, so a
// query sees what a record write has just stored.
class SessionRecordsTest : public ::testing::Test {
 protected:
  // A session imported into the database (its first write imports it).
  std::string Imported(std::string_view id) {
    const std::string dir = data_.Path(id);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means the write
    // succeeded. The empty list imports the session without leaving a record behind:
    // pending_approvals.json still reads as missing afterwards. EXPECT is needed here because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_FALSE(WriteRecord(ctx_, filepath::Join(dir, "pending_approvals.json"), "[]"));
    return dir;
  }
  // Returns a reference taken through a temporary result, so it relies on the store being kept
  // alive elsewhere.
  sqliteStore& Store() { return **openSQLite(ctx_, data_.root()); }

  Context ctx_ = Background();
  DataDir data_;
};

TEST_F(SessionRecordsTest, MissingRecordsReadAsMissingFiles) {
  const std::string dir = Imported("s1");
  // Importing leaves this marker on disk in the session's directory, even though the records
  // themselves go to the database.
  EXPECT_TRUE(Lstat(filepath::Join(dir, ".in-sessions-db")).ok());
  for (std::string_view name :
       {"metadata.json", "run_control.json", "pending_approvals.json", "pending_ask_users.json",
        "messages.jsonl", "messages.compact.jsonl"}) {
    SCOPED_TRACE(name);
    Result<std::string> r = ReadRecord(ctx_, filepath::Join(dir, name));
    ASSERT_FALSE(r.ok());
    // Both ways of asking whether a file is missing must recognise the error, the sentinel and the
    // FileMissing helper.
    EXPECT_TRUE(Is(r.err(), fileops::ErrFileNotFound));
    EXPECT_TRUE(fileops::FileMissing(r.err()));
  }
  // A name outside the six is always read from disk.
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "usage.log"), "line\n"));
  EXPECT_EQ(ReadRecord(ctx_, filepath::Join(dir, "usage.log")).value(), "line\n");
  // Reading falls back to disk for other names, but writing does not.
  EXPECT_EQ(WriteRecord(ctx_, filepath::Join(dir, "usage.log"), "x").Message(),
            "unsupported session record");
  // Deletion accepts fewer names than writing: run_control.json can be written as a record but not
  // deleted, while metadata.json and messages.jsonl can be.
  EXPECT_EQ(DeleteRecord(ctx_, filepath::Join(dir, "run_control.json")).Message(),
            "unsupported session record deletion");
}

TEST_F(SessionRecordsTest, ArchiveReadsFromLegacyFileUntilImported) {
  const std::string legacy = data_.Path("old");
  ASSERT_FALSE(MkdirAll(legacy, 0700));
  const std::string body = Line(Msg("user", "hi")) + Line(Msg("assistant", "hello"));
  ASSERT_FALSE(WriteFile(filepath::Join(legacy, "messages.jsonl"), body));
  EXPECT_EQ(ReadRecord(ctx_, filepath::Join(legacy, "messages.jsonl")).value(), body);
  // With a database but no import, still the file.
  const std::string dir = Imported("s1");
  // Import is per session: bringing in s1 creates the database but must not make the "old"
  // directory look imported and empty.
  EXPECT_EQ(ReadRecord(ctx_, filepath::Join(legacy, "messages.jsonl")).value(), body);

  // Imported with an empty archive: no bytes, no error; deleted archive: missing.
  ASSERT_FALSE(WriteRecord(ctx_, filepath::Join(dir, "messages.jsonl"), ""));
  EXPECT_EQ(ReadRecord(ctx_, filepath::Join(dir, "messages.jsonl")).value(), "");
  // Writing an empty archive and deleting it are different states. The first reads as an empty
  // string without error, the second as a missing file.
  ASSERT_FALSE(DeleteRecord(ctx_, filepath::Join(dir, "messages.jsonl")));
  EXPECT_TRUE(
      Is(ReadRecord(ctx_, filepath::Join(dir, "messages.jsonl")).err(), fileops::ErrFileNotFound));
}

TEST_F(SessionRecordsTest, MetadataColumnsFollowTheRecord) {
  const std::string dir = Imported("s1");
  const std::string doc =
      R"({"title":"T","archived":true,"activity_at":5,"updated_at":7,"project":{"project_id":"p"}})";
  ASSERT_FALSE(WriteRecord(ctx_, filepath::Join(dir, "metadata.json"), doc));
  EXPECT_EQ(ReadRecord(ctx_, filepath::Join(dir, "metadata.json")).value(), doc);
  // The columns are joined in the order title, project_id, archived, activity_at, updated_at, so
  // T, p, 1, 5 and 7 give "Tp157". The project id comes from the nested project object, and true
  // is stored as 1.
  EXPECT_EQ(QueryText(Store(),
                      "SELECT title||project_id||archived||activity_at||updated_at "
                      "FROM sessions WHERE id=?",
                      "s1"),
            "Tp157");
  // A title that is not a string is refused as a content error, and the read after it must still
  // give the earlier document.
  Error bad = WriteRecord(ctx_, filepath::Join(dir, "metadata.json"), R"({"title":5})");
  EXPECT_NE(As<recordContentError>(bad), nullptr);
  EXPECT_EQ(ReadRecord(ctx_, filepath::Join(dir, "metadata.json")).value(), doc);
  ASSERT_FALSE(DeleteRecord(ctx_, filepath::Join(dir, "metadata.json")));
  EXPECT_TRUE(
      Is(ReadRecord(ctx_, filepath::Join(dir, "metadata.json")).err(), fileops::ErrFileNotFound));
  // Columns derived from the metadata are reset along with it, so no title outlives the deleted
  // record.
  EXPECT_EQ(QueryText(Store(), "SELECT title FROM sessions WHERE id=?", "s1"), "");
}

TEST_F(SessionRecordsTest, RunControlKeepsHeaderAndRuns) {
  const std::string path = filepath::Join(Imported("s1"), "run_control.json");
  ASSERT_FALSE(WriteRecord(ctx_, path, R"({"z":1,"a":"x","runs":{}})"));
  // Top-level keys come back sorted, whatever order they were written in: z, a, runs is read as a,
  // runs, z.
  EXPECT_EQ(ReadRecord(ctx_, path).value(), R"({"a":"x","runs":{},"z":1})");

  ASSERT_FALSE(WriteRecord(
      ctx_, path,
      R"({"v":2,"runs":{"r2":{"state":"done","started_at":9,"model":" m "},"r1":{"state":"running"}}})"));
  // The runs are sorted by id, so r1 now precedes r2, but the keys inside a run keep their written
  // order and the model keeps its spaces. The header is replaced rather than merged: a and z from
  // the first write are gone.
  EXPECT_EQ(
      ReadRecord(ctx_, path).value(),
      R"({"runs":{"r1":{"state":"running"},"r2":{"state":"done","started_at":9,"model":" m "}},"v":2})");
  // Only the column is trimmed: " m " in the document becomes "m" in the row.
  EXPECT_EQ(QueryText(Store(), "SELECT model FROM runs WHERE run_id=?", "r2"), "m");

  // An empty runs object is valid, as the first write showed, but null or an absent key is not.
  // Both count as content errors.
  Error null_runs = WriteRecord(ctx_, path, R"({"runs":null})");
  EXPECT_EQ(null_runs.Message(), "run control requires runs map");
  EXPECT_NE(As<recordContentError>(null_runs), nullptr);
  Error no_runs = WriteRecord(ctx_, path, R"({"v":1})");
  EXPECT_NE(As<recordContentError>(no_runs), nullptr);
  Error bad_run = WriteRecord(ctx_, path, R"({"runs":{"r":{"started_at":"x"}}})");
  EXPECT_NE(As<recordContentError>(bad_run), nullptr);
  // Failed writes left the record as it was.
  EXPECT_EQ(QueryInt(Store(), "SELECT count(*) FROM runs WHERE session_id=?", "s1"), 2);
}

// The rows of a session's runs, in run order: run id, state, start, model and payload.
std::vector<std::string> RunRows(sqliteStore& store, std::string_view id) {
  // A failure is returned as a single bracketed row so that it shows up in the test output. Two
  // sessions failing alike would compare equal, which the caller's check for three rows rules out.
  Result<sqlite::PooledDB> conn = store.rdb->Acquire(Background());
  if (!conn.ok()) return {"<no connection>"};
  Result<sqlite::Rows> rows = (*conn)->Query(
      Background(),
      "SELECT run_id,state,started_at,model,payload_json FROM runs WHERE session_id=? ORDER BY "
      "run_id",
      id);
  if (!rows.ok()) return {"<" + rows.err().Message() + ">"};
  std::vector<std::string> out;
  for (const sqlite::Row& r : rows->rows) {
    out.push_back(r[0].Text() + "|" + r[1].Text() + "|" + std::to_string(r[2].Int64()) + "|" +
                  r[3].Text() + "|" + r[4].Text());
  }
  return out;
}

TEST_F(SessionRecordsTest, RunControlWritesOnlyTheRunsThatChanged) {
  // Every write to a row of runs, noted by the database itself.
  ASSERT_FALSE(Store().WriteTx(ctx_, [&](sqlite::DB& tx) -> Error {
    // Store() opens the database before any session is imported, and the runs table must already
    // exist for the triggers to attach to it. The delete trigger reads OLD because a deleted row
    // has no NEW.
    for (const char* sql : {
             "CREATE TABLE run_writes(op TEXT, run_id TEXT)",
             "CREATE TRIGGER run_inserted AFTER INSERT ON runs BEGIN INSERT INTO run_writes "
             "VALUES('insert', NEW.run_id); END",
             "CREATE TRIGGER run_updated AFTER UPDATE ON runs BEGIN INSERT INTO run_writes "
             "VALUES('update', NEW.run_id); END",
             "CREATE TRIGGER run_deleted AFTER DELETE ON runs BEGIN INSERT INTO run_writes "
             "VALUES('delete', OLD.run_id); END",
         }) {
      QUELT_RETURN_IF_ERROR(tx.Exec(ctx_, sql));
    }
    return Error();
  }));
  // Returns the logged writes in the order they happened and then empties the log, so each call
  // reports only what was written since the previous one. A call therefore has a side effect even
  // when its result is ignored.
  auto writes = [&] {
    std::vector<std::string> out;
    Result<sqlite::PooledDB> conn = Store().rdb->Acquire(ctx_);
    Result<sqlite::Rows> rows =
        (*conn)->Query(ctx_, "SELECT op,run_id FROM run_writes ORDER BY rowid");
    for (const sqlite::Row& r : rows->rows) out.push_back(r[0].Text() + " " + r[1].Text());
    EXPECT_FALSE(Store().WriteTx(
        ctx_, [&](sqlite::DB& tx) { return tx.Exec(ctx_, "DELETE FROM run_writes"); }));
    return out;
  };
  // Documents in the journal's indented form.
  const std::string first =
      "{\n  \"revision\": 3,\n  \"runs\": {\n    \"r1\": {\n      \"state\": \"completed\",\n"
      "      \"model\": \" m1 \"\n    },\n    \"r2\": {\n      \"state\": \"active\",\n"
      "      \"started_at\": 5\n    },\n    \"r3\": {\n      \"state\": \"failed\"\n    }\n"
      "  },\n  \"schema\": 1\n}\n";
  // Compared with the first document, r1 is unchanged, r2 has a new state and a model, r3 is gone
  // and r4 is new. The header gains current_run_id and a higher revision.
  const std::string second =
      "{\n  \"current_run_id\": \"r4\",\n  \"revision\": 4,\n  \"runs\": {\n    \"r1\": {\n"
      "      \"state\": \"completed\",\n      \"model\": \" m1 \"\n    },\n    \"r2\": {\n"
      "      \"state\": \"completed\",\n      \"started_at\": 5,\n      \"model\": \"m2\"\n"
      "    },\n    \"r4\": {\n      \"state\": \"active\"\n    }\n  },\n  \"schema\": 1\n}\n";
  const std::string path = filepath::Join(Imported("s1"), "run_control.json");
  ASSERT_FALSE(WriteRecord(ctx_, path, first));
  EXPECT_EQ(writes(), (std::vector<std::string>{"insert r1", "insert r2", "insert r3"}));
  ASSERT_FALSE(WriteRecord(ctx_, path, second));
  // The order is part of the expectation: removed runs first, then changed ones, then new ones.
  // The unchanged r1 must not appear at all.
  EXPECT_EQ(writes(), (std::vector<std::string>{"delete r3", "update r2", "insert r4"}));
  // Writing the identical document again touches no run row.
  ASSERT_FALSE(WriteRecord(ctx_, path, second));
  EXPECT_EQ(writes(), std::vector<std::string>{});

  // The rows and the header are those of the same document written whole into a new session.
  const std::string fresh = filepath::Join(Imported("s2"), "run_control.json");
  ASSERT_FALSE(WriteRecord(ctx_, fresh, second));
  // Drops the inserts just logged for s2. The log does not tell sessions apart, so they would
  // otherwise turn up in the later check that refused documents write nothing.
  writes();
  // s1 got here by an incremental update and s2 by a single whole write, so equal rows show that
  // the shortcut loses nothing. The three rows are r1, r2 and r4.
  EXPECT_EQ(RunRows(Store(), "s1"), RunRows(Store(), "s2"));
  EXPECT_EQ(RunRows(Store(), "s1").size(), 3u);
  EXPECT_EQ(QueryText(Store(), "SELECT run_header_json FROM sessions WHERE id=?", "s1"),
            QueryText(Store(), "SELECT run_header_json FROM sessions WHERE id=?", "s2"));
  EXPECT_EQ(ReadRecord(ctx_, path).value(), ReadRecord(ctx_, fresh).value());
  // A payload keeps the document's bytes, indentation included.
  EXPECT_EQ(
      QueryText(Store(), "SELECT payload_json FROM runs WHERE run_id='r4' AND session_id=?", "s1"),
      "{\n      \"state\": \"active\"\n    }");
  EXPECT_EQ(QueryText(Store(), "SELECT model FROM runs WHERE run_id='r1' AND session_id=?", "s1"),
            "m1");

  // A document refused leaves every row as it was.
  EXPECT_NE(As<recordContentError>(WriteRecord(ctx_, path, R"({"runs":{"r1":{"state":1}}})")),
            nullptr);
  // The document must be an object, and its runs must be an object too. An array that merely
  // contains "runs" or a string in its place is refused.
  EXPECT_NE(As<recordContentError>(WriteRecord(ctx_, path, R"(["runs"])")), nullptr);
  EXPECT_NE(As<recordContentError>(WriteRecord(ctx_, path, R"({"runs":"r1"})")), nullptr);
  EXPECT_EQ(writes(), std::vector<std::string>{});
  // s2 was not touched by the refused writes, so it serves as the reference for s1.
  EXPECT_EQ(RunRows(Store(), "s1"), RunRows(Store(), "s2"));
}

TEST_F(SessionRecordsTest, InteractionsRefuseRepeatedCallIDs) {
  const std::string path = filepath::Join(Imported("s1"), "pending_ask_users.json");
  // The interactions come back in written order, b before a, unlike runs, which are sorted. The
  // space between the two elements is not kept.
  ASSERT_FALSE(WriteRecord(ctx_, path, R"([{"call_id":"b","op_id":"o"}, {"call_id":"a"}])"));
  EXPECT_EQ(ReadRecord(ctx_, path).value(), R"([{"call_id":"b","op_id":"o"},{"call_id":"a"}])");
  // Call ids must be present and unique within one document. A single bad entry refuses the whole
  // write, so the list stored before is still read back below.
  EXPECT_EQ(WriteRecord(ctx_, path, R"([{"call_id":"x"},{"call_id":"x"}])").Message(),
            R"(interaction call_id "x" appears twice)");
  EXPECT_EQ(WriteRecord(ctx_, path, R"([{"op_id":"x"}])").Message(),
            "interaction call_id required");
  EXPECT_EQ(ReadRecord(ctx_, path).value(), R"([{"call_id":"b","op_id":"o"},{"call_id":"a"}])");
  // Writing an empty list amounts to removing the record: it then reads as a missing file, not as
  // "[]".
  ASSERT_FALSE(WriteRecord(ctx_, path, "[]"));
  EXPECT_TRUE(Is(ReadRecord(ctx_, path).err(), fileops::ErrFileNotFound));
}

TEST_F(SessionRecordsTest, ContextReplacementExtendsOrStartsGenerations) {
  const std::string dir = Imported("s1");
  const std::string path = filepath::Join(dir, "messages.compact.jsonl");
  auto generation = [&] {
    return QueryInt(Store(), "SELECT context_generation FROM sessions WHERE id=?", "s1");
  };
  auto revision = [&] {
    return QueryInt(Store(), "SELECT history_revision FROM sessions WHERE id=?", "s1");
  };
  std::vector<provider::Message> view = {Msg("user", "a"), Msg("assistant", "b")};
  // Storing the first view starts generation 1. The later steps call replaceContextTx directly,
  // which needs a transaction supplied by its caller.
  ASSERT_FALSE(replaceStoredViews(ctx_, path, view, view));
  EXPECT_EQ(generation(), 1);
  const int64_t rev = revision();

  // The same list changes nothing; one more message extends generation 1.
  ASSERT_FALSE(Store().WriteTx(
      ctx_, [&](sqlite::DB& tx) { return replaceContextTx(ctx_, tx, "s1", view); }));
  EXPECT_EQ(revision(), rev);
  view.push_back(Msg("user", "c"));
  ASSERT_FALSE(Store().WriteTx(
      ctx_, [&](sqlite::DB& tx) { return replaceContextTx(ctx_, tx, "s1", view); }));
  EXPECT_EQ(generation(), 1);
  // Extending the list raises the revision by one but keeps the generation, whereas the identical
  // list before it left both alone.
  EXPECT_EQ(revision(), rev + 1);
  EXPECT_EQ(ReadRecord(ctx_, path).value(), Line(view[0]) + Line(view[1]) + Line(view[2]));

  // A different first message starts a new generation; only ten are kept.
  for (int i = 0; i < 10; ++i) {
    view[0] = Msg("user", "first " + std::to_string(i));
    ASSERT_FALSE(Store().WriteTx(
        ctx_, [&](sqlite::DB& tx) { return replaceContextTx(ctx_, tx, "s1", view); }));
  }
  // Ten changed first messages on top of generation 1 give 1 + 10 = 11. Keeping the latest ten
  // leaves versions 2 to 11.
  EXPECT_EQ(generation(), 11);
  EXPECT_EQ(QueryText(Store(), "SELECT context_versions_json FROM sessions WHERE id=?", "s1"),
            "[2,3,4,5,6,7,8,9,10,11]");
  // A generation that falls off the list loses its message rows as well, not just its entry in the
  // versions.
  EXPECT_EQ(QueryInt(Store(),
                     "SELECT count(*) FROM context_messages WHERE session_id=? AND "
                     "generation=1",
                     "s1"),
            0);
}

TEST_F(SessionRecordsTest, AppendWritesBothViewsAndSummary) {
  // Imported is not called here, so the first append has to bring the session into the database
  // itself.
  const std::string path = data_.Path("s1/messages.jsonl");
  provider::Message first = Msg("user", "/skill  " + std::string(120, 'x'), 42);
  Result<int64_t> size = appendStoredMessage(ctx_, path, first);
  ASSERT_TRUE(size.ok()) << size.err().Message();
  // The size returned is that of the encoded message without the line feed that Line adds.
  EXPECT_EQ(*size, static_cast<int64_t>(Line(first).size() - 1));
  ASSERT_TRUE(appendStoredMessage(ctx_, path, Msg("assistant", "ok")).ok());
  ASSERT_TRUE(appendStoredMessage(ctx_, path, Msg("user", "second")).ok());

  sqliteStore& store = Store();
  EXPECT_EQ(QueryInt(store, "SELECT context_generation FROM sessions WHERE id=?", "s1"), 1);
  // Only user messages count as turns: "/skill" and "second" make 2, and the assistant's reply is
  // left out.
  EXPECT_EQ(QueryInt(store, "SELECT user_turn_count FROM sessions WHERE id=?", "s1"), 2);
  // The preview comes from the first user message, without the leading "/skill" and its spaces. Of
  // the 120 characters that remain, 100 are kept and "..." is added.
  EXPECT_EQ(QueryText(store, "SELECT preview FROM sessions WHERE id=?", "s1"),
            std::string(100, 'x') + "...");
  EXPECT_EQ(QueryInt(store, "SELECT created_at FROM messages WHERE session_id=? AND seq=0", "s1"),
            42);
  // Sequence numbers start at 0, so three messages end at 2.
  EXPECT_EQ(QueryInt(store, "SELECT max(seq) FROM messages WHERE session_id=?", "s1"), 2);
  EXPECT_EQ(ReadRecord(ctx_, path).value(),
            ReadRecord(ctx_, data_.Path("s1/messages.compact.jsonl")).value());
  // The archive and the context hold the same three messages here, so the total for both is twice
  // the column.
  EXPECT_EQ(storedHistoryBytes(ctx_, path),
            2 * QueryInt(store, "SELECT history_bytes FROM sessions WHERE id=?", "s1"));
}

TEST_F(SessionRecordsTest, RowDeletedElsewhereFailsEveryLaterWrite) {
  const std::string dir = Imported("s1");
  // Another process deletes the row: use a connection of our own.
  Result<std::unique_ptr<sqlite::DB>> other = sqlite::Open(data_.Path("sessions.db"));
  ASSERT_TRUE(other.ok());
  // The row disappears without the store being told, so the store has to notice it on the next
  // write.
  ASSERT_FALSE((*other)->Exec(ctx_, "DELETE FROM sessions"));
  ASSERT_FALSE((*other)->Close());

  Result<int64_t> appended =
      appendStoredMessage(ctx_, filepath::Join(dir, "messages.jsonl"), Msg("user", "x"));
  // A write that finds its row gone must fail and not create the session again. The later checks
  // confirm that the store now regards s1 as deleted and that no row has come back.
  EXPECT_TRUE(Is(appended.err(), ErrSessionDeleted));
  EXPECT_TRUE(Is(WriteRecord(ctx_, filepath::Join(dir, "metadata.json"), "{}"), ErrSessionDeleted));
  EXPECT_TRUE(Store().deleted("s1"));
  EXPECT_EQ(QueryInt(Store(), "SELECT count(*) FROM sessions WHERE id=?", "s1"), 0);
}

TEST_F(SessionRecordsTest, DeleteSessionHonoursReadinessCheck) {
  const std::string dir = Imported("s1");
  ASSERT_TRUE(
      appendStoredMessage(ctx_, filepath::Join(dir, "messages.jsonl"), Msg("user", "x")).ok());
  // The callback can veto the deletion. Its error reaches the caller unchanged and the message row
  // is still there afterwards.
  Error refused = Store().deleteSession(
      ctx_, "s1", [](const Context&, sqlite::DB&) { return NewError("not now"); });
  EXPECT_EQ(refused.Message(), "not now");
  EXPECT_EQ(QueryInt(Store(), "SELECT count(*) FROM messages WHERE session_id=?", "s1"), 1);
  ASSERT_FALSE(Store().deleteSession(ctx_, "s1"));
  EXPECT_EQ(QueryInt(Store(), "SELECT count(*) FROM messages WHERE session_id=?", "s1"), 0);
  // Clearing a deleted session is reported as an error and does not pass as a clear with nothing
  // to do.
  EXPECT_TRUE(
      Is(clearStoredSession(ctx_, filepath::Join(dir, "messages.jsonl")), ErrSessionDeleted));
}

TEST_F(SessionRecordsTest, ClearKeepsRunsAndInteractions) {
  const std::string dir = Imported("s1");
  ASSERT_FALSE(WriteRecord(ctx_, filepath::Join(dir, "run_control.json"), R"({"runs":{"r":{}}})"));
  ASSERT_FALSE(WriteRecord(ctx_, filepath::Join(dir, "metadata.json"), R"({"title":"t"})"));
  ASSERT_TRUE(
      appendStoredMessage(ctx_, filepath::Join(dir, "messages.jsonl"), Msg("user", "x")).ok());
  // Clearing is given the archive's path but acts on the session: the metadata goes with the
  // messages, while run control stays readable.
  ASSERT_FALSE(clearStoredSession(ctx_, filepath::Join(dir, "messages.jsonl")));
  EXPECT_TRUE(
      Is(ReadRecord(ctx_, filepath::Join(dir, "messages.jsonl")).err(), fileops::ErrFileNotFound));
  EXPECT_TRUE(
      Is(ReadRecord(ctx_, filepath::Join(dir, "metadata.json")).err(), fileops::ErrFileNotFound));
  EXPECT_TRUE(ReadRecord(ctx_, filepath::Join(dir, "run_control.json")).ok());
}

TEST_F(SessionRecordsTest, LegacyWalksInBothDirections) {
  const std::string dir = data_.Path("old");
  ASSERT_FALSE(MkdirAll(dir, 0700));
  // A line longer than the read buffer, a blank line, no final line feed.
  const std::string long_line = std::string(5000, 'y');
  ASSERT_FALSE(
      WriteFile(filepath::Join(dir, "messages.jsonl"), "a\r\n  \n" + long_line + "\nlast"));
  std::vector<std::string> seen;
  // The visitor's return value steers the walk: true asks for the next line, false stops it.
  auto collect = [&seen](std::string_view line) {
    seen.emplace_back(line);
    return true;
  };
  ASSERT_FALSE(VisitRecordMessages(ctx_, filepath::Join(dir, "messages.jsonl"), false, collect));
  // The carriage return stays part of the line, the line holding only spaces is skipped, and the
  // last line is delivered although no line feed ends it.
  EXPECT_EQ(seen, (std::vector<std::string>{"a\r", long_line, "last"}));
  seen.clear();
  // Walking backwards starts at the end of the file, and returning false at once means that only
  // "last" is seen.
  ASSERT_FALSE(VisitRecordMessages(ctx_, filepath::Join(dir, "messages.jsonl"), true,
                                   [&seen](std::string_view line) {
                                     seen.emplace_back(line);
                                     return false;
                                   }));
  EXPECT_EQ(seen, std::vector<std::string>{"last"});
  // Visiting a missing file gives ErrNotExist, where the ReadRecord tests check for
  // fileops::ErrFileNotFound.
  EXPECT_TRUE(
      Is(VisitRecordMessages(ctx_, filepath::Join(dir, "messages.compact.jsonl"), false, collect),
         ErrNotExist));
}

TEST(SessionStoredMessagesTest, DecodesValueSequencesWhole) {
  // Values may be separated by a line feed and spaces or by nothing at all, so splitting on lines
  // would not do. The brace inside "a}" belongs to a string and must not end the first value.
  Result<std::vector<provider::Message>> two = decodeStoredMessages(
      "{\"role\":\"user\",\"content\":\"a}\"}\n  {\"role\":\"tool\"}{\"role\":\"x\"}");
  ASSERT_TRUE(two.ok()) << two.err().Message();
  ASSERT_EQ(two->size(), 3u);
  EXPECT_EQ((*two)[0].Content, "a}");
  // Empty input is a valid, empty list.
  EXPECT_TRUE(decodeStoredMessages("").value().empty());
  // One bad value fails the whole call, even when a valid message comes before it.
  EXPECT_FALSE(decodeStoredMessages("{\"role\":\"user\"}\nnot json").ok());
  EXPECT_FALSE(decodeStoredMessages("{\"role\":5}").ok());
}

}  // namespace
}  // namespace quelt::session
