/*
 * Opens, checks, upgrades and closes the sessions.db of a data folder, and runs write transactions
 * on it. An opening resolves the folder to an absolute path, looks it up in a process-wide
 * registry, and on a miss prepares the file, opens the writer, creates and upgrades the schema,
 * then opens the readers and registers the store. The absence checks tell a folder that never had
 * a database from one that lost it, so old session files do not silently replace lost data. Cached
 * statements belong to the writer connection and are used only while a write transaction holds it.
 */
#include "session/sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <span>
#include <string_view>

#include "base/format.h"
#include "base/path.h"
#include "fileops/fileops.h"
#include "session/errors.h"
#include "session/ids.h"

namespace quelt::session {

// databaseLost looks only at whether this file exists, so the wording may change without affecting
// detection. The extern declaration in the header gives this const external linkage.
const std::string_view kDatabaseNoticeText =
    "Quelt keeps this file to recognize that sessions.db in this folder holds\n"
    "its conversations. While this file exists, a missing sessions.db is reported\n"
    "instead of being rebuilt from the older per-session files. Restore sessions.db\n"
    "from a backup, or delete this file to rebuild from those files.\n";

namespace {

// Passed to both pools as their busy timeout: 5000 ms, so 5 seconds.
constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr int kReaderConnections = 8;

// Opening, closing and absence checks of the whole process pass this mutex; it is held across
// schema creation so no two openings of one folder overlap.
struct StoreRegistry {
  Mutex mu;  // held while a store opens, so each file is opened once
  // Keyed by the absolute path of sessions.db, so a relative and an absolute spelling of one
  // folder share an entry. An entry is added only after a complete opening and stays until
  // CloseDatabase.
  std::map<std::string, StoreRef> stores QUELT_GUARDED_BY(mu);
};

// Built on first use, so it works during another file's static initialisation, and never deleted,
// so code running at process exit can still reach it.
StoreRegistry& Stores() {
  static StoreRegistry* registry = new StoreRegistry();
  return *registry;
}

// Tables of sessions, messages, context views, runs and pending interactions with their ten
// indexes, then the conversation-sync tables.
constexpr std::string_view kSessionSchema = R"sql(
CREATE TABLE IF NOT EXISTS runtime_identity (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY NOT NULL,
  metadata_json TEXT DEFAULT NULL,
  run_header_json TEXT DEFAULT NULL,
  context_generation INTEGER NOT NULL DEFAULT 0,
  context_versions_json TEXT NOT NULL DEFAULT '[]',
  history_revision INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  project_id TEXT NOT NULL DEFAULT '',
  archived INTEGER NOT NULL DEFAULT 0,
  activity_at INTEGER NOT NULL DEFAULT 0,
  activity_dirty INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER NOT NULL DEFAULT 0,
  preview TEXT NOT NULL DEFAULT '',
  user_turn_count INTEGER NOT NULL DEFAULT 0,
  history_bytes INTEGER NOT NULL DEFAULT 0,
  archive_exists INTEGER NOT NULL DEFAULT 0,
  imported INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  tool_call_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  display_visible INTEGER NOT NULL DEFAULT -1,
  payload_json TEXT NOT NULL,
  UNIQUE(session_id, seq)
);
CREATE TABLE IF NOT EXISTS context_messages (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  generation INTEGER NOT NULL,
  position INTEGER NOT NULL,
  role TEXT NOT NULL,
  tool_call_id TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(session_id, generation, position)
);
CREATE TABLE IF NOT EXISTS runs (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(session_id, run_id)
);
CREATE TABLE IF NOT EXISTS pending_approvals (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  call_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  op_id TEXT NOT NULL DEFAULT '',
  batch_id TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(session_id, call_id)
);
CREATE TABLE IF NOT EXISTS pending_questions (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  call_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  op_id TEXT NOT NULL DEFAULT '',
  batch_id TEXT NOT NULL DEFAULT '',
  payload_json TEXT NOT NULL,
  PRIMARY KEY(session_id, call_id)
);
CREATE INDEX IF NOT EXISTS sessions_activity ON sessions(archived, activity_at DESC, id);
CREATE INDEX IF NOT EXISTS sessions_project ON sessions(project_id, archived, activity_at DESC, id);
CREATE INDEX IF NOT EXISTS messages_activity ON messages(session_id, role, created_at);
CREATE INDEX IF NOT EXISTS context_tool_result ON context_messages(session_id, generation, tool_call_id) WHERE role='tool';
CREATE INDEX IF NOT EXISTS messages_tool_result ON messages(session_id, tool_call_id) WHERE role='tool';
CREATE INDEX IF NOT EXISTS runs_state ON runs(session_id, state);
CREATE INDEX IF NOT EXISTS approvals_batch ON pending_approvals(session_id, batch_id);
CREATE INDEX IF NOT EXISTS questions_batch ON pending_questions(session_id, batch_id);
CREATE INDEX IF NOT EXISTS sessions_catalog ON sessions(imported, updated_at DESC, id);
CREATE INDEX IF NOT EXISTS sessions_activity_dirty ON sessions(imported, activity_dirty);
CREATE TABLE IF NOT EXISTS conversation_locations (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  target TEXT NOT NULL CHECK(target IN ('local','cloud'))
);
CREATE UNIQUE INDEX IF NOT EXISTS local_cloud_run_identity ON runs(run_id) WHERE json_extract(payload_json,'$.executor.target')='cloud';
CREATE TABLE IF NOT EXISTS conversation_conflicts (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  receipt TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS conversation_sync (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  remote_session_id TEXT NOT NULL DEFAULT '',
  head TEXT NOT NULL DEFAULT '',
  acknowledged_revision INTEGER NOT NULL DEFAULT -1,
  inbox_cursor TEXT NOT NULL DEFAULT '',
  policy_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS conversation_outbox (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  local_revision INTEGER NOT NULL,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS conversation_inbox (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  head TEXT NOT NULL,
  PRIMARY KEY(session_id, account_id, operation_id)
);
)sql";

// The key pairs user and id, so two users can each have a workflow with the same id. A row can be
// marked through deleted instead of being removed.
constexpr std::string_view kUserWorkflowsTable = R"sql(
CREATE TABLE IF NOT EXISTS user_workflows (
  user_id TEXT NOT NULL,
  id TEXT NOT NULL,
  markdown TEXT NOT NULL,
  revision BIGINT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY(user_id, id)
))sql";

// Leading with user_id lets SQLite read one user's workflows in updated_at order without sorting,
// with id breaking ties. updated_at is TEXT, so this is text order and matches time order only for
// formats that sort that way.
constexpr std::string_view kUserWorkflowsIndex =
    "CREATE INDEX IF NOT EXISTS user_workflows_updated ON user_workflows(user_id, updated_at, id)";

constexpr std::string_view kWorkflowSchema = R"sql(
CREATE TABLE IF NOT EXISTS workflow_sync (
  user_id TEXT NOT NULL,
  id TEXT NOT NULL,
  remote_revision BIGINT NOT NULL DEFAULT 0,
  synced_revision BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY(user_id, id)
);
CREATE TABLE IF NOT EXISTS workflow_file_imports (
  id TEXT PRIMARY KEY NOT NULL
);
CREATE TABLE IF NOT EXISTS catalog_workflows (
  id TEXT PRIMARY KEY NOT NULL,
  position INTEGER NOT NULL,
  version INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  markdown TEXT NOT NULL,
  summary_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS catalog_workflow_state (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
)sql";

// Kept apart from kSessionSchema because these indexes name display_visible and runs.model, which
// an older database may lack. CREATE TABLE IF NOT EXISTS adds no columns to an existing table, so
// this script must run after upgradeHistoryReadSchema has added them.
constexpr std::string_view kHistoryReadIndexes = R"sql(
CREATE INDEX IF NOT EXISTS messages_display ON messages(session_id, seq) WHERE display_visible=1;
CREATE INDEX IF NOT EXISTS messages_display_unknown ON messages(session_id, seq) WHERE display_visible=-1;
CREATE INDEX IF NOT EXISTS runs_models ON runs(session_id, model);
CREATE INDEX IF NOT EXISTS runs_activity ON runs(session_id, started_at);
)sql";

// Constant tables: a store may be opened from another file's static initialisation, before this
// file's dynamic initialisers have run.
constexpr std::string_view kBaseSettings[] = {"foreign_keys=1"};
// synchronous=FULL syncs the WAL at each commit, so a committed transaction is meant to survive a
// power loss. The size limit is 64 * 1024 * 1024 = 67108864 bytes, to which SQLite truncates a
// larger WAL file once it has been reset.
constexpr std::string_view kWriterSettings[] = {"synchronous=FULL", "checkpoint_fullfsync=1",
                                                "journal_size_limit=67108864"};
constexpr std::string_view kReaderSettings[] = {"checkpoint_fullfsync=1"};

// Copies the constant views into owned strings, which a DSN and the pool's setup function can
// keep.
std::vector<std::string> Settings(std::span<const std::string_view> table) {
  return {table.begin(), table.end()};
}

// Both fields are needed, since an inode number is unique only within one device.
bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

Result<std::unique_ptr<sqlite::Pool>> OpenDSNPool(const Context& ctx, const DSN& dsn, int max_open,
                                                  bool read_only) {
  sqlite::PoolOptions options;
  options.max_open = max_open;
  options.busy_timeout = kBusyTimeout;
  // Each setting is a fixed "name=value" pair of this file, never outside input.
  options.setup = [settings = dsn.settings](const Context& c, sqlite::DB& conn) -> Error {
    for (const std::string& setting : settings) {
      QUELT_RETURN_IF_ERROR(conn.Exec(c, "PRAGMA " + setting));
    }
    return {};
  };
  if (read_only) return sqlite::OpenReadPool(ctx, dsn.uri, std::move(options));
  return sqlite::OpenPool(ctx, dsn.uri, std::move(options));
}

// SQLite opens these companion files by name on its own, so the check has to come before the pool
// is opened. A missing sidecar is normal and passes; a symbolic link is refused, because Lstat
// does not follow it.
Error CheckSidecars(const std::string& path) {
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    Result<FileInfo> info = Lstat(path + std::string(suffix));
    if (info.ok() && !info->IsRegular()) {
      return NewError("session database sidecar must be a regular file");
    }
  }
  return {};
}

// O_EXCL makes the call fail if anything, even a symbolic link, has appeared at the path since the
// caller's Lstat. Mode 0600 keeps other users out from the first moment. SQLite accepts the
// resulting empty file as a new database.
Error CreateDatabaseFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return PathErr("open", path, errno);
  ::close(fd);
  return {};
}

// Steps 4 to 17 of an opening, with the registry mutex held.
Result<StoreRef> OpenLocked(const Context& ctx, std::string_view root, const std::string& abs_root,
                            const std::string& path) {
  QUELT_RETURN_IF_ERROR(MkdirAll(abs_root, 0700));
  Result<FileInfo> info = Lstat(path);
  if (info.ok()) {
    if (!info->IsRegular()) return NewError("session database must be a regular file");
  } else if (Is(info.err(), ErrNotExist)) {
    // Must be asked before the file is created: afterwards databaseLost would find a sessions.db
    // and report nothing lost.
    if (databaseLost(root)) return missingDatabaseErr(root);
    QUELT_RETURN_IF_ERROR(CreateDatabaseFile(path));
  } else {
    // Any other failure, such as a denied permission, does not prove absence, so no new database
    // is started.
    return info.err();
  }
  QUELT_RETURN_IF_ERROR(Chmod(path, 0600));
  QUELT_RETURN_IF_ERROR(CheckSidecars(path));

  // The writer opens first because WAL mode and the schema must be in place before the read-only
  // pool opens the file. Its limit of one connection is what serialises the writes of this
  // process.
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<sqlite::Pool> writer,
                         OpenDSNPool(ctx, sqliteDSN(path, Settings(kWriterSettings)), 1, false));
  // Closes the writer on a failed opening and drops any close error, so the caller sees the
  // original cause.
  auto fail = [&writer](Error err) -> Error {
    writer->Close().IgnoreError();
    return err;
  };
  int64_t version = 0;
  {
    Result<sqlite::PooledDB> conn = writer->Acquire(ctx);
    if (!conn.ok()) return fail(conn.err());
    // WAL lets readers continue while the writer commits. The mode is stored in the database file,
    // so the readers need no setting for it.
    Result<sqlite::Value> mode = (*conn)->SetPragma(ctx, "journal_mode", "WAL");
    if (!mode.ok()) return fail(mode.err());
    Result<sqlite::Value> v = (*conn)->Pragma(ctx, "user_version");
    if (!v.ok()) return fail(v.err());
    version = v->Int64();
    // Checked before any table is created, so a database of a later version keeps its schema. A
    // new file reports 0 and passes, as do 1 and 2, while 3 is refused.
    if (version > kSessionSchemaVersion) {
      return fail(Errorf("unsupported session database version %d", version));
    }
    // Every statement uses IF NOT EXISTS, so running the scripts at each opening changes nothing
    // that is already there, and an interrupted opening can simply be repeated.
    for (std::string_view script :
         {kSessionSchema, kUserWorkflowsTable, kUserWorkflowsIndex, kWorkflowSchema}) {
      if (Error err = (*conn)->Exec(ctx, script)) return fail(err);
    }
  }
  if (Error err = upgradeHistoryReadSchema(ctx, *writer, version)) return fail(err);
  if (Error err = Chmod(path, 0600)) return fail(err);
  // Remembers device and inode so that a later openSQLite can notice that another file has taken
  // this path.
  Result<FileInfo> identity = Stat(path);
  if (!identity.ok()) return fail(identity.err());
  const std::string notice = filepath::Join(abs_root, kDatabaseNotice);
  // Written only once the schema is complete, so a failed first opening leaves no notice claiming
  // that the database holds conversations. An existing notice is left alone, and a failed write
  // does not stop the opening.
  if (Result<FileInfo> n = Lstat(notice); !n.ok() && Is(n.err(), ErrNotExist)) {
    WriteFile(notice, kDatabaseNoticeText, 0600).IgnoreError();
  }
  Result<std::unique_ptr<sqlite::Pool>> reader =
      OpenDSNPool(ctx, sqliteDSN(path, Settings(kReaderSettings)), kReaderConnections, true);
  if (!reader.ok()) return fail(reader.err());

  // The store is assembled after every step that can fail, so callers never receive one with a
  // missing pool.
  auto store = std::make_shared<sqliteStore>();
  store->db = std::move(writer);
  store->rdb = std::move(*reader);
  store->path = path;
  store->identity = *identity;
  return store;
}

Result<std::string> DatabasePath(std::string_view root) {
  QUELT_ASSIGN_OR_RETURN(std::string abs_root, filepath::Abs(root));
  return filepath::Join(abs_root, kDatabaseName);
}

}  // namespace

bool IsRecordName(std::string_view name) {
  return name == kMetadataRecord || name == kArchiveRecord || name == kContextRecord ||
         name == kRunControlRecord || name == kApprovalsRecord || name == kQuestionsRecord;
}

Error NewRecordContentError(Error err) { return MakeError<recordContentError>(std::move(err)); }

// The base settings come first, then extra in its own order. The writer thus runs foreign_keys=1,
// synchronous=FULL, checkpoint_fullfsync=1, journal_size_limit=67108864. SQLite leaves foreign
// keys off unless a connection enables them, and without that ON DELETE CASCADE would not remove a
// deleted session's messages, runs and other rows.
DSN sqliteDSN(std::string_view path, const std::vector<std::string>& extra) {
  DSN dsn{sqlite::FileURI(path), Settings(kBaseSettings)};
  dsn.settings.insert(dsn.settings.end(), extra.begin(), extra.end());
  return dsn;
}

// Returns the registered store or makes one. The mutex is held throughout, so two simultaneous
// first calls yield one store. A failed opening registers nothing, and the next call tries again.
Result<StoreRef> openSQLite(const Context& ctx, std::string_view root) {
  QUELT_ASSIGN_OR_RETURN(std::string abs_root, filepath::Abs(root));
  const std::string path = filepath::Join(abs_root, kDatabaseName);
  StoreRegistry& registry = Stores();
  MutexLock lock(registry.mu);
  // Open connections stay attached to the old inode even when the path is deleted or replaced, so
  // writes would go to a file nobody can find. The store is therefore refused until CloseDatabase
  // drops the entry.
  if (auto it = registry.stores.find(path); it != registry.stores.end()) {
    Result<FileInfo> info = Stat(path);
    if (info.ok() && SameFile(*info, it->second->identity)) return it->second;
    return Errorf("%w: session database unavailable or replaced: %s", errSessionFolderUnavailable,
                  path);
  }
  QUELT_ASSIGN_OR_RETURN(StoreRef store, OpenLocked(ctx, root, abs_root, path));
  registry.stores[path] = store;
  return store;
}

// Closing a folder that has no registered store succeeds and does nothing. Code still holding a
// StoreRef keeps the object, but its pools are closed.
Error CloseDatabase(std::string_view root) {
  QUELT_ASSIGN_OR_RETURN(std::string path, DatabasePath(root));
  StoreRegistry& registry = Stores();
  MutexLock lock(registry.mu);
  auto it = registry.stores.find(path);
  if (it == registry.stores.end()) return {};
  StoreRef store = it->second;
  registry.stores.erase(it);
  // Both closes run even if the first fails, and both errors are joined. SQLite checkpoints the
  // WAL when the last connection to a database closes; closing the readers first leaves that to
  // the writer.
  Error reader_err = store->rdb->Close();
  Error writer_err = store->db->Close();
  return Join(reader_err, writer_err);
}

// Any Stat failure counts as no database, including a denied permission. databaseAbsent is the
// stricter check, which separates these cases.
bool HasDatabase(std::string_view root) { return Stat(filepath::Join(root, kDatabaseName)).ok(); }

// True only for a row with imported = 1. A missing row and a row with imported = 0 both give
// false, while any other database failure is returned as an error.
Result<bool> DatabaseHasSession(const Context& ctx, sqlite::Pool& db, std::string_view id) {
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, db.Acquire(ctx));
  Result<sqlite::Row> row = conn->QueryRow(ctx, "SELECT imported FROM sessions WHERE id=?", id);
  if (!row.ok()) {
    if (Is(row.err(), sqlite::ErrNoRows)) return false;
    return row.err();
  }
  return (*row)[0].Int64() == 1;
}

// Returns true only when the file is missing, no store is registered for it and databaseLost finds
// no sign of earlier content. Otherwise it gives false for a present file or an error naming the
// reason.
Result<bool> databaseAbsent(std::string_view root) {
  QUELT_ASSIGN_OR_RETURN(std::string path, DatabasePath(root));
  if (Stat(path).ok()) return false;
  Result<FileInfo> again = Stat(path);
  bool cached = false;
  {
    StoreRegistry& registry = Stores();
    MutexLock lock(registry.mu);
    // Looks again under the mutex because an opening holds it from before the file is created
    // until the store is registered. Without this, a file just being created could be reported as
    // absent.
    again = Stat(path);
    cached = registry.stores.contains(path);
  }
  if (again.ok()) return false;
  if (!Is(again.err(), ErrNotExist)) return again.err();
  // A registered store proves the database existed in this process, so a missing file means it was
  // removed while in use.
  if (cached) {
    return Errorf("%w: session database unavailable: %v", errSessionFolderUnavailable, again.err());
  }
  if (databaseLost(root)) return missingDatabaseErr(root);
  return true;
}

// A sentinel of any file type is enough, whereas a record counts only as a regular file. One match
// decides.
bool heldByDatabase(std::string_view dir) {
  if (Lstat(filepath::Join(dir, kSessionSentinel)).ok()) return true;
  for (std::string_view name : {kMetadataRecord, kRunControlRecord, kApprovalsRecord,
                                kQuestionsRecord, kArchiveRecord, kContextRecord}) {
    Result<FileInfo> info = Lstat(filepath::Join(dir, name));
    if (info.ok() && info->IsRegular()) return true;
  }
  return false;
}

// Needs three signs together: the notice exists, sessions.db does not, and a session folder has a
// sentinel or record file. A notice with no such folder gives false, so a fresh database may be
// created. Lstat makes even a dangling symbolic link named sessions.db count as present.
bool databaseLost(std::string_view root) {
  if (!Lstat(filepath::Join(root, kDatabaseNotice)).ok()) return false;
  Result<FileInfo> db = Lstat(filepath::Join(root, kDatabaseName));
  if (db.ok() || !Is(db.err(), ErrNotExist)) return false;
  // An unreadable folder cannot show that nothing was kept in the database: count it as lost.
  Result<std::vector<DirEntry>> entries = ReadDir(root);
  if (!entries.ok()) return true;
  for (const DirEntry& entry : *entries) {
    // Only directories named by a canonical session ID can be session folders; other entries say
    // nothing about stored conversations.
    if (!entry.IsDir() || entry.name.starts_with(".") || !IsCanonicalSessionID(entry.name)) {
      continue;
    }
    if (heldByDatabase(filepath::Join(root, entry.name))) return true;
  }
  return false;
}

// Wraps ErrSessionDatabaseMissing, so callers can test for the kind of failure while the text
// names both files involved.
Error missingDatabaseErr(std::string_view root) {
  return Errorf(
      "%w: %s; restore it from a backup, or delete %s to rebuild from the older session files",
      ErrSessionDatabaseMissing, filepath::Join(root, kDatabaseName),
      filepath::Join(root, kDatabaseNotice));
}

// Brings a database up to version 2 in one transaction. SQLite rolls back schema changes and
// user_version together with data, so an early return leaves the old version and the next opening
// repeats the whole upgrade. version is the value read before this call.
Error upgradeHistoryReadSchema(const Context& ctx, sqlite::Pool& db, int64_t version) {
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, db.Acquire(ctx));
  // An immediate transaction takes the write lock at once, so no other process can add a column
  // between the check below and the ALTER TABLE.
  QUELT_ASSIGN_OR_RETURN(sqlite::Tx tx, conn->Begin(ctx, sqlite::TxMode::kImmediate));
  struct Column {
    std::string_view table, column, type;
  };
  // Table and column names are fixed here; only they are spliced into the DDL.
  for (const Column& c : {Column{"messages", "display_visible", "INTEGER NOT NULL DEFAULT -1"},
                          Column{"runs", "model", "TEXT NOT NULL DEFAULT ''"}}) {
    QUELT_ASSIGN_OR_RETURN(
        sqlite::Rows cols,
        conn->Query(ctx, "SELECT name FROM pragma_table_info(?) WHERE name=?", c.table, c.column));
    // SQLite has no ADD COLUMN IF NOT EXISTS, and adding an existing column is an error. A NOT
    // NULL column added this way needs a non-null default, which also fills existing rows: old
    // messages get display_visible = -1 and so fall under messages_display_unknown.
    if (cols.rows.empty()) {
      QUELT_RETURN_IF_ERROR(conn->Exec(ctx, "ALTER TABLE " + std::string(c.table) + " ADD COLUMN " +
                                                std::string(c.column) + " " + std::string(c.type)));
    }
  }
  // Fills the new column from the stored JSON: a payload with model " m1 " gives "m1", and one
  // without a model gives "". json_valid skips malformed payloads, on which json_extract would
  // raise an error and abort the upgrade. At version 2 the step is skipped, so later model values
  // are kept.
  if (version < 2) {
    QUELT_RETURN_IF_ERROR(conn->Exec(
        ctx,
        "UPDATE runs SET model=trim(COALESCE(json_extract(payload_json,'$.model'),'')) WHERE "
        "json_valid(payload_json)"));
  }
  QUELT_RETURN_IF_ERROR(conn->Exec(ctx, kHistoryReadIndexes));
  // Must equal kSessionSchemaVersion; a larger number here would make the next opening refuse the
  // file.
  QUELT_RETURN_IF_ERROR(conn->Exec(ctx, "PRAGMA user_version=2"));
  return tx.Commit(ctx);
}

// The single connection is held until return, which also guards stmts and stmtConn, as they have
// no mutex. fn must not call WriteTx on the same store, because the outer call holds the only
// connection.
Error sqliteStore::WriteTx(const Context& ctx, const std::function<Error(sqlite::DB& tx)>& fn) {
  QUELT_ASSIGN_OR_RETURN(sqlite::PooledDB conn, db->Acquire(ctx));
  Result<sqlite::Tx> tx = conn->Begin(ctx, sqlite::TxMode::kImmediate);
  // A failed Begin skips fn and joins the same cleanup path as a failure in fn or in the commit.
  Error err = tx.ok() ? fn(*conn) : tx.err();
  if (!err) err = tx->Commit(ctx);
  if (err) {
    // Happens while conn is still held, so no other writer can be using the map, and before the
    // pool can replace the connection these statements were prepared on.
    stmts.clear();
    stmtConn = nullptr;
  }
  return err;
}

// Returns a statement that is reset, bound and ready to step. The pointer refers into stmts;
// adding other statements to a std::map leaves it valid, but clearing the map does not.
Result<sqlite::Stmt*> sqliteStore::cachedStmt(const Context& ctx, sqlite::DB& tx,
                                              std::string_view sql,
                                              std::span<const sqlite::Param> args) {
  // A prepared statement works only on the connection that prepared it, so a different connection
  // empties the cache.
  if (stmtConn != &tx) {
    stmts.clear();
    stmtConn = &tx;
  }
  auto it = stmts.find(sql);
  // The SQL text is the key, and entries go only when the whole cache is cleared. Callers should
  // keep the text fixed and pass values through args, or each variation adds an entry.
  if (it == stmts.end()) {
    QUELT_ASSIGN_OR_RETURN(sqlite::Stmt stmt, tx.Prepare(ctx, sql));
    it = stmts.emplace(std::string(sql), std::move(stmt)).first;
  }
  sqlite::Stmt* stmt = &it->second;
  // SQLite rejects new bindings on a statement that has been stepped and not reset, so the reset
  // has to come first.
  QUELT_RETURN_IF_ERROR(stmt->Reset());
  QUELT_RETURN_IF_ERROR(stmt->BindAll(args));
  return stmt;
}

Error sqliteStore::execCachedTx(const Context& ctx, sqlite::DB& tx, std::string_view sql,
                                std::span<const sqlite::Param> args) {
  QUELT_ASSIGN_OR_RETURN(sqlite::Stmt * stmt, cachedStmt(ctx, tx, sql, args));
  // Steps until no row is left, since a statement that returns rows finishes only then. The rows
  // themselves are discarded.
  while (true) {
    Result<bool> row = stmt->Step(ctx);
    if (!row.ok()) {
      // The step's error is the useful one, so a reset error is ignored here.
      stmt->Reset().IgnoreError();
      return row.err();
    }
    if (!*row) break;
  }
  return stmt->Reset();
}

Result<int64_t> sqliteStore::queryIntCachedTx(const Context& ctx, sqlite::DB& tx,
                                              std::string_view sql,
                                              std::span<const sqlite::Param> args) {
  QUELT_ASSIGN_OR_RETURN(sqlite::Stmt * stmt, cachedStmt(ctx, tx, sql, args));
  // Steps once, so further rows are never read. The value is copied into out before Reset, after
  // which the column can no longer be read.
  Result<bool> row = stmt->Step(ctx);
  Result<int64_t> out = !row.ok() ? Result<int64_t>(row.err())
                        : *row    ? Result<int64_t>(stmt->ColumnInt64(0))
                                  : Result<int64_t>(sqlite::ErrNoRows);
  // Reset runs in every case so that the cached statement is not left active. Its error is
  // reported only when a value was read; a step error or ErrNoRows takes precedence.
  if (Error err = stmt->Reset(); err && out.ok()) return err;
  return out;
}

}  // namespace quelt::session
