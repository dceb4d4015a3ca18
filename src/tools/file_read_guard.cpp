#include "tools/file_read_guard.h"

#include <cstdlib>

#include "base/strings.h"

namespace quelt::tools {

std::string fileReadGuardMode(std::string_view value) {
  std::string mode = AsciiLower(TrimSpace(value));
  if (mode == "off" || mode == "strict") return mode;
  return "stale";
}

std::string fileReadGuardModeFromEnv() {
  const char* v = std::getenv("QUELT_FILE_READ_GUARD");
  return fileReadGuardMode(v ? v : "");
}

}  // namespace quelt::tools
