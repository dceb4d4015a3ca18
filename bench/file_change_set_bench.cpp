// Cost of file-change attribution: every mutating tool call snapshots the workspace twice (the
// baseline before the call and the final state after it), each a walk that stats every tracked
// file. Measured on trees of tracked files up to the 50,000-file limit, with a warm page cache,
// for a call that changes nothing and for one that changes a file (which adds the claims file and
// the state file writes). One tree also holds as many untracked files beside the tracked ones.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "base/file.h"
#include "base/path.h"
#include "tools/file_change_set.h"

namespace quelt::tools {
namespace {

// Trees are built once per shape and removed at exit.
class Trees {
 public:
  ~Trees() {
    for (const auto& [key, dir] : dirs_) RemoveAll(dir).IgnoreError();
  }
  // A workspace with `tracked` source files and `untracked` object files, 500 per folder.
  const std::string& Get(int tracked, int untracked) {
    std::string& dir = dirs_[{tracked, untracked}];
    if (!dir.empty()) return dir;
    dir = *MkdirTemp("", "quelt-bench-cs-*");
    auto fill = [&](int count, std::string_view ext) {
      for (int i = 0; i < count; ++i) {
        std::string folder = dir + "/ws/pkg" + std::to_string(i / 500);
        if (i % 500 == 0) MkdirAll(folder).IgnoreError();
        WriteFile(folder + "/file" + std::to_string(i) + std::string(ext), "content\n")
            .IgnoreError();
      }
    };
    fill(tracked, ".py");
    fill(untracked, ".o");
    return dir;
  }

 private:
  std::map<std::pair<int, int>, std::string> dirs_;
};

Trees& trees() {
  static Trees t;
  return t;
}

std::shared_ptr<FileChangeSet> OpenSet(const std::string& dir) {
  RemoveAll(dir + "/session").IgnoreError();
  return *OpenFileChangeSetContext(Background(), "bench", dir + "/ws",
                                   FileChangeSetStatePath(dir + "/session", "bench"));
}

void BM_Snapshot(benchmark::State& state) {
  const std::string& dir = trees().Get(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    quelt::Result<fileSignatures> files = snapshotTrackedFiles(Background(), dir + "/ws");
    if (!files.ok()) state.SkipWithError(files.err().Message().c_str());
    benchmark::DoNotOptimize(files);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Snapshot)
    ->RangeMultiplier(2)
    ->Range(6250, 50000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One mutating call that changes nothing: baseline, (no-op handler), owned changes.
void BM_MutatingCallNoChange(benchmark::State& state) {
  const std::string& dir = trees().Get(static_cast<int>(state.range(0)), 0);
  auto set = OpenSet(dir);
  for (auto _ : state) {
    auto baseline = set->captureOwnedBaseline(Background());
    Error err = set->recordOwnedChanges(Background(), **baseline);
    benchmark::DoNotOptimize(err);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MutatingCallNoChange)
    ->RangeMultiplier(2)
    ->Range(6250, 50000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One mutating call that rewrites one file, so the claims and the state are written too.
void BM_MutatingCallOneChange(benchmark::State& state) {
  const std::string& dir = trees().Get(static_cast<int>(state.range(0)), 0);
  auto set = OpenSet(dir);
  const std::string target = dir + "/ws/pkg0/file0.py";
  int64_t tick = 1'700'000'000;
  for (auto _ : state) {
    auto baseline = set->captureOwnedBaseline(Background());
    const timespec times[2] = {{tick, 0}, {tick, 0}};
    ++tick;
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
    Error err = set->recordOwnedChanges(Background(), **baseline);
    benchmark::DoNotOptimize(err);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MutatingCallOneChange)->Arg(50000)->Unit(benchmark::kMillisecond);

// 50,000 tracked files beside 50,000 untracked ones: the filter decides before any stat.
void BM_MutatingCallWithUntrackedFiles(benchmark::State& state) {
  const std::string& dir = trees().Get(50000, 50000);
  auto set = OpenSet(dir);
  for (auto _ : state) {
    auto baseline = set->captureOwnedBaseline(Background());
    Error err = set->recordOwnedChanges(Background(), **baseline);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_MutatingCallWithUntrackedFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
