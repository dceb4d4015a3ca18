/*
 * Turns the settings into a Bundle by looking at the file system. Discover picks the root: the
 * configured one without a check, or else the first of candidateRoots that passes
 * runtimeRootLooksUsable. newBundle then fills in the parts, trying a configured path before the
 * known places under the root, and adds what readMetadata finds. Paths from the settings pass
 * through cleanPath, which gives "" for a blank one, and the lookup helpers skip "". Failed
 * lookups end in empty values rather than errors.
 */
#include "runtime/discover.h"

#include <algorithm>
#include <initializer_list>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"

namespace quelt::runtime {

// Pairs each field with its key in runtime.json. The keys belong to the file format: changing one
// here would lose that value from existing bundles.
QUELT_JSON_RECORD(Metadata, (bundleFormatVersion, "bundleFormatVersion"),
                  (bundleVersion, "bundleVersion"), (nativeDependencies, "nativeDependencies"),
                  (nodeVersion, "nodeVersion"), (pythonVersion, "pythonVersion"),
                  (targetArch, "targetArch"), (targetPlatform, "targetPlatform"));

namespace {

// A folder of that name doesn't count, and a failing Stat is taken as absence, so the search moves
// on to the next candidate.
bool fileExists(const std::string& path) {
  if (path.empty()) return false;
  Result<FileInfo> info = Stat(path);
  return info.ok() && !info->IsDir();
}

bool isDir(const std::string& path) {
  if (path.empty()) return false;
  Result<FileInfo> info = Stat(path);
  return info.ok() && info->IsDir();
}

std::string firstFile(std::initializer_list<std::string> candidates) {
  for (const std::string& candidate : candidates) {
    if (fileExists(candidate)) return candidate;
  }
  return "";
}

std::string firstDir(std::initializer_list<std::string> candidates) {
  for (const std::string& candidate : candidates) {
    if (isDir(candidate)) return candidate;
  }
  return "";
}

// The folder of the running program, made absolute against the working folder of the start.
std::string executableDir() {
  // This link exists on Linux; where it can't be read the result is empty, and candidateRoots
  // leaves out its three places beside the program.
  Result<std::string> exe = Readlink("/proc/self/exe");
  if (!exe.ok() || exe->empty()) return "";
  Result<std::string> abs = filepath::Abs(*exe);
  if (!abs.ok()) return "";
  return filepath::Dir(*abs);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::string trimmed(TrimSpace(path));
  if (trimmed.empty()) return "";
  // "~" alone and "~other/x" are not expanded. With the home /home/u, "~/x/../y" is joined to it
  // and ends as /home/u/y; without a known home the "~" stays as an ordinary name.
  if (trimmed.rfind("~/", 0) == 0) {
    if (Result<std::string> home = UserHomeDir(); home.ok()) {
      trimmed = filepath::Join(*home, trimmed.substr(2));
    }
  }
  return filepath::Clean(trimmed);
}

std::vector<std::string> cleanPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string cleaned = cleanPath(path);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

std::string userCacheDir() {
  const std::string xdg = Getenv("XDG_CACHE_HOME");
  // A relative value gives an empty result here; DefaultCacheRoot and candidateRoots then try the
  // home's .cache themselves.
  if (!xdg.empty()) return filepath::IsAbs(xdg) ? xdg : "";
  Result<std::string> home = UserHomeDir();
  if (!home.ok()) return "";
  return filepath::Join(*home, ".cache");
}

std::string DefaultCacheRoot() {
  std::string cache = userCacheDir();
  if (cache.empty()) {
    if (Result<std::string> home = UserHomeDir(); home.ok()) {
      cache = filepath::Join(*home, ".cache");
    }
  }
  // Last resort when neither a cache nor a home folder is known; candidateRoots leaves its cache
  // place out in that case.
  if (cache.empty()) cache = TempDir();
  return filepath::Join(cache, "quelt-runtimes", kRuntimeDirName);
}

std::vector<std::string> candidateRoots() {
  std::vector<std::string> raw;
  if (const std::string exe_dir = executableDir(); !exe_dir.empty()) {
    const std::string parent = filepath::Dir(exe_dir);
    raw.push_back(filepath::Join(parent, "runtimes", kRuntimeDirName));
    raw.push_back(filepath::Join(parent, kRuntimeDirName));
    raw.push_back(filepath::Join(exe_dir, "runtimes", kRuntimeDirName));
  }
  if (Result<std::string> wd = Getwd(); wd.ok()) {
    raw.push_back(filepath::Join(*wd, "runtimes", kRuntimeDirName));
    raw.push_back(filepath::Join(*wd, "runtime", kRuntimeDirName));
    raw.push_back(filepath::Join(*wd, "desktop/resources/runtimes", kRuntimeDirName));
  }
  std::string cache = userCacheDir();
  if (cache.empty()) {
    if (Result<std::string> home = UserHomeDir(); home.ok()) {
      cache = filepath::Join(*home, ".cache");
    }
  }
  if (!cache.empty()) raw.push_back(filepath::Join(cache, "quelt-runtimes", kRuntimeDirName));
  std::vector<std::string> out;
  for (std::string& root : cleanPaths(raw)) {
    // Places can coincide: for a program in /opt/app/bin started from /opt/app, both give
    // /opt/app/runtimes/quelt-primary-runtime. The first occurrence stays, which keeps the search
    // order.
    if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(std::move(root));
  }
  return out;
}

// A description file alone is enough, so a root can pass here and still give a bundle that isn't
// Available.
bool runtimeRootLooksUsable(const std::string& root) {
  if (root.empty() || !isDir(root)) return false;
  return fileExists(filepath::Join(root, "runtime.json")) ||
         fileExists(filepath::Join(root, "dependencies/python/bin/python3")) ||
         fileExists(filepath::Join(root, "dependencies/python/python3")) ||
         fileExists(filepath::Join(root, "dependencies/node/bin/node")) ||
         fileExists(filepath::Join(root, "dependencies/node/node")) ||
         isDir(filepath::Join(root, "dependencies/bin"));
}

Metadata readMetadata(const std::string& root) {
  Result<std::string> data = ReadFile(filepath::Join(root, "runtime.json"));
  if (!data.ok()) return {};
  Metadata metadata;
  // A true result means failure. Returning a new value drops fields that may have been filled
  // before the error.
  if (json::Unmarshal(*data, &metadata)) return {};
  return metadata;
}

std::shared_ptr<Bundle> newBundle(const std::string& root, std::string source,
                                  const config::RuntimeConfig& config) {
  auto b = std::make_shared<Bundle>();
  b->Root = root;
  b->Source = std::move(source);
  b->IsolatedCache = config.IsolatedCache;
  b->UseInExec = config.UseInExec;
  b->Metadata = readMetadata(root);
  auto in = [&root](std::string_view rel) { return filepath::Join(root, rel); };
  // The order is the priority, and each part is resolved on its own. A configured path that is
  // blank or missing falls through to the root's places; it is not joined to root, so a relative
  // one counts from the working folder.
  b->Python = firstFile({cleanPath(config.Python), in("dependencies/python/bin/python3"),
                         in("dependencies/python/Scripts/python3"),
                         in("dependencies/python/python3"), in("dependencies/python/python3.exe"),
                         in("python/bin/python3"), in("python/python3")});
  b->Node = firstFile({cleanPath(config.Node), in("dependencies/node/bin/node"),
                       in("dependencies/node/node"), in("node/bin/node"), in("node/node")});
  b->NodeModules = firstDir({in("dependencies/node/node_modules"), in("node/node_modules")});
  b->NativeBin = firstDir({cleanPath(config.NativeBin), in("dependencies/bin"), in("bin")});
  b->PipIndexURL = std::string(TrimSpace(config.PipIndexURL));
  b->NPMRegistry = std::string(TrimSpace(config.NPMRegistry));
  return b;
}

std::shared_ptr<Bundle> Discover(const config::RuntimeConfig& config) {
  if (!config.Enabled) return nullptr;
  // A configured root is final: when it lacks the parts, no candidate place is tried instead.
  if (!TrimSpace(config.Root).empty()) return newBundle(cleanPath(config.Root), "config", config);
  for (const std::string& root : candidateRoots()) {
    // The first usable root ends the search, and parts it lacks are not taken from later
    // candidates.
    if (runtimeRootLooksUsable(root)) return newBundle(root, "discovered", config);
  }
  return nullptr;
}

}  // namespace quelt::runtime
