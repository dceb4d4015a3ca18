/*
 * Covers install_mcp from argument normalization to tool registration. Normalization, slugs and
 * sources are checked as plain functions, from tables or hand-built configurations. The fixture
 * tests run the real handler against a real registry and a fake registrar, and watch which of the
 * two steps, connecting and recording, were reached and with what data.
 */
#include "tools/install_mcp.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "tools/registry.h"
#include "tools/registry_services.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

// Each call is noted before the preset result is returned, so attempts that fail are counted as
// well. A default Error in fail means success.
struct FakeRegistrar final : MCPRegistrar {
  Error RegisterMCPServer(const std::string& name, const config::MCPServerConfig& config) override {
    calls.push_back({name, config});
    return fail;
  }
  std::vector<std::pair<std::string, config::MCPServerConfig>> calls;
  Error fail;
};

// A true Error means failure, so EXPECT_FALSE demands a clean decode. It doesn't stop the test:
// after a failure the caller goes on with whatever was decoded.
installMCPParams Decode(const std::string& text) {
  installMCPParams p;
  EXPECT_FALSE(ToolArguments(text).Decode(&p)) << text;
  return p;
}

TEST(InstallMCPNormalize, Cases) {
  // Rows are filled by position, and trailing fields left out are empty. A short row therefore
  // still asserts something: the first one expects no command, args, env or headers.
  struct Case {
    std::string args;
    std::string name, type, url, command, err;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env, headers;
  };
  const std::vector<Case> cases = {
      {R"({"name":"  github ","url":" https://api.example.com/mcp "})", "github", "http",
       "https://api.example.com/mcp"},
      {R"({"name":"fs","command":"  npx ","args":[" -y","pkg  ",""],"url":"  "})",
       "fs",
       "stdio",
       "",
       "npx",
       "",
       {"-y", "pkg"}},
      {R"({"name":"a","type":"HTTP","url":"http://h/x"})", "a", "http", "http://h/x"},
      {R"({"name":"a","type":"sse","url":"http://h/x"})", "", "", "", "",
       R"(unsupported MCP server type "sse")"},
      {R"({"name":"a","type":"stdio","command":"c","url":"http://h","headers":{"A":"b"}})", "a",
       "stdio", "", "c"},
      {R"({"name":"a","url":"https://h","command":"c","args":["x"],"env":{"K":"v"},"headers":{" X ":" y "}})",
       "a",
       "http",
       "https://h",
       "",
       "",
       {},
       {},
       {{"X", "y"}}},
      {R"({"name":"a","command":"c","env":{" A ":" 1 ","B":"  "}})",
       "a",
       "stdio",
       "",
       "c",
       "",
       {},
       {{"A", "1"}}},
      {R"({"name":"a","command":"c","env":{" ":"x","B":""}})", "a", "stdio", "", "c"},
      {R"({"name":"a","url":"ftp://h/x"})", "", "", "", "", "MCP HTTP URL must use http or https"},
      {R"({"name":"a","url":"localhost:8080"})", "", "", "", "",
       "invalid MCP server URL: localhost:8080"},
      {R"({"name":"a","type":"http"})", "", "", "", "", "url is required for HTTP MCP servers"},
      {R"({"name":"a","type":"stdio"})", "", "", "", "",
       "command is required for stdio MCP servers"},
      {R"({"name":"   "})", "", "", "", "", "name is required"},
      {R"({"name":"my server","command":"c"})", "", "", "", "",
       "MCP server name must contain only letters, numbers, dot, dash, or underscore"},
      {R"({"name":"My.Server-1","command":"c"})", "My.Server-1", "stdio", "", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    normalizedInstallMCP n = normalizeInstallMCPParams(Decode(c.args));
    // A row with an expected error checks the message alone, so its other columns stay blank.
    if (!c.err.empty()) {
      EXPECT_EQ(n.Err.Message(), c.err);
      continue;
    }
    // ASSERT leaves the whole test, so rows after an unexpected refusal aren't run.
    ASSERT_FALSE(n.Err) << n.Err.Message();
    EXPECT_EQ(n.Name, c.name);
    EXPECT_EQ(n.Config.Type, c.type);
    EXPECT_EQ(n.Config.URL, c.url);
    EXPECT_EQ(n.Config.Command, c.command);
    EXPECT_EQ(n.Config.Args, c.argv);
    EXPECT_EQ(n.Config.Env, c.env);
    EXPECT_EQ(n.Config.Headers, c.headers);
    // The arguments have no field for these two flags, and normalization must leave them off.
    EXPECT_FALSE(n.Config.SystemProvided);
    EXPECT_FALSE(n.Config.TrustAnnotations);
  }
}

TEST(InstallMCPNormalize, SlugAndSource) {
  // "-", "." and "_" all reduce to underscores that are then trimmed away, hence the shared
  // fallback. In " A b " the outer spaces go first and the inner one becomes an underscore.
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"github", "local-github"}, {"My.Server-1", "local-my_server_1"},
      {"-", "local-custom_mcp"},  {".", "local-custom_mcp"},
      {"_", "local-custom_mcp"},  {" A b ", "local-a_b"}};
  for (const auto& [name, slug] : slugs) EXPECT_EQ(installedMCPSlug(name), slug) << name;
  config::MCPServerConfig http;
  http.Type = "http";
  http.URL = "https://h/mcp";
  // Set on purpose to show that an http configuration reports its URL even when a command is
  // present.
  http.Command = "ignored";
  EXPECT_EQ(installMCPSourceURL(http), "https://h/mcp");
  config::MCPServerConfig stdio;
  stdio.Type = "stdio";
  stdio.Command = "npx";
  EXPECT_EQ(installMCPSourceURL(stdio), "npx");
}

class InstallMCPTool : public ::testing::Test {
 protected:
  std::shared_ptr<Registry> registry_ = NewRegistry("", "/workspace", {WithoutHostPersistence()});
  std::shared_ptr<FakeRegistrar> fake_ = std::make_shared<FakeRegistrar>();
  // Must be declared after fake_, since members are initialized in order and this one dereferences
  // it.
  FakeRegistrar& registrar_ = *fake_;
  void TearDown() override { registry_->Close(); }

  // Builds a new handler for each call and runs it directly, so these tests don't depend on
  // RegisterInstallMCP. The handler gets only a weak reference to the registry, which the fixture
  // keeps alive.
  TextResult Call(const std::string& args) {
    return installMCPHandler(fake_, registry_)(Background(), ToolArguments(args));
  }
};

TEST_F(InstallMCPTool, RegistersThenRecords) {
  std::vector<InstallMCPRecord> records;
  registry_->SetInstallMCPRecorder([&](const Context&, const InstallMCPRecord& r) {
    records.push_back(r);
    return Error();
  });
  TextResult r = Call(R"({"name":" github ","url":" https://h/mcp ","headers":{"A":"b"}})");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.text,
            "MCP server 'github' installed and activated.\n- Type: http\n- Visible in Settings > "
            "MCP Servers and persisted in installed-halvikmcps.json.");
  ASSERT_EQ(registrar_.calls.size(), 1u);
  EXPECT_EQ(registrar_.calls[0].first, "github");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Slug, "local-github");
  EXPECT_EQ(records[0].Name, "github");
  EXPECT_EQ(records[0].ServerName, "github");
  EXPECT_EQ(records[0].Source, "install_mcp");
  EXPECT_EQ(records[0].SourceURL, "https://h/mcp");
  // The recorded configuration must equal the one that was connected, so that a later start would
  // use the same server settings.
  EXPECT_EQ(records[0].Server, registrar_.calls[0].second);
}

// Moves the failure one step further each time: decoding, normalization, registrar, recorder. The
// recorder fails on every call but counts first, which shows whether it was reached.
TEST_F(InstallMCPTool, FailuresStopTheirSteps) {
  int recorded = 0;
  registry_->SetInstallMCPRecorder([&](const Context&, const InstallMCPRecord&) {
    recorded++;
    return NewError("disk full");
  });
  // Arguments that are not an object, and arguments that do not describe a server, reach
  // neither the registrar nor the recorder.
  EXPECT_TRUE(Call("[1]").err.Message().starts_with("parse args: "));
  // A string where the schema wants an array fails in decoding, before any normalization.
  EXPECT_EQ(Call(R"({"name":"a","args":"x"})").err.Message().substr(0, 12), "parse args: ");
  EXPECT_EQ(Call(R"({"name":"a b","command":"c"})").err.Message(),
            "MCP server name must contain only letters, numbers, dot, dash, or underscore");
  EXPECT_TRUE(registrar_.calls.empty());

  registrar_.fail = NewError("connect failed: boom");
  // The registrar's message comes back without a prefix, unlike decoding and recording errors.
  EXPECT_EQ(Call(R"({"name":"a","command":"c"})").err.Message(), "connect failed: boom");
  EXPECT_EQ(recorded, 0);

  // Clearing the failure lets the same arguments get past the registrar, so the recorder is called
  // for the first time.
  registrar_.fail = Error();
  TextResult r = Call(R"({"name":"a","command":"c"})");
  EXPECT_EQ(r.err.Message(), "record installed mcp: disk full");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(recorded, 1);
}

// No recorder is set here, and that must not count as a recording error: the call succeeds after
// connecting once.
TEST_F(InstallMCPTool, WithoutRecorderStillConnects) {
  TextResult r = Call(R"({"name":"fs","command":"npx"})");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.text.starts_with("MCP server 'fs' installed and activated.\n- Type: stdio\n"));
  EXPECT_EQ(registrar_.calls.size(), 1u);
}

TEST_F(InstallMCPTool, RegisteredOnlyWithRegistrar) {
  // The null case has to run first, because the check that the tool is absent would fail once the
  // second call has registered it.
  RegisterInstallMCP(*registry_, nullptr);
  EXPECT_FALSE(registry_->HasRegisteredTool("install_mcp"));
  RegisterInstallMCP(*registry_, fake_);
  std::shared_ptr<const registeredTool> tool = registry_->toolSnapshot("install_mcp");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->options.module.name, HostModule.name);
  EXPECT_TRUE(tool->options.Deferred);
  EXPECT_EQ(tool->options.DeferralGroup, "install");
  // RegisterInstallMCP sets only the two deferral options, so these two pin the defaults: the tool
  // is neither marked read-only nor approved automatically.
  EXPECT_FALSE(tool->options.ReadOnly);
  EXPECT_FALSE(tool->options.AutoApprove);
}

}  // namespace
}  // namespace quelt::tools
