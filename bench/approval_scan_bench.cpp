// The scans of the app server's durable approval records in process, over one sessions folder of
// 1,000 conversations seeded through the session store and the approval store's own writes
// (sessions.db on the file system of TMPDIR, else /tmp). Each conversation holds a user message
// and an assistant message asking for three tool calls (exec and write_file needing approval,
// read_file not) with their batch in its metadata, and that batch's two approval records:
//   - 400 waiting for their decisions,
//   - 500 decided and ready for continuation,
//   - 100 already answered in the transcript (three tool results and a final assistant reply), so
//     the first ready scan prunes their records.
// - BM_ReadyScan: scanReadyDurableApprovalBatches. first_pass_ms is the pass that prunes the 100
//   answered batches; the iterations are the passes after it.
// - BM_PrefixListing: listDurablePendingApprovalsWithPrefix with the empty prefix (every session).
// - BM_FindApproval: findDurablePendingApproval of a call id in the last session that has one.
// Each reports the time per pass and per session, and the holds of durableApprovalMu during the
// passes (their number, the longest, the mean, and how many lasted over 1 ms): this program's
// pthread_mutex_lock and pthread_mutex_unlock, through which every std::mutex goes, time that one
// mutex's holds and forward to the C library's. The ready scan and the find hold it for their whole
// pass; the listing takes it once per session.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/file.h"
#include "base/path.h"
#include "frontend/appserver/interactions.h"
#include "session/catalog.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"
#include "tools/approval_batch.h"

namespace quelt::appserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSessions = 1000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

provider::Message Message(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The seeded sessions folder, made once for all three benchmarks.
struct Fixture {
  std::unique_ptr<testutil::TempHome> home;
  std::string root;
  std::unique_ptr<InteractionStore> store;
  std::string last_call_id;  // an open approval of the last session that keeps its records
  std::string error;
};

Error SeedSession(Fixture& f, session::Manager& manager, int i) {
  char id[32];
  std::snprintf(id, sizeof id, "sess%04d", i);
  const int kind = i % 10;  // 0-3 waiting, 4-8 ready, 9 answered
  const std::string batch_id = std::string("batch_") + id, op_id = std::string("op_") + id;
  tools::ApprovalBatchContext batch{
      batch_id,
      op_id,
      {{"tc_exec", "exec", "{\"command\":\"make test\"}", true},
       {"tc_write", "write_file", "{\"path\":\"notes.txt\",\"content\":\"done\\n\"}", true},
       {"tc_read", "read_file", "{\"path\":\"README.md\"}", false}}};
  std::vector<provider::Message> transcript = {Message("user", "run the tests and take notes")};
  provider::Message asked = Message("assistant", "");
  for (const tools::ApprovalBatchToolCall& c : batch.ToolCalls) {
    asked.ToolCalls.push_back({c.ToolCallID, "function", {c.ToolName, c.Arguments}});
  }
  asked.Metadata["approval_batch_id"] = json::RawMessage("\"" + batch_id + "\"");
  asked.Metadata["approval_batch_op_id"] = json::RawMessage("\"" + op_id + "\"");
  QUELT_ASSIGN_OR_RETURN(std::string manifest, json::Marshal(batch.ToolCalls));
  asked.Metadata["approval_batch_manifest"] = json::RawMessage(manifest);
  transcript.push_back(std::move(asked));
  if (kind == 9) {
    for (const tools::ApprovalBatchToolCall& c : batch.ToolCalls) {
      provider::Message result = Message("tool", "ok");
      result.ToolCallID = c.ToolCallID;
      transcript.push_back(std::move(result));
    }
    transcript.push_back(Message("assistant", "All tests pass; notes written."));
  }
  std::shared_ptr<session::Session> s = manager.Get(Background(), "web", id);
  QUELT_RETURN_IF_ERROR(s->ReplaceMessagesAndArchive(Background(), transcript));

  QUELT_ASSIGN_OR_RETURN(std::string folder, f.store->sessionFolder(id));
  std::vector<durableApprovalManifestEntry> entries;
  for (const tools::ApprovalBatchToolCall& c : batch.ToolCalls) {
    entries.push_back({c.ToolCallID, c.ToolName, c.Arguments, c.ApprovalRequired});
  }
  durablePendingApproval tmpl;
  tmpl.SessionID = id;
  tmpl.OpID = op_id;
  tmpl.BatchID = batch_id;
  tmpl.PermissionMode = "confirm";
  tmpl.CreatedAt = 1700000000000 + i;
  QUELT_ASSIGN_OR_RETURN(durableApprovalBatch ensured,
                         f.store->ensureDurableApprovalBatch(folder, entries, tmpl));
  if (ensured.Approvals.size() != 2) return NewError("the batch was not recorded");
  if (kind >= 4) {
    for (const durablePendingApproval& a : ensured.Approvals) {
      approvalDecisionOutcome got = f.store->submitDurableApprovalDecisionForSession(
          f.root, id, a.CallID, a.ResponseToken, true);
      if (got.status != 200) return Errorf("decision answered %d", got.status);
    }
  }
  if (kind != 9) f.last_call_id = ensured.Approvals.front().CallID;
  return {};
}

Fixture* seeded = nullptr;

Fixture& Seeded() {
  static Fixture* f = [] {
    auto* out = new Fixture();
    auto home = testutil::NewTempHome();
    if (!home.ok()) {
      out->error = "temporary home";
      return out;
    }
    out->home = std::move(*home);
    out->root = out->home->Join("sessions");
    if (MkdirAll(out->root, 0700)) {
      out->error = "sessions folder";
      return out;
    }
    out->store =
        std::make_unique<InteractionStore>(session::ControlFiles{}, out->root, &RealClock());
    std::unique_ptr<session::Manager> manager = session::NewManager(out->root);
    for (int i = 0; i < kSessions && out->error.empty(); ++i) {
      if (Error err = SeedSession(*out, *manager, i)) out->error = err.Message();
    }
    return out;
  }();
  seeded = f;
  return *f;
}

// The holds of durableApprovalMu. Only its holder writes `since` and the totals.
namespace holds {
using LockFn = int (*)(pthread_mutex_t*);
LockFn real_lock, real_trylock, real_unlock;
Clock::time_point since;
struct Seen {
  int64_t count = 0, over_1ms = 0;
  Clock::duration longest{0}, total{0};
};
Seen seen;

void Resolve() {
  real_lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  real_trylock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  real_unlock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
}
bool Target(const pthread_mutex_t* m) {
  return static_cast<const void*>(m) == static_cast<const void*>(&durableApprovalMu);
}
// The holds since the last call; only called while no other thread runs.
Seen Take() {
  Seen out = seen;
  seen = Seen();
  return out;
}
}  // namespace holds

int SessionsWithRecords(const Fixture& f) {
  Result<std::vector<std::string>> ids =
      session::RecordSessionIDs(Background(), f.root, session::kApprovalsRecord);
  return ids.ok() ? static_cast<int>(ids->size()) : -1;
}

void Report(benchmark::State& state, double total_ms) {
  const double pass = total_ms / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["pass_ms"] = pass;
  state.counters["per_session_us"] = pass * 1000.0 / kSessions;
  const holds::Seen seen = holds::Take();
  state.counters["holds"] = static_cast<double>(seen.count);
  state.counters["longest_hold_ms"] = Ms(seen.longest);
  state.counters["holds_over_1ms"] = static_cast<double>(seen.over_1ms);
  state.counters["mean_hold_ms"] =
      seen.count ? Ms(seen.total) / static_cast<double>(seen.count) : 0;
}

void BM_ReadyScan(benchmark::State& state) {
  Fixture& f = Seeded();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const int before = SessionsWithRecords(f);
  holds::Take();
  Clock::time_point t0 = Clock::now();
  Result<std::vector<durableApprovalBatch>> first =
      f.store->scanReadyDurableApprovalBatches(f.root);
  const double first_ms = Ms(Clock::now() - t0);
  if (!first.ok()) return state.SkipWithError(first.err().Message().c_str());
  const double first_hold_ms = Ms(holds::Take().longest);
  const int after = SessionsWithRecords(f);
  size_t ready = 0;
  double total = 0;
  holds::Take();
  for (auto _ : state) {
    t0 = Clock::now();
    Result<std::vector<durableApprovalBatch>> got =
        f.store->scanReadyDurableApprovalBatches(f.root);
    total += Ms(Clock::now() - t0);
    if (!got.ok()) return state.SkipWithError(got.err().Message().c_str());
    ready = got->size();
  }
  Report(state, total);
  state.counters["first_pass_ms"] = first_ms;
  state.counters["first_pass_longest_hold_ms"] = first_hold_ms;
  state.counters["first_pass_ready"] = static_cast<double>(first->size());
  state.counters["pruned_sessions"] = before - after;
  state.counters["ready_batches"] = static_cast<double>(ready);
}
BENCHMARK(BM_ReadyScan)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PrefixListing(benchmark::State& state) {
  Fixture& f = Seeded();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  size_t listed = 0;
  double total = 0;
  holds::Take();
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    std::vector<durablePendingApproval> got =
        f.store->listDurablePendingApprovalsWithPrefix(f.root, "");
    total += Ms(Clock::now() - t0);
    listed = got.size();
  }
  Report(state, total);
  state.counters["listed_records"] = static_cast<double>(listed);
}
BENCHMARK(BM_PrefixListing)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindApproval(benchmark::State& state) {
  Fixture& f = Seeded();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  double total = 0;
  holds::Take();
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    InteractionStore::foundApproval got =
        f.store->findDurablePendingApproval(f.root, f.last_call_id);
    total += Ms(Clock::now() - t0);
    if (!got.found) return state.SkipWithError("the approval was not found");
  }
  Report(state, total);
}
BENCHMARK(BM_FindApproval)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::appserver

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  namespace holds = quelt::appserver::holds;
  if (!holds::real_lock) holds::Resolve();
  const int rc = holds::real_lock(m);
  if (rc == 0 && holds::Target(m)) holds::since = quelt::appserver::Clock::now();
  return rc;
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
  namespace holds = quelt::appserver::holds;
  if (!holds::real_trylock) holds::Resolve();
  const int rc = holds::real_trylock(m);
  if (rc == 0 && holds::Target(m)) holds::since = quelt::appserver::Clock::now();
  return rc;
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* m) noexcept {
  namespace holds = quelt::appserver::holds;
  if (!holds::real_unlock) holds::Resolve();
  if (holds::Target(m)) {
    const auto held = quelt::appserver::Clock::now() - holds::since;
    ++holds::seen.count;
    holds::seen.total += held;
    holds::seen.longest = std::max(holds::seen.longest, held);
    if (held > std::chrono::milliseconds(1)) ++holds::seen.over_1ms;
  }
  return holds::real_unlock(m);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (quelt::appserver::Fixture* f = quelt::appserver::seeded; f && f->home) {
    quelt::session::CloseDatabase(f->root).IgnoreError();
    f->home.reset();
  }
  return 0;
}
