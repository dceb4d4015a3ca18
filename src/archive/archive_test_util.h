// Helpers of the archive tests: fixtures made by Debian's Python and GNU tar.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"

namespace quelt::archive::testing {

// Runs Debian's python3 (not whichever python3 PATH finds first) with script and args; its
// standard output, or an error with its standard error.
inline Result<std::string> RunPython(const std::string& script,
                                     const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  Command cmd(std::move(argv));
  return cmd.CombinedOutput(Background());
}

}  // namespace quelt::archive::testing
