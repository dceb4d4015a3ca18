// The desktop store: one document write with both flushes (and the share of the flushes in it),
// listing 1,000 projects, and 8 processes creating 200 projects each on one home under the lock
// file. Figures only; nothing here gates.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "desktop/projects.h"
#include "desktop/store.h"

namespace quelt::desktop {
namespace {

using Clock = std::chrono::steady_clock;

std::string tempHome() {
  const char* dir = std::getenv("QUELT_BENCH_DIR");  // a folder on the storage to measure
  Result<std::string> home = MkdirTemp(dir ? dir : "", "desktop-bench-*");
  return home.ok() ? *home : std::string();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The steps of writeFileAtomic timed one by one, so the two flushes can be set against the rest.
void BM_DocumentWrite(benchmark::State& state) {
  const std::string home = tempHome();
  Store s = NewStore(home);
  std::vector<Project> doc(20, Project{.ID = "project_x", .Title = "A title"});
  std::vector<double> total, flushes;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (Error err = s.writeJSON("bench.json", doc)) state.SkipWithError(err.Message().c_str());
    auto t1 = Clock::now();
    total.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // The same bytes through the raw steps, to time the file and folder flushes alone.
  const std::string path = s.dir() + "/raw.json";
  std::string data(2048, 'x');
  for (int i = 0; i < 200; ++i) {
    int fd = ::open((path + ".tmp").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, data.data(), data.size()) < 0) break;
    auto f0 = Clock::now();
    ::fsync(fd);
    auto f1 = Clock::now();
    ::close(fd);
    ::rename((path + ".tmp").c_str(), path.c_str());
    int dfd = ::open(s.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto d0 = Clock::now();
    ::fsync(dfd);
    auto d1 = Clock::now();
    ::close(dfd);
    flushes.push_back(std::chrono::duration<double, std::micro>((f1 - f0) + (d1 - d0)).count());
  }
  state.counters["p50_us"] = percentile(total, 0.5);
  state.counters["p99_us"] = percentile(total, 0.99);
  state.counters["flush_p50_us"] = percentile(flushes, 0.5);
  state.counters["flush_share_p50"] = percentile(flushes, 0.5) / percentile(total, 0.5);
  RemoveAll(home).IgnoreError();
}
BENCHMARK(BM_DocumentWrite)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_ListProjects1000(benchmark::State& state) {
  const std::string home = tempHome();
  Store s = NewStore(home);
  std::vector<Project> list;
  for (int i = 0; i < 1000; ++i) {
    Project p{.ID = "project_" + std::to_string(i),
              .Title = "Project " + std::to_string(i),
              .FolderPath = "/home/u/projects/p" + std::to_string(i),
              .SessionIDs = std::vector<std::string>{},
              .CreatedAt = 1,
              .UpdatedAt = 2};
    for (int j = 0; j < 10; ++j) p.SessionIDs->push_back("session-" + std::to_string(i * 10 + j));
    list.push_back(std::move(p));
  }
  if (Error err = s.writeJSON(kProjectsFile, list)) state.SkipWithError(err.Message().c_str());
  for (auto _ : state) {
    Result<std::vector<Project>> got = ListProjects(s);
    if (!got.ok() || got->size() != 1000) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(got);
  }
  RemoveAll(home).IgnoreError();
}
BENCHMARK(BM_ListProjects1000)->Unit(benchmark::kMillisecond);

// 8 processes, 200 projects each, on one home: throughput with the lock file.
void BM_EightProcessesCreateProjects(benchmark::State& state) {
  for (auto _ : state) {
    const std::string home = tempHome();
    NewStore(home);
    auto t0 = Clock::now();
    std::vector<pid_t> kids;
    for (int p = 0; p < 8; ++p) {
      pid_t pid = ::fork();
      if (pid == 0) {
        Store s = NewStore(home);
        for (int i = 0; i < 200; ++i) {
          if (!CreateProject(s, "t", "", "", "").ok()) ::_exit(1);
        }
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    bool ok = true;
    for (pid_t k : kids) {
      int status = 0;
      ::waitpid(k, &status, 0);
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Result<std::vector<Project>> all = ListProjects(NewStore(home));
    if (!ok || !all.ok() || all->size() != 1600) state.SkipWithError("projects lost");
    state.counters["projects_per_s"] = 1600.0 / secs;
    RemoveAll(home).IgnoreError();
  }
}
BENCHMARK(BM_EightProcessesCreateProjects)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::desktop

BENCHMARK_MAIN();
