// Overhead of the tool execution chain: from Registry::Execute to a trivial handler and back,
// with no approval needed (the read-only task constraint, the permission check, the sandbox
// boundary and the file-change attribution all run; nothing asks the user).
#include <benchmark/benchmark.h>

#include <string>

#include "tools/registry.h"

namespace quelt::tools {
namespace {

std::shared_ptr<Registry> BenchRegistry() {
  auto r = NewRegistry("", "/work", {WithoutHostPersistence()});
  const json::RawMessage schema(
      R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
  ToolFunc noop = [](const Context&, const ToolArguments&) { return TextResult{"ok", Error()}; };
  // A table of the size an agent has, so lookups are not trivially short.
  for (int i = 0; i < 60; ++i) r->Register("tool_" + std::to_string(i), "a tool", schema, noop);
  r->Module(CoreModule).RegisterReadOnly("noop", "does nothing", schema, noop);
  r->Module(CoreModule).Register("write_noop", "does nothing either", schema, noop);
  return r;
}

void BM_ExecuteReadOnlyTool(benchmark::State& state) {
  auto r = BenchRegistry();
  r->SetMode("confirm");
  const Context ctx = WithSessionWorkspace(WithToolCallID(Background(), "call_1"), "/work");
  for (auto _ : state) {
    TextResult out = r->Execute(ctx, "noop", R"({"path":"a.txt"})");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExecuteReadOnlyTool);

void BM_ExecuteWritingToolInFullMode(benchmark::State& state) {
  auto r = BenchRegistry();
  const Context ctx = WithSessionWorkspace(WithToolCallID(Background(), "call_1"), "/work");
  for (auto _ : state) {
    TextResult out = r->Execute(ctx, "write_noop", R"({"path":"a.txt"})");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExecuteWritingToolInFullMode);

void BM_PrepareAndRunTyped(benchmark::State& state) {
  auto r = BenchRegistry();
  const Context ctx = WithToolCallID(Background(), "call_1");
  for (auto _ : state) {
    PreparedTypedExecution prepared = r->PrepareTypedExecution(ctx, "noop", R"({"path":"a"})");
    TypedResult out = prepared.run(ctx);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PrepareAndRunTyped);

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
