/*
 * Runs the interactive chat from flag parsing to exit status. runChat first checks the flags, the
 * working folder and the terminal, and returns 2 if one of them is wrong, before any configuration
 * is read. It then settles the language, builds the configuration, offers a login when no API key
 * is found, and points the log at a file. Last it builds the agent, passes it to the TUI and
 * blocks there until the user leaves. Failures from the login onwards return 1. The agent is
 * closed and shut down after the TUI has returned, whether or not it reported an error.
 */
#include "cmd/quelt/chat_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/agent.h"
#include "agent/agentctx/agent_instructions.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "cmd/quelt/agent_build.h"
#include "cmd/quelt/chat_start.h"
#include "cmd/quelt/login.h"
#include "cmd/quelt/version.h"
#include "config/config.h"
#include "frontend/tui/tui.h"
#include "localization/localization.h"

namespace quelt::cmdquelt {

using localization::Text;
using localization::Translate;

namespace {

// This comes to 20,971,520 bytes. The comparison is strict, so a log of exactly this size is still
// appended to.
constexpr int64_t kTUILogRotateBytes = 20 * 1024 * 1024;

// The values as typed. permission is checked later by tui::ParsePermissionMode and dir by
// chatWorkdir; an empty text means that the flag was not given.
struct ChatFlags {
  HalvikAIAuthFlagValues account;
  std::string permission = "confirm";
  std::string dir;
  std::string resume;
  bool cont = false;
  std::string model;
};

// The chat log: <home>/logs/tui.log for appending, moved to tui.log.1 first when it has grown
// above 20 MiB. The descriptor, or -1.
int openTUILog(const std::string& home) {
  std::string dir = filepath::Join(home, "logs");
  // A failure is not reported here. It shows up as a failed open below, and the caller then runs
  // without a log file.
  MkdirAll(dir, 0755).IgnoreError();
  std::string path = filepath::Join(dir, "tui.log");
  struct stat st {};
  // On a first run stat fails and nothing is moved. A later move replaces the earlier tui.log.1,
  // so one old log is kept at most.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kTUILogRotateBytes) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  // O_APPEND lets several chats with the same home add to one log without overwriting each other,
  // and O_CLOEXEC keeps the descriptor out of programs that the chat starts.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Called a second time after a login, so it starts from the environment again and does not build
// on an earlier result.
config::Config buildChatConfig(const ChatFlags& f, const CommandEnv& env) {
  config::Config cfg = config::LoadFromEnv(env.env);
  // The account flags are applied on both sides of the saved provider settings: first so that they
  // are already in place when the saved ones are applied, then again so that the command line has
  // the last word.
  applyHalvikAIAuthFlags(cfg, f.account, env.env);
  applySavedProviderConfig(cfg, env.env).IgnoreError();
  applyHalvikAIAuthFlags(cfg, f.account, env.env);
  cfg.Provider = cfg.Provider.Normalized();
  return cfg;
}

}  // namespace

// A relative folder is joined to the current directory, so "../x" started in /a/b gives /a/x. The
// folder must exist and be a directory; the error names it as the user typed it.
Result<std::string> chatWorkdir(const std::string& dir) {
  if (dir.empty()) {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return Errorf("getwd: %s", std::strerror(errno));
    return std::string(buf);
  }
  std::string abs = dir;
  if (abs[0] != '/') {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return Errorf("getwd: %s", std::strerror(errno));
    abs = filepath::Join(buf, dir);
  }
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return Errorf("-C %s: %s", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("-C %s: not a directory", dir);
  return filepath::Clean(abs);
}

int runChat(const std::vector<std::string>& args, const CommandEnv& env) {
  std::string lang = env.language;
  ChatFlags f;
  FlagSet set("chat");
  set.SetOutput(env.err);
  addHalvikAIAuthFlags(set, &f.account, lang);
  set.StringVar(&f.permission, "permission", "confirm",
                Translate(lang,
                          "tool permission mode: confirm (ask before writes/commands) | full | "
                          "readonly"));
  set.StringVar(&f.dir, "C", "",
                Translate(lang, "run in this folder instead of the current directory"));
  // Writes the same field as -C, so when both are given the one parsed last counts.
  set.Func("cd", Translate(lang, "same as -C"), [&f](std::string_view v) {
    f.dir = std::string(v);
    return Error();
  });
  set.StringVar(&f.resume, "resume", "",
                Translate(lang, "open this session (id or unique prefix)"));
  set.BoolVar(&f.cont, "continue", false, Translate(lang, "continue the most recent session"));
  set.StringVar(&f.model, "model", "", Translate(lang, "model to use (see /model in the TUI)"));
  set.SetUsage([&set, &env, &lang] {
    Fprintf(env.err, "%s\n", Translate(lang, "usage: quelt chat [flags] [prompt]"));
    set.PrintDefaults();
  });
  // Asking for help ends parsing with ErrHelp, which counts as success. Other parse errors are
  // usage errors and return 2.
  if (Error err = set.Parse(args)) return Is(err, ErrHelp) ? 0 : 2;
  std::string prompt;
  // The remaining words become one prompt: fix, the and test give "fix the test". If only spaces
  // are left after joining, the trimmed prompt is empty.
  for (const auto& a : set.Args()) prompt += (prompt.empty() ? "" : " ") + a;
  prompt = std::string(TrimSpace(prompt));

  if (!f.resume.empty() && f.cont) {
    Fprintf(env.err, "%s\n", Translate(lang, "error: use either --resume or --continue"));
    return 2;
  }
  Result<std::string> permission = tui::ParsePermissionMode(f.permission);
  if (!permission.ok()) {
    Fprintf(env.err, Translate(lang, "error: %v\n"), permission.err());
    return 2;
  }
  Result<std::string> workdir = chatWorkdir(f.dir);
  if (!workdir.ok()) {
    Fprintf(env.err, Translate(lang, "error: %v\n"), workdir.err());
    return 2;
  }
  // Both ends must be terminals, because the chat reads keys from one and draws on the other. The
  // check follows the flag checks, so a wrong flag gets its own message even when the input is
  // redirected.
  if (!::isatty(fileno(env.in)) || !::isatty(fileno(env.out))) {
    Fprintf(env.err, "%s\n%s\n",
            Translate(lang, "quelt chat requires an interactive terminal (TTY)."),
            Translate(lang, "For non-interactive use:  quelt exec --query \"...\""));
    return 2;
  }

  // Has to run before the language lookup and buildChatConfig, so that values from the env file
  // are there when they are read.
  config::LoadDotEnv();
  applyTerminalLanguage();
  // Texts from here on follow the language the terminal settled on.
  if (const char* l = std::getenv("QUELT_LANGUAGE"); l && *l) {
    // A value that Normalize does not recognise leaves the language as it was.
    if (std::string tag = localization::Normalize(l); !tag.empty()) lang = tag;
  }
  config::Config cfg = buildChatConfig(f, env);
  if (cfg.Provider.EffectiveAPIKey().empty()) {
    if (Error err = runLoginBeforeChat(env)) {
      Fprintf(env.err, Translate(lang, "login failed: %v\n"), err);
      return 1;
    }
    // The login hands back only an error, so the configuration is built anew to pick up what it
    // stored. A key that is still missing ends the program.
    cfg = buildChatConfig(f, env);
    if (cfg.Provider.EffectiveAPIKey().empty()) {
      Fprintf(env.err, "%s\n",
              Translate(lang,
                        "error: model provider is still not configured (run quelt login, or "
                        "quelt config set --api-key KEY)"));
      return 1;
    }
  }
  const std::string home = prepareAgentHome(cfg, env.env);

  std::string chat_id = tui::newChatSessionID();
  int log_fd = openTUILog(home);
  log::Logger& logger = log::Default();
  logger.SetLevel(log::Level::kInfo);
  if (log_fd >= 0) {
    logger.SetOutput(log_fd);
    log::Info("TUI started", "session", chat_id, "pid", static_cast<int64_t>(::getpid()));
  } else {
    // With no file to write to, log lines are dropped, so they cannot land on the screen that the
    // TUI draws.
    logger.SetOutput([](std::string_view) {});
  }

  std::shared_ptr<agent::Agent> ag = buildChatAgent(cfg).Agent;
  // The error is ignored on purpose of starting: a chat whose skills could not be mounted still
  // opens.
  mountV4Skills(*ag, home).IgnoreError();
  log::Info("TUI agent initialized", "agent", cfg.Agent.Name, "agent_profile", ag->ProfileName(),
            "model", cfg.Agent.Model, "mcp_connecting", static_cast<int64_t>(0));

  tui::Options o;
  o.Permission = *permission;
  o.Workdir = *workdir;
  o.Resume = f.resume;
  o.Continue = f.cont;
  o.Model = f.model;
  o.Prompt = prompt;
  // This and the plugin and label callbacks succeed with empty lists, so the TUI sees "none" and
  // not an error.
  o.SkillNames = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
  o.Plugins = [] { return Result<std::vector<tui::PluginEntry>>(std::vector<tui::PluginEntry>{}); };
  o.InstalledPlugins = o.Plugins;
  o.SkillLabels = [] {
    return Result<std::vector<tui::SkillLabel>>(std::vector<tui::SkillLabel>{});
  };
  o.Version = chatVersion();
  o.Account = chatAccount(cfg.Provider);
  // home is captured by value, so the callback does not depend on a local variable of this
  // function.
  o.AgentsMD = [home](const std::string& dir) { return agentctx::AgentsMDPaths(home, dir); };
  Error err = tui::Run(ag, chat_id, cfg.Agent.Model, o);
  if (err) {
    Fprintf(env.err, Translate(lang, "tui error: %v\n"), err);
    ag->Close().IgnoreError();
    ag->ShutdownContext(Background()).IgnoreError();
    return 1;
  }
  ag->Close().IgnoreError();
  ag->ShutdownContext(Background()).IgnoreError();
  // The logger writes through this descriptor, so it stays open until the agent has shut down.
  if (log_fd >= 0) ::close(log_fd);
  return 0;
}

}  // namespace quelt::cmdquelt
