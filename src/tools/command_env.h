// The environment of every shell command a tool starts on this computer: this process's
// environment without the server's identity, with the workspace runtime bundle (or, for a
// service, without any trace of it), without provider credentials when asked, and with the
// project's .venv first on PATH. An environment is an ordered list of "KEY=value" entries; keys
// are matched without regard to letter case, and an entry without "=" is never matched and is
// passed on unchanged.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "runtime/bundle.h"

namespace quelt::tools {

// The provider credentials that can be kept from tool commands.
inline constexpr std::array<std::string_view, 3> toolChildSecretEnvKeys = {
    "QUELT_API_KEY", "QUELT_API_TOKEN", "QUELT_HALVIKAI_KEY"};

// Whether QUELT_TOOL_ENV_STRIP_PROVIDER_CREDENTIALS, trimmed, is "1", "true", "yes" or "on" (any
// letter case). Credentials reach tool commands unless it says so (or the call asks, see
// WithSecretFreeToolEnv).
bool stripProviderCredentialsFromToolEnv(const EnvLookup& lookup = LookupEnv);

// env without the toolChildSecretEnvKeys entries, in any letter case.
std::vector<std::string> sanitizeToolChildEnv(std::vector<std::string> env);

// env with folder first on PATH: the folder, then every other non-empty part of the current PATH
// (the first PATH entry in any letter case, else lookup's PATH). An empty folder changes nothing.
std::vector<std::string> prependEnvPath(std::vector<std::string> env, std::string_view folder,
                                        const EnvLookup& lookup = LookupEnv);

// env with key set: the first entry of that key (any letter case) becomes key=value, spelled as
// key is passed; without one, the entry is appended.
std::vector<std::string> setEnvValue(std::vector<std::string> env, std::string_view key,
                                     std::string_view value);

// What a tool command's environment starts from besides the call itself.
struct commandEnvSource {
  std::vector<std::string> environ;  // this process's environment
  EnvLookup lookup;                  // this process's variables (the stripping switch, PATH)
  std::shared_ptr<const runtime::Bundle> bundle;  // may be null
};

// The environment of a tool command run in folder, from source and the call's context
// (execServiceEnvironmentRequested, SecretFreeToolEnvFromContext). `commandEnv` of Registry
// calls it with this process's environment and the registry's runtime bundle.
std::vector<std::string> buildCommandEnv(const Context& ctx, std::string_view folder,
                                         const commandEnvSource& source);

}  // namespace quelt::tools
