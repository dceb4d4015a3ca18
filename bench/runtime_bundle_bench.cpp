// The runtime bundle on every tool command and at every agent construction: a command's
// environment (100 entries) with an available bundle applied, and Ensure on a root where a
// bundle is already installed (discovery only).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "config/config.h"
#include "runtime/bundle.h"
#include "runtime/install.h"
#include "tools/command_env.h"

namespace quelt::tools {
namespace {

// Lays out a minimal bundle in a new temporary folder and returns what Ensure finds there. The
// folder's path goes out through root, and removing it is left to the caller. Ensure's error is
// dropped, so the result has to be checked for null before use.
std::shared_ptr<runtime::Bundle> installedRoot(std::string* root) {
  *root = *MkdirTemp("", "runtime-bench-*");
  MkdirAll(*root + "/dependencies/python/bin").IgnoreError();
  MkdirAll(*root + "/dependencies/bin").IgnoreError();
  WriteFile(*root + "/runtime.json", R"({"bundleVersion":"bench"})").IgnoreError();
  // Mode 0755 makes the stub executable; it is a shell script without commands, so running it
  // would simply exit with 0.
  WriteFile(*root + "/dependencies/python/bin/python3", "#!/bin/sh\n", 0755).IgnoreError();
  config::RuntimeConfig cfg;
  cfg.Root = *root;
  cfg.AutoInstall = false;
  return runtime::Ensure(Background(), cfg).first;
}

void BM_CommandEnvWithBundle(benchmark::State& state) {
  std::string root;
  std::shared_ptr<runtime::Bundle> bundle = installedRoot(&root);
  if (!bundle || !bundle->Available()) return state.SkipWithError("no bundle");
  commandEnvSource source;
  // VAR_0 to VAR_97 give 98 entries; PATH and HOME below bring the total to 100.
  for (int i = 0; i < 98; ++i) source.environ.push_back(Sprintf("VAR_%d=value-%d", i, i));
  source.environ.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  source.environ.push_back("HOME=/home/bench");
  // Answers for PATH alone, with the same value as the environ entry; any other key, HOME
  // included, comes back as nullopt.
  source.lookup = [](std::string_view key) -> std::optional<std::string> {
    if (key == "PATH") return std::string("/usr/local/bin:/usr/bin:/bin");
    return std::nullopt;
  };
  source.bundle = bundle;
  const std::string folder = root;
  for (auto _ : state) {
    std::vector<std::string> env = buildCommandEnv(Background(), folder, source);
    // The vector is destroyed inside the loop, so each iteration's time includes freeing the
    // entries.
    benchmark::DoNotOptimize(env.size());
  }
  RemoveAll(root).IgnoreError();
}
BENCHMARK(BM_CommandEnvWithBundle)->Unit(benchmark::kMicrosecond);

void BM_EnsureInstalledRoot(benchmark::State& state) {
  std::string root;
  // Only the files on disk are needed here, so the returned bundle is discarded.
  installedRoot(&root);
  config::RuntimeConfig cfg;
  cfg.Root = root;
  for (auto _ : state) {
    auto [bundle, err] = runtime::Ensure(Background(), cfg);
    if (err || !bundle) state.SkipWithError("no bundle");
    benchmark::DoNotOptimize(bundle);
  }
  RemoveAll(root).IgnoreError();
}
BENCHMARK(BM_EnsureInstalledRoot)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
