/*
 * Builds both paths from the QUELT_SOURCE_DIR macro on first use and hands out references to
 * function-local statics.
 */
#include "testutil/gtest/source_paths.h"

namespace quelt::testutil {

const std::string& SourceDir() {
  static const std::string dir = QUELT_SOURCE_DIR;
  return dir;
}

const std::string& TestdataDir() {
  static const std::string dir = std::string(QUELT_SOURCE_DIR) + "/testdata";
  return dir;
}

}  // namespace quelt::testutil
