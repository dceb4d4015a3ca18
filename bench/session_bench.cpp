// Appending one message to a conversation, side by side with a plain SQLite insert loop under the
// same pragmas (WAL, synchronous FULL, foreign keys, one BEGIN IMMEDIATE transaction per insert):
// the difference is what the session store adds (the context view row, the summary update, the
// row check, the metadata touch).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sqlite.h"
#include "provider/message.h"
#include "session/manager.h"
#include "session/sqlite_store.h"

namespace quelt::session {
namespace {

provider::Message BenchMessage(int64_t i) {
  provider::Message m;
  m.Role = i % 2 == 0 ? "user" : "assistant";
  m.Content = std::string(400, 'x') + std::to_string(i);
  m.Timestamp = 1700000000000 + i;
  m.ActivityID = "a";
  return m;
}

std::string TempRoot() {
  Result<std::string> dir = MkdirTemp("", "session-bench-*");
  return dir.ok() ? *dir : std::string();
}

void BM_SessionAppend(benchmark::State& state) {
  const std::string base = TempRoot();
  const std::string root = filepath::Join(base, "sessions");
  {
    std::unique_ptr<Manager> manager = NewManager(root);
    std::shared_ptr<Session> session = manager->Get(Background(), "web", "bench");
    int64_t i = 0;
    for (auto _ : state) {
      if (Error err = session->Append(Background(), BenchMessage(i++))) {
        state.SkipWithError(err.Message().c_str());
        break;
      }
    }
  }
  CloseDatabase(root).IgnoreError();
  RemoveAll(base).IgnoreError();
}
BENCHMARK(BM_SessionAppend);

void BM_StoredAppend(benchmark::State& state) {
  const std::string base = TempRoot();
  const std::string root = filepath::Join(base, "sessions");
  const std::string path = filepath::Join(root, "bench", "messages.jsonl");
  int64_t i = 0;
  for (auto _ : state) {
    Result<int64_t> stored = appendStoredMessage(Background(), path, BenchMessage(i++));
    if (!stored.ok()) {
      state.SkipWithError(stored.err().Message().c_str());
      break;
    }
  }
  CloseDatabase(root).IgnoreError();
  RemoveAll(base).IgnoreError();
}
BENCHMARK(BM_StoredAppend);

void BM_PlainSQLiteInsert(benchmark::State& state) {
  const std::string base = TempRoot();
  Result<std::unique_ptr<sqlite::DB>> db = sqlite::Open(filepath::Join(base, "plain.db"));
  if (!db.ok()) {
    state.SkipWithError(db.err().Message().c_str());
    return;
  }
  sqlite::DB& conn = **db;
  for (std::string_view pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                                  "PRAGMA foreign_keys=1", "PRAGMA journal_size_limit=67108864"}) {
    conn.Exec(Background(), pragma).IgnoreError();
  }
  conn.Exec(Background(),
            "CREATE TABLE messages(id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER "
            "NOT NULL, role TEXT NOT NULL, payload_json TEXT NOT NULL, UNIQUE(session_id, seq))")
      .IgnoreError();
  int64_t i = 0;
  for (auto _ : state) {
    Result<std::string> payload = json::Marshal(BenchMessage(i));
    Result<sqlite::Tx> tx = conn.Begin(Background(), sqlite::TxMode::kImmediate);
    if (!payload.ok() || !tx.ok()) {
      state.SkipWithError("begin failed");
      break;
    }
    Result<sqlite::ExecResult> r = conn.ExecParams(
        Background(), "INSERT INTO messages(session_id,seq,role,payload_json) VALUES(?,?,?,?)",
        "bench", i, BenchMessage(i).Role, *payload);
    if (!r.ok() || tx->Commit(Background())) {
      state.SkipWithError("insert failed");
      break;
    }
    ++i;
  }
  conn.Close().IgnoreError();
  RemoveAll(base).IgnoreError();
}
BENCHMARK(BM_PlainSQLiteInsert);

}  // namespace
}  // namespace quelt::session

BENCHMARK_MAIN();
