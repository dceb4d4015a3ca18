/*
 * Checks how a read-only constraint carried in a Context decides which tool calls may run. The
 * first tests and the workflow draft one go through a Registry built by ConstraintFixture:
 * WithTaskExecutionConstraint puts the constraint in the context, and CheckTaskExecutionConstraint
 * answers with an Error for a refusal or an empty Error to let the call on. The table tests feed
 * text straight to the helpers that judge exec arguments, ssh options, remote status queries and
 * shell words. Each table loop prints its input on a mismatch, which identifies the failing row.
 */
#include "tools/task_execution_constraint.h"

#include <gtest/gtest.h>

#include "tools/planning.h"
#include "tools/registry.h"
#include "tools/test_tools.h"
#include "tools/workflow_draft.h"

namespace quelt::tools {
namespace {

using testing::CountingTool;
using testing::NewTestRegistry;
using testing::Schema;

// Compared byte for byte, so the trailing blank counts: the instruction follows it with no other
// separator.
constexpr std::string_view kRefusalPrefix =
    "[read_only] This call was not executed: tools that change files, stop/send to jobs or start "
    "work are unavailable. Read-only commands, exec status/tail and a plain read-only ssh command "
    "are allowed. ";
// Passed in by ReadOnly() and expected back unchanged, both at the end of the refusal and as the
// constraint's Instruction.
constexpr std::string_view kPlanInstruction =
    "Plan mode: exploration and planning only; implementation requires the user to switch to "
    "execution.";

// The three tools share one counter, so a zero count proves that none of their handlers ran. Each
// handler holds its own reference to the counter and does not depend on the fixture's member
// order.
struct ConstraintFixture {
  std::shared_ptr<Registry> r = NewTestRegistry();
  CountingTool tool;
  ConstraintFixture() {
    r->RegisterReadOnly("read_file", "", Schema(), tool.Fn());
    r->Register("write_file", "", Schema(), tool.Fn());
    // exec is registered as read-only; the constraint judges it by its arguments.
    r->RegisterReadOnly("exec", "", Schema(), tool.Fn());
  }
  // Starts from Background() on each call, so contexts from separate calls share no constraint.
  // Passing "" gives a read-only constraint without an instruction.
  Context ReadOnly(std::string instruction = std::string(kPlanInstruction)) const {
    return WithTaskExecutionConstraint(Background(), {true, std::move(instruction)});
  }
};

// A constraint with ReadOnly false must behave like no constraint at all, and its instruction must
// not surface.
TEST(TaskExecutionConstraintTest, WithoutReadOnlyConstraintEveryCallPasses) {
  ConstraintFixture f;
  for (const Context& ctx :
       {Background(), WithTaskExecutionConstraint(Background(), {false, "ignored"})}) {
    EXPECT_FALSE(f.r->CheckTaskExecutionConstraint(ctx, "write_file", "{}"));
    EXPECT_FALSE(f.r->CheckTaskExecutionConstraint(ctx, "exec", R"({"action":"stop"})"));
    // The second half of the pair is the verdict; the first is the constraint itself.
    EXPECT_FALSE(f.r->taskConstraintApplies(ctx, "write_file", "{}").second);
  }
}

TEST(TaskExecutionConstraintTest, ReadOnlyRefusesWritingToolsWithTheInstruction) {
  ConstraintFixture f;
  Error err = f.r->CheckTaskExecutionConstraint(f.ReadOnly(), "write_file", "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), std::string(kRefusalPrefix) + std::string(kPlanInstruction));
  // The same call asked through taskConstraintApplies must reach the same verdict and hand back
  // the constraint as it was stored.
  auto [constraint, blocked] = f.r->taskConstraintApplies(f.ReadOnly(), "write_file", "{}");
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(constraint.ReadOnly);
  EXPECT_EQ(constraint.Instruction, kPlanInstruction);

  EXPECT_FALSE(f.r->CheckTaskExecutionConstraint(f.ReadOnly(), "read_file", "{}"));
  // An unknown tool is left to the chain, which reports it as unknown.
  EXPECT_FALSE(f.r->CheckTaskExecutionConstraint(f.ReadOnly(), "no_such_tool", "{}"));
  // An empty instruction leaves the message ending in a blank.
  EXPECT_EQ(f.r->CheckTaskExecutionConstraint(f.ReadOnly(""), "write_file", "{}").Message(),
            kRefusalPrefix);
}

TEST(TaskExecutionConstraintTest, ExecIsJudgedByItsArguments) {
  ConstraintFixture f;
  EXPECT_FALSE(f.r->CheckTaskExecutionConstraint(f.ReadOnly(), "exec", R"({"action":"status"})"));
  EXPECT_FALSE(
      f.r->CheckTaskExecutionConstraint(f.ReadOnly(), "exec", R"({"command":"ssh host uptime"})"));
  // The stop action is refused although exec itself is registered as read-only, so the
  // registration flag alone cannot decide this tool.
  Error err = f.r->CheckTaskExecutionConstraint(f.ReadOnly(), "exec", R"({"action":"stop"})");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(kRefusalPrefix));
  // The refused call never reaches the handler, and no approval is asked.
  f.r->SetMode("confirm");
  // False does not mean that the call may run: Execute refuses the same arguments just below.
  EXPECT_FALSE(f.r->RequiresApproval(f.ReadOnly(), "exec", R"({"command":"touch x"})"));
  EXPECT_EQ(f.r->Execute(f.ReadOnly(), "exec", R"({"command":"touch x"})").err.Message(),
            std::string(kRefusalPrefix) + std::string(kPlanInstruction));
  EXPECT_EQ(f.tool.Calls(), 0);
}

TEST(TaskExecutionConstraintTest, ReadOnlyConstraintCannotBeLifted) {
  Context ctx = WithTaskExecutionConstraint(Background(), {true, "first"});
  // Each round starts again from ctx, first trying to replace the instruction and then to switch
  // the constraint off. Both must leave "first" in force.
  for (const TaskExecutionConstraint& later :
       {TaskExecutionConstraint{true, "second"}, TaskExecutionConstraint{false, ""}}) {
    std::optional<TaskExecutionConstraint> got =
        TaskExecutionConstraintFromContext(WithTaskExecutionConstraint(ctx, later));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->ReadOnly);
    EXPECT_EQ(got->Instruction, "first");
  }
  // A constraint that is not read-only is replaced as given.
  Context open = WithTaskExecutionConstraint(Background(), {false, "a"});
  // Tightening works where loosening does not: an open constraint gives way to a read-only one,
  // instruction included.
  std::optional<TaskExecutionConstraint> got =
      TaskExecutionConstraintFromContext(WithTaskExecutionConstraint(open, {true, "b"}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ReadOnly);
  EXPECT_EQ(got->Instruction, "b");
  // No constraint is reported as an empty optional, not as a default one with ReadOnly false.
  EXPECT_FALSE(TaskExecutionConstraintFromContext(Background()));
}

TEST(TaskExecutionConstraintTest, PlanningMayPublishAWorkflowDraft) {
  ConstraintFixture f;
  f.r->Register("publish_workflow_draft", "", Schema(), f.tool.Fn());
  WorkflowDraftAccess access;
  // Having Publish set is what tells this access from the default-constructed one refused at the
  // end of the test.
  access.Publish = [](uint64_t, const protocol::WorkflowDraft&)
      -> quelt::Result<std::optional<protocol::SessionWorkflowDraft>> {
    return std::optional<protocol::SessionWorkflowDraft>();
  };
  // Each wrapper adds its value to the context below it, so the constraint, the planning mark and
  // the draft access are all found together.
  Context planning = WithWorkflowDraftAccess(WithPlanning(f.ReadOnly()), access);
  EXPECT_FALSE(f.r->CheckTaskExecutionConstraint(planning, "publish_workflow_draft", "{}"));
  // The exemption belongs to the draft tool alone; planning does not open other writing tools.
  EXPECT_TRUE(f.r->CheckTaskExecutionConstraint(planning, "write_file", "{}"));
  // Outside plan mode, or without a publish function, the draft tool is refused like any other.
  EXPECT_TRUE(f.r->CheckTaskExecutionConstraint(WithWorkflowDraftAccess(f.ReadOnly(), access),
                                                "publish_workflow_draft", "{}"));
  EXPECT_TRUE(f.r->CheckTaskExecutionConstraint(
      WithWorkflowDraftAccess(WithPlanning(f.ReadOnly()), WorkflowDraftAccess{}),
      "publish_workflow_draft", "{}"));
}

struct ExecCase {
  std::string arguments;
  bool read_only;
};

// Actions are trimmed but matched by case, so " tail " passes and "Status" does not. A command
// without an action counts as a run, and arguments that are not an object are refused. In a chain
// each part must pass: "ls && ssh host uptime" does, while one "touch x" refuses the whole line.
// An ssh call needs both a host and a remote command, so "ssh host" fails.
TEST(TaskExecutionConstraintTest, ReadOnlyExecInvocation) {
  const ExecCase cases[] = {
      {R"({"action":"status"})", true},
      {R"({"action":" tail "})", true},
      {R"({"action":"stop"})", false},
      {R"({"action":"send"})", false},
      {R"({"action":"Status"})", false},
      {R"({"action":"run","command":"ls -la"})", true},
      {R"({"command":"ls"})", true},
      {R"({"command":"ls","background":true})", false},
      {R"({"command":"ls","background":"yes"})", false},
      {R"({"command":"   "})", false},
      {R"({"action":"run"})", false},
      {R"({"command":"touch x"})", false},
      {"not json", false},
      // Remote commands.
      {R"({"command":"ssh host uptime"})", true},
      {R"({"command":"ssh -o ProxyCommand=x host uptime"})", false},
      {R"({"command":"ssh -o BatchMode=yes -p 22 host ls"})", true},
      {R"({"command":"ssh -o 'BatchMode yes' host ls"})", true},
      {R"({"command":"ssh -o BatchMode host ls"})", false},
      {R"({"command":"ssh -A host ls"})", false},
      {R"({"command":"ssh -qT host ls"})", true},
      {R"({"command":"ssh -lroot -i key.pem host ls"})", true},
      {R"({"command":"ssh -p"})", false},
      {R"({"command":"ssh host"})", false},
      {R"({"command":"ssh -- host ls"})", true},
      {R"({"command":"ssh -- -host ls"})", false},
      {R"({"command":"ssh host 'echo $HOME'"})", false},
      {R"({"command":"ssh host 'cat < /etc/hosts'"})", false},
      {R"({"command":"ssh host rm -rf /tmp/x"})", false},
      {R"({"command":"ssh host nvidia-smi --query-gpu=name --format=csv"})", true},
      {R"({"command":"ssh host nvidia-smi -i"})", false},
      {R"({"command":"ssh host pgrep -f worker"})", true},
      {R"({"command":"ssh host uptime 2>/dev/null"})", true},
      {R"({"command":"ssh host uptime > out.txt"})", false},
      {R"({"command":"ls && ssh host uptime"})", true},
      {R"({"command":"touch x && ssh host uptime"})", false},
      // Status queries count only inside an ssh command.
      {R"({"command":"pgrep -f worker"})", false},
  };
  for (const ExecCase& c : cases) {
    // Going through ToolArguments gives each row the decoding of a real call; "not json" arrives
    // as arguments without an object.
    EXPECT_EQ(readOnlyExecInvocation(ToolArguments(c.arguments)), c.read_only) << c.arguments;
  }
}

// An option may be written with "=" or with blanks, and neither its letter case nor blanks around
// the key matter. A value is required, so plain "BatchMode" fails. ProxyCommand would start a
// local program and LocalForward would open a port.
TEST(TaskExecutionConstraintTest, SafeSSHConfigOptions) {
  const std::pair<std::string_view, bool> cases[] = {
      {"BatchMode=yes", true},         {"batchmode=no", true},
      {" ConnectTimeout =5", true},    {"StrictHostKeyChecking no", true},
      {"  UserKnownHostsFile\t/dev/null", true},
      {"BatchMode", false},            {"ProxyCommand=nc %h %p", false},
      {"LocalForward 8080 x:80", false}, {"", false},
  };
  for (const auto& [value, safe] : cases) {
    EXPECT_EQ(isSafeSSHConfigOption(value), safe) << value;
  }
}

// Takes the remote part without its ssh prefix. "uptime" is false here although "ssh host uptime"
// passes above, so this helper is not the only way to be accepted. Option forms matter: "--format
// csv" passes with a blank, "--query-gpu name" does not, and "-i" needs a value.
TEST(TaskExecutionConstraintTest, RemoteStatusSegments) {
  const std::pair<std::string_view, bool> cases[] = {
      {"pgrep -f worker", true},
      {"nvidia-smi", true},
      {"nvidia-smi --query-gpu=name,memory.used --format=csv,noheader", true},
      {"nvidia-smi -i 0 -q -d MEMORY", true},
      {"nvidia-smi --id=0 -L", true},
      {"nvidia-smi --format csv", true},
      {"nvidia-smi -i", false},
      {"nvidia-smi --query-gpu name", false},
      {"nvidia-smi -r", false},
      {"uptime", false},
      {"", false},
  };
  for (const auto& [segment, ok] : cases) {
    EXPECT_EQ(isReadOnlyRemoteStatusSegment(segment), ok) << segment;
  }
}

// The operator goes together with its target, whether glued on or in the next word: "echo>x a"
// becomes "echo a". Remaining words are joined by single blanks, and a quoted or escaped ">"
// stays. Since "ls >> out extra" also loses its target, the refusal of "ssh host uptime > out.txt"
// above cannot come from this result.
TEST(TaskExecutionConstraintTest, WithoutSafeRedirections) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ssh host ls 2>/dev/null", "ssh host ls"},
      {"ssh host ls > /dev/null", "ssh host ls"},
      {"ssh host ls 2> /dev/null -l", "ssh host ls -l"},
      {"ls >> out extra", "ls extra"},
      {"echo>x a", "echo a"},
      {"ls 2>&1", "ls"},
      {"echo '>' \"a>b\" c\\>d", "echo '>' \"a>b\" c\\>d"},
      {"  ls\t-l  ", "ls -l"},
  };
  for (const auto& [segment, want] : cases) {
    EXPECT_EQ(withoutSafeRedirections(segment), want) << segment;
  }
}

// Splits only at blanks outside quotes and not escaped. Inside single quotes a backslash is an
// ordinary character, so 'h\' closes at its second quote and "i" becomes a separate token.
TEST(TaskExecutionConstraintTest, RawShellTokensKeepQuotes) {
  EXPECT_EQ(rawShellTokens("a  'b c'\t\"d \\\" e\" f\\ g 'h\\' i"),
            (std::vector<std::string>{"a", "'b c'", "\"d \\\" e\"", "f\\ g", "'h\\'", "i"}));
  // Blank input gives no tokens, not one empty token.
  EXPECT_TRUE(rawShellTokens(" \t ").empty());
}

}  // namespace
}  // namespace quelt::tools
