// The process configuration: one Config record that every mode of the program builds at start,
// from the built-in defaults, the optional .env file of the working directory (which only fills
// variables that are unset or empty) and the process environment, then finalised. Saved settings
// and command-line flags are applied afterwards by the program entry, which finalises again.
//
// Loading never fails: a malformed environment value is ignored and the default stays. Nothing
// here keeps state; every reader reads the environment each time it is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/env_reading.h"
#include "config/provider_config.h"
#include "config/sandbox_config.h"

namespace quelt::config {

// Deployment defaults whose values are ours to choose.
inline constexpr std::string_view kDefaultRuntimeManifestURL =
    "https://halvikai-runtime.cn-bj.ufileos.com/quelt/runtimes/quelt-primary-runtime/"
    "manifest.json";
inline constexpr std::string_view kDefaultPipIndexURL = "https://pypi.tuna.tsinghua.edu.cn/simple";
inline constexpr std::string_view kDefaultNPMRegistry = "https://registry.npmmirror.com";

struct ServerConfig {
  // Browser origins the app server's cross-origin check accepts.
  std::vector<std::string> AllowedFrontendOrigins;
  // Set at run time when the server is a personal space on an SSH host.
  bool SSHPersonal = false;
  int64_t Port = 8080;
  std::string Host = "127.0.0.1";
  // "server", "web" or "desktop" once normalised; any other word stays as it is.
  std::string Mode = "server";
  // Web mode: limits of concurrently running chat runs, overall and per user; 0 = not configured.
  int64_t MaxConcurrentRuns = 0;
  int64_t MaxConcurrentRunsPerUser = 0;
  int64_t MaxWebEventStreams = 256;
  // Written once the server listens.
  std::string ReadyFile;
  // The token the HTTP API requires; a secret.
  std::string AuthToken;
  // Lets the server start without a configured model provider.
  bool AllowMissingAPIKey = false;
  std::string DeploymentSlot = "single";
  // "active" or "standby".
  std::string ExecutionRole = "active";
  std::string ReleaseID;
  std::string WebSessionCookieName = "quelt_session";

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};
QUELT_JSON_RECORD(ServerConfig, (AllowedFrontendOrigins, "allowed_frontend_origins", kOmitEmpty),
                  (SSHPersonal, kInProcessOnly), (Port, "port"), (Host, "host"), (Mode, "mode"),
                  (MaxConcurrentRuns, "max_concurrent_runs", kOmitEmpty),
                  (MaxConcurrentRunsPerUser, "max_concurrent_runs_per_user", kOmitEmpty),
                  (MaxWebEventStreams, "max_web_event_streams", kOmitEmpty),
                  (ReadyFile, "ready_file"), (AuthToken, "auth_token", kOmitEmpty),
                  (AllowMissingAPIKey, "allow_missing_api_key"),
                  (DeploymentSlot, "deployment_slot", kOmitEmpty),
                  (ExecutionRole, "execution_role", kOmitEmpty),
                  (ReleaseID, "release_id", kOmitEmpty),
                  (WebSessionCookieName, "web_session_cookie_name", kOmitEmpty));
QUELT_JSON_EXTERN(ServerConfig);

struct StorageConfig {
  // "file" or "postgres" once normalised (other words stay); "postgres" in web mode when empty.
  std::string Mode;
  // Connection string of the PostgreSQL store.
  std::string DatabaseURL;

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};
QUELT_JSON_RECORD(StorageConfig, (Mode, "mode"), (DatabaseURL, "database_url", kOmitEmpty));
QUELT_JSON_EXTERN(StorageConfig);

// The workspace runtime bundle of Python, Node.js and native tools.
struct RuntimeConfig {
  // Set at run time when the bundle lives in a private root.
  bool IsolatedCache = false;
  bool Enabled = true;
  std::string Root;
  std::string Python;
  std::string Node;
  std::string NativeBin;
  // Apply the bundle to shell commands.
  bool UseInExec = true;
  // Install the bundle when it is missing.
  bool AutoInstall = true;
  std::string ManifestURL = std::string(kDefaultRuntimeManifestURL);
  // An archive to install instead of the manifest's, with its expected SHA-256.
  std::string ArchiveURL;
  std::string ArchiveSHA256;
  std::string PipIndexURL = std::string(kDefaultPipIndexURL);
  std::string NPMRegistry = std::string(kDefaultNPMRegistry);

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};
QUELT_JSON_RECORD(RuntimeConfig, (IsolatedCache, kInProcessOnly), (Enabled, "enabled"),
                  (Root, "root", kOmitEmpty), (Python, "python", kOmitEmpty),
                  (Node, "node", kOmitEmpty), (NativeBin, "native_bin", kOmitEmpty),
                  (UseInExec, "use_in_exec"), (AutoInstall, "auto_install"),
                  (ManifestURL, "manifest_url", kOmitEmpty),
                  (ArchiveURL, "archive_url", kOmitEmpty),
                  (ArchiveSHA256, "archive_sha256", kOmitEmpty),
                  (PipIndexURL, "pip_index_url", kOmitEmpty),
                  (NPMRegistry, "npm_registry", kOmitEmpty));
QUELT_JSON_EXTERN(RuntimeConfig);

struct AgentConfig {
  // Set at run time when the server serves one personal owner.
  bool PersonalContent = false;
  std::string Name;
  std::string Profile = "general";
  // QUELT_HOME as read; HomeDir gives the effective home.
  std::string Home;
  // QUELT_WORKSPACE as read; DefaultWorkspace gives the effective one.
  std::string Workspace;
  std::string Model = "auto";
  std::string TitleModel;
  int64_t MaxTokens = 16384;
  int64_t ContextWindow = 200000;
  // 0 = not configured, here and in the limits below.
  int64_t AutoCompactTokens = 0;
  double Temperature = 0.7;
  int64_t MaxToolIterations = 0;
  int64_t ToolTimeoutMs = 0;
  int64_t SubAgentTimeoutMs = 0;
  std::string Thinking = "off";
  std::string ContextManager = "quelt";
  // The older strategy name; never set from the environment.
  std::string ContextStrategy;
  bool ToolDeferral = true;
  bool GoalAutoContinue = true;
  RuntimeConfig Runtime;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};
QUELT_JSON_RECORD(AgentConfig, (PersonalContent, kInProcessOnly), (Name, "name"),
                  (Profile, "profile"), (Home, "home"), (Workspace, "workspace"), (Model, "model"),
                  (TitleModel, "title_model"), (MaxTokens, "max_tokens"),
                  (ContextWindow, "context_window"), (AutoCompactTokens, "auto_compact_tokens"),
                  (Temperature, "temperature"), (MaxToolIterations, "max_tool_iterations"),
                  (ToolTimeoutMs, "tool_timeout_ms"), (SubAgentTimeoutMs, "subagent_timeout_ms"),
                  (Thinking, "thinking"), (ContextManager, "context_manager"),
                  (ContextStrategy, "context_strategy"), (ToolDeferral, "tool_deferral"),
                  (GoalAutoContinue, "goal_auto_continue"), (Runtime, "runtime"));
QUELT_JSON_EXTERN(AgentConfig);

struct AutoPersistConfig {
  bool Enabled = true;
  int64_t EveryNTurns = 5;
  std::string Model;

  friend bool operator==(const AutoPersistConfig&, const AutoPersistConfig&) = default;
};
QUELT_JSON_RECORD(AutoPersistConfig, (Enabled, "enabled"), (EveryNTurns, "every_n_turns"),
                  (Model, "model"));
QUELT_JSON_EXTERN(AutoPersistConfig);

// No environment variable sets the memory section.
struct MemoryConfig {
  bool Enabled = false;
  AutoPersistConfig AutoPersist;

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};
QUELT_JSON_RECORD(MemoryConfig, (Enabled, "enabled"), (AutoPersist, "auto_persist"));
QUELT_JSON_EXTERN(MemoryConfig);

// One MCP server, as the MCP server file declares it.
struct MCPServerConfig {
  // Transport kind.
  std::string Type;
  // Endpoint and request headers of a remote server.
  std::string URL;
  std::map<std::string, std::string> Headers;
  // Executable, arguments and extra environment of a local server.
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  // Set by the program for servers it provides itself, with their initial bearer token (a
  // secret) and the identity of the runtime that provided them; never written.
  bool SystemProvided = false;
  std::string InitialSystemBearerToken;
  std::string RuntimeIdentity;
  // Whether the server's tool annotations are trusted.
  bool TrustAnnotations = false;

  friend bool operator==(const MCPServerConfig&, const MCPServerConfig&) = default;
};
QUELT_JSON_RECORD(MCPServerConfig, (Type, "type"), (URL, "url", kOmitEmpty),
                  (Headers, "headers", kOmitEmpty), (Command, "command", kOmitEmpty),
                  (Args, "args", kOmitEmpty), (Env, "env", kOmitEmpty),
                  (SystemProvided, kInProcessOnly), (InitialSystemBearerToken, kInProcessOnly),
                  (RuntimeIdentity, kInProcessOnly),
                  (TrustAnnotations, "trustAnnotations", kOmitEmpty));
QUELT_JSON_EXTERN(MCPServerConfig);

using MCPServerMap = std::map<std::string, MCPServerConfig>;

// The process configuration. The member initialisers of the sections are the defaults, except
// the provider's, which DefaultConfig fills.
struct Config {
  ServerConfig Server;
  StorageConfig Storage;
  SandboxConfig Sandbox;
  ProviderConfig Provider;
  AgentConfig Agent;
  MemoryConfig Memory;
  // Empty unless an MCP server file was loaded.
  MCPServerMap MCPServers;

  // Normalises the server and storage modes, lets web mode replace the account gateway's base,
  // finalises the sandbox section and gives web mode its default storage. Callers that change
  // the record after loading run it again; running it twice gives the same record.
  void FinalizeWebRuntime();
  // True when the server mode, trimmed and lower-cased, is "web" or "cloud".
  bool WebMode() const;

  friend bool operator==(const Config&, const Config&) = default;
};
QUELT_JSON_RECORD(Config, (Server, "server"), (Storage, "storage"), (Sandbox, "sandbox"),
                  (Provider, "provider"), (Agent, "agent"), (Memory, "memory"),
                  (MCPServers, "mcpServers", kOmitEmpty));
QUELT_JSON_EXTERN(Config);

// Switches of web features that are off unless the deployment turns them on.
struct WebFeatures {
  bool PluginLifecycle = false;
  bool Literature = false;
  bool Schedules = false;

  friend bool operator==(const WebFeatures&, const WebFeatures&) = default;
};

// A new Config holding the defaults.
Config DefaultConfig();

// The defaults overlaid with the environment and an MCP server file, then finalised. Relative
// MCP file names are taken in work_dir. Never fails.
Config LoadFromEnv(const EnvLookup& env = ProcessEnv(), std::string_view work_dir = ".");

// True for "1", or "true", "yes" or "on" in any letter case; no trimming.
bool ParseBool(std::string_view value);

// The MCP servers of a file: either an object whose "mcpServers" member holds them, or a bare
// object of servers. The read or decoding failure is returned.
Result<MCPServerMap> LoadMCPConfigFile(std::string_view path);

// The program home: QUELT_HOME when set, else the user's home followed by "/.quelt" ("/.quelt"
// when the user's home is unknown).
std::string HomeDir(const EnvLookup& env = ProcessEnv());
// QUELT_WORKSPACE when set, else HomeDir() followed by "/workspace".
std::string DefaultWorkspace(const EnvLookup& env = ProcessEnv());

// Sets one environment variable; a failure is the caller's to ignore.
using EnvSetter = std::function<Error(std::string_view name, std::string_view value)>;
// The real process environment. Not safe while other threads read the environment.
EnvSetter ProcessEnvSetter();

// Fills unset or empty process variables from ".env" in the working directory. Changes the
// process environment, so the program entry calls it once at start, before any task reads it.
void LoadDotEnv();
// The same for one file, read and written through the given environment. A file that cannot be
// opened is no error.
void LoadDotEnvFile(std::string_view path, const EnvLookup& env, const EnvSetter& set);

// The web feature switches, each read with the strict boolean words; an empty value leaves a
// switch off. A value that is no such word fails with "<variable> must be a boolean" and the
// caller keeps every switch off.
Result<WebFeatures> WebFeaturesFromEnv(const EnvLookup& env = ProcessEnv());

}  // namespace quelt::config
