/*
 * Turns a tool's path into an absolute one, and that into a lower-case key. resolvePathCtx picks
 * the root to join to, resolveExistingPath asks the file system where the path leads, and
 * canonicalFileTargetPath folds the case. CanonicalFileTarget chains all three.
 */
#include "tools/file_paths.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// Bare names that mean the file in the program home rather than in the workspace.
bool isSystemFileName(std::string_view name) { return name == "USER.md" || name == "MEMORY.md"; }

}  // namespace

quelt::Result<std::string> resolveExistingPath(std::string_view path) {
  quelt::Result<std::string> abs = filepath::Abs(path);
  if (!abs.ok()) return Errorf("resolve absolute path: %w", abs.err());
  std::string existing = *abs;
  std::vector<std::string> missing;
  // Climbs until an element exists: with only /ws present, /ws/a/b.txt leaves missing as {b.txt,
  // a}. Lstat also finds a dangling link, so the climb stops there and realpath fails.
  for (;;) {
    quelt::Result<FileInfo> info = Lstat(existing);
    if (info.ok()) break;
    if (!fileops::FileMissing(info.err())) return Errorf("inspect path: %w", info.err());
    std::string parent = filepath::Dir(existing);
    // The root is its own parent; without this test the loop would not end.
    if (parent == existing) return Errorf("no existing ancestor for %q", *abs);
    missing.push_back(filepath::Base(existing));
    existing = std::move(parent);
  }
  char buf[PATH_MAX];
  if (::realpath(existing.c_str(), buf) == nullptr) {
    return Errorf("resolve symlinks: %w", PathErr("realpath", existing, errno));
  }
  std::string key = buf;
  // The names were collected leaf first, hence the reverse order.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) key += "/" + *it;
  return filepath::Clean(key);
}

quelt::Result<std::string> canonicalFileTargetPath(std::string_view path) {
  QUELT_ASSIGN_OR_RETURN(std::string resolved, resolveExistingPath(path));
  return ToLower(resolved);
}

std::string Registry::resolvePathCtx(const Context& ctx, std::string_view path) const {
  if (path.starts_with("/")) return std::string(path);
  // Only a bare name qualifies: "./MEMORY.md" differs from its Base and goes to the workspace.
  if (filepath::Base(path) == path && isSystemFileName(path)) {
    return filepath::Join(systemRoot_, path);
  }
  return filepath::Join(EffectiveUserRoot(ctx), path);
}

quelt::Result<std::string> Registry::CanonicalFileTarget(const Context& ctx,
                                                         std::string_view path) const {
  return canonicalFileTargetPath(resolvePathCtx(ctx, path));
}

}  // namespace quelt::tools
