// One commit of the run control journal of a session that has admitted 1,000 runs, as a turn
// makes it when its run changes state: the run owner changes one run of its ledger, encodes
// the document and hands it to the session store, which writes it into sessions.db in one
// transaction and flushes it.
//
// BM_JournalCommit reports per commit (means over the iterations, microseconds):
//   ours_us        the owner's own work: the change of the ledger and the document's encoding
//   ours_cpu_us    the same in processor time of the thread (the wall time stretches on a busy
//                  machine)
//   encode_us      the encoding alone, timed apart outside the commit
//   record_tx_us   the record writer inside its transaction: reading the document and writing
//                  the rows of the runs that changed
//   commit_us      the transaction's begin and commit, with the flush of the write-ahead log
//   doc_KiB        the document's size
// The wall time of an iteration is the whole commit. The storage is the file system of TMPDIR
// (or /tmp).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>

#include "agent/run/run_control.h"
#include "agent/run/run_control_journal.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The processor time of the calling thread in microseconds: unlike the wall time, not stretched
// by other processes on a busy machine.
double ThreadCPUUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

constexpr int kRuns = 1000;
constexpr std::string_view kSession = "run_1767225600000_0a1b2c3d";

// A finished run as an exec turn leaves it.
protocol::RunState FinishedRun(int i) {
  protocol::RunState run;
  run.PermissionMode = "full";
  run.Executor = protocol::RunExecutor{"local", "exec-host-3f9a1c2b7d"};
  run.InputHash = std::string(64, 'a' + static_cast<char>(i % 6));
  run.MessageHash = std::string(64, '0' + static_cast<char>(i % 10));
  run.StartedAt = 1767225600000 + i * 1000;
  run.SessionID = std::string(kSession);
  run.RunID = Sprintf("turn_%06d_5e0c8a", i);
  run.State = std::string(kStateCompleted);
  run.Revision = static_cast<uint64_t>(3 * i + 3);
  run.Model = "gpt-5-mini";
  run.ReasoningEffort = "medium";
  run.RequestedModel = "gpt-5-mini";
  run.RequestedReasoningEffort = "medium";
  run.Reason = "completed";
  run.UpdatedAt = run.StartedAt + 800;
  return run;
}

void BM_JournalCommit(benchmark::State& state) {
  auto root = testutil::NewTempHome();
  if (!root.ok()) {
    state.SkipWithError(root.err().Message().c_str());
    return;
  }
  const std::string sessions = (*root)->Join("sessions");
  const std::string dir = filepath::Join(sessions, kSession);
  MkdirAll(dir, 0700).IgnoreError();

  inFlightTurn owner;
  owner.path = filepath::Join(dir, kRunControlFile);
  for (int i = 0; i < kRuns; ++i) (*owner.ledger.Runs)[FinishedRun(i).RunID] = FinishedRun(i);
  owner.ledger.Revision = 3 * kRuns + 3;
  owner.ledger.CurrentRunID = FinishedRun(kRuns - 1).RunID;
  // The journal as the process found it on disk.
  if (Error err = writeRunControlAtomic(owner.path, *encodeRunControlRecord(owner.ledger))) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  Result<session::StoreRef> store = session::openSQLite(Background(), sessions);
  if (!store.ok()) {
    state.SkipWithError(store.err().Message().c_str());
    return;
  }

  // The write as the record writer makes it, with its parts timed.
  Clock::duration persist{}, record_tx{};
  double persist_cpu = 0;
  size_t doc_bytes = 0;
  owner.persist = [&](std::string_view, std::string_view data) -> Error {
    doc_bytes = data.size();
    const Clock::time_point start = Clock::now();
    const double start_cpu = ThreadCPUUs();
    Error err = (*store)->WriteTx(Background(), [&](sqlite::DB& tx) -> Error {
      const Clock::time_point body = Clock::now();
      Error e = (*store)->requireSessionTx(Background(), tx, kSession);
      if (!e) e = session::writeRecordTx(Background(), tx, kSession, kRunControlFile, data);
      record_tx += Clock::now() - body;
      return e;
    });
    persist += Clock::now() - start;
    persist_cpu += ThreadCPUUs() - start_cpu;
    return err;
  };

  double ours = 0, ours_cpu = 0, tx = 0, commit = 0, encode = 0;
  int i = 0;
  for (auto _ : state) {
    // The newest run goes on through its states; every so often an older one changes.
    protocol::RunState run =
        owner.ledger.Runs->at(FinishedRun(i % 7 == 0 ? i % kRuns : kRuns - 1).RunID);
    run.State = i % 2 == 0 ? std::string(kStateActive) : std::string(kStateCompleted);
    run.Reason = i % 2 == 0 ? "" : "completed";
    persist = record_tx = {};
    persist_cpu = 0;
    const Clock::time_point start = Clock::now();
    const double start_cpu = ThreadCPUUs();
    Error err = owner.commitRun(true, "", std::move(run));
    const Clock::duration whole = Clock::now() - start;
    ours_cpu += ThreadCPUUs() - start_cpu - persist_cpu;
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(whole).count());
    ours += Us(whole - persist);
    // The encoding apart (outside the commit).
    Clock::time_point part = Clock::now();
    Result<std::string> doc = encodeRunControlRecord(owner.ledger);
    encode += Us(Clock::now() - part);
    benchmark::DoNotOptimize(doc);
    tx += Us(record_tx);
    commit += Us(persist - record_tx);
    ++i;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours / n;
  state.counters["ours_cpu_us"] = ours_cpu / n;
  state.counters["encode_us"] = encode / n;
  state.counters["record_tx_us"] = tx / n;
  state.counters["commit_us"] = commit / n;
  state.counters["doc_KiB"] = static_cast<double>(doc_bytes) / 1024;
  session::CloseDatabase(sessions).IgnoreError();
}
BENCHMARK(BM_JournalCommit)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelt::agent

BENCHMARK_MAIN();
