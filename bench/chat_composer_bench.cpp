// The chat's composer on large inputs, driven headless through the real model:
// - IndexWalk: the "@" file index over a tree of 50,000 files (with .git and node_modules
//   folders that the walk skips), made once per run in a temporary folder.
// - IndexOffTheLoop: the key that starts the index returns at once; the walk is the command it
//   hands back, run off the update loop.
// - MentionKeystroke: one key of "fix @src/mo..." with the full index loaded, through Update and
//   the next frame, which must show the popup's first match; MatchFiles is the ranking alone.
// - HistoryLoad: tui_history.jsonl with 1,000 entries of 4 KiB (4 MiB).
// - HistorySearchStep: one ctrl+r query key over those 1,000 entries, the only match the oldest.
// - VimKey: normal-mode motions and operators on a 10,000-line input.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "chat_headless.h"
#include "frontend/tui/model.h"
#include "termui/text.h"
#include "testutil/temp_home.h"

namespace quelt::tui {
namespace {

using benchchat::Chat;
using benchchat::Key;
using benchchat::Percentile;
using SteadyNow = std::chrono::steady_clock;

double Us(SteadyNow::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// 50 packages x 20 modules x 50 files, plus skipped folders; made once.
struct Tree {
  std::unique_ptr<testutil::TempHome> home;
  std::string root;
  bool ok = false;
  Tree() {
    auto h = testutil::NewTempHome();
    if (!h.ok()) return;
    home = std::move(*h);
    root = home->Join("work");
    const char* names[] = {"model", "mode",  "main",  "view",  "util",
                           "store", "route", "parse", "codec", "index"};
    const char* exts[] = {".go", ".txt", ".cpp", ".h", ".md"};
    for (int p = 0; p < 50; ++p) {
      for (int m = 0; m < 20; ++m) {
        std::string dir =
            filepath::Join(root, (p == 0 ? std::string("src") : "pkg" + std::to_string(p)) +
                                     "/mod" + std::to_string(m));
        if (MkdirAll(dir, 0755)) return;
        for (int f = 0; f < 50; ++f) {
          std::string name = std::string(names[f % 10]) + std::to_string(f / 10) + exts[f % 5];
          if (WriteFile(filepath::Join(dir, name), "x", 0644)) return;
        }
      }
    }
    for (const char* skipped : {".git/objects", "node_modules/left-pad", ".github/workflows"}) {
      std::string dir = filepath::Join(root, skipped);
      if (MkdirAll(dir, 0755)) return;
      for (int f = 0; f < 200; ++f) {
        if (WriteFile(filepath::Join(dir, "f" + std::to_string(f)), "x", 0644)) return;
      }
    }
    ok = true;
  }
};

Tree& SharedTree() {
  static Tree t;
  return t;
}

void BM_IndexWalk(benchmark::State& state) {
  Tree& t = SharedTree();
  if (!t.ok) {
    state.SkipWithError("tree");
    return;
  }
  size_t n = 0;
  for (auto _ : state) {
    std::vector<std::string> files;
    walkFiles(t.root, files, false);
    n = files.size();
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_IndexWalk)->Unit(benchmark::kMillisecond);

void BM_IndexOffTheLoop(benchmark::State& state) {
  Tree& t = SharedTree();
  if (!t.ok) {
    state.SkipWithError("tree");
    return;
  }
  double update_us = 0, walk_ms = 0, files = 0;
  for (auto _ : state) {
    Chat c(200, 60);
    c.m.workdir = t.root;
    c.m.textarea.SetValue("fix ");
    auto t0 = SteadyNow::now();
    Cmd walk = c.m.Update(Key("@"));
    update_us = Us(SteadyNow::now() - t0);
    if (!walk || !c.m.indexing) {
      state.SkipWithError("the key started no index");
      return;
    }
    // What the program runs on its command pool, then hands back to Update.
    t0 = SteadyNow::now();
    Msg done = walk(Background());
    walk_ms = Us(SteadyNow::now() - t0) / 1000;
    c.m.Update(done);
    files = static_cast<double>(c.m.files.size());
  }
  state.counters["update_with_index_start_us"] = update_us;
  state.counters["walk_in_command_ms"] = walk_ms;
  state.counters["files"] = files;
}
BENCHMARK(BM_IndexOffTheLoop)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_MentionKeystroke(benchmark::State& state) {
  Tree& t = SharedTree();
  if (!t.ok) {
    state.SkipWithError("tree");
    return;
  }
  Chat c(200, 60);
  c.m.workdir = t.root;
  fileIndexMsg index;
  index.root = t.root;
  walkFiles(t.root, index.files, false);
  c.m.Update(index);
  const std::string typed = "fix @src/mo";
  std::vector<double> update, frame;
  bool shown = true;
  for (auto _ : state) {
    c.m.textarea.SetValue("");
    c.m.Update(index);
    for (char ch : typed) {
      auto t0 = SteadyNow::now();
      c.m.Update(Key(std::string(1, ch)));
      auto t1 = SteadyNow::now();
      std::string v = c.m.View();
      auto t2 = SteadyNow::now();
      if (c.m.textarea.Value().find('@') != std::string::npos) {
        update.push_back(Us(t1 - t0));
        frame.push_back(Us(t2 - t0));
        // The popup is on this frame: its first match is drawn.
        if (c.m.fileMatches.empty() ||
            termui::StripEscapes(v).find(c.m.fileMatches[0]) == std::string::npos) {
          shown = false;
        }
      }
    }
  }
  state.counters["update_p50_us"] = Percentile(update, 0.5);
  state.counters["update_max_us"] = *std::max_element(update.begin(), update.end());
  state.counters["key_to_frame_p50_us"] = Percentile(frame, 0.5);
  state.counters["key_to_frame_max_us"] = *std::max_element(frame.begin(), frame.end());
  state.counters["popup_on_the_frame"] = shown ? 1 : 0;
}
BENCHMARK(BM_MentionKeystroke)->Iterations(20)->Unit(benchmark::kMillisecond);

// The ranking alone, by query: "" (all 50,000 rank), "m", "mo", "src/mo", "zz" (none).
void BM_MatchFiles(benchmark::State& state) {
  Tree& t = SharedTree();
  if (!t.ok) {
    state.SkipWithError("tree");
    return;
  }
  std::vector<std::string> files;
  walkFiles(t.root, files, false);
  const char* queries[] = {"", "m", "mo", "src/mo", "zz"};
  const std::string q = queries[state.range(0)];
  state.SetLabel("query \"" + q + "\"");
  auto same = [](const std::string& p) { return p; };
  for (auto _ : state) benchmark::DoNotOptimize(matchFilesAs(files, q, same));
}
BENCHMARK(BM_MatchFiles)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

std::string Entry(int i) {
  std::string s = "entry " + std::to_string(i) + ": git log --oneline ";
  while (s.size() < 4096) s += "word ";
  return s.substr(0, 4096);
}

struct HistoryFile {
  std::unique_ptr<testutil::TempHome> home;
  std::string path;
  HistoryFile() {
    auto h = testutil::NewTempHome();
    if (!h.ok()) return;
    home = std::move(*h);
    path = home->Join("tui_history.jsonl");
    for (int i = 0; i < 1000; ++i)
      appendInputHistory(path, i == 0 ? "needle " + Entry(i) : Entry(i));
  }
};

void BM_HistoryLoad(benchmark::State& state) {
  HistoryFile h;
  Result<FileInfo> fi = Stat(h.path);
  size_t n = 0;
  for (auto _ : state) {
    std::vector<std::string> got = loadInputHistory(h.path);
    n = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["entries"] = static_cast<double>(n);
  state.counters["file_MiB"] = fi.ok() ? static_cast<double>(fi->size) / (1 << 20) : 0;
}
BENCHMARK(BM_HistoryLoad)->Unit(benchmark::kMillisecond);

// One query key of ctrl+r; "needle" is only in the oldest entry, so each step reads them all.
void BM_HistorySearchStep(benchmark::State& state) {
  HistoryFile h;
  Chat c(200, 60);
  c.m.inputHist = loadInputHistory(h.path);
  int match = -2;
  std::vector<double> steps;
  for (auto _ : state) {
    c.m.Update(Key("ctrl+r"));
    for (char ch : std::string("needle")) {
      auto t0 = SteadyNow::now();
      c.m.Update(Key(std::string(1, ch)));
      steps.push_back(Us(SteadyNow::now() - t0));
    }
    match = c.m.search ? c.m.search->match : -2;
    c.m.Update(Key("esc"));
  }
  state.counters["step_p50_us"] = Percentile(steps, 0.5);
  state.counters["step_max_us"] = *std::max_element(steps.begin(), steps.end());
  state.counters["found_index"] = match;
}
BENCHMARK(BM_HistorySearchStep)->Iterations(20)->Unit(benchmark::kMillisecond);

// Vim keys on a 10,000-line input from its middle line, each key with the frame after it; an
// operator that ends in insert mode counts the Esc that leaves it.
void BM_VimKey(benchmark::State& state) {
  static const char* const sequences[] = {"w",  "b",  "e",   "j",  "k",  "x", "dw",
                                          "cw", "dd", "yyp", "xu", "gg", "$", "0"};
  const std::string seq = sequences[state.range(0)];
  state.SetLabel(seq);
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "line " + std::to_string(i) + " with some words\n";
  text.pop_back();
  Chat c(200, 60);
  c.m.toggleVim();
  c.m.textarea.SetValue(text);
  // The cursor in the middle of the input, in normal mode.
  for (int i = 0; i < 5000; ++i) c.m.textarea.CursorUp();
  c.m.Update(Key("esc"));
  if (!c.m.vim || c.m.vim->insert) {
    state.SkipWithError("not in normal mode");
    return;
  }
  std::vector<double> keys;
  for (auto _ : state) {
    auto t0 = SteadyNow::now();
    size_t n = seq.size();
    for (char ch : seq) {
      c.m.Update(Key(std::string(1, ch)));
      benchmark::DoNotOptimize(c.m.View());
    }
    if (c.m.vim->insert) {
      c.m.Update(Key("esc"));
      benchmark::DoNotOptimize(c.m.View());
      ++n;
    }
    keys.push_back(Us(SteadyNow::now() - t0) / static_cast<double>(n));
  }
  state.counters["per_key_p50_us"] = Percentile(keys, 0.5);
  state.counters["per_key_max_us"] = *std::max_element(keys.begin(), keys.end());
  state.counters["input_lines"] = static_cast<double>(c.m.textarea.LineCount());
}
BENCHMARK(BM_VimKey)->DenseRange(0, 13)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::tui

BENCHMARK_MAIN();
