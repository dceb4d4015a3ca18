// Where a test finds the files of the source tree. The paths are compiled into one small unit
// rather than into every test file, so a test file's compilation does not depend on where the
// tree was cloned and the compiler cache serves it to every clone.
#pragma once

#include <string>

namespace quelt::testutil {

// The root of the source tree.
const std::string& SourceDir();
// Its testdata folder.
const std::string& TestdataDir();

}  // namespace quelt::testutil
