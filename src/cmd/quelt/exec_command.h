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

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/time.h"
#include "cmd/quelt/command_env.h"

namespace quelt::cmdquelt {

// Runs `exec` with the arguments after the subcommand word; the exit status. The command changes
// process-wide state (environment variables, the default logger, signal dispositions), so it runs
// once per process, as the program's entry calls it.
int runExec(const std::vector<std::string>& args, const CommandEnv& env);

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
