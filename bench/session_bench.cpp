// The session store's speed goals:
// - appending one message, side by side with a plain SQLite insert loop under the same pragmas
//   (WAL, synchronous FULL, foreign keys, one BEGIN IMMEDIATE transaction per insert, the same
//   JSON payload): the difference is what the store adds (the context view row, the summary
//   update, the row check, the metadata touch);
// - loading a 10,000-message history and reading one display window of it;
// - a metadata commit on conversations of 100, 1,000 and 10,000 messages;
// - the resident memory of a run that opens 1,000 large conversations, against the 256 MiB
//   history limit;
// - listing 10,000 conversations.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "provider/message.h"
#include "session/catalog.h"
#include "session/internal.h"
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

// range(0): 0 alternates user and assistant messages, 1 appends assistant messages only (message
// and metadata touch share one transaction), 2 user messages only (two commits: the user's
// activity is recorded between them).
void BM_SessionAppend(benchmark::State& state) {
  const std::string base = TempRoot();
  const std::string root = filepath::Join(base, "sessions");
  {
    std::unique_ptr<Manager> manager = NewManager(root);
    std::shared_ptr<Session> session = manager->Get(Background(), "web", "bench");
    int64_t i = 0;
    for (auto _ : state) {
      provider::Message m = BenchMessage(i++);
      if (state.range(0) != 0) m.Role = state.range(0) == 1 ? "assistant" : "user";
      if (Error err = session->Append(Background(), m)) {
        state.SkipWithError(err.Message().c_str());
        break;
      }
    }
  }
  CloseDatabase(root).IgnoreError();
  RemoveAll(base).IgnoreError();
}
BENCHMARK(BM_SessionAppend)->Arg(0)->Arg(1)->Arg(2);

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

// A data folder with one conversation of n messages, stored as both views in one write.
struct SeededConversation {
  explicit SeededConversation(int64_t n, std::string id = "bench") {
    base = TempRoot();
    root = filepath::Join(base, "sessions");
    manager = NewManager(root);
    session = manager->Get(Background(), "web", id);
    std::vector<provider::Message> messages;
    messages.reserve(n);
    for (int64_t i = 0; i < n; ++i) messages.push_back(BenchMessage(i));
    err = session->ReplaceMessagesAndArchive(Background(), messages);
  }
  ~SeededConversation() {
    session.reset();
    manager.reset();
    CloseDatabase(root).IgnoreError();
    RemoveAll(base).IgnoreError();
  }
  std::string base;
  std::string root;
  std::unique_ptr<Manager> manager;
  std::shared_ptr<Session> session;
  Error err;
};

// Loads the whole history from sessions.db: the history is dropped from memory before each run.
void BM_LoadHistory(benchmark::State& state) {
  SeededConversation conv(state.range(0));
  if (conv.err) {
    state.SkipWithError(conv.err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Internals::dropHistory(*conv.session, std::numeric_limits<int64_t>::max());
    state.ResumeTiming();
    Result<std::vector<provider::Message>> messages =
        conv.session->ReadArchivedMessages(Background());
    if (!messages.ok() || messages->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("load failed");
      break;
    }
  }
}
BENCHMARK(BM_LoadHistory)->Arg(10000)->Unit(benchmark::kMillisecond);

// One display window of 50 messages in the middle of the transcript, read from sessions.db.
void BM_DisplayWindow(benchmark::State& state) {
  SeededConversation conv(state.range(0));
  if (conv.err) {
    state.SkipWithError(conv.err.Message().c_str());
    return;
  }
  protocol::MessageWindowRequest request;
  request.Offset = state.range(0) / 2;
  request.Limit = 50;
  auto shown = [](const provider::Message& m) { return m.Role != "tool"; };
  // The first read records which messages are shown, once per message; windows after it only
  // read.
  if (!conv.manager->ReadDisplayWindow(Background(), "bench", request, shown).ok()) {
    state.SkipWithError("first window failed");
    return;
  }
  for (auto _ : state) {
    Result<DisplayMessageWindow> window =
        conv.manager->ReadDisplayWindow(Background(), "bench", request, shown);
    if (!window.ok() || window->Messages.size() != 50) {
      state.SkipWithError("window failed");
      break;
    }
  }
}
BENCHMARK(BM_DisplayWindow)->Arg(10000)->Unit(benchmark::kMillisecond);

// One metadata commit (a title change) on a conversation of n messages.
void BM_MetadataCommit(benchmark::State& state) {
  SeededConversation conv(state.range(0));
  if (conv.err) {
    state.SkipWithError(conv.err.Message().c_str());
    return;
  }
  int64_t i = 0;
  for (auto _ : state) {
    const std::string title = "title " + std::to_string(i++);
    MetadataResult r = conv.session->UpdateMetadata(Background(), "", [&](SessionMetadata* md) {
      md->Title = title;
      return Error();
    });
    if (r.Err) {
      state.SkipWithError(r.Err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_MetadataCommit)->Arg(100)->Arg(1000)->Arg(10000);

int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? int64_t{resident} * 4096 : 0;
}

// Opens 1,000 conversations of range(0) messages of 4 KiB each, one after the other, and reports
// the largest counted history total and resident set. With range(1) set, a trimming pass runs
// after each open as it would once the conversations are idle (the trimmer keeps anything used in
// the last two minutes, so within a fast run it drops nothing on its own).
void BM_OpenManyConversations(benchmark::State& state) {
  constexpr int kConversations = 1000;
  const std::string base = TempRoot();
  const std::string root = filepath::Join(base, "sessions");
  {
    std::unique_ptr<Manager> seeder = NewManager(root);
    std::vector<provider::Message> messages;
    for (int64_t i = 0; i < state.range(0); ++i) {
      provider::Message m = BenchMessage(i);
      m.Content = std::string(4096, 'y');
      messages.push_back(std::move(m));
    }
    for (int c = 0; c < kConversations; ++c) {
      std::shared_ptr<Session> s = seeder->Get(Background(), "web", "c" + std::to_string(c));
      if (Error err = s->ReplaceMessagesAndArchive(Background(), messages)) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
      Internals::dropHistory(*s, std::numeric_limits<int64_t>::max());
    }
  }
  const int64_t rss_before = ResidentBytes();
  int64_t max_counted = 0;
  int64_t max_rss = 0;
  for (auto _ : state) {
    FakeClock clock;
    std::unique_ptr<Manager> manager = NewManager(root);
    manager->SetClock(clock);
    std::vector<std::shared_ptr<Session>> open;
    for (int c = 0; c < kConversations; ++c) {
      std::shared_ptr<Session> s = manager->Get(Background(), "web", "c" + std::to_string(c));
      if (Error err = s->EnsureHistory(Background())) {
        state.SkipWithError(err.Message().c_str());
        break;
      }
      open.push_back(std::move(s));
      if (state.range(1) != 0) {
        clock.Advance(std::chrono::hours(1));
        Internals::trimHistoriesOnce(*manager);
      }
      int64_t counted = 0;
      for (const auto& o : open) counted += o->HistoryBytes();
      max_counted = std::max(max_counted, counted);
      max_rss = std::max(max_rss, ResidentBytes());
    }
    Internals::trimHistories(*manager);
  }
  state.counters["max_counted_MiB"] = static_cast<double>(max_counted) / (1 << 20);
  state.counters["max_rss_MiB"] = static_cast<double>(max_rss) / (1 << 20);
  state.counters["rss_before_MiB"] = static_cast<double>(rss_before) / (1 << 20);
  CloseDatabase(root).IgnoreError();
  RemoveAll(base).IgnoreError();
}
BENCHMARK(BM_OpenManyConversations)
    ->Args({64, 1})
    ->Args({64, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The conversation list of a data folder with n conversations, each a user message and an answer:
// the first list of a fresh manager (as after a start) as a counter, then the steady lists.
void BM_ListSessions(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string base = TempRoot();
  const std::string root = filepath::Join(base, "sessions");
  Error seed_err;
  // Seeding 10,000 conversations takes minutes; QUELT_BENCH_LIST_SEED names a folder that keeps
  // a seeded copy between runs (each run lists a fresh copy of it).
  const char* keep = std::getenv("QUELT_BENCH_LIST_SEED");
  const std::string kept =
      keep != nullptr && *keep != '\0' ? filepath::Join(keep, std::to_string(n)) : std::string();
  const bool reuse = !kept.empty() && Lstat(kept).ok();
  if (reuse) {
    const std::string cmd = "cp -a '" + kept + "' '" + root + "'";
    if (std::system(cmd.c_str()) != 0) seed_err = Errorf("copy of the kept seed failed");
  } else {
    std::unique_ptr<Manager> seeder = NewManager(root);
    for (int64_t i = 0; i < n && !seed_err; ++i) {
      std::shared_ptr<Session> s = seeder->Get(Background(), "web", "c" + std::to_string(i));
      provider::Message question = BenchMessage(2 * i);
      question.ActivityID.clear();
      seed_err = s->Append(Background(), question);
      if (!seed_err) seed_err = s->Append(Background(), BenchMessage(2 * i + 1));
    }
  }
  if (!seed_err && !reuse && !kept.empty()) {
    CloseDatabase(root).IgnoreError();
    MkdirAll(filepath::Dir(kept), 0755).IgnoreError();
    const std::string cmd = "cp -a '" + root + "' '" + kept + "'";
    if (std::system(cmd.c_str()) != 0) seed_err = Errorf("keeping the seed failed");
  }
  if (seed_err) {
    state.SkipWithError(seed_err.Message().c_str());
    CloseDatabase(root).IgnoreError();
    RemoveAll(base).IgnoreError();
    return;
  }
  std::unique_ptr<Manager> manager = NewManager(root);
  // The first list after a start also scans the data folder for legacy sessions to import and
  // recovers pending activity; it is reported apart from the steady lists.
  const Time first_start = Time::Now();
  if (Result<std::vector<WebSession>> first = manager->LoadWebSessions(Background()); !first.ok()) {
    state.SkipWithError(first.err().Message().c_str());
  }
  state.counters["first_list_ms"] = static_cast<double>(Time::Now().Sub(first_start).count()) / 1e6;
  size_t listed = 0;
  for (auto _ : state) {
    Result<std::vector<WebSession>> sessions = manager->LoadWebSessions(Background());
    if (!sessions.ok()) {
      state.SkipWithError(sessions.err().Message().c_str());
      break;
    }
    listed = sessions->size();
  }
  state.counters["listed"] = static_cast<double>(listed);
  manager.reset();
  CloseDatabase(root).IgnoreError();
  RemoveAll(base).IgnoreError();
}
BENCHMARK(BM_ListSessions)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::session

BENCHMARK_MAIN();
