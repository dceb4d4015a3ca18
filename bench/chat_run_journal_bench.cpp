// The chat run journal and its recorder, in process:
// - BM_AppendAtBudget: appending a text delta when the journals together hold the 32 MiB total
//   budget and 1,000 journals are retained (999 ended ones and the running one), so that every
//   append evicts. Reported per append: its mean cost, and the journal manager's total bytes
//   (must stay at or under the budget) and the process's resident size after the run.
//   BM_AppendOneJournal is the same append into one journal at its own 2 MiB budget.
// - BM_FanOut256: 256 live followers of one running journal, each a task that reads its channel,
//   while lines are appended at range(0) lines a second for one second. Reported: the lines every
//   follower received (must be every line), followers cut off for falling behind (must be 0), the
//   append cost per line with 256 channels to feed (fan-out), and the resident growth per
//   follower (its channel and its task).
// - BM_RecorderStep: the recorder's step (one text delta of a registered run into its journal) on
//   one thread: events per second.
// - BM_RecorderAtRate: the recorder as the server runs it, a loss-aware subscription of 256
//   events of an agent event bus read by one task that records each event into the run's
//   journal, while another task emits text deltas of that run at range(0) a second. Reported:
//   whether the subscription overflowed (which the server reports to followers as
//   "source_event_gap") and the events recorded.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/events/events.h"
#include "base/context.h"
#include "frontend/appserver/chat_runs.h"
#include "frontend/appserver/journal.h"
#include "protocol/turn_events.h"

namespace quelt::appserver {
namespace {

using Clock = std::chrono::steady_clock;

int64_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? int64_t{resident} * 4096 : 0;
}

activeChatRun Run(const std::string& op) {
  activeChatRun run;
  run.OpID = op;
  run.SessionID = "s-" + op;
  run.Origin = "local";
  return run;
}

UIEvent Delta(const std::string& text) {
  UIEvent e;
  e.Event = "text_delta";
  e.Data = json::RawMessage("{\"text\":\"" + text + "\"}");
  return e;
}

UIEvent Done() {
  UIEvent e;
  e.Event = "done";
  return e;
}

void BM_AppendAtBudget(benchmark::State& state) {
  constexpr int kEnded = 999;
  chatRunJournalManager journals;
  const std::string piece(1024, 'x');
  // 999 ended journals of about 32 KiB each, then the running one fills the rest of the budget.
  for (int i = 0; i < kEnded; ++i) {
    const std::string op = "ended-" + std::to_string(i);
    if (journals.reserve(Run(op))) return state.SkipWithError("reserve");
    for (int k = 0; k < 32; ++k) journals.append(op, Delta(piece), false);
    journals.append(op, Done(), true);
  }
  if (journals.reserve(Run("live"))) return state.SkipWithError("reserve");
  const int64_t budget = journalBudgets{}.maxTotalBytes;
  while (journals.totalBytes() < budget - 4096) journals.append("live", Delta(piece), false);
  int64_t over = 0;
  for (auto _ : state) {
    journals.append("live", Delta(piece), false);
    if (journals.totalBytes() > budget) ++over;
  }
  state.counters["total_MiB"] = static_cast<double>(journals.totalBytes()) / (1 << 20);
  state.counters["appends_over_budget"] = static_cast<double>(over);
  state.counters["rss_MiB"] = static_cast<double>(ResidentBytes()) / (1 << 20);
}
BENCHMARK(BM_AppendAtBudget);

// The same append into a lone journal at its own 2 MiB budget: every append evicts one line too,
// with no other journal retained. The difference to BM_AppendAtBudget is what 1,000 journals at
// the total budget add.
void BM_AppendOneJournal(benchmark::State& state) {
  chatRunJournalManager journals;
  const std::string piece(1024, 'x');
  if (journals.reserve(Run("live"))) return state.SkipWithError("reserve");
  const int64_t budget = journalBudgets{}.maxRunBytes;
  while (journals.totalBytes() < budget - 4096) journals.append("live", Delta(piece), false);
  for (auto _ : state) journals.append("live", Delta(piece), false);
  state.counters["total_MiB"] = static_cast<double>(journals.totalBytes()) / (1 << 20);
}
BENCHMARK(BM_AppendOneJournal);

void BM_FanOut256(benchmark::State& state) {
  constexpr int kFollowers = 256;
  const int rate = static_cast<int>(state.range(0));
  for (auto _ : state) {
    chatRunJournalManager journals;
    if (journals.reserve(Run("op"))) return state.SkipWithError("reserve");
    const int64_t before = ResidentBytes();
    std::vector<std::thread> followers;
    std::vector<int64_t> received(kFollowers, 0);
    std::atomic<int> cut_off{0};
    std::vector<journalSubscription> subs;
    for (int f = 0; f < kFollowers; ++f) subs.push_back(journals.subscribe("op", 0));
    for (int f = 0; f < kFollowers; ++f) {
      if (!subs[f].live) return state.SkipWithError("no live channel");
      Chan<std::string> live = *subs[f].live;
      followers.emplace_back([&received, &cut_off, f, live]() mutable {
        bool done = false;
        while (std::optional<std::string> line = live.Recv(Background())) {
          ++received[f];
          if (line->find("\"event\":\"done\"") != std::string::npos) done = true;
        }
        if (!done) ++cut_off;
      });
    }
    // Every follower is parked on its channel before the timing starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t grown = ResidentBytes() - before;
    const Clock::time_point start = Clock::now();
    Clock::duration appending{};
    for (int i = 0; i < rate; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / rate) * i);
      const Clock::time_point t0 = Clock::now();
      journals.append("op", Delta("delta " + std::to_string(i)), false);
      appending += Clock::now() - t0;
    }
    journals.append("op", Done(), true);
    for (std::thread& t : followers) t.join();
    int64_t short_of = 0;
    for (int64_t got : received) short_of += (rate + 1) - got;
    state.counters["lines"] = rate + 1;
    state.counters["lines_missed_total"] = static_cast<double>(short_of);
    state.counters["followers_cut_off"] = cut_off.load();
    state.counters["fanout_us_per_line"] =
        std::chrono::duration<double, std::micro>(appending).count() / rate;
    state.counters["rss_KiB_per_follower"] = static_cast<double>(grown) / 1024 / kFollowers;
  }
}
BENCHMARK(BM_FanOut256)->Arg(1000)->Arg(5000)->Iterations(1)->UseRealTime();

// The recorder's own step on one thread: events recorded per second when nothing else runs.
void BM_RecorderStep(benchmark::State& state) {
  ChatRuns runs({.Mode = "server"});
  if (runs.startActiveChatRun(Run("op"))) return state.SkipWithError("start run");
  auto delta = std::make_shared<protocol::EventAgentMessageDelta>();
  delta->ID = "op";
  delta->Delta = "token ";
  for (auto _ : state) runs.recordChatRunJournalEvent(*delta);
  state.SetItemsProcessed(state.iterations());
  runs.stopChatRunJournalRecorder();
}
BENCHMARK(BM_RecorderStep);

// The bus, the subscription and the recorder's task with the emitter paced at range(0) events a
// second (in bursts of 100) for one second: did the subscription overflow, and how many events
// were recorded.
void BM_RecorderAtRate(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto bus = agent::NewEventBus([](const Context&, std::shared_ptr<protocol::Op>) {},
                                  [] { return false; });
    bus->Start();
    ChatRuns runs({.Mode = "server"});
    if (runs.startActiveChatRun(Run("op"))) return state.SkipWithError("start run");
    std::shared_ptr<agent::LossAwareSubscription> sub = bus->subscribeLossAware(256);
    std::atomic<int64_t> recorded{0};
    std::atomic<bool> overflowed{false};
    std::thread recorder([&] {
      while (true) {
        std::optional<agent::EventPtr> event = sub->Events().Recv(Background());
        if (!event) {
          overflowed = Is(sub->Err(), agent::ErrSubscriberOverflow);
          return;
        }
        if (*event) runs.recordChatRunJournalEvent(**event);
        if (++recorded == rate) return;
      }
    });
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rate; ++i) {
      if (i % 100 == 0) {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(1000000000LL / rate) * i);
      }
      auto delta = std::make_shared<protocol::EventAgentMessageDelta>();
      delta->ID = "op";
      delta->Delta = "token ";
      bus->emitToGlobal(std::move(delta));
    }
    recorder.join();
    state.counters["recorded"] = static_cast<double>(recorded.load());
    state.counters["overflowed"] = overflowed ? 1 : 0;
    state.counters["emit_s"] = std::chrono::duration<double>(Clock::now() - start).count();
    sub->Unsubscribe();
    runs.stopChatRunJournalRecorder();
    bus->raiseClosed();
    bus->Wait();
  }
}
BENCHMARK(BM_RecorderAtRate)
    ->Arg(50000)
    ->Arg(200000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::appserver

BENCHMARK_MAIN();
