/*
 * Returns the version text chosen when this code is compiled.
 */
#include "cmd/quelt/version.h"

#ifndef QUELT_BUILD_VERSION
#define QUELT_BUILD_VERSION "dev"
#endif

namespace quelt::cmdquelt {

const char* Version() { return QUELT_BUILD_VERSION; }

}  // namespace quelt::cmdquelt
