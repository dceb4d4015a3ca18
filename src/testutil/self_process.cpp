/*
 * Finds the running executable through the /proc/self/exe link and builds a command whose gtest
 * flags narrow the child to one test; a failed link read is returned to the caller.
 */
#include "testutil/self_process.h"

#include <string>
#include <vector>

#include "base/file.h"

namespace quelt::testutil {

Result<std::unique_ptr<Command>> NewSelfTestCommand(std::string_view test) {
  QUELT_ASSIGN_OR_RETURN(std::string self, Readlink("/proc/self/exe"));
  return std::make_unique<Command>(std::vector<std::string>{self, "--gtest_also_run_disabled_tests",
                                                            "--gtest_filter=" + std::string(test)});
}

}  // namespace quelt::testutil
