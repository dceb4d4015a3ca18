// read_file paging through a large text file: each read streams the file in 64 KiB chunks, keeps
// only the lines of its window and counts the rest, so its memory stays flat whatever the file's
// size and the page's place in it. Reports the time of one page read and the growth of the
// process's peak resident memory over the run (peak_rss_growth_kib).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "base/file.h"
#include "base/path.h"
#include "tools/read_file_page.h"

namespace quelt::tools {
namespace {

constexpr int64_t kLineBytes = 100;

// The resident-memory figure of /proc/self/status named field ("VmHWM", "VmRSS"), in KiB.
int64_t statusKiB(const std::string& field) {
  const std::string status = ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::stoll(status.substr(at + field.size() + 1));
}

// Resets the peak to the present resident size.
void resetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// A file of mib MiB of 100-byte lines, made once per size.
const std::string& textFile(int64_t mib) {
  static std::map<int64_t, std::string> files;
  std::string& path = files[mib];
  if (!path.empty()) return path;
  path = filepath::Join(*MkdirTemp("", "read-file-bench-*"), std::to_string(mib) + "mib.txt");
  std::string block;
  while (block.size() < (1 << 20)) block += std::string(kLineBytes - 1, 'x') + "\n";
  block.resize((1 << 20) - (1 << 20) % kLineBytes);
  File f = *File::Create(path);
  int64_t written = 0;
  while (written < (mib << 20)) {
    f.Write(block).IgnoreError();
    written += static_cast<int64_t>(block.size());
  }
  f.Close().IgnoreError();
  return path;
}

// Args: file size in MiB, and where the page starts as a per mille of the file's lines.
void BM_ReadFilePage(benchmark::State& state) {
  const int64_t mib = state.range(0);
  const std::string& path = textFile(mib);
  const int64_t lines = (mib << 20) / kLineBytes;
  const int64_t offset = std::max<int64_t>(1, lines * state.range(1) / 1000);
  resetPeak();
  const int64_t before = statusKiB("VmRSS");
  int64_t shown = 0;
  for (auto _ : state) {
    quelt::Result<readFilePage> page = readFileLines(Background(), path, offset, 2000);
    if (!page.ok()) {
      state.SkipWithError(page.err().Message().c_str());
      return;
    }
    shown = static_cast<int64_t>(page->lines.size());
    benchmark::DoNotOptimize(page);
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(statusKiB("VmHWM") - before);
  state.counters["lines_shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_ReadFilePage)
    ->ArgsProduct({{10, 100}, {0, 500, 999}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
