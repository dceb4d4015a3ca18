/*
 * Builds agents in a temporary home and checks what construction did to the configuration, the
 * folders, the log and the agent itself. The fixture starts from the program's own dependencies,
 * swaps the process environment for a map and points the runtime step and the catalogue at the
 * test home and a loopback port. Tests then replace single subsystems with small fakes, whose
 * public fields are both the script for the next call and the record of the last one. The smaller
 * layering steps are called directly with table rows, while the later tests go through
 * buildAgentWithRecovery and shut down the agent they get.
 */
#include "cmd/quelt/agent_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/file.h"
#include "base/log.h"
#include "config/user_config.h"
#include "testutil/map_env.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using EnvVars = std::map<std::string, std::string, std::less<>>;

// Success gives "", so one EXPECT_EQ against "" or a message checks both the outcome and its text.
std::string ErrText(const Error& err) { return err ? err.Message() : ""; }

// A missing path and a path that is a plain file both give false; a failed Stat is not reported
// separately.
bool IsDir(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  return info.ok() && info->IsDir();
}
// Lstat does not follow a final symbolic link, so a dangling link still counts as existing.
bool Exists(const std::string& path) { return Lstat(path).ok(); }

// Answers the start-up checks from its fields, whatever home is asked about. A test keeps its own
// shared pointer and changes the fields between builds, and the same AgentBuildDeps sees the new
// answers.
class FakeDeployment final : public SSHDeployment {
 public:
  bool personal = false;
  // A default Error means no refusal, so a fresh fake lets the runtime start.
  Error refusal;
  // Mutable because the interface's check is const, yet the test must read back which operation
  // reached it.
  mutable std::string verify_operation;
  bool IsPersonalHome(std::string_view) const override { return personal; }
  Error CheckRuntimeStartup(std::string_view, std::string_view op) const override {
    verify_operation = std::string(op);
    return refusal;
  }
};

// Plays the desktop index without any package on disk.
class FakePackages final : public InstalledPackages {
 public:
  std::vector<InstalledMCP> entries;
  Error failure;
  Result<std::vector<InstalledMCP>> ListInstalledMCPs(std::string_view) const override {
    // The failure wins over entries, so a test that sets both still gets the error. Otherwise a
    // copy is returned in the order given, and the fake can be asked again.
    if (failure) return failure;
    return entries;
  }
};

// Stands in for the marketplace installer. It notes the profile it was asked for and hands out an
// installer whose result can be recognised by its prefix.
class FakeSkills final : public SkillBootstrap {
 public:
  Error failure;
  mutable std::string profile;
  Result<tools::InstallSkillInstaller> NewV4SkillInstaller(std::string_view, std::string_view p,
                                                           agent::Agent&) const override {
    // Recorded before the failure check, so the profile can be read after a refused call too.
    profile = std::string(p);
    if (failure) return failure;
    return tools::InstallSkillInstaller(
        [](const Context&,
           const tools::InstallSkillRequest& r) -> Result<tools::InstallSkillResult> {
          // Derives the identifier from the request, for example "s" gives "installed-s", so a
          // test can tell that its own request came through this installer.
          return tools::InstallSkillResult{.ComponentID = "installed-" + r.SuggestedSlug};
        });
  }
};

// A program home with the configuration a mode starts from: the defaults, the home and the
// environment given as a map (the process environment is never changed).
class AgentBuildTest : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, and GoogleTest then skips the test body, so no test runs with a
  // null home_.
  void SetUp() override {
    auto made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home_ = std::move(*made);
    // Must follow the assignment of home_, because HomeDefaults reads its path.
    cfg_ = HomeDefaults();
  }

  // The defaults on the test home.
  config::Config HomeDefaults() const {
    config::Config cfg = config::DefaultConfig();
    cfg.Agent.Home = home_->Path();
    return cfg;
  }

  // Writes the raw text unchecked, which lets a test save a damaged document. A failed ASSERT
  // returns from this helper alone; the calling test goes on with the failure recorded.
  void WriteConfig(std::string_view data) {
    ASSERT_FALSE(WriteFile(config::UserConfigPath(home_->Path()), data, 0600));
  }

  // The defaults on the test home, with config.json holding saved ("" for no file).
  config::Config SavedHome(std::string_view saved) {
    // Clears what the previous table row wrote, since all rows of a test share one home. The
    // result is ignored because the first row has no file to remove.
    RemoveAll(config::UserConfigPath(home_->Path())).IgnoreError();
    if (!saved.empty()) WriteConfig(saved);
    return HomeDefaults();
  }

  // The dependencies for a build on the test home. The caller's variables are taken by value,
  // completed here and then moved into the lookup, so additions must come before MapEnv.
  AgentBuildDeps Deps(EnvVars vars = {}) {
    AgentBuildDeps deps = ProgramAgentBuildDeps();
    // Assigned with [], so it overrides a home the caller might pass, whereas try_emplace below
    // keeps a gateway the caller chose. A test passing port 5 therefore sees port 5, not 9.
    vars["QUELT_HOME"] = home_->Path();
    // The catalogue of an account provider is fetched from a loopback port nothing listens on.
    vars.try_emplace("QUELT_MODEL_GATEWAY_URL", "http://127.0.0.1:9");
    deps.Env = testutil::MapEnv(std::move(vars));
    // The program's runtime step, on the test's home: it finds no bundle there and installs
    // none (installation is covered by the runtime package and the exec end-to-end tests).
    deps.Host.EnsureRuntimeBundle = [ensure = deps.Host.EnsureRuntimeBundle,
                                     root = home_->Join("runtime")](config::RuntimeConfig c) {
      c.Root = root;
      c.AutoInstall = false;
      c.ManifestURL = "http://127.0.0.1:9/manifest.json";
      return ensure(c);
    };
    return deps;
  }

  // An OpenAI-compatible provider on a loopback port nothing listens on: building the agent
  // sends no request, and nothing could leave the machine if it did.
  void UseLoopbackProvider() {
    cfg_.Provider.AuthType = "api_key";
    cfg_.Provider.APIKey = "sk-test";
    cfg_.Provider.APIBase = "http://127.0.0.1:9/v1";
    cfg_.Provider.APIType = "openai";
    cfg_.Provider.Model = "gpt-test";
  }

  // Accepts a null agent. The orderly shutdown comes before Close, and the errors of both are
  // dropped because the tests judge what happened earlier.
  static void Shutdown(const std::shared_ptr<agent::Agent>& a) {
    if (!a) return;
    a->ShutdownContext(Background()).IgnoreError();
    a->Close().IgnoreError();
  }

  std::unique_ptr<testutil::TempHome> home_;
  config::Config cfg_;
};

// The saved agent settings lie over the environment's configuration, and four environment
// variables still win over the saved file outside a personal SSH runtime.
TEST_F(AgentBuildTest, SavedAgentSettingsLayering) {
  // Rows are filled by position, so the order of these members matters. Trailing values left out
  // keep the initialisers below: the row ending in "general", "a" expects deferral on, goal
  // continuation on and memory off, which is the state without a saved file.
  struct Case {
    const char* name;
    std::string saved;  // config.json, "" for none
    EnvVars env;
    bool personal = false;
    std::string profile, context_manager;
    bool tool_deferral = true, goal_auto_continue = true, memory = false;
  };
  // Every value here differs from the default the first row expects, for example deferral false
  // against true, so a setting that was not laid over shows up as a mismatch.
  const std::string saved_all =
      R"({"version":1,"agent":{"profile":"bioinformatics","context_manager":"saved-cm",)"
      R"("tool_deferral":false,"goal_auto_continue":false},"memory":{"enabled":true}})";
  const Case cases[] = {
      {"defaults without a file", "", {}, false, "general", "quelt"},
      {"the saved file beats the configuration",
       saved_all,
       {},
       false,
       "bioinformatics",
       "saved-cm",
       false,
       false,
       true},
      {"the four variables beat the saved file; goal continuation stays saved",
       saved_all,
       {{"QUELT_AGENT_PROFILE", "  coder \t"},
        {"QUELT_CONTEXT_MANAGER", "env-cm"},
        {"QUELT_TOOL_DEFERRAL", "YES"},
        {"QUELT_GOAL_AUTO_CONTINUE", "true"}},
       false,
       "coder",
       "env-cm",
       true,
       false,
       true},
      {"the context manager variable wins over the strategy variable",
       "",
       {{"QUELT_CONTEXT_STRATEGY", "b"}, {"QUELT_CONTEXT_MANAGER", "a"}},
       false,
       "general",
       "a"},
      {"the strategy variable alone", "", {{"QUELT_CONTEXT_STRATEGY", "b"}}, false, "general", "b"},
      {"a word other than the boolean words turns deferral off",
       "",
       {{"QUELT_TOOL_DEFERRAL", "enabled"}},
       false,
       "general",
       "quelt",
       false},
      {"empty variables change nothing",
       saved_all,
       {{"QUELT_AGENT_PROFILE", ""}, {"QUELT_CONTEXT_MANAGER", ""}, {"QUELT_TOOL_DEFERRAL", ""}},
       false,
       "bioinformatics",
       "saved-cm",
       false,
       false,
       true},
      {"a personal SSH runtime does not consult the environment",
       saved_all,
       {{"QUELT_AGENT_PROFILE", "coder"}, {"QUELT_CONTEXT_MANAGER", "env-cm"}},
       true,
       "bioinformatics",
       "saved-cm",
       false,
       false,
       true},
      {"an unreadable file is skipped and the environment still applies",
       "{not json",
       {{"QUELT_AGENT_PROFILE", "coder"}},
       false,
       "coder",
       "quelt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = SavedHome(c.saved);
    // Decides whether the environment is consulted. The same kind of variables give "coder" with
    // false and leave the saved "bioinformatics" with true.
    cfg.Server.SSHPersonal = c.personal;
    // In the row with "  coder \t" the expected profile is "coder", so surrounding blanks are cut;
    // "YES" in the same row shows that the boolean words ignore case.
    applySavedAgentSettings(cfg, testutil::MapEnv(c.env));
    EXPECT_EQ(cfg.Agent.Profile, c.profile);
    EXPECT_EQ(cfg.Agent.ContextManager, c.context_manager);
    EXPECT_EQ(cfg.Agent.ToolDeferral, c.tool_deferral);
    // QUELT_GOAL_AUTO_CONTINUE is "true" in one row while false is expected, because it is not
    // among the variables that this step lays over the file.
    EXPECT_EQ(cfg.Agent.GoalAutoContinue, c.goal_auto_continue);
    EXPECT_EQ(cfg.Memory.Enabled, c.memory);
  }
}

// No config.json and no variables exist here, so the strategy already in cfg_ is the one source
// left for the empty manager.
TEST_F(AgentBuildTest, SavedStrategyFillsAnEmptyContextManager) {
  cfg_.Agent.ContextManager = "";
  cfg_.Agent.ContextStrategy = "legacy-strategy";
  applySavedAgentSettings(cfg_, testutil::MapEnv({}));
  EXPECT_EQ(cfg_.Agent.ContextManager, "legacy-strategy");
}

TEST_F(AgentBuildTest, SavedRuntimeSettingsOnlyInDesktopMode) {
  // Both modes read the same file, so a difference in the result can come from Server.Mode alone.
  WriteConfig(R"({"version":1,"desktop":{"runtime":{"auto_install":false,"root":"/opt/rt"}}})");
  for (const char* mode : {"server", "desktop"}) {
    SCOPED_TRACE(mode);
    config::Config cfg = HomeDefaults();
    cfg.Server.Mode = mode;
    applySavedRuntimeSettings(cfg, testutil::MapEnv({}));
    const bool desktop = std::string_view(mode) == "desktop";
    // Server mode keeps the default true and desktop mode takes the saved false; the root likewise
    // goes from "" to "/opt/rt" in desktop mode.
    EXPECT_EQ(cfg.Agent.Runtime.AutoInstall, !desktop);
    EXPECT_EQ(cfg.Agent.Runtime.Root, desktop ? "/opt/rt" : "");
  }
}

// The provider settings a mode starts with: a committed provider replaces the environment's, a
// legacy saved provider is reconciled with them, and nothing saved leaves them as they are.
TEST_F(AgentBuildTest, SavedProviderLayering) {
  // The provider_state object is what marks a provider as committed. The legacy text below holds
  // the same provider without it, so the two differ in how they are layered, not in their values.
  const std::string committed =
      R"({"version":1,"provider":{"auth_type":"api_key","api_key":"sk-saved",)"
      R"("api_base":"https://saved.example/v1","api_type":"openai","model":"saved-model"},)"
      R"("provider_state":{"schema":1,"revision":3}})";
  // Carries an account token and no model, to show that the model falls back to "auto" instead of
  // keeping a leftover.
  const std::string committed_without_model =
      R"({"version":1,"provider":{"auth_type":"halvikai","halvikai":{"token":"tok-saved"}},)"
      R"("provider_state":{"schema":1,"revision":3}})";
  const std::string legacy =
      R"({"version":1,"provider":{"auth_type":"api_key","api_key":"sk-saved",)"
      R"("api_base":"https://saved.example/v1","api_type":"openai","model":"saved-model"}})";
  // Names an endpoint and a model but no key. Taking it over would pair the environment's key with
  // a foreign endpoint and model, so the row expects "sk-env" and "auto".
  const std::string legacy_without_credential =
      R"({"version":1,"provider":{"api_base":"https://saved.example/v1","api_type":"openai",)"
      R"("model":"saved-model"}})";
  struct Case {
    const char* name;
    std::string saved;
    // Whether the environment side holds a key. The legacy rows hinge on it: without one the
    // file's "sk-saved" is used, with one "sk-env" stays unless the file-first variable is "1".
    bool env_credential;
    EnvVars env;
    std::string api_key, model;
  };
  const Case cases[] = {
      {"nothing saved keeps the environment's provider", "", true, {}, "sk-env", "auto"},
      {"a committed provider replaces the environment's",
       committed,
       true,
       {},
       "sk-saved",
       "saved-model"},
      {"a committed provider without a model selects auto",
       committed_without_model,
       true,
       {},
       "tok-saved",
       "auto"},
      {"legacy settings fill an environment without a credential",
       legacy,
       false,
       {},
       "sk-saved",
       "saved-model"},
      {"the environment's credential wins over legacy settings",
       legacy,
       true,
       {},
       "sk-env",
       "auto"},
      {"the legacy file first when asked",
       legacy,
       true,
       {{"QUELT_DESKTOP_PROVIDER_FILE_FIRST", "1"}},
       "sk-saved",
       "saved-model"},
      {"only exactly 1 puts the legacy file first",
       legacy,
       true,
       {{"QUELT_DESKTOP_PROVIDER_FILE_FIRST", "true"}},
       "sk-env",
       "auto"},
      {"legacy settings without a credential change nothing",
       legacy_without_credential,
       true,
       {},
       "sk-env",
       "auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = SavedHome(c.saved);
    // Set in every row, also in those without a key, so an endpoint alone must not count as an
    // environment credential.
    cfg.Provider.APIBase = "https://env.example/v1";
    cfg.Provider.APIType = "openai";
    if (c.env_credential) {
      cfg.Provider.AuthType = "api_key";
      cfg.Provider.APIKey = "sk-env";
    }
    ASSERT_EQ(ErrText(applySavedProviderConfig(cfg, testutil::MapEnv(c.env))), "");
    // The effective key covers both kinds of provider: for the account row it is the account's
    // token, "tok-saved", and for the others the API key.
    EXPECT_EQ(cfg.Provider.EffectiveAPIKey(), c.api_key);
    EXPECT_EQ(cfg.Agent.Model, c.model);
  }
}

TEST_F(AgentBuildTest, SavedProviderFailures) {
  struct Case {
    const char* name;
    std::string saved;
    std::string prefix;
  };
  // The first text fails while it is being read. The second is well-formed JSON, so it gets past
  // loading and fails in the validation of the committed provider, hence the different prefix.
  const Case cases[] = {
      {"unreadable document", "{not json", "load provider authority: "},
      {"invalid committed provider",
       R"({"version":1,"provider":{"auth_type":"api_key","api_key":"k","api_base":"ftp://x",)"
       R"("api_type":"openai"},"provider_state":{"schema":1,"revision":1}})",
       "invalid canonical provider: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = SavedHome(c.saved);
    std::string err = ErrText(applySavedProviderConfig(cfg, testutil::MapEnv({})));
    // Searching backwards from position 0 can match at the very start or not at all, so this is a
    // starts-with test. The rest of the message is left open and printed on failure.
    EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
  }
}

// Needs no fixture, since the token is read from the provider settings alone. An API key is not an
// account token, so the first case gives "".
TEST(HalvikAISessionTokenTest, ProfileFirstThenTopLevel) {
  config::ProviderConfig none;
  none.AuthType = "api_key";
  none.APIKey = "sk";
  EXPECT_EQ(halvikAISessionToken(none), "");

  // The account is the active provider: its record is the top-level one.
  config::ProviderConfig top;
  top.AuthType = "halvikai";
  top.HalvikAI = config::HalvikAIAuthConfig{.Token = "  top-token \n"};
  EXPECT_EQ(halvikAISessionToken(top), "top-token");

  // An API-key provider is active and the account session is kept as a stored profile.
  config::ProviderConfig stored = none;
  config::ProviderConfig profile;
  profile.AuthType = "halvikai";
  profile.HalvikAI = config::HalvikAIAuthConfig{.Token = " profile-token "};
  stored.ProviderProfiles["halvikai"] = profile;
  EXPECT_EQ(halvikAISessionToken(stored), "profile-token");
}

TEST_F(AgentBuildTest, InstalledMCPServersJoinTheConfiguredOnes) {
  auto packages = std::make_shared<FakePackages>();
  config::MCPServerConfig configured{.Type = "stdio", .Command = "configured"};
  auto server = [](std::string command) {
    return config::MCPServerConfig{.Type = "stdio", .Command = std::move(command)};
  };
  // Five entries cover the outcomes of a merge: "files" and "search" join, the disabled one and
  // the one without a server name are dropped, and "docs" loses to the configured server. With
  // "docs" already present, that makes three.
  packages->entries = {
      {.Slug = "files", .ServerName = "files", .Enabled = true, .Server = server("files-mcp")},
      {.Slug = "off", .ServerName = "off", .Enabled = false, .Server = server("off-mcp")},
      {.Slug = "nameless", .ServerName = "", .Enabled = true, .Server = server("x")},
      {.Slug = "search",
       .ServerName = "search",
       .Enabled = true,
       .Official = true,
       .Server = server("search-mcp")},
      // Configured under the same name: the project's settings stay and get no token.
      {.Slug = "docs-pkg",
       .ServerName = "docs",
       .Enabled = true,
       .Official = true,
       .Server = server("installed-docs")},
  };
  cfg_.MCPServers["docs"] = configured;
  // The blanks around the token show that it is trimmed before it is handed to a server: "search"
  // is expected to get "acct".
  cfg_.Provider.HalvikAI = config::HalvikAIAuthConfig{.Token = " acct "};
  AgentBuildDeps deps = Deps();
  deps.Packages = packages;

  mergeInstalledMCPServers(cfg_, home_->Path(), startup::Controller(), deps);

  // Checked before the lookups below, because [] on the map inserts a missing name and would
  // change the count. A wrong size ends the test here.
  ASSERT_EQ(cfg_.MCPServers.size(), 3u);
  // Compares the whole record, so a token or system flag added to the configured server would fail
  // as well, not just a changed command.
  EXPECT_EQ(cfg_.MCPServers["docs"], configured);
  EXPECT_EQ(cfg_.MCPServers["files"].Command, "files-mcp");
  // Installed but not official, so it joins as an ordinary server and does not receive the
  // account's token.
  EXPECT_FALSE(cfg_.MCPServers["files"].SystemProvided);
  EXPECT_EQ(cfg_.MCPServers["files"].InitialSystemBearerToken, "");
  EXPECT_EQ(cfg_.MCPServers["search"].Command, "search-mcp");
  EXPECT_TRUE(cfg_.MCPServers["search"].SystemProvided);
  EXPECT_EQ(cfg_.MCPServers["search"].InitialSystemBearerToken, "acct");
}

TEST_F(AgentBuildTest, UnreadableInstalledMCPIndex) {
  auto packages = std::make_shared<FakePackages>();
  packages->failure = NewError("index damaged");
  AgentBuildDeps deps = Deps();
  deps.Packages = packages;

  // Without a controller start-up goes on.
  mergeInstalledMCPServers(cfg_, home_->Path(), startup::Controller(), deps);
  EXPECT_TRUE(cfg_.MCPServers.empty());

  // With one, the next check fails under the step's name.
  startup::Controller controller = startup::New();
  mergeInstalledMCPServers(cfg_, home_->Path(), controller, deps);
  // The text is the step name, a colon and the listing's error, which is how a maintainer finds
  // the step that failed.
  EXPECT_EQ(ErrText(controller.Check()), "installed MCP state: index damaged");
  // Uses a fresh controller, so the error must come from the listing inside the build and not from
  // the failure recorded above. The build returns it instead of an agent.
  Result<BuiltAgent> built = buildAgentWithRecovery(cfg_, nullptr, startup::New(), deps);
  EXPECT_EQ(ErrText(built.err()), "installed MCP state: index damaged");
}

TEST_F(AgentBuildTest, ModelCatalogOptionsUseTheGatewaySetting) {
  modelcatalog::Options fixed = ModelCatalogOptions("/h", testutil::MapEnv({}));
  EXPECT_EQ(fixed.Origin, kDefaultModelGatewayOrigin);
  EXPECT_EQ(fixed.CacheDir, "/h/cache/modelcatalog");
  // Plain HTTP stays off for the default https origin and is switched on below because the set
  // address is on loopback.
  EXPECT_FALSE(fixed.AllowHTTPForTesting);
  modelcatalog::Options set = ModelCatalogOptions(
      "/h", testutil::MapEnv({{"QUELT_MODEL_GATEWAY_URL", "http://127.0.0.1:4"}}));
  EXPECT_EQ(set.Origin, "http://127.0.0.1:4");
  EXPECT_TRUE(set.AllowHTTPForTesting);
}

// Counts the calls instead of fetching anything. The counters are atomic, so a start or close from
// another thread is counted correctly.
class FakeCatalog final : public agent::ModelCatalog {
 public:
  std::atomic<int> starts{0}, closes{0};
  void Start() override { ++starts; }
  void Close() override { ++closes; }
};

TEST_F(AgentBuildTest, TheAgentGetsItsModelCatalogue) {
  UseLoopbackProvider();
  auto catalog = std::make_shared<FakeCatalog>();
  std::string asked_home;
  modelcatalog::Options asked;
  AgentBuildDeps deps = Deps({{"QUELT_MODEL_GATEWAY_URL", "http://127.0.0.1:5"}});
  // Captures the locals by reference, so they must outlive deps; they are declared before it and
  // are therefore destroyed after it.
  deps.NewModelCatalog = [&](const std::string& home, const modelcatalog::Options& options) {
    asked_home = home;
    asked = options;
    return catalog;
  };
  Result<BuiltAgent> built = buildAgentWithRecovery(cfg_, nullptr, {}, deps);
  ASSERT_TRUE(built.ok()) << built.err().Message();
  EXPECT_EQ(asked_home, home_->Path());
  EXPECT_EQ(asked.Origin, "http://127.0.0.1:5");
  EXPECT_EQ(asked.CacheDir, home_->Path() + "/cache/modelcatalog");
  // Exactly one start is allowed, while the close count below is a minimum, since Shutdown calls
  // both ShutdownContext and Close and either may close the catalogue.
  EXPECT_EQ(catalog->starts.load(), 1);
  Shutdown(built->Agent);
  EXPECT_GE(catalog->closes.load(), 1);
}

// Whether a mode may start without a model credential.
TEST_F(AgentBuildTest, CredentialTest) {
  const std::string missing =
      "model provider is not configured; run quelt login for WeChat sign-in or quelt config set "
      "--api-key KEY for an OpenAI-compatible provider";
  // The expected error and the expected state are separate, because an agent may be built
  // successfully and still have no provider. Rows with an error expect no agent at all.
  struct Case {
    const char* name;
    std::string auth_type, api_key;
    std::optional<config::HalvikAIAuthConfig> account;
    std::string mode;
    bool allow_missing;
    std::string err;
    bool configured;
  };
  const Case cases[] = {
      {"no credential", "", "", std::nullopt, "server", false, missing, false},
      {"an account without its record", "halvikai", "", std::nullopt, "server", false, missing,
       false},
      {"an account record without a token", "halvikai", "", config::HalvikAIAuthConfig{}, "server",
       false, missing, false},
      {"missing allowed", "", "", std::nullopt, "server", true, "", false},
      {"web mode starts without a provider", "", "", std::nullopt, "web", false, "", false},
      {"an API key", "api_key", "sk-test", std::nullopt, "server", false, "", true},
      {"an account token", "halvikai", "", config::HalvikAIAuthConfig{.Token = "tok"}, "server",
       false, "", true},
  };
  std::vector<std::string> warnings;
  std::mutex warnings_mu;
  // The sink may be called from threads of the agent, so the list is guarded by a mutex.
  log::Default().SetOutput([&](std::string_view line) {
    std::lock_guard lock(warnings_mu);
    // The configured server "p" does not exist: the MCP manager's warning about it is not
    // one of the credential warnings counted here.
    if (line.find("level=WARN") != std::string_view::npos &&
        line.find("MCP server") == std::string_view::npos) {
      warnings.emplace_back(line);
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Drops the previous row's warnings, so that the count checked below belongs to this row
      // alone.
      std::lock_guard lock(warnings_mu);
      warnings.clear();
    }
    config::Config cfg = HomeDefaults();
    cfg.Server.Mode = c.mode;
    cfg.Server.AllowMissingAPIKey = c.allow_missing;
    // Gives every row one project server, so the later check can tell web mode, which ends with
    // none, from server mode, which keeps it.
    cfg.MCPServers["project"] = config::MCPServerConfig{.Type = "stdio", .Command = "p"};
    cfg.Provider.AuthType = c.auth_type;
    cfg.Provider.APIKey = c.api_key;
    cfg.Provider.HalvikAI = c.account;
    cfg.Provider.APIBase = "http://127.0.0.1:9/v1";
    cfg.Provider.APIType = "openai";
    // Called after the mode and the servers are set, since it works from them, and before the
    // build, which takes the finished configuration.
    cfg.FinalizeWebRuntime();
    Result<BuiltAgent> built = buildAgentWithRecovery(cfg, nullptr, {}, Deps());
    EXPECT_EQ(ErrText(built.err()), c.err);
    // Rows that expect a refusal end here; there is no agent to inspect or shut down.
    if (!built.ok()) continue;
    EXPECT_EQ(built->Agent->ProviderConfigured(), c.configured);
    EXPECT_EQ(cfg.MCPServers.empty(), c.mode == "web");
    std::lock_guard lock(warnings_mu);
    // Starting without a credential warns exactly once and starting with one not at all, so both a
    // lost and a repeated warning fail.
    EXPECT_EQ(warnings.size(), c.configured ? 0u : 1u);
    if (!c.configured && !warnings.empty()) {
      EXPECT_NE(warnings[0].find("msg=\"starting without QUELT_API_KEY; model setup is required "
                                 "before chat runs\""),
                std::string::npos);
    }
    Shutdown(built->Agent);
  }
  // Puts logging back on descriptor 2, standard error. The sink refers to locals of this test, so
  // it must not stay installed after the test returns.
  log::Default().SetOutput(2);
}

// A real agent in a temporary home: the folders, the defaults, the provider metadata, the log
// record, all without a byte on the network.
TEST_F(AgentBuildTest, BuildsARealAgentInATemporaryHome) {
  UseLoopbackProvider();
  // Emptied on purpose so that the build has to fill them: the model becomes the provider's
  // "gpt-test", the name "quelt", and the manager is logged as "vanilla".
  cfg_.Agent.Model = "";
  cfg_.Agent.Name = "";
  cfg_.Agent.ContextManager = "";
  std::string record;
  log::Default().SetOutput([&](std::string_view line) {
    if (line.find("runtime initialized") != std::string_view::npos) record = std::string(line);
  });
  Result<BuiltAgent> built = buildAgentWithRecovery(cfg_, nullptr, {}, Deps());
  // Restored before the ASSERT below, which returns on failure and would otherwise leave a sink
  // that refers to the dead local record.
  log::Default().SetOutput(2);
  ASSERT_TRUE(built.ok()) << built.err().Message();
  const std::string& home = home_->Path();
  EXPECT_EQ(cfg_.Agent.Home, home);
  EXPECT_EQ(cfg_.Agent.Workspace, home + "/workspace");
  EXPECT_EQ(built->SessionsDir, home + "/sessions");
  EXPECT_TRUE(IsDir(home + "/sessions"));
  EXPECT_TRUE(IsDir(home + "/workspace"));
  EXPECT_EQ(cfg_.Agent.Model, "gpt-test");
  EXPECT_EQ(cfg_.Agent.Name, "quelt");
  EXPECT_FALSE(cfg_.Provider.AllowCustomHalvikAIBase);

  agent::Agent& a = *built->Agent;
  EXPECT_EQ(a.Name(), "quelt");
  EXPECT_EQ(a.RuntimeProfile(), agent::kRuntimeProfileClient);
  EXPECT_EQ(a.HomePath(), home);
  EXPECT_TRUE(a.ProviderConfigured());
  EXPECT_EQ(a.Model(), "gpt-test");
  // The program's agent runs the model catalogue (nothing is fetched for an API-key provider).
  EXPECT_NE(a.modelCatalogRuntime(), nullptr);
  // The agent knows the settings it was built with.
  EXPECT_EQ(a.providerState().snapshotProviderRuntime().authType, "api_key");

  EXPECT_NE(record.find("level=INFO"), std::string::npos);
  EXPECT_NE(record.find("agent=quelt"), std::string::npos);
  EXPECT_NE(record.find("agent_profile=general"), std::string::npos);
  EXPECT_NE(record.find("model=gpt-test"), std::string::npos);
  EXPECT_NE(record.find("home=" + home), std::string::npos);
  EXPECT_NE(record.find("context_manager=vanilla"), std::string::npos);

  // Nothing is installed: mounting the marketplace skills succeeds and installs nothing.
  EXPECT_EQ(ErrText(mountV4Skills(a, home)), "");
  // Mounting without an installer is no error, so the lack of one appears only now, when an
  // installation is asked for, as the registry's own message.
  Result<tools::InstallSkillResult> install =
      a.ToolsRegistry()->installSkill(Background(), {.SuggestedSlug = "s"});
  EXPECT_EQ(ErrText(install.err()), "v4 Skill installer is not configured");
  Shutdown(built->Agent);
}

TEST_F(AgentBuildTest, WorkspaceWaitsForTheController) {
  UseLoopbackProvider();
  // Neither level exists yet, so the build has to create the parent folder as well as the home.
  const std::string home = home_->Path() + "/nested/home";
  cfg_.Agent.Home = home;
  startup::Controller controller = startup::New();
  Result<BuiltAgent> built = buildAgentWithRecovery(cfg_, nullptr, controller, Deps());
  ASSERT_TRUE(built.ok()) << built.err().Message();
  EXPECT_TRUE(IsDir(home + "/sessions"));
  // Read together with the line above: the session store's folder is needed at once, while the
  // workspace step is held by the controller.
  EXPECT_FALSE(Exists(home + "/workspace"));
  // Releasing the controller runs the held workspace step, so the folder exists as soon as this
  // returns.
  ASSERT_EQ(ErrText(controller.Release([] { return Error(); })), "");
  EXPECT_TRUE(IsDir(home + "/workspace"));
  controller.Close();
  Shutdown(built->Agent);
}

// Names one fixed folder as the active conversation store, without recovering anything.
class FixedRecovery final : public agent::DesktopRecovery {
 public:
  explicit FixedRecovery(std::string dir) : dir_(std::move(dir)) {}
  std::string ActiveStoreDir() const override { return dir_; }

 private:
  std::string dir_;
};

TEST_F(AgentBuildTest, ConversationRecoveryNamesTheSessionsFolder) {
  UseLoopbackProvider();
  // Deliberately not "<home>/sessions", so the equality below shows that the recovery's folder was
  // used and not the default. The test does not create it; the build does.
  const std::string active = home_->Path() + "/recovered/sessions";
  Result<BuiltAgent> built =
      buildAgentWithRecovery(cfg_, std::make_shared<FixedRecovery>(active), {}, Deps());
  ASSERT_TRUE(built.ok()) << built.err().Message();
  EXPECT_EQ(built->SessionsDir, active);
  EXPECT_TRUE(IsDir(active));
  Shutdown(built->Agent);
}

TEST_F(AgentBuildTest, StartupRefusals) {
  // With a usable provider in place, a missing credential cannot be the reason for the failures
  // below.
  UseLoopbackProvider();
  auto deployment = std::make_shared<FakeDeployment>();
  AgentBuildDeps deps = Deps({{"QUELT_SSH_VERIFY_OPERATION", "op-7"}});
  deps.Deployment = deployment;

  // The home is reported as personal while cfg_ was not started as a personal runtime, and that
  // mismatch is refused.
  deployment->personal = true;
  EXPECT_EQ(ErrText(buildAgentWithRecovery(cfg_, nullptr, {}, deps).err()),
            "managed personal home requires --ssh-personal");
  // The refusal must come before any folder is made, so a home that may not be used is left as it
  // was.
  EXPECT_FALSE(Exists(home_->Path() + "/sessions"));

  deployment->personal = false;
  deployment->refusal = NewError("host retired");
  EXPECT_EQ(ErrText(buildAgentWithRecovery(cfg_, nullptr, {}, deps).err()),
            "public runtime unavailable: host retired");
  // The value comes from the map given to Deps, which shows that the check reads the injected
  // environment and not the process's.
  EXPECT_EQ(deployment->verify_operation, "op-7");

  // A home file where the folder should be.
  deployment->refusal = Error();
  const std::string blocked = home_->Path() + "/file";
  ASSERT_FALSE(WriteFile(blocked, "x", 0600));
  cfg_.Agent.Home = blocked;
  std::string err = ErrText(buildAgentWithRecovery(cfg_, nullptr, {}, deps).err());
  // Only the prefix is fixed; the rest is the reason reported by the system.
  EXPECT_EQ(err.rfind("prepare runtime directory: ", 0), 0u) << err;
}

TEST_F(AgentBuildTest, FailureRecordedDuringConstructionShutsTheAgentDown) {
  UseLoopbackProvider();
  AgentBuildDeps deps = Deps();
  bool asked = false;
  // The factory reports its failure through the controller and returns null instead of an error,
  // so the build can learn of it only by asking the controller after construction.
  deps.Host.NewSkills = [&](const std::string&, bool, const startup::Controller& controller) {
    asked = true;
    controller.Fail("skills", NewError("loader broken"));
    return std::shared_ptr<agent::SkillsService>();
  };
  startup::Controller controller = startup::New();
  Result<BuiltAgent> built = buildAgentWithRecovery(cfg_, nullptr, controller, deps);
  // Shows that construction really reached the skills step, so the error below was recorded during
  // it and not before.
  EXPECT_TRUE(asked);
  EXPECT_EQ(ErrText(built.err()), "skills: loader broken");
  controller.Close();
}

TEST_F(AgentBuildTest, MountV4Skills) {
  UseLoopbackProvider();
  cfg_.Agent.Profile = "bioinformatics";
  Result<BuiltAgent> built = buildAgentWithRecovery(cfg_, nullptr, {}, Deps());
  ASSERT_TRUE(built.ok()) << built.err().Message();
  agent::Agent& a = *built->Agent;

  auto skills = std::make_shared<FakeSkills>();
  // A second set of dependencies for mounting alone; the agent was built with the set that has no
  // skill installer.
  AgentBuildDeps deps = Deps();
  deps.Skills = skills;
  // The failing mount comes first and the successful one after it on the same agent, which shows
  // that a failed mount can be repeated.
  skills->failure = NewError("state unreadable");
  EXPECT_EQ(ErrText(mountV4Skills(a, home_->Path(), deps)),
            "prepare v4 Skill runtime: state unreadable");

  skills->failure = Error();
  EXPECT_EQ(ErrText(mountV4Skills(a, home_->Path(), deps)), "");
  // The profile was put into cfg_ before the build and is passed to no mount call, so it must have
  // been read from the agent.
  EXPECT_EQ(skills->profile, "bioinformatics");
  Result<tools::InstallSkillResult> install =
      a.ToolsRegistry()->installSkill(Background(), {.SuggestedSlug = "s"});
  ASSERT_TRUE(install.ok()) << install.err().Message();
  EXPECT_EQ(install->ComponentID, "installed-s");
  Shutdown(built->Agent);
}

}  // namespace
}  // namespace quelt::cmdquelt
