/*
 * Fixes the platform names at compile time from predefined compiler macros; an unsupported target
 * stops the build.
 */
#include "runtime/platform.h"

namespace quelt::runtime {

std::string_view buildPlatform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
#error "unsupported operating system"
#endif
}

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported processor"
#endif
}

}  // namespace quelt::runtime
