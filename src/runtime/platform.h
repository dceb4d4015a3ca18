// The operating system and processor names of this build, in the spelling runtime manifests use.
#pragma once

#include <string_view>

namespace quelt::runtime {

// "linux" on Linux, "darwin" on macOS.
std::string_view buildPlatform();
// "amd64" on x86-64, "arm64" on 64-bit ARM.
std::string_view buildArch();

}  // namespace quelt::runtime
