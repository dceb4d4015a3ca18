/*
 * Drives a test registry through its public entry points and checks three things: whether the user
 * was asked, whether the handler ran, and which text and error came back. Approver records the
 * questions, while PolicyFixture supplies one tool per policy kind with a shared call counter.
 * Every test builds its own registry, and tables that count calls or questions build one per row,
 * so nothing carries over. The mode and the callback are set before the call, since a call reads
 * the settings once at its start.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "tools/planning.h"
#include "tools/registry.h"
#include "tools/task_execution_constraint.h"
#include "tools/test_tools.h"
#include "tools/workflow_draft.h"

namespace quelt::tools {
namespace {

using testing::CountingTool;
using testing::NewTestRegistry;
using testing::Schema;

// Records the approval requests it gets and answers with `answer`.
struct Approver {
  struct Request {
    std::string name, arguments, mode;
  };
  // Fn() copies this value, so it must be set before Fn() is called; a later change has no effect
  // on a callback already made.
  bool answer = true;
  // Shared by pointer, so that requests recorded by the registry's copy of the callback are
  // visible here.
  std::shared_ptr<std::vector<Request>> requests = std::make_shared<std::vector<Request>>();
  ApprovalFunc Fn() const {
    return [answer = answer, requests = requests](const Context& ctx, std::string_view name,
                                                  std::string_view arguments) {
      // "unset" would be recorded if the chain had not put the mode into the approval context.
      requests->push_back(
          {std::string(name), std::string(arguments), PermissionModeFromContext(ctx, "unset")});
      return answer;
    };
  }
};

// A registry with one tool of each kind the permission policy tells apart, and an exec stand-in
// registered as the exec family registers it (read-only, judged per command).
struct PolicyFixture {
  std::shared_ptr<Registry> r = NewTestRegistry();
  CountingTool tool;
  PolicyFixture() {
    r->RegisterReadOnly("reader", "", Schema(), tool.Fn());
    r->RegisterAutoApprovedDeferred("auto", "", Schema(), tool.Fn(), "");
    r->Register("writer", "", Schema(), tool.Fn());
    r->RegisterSandboxReadOnly("exec", "", Schema(), tool.Fn("ran"));
  }
};

// The approver says yes, so a row that asks also runs. The rows that do not run are both readonly
// refusals, which is why a single expected text is enough.
TEST(ExecutionChainTest, PolicyByToolKindAndMode) {
  struct Case {
    std::string mode, tool;
    bool asked, runs;
  };
  // "bogus" with "writer" shows that an unknown mode asks like "confirm" instead of running
  // freely.
  const Case cases[] = {
      {"full", "reader", false, true},      {"confirm", "reader", false, true},
      {"readonly", "reader", false, true},  {"full", "auto", false, true},
      {"confirm", "auto", false, true},     {"readonly", "auto", false, false},
      {"full", "writer", false, true},      {"confirm", "writer", true, true},
      {"readonly", "writer", false, false}, {"bogus", "writer", true, true},
  };
  for (const Case& c : cases) {
    // A fresh fixture per row makes Calls() == 1 mean that this row's handler ran.
    PolicyFixture f;
    Approver approver;
    f.r->SetMode(c.mode);
    f.r->SetApprovalFn(approver.Fn());
    TextResult out = f.r->Execute(Background(), c.tool, "{}");
    EXPECT_EQ(!approver.requests->empty(), c.asked) << c.mode << " " << c.tool;
    EXPECT_EQ(f.tool.Calls() == 1, c.runs) << c.mode << " " << c.tool;
    if (!c.runs) {
      EXPECT_EQ(
          out.text,
          "[tool_error]\n当前为只读模式,工具 \"" + c.tool +
              "\" 不可用。只读模式下不能写入文件或执行修改操作。请不要尝试用其他方式绕过此限制。");
      EXPECT_EQ(out.err.Message(), "permission denied: readonly mode");
    }
  }
}

// No callback is installed, so whatever needs approval is refused at once. The plain tool and exec
// give different texts because exec is refused in its own per-command step.
TEST(ExecutionChainTest, ConfirmWithoutCallbackRefuses) {
  PolicyFixture f;
  f.r->SetMode("confirm");
  TextResult out = f.r->Execute(Background(), "writer", "{}");
  EXPECT_EQ(out.text, "[tool_error]\n用户拒绝了工具 \"writer\" 的执行。");
  EXPECT_EQ(out.err.Message(), "user denied: writer");

  out = f.r->Execute(Background(), "exec", R"({"command":"rm -rf build"})");
  EXPECT_EQ(out.text,
            "[tool_error]\n当前为逐步确认模式,用户拒绝了此命令的执行。只有只读命令(ls/cat/grep "
            "等)可以自动执行,其余需要用户批准。");
  EXPECT_EQ(out.err.Message(), "user denied: exec");
  // Has to stand before the reader call below, which raises the shared counter.
  EXPECT_EQ(f.tool.Calls(), 0);
  EXPECT_EQ(f.r->Execute(Background(), "reader", "{}").text, "ok");
}

TEST(ExecutionChainTest, ExecIsApprovedPerCommand) {
  struct Case {
    std::string arguments;
    bool asked;
  };
  // The action is trimmed, so " run " counts as run, and a blank command leaves nothing to ask
  // about. Arguments that do not decode raise no question and go on to the handler.
  const Case cases[] = {
      {R"({"action":"status","task_id":"bg_1"})", false},
      {R"({"command":"rm -rf build"})", true},
      {R"({"action":" run ","command":"npm install"})", true},
      {R"({"command":"rm -rf /"})", false},  // dangerous: exec refuses it itself
      {R"({"action":"run","command":"   "})", false},
      {R"({"command":"ls -la | grep x"})", false},
      {R"({"action":5,"command":"rm x"})", false},  // does not decode
      {"not json", false},
  };
  for (const Case& c : cases) {
    PolicyFixture f;
    Approver approver;
    f.r->SetMode("confirm");
    f.r->SetApprovalFn(approver.Fn());
    EXPECT_EQ(f.r->RequiresApproval(Background(), "exec", c.arguments), c.asked) << c.arguments;
    TextResult out = f.r->Execute(Background(), "exec", c.arguments);
    EXPECT_EQ(out.text, "ran");
    ASSERT_EQ(approver.requests->size(), c.asked ? 1u : 0u) << c.arguments;
    if (c.asked) {
      EXPECT_EQ((*approver.requests)[0].name, "exec");
      // The user is shown the raw argument text, not a re-encoded form of it.
      EXPECT_EQ((*approver.requests)[0].arguments, c.arguments);
    }
  }
  // Outside "confirm" exec commands are never asked about here.
  PolicyFixture f;
  // This fixture keeps the registry's default mode, since SetMode is not called on it.
  EXPECT_FALSE(f.r->RequiresApproval(Background(), "exec", R"({"command":"rm -rf build"})"));
}

// The bypass mark must follow from an actual approval: "make" is asked about and carries it, while
// "ls" needs no question and runs without it.
TEST(ExecutionChainTest, ApprovedExecRunsWithBypass) {
  PolicyFixture f;
  Approver approver;
  f.r->SetMode("confirm");
  f.r->SetApprovalFn(approver.Fn());
  bool bypassed = false;
  // Registers over the fixture's exec. The handler captures bypassed by reference and overwrites
  // it on every run, so each expectation sees the latest call only.
  f.r->RegisterSandboxReadOnly("exec", "", Schema(), [&](const Context& ctx, const ToolArguments&) {
    bypassed = execApprovalBypassed(ctx);
    return TextResult{"ran", Error()};
  });
  EXPECT_EQ(f.r->Execute(Background(), "exec", R"({"command":"make"})").text, "ran");
  EXPECT_TRUE(bypassed);
  EXPECT_EQ(f.r->Execute(Background(), "exec", R"({"command":"ls"})").text, "ran");
  EXPECT_FALSE(bypassed);
}

// With no callback the approval fails at once, and the already canceled context then decides the
// wording. Both the general path and the exec path must report Canceled rather than a user denial.
TEST(ExecutionChainTest, RefusalWhileApprovalContextIsCanceled) {
  PolicyFixture f;
  f.r->SetMode("confirm");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  PreparedExecution prepared = f.r->PrepareExecution(ctx, "writer", "{}");
  EXPECT_FALSE(prepared.run);
  EXPECT_EQ(prepared.text, "[tool writer canceled]");
  EXPECT_TRUE(Is(prepared.err, Canceled));

  prepared = f.r->PrepareExecution(ctx, "exec", R"({"command":"make"})");
  EXPECT_EQ(prepared.text, "[tool exec canceled]");
  EXPECT_TRUE(Is(prepared.err, Canceled));
}

// Execute and ExecuteApproved look the tool up separately, so both are checked.
TEST(ExecutionChainTest, UnknownTool) {
  auto r = NewTestRegistry();
  TextResult out = r->Execute(Background(), "nope", "{}");
  EXPECT_EQ(out.text, "[tool_error]\nunknown tool: nope");
  EXPECT_EQ(out.err.Message(), "unknown tool: nope");
  out = r->ExecuteApproved(Background(), "nope", "{}");
  EXPECT_EQ(out.text, "[tool_error]\nunknown tool: nope");
}

// Covers each branch of the normalisation: prefix added, blank text replaced by the error's
// message, existing prefix not doubled, and successes left alone even when they begin with the
// prefix.
TEST(ExecutionChainTest, FailedResultsAreNormalised) {
  struct Case {
    std::string text;
    Error err;
    std::string want;
  };
  const Error boom = NewError("boom");
  const Case cases[] = {
      {"plain", boom, "[tool_error]\nplain"},
      {"  \n", boom, "[tool_error]\nboom"},
      {"[tool_error]\nalready", boom, "[tool_error]\nalready"},
      {"[tool_error] odd success", Error(), "[tool_error] odd success"},
      {"fine", Error(), "fine"},
  };
  for (const Case& c : cases) {
    auto r = NewTestRegistry();
    r->Register("t", "", Schema(), [&](const Context&, const ToolArguments&) {
      return TextResult{c.text, c.err};
    });
    TextResult out = r->Execute(Background(), "t", "{}");
    EXPECT_EQ(out.text, c.want);
    // Only the text is rewritten; the handler's error must come back unchanged.
    EXPECT_EQ(out.err, c.err);
  }
}

// Uses two contexts with different call IDs to tell them apart. The handler runs under "tool", yet
// the approval context it can reach must still be the one named "approval".
TEST(ExecutionChainTest, ApprovalIsAskedUnderTheApprovalContextWithTheMode) {
  PolicyFixture f;
  f.r->SetMode("confirm");
  Approver approver;
  f.r->SetApprovalFn(approver.Fn());
  std::string seen_approval_call;
  f.r->Register("writer", "", Schema(), [&](const Context& ctx, const ToolArguments&) {
    seen_approval_call = ToolCallIDFromContext(ApprovalContextFromContext(ctx));
    return TextResult{"w", Error()};
  });
  PreparedExecution prepared =
      f.r->PrepareExecution(WithToolCallID(Background(), "approval"), "writer", R"({"a":1})");
  ASSERT_TRUE(prepared.run);
  // Asked during PrepareExecution, before run has been called.
  ASSERT_EQ(approver.requests->size(), 1u);
  // "confirm" instead of the recorder's "unset" proves that prepare pinned the mode into the
  // context.
  EXPECT_EQ((*approver.requests)[0].mode, "confirm");
  EXPECT_EQ((*approver.requests)[0].arguments, R"({"a":1})");
  EXPECT_EQ(prepared.run(WithToolCallID(Background(), "tool")).text, "w");
  EXPECT_EQ(seen_approval_call, "approval");
  // A second run runs the handler again.
  EXPECT_EQ(prepared.run(Background()).text, "w");
}

// The run function shares ownership of the tool entry taken at preparation, so removing the tool
// from the registry does not affect a prepared call.
TEST(ExecutionChainTest, PreparedCallSurvivesUnregister) {
  PolicyFixture f;
  // No mode or callback is set, so this relies on the default mode letting an ordinary tool run
  // without a question.
  PreparedExecution prepared = f.r->PrepareExecution(Background(), "writer", "{}");
  f.r->Unregister("writer");
  ASSERT_TRUE(prepared.run);
  EXPECT_EQ(prepared.run(Background()).text, "ok");
}

// A tool with its own denial text turns a refusal into a run function. No callback is set, so
// confirm mode refuses; the context is not canceled, so the text is "denied " plus the raw
// arguments, "denied {}".
TEST(ExecutionChainTest, ToolDenialText) {
  auto r = NewTestRegistry();
  r->SetMode("confirm");
  CountingTool t;
  r->registerTool("download", "", Schema(), t.Fn(),
                  ToolOptions{.ApprovalDeniedResultFn = [](bool canceled, std::string_view args) {
                    return std::string(canceled ? "canceled " : "denied ") + std::string(args);
                  }});
  PreparedExecution prepared = r->PrepareExecution(Background(), "download", "{}");
  // Empty text and no error, although the user's approval is missing: callers learn of the denial
  // only by calling run.
  EXPECT_TRUE(prepared.text.empty());
  EXPECT_FALSE(prepared.err);
  ASSERT_TRUE(prepared.run);
  TextResult out = prepared.run(Background());
  EXPECT_EQ(out.text, "denied {}");
  EXPECT_FALSE(out.err);
  EXPECT_EQ(t.Calls(), 0);

  // The plain result carries no error here, so the typed result's IsError is what shows the
  // failure.
  TypedResult typed = r->ExecuteTyped(Background(), "download", "{}");
  EXPECT_EQ(typed.result.Text, "denied {}");
  EXPECT_TRUE(typed.result.IsError);
  EXPECT_FALSE(typed.err);
}

TEST(ExecutionChainTest, ExecuteApprovedDoesNotAskButReadonlyStillRefuses) {
  PolicyFixture f;
  Approver approver;
  // Set before Fn() copies it. If ExecuteApproved did ask, this answer would refuse the call and
  // the "ok" below would fail.
  approver.answer = false;
  f.r->SetApprovalFn(approver.Fn());
  f.r->SetMode("confirm");
  EXPECT_EQ(f.r->ExecuteApproved(Background(), "writer", "{}").text, "ok");
  EXPECT_TRUE(approver.requests->empty());

  f.r->SetMode("readonly");
  TextResult out = f.r->ExecuteApproved(Background(), "writer", "{}");
  // Shorter than the refusal from Execute, which ends with one more sentence.
  EXPECT_EQ(out.text,
            "[tool_error]\n当前为只读模式,工具 \"writer\" "
            "不可用。只读模式下不能写入文件或执行修改操作。");
  EXPECT_EQ(out.err.Message(), "permission denied: readonly mode");
  EXPECT_EQ(f.r->ExecuteApproved(Background(), "reader", "{}").text, "ok");
  // Counts the writer run in confirm mode and the reader run in readonly mode; the refused call
  // adds nothing.
  EXPECT_EQ(f.tool.Calls(), 2);
}

// The task constraint outranks the mode: confirm mode would ask about "writer", but under the
// constraint the call is refused with no question, while "reader" still runs.
TEST(ExecutionChainTest, ReadOnlyConstraintComesFirst) {
  PolicyFixture f;
  f.r->SetMode("confirm");
  Approver approver;
  f.r->SetApprovalFn(approver.Fn());
  Context ctx = WithTaskExecutionConstraint(Background(), {true, "Plan first."});
  EXPECT_FALSE(f.r->RequiresApproval(ctx, "writer", "{}"));
  TextResult out = f.r->Execute(ctx, "writer", "{}");
  EXPECT_TRUE(out.text.starts_with("[read_only] This call was not executed"));
  EXPECT_TRUE(out.text.ends_with("allowed. Plan first."));
  // A constraint refusal uses one message for both text and error, without the "[tool_error]"
  // prefix.
  EXPECT_EQ(out.text, out.err.Message());
  EXPECT_TRUE(approver.requests->empty());
  EXPECT_EQ(f.r->Execute(ctx, "reader", "{}").text, "ok");
  // The run function applies the constraint again under the tool context.
  PreparedExecution prepared = f.r->PrepareExecution(Background(), "writer", "{}");
  ASSERT_TRUE(prepared.run);
  // Prepared without a constraint and approved, the call is still refused because the tool context
  // brings one.
  EXPECT_TRUE(prepared.run(ctx).text.starts_with("[read_only]"));
  // Only the reader call got as far as the handler.
  EXPECT_EQ(f.tool.Calls(), 1);
}

// Planning forces "readonly", which would deny this auto-approved tool; the draft access is what
// opens the exception, on the asking path and the already approved path alike.
TEST(ExecutionChainTest, PlanningPublishIsAllowedInReadonly) {
  auto r = NewTestRegistry();
  CountingTool t;
  r->RegisterAutoApprovedDeferred("publish_workflow_draft", "", Schema(), t.Fn(), "workflow-draft");
  WorkflowDraftAccess access;
  access.Publish = [](uint64_t, const protocol::WorkflowDraft&)
      -> quelt::Result<std::optional<protocol::SessionWorkflowDraft>> {
    return std::optional<protocol::SessionWorkflowDraft>();
  };
  Context ctx = WithWorkflowDraftAccess(WithPlanning(Background()), access);
  // The "full" fallback is ignored, which shows that planning itself supplies the mode.
  EXPECT_EQ(PermissionModeFromContext(ctx, "full"), "readonly");
  EXPECT_EQ(r->Execute(ctx, "publish_workflow_draft", "{}").text, "ok");
  EXPECT_EQ(r->ExecuteApproved(ctx, "publish_workflow_draft", "{}").text, "ok");
  // Without the access the same call is refused in plan mode.
  EXPECT_TRUE(r->Execute(WithPlanning(Background()), "publish_workflow_draft", "{}").err);
}

TEST(ExecutionChainTest, DetailedArguments) {
  auto r = NewTestRegistry();
  // Confirm mode is needed here: preparers run only for calls that require approval.
  r->SetMode("confirm");
  CountingTool t;
  const auto with_preparer = [&](std::string name, ToolDetailedArgsPrepareFunc fn) {
    r->registerTool(std::move(name), "", Schema(), t.Fn(),
                    ToolOptions{.DetailedArgsPrepareFn = std::move(fn)});
  };
  with_preparer("plan", [](const Context&, std::string_view) -> quelt::Result<std::string> {
    return std::string(R"({"plan":true})");
  });
  with_preparer("fails", [](const Context&, std::string_view) -> quelt::Result<std::string> {
    return NewError("no plan");
  });
  with_preparer("blank", [](const Context&, std::string_view) -> quelt::Result<std::string> {
    return std::string(" ");
  });
  with_preparer("broken", [](const Context&, std::string_view) -> quelt::Result<std::string> {
    return std::string("{");
  });
  // Its preparer would return "[]", so arguments still reading "{}" prove that it was not called.
  r->registerTool("reader_plan", "", Schema(), t.Fn(),
                  ToolOptions{.ReadOnly = true,
                              .DetailedArgsPrepareFn = [](const Context&, std::string_view)
                                  -> quelt::Result<std::string> { return std::string("[]"); }});

  const auto call = [](std::string name) {
    return provider::ToolCall{"id_" + name, "function", {name, "{}"}};
  };
  auto [out, err] = r->PrepareDetailedArguments(Background(), {call("plan"), call("reader_plan")});
  ASSERT_FALSE(err);
  EXPECT_EQ(out[0].Function.Arguments, R"({"plan":true})");
  EXPECT_EQ(out[1].Function.Arguments, "{}");  // needs no approval: unchanged

  struct Case {
    std::string name, want;
  };
  const Case failures[] = {
      {"fails", "准备工具 \"fails\" 的详细审批参数失败: no plan"},
      {"blank", "准备工具 \"blank\" 的详细审批参数失败: 参数准备函数返回了空参数"},
      {"broken", "准备工具 \"broken\" 的详细审批参数失败: 参数准备函数返回了无效 JSON"},
  };
  // The failing call sits between two good ones, which shows the state at the stop: the first is
  // already rewritten, and the third still has "{}" because the loop never reached it.
  for (const Case& c : failures) {
    auto [partial, failed] =
        r->PrepareDetailedArguments(Background(), {call("plan"), call(c.name), call("plan")});
    EXPECT_EQ(failed.Message(), c.want);
    ASSERT_EQ(partial.size(), 3u);
    EXPECT_EQ(partial[0].Function.Arguments, R"({"plan":true})");
    EXPECT_EQ(partial[2].Function.Arguments, "{}");
  }
}

// Target for decoding the whole object, compared with the key-by-key lookups to show that both
// ways of reading agree.
struct execView {
  std::string Action;
  std::string Command;
};
QUELT_JSON_RECORD(execView, (Action, "action"), (Command, "command"));

// The permission check and the handler read one decoded argument object: a repeated key or a key
// in another letter case can never show the check one action and run another.
TEST(ExecutionChainTest, CheckAndHandlerReadOneArgumentObject) {
  struct Case {
    std::string arguments;
    bool asked;
    std::string action, command;  // what the handler sees
  };
  // The last matching key wins, whatever its letter case. With "command":"ls" followed by
  // "COMMAND":"rm -rf build", the check sees the rm command and asks; in the reverse order "ls"
  // wins and no question is raised.
  const Case cases[] = {
      {R"({"action":"status","action":"run","command":"rm -rf build"})", true, "run",
       "rm -rf build"},
      {R"({"action":"run","action":"status","command":"rm -rf build"})", false, "status",
       "rm -rf build"},
      {R"({"action":"status","ACTION":"run","command":"rm -rf build"})", true, "run",
       "rm -rf build"},
      {R"({"Action":"run","action":"status","command":"rm -rf build"})", false, "status",
       "rm -rf build"},
      {R"({"command":"ls","COMMAND":"rm -rf build"})", true, "", "rm -rf build"},
      {R"({"command":"rm -rf build","Command":"ls"})", false, "", "ls"},
  };
  for (const Case& c : cases) {
    auto r = NewTestRegistry();
    r->SetMode("confirm");
    Approver approver;
    r->SetApprovalFn(approver.Fn());
    std::string raw;
    execView found, decoded;
    r->RegisterSandboxReadOnly("exec", "", Schema(), [&](const Context&, const ToolArguments& a) {
      raw = a.Raw();
      found = {a.String("action"), a.String("command")};
      // False means that decoding gave no error.
      EXPECT_FALSE(a.Decode(&decoded));
      return TextResult{"ran", Error()};
    });
    TextResult out = r->Execute(Background(), "exec", c.arguments);
    EXPECT_EQ(approver.requests->size(), c.asked ? 1u : 0u) << c.arguments;
    EXPECT_EQ(out.text, "ran");
    EXPECT_EQ(raw, c.arguments);  // the raw text is kept unchanged
    EXPECT_EQ(found.Action, c.action) << c.arguments;
    EXPECT_EQ(found.Command, c.command) << c.arguments;
    EXPECT_EQ(decoded.Action, c.action) << c.arguments;
    EXPECT_EQ(decoded.Command, c.command) << c.arguments;
  }
}

// A call works on one snapshot of the public settings, even when they change during the call.
TEST(ExecutionChainTest, CallUsesOneSettingsSnapshot) {
  // The approval callback changes the mode and the lock function in mid-call, after prepare has
  // taken its settings. The call must finish under the old ones.
  auto r = NewTestRegistry();
  r->SetMode("confirm");
  CountingTool t;
  r->Register("writer", "", Schema(), t.Fn());
  // The registry holds the callback, so capturing a shared_ptr to it would form a cycle and keep
  // the registry from being freed.
  std::weak_ptr<Registry> weak = r;
  r->SetApprovalFn([weak](const Context&, std::string_view, std::string_view) {
    auto live = weak.lock();
    // Rewire the registry while the call waits for its approval.
    live->SetMode("readonly");
    live->SetWorkspaceMutationLock(
        [](const Context&, std::string_view) -> quelt::Result<ReleaseFunc> {
          return NewError("locked");
        });
    return true;
  });
  // Reading the settings again after the approval would bring in readonly mode and a lock function
  // that fails with "locked"; "ok" shows that neither reached this call.
  TextResult out = r->Execute(WithSessionWorkspace(Background(), "/w"), "writer", "{}");
  EXPECT_EQ(out.text, "ok");
  EXPECT_EQ(t.Calls(), 1);
  // The next call sees the new settings.
  EXPECT_EQ(r->Execute(Background(), "writer", "{}").err.Message(),
            "permission denied: readonly mode");
}

}  // namespace
}  // namespace quelt::tools
