// `Manager`: the set of MCP servers the agent may use. It owns one client per connected server,
// gives every tool a model-facing name (naming.h), routes each call of such a name to its
// server, tracks each server's health and restarts a stdio server whose transport failed.
// Servers come from the MCP configuration at start and are added, enabled, disabled and removed
// at run time. Parking sets a profile's servers aside at a profile switch and restores them
// without a new child or session; a prepared manager registers its servers without connecting
// them, and `ConnectPrepared` connects them later in parallel, retrying failures.
//
// Restarts: only a transport failure (the child exited, a pipe broke, a message could not be
// framed or decoded, or the request reached its deadline unanswered) restarts a stdio server. A
// JSON-RPC error answer, or the caller's own cancellation, marks the server "degraded" and
// leaves its child in place. After `Close` calls, resource requests and restarts are refused
// with "MCP manager is closed", so no child is started once the owner has closed.
//
// Lock order: a caller's own lock (the agent's, the registration lock of ConnectPrepared)
// before `mu_`. Clients are closed under `mu_` where the tables require it (closing a stdio
// child can take seconds); calls, restarts and connection attempts run without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "mcp/client.h"
#include "mcp/http_client.h"
#include "mcp/stdio_client.h"

namespace quelt::mcp {

inline constexpr std::chrono::seconds preparedRetryInterval{15};
inline constexpr std::chrono::seconds preparedLoginRecheck{600};
inline constexpr std::chrono::seconds kParkedIdleTime{600};

// One row of ListServers.
struct ServerStatus {
  std::string Name;
  std::string Type;
  bool Enabled = false;
  std::vector<std::string> Tools;
  std::string Health;
  std::string Error;
  std::string ProtocolVersion;
  json::RawMessage Capabilities;
};
QUELT_JSON_RECORD(ServerStatus, (Name, "name"), (Type, "type"), (Enabled, "enabled"),
                  (Tools, "tools"), (Health, "health"), (Error, "error", kOmitEmpty),
                  (ProtocolVersion, "protocol_version", kOmitEmpty),
                  (Capabilities, "capabilities", kOmitEmpty));

// A lock the caller of ConnectPrepared holds while a connected server's tools are registered.
struct RegistrationLock {
  std::function<void()> lock;
  std::function<void()> unlock;
};
// Called per tool of a server that has just connected: (trust annotations, tool definition).
using RegisterToolFunc = std::function<void(bool, const ToolDef&)>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Makes the client of a configuration (tests replace it); the default is newClient.
  using ClientFactory =
      std::function<Result<std::shared_ptr<ContextClient>>(const ServerConfig& config)>;

  Manager();
  ~Manager();

  void SetSystemBearerTokenProvider(std::function<std::string()> provider);

  std::vector<ToolDef> ToolDefs();
  std::vector<ToolDef> ToolDefsForServer(const std::string& name);
  bool HasTools();
  bool HasServer(const std::string& name);
  std::vector<ServerStatus> ListServers();
  bool TrustsAnnotationsForTool(const std::string& model_name);

  Result<CallToolResult> CallToolTyped(const Context& ctx, const std::string& model_name,
                                       std::string_view arguments);
  // The text for the model and the error (a ToolResultError when the server reported failure).
  std::pair<std::string, Error> CallTool(const Context& ctx, const std::string& model_name,
                                         std::string_view arguments);
  Result<std::vector<Resource>> ListResources(const Context& ctx, const std::string& name);
  Result<ReadResourceResult> ReadResource(const Context& ctx, const std::string& name,
                                          std::string_view uri);

  Error AddServer(std::string name, const ServerConfig& config);
  Error AddServerBestEffort(std::string name, const ServerConfig& config);
  Error EnableServer(const std::string& name);
  Error DisableServer(const std::string& name);
  Error RemoveServer(const std::string& name);
  void Close();

  // Profiles and prepared connection.
  Error ParkServer(const std::string& name);
  std::vector<ToolDef> ProfileToolDefs(const std::string& name);
  bool RestoreProfileServer(const std::string& name, const ServerConfig& config);
  void ConnectPrepared(const Context& ctx, const RegistrationLock& reg_lock,
                       const RegisterToolFunc& register_tool);

  // For tests: the client maker and the clock of retries and parking timers.
  void SetClientFactoryForTesting(ClientFactory factory);
  void SetClockForTesting(const Clock* clock);
  // The live client of a server (for tests that look at its child).
  std::shared_ptr<ContextClient> ClientForTesting(const std::string& name);

 private:
  friend std::shared_ptr<Manager> NewManagerWithEnv(std::map<std::string, ServerConfig>, EnvFunc);
  friend std::shared_ptr<Manager> NewPreparedManager(std::map<std::string, ServerConfig>, EnvFunc,
                                                     Context);

  struct serverHealth {
    std::string state;
    std::string err;
  };
  struct toolRoute {
    std::string serverName;
    std::string originalName;
  };
  struct parkedServer {
    ServerConfig config;
    std::shared_ptr<ContextClient> client;
    std::vector<ToolDef> tools;
    std::optional<serverHealth> health;
    Time parkedAt;
    std::unique_ptr<Timer> idleTimer;
  };
  struct systemBearerTokenProvider {
    bool configured = false;
    std::function<std::string()> provider;
  };

  Result<std::shared_ptr<ContextClient>> newClient(const ServerConfig& config);
  std::string systemBearerTokenFor(const ServerConfig& config) const;
  void setHealth(const std::string& name, std::string state, std::string message);
  void restartServer(const std::string& name);
  void recordUnavailableServer(const std::string& name, const Error& cause,
                               const ServerConfig& config);
  // Returns the clients to close once mu_ is released.
  void replaceServerLocked(const std::string& name, std::shared_ptr<ContextClient> client,
                           std::vector<ToolDef> tools, const ServerConfig& config,
                           serverHealth health,
                           std::vector<std::shared_ptr<ContextClient>>* to_close)
      QUELT_REQUIRES(mu_);
  void installLocked(const std::string& name, std::shared_ptr<ContextClient> client,
                     const std::vector<ToolDef>& tools) QUELT_REQUIRES(mu_);
  void deleteRoutesLocked(const std::string& name) QUELT_REQUIRES(mu_);
  void closeParkedServerLocked(const std::string& name,
                               std::vector<std::shared_ptr<ContextClient>>* to_close)
      QUELT_REQUIRES(mu_);
  void reapParkedProcess(const std::string& name, Time parked_at);
  // Connects and lists a new client without the lock; closes it on failure.
  Result<std::pair<std::shared_ptr<ContextClient>, std::vector<ToolDef>>> connectAndList(
      const ServerConfig& config, const Context* ctx, bool wrap_errors);
  void connectPreparedServer(const Context& ctx, const std::string& name,
                             const ServerConfig& config, const RegistrationLock& reg_lock,
                             const RegisterToolFunc& register_tool);
  bool obsoleteLocked(const std::string& name, uint64_t expected, const Context& ctx)
      QUELT_REQUIRES(mu_);

  std::map<std::string, ServerConfig> prepared_;
  Context lifetime_ = Background();
  EnvFunc envFunc_;

  mutable Mutex mu_;
  bool closed_ QUELT_GUARDED_BY(mu_) = false;
  std::map<std::string, ServerConfig> configs_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<ContextClient>> servers_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, parkedServer> parked_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, std::vector<ToolDef>> profileTools_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, bool> disabled_ QUELT_GUARDED_BY(mu_);
  std::unordered_map<std::string, toolRoute> toolMap_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, serverHealth> health_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, bool> restarting_ QUELT_GUARDED_BY(mu_);
  std::map<std::string, uint64_t> versions_ QUELT_GUARDED_BY(mu_);
  ClientFactory factory_ QUELT_GUARDED_BY(mu_);
  const Clock* clock_ QUELT_GUARDED_BY(mu_);

  // Replaced and read under its own lock, never mu_: it is read inside HTTP requests that may
  // run while mu_ is held.
  mutable Mutex token_mu_;
  std::shared_ptr<const systemBearerTokenProvider> systemBearerToken_ QUELT_GUARDED_BY(token_mu_);
  TaskGroup tasks_;  // reapers of parked processes
};

// A manager whose configured servers were connected, as far as they could be, before it returns.
std::shared_ptr<Manager> NewManagerWithEnv(std::map<std::string, ServerConfig> configs,
                                           EnvFunc env_func);
// A manager whose servers are registered ("disconnected") but not connected; every client it
// makes lives no longer than lifetime.
std::shared_ptr<Manager> NewPreparedManager(std::map<std::string, ServerConfig> configs,
                                            EnvFunc env_func, Context lifetime);

inline const Error& ErrManagerClosed = *new Error(NewError("MCP manager is closed"));

}  // namespace quelt::mcp
