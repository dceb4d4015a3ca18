/*
 * Checks how a data folder's session database is opened, refused, upgraded, replaced and closed,
 * and how connection settings are built. Tests that touch the disk each use their own DataDir,
 * prepare files in it directly or through MakeDatabase, then call openSQLite and look at the
 * result through the store's reader and writer pools. An open store is shared by folder until
 * CloseDatabase, so several tests open twice to see whether a store or a refusal is repeated. The
 * DSN tests need no folder and compare plain values.
 */
#include "session/sqlite_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/path.h"
#include "session/errors.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::QueryInt;
using testing::QueryText;

// Reads the names through the reader pool, sorted so that they can be compared with a literal
// list. The filter drops SQLite's own objects, such as the automatic indexes behind PRIMARY KEY
// and UNIQUE.
std::vector<std::string> SchemaNames(sqliteStore& store, std::string_view type) {
  Result<sqlite::PooledDB> conn = store.rdb->Acquire(Background());
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot stand
  // in a function that returns one.
  EXPECT_TRUE(conn.ok());
  Result<sqlite::Rows> rows =
      (*conn)->Query(Background(),
                     "SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%' "
                     "ORDER BY name",
                     type);
  EXPECT_TRUE(rows.ok());
  std::vector<std::string> names;
  for (const sqlite::Row& r : rows->rows) names.push_back(r[0].Text());
  return names;
}

// Writes a database with the given script and user_version, outside the store.
void MakeDatabase(const std::string& path, std::string_view script, int version) {
  // A fatal assertion here leaves only this helper; the calling test carries on and fails at its
  // own checks.
  Result<std::unique_ptr<sqlite::DB>> db = sqlite::Open(path);
  ASSERT_TRUE(db.ok()) << db.err().Message();
  ASSERT_FALSE((*db)->Exec(Background(), script));
  ASSERT_TRUE((*db)->SetPragma(Background(), "user_version", version).ok());
  // Closed before the store opens the path, so that the store meets a finished file with no other
  // connection on it.
  ASSERT_FALSE((*db)->Close());
}

TEST(SessionDatabaseTest, FirstOpeningCreatesFolderDatabaseSchemaAndNotice) {
  // Declared before the store and its connections, so it is destroyed after them and closes the
  // database last.
  DataDir data;
  Result<StoreRef> store = openSQLite(Background(), data.root());
  ASSERT_TRUE(store.ok()) << store.err().Message();

  // DataDir makes only the base folder, so the "sessions" folder seen here was created by
  // openSQLite, open to its owner alone.
  EXPECT_EQ(Stat(data.root())->Perm(), 0700u);
  EXPECT_EQ(Stat(data.Path("sessions.db"))->Perm(), 0600u);
  Result<std::string> notice = ReadFile(data.Path(".sessions-db"));
  ASSERT_TRUE(notice.ok());
  // The length is pinned apart from the constant, so editing the notice text fails here even
  // though the next comparison would still hold.
  EXPECT_EQ(notice->size(), 293u);
  EXPECT_EQ(*notice, kDatabaseNoticeText);
  EXPECT_EQ(Stat(data.Path(".sessions-db"))->Perm(), 0600u);

  {
    // The inner scope gives this connection up before SchemaNames asks the same pool for one.
    Result<sqlite::PooledDB> conn = (*store)->rdb->Acquire(Background());
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ((*conn)->Pragma(Background(), "user_version")->Int64(), 2);
    EXPECT_EQ((*conn)->Pragma(Background(), "journal_mode")->Text(), "wal");
    // SQLite keeps foreign_keys and query_only per connection, not in the file, so reading them
    // from a pooled connection shows that the pool applies them.
    EXPECT_EQ((*conn)->Pragma(Background(), "foreign_keys")->Int64(), 1);
    EXPECT_EQ((*conn)->Pragma(Background(), "query_only")->Int64(), 1);
  }

  const std::vector<std::string> tables = {
      "catalog_workflow_state", "catalog_workflows",  "context_messages",
      "conversation_conflicts", "conversation_inbox", "conversation_locations",
      "conversation_outbox",    "conversation_sync",  "messages",
      "pending_approvals",      "pending_questions",  "runs",
      "runtime_identity",       "sessions",           "user_workflows",
      "workflow_file_imports",  "workflow_sync"};
  // The whole list must match, in name order: a table added to the schema has to be added here at
  // its sorted place.
  EXPECT_EQ(SchemaNames(**store, "table"), tables);
  const std::vector<std::string> indexes = {"approvals_batch",
                                            "context_tool_result",
                                            "local_cloud_run_identity",
                                            "messages_activity",
                                            "messages_display",
                                            "messages_display_unknown",
                                            "messages_tool_result",
                                            "questions_batch",
                                            "runs_activity",
                                            "runs_models",
                                            "runs_state",
                                            "sessions_activity",
                                            "sessions_activity_dirty",
                                            "sessions_catalog",
                                            "sessions_project",
                                            "user_workflows_updated"};
  EXPECT_EQ(SchemaNames(**store, "index"), indexes);

  {
    Result<sqlite::PooledDB> writer = (*store)->db->Acquire(Background());
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ((*writer)->Pragma(Background(), "synchronous")->Int64(), 2);  // FULL
    // The limit is in bytes: 67108864 is 64 x 1024 x 1024, or 64 MiB.
    EXPECT_EQ((*writer)->Pragma(Background(), "journal_size_limit")->Int64(), 67108864);
    // The writer pool differs from the reader pool here: its connections must accept changes.
    EXPECT_EQ((*writer)->Pragma(Background(), "query_only")->Int64(), 0);
  }

  // The same folder by another path gives the same store.
  Result<StoreRef> again = openSQLite(Background(), data.root() + "/../sessions/.");
  ASSERT_TRUE(again.ok());
  // Compares addresses, not contents. The root ends in "sessions", so "/../sessions/." leads back
  // to it, and the open store must be found whatever the spelling of the path.
  EXPECT_EQ(again->get(), store->get());
}

TEST(SessionDatabaseTest, ReaderConnectionsCannotWrite) {
  DataDir data;
  Result<StoreRef> store = openSQLite(Background(), data.root());
  ASSERT_TRUE(store.ok());
  Result<sqlite::PooledDB> conn = (*store)->rdb->Acquire(Background());
  ASSERT_TRUE(conn.ok());
  // Exec returns an error, so true means that the insert was refused.
  EXPECT_TRUE((*conn)->Exec(Background(), "INSERT INTO sessions(id) VALUES('x')"));
}

TEST(SessionDatabaseTest, RefusesIrregularFiles) {
  DataDir data;
  ASSERT_FALSE(MkdirAll(data.root(), 0700));
  ASSERT_FALSE(WriteFile(data.Path("real.db"), ""));
  // The link's target is a regular file, so this is refused only if the check looks at the link
  // itself instead of following it.
  ASSERT_FALSE(Symlink(data.Path("real.db"), data.Path("sessions.db")));
  Result<StoreRef> store = openSQLite(Background(), data.root());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.err().Message(), "session database must be a regular file");

  ASSERT_FALSE(Remove(data.Path("sessions.db")));
  // A directory stands where SQLite would put its write-ahead log. The main file is absent by now,
  // so the sidecar check alone causes this refusal.
  ASSERT_FALSE(Mkdir(data.Path("sessions.db-wal")));
  store = openSQLite(Background(), data.root());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.err().Message(), "session database sidecar must be a regular file");

  ASSERT_FALSE(Remove(data.Path("sessions.db-wal")));
  // With both obstacles gone the same folder opens, which shows that the earlier refusals were not
  // remembered.
  EXPECT_TRUE(openSQLite(Background(), data.root()).ok());
}

TEST(SessionDatabaseTest, RefusesNewerSchemaAndCachesNothing) {
  DataDir data;
  ASSERT_FALSE(MkdirAll(data.root(), 0700));
  // Version 3 is one above the version 2 that a new database gets.
  MakeDatabase(data.Path("sessions.db"), "CREATE TABLE t(x)", 3);
  // The second round would return a store or another error if the first failure had left anything
  // cached.
  for (int i = 0; i < 2; ++i) {
    Result<StoreRef> store = openSQLite(Background(), data.root());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.err().Message(), "unsupported session database version 3");
  }
}

TEST(SessionDatabaseTest, UpgradesVersionZeroDatabase) {
  DataDir data;
  ASSERT_FALSE(MkdirAll(data.root(), 0700));
  // The old tables lack messages.display_visible and runs.model, the columns queried below, so
  // those can only come from the upgrade.
  MakeDatabase(data.Path("sessions.db"), R"sql(
    CREATE TABLE sessions (id TEXT PRIMARY KEY NOT NULL, metadata_json TEXT DEFAULT NULL,
      run_header_json TEXT DEFAULT NULL, context_generation INTEGER NOT NULL DEFAULT 0,
      context_versions_json TEXT NOT NULL DEFAULT '[]', history_revision INTEGER NOT NULL
      DEFAULT 0, title TEXT NOT NULL DEFAULT '', project_id TEXT NOT NULL DEFAULT '',
      archived INTEGER NOT NULL DEFAULT 0, activity_at INTEGER NOT NULL DEFAULT 0,
      activity_dirty INTEGER NOT NULL DEFAULT 1, updated_at INTEGER NOT NULL DEFAULT 0,
      preview TEXT NOT NULL DEFAULT '', user_turn_count INTEGER NOT NULL DEFAULT 0,
      history_bytes INTEGER NOT NULL DEFAULT 0, archive_exists INTEGER NOT NULL DEFAULT 0,
      imported INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL,
      role TEXT NOT NULL, tool_call_id TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL
      DEFAULT 0, payload_json TEXT NOT NULL, UNIQUE(session_id, seq));
    CREATE TABLE runs (session_id TEXT NOT NULL, run_id TEXT NOT NULL, state TEXT NOT NULL
      DEFAULT '', started_at INTEGER NOT NULL DEFAULT 0, payload_json TEXT NOT NULL,
      PRIMARY KEY(session_id, run_id));
    INSERT INTO sessions(id) VALUES('s');
    INSERT INTO messages(session_id,seq,role,payload_json) VALUES('s',0,'user','{}');
    INSERT INTO runs(session_id,run_id,payload_json) VALUES('s','a','{"model":"  gpt-x "}');
    INSERT INTO runs(session_id,run_id,payload_json) VALUES('s','b','{}');
  )sql",
               0);
  Result<StoreRef> store = openSQLite(Background(), data.root());
  ASSERT_TRUE(store.ok()) << store.err().Message();
  // The row written before the upgrade holds -1 in the new column. A failed query cannot pass for
  // it, since QueryInt returns -1000 then.
  EXPECT_EQ(QueryInt(**store, "SELECT display_visible FROM messages WHERE session_id=?", "s"), -1);
  // The model is taken from the run's payload and trimmed: "  gpt-x " becomes "gpt-x". Run b has
  // no model in its payload and gets an empty one.
  EXPECT_EQ(QueryText(**store, "SELECT model FROM runs WHERE run_id=?", "a"), "gpt-x");
  EXPECT_EQ(QueryText(**store, "SELECT model FROM runs WHERE run_id=?", "b"), "");
  // QueryInt always binds one argument, so the WHERE clause is there to give it a placeholder.
  EXPECT_EQ(QueryInt(**store, "SELECT user_version FROM pragma_user_version WHERE ?=''", ""), 2);
}

// A database counts as lost when the notice file remains, the database is gone, and some session
// folder still holds records.
TEST(SessionDatabaseTest, LostDatabaseIsRefusedNotRebuilt) {
  struct Case {
    std::string name;
    std::string folder;
    std::string file;  // created inside the folder ("" for none)
    bool lost;
  };
  // The first two rows each have one file that proves a session existed. The others fail on one
  // point: a hidden folder, a name that is no session id, or a file that is not a session record.
  const std::vector<Case> cases = {
      {"sentinel", "session_1", ".in-sessions-db", true},
      {"legacy archive", "session_1", "messages.jsonl", true},
      {"hidden folder", ".hidden", "messages.jsonl", false},
      {"not a session id", "a..b", "messages.jsonl", false},
      {"no records", "session_1", "usage.log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir data;
    ASSERT_FALSE(MkdirAll(filepath::Join(data.root(), c.folder), 0700));
    ASSERT_FALSE(WriteFile(filepath::Join(data.root(), c.folder, c.file), ""));
    // The text differs from the real notice, so it is the file's presence that counts, not its
    // content.
    ASSERT_FALSE(WriteFile(data.Path(".sessions-db"), "notice"));
    EXPECT_EQ(databaseLost(data.root()), c.lost);
    Result<StoreRef> store = openSQLite(Background(), data.root());
    if (!c.lost) {
      // The notice alone does not block opening; without session records a new database is
      // created.
      EXPECT_TRUE(store.ok());
      continue;
    }
    ASSERT_FALSE(store.ok());
    EXPECT_TRUE(Is(store.err(), ErrSessionDatabaseMissing));
    EXPECT_EQ(store.err().Message(), "session database is missing: " + data.Path("sessions.db") +
                                         "; restore it from a backup, or delete " +
                                         data.Path(".sessions-db") +
                                         " to rebuild from the older session files");
    // The refusal must not leave a new database file behind, or the next opening would find one
    // and the loss would go unnoticed.
    EXPECT_FALSE(Lstat(data.Path("sessions.db")).ok());
    Result<bool> absent = databaseAbsent(data.root());
    // The absence check reports the loss as an error too, so callers cannot take it for a folder
    // that never had a database.
    EXPECT_TRUE(Is(absent.err(), ErrSessionDatabaseMissing));

    ASSERT_FALSE(Remove(data.Path(".sessions-db")));
    // Follows the advice in the error message: once the notice is deleted, the same folder opens
    // with a new database.
    EXPECT_TRUE(openSQLite(Background(), data.root()).ok());
  }
}

TEST(SessionDatabaseTest, ReplacedDatabaseIsRefusedUntilClosed) {
  DataDir data;
  Result<StoreRef> store = openSQLite(Background(), data.root());
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(databaseAbsent(data.root()).value());

  // Another file takes the place of the open database.
  ASSERT_FALSE(Rename(data.Path("sessions.db"), data.Path("old.db")));
  Result<bool> absent = databaseAbsent(data.root());
  // The store is still open, so a vanished file is reported as an unavailable folder and not as
  // plain absence.
  EXPECT_TRUE(Is(absent.err(), errSessionFolderUnavailable));
  // The newcomer is a valid version 0 database that could be opened by itself; it is refused
  // because it is not the file the open store holds.
  MakeDatabase(data.Path("sessions.db"), "CREATE TABLE t(x)", 0);
  // The refusal must last: a first failed attempt may not drop the old store and let the second
  // one adopt the new file.
  for (int i = 0; i < 2; ++i) {
    Result<StoreRef> again = openSQLite(Background(), data.root());
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(Is(again.err(), errSessionFolderUnavailable));
    EXPECT_EQ(again.err().Message(),
              "session folder is unavailable: session database unavailable or replaced: " +
                  data.Path("sessions.db"));
  }
  // The old store's holders cannot write into the new file.
  ASSERT_FALSE(CloseDatabase(data.root()));
  EXPECT_TRUE((*store)->db->Acquire(Background()).err());
  Result<StoreRef> reopened = openSQLite(Background(), data.root());
  ASSERT_TRUE(reopened.ok()) << reopened.err().Message();
  // The old reference is still held, so its address cannot have been reused and the comparison
  // does prove a new store.
  EXPECT_NE(reopened->get(), store->get());
}

TEST(SessionDatabaseTest, AbsenceAndHasDatabase) {
  DataDir data;
  EXPECT_FALSE(HasDatabase(data.root()));
  // The folder itself does not exist yet, and that counts as plain absence, not as an error.
  EXPECT_TRUE(databaseAbsent(data.root()).value());
  // The returned reference is dropped at once; the checks below still find the database.
  ASSERT_TRUE(openSQLite(Background(), data.root()).ok());
  EXPECT_TRUE(HasDatabase(data.root()));
  EXPECT_FALSE(databaseAbsent(data.root()).value());
}

// Taken while this file is initialised, before the package's own files are: the settings table
// must not wait for a dynamic initialiser.
const DSN kStartupDSN = sqliteDSN("/s/sessions.db", {});

TEST(SessionDatabaseTest, SettingsAreReadyDuringStaticInitialisation) {
  // C++ leaves the order of dynamic initialisation across source files open, so a table filled
  // that way could still be empty when kStartupDSN is built.
  EXPECT_EQ(kStartupDSN.settings, (std::vector<std::string>{"foreign_keys=1"}));
}

TEST(SessionDatabaseTest, DSNEscapesPathAndListsSettings) {
  DSN dsn = sqliteDSN("/a b/c?d#e/sessions.db", {"synchronous=FULL"});
  // Unescaped, "?" would start the URI's query and "#" its fragment, cutting the path short; the
  // slashes stay as they are.
  EXPECT_EQ(dsn.uri, "file:/a%20b/c%3Fd%23e/sessions.db");
  // The built-in setting comes first and the caller's follow in their order.
  EXPECT_EQ(dsn.settings, (std::vector<std::string>{"foreign_keys=1", "synchronous=FULL"}));
}

}  // namespace
}  // namespace quelt::session
