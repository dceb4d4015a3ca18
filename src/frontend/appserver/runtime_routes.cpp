// The desktop runtime installer's place in the server, and the routes that show the runtime
// bundle's state, change its three switches and ask for its preparation:
// GET and PATCH /api/desktop/runtime, POST /api/desktop/runtime/ensure.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "config/user_config.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {
namespace {

// An empty optional leaves its setting as it is, which a plain bool could not tell from false.
struct runtimePatch {
  std::optional<bool> Enabled;
  std::optional<bool> AutoInstall;
  std::optional<bool> UseInExec;
};
QUELT_JSON_RECORD(runtimePatch, (Enabled, "enabled"), (AutoInstall, "auto_install"),
                  (UseInExec, "use_in_exec"));

// Goes through the record's own text form, so empty fields are left out by its rules, then parses
// that text to nest it as an object and not as a string.
json::Value statusJSON(const desktopRuntimeStatus& status) {
  return json::Value::parse(*json::Marshal(status));
}

// The account settings sync would learn here that a synced setting was edited locally; this
// build has no account sync, so nothing is recorded.
void noteAccountSettingsEdited(std::string_view) {}

}  // namespace

// The callbacks hold the server weakly, because background tasks keep copies of them and must not
// keep the server alive. The server has to be owned by a shared_ptr, or the weak pointer never
// locks.
runtimeInstallerHost Server::installerHost() {
  std::weak_ptr<Server> weak = weak_from_this();
  runtimeInstallerHost host;
  host.lease = [weak](const Context& ctx) -> quelt::Result<LeaseRelease> {
    std::shared_ptr<Server> self = weak.lock();
    // This is not the maintenance code, so a waiting installer records "failed" and stops instead
    // of retrying.
    if (!self) return NewError("server is closed");
    return self->acquireMaintenanceWorkLease(ctx);
  };
  host.registryBundle = [weak]() -> RuntimeBundlePtr {
    std::shared_ptr<Server> self = weak.lock();
    // Null without an agent, which the installer treats like an unusable bundle.
    return self && self->agent_ ? self->agent_->RuntimeBundle() : nullptr;
  };
  host.setAgentBundle = [weak](RuntimeBundlePtr bundle) {
    if (std::shared_ptr<Server> self = weak.lock(); self && self->agent_) {
      self->agent_->SetRuntimeBundle(std::move(bundle));
    }
  };
  // No browser connector is built into this program, so there is none to restore.
  host.reconcileBrowserConnector = [] {};
  // Once the server is gone, fn is dropped without being run.
  host.go = [weak](const Context& ctx, std::function<void(const Context&)> fn) {
    if (std::shared_ptr<Server> self = weak.lock())
      self->startup_.Go(ctx, std::move(fn), *self->tasks_);
  };
  return host;
}

void Server::StartRuntimeInstaller(const Context& ctx) {
  if (!runtimeInstaller_ || !DesktopMode()) return;
  // Discovery touches the disk and the lease asks the agent: on a task of its own, so that a
  // start-up starter returns at once.
  std::shared_ptr<desktopRuntimeInstaller> installer = runtimeInstaller_;
  runtimeInstallerHost host = installerHost();
  // The task owns the installer and a copy of host, so the reference given to start stays valid
  // for the whole call.
  host.go(ctx, [installer, host](const Context& task_ctx) { installer->start(task_ctx, host); });
}

desktopRuntimeStatus Server::runtimeStatusSnapshot() const {
  if (!runtimeInstaller_) {
    desktopRuntimeStatus unknown;
    unknown.Status = "unknown";
    unknown.UpdatedAt = Time::Now().UnixMilli();
    return unknown;
  }
  return runtimeInstaller_->snapshot();
}

// Lets the caller wait for the result, where StartRuntimeInstaller works in the background. A
// refused lease comes back as the error, with no retry and no change to the recorded status.
std::pair<RuntimeBundlePtr, Error> Server::ensureDesktopRuntime(const Context& ctx) {
  if (!runtimeInstaller_ || !DesktopMode()) {
    // Whatever the agent holds is the answer here; holding nothing is not an error.
    return {agent_ ? agent_->RuntimeBundle() : nullptr, Error()};
  }
  quelt::Result<std::function<void()>> lease = acquireMaintenanceWorkLease(ctx);
  if (!lease.ok()) return {nullptr, lease.err()};
  std::pair<RuntimeBundlePtr, Error> out = ensureDesktopRuntimeAdmitted(ctx);
  (*lease)();
  return out;
}

// For callers that already hold a maintenance work lease; with an installer it runs the admission
// and takes no lease itself.
std::pair<RuntimeBundlePtr, Error> Server::ensureDesktopRuntimeAdmitted(const Context& ctx) {
  if (!runtimeInstaller_) return {agent_ ? agent_->RuntimeBundle() : nullptr, Error()};
  return runtimeInstaller_->admitted(ctx, installerHost());
}

Error Server::saveDesktopRuntimeConfig(const config::RuntimeConfig& cfg) {
  config::UpdateResult result = config::UpdateUserConfig(home_, [&cfg](config::UserConfig& uc) {
    // A user configuration without a desktop section gets one first; an existing section keeps its
    // other settings.
    if (!uc.Desktop) uc.Desktop = config::DesktopUserSettings{};
    uc.Desktop->Runtime = config::RuntimeUserSettingsFromConfig(cfg);
    return Error();
  });
  return result.Err;
}

void Server::applyDesktopRuntimeConfig(const config::RuntimeConfig& cfg) {
  if (runtimeInstaller_) runtimeInstaller_->replaceConfig(cfg);
  if (!agent_) return;
  if (!cfg.Enabled) {
    // Taken away from the agent because admitted accepts a usable held bundle before it looks at
    // Enabled.
    agent_->SetRuntimeBundle(nullptr);
    return;
  }
  RuntimeBundlePtr held = agent_->RuntimeBundle();
  // With no bundle to update, the status stays as replaceConfig left it, and no installation is
  // started.
  if (!held || !held->Available()) return;
  // A fresh bundle record: one the tools already read is never changed under them.
  auto bundle = std::make_shared<runtime::Bundle>(*held);
  bundle->UseInExec = cfg.UseInExec;
  bundle->PipIndexURL = cfg.PipIndexURL;
  bundle->NPMRegistry = cfg.NPMRegistry;
  agent_->SetRuntimeBundle(bundle);
  // Brings the status in line with the bundle the agent was just given, even if it read "missing"
  // or "failed" before.
  if (runtimeInstaller_) runtimeInstaller_->setAvailable(*bundle, cfg);
}

void Server::handleDesktopRuntimeGet(net::ResponseWriter& w, net::Request&) {
  setCORSHeaders(w);
  writeJSON(w, 200, json::Value{{"runtime", statusJSON(runtimeStatusSnapshot())}});
}

// Merges, saves, then applies, so a failed save answers 500 with the running settings untouched.
// With all three switches on, {"auto_install":false} turns off that one and keeps the other two.
void Server::handleDesktopRuntimePatch(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // 1 << 20 is 1048576 bytes, or 1 MiB.
  r.SetBodyLimit(1 << 20);
  Result<std::string> body = r.ReadAll(r.Context());
  runtimePatch patch;
  // The read is checked first, since *body holds text only when it succeeded.
  if (!body.ok() || json::Unmarshal(*body, &patch)) {
    return writeJSON(w, 400, json::Value{{"error", "invalid request body"}});
  }
  const config::RuntimeConfig before =
      runtimeInstaller_ ? runtimeInstaller_->configSnapshot() : runtime_;
  config::RuntimeConfig cfg = before;
  if (patch.Enabled) cfg.Enabled = *patch.Enabled;
  if (patch.AutoInstall) cfg.AutoInstall = *patch.AutoInstall;
  if (patch.UseInExec) cfg.UseInExec = *patch.UseInExec;
  if (Error err = saveDesktopRuntimeConfig(cfg)) return writeRequestError(w, 500, err);
  applyDesktopRuntimeConfig(cfg);
  // Compares values, so a request that repeats the current switches does not count as an edit.
  if (cfg.Enabled != before.Enabled || cfg.AutoInstall != before.AutoInstall ||
      cfg.UseInExec != before.UseInExec) {
    noteAccountSettingsEdited("runtime");
  }
  writeJSON(w, 200, json::Value{{"runtime", statusJSON(runtimeStatusSnapshot())}});
}

// The request waits for the whole admission, installation included. Ending without a bundle is not
// in itself an error: a "missing" or "disabled" runtime is answered with 200, and the client has
// to read the status.
void Server::handleDesktopRuntimeEnsure(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  auto [bundle, err] = ensureDesktopRuntime(r.Context());
  if (err) {
    return writeJSON(
        w, 500,
        json::Value{{"error", err.Message()}, {"runtime", statusJSON(runtimeStatusSnapshot())}});
  }
  writeJSON(w, 200, json::Value{{"runtime", statusJSON(runtimeStatusSnapshot())}});
}

// A null handler means that the name is not in the table or that the server runs in web mode.
net::Handler Server::runtimeHandler(std::string_view handler) {
  // In web mode these paths belong to the web user's cloud runtime settings.
  if (WebMode()) return nullptr;
  using Method = void (Server::*)(net::ResponseWriter&, net::Request&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleDesktopRuntimeGet", &Server::handleDesktopRuntimeGet},
      {"handleDesktopRuntimePatch", &Server::handleDesktopRuntimePatch},
      {"handleDesktopRuntimeEnsure", &Server::handleDesktopRuntimeEnsure},
  };
  Method m = nullptr;
  for (const auto& [name, method] : kHandlers) {
    if (name == handler) m = method;
  }
  if (!m) return nullptr;
  std::weak_ptr<Server> weak = weak_from_this();
  // The handler does not keep the server alive; once the server is gone, a call writes no reply.
  return [weak, m](net::ResponseWriter& w, net::Request& r) {
    if (auto self = weak.lock()) ((*self).*m)(w, r);
  };
}

}  // namespace quelt::appserver
