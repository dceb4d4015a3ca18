/*
 * Runs the local desktop daemon, or a conversation folder change in its place, and turns the
 * result into an exit status. Control passes from flag parsing to the deployment checks on the
 * home, then to loading the configuration and laying the flags over it, and only then to the
 * chosen action. The folder changes share one helper that takes the instance lock, runs a callback
 * and prints its result, while the daemon path hands the finished configuration to the HTTP server
 * runner. Failures before the configuration is loaded return at once.
 */
#include "cmd/quelt/desktop_command.h"

#include <optional>
#include <utility>

#include "base/flags.h"
#include "base/format.h"
#include "cloudnet/official_network.h"
#include "cmd/quelt/agent_build.h"
#include "cmd/quelt/login.h"
#include "cmd/quelt/serve_command.h"
#include "config/config.h"
#include "desktop/instance.h"
#include "localization/localization.h"

namespace quelt::cmdquelt {

using localization::Translate;
namespace {

// An empty string means the flag was not given, so `--home ""` acts like leaving it out. The host
// is the exception: its default is set where the flag is registered.
struct DesktopFlags {
  std::string host;
  int port = 0;
  std::string readyFile;
  std::string home;
  std::string workspace;
  std::string moveConversations;
  std::string useConversations;
  bool resetConversations = false;
  std::string appFolder;
  bool sshPersonal = false;
  HalvikAIAuthFlagValues account;
};

// An unset variable and one set to the empty string look the same to the caller.
std::string envValue(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  return v ? *v : std::string();
}

// The conversation store's folder changes belong to the conversation store, which this build
// does not carry yet; the commands still take the instance lock first, so they never run beside
// a live daemon.
Result<json::Value> notAvailableChange(std::string_view what) {
  return NewError(std::string(what) + " is not available in this build yet");
}

}  // namespace

Error changeDesktopConversations(
    std::string home, const std::function<Result<json::Value>(const std::string&)>& change,
    std::FILE* out) {
  if (home.empty()) home = config::HomeDir();
  QUELT_ASSIGN_OR_RETURN(std::string path, desktop::DesktopInstancePath());
  // The lock has to stay in scope until the Close at the end, so that it covers the change and the
  // printing of its result.
  QUELT_ASSIGN_OR_RETURN(File lock, desktop::AcquireDesktopInstance(path));
  QUELT_ASSIGN_OR_RETURN(json::Value result, change(home));
  // Marshalling comes before any output, so a value that fails to marshal leaves nothing half
  // printed.
  QUELT_ASSIGN_OR_RETURN(std::string text, json::Marshal(result));
  Fprintf(out, "%s\n", text);
  return lock.Close();
}

int runDesktop(const std::vector<std::string>& args, const CommandEnv& env) {
  const std::string_view lang = env.language;
  // Some of these texts are used as format strings, so a translation must keep their %v.
  auto T = [&](std::string_view text) { return Translate(lang, text); };
  DesktopFlags f;
  FlagSet set("desktop");
  set.SetOutput(env.err);
  set.StringVar(&f.host, "host", "127.0.0.1", T("host for the local desktop daemon"));
  set.IntVar(&f.port, "port", 0,
             T("port for the local desktop daemon (0 = random available port)"));
  set.StringVar(&f.readyFile, "ready-file", "",
                T("write daemon connection info as JSON when ready"));
  set.StringVar(&f.home, "home", "", T("Quelt home directory"));
  set.StringVar(&f.workspace, "workspace", "", T("Quelt workspace directory"));
  set.StringVar(&f.moveConversations, "move-conversations", "",
                T("move the stopped desktop conversation store to a local folder"));
  set.StringVar(&f.useConversations, "use-conversations", "",
                T("point the stopped desktop at an existing conversation store"));
  set.BoolVar(&f.resetConversations, "reset-conversations", false,
              T("point the stopped desktop back at the conversation store in its home"));
  set.StringVar(&f.appFolder, "app-folder", "",
                T("the application's install folder, which must not hold conversations"));
  set.BoolVar(&f.sshPersonal, "ssh-personal", false, T("internal account-owned SSH runtime"));
  addHalvikAIAuthFlags(set, &f.account, lang);
  if (Error err = set.Parse(args)) return Is(err, ErrHelp) ? 0 : 2;

  const std::string home = f.home.empty() ? config::HomeDir(env.env) : f.home;
  AgentBuildDeps deps = ProgramAgentBuildDeps();
  if (deps.Deployment) {
    if (Error err = deps.Deployment->CheckRuntimeStartup(
            home, envValue(env.env, "QUELT_SSH_VERIFY_OPERATION"))) {
      Fprintf(env.err, T("fatal: public runtime unavailable: %v\n"), err);
      return 1;
    }
    // Either the flag or the home itself brings in the personal checks. A personal home without
    // the flag stops here, and the flag with an ordinary home goes on to validation.
    if (f.sshPersonal || deps.Deployment->IsPersonalHome(home)) {
      if (!f.sshPersonal) {
        Fprintf(env.err, "%s", T("fatal: managed personal home requires --ssh-personal\n"));
        return 1;
      }
      // Without the deployment engine no home validates, so a personal runtime never starts.
      if (!deps.Deployment->ValidatePersonalHome(home).ok()) {
        Fprintf(env.err, "%s", T("fatal: invalid personal owner/home\n"));
        return 1;
      }
    }
  }

  config::LoadDotEnv();
  // The official network's settings and manager come from the environment as it stands now,
  // .env included, once for the process.
  cloudnet::InitDefault();
  config::Config cfg = config::LoadFromEnv(env.env);
  applyHalvikAIAuthFlags(cfg, f.account, env.env);
  // These fields are overwritten without a condition, so host and port from the environment never
  // reach the daemon. With QUELT_PORT=9000 and no --port, the port is still 0, which asks for a
  // random free one.
  cfg.Server.Mode = "desktop";
  cfg.Server.Host = f.host;
  cfg.Server.Port = f.port;
  cfg.Server.ReadyFile = f.readyFile;
  cfg.Server.AllowMissingAPIKey = true;
  // Unlike the server fields, home and workspace keep the loaded values when their flags are
  // absent.
  if (!f.home.empty()) cfg.Agent.Home = f.home;
  if (!f.workspace.empty()) cfg.Agent.Workspace = f.workspace;

  Error err;
  const std::string agentHome = cfg.Agent.Home;
  // At most one action runs: move wins over use, use over reset, and the daemon starts only when
  // none of them is given.
  if (!f.moveConversations.empty()) {
    err = changeDesktopConversations(
        agentHome,
        [](const std::string&) { return notAvailableChange("moving the desktop conversations"); },
        env.out);
  } else if (!f.useConversations.empty()) {
    err = changeDesktopConversations(
        agentHome,
        [](const std::string&) {
          return notAvailableChange("switching the desktop conversations");
        },
        env.out);
  } else if (f.resetConversations) {
    err = changeDesktopConversations(
        agentHome,
        [](const std::string&) {
          return notAvailableChange("resetting the desktop conversations");
        },
        env.out);
  } else {
    err = runHTTPServer(cfg);
    // Only the daemon path reports a held lock this way. The marker goes on its own line ahead of
    // the readable message; a folder change that meets the same lock falls through to status 1
    // below.
    if (const auto* held = As<desktop::InstanceHeldError>(err)) {
      Fprintf(env.err, "%s\n", held->Marker());
      Fprintf(env.err, T("fatal: %v\n"), err);
      return kDesktopInstanceHeldStatus;
    }
  }
  if (err) {
    Fprintf(env.err, T("fatal: %v\n"), err);
    return 1;
  }
  return 0;
}

}  // namespace quelt::cmdquelt
