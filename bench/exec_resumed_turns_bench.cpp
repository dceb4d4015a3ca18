// A conversation carried on by `quelt exec --resume`, one word per turn, as a script drives it:
// 300 turns of the optimised program, each a fresh process against the scripted fake model on
// loopback, all in one session with its workspace (and so its trace folder,
// <workspace>/.quelt_exec) given. The cost of a turn should not grow with the conversation beyond
// what the conversation itself makes each turn write: the request (sent whole each turn), the chat
// log's dump of it at the run's first request and http_raw.log's copy of its body.
//
// BM_ResumedTurns reports (one run of all the turns; milliseconds are process start to exit):
//   turn1_ms, turn10_ms, turn100_ms, turn200_ms, turn300_ms   single turns
//   early_ms, late_ms      the median of turns 6-15 and of turns 291-300
//   late_over_early        late_ms / early_ms (the goal: at most 1.5)
//   chat_log_KiB_turn10, chat_log_KiB_turn300   what chat.log gained in that turn (its request
//                          dump), shown apart: it grows with the conversation by design
//   http_raw_KiB_turn10, http_raw_KiB_turn300   likewise for http_raw.log
//   logs_MiB, trace_MiB    the session's log files and the trace folder at the end
// A table of every 25th turn goes to standard error. --turns=N (or QUELT_BENCH_TURNS) changes the
// number of turns.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

extern char** environ;

namespace quelt {
namespace {

using Clock = std::chrono::steady_clock;
using testutil::OpenAIStream;

int turnCount = 300;

int64_t SizeOf(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  return info.ok() ? info->size : 0;
}

int64_t FolderSize(const std::string& dir) {
  int64_t total = 0;
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries.ok()) return 0;
  for (const DirEntry& e : *entries) {
    if (e.IsRegular()) total += SizeOf(filepath::Join(dir, e.name));
  }
  return total;
}

// Runs the program once with args; the wall time in milliseconds, or a negative number when it
// failed (its standard error is then in err_log).
double RunOnce(std::vector<std::string> args, const std::vector<std::string>& env,
               const std::string& err_log) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ResumedTurns(benchmark::State& state) {
  auto fake = testutil::NewFakeOpenAI();
  if (!fake.ok()) {
    state.SkipWithError("fake model server failed to start");
    return;
  }
  for (auto _ : state) {
    auto root = testutil::NewTempHome();
    if (!root.ok()) {
      state.SkipWithError(root.err().Message().c_str());
      return;
    }
    const std::string home = (*root)->Join("home"), ws = (*root)->Join("ws"),
                      err_log = (*root)->Join("stderr.log");
    const std::string session = "run_resumed_turns_1";
    const std::string session_dir = filepath::Join(home, "sessions", session);
    const std::string trace = filepath::Join(ws, ".quelt_exec");
    MkdirAll(ws, 0755).IgnoreError();
    const std::vector<std::string> env = {"QUELT_HOME=" + home, "HOME=" + (*root)->Path(),
                                          "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                          // The model gateway is a setting: nothing leaves the
                                          // machine.
                                          "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9"};
    std::vector<double> ms(static_cast<size_t>(turnCount));
    std::vector<int64_t> chat_gain(ms.size()), raw_gain(ms.size());
    std::fprintf(stderr, "%6s %10s %14s %14s %12s\n", "turn", "wall_ms", "chat_log_KiB",
                 "http_raw_KiB", "logs_MiB");
    for (int turn = 1; turn <= turnCount; ++turn) {
      (*fake)->Enqueue(OpenAIStream().Content("noted").Finish("stop").Usage(100, 1).Done());
      std::vector<std::string> args = {
          QUELT_BINARY,       "exec",        "--api-key", "K",       "--api-base",
          (*fake)->BaseURL(), "--workspace", ws,          "--query", "word" + std::to_string(turn)};
      if (turn == 1) {
        args.insert(args.end(), {"--session-id", session});
      } else {
        args.insert(args.end(), {"--resume", session});
      }
      const int64_t chat_before = SizeOf(filepath::Join(session_dir, "chat.log"));
      const int64_t raw_before = SizeOf(filepath::Join(session_dir, "http_raw.log"));
      const double t = RunOnce(args, env, err_log);
      if (t < 0) {
        const std::string err =
            "turn " + std::to_string(turn) + " failed: " + ReadFile(err_log).value_or("");
        state.SkipWithError(err.c_str());
        return;
      }
      const size_t i = static_cast<size_t>(turn - 1);
      ms[i] = t;
      chat_gain[i] = SizeOf(filepath::Join(session_dir, "chat.log")) - chat_before;
      raw_gain[i] = SizeOf(filepath::Join(session_dir, "http_raw.log")) - raw_before;
      if (turn == 1 || turn % 25 == 0) {
        std::fprintf(stderr, "%6d %10.1f %14.1f %14.1f %12.1f\n", turn, t,
                     static_cast<double>(chat_gain[i]) / 1024,
                     static_cast<double>(raw_gain[i]) / 1024,
                     static_cast<double>(FolderSize(session_dir)) / (1 << 20));
      }
    }
    auto at = [&](int turn) { return ms[static_cast<size_t>(std::min(turn, turnCount) - 1)]; };
    const size_t n = ms.size();
    const double early =
        Median({ms.begin() + std::min<size_t>(5, n - 1), ms.begin() + std::min<size_t>(15, n)});
    const double late = Median({ms.begin() + (n > 10 ? n - 10 : 0), ms.end()});
    state.SetIterationTime(late / 1000);
    state.counters["turn1_ms"] = at(1);
    state.counters["turn10_ms"] = at(10);
    state.counters["turn100_ms"] = at(100);
    state.counters["turn200_ms"] = at(200);
    state.counters["turn300_ms"] = at(300);
    state.counters["early_ms"] = early;
    state.counters["late_ms"] = late;
    state.counters["late_over_early"] = early > 0 ? late / early : 0;
    state.counters["chat_log_KiB_turn10"] =
        static_cast<double>(chat_gain[std::min<size_t>(9, n - 1)]) / 1024;
    state.counters["chat_log_KiB_turn300"] = static_cast<double>(chat_gain[n - 1]) / 1024;
    state.counters["http_raw_KiB_turn10"] =
        static_cast<double>(raw_gain[std::min<size_t>(9, n - 1)]) / 1024;
    state.counters["http_raw_KiB_turn300"] = static_cast<double>(raw_gain[n - 1]) / 1024;
    state.counters["logs_MiB"] = static_cast<double>(FolderSize(session_dir)) / (1 << 20);
    state.counters["trace_MiB"] = static_cast<double>(FolderSize(trace)) / (1 << 20);
  }
}
BENCHMARK(BM_ResumedTurns)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt

int main(int argc, char** argv) {
  if (const char* env = std::getenv("QUELT_BENCH_TURNS")) quelt::turnCount = std::atoi(env);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--turns=", 8) == 0) {
      quelt::turnCount = std::atoi(argv[i] + 8);
    } else {
      rest.push_back(argv[i]);
    }
  }
  quelt::turnCount = std::max(quelt::turnCount, 1);
  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
