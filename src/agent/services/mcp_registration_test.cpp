/*
 * Takes one server name through adding, reconfiguring, a failed reconfiguration and removal,
 * checking after each step which tools the registry holds. The steps build on each other, so their
 * order matters. The servers are real node processes started from the installed test peers.
 */
#include "agent/services/mcp_registration.h"

#include <gtest/gtest.h>

#include "agent/services/mcp_result.h"
#include "mcp/peers_for_test.h"

namespace quelt::agent {
namespace {

config::MCPServerConfig NodeServer(std::vector<std::string> args) {
  config::MCPServerConfig config;
  config.Type = "stdio";
  config.Command = "node";
  config.Args = std::move(args);
  return config;
}

TEST(RegisterMCPServerTest, AddReplaceFailAndRemoveKeepTheRegistryInStep) {
  ASSERT_TRUE(mcp::testing::PeersInstalled()) << "run scripts/setup.sh to install tests/peers";
  std::shared_ptr<MCPManager> manager = NewProgramMCPManager(MCPManagerSpec{});
  auto registry = tools::NewRegistry("/tmp", "/tmp");

  // A name of blanks is trimmed to nothing and refused before the manager is touched.
  EXPECT_EQ(registerMCPServer(*registry, *manager, "  ", NodeServer({}), false).Message(),
            "MCP server name is required");

  ASSERT_FALSE(registerMCPServer(*registry, *manager, "x",
                                 NodeServer({mcp::testing::FakeScript("faults.mjs")}), false));
  // The registered name joins the server's name and its tool's: tool ok of server x is mcp_x_ok.
  EXPECT_TRUE(registry->HasRegisteredTool("mcp_x_ok"));
  ASSERT_EQ(manager->ListServers().size(), 1u);
  EXPECT_TRUE(manager->ListServers()[0].Enabled);

  // The same name again reconfigures the server: its earlier tools give way to the new ones.
  ASSERT_FALSE(registerMCPServer(*registry, *manager, "x",
                                 NodeServer({mcp::testing::EverythingScript(), "stdio"}), true));
  EXPECT_FALSE(registry->HasRegisteredTool("mcp_x_ok"));
  EXPECT_TRUE(registry->HasRegisteredTool("mcp_x_echo"));

  // A configuration that cannot connect fails and leaves the registered tools alone.
  EXPECT_TRUE(
      registerMCPServer(*registry, *manager, "x", NodeServer({"/no/such/script.js"}), false));
  // The failed call returned before it unregistered anything, so the tools of the previous
  // configuration are still there.
  EXPECT_TRUE(registry->HasRegisteredTool("mcp_x_echo"));

  ASSERT_FALSE(unregisterMCPServer(*registry, *manager, "x"));
  EXPECT_FALSE(registry->HasRegisteredTool("mcp_x_echo"));
  EXPECT_TRUE(manager->ListServers().empty());
  EXPECT_FALSE(unregisterMCPServer(*registry, *manager, "never-added"));
  manager->Close();
}

}  // namespace
}  // namespace quelt::agent
