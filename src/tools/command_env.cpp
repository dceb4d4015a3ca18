/*
 * Builds the environment of a shell command as a list of "KEY=value" entries. The list passes
 * through a chain of steps, each taking it by value and giving back a changed one: service
 * identity out, bundle or service form, credentials out, project .venv in. The registry's method
 * feeds the chain with this process's environment and its own bundle, while a caller with another
 * source can run the same chain on fixed data.
 */
#include "tools/command_env.h"

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "runtime/service_env.h"
#include "tools/context_values.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// The key of an entry; nothing for an entry without "=", which is never matched.
std::optional<std::string_view> entryKey(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // The first "=" ends the key, so "A=b=c" has the key "A" and a value may itself contain "=".
  return entry.substr(0, eq);
}

bool keyIs(std::string_view entry, std::string_view key) {
  std::optional<std::string_view> k = entryKey(entry);
  return k && AsciiEqualFold(*k, key);
}

}  // namespace

bool stripProviderCredentialsFromToolEnv(const EnvLookup& lookup) {
  std::optional<std::string> value = lookup("QUELT_TOOL_ENV_STRIP_PROVIDER_CREDENTIALS");
  // Unset means no stripping, and so does any value outside the four accepted words, such as "" or
  // "0".
  if (!value) return false;
  std::string_view v = TrimSpace(*value);
  return v == "1" || AsciiEqualFold(v, "true") || AsciiEqualFold(v, "yes") ||
         AsciiEqualFold(v, "on");
}

std::vector<std::string> sanitizeToolChildEnv(std::vector<std::string> env) {
  // Removes all matching entries, duplicates included, and keeps the rest in order.
  std::erase_if(env, [](const std::string& entry) {
    return std::any_of(toolChildSecretEnvKeys.begin(), toolChildSecretEnvKeys.end(),
                       [&entry](std::string_view key) { return keyIs(entry, key); });
  });
  return env;
}

std::vector<std::string> setEnvValue(std::vector<std::string> env, std::string_view key,
                                     std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  auto it =
      std::find_if(env.begin(), env.end(), [key](const std::string& e) { return keyIs(e, key); });
  // Replacing in place keeps the entry's position; later duplicates of the key are left as they
  // are.
  if (it != env.end()) {
    *it = std::move(entry);
  } else {
    env.push_back(std::move(entry));
  }
  return env;
}

std::vector<std::string> prependEnvPath(std::vector<std::string> env, std::string_view folder,
                                        const EnvLookup& lookup) {
  if (folder.empty()) return env;
  std::string current;
  auto it =
      std::find_if(env.begin(), env.end(), [](const std::string& e) { return keyIs(e, "PATH"); });
  if (it != env.end()) {
    // The "=" is certain to be found here, because keyIs matches no entry without one.
    current = it->substr(it->find('=') + 1);
  } else {
    current = lookup("PATH").value_or("");
  }
  std::string value(folder);
  std::string_view rest = current;
  size_t start = 0;
  // The bound is <= so that the text after the last colon is handled too. At the end colon becomes
  // rest.size(), start moves one past it and the loop stops; an empty PATH makes one pass with an
  // empty part.
  while (start <= rest.size()) {
    size_t colon = rest.find(':', start);
    if (colon == std::string_view::npos) colon = rest.size();
    std::string_view part = rest.substr(start, colon - start);
    start = colon + 1;
    // Dropping copies of folder keeps it from appearing twice: folder "/v/bin" with
    // "/usr/bin::/v/bin:/bin" gives "/v/bin:/usr/bin:/bin".
    if (part.empty() || part == folder) continue;
    value += ':';
    value += part;
  }
  return setEnvValue(std::move(env), "PATH", value);
}

std::vector<std::string> buildCommandEnv(const Context& ctx, std::string_view folder,
                                         const commandEnvSource& source) {
  std::vector<std::string> env = runtime::WithoutServiceIdentity(source.environ);
  if (execServiceEnvironmentRequested(ctx)) {
    env = runtime::ServiceEnvironment(env, source.bundle.get());
  } else if (source.bundle) {
    env = source.bundle->ApplyToEnv(env);
  }
  // Either the call or the process-wide switch is enough. This runs after the bundle step, so
  // entries added there are filtered as well.
  if (SecretFreeToolEnvFromContext(ctx) || stripProviderCredentialsFromToolEnv(source.lookup)) {
    env = sanitizeToolChildEnv(std::move(env));
  }
  // The project's virtual environment goes last, so it precedes the bundle on PATH, also in the
  // service environment.
  const std::string venv_bin = filepath::Join(folder, ".venv", "bin");
  // Without a .venv/bin in the folder, PATH and VIRTUAL_ENV stay as the earlier steps left them.
  if (Stat(venv_bin).ok()) {
    env = prependEnvPath(std::move(env), venv_bin, source.lookup);
    env = setEnvValue(std::move(env), "VIRTUAL_ENV", filepath::Join(folder, ".venv"));
  }
  return env;
}

std::vector<std::string> Registry::commandEnv(const Context& ctx, std::string_view folder) const {
  // The bundle is read once, so one command never mixes two bundles.
  return buildCommandEnv(ctx, folder, {Environ(), LookupEnv, RuntimeBundle()});
}

}  // namespace quelt::tools
