// Parking of a profile's servers and the prepared connection of a manager built for a server
// mode.
#include "base/log.h"
#include "mcp/manager.h"
#include "mcp/naming.h"

namespace quelt::mcp {

// Moves a server's state from the active tables into one parked_ record, leaving its client open.
// An unknown name is no error. A server without a client can be parked too, but
// RestoreProfileServer will then discard the record.
Error Manager::ParkServer(const std::string& name) {
  std::vector<std::shared_ptr<ContextClient>> to_close;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrManagerClosed;
    auto config = configs_.find(name);
    if (config == configs_.end()) return Error();
    std::shared_ptr<ContextClient> client;
    if (auto it = servers_.find(name); it != servers_.end()) client = it->second;
    std::vector<ToolDef> tools;
    if (auto it = profileTools_.find(name); it != profileTools_.end()) tools = it->second;
    // Listing comes before any table is changed, so a failure here leaves the server active.
    if (client && tools.empty()) {
      Result<std::vector<ToolDef>> listed = client->ListTools();
      if (!listed.ok()) return listed.err();
      tools = std::move(listed.value());
    }
    closeParkedServerLocked(name, &to_close);
    parkedServer record;
    record.config = config->second;
    record.client = client;
    record.tools = std::move(tools);
    if (auto h = health_.find(name); h != health_.end()) record.health = h->second;
    record.parkedAt = clock_->Now();
    if (record.config.Type == "stdio" && client) {
      std::weak_ptr<Manager> weak = weak_from_this();
      Time at = record.parkedAt;
      // The weak pointer keeps a pending timer from prolonging the manager's life. The parking
      // time goes along as the record's identity, so the reaper can tell this parking from a later
      // one of the same name.
      record.idleTimer = clock_->AfterFunc(kParkedIdleTime, [weak, name, at] {
        auto self = weak.lock();
        if (!self) return;
        // Closing a child takes seconds: not on the clock's thread.
        self->tasks_.Go([weak, name, at] {
          if (auto m = weak.lock()) m->reapParkedProcess(name, at);
        });
      });
    }
    parked_[name] = std::move(record);
    servers_.erase(name);
    profileTools_.erase(name);
    configs_.erase(name);
    disabled_.erase(name);
    health_.erase(name);
    deleteRoutesLocked(name);
    ++versions_[name];
  }
  for (const auto& c : to_close) (void)c->Close();
  return Error();
}

// Answers from the recorded list without asking the client, unlike ToolDefsForServer.
std::vector<ToolDef> Manager::ProfileToolDefs(const std::string& name) {
  MutexLock lock(mu_);
  std::vector<ToolDef> out;
  auto it = profileTools_.find(name);
  if (it == profileTools_.end()) return out;
  for (const ToolDef& t : it->second) out.push_back(modelFacingToolDef(name, t));
  return out;
}

// Reuses the parked client if the configuration is unchanged and it was healthy when parked.
// Otherwise the record is dropped and its client closed, and false tells the caller that nothing
// was restored. After Close it returns false and changes nothing.
bool Manager::RestoreProfileServer(const std::string& name, const ServerConfig& config) {
  std::vector<std::shared_ptr<ContextClient>> to_close;
  bool restored = false;
  {
    MutexLock lock(mu_);
    auto it = parked_.find(name);
    if (it == parked_.end() || closed_) return false;
    parkedServer& p = it->second;
    if (p.config == config && p.client && p.health && p.health->state == "healthy") {
      if (p.idleTimer) p.idleTimer->Stop();
      std::shared_ptr<ContextClient> client = p.client;
      std::vector<ToolDef> tools = p.tools;
      serverHealth health = *p.health;
      // Erased before replaceServerLocked, which would otherwise put this very client on the list
      // to close. The values are copied first because p refers into the erased entry.
      parked_.erase(it);
      replaceServerLocked(name, client, std::move(tools), config, health, &to_close);
      restored = true;
    } else {
      closeParkedServerLocked(name, &to_close);
    }
  }
  for (const auto& c : to_close) (void)c->Close();
  return restored;
}

// If a server parked at 0 s is restored and parked again at 601 s, a task queued by the first
// timer at 600 s sees a different parkedAt and leaves the new record alone. The record itself
// stays, without a client, until it is replaced or dropped.
void Manager::reapParkedProcess(const std::string& name, Time parked_at) {
  std::shared_ptr<ContextClient> client;
  {
    MutexLock lock(mu_);
    auto it = parked_.find(name);
    if (it == parked_.end() || !(it->second.parkedAt == parked_at) ||
        it->second.config.Type != "stdio") {
      return;
    }
    client = std::move(it->second.client);
    it->second.client.reset();
    it->second.idleTimer.reset();
  }
  if (client) (void)client->Close();
}

std::shared_ptr<Manager> NewPreparedManager(std::map<std::string, ServerConfig> configs,
                                            EnvFunc env_func, Context lifetime) {
  auto m = std::make_shared<Manager>();
  m->envFunc_ = std::move(env_func);
  m->lifetime_ = std::move(lifetime);
  m->prepared_ = configs;
  MutexLock lock(m->mu_);
  for (const auto& [name, config] : configs) {
    m->configs_[name] = config;
    m->health_[name] = {"disconnected", ""};
  }
  return m;
}

// A missing version counts as 0. Removal and parking are noticed through the version they raise,
// not through configs_.
bool Manager::obsoleteLocked(const std::string& name, uint64_t expected, const Context& ctx) {
  if (closed_ || ctx.Done() || disabled_.count(name)) return true;
  auto v = versions_.find(name);
  return (v == versions_.end() ? 0 : v->second) != expected;
}

void Manager::connectPreparedServer(const Context& ctx, const std::string& name,
                                    const ServerConfig& config, const RegistrationLock& reg_lock,
                                    const RegisterToolFunc& register_tool) {
  // NewPreparedManager assigns no versions, so 0 means untouched since preparation. An add,
  // disable, removal or parking raises it and ends this loop.
  const uint64_t expected = 0;
  const Clock* clock;
  {
    MutexLock lock(mu_);
    clock = clock_;
  }
  for (;;) {
    if (ctx.Done()) return;
    {
      MutexLock lock(mu_);
      if (obsoleteLocked(name, expected, ctx)) return;
    }
    // Read before the attempt, so a token that changes while connecting still differs in the
    // comparison below and triggers a retry.
    std::string token = systemBearerTokenFor(config);
    auto got = connectAndList(config, &ctx, false);
    bool obsolete;
    reg_lock.lock();
    {
      MutexLock lock(mu_);
      obsolete = obsoleteLocked(name, expected, ctx);
      if (!obsolete && got.ok()) {
        std::vector<std::shared_ptr<ContextClient>> to_close;
        replaceServerLocked(name, got.value().first, got.value().second, config, {"healthy", ""},
                            &to_close);
        for (const ToolDef& t : got.value().second) {
          ToolDef def = t;
          def.Name = prefixToolName(name, t.Name);
          // Runs with both reg_lock and mu_ held, so the callback must not call manager methods
          // that take mu_.
          register_tool(config.TrustAnnotations, def);
        }
        lock.Unlock();
        reg_lock.unlock();
        for (const auto& c : to_close) (void)c->Close();
        return;
      }
      if (!obsolete) health_[name] = {"disconnected", got.err().Message()};
    }
    reg_lock.unlock();
    if (got.ok()) (void)got.value().first->Close();
    if (obsolete) return;
    const bool waits_for_login = config.SystemProvided && IsLoginError(got.err());
    const Time failed_at = clock->Now();
    // An ordinary failure is retried after one 15 s sleep. A login failure waits until the token
    // changes or 600 s have passed, at most about 40 sleeps, checking for obsolescence after each.
    for (;;) {
      if (clock->Sleep(ctx, preparedRetryInterval)) return;
      if (!waits_for_login) break;
      if (systemBearerTokenFor(config) != token ||
          clock->Since(failed_at) >= preparedLoginRecheck) {
        break;
      }
      MutexLock lock(mu_);
      if (obsoleteLocked(name, expected, ctx)) return;
    }
  }
}

// Blocks until each server is connected, obsolete or cancelled through ctx, which can take long as
// failures are retried. The final Wait also keeps the arguments captured by reference valid for
// the tasks.
void Manager::ConnectPrepared(const Context& ctx, const RegistrationLock& reg_lock,
                              const RegisterToolFunc& register_tool) {
  std::map<std::string, ServerConfig> prepared;
  {
    MutexLock lock(mu_);
    prepared = prepared_;
  }
  TaskGroup group;
  for (const auto& entry : prepared) {
    std::string name = entry.first;
    ServerConfig config = entry.second;
    group.Go([this, &ctx, &reg_lock, &register_tool, name, config] {
      connectPreparedServer(ctx, name, config, reg_lock, register_tool);
    });
  }
  group.Wait();
}

}  // namespace quelt::mcp
