// A conversation's workspace and a project's preview through the optimised `quelt desktop`, over
// HTTP on loopback, with the bodies read and dropped as they arrive:
// - BM_RangedDownload: GET /workspace/{id}/big.bin with Range over the whole of a 1 GiB file
//   (206). Reported: MB/s, and the server's resident growth sampled every 5 ms.
// - BM_FolderZip: GET /api/workspace/download of a tree of 10,000 files, 1 GiB in all, of text that
//   deflates about threefold. Reported: MB/s of input zipped, the archive's size, the speed of
//   compressing the same bytes with zlib level 6 in this process (the deflate bound) and the
//   server's resident growth.
// - BM_FolderListing: GET /api/workspace/files of a folder of 10,000 entries.
// - BM_Preview: GET /api/projects/{id}/preview of a 200 MB file. Reported: the time and the bytes
//   the server read meanwhile (rchar of /proc/<pid>/io, which also counts the few hundred bytes of
//   the request read from its socket).
// The workspace lives under TMPDIR: run with TMPDIR=/dev/shm for a warm cache and to keep the
// gigabyte off a small disk.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "serve_client.h"
#include "session/ids.h"

namespace quelt::benchserve {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Text of words drawn from a small vocabulary by a fixed generator: deflates about threefold.
std::string Text(size_t n, uint32_t seed) {
  static const char* kWords[] = {"alpha ", "beta ",   "gamma ", "delta ", "quelt ",  "agent ",
                                 "tool ",  "model ",  "file ",  "turn ",  "stream ", "zip ",
                                 "route ", "folder ", "byte ",  "cache ", "\n",      "1234 "};
  std::string out;
  out.reserve(n + 8);
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1664525u + 1013904223u;
    out += kWords[(x >> 16) % (sizeof kWords / sizeof *kWords)];
    if ((x & 7) == 0) out += std::to_string(x % 100000);
  }
  out.resize(n);
  return out;
}

Result<std::string> WorkspaceOf(const std::string& sessions, const std::string& id) {
  QUELT_ASSIGN_OR_RETURN(std::string dir, session::SessionDir(sessions, id));
  const std::string ws = dir + "/workspace";
  if (Error err = MkdirAll(ws, 0755)) return err;
  return ws;
}

// Reads a streamed body to its end while sampling the server's resident size.
struct Drained {
  bool ok = false;
  int status = 0;
  int64_t bytes = 0;
  double seconds = 0;
  int64_t rss_growth_kib = 0;
};

Drained Drain(Served& served, net::HTTPRequest req) {
  Drained d;
  const int64_t base_kib = served.ServerKiB("VmRSS");
  std::atomic<bool> running{true};
  std::atomic<int64_t> peak_kib{base_kib};
  std::thread sampler([&] {
    while (running) {
      peak_kib = std::max(peak_kib.load(), served.ServerKiB("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const Clock::time_point t0 = Clock::now();
  auto resp = served.Open(std::move(req));
  d.ok = resp.ok();
  if (resp.ok()) d.status = (*resp)->status;
  std::vector<char> buf(1 << 20);
  while (d.ok) {
    Result<size_t> n = (*resp)->Read(Background(), buf);
    if (!n.ok()) {
      d.ok = Is(n.err(), ErrEOF);
      break;
    }
    d.bytes += static_cast<int64_t>(*n);
  }
  d.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  running = false;
  sampler.join();
  d.rss_growth_kib = peak_kib.load() - base_kib;
  return d;
}

void BM_RangedDownload(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(
      [](const std::string& sessions) -> Error {
        QUELT_ASSIGN_OR_RETURN(std::string ws, WorkspaceOf(sessions, "wsbig"));
        Result<File> f = File::Create(ws + "/big.bin");
        if (!f.ok()) return f.err();
        const std::string block = Text(1 << 20, 7);
        for (int64_t i = 0; i < kGiB / (1 << 20); ++i) {
          if (Error err = f->Write(block)) return err;
        }
        return f->Close();
      },
      &error, "desktop");
  if (!served) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    net::HTTPRequest req = served->Request("GET", "/workspace/wsbig/big.bin");
    req.header.Set("Range", "bytes=0-" + std::to_string(kGiB - 1));
    Drained d = Drain(*served, std::move(req));
    if (!d.ok || d.status != 206 || d.bytes != kGiB) {
      return state.SkipWithError(("download: status " + std::to_string(d.status)).c_str());
    }
    state.counters["MBps"] = static_cast<double>(d.bytes) / 1e6 / d.seconds;
    state.counters["rss_growth_MiB"] = static_cast<double>(d.rss_growth_kib) / 1024;
  }
}
BENCHMARK(BM_RangedDownload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FolderZip(benchmark::State& state) {
  constexpr int kFiles = 10000;
  constexpr size_t kEach = kGiB / kFiles;
  std::string error;
  std::string sample;
  std::unique_ptr<Served> served = Served::Start(
      [&](const std::string& sessions) -> Error {
        QUELT_ASSIGN_OR_RETURN(std::string ws, WorkspaceOf(sessions, "wstree"));
        for (int d = 0; d < 100; ++d) {
          const std::string dir = ws + "/tree/d" + std::to_string(d);
          if (Error err = MkdirAll(dir, 0755)) return err;
          for (int i = 0; i < kFiles / 100; ++i) {
            std::string body = Text(kEach, static_cast<uint32_t>(d * 1000 + i));
            if (sample.size() < (64u << 20)) sample += body;
            if (Error err = WriteFile(dir + "/f" + std::to_string(i) + ".txt", body)) return err;
          }
        }
        return Error();
      },
      &error, "desktop");
  if (!served) return state.SkipWithError(error.c_str());
  // The deflate bound: zlib's level 6 over 64 MiB of the same text in one stream.
  double zlib_mbps = 0;
  {
    std::vector<unsigned char> out(compressBound(sample.size()));
    uLongf out_len = out.size();
    const Clock::time_point t0 = Clock::now();
    compress2(out.data(), &out_len, reinterpret_cast<const Bytef*>(sample.data()), sample.size(),
              6);
    zlib_mbps = static_cast<double>(sample.size()) / 1e6 /
                std::chrono::duration<double>(Clock::now() - t0).count();
  }
  for (auto _ : state) {
    Drained d = Drain(
        *served, served->Request("GET", "/api/workspace/download?session_id=wstree&path=tree"));
    if (!d.ok || d.status != 200) {
      return state.SkipWithError(("zip: status " + std::to_string(d.status)).c_str());
    }
    state.counters["input_MBps"] = static_cast<double>(kEach * kFiles) / 1e6 / d.seconds;
    state.counters["zip_MB"] = static_cast<double>(d.bytes) / 1e6;
    state.counters["zlib6_MBps"] = zlib_mbps;
    state.counters["rss_growth_MiB"] = static_cast<double>(d.rss_growth_kib) / 1024;
  }
}
BENCHMARK(BM_FolderZip)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FolderListing(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(
      [](const std::string& sessions) -> Error {
        QUELT_ASSIGN_OR_RETURN(std::string ws, WorkspaceOf(sessions, "wsmany"));
        if (Error err = MkdirAll(ws + "/many", 0755)) return err;
        for (int i = 0; i < 10000; ++i) {
          if (Error err = WriteFile(ws + "/many/entry-" + std::to_string(i) + ".txt", "x")) {
            return err;
          }
        }
        return Error();
      },
      &error, "desktop");
  if (!served) return state.SkipWithError(error.c_str());
  const std::string path = "/api/workspace/files?session_id=wsmany&path=many";
  Reply first = served->Do("GET", path);
  if (first.status != 200 || first.body.find("entry-9999.txt") == std::string::npos) {
    return state.SkipWithError(("listing: " + first.body.substr(0, 200)).c_str());
  }
  std::vector<double> ms;
  for (auto _ : state) {
    Reply r = served->Do("GET", path);
    if (r.status != 200) return state.SkipWithError("listing failed");
    ms.push_back(r.ms);
  }
  state.counters["first_ms"] = first.ms;
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["body_KiB"] = static_cast<double>(first.body.size()) / 1024;
}
BENCHMARK(BM_FolderListing)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

int64_t ReadChars(int pid) {
  Result<std::string> io = ReadFile("/proc/" + std::to_string(pid) + "/io");
  if (!io.ok()) return -1;
  size_t at = io->find("rchar:");
  return at == std::string::npos ? -1 : std::atoll(io->c_str() + at + 6);
}

void BM_Preview(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error, "desktop");
  if (!served) return state.SkipWithError(error.c_str());
  const std::string folder = served->Join("project");
  {
    if (Error err = MkdirAll(folder, 0755)) return state.SkipWithError(err.Message().c_str());
    Result<File> f = File::Create(folder + "/big.txt");
    if (!f.ok()) return state.SkipWithError("create");
    const std::string block = Text(1 << 20, 3);
    for (int i = 0; i < 200; ++i) {
      if (Error err = f->Write(block.substr(0, 1000000))) return state.SkipWithError("write");
    }
    if (Error err = f->Close()) return state.SkipWithError("close");
  }
  Reply made = served->Do("POST", "/api/projects",
                          json::Value{{"title", "P"}, {"folder_path", folder}}.dump());
  if (made.status != 200) return state.SkipWithError(made.body.c_str());
  const std::string id = json::Value::parse(made.body)["project"]["id"];
  const std::string path = "/api/projects/" + id + "/preview?path=big.txt";
  std::vector<double> ms;
  int64_t most_read = 0;
  for (auto _ : state) {
    const int64_t before = ReadChars(served->serve().Pid());
    Reply r = served->Do("GET", path);
    const int64_t after = ReadChars(served->serve().Pid());
    if (r.status != 200 || r.body.find("\"truncated\":true") == std::string::npos) {
      return state.SkipWithError(("preview: " + r.body.substr(0, 200)).c_str());
    }
    ms.push_back(r.ms);
    most_read = std::max(most_read, after - before);
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["max_bytes_read"] = static_cast<double>(most_read);
}
BENCHMARK(BM_Preview)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::benchserve

BENCHMARK_MAIN();
