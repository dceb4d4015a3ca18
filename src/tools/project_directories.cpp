/*
 * Carries the project's folders inside a Context and decides whether a path lies in the workspace
 * or in one of those folders. The decision compares path text after lexical cleaning.
 */
#include "tools/project_directories.h"

#include "base/path.h"
#include "base/strings.h"

namespace quelt::tools {
namespace {

struct projectDirectoriesKey {
  char tag = 0;
};
// The address of this object is the context key; its value is not read.
const projectDirectoriesKey kProjectDirectoriesKey;

}  // namespace

Context WithProjectDirectories(const Context& ctx, std::vector<std::string> folders) {
  return WithValue(ctx, &kProjectDirectoriesKey, std::move(folders));
}

std::vector<std::string> ProjectDirectoriesFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::vector<std::string>>(&kProjectDirectoriesKey);
  return v ? *v : std::vector<std::string>{};
}

bool pathWithinRoot(std::string_view root, std::string_view path) {
  if (TrimSpace(root).empty() || TrimSpace(path).empty()) return false;
  quelt::Result<std::string> rel = filepath::Rel(filepath::Clean(root), filepath::Clean(path));
  if (!rel.ok()) return false;
  const std::string& r = *rel;
  // Against root /a/b, the path /a/bc gives ../bc and is refused, while a child named ..x passes
  // because it is neither .. nor below ../.
  if (r == ".." || r.starts_with("../") || filepath::IsAbs(r)) return false;
  return true;
}

bool PathWithinProject(const Context& ctx, std::string_view workspace, std::string_view path) {
  if (pathWithinRoot(workspace, path)) return true;
  const auto* folders = ctx.ValueAs<std::vector<std::string>>(&kProjectDirectoriesKey);
  if (!folders) return false;
  for (const std::string& folder : *folders) {
    if (pathWithinRoot(folder, path)) return true;
  }
  return false;
}

}  // namespace quelt::tools
