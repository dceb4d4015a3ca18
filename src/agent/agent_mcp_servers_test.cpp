// The agent's MCP manager made on demand: the first registration makes it through the host's
// factory, later ones reuse it, and once the agent has shut down nothing is made.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/agent.h"
#include "agent/services/mcp_result.h"
#include "testutil/temp_home.h"

namespace quelt::agent {
namespace {

// A manager that only reports: registering through it answers ErrMCPToggleUnsupported.
class ReportingManager final : public MCPManager {
 public:
  void Close() override {}
  std::vector<MCPServerStatus> ListServers() override { return {}; }
};

class LazyMCPManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Agent> Build() {
    auto home = testutil::NewTempHome();
    EXPECT_TRUE(home.ok());
    home_ = std::move(*home);
    config::AgentConfig cfg;
    cfg.Home = home_->Path();
    cfg.Workspace = home_->Join("ws");
    Options options;
    options.Services.NewMCPManager = [this](const MCPManagerSpec& spec) {
      made++;
      EXPECT_TRUE(spec.Servers.empty());
      EXPECT_FALSE(spec.Prepared);
      return std::make_shared<ReportingManager>();
    };
    return NewAgentWithOptions(cfg, nullptr, {}, {}, std::move(options));
  }
  static config::MCPServerConfig Stdio() {
    config::MCPServerConfig c;
    c.Type = "stdio";
    c.Command = "true";
    return c;
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::atomic<int> made{0};
};

TEST_F(LazyMCPManagerTest, MadeOnceAtTheFirstRegistration) {
  std::shared_ptr<Agent> agent = Build();
  EXPECT_EQ(agent->mcpManager(), nullptr);
  EXPECT_EQ(agent->SetMCPServerEnabled("x", true).Message(), "no MCP servers configured");
  EXPECT_EQ(agent->RegisterMCPServer("  ", Stdio()).Message(), "MCP server name is required");
  EXPECT_EQ(made.load(), 0);
  EXPECT_TRUE(Is(agent->RegisterMCPServer("a", Stdio()), ErrMCPToggleUnsupported));
  EXPECT_TRUE(Is(agent->RegisterSystemMCPServer("b", Stdio()), ErrMCPToggleUnsupported));
  EXPECT_EQ(made.load(), 1);
  EXPECT_NE(agent->mcpManager(), nullptr);
  agent->Shutdown();
  agent->Close().IgnoreError();
}

TEST_F(LazyMCPManagerTest, NothingIsMadeAfterShutdown) {
  std::shared_ptr<Agent> agent = Build();
  agent->Shutdown();
  EXPECT_EQ(agent->RegisterMCPServer("a", Stdio()).Message(), "MCP manager is closed");
  EXPECT_EQ(made.load(), 0);
  agent->Close().IgnoreError();
}

}  // namespace
}  // namespace quelt::agent
