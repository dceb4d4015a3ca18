/*
 * Turns the paths and settings of a runtime bundle into the environment of a command and into a
 * text report about the bundle. ApplyToEnv reads the "NAME=value" list into a map, puts the
 * directories from PathEntries at the front of PATH, adds the bundle's variables and writes the
 * map back as a list. ToolOutput describes the same fields in Markdown, and its closing advice
 * depends on the same condition that lets ApplyToEnv act. The bundle itself is only read, and the
 * environment of the running process is not changed.
 */
#include "runtime/bundle.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "runtime/path_list.h"
#include "runtime/pip_index.h"
#include "runtime/platform.h"

namespace quelt::runtime {
namespace {

using EnvMap = std::map<std::string, std::string>;

// A path that cannot be read, such as a missing one, counts as no directory.
bool isDir(const std::string& path) {
  Result<FileInfo> info = Stat(path);
  return info.ok() && info->IsDir();
}

// Name to value; entries without "=" or with an empty name are dropped, a later entry of a name
// wins.
EnvMap envToMap(const std::vector<std::string>& env) {
  EnvMap out;
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// The map is ordered, so the list comes out sorted by name, not in the order of the input.
std::vector<std::string> mapToEnv(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Keeps a present value that is not blank (trimmed); otherwise sets fallback.
void keepOrSet(EnvMap& env, const std::string& name, const std::string& fallback) {
  auto it = env.find(name);
  if (it != env.end()) {
    std::string trimmed(TrimSpace(it->second));
    if (!trimmed.empty()) {
      // The trimmed form is stored, so a value of " 0 " is passed on as "0".
      it->second = std::move(trimmed);
      return;
    }
  }
  env[name] = fallback;
}

// Leaves out the outermost backquotes, which the caller's format supplies: the items a and b give
// a`, `b.
std::string joinQuoted(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += "`, `";
    out += item;
  }
  return out;
}

}  // namespace

// Looks only at the text of the path, not at the disk. Both /opt/py/bin/python3 and
// /opt/py/Scripts/python.exe give /opt/py, while /opt/py/python.exe, with no such directory in
// between, gives /opt/py as well.
std::string pythonRootFromExecutable(const std::string& python) {
  const std::string dir = filepath::Dir(python);
  const std::string base = AsciiLower(filepath::Base(dir));
  if (base == "bin" || base == "scripts") return filepath::Dir(dir);
  return dir;
}

// NodeModules alone is not enough. The fields are only tested for being set, not for existing on
// disk.
bool Bundle::Available() const { return !Python.empty() || !Node.empty() || !NativeBin.empty(); }

// The order is the search order: Python, its Scripts directory, Node, native binaries.
std::vector<std::string> Bundle::PathEntries() const {
  std::vector<std::string> candidates;
  if (!Python.empty()) {
    candidates.push_back(filepath::Dir(Python));
    const std::string scripts = filepath::Join(pythonRootFromExecutable(Python), "Scripts");
    // Not every Python layout has this directory, so it is added only when it is there; the other
    // entries are not checked.
    if (isDir(scripts)) candidates.push_back(scripts);
  }
  if (!Node.empty()) candidates.push_back(filepath::Dir(Node));
  if (!NativeBin.empty()) candidates.push_back(NativeBin);
  std::vector<std::string> out;
  for (std::string& entry : candidates) {
    // The first of two equal entries stays, for example when Python and Node share a directory.
    if (entry.empty() || std::find(out.begin(), out.end(), entry) != out.end()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

// Two kinds of setting are mixed here: a plain assignment replaces the caller's value, while
// keepOrSet gives way to one that is not blank. Choose between them with care when adding a
// variable.
std::vector<std::string> Bundle::ApplyToEnv(const std::vector<std::string>& input) const {
  // The input goes back exactly as given, with its order and with entries that envToMap would
  // drop.
  if (!UseInExec || !Available()) return input;
  EnvMap env = envToMap(input);

  const std::vector<std::string> entries = PathEntries();
  if (!entries.empty()) {
    auto path = env.find("PATH");
    std::string value = path == env.end() ? std::string() : path->second;
    // Goes from last to first, so that the first entry ends up in front: with entries A, B and a
    // PATH of X, B is put before X and then A before both, giving A, B, X.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) value = prependPath(value, *it);
    env["PATH"] = value;
  }
  env["QUELT_RUNTIME_ROOT"] = Root;
  if (!Metadata.bundleVersion.empty()) {
    env["QUELT_RUNTIME_BUNDLE_VERSION"] = Metadata.bundleVersion;
  }
  if (!Python.empty()) {
    env["QUELT_PYTHON"] = Python;
    // A caller who has set this variable keeps the choice.
    keepOrSet(env, "PYTHONNOUSERSITE", "1");
  }
  if (!Node.empty()) env["QUELT_NODE"] = Node;
  if (!NodeModules.empty()) env["QUELT_NODE_MODULES"] = NodeModules;
  if (!NativeBin.empty()) env["QUELT_NATIVE_BIN"] = NativeBin;
  if (!Python.empty()) {
    if (!PipIndexURL.empty()) {
      keepOrSet(env, "PIP_INDEX_URL", PipIndexURL);
      keepOrSet(env, "UV_INDEX_URL", PipIndexURL);
    }
    keepOrSet(env, "PIP_DISABLE_PIP_VERSION_CHECK", "1");
    keepOrSet(env, "PIP_CACHE_DIR", filepath::Join(Root, "cache/pip"));
  }
  if (!Node.empty()) {
    if (!NPMRegistry.empty()) {
      keepOrSet(env, "NPM_CONFIG_REGISTRY", NPMRegistry);
      // The two spellings are separate keys in the map, so each is kept or set by itself.
      keepOrSet(env, "npm_config_registry", NPMRegistry);
    }
    keepOrSet(env, "NPM_CONFIG_CACHE", filepath::Join(Root, "cache/npm"));
  }
  // Must come after the cache settings above: these assignments replace both the defaults and the
  // caller's own values, whether or not the bundle has Python or Node.
  if (IsolatedCache) {
    env["PIP_CACHE_DIR"] = filepath::Join(Root, "cache/pip");
    env["UV_CACHE_DIR"] = filepath::Join(Root, "cache/uv");
    env["NPM_CONFIG_CACHE"] = filepath::Join(Root, "cache/npm");
    env["npm_config_cache"] = filepath::Join(Root, "cache/npm");
  }
  // Elsewhere than on macOS the office suite reads the system's own fontconfig setup.
  applyOfficeFontEnvForPlatform(env, buildPlatform());
  return mapToEnv(env);
}

// Each line appears only when its field is set, apart from the opening and the runtime root, which
// are always given.
std::string Bundle::ToolOutput() const {
  std::string out = Available()
                        ? "Workspace dependencies are available for this Quelt runtime.\n"
                        : "Workspace dependencies root is configured, but no usable runtime "
                          "executables were found.\n";
  out += "\n### Workspace Dependencies\n";
  auto line = [&out](std::string_view format, const std::string& value) {
    out += Sprintf(format, value);
    out += '\n';
  };
  if (!Metadata.bundleVersion.empty()) line("- Bundle version: `%s`", Metadata.bundleVersion);
  line("- Runtime root: `%s`", Root);
  if (!Python.empty()) {
    line("- Python executable: `%s`", Python);
    line("- Python root: `%s`", pythonRootFromExecutable(Python));
  }
  if (!Node.empty()) {
    line("- Node.js executable: `%s`", Node);
    if (!NodeModules.empty()) line("- Node.js packages: `%s`", NodeModules);
  }
  if (!NativeBin.empty()) line("- Native binaries: `%s`", NativeBin);
  if (!PipIndexURL.empty()) line("- Python package index: `%s`", PipIndexURL);
  // Depends on Python alone, so the advice is given even when no package index is configured.
  if (!Python.empty()) {
    line(
        "- When pip reports the index refusing or failing a download (HTTP 403/404, connection "
        "errors), rerun with `--index-url` set to each of these in order: `%s`",
        joinQuoted(fallbackPipIndexURLs(PipIndexURL)));
  }
  if (!NPMRegistry.empty()) line("- npm registry: `%s`", NPMRegistry);
  if (!Metadata.nativeDependencies.empty()) {
    line("- Native dependencies: `%s`", joinQuoted(Metadata.nativeDependencies));
  }
  // The same condition that ApplyToEnv tests, so PATH is said to be extended only when it is. Keep
  // the two in step.
  if (UseInExec && Available()) {
    out +=
        "\n`exec` automatically prepends these runtime paths to `PATH`. A project `.venv` still "
        "takes precedence when present.\n";
    if (!Python.empty()) {
      out +=
          "For Python tasks, prefer the absolute Python executable above instead of assuming "
          "`python` exists on PATH. Check task-specific imports with that interpreter before "
          "relying on packages.\n";
    }
  }
  return out;
}

// Accepts null, which stands for no bundle being configured.
std::string ToolOutput(const Bundle* bundle) {
  if (bundle == nullptr) return "Workspace dependencies are not configured for this Quelt runtime.";
  return bundle->ToolOutput();
}

}  // namespace quelt::runtime
