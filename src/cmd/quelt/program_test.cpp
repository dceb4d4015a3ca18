// The program's start, through the real executable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace quelt::cmdquelt {
namespace {

// Starts the built executable with a chosen environment and compares its exit code and both output
// streams with a table. RunProgram collects one run into this struct, and the single test calls it
// for each case. The status stays -1 if the process never reported one, which no case expects.
struct ProcessOutcome {
  int status = -1;
  std::string out, err;
};

ProcessOutcome RunProgram(std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), QUELT_BINARY);
  Command cmd(args);
  cmd.SetEnv(std::move(env));
  cmd.SetStdin(Stdio::Null());
  cmd.SetStdout(Stdio::Capture());
  cmd.SetStderr(Stdio::Capture());
  Error err = cmd.Run(Background());
  ProcessOutcome o;
  if (std::optional<ExitStatus> status = cmd.Status()) o.status = status->code;
  // A non-zero exit is allowed here, since some cases want status 1; other errors mean the program
  // did not run properly.
  EXPECT_TRUE(!err || As<ExitError>(err) != nullptr) << err.Message();
  o.out = cmd.CapturedStdout();
  o.err = cmd.CapturedStderr();
  return o;
}

TEST(ProgramTest, AskpassModeAnswersFirstAndSubcommandsReadTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;
  };
  // Mode "1" makes the program print the password and a line feed, whatever the arguments are. A
  // missing password or one with a line feed gives status 1 and no output. Mode "01" is not taken
  // as on, so version runs normally.
  const Case cases[] = {
      // ssh passes its prompt text; a subcommand that would start a server is not run either.
      {"prompt argument",
       {"user@host's password: "},
       {"QUELT_SSH_ASKPASS_MODE=1", "QUELT_SSH_PASSWORD=s3cret"},
       0,
       "s3cret\n"},
      {"serve", {"serve"}, {"QUELT_SSH_ASKPASS_MODE=1", "QUELT_SSH_PASSWORD=pw"}, 0, "pw\n"},
      {"missing password", {"version"}, {"QUELT_SSH_ASKPASS_MODE=1"}, 1, ""},
      {"line feed", {"version"}, {"QUELT_SSH_ASKPASS_MODE=1", "QUELT_SSH_PASSWORD=a\nb"}, 1, ""},
      {"not askpass mode",
       {"version"},
       {"QUELT_SSH_ASKPASS_MODE=01", "QUELT_SSH_PASSWORD=pw"},
       0,
       "dev\n"},
      // Subcommands read the process environment.
      {"config path",
       {"config", "path"},
       {"QUELT_HOME=/nonexistent/qhome"},
       0,
       "/nonexistent/qhome/config.json\n"},
  };
  for (const Case& c : cases) {
    ProcessOutcome o = RunProgram(c.args, c.env);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    // Failing cases must be silent as well.
    EXPECT_EQ(o.err, "") << c.name;
  }
}

}  // namespace
}  // namespace quelt::cmdquelt
