// Where the file tools' paths lead: the resolution of a tool path against the program home and
// the workspace (Registry::resolvePathCtx), and the canonical target key that names one file the
// same way however it is spelled, also before it exists. The key is what the read-before-write
// guard and the exec output owners are kept under.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt::tools {

// The absolute, cleaned path with the symbolic links of its existing part resolved and its missing
// tail appended, in lower case (so spellings that differ only in letter case, which name one file
// on a case-insensitive file system, give one key).
quelt::Result<std::string> canonicalFileTargetPath(std::string_view path);

// The absolute, cleaned path with the symbolic links of its existing part resolved and its missing
// tail appended, letters kept as they are: where a change of path really lands.
quelt::Result<std::string> resolveExistingPath(std::string_view path);

}  // namespace quelt::tools
