// The chat screen under long output, driven headless (no terminal: the frames go through the real
// renderer into a buffer):
// - StreamFrames: a 100 KB Markdown reply (prose, 20 code blocks, 5 tables) streamed as 5,000
//   deltas into a transcript of 2,000 entries at 200x60, one frame after every delta (the worst
//   case of the 16 ms cap: every delta is its own frame). Reported: frame time p50/p99 (the
//   Update, View, line diff and the bytes), the bytes per frame over the changed lines, and
//   whether the last frame equals a full render of the stored reply; once as is and once with
//   the find bar open, so every frame also searches and highlights the transcript.
// - Delta: one delta appended to a streaming entry of 2 KB or 100 KB with 10 or 10,000 earlier
//   lines, with its frame (View).
// - Memory: heap over the empty chat for 2,000 mixed entries (about 10,000 lines) rendered.
// - Resize: that transcript drawn anew at another width, to the first frame.
// - RenderHistory of 2,000 entries, cold and warm; lineDiff at 500x500; matchSlash per keystroke.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "chat_headless.h"
#include "frontend/tui/editdiff.h"
#include "frontend/tui/model.h"
#include "protocol/turn_events.h"
#include "termui/renderer.h"
#include "termui/text.h"

namespace quelt::tui {
namespace {

using SteadyNow = std::chrono::steady_clock;
using benchchat::Chat;
using benchchat::Chunks;
using benchchat::Percentile;
using benchchat::Reply;

// range(0): 1 streams with the find bar open on "section" (a word of every heading of the reply).
void BM_StreamFrames(benchmark::State& state) {
  const bool finding = state.range(0) == 1;
  const std::string reply = Reply(100 * 1024);
  const std::vector<std::string> deltas = Chunks(reply, 5000);
  for (auto _ : state) {
    Chat c(200, 60);
    c.Fill(2000);
    termui::Renderer r;
    r.SetAltScreen(true);
    r.Resize(200, 60);
    r.Render(c.m.View(), std::nullopt);
    if (finding) {
      c.m.Update(benchchat::Key("ctrl+f"));
      c.Type("section");
    }
    c.m.inflight = true;
    std::vector<double> frames;
    double bytes = 0, overhead_max = 0;
    std::string last;
    std::vector<std::string> shown = termui::Lines(c.m.View());
    double changed_lines = 0, changed_bytes = 0;
    for (const auto& d : deltas) {
      auto t0 = SteadyNow::now();
      c.Delta(d);
      last = c.m.View();
      std::string out = r.Render(last, c.m.Cursor());
      frames.push_back(std::chrono::duration<double, std::micro>(SteadyNow::now() - t0).count());
      bytes += static_cast<double>(out.size());
      benchmark::DoNotOptimize(out);
      // What changed on screen: the bytes beyond those lines are moves and modes.
      std::vector<std::string> now = termui::Lines(last);
      for (size_t i = 0; i < now.size(); ++i) {
        if (i >= shown.size() || shown[i] != now[i]) {
          ++changed_lines;
          changed_bytes += static_cast<double>(now[i].size());
        }
      }
      shown = std::move(now);
    }
    state.counters["overhead_bytes_per_changed_line"] =
        changed_lines > 0 ? (bytes - changed_bytes) / changed_lines : 0;
    // The last frame against the stored reply drawn whole at the same width.
    std::string stored = c.m.history.back().content;
    markdown fresh;
    std::string full = fresh.render(0, termui::Sanitize(stored), 198);
    std::vector<std::string> want = termui::Lines(full);
    std::vector<std::string> got = termui::Lines(termui::StripEscapes(c.m.renderHistory()));
    bool tail_equal = got.size() >= want.size();
    for (size_t i = 0; tail_equal && i < want.size(); ++i) {
      std::string w = termui::StripEscapes(want[want.size() - 1 - i]);
      std::string g = got[got.size() - 1 - i];
      if (g.size() >= 2 && g.compare(0, 2, "  ") == 0) g = g.substr(2);
      if (g.rfind("• ", 0) == 0) g = g.substr(std::string("• ").size());
      tail_equal = g == w;
    }
    state.counters["frame_p50_us"] = Percentile(frames, 0.5);
    state.counters["frame_p99_us"] = Percentile(frames, 0.99);
    state.counters["frame_max_us"] = *std::max_element(frames.begin(), frames.end());
    state.counters["bytes_per_frame"] = bytes / static_cast<double>(frames.size());
    state.counters["transcript_lines"] = c.Lines();
    state.counters["last_frame_matches_full_render"] = tail_equal ? 1 : 0;
    if (finding) {
      state.counters["find_matches"] =
          c.m.find ? static_cast<double>(c.m.find->matches.size()) : -1;
    }
    (void)overhead_max;
  }
}
BENCHMARK(BM_StreamFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// One delta and its frame, by entry size (KB) and earlier lines (entries of ~5 lines).
void BM_Delta(benchmark::State& state) {
  const size_t kb = static_cast<size_t>(state.range(0));
  const int earlier_entries = static_cast<int>(state.range(1));
  Chat c(200, 60);
  c.Fill(earlier_entries);
  c.m.inflight = true;
  const std::string base = Reply(kb * 1024);
  c.Delta(base);
  c.m.View();
  // The entry keeps its size: each round puts the reply back and appends one new word to it.
  int i = 0;
  for (auto _ : state) {
    c.m.history.back().content = base;
    c.Delta("w" + std::to_string(i++) + " ");
    benchmark::DoNotOptimize(c.m.View());
  }
  state.counters["earlier_lines"] = c.Lines();
}
BENCHMARK(BM_Delta)
    ->Args({2, 2})
    ->Args({2, 2000})
    ->Args({100, 2})
    ->Args({100, 2000})
    ->Unit(benchmark::kMicrosecond);

void BM_MemoryOf2000Entries(benchmark::State& state) {
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    auto* c = new Chat(200, 60);
    size_t empty = mallinfo2().uordblks;
    c->Fill(2000);
    size_t filled = mallinfo2().uordblks;
    state.counters["empty_chat_bytes"] = static_cast<double>(empty - before);
    state.counters["heap_over_empty_MiB"] = static_cast<double>(filled - empty) / (1 << 20);
    state.counters["lines"] = c->Lines();
    state.counters["bytes_per_line"] =
        static_cast<double>(filled - empty) / static_cast<double>(c->Lines());
    delete c;
  }
}
BENCHMARK(BM_MemoryOf2000Entries)->Iterations(1);

void BM_ResizeToFirstFrame(benchmark::State& state) {
  Chat c(200, 60);
  c.Fill(2000);
  bool wide = true;
  for (auto _ : state) {
    wide = !wide;
    c.m.Update(termui::WindowSizeMsg{wide ? 200 : 120, 60});
    benchmark::DoNotOptimize(c.m.View());
  }
}
BENCHMARK(BM_ResizeToFirstFrame)->Unit(benchmark::kMillisecond);

void BM_RenderHistoryCold(benchmark::State& state) {
  Chat c(200, 60);
  c.Fill(2000);
  for (auto _ : state) {
    c.m.resetRenderCaches();
    benchmark::DoNotOptimize(c.m.historyBlocks());
  }
}
BENCHMARK(BM_RenderHistoryCold)->Unit(benchmark::kMillisecond);

void BM_RenderHistoryWarm(benchmark::State& state) {
  Chat c(200, 60);
  c.Fill(2000);
  for (auto _ : state) benchmark::DoNotOptimize(c.m.historyBlocks());
}
BENCHMARK(BM_RenderHistoryWarm)->Unit(benchmark::kMicrosecond);

void BM_LineDiff500x500(benchmark::State& state) {
  std::string a, b;
  for (int i = 0; i < 500; ++i) {
    a += "line " + std::to_string(i) + "\n";
    b += (i % 7 == 0 ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(lineDiff(a, b));
}
BENCHMARK(BM_LineDiff500x500)->Unit(benchmark::kMillisecond);

void BM_MatchSlashPerKeystroke(benchmark::State& state) {
  const char* inputs[] = {"/", "/m", "/mo", "/mod", "/model", "/re", "/res", "/w"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(matchSlash(inputs[i++ % 8]));
}
BENCHMARK(BM_MatchSlashPerKeystroke)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelt::tui

BENCHMARK_MAIN();
