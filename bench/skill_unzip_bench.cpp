// Unpacking a skill package: a 50 MiB ZIP archive of 5,000 incompressible entries (in 50
// folders) unpacked into a fresh folder, beside writing the same files straight to the same
// disk (the disk speed), with the resident peak the unpacking adds to the archive held in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/zip_writer.h"
#include "base/file.h"
#include "base/path.h"
#include "tools/install_skill.h"

namespace quelt::tools {
namespace {

constexpr int kEntries = 5000;
constexpr size_t kEntryBytes = 10 * 1024 + 500;  // 5,000 of them: about 50 MiB

// Finds a line such as "VmRSS:   1234 kB"; stoll skips the blanks and stops at the unit, so the
// result is in KiB. An unreadable file or an absent field gives 0.
int64_t StatusKiB(const std::string& field) {
  const std::string status = ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::stoll(status.substr(at + field.size() + 1));
}

// Writing 5 here makes the kernel set VmHWM back to the current resident size. Without it the peak
// of an earlier iteration, or of building the package, would count against this one.
void ResetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Entry 250 becomes pack/part-2/file-250.bin, so each folder holds 100 files.
std::string EntryName(int i) {
  return "pack/part-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".bin";
}

struct Package {
  std::string zip;
  std::vector<std::string> contents;
};

// Built on the first call, shared by both variants and kept until the process exits. The fixed
// seed gives the same bytes on each run.
const Package& ThePackage() {
  static const Package* p = [] {
    auto* pkg = new Package;
    std::mt19937_64 rng(33);
    archive::ZipWriter w([pkg](std::string_view piece) {
      pkg->zip.append(piece);
      return Error();
    });
    for (int i = 0; i < kEntries; ++i) {
      std::string data(kEntryBytes, '\0');
      // Fills whole 8-byte words only: of 10,740 bytes, 10,736 are random and the last 4 stay
      // zero.
      for (size_t j = 0; j + 8 <= data.size(); j += 8) {
        uint64_t v = rng();
        std::memcpy(&data[j], &v, 8);
      }
      (void)w.Create({EntryName(i), std::nullopt, 0644});
      (void)w.Write(data);
      pkg->contents.push_back(std::move(data));
    }
    (void)w.Close();
    return pkg;
  }();
  return *p;
}

std::string FreshDir(const std::string& parent, int n) {
  return filepath::Join(parent, "run-" + std::to_string(n));
}

// range(0) == 1: unzipInto; 0: the same files written directly (folders made as unzipInto
// makes them).
void BM_Unpack50MiB(benchmark::State& state) {
  const bool unzip = state.range(0) == 1;
  const Package& pkg = ThePackage();
  auto parent = MkdirTemp("", "skill-unzip-bench-*");
  if (!parent.ok()) return state.SkipWithError("temp dir");
  int run = 0;
  int64_t growth_kib = 0;
  for (auto _ : state) {
    // A new folder per iteration, so neither variant meets files left by the one before.
    const std::string dir = FreshDir(*parent, run++);
    ResetPeak();
    const int64_t before = StatusKiB("VmRSS");
    if (unzip) {
      if (Error err = unzipInto(pkg.zip, dir)) return state.SkipWithError(err.Message().c_str());
    } else {
      for (int i = 0; i < kEntries; ++i) {
        const std::string path = filepath::Join(dir, EntryName(i));
        if (Error err = MkdirAll(filepath::Dir(path), 0755)) {
          return state.SkipWithError(err.Message().c_str());
        }
        if (Error err = WriteFile(path, pkg.contents[i])) {
          return state.SkipWithError(err.Message().c_str());
        }
      }
    }
    // Peak minus starting size, keeping the largest growth of the iterations. The archive and
    // contents are already resident in both readings, so they cancel out.
    growth_kib = std::max(growth_kib, StatusKiB("VmHWM") - before);
    // Deleting 5,000 files is kept out of the measured time.
    state.PauseTiming();
    RemoveAll(dir).IgnoreError();
    state.ResumeTiming();
  }
  RemoveAll(*parent).IgnoreError();
  state.counters["archive_mib"] = static_cast<double>(pkg.zip.size()) / (1 << 20);
  state.counters["rss_growth_kib"] = static_cast<double>(growth_kib);
  // Counts unpacked bytes, 53,700,000 per iteration, in both variants, so their throughputs
  // compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kEntries * kEntryBytes));
}
BENCHMARK(BM_Unpack50MiB)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
