// `quelt version` as users time it: process start to exit and the peak resident size of the
// child, next to two baselines that show where that time goes:
// - `/bin/true`: what any spawn, exec and exit costs on this machine;
// - `quelt_loader_probe`: an empty program linked against libcurl, OpenSSL and SQLite (and the
//   C++ runtime), so the difference to /bin/true is what the dynamic loader costs for the
//   libraries the program links; `quelt version` beyond the probe is the program's own start-up
//   (static initialisers, the askpass check, the logger, the answer).
// Each iteration is one posix_spawn + wait4; the peak resident size is the largest of five runs
// through rss_probe (a process's peak counts the process it was forked from). Run the release build
// (scripts/build.sh bench); the goal for `quelt version` is under 8 ms and under 12 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// One run of argv with standard output and error on /dev/null; -1 when it could not run or did
// not exit 0.
long RunOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// The child's peak resident size in KiB, measured through the small launcher; -1 on failure.
long PeakRSS(const std::vector<std::string>& argv) {
  std::vector<char*> args{const_cast<char*>(QUELT_RSS_PROBE)};
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[64];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::strtol(out.c_str(), nullptr, 10);
}

void SpawnLoop(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (RunOnce(argv) < 0) {
      state.SkipWithError(("could not run " + argv[0]).c_str());
      return;
    }
  }
  long peak = 0;
  for (int i = 0; i < 5; ++i) peak = std::max(peak, PeakRSS(argv));
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_SpawnTrue(benchmark::State& state) { SpawnLoop(state, {"/bin/true"}); }

void BM_LoaderProbe(benchmark::State& state) { SpawnLoop(state, {QUELT_LOADER_PROBE}); }

void BM_QueltVersion(benchmark::State& state) { SpawnLoop(state, {QUELT_BINARY, "version"}); }

void BM_QueltDeploymentInfo(benchmark::State& state) {
  SpawnLoop(state, {QUELT_BINARY, "deployment-info"});
}

BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LoaderProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_QueltVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_QueltDeploymentInfo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
