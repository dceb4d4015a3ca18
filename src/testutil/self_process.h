// Runs this test binary again as a child process with one helper test selected, so a test can
// have a second real process (lock contention, crashes mid-write, concurrent writers).
#pragma once

#include <memory>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace quelt::testutil {

// A command that runs only the test `suite.test` of this binary (disabled tests included, so
// helpers are written as DISABLED_ tests that never run on their own). Not started: the caller
// sets environment and streams, then starts it.
Result<std::unique_ptr<Command>> NewSelfTestCommand(std::string_view test);

}  // namespace quelt::testutil
