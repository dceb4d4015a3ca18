// The exec tool's foreground path:
// - `true` end to end through the handler (syntax pre-check spawn, spawn, wait, render; no change
//   set), next to a bare posix_spawn + wait of `/bin/sh -c true` and the pre-check's own spawn
//   (`sh -n`), so the tool's overhead beyond those two spawns can be read off;
// - a command that prints 100 MiB: the handler's memory must stay flat (the output goes to a file,
//   only its head and last 64 MiB are kept), and the spill is written at disk speed. Reported are
//   the growth of the peak resident size over the run and the throughput of the whole call.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "base/file.h"
#include "testutil/temp_home.h"
#include "tools/exec_syntax.h"
#include "tools/exec_tool.h"
#include "tools/process_tree.h"
#include "tools/registry.h"
#include "tools/tool_output.h"

extern char** environ;

namespace quelt::tools {
namespace {

struct BenchHome {
  std::unique_ptr<testutil::TempHome> home = *testutil::NewTempHome();
  std::shared_ptr<Registry> r;
  ToolFunc exec;
  BenchHome() {
    MkdirAll(home->Join("work"), 0700).IgnoreError();
    r = NewRegistry(home->Path(), home->Join("work"), {WithoutHostPersistence()});
    exec = execHandler(r);
  }
};

// posix_spawn of /bin/sh -c script and a wait for it, with nothing else around it.
bool BareSpawnSh(std::string script) {
  char sh[] = "/bin/sh", c[] = "-c";
  char* argv[] = {sh, c, script.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return true;
}

void BM_BareSpawnShTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!BareSpawnSh("true")) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_BareSpawnShTrue)->Unit(benchmark::kMicrosecond);

void BM_SyntaxPrecheckTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto refusal = execSyntaxRefusal(Background(), "true", false);
    benchmark::DoNotOptimize(refusal);
  }
}
BENCHMARK(BM_SyntaxPrecheckTrue)->Unit(benchmark::kMicrosecond);

void BM_ExecTrueEndToEnd(benchmark::State& state) {
  BenchHome b;
  const ToolArguments args(R"({"command":"true"})");
  const Context ctx = WithToolCallID(Background(), "call_1");
  for (auto _ : state) {
    TextResult out = b.exec(ctx, args);
    if (out.err) {
      state.SkipWithError(out.err.Message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ExecTrueEndToEnd)->Unit(benchmark::kMicrosecond);

// The foreground runner alone on `true`: capture file, environment, spawn, wait and result, with
// and without the live-output follower (state.range(0) = 1 follows).
void BM_RunnerTrue(benchmark::State& state) {
  BenchHome b;
  const Context ctx = WithToolCallID(Background(), "call_1");
  const bool follow = state.range(0) == 1;
  for (auto _ : state) {
    quelt::Result<execCapture> capture = b.r->newExecCapture(ctx);
    std::unique_ptr<shellCommand> cmd =
        shellCmd(ctx, "true", b.r->commandEnv(ctx, b.home->Join("work")));
    Error err = runShellCommandWithOutput(
        *cmd, capture->file, follow ? ToolOutputFunc([](std::string_view) {}) : ToolOutputFunc());
    auto [text, finish_err] = capture->finish();
    if (err || finish_err) {
      state.SkipWithError("run failed");
      break;
    }
  }
}
BENCHMARK(BM_RunnerTrue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int64_t PeakRSSKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

constexpr char k100MiBCommand[] =
    "yes 0123456789012345678901234567890123456789012345678901234567890 | head -c 104857600";

// The same output written by the shell straight into a file: the disk speed the spill is
// measured against.
void BM_Bare100MiBToFile(benchmark::State& state) {
  BenchHome b;
  const std::string target = b.home->Join("direct.out");
  const std::string script = std::string(k100MiBCommand) + " > " + target;
  for (auto _ : state) {
    if (!BareSpawnSh(script)) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    state.PauseTiming();
    Remove(target).IgnoreError();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Bare100MiBToFile)->Unit(benchmark::kMillisecond)->Iterations(5);

// The capture path alone (no live output follower): spawn into the capture file, then the result
// with its spill file (the last 64 MiB copied in the kernel).
void BM_Capture100MiBWithoutFollower(benchmark::State& state) {
  BenchHome b;
  const int64_t before = PeakRSSKiB();
  for (auto _ : state) {
    quelt::Result<execCapture> capture = newExecCaptureIn(b.home->Path(), "s", "call_1");
    if (!capture.ok()) {
      state.SkipWithError(capture.err().Message().c_str());
      break;
    }
    std::unique_ptr<shellCommand> cmd = shellCmd(Background(), k100MiBCommand, Environ());
    Error err = runShellCommandWithOutput(*cmd, capture->file, nullptr);
    auto [text, finish_err] = capture->finish();
    if (err || finish_err) {
      state.SkipWithError("capture failed");
      break;
    }
    benchmark::DoNotOptimize(text);
    state.PauseTiming();
    RemoveAll(b.home->Join("tool-outputs")).IgnoreError();
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRSSKiB() - before) / 1024.0;
}
BENCHMARK(BM_Capture100MiBWithoutFollower)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Exec100MiBOutput(benchmark::State& state) {
  BenchHome b;
  // 100 MiB of 64-byte lines.
  const ToolArguments args(std::string(R"({"command":")") + k100MiBCommand +
                           R"(","timeout_ms":600000})");
  // A live-output sink as the agent installs one; it only counts what it is given.
  auto streamed = std::make_shared<std::atomic<int64_t>>(0);
  const Context ctx =
      WithToolOutput(WithToolCallID(Background(), "call_1"), [streamed](std::string_view delta) {
        streamed->fetch_add(static_cast<int64_t>(delta.size()));
      });
  const int64_t before = PeakRSSKiB();
  for (auto _ : state) {
    TextResult out = b.exec(ctx, args);
    if (out.err) {
      state.SkipWithError(out.err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    RemoveAll(b.home->Join("tool-outputs")).IgnoreError();
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRSSKiB() - before) / 1024.0;
  state.counters["streamed_MiB_per_call"] =
      static_cast<double>(streamed->load()) / (1 << 20) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Exec100MiBOutput)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
