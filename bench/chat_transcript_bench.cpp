// The chat's transcript tools over a 10,000-line transcript (3,334 mixed entries at 200x60),
// driven headless through the real model:
// - FindKeystroke: ctrl+f, then each key of the query, through Update to the frame with the
//   matches highlighted (the frame's count is checked against the transcript).
// - Export: "/export" sent from the composer, to the document written in the working folder.
// The streamed reply with the find bar open is chat_view_bench's StreamFrames/1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "chat_headless.h"
#include "frontend/tui/model.h"
#include "termui/style.h"
#include "termui/text.h"
#include "testutil/temp_home.h"

namespace quelt::tui {
namespace {

using benchchat::Chat;
using benchchat::Key;
using benchchat::Percentile;
using SteadyNow = std::chrono::steady_clock;

// About three lines an entry at 200 columns: a transcript of 10,000 lines.
constexpr int kEntries = 3334;

double Us(SteadyNow::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// "item 1" is on the lines of the user entries numbered 1, 1x, 1xx and 1xxx.
void BM_FindKeystroke(benchmark::State& state) {
  Chat c(200, 60);
  c.Fill(kEntries);
  const std::string query = "item 1";
  // How the current match is drawn, as the frame carries it (empty without colours).
  std::string probe = termui::Style().Fg(0).Bg(3).Render("\x01");
  const std::string current = probe.substr(0, probe.find('\x01'));
  std::vector<double> keys;
  bool highlighted = true;
  std::string last;
  size_t matches = 0;
  for (auto _ : state) {
    auto t0 = SteadyNow::now();
    c.m.Update(Key("ctrl+f"));
    benchmark::DoNotOptimize(c.m.View());
    keys.push_back(Us(SteadyNow::now() - t0));
    for (char ch : query) {
      t0 = SteadyNow::now();
      c.m.Update(Key(ch == ' ' ? "space" : std::string(1, ch)));
      std::string frame = c.m.View();
      keys.push_back(Us(SteadyNow::now() - t0));
      if (!current.empty() && frame.find(current) == std::string::npos) highlighted = false;
      last = termui::StripEscapes(frame);
    }
    matches = c.m.find ? c.m.find->matches.size() : 0;
    // The bar counts them on the last frame.
    if (last.find(std::to_string(matches) + "/" + std::to_string(matches)) == std::string::npos)
      highlighted = false;
    c.m.Update(Key("esc"));
  }
  state.counters["key_to_frame_p50_us"] = Percentile(keys, 0.5);
  state.counters["key_to_frame_p99_us"] = Percentile(keys, 0.99);
  state.counters["key_to_frame_max_us"] = *std::max_element(keys.begin(), keys.end());
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["highlighted"] = highlighted ? 1 : 0;
  state.counters["transcript_lines"] = c.Lines();
}
BENCHMARK(BM_FindKeystroke)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Export(benchmark::State& state) {
  auto home = testutil::NewTempHome();
  if (!home.ok()) {
    state.SkipWithError("fixture");
    return;
  }
  Chat c(200, 60);
  c.m.workdir = (*home)->Path();
  c.Fill(kEntries);
  const std::string path = filepath::Join(c.m.workdir, "quelt-chat_1_abcdef01.md");
  const int lines = c.Lines();
  for (auto _ : state) {
    state.PauseTiming();
    // The note of the previous export would grow the transcript.
    c.m.history.resize(kEntries);
    c.m.textarea.SetValue("/export");
    state.ResumeTiming();
    c.m.Update(Key("enter"));
  }
  Result<std::string> doc = ReadFile(path);
  state.counters["transcript_lines"] = lines;
  state.counters["document_KiB"] = doc.ok() ? static_cast<double>(doc->size()) / 1024 : -1;
  state.counters["noted"] =
      !c.m.history.empty() && c.m.history.back().content.find(path) != std::string::npos ? 1 : 0;
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::tui

BENCHMARK_MAIN();
