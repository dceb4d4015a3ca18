// The desktop console's routes of the optimised `quelt desktop`, over HTTP on loopback with pooled
// connections, on homes seeded before the program starts:
// - BM_SearchCached: GET /api/search over 1,000 conversations of 40 messages of about 1 KiB (44 MiB
//   of searchable text, within the 64 MiB cache); first_ms is the first query of the process,
//   the iterations repeat the query.
// - BM_SearchOverflow: the same over 1,000 conversations of 1 MB each, which overflow the cache so
//   that every query reads every transcript. Reported: MB/s of transcript scanned per query and
//   the server's resident growth (sampled every 5 ms) from before the first query against the
//   cache plus 16 MiB.
// - BM_ProjectsList: GET /api/projects over 1,000 projects of 10 conversations each.
// - BM_BackendInfo: GET /api/backend, which builds a whole route table for its probe.
// - BM_ModelOptionsBurst: 1,000 concurrent GET /api/halvikai/model-options, each on a connection
//   of its own, while the cache is empty and the fake gateway answers after 200 ms. Reported: the
//   gateway fetches the burst made, and the time from the first answer (the fetch's end) to the
//   last one.
// - BM_ModelOptionsFromMemory: the same route answered from memory: p50 and p99 of the whole
//   request on loopback, an upper bound of the time spent in the handler.
// - BM_SettingsPatch: PATCH /api/desktop/settings (the language, alternated so that every request
//   writes) with the home on the storage of QUELT_BENCH_DIR (ext4 here), and the same on a home in
//   /dev/shm, where the two flushes cost next to nothing; the difference is their share.
// The big homes live under TMPDIR (run with TMPDIR=/dev/shm to keep them off a small disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/path.h"
#include "desktop/projects.h"
#include "desktop/store.h"
#include "serve_client.h"
#include "session/manager.h"
#include "session/session.h"
#include "testutil/fake_model_gateway.h"

namespace quelt::benchserve {
namespace {

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Conversations c0..c<n-1> of `messages` messages of `each` bytes; conversation c0 holds the word
// "needle" once.
Error SeedConversations(const std::string& sessions, int n, int messages, size_t each,
                        int64_t* weight) {
  std::unique_ptr<session::Manager> m = session::NewManager(sessions);
  for (int c = 0; c < n; ++c) {
    std::vector<provider::Message> out;
    for (int i = 0; i < messages; ++i) {
      provider::Message msg;
      msg.Role = i % 2 == 0 ? "user" : "assistant";
      msg.Content = "conversation " + std::to_string(c) + " message " + std::to_string(i) + " ";
      msg.Content += std::string(each - std::min(each, msg.Content.size() + 16), 'k');
      msg.Content += c == 0 && i == 3 ? " needle in hay." : " only the hay..";
      msg.Timestamp = 1700000000000 + i;
      *weight += static_cast<int64_t>(msg.Content.size());
      out.push_back(std::move(msg));
    }
    std::shared_ptr<session::Session> s = m->Get(Background(), "web", "c" + std::to_string(c));
    if (Error err = s->ReplaceMessagesAndArchive(Background(), out)) return err;
  }
  return Error();
}

void BM_SearchCached(benchmark::State& state) {
  std::string error;
  int64_t weight = 0;
  std::unique_ptr<Served> served = Served::Start(
      [&](const std::string& sessions) {
        return SeedConversations(sessions, 1000, 40, 1024, &weight);
      },
      &error, "desktop");
  if (!served) return state.SkipWithError(error.c_str());
  Reply first = served->Do("GET", "/api/search?q=needle");
  if (first.status != 200 || first.body.find("\"c0\"") == std::string::npos) {
    return state.SkipWithError(("first search: " + first.body.substr(0, 200)).c_str());
  }
  std::vector<double> ms;
  for (auto _ : state) {
    Reply r = served->Do("GET", "/api/search?q=needle");
    if (r.status != 200) return state.SkipWithError("search failed");
    ms.push_back(r.ms);
  }
  state.counters["first_ms"] = first.ms;
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["text_MiB"] = static_cast<double>(weight) / (1 << 20);
}
BENCHMARK(BM_SearchCached)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SearchOverflow(benchmark::State& state) {
  std::string error;
  int64_t weight = 0;
  // 1,000 conversations of 10 messages of 100 kB: 1 MB each.
  std::unique_ptr<Served> served = Served::Start(
      [&](const std::string& sessions) {
        return SeedConversations(sessions, 1000, 10, 100000, &weight);
      },
      &error, "desktop");
  if (!served) return state.SkipWithError(error.c_str());
  const int64_t start_kib = served->ServerKiB("VmRSS");
  // One query warms the page cache (and fills the search cache as far as it holds).
  Reply warm = served->Do("GET", "/api/search?q=needle");
  if (warm.status != 200 || warm.body.find("\"c0\"") == std::string::npos) {
    return state.SkipWithError(("first search: " + warm.body.substr(0, 200)).c_str());
  }
  const int64_t base_kib = served->ServerKiB("VmRSS");
  std::atomic<bool> running{true};
  std::atomic<int64_t> peak_kib{base_kib};
  std::thread sampler([&] {
    while (running) {
      peak_kib = std::max(peak_kib.load(), served->ServerKiB("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<double> ms;
  for (auto _ : state) {
    Reply r = served->Do("GET", "/api/search?q=needle");
    if (r.status != 200) break;
    ms.push_back(r.ms);
  }
  running = false;
  sampler.join();
  if (ms.empty()) return state.SkipWithError("search failed");
  const double mean_ms = [&] {
    double sum = 0;
    for (double v : ms) sum += v;
    return sum / static_cast<double>(ms.size());
  }();
  state.counters["query_ms"] = mean_ms;
  state.counters["scan_MBps"] = static_cast<double>(weight) / 1e6 / (mean_ms / 1e3);
  state.counters["transcripts_MB"] = static_cast<double>(weight) / 1e6;
  state.counters["rss_base_MiB"] = static_cast<double>(base_kib) / 1024;
  state.counters["rss_growth_MiB"] = static_cast<double>(peak_kib.load() - base_kib) / 1024;
  // From before the first query, which fills the cache: what the cache and the scans add.
  state.counters["rss_over_start_MiB"] = static_cast<double>(peak_kib.load() - start_kib) / 1024;
}
BENCHMARK(BM_SearchOverflow)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProjectsList(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(
      [](const std::string& sessions) -> Error {
        desktop::Store store = desktop::NewStore(filepath::Dir(sessions));
        for (int p = 0; p < 1000; ++p) {
          Result<desktop::Project> made = desktop::CreateProject(
              store, "project " + std::to_string(p), "about project " + std::to_string(p), "", "");
          if (!made.ok()) return made.err();
          for (int c = 0; c < 10; ++c) {
            const std::string id = "p" + std::to_string(p) + "-c" + std::to_string(c);
            if (Result<desktop::Project> added = desktop::AddProjectSession(store, made->ID, id);
                !added.ok()) {
              return added.err();
            }
          }
        }
        return Error();
      },
      &error, "desktop");
  if (!served) return state.SkipWithError(error.c_str());
  Reply first = served->Do("GET", "/api/projects");
  if (first.status != 200 || first.body.find("project 999") == std::string::npos) {
    return state.SkipWithError(("first listing: " + first.body.substr(0, 200)).c_str());
  }
  std::vector<double> ms;
  for (auto _ : state) {
    Reply r = served->Do("GET", "/api/projects");
    if (r.status != 200) return state.SkipWithError("listing failed");
    ms.push_back(r.ms);
  }
  state.counters["first_ms"] = first.ms;
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["body_KiB"] = static_cast<double>(first.body.size()) / 1024;
}
BENCHMARK(BM_ProjectsList)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BackendInfo(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error, "desktop");
  if (!served) return state.SkipWithError(error.c_str());
  Reply first = served->Do("GET", "/api/backend");
  if (first.status != 200) return state.SkipWithError(first.body.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    Reply r = served->Do("GET", "/api/backend");
    if (r.status != 200) return state.SkipWithError("backend failed");
    ms.push_back(r.ms);
  }
  state.counters["first_ms"] = first.ms;
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}
BENCHMARK(BM_BackendInfo)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// Room for a thousand connections on both sides (the program inherits the limit).
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::unique_ptr<testutil::FakeModelGateway> SlowGateway(std::chrono::milliseconds delay) {
  auto gw = testutil::StartFakeModelGateway();
  if (!gw.ok()) return nullptr;
  std::vector<std::string> models;
  for (int i = 0; i < 20; ++i)
    models.push_back(testutil::CatalogModelJSON("m" + std::to_string(i)));
  (*gw)->ServeSlow(testutil::CatalogDocumentJSON(models), delay);
  return std::move(*gw);
}

int PortOf(const std::string& base_url) {
  return std::atoi(base_url.substr(base_url.rfind(':') + 1).c_str());
}

void BM_ModelOptionsBurst(benchmark::State& state) {
  constexpr int kClients = 1000;
  RaiseDescriptorLimit();
  std::unique_ptr<testutil::FakeModelGateway> gw = SlowGateway(std::chrono::milliseconds(200));
  if (!gw) return state.SkipWithError("gateway");
  std::string error;
  std::unique_ptr<Served> served =
      Served::Start(nullptr, &error, "desktop", {"QUELT_MODEL_GATEWAY_URL=" + gw->Origin()});
  if (!served) return state.SkipWithError(error.c_str());
  const std::string request =
      "GET /api/halvikai/model-options HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-Quelt-API-Token: " +
      served->serve().Token() + "\r\nConnection: close\r\n\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(PortOf(served->serve().BaseURL())));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    const size_t fetches_before = gw->CatalogRequests().size();
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        break;
      }
      fds.push_back(fd);
    }
    for (int fd : fds) (void)!::write(fd, request.data(), request.size());
    // Each answer is complete when its connection closes; the first byte of the status line says
    // whether it was a 200.
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    std::vector<std::string> heads(fds.size());
    std::vector<Clock::time_point> done(fds.size());
    size_t open = fds.size();
    char buf[65536];
    while (open > 0) {
      if (::poll(polls.data(), polls.size(), 10000) <= 0) break;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].fd < 0 || polls[i].revents == 0) continue;
        ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
        if (n > 0 && heads[i].size() < 16) heads[i].append(buf, static_cast<size_t>(n));
        if (n <= 0) {
          done[i] = Clock::now();
          ::close(polls[i].fd);
          polls[i].fd = -1;
          --open;
        }
      }
    }
    for (pollfd& p : polls) {
      if (p.fd >= 0) ::close(p.fd);
    }
    size_t ok = 0;
    Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!heads[i].starts_with("HTTP/1.1 200")) continue;
      ++ok;
      first = std::min(first, done[i]);
      last = std::max(last, done[i]);
    }
    state.counters["clients"] = static_cast<double>(fds.size());
    state.counters["answered_200"] = static_cast<double>(ok);
    state.counters["unanswered"] = static_cast<double>(open);
    state.counters["gateway_fetches"] =
        static_cast<double>(gw->CatalogRequests().size() - fetches_before);
    state.counters["first_to_last_ms"] = ok > 0 ? Ms(last - first) : -1;
  }
}
BENCHMARK(BM_ModelOptionsBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ModelOptionsFromMemory(benchmark::State& state) {
  std::unique_ptr<testutil::FakeModelGateway> gw = SlowGateway(std::chrono::milliseconds(0));
  if (!gw) return state.SkipWithError("gateway");
  std::string error;
  std::unique_ptr<Served> served =
      Served::Start(nullptr, &error, "desktop", {"QUELT_MODEL_GATEWAY_URL=" + gw->Origin()});
  if (!served) return state.SkipWithError(error.c_str());
  Reply first = served->Do("GET", "/api/halvikai/model-options");
  if (first.status != 200) return state.SkipWithError(first.body.c_str());
  const size_t fetches = gw->CatalogRequests().size();
  std::vector<double> us;
  for (auto _ : state) {
    Reply r = served->Do("GET", "/api/halvikai/model-options");
    if (r.status != 200) return state.SkipWithError("options failed");
    us.push_back(r.ms * 1000);
  }
  state.counters["p50_us"] = Percentile(us, 0.5);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["fetches_while_served"] =
      static_cast<double>(gw->CatalogRequests().size() - fetches);
}
BENCHMARK(BM_ModelOptionsFromMemory)
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// PATCH /api/desktop/settings on a home under dir (TMPDIR is pointed there for the fixture).
void PatchSettings(benchmark::State& state, const char* dir) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  if (dir && *dir) setenv("TMPDIR", dir, 1);
  std::string error;
  std::unique_ptr<Served> served = Served::Start(nullptr, &error, "desktop");
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  if (!served) return state.SkipWithError(error.c_str());
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    const char* lang = i++ % 2 == 0 ? R"({"language":"en-US"})" : R"({"language":"ja-JP"})";
    Reply r = served->Do("PATCH", "/api/desktop/settings", lang);
    if (r.status != 200) return state.SkipWithError(r.body.c_str());
    ms.push_back(r.ms);
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}

void BM_SettingsPatchOnDisk(benchmark::State& state) {
  PatchSettings(state, std::getenv("QUELT_BENCH_DIR"));
}
BENCHMARK(BM_SettingsPatchOnDisk)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SettingsPatchInMemory(benchmark::State& state) { PatchSettings(state, "/dev/shm"); }
BENCHMARK(BM_SettingsPatchInMemory)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::benchserve

BENCHMARK_MAIN();
