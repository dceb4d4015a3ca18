// The build version of the program.
#pragma once

namespace quelt::cmdquelt {

// "dev" unless the build stamps a version (cmake -DQUELT_VERSION=...).
const char* Version();

}  // namespace quelt::cmdquelt
