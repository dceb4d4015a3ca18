/*
 * Checks the MCP seam at three depths: turning a call result into a tool result, the options a
 * single tool is registered with, and switching a running server off and on. The first two build
 * their inputs by hand and need no server. The last starts a Node peer script and takes manager,
 * registry and toggle through one full cycle, so it depends on the installed test peers.
 */
#include "agent/services/mcp_result.h"

#include <gtest/gtest.h>

#include "mcp/peers_for_test.h"

namespace quelt::agent {
namespace {

TEST(ProjectMCPToolResultTest, TextImageAndStructuredParts) {
  mcp::CallToolResult r;
  mcp::ContentBlock text;
  text.Type = "text";
  text.Text = "hello";
  mcp::ContentBlock image;
  image.Type = "image";
  image.MIMEType = "image/png";
  // Four bytes make 32 bits, which base64 writes as six characters and two padding signs: 89 50 4E
  // 47 becomes "iVBORw==", the tail of the data URL expected below. The text form names only the
  // size and MIME type.
  image.Data = {0x89, 'P', 'N', 'G'};
  r.Content = {text, image};
  r.StructuredContent.bytes = R"({"n":1})";
  tools::Result p = projectMCPToolResult(r);
  EXPECT_EQ(p.Text, "hello\n[image 4 bytes; MIME image/png]\n[structuredContent]\n{\"n\":1}");
  ASSERT_EQ(p.ContentParts.size(), 3u);
  EXPECT_EQ(p.ContentParts[0].Type, "text");
  EXPECT_EQ(p.ContentParts[0].Text, "hello");
  EXPECT_EQ(p.ContentParts[1].Type, "image_url");
  ASSERT_TRUE(p.ContentParts[1].ImageURL);
  EXPECT_EQ(p.ContentParts[1].ImageURL->URL, "data:image/png;base64,iVBORw==");
  EXPECT_EQ(p.ContentParts[2].Text, "[structuredContent]\n{\"n\":1}");
  EXPECT_FALSE(p.IsError);

  // Structured content null is left out of the text but kept as its own part.
  mcp::CallToolResult null_structured;
  null_structured.StructuredContent.bytes = "null";
  null_structured.IsError = true;
  tools::Result q = projectMCPToolResult(null_structured);
  EXPECT_EQ(q.Text, "");
  ASSERT_EQ(q.ContentParts.size(), 1u);
  EXPECT_EQ(q.ContentParts[0].Text, "[structuredContent]\nnull");
  EXPECT_TRUE(q.IsError);
}

TEST(RegisterMCPToolTest, DeferredAndReadOnlyOnlyWithTrust) {
  auto registry = tools::NewRegistry("/tmp", "/tmp");
  mcp::ToolDef peek{"mcp_s_peek", "Peeks.", json::RawMessage(R"({"type":"object"})"), {}};
  peek.Annotations.ReadOnlyHint = true;
  // The null manager is enough here because the trust decision is passed in and the tool is never
  // called.
  registerMCPToolWithTrust(*registry, nullptr, false, peek);
  mcp::ToolDef trusted = peek;
  // A second name keeps both registrations in the registry side by side, so the same hint can be
  // compared with and without trust.
  trusted.Name = "mcp_t_peek";
  registerMCPToolWithTrust(*registry, nullptr, true, trusted);
  auto untrusted_tool = registry->toolSnapshot("mcp_s_peek");
  auto trusted_tool = registry->toolSnapshot("mcp_t_peek");
  ASSERT_TRUE(untrusted_tool && trusted_tool);
  EXPECT_FALSE(untrusted_tool->options.ReadOnly);
  EXPECT_TRUE(trusted_tool->options.ReadOnly);
  EXPECT_TRUE(untrusted_tool->options.Deferred);
  EXPECT_EQ(untrusted_tool->options.module.name, "host");
}

}  // namespace
}  // namespace quelt::agent

namespace quelt::agent {
namespace {

TEST(ToggleMCPServerTest, OffRemovesToolsAndOnBringsThemBack) {
  ASSERT_TRUE(mcp::testing::PeersInstalled()) << "run scripts/setup.sh to install tests/peers";
  mcp::ServerConfig config;
  config.Type = "stdio";
  config.Command = "node";
  config.Args = {mcp::testing::FakeScript("faults.mjs")};
  MCPManagerSpec spec;
  spec.Servers["faults"] = config;
  std::shared_ptr<MCPManager> manager = NewProgramMCPManager(spec);
  auto registry = tools::NewRegistry("/tmp", "/tmp");
  // The next check does not wait, so it relies on the servers having connected before the factory
  // returned and on the tools being registered during this call.
  installMCPTools(registry, manager, startup::Controller());
  EXPECT_TRUE(registry->HasRegisteredTool("mcp_faults_ok"));

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the switch
  // succeeded.
  ASSERT_FALSE(toggleMCPServer(*registry, *manager, "faults", false));
  EXPECT_FALSE(registry->HasRegisteredTool("mcp_faults_ok"));
  // A server that is switched off stays in the list as disabled, which is why index 0 is still
  // valid with one configured server.
  EXPECT_FALSE(manager->ListServers().at(0).Enabled);
  EXPECT_EQ(manager->ListServers().at(0).Health, "disconnected");

  ASSERT_FALSE(toggleMCPServer(*registry, *manager, "faults", true));
  EXPECT_TRUE(registry->HasRegisteredTool("mcp_faults_ok"));
  EXPECT_EQ(manager->ListServers().at(0).Health, "healthy");

  EXPECT_EQ(toggleMCPServer(*registry, *manager, "nope", true).Message(),
            "unknown MCP server: nope");
  manager->Close();
}

}  // namespace
}  // namespace quelt::agent
