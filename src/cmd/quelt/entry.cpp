#include "cmd/quelt/entry.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "cmd/quelt/chat_command.h"
#include "cmd/quelt/command_env.h"
#include "cmd/quelt/config_command.h"
#include "cmd/quelt/dataset_command.h"
#include "cmd/quelt/desktop_command.h"
#include "cmd/quelt/exec_command.h"
#include "cmd/quelt/login.h"
#include "cmd/quelt/serve_command.h"
#include "cmd/quelt/version.h"
#include "fileops/fileops.h"
#include "localization/localization.h"

namespace quelt::cmdquelt {
namespace {

using localization::Translate;

struct UsageRow {
  std::string_view command;
  std::string description;
};

// Subcommands the program knows whose implementation is not part of this build yet.
// clang-format off
constexpr std::string_view kNotYetBuilt[] = {
    "relay",
    "update",
    "rollout",
    "sandbox",
    "context",
    "ssh-deploy",
    "afs-mountd",
    "migration-receive",
    "migration-objects-upload",
};
// clang-format on

// The platform's VuruzedIZ probe. This build has no mount service, so the probe answers
// "unavailable" whatever it is asked.
Error afsMountProbe(std::string_view /*target*/) { return NewError("unavailable"); }

// "afs-mount-probe <target>": silent; 0 only when the probe succeeds.
int runAFSMountProbe(const std::vector<std::string>& rest) {
  if (rest.size() != 1) return 1;
  return afsMountProbe(rest[0]) ? 1 : 0;
}

// "terminal-supervisor -- <shell command>". This build has no terminal-process supervisor.
int runTerminalSupervisor(const std::vector<std::string>& rest, std::FILE* err,
                          std::string_view language) {
  if (rest.empty() || rest[0] != "--") {
    Fprintf(err, "%s\n",
            Translate(language, "terminal-supervisor requires -- followed by a shell command"));
    return 2;
  }
  Fprintf(err, "%s\n", "terminal process supervision is unavailable on this platform");
  return 1;
}

// "file-transfer-publish <source> <destination>": moves source to destination, never replacing
// anything there. 3 tells the caller the destination is taken, so it can pick another name.
int runFileTransferPublish(const std::vector<std::string>& rest, std::FILE* err) {
  if (rest.size() != 2) return 2;
  Error failed = fileops::PublishNoReplace(rest[0], rest[1]);
  if (!failed) return 0;
  Fprintf(err, "%s\n", failed.Message());
  return Is(failed, ErrExist) ? 3 : 1;
}

// "version" and "deployment-info": constant answers on standard output; nothing is read or
// started. None for every other subcommand.
std::optional<int> runConstant(const std::vector<std::string>& argv, std::FILE* out) {
  if (argv.size() < 2) return std::nullopt;
  const std::string& cmd = argv[1];
  if (cmd == "version" || cmd == "--version") {
    Fprintf(out, "%s\n", Version());
    return 0;
  }
  if (cmd == "deployment-info") {
    // Keys in alphabetical order.
    Fprintf(out, "%s\n",
            R"({"data_contract":"quelt-web-v1","drain_protocol":1,"standby_read_only":true})");
    return 0;
  }
  return std::nullopt;
}

}  // namespace

void printUsage(std::FILE* err, std::string_view language) {
  // Each description is translated where it is written, so the catalogue check sees it. The
  // mount service's line is printed as it stands.
  const UsageRow rows[] = {
      {"quelt afs-mountd", "Start the Linux VuruzedIZ root mount service."},
      {"quelt", Translate(language, "Open an interactive chat TUI (default).")},
      {"quelt serve", Translate(language, "Start the HTTP gateway.")},
      {"quelt exec --query \"...\"", Translate(language, "Run a one-shot agent query and exit.")},
      {"quelt run --query \"...\"",
       Translate(language, "Alias for exec (kept for backward compatibility).")},
      {"quelt desktop", Translate(language, "Start the local desktop daemon.")},
      {"quelt relay", Translate(language, "Start the public remote-control relay.")},
      {"quelt login", Translate(language, "Sign in by pasting a browser login string.")},
      {"quelt config", Translate(language, "Configure the model provider.")},
      {"quelt sandbox smoke", Translate(language, "Create, exec, and kill a cloud sandbox.")},
      {"quelt sandbox browser-smoke",
       Translate(language, "Run Playwright/Chromium in-app browser smoke in a sandbox.")},
      {"quelt sandbox session-workspace-smoke",
       Translate(language, "Verify session sandbox tools and workspace save/restore.")},
      {"quelt sandbox background-smoke",
       Translate(language,
                 "Verify cloud background completion and stop inside a session sandbox.")},
      {"quelt context normalize-http-raw <http_raw.log>",
       Translate(language, "Normalize raw request logs for golden diffs.")},
      {"quelt context plan-ab <tasks.jsonl>",
       Translate(language, "Build context A/B task x strategy run plans.")},
      {"quelt context run-ab <plan.jsonl> <out-dir>",
       Translate(language, "Execute context A/B plans with isolated work dirs.")},
      {"quelt dataset export-llamafactory [flags]",
       Translate(language, "Export session trajectories for LLaMA-Factory SFT.")},
      {"quelt chat", Translate(language, "Open an interactive chat TUI.")},
      {"quelt update", Translate(language, "Update the Linux headless binary.")},
      {"quelt version", Translate(language, "Print the build version.")},
      {"quelt deployment-info",
       Translate(language, "Print deployment compatibility without starting services.")},
      {"quelt help", Translate(language, "Show this message.")},
  };
  Fprintf(err, "Quelt奎尔 — %s\n", Translate(language, "an agent runtime."));
  Fprintf(err, "\n%s\n", Translate(language, "Usage:"));
  for (const UsageRow& row : rows) {
    Fprintf(err, "  %-32s %s\n", row.command, row.description);
  }
}

int Run(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err) {
  // The two subcommands that print a constant answer need no language: keep them the cheapest
  // path of the program.
  if (std::optional<int> status = runConstant(argv, out)) return *status;
  return Run(argv, out, err, localization::TextLanguage());
}

int Run(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err,
        std::string_view language) {
  if (std::optional<int> status = runConstant(argv, out)) return *status;
  std::string_view cmd = argv.size() < 2 ? std::string_view("chat") : std::string_view(argv[1]);
  std::vector<std::string> rest;
  if (argv.size() > 2) rest.assign(argv.begin() + 2, argv.end());
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    printUsage(err, language);
    return 0;
  }
  if (cmd == "login" || cmd == "config") {
    CommandEnv env{.out = out, .err = err, .language = std::string(language)};
    return cmd == "login" ? runLogin(rest, env) : runConfigCommand(rest, env);
  }
  if (cmd == "afs-mount-probe") return runAFSMountProbe(rest);
  if (cmd == "terminal-supervisor") return runTerminalSupervisor(rest, err, language);
  if (cmd == "file-transfer-publish") return runFileTransferPublish(rest, err);
  if (cmd == "chat")
    return runChat(rest, CommandEnv{.out = out, .err = err, .language = std::string(language)});
  if (cmd == "exec" || cmd == "run")
    return runExec(rest, CommandEnv{.out = out, .err = err, .language = std::string(language)});
  if (cmd == "serve")
    return runServe(rest, CommandEnv{.out = out, .err = err, .language = std::string(language)});
  if (cmd == "dataset") {
    return runDatasetCommand(rest,
                             CommandEnv{.out = out, .err = err, .language = std::string(language)});
  }
  if (cmd == "desktop")
    return runDesktop(rest, CommandEnv{.out = out, .err = err, .language = std::string(language)});
  for (std::string_view known : kNotYetBuilt) {
    if (cmd == known) {
      Fprintf(err, Translate(language, "quelt %s is not available in this build yet\n"), cmd);
      return 1;
    }
  }
  Fprintf(err, Translate(language, "unknown subcommand: %s\n\n"), cmd);
  printUsage(err, language);
  return 2;
}

}  // namespace quelt::cmdquelt
