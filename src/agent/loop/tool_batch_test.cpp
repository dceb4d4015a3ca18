/*
 * These tests run batches of tool calls through executeToolBatch with scripted execute and record
 * functions, and check grouping, run order, the thread that records, and what a failed record
 * leaves behind. Single calls then go through executeToolCall to check refusals, time-outs and the
 * cap on live output. The fixture gives each test a new workspace and a real registry, so path
 * conflicts are judged on actual paths. Order is proven by named events in a shared, locked trace
 * rather than by sleeping. The remaining tests cover which calls count as background polls and how
 * approval batches get their ids and manifests.
 */
#include "agent/loop/tool_batch.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "agent/events/events.h"
#include "agent/loop/loop_approval_batch.h"
#include "agent/loop/loop_config.h"
#include "agent/loop/tool_call_run.h"
#include "base/chan.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "protocol/protocol.h"
#include "protocol/turn_events.h"
#include "tools/context_values.h"
#include "tools/file_read_guard.h"
#include "tools/registry.h"
#include "tools/test_tools.h"

namespace quelt::agent {
namespace {

// Without an id the call is named after its tool, so two calls of the same tool share an id; tests
// that tell calls apart pass their own. The id is built before the name is moved into the call.
provider::ToolCall Call(std::string name, std::string args = "{}", std::string id = "") {
  if (id.empty()) id = "call_" + name;
  return provider::ToolCall{id, "function", {std::move(name), std::move(args)}};
}

// A real registry with the built-in workspace tools on a temporary workspace.
class ToolBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = *MkdirTemp("", "tool-batch-test-*");
    char buf[PATH_MAX];
    // Resolves symbolic links in the temporary path first, so that every path built from root_ is
    // already in its resolved form.
    ASSERT_NE(::realpath(dir.c_str(), buf), nullptr);
    root_ = buf;
    // An Error converts to true on failure, hence ASSERT_FALSE. The workspace directory has to
    // exist before notes.txt can be written into it.
    ASSERT_FALSE(Mkdir(W("")));
    ASSERT_FALSE(Mkdir(filepath::Join(root_, "home")));
    ASSERT_FALSE(WriteFile(W("notes.txt"), "first line\n"));
    cfg_.Registry = tools::NewRegistry(
        filepath::Join(root_, "home"), W(""),
        {tools::WithoutHostPersistence(),
         tools::WithFileReadGuard(std::make_shared<tools::fileReadGuard>("off"))});
  }
  // A failed clean-up is ignored so that it cannot turn a passing test into a failing one.
  void TearDown() override { RemoveAll(root_).IgnoreError(); }

  std::string W(std::string_view rel) const { return filepath::Join(root_, "ws", rel); }

  // Parent of the "ws" workspace and the "home" directory; W builds on it, so it must be set
  // before W is first called.
  std::string root_;
  LoopConfig cfg_;
};

// Groups are half-open ranges. In the first case the reads at 0 and 1 give {0, 2}, task_write at 2
// gives {2, 3} and the last read gives {3, 4}. "exec" does not split a batch, and an empty batch
// has no groups.
TEST(ToolBatchGroupsTest, ToolsThatRunAloneSplitTheBatch) {
  struct Case {
    std::vector<std::string> tools;
    std::vector<std::pair<size_t, size_t>> groups;
  };
  const std::vector<Case> cases = {
      {{"read_file", "read_file", "task_write", "read_file"}, {{0, 2}, {2, 3}, {3, 4}}},
      {{"task_write", "request_cloud_computer_upgrade"}, {{0, 1}, {1, 2}}},
      {{"exec", "read_file", "write_file"}, {{0, 3}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<provider::ToolCall> calls;
    for (const std::string& t : c.tools) calls.push_back(Call(t));
    std::vector<std::pair<size_t, size_t>> got;
    for (const ToolBatchGroup& g : toolBatchGroups(calls)) got.emplace_back(g.begin, g.end);
    // The tool count is printed on failure to tell the cases apart.
    EXPECT_EQ(got, c.groups) << c.tools.size();
  }
}

TEST_F(ToolBatchTest, ConflictingFileMutationTargets) {
  // The absolute spelling of the file that other calls name as "notes.txt"; both must resolve to
  // one target for the conflict to be seen.
  const std::string same_abs = R"({"path":")" + W("notes.txt") + R"("})";
  struct Case {
    const char* name;
    std::vector<provider::ToolCall> calls;
    bool sequential;
  };
  // Two file-changing calls are needed for a conflict between paths, so one edit among reads stays
  // concurrent. "exec" matters only next to a file-changing call: three calls with two execs and a
  // read may overlap, while exec with a single write may not. A blank path or broken JSON leaves
  // the target unknown, which counts as a conflict.
  const std::vector<Case> cases = {
      {"reads only", {Call("read_file"), Call("read_file")}, false},
      {"same file by two spellings",
       {Call("edit_file", R"({"path":"notes.txt"})"), Call("edit_file", same_abs)},
       true},
      {"different files",
       {Call("edit_file", R"({"path":"notes.txt"})"), Call("write_file", R"({"path":"b.txt"})")},
       false},
      {"one edit among reads",
       {Call("read_file"), Call("edit_file", R"({"path":"notes.txt"})"), Call("read_file")},
       false},
      {"exec with one write", {Call("exec"), Call("write_file", R"({"path":"b.txt"})")}, true},
      {"execs alone", {Call("exec"), Call("exec"), Call("read_file")}, false},
      {"two patches", {Call("apply_patch"), Call("apply_patch")}, true},
      {"a write without path",
       {Call("write_file", R"({"path":"a.txt"})"), Call("write_file", R"({"path":"  "})")},
       true},
      {"unreadable arguments",
       {Call("write_file", R"({"path":"a.txt"})"), Call("write_file", "{not json")},
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(containsConflictingFileMutationTargets(Background(), &cfg_, c.calls), c.sequential)
        << c.name;
  }
  // Without a configuration two different writes cannot be told apart.
  std::vector<provider::ToolCall> two = {Call("write_file", R"({"path":"a.txt"})"),
                                         Call("write_file", R"({"path":"b.txt"})")};
  EXPECT_TRUE(containsConflictingFileMutationTargets(Background(), nullptr, two));
}

// Records which call started and ended when, and lets calls wait for each other.
struct Trace {
  // Guards `events`, which the calls of a concurrent group append to from their own tasks.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  // Has no lock: it is written only by the record function, which runs on the batch's task, and
  // read after the batch has returned.
  std::vector<size_t> recorded;

  // Wakes all waiters, because several calls may be waiting for different events and each has to
  // check its own.
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits until the event happened; false after a generous safety limit, so a wrong schedule
  // fails instead of hanging.
  bool WaitFor(const std::string& e) {
    std::unique_lock lock(mu);
    // The predicate is tested before the first sleep, so an event added before the wait began is
    // found at once and no wake-up can be missed.
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  // Index of the first event with this text, or events.size() when it never happened; tests use
  // that value to show that a call did not start.
  size_t Pos(const std::string& e) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), e) - events.begin();
  }
};

TEST_F(ToolBatchTest, GroupsRunConcurrentlyAndRecordOnTheBatchTask) {
  std::vector<provider::ToolCall> calls = {
      Call("read_file", "{}", "a"), Call("read_file", "{}", "b"), Call("task_write", "{}", "c"),
      Call("read_file", "{}", "d")};
  Trace trace;
  // executeToolBatch is called from this thread, so each record call has to see the same thread
  // id.
  const std::thread::id batch_thread = std::this_thread::get_id();
  bool recorded_elsewhere = false;
  ToolBatchExecuteFunc<toolCallResult> execute = [&](const Context&, size_t i,
                                                     const provider::ToolCall& call) {
    trace.Add("start " + call.ID);
    // "a" finishes only once "b" runs beside it: a sequential group would never get there.
    if (call.ID == "a") {
      EXPECT_TRUE(trace.WaitFor("start b"));
    }
    trace.Add("end " + call.ID);
    // The text carries the call's index, so the check on the results proves call order even when
    // "b" finishes before "a".
    return toolCallResult{.toolCallID = call.ID, .result = "r" + std::to_string(i)};
  };
  ToolBatchRecordFunc<toolCallResult> record = [&](size_t i, const toolCallResult&) {
    if (std::this_thread::get_id() != batch_thread) recorded_elsewhere = true;
    trace.recorded.push_back(i);
    return Error();
  };
  auto [results, err] = executeToolBatch(Background(), &cfg_, calls, execute, record);
  ASSERT_FALSE(err);
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(results[i].result, "r" + std::to_string(i));
  EXPECT_FALSE(recorded_elsewhere);
  EXPECT_EQ(trace.recorded.size(), 4u);
  // task_write starts after both reads ended; the last read after task_write ended.
  EXPECT_GT(trace.Pos("start c"), trace.Pos("end a"));
  EXPECT_GT(trace.Pos("start c"), trace.Pos("end b"));
  EXPECT_GT(trace.Pos("start d"), trace.Pos("end c"));
}

// "notes.txt" and "./notes.txt" name one file, so the two calls form a sequential group. The
// execute function writes nothing; the arguments alone decide the schedule.
TEST_F(ToolBatchTest, SameFileWritesRunOneAfterAnother) {
  std::vector<provider::ToolCall> calls = {
      Call("write_file", R"({"path":"notes.txt","content":"one"})", "a"),
      Call("write_file", R"({"path":"./notes.txt","content":"two"})", "b")};
  Trace trace;
  ToolBatchExecuteFunc<toolCallResult> execute = [&](const Context&, size_t,
                                                     const provider::ToolCall& call) {
    trace.Add("start " + call.ID);
    trace.Add("end " + call.ID);
    return toolCallResult{.toolCallID = call.ID};
  };
  // The empty record function is skipped by the batch, which also covers running without a
  // recorder.
  auto [results, err] = executeToolBatch<toolCallResult>(Background(), &cfg_, calls, execute, {});
  ASSERT_FALSE(err);
  // Concurrent calls could interleave as "start a", "start b"; exactly this order shows that "b"
  // waited for "a" to end.
  EXPECT_EQ(trace.events, (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
}

// The chain is fixed by waits: "a" is recorded, then "b", whose record fails and cancels the
// batch, then "c", which returns only on that cancellation and is still recorded. "d" is in the
// next group and must never start.
TEST_F(ToolBatchTest, RecordFailureInConcurrentGroupRecordsTheRestAndStops) {
  // Calls finish in call order: each waits until the one before was recorded.
  std::vector<provider::ToolCall> calls = {
      Call("read_file", "{}", "a"), Call("read_file", "{}", "b"), Call("read_file", "{}", "c"),
      Call("task_write", "{}", "d")};
  Trace trace;
  const Error save_failed = NewError("save failed");
  ToolBatchExecuteFunc<toolCallResult> execute = [&](const Context& ctx, size_t i,
                                                     const provider::ToolCall& call) {
    trace.Add("start " + call.ID);
    // The first call has nothing to wait for, and i - 1 would wrap around for index 0.
    if (i > 0) {
      EXPECT_TRUE(trace.WaitFor("recorded " + std::to_string(i - 1)));
    }
    // The failed record cancels what still runs.
    if (call.ID == "c") {
      // "recorded 1" is added before the record function returns its error, so passing the wait
      // above does not yet mean that the batch is cancelled; "c" has to wait for the context as
      // well.
      EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(20)));
    }
    return toolCallResult{.toolCallID = call.ID};
  };
  ToolBatchRecordFunc<toolCallResult> record = [&](size_t i, const toolCallResult&) {
    trace.Add("recorded " + std::to_string(i));
    return i == 1 ? save_failed : Error();
  };
  auto [results, err] = executeToolBatch(Background(), &cfg_, calls, execute, record);
  EXPECT_EQ(err, save_failed);
  // A position below the event count means that the event happened; equal to the count, as for
  // "start d" next, means that it did not.
  EXPECT_LT(trace.Pos("recorded 2"), trace.events.size());
  EXPECT_EQ(trace.Pos("start d"), trace.events.size());
  EXPECT_EQ(results[2].toolCallID, "c");
  // The entry for "d" exists, since the result list is sized for all calls up front, but it keeps
  // its default value.
  EXPECT_EQ(results[3].toolCallID, "");
}

// Both edits target one file, so they run in sequence, and the failed record of the first returns
// from the batch before the second is executed.
TEST_F(ToolBatchTest, RecordFailureInSequentialGroupStopsAtOnce) {
  std::vector<provider::ToolCall> calls = {Call("edit_file", R"({"path":"notes.txt"})", "a"),
                                           Call("edit_file", R"({"path":"notes.txt"})", "b")};
  // A plain int is enough, because a sequential group executes its calls on the batch's own task.
  int executed = 0;
  ToolBatchExecuteFunc<toolCallResult> execute = [&](const Context&, size_t,
                                                     const provider::ToolCall& call) {
    ++executed;
    return toolCallResult{.toolCallID = call.ID};
  };
  ToolBatchRecordFunc<toolCallResult> record = [](size_t, const toolCallResult&) {
    return NewError("save failed");
  };
  auto [results, err] = executeToolBatch(Background(), &cfg_, calls, execute, record);
  EXPECT_TRUE(err);
  EXPECT_EQ(executed, 1);
  EXPECT_EQ(results[1].toolCallID, "");
}

// The events a call emitted on its turn queue.
struct Emitted {
  // Declared before `ctx`, whose initializer uses it; members are initialized in declaration
  // order. The buffer holds events until Deltas reads them, since nothing drains the queue while
  // the tool runs.
  Chan<MutableEventPtr> queue{64};
  Context ctx = ContextWithChatEvents(ContextWithOpID(Background(), "op-1"), queue);

  std::vector<std::string> Deltas() {
    std::vector<std::string> out;
    // TryRecv does not wait, so the loop ends once the queue is empty. Events of other kinds are
    // taken out and dropped, and a second call would return only what arrived since.
    while (std::optional<MutableEventPtr> ev = queue.TryRecv()) {
      if (auto* d = dynamic_cast<protocol::EventToolCallOutputDelta*>(ev->get())) {
        out.push_back(d->Delta);
      }
    }
    return out;
  }
};

TEST_F(ToolBatchTest, ExecuteToolCallOutcomes) {
  // Shared with the tool's closure, because the timed-out tool keeps running after executeToolCall
  // has returned and still needs the channel.
  auto blocker = std::make_shared<Chan<char>>(1);
  cfg_.Registry->Register("stuck_tool", "waits", tools::testing::Schema(),
                          [blocker](const Context&, const tools::ToolArguments&) {
                            // Waits on a background context, so neither time-out nor cancellation
                            // ends the tool; the call has to give up on it while it runs.
                            blocker->Recv(Background());
                            return tools::TextResult{"late", Error()};
                          });
  for (std::string name : {"spawn_agent", "request_cloud_computer_upgrade"}) {
    cfg_.Registry->Register(
        name, "deadline probe", tools::testing::Schema(),
        [](const Context& ctx, const tools::ToolArguments&) {
          // Reports whether the context it was given has a deadline. The cases set a one-hour tool
          // time-out, which would show up here if it were applied to these two tools.
          return tools::TextResult{ctx.Deadline() ? "deadline" : "none", Error()};
        });
  }
  tools::testing::CountingTool counted;
  cfg_.Registry->Register("counted", "counts", tools::testing::Schema(), counted.Fn("ran"));
  auto [cancelled, cancel] = WithCancel(Background());
  // Cancelled before the cases run, so the call that uses this context is already cancelled when
  // it starts.
  cancel();

  struct Case {
    const char* name;
    provider::ToolCall call;
    std::function<void(LoopConfig&)> setup;
    Context ctx;
    // Matched against the whole text; "(?s)" lets a dot span line breaks, and "(?s).+" accepts any
    // text that is not empty.
    std::string result;  // a regular expression
    std::string err;     // "" for none
  };
  const std::vector<Case> cases = {
      {"read", Call("read_file", R"({"path":"notes.txt"})"), nullptr, Background(),
       "(?s).*first line.*", ""},
      {"outside workflow scope", Call("write_file", R"({"path":"x.txt","content":"x"})"),
       [](LoopConfig& c) { c.workflowTools = std::set<std::string>{"read_file"}; }, Background(),
       "创建工作流技能未开放工具 write_file", "创建工作流技能未开放工具 write_file"},
      {"cancelled before start", Call("counted"), nullptr, cancelled,
       R"(\[tool counted canceled\])", "context canceled"},
      {"plan mode refuses a write", Call("write_file", R"({"path":"x.txt","content":"x"})"),
       [](LoopConfig& c) { c.PlanMode = true; }, Background(), "(?s).*Plan mode.*", "(?s).+"},
      {"unknown tool", Call("no_such_tool"), nullptr, Background(), "(?s).+", "(?s).+"},
      {"time-out", Call("stuck_tool"),
       [](LoopConfig& c) { c.ToolTimeout = std::chrono::milliseconds(20); }, Background(),
       R"(\[tool stuck_tool timed out after 20ms\])", "tool execution timed out after 20ms"},
      {"spawn_agent has no deadline", Call("spawn_agent"),
       [](LoopConfig& c) { c.ToolTimeout = std::chrono::hours(1); }, Background(), "none", ""},
      {"upgrade has no deadline", Call("request_cloud_computer_upgrade"),
       [](LoopConfig& c) { c.ToolTimeout = std::chrono::hours(1); }, Background(), "none", ""},
  };
  for (const Case& c : cases) {
    // Each case gets a new configuration that shares only the registry, so a scope, mode or
    // time-out set by one case does not reach the next.
    LoopConfig cfg;
    cfg.Registry = cfg_.Registry;
    if (c.setup) c.setup(cfg);
    toolCallResult got = executeToolCall(c.ctx, cfg, c.call);
    EXPECT_EQ(got.toolCallID, c.call.ID) << c.name;
    EXPECT_EQ(got.toolName, c.call.Function.Name) << c.name;
    EXPECT_TRUE(RE2::FullMatch(got.result, c.result)) << c.name << ": " << got.result;
    if (c.err.empty()) {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.Message();
    } else {
      EXPECT_TRUE(RE2::FullMatch(got.err.Message(), c.err)) << c.name << ": " << got.err.Message();
    }
    // Refusals and interruptions are errors, never the tool's own failure flag.
    EXPECT_FALSE(got.isError) << c.name;
  }
  // The cancelled call was refused before its tool function ran, not merely reported as cancelled
  // afterwards.
  EXPECT_EQ(counted.Calls(), 0);
  // Both refused writes name x.txt, so its absence shows that neither reached the disk.
  EXPECT_FALSE(Stat(W("x.txt")).ok());
  // The timed-out tool is still running; let it return.
  blocker->TrySend(1);
}

TEST_F(ToolBatchTest, LiveOutputIsCappedOnACharacterBoundary) {
  // After "hi", 65,534 bytes are left; the piece's two-byte character straddles that cap.
  const std::string big = std::string(65533, 'a') + "\xc3\xa9" + std::string(4465, 'b');
  cfg_.Registry->Register("loud_tool", "streams", tools::testing::Schema(),
                          [&](const Context& ctx, const tools::ToolArguments&) {
                            tools::EmitToolOutput(ctx, "hi");
                            tools::EmitToolOutput(ctx, big);
                            // Comes after the cap was hit, so it must add neither text nor a
                            // second note.
                            tools::EmitToolOutput(ctx, "after");
                            return tools::TextResult{"done", Error()};
                          });
  Emitted emitted;
  toolCallResult got = executeToolCall(emitted.ctx, cfg_, Call("loud_tool", "{}", "c9"));
  EXPECT_EQ(got.result, "done");
  std::vector<std::string> deltas = emitted.Deltas();
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0], "hi");
  // The split character is dropped whole, leaving 65,533 bytes, and the note travels in the same
  // delta as the shortened piece.
  EXPECT_EQ(deltas[1], std::string(65533, 'a') + "\n... [live output truncated]\n");
}

// An empty write sends nothing, and filling the limit exactly sends no note. The first byte beyond
// it brings the note alone, and later writes are silent.
TEST(ToolLiveOutputTest, ExactFillThenNote) {
  std::vector<std::string> sent;
  ToolLiveOutput live([&](std::string_view s) { sent.emplace_back(s); });
  live.write("");
  live.write(std::string(kToolLiveOutputLimit, 'x'));
  live.write("y");
  live.write("z");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), static_cast<size_t>(kToolLiveOutputLimit));
  EXPECT_EQ(sent[1], "\n... [live output truncated]\n");
}

// For "exec" the action alone decides, with or without a task id, and its case matters: "Status"
// is no poll. get_tool_task_result needs a task id that is not blank. Arguments that are not a
// JSON object are not a poll.
TEST(BackgroundPollTest, Calls) {
  struct Case {
    provider::ToolCall call;
    bool exec_poll, poll;
  };
  const std::vector<Case> cases = {
      {Call("exec", R"({"action":"status","task_id":"t1"})"), true, true},
      {Call("exec", R"({"action":"tail"})"), true, true},
      {Call("exec", R"({"action":"Status"})"), false, false},
      {Call("exec", R"({"action":"run"})"), false, false},
      {Call("exec", "not json"), false, false},
      {Call("get_tool_task_result", R"({"task_id":"t1"})"), false, true},
      {Call("get_tool_task_result", R"({"task_id":"  "})"), false, false},
      {Call("get_tool_task_result", "[]"), false, false},
      {Call("read_file", R"({"action":"status"})"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isExecBackgroundPollCall(c.call), c.exec_poll) << c.call.Function.Arguments;
    EXPECT_EQ(isBackgroundPollCall(c.call), c.poll) << c.call.Function.Arguments;
  }
}

TEST_F(ToolBatchTest, ApprovalBatchManifestAndScope) {
  // In this mode the write needs approval while the read does not, which is the difference the two
  // manifests below are checked for.
  cfg_.Registry->SetMode("confirm");
  auto scope = std::make_shared<subagentApprovalScope>();
  Context ctx = contextWithSubagentApprovalScope(ContextWithOpID(Background(), "op-7"), scope);

  tools::ApprovalBatchContext reads =
      newApprovalBatchContext(ctx, cfg_, {Call("read_file", R"({"path":"notes.txt"})", "r1")});
  EXPECT_TRUE(RE2::FullMatch(reads.BatchID, "approval_batch_[0-9a-f]{32}")) << reads.BatchID;
  EXPECT_EQ(reads.OpID, "op-7");
  ASSERT_EQ(reads.ToolCalls.size(), 1u);
  EXPECT_FALSE(reads.ToolCalls[0].ApprovalRequired);
  // A batch in which no call needs approval is not entered in the scope.
  EXPECT_TRUE(scope->batchIDs().empty());

  tools::ApprovalBatchContext writes =
      newApprovalBatchContext(ctx, cfg_,
                              {Call("read_file", R"({"path":"notes.txt"})", "r1"),
                               Call("write_file", R"({"path":"b.txt","content":"x"})", "w1")});
  ASSERT_EQ(writes.ToolCalls.size(), 2u);
  EXPECT_EQ(writes.ToolCalls[1],
            (tools::ApprovalBatchToolCall{"w1", "write_file", R"({"path":"b.txt","content":"x"})",
                                          true}));
  // Only the batch with the write was added; its read does not prevent that.
  EXPECT_EQ(scope->batchIDs(), std::vector<std::string>{writes.BatchID});
  EXPECT_NE(writes.BatchID, reads.BatchID);

  tools::ApprovalBatchContext outside =
      newApprovalBatchContext(Background(), cfg_, {Call("ask_user", "{}", "q1")});
  EXPECT_EQ(outside.OpID, "");
  // The background context carries neither an operation id nor the scope, so the id is empty and
  // the scope still holds one batch.
  EXPECT_EQ(scope->batchIDs().size(), 1u);
}

TEST(ApprovalBatchIDTest, FallsBackToClockAndCounter) {
  RandomReader previous =
      SetRandomReaderForTesting([](char*, size_t) { return NewError("no entropy"); });
  const std::string a = newApprovalBatchID();
  const std::string b = newApprovalBatchID();
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // failing reader in place for later tests.
  SetRandomReaderForTesting(previous);
  uint64_t na = 0, nb = 0;
  ASSERT_TRUE(RE2::FullMatch(a, "approval_batch_[0-9]+_([0-9]+)", &na)) << a;
  ASSERT_TRUE(RE2::FullMatch(b, "approval_batch_[0-9]+_([0-9]+)", &nb)) << b;
  // Compares the difference only, so the test does not depend on where the counter stands when it
  // starts.
  EXPECT_EQ(nb, na + 1);
}

}  // namespace
}  // namespace quelt::agent
