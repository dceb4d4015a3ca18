/*
 * Implements `quelt config`: runConfigCommand picks the subcommand by its first argument and
 * passes on the rest. `set` and `login` start from existingProviderConfig, lay their flags over
 * it, normalize the result and hand it to SaveAndSummarize, which writes it and prints it back.
 * `show`, `path` and `clear` take no arguments and work on the same home folder. The home and the
 * streams come from the CommandEnv and not from the process, so a test can supply its own. Status
 * 2 means wrong usage, 1 a failed save or delete, and 0 success or help.
 */
#include "cmd/quelt/config_command.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/config.h"
#include "config/provider_store.h"
#include "config/user_config.h"
#include "localization/localization.h"

namespace quelt::cmdquelt {
namespace {

using localization::Translate;

constexpr std::string_view kConfigUsage =
    "Usage:\n"
    "  quelt config set --api-key KEY [--api-base URL] [--api-type openai|anthropic] "
    "[--model MODEL]\n"
    "  quelt config login --token TOKEN --username USERNAME [--model MODEL]\n"
    "  quelt config show\n"
    "  quelt config path\n"
    "  quelt config clear\n"
    "\n"
    "Examples:\n"
    "  quelt config set --api-key sk-... --api-base https://api.openai.com/v1 --model gpt-4.1\n"
    "  quelt config set --api-key sk-... --api-base https://llm.example.com/v1 "
    "--model deepseek-v4-pro\n"
    "  quelt config login --token eyJhbGci... --username user_123\n"
    "  quelt login\n";

// The text is an argument and not the format, so a percent sign added to it would print as it is.
void printConfigUsage(std::FILE* err) { Fprintf(err, "%s", kConfigUsage); }

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Parses a subcommand's flags; a status to end with when parsing did not go on (0 for -h).
std::optional<int> ParseFlags(FlagSet& set, const std::vector<std::string>& args,
                              const CommandEnv& env) {
  // Has to come before Parse, so that messages written while parsing go to the command's own error
  // stream.
  set.SetOutput(env.err);
  Error err = set.Parse(args);
  if (!err) return std::nullopt;
  return Is(err, ErrHelp) ? 0 : 2;
}

// The three subcommands without flags and without arguments.
std::optional<int> ParseNoArguments(std::string_view name, std::string_view refusal,
                                    const std::vector<std::string>& args, const CommandEnv& env) {
  // The flag set is empty but is still parsed, so -h ends with 0 and an unknown flag with 2. Words
  // left over get the refusal text.
  FlagSet set{std::string(name)};
  if (std::optional<int> status = ParseFlags(set, args, env)) return status;
  if (set.NArg() == 0) return std::nullopt;
  Fprintf(env.err, "%s\n", refusal);
  return 2;
}

// In the normal form the selected third-party entry carries the api_key connection and wins over
// the top-level fields, so what `config set` changes is written to that entry as well.
void ApplyToActiveThirdPartyProvider(config::ProviderConfig& cfg) {
  auto& list = cfg.ThirdPartyProviders;
  if (list.empty()) return;
  auto entry = std::find_if(list.begin(), list.end(), [&](const config::ThirdPartyProvider& p) {
    return p.ID == cfg.ActiveProviderID;
  });
  // An ActiveProviderID that matches no entry selects the first one. It exists, because an empty
  // list returned earlier.
  if (entry == list.end()) entry = list.begin();
  // These are the fields runConfigSet can change. A new flag there needs its field copied here
  // too, or the entry's old value would win.
  entry->APIKey = cfg.APIKey;
  entry->APIBase = cfg.APIBase;
  entry->APIType = cfg.APIType;
  entry->Model = cfg.Model;
  entry->ExtraBody = cfg.ExtraBody;
}

// Saves the settings and prints what was saved; the exit status.
int SaveAndSummarize(const config::ProviderConfig& cfg, std::string_view saved_format,
                     const CommandEnv& env) {
  // saved_format needs exactly one directive, for the path of the config file. The summary is
  // printed only after the save has succeeded, so it never shows settings that were not written.
  std::string home = config::HomeDir(env.env);
  if (Error err = config::SaveDesktopProviderConfig(home, cfg)) {
    Fprintf(env.err, Translate(env.language, "error: save config: %v\n"), err);
    return 1;
  }
  Fprintf(env.out, saved_format, config::UserConfigPath(home));
  printProviderSummary(env.out, cfg);
  return 0;
}

// Changes only what is given: an absent or blank flag keeps the stored value, so `config set
// --model X` leaves key and base alone. It also means that a flag cannot empty a setting. The
// checks come before the save, so a run that ends with 2 writes nothing.
int runConfigSet(const std::vector<std::string>& args, const CommandEnv& env) {
  std::string api_key, api_base, api_type, model, extra_body;
  FlagSet set("config set");
  set.StringVar(&api_key, "api-key", "", Translate(env.language, "provider API key"));
  set.StringVar(&api_base, "api-base", "", Translate(env.language, "provider API base URL"));
  set.StringVar(&api_type, "api-type", "",
                Translate(env.language, "provider API type: openai or anthropic"));
  set.StringVar(&model, "model", "", Translate(env.language, "chat model"));
  set.StringVar(&extra_body, "extra-body", "",
                Translate(env.language, "JSON object merged into provider requests"));
  if (std::optional<int> status = ParseFlags(set, args, env)) return *status;

  config::ProviderConfig cfg = existingProviderConfig(config::HomeDir(env.env));
  // Happens even when only --model is given, so `config set` also switches from a HalvikAI login
  // to key use. The login data itself is not touched here.
  cfg.AuthType = std::string(config::kAuthTypeAPIKey);
  if (!TrimSpace(api_key).empty()) cfg.APIKey = Trimmed(api_key);
  if (!TrimSpace(api_base).empty()) cfg.APIBase = Trimmed(api_base);
  if (!TrimSpace(api_type).empty()) cfg.APIType = Trimmed(api_type);
  if (cfg.APIType.empty()) cfg.APIType = std::string(config::kAPITypeOpenAI);
  // Tests the merged value and not just the flag, so a type taken from the existing settings has
  // to pass as well.
  if (cfg.APIType != config::kAPITypeOpenAI && cfg.APIType != config::kAPITypeAnthropic) {
    Fprintf(env.err, "%s\n",
            Translate(env.language, "error: --api-type must be openai or anthropic"));
    return 2;
  }
  if (!TrimSpace(model).empty()) cfg.Model = Trimmed(model);
  if (cfg.Model.empty()) cfg.Model = "auto";
  // Only the openai type gets a default base; with anthropic an empty base is left empty here.
  if (cfg.APIType == config::kAPITypeOpenAI && cfg.APIBase.empty()) {
    cfg.APIBase = std::string(kOpenAIAPIBase);
  }
  if (!TrimSpace(extra_body).empty()) {
    config::ExtraBodyObject body;
    if (Error err = json::Unmarshal(extra_body, &body)) {
      Fprintf(env.err, Translate(env.language, "error: --extra-body must be a JSON object: %v\n"),
              err);
      return 2;
    }
    // The new object replaces the stored one as a whole; their keys are not merged.
    cfg.ExtraBody = std::move(body);
  }
  // Has to run before Normalized, where the selected entry wins over the top-level fields. In the
  // other order the entry's old values would displace the new flags.
  ApplyToActiveThirdPartyProvider(cfg);
  cfg = cfg.Normalized();
  // Looks at the merged settings, so a key saved earlier is enough and --api-key need not be
  // repeated.
  if (!cfg.HasCredential()) {
    Fprintf(env.err, "%s\n",
            Translate(env.language, "error: --api-key is required for api_key auth"));
    return 2;
  }
  return SaveAndSummarize(cfg, "Saved provider config to %s\n", env);
}

// The token has to be given on each login, even when one is already stored. The username is
// optional, but the login section is replaced as a whole, so leaving it out drops an earlier name.
int runConfigLogin(const std::vector<std::string>& args, const CommandEnv& env) {
  std::string token, username, model;
  FlagSet set("config login");
  set.StringVar(&token, "token", "", Translate(env.language, "HalvikAI token"));
  set.StringVar(&username, "username", "", Translate(env.language, "HalvikAI username"));
  set.StringVar(&model, "model", "", Translate(env.language, "chat model"));
  if (std::optional<int> status = ParseFlags(set, args, env)) return *status;
  if (TrimSpace(token).empty()) {
    Fprintf(env.err, "%s\n", Translate(env.language, "error: --token is required"));
    return 2;
  }

  config::ProviderConfig cfg = existingProviderConfig(config::HomeDir(env.env));
  cfg.AuthType = std::string(config::kAuthTypeHalvikAI);
  cfg.HalvikAI = config::HalvikAIAuthConfig{
      .Token = Trimmed(token),
      .Username = Trimmed(username),
      .LoginAt = Time::Now().UnixMilli(),
  };
  // A login uses a fixed type and base, so top-level values from an earlier key setup are
  // overwritten. The model is kept unless --model is given. Unlike `config set`, this does not
  // copy anything into the selected third-party entry.
  cfg.APIType = std::string(config::kAPITypeOpenAI);
  cfg.APIBase = std::string(config::kHalvikAIAPIBase);
  if (!TrimSpace(model).empty()) cfg.Model = Trimmed(model);
  if (cfg.Model.empty()) cfg.Model = "auto";
  return SaveAndSummarize(cfg.Normalized(), "Saved HalvikAI login to %s\n", env);
}

// A config that cannot be loaded and one without a credential give the same message. The status is
// 0 either way, so a script has to read the output to tell whether a provider is set.
int runConfigShow(const std::vector<std::string>& args, const CommandEnv& env) {
  if (std::optional<int> status = ParseNoArguments(
          "config show", Translate(env.language, "error: config show does not accept arguments"),
          args, env)) {
    return *status;
  }
  std::string home = config::HomeDir(env.env);
  Result<config::ProviderConfig> saved = config::LoadDesktopProviderConfig(home);
  if (saved.ok() && saved->HasCredential()) {
    printProviderSummary(env.out, *saved);
  } else {
    Fprintf(env.out, "No provider config found at %s\n", config::UserConfigPath(home));
  }
  return 0;
}

int runConfigClear(const std::vector<std::string>& args, const CommandEnv& env) {
  if (std::optional<int> status = ParseNoArguments(
          "config clear", Translate(env.language, "error: config clear does not accept arguments"),
          args, env)) {
    return *status;
  }
  std::string home = config::HomeDir(env.env);
  if (Error err = config::DeleteDesktopProviderConfig(home)) {
    Fprintf(env.err, Translate(env.language, "error: clear config: %v\n"), err);
    return 1;
  }
  Fprintf(env.out, "Cleared provider config at %s\n", config::UserConfigPath(home));
  return 0;
}

// Loads no settings and prints the bare path on standard output, which suits use inside a shell
// command.
int runConfigPath(const std::vector<std::string>& args, const CommandEnv& env) {
  if (std::optional<int> status = ParseNoArguments(
          "config path", Translate(env.language, "error: config path does not accept arguments"),
          args, env)) {
    return *status;
  }
  Fprintf(env.out, "%s\n", config::UserConfigPath(config::HomeDir(env.env)));
  return 0;
}

}  // namespace

// Keeps the first and last four characters: "sk-1234567890" becomes "sk-1...7890". Up to eight
// characters those two parts would cover the whole value, so a fixed row of stars is given, which
// does not tell the length either.
std::string redactedSecret(std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return "(empty)";
  if (value.size() <= 8) return "********";
  return std::string(value.substr(0, 4)) + "..." + std::string(value.substr(value.size() - 4));
}

// A failed load gives the normalized defaults and not an error, so `set` and `login` always have
// settings to build on.
config::ProviderConfig existingProviderConfig(std::string_view home) {
  Result<config::ProviderConfig> saved = config::LoadDesktopProviderConfig(home);
  if (saved.ok()) return saved->Normalized();
  return config::DefaultConfig().Provider.Normalized();
}

// Normalizes its own copy, so settings straight from the file and settings just saved print alike.
// For a login the token is not printed; without a username a fixed note takes its place.
void printProviderSummary(std::FILE* out, const config::ProviderConfig& raw) {
  config::ProviderConfig cfg = raw.Normalized();
  Fprintf(out, "Auth type: %s\n", cfg.AuthType);
  Fprintf(out, "API type:  %s\n", cfg.APIType);
  Fprintf(out, "API base:  %s\n", cfg.APIBase);
  Fprintf(out, "Model:     %s\n", cfg.Model);
  if (cfg.AuthType == config::kAuthTypeHalvikAI) {
    std::string user = cfg.HalvikAI ? cfg.HalvikAI->Username : "";
    Fprintf(out, "HalvikAI:   %s\n", user.empty() ? "(token saved)" : user);
    return;
  }
  Fprintf(out, "API key:   %s\n", redactedSecret(cfg.APIKey));
}

// Names are matched exactly, including case. Usage goes to the error stream even when it was asked
// for, which leaves standard output to results.
int runConfigCommand(const std::vector<std::string>& args, const CommandEnv& env) {
  if (args.empty()) {
    printConfigUsage(env.err);
    return 0;
  }
  const std::string& sub = args.front();
  // Stepping past the first element relies on the check for empty args above.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "-h" || sub == "help" || sub == "--help") {
    printConfigUsage(env.err);
    return 0;
  }
  if (sub == "set") return runConfigSet(rest, env);
  if (sub == "login") return runConfigLogin(rest, env);
  if (sub == "show") return runConfigShow(rest, env);
  if (sub == "path") return runConfigPath(rest, env);
  if (sub == "clear") return runConfigClear(rest, env);
  Fprintf(env.err, Translate(env.language, "unknown config subcommand: %s\n\n"), sub);
  printConfigUsage(env.err);
  return 2;
}

}  // namespace quelt::cmdquelt
