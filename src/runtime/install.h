// Installing the runtime bundle when none is usable: from the archive named in the settings or
// the package of this platform in the maker's runtime manifest, downloaded with its size and
// SHA-256 checked, extracted beside the install root and moved into place by renames, under an
// install lock that every process respects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "config/config.h"
#include "runtime/bundle.h"

namespace quelt::runtime {

// The bundle of the settings, installed first when none is usable and auto-install is on. With
// an installation error, the bundle the unchanged settings give (maybe none) comes back with it.
std::pair<std::shared_ptr<Bundle>, Error> Ensure(const Context& ctx,
                                                 const config::RuntimeConfig& config);

// Installs a bundle at install_root (empty: DefaultCacheRoot), replacing whatever is there.
Error Install(const Context& ctx, std::string install_root, const config::RuntimeConfig& config);

// One downloadable runtime of a manifest.
struct Package {
  std::string platform;
  std::string arch;
  std::string url;
  std::string format;
  std::string sha256;
  int64_t sizeBytes = 0;
  std::string version;
};

struct Manifest {
  std::string schemaVersion;
  std::string name;
  std::string version;
  std::vector<Package> packages;
};

// The cleaned Root setting, or DefaultCacheRoot.
std::string installRoot(const config::RuntimeConfig& config);

// The manifest address rule: https, or http on a loopback host; otherwise the refusal.
Error checkManifestURL(const std::string& url);

// The package to install: from ArchiveURL, or this platform's in the manifest.
Result<Package> resolvePackage(const Context& ctx, const config::RuntimeConfig& config);

Result<Manifest> downloadManifest(const Context& ctx, const std::string& url);

// Downloads the package's archive to path, checking its size and digest while it streams.
Error downloadArchive(const Context& ctx, const Package& pkg, const std::string& path);

// Removes what crashed installations of this install root left in its parent, and restores the
// newest aside when the root is missing.
void recoverRuntimeLeftovers(const std::string& install_root);

// Moves next into place at install_root, keeping the previous root at aside until it succeeds.
Error activateRuntime(const std::string& next, const std::string& install_root,
                      const std::string& aside);

// The install lock of an install root, held until release runs; waited reports whether another
// holder had to be waited for.
struct installLock {
  std::function<void()> release;
  bool waited = false;
};
Result<installLock> lockRuntimeInstall(const Context& ctx, const std::string& install_root);

}  // namespace quelt::runtime
