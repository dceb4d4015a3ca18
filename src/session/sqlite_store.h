// sqlite_store: the conversation database `sessions.db` of one data folder, the record layer that
// maps a session's six records onto its rows, and the one-time import of legacy session files.
//
// One `sqliteStore` exists per data folder and process, made by the first `openSQLite` and shared
// by everyone until `CloseDatabase`. All writes of the process pass its single writer connection,
// each in one BEGIN IMMEDIATE transaction; reads use a pool of query-only connections. Values only
// reach SQL through bound parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "base/thread_annotations.h"
#include "provider/message.h"

namespace quelt::session {

inline constexpr int64_t kSessionSchemaVersion = 2;
inline constexpr std::string_view kDatabaseName = "sessions.db";
inline constexpr std::string_view kDatabaseNotice = ".sessions-db";
inline constexpr std::string_view kSessionSentinel = ".in-sessions-db";

// The six record names a session folder holds before its import and sessions.db after it.
inline constexpr std::string_view kMetadataRecord = "metadata.json";
inline constexpr std::string_view kArchiveRecord = "messages.jsonl";
inline constexpr std::string_view kContextRecord = "messages.compact.jsonl";
inline constexpr std::string_view kRunControlRecord = "run_control.json";
inline constexpr std::string_view kApprovalsRecord = "pending_approvals.json";
inline constexpr std::string_view kQuestionsRecord = "pending_ask_users.json";
bool IsRecordName(std::string_view name);

// The notice text written beside sessions.db (293 bytes).
extern const std::string_view kDatabaseNoticeText;

// Holders of one session's import lock; the entry lives while users > 0.
struct importLock {
  std::mutex Mutex;
  int64_t users = 0;
};

// An import that failed on the files' content, remembered until the files change.
struct importFailure {
  std::string stamp;
  Error err;
};

// A fault of a record's content rather than of the database; its text is the wrapped error's.
class recordContentError final : public ErrorBase {
 public:
  explicit recordContentError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};
Error NewRecordContentError(Error err);

// Visits one stored message's JSON; returns false to stop.
using MessageVisitor = std::function<bool(std::string_view payload)>;
// A readiness check run inside a write transaction, before the change it guards.
using TxCheck = std::function<Error(const Context& ctx, sqlite::DB& tx)>;

class sqliteStore {
 public:
  std::unique_ptr<sqlite::Pool> db;   // the writer: one connection
  std::unique_ptr<sqlite::Pool> rdb;  // query-only readers
  std::string path;                   // absolute path of sessions.db
  FileInfo identity;                  // sessions.db as opened (device and inode)

 private:
  friend class Internals;

  Mutex importMu;  // never held across a database call
  std::map<std::string, std::shared_ptr<importLock>> importLocks QUELT_GUARDED_BY(importMu);
  std::map<std::string, importFailure> importFailures QUELT_GUARDED_BY(importMu);
  std::set<std::string> importedIDs QUELT_GUARDED_BY(importMu);
  std::set<std::string> deletedIDs QUELT_GUARDED_BY(importMu);

  // Statements prepared on the writer connection. Only used while WriteTx holds that connection,
  // and dropped after any failure, since the pool may then replace the connection.
  sqlite::DB* stmtConn = nullptr;
  std::map<std::string, sqlite::Stmt, std::less<>> stmts;
  Result<sqlite::Stmt*> cachedStmt(const Context& ctx, sqlite::DB& tx, std::string_view sql,
                                   std::span<const sqlite::Param> args);

 public:
  // Runs fn inside one BEGIN IMMEDIATE transaction on the writer connection and commits when fn
  // succeeds; any failure rolls back.
  Error WriteTx(const Context& ctx, const std::function<Error(sqlite::DB& tx)>& fn);
  // Runs one statement inside WriteTx, reusing its prepared form from earlier transactions on the
  // writer connection; a query gives its first row's first column (ErrNoRows without a row).
  Error execCachedTx(const Context& ctx, sqlite::DB& tx, std::string_view sql,
                     std::span<const sqlite::Param> args);
  Result<int64_t> queryIntCachedTx(const Context& ctx, sqlite::DB& tx, std::string_view sql,
                                   std::span<const sqlite::Param> args);

  // ---- records ----
  Result<std::string> readRecord(const Context& ctx, std::string_view id, std::string_view name);
  Error visit(const Context& ctx, std::string_view id, std::string_view name, bool reverse,
              const MessageVisitor& visitor);
  // ErrSessionDeleted (and the ID joins the deleted set) when the row is gone.
  Error requireSessionTx(const Context& ctx, sqlite::DB& tx, std::string_view id);
  Error deleteSession(const Context& ctx, std::string_view id, const TxCheck& ready = nullptr);
  // Whether the session's row exists.
  Result<bool> hasSession(const Context& ctx, std::string_view id);
  // The session's history_revision; a missing row is an error.
  Result<int64_t> historyStamp(const Context& ctx, std::string_view id);

  // ---- legacy import ----
  Error ensureSession(const Context& ctx, std::string_view dir);
  Error importLegacy(const Context& ctx, std::string_view dir, std::string_view id);
  Result<bool> imported(const Context& ctx, std::string_view id);
  void markImported(std::string_view id);
  // Takes the session's import lock; the returned function releases it (call it exactly once).
  std::function<void()> lockImport(std::string_view id);
  std::optional<importFailure> failedImport(std::string_view id);
  void noteImport(std::string_view id, std::string stamp, const Error& err);
  bool deleted(std::string_view id);
  void reviveSession(std::string_view id);
};
using StoreRef = std::shared_ptr<sqliteStore>;

// ---- the database file ----

// The connection address: the file URI of path plus settings run on every connection.
struct DSN {
  std::string uri;
  std::vector<std::string> settings;  // "name=value" pragmas, in order
};
DSN sqliteDSN(std::string_view path, const std::vector<std::string>& extra);

Result<StoreRef> openSQLite(const Context& ctx, std::string_view root);
Error CloseDatabase(std::string_view root);
bool HasDatabase(std::string_view root);
Result<bool> DatabaseHasSession(const Context& ctx, sqlite::Pool& db, std::string_view id);
Result<bool> databaseAbsent(std::string_view root);
bool databaseLost(std::string_view root);
bool heldByDatabase(std::string_view dir);
Error missingDatabaseErr(std::string_view root);
Error upgradeHistoryReadSchema(const Context& ctx, sqlite::Pool& db, int64_t version);

// ---- the record layer (paths are a session folder joined with a record name) ----

struct RecordLocation {
  StoreRef store;  // null: the record lives on disk
  std::string id;
};
Result<RecordLocation> recordStore(const Context& ctx, std::string_view path, bool create);
Result<std::string> ReadRecord(const Context& ctx, std::string_view path);
Error WriteRecord(const Context& ctx, std::string_view path, std::string_view data);
Error DeleteRecord(const Context& ctx, std::string_view path);
Error VisitRecordMessages(const Context& ctx, std::string_view path, bool reverse,
                          const MessageVisitor& visitor);
Result<int64_t> appendStoredMessage(const Context& ctx, std::string_view path,
                                    const provider::Message& msg);
// appendStoredMessage and, in the same transaction, the "metadata.json" record. When only the
// metadata write fails, the message is still committed and metadataErr holds the failure.
struct StoredAppend {
  int64_t size = 0;
  Error metadataErr;
};
Result<StoredAppend> appendStoredMessageWithMetadata(const Context& ctx, std::string_view path,
                                                     const provider::Message& msg,
                                                     std::string_view metadata);
Error replaceStoredViews(const Context& ctx, std::string_view path,
                         const std::vector<provider::Message>& current,
                         const std::vector<provider::Message>& archive);
Error clearStoredSession(const Context& ctx, std::string_view path);
int64_t storedHistoryBytes(const Context& ctx, std::string_view path);

Error writeRecordTx(const Context& ctx, sqlite::DB& tx, std::string_view id, std::string_view name,
                    std::string_view data);
Error replaceArchiveTx(const Context& ctx, sqlite::DB& tx, std::string_view id,
                       const std::vector<provider::Message>& messages);
Error replaceContextTx(const Context& ctx, sqlite::DB& tx, std::string_view id,
                       const std::vector<provider::Message>& messages);
Error insertMessagesTx(const Context& ctx, sqlite::DB& tx, std::string_view id, int64_t generation,
                       const std::vector<provider::Message>& messages);
// A whitespace-separated sequence of JSON messages; one bad value fails the whole body.
Result<std::vector<provider::Message>> decodeStoredMessages(std::string_view data);

// The preview text of a user message: its text, cut to 100 code points plus "...".
std::string previewText(const provider::Message& msg);

// ---- legacy files ----

std::string legacyStamp(std::string_view dir);
// One message per line; blank and undecodable lines are skipped.
std::vector<provider::Message> decodeLegacyMessages(std::string_view data);
void writeSessionSentinel(std::string_view dir);
// Imports every session folder of root; the map names the folders whose import failed.
Result<std::map<std::string, Error>> importSessionDirectories(const Context& ctx,
                                                              std::string_view root);

}  // namespace quelt::session
