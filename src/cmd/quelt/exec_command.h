// `quelt exec` (and its older name `quelt run`): one user turn of the agent without a terminal
// interface. It reads the query, assembles the configuration, builds the agent, restricts its
// tools, creates or resumes a session, runs the turn headless, prints the final answer on
// standard output, copies the agent's workspace out, and records what happened in a status file
// and a trace folder for the scripts and harnesses that start it as a child process.
//
// Standard output carries only the answer; logs, warnings and errors go to standard error and to
// the session's full_output.log. Exit status 0 success, 1 failure of the work, 2 usage error; a
// termination signal ends the process by that signal after the diagnostics are exported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "cmd/quelt/agent_build.h"
#include "cmd/quelt/command_env.h"
#include "cmd/quelt/exec_trace.h"
#include "config/config.h"

namespace quelt::cmdquelt {

// The status record of a run, written as the status file: a "running" record at the start (when
// the file lies outside the agent workspace) and one final record. Keys in this order.
struct execRunStatus {
  bool OK = false;
  // "running", "success", the failing stage, or "interrupted".
  std::string Stage;
  std::string Error;
  // For a resume: the id or prefix as typed until it is resolved, then the full id.
  std::string SessionID;
  std::string SessionDir;
  std::string Workspace;
  std::string Output;
  std::string TraceOutput;
  std::string StatusFile;
  std::string Model;
  bool Resumed = false;
  std::vector<std::string> AllowedTools;
  int64_t QueryLen = 0;
  std::string StartedAt;
  // "" in the start record.
  std::string FinishedAt;
  std::map<std::string, execLogFileStatus> LogFiles;
};
QUELT_JSON_RECORD(execRunStatus, (OK, "ok"), (Stage, "stage"), (Error, "error", kOmitEmpty),
                  (SessionID, "session_id"), (SessionDir, "session_dir"), (Workspace, "workspace"),
                  (Output, "output"), (TraceOutput, "trace_output", kOmitEmpty),
                  (StatusFile, "status_file", kOmitEmpty), (Model, "model"),
                  (Resumed, "resumed", kOmitEmpty), (AllowedTools, "allowed_tools", kOmitEmpty),
                  (QueryLen, "query_len"), (StartedAt, "started_at"), (FinishedAt, "finished_at"),
                  (LogFiles, "log_files", kOmitEmpty));

// The status file's bytes: the record indented by two spaces, and a line feed.
std::string execStatusJSON(const execRunStatus& status);

// One MCP server a marketplace plugin brings.
struct ExecPluginServer {
  std::string Name;
  // SystemProvided marks a server the maker runs, which gets the account's token.
  config::MCPServerConfig Server;
};

// The skill market's bootstrap of a domain and of v4 plugins before the run, and its index of
// installed skills.
class ExecSkillMarket {
 public:
  virtual ~ExecSkillMarket() = default;
  virtual Error ApplyDomain(const Context& ctx, std::string_view home, std::string_view api_base,
                            std::string_view domain, bool force,
                            const std::vector<std::string>& permissions) = 0;
  virtual Result<std::vector<ExecPluginServer>> EnsureV4Plugin(const Context& ctx,
                                                               std::string_view home,
                                                               std::string_view profile,
                                                               std::string_view plugin) = 0;
  virtual bool HasInstalledSkills(std::string_view home) = 0;
};

// The failure of a domain or plugin bootstrap while the skill market is not part of the program.
inline const Error& ErrSkillMarketUnavailable =
    *new Error(NewError("the skill market is not available in this build"));

// What the run reaches outside the configuration. An empty Market is a program without the skill
// market: the installed skills are those of the home's desktop store, and a requested domain or
// plugin fails its bootstrap stage with ErrSkillMarketUnavailable.
struct ExecDeps {
  AgentBuildDeps Build = ProgramAgentBuildDeps();
  std::shared_ptr<ExecSkillMarket> Market;
};

// Runs `exec` with the arguments after the subcommand word; the exit status. The command changes
// process-wide state (environment variables, the default logger, signal dispositions), so it runs
// once per process, as the program's entry calls it; env.env must be the process environment.
int runExec(const std::vector<std::string>& args, const CommandEnv& env, const ExecDeps& deps = {});

// Removes the marketplace tools from the agent's registry (a one-shot run installs nothing on its
// own) and, when allowed_tools (a comma list) is not blank, keeps only the tools it names. Names
// that are not registered change nothing and fail with "unknown tools: " and the sorted names; the
// agent is then shut down and closed, since the run ends there.
Error restrictExecTools(agent::Agent& agent, std::string_view allowed_tools);

// Adds the MCP servers of a plugin to servers: a name already there keeps its first entry, and a
// server the maker runs gets token as its initial bearer token.
void addPluginMCPServers(config::MCPServerMap& servers, const std::vector<ExecPluginServer>& add,
                         std::string_view token);

// --- Lists -------------------------------------------------------------------------------------

// The pieces of text between commas, trimmed, empty pieces dropped; order and repeats kept.
std::vector<std::string> splitCommaList(std::string_view text);
// The same pieces without repeats, sorted by their bytes.
std::vector<std::string> normalizeCommaList(std::string_view text);

// A flag that may be given several times; each value is trimmed and must not be empty.
class repeatedStringFlag : public FlagValue {
 public:
  explicit repeatedStringFlag(std::vector<std::string>* values) : values_(values) {}
  Error Set(std::string_view text) override;
  // The values joined by ",".
  std::string String() const override;
  // The values without repeats, in order of first appearance.
  std::vector<std::string> Unique() const;

 private:
  std::vector<std::string>* values_;
};

// --- Trace folder and status file --------------------------------------------------------------

// Where diagnostics that no caller asked for go when that folder exists: the artifacts folder of
// the container jobs that run exec.
inline constexpr std::string_view kExecArtifactsDir = "/logs/artifacts";

// The trace folder: --trace-output, else QUELT_EXEC_TRACE_OUTPUT, else
// "<artifacts_dir>/.quelt_exec" when artifacts_dir is a folder, else "<workspace>/.quelt_exec"
// when --workspace is given; "" for none.
std::string resolveExecTraceOutput(std::string_view workspace, std::string_view trace_output,
                                   const EnvLookup& env,
                                   std::string_view artifacts_dir = kExecArtifactsDir);
// The status file: --status-file, else QUELT_EXEC_STATUS_FILE, else "<trace folder>/status.json";
// "" for none.
std::string resolveExecStatusFile(std::string_view status_file, std::string_view trace_output,
                                  const EnvLookup& env);

// A time as the status file writes it: local time, RFC 3339 with up to nine fractional digits.
std::string execStatusTime(const Time& t);

// --- Copy-out ----------------------------------------------------------------------------------

// Copies the tree under source into target (folders 0755, files 0644). A symbolic link is copied
// as a link with the same target text, never followed, so a link to a parent folder cannot loop
// and a link to a private file outside the tree never becomes a readable copy. Other special
// files (pipes, sockets, devices) are skipped. Entries that cannot be copied are skipped too; the
// failures are returned, and a source that cannot be listed gives its one failure.
std::vector<Error> copyDir(std::string_view source, std::string_view target);

}  // namespace quelt::cmdquelt
