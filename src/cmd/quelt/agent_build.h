// How every mode that runs the agent builds it from the process configuration: the folders it
// creates, the saved settings of the home's "config.json" laid over the environment's (with the
// environment variables that still win), the installed marketplace MCP servers joined to the
// configured ones, when the process may start without a model credential, and which start-up work
// waits for the start-up controller so that a server can listen before slow recoveries finish.
//
// The steps that reach subsystems built around the program (the SSH deployment engine's personal
// spaces, the desktop store of installed packages, the marketplace skill installer, the model
// catalogue runtime) go through the small interfaces of AgentBuildDeps. ProgramAgentBuildDeps
// gives the program's own: each of them in the state of a machine where nothing is installed (no
// personal space, nothing refused, no installed MCP server, no skill installer), which every step
// accepts, and the agent's model catalogue runtime.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/services/host_services.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "config/config.h"
#include "modelcatalog/service.h"
#include "startup/controller.h"
#include "tools/registry_services.h"

namespace quelt::agent {
class Agent;
struct Options;
}  // namespace quelt::agent
namespace quelt::provider {
class Provider;
}  // namespace quelt::provider

namespace quelt::cmdquelt {

// The start-up checks of the SSH deployment engine.
class SSHDeployment {
 public:
  virtual ~SSHDeployment() = default;
  // Whether home lies in the managed area of personal spaces.
  virtual bool IsPersonalHome(std::string_view home) const = 0;
  // Whether a runtime may start on home; verify_operation is QUELT_SSH_VERIFY_OPERATION.
  virtual Error CheckRuntimeStartup(std::string_view home,
                                    std::string_view verify_operation) const = 0;
  // The owner of a personal home, or why home is not a valid personal space. Without the
  // deployment engine no home is one.
  virtual Result<std::string> ValidatePersonalHome(std::string_view home) const {
    return NewError("no personal spaces in this build: " + std::string(home));
  }
};

// One entry of the desktop's index of installed marketplace MCP servers.
struct InstalledMCP {
  std::string Slug;
  std::string ServerName;
  bool Enabled = false;
  // Published by the maker: started as a system server with the account's token.
  bool Official = false;
  config::MCPServerConfig Server;
};

// The desktop store's installed packages under a home.
class InstalledPackages {
 public:
  virtual ~InstalledPackages() = default;
  // In the index's order.
  virtual Result<std::vector<InstalledMCP>> ListInstalledMCPs(std::string_view home) const = 0;
};

// The marketplace (v4) skill runtime.
class SkillBootstrap {
 public:
  virtual ~SkillBootstrap() = default;
  // The installer of marketplace skills bound to the skills the profile mounts on the agent; an
  // empty function when there is nothing to install with.
  virtual Result<tools::InstallSkillInstaller> NewV4SkillInstaller(std::string_view home,
                                                                   std::string_view profile,
                                                                   agent::Agent& agent) const = 0;
};

// What agent construction reaches outside the configuration. A member left empty is the
// nothing-installed state of that subsystem.
struct AgentBuildDeps {
  std::shared_ptr<const SSHDeployment> Deployment;
  std::shared_ptr<const InstalledPackages> Packages;
  std::shared_ptr<const SkillBootstrap> Skills;
  // The agent's host services (runtime bundle, skills loader, MCP manager, memory, ...).
  agent::HostServices Host;
  // The model catalogue runtime of an agent on home, with the catalogue service options; none
  // builds the agent without one.
  std::function<std::shared_ptr<agent::ModelCatalog>(const std::string& home,
                                                     const modelcatalog::Options& options)>
      NewModelCatalog;
  // The environment the construction reads (the process's in the program; a map in tests).
  EnvLookup Env = LookupEnv;
};

// The program's own dependencies: every subsystem above in its nothing-installed state and the
// process environment.
AgentBuildDeps ProgramAgentBuildDeps();

// The catalogue origin when QUELT_MODEL_GATEWAY_URL is not set: the maker's model gateway.
inline constexpr std::string_view kDefaultModelGatewayOrigin = "https://api.halvikai.com";

// The catalogue service options of the agent: the maker's model gateway endpoint
// (QUELT_MODEL_GATEWAY_URL, else kDefaultModelGatewayOrigin; plain HTTP only on loopback) and the
// cache folder "<home>/cache/modelcatalog".
modelcatalog::Options ModelCatalogOptions(std::string_view home, const EnvLookup& env);

struct BuiltAgent {
  std::shared_ptr<agent::Agent> Agent;
  // The folder the session store lives in.
  std::string SessionsDir;
};

// Builds the agent of a mode. Changes cfg in place (home, workspace, model, name, provider, MCP
// servers). With a controller the workspace folder is created when the controller is released;
// without one every step runs now and failures are returned directly. recovery, when given, names
// the conversation store the agent opens.
Result<BuiltAgent> buildAgentWithRecovery(config::Config& cfg,
                                          std::shared_ptr<agent::DesktopRecovery> recovery,
                                          const startup::Controller& controller = {},
                                          const AgentBuildDeps& deps = ProgramAgentBuildDeps());

// The agent over cfg with the model catalogue runtime and host services of deps; every mode's
// construction ends here.
std::shared_ptr<agent::Agent> newAgent(const config::Config& cfg, const std::string& home,
                                       std::shared_ptr<provider::Provider> model_provider,
                                       agent::Options options, const AgentBuildDeps& deps);

// The chat's agent, the lightest of the modes: cfg already holds the provider with a credential
// and the agent section prepared by prepareAgentHome. The installed MCP servers are joined, and
// the agent is built with no start-up controller, recovery or run limits, its provider settings
// recorded without a baseline.
BuiltAgent buildChatAgent(config::Config& cfg,
                          const AgentBuildDeps& deps = ProgramAgentBuildDeps());

// Replaces the provider settings with the saved ones: a provider committed through a transaction
// replaces them entirely; otherwise saved legacy settings with a credential are reconciled with
// the environment's.
Error applySavedProviderConfig(config::Config& cfg, const EnvLookup& env = LookupEnv);

// Lays the saved agent and memory settings over cfg, then (outside a personal SSH runtime) the
// environment overrides QUELT_CONTEXT_STRATEGY, QUELT_CONTEXT_MANAGER, QUELT_AGENT_PROFILE and
// QUELT_TOOL_DEFERRAL, which win over the saved file.
void applySavedAgentSettings(config::Config& cfg, const EnvLookup& env = LookupEnv);

// The home of a one-process run (`exec`, `chat`): the configured one or the program home, with
// the saved agent settings laid over cfg, the default workspace ("<home>/workspace"), model
// (the provider's, else "auto") and name ("quelt"), and the home and its sessions folder made.
std::string prepareAgentHome(config::Config& cfg, const EnvLookup& env = LookupEnv);

// In desktop mode, lays the saved runtime-bundle settings over cfg.
void applySavedRuntimeSettings(config::Config& cfg, const EnvLookup& env = LookupEnv);

// Adds the enabled installed MCP servers to cfg.MCPServers; a configured server of the same name
// wins. A failed listing is recorded with the controller as "installed MCP state".
void mergeInstalledMCPServers(config::Config& cfg, std::string_view home,
                              const startup::Controller& controller,
                              const AgentBuildDeps& deps = ProgramAgentBuildDeps());

// The account token handed to official MCP servers, trimmed, or "".
std::string halvikAISessionToken(const config::ProviderConfig& provider);

// Gives the agent's tool registry the marketplace skill installer of its current profile.
Error mountV4Skills(agent::Agent& agent, std::string_view home,
                    const AgentBuildDeps& deps = ProgramAgentBuildDeps());

}  // namespace quelt::cmdquelt
