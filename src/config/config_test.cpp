/*
 * Checks how a Config comes out of environment variables and files, and how it is written back as
 * JSON. Variables come from an in-memory map wrapped as a lookup function and files go into a
 * temporary directory that is deleted with its owner, so cases do not depend on the machine they
 * run on. Most tests walk a table of inputs and expected values, and pin what happens to blank,
 * malformed and out-of-range input as well as to good input. The one case that changes the real
 * process environment does so in a child process.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/file.h"
#include "base/path.h"

namespace quelt::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using EnvMap = std::map<std::string, std::string, std::less<>>;

// The lookup keeps only the pointer, so the map must outlive it, and entries added later are seen
// by later calls. A variable present with an empty value comes back as an empty string and not as
// nullopt, which lets the tests tell "set but empty" from "unset".
EnvLookup MapEnv(const EnvMap* vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    // EnvMap compares with std::less<>, so find takes the string_view directly without building a
    // std::string.
    auto it = vars->find(name);
    if (it == vars->end()) return std::nullopt;
    return it->second;
  };
}

// A fresh working directory for the file readers, removed afterwards.
class TempDir {
 public:
  // Uses EXPECT because a fatal ASSERT cannot return out of a constructor; on failure the test
  // goes on with an empty path and is already marked as failed.
  TempDir() {
    Result<std::string> dir = MkdirTemp("", "config-test-*");
    EXPECT_TRUE(dir.ok());
    path_ = dir.ok() ? *dir : "";
  }
  ~TempDir() { (void)RemoveAll(path_); }

  const std::string& Path() const { return path_; }
  // Returns the full path, ready to hand to a loader. WriteFile yields an Error that is true on
  // failure, hence EXPECT_FALSE for success. Writing the same name again replaces the content,
  // which the table in FileShapes relies on.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string p = filepath::Join(path_, name);
    EXPECT_FALSE(WriteFile(p, content, 0600));
    return p;
  }

 private:
  std::string path_;
};

// The lookup points at vars, and a braced argument dies at the end of the calling expression, so
// the returned Config must not depend on the lookup afterwards.
Config Load(const EnvMap& vars, std::string_view dir) { return LoadFromEnv(MapEnv(&vars), dir); }

TEST(ConfigEnvTest, NoVariablesGiveTheFinalisedDefaults) {
  TempDir dir;
  Config c = Load({}, dir.Path());
  // Loading finalises its result, so the expected value has to be finalised too. The comparison of
  // whole structs catches a field that an empty environment alters, but both sides would move
  // together if a default changed; the literal expectations below pin the defaults themselves.
  Config want = DefaultConfig();
  want.FinalizeWebRuntime();
  EXPECT_EQ(c, want);
  EXPECT_EQ(c.Server.Mode, "server");
  EXPECT_FALSE(c.WebMode());
  EXPECT_EQ(c.Storage.Mode, "");
  EXPECT_EQ(c.Sandbox.Provider, "none");
  EXPECT_EQ(c.Provider.APIType, "openai");
  EXPECT_EQ(c.Provider.Model, "auto");
  EXPECT_EQ(c.Agent.Model, "auto");
  EXPECT_EQ(c.Server.MaxWebEventStreams, 256);
  EXPECT_THAT(c.MCPServers, IsEmpty());

  // Finalising again changes nothing.
  Config again = c;
  again.FinalizeWebRuntime();
  EXPECT_EQ(again, c);
}

// Known modes are matched after trimming and without regard to case, so " Cloud " becomes "web",
// while an unknown one is only trimmed: " Staging " stays "Staging". Web mode fills in "postgres"
// when no storage mode is given, and other modes leave it empty.
TEST(ConfigEnvTest, ModesAndFinalisation) {
  struct Case {
    std::string name;
    EnvMap env;
    std::string mode;
    bool web;
    std::string storage;
  };
  const Case cases[] = {
      {"cloud is web", {{"QUELT_MODE", " Cloud "}}, "web", true, "postgres"},
      {"explicit storage wins in web mode",
       {{"QUELT_MODE", "web"}, {"QUELT_STORAGE_MODE", "FILE"}},
       "web",
       true,
       "file"},
      {"unknown mode keeps its case", {{"QUELT_MODE", " Staging "}}, "Staging", false, ""},
      {"desktop", {{"QUELT_MODE", "DESKTOP"}}, "desktop", false, ""},
      {"empty mode is unset", {{"QUELT_MODE", ""}}, "server", false, ""},
      {"unknown storage kept trimmed",
       {{"QUELT_STORAGE_MODE", " Mongo "}},
       "server",
       false,
       "Mongo"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Config cfg = Load(c.env, dir.Path());
    EXPECT_EQ(cfg.Server.Mode, c.mode) << c.name;
    EXPECT_EQ(cfg.WebMode(), c.web) << c.name;
    // This permission has no variable in the table: it is expected to be true for both web cases
    // and false for the rest.
    EXPECT_EQ(cfg.Provider.AllowCustomHalvikAIBase, c.web) << c.name;
    EXPECT_EQ(cfg.Storage.Mode, c.storage) << c.name;
  }
}

TEST(ConfigEnvTest, IntegerVariables) {
  struct Case {
    std::string var;
    std::string value;
    int64_t want;
    // A plain function pointer, so the getters below must capture nothing and each field they
    // return must be exactly int64_t for the conversion to compile.
    int64_t (*get)(const Config&);
  };
  auto port = [](const Config& c) { return c.Server.Port; };
  auto streams = [](const Config& c) { return c.Server.MaxWebEventStreams; };
  auto runs = [](const Config& c) { return c.Server.MaxConcurrentRuns; };
  auto tokens = [](const Config& c) { return c.Agent.MaxTokens; };
  auto tool_timeout = [](const Config& c) { return c.Agent.ToolTimeoutMs; };
  // Text that does not parse as a whole leaves the default: "abc", " 9000" with its leading space
  // and a twenty-digit number too big for int64_t all give port 8080. What happens to a parsed
  // number depends on the variable. The port takes -1 as it is, the stream limit and the token
  // limit turn 0 back into their defaults 256 and 16384, and the run limit and tool timeout turn
  // negatives into 0.
  const Case cases[] = {
      {"QUELT_PORT", "abc", 8080, port},
      {"QUELT_PORT", "-1", -1, port},
      {"QUELT_PORT", " 9000", 8080, port},
      {"QUELT_PORT", "99999999999999999999", 8080, port},
      {"QUELT_WEB_MAX_EVENT_STREAMS", "0", 256, streams},
      {"QUELT_WEB_MAX_EVENT_STREAMS", "+12", 12, streams},
      {"QUELT_WEB_MAX_CONCURRENT_RUNS", "0", 0, runs},
      {"QUELT_WEB_MAX_CONCURRENT_RUNS", "-3", 0, runs},
      {"QUELT_WEB_MAX_CONCURRENT_RUNS", "7", 7, runs},
      {"QUELT_MAX_TOKENS", "0", 16384, tokens},
      {"QUELT_MAX_TOKENS", "1.5", 16384, tokens},
      {"QUELT_MAX_TOKENS", "4096", 4096, tokens},
      {"QUELT_TOOL_TIMEOUT_MS", "0", 0, tool_timeout},
      {"QUELT_TOOL_TIMEOUT_MS", "-5", 0, tool_timeout},
      {"QUELT_TOOL_TIMEOUT_MS", "1500", 1500, tool_timeout},
  };
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(c.get(Load({{c.var, c.value}}, dir.Path())), c.want) << c.var << "=" << c.value;
  }
}

TEST(ConfigEnvTest, LaterNamesAndChains) {
  TempDir dir;
  struct Case {
    EnvMap env;
    int64_t iterations;
  };
  // Both names feed one field and the later one wins if it parses: 50 and 80 give 80, while 50 and
  // "x" leave 50. Zero is a real value here and does not bring back the default.
  const Case iteration_cases[] = {
      {{{"QUELT_MAX_TURNS", "50"}, {"QUELT_MAX_TOOL_ITERATIONS", "80"}}, 80},
      {{{"QUELT_MAX_TURNS", "50"}, {"QUELT_MAX_TOOL_ITERATIONS", "x"}}, 50},
      {{{"QUELT_MAX_TOOL_ITERATIONS", "0"}}, 0},
  };
  for (const Case& c : iteration_cases) {
    EXPECT_EQ(Load(c.env, dir.Path()).Agent.MaxToolIterations, c.iterations);
  }

  Config both =
      Load({{"QUELT_CONTEXT_STRATEGY", "legacy"}, {"QUELT_CONTEXT_MANAGER", "mgr"}}, dir.Path());
  // When both names are set the manager wins, and the strategy field ends up empty rather than
  // holding "legacy". On its own, the strategy variable supplies the manager, as the next check
  // shows.
  EXPECT_EQ(both.Agent.ContextManager, "mgr");
  EXPECT_EQ(both.Agent.ContextStrategy, "");
  EXPECT_EQ(Load({{"QUELT_CONTEXT_STRATEGY", "legacy"}}, dir.Path()).Agent.ContextManager,
            "legacy");

  // In a chain the first non-empty name wins. The empty QUELT_API_BASE is passed over for
  // QUELT_BASE_URL, QUELT_RUNTIME_PYTHON beats QUELT_PYTHON, and QUELT_NODE is used because
  // nothing ahead of it is set. One model variable fills both the provider and the agent.
  Config chains = Load({{"QUELT_API_BASE", ""},
                        {"QUELT_BASE_URL", "https://b.example/v1"},
                        {"QUELT_RUNTIME_PYTHON", "/opt/py"},
                        {"QUELT_PYTHON", "/usr/bin/python"},
                        {"QUELT_NODE", "/usr/bin/node"},
                        {"QUELT_MODEL", "m-1"}},
                       dir.Path());
  EXPECT_EQ(chains.Provider.APIBase, "https://b.example/v1");
  EXPECT_EQ(chains.Agent.Runtime.Python, "/opt/py");
  EXPECT_EQ(chains.Agent.Runtime.Node, "/usr/bin/node");
  EXPECT_EQ(chains.Agent.Runtime.PipIndexURL, kDefaultPipIndexURL);
  EXPECT_EQ(chains.Provider.Model, "m-1");
  EXPECT_EQ(chains.Agent.Model, "m-1");
}

TEST(ConfigEnvTest, TextRules) {
  TempDir dir;
  // Trimming is decided for each variable, not for the whole environment. The token and release ID
  // lose their outer spaces but the host keeps them, and a blank slot or cookie name falls back to
  // its default while a blank profile becomes empty.
  Config spaces = Load({{"QUELT_AGENT_PROFILE", "   "},
                        {"QUELT_DEPLOYMENT_SLOT", "   "},
                        {"QUELT_API_TOKEN", " tok "},
                        {"QUELT_HOST", " 0.0.0.0 "},
                        {"QUELT_RELEASE_ID", " r1 "},
                        {"QUELT_WEB_SESSION_COOKIE_NAME", " "}},
                       dir.Path());
  EXPECT_EQ(spaces.Agent.Profile, "");
  EXPECT_EQ(spaces.Server.DeploymentSlot, "single");
  EXPECT_EQ(spaces.Server.AuthToken, "tok");
  EXPECT_EQ(spaces.Server.Host, " 0.0.0.0 ");
  EXPECT_EQ(spaces.Server.ReleaseID, "r1");
  EXPECT_EQ(spaces.Server.WebSessionCookieName, "quelt_session");

  // The list is split at commas and nothing more: "a, b," keeps the space before b and yields an
  // empty last item. A value of spaces alone is treated as no list, not as a list with one blank
  // origin.
  EXPECT_THAT(
      Load({{"QUELT_ALLOWED_FRONTEND_ORIGINS", "a, b,"}}, dir.Path()).Server.AllowedFrontendOrigins,
      ElementsAre("a", " b", ""));
  EXPECT_THAT(
      Load({{"QUELT_ALLOWED_FRONTEND_ORIGINS", "  "}}, dir.Path()).Server.AllowedFrontendOrigins,
      IsEmpty());

  // Only "standby" selects the standby role, with case and outer spaces ignored; an unknown word
  // such as "passive" becomes "active".
  for (const auto& [role, want] : std::map<std::string, std::string>{
           {" Standby ", "standby"}, {"passive", "active"}, {"ACTIVE", "active"}}) {
    EXPECT_EQ(Load({{"QUELT_EXECUTION_ROLE", role}}, dir.Path()).Server.ExecutionRole, want)
        << role;
  }
}

// Two word lists are in use. ParseBool accepts 1, true, yes and on in any case, whereas
// QUELT_ALLOW_MISSING_API_KEY does not accept on. Neither trims, so " true" is false.
TEST(ConfigEnvTest, BooleanWords) {
  struct Case {
    std::string value;
    bool parse_bool;
    bool allow_missing_key;
  };
  const Case cases[] = {
      {"1", true, true},         {"TRUE", true, true},    {"Yes", true, true},
      {"on", true, false},       {"ON", true, false},     {"0", false, false},
      {"false", false, false},   {" true", false, false}, {"t", false, false},
      {"enabled", false, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(ParseBool(c.value), c.parse_bool) << c.value;
    Config cfg = Load({{"QUELT_ALLOW_MISSING_API_KEY", c.value},
                       {"QUELT_TOOL_DEFERRAL", c.value},
                       {"QUELT_RUNTIME_AUTO_INSTALL", c.value}},
                      dir.Path());
    EXPECT_EQ(cfg.Server.AllowMissingAPIKey, c.allow_missing_key) << c.value;
    // Tool deferral is on by default, so the false rows show that an unrecognised word such as
    // "enabled" switches it off instead of being ignored.
    EXPECT_EQ(cfg.Agent.ToolDeferral, c.parse_bool) << c.value;
    EXPECT_EQ(cfg.Agent.Runtime.AutoInstall, c.parse_bool) << c.value;
  }
  // Empty is unset: the true defaults stay.
  Config empty = Load({{"QUELT_TOOL_DEFERRAL", ""}, {"QUELT_GOAL_AUTO_CONTINUE", ""}}, dir.Path());
  EXPECT_TRUE(empty.Agent.ToolDeferral);
  EXPECT_TRUE(empty.Agent.GoalAutoContinue);
}

TEST(ConfigEnvTest, ExtraBody) {
  struct Case {
    std::string value;
    bool present;
  };
  // Only a JSON object counts. An empty object is present but has no members, while arrays, null,
  // text and broken JSON leave the field unset and loading still succeeds.
  const Case cases[] = {
      {R"({"temperature":0.2,"top_k":{"a":1}})", true},
      {"{}", true},
      {"[1,2]", false},
      {"null", false},
      {"\"text\"", false},
      {"{broken", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Config cfg = Load({{"QUELT_EXTRA_BODY", c.value}}, dir.Path());
    EXPECT_EQ(cfg.Provider.ExtraBody.has_value(), c.present) << c.value;
  }
  Config cfg = Load({{"QUELT_EXTRA_BODY", R"({"top_k":{"a":1}})"}}, dir.Path());
  ASSERT_TRUE(cfg.Provider.ExtraBody.has_value());
  // Each member keeps its raw JSON text, so a nested object comes back byte for byte.
  EXPECT_EQ(cfg.Provider.ExtraBody->at("top_k").bytes, R"({"a":1})");
}

TEST(ConfigEnvTest, SandboxSectionIsReadAndFinalised) {
  TempDir dir;
  // An empty provider counts as not chosen, and the API key alone then selects one; with neither
  // variable the first test expects "none".
  Config c = Load({{"SANDBOX_API_KEY", "sk-u"}, {"QUELT_SANDBOX_PROVIDER", ""}}, dir.Path());
  EXPECT_EQ(c.Sandbox.Provider, "ucloud");
  EXPECT_EQ(c.Sandbox.APIKey, "sk-u");
}

TEST(HomeDirTest, HomeAndWorkspace) {
  struct Case {
    EnvMap env;
    std::string home;
    std::string workspace;
  };
  // QUELT_HOME is used exactly as given, trailing space included. Empty or unset, it gives way to
  // HOME plus "/.quelt", and with no HOME either the result is "/.quelt". QUELT_WORKSPACE replaces
  // the whole workspace path and stays relative if it was relative.
  const Case cases[] = {
      {{{"QUELT_HOME", "/srv/q "}, {"HOME", "/home/u"}}, "/srv/q ", "/srv/q /workspace"},
      {{{"QUELT_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.quelt", "/home/u/.quelt/workspace"},
      {{}, "/.quelt", "/.quelt/workspace"},
      {{{"HOME", "/home/u"}, {"QUELT_WORKSPACE", "rel/ws"}}, "/home/u/.quelt", "rel/ws"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HomeDir(MapEnv(&c.env)), c.home);
    EXPECT_EQ(DefaultWorkspace(MapEnv(&c.env)), c.workspace);
  }
}

TEST(MCPConfigTest, FileShapes) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    bool ok;
    size_t servers;
  };
  // Servers sit either under "mcpServers" or directly at the top level. With "mcpServers" set to
  // null the wrapper does not count, so the file is read as bare and that key itself becomes the
  // name of one server, hence the size of 1.
  const Case cases[] = {
      {"wrapped", R"({"mcpServers":{"fs":{"command":"npx","args":["-y","fs"]}}})", true, 1},
      {"wrapped any case", R"({"MCPSERVERS":{"a":{"type":"http"},"b":{}}})", true, 2},
      {"wrapped empty", R"({"mcpServers":{}})", true, 0},
      {"bare", R"({"web":{"type":"http","url":"https://m.example","trustAnnotations":true}})", true,
       1},
      {"wrapped null falls back to bare", R"({"mcpServers":null})", true, 1},
      {"not an object", "[1]", false, 0},
      {"malformed", "{", false, 0},
      {"entry of the wrong kind", R"({"mcpServers":{"a":"x"}})", false, 0},
  };
  for (const Case& c : cases) {
    Result<MCPServerMap> got = LoadMCPConfigFile(dir.Write("m.json", c.content));
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->size(), c.servers) << c.name;
    }
  }
  // Read directly, a missing file is an error; the lookup tests below show that loading a whole
  // Config tolerates it.
  EXPECT_FALSE(LoadMCPConfigFile(filepath::Join(dir.Path(), "missing.json")).ok());

  Result<MCPServerMap> bare = LoadMCPConfigFile(dir.Write(
      "b.json",
      R"({"web":{"Type":"http","URL":"https://m.example","headers":{"X":"1"},"trustAnnotations":true,"systemProvided":true}})"));
  ASSERT_TRUE(bare.ok());
  // Refers into the map held by bare, so it is valid only while bare lives. The keys "Type" and
  // "URL" in this file also show that field names match in any case.
  const MCPServerConfig& web = bare->at("web");
  EXPECT_EQ(web.Type, "http");
  EXPECT_EQ(web.URL, "https://m.example");
  EXPECT_EQ(web.Headers.at("X"), "1");
  EXPECT_TRUE(web.TrustAnnotations);
  // The file says true and the field stays false: a server cannot declare itself system provided
  // through its config file.
  EXPECT_FALSE(web.SystemProvided);
}

TEST(MCPConfigTest, LookupOrder) {
  {
    // A named file that is missing leaves no servers and no fallback is tried.
    TempDir dir;
    dir.Write("mcp.json", R"({"mcpServers":{"a":{}}})");
    EXPECT_THAT(Load({{"QUELT_MCP_CONFIG", "missing.json"}}, dir.Path()).MCPServers, IsEmpty());
  }
  {
    // A named file is taken even when it holds no server.
    TempDir dir;
    dir.Write("mcp.json", R"({"mcpServers":{"a":{}}})");
    const std::string named = dir.Write("named.json", R"({"mcpServers":{}})");
    EXPECT_THAT(Load({{"QUELT_MCP_CONFIG", named}}, dir.Path()).MCPServers, IsEmpty());
  }
  {
    // An mcp.json that parses but holds no server does not end the search, unlike a named file.
    TempDir dir;
    dir.Write("mcp.json", R"({"mcpServers":{}})");
    dir.Write("mcp_servers.json", R"({"b":{"command":"x"}})");
    EXPECT_THAT(Load({}, dir.Path()).MCPServers, UnorderedElementsAre(::testing::Key("b")));
  }
  {
    // A broken mcp.json is passed over in the same way, without failing the load.
    TempDir dir;
    dir.Write("mcp.json", "{broken");
    dir.Write("mcp_servers.json", R"({"b":{}})");
    EXPECT_THAT(Load({}, dir.Path()).MCPServers, UnorderedElementsAre(::testing::Key("b")));
  }
  {
    TempDir dir;
    dir.Write("mcp.json", R"({"a":{}})");
    dir.Write("mcp_servers.json", R"({"b":{}})");
    // The files are not merged. The first one that yields a server wins, so "b" must not appear.
    EXPECT_THAT(Load({}, dir.Path()).MCPServers, UnorderedElementsAre(::testing::Key("a")));
  }
}

class DotEnvTest : public ::testing::Test {
 protected:
  // Lookup and setter work on the same env_, so values stored from one line are visible to lookups
  // made for later lines, as with a real environment.
  void Apply(const std::string& content) {
    LoadDotEnvFile(dir_.Write(".env", content), MapEnv(&env_),
                   [this](std::string_view name, std::string_view value) -> Error {
                     // An empty name fails as setenv would, so "=empty-key" can add nothing, and
                     // the lines after it must still be read.
                     if (name.empty()) return NewError("setenv: invalid argument");
                     env_[std::string(name)] = std::string(value);
                     return {};
                   });
  }

  TempDir dir_;
  EnvMap env_;
};

TEST_F(DotEnvTest, FillsOnlyUnsetOrEmpty) {
  env_ = {{"A", ""}, {"B", "2"}};
  // A is empty and gets filled, B has a value and keeps it. The split is at the first '=', so S
  // becomes "a=b" once spaces and the carriage return are trimmed. Quotes stay in the value,
  // "export" stays in the name, and '#' starts a comment only at the beginning of a line.
  Apply(
      "A=1\n"
      "B=1\r\n"
      "  # comment=x\n"
      "\n"
      "NOEQUALS\n"
      "Q=\"quoted\"\n"
      " export E = v # not a comment \n"
      "=empty-key\n"
      "S= a=b \r\n"
      "LAST=end");
  EXPECT_EQ(env_, (EnvMap{{"A", "1"},
                          {"B", "2"},
                          {"Q", "\"quoted\""},
                          {"export E", "v # not a comment"},
                          {"S", "a=b"},
                          {"LAST", "end"}}));
}

TEST_F(DotEnvTest, OverlongLineEndsReading) {
  // The second line holds 71680 x's. What was set before it stays, but neither it nor the
  // following B is applied.
  Apply("A=1\nLONG=" + std::string(70 * 1024, 'x') + "\nB=2\n");
  EXPECT_EQ(env_, (EnvMap{{"A", "1"}}));
}

TEST_F(DotEnvTest, MissingFileDoesNothing) {
  LoadDotEnvFile(filepath::Join(dir_.Path(), "none"), MapEnv(&env_),
                 [](std::string_view, std::string_view) -> Error {
                   ADD_FAILURE() << "nothing to set";
                   return {};
                 });
}

TEST(ProcessEnvSetterTest, RefusesWhatSetenvWouldMangle) {
  EnvSetter set = ProcessEnvSetter();
  EXPECT_TRUE(set("", "v"));
  EXPECT_TRUE(set("A=B", "v"));
  // The length is given because a string_view built from the literal alone would stop at the zero
  // byte and pass just "a".
  EXPECT_TRUE(set("QUELT_CONFIG_TEST_NUL", std::string_view("a\0b", 3)));
  // Setting a variable for real runs in a child process of its own: other threads of this one
  // (timers, transfers) read the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, 0 meaning that the set succeeded and was read back.
  // std::_Exit leaves without running static destructors or exit handlers.
  EXPECT_EXIT(
      {
        bool ok = !set("QUELT_CONFIG_TEST_VAR", "v") && LookupEnv("QUELT_CONFIG_TEST_VAR") == "v";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(WebFeaturesTest, StrictWords) {
  struct Case {
    EnvMap env;
    WebFeatures want;
    std::string error;
  };
  // These flags are stricter than ParseBool: "yes" and "on" are errors that name the variable,
  // even when another flag was fine. Blank values mean false and " t " is trimmed and accepted.
  // The expected flags are given by position: plugin lifecycle, literature, schedules.
  const Case cases[] = {
      {{}, {}, ""},
      {{{"QUELT_WEB_ENABLE_LITERATURE", "TRUE"}}, {false, true, false}, ""},
      {{{"QUELT_WEB_ENABLE_PLUGIN_LIFECYCLE", " t "},
        {"QUELT_WEB_ENABLE_SCHEDULES", "1"},
        {"QUELT_WEB_ENABLE_LITERATURE", "  "}},
       {true, false, true},
       ""},
      {{{"QUELT_WEB_ENABLE_LITERATURE", "yes"}},
       {},
       "QUELT_WEB_ENABLE_LITERATURE must be a boolean"},
      {{{"QUELT_WEB_ENABLE_PLUGIN_LIFECYCLE", "1"}, {"QUELT_WEB_ENABLE_SCHEDULES", "on"}},
       {},
       "QUELT_WEB_ENABLE_SCHEDULES must be a boolean"},
  };
  for (const Case& c : cases) {
    Result<WebFeatures> got = WebFeaturesFromEnv(MapEnv(&c.env));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.err().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().Message(), c.error);
    }
  }
}

TEST(ConfigJSONTest, SerialisedForm) {
  Config c = DefaultConfig();
  // Set to a non-default value so that its absence from the output below means something; the
  // bearer token is filled in for the same reason.
  c.Server.SSHPersonal = true;
  c.Server.AuthToken = "";
  c.MCPServers["s"] = MCPServerConfig{.Type = "stdio", .InitialSystemBearerToken = "secret"};
  Result<std::string> out = json::Marshal(c);
  ASSERT_TRUE(out.ok());
  // Matches the server object from brace to brace, so an added, renamed or reordered member fails
  // here. An empty ready_file is written, while the auth token does not appear.
  EXPECT_THAT(
      *out,
      ::testing::HasSubstr(
          R"("server":{"port":8080,"host":"127.0.0.1","mode":"server","max_web_event_streams":256,"ready_file":"","allow_missing_api_key":false,"deployment_slot":"single","execution_role":"active","web_session_cookie_name":"quelt_session"})"));
  EXPECT_THAT(*out, ::testing::HasSubstr(R"("mcpServers":{"s":{"type":"stdio"}})"));
  EXPECT_THAT(*out, ::testing::Not(::testing::HasSubstr("secret")));
  EXPECT_THAT(*out, ::testing::Not(::testing::HasSubstr("SSHPersonal")));
}

}  // namespace
}  // namespace quelt::config
