// The app server's tool approval hook in process, on a desktop-mode server over a temporary
// sessions folder (sessions.db on the file system of TMPDIR, else /tmp):
// - BM_BatchEntersHook: one assistant turn of range(0) approval-required calls (64 for scale, and
//   512) whose calls all enter the hook at once (one thread per call, released together).
//   Reported: the time from the first call's entry to the last tool_approval_request event taken
//   from the run's event channel (p50 and max over the iterations), the durable record writes the
//   entries made (counted around the record layer's own write), the request events, the size of
//   the record written, and that time in three spans: the first entry to the write, the write,
//   the write to the last event.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "agent/events/events.h"
#include "base/file.h"
#include "base/path.h"
#include "frontend/appserver/approval_hook.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/server.h"
#include "protocol/turn_events.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"
#include "tools/approval_batch.h"
#include "tools/context_values.h"

namespace quelt::appserver {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_BatchEntersHook(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  auto home = testutil::NewTempHome();
  if (!home.ok()) return state.SkipWithError("temporary home");
  const std::string root = (*home)->Join("sessions");
  if (MkdirAll(root, 0700)) return state.SkipWithError("sessions folder");
  ServerOptions o;
  o.Mode = "desktop";
  Result<std::shared_ptr<Server>> server = NewServer(nullptr, "", root, {o});
  if (!server.ok()) return state.SkipWithError(server.err().Message().c_str());

  // Every write still goes to sessions.db; the wrapper only counts them and their size.
  const InteractionPersist real = interactionPersistRecord();
  std::atomic<int> writes{0};
  std::atomic<size_t> written_bytes{0};
  std::mutex write_mu;
  Clock::time_point write_began, write_ended;
  interactionPersistRecord() = [&](const Context& ctx, std::string_view path,
                                   std::string_view data) {
    const Clock::time_point began = Clock::now();
    Error err = real(ctx, path, data);
    std::lock_guard<std::mutex> lock(write_mu);
    if (writes.fetch_add(1) == 0) {
      write_began = began;
      write_ended = Clock::now();
    }
    written_bytes.store(data.size());
    return err;
  };

  std::vector<double> ms, before_write_ms, write_ms, after_write_ms;
  int iteration = 0;
  for (auto _ : state) {
    const std::string n = std::to_string(iteration++);
    const std::string session_id = "hook" + n, op_id = "op" + n;
    tools::ApprovalBatchContext batch{"batch" + n, op_id, {}};
    for (int i = 0; i < calls; ++i) {
      batch.ToolCalls.push_back({"call_" + std::to_string(i), "write_file",
                                 "{\"path\":\"f" + std::to_string(i) + ".txt\",\"content\":\"x\"}",
                                 true});
    }
    Chan<agent::MutableEventPtr> events(static_cast<size_t>(2 * calls));
    auto cancellable = WithCancel(agent::ContextWithChatEvents(Background(), events));
    const CancelFunc cancel = cancellable.second;
    Context run = tools::WithApprovalBatchContext(
        tools::WithSessionID(agent::ContextWithOpID(cancellable.first, op_id), session_id), batch);

    writes = 0;
    std::vector<Clock::time_point> entered(static_cast<size_t>(calls));
    std::latch go(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < calls; ++i) {
      threads.emplace_back([&, i] {
        const tools::ApprovalBatchToolCall& c = batch.ToolCalls[static_cast<size_t>(i)];
        Context ctx = tools::WithToolCallID(run, c.ToolCallID);
        go.wait();
        entered[static_cast<size_t>(i)] = Clock::now();
        (*server)->handleToolApproval(ctx, c.ToolName, c.Arguments);
      });
    }
    go.count_down();
    // A guard against a hook that never announces, not a timing.
    auto [budget, stop_budget] = WithTimeout(Background(), std::chrono::minutes(5));
    int requests = 0;
    Clock::time_point last;
    while (requests < calls) {
      std::optional<agent::MutableEventPtr> ev = events.Recv(budget);
      if (!ev) break;
      if (std::dynamic_pointer_cast<protocol::EventToolApprovalRequest>(*ev)) {
        ++requests;
        last = Clock::now();
      }
    }
    stop_budget();
    const int durable_writes = writes.load();
    // Ends every waiting call: the rest of the hook's work is not part of the measure.
    cancel();
    for (std::thread& t : threads) t.join();
    clearPendingApprovalsForRun(session_id, op_id);
    if (requests < calls) return state.SkipWithError("not every call was announced");
    const Clock::time_point first = *std::min_element(entered.begin(), entered.end());
    ms.push_back(Ms(last - first));
    {
      std::lock_guard<std::mutex> lock(write_mu);
      before_write_ms.push_back(Ms(write_began - first));
      write_ms.push_back(Ms(write_ended - write_began));
      after_write_ms.push_back(Ms(last - write_ended));
    }
    state.counters["durable_writes"] = durable_writes;
    state.counters["request_events"] = requests;
    state.counters["record_MB"] = static_cast<double>(written_bytes.load()) / 1e6;
    // The next iteration's session starts empty; drop this one's large record.
    if (Result<std::string> folder = (*server)->interactions().sessionFolder(session_id);
        folder.ok()) {
      session::DeleteRecord(Background(), filepath::Join(*folder, session::kApprovalsRecord))
          .IgnoreError();
    }
  }
  interactionPersistRecord() = real;
  state.counters["entry_to_last_event_p50_ms"] = Percentile(ms, 0.5);
  state.counters["entry_to_last_event_max_ms"] = Percentile(ms, 1.0);
  // Where the time goes (p50): the records built and encoded, sessions.db's write of them, and
  // the events after the write.
  state.counters["entry_to_write_p50_ms"] = Percentile(before_write_ms, 0.5);
  state.counters["record_write_p50_ms"] = Percentile(write_ms, 0.5);
  state.counters["write_to_last_event_p50_ms"] = Percentile(after_write_ms, 0.5);
  server->reset();
  session::CloseDatabase(root).IgnoreError();
}
BENCHMARK(BM_BatchEntersHook)
    ->Arg(64)
    ->Arg(512)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::appserver

BENCHMARK_MAIN();
