/*
 * Connects to tool servers, publishes their clients and tools in shared tables, and carries tool
 * and resource requests to the right client. Slow work stays outside the table lock:
 * connectAndList yields a client with its tool list, then installLocked or replaceServerLocked
 * publishes both. A call copies its route and client from the tables, runs unlocked, and reports
 * through setHealth and, after a transport failure, restartServer. Per-name version numbers let a
 * restart notice that its server changed meanwhile. Clients taken out of the tables are closed
 * after the lock is released.
 */
#include "mcp/manager.h"

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "mcp/naming.h"
#include "mcp/render.h"

namespace quelt::mcp {
namespace {

using ClientList = std::vector<std::shared_ptr<ContextClient>>;

void CloseAll(const ClientList& clients) {
  for (const auto& c : clients) {
    if (c) (void)c->Close();
  }
}

std::vector<std::string> ToolNames(const std::vector<ToolDef>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const ToolDef& t : tools) names.push_back(t.Name);
  return names;
}

}  // namespace

// The token holder exists from the start with configured false, so systemBearerTokenFor needs no
// null check and uses the configuration's initial token until a provider is set.
Manager::Manager() : clock_(&RealClock()) {
  systemBearerToken_ = std::make_shared<systemBearerTokenProvider>();
}

// Close stops the parking timers, then Wait lets reapers already started finish before the members
// are destroyed.
Manager::~Manager() {
  Close();
  tasks_.Wait();
}

void Manager::SetClientFactoryForTesting(ClientFactory factory) {
  MutexLock lock(mu_);
  factory_ = std::move(factory);
}

void Manager::SetClockForTesting(const Clock* clock) {
  MutexLock lock(mu_);
  clock_ = clock;
}

std::shared_ptr<ContextClient> Manager::ClientForTesting(const std::string& name) {
  MutexLock lock(mu_);
  auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : it->second;
}

// Swaps in a new holder instead of changing the shared one, which a reader may be using unlocked.
// An empty function becomes one returning an empty token, because calling an empty std::function
// throws; from then on InitialSystemBearerToken is ignored.
void Manager::SetSystemBearerTokenProvider(std::function<std::string()> provider) {
  auto p = std::make_shared<systemBearerTokenProvider>();
  p->configured = true;
  p->provider = provider ? std::move(provider) : [] { return std::string(); };
  MutexLock lock(token_mu_);
  systemBearerToken_ = std::move(p);
}

// Gives an empty token for a server that is not system-provided. The provider runs after token_mu_
// is released, so a slow one, or one that sets a new provider, does not block on that lock.
std::string Manager::systemBearerTokenFor(const ServerConfig& config) const {
  if (!config.SystemProvided) return "";
  std::shared_ptr<const systemBearerTokenProvider> p;
  {
    MutexLock lock(token_mu_);
    p = systemBearerToken_;
  }
  std::string token = p->configured ? p->provider() : config.InitialSystemBearerToken;
  return std::string(TrimSpace(token));
}

// Builds a client without connecting it. The factory is copied so that it runs without mu_; its
// clients return before SetLifetime, so lifetime_ is not applied to them.
Result<std::shared_ptr<ContextClient>> Manager::newClient(const ServerConfig& config) {
  ClientFactory factory;
  {
    MutexLock lock(mu_);
    factory = factory_;
  }
  if (factory) return factory(config);
  std::shared_ptr<ContextClient> client;
  if (config.Type == "http") {
    TokenFunc token;
    if (config.SystemProvided) {
      // A strong pointer would form a cycle, since the manager holds the client that holds this
      // function. The token is looked up at each call, so a new provider takes effect without a
      // new client.
      std::weak_ptr<Manager> weak = weak_from_this();
      ServerConfig copy = config;
      token = [weak, copy] {
        auto self = weak.lock();
        return self ? self->systemBearerTokenFor(copy) : std::string();
      };
    }
    client = newHTTPClient(config.URL, config.Headers, std::move(token));
  } else if (config.Type == "stdio") {
    client = NewStdioClientWithEnv(config.Command, config.Args, config.Env, envFunc_);
  } else {
    return Errorf("unknown server type: %s", config.Type);
  }
  client->SetLifetime(lifetime_);
  return client;
}

// A null ctx selects the calls without a context. With wrap_errors a connection error "x" reads
// "connect failed: x"; without it the error passes unchanged, the form connectPreparedServer hands
// to IsLoginError. On success the caller owns the client and must install or close it.
Result<std::pair<std::shared_ptr<ContextClient>, std::vector<ToolDef>>> Manager::connectAndList(
    const ServerConfig& config, const Context* ctx, bool wrap_errors) {
  Result<std::shared_ptr<ContextClient>> made = newClient(config);
  if (!made.ok()) return made.err();
  std::shared_ptr<ContextClient> client = made.value();
  Error err = ctx ? client->ConnectContext(*ctx) : client->Connect();
  if (err) {
    (void)client->Close();
    return wrap_errors ? Errorf("connect failed: %w", err) : err;
  }
  Result<std::vector<ToolDef>> tools = ctx ? client->ListToolsContext(*ctx) : client->ListTools();
  if (!tools.ok()) {
    (void)client->Close();
    return wrap_errors ? Errorf("list tools failed: %w", tools.err()) : tools.err();
  }
  return std::make_pair(client, std::move(tools.value()));
}

void Manager::deleteRoutesLocked(const std::string& name) {
  std::erase_if(toolMap_, [&name](const auto& entry) { return entry.second.serverName == name; });
}

// Old routes go first, so a tool the server no longer lists stops resolving. The previous client
// is overwritten, not closed: callers save it beforehand. Callers also update configs_, disabled_
// and versions_ themselves, under the same lock.
void Manager::installLocked(const std::string& name, std::shared_ptr<ContextClient> client,
                            const std::vector<ToolDef>& tools) {
  deleteRoutesLocked(name);
  servers_[name] = std::move(client);
  profileTools_[name] = tools;
  health_[name] = {"healthy", ""};
  for (const ToolDef& t : tools) toolMap_[prefixToolName(name, t.Name)] = {name, t.Name};
}

// Stopping the timer prevents a needless reaper; one already queued finds no record, or one with
// another parkedAt, and returns. A record that was already reaped has a null client and adds
// nothing to to_close.
void Manager::closeParkedServerLocked(const std::string& name, ClientList* to_close) {
  auto it = parked_.find(name);
  if (it == parked_.end()) return;
  if (it->second.idleTimer) it->second.idleTimer->Stop();
  if (it->second.client) to_close->push_back(it->second.client);
  parked_.erase(it);
}

// Also registers a server that could not be reached: a null client with no tools leaves
// configuration and health but no route. The parked record is closed here, so a caller restoring a
// parked client must first take it out of parked_.
void Manager::replaceServerLocked(const std::string& name, std::shared_ptr<ContextClient> client,
                                  std::vector<ToolDef> tools, const ServerConfig& config,
                                  serverHealth health, ClientList* to_close) {
  closeParkedServerLocked(name, to_close);
  if (auto it = servers_.find(name); it != servers_.end()) {
    if (it->second && it->second != client) to_close->push_back(it->second);
    servers_.erase(it);
  }
  profileTools_.erase(name);
  deleteRoutesLocked(name);
  configs_[name] = config;
  if (client) {
    servers_[name] = client;
    profileTools_[name] = tools;
  }
  health_[name] = std::move(health);
  disabled_.erase(name);
  // The new number makes a restart or prepared connection begun under the old one discard its
  // client.
  ++versions_[name];
  for (const ToolDef& t : tools) toolMap_[prefixToolName(name, t.Name)] = {name, t.Name};
}

std::shared_ptr<Manager> NewManagerWithEnv(std::map<std::string, ServerConfig> configs,
                                           EnvFunc env_func) {
  auto m = std::make_shared<Manager>();
  m->envFunc_ = std::move(env_func);
  {
    MutexLock lock(m->mu_);
    // Registered before the first connection, because setHealth ignores names missing from
    // configs_ and the failures below would go unrecorded.
    m->configs_ = configs;
  }
  for (const auto& [name, config] : configs) {
    Result<std::shared_ptr<ContextClient>> made = m->newClient(config);
    if (!made.ok()) {
      log::Warn("unknown MCP server type, skipping", "server", name, "type", config.Type);
      continue;
    }
    std::shared_ptr<ContextClient> client = made.value();
    if (Error err = client->Connect()) {
      m->setHealth(name, "disconnected", err.Message());
      log::Warn("failed to connect to MCP server, skipping", "server", name, "error", err);
      (void)client->Close();
      continue;
    }
    Result<std::vector<ToolDef>> tools = client->ListTools();
    if (!tools.ok()) {
      m->setHealth(name, "disconnected", tools.err().Message());
      log::Warn("failed to list MCP tools, skipping", "server", name, "error", tools.err());
      (void)client->Close();
      continue;
    }
    {
      MutexLock lock(m->mu_);
      m->installLocked(name, client, tools.value());
    }
    log::Info("connected to MCP server", "server", name, "tools", tools.value().size());
  }
  return m;
}

std::vector<ToolDef> Manager::ToolDefs() {
  MutexLock lock(mu_);
  std::vector<ToolDef> out;
  for (const auto& [name, client] : servers_) {
    Result<std::vector<ToolDef>> tools = client->ListTools();
    if (!tools.ok()) {
      log::Warn("failed to list tools from MCP server", "server", name, "error", tools.err());
      continue;
    }
    for (const ToolDef& t : tools.value()) out.push_back(modelFacingToolDef(name, t));
  }
  return out;
}

// Also refreshes profileTools_, which ParkServer and ProfileToolDefs read. An unknown server and a
// failed listing both give an empty list; a failure keeps the earlier record.
std::vector<ToolDef> Manager::ToolDefsForServer(const std::string& name) {
  MutexLock lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return {};
  Result<std::vector<ToolDef>> tools = it->second->ListTools();
  if (!tools.ok()) return {};
  profileTools_[name] = tools.value();
  std::vector<ToolDef> out;
  for (const ToolDef& t : tools.value()) out.push_back(modelFacingToolDef(name, t));
  return out;
}

bool Manager::HasTools() {
  MutexLock lock(mu_);
  return !toolMap_.empty();
}

bool Manager::HasServer(const std::string& name) {
  MutexLock lock(mu_);
  return configs_.count(name) > 0;
}

// Gives one row per registered server, connected or not. Tools holds the server's own names, not
// the model-facing ones, and stays empty if listing fails; such a failure does not change the
// recorded health.
std::vector<ServerStatus> Manager::ListServers() {
  MutexLock lock(mu_);
  std::vector<ServerStatus> out;
  for (const auto& [name, config] : configs_) {
    ServerStatus row;
    row.Name = name;
    row.Type = config.Type;
    row.Enabled = !disabled_.count(name);
    if (auto it = servers_.find(name); it != servers_.end()) {
      Result<std::vector<ToolDef>> tools = it->second->ListTools();
      if (tools.ok()) row.Tools = ToolNames(tools.value());
      if (auto* info = dynamic_cast<ConnectionInfoProvider*>(it->second.get())) {
        mcp::ConnectionInfo ci = info->ConnectionInfo();
        row.ProtocolVersion = ci.ProtocolVersion;
        row.Capabilities = ci.Capabilities;
      }
    }
    if (auto h = health_.find(name); h != health_.end()) {
      row.Health = h->second.state;
      row.Error = h->second.err;
    } else {
      row.Health = "disconnected";
    }
    out.push_back(std::move(row));
  }
  return out;
}

bool Manager::TrustsAnnotationsForTool(const std::string& model_name) {
  MutexLock lock(mu_);
  auto route = toolMap_.find(model_name);
  if (route == toolMap_.end()) return false;
  auto config = configs_.find(route->second.serverName);
  return config != configs_.end() && config->second.TrustAnnotations;
}

// Requests run without mu_ and may end after their server was removed or disabled. The check keeps
// a late report from recreating a health entry or overwriting "disconnected". Callers must not
// hold mu_.
void Manager::setHealth(const std::string& name, std::string state, std::string message) {
  MutexLock lock(mu_);
  if (!configs_.count(name) || disabled_.count(name)) return;
  health_[name] = {std::move(state), std::move(message)};
}

// The copied shared pointer keeps the client object alive if the server is removed during the
// call. After a transport failure the caller waits for the restart but still gets the original
// error; the call is not sent again.
Result<CallToolResult> Manager::CallToolTyped(const Context& ctx, const std::string& model_name,
                                              std::string_view arguments) {
  toolRoute route;
  std::shared_ptr<ContextClient> client;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrManagerClosed;
    auto it = toolMap_.find(model_name);
    if (it == toolMap_.end()) return Errorf("unknown MCP tool: %s", model_name);
    route = it->second;
    auto c = servers_.find(route.serverName);
    if (c == servers_.end()) return Errorf("MCP server not connected: %s", route.serverName);
    client = c->second;
  }
  Result<CallToolResult> result = client->CallTool(ctx, route.originalName, arguments);
  if (!result.ok()) {
    setHealth(route.serverName, "degraded", result.err().Message());
    // For a server that is not stdio this returns at once, and the health stays "degraded" until a
    // later request succeeds.
    if (IsTransportFailure(result.err())) restartServer(route.serverName);
    return result.err();
  }
  setHealth(route.serverName, "healthy", "");
  CallToolResult out = std::move(result.value());
  ResultEnvelope env;
  env.ServerName = route.serverName;
  env.ToolName = route.originalName;
  env.ArgumentsDigest = argumentsDigest(arguments);
  if (auto* info = dynamic_cast<ConnectionInfoProvider*>(client.get())) {
    env.ProtocolVersion = info->ConnectionInfo().ProtocolVersion;
  }
  env.CalledAt = Time::Now().UnixMilli();
  // The digest and URIs are computed while Envelope is empty, so an envelope already present
  // cannot influence them.
  out.Envelope.reset();
  env.ResultDigest = resultDigest(out);
  env.ResourceURIs = resultResourceURIs(out);
  out.Envelope = std::move(env);
  return out;
}

// A result marked IsError is a success to CallToolTyped and becomes a ToolResultError here. Its
// text is rendered first, because the result is then moved into the error. A failed call returns
// the rendering of an empty result.
std::pair<std::string, Error> Manager::CallTool(const Context& ctx, const std::string& model_name,
                                                std::string_view arguments) {
  Result<CallToolResult> r = CallToolTyped(ctx, model_name, arguments);
  if (!r.ok()) return {RenderForModel(CallToolResult{}), r.err()};
  std::string text = RenderForModel(r.value());
  if (r.value().IsError) return {text, MakeError<ToolResultError>(std::move(r.value()))};
  return {text, Error()};
}

// A client that does not implement ResourceClient gives an error without a health change, since no
// request was made and nothing failed on the server.
Result<std::vector<Resource>> Manager::ListResources(const Context& ctx, const std::string& name) {
  std::shared_ptr<ContextClient> client;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrManagerClosed;
    auto it = servers_.find(name);
    if (it == servers_.end()) return Errorf("MCP server not connected: %s", name);
    client = it->second;
  }
  auto* rc = dynamic_cast<ResourceClient*>(client.get());
  if (!rc) return Errorf("MCP server %q does not expose resources", name);
  Result<std::vector<Resource>> r = rc->ListResources(ctx);
  if (!r.ok()) {
    setHealth(name, "degraded", r.err().Message());
    if (IsTransportFailure(r.err())) restartServer(name);
    return r.err();
  }
  setHealth(name, "healthy", "");
  return r;
}

Result<ReadResourceResult> Manager::ReadResource(const Context& ctx, const std::string& name,
                                                 std::string_view uri) {
  std::shared_ptr<ContextClient> client;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrManagerClosed;
    auto it = servers_.find(name);
    if (it == servers_.end()) return Errorf("MCP server not connected: %s", name);
    client = it->second;
  }
  auto* rc = dynamic_cast<ResourceClient*>(client.get());
  if (!rc) return Errorf("MCP server %q does not expose resources", name);
  Result<ReadResourceResult> r = rc->ReadResource(ctx, uri);
  if (!r.ok()) {
    setHealth(name, "degraded", r.err().Message());
    if (IsTransportFailure(r.err())) restartServer(name);
    return r.err();
  }
  setHealth(name, "healthy", "");
  return r;
}

// Makes up to three attempts in the calling thread, waiting 250 ms before the second and 500 ms
// before the third. The restarting_ mark makes concurrent restarts of the same server return at
// once. The old client and routes stay in place meanwhile, and also after a final failure, so a
// later transport failure can start another round.
void Manager::restartServer(const std::string& name) {
  ServerConfig config;
  uint64_t version = 0;
  std::shared_ptr<ContextClient> old;
  const Clock* clock;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    auto it = configs_.find(name);
    if (it == configs_.end() || disabled_.count(name) || it->second.Type != "stdio" ||
        restarting_[name]) {
      return;
    }
    restarting_[name] = true;
    config = it->second;
    // Detects changes made during the unlocked attempts. If this is 2, a disable and an enable
    // lead to 4, and the fresh client is dropped although the server is configured and enabled
    // again.
    version = versions_[name];
    if (auto c = servers_.find(name); c != servers_.end()) old = c->second;
    clock = clock_;
  }
  auto unmark = [this, &name] {
    MutexLock lock(mu_);
    restarting_.erase(name);
  };
  Error last;
  std::shared_ptr<ContextClient> fresh;
  std::vector<ToolDef> tools;
  auto wait = std::chrono::milliseconds(250);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      (void)clock->Sleep(Background(), wait);
      wait *= 2;
    }
    {
      MutexLock lock(mu_);
      if (closed_) break;
    }
    auto got = connectAndList(config, nullptr, false);
    if (got.ok()) {
      fresh = got.value().first;
      tools = std::move(got.value().second);
      break;
    }
    last = got.err();
    setHealth(name, "reconnecting", last.Message());
  }
  if (!fresh) {
    {
      MutexLock lock(mu_);
      if (closed_ && !last) last = ErrManagerClosed;
    }
    log::Warn("failed to restart MCP server", "server", name, "error", last);
    setHealth(name, "disconnected", last.Message());
    unmark();
    return;
  }
  bool installed = false;
  {
    MutexLock lock(mu_);
    if (!closed_ && configs_.count(name) && !disabled_.count(name) && versions_[name] == version) {
      installLocked(name, fresh, tools);
      installed = true;
    }
    // Cleared in the same locked section as the install, so no second restart can slip in between
    // the two.
    restarting_.erase(name);
  }
  if (!installed) {
    (void)fresh->Close();
    return;
  }
  if (old && old != fresh) (void)old->Close();
}

// Connects before touching the tables, so a failure leaves an existing server of that name as it
// was. Success replaces it, whether active, disabled or parked.
Error Manager::AddServer(std::string raw_name, const ServerConfig& config) {
  std::string name(TrimSpace(raw_name));
  if (name.empty()) return NewError("MCP server name is required");
  auto got = connectAndList(config, nullptr, true);
  if (!got.ok()) return got.err();
  ClientList to_close;
  {
    MutexLock lock(mu_);
    closeParkedServerLocked(name, &to_close);
    if (auto it = servers_.find(name); it != servers_.end()) to_close.push_back(it->second);
    configs_[name] = config;
    installLocked(name, got.value().first, got.value().second);
    disabled_.erase(name);
    ++versions_[name];
  }
  CloseAll(to_close);
  log::Info("added MCP server", "server", name, "tools", got.value().second.size());
  return Error();
}

void Manager::recordUnavailableServer(const std::string& name, const Error& cause,
                                      const ServerConfig& config) {
  ClientList to_close;
  {
    MutexLock lock(mu_);
    replaceServerLocked(name, nullptr, {}, config, {"disconnected", cause.Message()}, &to_close);
  }
  CloseAll(to_close);
  log::Warn("registered unavailable MCP server", "server", name, "error", cause);
}

// Unlike AddServer, a failed connection still replaces the earlier registration, with a
// "disconnected" entry. A returned error therefore does not mean that the server is absent.
Error Manager::AddServerBestEffort(std::string raw_name, const ServerConfig& config) {
  std::string name(TrimSpace(raw_name));
  if (name.empty()) return NewError("MCP server name is required");
  auto got = connectAndList(config, nullptr, true);
  if (!got.ok()) {
    recordUnavailableServer(name, got.err(), config);
    return got.err();
  }
  ClientList to_close;
  {
    MutexLock lock(mu_);
    replaceServerLocked(name, got.value().first, got.value().second, config, {"healthy", ""},
                        &to_close);
  }
  CloseAll(to_close);
  log::Info("added MCP server", "server", name, "tools", got.value().second.size());
  return Error();
}

Error Manager::EnableServer(const std::string& name) {
  ServerConfig config;
  {
    MutexLock lock(mu_);
    auto it = configs_.find(name);
    if (it == configs_.end()) return Errorf("unknown MCP server: %s", name);
    if (!disabled_.count(name)) return Error();
    config = it->second;
  }
  auto got = connectAndList(config, nullptr, true);
  if (!got.ok()) return got.err();
  {
    MutexLock lock(mu_);
    auto it = configs_.find(name);
    // The connection was made unlocked from a copied configuration, so a removal or edit since
    // then makes this client unusable. The lock is released before Close, which can be slow.
    if (it == configs_.end() || !(it->second == config)) {
      lock.Unlock();
      (void)got.value().first->Close();
      return Errorf("MCP server %s changed while it was being enabled", name);
    }
    // Another caller enabled the server first. Of two concurrent calls, the later one closes its
    // own client and still reports success.
    if (!disabled_.count(name)) {
      lock.Unlock();
      (void)got.value().first->Close();
      return Error();
    }
    installLocked(name, got.value().first, got.value().second);
    disabled_.erase(name);
    ++versions_[name];
  }
  log::Info("enabled MCP server", "server", name, "tools", got.value().second.size());
  return Error();
}

// Keeps the configuration so that EnableServer can connect from it again. Removing the client and
// routes before closing stops new calls from reaching a client that is shutting down.
Error Manager::DisableServer(const std::string& name) {
  std::shared_ptr<ContextClient> client;
  {
    MutexLock lock(mu_);
    if (!configs_.count(name)) return Errorf("unknown MCP server: %s", name);
    if (disabled_.count(name)) return Error();
    profileTools_.erase(name);
    if (auto it = servers_.find(name); it != servers_.end()) {
      client = it->second;
      servers_.erase(it);
    }
    deleteRoutesLocked(name);
    disabled_[name] = true;
    health_[name] = {"disconnected", ""};
    ++versions_[name];
  }
  if (client) (void)client->Close();
  log::Info("disabled MCP server", "server", name);
  return Error();
}

// An unknown name is no error. The parked record is dropped outside the configs_ check because
// ParkServer removes the configuration, so a parked server would not pass it.
Error Manager::RemoveServer(const std::string& name) {
  ClientList to_close;
  bool registered = false;
  {
    MutexLock lock(mu_);
    closeParkedServerLocked(name, &to_close);
    profileTools_.erase(name);
    if (configs_.count(name)) {
      registered = true;
      if (auto it = servers_.find(name); it != servers_.end()) {
        to_close.push_back(it->second);
        servers_.erase(it);
      }
      deleteRoutesLocked(name);
      configs_.erase(name);
      disabled_.erase(name);
      health_.erase(name);
      // The counter outlives the removed entry, so adding the name again cannot bring back a
      // number that an older restart still holds.
      ++versions_[name];
    }
  }
  CloseAll(to_close);
  if (registered) log::Info("removed MCP server", "server", name);
  return Error();
}

// Setting closed_ in the same locked section that copies the clients keeps a running restart from
// installing one that would miss being closed. A second call returns at once, without waiting for
// the first to finish.
void Manager::Close() {
  std::vector<std::pair<std::string, std::shared_ptr<ContextClient>>> clients;
  ClientList parked;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [name, client] : servers_) clients.emplace_back(name, client);
    std::vector<std::string> names;
    for (const auto& entry : parked_) names.push_back(entry.first);
    for (const auto& n : names) closeParkedServerLocked(n, &parked);
  }
  for (const auto& [name, client] : clients) {
    if (Error err = client->Close()) {
      log::Warn("error closing MCP server", "server", name, "error", err);
    }
  }
  CloseAll(parked);
}

}  // namespace quelt::mcp
