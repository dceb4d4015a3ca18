// Cost of starting a tool's shell command: the bare posix_spawn and wait of `/bin/sh -c true` as
// the floor, then the same through the command environment and the process-group shell command
// the exec tool uses, and the syntax pre-check's own spawn. Also the throughput of the output
// stream decoder on UTF-8 output.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "tools/command_env.h"
#include "tools/exec_output_decoder.h"
#include "tools/exec_syntax.h"
#include "tools/process_tree.h"

extern char** environ;

namespace quelt::tools {
namespace {

void BM_BareSpawnShTrue(benchmark::State& state) {
  char sh[] = "/bin/sh";
  char c[] = "-c";
  char cmd[] = "true";
  char* argv[] = {sh, c, cmd, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnShTrue)->Unit(benchmark::kMicrosecond);

void BM_ShellCommandTrue(benchmark::State& state) {
  const Context ctx = Context::Background();
  const commandEnvSource source{Environ(), LookupEnv, nullptr};
  for (auto _ : state) {
    auto cmd = shellCmd(ctx, "true", buildCommandEnv(ctx, "/tmp", source));
    prepareShellCommand(*cmd);
    cmd->Cmd().SetDir("/tmp");
    if (cmd->Start() || cmd->Wait()) state.SkipWithError("run");
  }
}
BENCHMARK(BM_ShellCommandTrue)->Unit(benchmark::kMicrosecond);

void BM_SyntaxPreCheckTrue(benchmark::State& state) {
  const Context ctx = Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(execShellSyntaxError(ctx, "true", false));
}
BENCHMARK(BM_SyntaxPreCheckTrue)->Unit(benchmark::kMicrosecond);

void BM_DecodeUTF8Output(benchmark::State& state) {
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += "line of output \xE2\x82\xAC with a euro sign\n";
  for (auto _ : state) {
    execOutputStreamDecoder decoder;
    // Odd-sized pieces, so characters are cut between calls.
    for (size_t off = 0; off < chunk.size(); off += 4093) {
      benchmark::DoNotOptimize(decoder.Decode(std::string_view(chunk).substr(off, 4093), false));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_DecodeUTF8Output);

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
