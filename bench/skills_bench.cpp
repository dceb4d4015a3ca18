// The skills loader over real folders in a temporary home: a rescan of 1,000 skill folders
// (a 4 KiB SKILL.md each) with the files in the page cache, the prompt's summary of 1,000
// skills, starting the watcher over a tree of 5,000 folders, and how many rescans a burst of 10
// writes within 100 ms causes (real inotify, real clock).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/file.h"
#include "skills/loader.h"
#include "testutil/temp_home.h"

namespace quelt::skills {
namespace {

std::string SkillText(int i) {
  std::string text = "---\nname: skill-" + std::to_string(i) + "\ndescription: Does task number " +
                     std::to_string(i) +
                     " the way the team likes it, with the checks it needs.\n---\n\n# Steps\n";
  while (text.size() < 4096) text += "- A step of the procedure, written out as a sentence.\n";
  text.resize(4096);
  return text;
}

const char* const kSubFolders[] = {"scripts", "assets", "refs", "refs/more"};

// <home>/skills/skill-<i>/SKILL.md for i < count, with the first sub_folders (at most 4) of
// kSubFolders below each.
Result<std::string> MakeTree(const testutil::TempHome& home, int count, int sub_folders) {
  const std::string root = home.Join("skills");
  for (int i = 0; i < count; ++i) {
    const std::string dir = root + "/skill-" + std::to_string(i);
    if (Error err = MkdirAll(dir, 0755)) return err;
    if (Error err = WriteFile(dir + "/SKILL.md", SkillText(i))) return err;
    for (int s = 0; s < sub_folders; ++s) {
      if (Error err = MkdirAll(dir + "/" + kSubFolders[s], 0755)) return err;
    }
  }
  return root;
}

void BM_LoadSkills1000(benchmark::State& state) {
  auto home = testutil::NewTempHome();
  if (!home.ok()) return state.SkipWithError("temp home");
  auto root = MakeTree(**home, 1000, 0);
  if (!root.ok()) return state.SkipWithError(root.err().Message().c_str());
  Loader loader(std::vector<std::string>{*root});
  size_t n = loader.LoadSkills().size();  // warms the page cache
  for (auto _ : state) n = loader.LoadSkills().size();
  state.counters["skills"] = static_cast<double>(n);
}
BENCHMARK(BM_LoadSkills1000)->Unit(benchmark::kMillisecond);

void BM_BuildSkillsSummary1000(benchmark::State& state) {
  auto home = testutil::NewTempHome();
  if (!home.ok()) return state.SkipWithError("temp home");
  auto root = MakeTree(**home, 1000, 0);
  if (!root.ok()) return state.SkipWithError(root.err().Message().c_str());
  Loader loader(std::vector<std::string>{*root});
  loader.LoadSkills();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string summary = loader.BuildSkillsSummary();
    bytes = summary.size();
    benchmark::DoNotOptimize(summary);
  }
  state.counters["summary_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildSkillsSummary1000)->Unit(benchmark::kMicrosecond);

// 1,000 skills with 4 folders below each: 5,000 folders under the root.
void BM_StartWatching5000(benchmark::State& state) {
  auto home = testutil::NewTempHome();
  if (!home.ok()) return state.SkipWithError("temp home");
  auto root = MakeTree(**home, 1000, 4);
  if (!root.ok()) return state.SkipWithError(root.err().Message().c_str());
  Loader loader(std::vector<std::string>{*root});
  loader.LoadSkills();
  for (auto _ : state) {
    if (Error err = loader.StartWatching()) return state.SkipWithError(err.Message().c_str());
    state.PauseTiming();
    loader.StopWatching();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartWatching5000)->Iterations(10)->Unit(benchmark::kMillisecond);

// Ten writes 10 ms apart, then 2 s of quiet (four debounce periods): the rescans counted.
void BM_WriteBurstRescans(benchmark::State& state) {
  auto home = testutil::NewTempHome();
  if (!home.ok()) return state.SkipWithError("temp home");
  auto root = MakeTree(**home, 20, 0);
  if (!root.ok()) return state.SkipWithError(root.err().Message().c_str());
  Loader loader(std::vector<std::string>{*root});
  loader.LoadSkills();
  std::atomic<int> rescans{0};
  loader.SetReloadHook([&rescans] { rescans.fetch_add(1); });
  if (Error err = loader.StartWatching()) return state.SkipWithError(err.Message().c_str());
  int total = 0;
  for (auto _ : state) {
    rescans = 0;
    for (int i = 0; i < 10; ++i) {
      (void)WriteFile(*root + "/skill-" + std::to_string(i) + "/SKILL.md", SkillText(100 + i));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    total += rescans.load();
  }
  loader.StopWatching();
  state.counters["rescans_per_burst"] =
      static_cast<double>(total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteBurstRescans)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::skills

BENCHMARK_MAIN();
