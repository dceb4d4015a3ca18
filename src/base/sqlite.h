// SQLite behind a small interface: connections, prepared statements with bound parameters,
// transactions, custom SQL functions and a pool of connections to one file.
//
// Values only ever reach SQL through bound parameters; `Exec` runs scripts that have none.
// Every call that can wait (a statement step, a busy lock, a pool slot) takes a `Context`: when it
// ends the running statement is interrupted and the call returns an error that `Is` the context's
// error. Failures reported by SQLite are `sqlite::Error` values carrying the primary and extended
// result codes ("sqlite: database is locked (code 5)"), found with `As<sqlite::Error>` or the
// `IsBusy`-style helpers.
//
// A `DB` is used by one task at a time (its owner, or the holder of a pool lease); only
// `Interrupt` may be called from another thread. A `Tx` must not outlive its `DB`; a `Stmt` may,
// and then fails with ErrClosed.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

struct sqlite3_stmt;

namespace quelt::sqlite {

// Primary result codes, numbered as SQLite numbers them.
inline constexpr int kOk = 0;
inline constexpr int kGenericError = 1;
inline constexpr int kInternal = 2;
inline constexpr int kPerm = 3;
inline constexpr int kAbort = 4;
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kNoMem = 7;
inline constexpr int kReadOnly = 8;
inline constexpr int kInterrupt = 9;
inline constexpr int kIOErr = 10;
inline constexpr int kCorrupt = 11;
inline constexpr int kNotFound = 12;
inline constexpr int kFull = 13;
inline constexpr int kCantOpen = 14;
inline constexpr int kProtocol = 15;
inline constexpr int kSchema = 17;
inline constexpr int kTooBig = 18;
inline constexpr int kConstraint = 19;
inline constexpr int kMismatch = 20;
inline constexpr int kMisuse = 21;
inline constexpr int kAuth = 23;
inline constexpr int kRange = 25;
inline constexpr int kNotADB = 26;

// A failure reported by SQLite. The text shows the extended code, which is more specific than the
// primary one ("sqlite: UNIQUE constraint failed: t.k (code 2067)"). An interrupted statement
// wraps the error of the context that interrupted it.
class Error final : public ErrorBase {
 public:
  Error(int extended_code, std::string text, quelt::Error cause = {})
      : code_(extended_code), text_(std::move(text)), cause_(std::move(cause)) {}
  // The primary result code (kBusy, kConstraint, ...).
  int Code() const { return code_ & 0xff; }
  // The extended result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY_SNAPSHOT, ...).
  int ExtendedCode() const { return code_; }
  // SQLite's own message, without the prefix and code.
  const std::string& Text() const { return text_; }
  std::string Message() const override;
  std::vector<quelt::Error> Unwrap() const override;

 private:
  int code_;
  std::string text_;
  quelt::Error cause_;
};

// Primary-code tests through any wrapping. IsBusy covers every extended busy code
// (SQLITE_BUSY_SNAPSHOT, SQLITE_BUSY_RECOVERY, ...).
bool IsBusy(const quelt::Error& err);
bool IsConstraint(const quelt::Error& err);
bool IsCorrupt(const quelt::Error& err);
bool IsNotADB(const quelt::Error& err);

// QueryRow found nothing.
inline const quelt::Error ErrNoRows = NewError("sqlite: no rows in result set");
// Commit or Rollback of a transaction that already ended.
inline const quelt::Error ErrTxDone =
    NewError("sqlite: transaction has already been committed or rolled back");

enum class Type { kNull, kInteger, kFloat, kText, kBlob };

// One SQL value: a column read by Query, or an argument or result of a custom function.
class Value {
 public:
  Value() = default;  // NULL
  static Value FromInt64(int64_t v);
  static Value FromDouble(double v);
  static Value FromText(std::string v);
  static Value FromBlob(std::vector<uint8_t> v);
  static Value FromBlob(std::string_view bytes);

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  // Conversions follow SQLite's: NULL is 0 / "" / empty, text reads its leading number, a float
  // converts to an integer by truncation and to text in SQLite's form ("1.5", "2.0").
  int64_t Int64() const;
  double Double() const;
  std::string Text() const;
  std::vector<uint8_t> Blob() const;
  // The bytes of a text or blob value without conversion (empty for other types).
  const std::string& Bytes() const { return bytes_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Type type_ = Type::kNull;
  int64_t i_ = 0;
  double f_ = 0;
  std::string bytes_;
};

// Bytes to bind as a blob when they are held in a string (a std::vector<uint8_t> binds as a blob
// by itself, a std::string as text).
struct Blob {
  std::string_view bytes;
};

// One parameter to bind. Converts implicitly from nullptr and std::nullopt (NULL), integers and
// bool (integer; unsigned values above INT64_MAX wrap), floating point, text (std::string,
// std::string_view, const char*), blobs (Blob, std::vector<uint8_t>, std::span<const uint8_t>),
// Value, and std::optional of any of these (NULL when empty). A Param views its text or blob:
// it lives only for the call it is passed to.
class Param {
 public:
  enum class Kind { kNull, kInt64, kDouble, kText, kBlob };

  Param(std::nullptr_t) {}  // NOLINT: implicit by design
  Param(std::nullopt_t) {}  // NOLINT
  template <std::integral T>
  Param(T v) : kind_(Kind::kInt64), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::floating_point T>
  Param(T v) : kind_(Kind::kDouble), f_(static_cast<double>(v)) {}  // NOLINT
  Param(std::string_view v) : kind_(Kind::kText), s_(v) {}          // NOLINT
  Param(const std::string& v) : kind_(Kind::kText), s_(v) {}        // NOLINT
  Param(const char* v) : kind_(Kind::kText), s_(v) {}               // NOLINT
  Param(Blob v) : kind_(Kind::kBlob), s_(v.bytes) {}                // NOLINT
  Param(std::span<const uint8_t> v)                                 // NOLINT
      : kind_(Kind::kBlob), s_(reinterpret_cast<const char*>(v.data()), v.size()) {}
  Param(const std::vector<uint8_t>& v) : Param(std::span<const uint8_t>(v)) {}  // NOLINT
  Param(const Value& v);                                                        // NOLINT
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}  // NOLINT

  Kind kind() const { return kind_; }
  int64_t int64() const { return i_; }
  double dbl() const { return f_; }
  std::string_view bytes() const { return s_; }

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  double f_ = 0;
  std::string_view s_;
};

template <class... A>
concept Params = (std::constructible_from<Param, const A&> && ...);

using Row = std::vector<Value>;

// Every row of a query, read into memory.
struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// What a statement without rows did.
struct ExecResult {
  int64_t rows_affected = 0;   // rows changed by the last INSERT, UPDATE or DELETE
  int64_t last_insert_id = 0;  // rowid of the connection's most recent successful INSERT
};

class DB;
namespace detail {
struct Conn;
}  // namespace detail

// A prepared statement. Finalised when destroyed.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds by 1-based index, or by name: ":id", "@id", "$id", or "id" (tried with each prefix).
  quelt::Error Bind(int index, const Param& value);
  quelt::Error Bind(std::string_view name, const Param& value);
  // Binds 1..n in order; the count must equal ParamCount().
  quelt::Error BindAll(std::span<const Param> values);
  template <class... A>
  requires Params<A...> quelt::Error BindAll(const A&... values) {
    const Param params[] = {Param(values)..., Param(nullptr)};
    return BindAll(std::span<const Param>(params, sizeof...(A)));
  }
  quelt::Error ClearBindings();
  // The largest parameter index; the 1-based index of a named parameter, 0 when absent.
  int ParamCount() const;
  int ParamIndex(std::string_view name) const;

  // Runs the statement to its next row: true when a row is ready, false when it is done.
  // Interrupted when ctx ends. After done, the next Step starts the statement over.
  Result<bool> Step(const Context& ctx);
  // Rewinds the statement, keeping its bindings.
  quelt::Error Reset();

  int ColumnCount() const;
  std::string ColumnName(int i) const;
  Type ColumnType(int i) const;
  bool ColumnIsNull(int i) const;
  int64_t ColumnInt64(int i) const;
  double ColumnDouble(int i) const;
  std::string ColumnText(int i) const;
  // The text of column i without a copy: valid until the next Step, Reset or other read of the
  // same column.
  std::string_view ColumnTextView(int i) const;
  std::vector<uint8_t> ColumnBlob(int i) const;
  Value ColumnValue(int i) const;

  // The statement's SQL text; whether it leaves the database unchanged.
  std::string SQL() const;
  bool ReadOnly() const;

  // Made by DB::Prepare.
  Stmt(std::shared_ptr<detail::Conn> conn, sqlite3_stmt* stmt);

 private:
  quelt::Error Check(int rc) const;

  std::shared_ptr<detail::Conn> conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class TxMode { kDeferred, kImmediate, kExclusive };

// A transaction on one connection. Rolled back when destroyed unless committed.
class Tx {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  // On failure the transaction stays open (a busy COMMIT may be retried) and is still rolled
  // back when the Tx is destroyed.
  quelt::Error Commit(const Context& ctx);
  quelt::Error Rollback();
  DB& db() const { return *db_; }

  // Made by DB::Begin.
  explicit Tx(DB* db) : db_(db) {}

 private:
  DB* db_;
  bool done_ = false;
};

// Flags of Open, combined with |.
enum OpenFlag : unsigned {
  kOpenReadOnly = 1u << 0,
  kOpenReadWrite = 1u << 1,
  kOpenCreate = 1u << 2,
  kOpenURI = 1u << 3,      // the name may be a "file:" URI
  kOpenNoMutex = 1u << 4,  // multi-thread mode: the connection is never shared between threads
  kOpenFullMutex = 1u << 5,
  kOpenMemory = 1u << 6,
};

// A custom scalar SQL function. An error becomes the statement's error, with its text.
using ScalarFunction = std::function<Result<Value>(std::span<const Value> args)>;

// One connection. Every connection opened here has extended result codes, descriptors that are
// closed on exec (SQLite opens its files with O_CLOEXEC), a cancellable busy handler and the
// octet_length function (SQLite before 3.43 lacks it).
class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();
  // Closes the connection; statements still alive fail from then on.
  quelt::Error Close();

  // Runs a script of statements without parameters, discarding any rows.
  quelt::Error Exec(const Context& ctx, std::string_view sql);
  // Prepares exactly one statement (a second statement in sql is an error).
  Result<Stmt> Prepare(const Context& ctx, std::string_view sql);

  // Prepares, binds and runs one statement to its end.
  Result<ExecResult> ExecParams(const Context& ctx, std::string_view sql,
                                std::span<const Param> args);
  template <class... A>
  requires Params<A...> Result<ExecResult> ExecParams(const Context& ctx, std::string_view sql,
                                                      const A&... args) {
    const Param params[] = {Param(args)..., Param(nullptr)};
    return ExecParams(ctx, sql, std::span<const Param>(params, sizeof...(A)));
  }
  // Every row of one statement.
  Result<Rows> Query(const Context& ctx, std::string_view sql, std::span<const Param> args);
  template <class... A>
  requires Params<A...> Result<Rows> Query(const Context& ctx, std::string_view sql,
                                           const A&... args) {
    const Param params[] = {Param(args)..., Param(nullptr)};
    return Query(ctx, sql, std::span<const Param>(params, sizeof...(A)));
  }
  // The first row of one statement; ErrNoRows when it has none.
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, std::span<const Param> args);
  template <class... A>
  requires Params<A...> Result<Row> QueryRow(const Context& ctx, std::string_view sql,
                                             const A&... args) {
    const Param params[] = {Param(args)..., Param(nullptr)};
    return QueryRow(ctx, sql, std::span<const Param>(params, sizeof...(A)));
  }

  // BEGIN DEFERRED / IMMEDIATE / EXCLUSIVE. IMMEDIATE takes the write lock at once, waiting up to
  // the busy timeout for it.
  Result<Tx> Begin(const Context& ctx, TxMode mode = TxMode::kImmediate);

  // How long a statement waits for a lock held by another connection before failing with a busy
  // error (0: fail at once). The wait ends early when the statement's context ends. Set it here
  // rather than with PRAGMA busy_timeout, which would install SQLite's uncancellable handler.
  void SetBusyTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds BusyTimeout() const;

  // "PRAGMA name": the first column of the first row (NULL when it returns none). name is a
  // pragma name, optionally with a schema ("main.user_version"). Pragmas taking a table name are
  // read with their table-valued form instead: SELECT name FROM pragma_table_info(?).
  Result<Value> Pragma(const Context& ctx, std::string_view name);
  // "PRAGMA name=value"; returns what Pragma returns (journal_mode answers with the mode now in
  // effect). Text values are written as quoted literals.
  Result<Value> SetPragma(const Context& ctx, std::string_view name, const Param& value);

  // Registers a scalar function for this connection; num_args -1 takes any number.
  quelt::Error CreateFunction(std::string_view name, int num_args, ScalarFunction fn,
                              bool deterministic = true);

  // Stops the statement running on this connection, from any thread.
  void Interrupt();

  int64_t Changes() const;
  int64_t LastInsertRowID() const;
  // False while a transaction is open.
  bool AutoCommit() const;
  // True when the main database was opened read-only.
  bool ReadOnly() const;
  // The file of the main database ("" for an in-memory database).
  std::string Path() const;

  // Made by Open.
  explicit DB(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}

 private:
  std::shared_ptr<detail::Conn> conn_;
};

// Opens a connection to a file name, or to a "file:" URI when flags hold kOpenURI.
Result<std::unique_ptr<DB>> Open(std::string_view name,
                                 unsigned flags = kOpenReadWrite | kOpenCreate);

// "file:" followed by path with every byte but letters, digits, "-._~" and "/" percent-escaped,
// so spaces, "?", "#" and "%" in folder names are safe. Open it with kOpenURI; SQLite URI
// parameters ("?mode=ro") may be appended.
std::string FileURI(std::string_view path);

// ---- Pool ----

struct PoolOptions {
  int max_open = 1;  // connections open at most (in use and idle together)
  unsigned flags = kOpenReadWrite | kOpenURI;
  bool query_only = false;  // PRAGMA query_only=1 on every connection
  std::chrono::milliseconds busy_timeout{0};
  // Per-connection settings (pragmas, functions), run on each connection before its first use.
  std::function<quelt::Error(const Context&, DB&)> setup;
};

struct PoolStats {
  int open = 0;  // connections open, in use or idle
  int idle = 0;
  int waiting = 0;  // callers blocked in Acquire
};

namespace detail {
struct PoolState;
}  // namespace detail

// A connection lent by a Pool, returned when destroyed. A transaction left open is rolled back
// on return; a connection that cannot be rolled back is closed instead of kept.
class PooledDB {
 public:
  PooledDB(PooledDB&& other) noexcept = default;
  PooledDB& operator=(PooledDB&& other) noexcept;
  PooledDB(const PooledDB&) = delete;
  PooledDB& operator=(const PooledDB&) = delete;
  ~PooledDB();

  DB& operator*() const { return *db_; }
  DB* operator->() const { return db_.get(); }
  DB& db() const { return *db_; }

  // Made by Pool::Acquire.
  PooledDB(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<DB> db)
      : pool_(std::move(pool)), db_(std::move(db)) {}

 private:
  void Release();

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<DB> db_;
};

// Connections to one database, opened on demand up to a limit and kept for reuse. A writer pool
// of one connection makes every write of the process pass one connection; a read pool of
// read-only, query-only connections lets reads run beside it.
class Pool {
 public:
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle connection, a new one when fewer than max_open are open, or else the next one
  // returned; blocks until then or until ctx ends.
  Result<PooledDB> Acquire(const Context& ctx);
  // Closes the idle connections and fails every later Acquire with ErrClosed; connections in use
  // are closed when returned.
  quelt::Error Close();
  PoolStats Stats() const;

  // Made by OpenPool.
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::PoolState> state_;
};

// Opens a pool and its first connection (so a bad name or setup fails here).
Result<std::unique_ptr<Pool>> OpenPool(const Context& ctx, std::string name, PoolOptions options);
// A pool of read-only, query-only connections: options' flags lose kOpenReadWrite and
// kOpenCreate and gain kOpenReadOnly.
Result<std::unique_ptr<Pool>> OpenReadPool(const Context& ctx, std::string name,
                                           PoolOptions options);

}  // namespace quelt::sqlite
