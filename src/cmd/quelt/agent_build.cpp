/*
 * Assembles the agent the program runs from the configuration, the files saved in its home and a
 * set of injected dependencies. ProgramAgentBuildDeps supplies the working dependencies;
 * buildAgentWithRecovery does the full checked start and buildChatAgent a shorter one, and both
 * end in newAgent. The steps edit cfg in place and later ones read what earlier ones wrote: the
 * home locates the saved files, the saved provider supplies the token for installed MCP servers,
 * and the final provider decides the model. Reordering them changes the result.
 */
#include "cmd/quelt/agent_build.h"

#include <optional>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "agent/model/model_catalog_runtime.h"
#include "agent/services/mcp_result.h"
#include "agent/services/program_skills.h"
#include "agent/turn/memory_handle.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/provider_mutations.h"
#include "config/provider_store.h"
#include "config/user_config.h"
#include "desktop/installed.h"
#include "fileops/fileops.h"
#include "provider/construct.h"
#include "runtime/install.h"
#include "tools/research_tools.h"

namespace quelt::cmdquelt {
namespace {

constexpr mode_t kDirMode = 0755;

// No home of this machine is a managed personal space, and nothing refuses a start.
class NoPersonalSpaces final : public SSHDeployment {
 public:
  bool IsPersonalHome(std::string_view) const override { return false; }
  // An empty Error means success, so the start goes ahead.
  Error CheckRuntimeStartup(std::string_view, std::string_view) const override { return {}; }
};

// The MCP servers recorded in the desktop store of the home.
class DesktopInstalledPackages final : public InstalledPackages {
 public:
  Result<std::vector<InstalledMCP>> ListInstalledMCPs(std::string_view home) const override {
    // A failure to read the store returns from here as the error; an empty store gives an empty
    // list instead.
    QUELT_ASSIGN_OR_RETURN(std::vector<desktop::InstalledMCP> recorded,
                           desktop::ListInstalledMCPs(desktop::NewStore(std::string(home))));
    std::vector<InstalledMCP> out;
    out.reserve(recorded.size());
    for (desktop::InstalledMCP& r : recorded) {
      out.push_back(InstalledMCP{.Slug = std::move(r.Slug),
                                 .ServerName = std::move(r.ServerName),
                                 .Enabled = r.Enabled,
                                 .Official = r.Official,
                                 .Server = std::move(r.Server)});
    }
    return out;
  }
};

// Makes an unset variable and an empty one look the same, so callers need a single empty() test.
std::string envValue(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  return v ? *v : std::string();
}

// A home set in the configuration wins over the one derived from the environment. Functions that
// call this separately agree on the home as long as cfg.Agent.Home doesn't change between them.
std::string resolvedHome(const config::Config& cfg, const EnvLookup& env) {
  return cfg.Agent.Home.empty() ? config::HomeDir(env) : cfg.Agent.Home;
}

// The credential the settings carry: the account token for the account auth kind (none without an
// account record), the API key otherwise.
std::string credentialOf(const config::ProviderConfig& p) {
  // There is no fallback to the API key here: with the account auth kind and no token the result
  // is empty, even if APIKey is set, and the caller treats the provider as not configured.
  if (p.AuthType == config::kAuthTypeHalvikAI) return p.HalvikAI ? p.HalvikAI->Token : "";
  return p.APIKey;
}

}  // namespace

// The callbacks are stored, not run: catalog, memory, skills and the runtime bundle are created
// when the build or the agent asks for them.
AgentBuildDeps ProgramAgentBuildDeps() {
  AgentBuildDeps deps;
  deps.Deployment = std::make_shared<NoPersonalSpaces>();
  deps.Packages = std::make_shared<DesktopInstalledPackages>();
  // No marketplace skill runtime: install_skill reports that no installer is configured.
  deps.Skills = nullptr;
  deps.NewModelCatalog = [](const std::string& home, const modelcatalog::Options& options) {
    agent::CatalogRuntimeOptions runtime;
    runtime.HomePath = home;
    runtime.Service = options;
    return std::shared_ptr<agent::ModelCatalog>(agent::NewCatalogRuntime(std::move(runtime)));
  };
  deps.Host.NewMCPManager = agent::NewProgramMCPManager;
  deps.Host.NewMemory = agent::NewProgramMemory;
  deps.Host.NewSkills = agent::NewProgramSkills;
  // The runtime bundle: found, or installed when none is usable and the settings allow it (a
  // start-up controller turns installing off, leaving it to the desktop runtime installer).
  deps.Host.EnsureRuntimeBundle = [](const config::RuntimeConfig& settings) {
    return runtime::Ensure(Background(), settings);
  };
  deps.Env = LookupEnv;
  return deps;
}

// A blank gateway variable counts as unset and gives the default origin. The cache directory lies
// under the home passed in, so separate homes keep separate catalogs.
modelcatalog::Options ModelCatalogOptions(std::string_view home, const EnvLookup& env) {
  modelcatalog::Options options;
  std::string origin(TrimSpace(envValue(env, "QUELT_MODEL_GATEWAY_URL")));
  options.Origin = origin.empty() ? std::string(kDefaultModelGatewayOrigin) : origin;
  // A gateway reached over plain HTTP is only accepted on loopback (a local test gateway).
  options.AllowHTTPForTesting = options.Origin.starts_with("http://");
  options.CacheDir = filepath::Join(home, "cache", "modelcatalog");
  return options;
}

std::shared_ptr<agent::Agent> newAgent(const config::Config& cfg, const std::string& home,
                                       std::shared_ptr<provider::Provider> model_provider,
                                       agent::Options options, const AgentBuildDeps& deps) {
  // Without a factory, whatever catalog the caller put into options is kept.
  if (deps.NewModelCatalog) {
    options.Catalog = deps.NewModelCatalog(home, ModelCatalogOptions(home, deps.Env));
  }
  // Replaces any services already in options; they have to be supplied through deps.Host.
  options.Services = deps.Host;
  return agent::NewAgentWithOptions(cfg.Agent, std::move(model_provider), cfg.Memory,
                                    cfg.MCPServers, std::move(options));
}

// The short path: it creates no directories, loads no saved settings and doesn't check for a
// credential, so cfg must already be complete. It still changes cfg, by merging installed MCP
// servers and normalizing the provider.
BuiltAgent buildChatAgent(config::Config& cfg, const AgentBuildDeps& deps) {
  tools::InstallResearchProcessHooks();
  const std::string home = resolvedHome(cfg, deps.Env);
  // Must come before newAgent, which reads cfg.MCPServers. The default controller stands in
  // because this path has no start-up controller of its own, and no Check follows the merge.
  mergeInstalledMCPServers(cfg, home, startup::Controller{}, deps);
  cfg.Provider = cfg.Provider.Normalized();
  agent::Options options;
  options.RuntimeProfile = std::string(agent::kRuntimeProfileClient);
  std::shared_ptr<agent::Agent> built =
      newAgent(cfg, home, provider::NewFromConfig(cfg.Provider), std::move(options), deps);
  built->providerState().SetProviderMetadata(cfg.Provider);
  return BuiltAgent{std::move(built), filepath::Join(home, "sessions")};
}

// Web mode differs throughout: it ignores the saved agent settings and the saved provider, clears
// the MCP servers and may start without a credential. On an error cfg may already be partly
// changed, so the caller shouldn't go on to use it.
Result<BuiltAgent> buildAgentWithRecovery(config::Config& cfg,
                                          std::shared_ptr<agent::DesktopRecovery> recovery,
                                          const startup::Controller& controller,
                                          const AgentBuildDeps& deps) {
  const EnvLookup& env = deps.Env;
  const bool web = cfg.WebMode();
  // read_file's images, ask_user's image options and its template gallery use the research
  // and image tools.
  tools::InstallResearchProcessHooks();

  std::string home = resolvedHome(cfg, env);
  // This check and the next run before anything is created on disk, so a refused home is left
  // untouched. Both are skipped when there is no Deployment.
  if (deps.Deployment && deps.Deployment->IsPersonalHome(home) && !cfg.Server.SSHPersonal) {
    return NewError("managed personal home requires --ssh-personal");
  }
  if (deps.Deployment) {
    if (Error err = deps.Deployment->CheckRuntimeStartup(
            home, envValue(env, "QUELT_SSH_VERIFY_OPERATION"))) {
      return Errorf("public runtime unavailable: %w", err);
    }
  }

  // With a home of "/data" and no workspace set, this gives "/data/workspace".
  std::string workspace = cfg.Agent.Workspace.empty() ? home + "/workspace" : cfg.Agent.Workspace;
  // Written back so that the helpers below, which resolve the home from cfg again, look in the
  // same directory.
  cfg.Agent.Home = home;
  cfg.Agent.Workspace = workspace;

  // With a recovery object the sessions live in whichever store it reports as active, which is
  // also the directory returned to the caller at the end.
  std::string sessions_dir = recovery ? recovery->ActiveStoreDir() : home + "/sessions";
  for (const std::string& dir : {home, sessions_dir}) {
    if (Error err = MkdirAll(dir, kDirMode)) {
      return Errorf("prepare runtime directory: %w", err);
    }
  }
  // A server creates the workspace once it listens: the folder may sit on slow or absent storage.
  if (Error err =
          controller.Recover("workspace", [workspace] { return MkdirAll(workspace, kDirMode); })) {
    return err;
  }

  if (!web) applySavedAgentSettings(cfg, env);
  // Set before the baseline is cloned, so the clone carries the same permission.
  cfg.Provider.AllowCustomHalvikAIBase = web;

  // Captures the provider as the start-up configuration gave it. It must be taken before
  // applySavedProviderConfig replaces cfg.Provider, because SetProviderMetadata at the end
  // receives both.
  Result<config::ProviderConfig> baseline = config::CloneProviderConfig(cfg.Provider);
  if (!baseline.ok()) {
    return Errorf("invalid provider bootstrap configuration: %w", baseline.err());
  }
  if (!web) {
    if (Error err = applySavedProviderConfig(cfg, env)) return err;
  }

  if (web) {
    cfg.MCPServers.clear();
  } else {
    // Comes after the saved provider is applied: official entries receive the session token found
    // in cfg.Provider at this moment.
    mergeInstalledMCPServers(cfg, home, controller, deps);
  }
  // The merge returns nothing and reports a failed listing to the controller, so this is where
  // such a failure can stop the start.
  if (Error err = controller.Check()) return err;

  cfg.Provider = cfg.Provider.Normalized();
  std::shared_ptr<provider::Provider> model_provider;
  // Three outcomes: a credential gives a provider; no credential in web mode or with
  // AllowMissingAPIKey leaves model_provider null and logs a warning; otherwise the start fails
  // with instructions for the user.
  if (!credentialOf(cfg.Provider).empty()) {
    model_provider = provider::NewFromConfig(cfg.Provider);
  } else if (!cfg.Server.AllowMissingAPIKey && !web) {
    return NewError(
        "model provider is not configured; run quelt login for WeChat sign-in or quelt config "
        "set --api-key KEY for an OpenAI-compatible provider");
  } else {
    log::Warn("starting without QUELT_API_KEY; model setup is required before chat runs");
  }

  // Runs once the provider is final. An agent model already set wins, then the provider's model,
  // then "auto".
  if (cfg.Agent.Model.empty()) {
    cfg.Agent.Model = cfg.Provider.Model.empty() ? "auto" : cfg.Provider.Model;
  }
  if (cfg.Agent.Name.empty()) cfg.Agent.Name = "quelt";

  agent::Options options;
  options.Startup = controller;
  options.DesktopRecovery = recovery;
  if (web) {
    options.RuntimeProfile = std::string(agent::kRuntimeProfileWeb);
    // The run limits are passed on in web mode; the client profile keeps the defaults of
    // agent::Options.
    options.MaxConcurrentRuns = cfg.Server.MaxConcurrentRuns;
    options.MaxConcurrentRunsPerUser = cfg.Server.MaxConcurrentRunsPerUser;
  } else {
    options.RuntimeProfile = std::string(agent::kRuntimeProfileClient);
  }
  std::shared_ptr<agent::Agent> built =
      newAgent(cfg, home, std::move(model_provider), std::move(options), deps);

  // Catches failures reported to the controller since the previous check, including while the
  // agent was being built. The caller won't receive this agent, so it is shut down and closed
  // here; errors from that are dropped in favour of the controller's.
  if (Error err = controller.Check()) {
    built->ShutdownContext(Background()).IgnoreError();
    built->Close().IgnoreError();
    return err;
  }

  built->providerState().SetProviderMetadata(cfg.Provider, *baseline);
  // "vanilla" is a label for the log line; cfg keeps the empty context manager.
  log::Info("runtime initialized", "agent", built->Name(), "agent_profile", built->ProfileName(),
            "model", cfg.Agent.Model, "home", home, "workspace", workspace, "context_manager",
            cfg.Agent.ContextManager.empty() ? std::string("vanilla") : cfg.Agent.ContextManager);
  return BuiltAgent{std::move(built), std::move(sessions_dir)};
}

// A canonical provider replaces cfg.Provider and the agent's model outright. Without one, the
// legacy file is combined with the current provider. A missing legacy file, or one without a
// credential, is not an error and leaves cfg as it was.
Error applySavedProviderConfig(config::Config& cfg, const EnvLookup& env) {
  const std::string home = resolvedHome(cfg, env);
  Result<config::ProviderCommitResult> state = config::ReadProviderCommitState(home);
  if (!state.ok()) return Errorf("load provider authority: %w", state.err());
  if (state->Canonical) {
    // Validation precedes the assignment, so an invalid saved provider is reported without
    // touching cfg.
    if (Error err = config::ValidateProviderRuntimeConfig(state->Config)) {
      return Errorf("invalid canonical provider: %w", err);
    }
    cfg.Provider = std::move(state->Config);
    // Overrides an agent model set earlier, even when the saved provider names none: the result is
    // then "auto", not the old model.
    cfg.Agent.Model = cfg.Provider.Model.empty() ? "auto" : cfg.Provider.Model;
    return {};
  }

  config::LegacyProviderOptions options;
  options.FileFirst = config::desktopProviderFileFirst(env);
  Result<config::ProviderConfig> legacy = config::LoadDesktopProviderConfig(home, options);
  if (!legacy.ok()) {
    // Tells "nothing saved" apart from a file that exists but can't be loaded; the second stops
    // the start.
    if (fileops::FileMissing(legacy.err())) return {};
    return Errorf("load legacy provider: %w", legacy.err());
  }
  if (!legacy->HasCredential()) return {};
  // Decided before cfg.Provider is overwritten, since it asks whether the previous provider had a
  // credential. If it had one and the file doesn't come first, the agent keeps its model.
  const bool take_model = options.FileFirst || !cfg.Provider.HasCredential();
  Result<config::ProviderConfig> resolved =
      config::ResolveLegacyProviderRuntime(*legacy, cfg.Provider, options);
  if (!resolved.ok()) return Errorf("resolve legacy provider: %w", resolved.err());
  cfg.Provider = std::move(*resolved);
  if (take_model && !cfg.Provider.Model.empty()) cfg.Agent.Model = cfg.Provider.Model;
  return {};
}

// Prepares cfg and the home without being able to fail: directory errors are ignored and an
// unreadable settings file is passed over. It creates the home and its sessions directory but not
// the workspace.
std::string prepareAgentHome(config::Config& cfg, const EnvLookup& env) {
  std::string home = cfg.Agent.Home.empty() ? config::HomeDir(env) : cfg.Agent.Home;
  cfg.Agent.Home = home;
  // Runs after the home is stored and before the defaults below, which fill just the fields still
  // empty after the saved settings.
  applySavedAgentSettings(cfg, env);
  if (cfg.Agent.Workspace.empty()) cfg.Agent.Workspace = filepath::Join(home, "workspace");
  if (cfg.Agent.Model.empty()) {
    cfg.Agent.Model = cfg.Provider.Model.empty() ? "auto" : cfg.Provider.Model;
  }
  if (cfg.Agent.Name.empty()) cfg.Agent.Name = "quelt";
  MkdirAll(home, 0755).IgnoreError();
  MkdirAll(filepath::Join(home, "sessions"), 0755).IgnoreError();
  return home;
}

// Precedence rises from the incoming cfg to the saved file to the environment variables, so a
// variable wins over the file. For a personal space the last step is skipped.
void applySavedAgentSettings(config::Config& cfg, const EnvLookup& env) {
  // An unreadable file leaves the settings as the environment gave them.
  if (Result<config::UserConfig> doc = config::LoadUserConfig(resolvedHome(cfg, env)); doc.ok()) {
    if (doc->Agent) cfg.Agent = doc->Agent->ApplyTo(cfg.Agent);
    if (doc->Memory) cfg.Memory.Enabled = doc->Memory->Enabled;
  }
  // The strategy field serves as a fallback and doesn't displace a context manager that is already
  // set.
  if (!cfg.Agent.ContextStrategy.empty() && cfg.Agent.ContextManager.empty()) {
    cfg.Agent.ContextManager = cfg.Agent.ContextStrategy;
  }
  // A personal space takes its settings from its owner's file alone.
  if (cfg.Server.SSHPersonal) return;

  if (std::string v = envValue(env, "QUELT_CONTEXT_STRATEGY"); !v.empty()) {
    cfg.Agent.ContextManager = v;
  }
  // Read after QUELT_CONTEXT_STRATEGY, so it wins when both are set: strategy "a" and manager "b"
  // give "b".
  if (std::string v = envValue(env, "QUELT_CONTEXT_MANAGER"); !v.empty()) {
    cfg.Agent.ContextManager = v;
  }
  if (std::string v = envValue(env, "QUELT_AGENT_PROFILE"); !v.empty()) {
    cfg.Agent.Profile = std::string(TrimSpace(v));
  }
  // An unset or empty variable leaves the saved value alone, while a value that parses as false
  // does switch deferral off.
  if (std::string v = envValue(env, "QUELT_TOOL_DEFERRAL"); !v.empty()) {
    cfg.Agent.ToolDeferral = config::ParseBool(v);
  }
}

// Applies to the desktop server mode alone. An unreadable file or one without a desktop section
// leaves the runtime settings as they are.
void applySavedRuntimeSettings(config::Config& cfg, const EnvLookup& env) {
  if (cfg.Server.Mode != "desktop") return;
  Result<config::UserConfig> doc = config::LoadUserConfig(resolvedHome(cfg, env));
  if (!doc.ok() || !doc->Desktop) return;
  cfg.Agent.Runtime = doc->Desktop->Runtime.ApplyTo(cfg.Agent.Runtime);
}

// Adds installed servers to cfg.MCPServers and leaves existing entries unchanged. Call it once
// cfg.Provider holds the account whose token official servers should start with.
void mergeInstalledMCPServers(config::Config& cfg, std::string_view home,
                              const startup::Controller& controller, const AgentBuildDeps& deps) {
  if (!deps.Packages) return;
  Result<std::vector<InstalledMCP>> installed = deps.Packages->ListInstalledMCPs(home);
  if (!installed.ok()) {
    // Handed to the controller instead of being returned, so the caller decides through Check
    // whether it ends the start; cfg is unchanged at this point.
    controller.Fail("installed MCP state", installed.err());
    log::Debug("failed to list installed MCP packages for MCP merge", "error", installed.err());
    return;
  }
  for (const InstalledMCP& entry : *installed) {
    if (!entry.Enabled || entry.ServerName.empty()) continue;
    // Besides configured servers this covers two installed packages sharing a server name: the
    // first one listed is added and the second skipped.
    if (cfg.MCPServers.contains(entry.ServerName)) {
      log::Debug("project MCP config overrides installed MCP package", "mcp", entry.Slug, "server",
                 entry.ServerName);
      continue;
    }
    // A copy, so the token added below goes into cfg and not into the listed entry.
    config::MCPServerConfig server = entry.Server;
    // The session token goes to official entries alone; other installed servers are merged without
    // it. It may be empty when no account is signed in.
    if (entry.Official) {
      server.SystemProvided = true;
      server.InitialSystemBearerToken = halvikAISessionToken(cfg.Provider);
    }
    cfg.MCPServers.emplace(entry.ServerName, std::move(server));
  }
}

// The profile for the account auth kind is consulted before the record on the provider itself. A
// profile that has an account record settles the answer, even if its token is blank after
// trimming.
std::string halvikAISessionToken(const config::ProviderConfig& provider) {
  if (std::optional<config::ProviderConfig> profile = provider.Profile(config::kAuthTypeHalvikAI);
      profile && profile->HalvikAI) {
    return std::string(TrimSpace(profile->HalvikAI->Token));
  }
  if (provider.HalvikAI) return std::string(TrimSpace(provider.HalvikAI->Token));
  return "";
}

// Succeeds without doing anything when the agent has no tool registry or deps has no skill
// runtime, which is the case with ProgramAgentBuildDeps. If the installer can't be created, the
// agent is left unchanged.
Error mountV4Skills(agent::Agent& agent, std::string_view home, const AgentBuildDeps& deps) {
  if (!agent.ToolsRegistry() || !deps.Skills) return {};
  Result<tools::InstallSkillInstaller> installer =
      deps.Skills->NewV4SkillInstaller(home, agent.ProfileName(), agent);
  if (!installer.ok()) return Errorf("prepare v4 Skill runtime: %w", installer.err());
  agent.SetInstallSkillInstaller(std::move(*installer));
  return {};
}

}  // namespace quelt::cmdquelt
