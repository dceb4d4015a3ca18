// A goal turn of the optimised program: `quelt exec` against the scripted fake model on loopback,
// whose first answer creates a goal with a budget no run reaches, whose next 50 answers each call
// `list_dir` on a folder of its own with a usage record (so each is charged to the goal), and whose
// last answer is the final text. NoGoal is the same run with `list_dir` in place of `create_goal`:
// the difference of the two wall times is what the accounting of the 50 charges costs the turn
// (accounting_share, against the goal run's wall time). The in-process cost of one charge is
// goal_accounting_bench. Figures only; nothing here gates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "exec_child.h"
#include "testutil/fake_openai.h"

namespace quelt {
namespace {

using benchexec::Ms;
using benchexec::RunExec;
using benchexec::SteadyClock;
using testutil::OpenAIStream;

constexpr int kCalls = 50;

void queueTurn(testutil::FakeOpenAI& fake, bool goal) {
  if (goal) {
    fake.Enqueue(OpenAIStream()
                     .ToolCall(0, "call_goal", "create_goal",
                               R"({"objective":"Survey the workspace.","token_budget":1000000000})")
                     .Finish("tool_calls")
                     .Usage(600, 20)
                     .Done());
  } else {
    fake.Enqueue(OpenAIStream()
                     .ToolCall(0, "call_goal", "list_dir", R"({"path":"."})")
                     .Finish("tool_calls")
                     .Usage(600, 20)
                     .Done());
  }
  for (int i = 0; i < kCalls; ++i) {
    fake.Enqueue(OpenAIStream()
                     .ToolCall(0, "call_" + std::to_string(i), "list_dir",
                               R"({"path":"d)" + std::to_string(i) + R"("})")
                     .Finish("tool_calls")
                     .Usage(600, 20)
                     .Done());
  }
  fake.Enqueue(OpenAIStream().Content("Surveyed.").Finish("stop").Usage(600, 5).Done());
}

double goalWallMs = 0;

void turn(benchmark::State& state, bool goal) {
  auto fake = testutil::NewFakeOpenAI();
  if (!fake.ok()) return state.SkipWithError("fake model server failed to start");
  double sum = 0;
  size_t requests = 0;
  for (auto _ : state) {
    const size_t before = (*fake)->Requests().size();
    queueTurn(**fake, goal);
    auto t0 = SteadyClock::now();  // the workspace set-up is in both runs alike
    std::string err = RunExec(**fake, "survey the workspace", [](const std::string& ws) {
      // Every listing sees something new, so the turn never looks like it is going round.
      for (int i = 0; i < kCalls; ++i) {
        const std::string dir = ws + "/d" + std::to_string(i);
        MkdirAll(dir, 0755).IgnoreError();
        WriteFile(dir + "/file_" + std::to_string(i) + ".txt", "x\n", 0644).IgnoreError();
      }
    });
    const double ms = Ms(SteadyClock::now() - t0);
    if (!err.empty()) return state.SkipWithError(err.c_str());
    requests = (*fake)->Requests().size() - before;
    // A goal run asks the model once more after its final answer, which the fake refuses (no
    // answer queued): model_requests shows it, and its cost is in the goal run's wall time.
    if (requests < kCalls + 2) return state.SkipWithError("the turn ended before its 50 calls");
    state.SetIterationTime(ms / 1000);
    sum += ms;
  }
  const double mean = sum / static_cast<double>(state.iterations());
  state.counters["model_requests"] = static_cast<double>(requests);
  if (goal) {
    goalWallMs = mean;
  } else if (goalWallMs > 0) {
    state.counters["accounting_share"] = (goalWallMs - mean) / goalWallMs;
  }
}

void GoalTurn(benchmark::State& state) { turn(state, true); }
void NoGoalTurn(benchmark::State& state) { turn(state, false); }
BENCHMARK(GoalTurn)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(NoGoalTurn)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt

BENCHMARK_MAIN();
