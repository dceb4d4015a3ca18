// Managed local background tasks: a shell command the exec tool starts and does not wait for.
// Its output goes to a private log file and, decoded, to the registry's broadcaster; its
// completion (one task per command) settles the record, checks the declared artifacts, records
// the files it changed and wakes whoever waits for it. Also the readers of growing output files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quelt::tools {

// Kills the whole process group led by pid with SIGKILL; a group already gone is no error.
Error terminateOwnedBackgroundGroup(int64_t pid);

// The bytes of the file from offset to its end, and the offset after them.
struct execOutputSince {
  std::string data;
  int64_t offset = 0;
  // Set when the read failed; data then holds what was read before the failure.
  Error err;
};
execOutputSince readExecOutputSince(std::string_view path, int64_t offset);

// Follows a growing file, passing its new text to output every 250 ms. The returned function
// stops the follower after one last pass that also flushes a character cut at the end; it waits
// for that pass. Without an output function nothing is followed.
using ExecOutputFunc = std::function<void(std::string_view text)>;
std::function<void()> streamExecOutputFile(std::string path, ExecOutputFunc output);

}  // namespace quelt::tools
