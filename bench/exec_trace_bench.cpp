// Mirroring a growing http_raw.log into the exec trace folder: after the first pass copies the
// whole log, each pass appends only what the log gained since, so its cost follows the new tail
// and not the log's size. The log starts at the full size (1 GiB unless --trace_log_mib=N says
// otherwise) and grows by one tail per iteration (64 KiB unless --trace_tail_kib=N).
//
// Counters: bytes_copied_per_mirror (what one pass moved; a pass that replaced the copy counts
// the whole log), full_copies (passes that replaced the copy instead of appending: 0 expected),
// first_copy_ms and first_copy_bytes (the first, whole copy, for comparison), log_mib (the
// log's size at the end). The sizes may also come from QUELT_BENCH_TRACE_LOG_MIB and
// QUELT_BENCH_TRACE_TAIL_KIB, for runs through scripts/bench.sh, which hands its arguments to
// every benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "cmd/quelt/exec_trace.h"

namespace quelt::cmdquelt {
namespace {

int64_t logMiB = 1024;
int64_t tailKiB = 64;

// Appends n bytes of log-like text to path.
void appendBytes(const std::string& path, int64_t n) {
  static const std::string block = [] {
    std::string b;
    while (b.size() < (1 << 20))
      b += "POST /v1/chat/completions HTTP/1.1 {\"model\":\"m\",\"x\":1}\n";
    b.resize(1 << 20);
    return b;
  }();
  File f = *File::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  while (n > 0) {
    const int64_t k = std::min<int64_t>(n, static_cast<int64_t>(block.size()));
    f.Write(std::string_view(block.data(), static_cast<size_t>(k))).IgnoreError();
    n -= k;
  }
}

void BM_MirrorGrowingHTTPLog(benchmark::State& state) {
  const std::string base = *MkdirTemp("", "exec-trace-bench-*");
  const std::string session = filepath::Join(base, "session");
  const std::string trace = filepath::Join(base, "trace");
  MkdirAll(session, 0755).IgnoreError();
  const std::string log = filepath::Join(session, "http_raw.log");
  const std::string copy = filepath::Join(trace, "http_raw.log");
  appendBytes(log, logMiB << 20);

  execTraceExporter exporter(session, trace);
  const auto first_start = std::chrono::steady_clock::now();
  exporter.mirrorLogs();
  const double first_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start)
          .count();
  const int64_t first_bytes = Stat(copy).value_or(FileInfo{}).size;

  int64_t copied = 0;
  int64_t full_copies = 0;
  for (auto _ : state) {
    state.PauseTiming();
    appendBytes(log, tailKiB << 10);
    const FileInfo before = Stat(copy).value_or(FileInfo{});
    state.ResumeTiming();
    exporter.mirrorLogs();
    state.PauseTiming();
    const FileInfo after = Stat(copy).value_or(FileInfo{});
    // A replaced copy is a new file: the pass copied the whole log.
    if (after.ino != before.ino || after.dev != before.dev) {
      ++full_copies;
      copied += after.size;
    } else {
      copied += after.size - before.size;
    }
    state.ResumeTiming();
  }
  state.counters["bytes_copied_per_mirror"] =
      benchmark::Counter(static_cast<double>(copied) / static_cast<double>(state.iterations()));
  state.counters["full_copies"] = static_cast<double>(full_copies);
  state.counters["first_copy_ms"] = first_ms;
  state.counters["first_copy_bytes"] = static_cast<double>(first_bytes);
  state.counters["log_mib"] = static_cast<double>(Stat(log).value_or(FileInfo{}).size) / (1 << 20);
  state.SetBytesProcessed(copied);
  RemoveAll(base).IgnoreError();
}
BENCHMARK(BM_MirrorGrowingHTTPLog)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Reads the sizes from the environment, then takes "--trace_log_mib=N" and "--trace_tail_kib=N"
// out of argv before the benchmark library sees the arguments.
void takeFlags(int* argc, char** argv) {
  if (const char* mib = std::getenv("QUELT_BENCH_TRACE_LOG_MIB")) {
    logMiB = std::max<int64_t>(1, std::atoll(mib));
  }
  if (const char* kib = std::getenv("QUELT_BENCH_TRACE_TAIL_KIB")) {
    tailKiB = std::max<int64_t>(1, std::atoll(kib));
  }
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--trace_log_mib=", 16) == 0) {
      logMiB = std::max<int64_t>(1, std::atoll(arg + 16));
    } else if (std::strncmp(arg, "--trace_tail_kib=", 17) == 0) {
      tailKiB = std::max<int64_t>(1, std::atoll(arg + 17));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

}  // namespace
}  // namespace quelt::cmdquelt

int main(int argc, char** argv) {
  quelt::cmdquelt::takeFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
