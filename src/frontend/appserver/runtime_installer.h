// The desktop runtime installer: makes sure the workspace runtime bundle (Python, Node.js and
// native tools) is in place once the desktop server listens. It looks for a usable bundle and,
// when there is none and installing is allowed, installs one in the background. Every step is
// recorded in a status record the desktop reads. Admissions and installations run under a
// maintenance work lease, so they never overlap maintenance; while maintenance refuses the lease
// ("REMOTE_MAINTENANCE") the background task waits and tries again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "runtime/bundle.h"

namespace quelt::appserver {

struct desktopRuntimeStatus {
  std::string Status;
  bool Enabled = false;
  bool AutoInstall = false;
  bool UseInExec = false;
  bool Available = false;
  std::string Error, Root, Source, Python, Node, NativeBin, BundleVersion, ManifestURL, PipIndexURL,
      NPMRegistry;
  int64_t UpdatedAt = 0;  // milliseconds since the Unix epoch
};
QUELT_JSON_RECORD(desktopRuntimeStatus, (Status, "status"), (Enabled, "enabled"),
                  (AutoInstall, "auto_install"), (UseInExec, "use_in_exec"),
                  (Available, "available"), (Error, "error", kOmitEmpty),
                  (Root, "root", kOmitEmpty), (Source, "source", kOmitEmpty),
                  (Python, "python", kOmitEmpty), (Node, "node", kOmitEmpty),
                  (NativeBin, "native_bin", kOmitEmpty),
                  (BundleVersion, "bundle_version", kOmitEmpty),
                  (ManifestURL, "manifest_url", kOmitEmpty),
                  (PipIndexURL, "pip_index_url", kOmitEmpty),
                  (NPMRegistry, "npm_registry", kOmitEmpty), (UpdatedAt, "updated_at"));

using RuntimeBundlePtr = std::shared_ptr<runtime::Bundle>;
using LeaseRelease = std::function<void()>;

// What the installer needs of its server.
struct runtimeInstallerHost {
  // A maintenance work lease with no work kinds; the error's text is the refusal code.
  std::function<quelt::Result<LeaseRelease>(const Context&)> lease;
  // The bundle the agent's tool registry holds (none without an agent).
  std::function<RuntimeBundlePtr()> registryBundle;
  // Hands a bundle to the agent.
  std::function<void(RuntimeBundlePtr)> setAgentBundle;
  // Restores the browser connector once a bundle is in place.
  std::function<void()> reconcileBrowserConnector;
  // Runs fn as a background task owned by the server.
  std::function<void(const Context&, std::function<void(const Context&)>)> go;
};

class desktopRuntimeInstaller : public std::enable_shared_from_this<desktopRuntimeInstaller> {
 public:
  explicit desktopRuntimeInstaller(config::RuntimeConfig cfg);

  // Installs bundles (runtime::Ensure unless replaced) and finds them (runtime::Discover).
  std::function<std::pair<RuntimeBundlePtr, Error>(const Context&, const config::RuntimeConfig&)>
      ensure;
  std::function<RuntimeBundlePtr(const config::RuntimeConfig&)> discover;
  // The background installation's first wait, and its wait between refused leases.
  std::chrono::nanoseconds installDelay = std::chrono::seconds(2);
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(1);

  // Runs once: discovers, or leaves installing to a background task.
  void start(const Context& ctx, const runtimeInstallerHost& host);
  // The background installation: waits, takes a lease (retrying while maintenance refuses it),
  // then admits.
  void install(const Context& ctx, const runtimeInstallerHost& host);
  // The admission proper; the caller holds a maintenance work lease.
  std::pair<RuntimeBundlePtr, Error> admitted(const Context& ctx, const runtimeInstallerHost& host);

  void setDeferred(const Error& refusal, const config::RuntimeConfig& cfg);
  void setAvailable(const runtime::Bundle& bundle, const config::RuntimeConfig& cfg);
  void setStatus(desktopRuntimeStatus status);
  desktopRuntimeStatus snapshot() const;
  config::RuntimeConfig configSnapshot() const;
  // Takes cfg as the settings in force and answers the new status; starts nothing.
  desktopRuntimeStatus replaceConfig(const config::RuntimeConfig& cfg);

 private:
  void record(const std::string& state, const config::RuntimeConfig& cfg, std::string error = "");

  mutable std::shared_mutex mu_;
  std::mutex installMu_;
  config::RuntimeConfig cfg_;
  bool started_ = false;
  desktopRuntimeStatus status_;
};

// A status carrying the settings' flags and addresses, recorded now.
desktopRuntimeStatus runtimeStatusFor(const std::string& state, const config::RuntimeConfig& cfg);

}  // namespace quelt::appserver
