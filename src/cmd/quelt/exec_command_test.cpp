/*
 * Exercises three helpers of the exec command: cutting an agent's tools down to an allow-list,
 * writing the run status as JSON, and merging plugin MCP servers into the configured ones. The
 * allow-list tests use an agent built in a temporary home, with an MCP manager that sets a flag
 * shared with the fixture when closed. That flag and a probe request tell whether a call left the
 * agent running or shut it down.
 */
#include "cmd/quelt/exec_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/events/events.h"
#include "protocol/conversation_ops.h"
#include "testutil/temp_home.h"
#include "tools/registry.h"

namespace quelt::cmdquelt {
namespace {

using Strings = std::vector<std::string>;

// An MCP manager that only notes that it was closed.
class RecordingMCPManager : public agent::MCPManager {
 public:
  explicit RecordingMCPManager(std::shared_ptr<std::atomic<bool>> closed)
      : closed_(std::move(closed)) {}
  void Close() override { closed_->store(true); }
  std::vector<agent::MCPServerStatus> ListServers() override { return {}; }

 private:
  // Shared with the fixture, so the flag can still be read once the agent has let go of its
  // manager.
  std::shared_ptr<std::atomic<bool>> closed_;
};

class RestrictExecToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home_ = std::move(*made);
    config::AgentConfig cfg;
    cfg.Home = home_->Path();
    cfg.Workspace = home_->Join("ws");
    agent::Options options;
    // The lambda holds its own reference to the flag, not to the fixture, so the flag lives as
    // long as the factory does.
    options.Services.NewMCPManager = [closed = mcpClosed_](const agent::MCPManagerSpec&) {
      return std::make_shared<RecordingMCPManager>(closed);
    };
    config::MCPServerMap servers;
    servers["stdio-server"].Type = "stdio";
    servers["stdio-server"].Command = "/bin/true";
    agent_ = agent::NewAgentWithOptions(cfg, nullptr, config::MemoryConfig{}, servers,
                                        std::move(options));
    ASSERT_TRUE(agent_);
    ASSERT_TRUE(agent_->mcpManager());
  }
  // Runs even when SetUp stopped at a failed assertion, hence the null check. A test may have shut
  // the agent down already, so errors from doing it again are ignored.
  void TearDown() override {
    if (agent_) {
      agent_->ShutdownContext(Background()).IgnoreError();
      agent_->Close().IgnoreError();
    }
  }

  // Sends a session listing request and looks at how it is refused. An error other than
  // ErrAgentClosed counts as not closed.
  bool AgentClosed() {
    auto op = std::make_unique<protocol::OpListSessions>();
    op->ID = "probe";
    Result<agent::EventPtr> answer = agent_->Request(Background(), std::move(op));
    return !answer.ok() && Is(answer.err(), agent::ErrAgentClosed);
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::shared_ptr<std::atomic<bool>> mcpClosed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<agent::Agent> agent_;
};

TEST_F(RestrictExecToolsTest, KeepsOnlyTheAllowedToolsAndAlwaysDropsTheMarketplace) {
  tools::Registry& registry = *agent_->ToolsRegistry();
  ASSERT_TRUE(registry.HasRegisteredTool("read_file"));
  ASSERT_TRUE(registry.HasRegisteredTool("exec"));
  // Spaces, the empty piece between two commas and the repeated name must be tolerated; the list
  // amounts to exec and read_file.
  EXPECT_FALSE(restrictExecTools(*agent_, " read_file, exec,,read_file"));
  EXPECT_TRUE(registry.HasRegisteredTool("read_file"));
  EXPECT_TRUE(registry.HasRegisteredTool("exec"));
  EXPECT_FALSE(registry.HasRegisteredTool("apply_patch"));
  EXPECT_FALSE(mcpClosed_->load());
  EXPECT_FALSE(AgentClosed());
}

TEST_F(RestrictExecToolsTest, BlankListKeepsEverythingButTheMarketplace) {
  tools::Registry& registry = *agent_->ToolsRegistry();
  // A blank list means no restriction rather than no tools: apply_patch stays here, though the
  // list in the test above removed it.
  EXPECT_FALSE(restrictExecTools(*agent_, "  "));
  EXPECT_TRUE(registry.HasRegisteredTool("apply_patch"));
  for (const char* name : {"search_marketplace_plugins", "list_marketplace_plugins",
                           "get_marketplace_plugin", "download_marketplace_plugin"}) {
    EXPECT_FALSE(registry.HasRegisteredTool(name)) << name;
  }
}

TEST_F(RestrictExecToolsTest, UnknownToolsShutTheAgentDownBeforeTheRunEnds) {
  tools::Registry& registry = *agent_->ToolsRegistry();
  // One bad name fails the whole list, although read_file is valid. The unknown names come back
  // sorted, not in the order given.
  Error err = restrictExecTools(*agent_, "read_file,zz_tool,search_marketplace_plugins,aa_tool");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown tools: aa_tool, search_marketplace_plugins, zz_tool");
  // The registry was left as it was; the agent's services were shut down and the agent closed.
  EXPECT_TRUE(registry.HasRegisteredTool("apply_patch"));
  // TearDown has not run yet, so the shutdown seen here is the work of restrictExecTools itself.
  EXPECT_TRUE(mcpClosed_->load());
  EXPECT_TRUE(AgentClosed());
}

TEST(ExecStatusJSONTest, KeyOrderOmissionsAndIndentation) {
  // Unset fields fall into two groups: session_dir, model and others are written as empty strings,
  // while error, resumed, allowed_tools and log_files are left out.
  execRunStatus status;
  status.Stage = "running";
  status.SessionID = "run_1";
  status.QueryLen = 3;
  status.StartedAt = "2026-01-02T03:04:05.5+08:00";
  EXPECT_EQ(execStatusJSON(status),
            "{\n"
            "  \"ok\": false,\n"
            "  \"stage\": \"running\",\n"
            "  \"session_id\": \"run_1\",\n"
            "  \"session_dir\": \"\",\n"
            "  \"workspace\": \"\",\n"
            "  \"output\": \"\",\n"
            "  \"model\": \"\",\n"
            "  \"query_len\": 3,\n"
            "  \"started_at\": \"2026-01-02T03:04:05.5+08:00\",\n"
            "  \"finished_at\": \"\"\n"
            "}\n");

  status.OK = true;
  status.Stage = "success";
  status.Error = "e";
  status.TraceOutput = "/t";
  status.StatusFile = "/t/status.json";
  status.Resumed = true;
  status.AllowedTools = {"a", "b"};
  status.LogFiles["usage.log"] = {.Source = "/s/usage.log", .Error = "missing"};
  std::string text = execStatusJSON(status);
  Strings keys;
  // A top-level key follows a line break and exactly two spaces; nested ones are indented deeper
  // and do not match. The pattern is 4 characters long: for ok it is found at 1, the name starts
  // at 5, the closing quote is at 7, and 7 - 1 - 4 gives length 2.
  for (size_t at = 0; (at = text.find("\n  \"", at)) != std::string::npos; ++at) {
    keys.push_back(text.substr(at + 4, text.find('"', at + 4) - at - 4));
  }
  EXPECT_EQ(keys,
            (Strings{"ok", "stage", "error", "session_id", "session_dir", "workspace", "output",
                     "trace_output", "status_file", "model", "resumed", "allowed_tools",
                     "query_len", "started_at", "finished_at", "log_files"}));
  EXPECT_NE(text.find("\"usage.log\": {\n      \"source\": \"/s/usage.log\",\n      \"copied\": "
                      "false,\n      \"error\": \"missing\"\n    }"),
            std::string::npos)
      << text;
}

TEST(AddPluginMCPServersTest, FirstEntryOfANameWinsAndMakerServersGetTheToken) {
  config::MCPServerMap servers;
  servers["configured"].URL = "https://configured";
  config::MCPServerConfig official;
  official.URL = "https://official";
  official.SystemProvided = true;
  config::MCPServerConfig plain;
  plain.URL = "https://plain";
  addPluginMCPServers(servers, {{"configured", plain}, {"official", official}, {"plain", plain}},
                      "tok");
  // The name plain is taken by now, so this system-provided entry must change neither its URL nor
  // its token.
  addPluginMCPServers(servers, {{"plain", official}}, "tok2");
  EXPECT_EQ(servers["configured"].URL, "https://configured");
  EXPECT_EQ(servers["official"].InitialSystemBearerToken, "tok");
  EXPECT_EQ(servers["plain"].URL, "https://plain");
  EXPECT_EQ(servers["plain"].InitialSystemBearerToken, "");
  EXPECT_EQ(servers.size(), 3u);
}

}  // namespace
}  // namespace quelt::cmdquelt
