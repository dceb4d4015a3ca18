/*
 * Turns a login string pasted into the terminal, or an account credential given by flags or the
 * environment, into provider settings. runLogin reads the flags and picks the paste login or the
 * QR login; runLoginBeforeChat goes straight to the paste login. A pasted line passes through
 * ReadLine and parseBrowserLoginString, and only a fully checked result reaches saveHalvikAILogin,
 * which writes the provider configuration under the home directory. applyHalvikAIAuthFlags reuses
 * the same parser but changes only the Config it is handed and writes nothing to disk.
 */
#include "cmd/quelt/login.h"

#include <cerrno>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "cmd/quelt/config_command.h"
#include "config/provider_store.h"
#include "config/user_config.h"
#include "localization/localization.h"
#include "textutil/terminal_text.h"

namespace quelt::cmdquelt {
namespace {

using localization::Translate;

constexpr std::string_view kLoginStringPrefix = "HCLOGIN.v1.";

// Version starts at 0, so a payload that leaves it unset fails the check for 1 in
// parseBrowserLoginJSON.
struct browserLoginPayload {
  int64_t Version = 0;
  std::string Username;
  std::string Token;  // a secret
  std::string Source;
  int64_t IssuedAt = 0;
};
QUELT_JSON_RECORD(browserLoginPayload, (Version, "version"), (Username, "username"),
                  (Token, "token"), (Source, "source"), (IssuedAt, "issued_at"));

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// White space, then the quotes a terminal or a chat app may have put around the string, then
// white space again.
std::string_view CleanLoginString(std::string_view text) {
  // The outer trim must come first, since a space or the line feed kept by ReadLine would hide the
  // quotes. For `" {"a":1} "` the quotes at both ends go, the last trim drops the inner spaces,
  // and {"a":1} is left with its own quotes intact.
  text = TrimSpace(text);
  constexpr std::string_view kQuotes = "\"'`";
  size_t begin = text.find_first_not_of(kQuotes);
  // Nothing but quotes, or nothing at all, yields an empty view, which the caller reports as an
  // empty login string. Past this check find_last_not_of is sure to find a character.
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kQuotes);
  return TrimSpace(text.substr(begin, end - begin + 1));
}

// One line from in: up to and including the first line feed, or what was read before the end of
// the input.
Result<std::string> ReadLine(std::FILE* in) {
  std::string line;
  for (;;) {
    // Kept as an int so that EOF stays distinct from a byte of value 0xFF.
    int c = std::fgetc(in);
    if (c == EOF) {
      // EOF stands for both the end of input and a read failure; only the failure is an error.
      // Input that ends at once gives an empty line, which parseBrowserLoginString refuses.
      if (std::ferror(in)) return PathErr("read", "/dev/stdin", errno);
      return line;
    }
    line.push_back(static_cast<char>(c));
    if (c == '\n') return line;
  }
}

void printLoginSaved(std::FILE* out, std::string_view username, const EnvLookup& env,
                     std::string_view language) {
  Fprintf(out, "登录成功。\n");
  // The username comes from pasted text, so control characters are replaced before it reaches the
  // terminal.
  Fprintf(out, Translate(language, "用户：%s\n"), textutil::ReplaceControls(username));
  Fprintf(out, Translate(language, "配置：%s\n"), config::UserConfigPath(config::HomeDir(env)));
}

}  // namespace

std::string loginURLFromEnv(const EnvLookup& env) {
  std::string v = Trimmed(env("QUELT_LOGIN_URL").value_or(""));
  return v.empty() ? std::string(kDefaultLoginURL) : v;
}

std::string loginAuthBaseFromEnv(const EnvLookup& env) {
  std::string v = Trimmed(env("QUELT_AUTH_API_BASE").value_or(""));
  return v.empty() ? std::string(kDefaultAuthAPIBase) : v;
}

Result<loginStatus> parseBrowserLoginJSON(std::string_view text) {
  browserLoginPayload payload;
  if (Error err = json::Unmarshal(text, &payload)) {
    return Errorf("登录字符串不是有效 JSON：%w", err);
  }
  if (payload.Version != 1) return NewError("登录字符串版本不支持");
  loginStatus status{
      .Status = "SUCCESS", .Token = Trimmed(payload.Token), .Username = Trimmed(payload.Username)};
  // Both values are already trimmed, so one made only of white space counts as missing.
  if (status.Token.empty() || status.Username.empty()) {
    return NewError("登录字符串缺少用户名或 token");
  }
  return status;
}

Result<loginStatus> parseBrowserLoginString(std::string_view text) {
  text = CleanLoginString(text);
  if (text.empty()) return NewError("登录字符串为空");
  if (text.starts_with("{")) return parseBrowserLoginJSON(text);
  if (!text.starts_with(kLoginStringPrefix)) {
    return Errorf("登录字符串格式不正确，请从 %s 复制完整字符串", kDefaultLoginURL);
  }
  // White space between the prefix and the encoded part is tolerated. The decoded bytes go
  // straight to the JSON parser, so a second prefix inside them is not accepted.
  Result<std::string> decoded =
      base64::RawURLEncoding.DecodeString(TrimSpace(text.substr(kLoginStringPrefix.size())));
  if (!decoded.ok()) return Errorf("登录字符串无法解析：%w", decoded.err());
  return parseBrowserLoginJSON(*decoded);
}

Error saveHalvikAILogin(std::string_view model, const loginStatus& status, const EnvLookup& env) {
  std::string home = config::HomeDir(env);
  // Starts from the existing settings so that fields not assigned below keep their values.
  config::ProviderConfig cfg = existingProviderConfig(home);
  cfg.AuthType = std::string(config::kAuthTypeHalvikAI);
  cfg.HalvikAI = config::HalvikAIAuthConfig{
      .Token = Trimmed(status.Token),
      .Username = Trimmed(status.Username),
      .LoginAt = Time::Now().UnixMilli(),
  };
  cfg.APIType = std::string(config::kAPITypeOpenAI);
  cfg.APIBase = std::string(config::kHalvikAIAPIBase);
  // A model given by the caller wins, then the one already configured, then "auto". With "m1"
  // configured and a blank argument, "m1" stays.
  if (!TrimSpace(model).empty()) cfg.Model = Trimmed(model);
  if (cfg.Model.empty()) cfg.Model = "auto";
  return config::SaveDesktopProviderConfig(home, cfg.Normalized());
}

Error runBrowserPasteLogin(std::string_view login_url, std::FILE* in, std::FILE* out,
                           std::string_view model, const CommandEnv& env) {
  std::string_view page = TrimSpace(login_url).empty() ? kDefaultLoginURL : login_url;
  Fprintf(out, "%s\n", Translate(env.language, "Quelt 浏览器登录"));
  Fprintf(out, "请在本机浏览器打开下面的链接，完成登录后复制页面里的服务器登录字符串。\n");
  Fprintf(out, Translate(env.language, "登录链接：%s\n\n"), page);
  Fprintf(out, "粘贴登录字符串后按回车：");
  // The prompt ends without a line feed, so a buffered stream could hold it back while ReadLine
  // waits for input.
  std::fflush(out);
  QUELT_ASSIGN_OR_RETURN(std::string line, ReadLine(in));
  // Each step returns early on failure, so a bad string leaves the saved configuration untouched
  // and success is printed only after the save.
  QUELT_ASSIGN_OR_RETURN(loginStatus status, parseBrowserLoginString(line));
  QUELT_RETURN_IF_ERROR(saveHalvikAILogin(model, status, env.env));
  printLoginSaved(out, status.Username, env.env, env.language);
  return Error();
}

Error runLoginBeforeChat(const CommandEnv& env) {
  Fprintf(env.out, "%s\n", Translate(env.language, "Quelt needs a login before opening the TUI."));
  // The empty model keeps whatever model is configured.
  return runBrowserPasteLogin(loginURLFromEnv(env.env), env.in, env.out, "", env);
}

int runLogin(const std::vector<std::string>& args, const CommandEnv& env) {
  std::string login_url, model, auth_base;
  bool wechat_direct = false, no_qr = false;
  std::chrono::nanoseconds timeout, poll_interval;
  FlagSet set("login");
  set.SetOutput(env.err);
  // The environment supplies the default, so a flag on the command line overrides it.
  set.StringVar(&login_url, "login-url", loginURLFromEnv(env.env),
                Translate(env.language, "browser page used to copy the Quelt login string"));
  set.StringVar(&model, "model", "", Translate(env.language, "chat model to save with the login"));
  set.BoolVar(&wechat_direct, "wechat-direct", false,
              Translate(env.language, "legacy fallback: sign in with WeChat QR from this machine"));
  set.StringVar(&auth_base, "auth-base", loginAuthBaseFromEnv(env.env),
                Translate(env.language, "HalvikAI auth API base URL for --wechat-direct"));
  set.DurationVar(&timeout, "timeout", std::chrono::minutes(5),
                  Translate(env.language, "login timeout for --wechat-direct"));
  set.DurationVar(&poll_interval, "poll-interval", std::chrono::seconds(2),
                  Translate(env.language, "QR status polling interval for --wechat-direct"));
  set.BoolVar(
      &no_qr, "no-qr", false,
      Translate(env.language,
                "print the QR URL without rendering a terminal QR code for --wechat-direct"));
  // Exit status 2 marks wrong usage and 1 a failed login; asking for help counts as success.
  if (Error err = set.Parse(args)) return Is(err, ErrHelp) ? 0 : 2;
  if (set.NArg() > 0) {
    Fprintf(env.err, "%s\n",
            Translate(env.language, "error: login does not accept positional arguments"));
    set.Usage();
    return 2;
  }

  Error err;
  if (wechat_direct) {
    // The timeout bounds only the QR login; the paste login waits for its line without a deadline.
    auto [ctx, cancel] = WithTimeout(Background(), timeout);
    err = runWechatQRLogin(ctx, TrimSpace(auth_base), poll_interval, no_qr, model, env);
    cancel();
  } else {
    err = runBrowserPasteLogin(TrimSpace(login_url), env.in, env.out, model, env);
  }
  if (err) {
    Fprintf(env.err, Translate(env.language, "login failed: %v\n"),
            textutil::ReplaceControls(err.Message()));
    return 1;
  }
  return 0;
}

void addHalvikAIAuthFlags(FlagSet& set, HalvikAIAuthFlagValues* values, std::string_view language) {
  set.StringVar(&values->username, "halvikai-username", "",
                Translate(language, "HalvikAI username for Vuverurure tools"));
  set.StringVar(&values->key, "halvikai-key", "",
                Translate(language, "HalvikAI token/key for Vuverurure tools"));
}

void applyHalvikAIAuthFlags(config::Config& cfg, const HalvikAIAuthFlagValues& values,
                            const EnvLookup& env) {
  // Username and key fall back to the environment separately, so one may come from a flag and the
  // other from a variable. Without a key cfg is left as it was.
  std::string username = Trimmed(values.username);
  if (username.empty()) username = Trimmed(env("QUELT_HALVIKAI_USERNAME").value_or(""));
  std::string key = Trimmed(values.key);
  if (key.empty()) key = Trimmed(env("QUELT_HALVIKAI_KEY").value_or(""));
  if (key.empty()) return;
  // A pasted login string carries both; anything else is a bare token.
  if (Result<loginStatus> parsed = parseBrowserLoginString(key); parsed.ok()) {
    key = parsed->Token;
    username = parsed->Username;
  }
  // A bare token needs a username from a flag or the environment; without one the credential is
  // dropped silently.
  if (username.empty()) return;
  config::ProviderConfig& provider = cfg.Provider;
  provider.HalvikAI = config::HalvikAIAuthConfig{
      .Token = key, .Username = username, .LoginAt = Time::Now().UnixMilli()};
  // An authentication type already set is kept. If none is set, a configured API key takes
  // precedence: the account credential is still stored in the provider, but the type becomes
  // kAuthTypeAPIKey.
  if (provider.AuthType.empty()) {
    provider.AuthType = TrimSpace(provider.APIKey).empty() ? std::string(config::kAuthTypeHalvikAI)
                                                           : std::string(config::kAuthTypeAPIKey);
  }
}

}  // namespace quelt::cmdquelt
