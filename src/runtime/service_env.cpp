/*
 * Filters environment lists by entry name and, for outside services, by whether a value points
 * into a runtime bundle. Names are compared in ASCII upper case, while kept entries retain their
 * spelling and order. The service filter first collects the runtime roots and then tests path
 * values against them, both as written and with symbolic links resolved. The path functions ask
 * the file system, so an answer can change when links do.
 */
#include "runtime/service_env.h"

#include <limits.h>
#include <stdlib.h>

#include <array>
#include <string_view>

#include "base/path.h"
#include "base/strings.h"
#include "runtime/path_list.h"

namespace quelt::runtime {
namespace {

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The name of an entry: the text before the first "=", or the whole entry without one.
std::string_view envName(std::string_view entry) {
  // Without "=" find gives npos, which the minimum turns into the entry's full length.
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool isServiceIdentity(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {"QUELT_HOME",
                                                             "QUELT_HOST",
                                                             "QUELT_PORT",
                                                             "QUELT_RELEASE_ID",
                                                             "QUELT_EXECUTION_ROLE",
                                                             "QUELT_SSH_VERIFY_OPERATION",
                                                             "QUELT_SSH_RUNTIME_INSTANCE_ID"};
  const std::string upper = asciiUpper(name);
  for (std::string_view known : kNames) {
    if (upper == known) return true;
  }
  return startsWith(upper, "QUELT_ROLLOUT_") || startsWith(upper, "QUELT_DEPLOYMENT_");
}

bool lexicallyWithin(const std::string& path, const std::string& root) {
  Result<std::string> rel = filepath::Rel(filepath::Clean(root), filepath::Clean(path));
  // The relative path decides, not a text prefix: for root "/a/b", "/a/bc" gives "../bc" and is
  // outside, while a child named "..x" is inside.
  return rel.ok() && *rel != ".." && !startsWith(*rel, "../");
}

bool withinAnyRoot(std::string_view value, const std::vector<std::string>& roots) {
  if (!filepath::IsAbs(value)) return false;
  for (const std::string& root : roots) {
    if (pathWithinRuntime(std::string(value), root)) return true;
  }
  return false;
}

// The colon list without its absolute parts inside a runtime root; empty and relative parts stay.
std::string withoutRuntimeParts(std::string_view list, const std::vector<std::string>& roots) {
  std::string out;
  bool first = true;
  for (std::string_view part : SplitPathList(list)) {
    if (withinAnyRoot(part, roots)) continue;
    // A flag is used because out may still be empty after an empty first part: ":/usr/bin" must
    // keep its leading colon.
    if (!first) out += ':';
    out += part;
    first = false;
  }
  return out;
}

}  // namespace

// Climbs from the full path until realpath succeeds, because the path itself need not exist. If
// "/l" links to "/data" and "/l/new" is missing, "/l/new/f" becomes "/data/new/f".
std::string resolveRuntimePath(const std::string& path) {
  const std::string cleaned = filepath::Clean(path);
  std::string ancestor = cleaned;
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(ancestor.c_str(), resolved) != nullptr) {
      if (ancestor == cleaned) return resolved;
      std::string_view rest = std::string_view(cleaned).substr(ancestor.size());
      // The rest begins with a slash unless the ancestor is "/" itself.
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      return filepath::Join(resolved, rest);
    }
    const std::string parent = filepath::Dir(ancestor);
    // Dir no longer changes at the top of the path, which ends the climb.
    if (parent == ancestor) return cleaned;
    ancestor = parent;
  }
}

bool pathWithinRuntime(const std::string& path, const std::string& root) {
  if (root.empty() || !filepath::IsAbs(root)) return false;
  // A match as written is enough, so a link inside root counts as within even when it leads
  // elsewhere. Otherwise both sides are resolved, since either may be spelled through a link.
  if (lexicallyWithin(path, root)) return true;
  return lexicallyWithin(resolveRuntimePath(path), resolveRuntimePath(root));
}

std::vector<std::string> WithoutServiceIdentity(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    if (!isServiceIdentity(envName(entry))) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> ServiceEnvironment(const std::vector<std::string>& env,
                                            const Bundle* bundle) {
  // Roots are gathered in a pass of their own, because QUELT_RUNTIME_ROOT may come after the PATH
  // entry it affects.
  std::vector<std::string> roots;
  if (bundle != nullptr && !bundle->Root.empty()) roots.push_back(bundle->Root);
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq + 1 == entry.size()) continue;
    if (AsciiEqualFold(envName(entry), "QUELT_RUNTIME_ROOT")) roots.push_back(entry.substr(eq + 1));
  }

  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    const std::string_view name = envName(entry);
    const std::string upper = asciiUpper(name);
    // This also drops QUELT_RUNTIME_ROOT, whose value is already in roots.
    if (startsWith(upper, "QUELT_")) continue;
    // An entry without "=" has no value to inspect, and taking the substring after the name would
    // start past its end and throw.
    if (name.size() == entry.size()) {
      out.push_back(entry);
      continue;
    }
    const std::string_view value = std::string_view(entry).substr(name.size() + 1);
    if (upper == "PATH" || upper == "NODE_PATH" || upper == "PYTHONPATH") {
      // The variable is kept even when every part was removed, then with an empty value.
      out.push_back(std::string(name) + "=" + withoutRuntimeParts(value, roots));
      continue;
    }
    if (upper == "VIRTUAL_ENV" || upper == "CONDA_PREFIX" || upper == "UV_CACHE_DIR" ||
        upper == "PIP_CACHE_DIR" || upper == "FONTCONFIG_FILE" || upper == "FONTCONFIG_PATH" ||
        upper == "NPM_CONFIG_CACHE") {
      // A value outside all roots, or a relative one, falls through and is kept unchanged.
      if (withinAnyRoot(value, roots)) continue;
    }
    out.push_back(entry);
  }
  return out;
}

}  // namespace quelt::runtime
