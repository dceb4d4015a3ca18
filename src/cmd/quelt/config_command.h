// `quelt config`: shows, sets and clears the saved model provider settings (the provider section
// of <home>/config.json). Secrets are only ever shown shortened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/quelt/command_env.h"
#include "config/provider_config.h"

namespace quelt::cmdquelt {

// The public OpenAI API, the base `config set` gives an "openai" provider without one.
inline constexpr std::string_view kOpenAIAPIBase = "https://api.openai.com/v1";

// Runs `config` with the arguments after the word and returns the exit status.
int runConfigCommand(const std::vector<std::string>& args, const CommandEnv& env);

// The effective saved provider settings of home, or the defaults' when none load; normalised.
config::ProviderConfig existingProviderConfig(std::string_view home);

// Writes the summary of the settings (normalised first); the secret is shortened.
void printProviderSummary(std::FILE* out, const config::ProviderConfig& cfg);

// "(empty)", "********" for up to 8 bytes, else the first 4 bytes, "..." and the last 4.
std::string redactedSecret(std::string_view value);

}  // namespace quelt::cmdquelt
