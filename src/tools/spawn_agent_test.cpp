/*
 * Drives spawn_agent through a Registry with a scripted executor in place of the runner, so
 * argument decoding, the handler and the text that Execute returns are checked together. The
 * fixture registers the tool in SetUp; a test then sets executor->result, calls Run and inspects
 * the returned text, the error and the recorded runs. GoogleTest builds a new fixture for each
 * test, so scripts and records do not carry over. The last test checks SubagentOutcome on its own,
 * without a registry.
 */
#include "tools/spawn_agent.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "tools/registry.h"
#include "tools/subagent_outcome.h"
#include "tools/test_tools.h"

namespace quelt::tools {
namespace {

using testing::NewTestRegistry;

// A sub-agent runner stand-in: lists the given types, records every run and answers the scripted
// result; an unknown type is refused as the runner refuses it.
class FakeExecutor final : public SubAgentExecutor {
 public:
  explicit FakeExecutor(std::vector<AgentInfo> agents) : agents_(std::move(agents)) {}

  // Keeps the given order, so any sorting seen in the definition was done by the registration.
  std::vector<AgentInfo> ListAgents() override { return agents_; }
  SubAgentRunResult Run(const Context&, std::string_view agent_type,
                        std::string_view task) override {
    // The executor interface allows concurrent calls of Run, and emplace_back on a shared vector
    // needs the lock.
    std::lock_guard lock(mu);
    // Recorded before the type is looked up, so a refused type counts as a run too; ArgumentChecks
    // relies on this.
    runs.emplace_back(std::string(agent_type), std::string(task));
    for (const AgentInfo& agent : agents_) {
      // Returns a copy, so one scripted result can serve several calls.
      if (agent.Name == agent_type) return result;
    }
    return {"", Errorf("unknown agent type %q; available: explore, plan", agent_type)};
  }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> runs;
  // Left unset, this is a successful run with empty text.
  SubAgentRunResult result;

 private:
  std::vector<AgentInfo> agents_;
};

struct SpawnAgentTest : ::testing::Test {
  std::shared_ptr<Registry> r = NewTestRegistry();
  // Listed in reverse alphabetical order on purpose: an unsorted registration would fail the
  // definition test.
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>(std::vector<AgentInfo>{
      {"plan", "Designs implementation plans."}, {"explore", "Searches code and the web."}});

  // The handler shares this same object, so a result set after registration is still the one it
  // returns.
  void SetUp() override { RegisterSpawnAgent(*r, executor); }
  TextResult Run(std::string_view args) { return r->Execute(Background(), "spawn_agent", args); }
};

TEST_F(SpawnAgentTest, DefinitionListsTypesSortedByName) {
  auto entry = r->toolSnapshot("spawn_agent");
  // ASSERT, because the lines below dereference the entry.
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->options.module.name, "agent");
  EXPECT_TRUE(entry->options.ReadOnly);
  EXPECT_TRUE(entry->options.Deferred);
  EXPECT_EQ(entry->options.DeferralGroup, "subagent");
  // Being read-only does not make the tool pre-approved.
  EXPECT_FALSE(entry->options.AutoApprove);

  const std::string& description = entry->def.Function.Description;
  // The expected text comes from the same builder, so this proves the order of the types but not
  // the wording; the literal below checks the list's layout.
  EXPECT_EQ(description, buildSpawnAgentPrompt({{"explore", "Searches code and the web."},
                                                {"plan", "Designs implementation plans."}}));
  const std::string list =
      "## Available agents\n\n- **explore**: Searches code and the web.\n- **plan**: Designs "
      "implementation plans.\n\n## When to use spawn_agent\n";
  EXPECT_NE(description.find(list), std::string::npos) << description;

  // Compares parsed JSON, so the order of keys in the stored bytes does not matter.
  json::Value schema = json::Value::parse(entry->def.Function.Parameters.bytes);
  EXPECT_EQ(schema["properties"]["agent_type"]["enum"], json::Value::array({"explore", "plan"}));
  EXPECT_EQ(schema["properties"]["agent_type"]["description"],
            "The type of specialist agent to spawn");
  EXPECT_EQ(schema["required"], json::Value::array({"agent_type", "task"}));
}

// Uses no fixture, since SetUp would register the tool. It has its own suite name because
// GoogleTest does not allow TEST and TEST_F to share one.
TEST(SpawnAgentRegistration, WithoutExecutorThereIsNoTool) {
  auto r = NewTestRegistry();
  RegisterSpawnAgent(*r, nullptr);
  EXPECT_FALSE(r->HasRegisteredTool("spawn_agent"));
  EXPECT_TRUE(r->Definitions().empty());
}

TEST_F(SpawnAgentTest, CompletedRunRelaysTheSummary) {
  executor->result = {"Found it in src/router.go.", {}};
  TextResult got = Run(R"({"agent_type":"explore","task":"Find the router"})");
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.text,
            "[Sub-agent: explore — completed]\n\nIMPORTANT: The user cannot see this tool result "
            "automatically. Relay the substantive findings to the user.\n\nFound it in "
            "src/router.go.");
  // Must stop the test on a mismatch, as the next line indexes the first run.
  ASSERT_EQ(executor->runs.size(), 1u);
  EXPECT_EQ(executor->runs[0],
            std::make_pair(std::string("explore"), std::string("Find the router")));
}

TEST_F(SpawnAgentTest, FailureWithoutTextSaysThereIsNothingPartial) {
  // Blank but not empty, so the handler has to trim before it decides that there is nothing to
  // show.
  executor->result = {"  \n", NewError("model stream broke")};
  TextResult got = Run(R"({"agent_type":"explore","task":"t"})");
  EXPECT_EQ(got.err.Message(), "sub-agent explore failed: model stream broke");
  // The handler's own text starts at "[Sub-agent"; the "[tool_error]" line is put in front on the
  // way through Execute.
  EXPECT_EQ(got.text,
            "[tool_error]\n[Sub-agent: explore — failed]\n\nsub-agent explore failed: model "
            "stream broke\n\n没有可交的部分结果");
}

TEST_F(SpawnAgentTest, PartialFindingsAreKeptAndMarkedAsFailure) {
  const Error timeout = NewError("sub-agent plan timed out after 10m0s: context deadline exceeded");
  // Joins the marker with the real cause. Both must remain findable after the handler wraps the
  // joined error once more.
  executor->result = {"部分结果：入口在 main.go。", Join(ErrSubagentPartial, timeout)};
  TextResult got = Run(R"({"agent_type":"plan","task":"t"})");
  EXPECT_TRUE(Is(got.err, ErrSubagentPartial));
  EXPECT_TRUE(Is(got.err, timeout));
  EXPECT_EQ(SubagentOutcome(got.err), "partial");
  // Findings are shown without the relay notice and without the timeout message, which only the
  // error carries.
  EXPECT_EQ(got.text, "[tool_error]\n[Sub-agent: plan — partial]\n\n部分结果：入口在 main.go。");
}

TEST_F(SpawnAgentTest, ArgumentChecks) {
  struct Case {
    const char* args;
    const char* err;
  } cases[] = {
      {R"({"task":"t"})", "agent_type is required"},
      {R"({"agent_type":"","task":"t"})", "agent_type is required"},
      {R"({"agent_type":"explore"})", "task description is required"},
      {"[1]", "parse args: tool arguments are not a JSON object"},
  };
  for (const Case& c : cases) {
    TextResult got = Run(c.args);
    EXPECT_EQ(got.err.Message(), c.err) << c.args;
    EXPECT_EQ(got.text, std::string("[tool_error]\n") + c.err) << c.args;
  }
  // None of the four calls above may have reached the executor.
  EXPECT_TRUE(executor->runs.empty());

  // Blanks pass the tool's check; the runner refuses the type.
  TextResult got = Run(R"({"agent_type":" ","task":" "})");
  // The three blanks are the one-blank type between the two blanks of the message; the quoted form
  // later in the line makes it visible.
  EXPECT_EQ(got.err.Message(),
            "sub-agent   failed: unknown agent type \" \"; available: explore, plan");
  EXPECT_EQ(executor->runs.size(), 1u);
}

// The last row has the same message as ErrSubagentPartial but is a separate error, so it is
// "failed": matching goes by the error itself, not its text.
TEST(SubagentOutcomeTest, FromError) {
  const Error other = NewError("boom");
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {Error(), "completed"},
      {ErrSubagentPartial, "partial"},
      {Errorf("sub-agent explore failed: %w", ErrSubagentPartial), "partial"},
      {Join(other, ErrSubagentPartial), "partial"},
      {other, "failed"},
      {NewError("sub-agent left partial findings"), "failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SubagentOutcome(c.err), c.want) << (c.err ? c.err.Message() : "no error");
  }
}

}  // namespace
}  // namespace quelt::tools
