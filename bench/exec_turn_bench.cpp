// One `quelt exec` turn of the optimised program as a user runs it: a fresh process against the
// scripted fake model on loopback, whose first answer asks for one shell command (`echo hi`) and
// whose second answer is the final text. Two model requests, the session store's writes with
// their flushes, the tool's spawns and the trace export all happen as in real use.
//
// BM_ExecTurn reports per run (means over the iterations):
//   wall            process start to exit (the benchmark's own time)
//   peak_rss_MiB    the child's peak resident size (wait4)
//   first_req_ms    process start to the first model request arriving at the fake
//   built_ms        process start to the "runtime initialized" log line (agent built)
//   second_req_ms   process start to the second model request (tool round done)
//   after_ms        second request to exit (answer, run finish, store commits, trace export)
// BM_ExecTurnSyscalls runs one turn under strace -f -c and reports the flushes (fsync and
// fdatasync), file opens, spawns (execve, clone/clone3/vfork) and renames of the whole process
// tree; it is skipped when strace is missing. The storage is the file system of TMPDIR (or /tmp),
// where every home, session store and trace folder lives; bench/exec_turn.sh prints which it is.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/time.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

extern char** environ;

namespace quelt {
namespace {

using Clock = std::chrono::steady_clock;
using testutil::OpenAIStream;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct TurnTimes {
  bool ok = false;
  std::string error;
  double wall_ms = 0, first_ms = 0, second_ms = 0, built_ms = 0;
  long peak_rss_kib = 0;
};

// Waits for the gate on a task of its own and notes when it opened.
class GateClock {
 public:
  explicit GateClock(testutil::Gate gate)
      : task_([this, gate] {
          auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
          if (!gate.Wait(ctx)) at_ = Clock::now();
          cancel();
        }) {}
  ~GateClock() {
    if (task_.joinable()) task_.join();
  }
  Clock::time_point Join() {
    task_.join();
    return at_;
  }

 private:
  Clock::time_point at_{};
  std::thread task_;
};

// The wall-clock time of the first log line with msg, read from a log's "time=" field.
std::optional<Time> LogLineTime(const std::string& log, std::string_view msg) {
  size_t at = log.find(msg);
  if (at == std::string::npos) return std::nullopt;
  size_t line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  if (log.compare(line, 5, "time=") != 0) return std::nullopt;
  size_t end = log.find(' ', line);
  Result<Time> t = Parse(kRFC3339Nano, log.substr(line + 5, end - line - 5));
  if (!t.ok()) return std::nullopt;
  return *t;
}

// Runs the program once; prefix (strace and its flags) goes before it when given.
TurnTimes RunTurn(testutil::FakeOpenAI& fake, const std::vector<std::string>& prefix = {}) {
  TurnTimes t;
  auto root = testutil::NewTempHome();
  if (!root.ok()) {
    t.error = root.err().Message();
    return t;
  }
  const std::string home = (*root)->Join("home"), ws = (*root)->Join("ws"),
                    trace = (*root)->Join("trace"), err_log = (*root)->Join("stderr.log");
  MkdirAll(ws, 0755).IgnoreError();

  testutil::Gate first, second;
  fake.Enqueue(OpenAIStream()
                   .Signal(first)
                   .ToolCall(0, "call_1", "exec", R"({"command":"echo hi"})")
                   .Finish("tool_calls")
                   .Usage(100, 10)
                   .Done());
  fake.Enqueue(OpenAIStream().Signal(second).Content("hi").Finish("stop").Usage(120, 2).Done());

  std::vector<std::string> args = prefix;
  for (const char* a : {QUELT_BINARY, "exec", "--api-key", "K", "--api-base"}) args.push_back(a);
  args.push_back(fake.BaseURL());
  for (const std::string& a : {std::string("--workspace"), ws, std::string("--trace-output"), trace,
                               std::string("--query"), std::string("say hi via shell")}) {
    args.push_back(a);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"QUELT_HOME=" + home, "HOME=" + (*root)->Path(),
                                  "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                  // The model gateway is a setting: nothing leaves the machine.
                                  "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                                  "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  GateClock first_at(first), second_at(second);
  const Time wall_start = Time::Now();
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    first.Open();
    second.Open();
    t.error = "spawn failed";
    return t;
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const Clock::time_point end = Clock::now();
  // A run that failed early never opened them.
  first.Open();
  second.Open();
  const Clock::time_point first_time = first_at.Join(), second_time = second_at.Join();

  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!t.ok) t.error = "quelt exec failed; see its log: " + ReadFile(err_log).value_or("");
  t.wall_ms = Ms(end - start);
  t.first_ms = Ms(first_time - start);
  t.second_ms = Ms(second_time - start);
  t.peak_rss_kib = usage.ru_maxrss;
  if (std::optional<Time> built =
          LogLineTime(ReadFile(err_log).value_or(""), "msg=\"runtime initialized\"")) {
    t.built_ms = static_cast<double>(built->UnixNano() - wall_start.UnixNano()) / 1e6;
  }
  return t;
}

void BM_ExecTurn(benchmark::State& state) {
  auto fake = testutil::NewFakeOpenAI();
  if (!fake.ok()) {
    state.SkipWithError("fake model server failed to start");
    return;
  }
  double rss = 0, first = 0, second = 0, built = 0, after = 0;
  for (auto _ : state) {
    TurnTimes t = RunTurn(**fake);
    if (!t.ok) {
      state.SkipWithError(t.error.c_str());
      return;
    }
    state.SetIterationTime(t.wall_ms / 1000);
    rss = std::max(rss, static_cast<double>(t.peak_rss_kib) / 1024);
    first += t.first_ms;
    second += t.second_ms;
    built += t.built_ms;
    after += t.wall_ms - t.second_ms;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = rss;
  state.counters["built_ms"] = built / n;
  state.counters["first_req_ms"] = first / n;
  state.counters["second_req_ms"] = second / n;
  state.counters["after_ms"] = after / n;
}
BENCHMARK(BM_ExecTurn)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The calls counted in the strace summary's last column, summed over names.
std::map<std::string, int64_t> StraceCounts(const std::string& summary) {
  std::map<std::string, int64_t> counts;
  for (std::string_view line : SplitLines(summary)) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (j > i) fields.emplace_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 5 || fields.back() == "syscall" || fields.back() == "total") continue;
    // % time, seconds, usecs/call, calls, [errors,] syscall
    counts[fields.back()] += std::strtoll(fields[3].c_str(), nullptr, 10);
  }
  return counts;
}

void BM_ExecTurnSyscalls(benchmark::State& state) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    state.SkipWithError("strace is not installed");
    return;
  }
  auto fake = testutil::NewFakeOpenAI();
  auto out = testutil::NewTempHome();
  if (!fake.ok() || !out.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string summary_path = (*out)->Join("strace.txt");
  std::map<std::string, int64_t> counts;
  for (auto _ : state) {
    TurnTimes t = RunTurn(**fake, {"/usr/bin/strace", "-f", "-c", "-o", summary_path, "-e",
                                   "trace=fsync,fdatasync,execve,clone,clone3,vfork,openat,"
                                   "rename,renameat2"});
    if (!t.ok) {
      state.SkipWithError(t.error.c_str());
      return;
    }
    state.SetIterationTime(t.wall_ms / 1000);
    counts = StraceCounts(ReadFile(summary_path).value_or(""));
  }
  state.counters["flushes"] = static_cast<double>(counts["fsync"] + counts["fdatasync"]);
  state.counters["execve"] = static_cast<double>(counts["execve"]);
  state.counters["clones"] =
      static_cast<double>(counts["clone"] + counts["clone3"] + counts["vfork"]);
  state.counters["opens"] = static_cast<double>(counts["openat"]);
  state.counters["renames"] = static_cast<double>(counts["rename"] + counts["renameat2"]);
}
BENCHMARK(BM_ExecTurnSyscalls)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt

BENCHMARK_MAIN();
