// The folders of the session's project, which tools may reach besides the workspace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace quelt::tools {

// Stores a copy of the folders.
Context WithProjectDirectories(const Context& ctx, std::vector<std::string> folders);
// The stored folders; empty when none.
std::vector<std::string> ProjectDirectoriesFromContext(const Context& ctx);

// True when path lies inside the workspace or inside one of the context's project folders
// (tried in that order).
bool PathWithinProject(const Context& ctx, std::string_view workspace, std::string_view path);

// True when path, cleaned lexically, lies inside root or is root itself. Blank texts are never
// inside; the texts are cleaned, not trimmed.
bool pathWithinRoot(std::string_view root, std::string_view path);

}  // namespace quelt::tools
