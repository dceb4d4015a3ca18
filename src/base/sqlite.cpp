/*
 * Wraps the SQLite C library in owning types, with errors as values and cancellation through a
 * Context. Open creates a Conn, which the DB and its statements share. A DB prepares a Stmt,
 * values are bound, and Step moves through the rows; Query, QueryRow and ExecParams do this in one
 * call. Step, Exec and Prepare arm a guard that raises the connection's interrupt flag when the
 * Context ends, and the busy and progress handlers read that flag. A Tx not committed is rolled
 * back on destruction. A Pool lends connections out under one mutex and gets them back when the
 * PooledDB is released.
 */
#include "base/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace quelt::sqlite {

// HasCode compares an error's Code() with these constants, so they must equal SQLite's own; a
// mismatch stops the build.
static_assert(kBusy == SQLITE_BUSY && kLocked == SQLITE_LOCKED && kInterrupt == SQLITE_INTERRUPT &&
              kCorrupt == SQLITE_CORRUPT && kConstraint == SQLITE_CONSTRAINT &&
              kNotADB == SQLITE_NOTADB && kCantOpen == SQLITE_CANTOPEN &&
              kReadOnly == SQLITE_READONLY && kRange == SQLITE_RANGE && kMisuse == SQLITE_MISUSE &&
              kGenericError == SQLITE_ERROR && kIOErr == SQLITE_IOERR && kAuth == SQLITE_AUTH);

namespace detail {

// The state shared by a connection and its statements: the handle, and the interrupt flag that
// the busy handler and the progress handler watch. Statements keep it alive, so a statement that
// outlives its DB finds the connection closed instead of freed.
struct Conn {
  // Null again once DB::Close has succeeded, which is how a statement learns that its connection
  // is closed.
  sqlite3* db = nullptr;
  // Guards busy_start and busy_timeout, and pairs with cv for the wait in BusyHandler.
  std::mutex mu;
  std::condition_variable cv;
  // Atomic because ProgressHandler reads it without taking mu.
  std::atomic<bool> interrupted{false};
  std::chrono::milliseconds busy_timeout{0};
  // When the current wait for a database lock began; set on the first busy callback of a series.
  std::chrono::steady_clock::time_point busy_start;

  // Also closes the handle that SQLite hands out for a failed open. After DB::Close the pointer is
  // null, so nothing is closed twice.
  ~Conn() {
    if (db) sqlite3_close_v2(db);
  }

  void Interrupt() {
    {
      // Without the lock, the flag could rise between the busy handler's check and its sleep, and
      // the notification would be missed.
      std::lock_guard<std::mutex> lock(mu);
      interrupted = true;
    }
    cv.notify_all();
    if (db) sqlite3_interrupt(db);
  }
};

}  // namespace detail

using detail::Conn;

namespace {

// Interrupts the connection when ctx ends while SQLite runs. sqlite3_interrupt alone can be lost
// when it lands just before a statement starts (SQLite clears it then), so the progress handler
// and the busy handler also watch the connection's own flag, which only a new guard clears.
class InterruptGuard {
 public:
  InterruptGuard(Conn& conn, const Context& ctx) {
    // Cleared before the callback is registered; in the other order, an interrupt arriving in
    // between would be erased.
    conn.interrupted = false;
    handle_ = ctx.AfterDone([&conn] { conn.Interrupt(); });
  }
  // Unregisters the callback, so that a later end of ctx does not interrupt other work on the
  // connection.
  ~InterruptGuard() { handle_.Stop(); }

 private:
  AfterDoneHandle handle_;
};

// SQLite calls this when another connection holds the lock it needs; 1 means try again, 0 lets the
// call fail as busy. count is the number of earlier calls in this series. With a timeout of 100 ms
// the waits are 1, 2, 5, 10, 15, 20 and 25 ms, 78 in all, and the next is cut from 25 to 22, if
// the attempts themselves take no time.
int BusyHandler(void* arg, int count) {
  auto* conn = static_cast<Conn*>(arg);
  auto now = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(conn->mu);
  // The timeout covers the whole series of calls, so its start is taken from the first one.
  if (count == 0) conn->busy_start = now;
  if (conn->interrupted) return 0;
  auto deadline = conn->busy_start + conn->busy_timeout;
  // With a timeout of 0 the deadline equals now on the first call, so there is no waiting.
  if (now >= deadline) return 0;
  // SQLite's own back-off: short waits first, then 100 ms steps.
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  // From count 11 on, the last step of 100 ms is repeated.
  constexpr int kLast = static_cast<int>(std::size(kDelaysMs)) - 1;
  auto delay = std::chrono::milliseconds(kDelaysMs[std::min(count, kLast)]);
  auto wake = std::min(now + delay, deadline);
  // The wait releases mu, which lets Interrupt take it and raise the flag; the predicate sends a
  // spurious wake-up back to sleep.
  conn->cv.wait_until(lock, wake, [conn] { return conn->interrupted.load(); });
  return conn->interrupted ? 0 : 1;
}

// A nonzero result makes SQLite abandon the running statement with SQLITE_INTERRUPT.
int ProgressHandler(void* arg) { return static_cast<Conn*>(arg)->interrupted ? 1 : 0; }

// The byte length of the argument's text or blob form; NULL for NULL. Numbers count the bytes of
// their text form, as SQLite 3.43's built-in does for UTF-8 databases.
void OctetLength(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      sqlite3_result_null(ctx);
      return;
    case SQLITE_BLOB:
      sqlite3_result_int64(ctx, sqlite3_value_bytes(v));
      return;
    default:
      // Brings the number into its UTF-8 text form before the bytes are counted: the integer 1234
      // gives 4.
      sqlite3_value_text(v);
      sqlite3_result_int64(ctx, sqlite3_value_bytes(v));
      return;
  }
}

// Virtual machine instructions between two calls of ProgressHandler. A smaller number notices an
// interrupt sooner but costs more callbacks.
constexpr int kProgressOps = 1000;

quelt::Error CodeError(int rc, std::string text) { return MakeError<Error>(rc, std::move(text)); }

// The error of the last failed call on db. When the context interrupted the call, the error
// wraps the context's error so callers can test for cancellation.
quelt::Error ConnError(Conn& conn, sqlite3* db, int rc, const Context& ctx) {
  // Copied at once, because a later call on the connection may overwrite SQLite's message buffer.
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // sqlite3_errmsg describes the last API call; when that call was not the failing one (the
  // error came back from a finalize), fall back to the code's generic text.
  if (db && (sqlite3_extended_errcode(db) & 0xff) != (rc & 0xff)) text = sqlite3_errstr(rc);
  quelt::Error cause;
  // Both tests are needed: DB::Interrupt can raise the flag while ctx is still running, and an
  // ended ctx alone does not show that it interrupted the call.
  if (conn.interrupted && ctx.Done()) cause = ctx.Err();
  return MakeError<Error>(rc, std::move(text), std::move(cause));
}

quelt::Error ClosedError() { return Wrap(ErrClosed, "sqlite"); }

std::string FloatText(double f) {
  if (std::isinf(f)) return f > 0 ? "Inf" : "-Inf";
  char buf[64];
  // Fifteen significant digits show 0.1 as "0.1" and not as "0.10000000000000001".
  std::snprintf(buf, sizeof buf, "%.15g", f);
  std::string s = buf;
  // The "n" catches "nan", which must not get a ".0"; infinities have returned above.
  if (s.find_first_of(".n") != std::string::npos) return s;
  // SQLite always shows a float as one: "2.0", "1.0e+20".
  size_t e = s.find('e');
  if (e == std::string::npos) return s + ".0";
  // Inserted before the exponent, as in "5e-07" to "5.0e-07"; appended at the end, it would follow
  // the exponent's digits.
  return s.insert(e, ".0");
}

// Reads the leading integer and ignores what follows it: " 42abc" gives 42, "3.9" gives 3, and
// text without leading digits gives 0. Numbers beyond the range clamp to INT64_MIN or INT64_MAX.
int64_t TextToInt64(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before the multiplication and as if the next digit were 9, so v cannot wrap
    // unnoticed. A number flagged slightly early is far above INT64_MAX anyway.
    if (v > (UINT64_MAX - 9) / 10) overflow = true;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  if (neg) {
    if (overflow || v > static_cast<uint64_t>(INT64_MAX) + 1) return INT64_MIN;
    // The negative side reaches one further: 9223372036854775808 is a valid magnitude here, but it
    // does not fit int64_t, so INT64_MIN is returned without a negation.
    return v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  }
  if (overflow || v > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(v);
}

// Drops the fraction, so -2.7 gives -2. Converting a double outside the range is undefined in C++,
// hence the clamping first: 1e300 gives INT64_MAX.
int64_t DoubleToInt64(double f) {
  if (std::isnan(f)) return 0;
  if (f <= static_cast<double>(INT64_MIN)) return INT64_MIN;
  // INT64_MAX rounds up to 2^63 as a double, which no int64_t can hold, so equality has to clamp
  // too.
  if (f >= static_cast<double>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(f);
}

// Copies an SQL argument into a Value that owns its bytes, since SQLite's own value is good only
// during the callback.
Value ValueOf(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return Value::FromInt64(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return Value::FromDouble(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      // The length comes from SQLite and not from the first NUL, so text with NUL bytes inside is
      // kept whole.
      return Value::FromText(std::string(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      // SQLite gives a null pointer for a blob of length zero; it stays an empty blob and does not
      // turn into NULL.
      return Value::FromBlob(
          std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v))));
    }
    default:
      return Value();
  }
}

void SetResult(sqlite3_context* ctx, const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      sqlite3_result_null(ctx);
      return;
    case Type::kInteger:
      sqlite3_result_int64(ctx, v.Int64());
      return;
    case Type::kFloat:
      sqlite3_result_double(ctx, v.Double());
      return;
    case Type::kText:
      // SQLITE_TRANSIENT makes SQLite copy the bytes before returning; the Value holding them is
      // destroyed when CallScalar ends.
      sqlite3_result_text64(ctx, v.Bytes().data(), v.Bytes().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      return;
    case Type::kBlob:
      sqlite3_result_blob64(ctx, v.Bytes().data(), v.Bytes().size(), SQLITE_TRANSIENT);
      return;
  }
}

// Bridges SQLite's C callback to a ScalarFunction: the arguments are converted, the function runs,
// and its value or error becomes the SQL result. Exceptions are caught here because they must not
// pass through SQLite's C frames.
void CallScalar(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* fn = static_cast<ScalarFunction*>(sqlite3_user_data(ctx));
  try {
    std::vector<Value> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(ValueOf(argv[i]));
    Result<Value> r = (*fn)(args);
    if (!r.ok()) {
      std::string msg = r.err().Message();
      sqlite3_result_error(ctx, msg.c_str(), static_cast<int>(msg.size()));
      return;
    }
    SetResult(ctx, *r);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(ctx, "sqlite: function failed", -1);
  }
}

// Deletes the function that CreateFunction handed over to SQLite.
void DestroyScalar(void* p) {
  std::unique_ptr<ScalarFunction> owned(static_cast<ScalarFunction*>(p));
}

bool IsPragmaName(std::string_view name) {
  // True where a part of the name must begin. Still true after the loop, it means that a part is
  // empty.
  bool start = true;
  bool dotted = false;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (c == '.' && !start && !dotted) {
      dotted = true;
      start = true;
      continue;
    }
    if (!(letter || (digit && !start))) return false;
    start = false;
  }
  return !start;
}

bool HasCode(const quelt::Error& err, int code) {
  const Error* e = As<Error>(err);
  return e && e->Code() == code;
}

}  // namespace

// ---- Error ----

std::string Error::Message() const {
  // Gives, for example, "sqlite: database is locked (code 5)".
  std::string m = "sqlite: " + text_ + " (code " + std::to_string(code_) + ")";
  if (cause_) m += ": " + cause_.Message();
  return m;
}

// Exposes the cause, which is the context's error when a context interrupted the call.
std::vector<quelt::Error> Error::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

bool IsBusy(const quelt::Error& err) { return HasCode(err, kBusy); }
bool IsConstraint(const quelt::Error& err) { return HasCode(err, kConstraint); }
bool IsCorrupt(const quelt::Error& err) { return HasCode(err, kCorrupt); }
bool IsNotADB(const quelt::Error& err) { return HasCode(err, kNotADB); }

// ---- Value ----

Value Value::FromInt64(int64_t v) {
  Value r;
  r.type_ = Type::kInteger;
  r.i_ = v;
  return r;
}

Value Value::FromDouble(double v) {
  Value r;
  r.type_ = Type::kFloat;
  r.f_ = v;
  return r;
}

Value Value::FromText(std::string v) {
  Value r;
  r.type_ = Type::kText;
  r.bytes_ = std::move(v);
  return r;
}

Value Value::FromBlob(std::vector<uint8_t> v) {
  return FromBlob(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

Value Value::FromBlob(std::string_view bytes) {
  Value r;
  r.type_ = Type::kBlob;
  r.bytes_ = std::string(bytes);
  return r;
}

// Converts where needed: 3.9 gives 3, the text "12ab" gives 12 and NULL gives 0.
int64_t Value::Int64() const {
  switch (type_) {
    case Type::kInteger:
      return i_;
    case Type::kFloat:
      return DoubleToInt64(f_);
    case Type::kText:
    case Type::kBlob:
      return TextToInt64(bytes_);
    default:
      return 0;
  }
}

double Value::Double() const {
  switch (type_) {
    case Type::kInteger:
      return static_cast<double>(i_);
    case Type::kFloat:
      return f_;
    case Type::kText:
    case Type::kBlob:
      // Takes the longest leading number, so "1.5kg" gives 1.5 and text without one gives 0.
      return std::strtod(bytes_.c_str(), nullptr);
    default:
      return 0;
  }
}

std::string Value::Text() const {
  switch (type_) {
    case Type::kInteger:
      return std::to_string(i_);
    case Type::kFloat:
      return FloatText(f_);
    case Type::kText:
    case Type::kBlob:
      return bytes_;
    default:
      return "";
  }
}

// Goes through the text form, so the integer 12 gives the two bytes of "12" and NULL gives none.
std::vector<uint8_t> Value::Blob() const {
  std::string s = Text();
  return std::vector<uint8_t>(s.begin(), s.end());
}

Param::Param(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      break;
    case Type::kInteger:
      kind_ = Kind::kInt64;
      i_ = v.Int64();
      break;
    case Type::kFloat:
      kind_ = Kind::kDouble;
      f_ = v.Double();
      break;
    case Type::kText:
      kind_ = Kind::kText;
      s_ = v.Bytes();
      break;
    case Type::kBlob:
      kind_ = Kind::kBlob;
      s_ = v.Bytes();
      break;
  }
}

// ---- Stmt ----

Stmt::Stmt(std::shared_ptr<Conn> conn, sqlite3_stmt* stmt) : conn_(std::move(conn)), stmt_(stmt) {}

// The source keeps a null statement, which its destructor skips, so the handle is finalized once.
Stmt::Stmt(Stmt&& other) noexcept
    : conn_(std::move(other.conn_)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // The old statement goes first, while conn_ still keeps its connection alive.
    if (stmt_) sqlite3_finalize(stmt_);
    conn_ = std::move(other.conn_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// The body runs before conn_ is released, so a Conn that ends with its last statement has no
// statement left to wait for.
Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

quelt::Error Stmt::Check(int rc) const {
  if (rc == SQLITE_OK) return {};
  if (!conn_->db) return ClosedError();
  return ConnError(*conn_, conn_->db, rc, Background());
}

// index counts from 1. One outside the statement's parameters comes back from SQLite as
// SQLITE_RANGE.
quelt::Error Stmt::Bind(int index, const Param& value) {
  if (!stmt_ || !conn_->db) return ClosedError();
  // A null pointer would bind NULL instead of an empty text or blob.
  const char* data = value.bytes().data() ? value.bytes().data() : "";
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case Param::Kind::kNull:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Param::Kind::kInt64:
      rc = sqlite3_bind_int64(stmt_, index, value.int64());
      break;
    case Param::Kind::kDouble:
      rc = sqlite3_bind_double(stmt_, index, value.dbl());
      break;
    case Param::Kind::kText:
      // SQLite takes its own copy, so the bytes need not outlive this call.
      rc = sqlite3_bind_text64(stmt_, index, data, value.bytes().size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
    case Param::Kind::kBlob:
      rc = sqlite3_bind_blob64(stmt_, index, data, value.bytes().size(), SQLITE_TRANSIENT);
      break;
  }
  return Check(rc);
}

// Returns 0 when there is no such parameter. A name with its prefix is looked up as it stands; a
// bare one is tried with ":", "@" and "$" in that order, so "id" finds :id even if @id also
// occurs.
int Stmt::ParamIndex(std::string_view name) const {
  if (!stmt_ || name.empty()) return 0;
  if (name[0] == ':' || name[0] == '@' || name[0] == '$' || name[0] == '?') {
    // The std::string supplies the terminating NUL that a string_view may lack.
    return sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  }
  for (char prefix : {':', '@', '$'}) {
    std::string full = prefix + std::string(name);
    if (int i = sqlite3_bind_parameter_index(stmt_, full.c_str()); i > 0) return i;
  }
  return 0;
}

quelt::Error Stmt::Bind(std::string_view name, const Param& value) {
  if (!stmt_ || !conn_->db) return ClosedError();
  int index = ParamIndex(name);
  if (index == 0) return NewError("sqlite: no parameter named " + std::string(name));
  return Bind(index, value);
}

quelt::Error Stmt::BindAll(std::span<const Param> values) {
  if (!stmt_ || !conn_->db) return ClosedError();
  int want = ParamCount();
  // Checked before anything is bound. SQLite itself would run with NULL for a missing value and
  // give no error.
  if (static_cast<size_t>(want) != values.size()) {
    return NewError("sqlite: expected " + std::to_string(want) + " arguments, got " +
                    std::to_string(values.size()));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    QUELT_RETURN_IF_ERROR(Bind(static_cast<int>(i + 1), values[i]));
  }
  return {};
}

// Sets the parameters back to NULL, which Reset does not do.
quelt::Error Stmt::ClearBindings() {
  if (!stmt_ || !conn_->db) return ClosedError();
  return Check(sqlite3_clear_bindings(stmt_));
}

int Stmt::ParamCount() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

// True means that a row is ready for the Column methods, false that the statement has run to its
// end.
Result<bool> Stmt::Step(const Context& ctx) {
  if (!stmt_ || !conn_->db) return ClosedError();
  if (ctx.Done()) return ctx.Err();
  int rc;
  {
    // The guard's end leaves the flag as it is, so ConnError below can still see that an interrupt
    // was requested.
    InterruptGuard guard(*conn_, ctx);
    rc = sqlite3_step(stmt_);
  }
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return ConnError(*conn_, conn_->db, rc, ctx);
}

// Makes the statement ready to run from the start; its bindings stay.
quelt::Error Stmt::Reset() {
  if (!stmt_ || !conn_->db) return ClosedError();
  // sqlite3_reset repeats the last step's error; the caller has seen that one already.
  sqlite3_reset(stmt_);
  return {};
}

int Stmt::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Stmt::ColumnName(int i) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_, i) : nullptr;
  return name ? name : "";
}

// Has to be asked before a getter that converts the column, since SQLite leaves the type undefined
// after a conversion; ColumnValue keeps this order.
Type Stmt::ColumnType(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Type::kInteger;
    case SQLITE_FLOAT:
      return Type::kFloat;
    case SQLITE_TEXT:
      return Type::kText;
    case SQLITE_BLOB:
      return Type::kBlob;
    default:
      return Type::kNull;
  }
}

bool Stmt::ColumnIsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

int64_t Stmt::ColumnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Stmt::ColumnDouble(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Stmt::ColumnText(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return "";
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its size.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

// Saves the copy that ColumnText makes. The view points into SQLite's memory and ends with the
// next Step or Reset, a conversion of the column or the end of the statement.
std::string_view Stmt::ColumnTextView(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

// NULL and an empty blob both give an empty vector; ColumnIsNull tells them apart.
std::vector<uint8_t> Stmt::ColumnBlob(int i) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  if (!p) return {};
  return std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, i));
}

Value Stmt::ColumnValue(int i) const {
  switch (ColumnType(i)) {
    case Type::kInteger:
      return Value::FromInt64(ColumnInt64(i));
    case Type::kFloat:
      return Value::FromDouble(ColumnDouble(i));
    case Type::kText:
      return Value::FromText(ColumnText(i));
    case Type::kBlob: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
      return Value::FromBlob(std::string_view(p ? p : "", n));
    }
    default:
      return Value();
  }
}

std::string Stmt::SQL() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? s : "";
}

bool Stmt::ReadOnly() const { return stmt_ && sqlite3_stmt_readonly(stmt_) != 0; }

// ---- Tx ----

Tx::Tx(Tx&& other) noexcept : db_(other.db_), done_(std::exchange(other.done_, true)) {}

// Undoes the transaction when the scope is left without a Commit, as on an early error return. A
// moved-from Tx counts as done and does nothing.
Tx::~Tx() {
  if (!done_) Rollback().IgnoreError();
}

quelt::Error Tx::Commit(const Context& ctx) {
  if (done_) return ErrTxDone;
  QUELT_RETURN_IF_ERROR(db_->Exec(ctx, "COMMIT"));
  // Set only after success: a COMMIT that fails as busy leaves the transaction open, so it can be
  // tried again or rolled back.
  done_ = true;
  return {};
}

quelt::Error Tx::Rollback() {
  if (done_) return ErrTxDone;
  // Set first, so the destructor does not attempt a second rollback if this one fails.
  done_ = true;
  // SQLite rolls a transaction back by itself after some failures (an interrupted write, a full
  // disk); then there is nothing left to roll back.
  if (db_->AutoCommit()) return {};
  // Not cancellable: a rollback must run to its end.
  return db_->Exec(Background(), "ROLLBACK");
}

// ---- DB ----

namespace {

// SQLite counts its memory use under one process-wide mutex on every allocation, which makes
// connections on different threads queue behind each other; nothing here reads those counts.
// The setting only takes before the library initialises, so it is made once, before the first
// connection opens.
void ConfigureLibraryOnce() {
  // A local static is initialised exactly once, even when several threads open their first
  // connection together.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

Result<std::unique_ptr<DB>> Open(std::string_view name, unsigned flags) {
  ConfigureLibraryOnce();
  bool ro = flags & kOpenReadOnly;
  bool rw = flags & kOpenReadWrite;
  // ro == rw catches both flags together as well as neither, so kOpenCreate alone is refused too.
  if (ro == rw || (ro && (flags & kOpenCreate))) {
    return NewError(
        "sqlite: open needs kOpenReadOnly, kOpenReadWrite or kOpenReadWrite|kOpenCreate");
  }
  // EXRESCODE gives extended codes for the open itself; the later sqlite3_extended_result_codes
  // call cannot affect that.
  int f = SQLITE_OPEN_EXRESCODE | (ro ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  if (flags & kOpenCreate) f |= SQLITE_OPEN_CREATE;
  if (flags & kOpenURI) f |= SQLITE_OPEN_URI;
  if (flags & kOpenNoMutex) f |= SQLITE_OPEN_NOMUTEX;
  if (flags & kOpenFullMutex) f |= SQLITE_OPEN_FULLMUTEX;
  if (flags & kOpenMemory) f |= SQLITE_OPEN_MEMORY;

  auto conn = std::make_shared<Conn>();
  std::string n(name);
  int rc = sqlite3_open_v2(n.c_str(), &conn->db, f, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message; without one, the code's
    // generic text has to do. Conn's destructor closes the handle on return.
    std::string text = conn->db ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc);
    return Wrap(CodeError(rc, std::move(text)), "open " + n);
  }
  sqlite3_extended_result_codes(conn->db, 1);
  // SQLite keeps a bare pointer to the Conn, which stays valid because the DB and each Stmt share
  // its ownership.
  sqlite3_busy_handler(conn->db, BusyHandler, conn.get());
  sqlite3_progress_handler(conn->db, kProgressOps, ProgressHandler, conn.get());
  // Asks the library in use at run time, which can differ from the header compiled against.
  // 3043000 is version 3.43.0.
  if (sqlite3_libversion_number() < 3043000) {
    rc = sqlite3_create_function_v2(conn->db, "octet_length", 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    OctetLength, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Wrap(ConnError(*conn, conn->db, rc, Background()), "open " + n);
  }
  return std::make_unique<DB>(std::move(conn));
}

// Keeps characters such as "?" and "#" from being read as the start of a URI's query or fragment:
// "/tmp/a b?.db" becomes "file:/tmp/a%20b%3F.db".
std::string FileURI(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  // Unsigned, so that c >> 4 is 0 to 15 for bytes of 0x80 and above as well; a UTF-8 character is
  // encoded byte by byte.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

DB::~DB() { Close().IgnoreError(); }

quelt::Error DB::Close() {
  if (!conn_->db) return {};
  // close_v2 leaves a connection with live statements as a zombie that the last finalize frees.
  int rc = sqlite3_close_v2(conn_->db);
  if (rc != SQLITE_OK) return ConnError(*conn_, conn_->db, rc, Background());
  // Statements see this through the shared Conn, and their Bind, Step and Reset report ErrClosed
  // from now on.
  conn_->db = nullptr;
  return {};
}

// Runs the statements in sql one by one and drops their rows. The first failure ends the run, and
// what earlier statements did is not undone here.
quelt::Error DB::Exec(const Context& ctx, std::string_view sql) {
  sqlite3* db = conn_->db;
  if (!db) return ClosedError();
  if (ctx.Done()) return ctx.Err();
  InterruptGuard guard(*conn_, ctx);
  const char* p = sql.data();
  const char* end = p + sql.size();
  while (p < end) {
    // A short statement can finish without a single progress callback, so the context is also
    // checked between statements.
    if (ctx.Done()) return ctx.Err();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return ConnError(*conn_, db, rc, ctx);
    // Only one statement is compiled in each round, so a later one can use a table that an earlier
    // one has just created.
    p = tail;
    if (!stmt) continue;  // white space or a comment
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    quelt::Error err;
    // Built before the finalize, while SQLite's message still describes the failed step.
    if (rc != SQLITE_DONE) err = ConnError(*conn_, db, rc, ctx);
    sqlite3_finalize(stmt);
    QUELT_RETURN_IF_ERROR(err);
  }
  return {};
}

Result<Stmt> DB::Prepare(const Context& ctx, std::string_view sql) {
  sqlite3* db = conn_->db;
  if (!db) return ClosedError();
  if (ctx.Done()) return ctx.Err();
  // An empty view may hold a null pointer, so it does not reach SQLite.
  if (sql.empty()) return NewError("sqlite: no statement in query");
  InterruptGuard guard(*conn_, ctx);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return ConnError(*conn_, db, rc, ctx);
  if (!raw) return NewError("sqlite: no statement in query");
  // Owns the statement from here on, so the error returns below finalize it.
  Stmt stmt(conn_, raw);
  // What follows the statement may only be white space and comments.
  const char* end = sql.data() + sql.size();
  sqlite3_stmt* next = nullptr;
  // Compiling the rest is the test: after "SELECT 1; -- done" it yields no statement, after
  // "SELECT 1; SELECT 2" it yields one and the query is refused.
  rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, nullptr);
  if (rc != SQLITE_OK) return ConnError(*conn_, db, rc, ctx);
  if (next) {
    sqlite3_finalize(next);
    return NewError("sqlite: more than one statement in query");
  }
  return stmt;
}

Result<ExecResult> DB::ExecParams(const Context& ctx, std::string_view sql,
                                  std::span<const Param> args) {
  QUELT_ASSIGN_OR_RETURN(Stmt stmt, Prepare(ctx, sql));
  QUELT_RETURN_IF_ERROR(stmt.BindAll(args));
  for (;;) {
    QUELT_ASSIGN_OR_RETURN(bool row, stmt.Step(ctx));
    if (!row) break;
  }
  // Both numbers belong to the connection, so they are read before anything else runs on it. A
  // statement that writes no rows leaves the values of an earlier one.
  return ExecResult{sqlite3_changes64(conn_->db), sqlite3_last_insert_rowid(conn_->db)};
}

// Reads the whole result into memory as copies that outlive the statement. A failure part way
// returns the error and drops the rows read so far.
Result<Rows> DB::Query(const Context& ctx, std::string_view sql, std::span<const Param> args) {
  QUELT_ASSIGN_OR_RETURN(Stmt stmt, Prepare(ctx, sql));
  QUELT_RETURN_IF_ERROR(stmt.BindAll(args));
  Rows rows;
  int n = stmt.ColumnCount();
  for (int i = 0; i < n; ++i) rows.columns.push_back(stmt.ColumnName(i));
  for (;;) {
    QUELT_ASSIGN_OR_RETURN(bool more, stmt.Step(ctx));
    if (!more) break;
    Row row;
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) row.push_back(stmt.ColumnValue(i));
    rows.rows.push_back(std::move(row));
  }
  return rows;
}

Result<Row> DB::QueryRow(const Context& ctx, std::string_view sql, std::span<const Param> args) {
  QUELT_ASSIGN_OR_RETURN(Stmt stmt, Prepare(ctx, sql));
  QUELT_RETURN_IF_ERROR(stmt.BindAll(args));
  QUELT_ASSIGN_OR_RETURN(bool found, stmt.Step(ctx));
  if (!found) return ErrNoRows;
  Row row;
  int n = stmt.ColumnCount();
  row.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) row.push_back(stmt.ColumnValue(i));
  return row;
}

Result<Tx> DB::Begin(const Context& ctx, TxMode mode) {
  // Immediate takes the write lock now, so a busy database shows up here; deferred takes no lock
  // until the first read or write.
  const char* sql = mode == TxMode::kImmediate   ? "BEGIN IMMEDIATE"
                    : mode == TxMode::kExclusive ? "BEGIN EXCLUSIVE"
                                                 : "BEGIN DEFERRED";
  QUELT_RETURN_IF_ERROR(Exec(ctx, sql));
  // The Tx works through a plain pointer, so this DB has to outlive it.
  return Tx(this);
}

void DB::SetBusyTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(conn_->mu);
  // A negative timeout becomes 0, with which BusyHandler gives up at once.
  conn_->busy_timeout = std::max(timeout, std::chrono::milliseconds(0));
}

std::chrono::milliseconds DB::BusyTimeout() const {
  std::lock_guard<std::mutex> lock(conn_->mu);
  return conn_->busy_timeout;
}

namespace {

// The first column of the first row of a pragma; NULL when it returns none.
Result<Value> FirstValue(DB& db, const Context& ctx, const std::string& sql) {
  Result<Row> row = db.QueryRow(ctx, sql);
  if (!row.ok()) {
    if (Is(row.err(), ErrNoRows)) return Value();
    return row.err();
  }
  if (row->empty()) return Value();
  return std::move(row->front());
}

}  // namespace

Result<Value> DB::Pragma(const Context& ctx, std::string_view name) {
  if (!IsPragmaName(name)) return NewError("sqlite: invalid pragma name " + std::string(name));
  return FirstValue(*this, ctx, "PRAGMA " + std::string(name));
}

Result<Value> DB::SetPragma(const Context& ctx, std::string_view name, const Param& value) {
  if (!IsPragmaName(name)) return NewError("sqlite: invalid pragma name " + std::string(name));
  std::string literal;
  switch (value.kind()) {
    case Param::Kind::kNull:
      literal = "NULL";
      break;
    case Param::Kind::kInt64:
      literal = std::to_string(value.int64());
      break;
    case Param::Kind::kDouble: {
      char buf[64];
      // Seventeen significant digits are enough to read back the same double.
      std::snprintf(buf, sizeof buf, "%.17g", value.dbl());
      literal = buf;
      break;
    }
    case Param::Kind::kText:
      // SQLite would take the NUL as the end of the SQL text and cut the literal short.
      if (value.bytes().find('\0') != std::string_view::npos) {
        return NewError("sqlite: pragma value holds a NUL byte");
      }
      literal = "'";
      for (char c : value.bytes()) {
        literal += c;
        // A quote is doubled, so it's is written as 'it''s' and cannot end the literal.
        if (c == '\'') literal += '\'';
      }
      literal += "'";
      break;
    case Param::Kind::kBlob:
      return NewError("sqlite: a pragma value cannot be a blob");
  }
  return FirstValue(*this, ctx, "PRAGMA " + std::string(name) + "=" + literal);
}

// A num_args of -1 accepts any number of arguments. deterministic promises the same result for the
// same arguments, which SQLite may use to call the function less often.
quelt::Error DB::CreateFunction(std::string_view name, int num_args, ScalarFunction fn,
                                bool deterministic) {
  if (!conn_->db) return ClosedError();
  if (!fn) return NewError("sqlite: CreateFunction without a function");
  int flags = SQLITE_UTF8 | (deterministic ? SQLITE_DETERMINISTIC : 0);
  auto holder = std::make_unique<ScalarFunction>(std::move(fn));
  // SQLite owns the function from here on: it calls DestroyScalar when the function is replaced,
  // the connection closes, or this registration fails.
  int rc =
      sqlite3_create_function_v2(conn_->db, std::string(name).c_str(), num_args, flags,
                                 holder.release(), CallScalar, nullptr, nullptr, DestroyScalar);
  if (rc != SQLITE_OK) return ConnError(*conn_, conn_->db, rc, Background());
  return {};
}

// The flag stays up until the next guarded call clears it.
void DB::Interrupt() { conn_->Interrupt(); }

int64_t DB::Changes() const { return conn_->db ? sqlite3_changes64(conn_->db) : 0; }

int64_t DB::LastInsertRowID() const { return conn_->db ? sqlite3_last_insert_rowid(conn_->db) : 0; }

// A closed connection counts as outside a transaction, so Tx::Rollback finds nothing to do.
bool DB::AutoCommit() const { return !conn_->db || sqlite3_get_autocommit(conn_->db) != 0; }

// SQLite answers -1 for an unknown database name, hence the comparison with 1.
bool DB::ReadOnly() const { return conn_->db && sqlite3_db_readonly(conn_->db, "main") == 1; }

std::string DB::Path() const {
  const char* p = conn_->db ? sqlite3_db_filename(conn_->db, "main") : nullptr;
  return p ? p : "";
}

// ---- Pool ----

namespace detail {

// Shared by the Pool and the connections on loan, so one can still be handed back after the Pool
// is gone. mu guards idle, open, waiting and closed.
struct PoolState {
  std::string name;
  PoolOptions options;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Used as a stack: the connection returned last is lent first.
  std::vector<std::unique_ptr<DB>> idle;
  // Counts idle connections, those on loan and those being opened, and stays within
  // options.max_open.
  int open = 0;
  int waiting = 0;
  bool closed = false;

  // Called without mu, since opening and setup can take time. A failing step destroys db, which
  // closes it; the caller accounts for the slot.
  Result<std::unique_ptr<DB>> OpenConn(const Context& ctx) const {
    QUELT_ASSIGN_OR_RETURN(std::unique_ptr<DB> db, Open(name, options.flags));
    db->SetBusyTimeout(options.busy_timeout);
    if (options.query_only) {
      Result<Value> r = db->SetPragma(ctx, "query_only", 1);
      if (!r.ok()) return r.err();
    }
    if (options.setup) QUELT_RETURN_IF_ERROR(options.setup(ctx, *db));
    return db;
  }

  // Gives a slot back after its connection was closed or never opened.
  void DropSlot() {
    {
      std::lock_guard<std::mutex> lock(mu);
      --open;
    }
    cv.notify_all();
  }
};

}  // namespace detail

using detail::PoolState;

PooledDB& PooledDB::operator=(PooledDB&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before it is replaced.
    Release();
    pool_ = std::move(other.pool_);
    db_ = std::move(other.db_);
  }
  return *this;
}

PooledDB::~PooledDB() { Release(); }

void PooledDB::Release() {
  if (!db_ || !pool_) return;
  // Both members are emptied first, so a second Release does nothing.
  std::unique_ptr<DB> db = std::move(db_);
  std::shared_ptr<PoolState> pool = std::move(pool_);
  // A transaction left open must not leak into the next holder's work.
  if (!db->AutoCommit() && db->Exec(Background(), "ROLLBACK")) {
    // The rollback failed, so the connection is closed and not reused. It closes before its slot
    // is freed, which keeps the real number of connections within the limit.
    db.reset();
    pool->DropSlot();
    return;
  }
  {
    std::unique_lock<std::mutex> lock(pool->mu);
    // A pool closed in the meantime takes nothing back; the connection is then closed below,
    // outside the lock.
    if (!pool->closed) {
      pool->idle.push_back(std::move(db));
      lock.unlock();
      pool->cv.notify_all();
      return;
    }
  }
  db.reset();
  pool->DropSlot();
}

Pool::~Pool() { Close().IgnoreError(); }

Result<PooledDB> Pool::Acquire(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  PoolState& st = *state_;
  // Declared before the lock, so it is stopped after the lock is released: its callback takes
  // the lock.
  AfterDoneHandle wake = ctx.AfterDone([&st] {
    std::lock_guard<std::mutex> lock(st.mu);
    st.cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(st.mu);
  // Each wake-up starts the checks over, because another caller may have taken the connection or
  // slot first.
  for (;;) {
    if (st.closed) return Wrap(ErrClosed, "sqlite pool");
    if (!st.idle.empty()) {
      std::unique_ptr<DB> db = std::move(st.idle.back());
      st.idle.pop_back();
      return PooledDB(state_, std::move(db));
    }
    if (st.open < st.options.max_open) {
      // The slot is reserved before unlocking. With max_open 2 and open 1, a second caller then
      // sees 2 and waits instead of opening a third connection.
      ++st.open;
      lock.unlock();
      Result<std::unique_ptr<DB>> db = st.OpenConn(ctx);
      if (!db.ok()) {
        // Returns the reserved slot and wakes the waiting callers, who may now try to open one.
        st.DropSlot();
        return db.err();
      }
      return PooledDB(state_, std::move(db).value());
    }
    // Checked under the lock just before the wait; the callback needs the same lock to notify, so
    // the end of ctx cannot slip in between.
    if (ctx.Done()) return ctx.Err();
    ++st.waiting;
    st.cv.wait(lock);
    --st.waiting;
  }
}

// Closes the idle connections and lets waiting callers fail with ErrClosed. Connections on loan
// stay usable and are closed by their own Release.
quelt::Error Pool::Close() {
  std::vector<std::unique_ptr<DB>> idle;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return {};
    state_->closed = true;
    idle.swap(state_->idle);
    // Only the idle ones leave the count: with 5 open and 3 idle, 2 remain until they are
    // released.
    state_->open -= static_cast<int>(idle.size());
  }
  state_->cv.notify_all();
  std::vector<quelt::Error> errs;
  // A failed close does not keep the others from being closed; the errors are joined.
  for (auto& db : idle) errs.push_back(db->Close());
  return Join(errs);
}

// One lock covers the three numbers, so they describe the same moment.
PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return PoolStats{state_->open, static_cast<int>(state_->idle.size()), state_->waiting};
}

Result<std::unique_ptr<Pool>> OpenPool(const Context& ctx, std::string name, PoolOptions options) {
  if (options.max_open < 1) return NewError("sqlite: a pool needs at least one connection");
  auto state = std::make_shared<PoolState>();
  state->name = std::move(name);
  state->options = std::move(options);
  // Opening the first connection here makes a bad path or a failing setup show at once and not at
  // the first Acquire.
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<DB> first, state->OpenConn(ctx));
  state->open = 1;
  state->idle.push_back(std::move(first));
  return std::make_unique<Pool>(std::move(state));
}

Result<std::unique_ptr<Pool>> OpenReadPool(const Context& ctx, std::string name,
                                           PoolOptions options) {
  // Open refuses read-only combined with write or create, so those bits are removed and the others
  // kept: kOpenReadWrite|kOpenURI becomes kOpenReadOnly|kOpenURI.
  options.flags = (options.flags & ~(kOpenReadWrite | kOpenCreate)) | kOpenReadOnly;
  options.query_only = true;
  return OpenPool(ctx, std::move(name), std::move(options));
}

}  // namespace quelt::sqlite
