/*
 * Runs the SQLite wrapper against real database files, from single connections and prepared
 * statements up to transactions and connection pools. The fixture gives a test its own temporary
 * directory, and opening the same path twice gives two independent connections, which is how
 * locking and commit visibility are observed. Calls that return a plain error are truthy on
 * failure, so ASSERT_FALSE around Exec, Bind or Commit means success, while calls that return a
 * Result are checked with ok(). Contexts passed to the calls carry deadlines and cancellation, and
 * the tests with a second task wait for it before reading what it wrote.
 */
#include "base/sqlite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task.h"

namespace quelt::sqlite {
namespace {

using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in the buffer it is given, so tmpl has to be a writable
  // string and dir_ may be taken from it only after the call.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.db";
  }
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Records a test failure and returns null when the open fails. It uses EXPECT_TRUE because the
  // fatal ASSERT macros only work in functions returning void. Calling it twice gives two separate
  // connections to the same file.
  std::unique_ptr<DB> MustOpen(unsigned flags = kOpenReadWrite | kOpenCreate) {
    auto db = Open(path_, flags);
    EXPECT_TRUE(db.ok()) << db.err().Message();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Has no deadline of its own; tests that need one derive a child context from it with
  // WithTimeout or WithCancel.
  Context ctx_ = Background();
  std::string dir_;
  std::string path_;
};

// A query that never ends by itself.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";

// Binds awkward values as parameters and reads them back unchanged. The three rows cover quoted
// text, text with an embedded NUL, and empty values next to NULL.
TEST_F(SqliteTest, ParametersAreNeverInterpolated) {
  auto db = MustOpen();
  ASSERT_FALSE(db->Exec(ctx_, "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT, b BLOB, f REAL)"));
  // The quote and parenthesis would end a VALUES list if this text were pasted into the SQL, and
  // the DROP would then run as a statement of its own.
  const std::string hostile = "x'); DROP TABLE t; --\"";
  // The explicit length of 3 keeps the byte after the NUL; building the string from the literal
  // alone would stop at "a".
  const std::string with_nul("a\0b", 3);
  const std::vector<uint8_t> blob = {0, 1, 0xff, 0};

  auto r = db->ExecParams(ctx_, "INSERT INTO t(s, b, f) VALUES(?, ?, ?)", hostile, blob, 1.5);
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);
  // The blob here has zero length but is still a blob, whereas nullopt binds as NULL. The checks
  // on the second row tell the two apart.
  ASSERT_TRUE(db->ExecParams(ctx_, "INSERT INTO t(s, b, f) VALUES(?, ?, ?)", with_nul,
                             Blob{std::string_view("", 0)}, std::nullopt)
                  .ok());
  // An optional without a value binds as NULL even though its type is string. The default
  // string_view beside it has a null data pointer and must still arrive as empty text, so a null
  // pointer alone may not be taken to mean NULL.
  const std::optional<std::string> unset;
  ASSERT_TRUE(
      db->ExecParams(ctx_, "INSERT INTO t(s, b) VALUES(?, ?)", std::string_view(), unset).ok());

  auto rows = db->Query(ctx_, "SELECT s, b, f FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.err().Message();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"s", "b", "f"}));
  ASSERT_EQ(rows->rows.size(), 3u);
  EXPECT_EQ(rows->rows[0][0], Value::FromText(hostile));
  EXPECT_EQ(rows->rows[0][1], Value::FromBlob(blob));
  EXPECT_EQ(rows->rows[0][2], Value::FromDouble(1.5));
  // Compares three bytes, so a value cut at the NUL would fail here.
  EXPECT_EQ(rows->rows[1][0].Bytes(), with_nul);
  // An empty blob and an empty text stay values, distinct from NULL.
  EXPECT_EQ(rows->rows[1][1].type(), Type::kBlob);
  EXPECT_TRUE(rows->rows[1][2].IsNull());
  EXPECT_EQ(rows->rows[2][0].type(), Type::kText);
  EXPECT_EQ(rows->rows[2][0].Text(), "");
  EXPECT_TRUE(rows->rows[2][1].IsNull());

  // The table survived, and the hostile text matches itself as a parameter.
  auto n = db->QueryRow(ctx_, "SELECT count(*) FROM t WHERE s = ?", hostile);
  ASSERT_TRUE(n.ok()) << n.err().Message();
  EXPECT_EQ((*n)[0].Int64(), 1);
}

// Follows a prepared statement through its cycle of bind, step and reset, then reads columns of
// several types from a second statement.
TEST_F(SqliteTest, StatementBindingStepAndColumns) {
  auto db = MustOpen();
  ASSERT_FALSE(db->Exec(ctx_, R"sql(
      -- a script: several statements, comments, a statement that returns rows
      CREATE TABLE kv(k TEXT PRIMARY KEY, v INTEGER, d REAL, b BLOB);
      PRAGMA user_version;
      INSERT INTO kv VALUES('a', 1, 0.5, x'00ff');)sql"));

  // The three parameter styles are numbered in order of appearance: :k is 1, @v is 2 and $d is 3.
  // This is why looking up "v" without its prefix gives 2.
  auto stmt = db->Prepare(ctx_, "INSERT INTO kv(k, v, d) VALUES(:k, @v, $d)");
  ASSERT_TRUE(stmt.ok()) << stmt.err().Message();
  EXPECT_EQ(stmt->ParamCount(), 3);
  EXPECT_EQ(stmt->ParamIndex("v"), 2);
  EXPECT_FALSE(stmt->ReadOnly());
  // Reuses one statement for three rows. The v values are 0, 1 and INT64_MIN, the last one
  // checking that the full 64-bit range survives.
  for (int64_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(stmt->Bind(":k", "key" + std::to_string(i)));
    ASSERT_FALSE(stmt->Bind("v", i == 2 ? INT64_MIN : i));  // names without prefix work too
    ASSERT_FALSE(stmt->Bind("$d", i));
    // Step yields true when a row is available, so a finished INSERT yields false without being an
    // error.
    auto step = stmt->Step(ctx_);
    ASSERT_TRUE(step.ok()) << step.err().Message();
    EXPECT_FALSE(*step);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // round depends on this call.
    ASSERT_FALSE(stmt->Reset());
  }
  EXPECT_TRUE(stmt->Bind(":missing", 1));
  EXPECT_TRUE(stmt->BindAll(1, 2));  // wrong count

  auto sel = db->Prepare(ctx_, "SELECT k, v, d, b FROM kv WHERE v >= ? ORDER BY v");
  ASSERT_TRUE(sel.ok());
  EXPECT_TRUE(sel->ReadOnly());
  // INT64_MIN as the lower bound lets through the row that holds INT64_MIN itself, so the four
  // rows come back.
  ASSERT_FALSE(sel->BindAll(INT64_MIN));
  ASSERT_EQ(sel->ColumnCount(), 4);
  EXPECT_EQ(sel->ColumnName(3), "b");
  std::vector<std::string> keys;
  for (;;) {
    auto row = sel->Step(ctx_);
    ASSERT_TRUE(row.ok()) << row.err().Message();
    if (!*row) break;
    keys.push_back(sel->ColumnText(0));
    // Row "a" is the only one given a blob; the prepared INSERT leaves column b out, so the other
    // rows hold NULL there.
    if (keys.back() == "a") {
      EXPECT_EQ(sel->ColumnType(3), Type::kBlob);
      EXPECT_EQ(sel->ColumnBlob(3), (std::vector<uint8_t>{0, 0xff}));
      EXPECT_EQ(sel->ColumnDouble(2), 0.5);
    } else {
      EXPECT_TRUE(sel->ColumnIsNull(3));
    }
    if (keys.back() == "key2") {
      EXPECT_EQ(sel->ColumnInt64(1), INT64_MIN);
    }
  }
  // Sorted by v: key2 has INT64_MIN, key0 has 0, and both a and key1 have 1, with a inserted
  // first.
  EXPECT_EQ(keys, (std::vector<std::string>{"key2", "key0", "a", "key1"}));

  // Prepare takes exactly one statement.
  EXPECT_TRUE(db->Prepare(ctx_, "SELECT 1; SELECT 2").err());
  // Text with nothing but a comment holds zero statements, which is an error just as two are.
  EXPECT_TRUE(db->Prepare(ctx_, "-- nothing").err());
  EXPECT_TRUE(db->Prepare(ctx_, "SELECT 1; -- trailing comment").ok());
  auto none = db->QueryRow(ctx_, "SELECT 1 FROM kv WHERE k = ?", "zzz");
  EXPECT_TRUE(Is(none.err(), ErrNoRows));
}

// Checks that failures keep SQLite's numeric codes and message, and that they can be told apart by
// helper functions and by type.
TEST_F(SqliteTest, ErrorsCarryResultCodes) {
  auto db = MustOpen();
  ASSERT_FALSE(db->Exec(ctx_, "CREATE TABLE t(k TEXT UNIQUE)"));
  ASSERT_TRUE(db->ExecParams(ctx_, "INSERT INTO t VALUES(?)", "a").ok());
  auto dup = db->ExecParams(ctx_, "INSERT INTO t VALUES(?)", "a");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(IsConstraint(dup.err()));
  EXPECT_FALSE(IsBusy(dup.err()));
  // Wrapping adds context around the error, and As must still find the SQLite error inside it.
  const Error* e = As<Error>(Wrap(dup.err(), "store"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), kConstraint);
  // The extended code holds the primary one in its low byte: 2067 is 8 * 256 + 19, and 19 is
  // SQLite's constraint code, which Code() reports.
  EXPECT_EQ(e->ExtendedCode(), 2067);  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_EQ(dup.err().Message(), "sqlite: UNIQUE constraint failed: t.k (code 2067)");

  // The namespace is spelled out because plain Error here is the SQLite type that As looks for,
  // while the calls return the general quelt::Error.
  quelt::Error syntax = db->Exec(ctx_, "SELEC 1");
  EXPECT_EQ(syntax.Message(), "sqlite: near \"SELEC\": syntax error (code 1)");

  // SQLite can create a database file but not its parent directories, so this open fails, and the
  // message must name the path.
  auto missing = Open(dir_ + "/no/such/dir.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(As<Error>(missing.err())->Code(), kCantOpen);
  EXPECT_NE(missing.err().Message().find(dir_ + "/no/such/dir.db"), std::string::npos);
  EXPECT_TRUE(Open(path_, kOpenReadOnly | kOpenCreate).err());

  // A file that is not a database is found on first use.
  { std::ofstream(dir_ + "/junk.db") << std::string(4096, 'x'); }
  auto junk = Open(dir_ + "/junk.db");
  ASSERT_TRUE(junk.ok());
  // user_version is stored in the database header, so asking for it forces SQLite to read the
  // file.
  auto v = (*junk)->Pragma(ctx_, "user_version");
  EXPECT_TRUE(IsNotADB(v.err())) << v.err().Message();
  EXPECT_FALSE(IsCorrupt(v.err()));
}

// Covers the three ways a transaction ends: commit, destruction and explicit rollback. The second
// connection sees only committed rows, so its count shows what was really kept.
TEST_F(SqliteTest, TransactionsCommitAndRollBack) {
  auto db = MustOpen();
  auto other = MustOpen();
  ASSERT_FALSE(db->Exec(ctx_, "CREATE TABLE t(x INTEGER)"));
  auto count = [&](DB& d) { return d.QueryRow(ctx_, "SELECT count(*) FROM t").value()[0].Int64(); };

  {
    auto tx = db->Begin(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.err().Message();
    EXPECT_FALSE(db->AutoCommit());
    ASSERT_TRUE(db->ExecParams(ctx_, "INSERT INTO t VALUES(?)", 1).ok());
    // The move hands the open transaction to a new object. The insert must survive the end of the
    // block, and once committed, further Commit or Rollback calls report ErrTxDone.
    Tx moved = std::move(*tx);
    ASSERT_FALSE(moved.Commit(ctx_));
    EXPECT_TRUE(Is(moved.Commit(ctx_), ErrTxDone));
    EXPECT_TRUE(Is(moved.Rollback(), ErrTxDone));
  }
  EXPECT_TRUE(db->AutoCommit());
  EXPECT_EQ(count(*other), 1);

  {
    auto tx = db->Begin(ctx_, TxMode::kDeferred);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db->ExecParams(ctx_, "INSERT INTO t VALUES(?)", 2).ok());
    // The connection sees its own uncommitted row, giving 2 here, while the other connection still
    // counts 1 after the block ends.
    EXPECT_EQ(count(*db), 2);
    // Destroyed without Commit: rolled back.
  }
  EXPECT_TRUE(db->AutoCommit());
  EXPECT_EQ(count(*other), 1);

  {
    auto tx = db->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db->ExecParams(ctx_, "INSERT INTO t VALUES(?)", 3).ok());
    ASSERT_FALSE(tx->Rollback());
    EXPECT_TRUE(Is(tx->Commit(ctx_), ErrTxDone));
  }
  EXPECT_EQ(count(*db), 1);
}

// One connection holds the write lock while another tries to get it. Begin without a mode must
// take that lock at once, otherwise the waiter's Begin would not be refused.
TEST_F(SqliteTest, BusyTimeoutAndCancelledWait) {
  auto holder = MustOpen();
  auto waiter = MustOpen();
  ASSERT_FALSE(holder->Exec(ctx_, "PRAGMA journal_mode=WAL; CREATE TABLE t(x)"));
  auto tx = holder->Begin(ctx_);
  ASSERT_TRUE(tx.ok());

  // Fails at once without a timeout, after the timeout with one.
  EXPECT_TRUE(IsBusy(waiter->Begin(ctx_).err()));
  waiter->SetBusyTimeout(200ms);
  EXPECT_EQ(waiter->BusyTimeout(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto busy = waiter->Begin(ctx_);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(IsBusy(busy.err()));
  EXPECT_EQ(busy.err().Message(), "sqlite: database is locked (code 5)");

  // A long busy wait ends with the context.
  waiter->SetBusyTimeout(30s);
  // The 100ms deadline has to cut short a 30s busy timeout. The 20s limit below is loose enough
  // for a slow machine yet still shorter than the busy timeout, so passing proves the wait ended
  // early.
  auto [tctx, cancel] = WithTimeout(ctx_, 100ms);
  start = std::chrono::steady_clock::now();
  auto cancelled = waiter->Begin(tctx);
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The error must name the context's deadline as the cause, not merely say that the database is
  // locked.
  EXPECT_TRUE(Is(cancelled.err(), DeadlineExceeded)) << cancelled.err().Message();

  // A waiter gets the lock once the holder commits.
  TaskGroup tasks;
  // Commits from another task while the waiter sits in Begin, whose busy timeout is still 30s.
  tasks.Go([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(tx->Commit(ctx_));
  });
  auto got = waiter->Begin(ctx_);
  // Waiting comes before the fatal assertion, so the task has finished with tx before a failure
  // could leave the test.
  tasks.Wait();
  ASSERT_TRUE(got.ok()) << got.err().Message();
  ASSERT_FALSE(got->Commit(ctx_));
}

// octet_length must count bytes, for literals and bound values, on a directly opened connection
// and on one from a pool.
TEST_F(SqliteTest, OctetLengthOnEveryConnection) {
  auto db = MustOpen();
  struct Case {
    std::string expr;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"'abc'", 3},        {"''", 0},        {"'h\u00e9llo'", 6}, {"'\u65e5\u672c'", 6},
      {"'\U0001F600'", 4}, {"x'000102'", 3}, {"x''", 0},          {"NULL", std::nullopt},
      {"12345", 5},        {"-1.5", 4},
  };
  for (const Case& c : cases) {
    auto row = db->QueryRow(ctx_, "SELECT octet_length(" + c.expr + ")");
    ASSERT_TRUE(row.ok()) << c.expr << ": " << row.err().Message();
    if (c.want) {
      EXPECT_EQ((*row)[0], Value::FromInt64(*c.want)) << c.expr;
    } else {
      EXPECT_TRUE((*row)[0].IsNull()) << c.expr;
    }
  }
  // Bound values, and the characters-versus-bytes difference the store relies on.
  auto row = db->QueryRow(ctx_, "SELECT octet_length(?), length(?), octet_length(?)",
                          "\u00e9\u00e9", "\u00e9\u00e9", std::vector<uint8_t>{1, 2});
  ASSERT_TRUE(row.ok());
  // Two characters of 2 bytes give 4 octets but a length of 2.
  EXPECT_EQ((*row)[0].Int64(), 4);
  EXPECT_EQ((*row)[1].Int64(), 2);
  EXPECT_EQ((*row)[2].Int64(), 2);

  // Pool connections have it too.
  ASSERT_FALSE(db->Exec(ctx_, "CREATE TABLE t(x)"));
  auto pool = OpenReadPool(ctx_, path_, {});
  ASSERT_TRUE(pool.ok()) << pool.err().Message();
  auto conn = (*pool)->Acquire(ctx_);
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->QueryRow(ctx_, "SELECT octet_length('\u00e9')").value()[0].Int64(), 2);
}

// Checks that the JSON functions work and that a partial unique index can use them in its
// condition.
TEST_F(SqliteTest, JsonFunctionsAndPartialIndexes) {
  auto db = MustOpen();
  ASSERT_FALSE(db->Exec(ctx_, R"sql(
      CREATE TABLE runs(run_id TEXT NOT NULL, payload_json TEXT NOT NULL);
      CREATE UNIQUE INDEX cloud_runs ON runs(run_id)
        WHERE json_extract(payload_json,'$.executor.target')='cloud';)sql"));
  auto row = db->QueryRow(ctx_, "SELECT json_extract(?, '$.model'), json_valid(?), json_valid(?)",
                          R"({"model":" gpt ","executor":{"target":"cloud"}})", "{}", "{not json");
  ASSERT_TRUE(row.ok()) << row.err().Message();
  // The extracted string loses its JSON quotes but keeps its inner spaces.
  EXPECT_EQ((*row)[0].Text(), " gpt ");
  EXPECT_EQ((*row)[1].Int64(), 1);
  EXPECT_EQ((*row)[2].Int64(), 0);

  const char* insert = "INSERT INTO runs VALUES(?, ?)";
  // The index covers only rows whose target is "cloud". The local row stays outside it, so the
  // first cloud row may reuse "r1"; the second cloud row then collides.
  ASSERT_TRUE(db->ExecParams(ctx_, insert, "r1", R"({"executor":{"target":"local"}})").ok());
  ASSERT_TRUE(db->ExecParams(ctx_, insert, "r1", R"({"executor":{"target":"cloud"}})").ok());
  auto dup = db->ExecParams(ctx_, insert, "r1", R"({"executor":{"target":"cloud"}})");
  EXPECT_TRUE(IsConstraint(dup.err()));
}

TEST_F(SqliteTest, Pragmas) {
  auto db = MustOpen();
  auto mode = db->SetPragma(ctx_, "journal_mode", "WAL");
  ASSERT_TRUE(mode.ok()) << mode.err().Message();
  EXPECT_EQ(mode->Text(), "wal");
  ASSERT_TRUE(db->SetPragma(ctx_, "user_version", 2).ok());
  EXPECT_EQ(db->Pragma(ctx_, "main.user_version")->Int64(), 2);
  ASSERT_TRUE(db->SetPragma(ctx_, "synchronous", "FULL").ok());
  // SQLite reports this setting as a number, and FULL reads back as 2.
  EXPECT_EQ(db->Pragma(ctx_, "synchronous")->Int64(), 2);
  ASSERT_TRUE(db->SetPragma(ctx_, "foreign_keys", 1).ok());
  EXPECT_EQ(db->Pragma(ctx_, "foreign_keys")->Int64(), 1);
  ASSERT_TRUE(db->SetPragma(ctx_, "journal_size_limit", 67108864).ok());
  EXPECT_EQ(db->Pragma(ctx_, "journal_size_limit")->Int64(), 67108864);

  // Foreign keys cascade once enabled.
  ASSERT_FALSE(db->Exec(ctx_, R"sql(
      CREATE TABLE p(id TEXT PRIMARY KEY);
      CREATE TABLE c(pid TEXT NOT NULL REFERENCES p(id) ON DELETE CASCADE);
      INSERT INTO p VALUES('a'); INSERT INTO c VALUES('a');
      DELETE FROM p;)sql"));
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT count(*) FROM c").value()[0].Int64(), 0);
  auto cols = db->Query(ctx_, "SELECT name FROM pragma_table_info(?)", "c");
  ASSERT_TRUE(cols.ok());
  ASSERT_EQ(cols->rows.size(), 1u);
  EXPECT_EQ(cols->rows[0][0].Text(), "pid");

  // The connection was opened for writing, yet with query_only on, an INSERT must fail with the
  // read-only code.
  ASSERT_TRUE(db->SetPragma(ctx_, "query_only", true).ok());
  auto write = db->ExecParams(ctx_, "INSERT INTO p VALUES(?)", "b");
  EXPECT_EQ(As<Error>(write.err())->Code(), kReadOnly) << write.err().Message();

  EXPECT_TRUE(db->Pragma(ctx_, "user_version; DROP TABLE p").err());
  EXPECT_TRUE(db->SetPragma(ctx_, "user_version", Blob{"x"}).err());
}

TEST_F(SqliteTest, CustomFunctions) {
  auto db = MustOpen();
  // An argument count of -1 registers the function for varying numbers of arguments. Its output
  // spells out the type of each one, which shows how SQL values arrive in the callback.
  ASSERT_FALSE(db->CreateFunction("describe", -1, [](std::span<const Value> args) -> Result<Value> {
    std::string out;
    for (const Value& v : args) {
      switch (v.type()) {
        case Type::kNull:
          out += "null,";
          break;
        case Type::kInteger:
          out += "int:" + v.Text() + ",";
          break;
        case Type::kFloat:
          out += "float:" + v.Text() + ",";
          break;
        case Type::kText:
          out += "text:" + v.Text() + ",";
          break;
        case Type::kBlob:
          out += "blob:" + std::to_string(v.Bytes().size()) + ",";
          break;
      }
    }
    return Value::FromText(out);
  }));
  ASSERT_FALSE(db->CreateFunction("fail", 1, [](std::span<const Value> args) -> Result<Value> {
    // Returning an error and throwing an exception must both surface as an ordinary SQL error with
    // code 1. The exception may not travel through SQLite's C code, so it has to be turned into an
    // error before the callback returns to it.
    if (args[0].Int64() == 1) return NewError("refused " + args[0].Text());
    throw std::runtime_error("thrown");
  }));
  auto row = db->QueryRow(ctx_, "SELECT describe(NULL, 7, 2.0, 'x', x'0102')");
  ASSERT_TRUE(row.ok()) << row.err().Message();
  EXPECT_EQ((*row)[0].Text(), "null,int:7,float:2.0,text:x,blob:2,");
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT fail(1)").err().Message(), "sqlite: refused 1 (code 1)");
  EXPECT_EQ(db->QueryRow(ctx_, "SELECT fail(2)").err().Message(), "sqlite: thrown (code 1)");
  // Wrong argument count is SQLite's error, not a call.
  EXPECT_TRUE(db->QueryRow(ctx_, "SELECT fail(1, 2)").err());
}

// Uses a query without an end, so these calls can return only because the context stops them.
TEST_F(SqliteTest, ContextInterruptsLongQueries) {
  auto db = MustOpen();
  {
    auto [tctx, cancel] = WithTimeout(ctx_, 100ms);
    auto r = db->QueryRow(tctx, kEndless);
    cancel();
    ASSERT_FALSE(r.ok());
    // The same error answers to both views: Is finds the context's reason, and As finds the SQLite
    // error with the interrupt code.
    EXPECT_TRUE(Is(r.err(), DeadlineExceeded)) << r.err().Message();
    const Error* e = As<Error>(r.err());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), kInterrupt);
  }
  {
    // Cancelled from another task while running; a script is interrupted the same way.
    auto [cctx, cancel] = WithCancel(ctx_);
    TaskGroup tasks;
    // Set from inside the running script, so the cancel below lands during execution and not
    // before the call starts.
    std::atomic<bool> started = false;
    // The callback refers to a local of this block but stays registered on the connection, so
    // later statements must not call started().
    ASSERT_FALSE(db->CreateFunction("started", 0, [&](std::span<const Value>) -> Result<Value> {
      started = true;
      return Value();
    }));
    tasks.Go([&, &cancel = cancel] {
      while (!started) std::this_thread::yield();
      cancel();
    });
    quelt::Error err =
        db->Exec(cctx, "CREATE TABLE t(x); SELECT started(); " + std::string(kEndless) + ";");
    // After this the task has finished with cancel and started, which both belong to this block.
    tasks.Wait();
    EXPECT_TRUE(Is(err, Canceled)) << err.Message();
    // A context that is already done stops the call before it starts.
    EXPECT_TRUE(Is(db->QueryRow(cctx, "SELECT 1").err(), Canceled));
  }
  // The connection works normally afterwards.
  auto one = db->QueryRow(ctx_, "SELECT count(*) FROM t");
  ASSERT_TRUE(one.ok()) << one.err().Message();
  // The CREATE TABLE ran before the interrupted SELECT and outside a transaction, so the empty
  // table is still there.
  EXPECT_EQ((*one)[0].Int64(), 0);
}

// Close succeeds while a statement is still held. From then on the statement reports ErrClosed,
// even once the DB object itself is destroyed.
TEST_F(SqliteTest, StatementOutlivingItsConnection) {
  auto db = MustOpen();
  auto stmt = db->Prepare(ctx_, "SELECT 1");
  ASSERT_TRUE(stmt.ok());
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(Is(stmt->Step(ctx_).err(), ErrClosed));
  EXPECT_TRUE(Is(db->Exec(ctx_, "SELECT 1"), ErrClosed));
  db.reset();
  EXPECT_TRUE(Is(stmt->Bind(1, 1), ErrClosed));
}

// Walks a pool of two read connections through opening on demand, blocking when full, reuse and
// closing.
TEST_F(SqliteTest, ReadPoolBlocksAndCancels) {
  auto writer = MustOpen();
  ASSERT_FALSE(
      writer->Exec(ctx_, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1)"));

  // Counts how often the setup hook runs, which equals the number of connections opened: 1 at the
  // start, 2 after the second lease, and still 2 once a connection is reused.
  int setups = 0;
  PoolOptions options;
  options.max_open = 2;
  options.busy_timeout = 5000ms;
  options.setup = [&](const Context& c, DB& db) -> quelt::Error {
    ++setups;
    return db.SetPragma(c, "foreign_keys", 1).err();
  };
  auto pool = OpenReadPool(ctx_, FileURI(path_), options);
  ASSERT_TRUE(pool.ok()) << pool.err().Message();
  EXPECT_EQ(setups, 1);  // the first connection opens at once

  auto a = (*pool)->Acquire(ctx_);
  auto b = (*pool)->Acquire(ctx_);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(setups, 2);
  EXPECT_TRUE((*a)->ReadOnly());
  EXPECT_EQ((*a)->BusyTimeout(), 5000ms);
  // The setup hook sets only foreign_keys, so query_only being on comes from the pool itself.
  EXPECT_EQ((*a)->Pragma(ctx_, "query_only")->Int64(), 1);
  EXPECT_EQ((*a)->Pragma(ctx_, "foreign_keys")->Int64(), 1);
  EXPECT_TRUE((*a)->ExecParams(ctx_, "INSERT INTO t VALUES(?)", 2).err());

  // Readers see what the writer commits.
  ASSERT_TRUE(writer->ExecParams(ctx_, "INSERT INTO t VALUES(?)", 3).ok());
  // The rows are 1 and 3; the insert of 2 through the read connection was refused.
  EXPECT_EQ((*b)->QueryRow(ctx_, "SELECT count(*) FROM t").value()[0].Int64(), 2);

  // All connections in use: Acquire waits until its context ends...
  {
    auto [tctx, cancel] = WithTimeout(ctx_, 50ms);
    EXPECT_TRUE(Is((*pool)->Acquire(tctx).err(), DeadlineExceeded));
    cancel();
  }
  TaskGroup tasks;
  {
    auto [cctx, cancel] = WithCancel(ctx_);
    quelt::Error got;
    // The context is copied into the task. The loop below waits until the pool counts a waiter, so
    // the cancel reaches an Acquire that is already blocked.
    tasks.Go([&, c = cctx] { got = (*pool)->Acquire(c).err(); });
    while ((*pool)->Stats().waiting == 0) std::this_thread::yield();
    cancel();
    tasks.Wait();
    EXPECT_TRUE(Is(got, Canceled));
  }
  // ...or until a connection comes back, which it then gets.
  DB* returned = &**a;
  // Stays empty until the task fills it, and resetting it later gives the lease back to the pool.
  std::optional<Result<PooledDB>> waited;
  tasks.Go([&] { waited.emplace((*pool)->Acquire(ctx_)); });
  while ((*pool)->Stats().waiting == 0) std::this_thread::yield();
  { PooledDB release = std::move(*a); }
  tasks.Wait();
  ASSERT_TRUE(waited->ok());
  // The same DB address shows that the waiter received the returned connection and not a new one.
  EXPECT_EQ(&***waited, returned);
  EXPECT_EQ(setups, 2);
  EXPECT_EQ((*pool)->Stats().open, 2);

  waited.reset();
  // One connection is now idle while b still holds the other, so Close meets both an idle and a
  // leased connection.
  EXPECT_EQ((*pool)->Stats().idle, 1);
  ASSERT_FALSE((*pool)->Close());
  EXPECT_TRUE(Is((*pool)->Acquire(ctx_).err(), ErrClosed));
  // A lease returned after Close is closed, not kept.
  { PooledDB release = std::move(*b); }
  EXPECT_EQ((*pool)->Stats().open, 0);
}

// A connection handed back in the middle of a transaction must be rolled back before its next use.
TEST_F(SqliteTest, WriterPoolRollsBackAbandonedTransactions) {
  PoolOptions options;
  // FileURI produces a URI, so the URI flag is needed along with write and create.
  options.flags = kOpenReadWrite | kOpenCreate | kOpenURI;
  auto pool = OpenPool(ctx_, FileURI(path_), options);
  ASSERT_TRUE(pool.ok()) << pool.err().Message();
  {
    auto conn = (*pool)->Acquire(ctx_);
    ASSERT_TRUE(conn.ok());
    // BEGIN is issued as plain SQL, so no Tx object exists to roll it back; only the return to the
    // pool can. The CREATE TABLE comes before BEGIN and is therefore kept.
    ASSERT_FALSE(
        (*conn)->Exec(ctx_, "CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES(1)"));
  }
  auto conn = (*pool)->Acquire(ctx_);
  ASSERT_TRUE(conn.ok());
  EXPECT_TRUE((*conn)->AutoCommit());
  EXPECT_EQ((*conn)->QueryRow(ctx_, "SELECT count(*) FROM t").value()[0].Int64(), 0);
  // Only one connection was ever opened, so the clean state belongs to the reused connection and
  // not to a fresh one.
  EXPECT_EQ((*pool)->Stats().open, 1);
}

// The folder name holds characters with a meaning in URIs: ? starts the query, # the fragment and
// % an escape. They must be encoded in the URI and decoded again by the open.
TEST_F(SqliteTest, FileURIKeepsOddFolderNames) {
  std::string dir = dir_ + "/a b?c#d%e";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  std::string uri = FileURI(dir + "/x.db");
  EXPECT_EQ(uri.substr(0, 5), "file:");
  EXPECT_EQ(uri.find_first_of(" ?#", 5), std::string::npos);
  auto db = Open(uri, kOpenReadWrite | kOpenCreate | kOpenURI);
  ASSERT_TRUE(db.ok()) << db.err().Message();
  ASSERT_FALSE((*db)->Exec(ctx_, "CREATE TABLE t(x)"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/x.db"));
  EXPECT_EQ((*db)->Path(), dir + "/x.db");
  // A query can be appended directly because the URI holds no raw question mark. mode=ro then
  // narrows the read-write flags to a read-only connection.
  auto ro = Open(uri + "?mode=ro", kOpenReadWrite | kOpenURI);
  ASSERT_TRUE(ro.ok()) << ro.err().Message();
  EXPECT_TRUE((*ro)->ReadOnly());
}

// Inspects the process's own descriptors through /proc, so it needs Linux. The queries beforehand
// make both connections open their files.
TEST_F(SqliteTest, FilesAreClosedOnExec) {
  auto db = MustOpen();
  ASSERT_FALSE(
      db->Exec(ctx_, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
  auto pool = OpenReadPool(ctx_, path_, {});
  ASSERT_TRUE(pool.ok());
  auto conn = (*pool)->Acquire(ctx_);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->QueryRow(ctx_, "SELECT x FROM t").ok());

  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // rfind with position 0 tests for a prefix, which leaves out descriptors that do not point
    // into the test's directory. Links that cannot be read are skipped as well.
    if (ec || target.string().rfind(dir_, 0) != 0) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << target;
    ++checked;
  }
  // The database, its log and its shared-memory index, from both connections.
  EXPECT_GE(checked, 3);
}

// Conversions follow SQLite's casting rules: a whole double keeps its ".0", -2.75 is cut toward
// zero to -2, text gives its leading number after spaces (" 42abc" is 42), and a number below the
// 64-bit range stops at INT64_MIN.
TEST(SqliteValueTest, Conversions) {
  EXPECT_EQ(Value::FromDouble(2).Text(), "2.0");
  EXPECT_EQ(Value::FromDouble(1.5).Text(), "1.5");
  EXPECT_EQ(Value::FromDouble(-2.75).Int64(), -2);
  EXPECT_EQ(Value::FromText(" 42abc").Int64(), 42);
  EXPECT_EQ(Value::FromText("-99999999999999999999").Int64(), INT64_MIN);
  EXPECT_EQ(Value::FromText("2.5").Double(), 2.5);
  EXPECT_EQ(Value::FromInt64(-7).Text(), "-7");
  EXPECT_EQ(Value().Text(), "");
  EXPECT_EQ(Value::FromText("ab").Blob(), (std::vector<uint8_t>{'a', 'b'}));
}

}  // namespace
}  // namespace quelt::sqlite
