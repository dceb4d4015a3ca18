#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "cmd/quelt/entry.h"
#include "sshaskpass/askpass.h"

int main(int argc, char** argv) {
  // When ssh runs the program as its password helper, answering is all it does: no logger, no
  // configuration and no look at the arguments (ssh passes its prompt text as one).
  quelt::sshaskpass::Outcome askpass = quelt::sshaskpass::Handle(stdout, quelt::LookupEnv);
  if (askpass.handled) return askpass.failed ? 1 : 0;

  // Every later log line of the process goes to standard error at level info and above.
  quelt::log::Logger& logger = quelt::log::Default();
  logger.SetOutput(STDERR_FILENO);
  logger.SetLevel(quelt::log::Level::kInfo);

  std::vector<std::string> args(argv, argv + argc);
  int status = quelt::cmdquelt::Run(args, stdout, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
