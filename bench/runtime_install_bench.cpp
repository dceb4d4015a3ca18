// Installing a 500 MB runtime archive of 20,000 entries (files, folders, symbolic and hard links)
// from loopback into tmpfs: the download with its streamed SHA-256 against OpenSSL's SHA-256 over
// the same bytes, and the extraction against `tar -xzf` on the same file system, each with the
// peak resident growth of this process. Run once: the inputs take a while to make.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "runtime/extract.h"
#include "runtime/install.h"

namespace quelt::runtime {
namespace {

int64_t statusKiB(const std::string& field) {
  const std::string status = ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::stoll(status.substr(at + field.size() + 1));
}

void resetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// 18,500 files of 27,000 random bytes (about 500 MB), 1,000 folders, 250 symbolic and 250 hard
// links, archived by GNU tar and gzip -1 (random bytes do not compress).
constexpr const char* kMakeTree = R"(
import os, sys
root = sys.argv[1]
for d in range(1000):
    os.makedirs('%s/dir%04d' % (root, d))
for f in range(18500):
    with open('%s/dir%04d/file%05d' % (root, f % 1000, f), 'wb') as out:
        out.write(os.urandom(27000))
for l in range(250):
    os.symlink('../dir%04d/file%05d' % (l, l), '%s/dir%04d/link%03d' % (root, (l + 1) % 1000, l))
    os.link('%s/dir%04d/file%05d' % (root, l, l), '%s/dir%04d/hard%03d' % (root, (l + 2) % 1000, l))
)";

// Serves the folder on loopback and writes its port to a file.
constexpr const char* kServe = R"(
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
open(sys.argv[2] + '.tmp', 'w').write(str(server.server_port))
import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])
server.serve_forever()
)";

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_InstallFiveHundredMegabytes(benchmark::State& state) {
  const std::string dir = *MkdirTemp("/dev/shm", "runtime-install-bench-*");
  const std::string archive = dir + "/bundle.tar.gz";
  Command make({"/usr/bin/python3", "-c", kMakeTree, dir + "/tree"});
  if (!make.CombinedOutput(Background()).ok()) return state.SkipWithError("make tree");
  Command tar(
      {"/bin/sh", "-c", "tar -C \"$1/tree\" -cf - . | gzip -1 > \"$1/bundle.tar.gz\"", "sh", dir});
  if (!tar.CombinedOutput(Background()).ok()) return state.SkipWithError("tar");
  RemoveAll(dir + "/tree").IgnoreError();
  Command serve({"/usr/bin/python3", "-c", kServe, dir, dir + "/port"});
  if (serve.Start()) return state.SkipWithError("serve");
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    port = ReadFile(dir + "/port").value_or("");
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Package pkg;
  pkg.url = Sprintf("http://127.0.0.1:%s/bundle.tar.gz", port);
  {
    const std::string bytes = *ReadFile(archive);
    pkg.sizeBytes = static_cast<int64_t>(bytes.size());
    auto start = std::chrono::steady_clock::now();
    pkg.sha256 = Sha256Hex(bytes);
    state.counters["openssl_sha256_s"] = seconds(start);
  }
  for (auto _ : state) {
    resetPeak();
    int64_t before = statusKiB("VmRSS");
    auto start = std::chrono::steady_clock::now();
    if (Error err = downloadArchive(Background(), pkg, dir + "/download.tar.gz")) {
      return state.SkipWithError(err.Message().c_str());
    }
    state.counters["download_s"] = seconds(start);
    state.counters["download_rss_growth_kib"] = static_cast<double>(statusKiB("VmHWM") - before);

    MkdirAll(dir + "/ours").IgnoreError();
    resetPeak();
    before = statusKiB("VmRSS");
    start = std::chrono::steady_clock::now();
    if (Error err = extractTarGzipWithOptions(dir + "/download.tar.gz", dir + "/ours", {})) {
      return state.SkipWithError(err.Message().c_str());
    }
    state.counters["extract_s"] = seconds(start);
    state.counters["extract_peak_rss_growth_kib"] =
        static_cast<double>(statusKiB("VmHWM") - before);

    MkdirAll(dir + "/tar").IgnoreError();
    Command untar({"/usr/bin/tar", "-xzf", dir + "/download.tar.gz", "-C", dir + "/tar"});
    start = std::chrono::steady_clock::now();
    if (!untar.CombinedOutput(Background()).ok()) return state.SkipWithError("tar -xzf");
    state.counters["tar_xzf_s"] = seconds(start);
  }
  state.counters["archive_mb"] = static_cast<double>(pkg.sizeBytes) / 1e6;
  const auto figure = [&](const char* name) { return state.counters[name].value; };
  state.counters["download_vs_sha256"] = figure("openssl_sha256_s") / figure("download_s");
  state.counters["extract_vs_tar"] = figure("extract_s") / figure("tar_xzf_s");
  serve.Kill().IgnoreError();
  serve.Wait(Background()).IgnoreError();
  RemoveAll(dir).IgnoreError();
}
BENCHMARK(BM_InstallFiveHundredMegabytes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quelt::runtime

BENCHMARK_MAIN();
