// The tool definitions a model is sent, checked whole against a reviewed golden file: any change
// to a tool's name, description or parameter schema shows up as a diff of that file.
//
// To accept a deliberate change, run this test with QUELT_UPDATE_GOLDEN=1; it then rewrites the
// file instead of comparing, and the diff is reviewed like code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/subagent/subagent_types.h"
#include "base/file.h"
#include "base/path.h"
#include "testutil/gtest/source_paths.h"
#include "tools/ask_user.h"
#include "tools/goal.h"
#include "tools/install_mcp.h"
#include "tools/install_skill.h"
#include "tools/load_skill.h"
#include "tools/registry.h"
#include "tools/spawn_agent.h"
#include "tools/tasks.h"
#include "tools/tool_deferral.h"

namespace quelt::tools {
namespace {

const std::string kGoldenPath =
    filepath::Join(testutil::TestdataDir(), "tools/tool_definitions.golden.json");

// The sub-agent runner's view of the built-in sub-agent types; a run is never made here.
class BuiltinAgentTypes final : public SubAgentExecutor {
 public:
  std::vector<AgentInfo> ListAgents() override {
    std::vector<AgentInfo> agents;
    for (const auto& [name, def] : agent::builtinAgentDefs()) {
      agents.push_back({def.Name, def.Description});
    }
    return agents;
  }
  SubAgentRunResult Run(const Context&, std::string_view, std::string_view) override {
    return {"", NewError("no sub-agent runs in this test")};
  }
};

class NoSkills final : public SkillProvider {
 public:
  std::optional<std::string> GetSkill(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> GetSkillBaseDir(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<std::string> OnDemandSkillNames() const override { return {}; }
};

// Connects nothing; the definition of install_mcp is the same whoever connects.
class NoMCPRegistrar final : public MCPRegistrar {
 public:
  Error RegisterMCPServer(const std::string&, const config::MCPServerConfig&) override {
    return NewError("no MCP servers in this test");
  }
};

// Every tool this package registers: the built-in families of every registry and the
// conversation-control tools the agent adds.
std::shared_ptr<Registry> RegistryWithEveryTool() {
  auto r = NewRegistry("", "/workspace", {WithoutHostPersistence()});
  RegisterAskUser(*r);
  RegisterTasks(*r);
  RegisterGoals(*r);
  RegisterFindTools(*r);
  RegisterSpawnAgent(*r, std::make_shared<BuiltinAgentTypes>());
  RegisterLoadSkill(*r, std::make_shared<NoSkills>());
  RegisterInstallSkill(*r);
  RegisterInstallMCP(*r, std::make_shared<NoMCPRegistrar>());
  return r;
}

bool UpdateRequested() {
  const char* update = std::getenv("QUELT_UPDATE_GOLDEN");
  return update != nullptr && std::string_view(update) == "1";
}

TEST(ToolDefinitionsGolden, MatchesReviewedFile) {
  std::shared_ptr<Registry> r = RegistryWithEveryTool();
  std::vector<provider::Tool> definitions = r->Definitions();
  r->Close();

  quelt::Result<std::string> text = json::MarshalIndent(definitions, "", "  ");
  ASSERT_TRUE(text.ok()) << text.err().Message();
  const std::string got = *text + "\n";

  if (UpdateRequested()) {
    ASSERT_FALSE(MkdirAll(filepath::Dir(kGoldenPath)));
    ASSERT_FALSE(WriteFile(kGoldenPath, got, 0644));
    GTEST_SKIP() << "rewrote " << kGoldenPath;
  }
  quelt::Result<std::string> want = ReadFile(kGoldenPath);
  ASSERT_TRUE(want.ok()) << want.err().Message() << " (run with QUELT_UPDATE_GOLDEN=1 to write it)";
  EXPECT_EQ(got, *want) << "tool definitions differ from " << kGoldenPath
                        << "; review the change and rerun with QUELT_UPDATE_GOLDEN=1";
}

TEST(ToolDefinitionsGolden, EveryDefinitionIsAnObjectSchema) {
  for (const provider::Tool& def : RegistryWithEveryTool()->Definitions()) {
    SCOPED_TRACE(def.Function.Name);
    EXPECT_EQ(def.Type, "function");
    EXPECT_FALSE(def.Function.Description.empty());
    json::Value schema = json::Value::parse(def.Function.Parameters.bytes, nullptr, false);
    ASSERT_TRUE(schema.is_object());
    EXPECT_EQ(schema["type"], "object");
    ASSERT_TRUE(schema["properties"].is_object());
    if (schema.contains("required")) {
      for (const json::Value& name : schema["required"]) {
        EXPECT_TRUE(schema["properties"].contains(name.get<std::string>())) << name;
      }
    }
  }
}

}  // namespace
}  // namespace quelt::tools
