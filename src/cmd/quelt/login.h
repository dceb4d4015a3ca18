// `quelt login`: signs in to the maker's account service from a terminal and saves the session as
// the model provider credential (the provider section of <home>/config.json), by pasting the
// login string the browser login page shows or, as a fallback, by a WeChat QR code polled against
// the account service. Also the two account flags of the modes that run the agent, which take an
// account credential from the command line or the environment without saving it.
//
// The account service, its login page and the maker's web site are reached only through the
// addresses below, which the environment (QUELT_LOGIN_URL, QUELT_AUTH_API_BASE) or the flags
// replace. Tokens are secrets: they are saved through the configuration store and never printed
// or logged.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/result.h"
#include "cmd/quelt/command_env.h"
#include "config/config.h"

namespace quelt::net {
class HTTPClient;
}

namespace quelt::cmdquelt {

// The maker's web site, its browser login page and its account service.
inline constexpr std::string_view kHalvikAIWebsite = "https://halvikai.com";
inline constexpr std::string_view kDefaultLoginURL = "https://halvikai.com/halvikclaw#server-login";
inline constexpr std::string_view kDefaultAuthAPIBase = "https://auth.halvikai.com";

// What the login page's string carries, and the outcome of one QR status poll.
struct loginStatus {
  std::string Status;
  std::string Mode;
  std::string Token;  // a secret
  std::string Username;
  std::string Phone;
  std::string Message;
};

// Runs `login` with the arguments after the word; the exit status.
int runLogin(const std::vector<std::string>& args, const CommandEnv& env);
// The browser paste login the chat mode runs when no credential is configured.
Error runLoginBeforeChat(const CommandEnv& env);

// The trimmed QUELT_LOGIN_URL / QUELT_AUTH_API_BASE, else the built-in address.
std::string loginURLFromEnv(const EnvLookup& env);
std::string loginAuthBaseFromEnv(const EnvLookup& env);

// Prompts on out, reads one line from in, saves the login it names.
Error runBrowserPasteLogin(std::string_view login_url, std::FILE* in, std::FILE* out,
                           std::string_view model, const CommandEnv& env);
// The pasted text: a JSON object, or "HCLOGIN.v1." and the object in unpadded URL-safe Base64.
Result<loginStatus> parseBrowserLoginString(std::string_view text);
Result<loginStatus> parseBrowserLoginJSON(std::string_view text);

// Saves the signed-in account as the provider credential of the home env names.
Error saveHalvikAILogin(std::string_view model, const loginStatus& status, const EnvLookup& env);

// The QR login, within ctx's deadline; polls every poll_interval (2 seconds when not positive).
Error runWechatQRLogin(const Context& ctx, std::string_view auth_base,
                       std::chrono::nanoseconds poll_interval, bool no_qr, std::string_view model,
                       const CommandEnv& env);
// The scene and the QR URL of a new QR login.
Result<std::pair<std::string, std::string>> createWechatQRLogin(const Context& ctx,
                                                                net::HTTPClient& client,
                                                                std::string_view base);
Result<loginStatus> fetchWechatQRLoginStatus(const Context& ctx, net::HTTPClient& client,
                                             std::string_view base, std::string_view scene);
// POSTs body as JSON to base+path; the answer's top-level object, or the service's refusal.
Result<json::Value> postAuthJSON(const Context& ctx, net::HTTPClient& client, std::string_view base,
                                 std::string_view path, const json::Value& body);

// What the terminal draws for a QR URL: an address embedded in its ticket, the URL itself, or
// nothing ("") for a URL that names an image.
std::string terminalQRCodePayload(std::string_view qr_url);
bool isLikelyQRCodeImageURL(std::string_view qr_url);

// The account flags: values as given on the command line.
struct HalvikAIAuthFlagValues {
  std::string username;
  std::string key;  // a secret: a token, or a login string
};
void addHalvikAIAuthFlags(FlagSet& set, HalvikAIAuthFlagValues* values, std::string_view language);
// Lays the account credential of the flags (else QUELT_HALVIKAI_USERNAME / QUELT_HALVIKAI_KEY)
// over cfg's provider, in memory only.
void applyHalvikAIAuthFlags(config::Config& cfg, const HalvikAIAuthFlagValues& values,
                            const EnvLookup& env);

}  // namespace quelt::cmdquelt
