#include "cmd/quelt/entry.h"

#include <string_view>

#include "base/format.h"
#include "cmd/quelt/version.h"

namespace quelt::cmdquelt {
namespace {

struct UsageRow {
  const char* command;
  const char* description;
};

constexpr UsageRow kUsageRows[] = {
    {"quelt afs-mountd", "Start the Linux VuruzedIZ root mount service."},
    {"quelt", "Open an interactive chat TUI (default)."},
    {"quelt serve", "Start the HTTP gateway."},
    {"quelt exec --query \"...\"", "Run a one-shot agent query and exit."},
    {"quelt run --query \"...\"", "Alias for exec (kept for backward compatibility)."},
    {"quelt desktop", "Start the local desktop daemon."},
    {"quelt relay", "Start the public remote-control relay."},
    {"quelt login", "Sign in by pasting a browser login string."},
    {"quelt config", "Configure the model provider."},
    {"quelt sandbox smoke", "Create, exec, and kill a cloud sandbox."},
    {"quelt sandbox browser-smoke", "Run Playwright/Chromium in-app browser smoke in a sandbox."},
    {"quelt sandbox session-workspace-smoke",
     "Verify session sandbox tools and workspace save/restore."},
    {"quelt sandbox background-smoke",
     "Verify cloud background completion and stop inside a session sandbox."},
    {"quelt context normalize-http-raw <http_raw.log>",
     "Normalize raw request logs for golden diffs."},
    {"quelt context plan-ab <tasks.jsonl>", "Build context A/B task x strategy run plans."},
    {"quelt context run-ab <plan.jsonl> <out-dir>",
     "Execute context A/B plans with isolated work dirs."},
    {"quelt dataset export-llamafactory [flags]",
     "Export session trajectories for LLaMA-Factory SFT."},
    {"quelt chat", "Open an interactive chat TUI."},
    {"quelt update", "Update the Linux headless binary."},
    {"quelt version", "Print the build version."},
    {"quelt deployment-info", "Print deployment compatibility without starting services."},
    {"quelt help", "Show this message."},
};

// Subcommands the program knows whose implementation is not part of this build yet.
constexpr std::string_view kNotYetBuilt[] = {
    "chat",
    "exec",
    "run",
    "serve",
    "desktop",
    "relay",
    "login",
    "config",
    "update",
    "rollout",
    "sandbox",
    "context",
    "dataset",
    "ssh-deploy",
    "afs-mountd",
    "migration-receive",
    "migration-objects-upload",
    "afs-mount-probe",
    "terminal-supervisor",
    "file-transfer-publish",
};

}  // namespace

void printUsage(std::FILE* err) {
  Fprintf(err, "Quelt奎尔 — %s\n", "an agent runtime.");
  Fprintf(err, "\n%s\n", "Usage:");
  for (const UsageRow& row : kUsageRows) {
    Fprintf(err, "  %-32s %s\n", row.command, row.description);
  }
}

int Run(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err) {
  std::string_view cmd = argv.size() < 2 ? std::string_view("chat") : std::string_view(argv[1]);
  if (cmd == "version" || cmd == "--version") {
    Fprintf(out, "%s\n", Version());
    return 0;
  }
  if (cmd == "deployment-info") {
    // Keys in alphabetical order; nothing is read or started.
    Fprintf(out, "%s\n",
            R"({"data_contract":"quelt-web-v1","drain_protocol":1,"standby_read_only":true})");
    return 0;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    printUsage(err);
    return 0;
  }
  for (std::string_view known : kNotYetBuilt) {
    if (cmd == known) {
      Fprintf(err, "quelt %s is not available in this build yet\n", cmd);
      return 1;
    }
  }
  Fprintf(err, "unknown subcommand: %s\n\n", cmd);
  printUsage(err);
  return 2;
}

}  // namespace quelt::cmdquelt
