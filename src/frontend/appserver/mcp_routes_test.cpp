// The merge of the installed MCP index into the agent's server list, the normalisation of a
// server added by hand, the local slug and the secrets a toggle reply hides.
#include "frontend/appserver/mcp_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "frontend/appserver/server.h"
#include "session/sqlite_store.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

// Exercises the MCP helpers as plain functions and the recorder through a real server and agent.
// Listed and Installed build small inputs, and the table tests run them through the merge, the
// normaliser and the slug functions, comparing whole results or exact error texts. The last test
// builds an agent and a server in a temporary home, records entries through the agent's tool
// registry and reads the index back, so it covers the wiring between them as well as the stored
// fields. Its steps depend on each other, since the second record must meet the first one in the
// index.
protocol::MCPServer Listed(std::string name, std::string type, bool enabled,
                           std::vector<std::string> tools = {}) {
  protocol::MCPServer s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.Enabled = enabled;
  s.Tools = std::move(tools);
  return s;
}

// Leaves the record's own Name unset, so the names expected by the merge cases have to come from
// ServerName.
desktop::InstalledMCP Installed(std::string slug, std::string server_name, std::string type,
                                bool enabled) {
  desktop::InstalledMCP m;
  m.Slug = std::move(slug);
  m.ServerName = std::move(server_name);
  m.Server.Type = std::move(type);
  m.Enabled = enabled;
  return m;
}

// The part of a merged server that the table compares; tools is a count, which is enough to tell a
// server listed by the agent with tools from one added out of the index.
struct Row {
  std::string name, type;
  bool enabled;
  size_t tools;
};

TEST(MergeInstalledMCPTest, Table) {
  struct Case {
    std::string label;
    std::vector<protocol::MCPServer> agent;
    std::vector<desktop::InstalledMCP> installed;
    std::vector<Row> want;
  } cases[] = {
      {"disabled record switches an enabled server off",
       {Listed("fs", "stdio", true, {"read"})},
       {Installed("local-fs", "fs", "stdio", false)},
       {{"fs", "stdio", false, 1}}},
      {"enabled record never switches a disabled server on",
       {Listed("fs", "stdio", false)},
       {Installed("local-fs", "fs", "stdio", true)},
       {{"fs", "stdio", false, 0}}},
      {"record unknown to the agent is added with no tools",
       {Listed("b", "stdio", true, {"t"})},
       {Installed("local-a", "a", "http", false)},
       {{"a", "http", false, 0}, {"b", "stdio", true, 1}}},
      {"server without type takes the record's",
       {Listed("x", "", true)},
       {Installed("local-x", "x", "http", true)},
       {{"x", "http", true, 0}}},
      {"server with a type keeps it",
       {Listed("x", "stdio", true)},
       {Installed("local-x", "x", "http", true)},
       {{"x", "stdio", true, 0}}},
      {"server name trimmed, blank names skipped",
       {},
       {Installed("s1", "  pad  ", "stdio", true), Installed("s2", "   ", "http", true)},
       {{"pad", "stdio", true, 0}}},
      {"two records of one new name: the second merges into the first",
       {},
       {Installed("s1", "dup", "stdio", true), Installed("s2", "dup", "http", false)},
       {{"dup", "stdio", false, 0}}},
      {"result in byte order of names",
       {Listed("zeta", "stdio", true), Listed("Alpha", "stdio", true), Listed("beta", "", true)},
       {},
       {{"Alpha", "stdio", true, 0}, {"beta", "", true, 0}, {"zeta", "stdio", true, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<protocol::MCPServer> got = mergeInstalledMCPProtocolServers(c.agent, c.installed);
    // The sizes must agree before the loop indexes c.want by positions of got. A mismatch ends the
    // whole test, so the cases after it do not run.
    ASSERT_EQ(got.size(), c.want.size()) << c.label;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Name, c.want[i].name) << c.label;
      EXPECT_EQ(got[i].Type, c.want[i].type) << c.label;
      EXPECT_EQ(got[i].Enabled, c.want[i].enabled) << c.label;
      EXPECT_EQ(got[i].Tools.size(), c.want[i].tools) << c.label;
    }
  }
}

// Two agent entries share the name "d" and one disabled record matches both. Just the second is
// switched off, and the tool lists "first" and "second" show that the entries were neither joined
// nor reordered by the sort, which names alone could not reveal.
TEST(MergeInstalledMCPTest, DuplicateAgentNamesMergeIntoTheLaterAndSortStably) {
  std::vector<protocol::MCPServer> got = mergeInstalledMCPProtocolServers(
      {Listed("d", "stdio", true, {"first"}), Listed("d", "stdio", true, {"second"})},
      {Installed("local-d", "d", "stdio", false)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].Enabled);
  EXPECT_EQ(got[0].Tools, std::vector<std::string>{"first"});
  EXPECT_FALSE(got[1].Enabled);
  EXPECT_EQ(got[1].Tools, std::vector<std::string>{"second"});
}

// Each row passes the checks before the one it aims at. "HTTP" is lower-cased and then lacks a
// URL; "localhost" and the ftp address select http because a URL is present; the row with just a
// name falls back to stdio and lacks a command. The last row has a quote in its type to pin the
// escaping done by %q.
TEST(NormalizeMCPAddTest, Errors) {
  struct Case {
    mcpAddRequest req;
    std::string error;
  } cases[] = {
      {{.Name = "  "}, "name is required"},
      {{.Name = "bad name", .Command = "x"},
       "MCP server name must contain only letters, numbers, dot, dash, or underscore"},
      {{.Name = "h", .Type = "HTTP"}, "url is required for HTTP MCP servers"},
      {{.Name = "h", .URL = "localhost"}, "invalid MCP server URL: localhost"},
      {{.Name = "h", .URL = "ftp://host/x"}, "MCP HTTP URL must use http or https"},
      {{.Name = "s"}, "command is required for stdio MCP servers"},
      {{.Name = "s", .Type = "sse\"", .Command = "x"}, "unsupported MCP server type \"sse\\\"\""},
  };
  for (const Case& c : cases) {
    Result<normalizedMCPAdd> got = normalizeMCPAddRequest(c.req);
    // Asserted first because err() is read next, and that makes sense just for a failed result.
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.err().Message(), c.error);
  }
}

TEST(NormalizeMCPAddTest, ClearsTheOtherTransportsFields) {
  // Type is left out, so the URL selects http even though a command is given, and the command,
  // arguments and environment must then vanish. The upper-case scheme is accepted because a
  // lower-cased copy is compared, while the stored URL is trimmed and otherwise unchanged. The
  // blank "Empty" header is dropped.
  Result<normalizedMCPAdd> http =
      normalizeMCPAddRequest({.Name = " web.1 ",
                              .Command = "node",
                              .Args = {"a"},
                              .Env = {{"K", "v"}},
                              .URL = " HTTPS://example.test/mcp ",
                              .Headers = {{" Authorization ", " Bearer t "}, {"Empty", "  "}},
                              .TrustAnnotations = true});
  ASSERT_TRUE(http.ok()) << http.err().Message();
  EXPECT_EQ(http->Name, "web.1");
  EXPECT_EQ(http->Config.Type, "http");
  EXPECT_EQ(http->Config.URL, "HTTPS://example.test/mcp");
  EXPECT_TRUE(http->Config.Command.empty());
  EXPECT_TRUE(http->Config.Args.empty());
  EXPECT_TRUE(http->Config.Env.empty());
  EXPECT_EQ(http->Config.Headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer t"}}));
  EXPECT_TRUE(http->Config.TrustAnnotations);

  // An empty URL selects stdio, so here the headers are what must go. The arguments show trimming
  // with order kept: " x ", "  ", "y" becomes "x", "y".
  Result<normalizedMCPAdd> stdio = normalizeMCPAddRequest({.Name = "s",
                                                           .Command = " node ",
                                                           .Args = {" x ", "  ", "y"},
                                                           .URL = "",
                                                           .Headers = {{"H", "v"}}});
  ASSERT_TRUE(stdio.ok()) << stdio.err().Message();
  EXPECT_EQ(stdio->Config.Type, "stdio");
  EXPECT_EQ(stdio->Config.Command, "node");
  EXPECT_EQ(stdio->Config.Args, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(stdio->Config.Headers.empty());
}

// In "Ünïcode!x" the bytes of the accented letters and the "!" match no accepted range, leaving
// "ncodex". "--.." turns into underscores alone, which are trimmed away to nothing. "local-thing"
// gains a second prefix, because the function does not look for one that is already there;
// handleMCPAdd relies on this when it strips a single prefix.
TEST(LocalMCPSlugTest, Table) {
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"  My-Server.v2 ", "local-my_server_v2"},
      {"__a__", "local-a"},
      {"Ünïcode!x", "local-ncodex"},
      {"--..", ""},
      {"", ""},
      {"local-thing", "local-local_thing"},
  };
  for (const Case& c : cases) EXPECT_EQ(localMCPSlug(c.name), c.slug) << c.name;
  // Unlike localMCPSlug, this function keeps dashes and dots as they are and refuses the whole
  // slug for one bad character instead of dropping it.
  EXPECT_EQ(safeInstalledSlug(" Local-A.b "), "local-a.b");
  EXPECT_EQ(safeInstalledSlug("a..b"), "");
  EXPECT_EQ(safeInstalledSlug("a/b"), "");
}

TEST(RedactInstalledMCPTest, HidesValuesButNotVariableReferences) {
  desktop::InstalledMCP m = Installed("local-x", "x", "http", true);
  m.Server.Headers = {{"Authorization", "Bearer secret"}, {"X-Key", "$API_KEY"}};
  m.Server.Env = {{"TOKEN", "abc"}};
  desktop::InstalledMCP shown = redactInstalledMCPSecrets(m);
  EXPECT_EQ(shown.Server.Headers.at("Authorization"), "********");
  EXPECT_EQ(shown.Server.Headers.at("X-Key"), "$API_KEY");
  EXPECT_EQ(shown.Server.Env.at("TOKEN"), "********");
  // The record is passed by value, so hiding the values in the reply must leave the caller's copy,
  // with its real header, untouched.
  EXPECT_EQ(m.Server.Headers.at("Authorization"), "Bearer secret");
}

TEST(IgnorableMCPDisableErrorTest, Table) {
  EXPECT_TRUE(isIgnorableMCPDisableError(Error()));
  // The trailing server name checks that the phrase is searched for inside the message and not
  // compared with all of it.
  EXPECT_TRUE(isIgnorableMCPDisableError(NewError("unknown MCP server: x")));
  EXPECT_TRUE(isIgnorableMCPDisableError(NewError("no MCP servers configured")));
  EXPECT_FALSE(isIgnorableMCPDisableError(NewError("connect failed")));
}

// The server built over an agent hands the agent's tools its recorder, which writes the
// installed MCP index.
TEST(InstallMCPRecorderTest, RecordsReplacesAndRefuses) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  config::AgentConfig cfg;
  cfg.Home = (*home)->Path();
  cfg.Workspace = (*home)->Join("ws");
  std::shared_ptr<agent::Agent> agent = agent::NewAgent(cfg, nullptr, {}, {}, {});
  ServerOptions opts;
  opts.Mode = "desktop";
  // Reports every variable as unset, so options read through this function do not depend on the
  // environment of the machine running the test.
  opts.Env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  Result<std::shared_ptr<Server>> server = NewServer(agent, cfg.Workspace, "", {opts});
  ASSERT_TRUE(server.ok()) << server.err().Message();
  ASSERT_TRUE((*server)->DesktopStore().has_value());
  const desktop::Store& store = *(*server)->DesktopStore();
  // Recording through the agent's registry, not through the server's method, proves that building
  // the server installed the hook.
  const tools::Registry& registry = *agent->ToolsRegistry();

  tools::InstallMCPRecord first;
  // This slug fails the character check, so the server name has to supply one: "  My Tool " is
  // trimmed and lower-cased, and its inner blank becomes an underscore. Name and Source stay empty
  // to show their fallbacks.
  first.Slug = "../escape";
  first.ServerName = "  My Tool ";
  first.Server.Type = "stdio";
  first.Server.Command = "tool";
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(registry.recordInstalledMCP(Background(), first));
  Result<std::vector<desktop::InstalledMCP>> listed = desktop::ListInstalledMCPs(store);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // A copy, not a reference: listed is assigned again below, and the first InstalledAt is still
  // needed for the comparison after that.
  const desktop::InstalledMCP m = listed->front();
  EXPECT_EQ(m.Slug, "local-my_tool");
  EXPECT_EQ(m.Name, "My Tool");
  EXPECT_EQ(m.ServerName, "My Tool");
  EXPECT_EQ(m.Source, "install_mcp");
  EXPECT_FALSE(m.Official);
  EXPECT_TRUE(m.Enabled);
  EXPECT_EQ(m.SecurityStatus, "local");
  EXPECT_EQ(m.RuntimeStatus, "active");
  EXPECT_EQ(m.Server.Command, "tool");
  EXPECT_NE(m.InstalledAt, 0);

  // The same server name under a safe slug replaces the entry.
  tools::InstallMCPRecord second = first;
  second.Slug = " Fs.Server ";
  second.Name = "Display";
  second.Source = " market ";
  second.SourceURL = " https://example.test/x ";
  ASSERT_FALSE(registry.recordInstalledMCP(Background(), second));
  listed = desktop::ListInstalledMCPs(store);
  ASSERT_TRUE(listed.ok());
  // The slug changed from "local-my_tool" to "fs.server", yet one entry remains, so the match must
  // have been made on the server name.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Slug, "fs.server");
  EXPECT_EQ(listed->front().Name, "Display");
  EXPECT_EQ(listed->front().Source, "market");
  EXPECT_EQ(listed->front().SourceURL, "https://example.test/x");
  // Replacing an entry keeps the time of the first installation.
  EXPECT_EQ(listed->front().InstalledAt, m.InstalledAt);

  tools::InstallMCPRecord blank;
  blank.ServerName = "  ";
  // Called directly to read the exact messages. A blank server name is refused before any slug is
  // tried; "!!!" gets past that, but both its empty slug and its name yield nothing usable. Both
  // calls return before the index is written.
  EXPECT_EQ((*server)->recordInstalledMCPFromTool(Background(), blank).Message(),
            "mcp server name is required");
  tools::InstallMCPRecord no_slug;
  no_slug.ServerName = "!!!";
  EXPECT_EQ((*server)->recordInstalledMCPFromTool(Background(), no_slug).Message(),
            "could not derive a safe mcp slug");

  // The agent is shut down and this reference to it dropped before the sessions database is
  // closed. The home was declared first, so it is destroyed last, after the server and everything
  // else that uses its paths.
  agent->Shutdown();
  agent.reset();
  session::CloseDatabase((*home)->Join("sessions")).IgnoreError();
}

}  // namespace
}  // namespace quelt::appserver
