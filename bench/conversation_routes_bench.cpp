// The conversation routes of the optimised `quelt serve`, over HTTP on loopback with pooled
// connections, on sessions folders seeded before the program starts:
// - BM_ListSessions: GET /api/sessions over 10,000 conversations (two messages each): the whole
//   route (the agent's operation, the answer, the filters, the JSON). first_ms is the first
//   listing of the process; the iterations are the steady state.
// - BM_MessageWindow: GET /api/sessions/big/messages?limit=500 of a 20,000-message conversation
//   whose metadata holds a saved usage. cold_ms is the first window of the process (nothing of
//   the conversation loaded yet); the iterations are warm.
// - BM_InConversationSearch: GET /api/sessions/s5k/search?q=... over 5,000 messages, where one
//   message in ten holds the word.
// - BM_LogDownload: GET /api/session/logs/download of a conversation with 100 MB in chat.log and
//   100 MB in usage.log, the body read and dropped as it arrives. Reported: MB/s of the download,
//   MB/s of reading the same two files with plain reads (the storage's own speed), and the
//   server's resident growth during the download, sampled every 5 ms.
// - BM_DatasetExport: `quelt dataset export-llamafactory` over a folder of 1,000 conversations
//   (a tool round and a final answer each), as a child process: conversations per second and MB/s
//   written.
// The storage is the file system of TMPDIR (or /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/process.h"
#include "serve_client.h"
#include "session/manager.h"
#include "session/session.h"

namespace quelt::benchserve {
namespace {

provider::Message Msg(std::string role, std::string content, int64_t at) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Timestamp = 1700000000000 + at;
  return m;
}

// Alternating user and assistant messages of about 300 bytes; every tenth holds "needle".
std::vector<provider::Message> Conversation(int n) {
  std::vector<provider::Message> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string text = "message " + std::to_string(i) + " " + std::string(280, 'w');
    if (i % 10 == 3) text += " a needle here";
    out.push_back(Msg(i % 2 == 0 ? "user" : "assistant", std::move(text), i));
  }
  return out;
}

Error SeedOne(const std::string& sessions, const std::string& id, int n, bool usage) {
  std::unique_ptr<session::Manager> m = session::NewManager(sessions);
  std::shared_ptr<session::Session> s = m->Get(Background(), "web", id);
  if (Error err = s->ReplaceMessagesAndArchive(Background(), Conversation(n))) return err;
  if (usage) {
    session::UsageMetadata u;
    u.Model = "auto";
    u.InputTokens = 120000;
    u.ContextTokens = 120000;
    u.ModelContextWindow = 1000000;
    if (Error err = s->SetUsage(Background(), u)) return err;
  }
  return Error();
}

void BM_ListSessions(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(
      [](const std::string& sessions) {
        std::unique_ptr<session::Manager> m = session::NewManager(sessions);
        for (int i = 0; i < 10000; ++i) {
          std::shared_ptr<session::Session> s =
              m->Get(Background(), "web", "c" + std::to_string(i));
          if (Error err = s->ReplaceMessagesAndArchive(Background(), Conversation(2))) return err;
        }
        return Error();
      },
      &error);
  if (!served) return state.SkipWithError(error.c_str());
  Reply first = served->Do("GET", "/api/sessions");
  if (first.status != 200) return state.SkipWithError(("list: " + first.error).c_str());
  size_t bytes = first.body.size();
  double total = 0;
  for (auto _ : state) {
    Reply r = served->Do("GET", "/api/sessions");
    if (r.status != 200) return state.SkipWithError("list failed");
    total += r.ms;
  }
  state.counters["first_ms"] = first.ms;
  state.counters["steady_ms"] = total / static_cast<double>(state.iterations());
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ListSessions)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MessageWindow(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(
      [](const std::string& sessions) { return SeedOne(sessions, "big", 20000, true); }, &error);
  if (!served) return state.SkipWithError(error.c_str());
  const std::string path = "/api/sessions/big/messages?limit=500";
  Reply cold = served->Do("GET", path);
  if (cold.status != 200) return state.SkipWithError(("window: " + cold.body).c_str());
  if (cold.body.find("\"estimated\":true") != std::string::npos) {
    return state.SkipWithError("the saved usage was not used");
  }
  double total = 0;
  for (auto _ : state) {
    Reply r = served->Do("GET", path);
    if (r.status != 200) return state.SkipWithError("window failed");
    total += r.ms;
  }
  state.counters["cold_ms"] = cold.ms;
  state.counters["warm_ms"] = total / static_cast<double>(state.iterations());
  state.counters["answer_KB"] = static_cast<double>(cold.body.size()) / 1e3;
}
BENCHMARK(BM_MessageWindow)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InConversationSearch(benchmark::State& state) {
  std::string error;
  std::unique_ptr<Served> served = Served::Start(
      [](const std::string& sessions) { return SeedOne(sessions, "s5k", 5000, false); }, &error);
  if (!served) return state.SkipWithError(error.c_str());
  const std::string path = "/api/sessions/s5k/search?q=needle&limit=50";
  Reply first = served->Do("GET", path);
  if (first.status != 200 || first.body.find("\"total\":500") == std::string::npos) {
    return state.SkipWithError(("search: " + first.body.substr(0, 200)).c_str());
  }
  double total = 0;
  for (auto _ : state) {
    Reply r = served->Do("GET", path);
    if (r.status != 200) return state.SkipWithError("search failed");
    total += r.ms;
  }
  state.counters["first_ms"] = first.ms;
  state.counters["steady_ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InConversationSearch)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

Error WriteBigFile(const std::string& path, int64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open %s", path);
  std::string line;
  for (int i = 0; line.size() < (1 << 20); ++i) {
    line += "[2026-01-01 00:00:00] iteration " + std::to_string(i) + " prompt=1234 completion=56\n";
  }
  for (int64_t written = 0; written < bytes; written += static_cast<int64_t>(line.size())) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ::close(fd);
      return Errorf("write %s", path);
    }
  }
  ::close(fd);
  return Error();
}

// Reads the files with plain 1 MiB reads; bytes read.
int64_t ReadPlain(const std::vector<std::string>& paths) {
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (const std::string& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      total += n;
    }
    ::close(fd);
  }
  return total;
}

void BM_LogDownload(benchmark::State& state) {
  constexpr int64_t kEach = 100 * 1000 * 1000;
  std::string error;
  std::string dir;
  std::unique_ptr<Served> served = Served::Start(
      [&dir](const std::string& sessions) {
        if (Error err = SeedOne(sessions, "logs", 40, false)) return err;
        dir = sessions + "/logs";
        if (Error err = WriteBigFile(dir + "/chat.log", kEach)) return err;
        return WriteBigFile(dir + "/usage.log", kEach);
      },
      &error);
  if (!served) return state.SkipWithError(error.c_str());
  const std::vector<std::string> files = {dir + "/chat.log", dir + "/usage.log"};
  for (auto _ : state) {
    const Clock::time_point p0 = Clock::now();
    const int64_t plain = ReadPlain(files);
    const double plain_s = std::chrono::duration<double>(Clock::now() - p0).count();

    const int64_t base_kib = served->ServerKiB("VmRSS");
    std::atomic<bool> running{true};
    std::atomic<int64_t> peak_kib{base_kib};
    std::thread sampler([&] {
      while (running) {
        peak_kib = std::max(peak_kib.load(), served->ServerKiB("VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const Clock::time_point t0 = Clock::now();
    auto resp = served->Open(served->Request("GET", "/api/session/logs/download?session_id=logs"));
    int64_t got = 0;
    bool ok = resp.ok() && (*resp)->status == 200;
    while (ok) {
      Result<std::string> piece = (*resp)->ReadSome(Background(), 1 << 20);
      if (!piece.ok()) {
        ok = Is(piece.err(), ErrEOF);
        break;
      }
      got += static_cast<int64_t>(piece->size());
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    running = false;
    sampler.join();
    if (!ok) return state.SkipWithError("download failed");
    state.counters["zip_MB"] = static_cast<double>(got) / 1e6;
    state.counters["download_MBps"] = static_cast<double>(2 * kEach) / 1e6 / s;
    state.counters["plain_read_MBps"] = static_cast<double>(plain) / 1e6 / plain_s;
    state.counters["rss_growth_MiB"] = static_cast<double>(peak_kib.load() - base_kib) / 1024;
  }
}
BENCHMARK(BM_LogDownload)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One conversation of a tool round and a final answer.
std::vector<provider::Message> ToolConversation(int i) {
  provider::Message call = Msg("assistant", "", 1);
  call.ToolCalls.push_back(
      {.ID = "call-" + std::to_string(i),
       .Type = "function",
       .Function = {"read_file", R"({"path":"notes.txt","limit":200,"flags":[true]})"}});
  provider::Message result = Msg("tool", std::string(2000, 'r'), 2);
  result.ToolCallID = "call-" + std::to_string(i);
  result.Name = "read_file";
  return {Msg("user", "question " + std::to_string(i) + " " + std::string(500, 'q'), 0), call,
          result, Msg("assistant", "answer " + std::string(1500, 'a'), 3)};
}

void BM_DatasetExport(benchmark::State& state) {
  constexpr int kConversations = 1000;
  auto root = testutil::NewTempHome();
  if (!root.ok()) return state.SkipWithError("temp home");
  const std::string sessions = (*root)->Join("sessions");
  {
    std::unique_ptr<session::Manager> m = session::NewManager(sessions);
    for (int i = 0; i < kConversations; ++i) {
      std::shared_ptr<session::Session> s = m->Get(Background(), "web", "d" + std::to_string(i));
      if (Error err = s->ReplaceMessagesAndArchive(Background(), ToolConversation(i))) {
        return state.SkipWithError(err.Message().c_str());
      }
    }
  }
  session::CloseDatabase(sessions).IgnoreError();
  const std::string out = (*root)->Join("out.jsonl");
  for (auto _ : state) {
    RemoveAll(out).IgnoreError();
    Command cmd({QUELT_BINARY, "dataset", "export-llamafactory", "-sessions", sessions, "-output",
                 out, "-dataset-info", (*root)->Join("dataset_info.json")});
    cmd.SetEnv(
        {"HOME=" + (*root)->Path(), "QUELT_HOME=" + (*root)->Join("home"), "PATH=/usr/bin:/bin"});
    const Clock::time_point t0 = Clock::now();
    Result<std::string> text = cmd.CombinedOutput(Background());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!text.ok()) return state.SkipWithError(("dataset: " + text.err().Message()).c_str());
    Result<FileInfo> info = Stat(out);
    const double mb = info.ok() ? static_cast<double>(info->size) / 1e6 : 0;
    state.counters["conversations_per_s"] = kConversations / s;
    state.counters["written_MB"] = mb;
    state.counters["written_MBps"] = mb / s;
  }
}
BENCHMARK(BM_DatasetExport)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::benchserve

BENCHMARK_MAIN();
