// MCP results and routing in memory: rendering and digesting a 1 MiB text result, projecting a
// result with a 10 MiB image for the model (time and resident peak), the manager's dispatch of a
// model-facing name among 100 servers of 50 tools each (beside the bare client call), and
// naming 10,000 tools.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent/services/mcp_result.h"
#include "base/file.h"
#include "mcp/manager.h"
#include "mcp/naming.h"
#include "mcp/render.h"

namespace quelt::mcp {
namespace {

// Looks for the field name followed by a colon and parses what comes after it. stoll skips the
// leading blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. An unreadable file or an
// absent field gives 0.
int64_t StatusKiB(const std::string& field) {
  const std::string status = ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::stoll(status.substr(at + field.size() + 1));
}

// Writing 5 to clear_refs makes the kernel lower VmHWM to the current resident size, so a later
// VmHWM reading covers only what ran since this call. If the file can't be opened, the old peak
// stays.
void ResetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Whole lines are appended until the text is at least as long as asked; the resize then cuts the
// overshoot, so the block holds exactly the requested number of bytes.
CallToolResult TextResult(size_t bytes) {
  CallToolResult r;
  ContentBlock b;
  b.Type = "text";
  std::string line = "The quick brown fox jumps over the lazy dog, line of a long tool result.\n";
  while (b.Text.size() < bytes) b.Text += line;
  b.Text.resize(bytes);
  r.Content.push_back(std::move(b));
  return r;
}

void BM_RenderAndDigest1MiB(benchmark::State& state) {
  // Built once, before the loop, so the clock covers rendering and digesting but not making the
  // text.
  const CallToolResult r = TextResult(1 << 20);
  for (auto _ : state) {
    std::string text = RenderForModel(r);
    std::string digest = resultDigest(r);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_RenderAndDigest1MiB)->Unit(benchmark::kMillisecond);

// Time of the projection, and its resident peak beside the image's size (goal: under 3x).
void BM_ProjectImage10MiB(benchmark::State& state) {
  const size_t size = 10u << 20;
  CallToolResult r;
  ContentBlock b;
  b.Type = "image";
  b.MIMEType = "image/png";
  b.Data.resize(size);
  // The product is taken before the shift, and the cast keeps the low 8 bits of what is left: i =
  // 1 gives 324027 after the shift, stored as 187. The bytes therefore vary instead of forming one
  // constant run.
  for (size_t i = 0; i < size; ++i) b.Data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  r.Content.push_back(std::move(b));
  double peak_ratio = 0;
  for (auto _ : state) {
    // The peak is reset before the baseline is read, so the growth below belongs to this iteration
    // and not to building the image or to an earlier round.
    ResetPeak();
    const int64_t before = StatusKiB("VmRSS");
    {
      // The inner scope frees the projected result before the next iteration takes its baseline.
      // The peak read after it still counts that memory, since VmHWM does not fall when memory is
      // released.
      tools::Result out = agent::projectMCPToolResult(r);
      benchmark::DoNotOptimize(out);
    }
    const int64_t growth = StatusKiB("VmHWM") - before;
    // The growth is in KiB and the size in bytes, hence the 1024: a growth of 20480 KiB over the
    // 10485760-byte image gives 2.0. The worst iteration is the one reported.
    peak_ratio = std::max(peak_ratio, static_cast<double>(growth) * 1024 / size);
  }
  state.counters["peak_over_image"] = peak_ratio;
}
BENCHMARK(BM_ProjectImage10MiB)->Unit(benchmark::kMillisecond);

// A connected server that answers every call at once with a short text.
class InstantClient final : public ContextClient {
 public:
  explicit InstantClient(std::vector<ToolDef> tools) : tools_(std::move(tools)) {
    ContentBlock b;
    b.Type = "text";
    b.Text = "ok";
    result_.Content.push_back(b);
  }
  Result<CallToolResult> CallTool(const Context&, std::string_view, std::string_view) override {
    // Returns a copy of one prepared result and ignores tool name and arguments, so the bare call
    // costs little more than that copy.
    return result_;
  }
  Error Close() override { return Error(); }
  Error Connect() override { return Error(); }
  Result<std::vector<ToolDef>> ListTools() override { return tools_; }
  Error ConnectContext(const Context&) override { return Error(); }
  Result<std::vector<ToolDef>> ListToolsContext(const Context&) override { return tools_; }
  void SetLifetime(Context) override {}

 private:
  std::vector<ToolDef> tools_;
  CallToolResult result_;
};

// The names run from tool_0 to tool_49 and are the same for each server that lists them, so only
// the server part of a model-facing name tells two equal tools apart.
std::vector<ToolDef> FiftyTools() {
  std::vector<ToolDef> tools;
  for (int t = 0; t < 50; ++t) {
    ToolDef d;
    d.Name = "tool_" + std::to_string(t);
    d.InputSchema = json::RawMessage(R"({"type":"object"})");
    tools.push_back(d);
  }
  return tools;
}

// range(0) == 1: through the manager; 0: the bare client call the manager makes.
void BM_DispatchAmong5000Tools(benchmark::State& state) {
  const bool via_manager = state.range(0) == 1;
  // One client object stands behind all 100 servers; its 50 tools listed 100 times make the 5000.
  auto client = std::make_shared<InstantClient>(FiftyTools());
  auto m = NewManagerWithEnv({}, nullptr);
  // Set before the first AddServer, so the servers added below get the shared client and the
  // command "unused" need not exist.
  m->SetClientFactoryForTesting(
      [client](const ServerConfig&) -> Result<std::shared_ptr<ContextClient>> {
        return std::shared_ptr<ContextClient>(client);
      });
  for (int s = 0; s < 100; ++s) {
    ServerConfig c;
    c.Type = "stdio";
    c.Command = "unused";
    if (Error err = m->AddServer("server-" + std::to_string(s), c)) {
      return state.SkipWithError(err.Message().c_str());
    }
  }
  std::vector<std::string> names;
  for (int i = 0; i < 97; ++i) {
    // Since 37 shares no factor with 100, the 97 names fall on 97 different servers, in scattered
    // order: i = 3 gives server-11 with tool_39. Both numbers must stay within the servers and
    // tools set up above, or the manager would be asked for a name it does not have.
    names.push_back(prefixToolName("server-" + std::to_string(i * 37 % 100),
                                   "tool_" + std::to_string(i * 13 % 50)));
  }
  const std::string args = R"({"path":"/tmp/x","limit":10})";
  size_t i = 0;
  for (auto _ : state) {
    // Picked in both modes, so the cost of stepping through the names cancels out when the two
    // results are compared.
    const std::string& name = names[i++ % names.size()];
    if (via_manager) {
      auto r = m->CallToolTyped(Background(), name, args);
      if (!r.ok()) return state.SkipWithError(r.err().Message().c_str());
      benchmark::DoNotOptimize(r);
    } else {
      // The fixed name is enough here because the client does not look at it.
      auto r = client->CallTool(Background(), "tool_7", args);
      benchmark::DoNotOptimize(r);
    }
  }
  m->Close();
}
BENCHMARK(BM_DispatchAmong5000Tools)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

// range(0) == 1: every name too long for the plain form, so each gets its digest alias.
void BM_PrefixToolName10000(benchmark::State& state) {
  const bool aliased = state.range(0) == 1;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 10000; ++i) {
    // Gives 100 servers with 100 tools each and no pair twice: i = 1234 becomes server-12 and
    // tool_34.
    std::string server = "server-" + std::to_string(i / 100);
    std::string tool = "tool_" + std::to_string(i % 100);
    if (aliased) tool += std::string(60, 'x');
    pairs.emplace_back(server, tool);
  }
  for (auto _ : state) {
    // One iteration names all 10000 pairs, so a result of 1 ms means 100 ns a name.
    for (const auto& [server, tool] : pairs) benchmark::DoNotOptimize(prefixToolName(server, tool));
  }
}
BENCHMARK(BM_PrefixToolName10000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::mcp

BENCHMARK_MAIN();
