/*
 * Drives the exec handler with JSON arguments and checks the reply text, the error and what is
 * left on disk in a temporary workspace. ExecFixture supplies the home, the registry and the
 * handler call, and table cases build a fixture of their own, so a file or an approval count from
 * one case can't reach the next. Everything else travels in the Context: session ID, background
 * owner, read-only constraint, live output callback and sandbox workspace. Local tests run real
 * shell commands, while sandbox tests put a fake workspace in the context and look at what it
 * received. Tests of local background tasks use BackgroundFixture, which stops the tasks when it
 * is destroyed.
 */
#include "tools/exec_tool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "testutil/temp_home.h"
#include "tools/background_tasks.h"
#include "tools/exec_syntax.h"
#include "tools/registry.h"
#include "tools/sandbox_background.h"
#include "tools/sandbox_background_fake.h"
#include "tools/task_execution_constraint.h"
#include "tools/test_tools.h"
#include "tools/tool_output.h"

namespace quelt::tools {
namespace {

// A temporary home (the system root) and workspace, a registry over them, and the exec handler.
struct ExecFixture {
  // Member order matters: workspace is computed from home, so home has to be initialized first. It
  // is also destroyed last, after the fixture has let go of its registry.
  std::unique_ptr<testutil::TempHome> home = *testutil::NewTempHome();
  std::string workspace = home->Join("work");
  std::shared_ptr<Registry> r;
  // Shared with the approval callback, so the callback keeps a valid counter however long the
  // registry holds it.
  std::shared_ptr<std::atomic<int>> approvals = std::make_shared<std::atomic<int>>(0);

  ExecFixture() {
    EXPECT_FALSE(MkdirAll(workspace, 0700));
    // BackgroundFixture replaces this registry with one built without the WithoutHostPersistence
    // option, so tests that start managed local tasks have to use that fixture.
    r = NewRegistry(home->Path(), workspace, {WithoutHostPersistence()});
  }
  // Counts the question whatever the answer is, so a test can tell "asked and refused" from "never
  // asked". Not calling Approve at all is a third state, with no callback installed, and
  // PermissionModes covers it.
  void Approve(bool answer) {
    r->SetApprovalFn(
        [count = approvals, answer](const Context&, std::string_view name, std::string_view) {
          EXPECT_EQ(name, "exec");
          count->fetch_add(1);
          return answer;
        });
  }
  // Calls the handler directly and not through Registry::Execute, so only the checks made by the
  // tool itself apply. The fixed call ID "call_1" also names the spill file that the long output
  // test expects. The handler holds the registry weakly; the fixture's r keeps it alive during the
  // call.
  TextResult Run(std::string_view args, const Context& ctx = Background()) const {
    return execHandler(r)(WithToolCallID(ctx, "call_1"), ToolArguments(std::string(args)));
  }
};

// The result text with its wall time line taken out, which varies from run to run.
std::string WithoutWallTime(std::string text) {
  // Cuts from the label up to and including its newline. In "a\nWall time: 1\nb" the label is at 2
  // and the newline at 14, so 13 characters go and "a\nb" is left. Text without the label comes
  // back unchanged, so callers can pass successful replies too.
  const size_t at = text.find("Wall time: ");
  if (at == std::string::npos) return text;
  text.erase(at, text.find('\n', at) + 1 - at);
  return text;
}

TEST(ExecTool, RegisteredInTheWorkspaceModule) {
  ExecFixture f;
  std::shared_ptr<const registeredTool> entry = f.r->toolSnapshot("exec");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->options.module.name, "workspace");
  // ReadOnly holds although exec can run commands that write: the tool asks for approval itself,
  // and ThroughTheRegistryConfirmModeAsksOnce relies on there being no second question.
  EXPECT_TRUE(entry->options.ReadOnly);
  EXPECT_TRUE(entry->options.RequiresSandbox);
  EXPECT_FALSE(entry->options.Deferred);
  EXPECT_EQ(entry->def.Function.Description, execDescription());
  // rfind with start position 0 can only match at the beginning, so comparing its result with 0 is
  // a prefix test. The same idiom is used in the tests below.
  EXPECT_EQ(execDescription().rfind("Execute a shell command and return its output. ", 0), 0u);
  EXPECT_NE(execDescription().find("The launch output is not download completion.\n\n"
                                   "Validation: "),
            std::string::npos);
  const json::Value schema = json::Value::parse(execParametersSchema());
  EXPECT_EQ(schema["type"], "object");
  // The schema can't require command, because status, tail, send and stop work without one. The
  // handler refuses an empty command of a run itself.
  EXPECT_FALSE(schema.contains("required"));
  std::vector<std::string> properties;
  for (const auto& [name, value] : schema["properties"].items()) properties.push_back(name);
  // The names are compared in alphabetical order. The handler also accepts timeout, in seconds,
  // but the schema offers only timeout_ms, so a new parameter has to be added here only if the
  // model is to see it.
  EXPECT_EQ(properties, (std::vector<std::string>{"action", "background", "command", "environment",
                                                  "expected_inputs", "expected_outputs", "input",
                                                  "max_runtime_minutes", "task_id", "timeout_ms"}));
  EXPECT_EQ(schema["properties"]["timeout_ms"]["minimum"], 0);
  // 1440 minutes is one day. The schema only states this bound; the handler also lowers larger
  // values to it, as the sandbox background test shows with 5000.
  EXPECT_EQ(schema["properties"]["max_runtime_minutes"]["maximum"], 1440);
  EXPECT_EQ(schema["properties"]["action"]["description"],
            "run a command, or inspect / drive a background task. Default: run. Use send to write "
            "to a background task's stdin (append \\n for a line).");
}

TEST(ExecTool, ForegroundRunsInTheWorkspaceWithItsOutput) {
  ExecFixture f;
  TextResult out = f.Run(R"({"command":"pwd; echo err >&2"})");
  EXPECT_FALSE(out.err) << out.err.Message();
  // A successful run returns the bare output with no exit code or wall time header, and stderr is
  // part of it.
  EXPECT_EQ(out.text, f.workspace + "\nerr\n");
  // The capture is gone once the call answered.
  quelt::Result<std::vector<DirEntry>> left = ReadDir(f.home->Join("tool-outputs/_nosession"));
  // Both outcomes are fine: the folder for calls without a session ID may not exist, or it may
  // exist and be empty.
  EXPECT_TRUE(!left.ok() || left->empty());
}

TEST(ExecTool, ActionOfRunInBlanksIsARun) {
  ExecFixture f;
  // Blanks around the action are trimmed, but its case counts: "RUN" is refused in
  // ActionsGoToTheBackgroundTasks.
  TextResult out = f.Run(R"({"action":"  run ","command":"echo ok"})");
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.text, "ok\n");
}

TEST(ExecTool, FailedCommandReportsExitCodeAndReason) {
  ExecFixture f;
  TextResult out = f.Run(R"({"command":"echo partial; exit 3"})");
  // A failing command fills both halves of the result: err carries the reason, and text still
  // carries the output printed before the exit.
  EXPECT_EQ(out.err.Message(), "exit status 3");
  EXPECT_EQ(WithoutWallTime(out.text), "Exit code: 3\nReason: exit status 3\nOutput:\npartial\n");
  EXPECT_NE(out.text.find("\nWall time: "), std::string::npos);
}

// timeout_ms wins over timeout: with 5 seconds and 200 ms given, the run ends after 200 ms. The
// two quick cases sit exactly on the 10-minute foreground limit, 600000 ms and 600 s, and must
// stay in the foreground; 600001 ms is already moved to the background.
TEST(ExecTool, TimeOuts) {
  struct Case {
    std::string args;
    std::string reason;  // the time-out in the text, "" for success
    std::string error;
  } cases[] = {
      {R"({"command":"sleep 5","timeout":5,"timeout_ms":200})", "200 ms", "timed out after 200ms"},
      {R"({"command":"sleep 5","timeout_ms":300})", "300 ms", "timed out after 300ms"},
      {R"({"command":"echo quick","timeout_ms":600000})", "", ""},
      {R"({"command":"echo quick","timeout":600})", "", ""},
  };
  for (const Case& c : cases) {
    ExecFixture f;
    TextResult out = f.Run(c.args);
    if (c.reason.empty()) {
      EXPECT_FALSE(out.err) << c.args << ": " << out.err.Message();
      EXPECT_EQ(out.text, "quick\n") << c.args;
      continue;
    }
    EXPECT_EQ(out.err.Message(), c.error) << c.args;
    // A timed-out run has no exit status of its own, so the text shows -1. The text writes the
    // limit as "200 ms" and the error as "200ms", which is why the table holds both.
    EXPECT_EQ(WithoutWallTime(out.text),
              "Exit code: -1\nReason: timed out after " + c.reason + "\nOutput (partial):\n")
        << c.args;
  }
}

// Time-outs too large to count in nanoseconds mean "practically never", not a wrapped-around limit
// that ends the command at once. (A sub-agent that is not detached keeps long runs in the
// foreground.)
TEST(ExecTool, HugeTimeoutsDoNotWrapAround) {
  const Context ctx =
      ContextWithBackgroundOwner(Background(), {.ID = "sub", .Depth = 1, .Detached = false});
  // The value is the largest int64. As seconds it would need a factor of 1e9 to become
  // nanoseconds, as milliseconds 1e6, and neither product fits in 64 bits, so both fields are
  // tried.
  for (const char* args : {R"({"command":"echo quick","timeout":9223372036854775807})",
                           R"({"command":"echo quick","timeout_ms":9223372036854775807})"}) {
    ExecFixture f;
    TextResult out = f.Run(args, ctx);
    EXPECT_FALSE(out.err) << args << ": " << out.err.Message();
    EXPECT_EQ(out.text, "quick\n") << args;
  }
}

TEST(ExecTool, ZeroTimeoutStartsNothing) {
  ExecFixture f;
  // An explicit 0 is a real limit and doesn't mean "use the default". It passes the non-negative
  // check, yet the time-out is reported without the command being started, so the file is never
  // made.
  TextResult out = f.Run(R"({"command":"touch started","timeout_ms":0})");
  EXPECT_EQ(out.err.Message(), "timed out after 0s");
  EXPECT_EQ(WithoutWallTime(out.text),
            "Exit code: -1\nReason: timed out after 0 ms\nOutput (partial):\n");
  EXPECT_FALSE(Lstat(filepath::Join(f.workspace, "started")).ok());
}

// The order and strictness of the checks show in the data: a negative timeout is refused even
// though timeout_ms would override it, environment names are case-sensitive, and the "rm -rf /"
// block also catches a longer path such as /tmp/x. Commands that touch x first prove that nothing
// ran before the refusal.
TEST(ExecTool, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {R"({"command":""})", "command is required"},
      {R"({"command":5})", ""},  // decoding failure, checked by prefix below
      {R"({"command":"touch x","environment":"Service"})", "unknown exec environment \"Service\""},
      {R"({"command":"touch x","timeout":-1,"timeout_ms":2000})", "timeout must be non-negative"},
      {R"({"command":"touch x","timeout_ms":-5})", "timeout_ms must be non-negative"},
      {R"({"command":"touch x; rm -rf /tmp/x"})", "dangerous command blocked: rm -rf /"},
  };
  for (const Case& c : cases) {
    ExecFixture f;
    TextResult out = f.Run(c.args);
    ASSERT_TRUE(out.err) << c.args;
    if (c.error.empty()) {
      EXPECT_EQ(out.err.Message().rfind("parse args: ", 0), 0u) << out.err.Message();
    } else {
      EXPECT_EQ(out.err.Message(), c.error) << c.args;
    }
    EXPECT_EQ(out.text, "") << c.args;
    EXPECT_FALSE(Lstat(filepath::Join(f.workspace, "x")).ok()) << c.args;
  }
}

TEST(ExecTool, SyntaxErrorRunsNothing) {
  ExecFixture f;
  // The if has no closing fi. The touch in front of it is valid alone, so the absence of x shows
  // that the whole command is refused, not just the broken part.
  TextResult out = f.Run(R"({"command":"touch x; if true; then echo x"})");
  EXPECT_TRUE(Is(out.err, errShellSyntax)) << out.err.Message();
  EXPECT_EQ(out.text.rfind("Shell syntax check failed, so no part of the command was run.\n", 0),
            0u)
      << out.text;
  EXPECT_FALSE(Lstat(filepath::Join(f.workspace, "x")).ok());
}

TEST(ExecTool, DeclaredOutputsAreCheckedAfterASuccessfulRun) {
  struct Case {
    std::string command;
    std::string error;  // "" when the call succeeds
  } cases[] = {
      {"printf abc > out.txt", ""},
      {"printf abcd > out.txt", "out.txt has 4 bytes, expected 3"},  // after the folder
  };
  for (const Case& c : cases) {
    ExecFixture f;
    // The command is pasted into the JSON unescaped, so table entries must not contain double
    // quotes or backslashes.
    TextResult out = f.Run(R"({"command":")" + c.command +
                           R"(","expected_outputs":[{"path":"out.txt","expected_bytes":3}]})");
    if (c.error.empty()) {
      EXPECT_FALSE(out.err) << out.err.Message();
      continue;
    }
    ASSERT_TRUE(out.err) << c.command;
    EXPECT_NE(out.err.Message().find(c.error), std::string::npos) << out.err.Message();
    // The command itself succeeded here, but a broken output contract turns the call into a
    // failure and the text reports -1 in place of the command's 0.
    EXPECT_EQ(WithoutWallTime(out.text).rfind("Exit code: -1\nReason: ", 0), 0u) << out.text;
  }
}

// The asked column fixes who decides. Read-only commands run unasked in confirm mode, readonly and
// full never ask, and a dangerous command is blocked before the question in each mode tried. A
// command of blanks doesn't count as read-only, so it meets the permission check and gets that
// refusal.
TEST(ExecTool, PermissionModes) {
  const std::string confirm_refusal =
      "[tool_error]\n当前为逐步确认模式,用户拒绝了此命令的执行。只有只读命令(ls/cat/grep "
      "等)可以自动执行,其余需要用户批准。";
  struct Case {
    std::string mode;
    std::string command;
    std::optional<bool> approver;  // none: no callback installed
    int asked;
    std::string error;  // "" when it runs
  } cases[] = {
      {"confirm", "ls -la", true, 0, ""},
      {"confirm", "touch a", true, 1, ""},
      {"confirm", "touch a", false, 1, "user denied: exec"},
      {"confirm", "touch a", std::nullopt, 0, "user denied: exec"},
      {"confirm", "   ", false, 1, "user denied: exec"},
      {"readonly", "   ", true, 0, "permission denied: readonly mode"},
      {"readonly", "touch a", true, 0, "permission denied: readonly mode"},
      {"readonly", "ls", true, 0, ""},
      {"full", "touch a", false, 0, ""},
      {"confirm", "rm -rf /tmp/x", true, 0, "dangerous command blocked: rm -rf /"},
      {"full", "rm -rf /tmp/x", true, 0, "dangerous command blocked: rm -rf /"},
  };
  for (const Case& c : cases) {
    ExecFixture f;
    f.r->SetMode(c.mode);
    // Tests whether an answer is present, not what it is: false still installs a callback that
    // refuses, and only nullopt leaves the registry without one.
    if (c.approver) f.Approve(*c.approver);
    TextResult out = f.Run(R"({"command":")" + c.command + R"("})");
    const std::string label = c.mode + " " + c.command;
    EXPECT_EQ(f.approvals->load(), c.asked) << label;
    if (c.error.empty()) {
      EXPECT_FALSE(out.err) << label << ": " << out.err.Message();
      continue;
    }
    EXPECT_EQ(out.err.Message(), c.error) << label;
    // The wording is the same whether the user refused or no callback was there to ask, so a
    // missing callback counts as a refusal.
    if (c.error == "user denied: exec") {
      EXPECT_EQ(out.text, confirm_refusal) << label;
    }
    if (c.mode == "readonly") {
      EXPECT_EQ(out.text.rfind("[tool_error]\n当前为只读模式", 0), 0u) << label;
    }
    EXPECT_FALSE(Lstat(filepath::Join(f.workspace, "a")).ok()) << label;
  }
}

TEST(ExecTool, ThroughTheRegistryConfirmModeAsksOnce) {
  ExecFixture f;
  f.r->SetMode("confirm");
  f.Approve(true);
  // Goes through Execute, so both the registry's gates and the tool's own permission check are
  // passed. A count of 2 would mean that both had asked.
  TextResult out = f.r->Execute(WithToolCallID(Background(), "c1"), "exec",
                                R"({"command":"touch a && echo made"})");
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.text, "made\n");
  EXPECT_EQ(f.approvals->load(), 1);
  EXPECT_TRUE(Lstat(filepath::Join(f.workspace, "a")).ok());
}

TEST(ExecTool, RefusedApprovalOfAnEndedContextIsCanceled) {
  ExecFixture f;
  f.r->SetMode("confirm");
  f.Approve(false);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Only the approval context has ended; the context of the run itself is still live. The refusal
  // is then reported as a cancellation and not as "user denied: exec", since the user never really
  // answered.
  TextResult out = f.Run(R"({"command":"touch a"})", WithApprovalContext(Background(), ctx));
  EXPECT_EQ(out.text, "[tool exec canceled]");
  EXPECT_TRUE(Is(out.err, Canceled));
}

TEST(ExecTool, ReadOnlyConstraintClampsALongForegroundRun) {
  ExecFixture f;
  const Context ctx = WithTaskExecutionConstraint(Background(), {.ReadOnly = true});
  EXPECT_TRUE(execReadOnlyConstraint(ctx));
  EXPECT_FALSE(execReadOnlyConstraint(Background()));
  // 1800000 ms is 30 minutes, above the 10-minute foreground limit that normally moves a run to
  // the background. Under the read-only constraint it stays in the foreground, so the reply is the
  // plain output without the moved notice.
  TextResult out = f.Run(R"({"command":"echo here","timeout_ms":1800000})", ctx);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.text, "here\n");
}

TEST(ExecTool, NonDetachedSubAgentKeepsItsLongForegroundRun) {
  ExecFixture f;
  // Detached decides the outcome: the same kind of owner with Detached set to true has its long
  // run moved in BackgroundRunsAndMoves.
  const Context ctx =
      ContextWithBackgroundOwner(Background(), {.ID = "sub", .Depth = 1, .Detached = false});
  TextResult out = f.Run(R"({"command":"echo here","timeout_ms":1800000})", ctx);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.text, "here\n");
}

TEST(ExecTool, LongOutputIsSpilledToThePrivateSessionFolder) {
  ExecFixture f;
  // seq writes 9 numbers of 2 bytes, 90 of 3, 900 of 4, 9000 of 5 and 10001 of 6, newlines
  // included: 18 + 270 + 3600 + 45000 + 60006 = 108894 bytes. The session ID contains a slash, so
  // the expected folder comes from toolOutputSessionDir and isn't joined by hand.
  TextResult out = f.Run(R"({"command":"seq 1 20000"})", WithSessionID(Background(), "s/1"));
  EXPECT_FALSE(out.err) << out.err.Message();
  const std::string folder = toolOutputSessionDir(f.home->Path(), "s/1");
  EXPECT_EQ(out.text.rfind("[Output too long: 108,894 bytes. Showing the first 4 KB and the last "
                           "16 KB.\n Full output: " +
                               folder + "/call_1.log\n",
                           0),
            0u)
      << out.text.substr(0, 300);
  quelt::Result<FileInfo> dir = Stat(folder);
  ASSERT_TRUE(dir.ok());
  // Command output may hold private data, so the folder and the file inside it are open to their
  // owner only.
  EXPECT_EQ(dir->Perm(), 0700u);
  quelt::Result<FileInfo> spill = Stat(folder + "/call_1.log");
  ASSERT_TRUE(spill.ok());
  EXPECT_EQ(spill->Perm(), 0600u);
  EXPECT_EQ(spill->size, 108894);
}

TEST(ExecTool, LiveOutputStreamsWhileTheCommandRuns) {
  ExecFixture f;
  auto seen = std::make_shared<std::string>();
  auto mu = std::make_shared<std::mutex>();
  // The callback may be called from another thread than the test's, hence the lock here and again
  // before the final read. Pieces are appended, so the test doesn't depend on how the output is
  // split.
  const Context ctx = WithToolOutput(Background(), [seen, mu](std::string_view delta) {
    std::lock_guard lock(*mu);
    *seen += delta;
  });
  TextResult out = f.Run(R"({"command":"echo one; sleep 0.3; echo two"})", ctx);
  EXPECT_FALSE(out.err) << out.err.Message();
  std::lock_guard lock(*mu);
  EXPECT_EQ(*seen, "one\ntwo\n");
}

// Runs started in the background go to the registry's managed tasks; every task still running
// at the end is stopped.
struct BackgroundFixture : ExecFixture {
  // The base constructor has already made the workspace folder; only the registry is replaced,
  // this time with its default options.
  BackgroundFixture() { r = NewRegistry(home->Path(), workspace); }
  // Runs before the members of ExecFixture are destroyed, so the tasks are stopped while the
  // registry and the temporary home still exist.
  ~BackgroundFixture() { r->StopAllBackgroundTasks(); }
};

TEST(ExecTool, BackgroundRunsAndMoves) {
  const std::string started = "Background task started.\nTask ID: bg_";
  // 600001 ms is the smallest time-out above the 10-minute limit. The notice comes first and the
  // usual start message follows it unchanged.
  const std::string moved =
      execMovedToBackgroundNotice(std::chrono::milliseconds(600001)) + started;
  struct Case {
    std::string args;
    BackgroundOwner owner;
    std::string prefix;
  } cases[] = {
      {R"({"command":"sleep 30","background":true,"timeout_ms":5})", {}, started},
      {R"({"command":"sleep 30","timeout_ms":600001})", {}, moved},
      {R"({"command":"sleep 30","timeout":601})",
       {},
       execMovedToBackgroundNotice(std::chrono::milliseconds(601000)) + started},
      {R"({"command":"sleep 30","timeout_ms":600001})",
       {.ID = "sub", .Depth = 1, .Detached = true},
       moved},
  };
  // A run that asks for the background gets no notice, and its timeout_ms of 5 doesn't turn the
  // start into a time-out. A time-out of 601 seconds appears in the notice as 601000 ms. Only
  // prefixes are compared because the rest of the reply, such as the task ID, varies.
  for (const Case& c : cases) {
    BackgroundFixture f;
    TextResult out = f.Run(c.args, ContextWithBackgroundOwner(Background(), c.owner));
    EXPECT_FALSE(out.err) << c.args << ": " << out.err.Message();
    EXPECT_EQ(out.text.rfind(c.prefix, 0), 0u) << c.args << "\n" << out.text;
    EXPECT_EQ(f.r->ListBackgroundTasks().size(), 1u) << c.args;
  }
}

TEST(ExecTool, ActionsGoToTheBackgroundTasks) {
  BackgroundFixture f;
  TextResult out = f.Run(R"({"command":"echo hi; sleep 30","background":true})");
  ASSERT_FALSE(out.err) << out.err.Message();
  const std::string id = f.r->ListBackgroundTasks().at(0).ID;
  // The ID is padded with blanks on purpose: the handler has to trim it before looking up the
  // task.
  TextResult status = f.Run(R"({"action":"status","task_id":"  )" + id + R"(  "})");
  EXPECT_FALSE(status.err) << status.err.Message();
  EXPECT_NE(status.text.find("Task ID: " + id), std::string::npos) << status.text;
  TextResult upper = f.Run(R"({"action":"RUN","command":"echo x","task_id":")" + id + R"("})");
  EXPECT_EQ(upper.err.Message(), "unsupported exec action: RUN");
}

// A sandbox whose commands answer with a fixed result, and a saver that records what it saves.
class FixedSandbox final : public testing::NullWorkspace {
 public:
  explicit FixedSandbox(SandboxCommandResult result) : result_(std::move(result)) {}
  // Gives the same answer to any command and records it first, so a test can check both that the
  // command arrived unchanged and that it was sent once, or not at all.
  quelt::Result<SandboxCommandResult> Exec(const Context&, std::string_view command) override {
    commands.push_back(std::string(command));
    return result_;
  }
  std::vector<std::string> commands;

 private:
  SandboxCommandResult result_;
};

// Stderr made only of blanks is dropped; otherwise it follows stdout after a newline, or stands
// alone when stdout is empty. A non-zero exit is an error here too, but worded "command exited
// with code 2" where a local run says "exit status 2".
TEST(ExecTool, SandboxForegroundOutputs) {
  struct Case {
    SandboxCommandResult result;
    std::string text;
    std::string error;
  } cases[] = {
      {{0, "out", "  \n"}, "out", ""},
      {{0, "out", "warn"}, "out\nwarn", ""},
      {{0, "", "warn"}, "warn", ""},
      {{2, "out", ""}, "Exit code: 2\nOutput:\nout", "command exited with code 2"},
  };
  for (const Case& c : cases) {
    ExecFixture f;
    auto sandbox = std::make_shared<FixedSandbox>(c.result);
    TextResult out = f.Run(R"({"command":"make"})", WithSandboxWorkspace(Background(), sandbox));
    EXPECT_EQ(WithoutWallTime(out.text), c.text);
    EXPECT_EQ(out.err ? out.err.Message() : "", c.error);
    EXPECT_EQ(sandbox->commands, std::vector<std::string>{"make"});
  }
}

TEST(ExecTool, SandboxLongOutputIsSavedAndShortened) {
  // The sizes sit around two separate limits. 20000 bytes are returned as they are; 20001 are
  // saved but still shown in full, because they fit in 4096 + 16384 = 20480; 30000 are saved and
  // shown without the 9520 bytes in the middle.
  for (size_t size : {size_t{20000}, size_t{20001}, size_t{30000}}) {
    ExecFixture f;
    auto saved = std::make_shared<std::vector<std::string>>();
    f.r->SetToolOutputSaver([saved](const Context&, std::string_view text) {
      saved->push_back(std::string(text));
      return quelt::Result<std::string>(std::string("tool-outputs/x.log"));
    });
    const std::string output(size, 'o');
    auto sandbox = std::make_shared<FixedSandbox>(SandboxCommandResult{0, output, ""});
    TextResult out = f.Run(R"({"command":"cat big"})", WithSandboxWorkspace(Background(), sandbox));
    EXPECT_FALSE(out.err);
    if (size == 20000) {
      EXPECT_EQ(out.text, output);
      EXPECT_TRUE(saved->empty());
      continue;
    }
    ASSERT_EQ(saved->size(), 1u);
    // The saver gets the complete output even when the reply shows only its two ends.
    EXPECT_EQ((*saved)[0], output);
    const std::string body =
        size <= 20480
            ? output
            : std::string(4096, 'o') + "\n... [middle omitted] ...\n" + std::string(16384, 'o');
    // The expected text is built with the real renderer, so this checks which body, size and path
    // are passed to it, not the wording of the header.
    EXPECT_EQ(out.text, renderSpilledExecOutput(static_cast<int64_t>(size), body,
                                                "tool-outputs/x.log", 0, Error()));
  }
}

TEST(ExecTool, SandboxRefusesLocalOnlyArguments) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"command":"make","environment":"service"})",
       "service environment requires a local or SSH computer"},
      {R"({"command":"make","expected_outputs":[{"path":"a.csv"}]})",
       "expected_outputs requires a local computer; validate remote files in their own workspace"},
      {R"({"command":"make","expected_inputs":[{"path":"a.csv"}]})",
       "expected_inputs requires a local computer; validate sandbox inputs inside their own "
       "workspace"},
  };
  for (const auto& [args, error] : cases) {
    ExecFixture f;
    auto sandbox = std::make_shared<FixedSandbox>(SandboxCommandResult{});
    TextResult out = f.Run(args, WithSandboxWorkspace(Background(), sandbox));
    EXPECT_EQ(out.err.Message(), error) << args;
    // The refusal must come before the sandbox is used, so no command may have reached it.
    EXPECT_TRUE(sandbox->commands.empty()) << args;
  }
}

// The limit in minutes comes from max_runtime_minutes, with 5000 lowered to 1440 and 360 used when
// nothing is given. A run moved because of its time-out takes that time-out instead, 900000 ms
// being 15 minutes, unless max_runtime_minutes is given as well: then 10 gives 10.
TEST(ExecTool, SandboxBackgroundStartsWithTheirMaximumRunTime) {
  const std::string tail =
      "Task ID: sbg_1\nPID: 100\nCWD: /workspace\nLog: /workspace/.quelt/background/sbg_1/"
      "output.log\nMax runtime: %d minutes (stopped by the system after that)\nUse exec with "
      "{\"action\":\"status\",\"task_id\":\"sbg_1\"}, "
      "{\"action\":\"tail\",\"task_id\":\"sbg_1\"}, or "
      "{\"action\":\"stop\",\"task_id\":\"sbg_1\"}.";
  struct Case {
    std::string args;
    int minutes;
    bool moved;
  } cases[] = {
      {R"({"command":"train","background":true,"max_runtime_minutes":5000})", 1440, false},
      {R"({"command":"train","background":true})", 360, false},
      {R"({"command":"train","timeout_ms":900000})", 15, true},
      {R"({"command":"train","timeout_ms":900000,"max_runtime_minutes":10})", 10, true},
  };
  for (const Case& c : cases) {
    ExecFixture f;
    auto sandbox = std::make_shared<testing::FakeSandboxBackground>();
    TextResult out = f.Run(c.args, WithSandboxWorkspace(Background(), sandbox));
    ASSERT_FALSE(out.err) << c.args << ": " << out.err.Message();
    std::string want =
        "Background task started in the session sandbox.\n" + Sprintf(tail, c.minutes);
    if (c.moved) want = execMovedToBackgroundNotice(std::chrono::milliseconds(900000)) + want;
    EXPECT_EQ(out.text, want) << c.args;
    std::optional<SandboxBackgroundTask> task = sandbox->Task("sbg_1");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Command, "train");
    // The fixture never calls SetMode, so this is the registry's initial mode, handed on to the
    // task.
    EXPECT_EQ(task->PermissionMode, "full");
  }
}

TEST(ExecTool, SandboxBackgroundRefusalsAndActions) {
  ExecFixture f;
  auto background = std::make_shared<testing::FakeSandboxBackground>();
  const Context ctx = WithSandboxWorkspace(Background(), background);
  // Too small a limit is refused, not raised to 1, unlike too large a one, which is lowered. No
  // task may be left behind by the refusal.
  TextResult out = f.Run(R"({"command":"train","background":true,"max_runtime_minutes":0})", ctx);
  EXPECT_EQ(out.err.Message(), "max_runtime_minutes must be at least 1");
  EXPECT_FALSE(background->Task("sbg_1"));

  // FixedSandbox runs commands but offers no background tasks, so starting one and asking for the
  // status of one must fail with the same message.
  auto plain = std::make_shared<FixedSandbox>(SandboxCommandResult{});
  for (std::string_view args :
       {R"({"command":"train","background":true})", R"({"action":"status","task_id":"x"})"}) {
    out = f.Run(args, WithSandboxWorkspace(Background(), plain));
    EXPECT_EQ(out.err.Message(), "cloud sandbox background tasks are unavailable") << args;
  }
  // This start has to succeed before the stop below. The refused call used up no ID, so the task
  // is sbg_1.
  ASSERT_FALSE(f.Run(R"({"command":"train","background":true})", ctx).err);
  out = f.Run(R"({"action":"stop","task_id":" sbg_1 "})", ctx);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(background->Task("sbg_1")->Status, "stopped");
}

// Only the beginning is compared. It must name the requested time-out in milliseconds, so that the
// reader sees which value crossed the limit.
TEST(ExecTool, MovedToBackgroundNotice) {
  EXPECT_EQ(
      execMovedToBackgroundNotice(std::chrono::milliseconds(600001))
          .rfind("[moved to background] The requested timeout (600001 ms) exceeds the 10-minute "
                 "foreground limit, so this command",
                 0),
      0u);
}

}  // namespace
}  // namespace quelt::tools
