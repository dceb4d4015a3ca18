/*
 * Finds or installs the runtime bundle and keeps a status record of how that went. start tries the
 * registry's bundle and then discovery, and leaves an installation to the background task install,
 * which takes its own lease and calls admitted. admitted repeats both checks before it calls
 * ensure, since the answer may have changed by then. mu_ guards the settings, the status and
 * started_ for short moments; installMu_ is held for a whole admission, so two installations by
 * one installer cannot overlap.
 */
#include "frontend/appserver/runtime_installer.h"

#include "base/log.h"
#include "runtime/discover.h"
#include "runtime/install.h"

namespace quelt::appserver {
namespace {

// Caps one ensure call at 3000 / 60 = 50 minutes; waits for a lease are not counted.
constexpr std::chrono::seconds kInstallBudget{3000};
constexpr std::string_view kRemoteMaintenance = "REMOTE_MAINTENANCE";

bool usable(const RuntimeBundlePtr& b) { return b && b->Available(); }

config::RuntimeConfig withoutInstalling(config::RuntimeConfig cfg) {
  cfg.AutoInstall = false;
  return cfg;
}

}  // namespace

// Leaves Available, Error and the bundle's paths at their defaults, so storing the result wipes
// what an earlier state had filled in.
desktopRuntimeStatus runtimeStatusFor(const std::string& state, const config::RuntimeConfig& cfg) {
  desktopRuntimeStatus s;
  s.Status = state;
  s.Enabled = cfg.Enabled;
  s.AutoInstall = cfg.AutoInstall;
  s.UseInExec = cfg.UseInExec;
  s.ManifestURL = cfg.ManifestURL;
  s.PipIndexURL = cfg.PipIndexURL;
  s.NPMRegistry = cfg.NPMRegistry;
  s.UpdatedAt = Time::Now().UnixMilli();
  return s;
}

desktopRuntimeInstaller::desktopRuntimeInstaller(config::RuntimeConfig cfg)
    : ensure(runtime::Ensure), discover(runtime::Discover), cfg_(std::move(cfg)) {
  // Reads cfg_, since the parameter has been moved from. Disabled settings also begin as "pending"
  // until a later call records "disabled".
  status_ = runtimeStatusFor("pending", cfg_);
}

void desktopRuntimeInstaller::record(const std::string& state, const config::RuntimeConfig& cfg,
                                     std::string error) {
  desktopRuntimeStatus s = runtimeStatusFor(state, cfg);
  s.Error = std::move(error);
  setStatus(std::move(s));
}

void desktopRuntimeInstaller::setStatus(desktopRuntimeStatus status) {
  std::unique_lock lock(mu_);
  status.UpdatedAt = Time::Now().UnixMilli();
  status_ = std::move(status);
}

// Maintenance is a passing refusal and stays "pending"; a different code becomes "failed". Both
// keep the code in Error, and install makes the same comparison to decide whether to retry.
void desktopRuntimeInstaller::setDeferred(const Error& refusal, const config::RuntimeConfig& cfg) {
  const std::string text = refusal.Message();
  record(text == kRemoteMaintenance ? "pending" : "failed", cfg, text);
}

void desktopRuntimeInstaller::setAvailable(const runtime::Bundle& bundle,
                                           const config::RuntimeConfig& cfg) {
  desktopRuntimeStatus s = runtimeStatusFor("available", cfg);
  s.Available = true;
  s.Root = bundle.Root;
  s.Source = bundle.Source;
  s.Python = bundle.Python;
  s.Node = bundle.Node;
  s.NativeBin = bundle.NativeBin;
  s.BundleVersion = bundle.Metadata.bundleVersion;
  setStatus(std::move(s));
}

desktopRuntimeStatus desktopRuntimeInstaller::snapshot() const {
  std::shared_lock lock(mu_);
  return status_;
}

config::RuntimeConfig desktopRuntimeInstaller::configSnapshot() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

// Writes status_ directly, because mu_ is already held and setStatus would lock it a second time.
// While enabled, a state other than "disabled" survives the change: a "failed" status keeps its
// Error, an "available" one its Root.
desktopRuntimeStatus desktopRuntimeInstaller::replaceConfig(const config::RuntimeConfig& cfg) {
  std::unique_lock lock(mu_);
  cfg_ = cfg;
  if (!cfg.Enabled) {
    status_ = runtimeStatusFor("disabled", cfg);
  } else if (status_.Status.empty() || status_.Status == "disabled") {
    status_ = runtimeStatusFor("pending", cfg);
  } else {
    status_.Enabled = cfg.Enabled;
    status_.AutoInstall = cfg.AutoInstall;
    status_.UseInExec = cfg.UseInExec;
    status_.ManifestURL = cfg.ManifestURL;
    status_.PipIndexURL = cfg.PipIndexURL;
    status_.NPMRegistry = cfg.NPMRegistry;
  }
  status_.UpdatedAt = Time::Now().UnixMilli();
  return status_;
}

void desktopRuntimeInstaller::start(const Context& ctx, const runtimeInstallerHost& host) {
  config::RuntimeConfig cfg;
  {
    std::unique_lock lock(mu_);
    if (started_) return;
    // Set before the Enabled check, so a start with disabled settings also uses up the single run.
    started_ = true;
    cfg = cfg_;
  }
  if (!cfg.Enabled) return record("disabled", cfg);
  // The captured references serve only while start runs. The task gets its own copy of host and a
  // shared_ptr that keeps the installer alive, so the installer must be owned by a shared_ptr.
  auto install_later = [this, &host, &ctx] {
    std::shared_ptr<desktopRuntimeInstaller> self = shared_from_this();
    runtimeInstallerHost copy = host;
    host.go(ctx, [self, copy](const Context& task_ctx) { self->install(task_ctx, copy); });
  };
  quelt::Result<LeaseRelease> lease = host.lease(ctx);
  if (!lease.ok()) {
    // The task is queued whatever the code, so a refusal other than maintenance gets one more try
    // there.
    setDeferred(lease.err(), cfg);
    install_later();
    return;
  }
  LeaseRelease release = *lease;
  if (RuntimeBundlePtr held = host.registryBundle(); usable(held)) {
    setAvailable(*held, cfg);
    host.reconcileBrowserConnector();
    return release();
  }
  if (RuntimeBundlePtr found = discover(withoutInstalling(cfg)); usable(found)) {
    host.setAgentBundle(found);
    setAvailable(*found, cfg);
    host.reconcileBrowserConnector();
    return release();
  }
  if (cfg.AutoInstall) {
    // Recorded before the task is queued, so it cannot overwrite a state the task records.
    record("installing", cfg);
    install_later();
    return release();
  }
  record("missing", cfg);
  release();
}

void desktopRuntimeInstaller::install(const Context& ctx, const runtimeInstallerHost& host) {
  if (SleepFor(ctx, installDelay)) return;
  for (;;) {
    quelt::Result<LeaseRelease> lease = host.lease(ctx);
    if (lease.ok()) {
      auto [bundle, err] = admitted(ctx, host);
      if (!err && usable(bundle)) host.reconcileBrowserConnector();
      (*lease)();
      return;
    }
    setDeferred(lease.err(), configSnapshot());
    if (lease.err().Message() != kRemoteMaintenance) return;
    if (SleepFor(ctx, retryDelay)) return;
  }
}

std::pair<RuntimeBundlePtr, Error> desktopRuntimeInstaller::admitted(
    const Context& ctx, const runtimeInstallerHost& host) {
  std::lock_guard install_lock(installMu_);
  // Read after the lock is taken: a caller that waited behind an installation gets the current
  // settings, and can find that installation's bundle in the registry.
  const config::RuntimeConfig cfg = configSnapshot();
  if (RuntimeBundlePtr held = host.registryBundle(); usable(held)) {
    setAvailable(*held, cfg);
    return {held, Error()};
  }
  if (!cfg.Enabled) {
    record("disabled", cfg);
    return {nullptr, Error()};
  }
  if (RuntimeBundlePtr found = discover(withoutInstalling(cfg)); usable(found)) {
    host.setAgentBundle(found);
    setAvailable(*found, cfg);
    return {found, Error()};
  }
  if (!cfg.AutoInstall) {
    record("missing", cfg);
    return {nullptr, Error()};
  }
  record("installing", cfg);
  auto [ictx, cancel] = WithTimeout(ctx, kInstallBudget);
  auto [bundle, err] = ensure(ictx, cfg);
  cancel();
  if (err) {
    log::Warn("desktop runtime install failed", "error", err);
    record("failed", cfg, err.Message());
    return {nullptr, err};
  }
  // ensure may report no error and still give no usable bundle, which ends as "missing" and not
  // "failed".
  if (usable(bundle)) {
    host.setAgentBundle(bundle);
    setAvailable(*bundle, cfg);
    log::Info("desktop runtime available", "root", bundle->Root, "source", bundle->Source);
    return {bundle, Error()};
  }
  record("missing", cfg);
  return {nullptr, Error()};
}

}  // namespace quelt::appserver
