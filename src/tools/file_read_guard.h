// The read-before-write guard of the file tools: a file must have been read in its current state
// before a tool overwrites it. The registry makes one guard and shares it with its subsets; the
// file tools record reads and check writes through it.
#pragma once

#include <string>
#include <string_view>

namespace quelt::tools {

// "off" or "strict" as given (trimmed, any case); anything else "stale".
std::string fileReadGuardMode(std::string_view value);
// fileReadGuardMode of QUELT_FILE_READ_GUARD.
std::string fileReadGuardModeFromEnv();

class FileReadGuard {
 public:
  explicit FileReadGuard(std::string mode) : mode_(std::move(mode)) {}
  const std::string& mode() const { return mode_; }

 private:
  const std::string mode_;
};

}  // namespace quelt::tools
